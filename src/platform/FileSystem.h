#pragma once
// Small file helpers: atomic replace, whole-file reads, directory creation, free space.
#include <optional>
#include <string>

namespace quorvel::fs {

/// Writes `data` to a temporary file beside `path` and renames it over `path`.
bool writeFileAtomically(const std::string& path, const std::string& data, unsigned mode = 0644);
std::optional<std::string> readFile(const std::string& path);
/// Creates the directory with its parents; an existing directory counts as success.
bool createDirectories(const std::string& path);
bool exists(const std::string& path);
bool removeFile(const std::string& path);
/// Free bytes on the volume holding `path`; nullopt when it cannot be read.
std::optional<unsigned long long> freeBytes(const std::string& path);

} // namespace quorvel::fs
