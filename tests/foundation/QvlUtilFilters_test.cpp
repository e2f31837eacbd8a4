/*
 * Table-driven Google Test checks for QvlUtil's rule filter and for ping URL preparation. The
 * FilterRules cases feed rule lists and input dictionaries straight into checkFilters and compare
 * the whole output dictionary. The PreparePing fixture drives preparePingUrlWithUrlParser under a
 * pinned clock with a FakeEngine, whose globals supply send-time rules and whose logger and
 * reporter are inspected afterwards. SendTimeSlot extends that fixture to check that the send-time
 * marker appears only in slots the uploader can still replace, and nowhere before the query.
 */
#include "foundation/QvlUtil.h"

#include "foundation/QvlGlobalsStorage.h"
#include "foundation/QvlUrlParser.h"
#include "FakeEngine.h"
#include "MapParserDelegate.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel {
namespace {

using testing::FakeEngine;
using testing::KestroTest;
using testing::ManualClockScope;

using MapDelegate = testing::MapParserDelegate;

// Parses JSON text into a Value, so that each case can state its rules, input and expected
// dictionary as literals.
Value json(const char* textValue) { return Value::parse(textValue); }

// Counts occurrences, including overlapping ones, because the search restarts one past each hit:
// "aaa" with needle "aa" gives 2. An empty needle matches at every position, giving
// haystack.size() + 1.
size_t countOf(const std::string& haystack, const std::string& needle) {
    size_t count = 0;
    for (size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++count;
    return count;
}

// --- filter rules -------------------------------------------------------------------------

/// A send-time rule list as a configuration carries it.
const char* kOnPingSend = R"([
  {"tagvar": {"name": "zub_product", "value": "kwd"}, "cond": ["zub_segment"],
   "is": {"type": "-", "value": "a,b"}, "then": {"zub_flag": "1"}, "else": {"zub_flag": "0"}},
  {"tagvar": {"name": "zub_product", "value": "kwd"}, "cond": ["zub_fdcid"],
   "is": {"type": "+", "value": "NULLCID"}, "then": {"zub_nocid": "1"}},
  {"tagvar": {"name": "zub_cadence", "value": "2"}, "cond": ["zub_stationtype", "zub_vidtype"],
   "is": {"type": "++", "value": "content"}, "result": {"zub_sumrule": "both"}, "then": {"zub_sumrule": "then"},
   "else": {"zub_sumrule": "notboth"}},
  {"tagvar": {"name": "zub_product", "value": "kwd"}, "cond": ["zub_tvid"],
   "is": {"type": "+", "value": "zub_blocked"}, "then": {"zub_tvcopy": "zub_tvid", "zub_assetcopy": "zub_assetid"}}
])";

// One row of the filter table; name also becomes the generated test name through the lambda passed
// to INSTANTIATE_TEST_SUITE_P.
struct FilterCase {
    const char* name;
    // Held as std::string rather than const char* so that rows can use opRule's built text as well
    // as literals.
    std::string rules;
    const char* input;
    // Text that stands in for a missing client id: an empty zub_pccid or an absent zub_fdcid
    // compares equal to it. With nullopt, no such substitution takes place.
    std::optional<std::string> cidNull;
    // When true, later rules see values written by earlier rules, both in their tagvar match and
    // in their cond tests; the immed_no and immed_yes rows show the difference.
    bool useImmed;
    // The complete dictionary expected back, input keys included; equality is exact, so any extra
    // key fails the case.
    const char* expected;
};

class FilterRules : public KestroTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(FilterRules, AppliesList) {
    const FilterCase& c = GetParam();
    Value out;
    // Wrapped in ASSERT_NO_THROW because the malformed rows expect checkFilters to absorb bad
    // shapes rather than throw; the dump is streamed on failure to show the actual output.
    ASSERT_NO_THROW(out = QvlUtil::checkFilters(Value::parse(c.rules), json(c.input), c.cidNull, c.useImmed));
    EXPECT_EQ(out, json(c.expected)) << out.dump();
}

/// One rule per operator: "is" value "x"; then sets zub_r "1", else "0".
std::string opRule(const std::string& op) {
    // The rule applies only to zub_product "kwd", so every operator row includes that pair. Absent
    // keys read as empty, which is why the "-" and "--" rows pass an empty zub_v.
    return R"([{"tagvar": {"name": "zub_product", "value": "kwd"}, "cond": ["zub_v"], "is": {"type": ")" + op +
           R"(", "value": "x"}, "then": {"zub_r": "1"}, "else": {"zub_r": "0"}}])";
}

