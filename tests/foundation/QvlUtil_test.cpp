/*
 * Exercises the QvlUtil helpers through table-driven gtest cases. The areas covered are predicates
 * on loose Value input, text encodings, JSON and dictionary cleaning, clock-based identifiers and
 * date texts, device and bundle facts read from PlatformSettings, app-id directories, and the key
 * and unsafe-character checks. Most tests build a vector of cases, run the helper on each one and
 * stream the input into the failure message so a failing row names itself. RecordingLogger takes
 * the place of a real logger so tests can assert on the exact level and text logged. TimeZoneScope
 * and ManualClockScope pin the zone and the clock so dates and ids come out fixed.
 */
#include "foundation/QvlUtil.h"

#include "foundation/QvlLogger.h"
#include "platform/Clock.h"
#include "platform/PlatformSettings.h"
#include "platform/Text.h"
#include "HostileInput.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <utility>
#include <vector>

using namespace quorvel;
using quorvel::testing::KestroTest;
using quorvel::testing::ManualClockScope;

namespace {

// Records what the utilities log instead of writing it.
class RecordingLogger : public QvlLogger {
public:
    // Built as a shared_ptr so the same handle can be passed to any helper that takes a logger and
    // then inspected afterwards through lines().
    static std::shared_ptr<RecordingLogger> make() { return std::shared_ptr<RecordingLogger>(new RecordingLogger()); }
    // Stores each level and message pair in call order under the mutex, so lines() always sees a
    // whole list even if a helper logs from another thread.
    void logWithLevelMessage(unsigned level, const std::string& message) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.emplace_back(level, message);
    }
    // Returns a copy taken under the lock, so each call gives a separate snapshot; tests that call
    // lines() several times in one check copy the list each time.
    std::vector<std::pair<unsigned, std::string>> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    // Mutable so that the const lines() can still lock it.
    mutable std::mutex mutex_;
    std::vector<std::pair<unsigned, std::string>> lines_;
};

