// Filter rules from the configuration, and the turning of a ping dictionary into its URL.
#include "foundation/QvlWorkerContext.h"
#include "foundation/QvlErrorReporter.h"
#include "foundation/QvlGlobalsStorage.h"
#include "foundation/QvlLogger.h"
#include "foundation/QvlUrlParser.h"
#include "foundation/QvlUtil.h"
#include "platform/Text.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

namespace {

constexpr const char* kSendTimeKey = "zub_sendtime";
/// Percent-encoding of the marker's first letter: the same text for a server, but not the
/// marker for the uploader.
constexpr const char* kNeutralizedSendTime = "%44EFAULTSENDTIME";

/// A rule value as text: texts as they are, numbers and booleans in their text form; no text
/// for null, objects and arrays.
std::optional<std::string> scalarText(const Value* value) {
    if (!value) return std::nullopt;
    if (value->is_string()) return value->get_ref<const std::string&>();
    if (value->is_number() || value->is_boolean()) return text::describe(*value);
    return std::nullopt;
}

const Value* member(const Value& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

/// The parts of a text split at ",", empty parts kept.
std::vector<std::string> splitAtComma(const std::string& textValue) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t comma = textValue.find(',', start);
        parts.push_back(textValue.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) return parts;
        start = comma + 1;
    }
}

bool anyPartEquals(const std::optional<std::string>& list, const std::optional<std::string>& word) {
    if (!list || !word) return false;
    for (const auto& part : splitAtComma(*list)) {
        if (part == *word) return true;
    }
    return false;
}

/// One test of a rule: plain text comparisons only, so no input can make it throw.
bool testHolds(const std::optional<std::string>& type, const std::string& v, const std::optional<std::string>& k) {
    if (!type) return false;
    if (*type == "-") return v.empty() || !anyPartEquals(k, v);
    if (*type == "+") return anyPartEquals(k, v);
    if (*type == "--") return v.empty() || !anyPartEquals(v, k);
    if (*type == "++") return anyPartEquals(v, k);
    return false;
}

/// `name` replaced by the consulted value under it when that is a non-empty text and the
/// name is a variable name.
std::optional<std::string> resolvedVariable(const Value& consulted, const std::optional<std::string>& name) {
    if (!name || !text::startsWith(*name, "zub_")) return name;
    const Value* value = member(consulted, name->c_str());
    if (value && !QvlUtil::isNullOrEmpty(*value)) return value->get_ref<const std::string&>();
    return name;
}

void applyRule(const Value& rule, const Value& consulted, Value& output, const std::optional<std::string>& cidNull) {
    if (!rule.is_object()) return;

    const Value* tagvar = member(rule, "tagvar");
    const auto tagName = scalarText(tagvar ? member(*tagvar, "name") : nullptr);
    const Value* tagValue = tagvar ? member(*tagvar, "value") : nullptr;
    if (!tagName || !tagValue) return;
    const Value* entry = member(consulted, tagName->c_str());
    if (!entry || *entry != *tagValue) return;

    const Value* is = member(rule, "is");
    const auto type = scalarText(is ? member(*is, "type") : nullptr);
    const auto k = resolvedVariable(consulted, scalarText(is ? member(*is, "value") : nullptr));

    const Value* cond = member(rule, "cond");
    if (!cond || !cond->is_array()) return;
    bool usable = false;
    bool outcome = true;
    for (const auto& nameValue : *cond) {
        if (QvlUtil::isNullOrEmpty(nameValue)) continue;
        const std::string& name = nameValue.get_ref<const std::string&>();
        usable = true;
        std::string v = scalarText(member(consulted, name.c_str())).value_or(std::string());
        if (v.empty() && (name == "zub_fdcid" || name == "zub_pccid")) v = cidNull.value_or(std::string());
        if (!testHolds(type, v, k)) outcome = false;
    }
    if (!usable) return;

    const Value* settings = nullptr;
    if (outcome) {
        const Value* result = member(rule, "result");
        settings = (result && !result->is_null()) ? result : member(rule, "then");
    } else {
        settings = member(rule, "else");
    }
    if (!settings || !settings->is_object()) return;
    for (auto it = settings->begin(); it != settings->end(); ++it) {
        Value value = it.value();
        if (value.is_string()) {
            if (auto resolved = resolvedVariable(consulted, value.get_ref<const std::string&>())) value = *resolved;
        }
        // Copied before writing: with useImmed the consulted dictionary is the output itself.
        output[it.key()] = std::move(value);
    }
}

