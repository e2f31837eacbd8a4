// Predicates, text conversions, JSON and dictionary helpers, unsafe-character warnings.
#include "foundation/QvlUtil.h"

#include "foundation/QvlLogger.h"
#include "platform/JsonBounds.h"
#include "platform/Text.h"

#include <openssl/evp.h>

#include <cstdio>
#include <limits>
#include <random>
#include <regex>

namespace quorvel {

namespace {

// A null logger drops the message, so callers may pass an empty pointer without checking it.
void logTo(const std::shared_ptr<QvlLogger>& logger, unsigned level, const std::string& message) {
    if (logger) logger->logWithLevelMessage(level, message);
}

// Runs a regex search without letting any regex failure (bad pattern, complexity) escape.
std::optional<std::smatch> searchSafely(const std::string& pattern, const std::string& text,
                                        std::regex::flag_type flags) {
    text::prepareRegexCharacterTables();
    try {
        // The pattern is compiled on every call. A malformed pattern throws std::regex_error here,
        // and a search that grows too complex throws during regex_search. Both are caught below
        // and reported as no match: for example, the pattern "(" gives nullopt.
        std::regex re(pattern, flags);
        std::smatch match;
        // The returned match holds iterators into `text`, so the caller may read it only while
        // that string is alive and unchanged.
        if (std::regex_search(text, match, re)) return match;
    } catch (const std::exception&) {
    }
    // No match and any regex failure both give nullopt, so callers cannot tell them apart.
    return std::nullopt;
}

// True when `expression` is `key` (ASCII case aside) after any run of the opening marks "<[{"
// and before any run of the closing marks ">]}", as in "<title>" or "[[PROGRAM]]". The key is
// compared as plain text, so a key that looks like a pattern only matches itself.
bool isKeyBetweenMarks(std::string_view key, std::string_view expression) {
    constexpr std::string_view opening = "<[{";
    constexpr std::string_view closing = ">]}";
    // `start` moves past the expression one opening mark at a time. Tracing key "title" in
    // "<title>": at start 0, "<titl" differs and '<' is an opening mark, so the loop goes on. At
    // start 1, "title" matches and the rest ">" is all closing marks, so the result is true.
    for (size_t start = 0; start + key.size() <= expression.size(); ++start) {
        if (text::equalsIgnoreCase(expression.substr(start, key.size()), key) &&
            expression.substr(start + key.size()).find_first_not_of(closing) == std::string_view::npos) {
            return true;
        }
        // The key may start later only behind one more opening mark.
        if (start == expression.size() || opening.find(expression[start]) == std::string_view::npos) break;
    }
    // Reached when a non-mark character comes before the key or after it, as in "a<title>" or
    // "<title>x".
    return false;
}

// This is the RFC 3986 unreserved set. Every byte of 0x80 or above falls outside it, so each byte
// of a non-ASCII UTF-8 character counts as unsafe and is percent-encoded.
bool isUnreservedAscii(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Collects the parser's error text without exceptions (the DOM parser only says "failed").
struct ErrorOnlySax : nlohmann::json_sax<Value> {
    // Holds the message of the first parse error only. It stays empty when the text parses.
    std::string error;
    // Every value event is accepted and discarded, so the pass checks only the syntax and builds
    // nothing.
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    // Returning false stops sax_parse at the first error instead of letting it throw.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        error = ex.what();
        return false;
    }
};

std::string parseErrorText(const std::string& text) {
    // Nesting depth is checked before any parsing, so a deeply nested text never reaches the
    // parser's recursion.
    if (!bounds::jsonTextWithinDepth(text)) return "The data is " + bounds::describe(bounds::Verdict::TooDeep) + ".";
    // Reports the byte offset of the first NUL: for "ab\0c" the offset is 2.
    if (const size_t nul = text.find('\0'); nul != std::string::npos)
        return "The data holds a NUL character at byte " + std::to_string(nul) + ".";
    ErrorOnlySax sax;
    try {
        // A parse error arrives through parse_error above. The catch covers any other exception
        // the parser raises.
        Value::sax_parse(text, &sax);
    } catch (const std::exception& e) {
        return e.what();
    }
    // An empty error means the SAX pass accepted the text, so a general message is given instead.
    return sax.error.empty() ? std::string("The data is not in the correct format.") : sax.error;
}

} // namespace

// --- predicates -------------------------------------------------------------------------

bool QvlUtil::isNullOrEmpty(const Value& value) {
    // Any value that is not a string counts as empty, so 0, false, {} and [1] all give true.
    return !value.is_string() || value.get_ref<const std::string&>().empty();
}

// Both nullopt and "" count as empty.
bool QvlUtil::isNullOrEmpty(const std::optional<std::string>& value) { return !value || value->empty(); }

bool QvlUtil::isNumeric(const std::string& text) {
    // What a plain, strict number formatter reads: an optional sign, digits with an optional
    // fraction and exponent, nothing around it.
    text::prepareRegexCharacterTables();
    // Built once, on the first call. By this pattern "1.", ".5" and "-2e10" are numeric, while
    // ".", "1e", " 1" and "0x1" are not.
    static const std::regex& number = *new std::regex(R"(^[+-]?([0-9]+(\.[0-9]*)?|\.[0-9]+)([eE][+-]?[0-9]+)?$)");  // never destroyed: read from pool threads at exit
    if (text.empty()) return false;
    try {
        // regex_match has to consume the whole text, so the anchors repeat what it already
        // enforces.
        return std::regex_match(text, number);
    } catch (const std::exception&) {
        return false;
    }
}

bool QvlUtil::isStringCaseInsensitiveEqualTo(const Value& a, const Value& b) {
    // A non-string on either side gives false, so two nulls are never equal.
    if (!a.is_string() || !b.is_string()) return false;
    return text::equalsIgnoreCase(a.get_ref<const std::string&>(), b.get_ref<const std::string&>());
}

bool QvlUtil::isAppIdValid(const Value& appId) {
    if (!appId.is_string()) return false;
    const auto& id = appId.get_ref<const std::string&>();
    // 37 = 1 ('P' or 'T') + 8 + 3 × 5 ("-XXXX") + 1 ('-') + 12. The length is counted in UTF-16
    // units. A non-ASCII character leaves fewer than 37 ASCII characters in the text, so the
    // search below can only succeed on the whole text.
    if (text::utf16Length(id) != 37) return false;
    try {
        text::prepareRegexCharacterTables();
        static const std::regex& pattern = *new std::regex("([PT])([A-Z0-9]{8})((-([A-Z0-9]{4})){3})-([A-Z0-9]{12})");  // never destroyed: read from pool threads at exit
        // Only uppercase letters and digits are accepted, so a lowercase id fails.
        return std::regex_search(id, pattern);
    } catch (const std::exception&) {
        return false;
    }
}

// Any value that is not an array counts as empty.
bool QvlUtil::isArrayNullOrEmpty(const Value& value) { return !value.is_array() || value.empty(); }

bool QvlUtil::isArrayConsistsOfObjectsOnlyOfTheClass(const Value& array, const std::string& type) {
    // An empty array gives false, even though it holds no element of another kind. An unknown
    // `type` fails at the first element.
    if (!array.is_array() || array.empty()) return false;
    for (const auto& element : array) {
        bool ok = false;
        if (type == "string") ok = element.is_string();
        else if (type == "object") ok = element.is_object();
        else if (type == "array") ok = element.is_array();
        else if (type == "number") ok = element.is_number() || element.is_boolean();  // a boolean is a number too
        else if (type == "boolean") ok = element.is_boolean();
        // The first element of the wrong kind ends the scan.
        if (!ok) return false;
    }
    return true;
}

bool QvlUtil::caseInsensitiveExistsObjectInArray(const Value& textValue, const Value& array) {
    // Elements that are not strings never match, because isStringCaseInsensitiveEqualTo gives
    // false for them.
    if (!textValue.is_string() || !array.is_array()) return false;
    for (const auto& element : array) {
        if (isStringCaseInsensitiveEqualTo(textValue, element)) return true;
    }
    return false;
}

bool QvlUtil::matchesWordInString(const std::string& word, const std::string& textValue) {
    // An empty word would match at every boundary, so it is refused outright.
    if (word.empty()) return false;
    // The word is data, not a pattern: escape it so "(" or ".*" is matched literally.
    const std::string pattern = "\\b" + text::escapeRegex(word) + "\\b";
    // \b sits between an ASCII word character and a non-word character, ignoring case. So "pre" is
    // found in "Pre-roll" but not in "preroll".
    return searchSafely(pattern, textValue, std::regex::ECMAScript | std::regex::icase).has_value();
}

std::optional<std::string> QvlUtil::firstMatchForPatternInString(const std::string& pattern, const std::string& textValue) {
    // With empty input nothing is searched, so a pattern that matches the empty string never
    // returns "".
    if (pattern.empty() || textValue.empty()) return std::nullopt;
    auto match = searchSafely(pattern, textValue, std::regex::ECMAScript);
    if (!match) return std::nullopt;
    // The whole match is returned, not a capture group. It is copied out while `textValue` still
    // backs the match.
    return (*match)[0].str();
}

bool QvlUtil::isObjectTypeValidWithErrorLogger(const Value& value, const std::shared_ptr<QvlLogger>& logger) {
    // Numbers, booleans and arrays are refused with a level-1 log line. Discarded and null values
    // pass.
    if (value.is_null() || value.is_discarded() || value.is_string() || value.is_object()) return true;
    logTo(logger, 1,
          "Object of unexpected type is passed. Only json formatted NSString and NSDictionary objects are supported.");
    return false;
}

// --- numbers and text ---------------------------------------------------------------------

std::optional<int64_t> QvlUtil::numberFromString(const std::string& textValue) {
    // Strict integer reading: optional sign and digits only, no blanks, no fraction.
    size_t i = 0;
    // The sign is read at most once, so "+-1" fails at the digit check.
    bool negative = false;
    if (i < textValue.size() && (textValue[i] == '+' || textValue[i] == '-')) {
        negative = textValue[i] == '-';
        ++i;
    }
    // "", "+" and "-" hold no digits and give nullopt.
    if (i >= textValue.size()) return std::nullopt;
    uint64_t magnitude = 0;
    // A negative number can reach 2^63, one more than the largest positive value.
    const uint64_t limit = negative ? static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1
                                    : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    for (; i < textValue.size(); ++i) {
        const char c = textValue[i];
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // The check is the exact test magnitude × 10 + digit ≤ limit, done without overflow. For
        // "9223372036854775807" the last step compares 922337203685477580 with (limit − 7) / 10,
        // which is equal and so accepted. A final digit of 8 would compare it with
        // 922337203685477579, and the text is refused.
        if (magnitude > (limit - digit) / 10) return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    if (negative) {
        // 2^63 has no positive int64_t form, so the minimum is returned directly rather than
        // negated.
        return magnitude == limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
    }
    return static_cast<int64_t>(magnitude);
}

std::string QvlUtil::randomDigitStringWithLength(long count) {
    if (count <= 0) return {};
    // Each thread seeds its own engine once, so calls never share state or lock.
    thread_local std::mt19937_64 engine{std::random_device{}()};
    std::uniform_int_distribution<int> digit(0, 9);
    std::string out;
    out.reserve(static_cast<size_t>(count));
    // Every digit is drawn uniformly from 0 to 9.
    for (long i = 0; i < count; ++i) out += static_cast<char>('0' + digit(engine));
    return out;
}

std::string QvlUtil::quidUserAgentFormatted(const std::string& textValue) {
    if (textValue.empty()) return {};
    // "abc" becomes "%%%abc%%%". Empty input stays empty rather than giving bare markers.
    return "%%%" + textValue + "%%%";
}

std::string QvlUtil::uriEncodedString(const std::string& textValue) {
    // Uppercase hex digits. Each unsafe byte becomes three characters, which is why the buffer
    // reserves three times the input size.
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(textValue.size() * 3);
    for (unsigned char c : textValue) {
        if (isUnreservedAscii(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // High nibble then low nibble: a space (0x20) gives "%20", and "é" (bytes C3 A9) gives
            // "%C3%A9".
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

std::string QvlUtil::md5EncodedString(const std::string& textValue) {
    // An empty text gives "" rather than the digest of empty input.
    if (textValue.empty()) return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // If the digest fails, the result is "".
    if (EVP_Digest(textValue.data(), textValue.size(), digest, &length, EVP_md5(), nullptr) != 1) return {};
    std::string out;
    out.reserve(length * 2);
    char buf[3];
    for (unsigned int i = 0; i < length; ++i) {
        // Two lowercase hex digits per byte, so the 16-byte MD5 digest gives 32 characters. `buf`
        // holds the two digits and the terminator.
        std::snprintf(buf, sizeof buf, "%02x", digest[i]);
        out += buf;
    }
    return out;
}

std::string QvlUtil::xorEncodedStringWithKey(const std::string& textValue, const std::string& key) {
    const std::u16string keyUnits = text::toUtf16(key);
    // With an empty key there is nothing to combine, so the text is returned unchanged.
    if (keyUnits.empty()) return textValue;
    std::u16string units = text::toUtf16(textValue);
    auto isSurrogate = [](char16_t u) { return u >= 0xD800 && u <= 0xDFFF; };
    for (size_t i = 0; i < units.size(); ++i) {
        const char16_t u = units[i];
        // The key repeats: with a three-unit key, unit 5 of the text uses key unit 2.
        const char16_t k = keyUnits[i % keyUnits.size()];
        const auto r = static_cast<char16_t>(u ^ k);
        // A unit stays as it is when XOR would give 0 (no zero characters in a URL), when it
        // belongs to a surrogate pair, or when the result would be a surrogate: a lone
        // surrogate cannot be written as UTF-8, and the result must keep the text's length.
        if (r == 0 || isSurrogate(u) || isSurrogate(r)) continue;
        // For example, 'a' (0x61) with key unit 'b' (0x62) gives U+0003. With key unit 'a' it
        // would give 0, so 'a' stays.
        units[i] = r;
    }
    return text::fromUtf16(units);
}

// --- JSON and dictionaries ------------------------------------------------------------

Value QvlUtil::JSONObjectFromString(const std::string& textValue) {
    // An empty text gives null without reaching the parser.
    if (textValue.empty()) return nullptr;
    Value parsed = text::parseJson(textValue);
    // A failed parse gives null, so the result is null for "", for malformed text and for the text
    // "null" alike.
    if (parsed.is_discarded()) return nullptr;
    return parsed;
}

std::string QvlUtil::JSONParseErrorText(const std::string& textValue) { return parseErrorText(textValue); }

Value QvlUtil::stringforDictionary(const Value& value) {
    // Only an object becomes its JSON text. Arrays and scalars are returned unchanged.
    if (value.is_object()) return text::dumpJson(value);
    return value;
}

std::optional<std::string> QvlUtil::stringFromJSONObject(const Value& value) {
    // Only a collection is a JSON document on its own.
    if (!value.is_object() && !value.is_array()) return std::nullopt;
    // Scalars give nullopt, since a bare scalar is not treated as a document here.
    return text::dumpJson(value);
}

namespace {
// The cleaning recursion, bounded: what enters the library is refused deeper than the limit,
// and anything nested deeper that reaches here anyway is dropped rather than walked.
Value cleanItem(const Value& value, bool lowercase, size_t depth) {
    // A null becomes an empty text, so cleaned values are never null.
    if (value.is_null()) return std::string();
    if (value.is_string()) {
        const std::string_view trimmed = text::trimBlanksView(value.get_ref<const std::string&>());
        // With `lowercase` false, " ZUB_Title " becomes "zub_title" while " Hello " becomes
        // "Hello". A leading "zub_" is compared after trimming.
        if (lowercase || text::startsWithIgnoreCase(trimmed, "zub_")) return text::toLowerAscii(trimmed);
        return std::string(trimmed);
    }
    // An object or array at the depth limit is replaced by "", but scalars at that depth are kept.
    if (value.is_structured() && depth >= bounds::kMaxJsonDepth) return std::string();
    if (value.is_object()) {
        Value out = Value::object();
        auto& entries = out.get_ref<Value::object_t&>();
        for (auto it = value.begin(); it != value.end(); ++it) {
            // Cleaned names mostly keep their order: the hint makes each insertion cheap. Two
            // names that clean alike: the later one's value stays, as with assignment.
            entries.insert_or_assign(entries.end(), text::toLowerAscii(text::trimBlanksView(it.key())),
                                     cleanItem(it.value(), lowercase, depth + 1));
        }
        // Keys are trimmed and lowercased: " Name " and "name" collide, and the later value stays.
        return out;
    }
    if (value.is_array()) {
        Value out = Value::array();
        for (const auto& element : value) out.push_back(cleanItem(element, lowercase, depth + 1));
        return out;
    }
    // Numbers, booleans and other scalars pass through unchanged.
    return value;
}
} // namespace

Value QvlUtil::clearItemLowercaseDictValues(const Value& value, bool lowercase) {
    // Cleaning starts at depth 0, so the depth limit counts from the top value.
    return cleanItem(value, lowercase, 0);
}

// Only texts that start with "zub_" are lowercased; all keys are lowercased either way.
Value QvlUtil::clearItem(const Value& value) { return clearItemLowercaseDictValues(value, false); }

Value QvlUtil::dictionaryWithStringForNumbersForDict(const Value& dict) {
    // A non-object is returned unchanged, whereas the two helpers below return null for it.
    if (!dict.is_object()) return dict;
    Value out = dict;
    for (auto it = out.begin(); it != out.end(); ++it) {
        // Only top-level numbers and booleans become texts. Those nested inside objects or arrays
        // are left as they are.
        if (it.value().is_number() || it.value().is_boolean()) it.value() = text::describe(it.value());
    }
    return out;
}

Value QvlUtil::JSONRepresantableDictionaryForDictionary(const Value& dict) {
    // Non-objects give null. Nested objects are converted recursively.
    if (!dict.is_object()) return nullptr;
    Value out = Value::object();
    for (auto it = dict.begin(); it != dict.end(); ++it) {
        const Value& v = it.value();
        // Arrays, numbers and booleans become their text::describe form, and null becomes "".
        if (v.is_string()) out[it.key()] = v;
        else if (v.is_null()) out[it.key()] = std::string();
        else if (v.is_object()) out[it.key()] = JSONRepresantableDictionaryForDictionary(v);
        else out[it.key()] = text::describe(v);   // numbers, booleans, arrays
    }
    return out;
}

Value QvlUtil::dictionaryWithStringValuesOnly(const Value& dict) {
    // Every entry whose value is not a string is dropped, nested objects included.
    if (!dict.is_object()) return nullptr;
    Value out = Value::object();
    for (auto it = dict.begin(); it != dict.end(); ++it) {
        // Only top-level string values are copied.
        if (it.value().is_string()) out[it.key()] = it.value();
    }
    return out;
}

Value QvlUtil::dictionaryFromJSONStringWithErrorLogger(const std::string& textValue,
                                                        const std::shared_ptr<QvlLogger>& logger) {
    // Each failure below logs at level 1 and returns null, and the checks run in order: empty,
    // then UTF-8, then parsing, then shape.
    if (textValue.empty()) {
        logTo(logger, 1, "JSON string cannot be nil or empty");
        return nullptr;
    }
    if (!text::isValidUtf8(textValue)) {
        logTo(logger, 1, "Failed to get NSData from json string provided with UTF8StringEncoding");
        return nullptr;
    }
    Value parsed = text::parseJson(textValue);
    if (parsed.is_discarded()) {
        logTo(logger, 1, "Failed to parse JSON with error: " + parseErrorText(textValue));
        return nullptr;
    }
    if (!parsed.is_object() && !parsed.is_array()) {
        // Strict reading: a document is an object or an array, never a bare scalar.
        logTo(logger, 1, "Failed to parse JSON with error: JSON text did not start with array or object");
        return nullptr;
    }
    // A top-level array passes the check above but still gives null, with no log line.
    if (!parsed.is_object()) return nullptr;
    return parsed;
}

Value QvlUtil::dictionaryFromInputObjectWithErrorLogger(const Value& input, const std::shared_ptr<QvlLogger>& logger) {
    // The bounds are checked first, so oversized input is never parsed or cleaned.
    if (!isInputWithinBoundsWithErrorLogger(input, logger)) return nullptr;
    if (input.is_string()) {
        Value dict = dictionaryFromJSONStringWithErrorLogger(input.get_ref<const std::string&>(), logger);
        if (dict.is_null()) return nullptr;
        // The parsed object is cleaned first, and only then are its top-level numbers turned into
        // texts.
        return dictionaryWithStringForNumbersForDict(clearItem(dict));
    }
    if (!input.is_object()) return nullptr;
    return dictionaryWithStringForNumbersForDict(clearItem(input));
}

bool QvlUtil::isInputWithinBoundsWithErrorLogger(const Value& input, const std::shared_ptr<QvlLogger>& logger) {
    const bounds::Verdict verdict = bounds::check(input);
    // Only Within is accepted. Every other verdict is logged once and refused.
    if (verdict == bounds::Verdict::Within) return true;
    logRefusedInputWithErrorLogger(verdict, logger);
    return false;
}

void QvlUtil::logRefusedInputWithErrorLogger(bounds::Verdict verdict, const std::shared_ptr<QvlLogger>& logger) {
    // `verdict` names the reason through bounds::describe.
    logTo(logger, 1, "Input is refused: it is " + bounds::describe(verdict));
}

// --- unsafe characters ------------------------------------------------------------------

void QvlUtil::validateSpecialCharsForValuesInDictWithCmsMapErrorLogger(const Value& values, const Value& cmsMap,
                                                                       const std::shared_ptr<QvlLogger>& logger) {
    // Only values whose keys appear between marks in a cmsMap expression are checked. Other keys
    // are never reported.
    const Value unencoded = keyValuesWithoutEncodingInDictWithCmsMap(values, cmsMap);
    const Value unsafe = keysAndPositionsWithUnsafeCharsInDict(unencoded);
    // Null means either that no value was matched or that none holds an unsafe byte.
    if (!unsafe.is_object()) return;
    for (auto it = unsafe.begin(); it != unsafe.end(); ++it) {
        // The key always exists in `unencoded`, because `unsafe` was built from it.
        const Value& v = unencoded[it.key()];
        logTo(logger, 2,
              "Unsafe character found for key '" + it.key() + "' in position (" + text::describe(it.value()) +
                  "): '" + text::describe(v) + "'");
    }
}

Value QvlUtil::keyValuesWithoutEncodingInDictWithCmsMap(const Value& values, const Value& cmsMap) {
    // Only the values of `cmsMap` are read, and its keys are ignored. For example, values
    // {"title":"a b"} with cmsMap {"x":"<title>"} give {"title":"a b"}.
    if (!values.is_object() || !cmsMap.is_object()) return nullptr;
    Value out = Value::object();
    for (auto it = values.begin(); it != values.end(); ++it) {
        for (const auto& expression : cmsMap) {
            if (expression.is_string() && isKeyBetweenMarks(it.key(), expression.get_ref<const std::string&>())) {
                out[it.key()] = it.value();
                // The first expression that matches is enough, so each key is copied once.
                break;
            }
        }
    }
    // An empty result is returned as null, so callers test only for null.
    if (out.empty()) return nullptr;
    return out;
}

Value QvlUtil::keysAndPositionsWithUnsafeCharsInDict(const Value& values) {
    if (!values.is_object()) return nullptr;
    Value out = Value::object();
    for (auto it = values.begin(); it != values.end(); ++it) {
        // Values that are not strings are never reported.
        if (!it.value().is_string()) continue;
        const auto& s = it.value().get_ref<const std::string&>();
        for (size_t i = 0; i < s.size(); ++i) {
            // Every character before the first unsafe one is ASCII, so the byte index is
            // also the index in UTF-16 units.
            if (!isUnreservedAscii(static_cast<unsigned char>(s[i]))) {
                // Only the first unsafe byte is recorded: "ab c" gives 2.
                out[it.key()] = static_cast<int64_t>(i);
                break;
            }
        }
    }
    if (out.empty()) return nullptr;
    // Returned only when at least one key holds an unsafe byte.
    return out;
}

} // namespace quorvel