// Runs the test body in a fixed time zone so date texts are predictable.
class TimeZoneScope {
public:
    // Saves any existing TZ before overriding it. tzset makes the C library reread the variable,
    // so local-time conversions in the helpers see the new zone at once.
    explicit TimeZoneScope(const char* tz) {
        if (const char* old = std::getenv("TZ")) saved_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    // Restores the saved TZ, or unsets it if there was none, then rereads it. Nested scopes unwind
    // in reverse, so an inner zone gives way to the outer one before the outer one restores the
    // original.
    ~TimeZoneScope() {
        if (saved_) setenv("TZ", saved_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    // Empty when TZ was unset at construction, which tells the destructor to unset it rather than
    // restore a value.
    std::optional<std::string> saved_;
};

// 37 characters: a leading P followed by groups of eight, four, four, four and twelve characters
// joined by hyphens. Each validation case below changes one trait of this id.
const std::string kValidAppId = "P1A2B3C4D-1234-ABCD-5678-0123456789AB";

} // namespace

// Adds nothing to KestroTest. The file tests take their data root from its dataRoot_ member.
class QvlUtilTest : public KestroTest {};

// --- predicates -------------------------------------------------------------------------

TEST_F(QvlUtilTest, IsNullOrEmpty) {
    // Only a non-empty string counts as non-empty. Null, discarded, numbers, booleans, objects and
    // arrays all report empty, and a single space is not empty because nothing is trimmed.
    struct Case { Value value; bool empty; };
    const std::vector<Case> cases = {
        {nullptr, true},
        {Value(Value::value_t::discarded), true},
        {"", true},
        {" ", false},
        {"x", false},
        {42, true},            // a number is not a text
        {true, true},
        {Value::object(), true},
        {Value::array({"a"}), true},
    };
    for (const auto& c : cases) EXPECT_EQ(QvlUtil::isNullOrEmpty(c.value), c.empty) << c.value.dump();
    // The optional overload follows the same rule: an absent value and an empty string are both
    // empty.
    EXPECT_TRUE(QvlUtil::isNullOrEmpty(std::optional<std::string>{}));
    EXPECT_TRUE(QvlUtil::isNullOrEmpty(std::optional<std::string>{""}));
    EXPECT_FALSE(QvlUtil::isNullOrEmpty(std::optional<std::string>{" "}));
}

TEST_F(QvlUtilTest, AppIdValidation) {
    struct Case { Value id; bool valid; };
    // Valid ids are exactly 37 upper-case characters starting with P or T. Any lower-case letter,
    // extra or missing character, or wrong separator fails, and a non-string Value fails instead
    // of being converted.
    const std::vector<Case> cases = {
        {kValidAppId, true},
        {"T1A2B3C4D-1234-ABCD-5678-0123456789AB", true},
        {"p1a2b3c4d-1234-abcd-5678-0123456789ab", false},   // lower case
        {"P1A2B3C4D-1234-abcd-5678-0123456789AB", false},   // partly lower case
        {" " + kValidAppId, false},                          // 38 characters
        {kValidAppId + " ", false},
        {"X1A2B3C4D-1234-ABCD-5678-0123456789AB", false},   // neither P nor T
        {"P1A2B3C4D-1234-ABCD-5678-0123456789A", false},    // 36 characters
        {"P1A2B3C4D_1234-ABCD-5678-0123456789AB", false},   // wrong separator
        {"", false},
        {nullptr, false},
        {12345, false},
    };
    for (const auto& c : cases) EXPECT_EQ(QvlUtil::isAppIdValid(c.id), c.valid) << c.id.dump();
}

TEST_F(QvlUtilTest, NumericTextAndIntegerReading) {
    struct NumericCase { std::string text; bool numeric; };
    // isNumeric accepts signed, decimal and exponent forms, but no surrounding space, trailing
    // letters or a second decimal point.
    const std::vector<NumericCase> numeric = {
        {"12", true}, {"-3", true}, {"2.5", true}, {"1e3", true}, {"", false},
        {"abc", false}, {"12abc", false}, {" 12", false}, {"1.2.3", false},
    };
    for (const auto& c : numeric) EXPECT_EQ(QvlUtil::isNumeric(c.text), c.numeric) << c.text;

    struct IntCase { std::string text; std::optional<int64_t> number; };
    // numberFromString is stricter: whole numbers only, with an optional + or - sign. One past
    // INT64_MAX gives nullopt instead of wrapping, while INT64_MIN itself still parses.
    const std::vector<IntCase> ints = {
        {"0", 0}, {"42", 42}, {"-7", -7}, {"+7", 7},
        {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},   // out of range
        {"2.5", std::nullopt}, {"", std::nullopt}, {"-", std::nullopt}, {" 1", std::nullopt}, {"1x", std::nullopt},
    };
    for (const auto& c : ints) EXPECT_EQ(QvlUtil::numberFromString(c.text), c.number) << c.text;
}

TEST_F(QvlUtilTest, CaseInsensitiveTestsAndArrays) {
    EXPECT_TRUE(QvlUtil::isStringCaseInsensitiveEqualTo("GeT", "get"));
    EXPECT_FALSE(QvlUtil::isStringCaseInsensitiveEqualTo("get", "post"));
    // Two nulls are not equal, and only strings are compared, so the string "1" and the number 1
    // differ.
    EXPECT_FALSE(QvlUtil::isStringCaseInsensitiveEqualTo(nullptr, nullptr));
    EXPECT_FALSE(QvlUtil::isStringCaseInsensitiveEqualTo("1", 1));

    // The number 3 in the array is skipped, never matched. A null needle or a null array gives
    // false.
    const Value list = {"Alpha", 3, "beta"};
    EXPECT_TRUE(QvlUtil::caseInsensitiveExistsObjectInArray("ALPHA", list));
    EXPECT_TRUE(QvlUtil::caseInsensitiveExistsObjectInArray("Beta", list));
    EXPECT_FALSE(QvlUtil::caseInsensitiveExistsObjectInArray("gamma", list));
    EXPECT_FALSE(QvlUtil::caseInsensitiveExistsObjectInArray(nullptr, list));
    EXPECT_FALSE(QvlUtil::caseInsensitiveExistsObjectInArray("alpha", nullptr));

    // Anything other than a non-empty array counts as null or empty, including a plain string.
    EXPECT_TRUE(QvlUtil::isArrayNullOrEmpty(nullptr));
    EXPECT_TRUE(QvlUtil::isArrayNullOrEmpty(Value::array()));
    EXPECT_TRUE(QvlUtil::isArrayNullOrEmpty("text"));
    EXPECT_FALSE(QvlUtil::isArrayNullOrEmpty(Value::array({1})));

    struct Case { Value array; std::string type; bool only; };
    // An empty array never qualifies. The number class also accepts booleans, but the boolean
    // class rejects numbers. An unknown class name matches nothing, and a non-array input gives
    // false.
    const std::vector<Case> cases = {
        {Value::array({"a", "b"}), "string", true},
        {Value::array({"a", 1}), "string", false},
        {Value::array(), "string", false},
        {Value::array({1, 2.5, true}), "number", true},
        {Value::array({Value::object({{"k", 1}})}), "object", true},
        {Value::array({Value::array()}), "array", true},
        {Value::array({true, false}), "boolean", true},
        {Value::array({true, 1}), "boolean", false},
        {Value::array({"a"}), "unknown", false},
        {"a", "string", false},
    };
    for (const auto& c : cases) EXPECT_EQ(QvlUtil::isArrayConsistsOfObjectsOnlyOfTheClass(c.array, c.type), c.only) << c.array.dump();
}

TEST_F(QvlUtilTest, MatchesWordTreatsTheWordLiterally) {
    struct Case { std::string word; std::string text; bool matches; };
    // The word is compared against whole comma-separated items, ignoring case, and is never read
    // as a pattern. Metacharacters neither throw nor widen the match, and an empty word matches
    // nothing.
    const std::vector<Case> cases = {
        {"content", "content,radio", true},
        {"RADIO", "content,radio", true},     // ignoring case
        {"rad", "content,radio", false},      // whole words only
        {"ad", "preroll,midroll,postroll,ad", true},
        {"ad", "preroll,midroll", false},
        {"", "anything", false},
        // host words that are not patterns: no throw, no match-everything
        {"(", "content,radio", false},
        {".*", "content,radio", false},
        {"c.ntent", "content,radio", false},
        {"a|content", "content,radio", false},
        {"[", "x", false},
        {"\\", "x", false},
        {"static+", "static,text", false},
        {"a+b", "x,a+b,y", true},       // "+" is matched as itself
        {"v1.0", "v1.0,v2", true},
    };
    for (const auto& c : cases) {
        bool result = false;
        // Assigning inside EXPECT_NO_THROW reports any throw as a failure, and result then keeps
        // false for the next check.
        EXPECT_NO_THROW(result = QvlUtil::matchesWordInString(c.word, c.text)) << c.word;
        EXPECT_EQ(result, c.matches) << "word '" << c.word << "' in '" << c.text << "'";
    }
}

TEST_F(QvlUtilTest, FirstMatchForPatternNeverThrows) {
    struct Case { std::string pattern; std::string text; std::optional<std::string> match; };
    // Here the pattern is a real regex and the first match is returned. Matching is
    // case-sensitive, an empty pattern or empty text gives nullopt, and invalid patterns give
    // nullopt instead of throwing.
    const std::vector<Case> cases = {
        {"[0-9]+", "abc123def456", "123"},
        {"^abc", "abcdef", "abc"},
        {"ABC", "abc", std::nullopt},       // case-sensitive
        {"x", "abc", std::nullopt},
        {"", "abc", std::nullopt},
        {"a", "", std::nullopt},
        {"(", "abc(", std::nullopt},         // invalid patterns
        {"[a-", "abc", std::nullopt},
        {"a{2,1}", "aa", std::nullopt},
        {"*", "abc", std::nullopt},
    };
    for (const auto& c : cases) {
        std::optional<std::string> result;
        EXPECT_NO_THROW(result = QvlUtil::firstMatchForPatternInString(c.pattern, c.text)) << c.pattern;
        EXPECT_EQ(result, c.match) << c.pattern;
    }
}

TEST_F(QvlUtilTest, ObjectTypeValidity) {
    auto logger = RecordingLogger::make();
    // Null, a string and an object pass without logging. Other types fail.
    EXPECT_TRUE(QvlUtil::isObjectTypeValidWithErrorLogger(nullptr, logger));
    EXPECT_TRUE(QvlUtil::isObjectTypeValidWithErrorLogger("{}", logger));
    EXPECT_TRUE(QvlUtil::isObjectTypeValidWithErrorLogger(Value::object(), logger));
    EXPECT_TRUE(logger->lines().empty());
    EXPECT_FALSE(QvlUtil::isObjectTypeValidWithErrorLogger(Value::array(), logger));
    // With a null logger the call still returns false but cannot log, so after two failures the
    // recorded count is only one.
    EXPECT_FALSE(QvlUtil::isObjectTypeValidWithErrorLogger(5, nullptr));   // no logger: no crash
    ASSERT_EQ(logger->lines().size(), 1u);
    // This error is logged at level 1.
    EXPECT_EQ(logger->lines()[0].first, 1u);
    EXPECT_EQ(logger->lines()[0].second,
              "Object of unexpected type is passed. Only json formatted NSString and NSDictionary objects are supported.");
}

// --- numbers and text ---------------------------------------------------------------------

TEST_F(QvlUtilTest, RandomDigitsAndUserAgentFormat) {
    // Zero and negative lengths give an empty string instead of failing.
    EXPECT_EQ(QvlUtil::randomDigitStringWithLength(0), "");
    EXPECT_EQ(QvlUtil::randomDigitStringWithLength(-3), "");
    const std::string digits = QvlUtil::randomDigitStringWithLength(200);
    EXPECT_EQ(digits.size(), 200u);
    EXPECT_TRUE(std::regex_match(digits, std::regex("[0-9]{200}")));
    // Requiring more than five distinct digits among 200 catches a generator stuck on one value
    // while leaving room for chance.
    EXPECT_GT(std::set<char>(digits.begin(), digits.end()).size(), 5u);   // not one repeated digit

    // Empty input stays empty. Any other text is wrapped in three percent signs on each side.
    EXPECT_EQ(QvlUtil::quidUserAgentFormatted(""), "");
    EXPECT_EQ(QvlUtil::quidUserAgentFormatted("ABC-1"), "%%%ABC-1%%%");
}

TEST_F(QvlUtilTest, UriEncoding) {
    struct Case { std::string in; std::string out; };
    // Only letters, digits and - . _ ~ are kept. Every other byte becomes %XX in upper-case hex,
    // including each byte of a multi-byte UTF-8 sequence and reserved characters such as / and ?.
    const std::vector<Case> cases = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b", "a%20b"},
        {"!*'();:@&=+$,/?%#[]", "%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%25%23%5B%5D"},
        {"^{}|\"<>`\\\n\r", "%5E%7B%7D%7C%22%3C%3E%60%5C%0A%0D"},
        {"caf\xC3\xA9", "caf%C3%A9"},
        {"\xF0\x9F\x98\x80", "%F0%9F%98%80"},
    };
    for (const auto& c : cases) EXPECT_EQ(QvlUtil::uriEncodedString(c.in), c.out) << c.in;
}

TEST_F(QvlUtilTest, Md5DigestsAllUtf8Bytes) {
    struct Case { std::string in; std::string digest; };
    // Empty input gives an empty string, not a digest. Other inputs give lower-case hex computed
    // over their UTF-8 bytes exactly as given.
    const std::vector<Case> cases = {
        {"", ""},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"caf\xC3\xA9", "07117fe4a1ebd544965dc19573183da2"},   // UTF-8, not Latin-1 (961f50f6...)
        {"\xC3\x9Cn\xC3\xAF" "c\xC3\xB6" "d\xC3\xA9 stra\xC3\x9F" "e", "94ada1b325e53e90c5f69c222bd6cc90"},
    };
    for (const auto& c : cases) EXPECT_EQ(QvlUtil::md5EncodedString(c.in), c.digest) << c.in;
}