std::string wholeSecondsText(double seconds) {
    long long whole = 0;
    if (std::isfinite(seconds)) {
        const double t = std::trunc(seconds);
        if (t >= 9223372036854775807.0) {
            whole = std::numeric_limits<long long>::max();
        } else if (t <= -9223372036854775808.0) {
            whole = std::numeric_limits<long long>::min();
        } else {
            whole = static_cast<long long>(t);
        }
    }
    return std::to_string(whole);
}

/// `%@` of an optional dictionary entry.
std::string describeEntry(const Value& dict, const char* key) {
    const Value* value = member(dict, key);
    return value ? text::describe(*value) : text::describeMissing();
}

void replaceAll(std::string& textValue, const std::string& from, const std::string& to) {
    for (size_t pos = textValue.find(from); pos != std::string::npos; pos = textValue.find(from, pos + to.size())) {
        textValue.replace(pos, from.size(), to);
    }
}

/// Digits no host value can foresee: percent-encoding and lower-casing leave them as they
/// are, so an occurrence in an expanded URL can only come from the send-time slot.
std::string makeSentinel() { return QvlUtil::randomDigitStringWithLength(30); }

} // namespace

Value QvlUtil::checkFilters(const Value& filters, Value dict, const std::optional<std::string>& cidNull,
                            bool useImmed) {
    Value output = dict.is_object() ? std::move(dict) : Value::object();
    if (!filters.is_array()) return output;
    // Rules that consult the dictionary as given need it kept apart from the output.
    const Value input = useImmed ? Value() : output;
    for (const auto& rule : filters) {
        const Value& consulted = useImmed ? output : input;
        applyRule(rule, consulted, output, cidNull);
    }
    return output;
}

