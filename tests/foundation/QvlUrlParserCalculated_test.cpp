/*
 * Drives the parser's calculated variables. calculateVariable turns a whole-second time into day
 * and quarter-hour slot variables, and processWufData turns host variables into a string of
 * &pr=wuf.<key>,<value> pairs. Time cases pin a manual clock, optionally supply a week start as a
 * parser variable or through a delegate, then compare the five slot variables. Wuf cases load a
 * dictionary and compare the whole output, including percent-encoding of host text and wuf_
 * variable overrides. A recording logger captures conversion errors, so tests can check exactly
 * which inputs failed to read as numbers.
 */
#include "foundation/QvlUrlParser.h"

#include "RecordingDoubles.h"
#include "MapParserDelegate.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel {
namespace {

using testing::KestroTest;
using testing::ManualClockScope;
using testing::RecordingLogger;

using MapDelegate = testing::MapParserDelegate;

// --- time slots -----------------------------------------------------------------------------

/// A Monday, 00:00 UTC.
constexpr double kWeekStart = 1699833600;

// One row of the slot table. The expected values are compared as text, in the order of the names
// checked in SetsVariables.
struct SlotCase {
    const char* name;
    double clockAt;                // the manual clock is set here; t is its whole seconds
    const char* offsetName;
    std::optional<std::string> weekStart;
    // zub_wmday, zub_wmdayqhr, zub_weekqhr, zub_localday, zub_dayqhr
    std::vector<std::string> expected;
};

class TimeSlots : public KestroTest, public ::testing::WithParamInterface<SlotCase> {};

TEST_P(TimeSlots, SetsVariables) {
    const SlotCase& c = GetParam();
    ManualClockScope clock(c.clockAt);
    const auto t = static_cast<int64_t>(std::floor(clock.clock().nowSeconds()));
    auto logger = std::make_shared<RecordingLogger>();
    QvlUrlParser parser(logger);
    // The week start is stored as text, so rows can feed it non-numeric, padded or extreme
    // strings.
    if (c.weekStart) parser.setValueForKey(Value(*c.weekStart), Value("zub_weekstartutc"));
    EXPECT_TRUE(parser.calculateVariable(t, c.offsetName));
    const std::vector<std::string> names = {"zub_wmday", "zub_wmdayqhr", "zub_weekqhr", "zub_localday", "zub_dayqhr"};
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(parser.valueForKey(names[i]), c.expected[i]) << names[i];
    }
}