// Rows are grouped by the behaviour they pin. In the realistic list, "-" holds when the value is
// not among the comma-split "is" values. "++" needs every cond variable's comma list to contain
// the value. "result" wins over "then" when the test holds. Values in "is" and "then" that name a
// variable are replaced by that variable's value, or by the name itself when that value is empty.
// A non-dictionary input comes back as {}, and numbers are compared as text but written back
// unchanged.
INSTANTIATE_TEST_SUITE_P(
    Table, FilterRules,
    ::testing::Values(
        // the realistic list
        FilterCase{"minus_other_segment", kOnPingSend, R"({"zub_product": "kwd", "zub_segment": "m"})", "NULLCID", true,
                   R"({"zub_product": "kwd", "zub_segment": "m", "zub_flag": "1", "zub_nocid": "1"})"},
        FilterCase{"minus_listed_segment", kOnPingSend, R"({"zub_product": "kwd", "zub_segment": "b", "zub_fdcid": "C1"})",
                   "NULLCID", true, R"({"zub_product": "kwd", "zub_segment": "b", "zub_fdcid": "C1", "zub_flag": "0"})"},
        FilterCase{"minus_absent_segment", kOnPingSend, R"({"zub_product": "kwd"})", std::nullopt, true,
                   R"({"zub_product": "kwd", "zub_flag": "1"})"},
        FilterCase{"other_product_untouched", kOnPingSend, R"({"zub_product": "tqz", "zub_segment": "m"})", "NULLCID",
                   true, R"({"zub_product": "tqz", "zub_segment": "m"})"},
        FilterCase{"cond_and_result_over_then", kOnPingSend,
                   R"({"zub_cadence": "2", "zub_stationtype": "radio,content", "zub_vidtype": "content"})", std::nullopt,
                   true,
                   R"({"zub_cadence": "2", "zub_stationtype": "radio,content", "zub_vidtype": "content",
                       "zub_sumrule": "both"})"},
        FilterCase{"cond_and_one_fails", kOnPingSend,
                   R"({"zub_cadence": "2", "zub_stationtype": "radio", "zub_vidtype": "content"})", std::nullopt, true,
                   R"({"zub_cadence": "2", "zub_stationtype": "radio", "zub_vidtype": "content",
                       "zub_sumrule": "notboth"})"},
        FilterCase{"settings_and_is_value_from_variables", kOnPingSend,
                   R"({"zub_product": "kwd", "zub_segment": "a", "zub_tvid": "t1", "zub_blocked": "t1,t2",
                       "zub_assetid": "A9"})",
                   std::nullopt, true,
                   R"({"zub_product": "kwd", "zub_segment": "a", "zub_tvid": "t1", "zub_blocked": "t1,t2",
                       "zub_assetid": "A9", "zub_flag": "0", "zub_tvcopy": "t1", "zub_assetcopy": "A9"})"},
        FilterCase{"is_value_variable_not_matching", kOnPingSend,
                   R"({"zub_product": "kwd", "zub_segment": "a", "zub_tvid": "t3", "zub_blocked": "t1,t2"})",
                   std::nullopt, true,
                   R"({"zub_product": "kwd", "zub_segment": "a", "zub_tvid": "t3", "zub_blocked": "t1,t2",
                       "zub_flag": "0"})"},
        FilterCase{"settings_variable_empty_gives_its_name", kOnPingSend,
                   R"({"zub_product": "kwd", "zub_segment": "a", "zub_tvid": "t1", "zub_blocked": "t1",
                       "zub_assetid": ""})",
                   std::nullopt, true,
                   R"({"zub_product": "kwd", "zub_segment": "a", "zub_tvid": "t1", "zub_blocked": "t1", "zub_assetid": "",
                       "zub_flag": "0", "zub_tvcopy": "t1", "zub_assetcopy": "zub_assetid"})"},
        // operators
        FilterCase{"plus_holds", opRule("+"), R"({"zub_product": "kwd", "zub_v": "x"})", std::nullopt, false,
                   R"({"zub_product": "kwd", "zub_v": "x", "zub_r": "1"})"},
        FilterCase{"plus_fails_case_sensitive", opRule("+"), R"({"zub_product": "kwd", "zub_v": "X"})", std::nullopt,
                   false, R"({"zub_product": "kwd", "zub_v": "X", "zub_r": "0"})"},
        FilterCase{"minus_holds_for_empty", opRule("-"), R"({"zub_product": "kwd", "zub_v": ""})", std::nullopt, false,
                   R"({"zub_product": "kwd", "zub_v": "", "zub_r": "1"})"},
        FilterCase{"minus_fails_for_listed", opRule("-"), R"({"zub_product": "kwd", "zub_v": "x"})", std::nullopt,
                   false, R"({"zub_product": "kwd", "zub_v": "x", "zub_r": "0"})"},
        FilterCase{"plusplus_holds_in_list", opRule("++"), R"({"zub_product": "kwd", "zub_v": "w,x,y"})", std::nullopt,
                   false, R"({"zub_product": "kwd", "zub_v": "w,x,y", "zub_r": "1"})"},
        FilterCase{"plusplus_fails_for_joined", opRule("++"), R"({"zub_product": "kwd", "zub_v": "wx"})", std::nullopt,
                   false, R"({"zub_product": "kwd", "zub_v": "wx", "zub_r": "0"})"},
        FilterCase{"minusminus_fails_in_list", opRule("--"), R"({"zub_product": "kwd", "zub_v": "w,x"})", std::nullopt,
                   false, R"({"zub_product": "kwd", "zub_v": "w,x", "zub_r": "0"})"},
        FilterCase{"minusminus_holds_for_empty", opRule("--"), R"({"zub_product": "kwd", "zub_v": ""})", std::nullopt,
                   false, R"({"zub_product": "kwd", "zub_v": "", "zub_r": "1"})"},
        FilterCase{"unknown_operator_fails", opRule("=="), R"({"zub_product": "kwd", "zub_v": "x"})", std::nullopt,
                   false, R"({"zub_product": "kwd", "zub_v": "x", "zub_r": "0"})"},
        FilterCase{"numeric_operator_on_text_fails", opRule(">"), R"({"zub_product": "kwd", "zub_v": "abc"})",
                   std::nullopt, false, R"({"zub_product": "kwd", "zub_v": "abc", "zub_r": "0"})"},
        FilterCase{"pattern_operator_fails", opRule("regex"), R"({"zub_product": "kwd", "zub_v": "(["})", std::nullopt,
                   false, R"({"zub_product": "kwd", "zub_v": "([", "zub_r": "0"})"},
        FilterCase{"empty_parts_kept",
                   R"([{"tagvar": {"name": "zub_product", "value": "kwd"}, "cond": ["zub_v"],
                        "is": {"type": "+", "value": "a,,b"}, "then": {"zub_r": "1"}, "else": {"zub_r": "0"}}])",
                   R"({"zub_product": "kwd"})", std::nullopt, false, R"({"zub_product": "kwd", "zub_r": "1"})"},
        FilterCase{"plus_without_value_fails",
                   R"([{"tagvar": {"name": "zub_product", "value": "kwd"}, "cond": ["zub_v"], "is": {"type": "+"},
                        "then": {"zub_r": "1"}, "else": {"zub_r": "0"}}])",
                   R"({"zub_product": "kwd"})", std::nullopt, false, R"({"zub_product": "kwd", "zub_r": "0"})"},
        // the null-CID text
        FilterCase{"pccid_empty_is_cidnull",
                   R"([{"tagvar": {"name": "zub_product", "value": "kwd"}, "cond": ["zub_pccid"],
                        "is": {"type": "+", "value": "NULLCID"}, "then": {"zub_r": "1"}, "else": {"zub_r": "0"}}])",
                   R"({"zub_product": "kwd", "zub_pccid": ""})", "NULLCID", false,
                   R"({"zub_product": "kwd", "zub_pccid": "", "zub_r": "1"})"},
        FilterCase{"fdcid_without_cidnull",
                   R"([{"tagvar": {"name": "zub_product", "value": "kwd"}, "cond": ["zub_fdcid"],
                        "is": {"type": "+", "value": "NULLCID"}, "then": {"zub_r": "1"}, "else": {"zub_r": "0"}}])",
                   R"({"zub_product": "kwd"})", std::nullopt, false, R"({"zub_product": "kwd", "zub_r": "0"})"},
        FilterCase{"other_name_not_cidnull",
                   R"([{"tagvar": {"name": "zub_product", "value": "kwd"}, "cond": ["zub_cid"],
                        "is": {"type": "+", "value": "NULLCID"}, "then": {"zub_r": "1"}, "else": {"zub_r": "0"}}])",
                   R"({"zub_product": "kwd"})", "NULLCID", false, R"({"zub_product": "kwd", "zub_r": "0"})"},
        // result without then, result applies only when the tests hold
        FilterCase{"result_failed_takes_else",
                   R"([{"tagvar": {"name": "zub_product", "value": "kwd"}, "cond": ["zub_v"],
                        "is": {"type": "+", "value": "y"}, "result": {"zub_r": "res"}, "else": {"zub_r": "else"}}])",
                   R"({"zub_product": "kwd", "zub_v": "x"})", std::nullopt, false,
                   R"({"zub_product": "kwd", "zub_v": "x", "zub_r": "else"})"},
        // useImmed: the second rule sees (or not) what the first set, in tagvar and cond
        FilterCase{"immed_no",
                   R"([{"tagvar": {"name": "zub_product", "value": "kwd"}, "cond": ["zub_v"], "is": {"type": "-"},
                        "then": {"zub_stage": "one", "zub_w": "set"}},
                       {"tagvar": {"name": "zub_stage", "value": "one"}, "cond": ["zub_w"],
                        "is": {"type": "+", "value": "set"}, "then": {"zub_seen": "1"}, "else": {"zub_seen": "0"}}])",
                   R"({"zub_product": "kwd"})", std::nullopt, false,
                   R"({"zub_product": "kwd", "zub_stage": "one", "zub_w": "set"})"},
        FilterCase{"immed_yes",
                   R"([{"tagvar": {"name": "zub_product", "value": "kwd"}, "cond": ["zub_v"], "is": {"type": "-"},
                        "then": {"zub_stage": "one", "zub_w": "set"}},
                       {"tagvar": {"name": "zub_stage", "value": "one"}, "cond": ["zub_w"],
                        "is": {"type": "+", "value": "set"}, "then": {"zub_seen": "1"}, "else": {"zub_seen": "0"}}])",
                   R"({"zub_product": "kwd"})", std::nullopt, true,
                   R"({"zub_product": "kwd", "zub_stage": "one", "zub_w": "set", "zub_seen": "1"})"},
        // rules that do nothing
        FilterCase{"no_tagvar_skipped",
                   R"([{"cond": ["zub_v"], "is": {"type": "-"}, "then": {"zub_r": "1"}, "else": {"zub_r": "0"}}])",
                   R"({"zub_product": "kwd"})", std::nullopt, false, R"({"zub_product": "kwd"})"},
        FilterCase{"no_usable_cond_does_nothing",
                   R"([{"tagvar": {"name": "zub_product", "value": "kwd"}, "cond": ["", null, 5],
                        "is": {"type": "-"}, "then": {"zub_r": "1"}, "else": {"zub_r": "0"}},
                       {"tagvar": {"name": "zub_product", "value": "kwd"}, "is": {"type": "-"},
                        "then": {"zub_r": "1"}, "else": {"zub_r": "0"}},
                       {"tagvar": {"name": "zub_product", "value": "kwd"}, "cond": "zub_v",
                        "is": {"type": "-"}, "then": {"zub_r": "1"}, "else": {"zub_r": "0"}}])",
                   R"({"zub_product": "kwd"})", std::nullopt, false, R"({"zub_product": "kwd"})"},
        FilterCase{"empty_names_passed_over",
                   R"([{"tagvar": {"name": "zub_product", "value": "kwd"}, "cond": ["", "zub_v"],
                        "is": {"type": "+", "value": "x"}, "then": {"zub_r": "1"}, "else": {"zub_r": "0"}}])",
                   R"({"zub_product": "kwd", "zub_v": "x"})", std::nullopt, false,
                   R"({"zub_product": "kwd", "zub_v": "x", "zub_r": "1"})"},
        // malformed input never throws
        FilterCase{"malformed_rules",
                   R"([5, "rule", null, [], {"tagvar": "zub_product"},
                       {"tagvar": {"name": 7, "value": {"a": 1}}, "cond": [[1]], "is": [], "then": []},
                       {"tagvar": {"name": "zub_product", "value": "kwd"}, "cond": ["zub_v"],
                        "is": {"type": 3, "value": [1, 2]}, "then": {"zub_r": "1"}, "else": "bad"}])",
                   R"({"zub_product": "kwd", "zub_v": {"nested": true}})", std::nullopt, true,
                   R"({"zub_product": "kwd", "zub_v": {"nested": true}})"},
        FilterCase{"rules_not_a_list", R"({"tagvar": {}})", R"({"zub_product": "kwd"})", std::nullopt, true,
                   R"({"zub_product": "kwd"})"},
        FilterCase{"input_not_a_dictionary", kOnPingSend, R"(["zub_product", "kwd"])", std::nullopt, true, "{}"},
        FilterCase{"number_values_read_as_text",
                   R"([{"tagvar": {"name": "zub_cadence", "value": 2}, "cond": ["zub_n"],
                        "is": {"type": "+", "value": 5}, "then": {"zub_r": 1}}])",
                   R"({"zub_cadence": 2, "zub_n": 5})", std::nullopt, false,
                   R"({"zub_cadence": 2, "zub_n": 5, "zub_r": 1})"}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.name); });