TEST_F(QvlUtilTest, XorEncoding) {
    struct Case { std::string text; std::string key; std::string out; };
    // XOR runs over UTF-16 code units, with the key repeated along the text. A unit is left as it
    // is when the XOR would give zero or a surrogate value, and surrogate pairs in the text stay
    // whole. Example: "aaaa" with key " a" turns units 0 and 2 into A (0x61 ^ 0x20), while units 1
    // and 3 would become zero and so stay a.
    const std::vector<Case> cases = {
        {"hello", "", "hello"},                        // empty key: unchanged
        {"abc", "abc", "abc"},                         // equal characters stay, never a zero character
        {"a", " ", "A"},                               // 0x61 ^ 0x20
        {"aaaa", " a", "AaAa"},                       // the key repeats; equal units stay
        {"ab", "\xF0\x9F\x98\x80", "ab"},              // key units are surrogates: results would be too
        {"\xE4\xB8\x80", "\xE9\x98\x80", "\xE4\xB8\x80"},   // U+4E00 ^ U+9600 = 0xD800: kept
        {"\xF0\x9F\x98\x80", "k", "\xF0\x9F\x98\x80"},      // a surrogate pair in the text stays whole
    };
    for (const auto& c : cases) EXPECT_EQ(QvlUtil::xorEncodedStringWithKey(c.text, c.key), c.out) << c.text;

    // Encoding twice with the same key restores the text. Units kept on the first pass are kept
    // again on the second, because the same XOR would again give zero or a surrogate.
    const std::string scrambled = QvlUtil::xorEncodedStringWithKey("value", "seed");
    EXPECT_NE(scrambled, "value");
    EXPECT_EQ(QvlUtil::xorEncodedStringWithKey(scrambled, "seed"), "value");   // XOR undoes itself
}