// The expected numbers follow truncating integer division on t. localday and wmday are t/86400+1,
// wmdayqhr is (t%86400)/900+1, and for offsets other than zub_cmsoffset dayqhr is t/900+1. So
// 90000 gives day 2, slot 3600/900+1 = 5 and whole slot 101, and 1699833600/86400 = 19674 gives
// day 19675. Truncation explains the negative rows: -900 stays in day 0, so localday is 1, but its
// remainder -900 gives wmdayqhr 0. A week start of abc acts as none, and ' 1699833600xyz' reads as
// 1699833600.
INSTANTIATE_TEST_SUITE_P(
    Table, TimeSlots,
    ::testing::Values(
        SlotCase{"origin", 0, "zub_pcoffset", std::nullopt, {"1", "1", "672", "1", "1"}},
        SlotCase{"last_second_of_day", 86399, "zub_pcoffset", std::nullopt, {"1", "96", "96", "1", "96"}},
        SlotCase{"next_day", 86400, "zub_fdoffset", std::nullopt, {"2", "1", "97", "2", "97"}},
        SlotCase{"cms_offset_counts_into_day", 90000, "zub_cmsoffset", std::nullopt, {"2", "5", "101", "2", "5"}},
        SlotCase{"other_offset_counts_whole", 90000, "zub_pcoffset", std::nullopt, {"2", "5", "101", "2", "101"}},
        SlotCase{"fraction_of_second", 900.75, "zub_pcoffset", std::nullopt, {"1", "2", "2", "1", "2"}},
        SlotCase{"week_start_plus_1", kWeekStart + 1, "zub_cmsoffset", "1699833600",
                 {"19675", "1", "1", "19675", "1"}},
        SlotCase{"week_start_plus_900", kWeekStart + 900, "zub_pcoffset", "1699833600",
                 {"19675", "2", "2", "19675", "1888706"}},
        SlotCase{"one_week_wraps_to_1", kWeekStart + 604800, "zub_cmsoffset", "1699833600",
                 {"19682", "1", "1", "19682", "1"}},
        SlotCase{"two_weeks_wrap_to_1", kWeekStart + 1209600, "zub_cmsoffset", "1699833600",
                 {"19689", "1", "1", "19689", "1"}},
        // A whole number of weeks past the start wraps to 0 (1344 mod 672).
        SlotCase{"last_slot_of_second_week", kWeekStart + 1209599, "zub_cmsoffset", "1699833600",
                 {"19688", "96", "0", "19688", "96"}},
        SlotCase{"second_before_week_start", kWeekStart - 1, "zub_cmsoffset", "1699833600",
                 {"19674", "96", "672", "19674", "96"}},
        SlotCase{"quarter_before_week_start", kWeekStart - 900, "zub_cmsoffset", "1699833600",
                 {"19674", "96", "671", "19674", "96"}},
        SlotCase{"week_start_not_a_number", 86400, "zub_pcoffset", "abc", {"2", "1", "97", "2", "97"}},
        SlotCase{"week_start_lenient", kWeekStart + 1, "zub_cmsoffset", " 1699833600xyz",
                 {"19675", "1", "1", "19675", "1"}},
        // Slots of 0 or below still reach an empty variable.
        SlotCase{"negative_quarter", -900, "zub_pcoffset", std::nullopt, {"1", "0", "671", "1", "0"}},
        SlotCase{"negative_day", -86400, "zub_cmsoffset", std::nullopt, {"0", "1", "576", "0", "1"}},
        SlotCase{"hostile_week_start", 86400, "zub_pcoffset", "-9223372036854775808",
                 {"2", "1", "351", "2", "97"}}),
    [](const ::testing::TestParamInfo<SlotCase>& info) { return std::string(info.param.name); });

// For an empty, null, numeric or object offset name, calculateVariable returns false and writes no
// variable, so the dictionary stays empty.
TEST_F(KestroTest, TimeSlotsNeedAnOffsetName) {
    for (const Value& name : {Value(""), Value(nullptr), Value(5), Value::object()}) {
        QvlUrlParser parser;
        EXPECT_FALSE(parser.calculateVariable(100000, name)) << name.dump();
        EXPECT_TRUE(parser.dictionary().empty());
    }
}

TEST_F(KestroTest, TimeSlotsWrittenOnlyOnChangeAndLogConversionErrors) {
    // At t = 86400 with zub_pcoffset the computed values are wmday 2, weekqhr 97, localday 2 and
    // dayqhr 97, as in the next_day row. The delegate's junk week start acts like no week start at
    // all.
    ManualClockScope clock(86400);
    auto logger = std::make_shared<RecordingLogger>();
    // The week start comes from the delegate, as a processor's store would answer it.
    std::shared_ptr<QvlUrlParserDelegate> delegate = std::make_shared<MapDelegate>(Value{{"zub_weekstartutc", "junk"}});
    QvlUrlParser parser(std::shared_ptr<QvlLogger>(logger), delegate);
    // Preset values are compared by the number they read as. Text that reads as the computed
    // number is kept verbatim, while text that reads as another number is overwritten.
    parser.addDictionary(Value{{"zub_localday", "0002"}, {"zub_weekqhr", "97abc"}, {"zub_dayqhr", "x"},
                               {"zub_wmday", "0002"}});
    ASSERT_TRUE(parser.calculateVariable(static_cast<int64_t>(clock.clock().nowSeconds()), "zub_pcoffset"));
    EXPECT_EQ(parser.valueForKey("zub_localday"), "0002");   // same number: left as it is
    EXPECT_EQ(parser.valueForKey("zub_weekqhr"), "97abc");
    EXPECT_EQ(parser.valueForKey("zub_dayqhr"), "97");       // "x" reads as 0
    EXPECT_EQ(parser.valueForKey("zub_wmday"), "2");         // always written
    // Exactly two lines are logged. 0002 and 97abc read as numbers without a conversion error, and
    // only junk and x fail.
    EXPECT_TRUE(logger->contains("calculateVariable[weekStartUTC]: Conversion error: junk", 5));
    EXPECT_TRUE(logger->contains("calculateVariable[dayQhr]: Conversion error: x", 5));
    EXPECT_EQ(logger->lines().size(), 2u);
}

