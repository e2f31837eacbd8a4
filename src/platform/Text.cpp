/*
 * Converts text between UTF-8 and UTF-16 and reads loosely written numbers and flags out of text,
 * without throwing. One decoder, decodeOne, walks UTF-8 for the length, conversion and validity
 * functions. It replaces each bad byte with U+FFFD so every walk moves forward. Substrings go
 * through a full UTF-16 copy of the text. The number, boolean and description helpers turn JSON
 * scalars into template text, and JSON text is checked for depth and embedded NUL before the
 * library parser sees it.
 */
#include "platform/Text.h"

#include "platform/JsonBounds.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <locale>

namespace quorvel::text {

namespace {

// Decodes one code point; on malformed input consumes one byte and yields U+FFFD.
char32_t decodeOne(std::string_view s, size_t& i, bool& ok) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    ok = true;
    if (b0 < 0x80) { ++i; return b0; }
    int extra = 0;
    char32_t cp = 0;
    // The lead byte's high bits give the sequence length: 110xxxxx starts two bytes, 1110xxxx
    // three and 11110xxx four, and cp keeps the lead byte's payload bits. A stray continuation
    // byte (10xxxxxx) or a byte from 0xF8 up is rejected here.
    if ((b0 & 0xE0) == 0xC0) { extra = 1; cp = b0 & 0x1F; }
    else if ((b0 & 0xF0) == 0xE0) { extra = 2; cp = b0 & 0x0F; }
    else if ((b0 & 0xF8) == 0xF0) { extra = 3; cp = b0 & 0x07; }
    else { ok = false; ++i; return 0xFFFD; }
    for (int k = 1; k <= extra; ++k) {
        // A sequence cut short by the end of the text, or broken by a byte that is not 10xxxxxx,
        // fails at its lead byte only, and the next call resumes at the following byte, so "\xC3A"
        // yields U+FFFD and then 'A'.
        if (i + k >= s.size()) { ok = false; ++i; return 0xFFFD; }
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) { ok = false; ++i; return 0xFFFD; }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Rejects encodings longer than needed (0xC0 0x80 decodes to cp 0, below 0x80), values past
    // U+10FFFF and UTF-16 surrogate values, which UTF-8 may not carry.
    const bool overlong = (extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { ok = false; ++i; return 0xFFFD; }
    i += static_cast<size_t>(extra) + 1;
    return cp;
}

// Writes the shortest form; callers in this file pass only scalar values or U+FFFD, so no range
// check is made here.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// ASCII letters only, whatever locale the host has set: std::tolower under a single-byte
// locale would change the bytes of UTF-8 text.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isSpaceOrNewline(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The number and boolean readers skip newlines, vertical tabs and form feeds as well, not only the
// blanks and tabs that isBlank accepts.
size_t skipLeadingBlanks(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && isSpaceOrNewline(s[i])) ++i;
    return i;
}

} // namespace

size_t utf16Length(std::string_view utf8) {
    size_t units = 0;
    size_t i = 0;
    bool ok;
    while (i < utf8.size()) {
        char32_t cp = decodeOne(utf8, i, ok);
        // Code points from U+10000 up need a surrogate pair and count as two units; the U+FFFD
        // given for a bad byte counts as one.
        units += cp >= 0x10000 ? 2 : 1;
    }
    return units;
}