TEST_F(QvlUtilTest, XorEncodingAlwaysGivesValidUtf8OfTheSameUtf16Length) {
    // A fixed seed makes the 2000 random pairs repeat on every run, so a failure can be replayed.
    std::mt19937 rng(1234);
    // Code points from every range that matters: ASCII, Latin, the surrogate neighbourhood,
    // the top of the BMP and beyond it.
    const std::vector<std::pair<char32_t, char32_t>> ranges = {
        {0x01, 0x7F}, {0x80, 0x7FF}, {0x2000, 0x27FF}, {0xC000, 0xD7FF}, {0xE000, 0xFFFF}, {0x10000, 0x10FFFF}};
    // Picks up to maxLength code points from the ranges, encodes them to UTF-16 by hand and then
    // to UTF-8 through text::fromUtf16. The ranges leave out 0 and the surrogate block 0xD800 to
    // 0xDFFF, so every input is valid.
    auto randomText = [&](size_t maxLength) {
        std::u32string cps;
        const size_t length = rng() % (maxLength + 1);
        for (size_t i = 0; i < length; ++i) {
            const auto& r = ranges[rng() % ranges.size()];
            cps += static_cast<char32_t>(r.first + rng() % (r.second - r.first + 1));
        }
        std::u16string units;
        for (char32_t cp : cps) {
            // Code points above the BMP become a surrogate pair: subtract 0x10000, put the high
            // ten bits on 0xD800 and the low ten bits on 0xDC00. For example, 0x10000 gives 0xD800
            // followed by 0xDC00.
            if (cp >= 0x10000) {
                cp -= 0x10000;
                units += static_cast<char16_t>(0xD800 + (cp >> 10));
                units += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
            } else {
                units += static_cast<char16_t>(cp);
            }
        }
        return text::fromUtf16(units);
    };
    for (int i = 0; i < 2000; ++i) {
        const std::string t = randomText(12);
        const std::string k = randomText(5);
        const std::string out = QvlUtil::xorEncodedStringWithKey(t, k);
        // Each pair must give valid UTF-8, the same UTF-16 length as the input, and no zero byte.
        // ASSERT stops at the first failure and prints the text and key.
        ASSERT_TRUE(text::isValidUtf8(out)) << "text " << t << " key " << k;
        ASSERT_EQ(text::utf16Length(out), text::utf16Length(t)) << "text " << t << " key " << k;
        ASSERT_EQ(out.find('\0'), std::string::npos);
    }
}

// --- JSON and dictionaries ------------------------------------------------------------

TEST_F(QvlUtilTest, JsonConversions) {
    struct Case { std::string text; Value value; };
    // Any top-level JSON kind is accepted here, including scalars and arrays. Empty text, broken
    // syntax and trailing content all give null.
    const std::vector<Case> cases = {
        {"", nullptr},
        {"{\"a\":1}", {{"a", 1}}},
        {"[1,2]", {1, 2}},
        {"5", 5},                 // a bare scalar is allowed here
        {"\"x\"", "x"},
        {"{bad", nullptr},
        {"{\"a\":1} trailing", nullptr},
    };
    for (const auto& c : cases) EXPECT_EQ(QvlUtil::JSONObjectFromString(c.text), c.value) << c.text;

    // Objects are written with sorted keys and no spaces. Strings and numbers come back unchanged.
    EXPECT_EQ(QvlUtil::stringforDictionary(Value{{"b", "x"}, {"a", 1}}), Value("{\"a\":1,\"b\":\"x\"}"));
    EXPECT_EQ(QvlUtil::stringforDictionary("text"), Value("text"));
    EXPECT_EQ(QvlUtil::stringforDictionary(7), Value(7));
    // Bad UTF-8 from a host cannot make the conversion throw.
    EXPECT_NO_THROW(QvlUtil::stringforDictionary(Value{{"k", std::string("\xFF\xFE")}}));

    // Only objects and arrays are serialized. Strings and null give nullopt.
    EXPECT_EQ(QvlUtil::stringFromJSONObject(Value{{"a", "b"}}), std::optional<std::string>("{\"a\":\"b\"}"));
    EXPECT_EQ(QvlUtil::stringFromJSONObject(Value::array({1})), std::optional<std::string>("[1]"));
    EXPECT_EQ(QvlUtil::stringFromJSONObject("text"), std::nullopt);
    EXPECT_EQ(QvlUtil::stringFromJSONObject(nullptr), std::nullopt);
}

TEST_F(QvlUtilTest, ClearItem) {
    // Cleaning trims whitespace from keys and string values and lower-cases every key. A string
    // value is lower-cased only when it starts with ZUB_ in any case. Null becomes an empty
    // string, objects and arrays are walked recursively, and numbers and booleans are kept.
    const Value input = {{"  MixedKey\t", {{"a", "  Mixed Value  "}, {"b", "ZUB_Upper"}}},
                         {" Flat ", " Mixed Value "},
                         {"prefixed", "\tZUB_AppID "},
                         {"number", 12},
                         {"flag", true},
                         {"none", nullptr},
                         {"list", {" One ", "ZUB_X", nullptr, 3}}};
    const Value cleaned = QvlUtil::clearItem(input);
    const Value expected = {{"mixedkey", {{"a", "Mixed Value"}, {"b", "zub_upper"}}},
                            {"flat", "Mixed Value"},
                            {"prefixed", "zub_appid"},
                            {"number", 12},
                            {"flag", true},
                            {"none", ""},
                            {"list", {"One", "zub_x", "", 3}}};
    EXPECT_EQ(cleaned, expected);

    // With the flag set, every string value is lower-cased as well, at every level.
    const Value lowered = QvlUtil::clearItemLowercaseDictValues(input, true);
    EXPECT_EQ(lowered["flat"], "mixed value");
    EXPECT_EQ(lowered["mixedkey"]["a"], "mixed value");
    EXPECT_EQ(lowered["list"][0], "one");

    struct Scalar { Value in; Value out; };
    const std::vector<Scalar> scalars = {{nullptr, ""}, {"  Abc ", "Abc"}, {"Zub_Q", "zub_q"}, {2.5, 2.5}};
    for (const auto& s : scalars) EXPECT_EQ(QvlUtil::clearItem(s.in), s.out) << s.in.dump();

    // Names that clean alike: the one that comes last in the given (sorted) order wins.
    EXPECT_EQ(QvlUtil::clearItem(Value{{" b", "first"}, {"B", "second"}, {"b", "third"}}), (Value{{"b", "third"}}));
}