// --- wuf ------------------------------------------------------------------------------------

const std::string kContentTail = "&pr=wuf.pd,&pr=wuf.oad,&pr=wuf.fp,&pr=wuf.cust1,&pr=wuf.cp,soc";
// The five leading pairs with no sid, tfid, clientid, category or title set; each pair ends with
// an empty value.
const std::string kEmptyHead = "&pr=wuf.sid,&pr=wuf.tfid,&pr=wuf.bcr,&pr=wuf.pgm,&pr=wuf.epi,";

struct WufCase {
    const char* name;
    Value vars;
    std::string expected;
};

class WufData : public KestroTest, public ::testing::WithParamInterface<WufCase> {};

// Each row uses a fresh parser whose whole dictionary is replaced with that row's variables.
TEST_P(WufData, BuildsParameterString) {
    const WufCase& c = GetParam();
    QvlUrlParser parser(std::make_shared<RecordingLogger>());
    parser.setDictionary(c.vars);
    EXPECT_EQ(parser.processWufData(), c.expected);
}

// Base variables for the content form: zub_vidtype content equals one entry of the comma-separated
// zub_contenttype. update lets the extra variables add to or override these keys.
Value contentVars(Value extra) {
    Value vars{{"zub_prod", "wuf"}, {"zub_vidtype", "content"}, {"zub_contenttype", "content, radio"}};
    vars.update(extra);
    return vars;
}

