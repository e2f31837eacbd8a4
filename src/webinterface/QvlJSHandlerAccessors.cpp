/*
 * Reads the members of a page message that the handler needs, each through findMember, which looks
 * up the lower-cased name in an object value. getString and getDictionary throw a bare description
 * of the offending member. The js* readers wrap them in rethrowing, so the thrown text gains the
 * handler's prefix and says what was wrong. Member values are described through
 * js::describeForLog, so page values reach the log escaped and bounded. jsEvent, jsGgParams and
 * jsOptout build their complaints in their own way.
 */
#include "webinterface/QvlJSHandlerAccessors.h"

#include "foundation/QvlUtil.h"
#include "platform/Text.h"
#include "webinterface/QvlJSLogText.h"
#include "quorvel/QuorvelAppSDKJSHandler.h"

namespace quorvel {

namespace {

constexpr const char* kPrefix = "QuorvelAppSDKJSHandler: ";

/// The member, or nullptr when the dictionary has none of that (lower-cased) name.
const Value* findMember(const Value& dictionary, const std::string& name) {
    if (!dictionary.is_object()) return nullptr;
    // The name is lower-cased before the lookup, so a caller may pass "ggParams" and still find
    // the member "ggparams".
    auto it = dictionary.find(text::toLowerAscii(name));
    return it == dictionary.end() ? nullptr : &*it;
}

/// A member as a complaint shows it: page values reach log lines escaped and bounded.
std::string describeMember(const Value* member) {
    if (!member) return text::describeMissing();
    // A member present as null is described by text::describe, not shown as missing the way
    // describeForLog would show it.
    return member->is_null() ? text::describe(*member) : js::describeForLog(*member);
}

/// Runs a typed read; its complaint is rethrown after the handler's prefix and `what`.
template <typename Read>
auto rethrowing(const char* what, Read&& read) -> decltype(read()) {
    try {
        return read();
    } catch (const QvlJSHandlerError& inner) {
        // For example, a message without "owner" throws "QuorvelAppSDKJSHandler: Unknown owner: "
        // followed by the missing-member description.
        throw QvlJSHandlerError(std::string(kPrefix) + what + inner.text());
    }
}

} // namespace

std::string QvlJSHandlerAccessors::getString(const Value& dictionary, const std::string& name) {
    const Value* member = findMember(dictionary, name);
    // A member that is present but not text, such as a number, throws that value's description.
    if (!member || !member->is_string()) throw QvlJSHandlerError(describeMember(member));
    return member->get<std::string>();
}

Value QvlJSHandlerAccessors::getDictionary(const Value& dictionary, const std::string& name) {
    const Value* member = findMember(dictionary, name);
    if (!member || !member->is_object()) throw QvlJSHandlerError(describeMember(member));
    return *member;
}

std::string QvlJSHandlerAccessors::jsOwner(const Value& message) {
    return rethrowing("Unknown owner: ", [&] { return getString(message, "owner"); });
}

std::string QvlJSHandlerAccessors::jsAction(const Value& message) {
    return rethrowing("Unknown action: ", [&] { return getString(message, "action"); });
}

Value QvlJSHandlerAccessors::jsPayload(const Value& message) {
    return rethrowing("Invalid payload: ", [&] { return getDictionary(message, "payload"); });
}

std::string QvlJSHandlerAccessors::jsPlayerId(const Value& payload) {
    return rethrowing("Invalid id: ", [&] { return getString(payload, kJSParamPlayerId); });
}

std::string QvlJSHandlerAccessors::jsIosId(const Value& payload) {
    return rethrowing("Invalid appid: ", [&] {
        std::string appId = getString(payload, "iosid");
        // The id is checked inside the read, so an invalid one gets the same "Invalid appid: "
        // prefix; its text is bounded for the log.
        if (!QvlUtil::isAppIdValid(appId)) throw QvlJSHandlerError(js::textForLog(appId));
        return appId;
    });
}

Value QvlJSHandlerAccessors::jsData(const Value& payload) {
    return rethrowing("Invalid data: ", [&] { return getDictionary(payload, "data"); });
}

std::string QvlJSHandlerAccessors::jsEvent(const Value& data) {
    try {
        return getString(data, "event");
    } catch (const QvlJSHandlerError& inner) {
        // Unlike the other readers, no handler prefix is added here, only a lower-case "unknown
        // event: ".
        throw QvlJSHandlerError("unknown event: " + inner.text());
    }
}

Value QvlJSHandlerAccessors::jsGgParams(const Value& data) {
    const Value* member = findMember(data, "ggparams");
    Value appInfo;
    // A member that fails the type check, or a conversion that yields no object, leaves appInfo as
    // a non-object, which is reported below.
    if (member && QvlUtil::isObjectTypeValidWithErrorLogger(*member, nullptr))
        appInfo = QvlUtil::dictionaryFromInputObjectWithErrorLogger(*member, nullptr);
    if (!appInfo.is_object()) {
        throw QvlJSHandlerError(std::string(kPrefix) +
                                "Type of parameter 'ggParams' should be a dictionary or string but it's: " +
                                describeMember(member));
    }
    return appInfo;
}

std::optional<std::string> QvlJSHandlerAccessors::jsOptout(const Value& appInfo) {
    const Value* member = findMember(appInfo, "optout");
    if (!member) return std::nullopt;
    if (member->is_string()) {
        const std::string choice = text::toLowerAscii(member->get<std::string>());
        // Choices compare without regard to case: "False" or "NO" opts in, and "TRUE" opts out.
        if (choice == "0" || choice == "false" || choice == "no") return std::string(kOptInValue);
        if (choice == "1" || choice == "true" || choice == "yes") return std::string(kOptOutValue);
    }
    // Any other text, and any number or boolean member, lands here; a boolean is not accepted as a
    // choice.
    throw QvlJSHandlerError(std::string(kPrefix) + "Invalid optout: " + describeMember(member));
}

} // namespace quorvel