TEST_F(QvlUtilTest, DictionaryValueConversions) {
    // One entry of each kind, so every conversion below is checked on numbers, booleans, null, a
    // nested object and an array from the same input.
    const Value dict = {{"n", 5}, {"f", 2.5}, {"whole", 3.0}, {"b", true}, {"s", "x"}, {"z", nullptr},
                        {"o", {{"inner", 1}, {"nul", nullptr}}}, {"a", {1, "two"}}};

    // Top-level numbers and booleans become text: 3.0 loses its fraction and true becomes "1".
    // Null stays null, and nested values are left untouched.
    const Value numbersAsText = QvlUtil::dictionaryWithStringForNumbersForDict(dict);
    EXPECT_EQ(numbersAsText["n"], "5");
    EXPECT_EQ(numbersAsText["f"], "2.5");
    EXPECT_EQ(numbersAsText["whole"], "3");
    EXPECT_EQ(numbersAsText["b"], "1");
    EXPECT_EQ(numbersAsText["s"], "x");
    EXPECT_TRUE(numbersAsText["z"].is_null());
    EXPECT_EQ(numbersAsText["o"], dict["o"]);   // only the top level

    // This conversion recurses. Nulls become empty strings, nested numbers become text, and arrays
    // are replaced by their JSON text. A null input stays null.
    const Value representable = QvlUtil::JSONRepresantableDictionaryForDictionary(dict);
    EXPECT_EQ(representable["n"], "5");
    EXPECT_EQ(representable["z"], "");
    EXPECT_EQ(representable["o"], Value({{"inner", "1"}, {"nul", ""}}));
    EXPECT_EQ(representable["a"], "[1,\"two\"]");
    EXPECT_TRUE(QvlUtil::JSONRepresantableDictionaryForDictionary(nullptr).is_null());

    // Keeps only the top-level entries whose value is a string.
    EXPECT_EQ(QvlUtil::dictionaryWithStringValuesOnly(dict), Value({{"s", "x"}}));
    EXPECT_TRUE(QvlUtil::dictionaryWithStringValuesOnly(nullptr).is_null());
}

TEST_F(QvlUtilTest, DictionaryFromJsonString) {
    struct Case { std::string text; Value result; std::string logPrefix; };
    // The strict parser logs one level-1 line per failure and accepts only objects. Invalid UTF-8
    // is reported with its own message before parsing starts, and an array parses but returns null
    // without logging.
    const std::vector<Case> cases = {
        {"", nullptr, "JSON string cannot be nil or empty"},
        {"\xFF{}", nullptr, "Failed to get NSData from json string provided with UTF8StringEncoding"},
        {"{\"a\":", nullptr, "Failed to parse JSON with error: "},
        {"5", nullptr, "Failed to parse JSON with error: "},   // strict: no bare scalars
        {"[1]", nullptr, ""},                                    // valid JSON, not an object
        {"{\"a\":\"b\"}", {{"a", "b"}}, ""},
    };
    for (const auto& c : cases) {
        auto logger = RecordingLogger::make();
        EXPECT_EQ(QvlUtil::dictionaryFromJSONStringWithErrorLogger(c.text, logger), c.result) << c.text;
        if (c.logPrefix.empty()) {
            EXPECT_TRUE(logger->lines().empty()) << c.text;
        } else {
            ASSERT_EQ(logger->lines().size(), 1u) << c.text;
            EXPECT_EQ(logger->lines()[0].first, 1u);
            // rfind with position 0 checks that the line starts with the prefix, because the
            // parser detail that follows it varies.
            EXPECT_EQ(logger->lines()[0].second.rfind(c.logPrefix, 0), 0u) << logger->lines()[0].second;
        }
    }
}

TEST_F(QvlUtilTest, DictionaryFromInputObject) {
    auto logger = RecordingLogger::make();
    // Text input is parsed, cleaned as in clearItem, and then top-level numbers are turned into
    // text. So Count becomes "3" while the nested K keeps the number 2.
    const Value fromText = QvlUtil::dictionaryFromInputObjectWithErrorLogger(
        "{\" AppId \":\" P1A2B3C4D \",\"SfCode\":\"ZUB_DCR\",\"Count\":3,\"Nested\":{\" K \":2}}", logger);
    const Value expected = {{"appid", "P1A2B3C4D"}, {"sfcode", "zub_dcr"}, {"count", "3"}, {"nested", {{"k", 2}}}};
    EXPECT_EQ(fromText, expected);

    // An object input goes through the same cleaning and gives the same result as the text form.
    const Value fromDict = QvlUtil::dictionaryFromInputObjectWithErrorLogger(
        Value{{" AppId ", " P1A2B3C4D "}, {"SfCode", "ZUB_DCR"}, {"Count", 3}, {"Nested", {{" K ", 2}}}}, logger);
    EXPECT_EQ(fromDict, expected);

    EXPECT_TRUE(QvlUtil::dictionaryFromInputObjectWithErrorLogger("not json", logger).is_null());
    EXPECT_TRUE(QvlUtil::dictionaryFromInputObjectWithErrorLogger(Value::array(), logger).is_null());
    EXPECT_TRUE(QvlUtil::dictionaryFromInputObjectWithErrorLogger(nullptr, logger).is_null());
    // The logger is shared by every call in this test. Only the unparsable text logs; an array and
    // null return null without a line.
    EXPECT_EQ(logger->lines().size(), 1u);   // only the parse failure logs
}

TEST_F(QvlUtilTest, DeepOrHugeInputIsRefusedBeforeItIsWalked) {
    using quorvel::testing::deeplyNestedArray;
    using quorvel::testing::objectTextWithDeepEntry;
    struct Case {
        const char* name;
        Value input;
        std::string line;
    };
    // Limit checks run before any cleaning: nesting beyond 128 levels or size beyond 1048576 bytes
    // each give null and one level-1 line. A deep Value is refused by the depth check, while deep
    // text fails inside the parser with the parser's message. Two MiB of t exceeds the size limit
    // both as a Value and as text.
    Value deepDictionary = Value::object();
    deepDictionary["appid"] = "P1A2B3C4D";
    deepDictionary["deep"] = deeplyNestedArray();
    std::vector<Case> cases;
    cases.push_back({"deep dictionary", std::move(deepDictionary), "Input is refused: it is nested deeper than 128 levels"});
    cases.push_back({"deep text", objectTextWithDeepEntry("\"appid\":\"P1A2B3C4D\","),
                     "Failed to parse JSON with error: The data is nested deeper than 128 levels."});
    cases.push_back({"huge dictionary", Value{{"title", std::string(2 * 1024 * 1024, 't')}},
                     "Input is refused: it is larger than 1048576 bytes"});
    cases.push_back({"huge text", "{\"title\":\"" + std::string(2 * 1024 * 1024, 't') + "\"}",
                     "Input is refused: it is larger than 1048576 bytes"});
    for (const auto& c : cases) {
        auto logger = RecordingLogger::make();
        EXPECT_TRUE(QvlUtil::dictionaryFromInputObjectWithErrorLogger(c.input, logger).is_null()) << c.name;
        ASSERT_EQ(logger->lines().size(), 1u) << c.name;
        EXPECT_EQ(logger->lines()[0], std::make_pair(1u, c.line)) << c.name;
    }
    // The cleaning itself never walks deeper than the bound, whoever calls it.
    const Value cleaned = QvlUtil::clearItem(deeplyNestedArray());
    EXPECT_TRUE(cleaned.is_array());
    EXPECT_TRUE(bounds::withinDepth(cleaned));
}