// Content form applies when zub_vidtype equals an entry of zub_contenttype. Otherwise the ad form
// adds brn, ap, cte, pod and apt. ap is pre, mid or post for preroll, midroll or postroll, pre for
// any other non-empty type, and left out when the type is absent. zub_prod must include wuf,
// matched case-sensitively (tqz,wuf qualifies), or the output is empty. pgm prefers
// zub_censuscategory to zub_category, epi takes zub_title, and bcr takes zub_clientid. A chapter
// that reads below 1, or not as a number, gives seg 1.
INSTANTIATE_TEST_SUITE_P(
    Table, WufData,
    ::testing::Values(
        // Host values are percent-encoded, so a blank cannot break the URL.
        WufCase{"content_form", contentVars({{"zub_sid", "A B"}}),
                "&pr=wuf.sid,A%20B&pr=wuf.tfid,&pr=wuf.bcr,&pr=wuf.pgm,&pr=wuf.epi,&pr=wuf.seg,1" + kContentTail},
        WufCase{"variable_overrides", contentVars({{"zub_sid", "S"}, {"wuf_sid", "A B"}, {"wuf_pd", "2024"}}),
                "&pr=wuf.sid,A%20B&pr=wuf.tfid,&pr=wuf.bcr,&pr=wuf.pgm,&pr=wuf.epi,&pr=wuf.seg,1&pr=wuf.pd,2024"
                "&pr=wuf.oad,&pr=wuf.fp,&pr=wuf.cust1,&pr=wuf.cp,soc"},
        WufCase{"all_content_values",
                contentVars({{"zub_sid", "s1"}, {"zub_tfid", "t1"}, {"zub_clientid", "c1"}, {"zub_title", "Ep 1"},
                             {"zub_category", "Cat"}, {"zub_wufcategory", "W"}}),
                "&pr=wuf.sid,s1&pr=wuf.tfid,t1&pr=wuf.bcr,c1&pr=wuf.pgm,Cat&pr=wuf.epi,Ep%201&pr=wuf.seg,1" +
                    kContentTail},
        WufCase{"census_category_first", contentVars({{"zub_censuscategory", "Cen"}, {"zub_category", "Cat"}}),
                "&pr=wuf.sid,&pr=wuf.tfid,&pr=wuf.bcr,&pr=wuf.pgm,Cen&pr=wuf.epi,&pr=wuf.seg,1" + kContentTail},
        WufCase{"host_text_cannot_add_pairs", contentVars({{"zub_title", "x&pr=wuf.cust1,evil"}}),
                "&pr=wuf.sid,&pr=wuf.tfid,&pr=wuf.bcr,&pr=wuf.pgm,&pr=wuf.epi,x%26pr%3Dwuf.cust1%2Cevil"
                "&pr=wuf.seg,1" + kContentTail},
        WufCase{"chapter_3", contentVars({{"zub_chapter", "3"}}), kEmptyHead + "&pr=wuf.seg,3" + kContentTail},
        WufCase{"chapter_1", contentVars({{"zub_chapter", "1"}}), kEmptyHead + "&pr=wuf.seg,1" + kContentTail},
        WufCase{"chapter_negative", contentVars({{"zub_chapter", "-4"}}), kEmptyHead + "&pr=wuf.seg,1" + kContentTail},
        WufCase{"chapter_not_a_number", contentVars({{"zub_chapter", "x"}}),
                kEmptyHead + "&pr=wuf.seg,1" + kContentTail},
        WufCase{"chapter_text_encoded", contentVars({{"zub_chapter", "2 b"}}),
                kEmptyHead + "&pr=wuf.seg,2%20b" + kContentTail},
        WufCase{"wuf_seg_overrides_chapter", contentVars({{"zub_chapter", "1"}, {"wuf_seg", "S 9"}}),
                kEmptyHead + "&pr=wuf.seg,S%209" + kContentTail},
        WufCase{"midroll_ad_form",
                Value{{"zub_prod", "tqz,wuf"}, {"zub_vidtype", "midroll"}, {"zub_contenttype", "content"},
                      {"zub_clientid", "NA"}, {"zub_adurl", "https://ad.example/x?a=1"}, {"zub_sid", "s1"}},
                "&pr=wuf.sid,s1&pr=wuf.tfid,&pr=wuf.bcr,NA&pr=wuf.pgm,&pr=wuf.epi,&pr=wuf.seg,1&pr=wuf.pd,"
                "&pr=wuf.brn,NA&pr=wuf.ap,mid&pr=wuf.cte,https%3A%2F%2Fad.example%2Fx%3Fa%3D1&pr=wuf.oad,&pr=wuf.fp,"
                "&pr=wuf.pod,&pr=wuf.apt,&pr=wuf.cust1,&pr=wuf.cp,soc"},
        WufCase{"postroll_with_overrides",
                Value{{"zub_prod", "wuf"}, {"zub_vidtype", "postroll"}, {"wuf_brn", "B 1"}, {"wuf_cte", "c"},
                      {"wuf_pod", "2"}, {"wuf_ap", "ignored"}},
                kEmptyHead + "&pr=wuf.seg,1&pr=wuf.pd,&pr=wuf.brn,B%201&pr=wuf.ap,post&pr=wuf.cte,c&pr=wuf.oad,"
                             "&pr=wuf.fp,&pr=wuf.pod,2&pr=wuf.apt,&pr=wuf.cust1,&pr=wuf.cp,soc"},
        WufCase{"preroll", Value{{"zub_prod", "wuf"}, {"zub_vidtype", "preroll"}},
                kEmptyHead + "&pr=wuf.seg,1&pr=wuf.pd,&pr=wuf.brn,&pr=wuf.ap,pre&pr=wuf.cte,&pr=wuf.oad,&pr=wuf.fp,"
                             "&pr=wuf.pod,&pr=wuf.apt,&pr=wuf.cust1,&pr=wuf.cp,soc"},
        WufCase{"empty_vidtype_no_ap", Value{{"zub_prod", "wuf"}, {"zub_contenttype", "content"}},
                kEmptyHead + "&pr=wuf.seg,1&pr=wuf.pd,&pr=wuf.brn,&pr=wuf.cte,&pr=wuf.oad,&pr=wuf.fp,"
                             "&pr=wuf.pod,&pr=wuf.apt,&pr=wuf.cust1,&pr=wuf.cp,soc"},
        WufCase{"content_type_word_must_match", Value{{"zub_prod", "wuf"}, {"zub_vidtype", "cont"},
                                                      {"zub_contenttype", "content,radio"}},
                kEmptyHead + "&pr=wuf.seg,1&pr=wuf.pd,&pr=wuf.brn,&pr=wuf.ap,pre&pr=wuf.cte,&pr=wuf.oad,&pr=wuf.fp,"
                             "&pr=wuf.pod,&pr=wuf.apt,&pr=wuf.cust1,&pr=wuf.cp,soc"},
        WufCase{"other_product", Value{{"zub_prod", "tqz"}, {"zub_sid", "s"}}, ""},
        WufCase{"product_case_sensitive", Value{{"zub_prod", "WUF"}}, ""},
        WufCase{"no_product", Value::object(), ""}),
    [](const ::testing::TestParamInfo<WufCase>& info) { return std::string(info.param.name); });