// --- ping preparation ---------------------------------------------------------------------

constexpr double kNow = 1700000000.25;
// Half a second off a whole number so the expectations show truncation: createtime and arrivaltime
// both come out as 1699999990, not rounded to 1699999991.
constexpr double kArrival = 1699999990.75;

// Shared setup for the preparation tests. Members are initialised in declaration order, so the
// clock is pinned first and worker_ exists before parser_ borrows its logger_.
class PreparePing : public KestroTest {
protected:
    // With kNow pinned, dt and any send time filled in from the clock come out as 1700000000.
    PreparePing() : clock_(kNow), worker_(FakeEngine::create({})), parser_(worker_->logger_) {}

    // Uses pid 3 and kArrival unless told otherwise. result_ is reset first, so a true left over
    // from an earlier call cannot make a later expectation pass.
    std::optional<std::string> prepare(const Value& dict, long pid = 3, double arrival = kArrival) {
        result_ = false;
        return QvlUtil::preparePingUrlWithUrlParser(&parser_, dict, pid, worker_, arrival, &result_);
    }
    // Counts reporter entries with the given code, whatever their message; code 7 is the
    // incomplete-ping report checked throughout.
    size_t errorsOf(int code) const {
        size_t n = 0;
        for (const auto& [c, m] : worker_->reporter_->reports()) n += c == code ? 1 : 0;
        return n;
    }