// --- identifiers and clock ----------------------------------------------------------------

TEST_F(QvlUtilTest, PlayerIdIsThirteenMillisecondDigitsAndFourRandomDigits) {
    // The id is 17 digits: the clock in milliseconds modulo 10^13, zero-padded to 13 digits,
    // followed by four random digits. For example, 12.5 s is 12500 ms, giving 0000000012500.
    // 10000000000.25 s is 10^13 + 250 ms, so 250 remains. 19999999999.9995 s gives 19999999999999
    // whole ms, leaving 9999999999999.
    ManualClockScope clock(12.5);
    struct Case { double now; std::string prefix; };
    const std::vector<Case> cases = {
        {12.5, "0000000012500"},
        {1700000000.25, "1700000000250"},
        {10000000000.25, "0000000000250"},     // 10^13 ms and more wrap
        {19999999999.9995, "9999999999999"},
    };
    for (const auto& c : cases) {
        clock.clock().set(c.now);
        const std::string id = QvlUtil::generatePlayerIdUID();
        ASSERT_EQ(id.size(), 17u) << id;
        EXPECT_TRUE(std::regex_match(id, std::regex("[0-9]{17}"))) << id;
        EXPECT_EQ(id.substr(0, 13), c.prefix) << id;
    }
}

TEST_F(QvlUtilTest, SessionUaidAndClockReadings) {
    ManualClockScope clock(1700000000.75);
    // 29 letters or digits followed by the whole seconds of the clock. Two calls at the same
    // instant still differ, so the leading part is random.
    const std::string uaid = QvlUtil::sessionUAID();
    EXPECT_TRUE(std::regex_match(uaid, std::regex("[0-9A-Za-z]{29}1700000000"))) << uaid;
    EXPECT_NE(QvlUtil::sessionUAID(), uaid);

    // The seconds floor drops the 0.75. 1700000000750 ms is already whole, so both millisecond
    // readings agree.
    EXPECT_DOUBLE_EQ(QvlUtil::timeNowInSecondsFloor(), 1700000000.0);
    EXPECT_DOUBLE_EQ(QvlUtil::timeNowInSecondsAccurate(), 1700000000.75);
    EXPECT_DOUBLE_EQ(QvlUtil::timeNowInMillisecondsFloor(), 1700000000750.0);
    EXPECT_DOUBLE_EQ(QvlUtil::timeNowInMillisecondsAccurate(), 1700000000750.0);

    struct UptimeCase { double now; double uptime; double expected; };
    // The result is the whole seconds of now minus the whole seconds of the boot time (now minus
    // uptime). For example, 1700000000.25 - 1000.5 = 1699998999.75, which floors to 1699998999, so
    // the result is 1700000000 - 1699998999 = 1001. A negative uptime or a boot time of zero gives
    // -1.
    const std::vector<UptimeCase> cases = {
        {1700000000.75, 1000.0, 1000},
        {1700000000.75, 1000.5, 1000},    // boot time 1699999000.25 -> whole seconds 1699999000
        {1700000000.25, 1000.5, 1001},    // boot time 1699998999.75 -> whole seconds 1699998999
        {1700000000.0, -1.0, -1},         // unknown boot time
        {100.0, 100.0, -1},               // boot time 0
    };
    for (const auto& c : cases) {
        clock.clock().set(c.now);
        clock.clock().setUptime(c.uptime);
        EXPECT_DOUBLE_EQ(QvlUtil::uptime(), c.expected) << c.now << " " << c.uptime;
    }
}

TEST_F(QvlUtilTest, DateTextsInTheLocalTimeZone) {
    // UTC first, so the date, weekday and zone name do not depend on the host's zone.
    TimeZoneScope utc("UTC");
    ManualClockScope clock(1700000000.0);   // Tuesday 14 November 2023, 22:13:20 UTC
    EXPECT_EQ(QvlUtil::createdDate(), "2023-11-14");
    EXPECT_EQ(QvlUtil::weekDay(), "Tue");
    EXPECT_EQ(QvlUtil::timeZone(), "UTC");
    // Format is day/month/year hours:minutes:seconds:milliseconds in local time, with milliseconds
    // as three zero-padded digits, as 0.0071 s giving 007 shows.
    EXPECT_EQ(QvlUtil::formattedDate(1700000000.0), "14/11/2023 22:13:20:000");
    EXPECT_EQ(QvlUtil::formattedDate(0.5), "01/01/1970 00:00:00:500");
    EXPECT_EQ(QvlUtil::formattedDate(1700000000.0071), "14/11/2023 22:13:20:007");

    // Stepping a day at a time from the fixed instant yields every other weekday abbreviation
    // once.
    const std::vector<std::pair<double, std::string>> days = {
        {1700000000.0 - 86400, "Mon"}, {1700000000.0 + 86400, "Wed"}, {1700000000.0 + 2 * 86400, "Thu"},
        {1700000000.0 + 3 * 86400, "Fri"}, {1700000000.0 + 4 * 86400, "Sat"}, {1700000000.0 + 5 * 86400, "Sun"}};
    for (const auto& [t, name] : days) {
        clock.clock().set(t);
        EXPECT_EQ(QvlUtil::weekDay(), name);
    }

    // JST-9 is nine hours ahead, so 22:13:20 UTC becomes 07:13:20 on the next day and the weekday
    // moves on too. This scope ends before utc, which then restores the original zone.
    TimeZoneScope tokyo("JST-9");
    clock.clock().set(1700000000.0);
    EXPECT_EQ(QvlUtil::createdDate(), "2023-11-15");
    EXPECT_EQ(QvlUtil::weekDay(), "Wed");
    EXPECT_EQ(QvlUtil::formattedDate(1700000000.0), "15/11/2023 07:13:20:000");
}

// --- device and application facts -------------------------------------------------------