// A chapter that is not a number still yields seg 1, but the failed conversion is logged under
// numberChapter.
TEST_F(KestroTest, WufChapterConversionErrorIsLogged) {
    auto logger = std::make_shared<RecordingLogger>();
    QvlUrlParser parser(logger);
    parser.setDictionary(contentVars({{"zub_chapter", "x"}}));
    parser.processWufData();
    EXPECT_TRUE(logger->contains("processWufData[numberChapter]: Conversion error: x", 5));
}

// wufParamForKey builds a single pair. A default that already contains the pair prefix, matched
// ignoring case, is returned as is. Any other default is appended unencoded. A non-empty wuf_<key>
// variable replaces both and is percent-encoded.
TEST_F(KestroTest, WufPairForKey) {
    struct Case {
        const char* key;
        std::string defaultValue;
        std::optional<std::string> variable;   // wuf_<key>
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"sid", "", std::nullopt, "&pr=wuf.sid,"},
        {"sid", "abc", std::nullopt, "&pr=wuf.sid,abc"},
        {"sid", "a b", std::nullopt, "&pr=wuf.sid,a b"},                 // a default is taken as given
        {"seg", "&pr=wuf.seg,1", std::nullopt, "&pr=wuf.seg,1"},         // already a pair
        {"seg", "&PR=WUF.seg,7", std::nullopt, "&PR=WUF.seg,7"},         // found ignoring case
        {"sid", "&pr=wuf.seg,1", "v/1 é", "&pr=wuf.sid,v%2F1%20%C3%A9"},  // the variable wins
        {"sid", "", "", "&pr=wuf.sid,"},                                 // an empty variable does not
    };
    for (const auto& c : cases) {
        QvlUrlParser parser;
        // Each case uses a fresh parser, so a variable set for an earlier case cannot affect later
        // ones.
        if (c.variable) parser.setValueForKey(Value(*c.variable), Value(std::string("wuf_") + c.key));
        EXPECT_EQ(parser.wufParamForKey(c.key, c.defaultValue), c.expected) << c.key << " " << c.defaultValue;
    }
}

} // namespace
} // namespace quorvel
