#include "platform/LogText.h"

#include <gtest/gtest.h>

#include <string>

using namespace quorvel;

TEST(LogText, ControlCharactersAreEscapedAndPlainTextIsKept) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain line: 42 \t tab and UTF-8 \xC3\xA9\xE2\x82\xAC", "plain line: 42 \t tab and UTF-8 \xC3\xA9\xE2\x82\xAC"},
        {"", ""},
        {"a\nb\rc", "a\\nb\\rc"},
        {"id\n[1700000000] [ERROR] [QuorvelAPPSDK] forged", "id\\n[1700000000] [ERROR] [QuorvelAPPSDK] forged"},
        {std::string("nul\0bell\a", 9) + "\x1B[31mred\x7F", "nul\\x00bell\\x07\\x1B[31mred\\x7F"},
        {"next line\xC2\x85 sep\xE2\x80\xA8 para\xE2\x80\xA9 end", "next line\\u0085 sep\\u2028 para\\u2029 end"},
        {"backslash n stays: \\n", "backslash n stays: \\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(logtext::bounded(c.in, 1024), c.out) << c.in;
        EXPECT_EQ(logtext::bounded(logtext::bounded(c.in, 1024), 1024), c.out) << "bounding twice changes nothing";
    }
}

TEST(LogText, LongTextIsCutAtACharacterWithItsSizeNoted) {
    const struct {
        const char* name;
        std::string in;
        size_t max;
    } cases[] = {
        {"one MiB of ASCII", std::string(1024 * 1024, 'x'), 4096},
        {"two-byte characters", [] {
             std::string s;
             for (int i = 0; i < 5000; ++i) s += "\xC3\xA9";
             return s;
         }(), 1001},
        {"line breaks that grow when escaped", std::string(3000, '\n'), 4096},
        {"just over the limit", std::string(4097, 'y'), 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = logtext::bounded(c.in, c.max);
        EXPECT_LE(out.size(), c.max);
        EXPECT_GT(out.size(), c.max / 2);
        const std::string note = "... (cut from " + std::to_string(c.in.size()) + " bytes)";
        ASSERT_GE(out.size(), note.size());
        EXPECT_EQ(out.substr(out.size() - note.size()), note);
        EXPECT_EQ(out.find('\n'), std::string::npos);
        const std::string kept = out.substr(0, out.size() - note.size());
        // Never half a character: the kept part is whole UTF-8 (and a prefix of the escaped text).
        for (size_t i = 0; i < kept.size();) {
            const unsigned char lead = static_cast<unsigned char>(kept[i]);
            const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
            ASSERT_LE(i + length, kept.size()) << "cut inside a character";
            i += length;
        }
        EXPECT_EQ(logtext::bounded(out, c.max), out) << "bounding twice changes nothing";
    }
    // Exactly at the limit nothing is cut.
    EXPECT_EQ(logtext::bounded(std::string(4096, 'z'), 4096), std::string(4096, 'z'));
}
