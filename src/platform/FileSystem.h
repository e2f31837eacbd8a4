#pragma once
// Small file helpers: atomic replace, whole-file reads, directory creation, free space.
// What the library stores (pings, logs, settings, caches) is the user's: files it creates are
// readable by the user alone (0600), and so are the folders it creates (0700).
#include <cstddef>
#include <optional>
#include <string>

namespace quorvel::fs {

inline constexpr unsigned kPrivateFileMode = 0600;
inline constexpr unsigned kPrivateDirectoryMode = 0700;

/// Writes `data` to a temporary file beside `path` and renames it over `path`.
bool writeFileAtomically(const std::string& path, const std::string& data, unsigned mode = kPrivateFileMode);
std::optional<std::string> readFile(const std::string& path);

/// A whole-file read that stops at a size limit.
struct BoundedRead {
    std::optional<std::string> content;   // nullopt when missing, unreadable or too large
    bool tooLarge = false;                // the file holds more than the limit: nothing was kept
};
/// Reads the file unless it holds more than `maxBytes` (checked before reading, and again
/// while reading, for a file that grows or has no size, such as a device or a pipe).
BoundedRead readFileAtMost(const std::string& path, size_t maxBytes);
/// Creates the directory with its parents (those it creates with mode 0700); an existing
/// directory counts as success and keeps its mode.
bool createDirectories(const std::string& path);
/// Creates an empty file with mode 0600 unless something exists there already; false when
/// it neither exists nor can be made. For files that another library then opens.
bool createPrivateFileIfMissing(const std::string& path);
bool exists(const std::string& path);
bool removeFile(const std::string& path);
/// Free bytes on the volume holding `path`; nullopt when it cannot be read.
std::optional<unsigned long long> freeBytes(const std::string& path);

} // namespace quorvel::fs