    ManualClockScope clock_;
    std::shared_ptr<FakeEngine> worker_;
    QvlUrlParser parser_;
    // Output flag written through the pointer passed to preparePingUrlWithUrlParser.
    bool result_ = false;
};

// The key "Zub_Product " is cleaned to zub_product, and the value is trimmed to "KWD" with its
// case kept. The send-time slot receives the marker, while ct, at and dt come from kArrival and
// kNow.
TEST_F(PreparePing, StampsTimesAndMarksSendTime) {
    const Value dict{{"zub_url", "https://c.example/p?pid=|!zub_product!|&st=|!zub_sendtime!|&ct=|!zub_createtime!|"
                                 "&at=|!zub_arrivaltime!|&dt=|!zub_devtime!|&tz=|![zub_devtimezone]!|"},
                     {"Zub_Product ", " KWD "}};
    const auto url = prepare(dict);
    ASSERT_TRUE(url);
    EXPECT_TRUE(result_);
    // Keys cleaned, the value "KWD" kept (it does not begin with the variable prefix).
    EXPECT_EQ(*url, "https://c.example/p?pid=KWD&st=DEFAULTSENDTIME&ct=1699999990&at=1699999990&dt=1700000000&tz=" +
                        QvlUtil::timeZone());
    // A complete ping reports nothing, so the reporter stays empty.
    EXPECT_TRUE(worker_->reporter_->reports().empty());
    // The caller's parser holds the filtered dictionary with the marker.
    EXPECT_EQ(parser_.valueForKey("zub_sendtime"), "DEFAULTSENDTIME");
    EXPECT_EQ(parser_.valueForKey("zub_product"), "KWD");
}