std::u16string toUtf16(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    size_t i = 0;
    bool ok;
    while (i < utf8.size()) {
        char32_t cp = decodeOne(utf8, i, ok);
        // Example: U+1F600 minus 0x10000 is 0xF600; its top ten bits (0x3D) give 0xD83D and its
        // low ten bits (0x200) give 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::string fromUtf16(std::u16string_view utf16) {
    std::string out;
    out.reserve(utf16.size());
    for (size_t i = 0; i < utf16.size(); ++i) {
        char32_t u = utf16[i];
        // A high surrogate followed by a low one is combined back into one code point, and the
        // index then skips the low unit.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
            char32_t cp = 0x10000 + ((u - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
            appendUtf8(out, cp);
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            appendUtf8(out, 0xFFFD);
        } else {
            appendUtf8(out, u);
        }
    }
    return out;
}

std::string utf16Substring(std::string_view utf8, size_t start, size_t length) {
    std::u16string all = toUtf16(utf8);
    if (start >= all.size()) return {};
    // A length of npos, or any length past the text, clamps end to the text's end; comparing with
    // all.size() - start first keeps start + length from overflowing.
    size_t end = (length == std::u16string::npos || length > all.size() - start) ? all.size() : start + length;
    // Keep surrogate pairs whole: move the cut points off the middle of a pair.
    auto isLow = [&](size_t idx) { return idx < all.size() && all[idx] >= 0xDC00 && all[idx] <= 0xDFFF; };
    // A start on the low half of a pair drops the whole pair rather than splitting it: in "a😀b"
    // (units a, D83D, DE00, b), start 2 moves to 3 and the result is "b".
    if (start > 0 && isLow(start)) ++start;
    // Likewise, an end on the low half moves back before the high half, so start 0 and length 2 on
    // the same text give "a".
    if (end < all.size() && isLow(end)) --end;
    if (start >= end) return {};
    return fromUtf16(std::u16string_view(all).substr(start, end - start));
}

bool isValidUtf8(std::string_view bytes) {
    size_t i = 0;
    bool ok = true;
    while (i < bytes.size()) {
        decodeOne(bytes, i, ok);
        if (!ok) return false;
    }
    return true;
}

int64_t integerValue(std::string_view s) {
    size_t i = skipLeadingBlanks(s);
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    uint64_t magnitude = 0;
    bool overflow = false;
    // The negative limit is one larger because int64_t reaches -2^63 but only 2^63 - 1 on the
    // positive side.
    const uint64_t limit = negative ? static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1
                                    : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
        const unsigned digit = static_cast<unsigned>(s[i] - '0');
        if (!overflow) {
            // Tests whether magnitude * 10 + digit would exceed limit without computing it, so the
            // uint64_t never wraps. After overflow the remaining digits are still consumed but no
            // longer added.
            if (magnitude > (limit - digit) / 10) {
                overflow = true;
            } else {
                magnitude = magnitude * 10 + digit;
            }
        }
        ++i;
    }
    if (overflow) return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    // A magnitude of exactly 2^63 cannot be negated as an int64_t, so "-9223372036854775808"
    // returns the minimum directly. Text without digits, such as "abc" or "-", arrives here with
    // magnitude 0 and gives 0.
    if (negative) return magnitude == limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
    return static_cast<int64_t>(magnitude);
}

int32_t intValue(std::string_view s) {
    const int64_t v = integerValue(s);
    // Example: "5000000000" reads as 5e9 and is clamped to 2147483647.
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

double doubleValue(std::string_view s) {
    size_t i = skipLeadingBlanks(s);
    // Accept only a plain decimal number: sign, digits, fraction, exponent.
    size_t j = i;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    size_t digits = 0;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) { ++j; ++digits; }
    if (j < s.size() && s[j] == '.') {
        ++j;
        while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) { ++j; ++digits; }
    }
    // A number needs at least one digit before or after the point: ".5" and "5." are accepted,
    // while "." or "+" alone give 0. Words such as "inf" or "nan" and hex forms stop here too,
    // although strtod would take them.
    if (digits == 0) return 0.0;
    if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
        size_t k = j + 1;
        if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
        size_t expDigits = 0;
        while (k < s.size() && std::isdigit(static_cast<unsigned char>(s[k]))) { ++k; ++expDigits; }
        // An exponent counts only with digits after it: in "2e" or "2e+" the scan stops before the
        // e, so strtod sees "2".
        if (expDigits > 0) j = k;
    }
    // A string_view need not end in NUL, and the copy also limits strtod to the prefix the scan
    // approved.
    std::string number(s.substr(i, j - i));
    double v = std::strtod(number.c_str(), nullptr);
    if (std::isnan(v)) return 0.0;
    return v;
}

bool boolValue(std::string_view s) {
    size_t i = skipLeadingBlanks(s);
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    while (i < s.size() && s[i] == '0') ++i;
    if (i >= s.size()) return false;
    const char c = s[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

std::string numberText(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // Integral values below 1e18 fit in a long long (about 9.2e18 at most) and print without a
    // fraction or exponent: 1.0 gives "1", and -0.0 gives "0".
    if (value == std::floor(value) && std::fabs(value) < 1e18) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(value));
        return buf;
    }
    char buf[40];
    // Tries 15, 16 and then 17 significant digits and keeps the first that reads back as the same
    // double. 0.1 stops at 15 with "0.1", while 0.1 + 0.2 needs 17 ("0.30000000000000004"). %g
    // still switches to exponent form for very large or very small values.
    for (int precision = 15; precision <= 17; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*g", precision, value);
        if (std::strtod(buf, nullptr) == value) break;
    }
    return buf;
}

