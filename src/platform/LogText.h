#pragma once
// How any text becomes part of a log line: its control characters escaped, so that a value
// from a page, a host or a server can never start a line of its own, and its length bounded,
// so that one value can neither flood a log file past its cap nor be copied whole through the
// log queues. A text that needs neither comes back byte for byte.
#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::logtext {

/// Longest message a logger takes (escaped, with the note of a cut included).
inline constexpr size_t kMaxMessageBytes = 64 * 1024;
/// Longest single value from outside (an id, a name) within a message.
inline constexpr size_t kMaxValueBytes = 4 * 1024;
/// Longest line written to the console or a log file: a message and its prefix.
inline constexpr size_t kMaxLineBytes = kMaxMessageBytes + 2 * kMaxValueBytes;

/// `text` with line breaks and the other control characters (C0 but tab, DEL, C1, U+2028,
/// U+2029) written as escapes ("\n", "\r", "\x1B", "\u0085"), and so is each byte that is not
/// part of well-formed UTF-8 ("\x9B": a stray byte, an overlong form, an encoded surrogate, a
/// sequence cut short), then cut at a character boundary so that, with the note
/// "... (cut from <n> bytes)" naming the full size, it takes at most `maxBytes`. Bounding a
/// bounded text again changes nothing.
std::string bounded(std::string_view text, size_t maxBytes);

} // namespace quorvel::logtext