TEST_F(QvlUtilTest, DeviceFacts) {
    // The facts are placed in the shared PlatformSettings. The manufacturer, device type and build
    // version do not come from them. systemNameVersion joins name and version with no space, and
    // the screen size comes back as doubles.
    DeviceFacts facts;
    facts.deviceName = "Test Phone";
    facts.model = "iPhone14,2";
    facts.systemName = "iOS";
    facts.systemVersion = "16.4.1";
    facts.screenWidth = 390;
    facts.screenHeight = 844;
    PlatformSettings::shared().setDeviceFacts(facts);
    PlatformSettings::shared().setOutputVolume(0.25f);

    EXPECT_EQ(QvlUtil::deviceName(), "Test Phone");
    EXPECT_EQ(QvlUtil::deviceModel(), "iPhone14,2");
    EXPECT_EQ(QvlUtil::deviceManufacturer(), "Apple");
    EXPECT_EQ(QvlUtil::systemName(), "iOS");
    EXPECT_EQ(QvlUtil::systemVersion(), "16.4.1");
    EXPECT_EQ(QvlUtil::systemNameVersion(), "iOS16.4.1");
    EXPECT_EQ(QvlUtil::deviceType(), "mobile");
    EXPECT_EQ(QvlUtil::buildVersion(), "ai.7.2.0.0_vada");
    EXPECT_DOUBLE_EQ(QvlUtil::systemVolume(), 0.25);
    EXPECT_EQ(QvlUtil::screenSize(), std::make_pair(390.0, 844.0));

    struct VersionCase { int major, minor, patch; bool atLeast; };
    // Versions are compared part by part against 16.4.1. Lower or equal passes, and any higher
    // part fails even when the earlier parts match.
    const std::vector<VersionCase> versions = {
        {16, 4, 1, true}, {16, 4, 0, true}, {9, 0, 0, true}, {16, 4, 2, false}, {16, 5, 0, false}, {17, 0, 0, false}};
    for (const auto& v : versions) {
        EXPECT_EQ(QvlUtil::isOSAtLeastVersion(v.major, v.minor, v.patch), v.atLeast) << v.major << "." << v.minor << "." << v.patch;
    }
    // A suffix after the third number is ignored when comparing, and an empty model is reported as
    // Unknown.
    facts.systemVersion = "6.1.0-13-amd64";
    facts.model = "";
    PlatformSettings::shared().setDeviceFacts(facts);
    EXPECT_TRUE(QvlUtil::isOSAtLeastVersion(6, 1, 0));
    EXPECT_FALSE(QvlUtil::isOSAtLeastVersion(6, 1, 1));
    EXPECT_EQ(QvlUtil::deviceModel(), "Unknown");
}

TEST_F(QvlUtilTest, ApplicationNameAndVersion) {
    struct Case { BundleInfo bundle; std::string name; std::string version; };
    // The name prefers the display name, then the bundle name, then the identifier. The version
    // joins the short version and the build with a dot, drops an empty build, and is empty when
    // the short version is empty even if a build exists.
    const std::vector<Case> cases = {
        {{"com.example.app", "Display", "Name", "2.1", "45"}, "Display", "2.1.45"},
        {{"com.example.app", "", "Name", "2.1", ""}, "Name", "2.1"},
        {{"com.example.app", "", "", "", "45"}, "com.example.app", ""},
    };
    for (const auto& c : cases) {
        PlatformSettings::shared().setBundleInfo(c.bundle);
        EXPECT_EQ(QvlUtil::applicationName(), c.name);
        EXPECT_EQ(QvlUtil::clientApplicationVersion(), c.version);
    }
}

// --- files ------------------------------------------------------------------------------

TEST_F(QvlUtilTest, AppIdDirectoryIsCreatedUnderLibrary) {
    auto logger = RecordingLogger::make();
    // With no app id the result is nullopt, and nothing is logged.
    EXPECT_EQ(QvlUtil::appIdDirectoryPathWithErrorLogger(std::nullopt, logger), std::nullopt);

    // Created as Library/<appId> under the data root. A second call finds the directory already
    // there and returns the same path without logging.
    const auto path = QvlUtil::appIdDirectoryPathWithErrorLogger(kValidAppId, logger);
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(*path, dataRoot_.library() + "/" + kValidAppId);
    EXPECT_TRUE(std::filesystem::is_directory(*path));
    EXPECT_EQ(QvlUtil::appIdDirectoryPathWithErrorLogger(kValidAppId, logger), path);   // existing: fine
    EXPECT_TRUE(logger->lines().empty());

    // An app id that would leave the Library directory is refused.
    for (const std::string& bad : std::vector<std::string>{"", ".", "..", "../escape", "a/b", std::string("a\0b", 3)}) {
        EXPECT_EQ(QvlUtil::appIdDirectoryPathWithErrorLogger(bad, logger), std::nullopt);
    }
    EXPECT_FALSE(std::filesystem::exists(dataRoot_.path() + "/escape"));
    ASSERT_EQ(logger->lines().size(), 6u);
    EXPECT_EQ(logger->lines()[0], std::make_pair(3u, std::string("Could not create appId directory")));

    // A plain file where the directory should be.
    std::ofstream(dataRoot_.library() + "/TFILE") << "x";
    EXPECT_EQ(QvlUtil::appIdDirectoryPathWithErrorLogger(std::string("TFILE"), logger), std::nullopt);
    EXPECT_EQ(logger->lines().size(), 7u);
}

TEST_F(QvlUtilTest, AppIdDirectoryFailsWhenLibraryCannotBeMade) {
    auto logger = RecordingLogger::make();
    const std::string blocker = dataRoot_.path() + "/blocker";
    std::ofstream(blocker) << "x";
    // With the data root pointing at a file, Library cannot be created beneath it, so the call
    // returns nullopt.
    PlatformSettings::shared().setDataRoot(blocker);   // Library would sit under a file
    EXPECT_EQ(QvlUtil::appIdDirectoryPathWithErrorLogger(kValidAppId, logger), std::nullopt);
}

