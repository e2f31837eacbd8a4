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
        // Bytes that are not well-formed UTF-8 are escaped one by one, like the controls a
        // terminal could take them for (0x9B alone is CSI, 0x85 alone is NEL).
        {"csi\x9B[31mred nel\x85" "end", "csi\\x9B[31mred nel\\x85end"},
        {"stray \x80\xBF lead alone \xC3( \xFE\xFF\xF5", "stray \\x80\\xBF lead alone \\xC3( \\xFE\\xFF\\xF5"},
        {"cut short \xE2\x82 and \xF0\x9F\x98x, at the end \xE2\x82", "cut short \\xE2\\x82 and \\xF0\\x9F\\x98x, at the end \\xE2\\x82"},
        {"overlong \xC0\xAF \xC1\x9B \xE0\x80\xAF \xF0\x80\x80\xAF", "overlong \\xC0\\xAF \\xC1\\x9B \\xE0\\x80\\xAF \\xF0\\x80\\x80\\xAF"},
        {"surrogates \xED\xA0\x80\xED\xBF\xBF past U+10FFFF \xF4\x90\x80\x80",
         "surrogates \\xED\\xA0\\x80\\xED\\xBF\\xBF past U+10FFFF \\xF4\\x90\\x80\\x80"},
        // Well-formed characters at the edges of those ranges are kept as they are.
        {"edges \xC2\xA0 \xDF\xBF \xE0\xA0\x80 \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBF \xF0\x90\x80\x80 \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",
         "edges \xC2\xA0 \xDF\xBF \xE0\xA0\x80 \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBF \xF0\x90\x80\x80 \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"},
    };
    for (const auto& c : cases) {
        // Each case fits easily in 1024 bytes, so only escaping is exercised here, never cutting.
        EXPECT_EQ(logtext::bounded(c.in, 1024), c.out) << c.in;
        // The output holds nothing that bounded escapes, and a backslash already in the text is
        // left alone, so a second pass finds nothing to change.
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
             // 5000 two-byte characters make 10000 bytes, bounded to an odd limit of 1001.
             for (int i = 0; i < 5000; ++i) s += "\xC3\xA9";
             return s;
         }(), 1001},
        {"line breaks that grow when escaped", std::string(3000, '\n'), 4096},
        {"invalid bytes that grow when escaped", std::string(3000, '\x9B'), 4096},
        {"a character cut short at the limit", std::string(4090, 'w') + "\xE2\x82\xAC\xF0\x9F\x98" + std::string(10, 'w'), 4096},
        {"just over the limit", std::string(4097, 'y'), 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Escaping can make a short input long. 3000 line breaks become 6000 bytes and 3000
        // invalid bytes become 12000, so those inputs are cut too, although they are under 4096.
        const std::string out = logtext::bounded(c.in, c.max);
        EXPECT_LE(out.size(), c.max);
        // The cut keeps more than half the limit, so output is not cut far shorter than needed.
        EXPECT_GT(out.size(), c.max / 2);
        // The note gives the input's size before escaping, for example 3000 for the line breaks,
        // not the escaped size.
        const std::string note = "... (cut from " + std::to_string(c.in.size()) + " bytes)";
        ASSERT_GE(out.size(), note.size());
        EXPECT_EQ(out.substr(out.size() - note.size()), note);
        // A raw line break would let logged text start a forged log line, so none may survive,
        // even in the kept part.
        EXPECT_EQ(out.find('\n'), std::string::npos);
        const std::string kept = out.substr(0, out.size() - note.size());
        // Never half a character: the kept part is whole UTF-8 (and a prefix of the escaped text).
        for (size_t i = 0; i < kept.size();) {
            const unsigned char lead = static_cast<unsigned char>(kept[i]);
            // The lead byte gives the character's length: below 0x80 one byte, below 0xE0 two,
            // below 0xF0 three, otherwise four. This works only because the kept part holds no
            // stray continuation bytes.
            const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
            ASSERT_LE(i + length, kept.size()) << "cut inside a character";
            i += length;
        }
        // The cut output already fits and its note is plain ASCII, so bounding it again returns it
        // unchanged.
        EXPECT_EQ(logtext::bounded(out, c.max), out) << "bounding twice changes nothing";
    }
    // Exactly at the limit nothing is cut.
    EXPECT_EQ(logtext::bounded(std::string(4096, 'z'), 4096), std::string(4096, 'z'));
}
