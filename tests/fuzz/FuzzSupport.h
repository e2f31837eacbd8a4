#pragma once
// Shared by the fuzz targets: a private data root for the process, log lines kept off the
// console, and the input as text.
#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvel::fuzzing {

/// Once per process: a fresh data root (in /dev/shm when there is one, else under the
/// temporary directory), no console output.
void prepareProcess();
/// The data root prepareProcess made.
const std::string& dataRoot();

inline std::string inputText(const uint8_t* data, size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

} // namespace quorvel::fuzzing