// An explicit zub_createtime is used as given, while arrivaltime comes from the arrival argument
// and is truncated: 1650000000.99 becomes 1650000000.
TEST_F(PreparePing, KeepsCreateTimeArrivalTimeAlwaysTruncated) {
    const Value dict{{"zub_url", "https://c.example/p?ct=|!zub_createtime!|&at=|!zub_arrivaltime!|"},
                     {"zub_createtime", "1600000000"}};
    const auto url = prepare(dict, 1, 1650000000.99);
    ASSERT_TRUE(url);
    EXPECT_TRUE(result_);
    EXPECT_EQ(*url, "https://c.example/p?ct=1600000000&at=1650000000");
}

// Both the rule list and the null-client-id text are read from the engine's globals under
// "onpingsend" and "zub_cidnull".
TEST_F(PreparePing, AppliesOnPingSendRulesFromGlobals) {
    worker_->globals_->setObjectForKey(json(kOnPingSend), std::string("onpingsend"));
    worker_->globals_->setObjectForKey(Value("NULLCID"), std::string("zub_cidnull"));
    const Value dict{{"zub_url", "https://c.example/p?f=|!zub_flag!|&n=|![zub_nocid]!|"},
                     {"zub_product", "kwd"},
                     {"zub_segment", "b"}};
    const auto url = prepare(dict);
    ASSERT_TRUE(url);
    EXPECT_TRUE(result_);
    // Segment "b" is listed, so zub_flag takes its else value 0. zub_fdcid is absent and
    // zub_cidnull is "NULLCID", so the second rule sets zub_nocid to 1.
    EXPECT_EQ(*url, "https://c.example/p?f=0&n=1");
}

