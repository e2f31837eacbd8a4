#pragma once
// The calling process's resident memory and its peak, from /proc/self/status, for tests that
// show an input was not held whole: reset the peak, feed the input, compare the peak's growth
// with the input's size. Header-only.
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <string>

namespace quorvel::testing {

/// A "Vm...:  <n> kB" line of /proc/self/status in bytes; 0 when it cannot be read.
inline size_t processStatusBytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, field.size() + 1, field + ":") != 0) continue;
        return static_cast<size_t>(std::stoull(line.substr(field.size() + 1))) * 1024;
    }
    return 0;
}

inline size_t residentBytes() { return processStatusBytes("VmRSS"); }
inline size_t peakResidentBytes() { return processStatusBytes("VmHWM"); }

/// Starts the peak afresh at the current resident size (Linux 4.0 and later); false when the
/// kernel refuses, so that the peak still includes everything before.
inline bool resetPeakResident() {
    std::ofstream refs("/proc/self/clear_refs");
    refs << "5";
    refs.flush();
    return static_cast<bool>(refs);
}

/// Measures how far the peak rises above the resident size at its start.
class PeakGrowth {
public:
    PeakGrowth() {
        resetPeakResident();
        start_ = residentBytes();
    }
    size_t bytes() const {
        const size_t peak = peakResidentBytes();
        return peak > start_ ? peak - start_ : 0;
    }
    /// The growth in MiB with one decimal, for a test's recorded properties.
    std::string mebibytes() const {
        char text[32];
        std::snprintf(text, sizeof(text), "%.1f", static_cast<double>(bytes()) / kMiB);
        return text;
    }
    static constexpr size_t kMiB = 1024 * 1024;

private:
    size_t start_ = 0;
};

} // namespace quorvel::testing
