#pragma once
// The text semantics the library's behaviour was defined with, in one place: lengths and
// substrings in UTF-16 units, lenient integer / boolean / double reading of text, value
// descriptions, ASCII case handling and trimming. None of these throws.
#include <nlohmann/json.hpp>

#include <cstdarg>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::text {

/// Length in UTF-16 code units (invalid UTF-8 bytes count as one unit each).
size_t utf16Length(std::string_view utf8);
std::u16string toUtf16(std::string_view utf8);
/// UTF-8 of UTF-16 text; a lone surrogate becomes U+FFFD so the result is always valid UTF-8.
std::string fromUtf16(std::u16string_view utf16);
/// Substring by UTF-16 units, clamped to the text; never splits a surrogate pair.
std::string utf16Substring(std::string_view utf8, size_t start, size_t length = std::u16string::npos);
/// True when the bytes are well-formed UTF-8.
bool isValidUtf8(std::string_view bytes);

/// Integer reading: skip leading blanks, optional sign, leading digits, saturating;
/// anything else gives 0.
int64_t integerValue(std::string_view text);
/// The same, saturated to 32 bits.
int32_t intValue(std::string_view text);
/// Leading decimal number (with fraction and exponent) after blanks; junk gives 0.
double doubleValue(std::string_view text);
/// After blanks, sign and zeros: "Y", "y", "T", "t" or a digit 1-9 is true.
bool boolValue(std::string_view text);

/// Value as text: strings as they are, true "1", false "0", 1.0 "1", 2.5 "2.5",
/// null "<null>", objects and arrays as compact JSON. `describeMissing()` is "(null)".
std::string describe(const nlohmann::json& value);
inline const char* describeMissing() { return "(null)"; }
/// Number as text: integral values without a fraction, others with up to 17 digits.
std::string numberText(double value);

/// A scalar as template text: a text as it is, another scalar described; missing, null,
/// objects and arrays are empty text.
std::string scalarText(const nlohmann::json& value);
std::string scalarText(const std::optional<nlohmann::json>& value);
/// The entry of an object; null when the value is no object or has no such key.
nlohmann::json member(const nlohmann::json& dictionary, const std::string& key);

std::string toLowerAscii(std::string_view text);
std::string toUpperAscii(std::string_view text);
bool equalsIgnoreCase(std::string_view a, std::string_view b);
bool startsWith(std::string_view text, std::string_view prefix);
bool startsWithIgnoreCase(std::string_view text, std::string_view prefix);
/// Removes blanks and tabs at both ends.
std::string trimBlanks(std::string_view text);
/// The same, as a view into `text`.
std::string_view trimBlanksView(std::string_view text);
/// Removes every kind of white space and line ends at both ends.
std::string trimWhitespaceAndNewlines(std::string_view text);
/// Escapes every character that has a meaning in an ECMAScript regular expression.
std::string escapeRegex(std::string_view text);
/// printf-style text. A format that cannot be rendered (no format, a conversion the C library
/// refuses, a result too large to hold) gives empty text and, when `ok` is given, false there.
/// `args` is read as vprintf would: the caller starts and ends it.
std::string vformat(const char* format, va_list args, bool* ok = nullptr);
std::string format(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// Fills the standard library's lazily cached character table once, before any regular
/// expression is compiled: the cache is written without a lock on first use, so regular
/// expressions compiled on several queues at once would race on it.
void prepareRegexCharacterTables();
/// JSON text of a value that never throws (bad UTF-8 is replaced).
std::string dumpJson(const nlohmann::json& value, int indent = -1);
/// JSON value of a text; discarded (is_discarded()) on any parse error and for text nested
/// deeper than `bounds::kMaxJsonDepth`. Every JSON text the library reads goes through here.
nlohmann::json parseJson(std::string_view text);

} // namespace quorvel::text