// A disabled ping yields no URL but still reports success, and it logs instead of raising error 7.
// Disabling comes either from zub_appdisable "true" or from a rule that sets zub_disabled.
TEST_F(PreparePing, DisabledPingIsDroppedWithoutError) {
    struct Case {
        const char* name;
        Value dict;
        const char* rules;
        // Expected level-5 log line. It names pid, product and zub_cadence, with "(null)" shown
        // when the ping carries no cadence.
        std::string log;
    };
    const std::vector<Case> cases = {
        {"appdisable_true", Value{{"zub_url", "https://c.example/p?a=1"}, {"zub_appdisable", "true"}, {"zub_product", "kwd"}},
         nullptr, "DT: Pid(3, kwd, (null)) - Meter disabled by filter"},
        {"disabled_by_rule",
         Value{{"zub_url", "https://c.example/p?a=1"}, {"zub_product", "kwd"}, {"zub_cadence", "2"}, {"zub_appdisable", "no"}},
         R"([{"tagvar": {"name": "zub_product", "value": "kwd"}, "cond": ["zub_cadence"],
              "is": {"type": "+", "value": "1,2"}, "then": {"zub_disabled": "1"}}])",
         "DT: Pid(3, kwd, 2) - Meter disabled by filter"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Globals persist across loop iterations, so each case installs its own rules; an empty
        // array stands for no rules, so the first case is disabled by zub_appdisable alone.
        worker_->globals_->setObjectForKey(c.rules ? json(c.rules) : Value::array(), std::string("onpingsend"));
        const auto url = prepare(c.dict);
        EXPECT_FALSE(url);
        EXPECT_TRUE(result_);
        EXPECT_TRUE(worker_->logger_->contains(c.log, 5));
        EXPECT_EQ(errorsOf(7), 0u);
    }
}

