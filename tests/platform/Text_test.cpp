#include "platform/Text.h"
#include "TestSupport.h"

#include <cwchar>
#include <string>

using namespace quorvel;

namespace {

// Forwards to vformat the way the library's variadic log entries do.
std::string viaVformat(bool* ok, const char* format, ...) __attribute__((format(printf, 2, 3)));
std::string viaVformat(bool* ok, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string out = text::vformat(format, args, ok);
    va_end(args);
    return out;
}

// A wide character the C locale cannot convert: the C library refuses the whole format.
constexpr wint_t kUnconvertible = 0x100;

} // namespace

TEST(TextFormat, RendersPrintfConversions) {
    EXPECT_EQ(text::format("%s has %d items", "cart", 3), "cart has 3 items");
    EXPECT_EQ(text::format("%.0fx%.0f", 1920.4, 1080.6), "1920x1081");
    EXPECT_EQ(text::format("%lld|%u|%%", -9000000000LL, 7u), "-9000000000|7|%");
    EXPECT_EQ(text::format("plain"), "plain");
}

TEST(TextFormat, TextLongerThanAnyStackBufferIsComplete) {
    const std::string big(100000, 'q');
    const std::string out = text::format("<%s>", big.c_str());
    ASSERT_EQ(out.size(), big.size() + 2);
    EXPECT_EQ(out, "<" + big + ">");
}

TEST(TextFormat, VformatReportsWhetherTheTextWasBuilt) {
    bool ok = false;
    EXPECT_EQ(viaVformat(&ok, "%d-%s", 5, "x"), "5-x");
    EXPECT_TRUE(ok);
    // Empty text that was built is not a failure.
    ok = false;
    EXPECT_EQ(viaVformat(&ok, "%s", ""), "");
    EXPECT_TRUE(ok);
    ok = true;
    EXPECT_EQ(viaVformat(&ok, "before %lc after", kUnconvertible), "");
    EXPECT_FALSE(ok);
    const char* none = nullptr;
    ok = true;
    EXPECT_EQ(viaVformat(&ok, none), "");
    EXPECT_FALSE(ok);
    EXPECT_EQ(viaVformat(nullptr, "%d", 1), "1");
}

TEST(TextFormat, BadFormatGivesEmptyText) {
    EXPECT_EQ(text::format("before %lc after", kUnconvertible), "");
}

TEST(TextCase, OnlyAsciiLettersChangeCase) {
    // "Zub_Ä É" in UTF-8: the bytes of the accented letters pass unchanged.
    const std::string mixed = "Zub_\xC3\x84 \xC3\x89";
    EXPECT_EQ(text::toLowerAscii(mixed), "zub_\xC3\x84 \xC3\x89");
    EXPECT_EQ(text::toUpperAscii(mixed), "ZUB_\xC3\x84 \xC3\x89");
    EXPECT_TRUE(text::equalsIgnoreCase("ZUB_x", "zub_X"));
    EXPECT_FALSE(text::equalsIgnoreCase("\xC3\x84", "\xC3\xA4"));   // Ä and ä differ beyond ASCII
    EXPECT_FALSE(text::startsWithIgnoreCase(" \tZub_a", "zub_"));
    EXPECT_EQ(text::trimBlanksView(" \tZub_a \t"), "Zub_a");
}

TEST(TextJson, ANulCharacterDoesNotEndTheText) {
    // The text after a NUL counts: a document followed by a NUL and junk is no JSON.
    EXPECT_TRUE(text::parseJson(std::string("{\"a\":1}\0 junk", 13)).is_discarded());
    EXPECT_TRUE(text::parseJson(std::string("{\"a\":\"x\0y\"}", 11)).is_discarded());
    EXPECT_EQ(text::parseJson("{\"a\":\"x\\u0000y\"}")["a"], std::string("x\0y", 3));
}
