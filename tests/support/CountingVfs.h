#pragma once
// Counts the database files that SQLite opens in this process, so a test can show that a
// path of the library does not touch its ping store at all. Installed as the default VFS
// (a thin wrapper of the platform's one) before the first connection opens.
#include <cstdint>

namespace quorvel::testing {

class CountingVfs {
public:
    /// Installs the wrapper once per process; later calls do nothing.
    static void install();
    /// Main database files opened since the process started (journals not counted).
    static uint64_t databaseOpens();
};

} // namespace quorvel::testing
