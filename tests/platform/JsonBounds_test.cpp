/*
 * Tests the JSON bounds on depth and size, both on raw text and on parsed values. A scan of raw
 * text counts nesting outside strings. A walk over parsed values returns the first bound it passes
 * as a Verdict, which describe turns into a message. footprint sums the same costs as the size
 * check but applies no limit. parseJson refuses text that is nested too deep. At exactly the
 * limits each check passes; one step past them it fails.
 */
#include "platform/JsonBounds.h"
#include "platform/Text.h"

#include "HostileInput.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using bounds::Verdict;
using namespace quorvel::testing;

TEST(JsonBoundsTest, TextDepthCountsOnlyBracketsOutsideStrings) {
    struct Case {
        std::string text;
        bool within;
    };
    // A text of kMaxJsonDepth nested arrays is the deepest that passes; wrapping it in one object
    // adds a level, so that case fails.
    const std::string limit = deeplyNestedArrayText(bounds::kMaxJsonDepth);
    // In the escaped-backslash case the string holds one backslash and then ends. The 200 openers
    // after it plus the outer array reach 201 levels, past the 128 that describe reports.
    const std::vector<Case> cases = {
        {limit, true},
        {deeplyNestedArrayText(bounds::kMaxJsonDepth + 1), false},
        {"{\"a\":" + limit + "}", false},
        {"\"" + std::string(1000, '[') + "\"", true},                       // inside a string
        {"[\"\\\"" + std::string(1000, '{') + "\"]", true},                 // after an escaped quote
        {"[\"\\\\\"," + std::string(200, '[') + "]", false},                // an escaped backslash ends no string
        {std::string(5000, ']') + limit, true},                             // stray closers are the parser's to refuse
        {"", true},
    };
    // Only the first 40 characters are printed, so a failure does not dump texts of a thousand
    // brackets.
    for (const auto& c : cases) EXPECT_EQ(bounds::jsonTextWithinDepth(c.text), c.within) << c.text.substr(0, 40);
}

TEST(JsonBoundsTest, ValuesAreWalkedWithoutRecursionAndStopAtTheFirstBound) {
    EXPECT_EQ(bounds::check(deeplyNestedArray(bounds::kMaxJsonDepth)), Verdict::Within);
    EXPECT_EQ(bounds::check(deeplyNestedArray(bounds::kMaxJsonDepth + 1)), Verdict::TooDeep);
    EXPECT_EQ(bounds::check(deeplyNestedArray()), Verdict::TooDeep);
    EXPECT_EQ(bounds::check(deeplyNestedObject()), Verdict::TooDeep);
    EXPECT_EQ(bounds::check(Value("scalar")), Verdict::Within);

    // Size: texts, keys and one per value, counted as the walk goes.
    EXPECT_EQ(bounds::check(Value{{"title", std::string(bounds::kMaxInputBytes - 100, 'x')}}), Verdict::Within);
    // Size counts one unit per value plus the bytes of texts and keys. Here the root and the text
    // value add 2 and "title" adds 5, so a text of kMaxInputBytes is over the bound, while 100
    // bytes less leaves room.
    EXPECT_EQ(bounds::check(Value{{"title", std::string(bounds::kMaxInputBytes, 'x')}}), Verdict::TooLarge);
    EXPECT_EQ(bounds::check(Value{{std::string(bounds::kMaxInputBytes, 'k'), "v"}}), Verdict::TooLarge);
    Value wide = Value::array();
    for (size_t i = 0; i < bounds::kMaxInputBytes; ++i) wide.push_back(1);
    // kMaxInputBytes numbers plus the root array make kMaxInputBytes + 1 units at depth 1. Size is
    // refused here, while depth, checked on its own, passes.
    EXPECT_EQ(bounds::check(wide), Verdict::TooLarge);
    EXPECT_TRUE(bounds::withinDepth(wide));
    EXPECT_EQ(bounds::describe(Verdict::TooDeep), "nested deeper than 128 levels");
    EXPECT_EQ(bounds::describe(Verdict::TooLarge), "larger than 1048576 bytes");
}

TEST(JsonBoundsTest, AFootprintCountsTextsKeysAndAShareForEachValueWithoutALimit) {
    // The root, "ab" with its text, "n" with its two numbers: five values.
    EXPECT_EQ(bounds::footprint(Value{{"ab", "xyz"}, {"n", {1, 2}}}, 64), 5 * 64 + 2 + 3 + 1);
    EXPECT_EQ(bounds::footprint(Value(std::string(bounds::kMaxInputBytes * 3, 'x')), 64), bounds::kMaxInputBytes * 3 + 64);
    // Past the depth bound too: nothing is refused, everything is counted.
    EXPECT_EQ(bounds::footprint(deeplyNestedArray(bounds::kMaxJsonDepth + 10), 1), bounds::kMaxJsonDepth + 10);   // one array a level
}

TEST(JsonBoundsTest, ATextAloneIsCountedAsTheSameTextValue) {
    // The sizes sit on both sides of the bound, so checkText must agree with check for Within and
    // TooLarge alike.
    for (const size_t size : {size_t{0}, bounds::kMaxInputBytes - 1, bounds::kMaxInputBytes, bounds::kMaxInputBytes + 1}) {
        const std::string text(size, 't');
        EXPECT_EQ(bounds::checkText(text), bounds::check(Value(text))) << size;
    }
    // A single text of n bytes counts n plus one for its value. kMaxInputBytes - 1 bytes therefore
    // make exactly kMaxInputBytes and pass, while kMaxInputBytes bytes make one more and fail.
    EXPECT_EQ(bounds::checkText(std::string(bounds::kMaxInputBytes - 1, 't')), Verdict::Within);
    EXPECT_EQ(bounds::checkText(std::string(bounds::kMaxInputBytes, 't')), Verdict::TooLarge);
}

TEST(JsonBoundsTest, TextTooDeepIsAParseFailure) {
    // parseJson returns a discarded value instead of a deep document, whether the deep part stands
    // alone or follows a plain entry.
    EXPECT_TRUE(text::parseJson(deeplyNestedArrayText()).is_discarded());
    EXPECT_TRUE(text::parseJson(objectTextWithDeepEntry("\"a\":\"b\",")).is_discarded());
    EXPECT_TRUE(text::parseJson(deeplyNestedArrayText(bounds::kMaxJsonDepth + 1)).is_discarded());
    // At exactly the bound, parsing succeeds and the result passes check, so the text scan and the
    // value walk agree on where the bound lies.
    const Value atTheLimit = text::parseJson(deeplyNestedArrayText(bounds::kMaxJsonDepth));
    ASSERT_FALSE(atTheLimit.is_discarded());
    EXPECT_EQ(bounds::check(atTheLimit), Verdict::Within);
}

} // namespace
} // namespace quorvel
