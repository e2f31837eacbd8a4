/*
 * Wraps the platform's default SQLite VFS in a copy whose open call counts main database files,
 * then registers that copy as the new default. install() must run before the connections it should
 * count are opened, and databaseOpens() reads a process-wide atomic tally.
 */
#include "CountingVfs.h"

#include <sqlite3.h>

#include <atomic>
#include <mutex>

namespace quorvel::testing {

namespace {

std::atomic<uint64_t> gDatabaseOpens{0};
sqlite3_vfs gCounting;
sqlite3_vfs* gPlatform = nullptr;

int countingOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    // Journals, write-ahead logs and temporary files carry other open flags, so they pass through
    // uncounted.
    if (flags & SQLITE_OPEN_MAIN_DB) ++gDatabaseOpens;
    return gPlatform->xOpen(gPlatform, name, file, flags, outFlags);
}

} // namespace

void CountingVfs::install() {
    static std::once_flag once;
    std::call_once(once, [] {
        sqlite3_initialize();
        gPlatform = sqlite3_vfs_find(nullptr);
        gCounting = *gPlatform;
        gCounting.zName = "kestro-counting";
        gCounting.pNext = nullptr;
        gCounting.xOpen = countingOpen;
        sqlite3_vfs_register(&gCounting, 1);
    });
}

uint64_t CountingVfs::databaseOpens() { return gDatabaseOpens.load(); }

} // namespace quorvel::testing
