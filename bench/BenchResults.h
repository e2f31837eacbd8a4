#pragma once
// Turns the JSON output of a benchmark run into the side-by-side results table.
#include <string>

namespace quorvel::bench {

/// Reads Google Benchmark's JSON file `jsonPath` and writes the markdown table to
/// `markdownPath`. False when the JSON cannot be read or the file cannot be written.
bool writeResults(const std::string& jsonPath, const std::string& markdownPath);

} // namespace quorvel::bench