std::optional<std::string> QvlUtil::preparePingUrlWithUrlParser(QvlUrlParser* parser, const Value& dict,
                                                                long processorId,
                                                                const std::shared_ptr<QvlWorkerContext>& worker,
                                                                double arrivalTime, bool* result) {
    const auto logger = worker ? worker->logger() : nullptr;
    auto log = [&](unsigned level, const std::string& message) {
        if (logger) logger->logWithLevelMessage(level, message);
    };
    if (!result) {
        log(5, "pSuccess parameter is required");
        return std::nullopt;
    }
    const auto globals = worker ? worker->globals() : nullptr;

    Value cleaned = clearItem(dict);
    if (!cleaned.is_object()) cleaned = Value::object();

    // The send-time slot: filtered once with the marker (what the rules are written for) and
    // once with a sentinel. Only the entries holding the sentinel in the second run are the
    // slot and its copies; a host value that merely equals the marker is not.
    const std::string sentinel = makeSentinel();
    const auto rules = globals ? globals->objectForKey(std::string("onpingsend")) : std::nullopt;
    Value filtered;
    std::vector<std::string> slotKeys;
    if (rules && rules->is_array()) {
        filtered = cleaned;
        filtered[kSendTimeKey] = kDefaultSendTime;
        Value probe = std::move(cleaned);
        probe[kSendTimeKey] = sentinel;
        const auto cidValue = globals->objectForKey(std::string("zub_cidnull"));
        std::optional<std::string> cidNull;
        if (cidValue && cidValue->is_string()) cidNull = cidValue->get<std::string>();
        filtered = checkFilters(*rules, filtered, cidNull, true);
        probe = checkFilters(*rules, probe, cidNull, true);
        for (auto it = filtered.begin(); it != filtered.end(); ++it) {
            const Value* probed = member(probe, it.key().c_str());
            if (it.value() == kDefaultSendTime && probed && *probed == sentinel) slotKeys.push_back(it.key());
        }
    } else {
        // Without rules the two runs differ in the slot alone, which is then the only slot key.
        filtered = std::move(cleaned);
        filtered[kSendTimeKey] = kDefaultSendTime;
        slotKeys.emplace_back(kSendTimeKey);
    }
    const std::string product = describeEntry(filtered, "zub_product");
    const std::string cadence = describeEntry(filtered, "zub_cadence");
    // Moved: a parser with no variables yet takes the whole dictionary without a copy.
    if (parser) parser->addDictionary(std::move(filtered));
    const std::string pid = std::to_string(processorId);

    if (parser && (text::boolValue(parser->valueForKey("zub_appdisable")) ||
                   text::boolValue(parser->valueForKey("zub_disabled")))) {
        log(5, "DT: Pid(" + pid + ", " + product + ", " + cadence + ") - Meter disabled by filter");
        *result = true;
        return std::nullopt;
    }

    if (parser) {
        parser->setValueForKey(Value(wholeSecondsText(timeNowInSecondsFloor())), Value("zub_devtime"));
        parser->setValueForKey(Value(timeZone()), Value("zub_devtimezone"));
        if (parser->valueForKey("zub_createtime").empty()) {
            parser->setValueForKey(Value(wholeSecondsText(arrivalTime)), Value("zub_createtime"));
        }
        parser->setValueForKey(Value(wholeSecondsText(arrivalTime)), Value("zub_arrivaltime"));
    }

    std::optional<std::string> templ;
    if (const Value* url = member(dict, "zub_url"); url && url->is_string()) templ = url->get<std::string>();

    std::optional<std::string> url;
    bool parsed = false;
    if (parser) {
        auto expandWithSlot = [&](const std::string& slotValue) {
            for (const auto& key : slotKeys) parser->setValueForKey(Value(slotValue), Value(key));
            return parser->parseWithResult(templ, &parsed);
        };
        // A digest, XOR or substring of the slot cannot be filled in at sending. Such a use
        // makes the expansion with the marker differ from the one with the sentinel (which
        // shares no character with the marker) beyond the sentinel's own places.
        bool literal = true;
        std::string withMarker;
        const bool mayTransform = templ && templ->find_first_of("{<") != std::string::npos;
        if (!slotKeys.empty() && mayTransform) withMarker = expandWithSlot(kDefaultSendTime);
        std::string expanded = expandWithSlot(sentinel);
        if (!slotKeys.empty() && mayTransform) {
            std::string check = expanded;
            replaceAll(check, sentinel, kDefaultSendTime);
            literal = check == withMarker;
        }
        // The uploader fills the marker in only after the first "?" and only for a ping
        // stored with an arrival time of at least one whole second.
        const size_t slot = expanded.find(sentinel);
        const size_t query = expanded.find('?');
        const bool inHostPart = slot != std::string::npos && (query == std::string::npos || slot < query);
        const bool storedWithTime = std::isfinite(arrivalTime) && arrivalTime >= 1.0;
        const bool useMarker = literal && !inHostPart && (storedWithTime || slot == std::string::npos);
        if (!useMarker) expanded = expandWithSlot(wholeSecondsText(timeNowInSecondsFloor()));
        // Every marker in the URL now came from some other value: defuse it.
        replaceAll(expanded, kDefaultSendTime, kNeutralizedSendTime);
        if (useMarker) replaceAll(expanded, sentinel, kDefaultSendTime);
        // The caller's parser keeps the filtered values.
        for (const auto& key : slotKeys) parser->setValueForKey(Value(kDefaultSendTime), Value(key));
        url = std::move(expanded);
    }

    *result = parsed;
    if (!url || url->find('?') == std::string::npos || !parsed) {
        *result = false;
        log(5, "DT: Pid(" + pid + ", " + product + ", " + cadence + ") - URL Format: " +
                   (templ ? *templ : std::string(text::describeMissing())));
        log(5, "DT: Pid(" + pid + ") - Incomplete ping: " + (url ? *url : std::string(text::describeMissing())));
        if (auto reporter = worker ? worker->errorReporter() : nullptr) {
            reporter->reportErrorWithCodeFormat(7, "Incomplete ping for DT Pid (%ld)", processorId);
        }
    } else if (text::utf16Length(*url) < 11) {
        *result = false;
    }
    if (!*result && parser) {
        for (const auto& message : parser->errors()) log(2, "Failed to create ping. " + message);
    }
    return url;
}

} // namespace quorvel