TEST_F(QvlUtilTest, FreeDiskSpaceThreshold) {
    auto logger = RecordingLogger::make();
    struct Case { unsigned long long bytes; bool available; };
    // The threshold is 3145728 bytes (3 × 1048576). Exactly that amount passes, and one byte less
    // fails.
    const std::vector<Case> cases = {{3145728, true}, {3145727, false}, {0, false}, {1ULL << 40, true}};
    for (const auto& c : cases) {
        PlatformSettings::shared().setFreeDiskOverride(c.bytes);
        EXPECT_EQ(QvlUtil::isFreeDiskspaceAvailableWithErrorLogger(logger), c.available) << c.bytes;
    }
    // Clearing the override reads the real volume. Whatever its free space, the call must not
    // throw, and no case in this test logs.
    PlatformSettings::shared().setFreeDiskOverride(std::nullopt);
    EXPECT_NO_THROW(QvlUtil::isFreeDiskspaceAvailableWithErrorLogger(logger));   // the real volume
    EXPECT_TRUE(logger->lines().empty());
}

// --- HTTP method and unsafe characters -----------------------------------------------------

TEST_F(QvlUtilTest, HttpMethodChoice) {
    struct Case { std::string request; std::string preferred; std::string method; };
    // The result is always upper case. The preference is used when it is GET or POST; otherwise
    // the request method is used.
    const std::vector<Case> cases = {
        {"GET", "post", "POST"},
        {"post", "get", "GET"},
        {"get", "PUT", "GET"},
        {"get", "", "GET"},
        {"Post", "other", "POST"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QvlUtil::httpMethodWithRequestMethodPrefMethod(c.request, c.preferred), c.method);
    }
}

TEST_F(QvlUtilTest, KeysInsertedWithoutEncoding) {
    // A map value selects a key for unencoded insertion when it is that key with optional angle,
    // square or curly brackets around it. Parentheses do not count, and trailing text breaks the
    // match. Found keys map to their values, and finding nothing gives null.
    const Value values = {{"title", "a b"}, {"program", "x"}, {"episode", "y"}, {"genre", "z"}, {"plain", "w"}};
    const Value cmsMap = {{"zub_a", "<title>"}, {"zub_b", "[[PROGRAM]]"}, {"zub_c", "(episode)"},
                          {"zub_d", "{genre}x"}, {"zub_e", "plain"}};
    const Value found = QvlUtil::keyValuesWithoutEncodingInDictWithCmsMap(values, cmsMap);
    EXPECT_EQ(found, Value({{"title", "a b"}, {"program", "x"}, {"plain", "w"}}));

    EXPECT_TRUE(QvlUtil::keyValuesWithoutEncodingInDictWithCmsMap({{"k", "v"}}, {{"m", "(k)"}}).is_null());
    EXPECT_TRUE(QvlUtil::keyValuesWithoutEncodingInDictWithCmsMap(nullptr, cmsMap).is_null());

    // Keys are data: a key that looks like a pattern only matches itself.
    struct Case { std::string key; std::string expression; bool found; };
    // Keys are compared literally, so pattern characters only match themselves. Opening marks may
    // appear only before the key and closing marks only after it, with no other characters, spaces
    // or newline. Only ASCII letters compare without regard to case. An empty key matches an
    // expression made only of marks, including an empty one.
    const std::vector<Case> cases = {
        {".*", "<anything>", false},
        {".*", "<.*>", true},
        {"(", "(", true},
        {"a|b", "b", false},
        {"[", "[x]", false},
        {"k+", "kk", false},
        // Any run of opening marks before, any run of closing marks after, case aside.
        {"title", "{[<TiTlE>]}", true},
        {"title", "[title", true},
        {"title", "title}}", true},
        {"title", "<<title", true},
        {"title", "title<", false},
        {"title", ">title", false},
        {"title", "<title>x", false},
        {"title", "x<title>", false},
        {"title", "<tit>", false},
        {"title", " <title>", false},
        {"title", "<title>\n", false},
        // A key with marks of its own, and the empty key (marks only).
        {"<a", "<a", true},
        {"<a", "a", false},
        {"a>", "<a>>", true},
        {"", "<>", true},
        {"", "", true},
        {"", "x", false},
        // Only ASCII letters differ in case.
        {"caf\xC3\xA9", "CAF\xC3\xA9", true},
        {"\xC3\xA9", "\xC3\x89", false},
    };
    for (const auto& c : cases) {
        Value result;
        // A single-entry value dict and a single-entry map isolate each pair, and a non-null
        // result means the key was found.
        EXPECT_NO_THROW(result = QvlUtil::keyValuesWithoutEncodingInDictWithCmsMap({{c.key, "v"}}, {{"m", c.expression}}));
        EXPECT_EQ(!result.is_null(), c.found) << c.key << " in " << c.expression;
    }
}

TEST_F(QvlUtilTest, UnsafeCharacterPositionsAndWarnings) {
    // For each string value, the byte index of the first character outside letters, digits and - _
    // . ~ is reported. Values with no such character and non-strings are left out, and no hits at
    // all gives null.
    const Value positions = QvlUtil::keysAndPositionsWithUnsafeCharsInDict(
        {{"safe", "Abc-_.~09"}, {"space", "ab cd"}, {"accent", "caf\xC3\xA9"}, {"first", "&x"}, {"number", 5}});
    EXPECT_EQ(positions, Value({{"space", 2}, {"accent", 3}, {"first", 0}}));
    EXPECT_TRUE(QvlUtil::keysAndPositionsWithUnsafeCharsInDict({{"safe", "abc"}}).is_null());
    EXPECT_TRUE(QvlUtil::keysAndPositionsWithUnsafeCharsInDict(nullptr).is_null());

    auto logger = RecordingLogger::make();
    // title and program are mapped for unencoded insertion, but only title holds an unsafe
    // character: the space at index 2, logged at level 2. encoded is wrapped in parentheses, so it
    // is not unencoded and its space is not reported.
    QvlUtil::validateSpecialCharsForValuesInDictWithCmsMapErrorLogger(
        {{"title", "my show"}, {"program", "ok"}, {"encoded", "a b"}},
        {{"zub_t", "<title>"}, {"zub_p", "program"}, {"zub_e", "(encoded)"}}, logger);
    ASSERT_EQ(logger->lines().size(), 1u);
    EXPECT_EQ(logger->lines()[0].first, 2u);
    EXPECT_EQ(logger->lines()[0].second, "Unsafe character found for key 'title' in position (2): 'my show'");
    // A null logger is accepted, and the check runs without throwing.
    EXPECT_NO_THROW(QvlUtil::validateSpecialCharsForValuesInDictWithCmsMapErrorLogger({{"t", "a b"}}, {{"x", "t"}}, nullptr));
}
