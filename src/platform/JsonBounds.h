#pragma once
// The bounds every value from outside the library is held to before it is walked, copied or
// parsed: a host's call, a server's document, a page's message or a file on disk. Nested
// values are walked recursively in many places (cleaning, copying, writing out), so nesting is
// limited where the value enters, and in one place, here. Nothing here recurses or throws.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::bounds {

/// The deepest nesting of objects and arrays accepted (a flat object is 1 level deep).
inline constexpr size_t kMaxJsonDepth = 128;
/// The most one public call accepts as its input: the bytes of its texts and keys, plus one
/// per value. Checked before the input is copied.
inline constexpr size_t kMaxInputBytes = 1024 * 1024;

// What arrives over HTTP is bounded while it arrives: a body past its limit is not read on.
/// The configuration document and each viewability script: a larger answer is refused as a
/// failed download (the transfer stops as soon as the limit is passed).
inline constexpr size_t kMaxConfigurationBytes = 4 * 1024 * 1024;
/// A lookup service's answer (TSV or station): a larger one is refused as a failed try.
inline constexpr size_t kMaxLookupAnswerBytes = 1024 * 1024;
/// What is kept of a collector's answer to a ping or an event: its status decides, and the
/// start of its body goes to a log line; the rest is counted and dropped as it arrives.
inline constexpr size_t kMaxKeptCollectorAnswerBytes = 4 * 1024;

// Files on disk are bounded before they are read: a larger file is damaged, and discarded.
/// A settings file: the keychain item or the user defaults. Writes that would pass it fail.
inline constexpr size_t kMaxSettingsFileBytes = 4 * 1024 * 1024;
/// A response-cache file: room for the archive of the largest document (whose text the
/// archive escapes). Entries whose archive would pass it are not kept.
inline constexpr size_t kMaxResponseCacheFileBytes = 2 * kMaxConfigurationBytes + 64 * 1024;

enum class Verdict {
    Within,
    TooDeep,
    TooLarge,
};

/// True when the JSON text nests no deeper than `maxDepth` (brackets inside strings do not
/// count). Stops reading as soon as the limit is passed.
bool jsonTextWithinDepth(std::string_view text, size_t maxDepth = kMaxJsonDepth);

/// Walks the value without recursion and stops as soon as a limit is passed.
Verdict check(const nlohmann::json& value, size_t maxDepth = kMaxJsonDepth, size_t maxBytes = kMaxInputBytes);

/// What `check` counts, with `perValueBytes` for each value (its key's bytes on top) in place
/// of one: about what a value holds in memory when `perValueBytes` is the bookkeeping of a
/// node. No depth or size limit: the whole value is walked, without recursion.
size_t footprint(const nlohmann::json& value, size_t perValueBytes);
inline bool withinDepth(const nlohmann::json& value, size_t maxDepth = kMaxJsonDepth) {
    return check(value, maxDepth, static_cast<size_t>(-1)) == Verdict::Within;
}

/// The same for one text, counted as `check` counts a text value, without copying it.
inline Verdict checkText(std::string_view text, size_t maxBytes = kMaxInputBytes) {
    return text.size() < maxBytes ? Verdict::Within : Verdict::TooLarge;
}

/// The reason of a refusal for a log line ("" for Within).
std::string describe(Verdict verdict);

} // namespace quorvel::bounds
