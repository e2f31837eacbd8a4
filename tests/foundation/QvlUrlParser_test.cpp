/*
 * Tests the template expander, where text between |! and !| is an expression over dictionary
 * variables. Inside an expression, + joins parts, {} takes MD5, () percent-encodes, [] marks an
 * optional part, <name.start,len> slices, <name> XORs with zub_xorseed, and || picks between two
 * operands. The table test runs each template through parseWithResult and checks the output,
 * success flag and error list. Other tests cover key reporting, dictionary editing, a delegate
 * consulted for missed keys, bounded nesting and copy independence. A missing mandatory value
 * empties its expression, clears the flag and adds an error, while later expressions still expand.
 */
#include "foundation/QvlUrlParser.h"

#include "foundation/QvlLogger.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using quorvel::QvlUrlParser;
using quorvel::QvlUrlParserDelegate;
using quorvel::Value;

namespace {

const std::string kMd5Abc = "900150983cd24fb0d6963f7d28e17f72";   // MD5 of "abc"
const std::string kMd5Md5Abc = "ec0405c5aef93e771cd80e0db180b88b"; // MD5 of kMd5Abc

// Shared variables for every case: zub_a has a blank to show encoding, zub_n has eight digits for
// substring bounds, and x feeds MD5 and XOR.
Value baseVariables() {
    return Value{{"zub_a", "Hello World"}, {"zub_n", "12345678"}, {"x", "abc"}};
}

// extra is merged over baseVariables, so a case can add variables or replace the shared ones.
struct ParseCase {
    const char* name;
    std::optional<std::string> templ;
    std::string expected;
    bool flag;
    std::vector<std::string> errors;
    Value extra = Value::object();   // variables added for this case
};

class UrlParserRules : public ::testing::TestWithParam<ParseCase> {};

TEST_P(UrlParserRules, Expands) {
    const ParseCase& c = GetParam();
    QvlUrlParser parser;
    parser.setDictionary(baseVariables());
    parser.addDictionary(c.extra);
    // The flag starts opposite to the expected value, so each case proves the parser writes it in
    // both directions.
    bool flag = !c.flag;
    const std::string out = parser.parseWithResult(c.templ, &flag);
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(flag, c.flag);
    EXPECT_EQ(parser.errors(), c.errors);
}

const std::string kMissingE = "Missing value for mandatory parameter: zub_e";

// Substrings count UTF-16 units. In u the two-byte sequence is one unit at index 1, and the
// four-byte sequence is two units at 5 and 6. Slices that overrun the value, negative bounds and
// unparsable numbers give empty text rather than a clipped slice. XOR with seed A maps a, b, c to
// 0x20, 0x23, 0x22. Xoring abc with seed abc returns abc, as units that would become zero keep
// their value. || splits only at its first occurrence, so zub_e2||zub_n becomes one missing name.
// A stray ||, or an expression without its !| closer, empties the whole output without clearing
// the flag.
INSTANTIATE_TEST_SUITE_P(
    Table, UrlParserRules,
    ::testing::Values(
        // plain variables, case, literal text
        ParseCase{"plain", "a=|!zub_a!|&b=1", "a=Hello World&b=1", true, {}},
        ParseCase{"upper_case_expression", "a=|!ZUB_A!|", "a=Hello World", true, {}},
        ParseCase{"no_markers", "plain text!", "plain text!", true, {}},
        ParseCase{"nil_template", std::nullopt, "", false, {}},
        ParseCase{"empty_expression", "a=|!!|b", "a=b", true, {}},
        ParseCase{"adjacent_expressions", "|!x!||!zub_n!|", "abc12345678", true, {}},
        ParseCase{"number_and_bool_values", "|!num!|-|!flag!|", "5-1", true, {}, Value{{"num", 5}, {"flag", true}}},
        ParseCase{"object_value_is_empty", "|!obj!|", "", false, {"Missing value for mandatory parameter: obj"},
                  Value{{"obj", Value{{"k", "v"}}}}},
        // concatenation
        ParseCase{"concatenation", "|!zub_n+x!|", "12345678abc", true, {}},
        ParseCase{"leading_plus", "|!+zub_n!|", "12345678", true, {}},
        ParseCase{"trailing_plus", "|!zub_n+!|", "12345678", true, {}},
        ParseCase{"bracket_then_name_without_plus", "|!{x}x!|", kMd5Abc + "abc", true, {}},
        // braces: MD5
        ParseCase{"md5", "|!{x}!|", kMd5Abc, true, {}},
        ParseCase{"md5_nested", "|!{{x}}!|", kMd5Md5Abc, true, {}},
        ParseCase{"md5_of_missing_reports_inner_only", "|!{zub_e}!|", "", false, {kMissingE}},
        ParseCase{"md5_of_empty", "|!{}!|", "", false, {"{MD5} missing value for mandatory parameter:  "}},
        // parentheses: percent-encoding
        ParseCase{"encode", "a=|!(zub_a)!|", "a=Hello%20World", true, {}},
        ParseCase{"encode_reserved", "|!(v)!|", "a%2Bb%3Dc~d.e_f-g%C3%A9", true, {}, Value{{"v", "a+b=c~d.e_f-g\xC3\xA9"}}},
        ParseCase{"encode_of_empty", "|!()!|", "", false, {"(URL Encode) missing value for mandatory parameter:  "}},
        ParseCase{"encode_of_md5", "|!({x})!|", kMd5Abc, true, {}},
        // square brackets: optional parts
        ParseCase{"optional_missing", "a=|![zub_e]!|&b=1", "a=&b=1", true, {}},
        ParseCase{"optional_then_present", "|![zub_e]+zub_n!|", "12345678", true, {}},
        ParseCase{"optional_makes_rest_optional", "|![zub_n]+zub_e!|", "", true, {}},
        ParseCase{"optional_reaches_caller", "|!([zub_e])+zub_e!|", "", true, {}},
        ParseCase{"mandatory_missing", "a=|!zub_e!|&b=1", "a=&b=1", false, {kMissingE}},
        ParseCase{"failure_does_not_stop_later_expressions", "a=|!zub_e!|&b=|!(zub_a)!|&c=|!zub_e2!|",
                  "a=&b=Hello%20World&c=", false, {kMissingE, "Missing value for mandatory parameter: zub_e2"}},
        // angle brackets: substring
        ParseCase{"substring", "|!<zub_n.2,3>!|", "345", true, {}},
        ParseCase{"substring_after_name", "|!x+<zub_n.2,3>!|", "abc345", true, {}},
        ParseCase{"substring_of_md5", "|!<{x}.0,8>!|", kMd5Abc.substr(0, 8), true, {}},
        ParseCase{"substring_whole", "|!<zub_n.0,8>!|", "12345678", true, {}},
        ParseCase{"substring_empty_at_end", "|!<zub_n.8,0>!|", "", true, {}},
        ParseCase{"substring_past_end", "|!<zub_n.6,3>!|", "", true, {}},
        ParseCase{"substring_negative_start", "|!<zub_n.-1,2>!|", "", true, {}},
        ParseCase{"substring_negative_length", "|!<zub_n.1,-2>!|", "", true, {}},
        ParseCase{"substring_huge_length_no_overflow", "|!<zub_n.1,9223372036854775807>!|", "", true, {}},
        ParseCase{"substring_huge_start_no_overflow", "|!<zub_n.99999999999999999999999,1>!|", "", true, {}},
        ParseCase{"substring_junk_numbers_read_as_zero", "|!<zub_n.a,b>!|", "", true, {}},
        ParseCase{"substring_utf16_units", "|!<u.5,2>!|-|!<u.1,1>!|", "\xF0\x9F\x98\x80-\xC3\xA9", true, {},
                  Value{{"u", "h\xC3\xA9llo\xF0\x9F\x98\x80x"}}},
        ParseCase{"substring_comma_before_dot", "|!<zub_n,2.3>!|", "", true, {}},
        ParseCase{"substring_of_missing_reports_inner_only", "|!<zub_e.0,1>!|", "", false, {kMissingE}},
        ParseCase{"substring_of_empty", "|!<(zub_a.0,1>!|", "", false,
                  {"<substring> missing value for mandatory parameter: (zub_a.0,1 "}},
        // angle brackets: XOR with zub_xorseed
        ParseCase{"xor_without_seed", "|!<x>!|", "abc", true, {}},
        ParseCase{"xor_with_seed", "|!<x>!|", " #\"", true, {}, Value{{"zub_xorseed", "A"}}},
        ParseCase{"xor_keeps_zero_units", "|!<x>!|", "abc", true, {}, Value{{"zub_xorseed", "abc"}}},
        ParseCase{"xor_of_empty", "|!<>!|", "", false, {"Subtext evaluation failed:  "}},
        // alternatives
        ParseCase{"alternative_right", "|!zub_e||zub_n!|", "12345678", true, {}},
        ParseCase{"alternative_left", "|!zub_n||zub_a!|", "12345678", true, {}},
        ParseCase{"alternative_keeps_case", "|!ZUB_N||zub_a!|", "12345678", true, {}},
        ParseCase{"alternative_inside_brackets", "|!(zub_e||zub_a)!|", "Hello%20World", true, {}},
        ParseCase{"alternative_after_plus", "|!x+zub_e||zub_n!|", "abc12345678", true, {}},
        ParseCase{"alternative_two_operands_only", "|!zub_e||zub_e2||zub_n!|", "", false,
                  {"Missing value for mandatory parameter: zub_e2||zub_n"}},
        ParseCase{"alternative_at_start", "||x", "", true, {}},
        ParseCase{"alternative_at_end", "x||", "", true, {}},
        ParseCase{"alternative_without_left_delimiter", "a=b||d&e=1", "", true, {}},
        ParseCase{"alternative_without_right_delimiter", "|!a||b", "", true, {}},
        // missing closers
        ParseCase{"missing_expression_closer", "a=|!zub_a", "", true, {}},
        ParseCase{"missing_closer_after_failure_keeps_flag", "|!zub_e!|&b=|!zub_a", "", false, {kMissingE}},
        ParseCase{"missing_brace_closer", "|!{zub_a!|", "", true, {}},
        ParseCase{"missing_paren_closer", "a|!(zub_a!|b", "ab", true, {}},
        ParseCase{"missing_square_closer", "|!x+[zub_a!|", "", true, {}},
        ParseCase{"missing_angle_closer", "|!<zub_n.1,2!|", "", true, {}},
        ParseCase{"closer_of_other_kind_not_counted", "|!{x)}!|", "", false,
                  {"Missing value for mandatory parameter: x)", }}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// errors() holds only the messages of the most recent parse, so a successful parse leaves it
// empty.
TEST(UrlParser, ErrorsAreThoseOfTheLastParse) {
    QvlUrlParser parser;
    parser.setDictionary(baseVariables());
    bool ok = true;
    parser.parseWithResult("|!zub_e!|", &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(parser.errors().size(), 1u);
    parser.parseWithResult("|!zub_a!|", &ok);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(parser.errors().empty());
}

// The key out-parameter receives the name of the last plain variable looked up, even when that
// variable had no value. It is reset before evaluation, so a template whose last expression names
// no variable, or that has no expression, reports nullopt.
TEST(UrlParser, KeyPointerReportsTheLastPlainVariable) {
    struct Case {
        std::optional<std::string> templ;
        std::optional<std::string> key;
    };
    const std::vector<Case> cases = {
        {"|!zub_n!|", "zub_n"},
        {"|!zub_e!|", "zub_e"},                    // reported even without a value
        {"|!zub_n+x!|", "x"},
        {"|!{x}!|", "x"},
        {"|!<zub_n.2,3>!|", "zub_n"},
        {"|!x+[zub_e]!|", "zub_e"},
        {"|!x!|&|!zub_n!|", "zub_n"},
        {"|!x!|&|!{}!|", std::nullopt},            // every evaluation clears it first
        {"|!x+{}!|", std::nullopt},
        {"literal", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    QvlUrlParser parser;
    parser.setDictionary(baseVariables());
    for (const auto& c : cases) {
        bool ok = false;
        // Seeded with a stale value to prove the parser overwrites or clears it on every call.
        std::optional<std::string> key = "stale";
        parser.parseWithResultWithKey(c.templ, &ok, &key);
        EXPECT_EQ(key, c.key) << c.templ.value_or("<nil>");
    }
}

// Null out-pointers are accepted. The expansion still happens, and a failure simply goes
// unreported through the flag.
TEST(UrlParser, ResultPointerMayBeNull) {
    QvlUrlParser parser;
    parser.setDictionary(baseVariables());
    EXPECT_EQ(parser.parseWithResult("|!zub_e!|x", nullptr), "x");
    EXPECT_EQ(parser.parseWithResultWithKey("|!zub_n!|", nullptr, nullptr), "12345678");
}

// setValueForKey accepts an empty text value. It refuses a missing value and any key that is not
// non-empty text, returning false and leaving the dictionary unchanged.
TEST(UrlParser, DictionaryOperations) {
    QvlUrlParser parser;
    EXPECT_TRUE(parser.dictionary().is_object());
    EXPECT_TRUE(parser.setValueForKey(std::string(), "empty"));
    EXPECT_EQ(parser.dictionary().at("empty"), "");
    EXPECT_FALSE(parser.setValueForKey(std::nullopt, "k"));
    EXPECT_FALSE(parser.setValueForKey(Value("v"), ""));
    EXPECT_FALSE(parser.setValueForKey(Value("v"), nullptr));
    EXPECT_FALSE(parser.setValueForKey(Value("v"), 5));
    EXPECT_EQ(parser.dictionary().size(), 1u);

    // addDictionary merges, later values win, and a null argument is ignored, leaving empty, a and
    // b.
    parser.addDictionary(Value{{"a", "1"}, {"b", "2"}});
    parser.addDictionary(Value{{"b", "3"}});
    parser.addDictionary(nullptr);
    EXPECT_EQ(parser.valueForKey("b"), "3");
    EXPECT_EQ(parser.dictionary().size(), 3u);

    parser.setDictionary(Value{{"c", "4"}});
    EXPECT_EQ(parser.dictionary(), (Value{{"c", "4"}}));
    // Passing the parser's own dictionary must not clear it before the copy is taken.
    parser.setDictionary(parser.dictionary());   // its own dictionary survives
    EXPECT_EQ(parser.dictionary(), (Value{{"c", "4"}}));
    // A null dictionary resets it to an empty object, and looking up any key then gives empty
    // text.
    parser.setDictionary(nullptr);
    EXPECT_TRUE(parser.dictionary().empty());
    EXPECT_EQ(parser.valueForKey(""), "");
}

// Answers only keys ending in _content, returning C: before the key, and records every key it is
// asked about, in order.
class RecordingDelegate : public QvlUrlParserDelegate {
public:
    std::optional<std::string> urlParserValueForMissedKey(QvlUrlParser& parser, const std::string& key) override {
        asked.push_back(key);
        if (key.size() > 8 && key.compare(key.size() - 8, 8, "_content") == 0) return "C:" + key;
        return std::nullopt;
    }
    std::vector<std::string> asked;
};

// The delegate is consulted only for keys the dictionary lacks.
TEST(UrlParser, MissedKeysGoToTheDelegate) {
    auto delegate = std::make_shared<RecordingDelegate>();
    QvlUrlParser parser(nullptr, delegate);
    parser.setDictionary(Value{{"zub_empty", ""}, {"zub_n", "1"}});

    bool ok = false;
    EXPECT_EQ(parser.parseWithResult("|!zub_title_content!|", &ok), "C:zub_title_content");
    EXPECT_TRUE(ok);
    // A dictionary entry answers even when empty: the delegate is not asked.
    EXPECT_EQ(parser.parseWithResult("|![zub_empty]+zub_n!|", &ok), "1");
    EXPECT_TRUE(ok);
    // A delegate without an answer reads as empty text.
    EXPECT_EQ(parser.parseWithResult("|!zub_other!|", &ok), "");
    EXPECT_FALSE(ok);
    // The alternative is resolved through the delegate as well.
    EXPECT_EQ(parser.parseWithResult("|!zub_x_content||zub_n!|", &ok), "C:zub_x_content");
    // zub_x_content appears twice because resolving the alternative asks the delegate for it two
    // times in one expansion.
    EXPECT_EQ(delegate->asked,
              (std::vector<std::string>{"zub_title_content", "zub_other", "zub_x_content", "zub_x_content"}));

    // The delegate is held weakly.
    delegate.reset();
    // Once the only strong reference is dropped, delegate() yields null and missed keys read as
    // empty, so the mandatory lookup fails.
    EXPECT_EQ(parser.delegate(), nullptr);
    EXPECT_EQ(parser.parseWithResult("|!zub_title_content!|", &ok), "");
    EXPECT_FALSE(ok);
}

TEST(UrlParser, DelegateSetAfterCreation) {
    auto delegate = std::make_shared<RecordingDelegate>();
    // Built with a null logger and a null delegate; setting the delegate later is enough for
    // valueForKey to consult it.
    QvlUrlParser parser{std::shared_ptr<quorvel::QvlLogger>(), std::shared_ptr<QvlUrlParserDelegate>()};
    parser.setDelegate(delegate);
    EXPECT_EQ(parser.valueForKey("a_content"), "C:a_content");
}

// Ten levels of parentheses still expand to abc. 200000 levels of braces are refused rather than
// recursed into.
TEST(UrlParser, DeepNestingIsRefusedNotRecursedWithoutBound) {
    QvlUrlParser parser;
    parser.setDictionary(baseVariables());
    bool ok = true;

    // Nesting that real templates use expands normally.
    std::string nested = "x";
    for (int i = 0; i < 10; ++i) nested = "(" + nested + ")";
    EXPECT_EQ(parser.parseWithResult("|!" + nested + "!|", &ok), "abc");
    EXPECT_TRUE(ok);

    // A hostile depth yields an empty, failed expression and keeps the stack.
    const int depth = 200000;
    const std::string hostile = "|!" + std::string(depth, '{') + "x" + std::string(depth, '}') + "!|tail";
    // The too-deep expression expands to nothing with one error and the flag cleared, while the
    // text after it is kept.
    EXPECT_EQ(parser.parseWithResult(hostile, &ok), "tail");
    EXPECT_FALSE(ok);
    EXPECT_EQ(parser.errors().size(), 1u);

    // Unclosed openers in bulk are just an unmatched bracket.
    EXPECT_EQ(parser.parseWithResult("|!" + std::string(depth, '<') + "!|", &ok), "");
}

// A copied parser owns a separate dictionary, so a change made through the copy leaves the source
// unchanged.
TEST(UrlParser, CopiesAreIndependent) {
    QvlUrlParser parser;
    parser.setDictionary(baseVariables());
    QvlUrlParser copy = parser;
    copy.setValueForKey(Value("changed"), "x");
    EXPECT_EQ(parser.valueForKey("x"), "abc");
    EXPECT_EQ(copy.valueForKey("x"), "changed");
}

} // namespace
