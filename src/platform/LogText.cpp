#include "platform/LogText.h"

#include <cstdio>

namespace quorvel::logtext {

namespace {

/// Room kept for the note that ends a cut text.
constexpr size_t kNoteRoom = 48;

/// The length of the well-formed UTF-8 character starting at `at` (2 to 4), or 0 when the
/// bytes there are not one: a stray continuation byte, an overlong form, an encoded surrogate,
/// a code point past U+10FFFF or a sequence cut short.
size_t multiByteLength(std::string_view text, size_t at) {
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;   // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;          // overlong below U+0800
        else if (lead == 0xED) high = 0x9F;    // U+D800 to U+DFFF, surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;          // overlong below U+10000
        else if (lead == 0xF4) high = 0x8F;    // past U+10FFFF
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    const unsigned char second = static_cast<unsigned char>(text[at + 1]);
    if (second < low || second > high) return 0;
    for (size_t i = 2; i < length; ++i) {
        if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return 0;
    }
    return length;
}

/// The escape for the character starting at `at`, with the number of bytes it covers;
/// empty when the character is written as it is. A byte that starts no well-formed UTF-8
/// character is escaped alone, as a control character is: a terminal may read 0x9B or 0x85
/// on their own as the C1 controls CSI and NEL.
std::string_view escapeAt(std::string_view text, size_t at, size_t& covered, char (&buffer)[8]) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    covered = 1;
    if (c == '\n') return "\\n";
    if (c == '\r') return "\\r";
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
        std::snprintf(buffer, sizeof buffer, "\\x%02X", c);
        return buffer;
    }
    if (c < 0x80) return {};
    covered = multiByteLength(text, at);
    if (covered == 0) {
        covered = 1;
        std::snprintf(buffer, sizeof buffer, "\\x%02X", c);
        return buffer;
    }
    if (c == 0xC2) {
        const unsigned char next = static_cast<unsigned char>(text[at + 1]);
        if (next <= 0x9F) {   // C1 controls, NEL among them
            std::snprintf(buffer, sizeof buffer, "\\u%04X", next);
            return buffer;
        }
    }
    if (c == 0xE2 && static_cast<unsigned char>(text[at + 1]) == 0x80) {
        const unsigned char last = static_cast<unsigned char>(text[at + 2]);
        if (last == 0xA8 || last == 0xA9) {   // line and paragraph separators
            return last == 0xA8 ? "\\u2028" : "\\u2029";
        }
    }
    return {};
}

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

} // namespace

std::string bounded(std::string_view text, size_t maxBytes) {
    // The common case, a short plain line, is returned unchanged after one scan.
    bool plain = text.size() <= maxBytes;
    char buffer[8];
    size_t covered = 0;
    for (size_t i = 0; plain && i < text.size(); i += covered) plain = escapeAt(text, i, covered, buffer).empty();
    if (plain) return std::string(text);

    // Escaped, up to the limit; only as much of a huge text is read as the limit needs.
    const size_t keep = maxBytes > kNoteRoom ? maxBytes - kNoteRoom : 0;
    std::string out;
    out.reserve(std::min(text.size(), maxBytes) + 16);
    size_t i = 0;
    while (i < text.size()) {
        const std::string_view escape = escapeAt(text, i, covered, buffer);
        const size_t adds = escape.empty() ? covered : escape.size();
        if (out.size() + adds > maxBytes) break;
        if (escape.empty()) out.append(text.substr(i, covered));
        else out.append(escape);
        i += covered;
    }
    if (i == text.size()) return out;   // only escaped, and it fits

    // Cut: back to the limit that leaves room for the note, at a character boundary.
    if (out.size() > keep) out.resize(keep);
    size_t back = 0;
    while (!out.empty() && back < 3 && isContinuationByte(out.back())) {
        out.pop_back();
        ++back;
    }
    if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();   // a lead byte left alone
    out += "... (cut from " + std::to_string(text.size()) + " bytes)";
    return out;
}

} // namespace quorvel::logtext