// Each case uses a fresh engine and parser, so reports and log lines from one case cannot count
// toward another. Pid 4 appears in every expected message.
TEST_F(PreparePing, IncompleteAndShortPings) {
    struct Case {
        const char* name;
        Value dict;
        // Expected return value. For no_template it is an empty string rather than nullopt, so a
        // URL is still returned.
        std::optional<std::string> url;
        // How many code-7 reports are expected. ten_characters expects none, yet its result is
        // still false.
        size_t error7;
        // Level-2 log lines that must appear, such as the missing-mandatory message naming zub_e.
        std::vector<std::string> level2;
    };
    const std::vector<Case> cases = {
        {"no_question_mark", Value{{"zub_url", "https://c.example/p/|!zub_product!|"}, {"zub_product", "kwd"}},
         "https://c.example/p/kwd", 1, {}},
        {"missing_mandatory", Value{{"zub_url", "https://c.example/p?e=|!zub_e!|&p=|!zub_product!|"}, {"zub_product", "kwd"}},
         "https://c.example/p?e=&p=kwd", 1, {"Failed to create ping. Missing value for mandatory parameter: zub_e"}},
        {"no_template", Value{{"zub_product", "kwd"}}, "", 1, {}},
        {"ten_characters", Value{{"zub_url", "http://a?b"}}, "http://a?b", 0, {}},
        {"eleven_characters", Value{{"zub_url", "http://a?bc"}}, "http://a?bc", 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto worker = FakeEngine::create({});
        QvlUrlParser parser(worker->logger_);
        // Starts true so that each case proves preparation actively writes false.
        bool result = true;
        const auto url = QvlUtil::preparePingUrlWithUrlParser(&parser, c.dict, 4, worker, kArrival, &result);
        EXPECT_EQ(url, c.url);
        // Only the eleven-character URL counts as complete. The ten-character one is returned
        // unchanged but with result false, so ten characters is below the accepted length.
        const bool complete = std::string(c.name) == "eleven_characters";
        EXPECT_EQ(result, complete);
        size_t error7 = 0;
        // Every report must be code 7 with this exact message; any other report fails the case.
        for (const auto& [code, message] : worker->reporter_->reports()) {
            EXPECT_EQ(code, 7);
            EXPECT_EQ(message, "Incomplete ping for DT Pid (4)");
            ++error7;
        }
        EXPECT_EQ(error7, c.error7);
        if (c.error7) {
            // The incomplete URL is echoed in the level-5 log. For no_template that is the prefix
            // followed by an empty string.
            EXPECT_TRUE(worker->logger_->contains("DT: Pid(4) - Incomplete ping: " + *c.url, 5));
        }
        for (const auto& line : c.level2) EXPECT_TRUE(worker->logger_->contains(line, 2));
    }
}

// With no result pointer the call returns nothing, logs at level 5 and leaves the parser's
// dictionary untouched, so no work is done before this check.
TEST_F(PreparePing, WithoutResultPointerNothingHappens) {
    const Value dict{{"zub_url", "https://c.example/p?a=1"}};
    EXPECT_FALSE(QvlUtil::preparePingUrlWithUrlParser(&parser_, dict, 1, worker_, kArrival, nullptr));
    EXPECT_TRUE(worker_->logger_->contains("pSuccess parameter is required", 5));
    EXPECT_TRUE(parser_.dictionary().empty());
}

// A null parser is an incomplete ping: no URL, result false and one code-7 report. A null worker
// is tolerated, and the URL is built with a parser that has no logger.
TEST_F(PreparePing, WithoutParserOrWorker) {
    bool result = true;
    const Value dict{{"zub_url", "https://c.example/p?a=1"}};
    EXPECT_FALSE(QvlUtil::preparePingUrlWithUrlParser(nullptr, dict, 1, worker_, kArrival, &result));
    EXPECT_FALSE(result);
    EXPECT_EQ(errorsOf(7), 1u);
    QvlUrlParser parser;
    const auto url = QvlUtil::preparePingUrlWithUrlParser(&parser, dict, 1, nullptr, kArrival, &result);
    EXPECT_EQ(url, "https://c.example/p?a=1");
    EXPECT_TRUE(result);
}

// The send-time marker: only the "zub_sendtime" slot (and rule-made copies of it) may carry
// it, and only where the uploader can still replace it.
struct SendTimeCase {
    // name also selects per-case expectations inside the test body, such as the overwritten slot
    // value.
    const char* name;
    // URL template placed under zub_url; zub_product "kwd" is added so that rules scoped to kwd
    // apply.
    const char* templ;
    Value extra;                 // further ping entries
    const char* rules;           // "onpingsend", or null
    // Arrival time passed through. Below one second, as in the 0.5 row, the send time is taken
    // from the clock instead of being marked.
    double arrival;
    std::string expected;
};

// Reuses PreparePing's pinned clock, engine and parser, adding the parameter table.
class SendTimeSlot : public PreparePing, public ::testing::WithParamInterface<SendTimeCase> {};

TEST_P(SendTimeSlot, MarkerOnlyWhereReplaceable) {
    const SendTimeCase& c = GetParam();
    if (c.rules) worker_->globals_->setObjectForKey(json(c.rules), std::string("onpingsend"));
    // Values equal to the marker that reach the parser from a preset key or a delegate, not from
    // the ping dictionary, must also be escaped in the URL.
    parser_.setValueForKey(Value("DEFAULTSENDTIME"), Value("zub_preset"));
    auto delegate = std::make_shared<MapDelegate>(Value{{"zub_fromdelegate", "DEFAULTSENDTIME"}});
    parser_.setDelegate(delegate);
    Value dict = c.extra;
    dict["zub_url"] = c.templ;
    dict["zub_product"] = "kwd";
    // Pid 0 and the case's arrival are passed; the ping dictionary is the case's extra entries
    // plus zub_url and zub_product.
    const auto url = prepare(dict, 0, c.arrival);
    ASSERT_TRUE(url);
    EXPECT_TRUE(result_);
    EXPECT_EQ(*url, c.expected);
    // What the uploader will do: every marker after the first "?" becomes the send time.
    const size_t q = url->find('?');
    // No marker may remain before the first "?", or in the whole string when there is none, since
    // the uploader replaces markers only after that point.
    EXPECT_EQ(countOf(url->substr(0, q == std::string::npos ? url->size() : q), "DEFAULTSENDTIME"), 0u);
    // The caller's parser keeps the filtered value of the slot.
    const bool overwritten = std::string(c.name) == "rule_overwrites_slot";
    // Only the row whose rule writes "5" into zub_sendtime changes the slot; every other row
    // leaves the marker there. Rows that fill the URL with the clock time still expect the marker
    // in the parser.
    EXPECT_EQ(parser_.valueForKey("zub_sendtime"), overwritten ? "5" : "DEFAULTSENDTIME");
}

// Digest of the pinned whole-second time. Hashing the slot needs a concrete value, so the digest
// row expects both h and st filled with 1700000000 rather than the marker.
const std::string kMd5Of1700000000 = QvlUtil::md5EncodedString("1700000000");

// Host values equal to the marker come out with their leading letter escaped as %44, so the
// uploader's search no longer matches them. Copies of the slot made by rules keep the marker. A
// slot that is hashed, cut to a substring, xor-encoded with a seed, or placed before the query
// gets the clock time instead. Without zub_xorseed the xor row keeps the marker, and hashing some
// other variable leaves the slot marked.
INSTANTIATE_TEST_SUITE_P(
    Table, SendTimeSlot,
    ::testing::Values(
        SendTimeCase{"plain_slot", "https://c.example/p?st=|!zub_sendtime!|", Value::object(), nullptr, kArrival,
                     "https://c.example/p?st=DEFAULTSENDTIME"},
        SendTimeCase{"encoded_slot", "https://c.example/p?st=|!(zub_sendtime)!|&b=|![zub_sendtime]+x!|",
                     Value{{"x", "1"}}, nullptr, kArrival, "https://c.example/p?st=DEFAULTSENDTIME&b=DEFAULTSENDTIME1"},
        SendTimeCase{"host_values_equal_to_marker",
                     "https://c.example/p?t=|!zub_title!|&e=|!(zub_title)!|&m=|!zub_mix!|&p=|!zub_preset!|"
                     "&d=|!zub_fromdelegate!|&st=|!zub_sendtime!|",
                     Value{{"zub_title", "DEFAULTSENDTIME"}, {"zub_mix", "aDEFAULTSENDTIMEb"}}, nullptr, kArrival,
                     "https://c.example/p?t=%44EFAULTSENDTIME&e=%44EFAULTSENDTIME&m=a%44EFAULTSENDTIMEb"
                     "&p=%44EFAULTSENDTIME&d=%44EFAULTSENDTIME&st=DEFAULTSENDTIME"},
        SendTimeCase{"rule_copies_slot_and_host_value",
                     "https://c.example/p?a=|!zub_st2!|&b=|!zub_t2!|&st=|!zub_sendtime!|",
                     Value{{"zub_title", "DEFAULTSENDTIME"}},
                     R"([{"tagvar": {"name": "zub_product", "value": "kwd"}, "cond": ["zub_v"], "is": {"type": "-"},
                          "then": {"zub_st2": "zub_sendtime", "zub_t2": "zub_title"}}])",
                     kArrival, "https://c.example/p?a=DEFAULTSENDTIME&b=%44EFAULTSENDTIME&st=DEFAULTSENDTIME"},
        SendTimeCase{"rule_overwrites_slot", "https://c.example/p?st=|!zub_sendtime!|", Value::object(),
                     R"([{"tagvar": {"name": "zub_product", "value": "kwd"}, "cond": ["zub_v"], "is": {"type": "-"},
                          "result": {"zub_sendtime": "5"}}])",
                     kArrival, "https://c.example/p?st=5"},
        SendTimeCase{"rule_sees_marker", "https://c.example/p?s=|!zub_seen!|&st=|!zub_sendtime!|", Value::object(),
                     R"([{"tagvar": {"name": "zub_product", "value": "kwd"}, "cond": ["zub_sendtime"],
                          "is": {"type": "+", "value": "DEFAULTSENDTIME"}, "then": {"zub_seen": "yes"}}])",
                     kArrival, "https://c.example/p?s=yes&st=DEFAULTSENDTIME"},
        SendTimeCase{"digest_of_slot_gets_now", "https://c.example/p?h=|!{zub_sendtime}!|&st=|!zub_sendtime!|",
                     Value::object(), nullptr, kArrival,
                     "https://c.example/p?h=" + kMd5Of1700000000 + "&st=1700000000"},
        SendTimeCase{"substring_of_slot_gets_now", "https://c.example/p?s=|!<zub_sendtime.0,4>!|", Value::object(),
                     nullptr, kArrival, "https://c.example/p?s=1700"},
        SendTimeCase{"xor_of_slot_gets_now", "https://c.example/p?x=|!<zub_sendtime>!|", Value{{"zub_xorseed", "k"}},
                     nullptr, kArrival, "https://c.example/p?x=" + QvlUtil::xorEncodedStringWithKey("1700000000", "k")},
        SendTimeCase{"xor_without_seed_keeps_marker", "https://c.example/p?x=|!<zub_sendtime>!|", Value::object(),
                     nullptr, kArrival, "https://c.example/p?x=DEFAULTSENDTIME"},
        SendTimeCase{"digest_elsewhere_keeps_marker", "https://c.example/p?h=|!{x}!|&st=|!zub_sendtime!|",
                     Value{{"x", "abc"}}, nullptr, kArrival,
                     "https://c.example/p?h=900150983cd24fb0d6963f7d28e17f72&st=DEFAULTSENDTIME"},
        SendTimeCase{"slot_before_query_gets_now", "https://c.example/|!zub_sendtime!|/p?st=|!zub_sendtime!|",
                     Value::object(), nullptr, kArrival, "https://c.example/1700000000/p?st=1700000000"},
        SendTimeCase{"arrival_below_one_second_gets_now", "https://c.example/p?st=|!zub_sendtime!|", Value::object(),
                     nullptr, 0.5, "https://c.example/p?st=1700000000"},
        SendTimeCase{"host_marker_in_path_untouched", "https://c.example/|!zub_title!|/p?st=|!zub_sendtime!|",
                     Value{{"zub_title", "DEFAULTSENDTIME"}}, nullptr, kArrival,
                     "https://c.example/%44EFAULTSENDTIME/p?st=DEFAULTSENDTIME"}),
    [](const ::testing::TestParamInfo<SendTimeCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace quorvel
