#pragma once
// Turns the JSON output of a benchmark run into the side-by-side results table.
#include <optional>
#include <string>
#include <vector>

namespace quorvel::bench {

/// The machine's 1-minute load average now (/proc/loadavg); NaN when unknown. The results
/// show it at the start and the end of the run, so a reader can see a busy machine.
double loadAverage();

/// Reads Google Benchmark's JSON file `jsonPath` and writes the markdown table to
/// `markdownPath`. False when the JSON cannot be read or the file cannot be written.
bool writeResults(const std::string& jsonPath, const std::string& markdownPath, double loadAtStart);

/// The benchmarks of the run that reported an error (could not set up or check their work),
/// as "name: message" lines; nullopt when the JSON cannot be read.
std::optional<std::vector<std::string>> failedBenchmarks(const std::string& jsonPath);

} // namespace quorvel::bench
