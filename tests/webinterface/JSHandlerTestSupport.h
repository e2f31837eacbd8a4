#pragma once
// Shared by the page message handler tests: a web view and an event emitter that keep what
// the handler answers, the page messages, and the decoding of a reply script back into the
// message a page receives.
#include "platform/Text.h"
#include "quorvel/QuorvelAppSDKJSHandler.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::jstest {

inline constexpr const char* kHandlerOwner = "QuorvelAppSDKJSHandler";

/// Page message text.
inline std::string pageMessage(const std::string& action, const Value& payload, const std::string& owner = kHandlerOwner) {
    return text::dumpJson(Value{{"owner", owner}, {"action", action}, {"payload", payload}});
}

/// What a single-quoted JavaScript string literal evaluates to (the escapes the handler writes).
inline std::optional<std::string> decodeStringLiteral(const std::string& literal) {
    if (literal.size() < 2 || literal.front() != '\'' || literal.back() != '\'') return std::nullopt;
    std::u16string out;
    const std::string body = literal.substr(1, literal.size() - 2);
    std::string plain;
    auto flush = [&] {
        out += text::toUtf16(plain);
        plain.clear();
    };
    for (size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '\'' || body[i] == '\n' || body[i] == '\r') return std::nullopt;   // would end the literal
        if (body[i] != '\\') {
            plain.push_back(body[i]);
            continue;
        }
        if (++i >= body.size()) return std::nullopt;
        flush();
        const char e = body[i];
        if (e == 'n') out.push_back(u'\n');
        else if (e == 'r') out.push_back(u'\r');
        else if (e == 'x' && i + 2 < body.size()) {
            out.push_back(static_cast<char16_t>(std::stoi(body.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else if (e == 'u' && i + 4 < body.size()) {
            out.push_back(static_cast<char16_t>(std::stoi(body.substr(i + 1, 4), nullptr, 16)));
            i += 4;
        } else out.push_back(static_cast<char16_t>(static_cast<unsigned char>(e)));
    }
    flush();
    return text::fromUtf16(out);
}

/// The message text a reply script posts to the page (nullopt when the script is not one).
inline std::optional<std::string> postedMessageText(const std::string& script) {
    const std::string prefix = "window.postMessage(";
    const std::string suffix = ", '*');";
    if (script.rfind(prefix, 0) != 0 || script.size() < prefix.size() + suffix.size() ||
        script.compare(script.size() - suffix.size(), suffix.size(), suffix) != 0)
        return std::nullopt;
    return decodeStringLiteral(script.substr(prefix.size(), script.size() - prefix.size() - suffix.size()));
}

/// Keeps every script the handler evaluates; answers at once with no result.
class RecordingWebView : public QuorvelWebView {
public:
    void evaluateJavaScript(const std::string& script,
                            std::function<void(const Value& result, const std::string& error)> completion) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            scripts_.push_back(script);
        }
        if (completion) completion(Value(), "");
    }
    std::vector<std::string> scripts() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return scripts_;
    }
    /// The replies as the page receives them, decoded from JSON.
    std::vector<Value> replies() const {
        std::vector<Value> out;
        for (const auto& script : scripts()) {
            auto message = postedMessageText(script);
            out.push_back(message ? text::parseJson(*message) : Value("<not a reply script: " + script + ">"));
        }
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        scripts_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> scripts_;
};

/// An object of a registered emitter class: keeps the (name, body) pairs it is sent.
class FakeEmitter : public QuorvelObject {
public:
    explicit FakeEmitter(std::string className) : className_(std::move(className)) {}
    std::string className() const override { return className_; }
    void record(std::string name, std::string body) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.emplace_back(std::move(name), std::move(body));
    }
    std::vector<std::pair<std::string, std::string>> events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

    /// Registers "RCTEventEmitter" with "sendEventWithName:body:" and a subclass of it.
    static void registerClasses() {
        QuorvelClassRegistry::ClassDescription emitter;
        emitter.name = "RCTEventEmitter";
        emitter.instanceMethods["sendEventWithName:body:"] = [](QuorvelObject& self,
                                                                const QuorvelClassRegistry::Arguments& args) -> std::any {
            const auto* name = std::any_cast<std::string>(&args.at(0));
            const auto* body = std::any_cast<std::string>(&args.at(1));
            static_cast<FakeEmitter&>(self).record(name ? *name : "<no name>", body ? *body : "<no body>");
            return {};
        };
        QuorvelClassRegistry::registerClass(emitter);
        QuorvelClassRegistry::ClassDescription subclass;
        subclass.name = "TestAppEventEmitter";
        subclass.superclassName = "RCTEventEmitter";
        QuorvelClassRegistry::registerClass(subclass);
    }
    static void unregisterClasses() {
        QuorvelClassRegistry::unregisterClass("TestAppEventEmitter");
        QuorvelClassRegistry::unregisterClass("RCTEventEmitter");
    }

private:
    std::string className_;
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> events_;
};

} // namespace quorvel::jstest