std::string describe(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::string: return value.get<std::string>();
        case nlohmann::json::value_t::boolean: return value.get<bool>() ? "1" : "0";
        case nlohmann::json::value_t::number_integer: return std::to_string(value.get<int64_t>());
        case nlohmann::json::value_t::number_unsigned: return std::to_string(value.get<uint64_t>());
        case nlohmann::json::value_t::number_float: return numberText(value.get<double>());
        case nlohmann::json::value_t::null: return "<null>";
        case nlohmann::json::value_t::discarded: return describeMissing();
        default: return dumpJson(value);
    }
}

std::string scalarText(const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null() || value.is_discarded() || value.is_object() || value.is_array()) return {};
    return describe(value);
}

std::string scalarText(const std::optional<nlohmann::json>& value) { return value ? scalarText(*value) : std::string(); }

nlohmann::json member(const nlohmann::json& dictionary, const std::string& key) {
    if (!dictionary.is_object()) return nullptr;
    auto it = dictionary.find(key);
    return it == dictionary.end() ? nlohmann::json(nullptr) : *it;
}

std::string toLowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lowerAscii(c);
    return out;
}

std::string toUpperAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = upperAscii(c);
    return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    }
    return true;
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equalsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

std::string_view trimBlanksView(std::string_view text) {
    size_t b = 0, e = text.size();
    while (b < e && isBlank(text[b])) ++b;
    while (e > b && isBlank(text[e - 1])) --e;
    return text.substr(b, e - b);
}

std::string trimBlanks(std::string_view text) { return std::string(trimBlanksView(text)); }

std::string trimWhitespaceAndNewlines(std::string_view text) {
    size_t b = 0, e = text.size();
    while (b < e && isSpaceOrNewline(text[b])) ++b;
    while (e > b && isSpaceOrNewline(text[e - 1])) --e;
    return std::string(text.substr(b, e - b));
}

std::string escapeRegex(std::string_view text) {
    static const std::string_view special = R"(\^$.|?*+()[]{})";
    std::string out;
    out.reserve(text.size() * 2);
    for (char c : text) {
        // Each special character gets a single backslash in front, so "a.b" becomes "a\.b"; the
        // reserve covers the case where every character is escaped.
        if (special.find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

std::string vformat(const char* format, va_list args, bool* ok) {
    // ok is cleared first, so every early return reports failure without setting it again.
    if (ok) *ok = false;
    if (!format) return {};
    // Measure on a copy: the list can be walked only once.
    va_list copy;
    va_copy(copy, args);
    // With a null buffer and size 0, vsnprintf only counts the characters, not including the final
    // NUL; a negative count means the C library refused the format.
    const int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (needed < 0) return {};
    std::string out;
    try {
        // Adds one byte for the NUL that vsnprintf always writes. A failed allocation, such as
        // bad_alloc or length_error for a huge count, ends in empty text.
        out.resize(static_cast<size_t>(needed) + 1);
    } catch (const std::exception&) {
        return {};
    }
    std::vsnprintf(out.data(), out.size(), format, args);
    // Drops the NUL so that size() equals the formatted length.
    out.resize(static_cast<size_t>(needed));
    if (ok) *ok = true;
    return out;
}

std::string format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string out = vformat(format, args);
    va_end(args);
    return out;
}

void prepareRegexCharacterTables() {
    // A function-local static is initialised once, and concurrent first callers wait for it, so
    // the table filling runs on one thread only.
    static const bool prepared = [] {
        const auto& ctype = std::use_facet<std::ctype<char>>(std::locale());
        // Narrowing every one of the 256 char values fills every entry of the facet's narrow
        // cache; widen is called once as well, so its first-use setup also happens here.
        for (int c = 0; c < 256; ++c) (void)ctype.narrow(static_cast<char>(c), '\0');
        (void)ctype.widen('a');
        return true;
    }();
    (void)prepared;
}

std::string dumpJson(const nlohmann::json& value, int indent) {
    // error_handler_t::replace writes U+FFFD for invalid UTF-8 in strings instead of throwing, and
    // false keeps non-ASCII characters unescaped.
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json parseJson(std::string_view text) {
    // Deeper text would parse, but every later copy, walk or dump of it recurses.
    if (!bounds::jsonTextWithinDepth(text)) return nlohmann::json(nlohmann::json::value_t::discarded);
    // The parser takes a NUL for the end of the text: what follows it would be ignored, and a
    // text that is no JSON read as one. JSON has no raw NUL anywhere.
    if (text.find('\0') != std::string_view::npos) return nlohmann::json(nlohmann::json::value_t::discarded);
    // With no callback and allow_exceptions false, a syntax error returns a discarded value
    // instead of throwing.
    return nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
}

} // namespace quorvel::text
