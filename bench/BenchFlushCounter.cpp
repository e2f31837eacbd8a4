/*
 * Wraps SQLite's default VFS in a layer that forwards every call to it, and counts and times each
 * xSync. The constructor copies the default VFS, swaps in the open, delete, access and full-path
 * functions, and registers the copy as the new default. Each file it opens keeps the wrapped VFS's
 * file right behind its own header, and its method table forwards to that inner file. The sync
 * counters are process-wide atomics, reset when a scope installs the layer and read by flushes();
 * the destructor puts the old default back.
 */
#include "BenchFlushCounter.h"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstring>

namespace quorvel::bench {
namespace {

// Atomic so that syncs from several threads add up without a lock; the totals cover every file the
// layer opens.
std::atomic<uint64_t> syncCalls{0};
std::atomic<uint64_t> syncNanos{0};
// Non-null from a successful constructor until the destructor, so it also marks a scope as
// installed.
sqlite3_vfs* base = nullptr;   // the default VFS the counting layer wraps
sqlite3_vfs counting;

// A file of the counting VFS: the wrapped VFS's file follows it in the same allocation.
struct CountingFile {
    sqlite3_file file;
    // Points just past this struct, into the extra bytes that counting.szOsFile reserves for the
    // wrapped VFS's file; set in xOpen.
    sqlite3_file* inner;
};

sqlite3_file* inner(sqlite3_file* f) { return reinterpret_cast<CountingFile*>(f)->inner; }

// Times only the wrapped call, so the count and the seconds cover the inner VFS's sync alone,
// whatever result code it returns.
int xSync(sqlite3_file* f, int flags) {
    const auto start = std::chrono::steady_clock::now();
    const int rc = inner(f)->pMethods->xSync(inner(f), flags);
    syncNanos += static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
    ++syncCalls;
    return rc;
}

// Everything else is passed through unchanged.
int xClose(sqlite3_file* f) { return inner(f)->pMethods->xClose(inner(f)); }
int xRead(sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return inner(f)->pMethods->xRead(inner(f), b, n, o); }
int xWrite(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) { return inner(f)->pMethods->xWrite(inner(f), b, n, o); }
int xTruncate(sqlite3_file* f, sqlite3_int64 s) { return inner(f)->pMethods->xTruncate(inner(f), s); }
int xFileSize(sqlite3_file* f, sqlite3_int64* s) { return inner(f)->pMethods->xFileSize(inner(f), s); }
int xLock(sqlite3_file* f, int l) { return inner(f)->pMethods->xLock(inner(f), l); }
int xUnlock(sqlite3_file* f, int l) { return inner(f)->pMethods->xUnlock(inner(f), l); }
int xCheckReservedLock(sqlite3_file* f, int* r) { return inner(f)->pMethods->xCheckReservedLock(inner(f), r); }
int xFileControl(sqlite3_file* f, int op, void* a) { return inner(f)->pMethods->xFileControl(inner(f), op, a); }
int xSectorSize(sqlite3_file* f) { return inner(f)->pMethods->xSectorSize(inner(f)); }
int xDeviceCharacteristics(sqlite3_file* f) { return inner(f)->pMethods->xDeviceCharacteristics(inner(f)); }
int xShmMap(sqlite3_file* f, int i, int s, int e, void volatile** p) { return inner(f)->pMethods->xShmMap(inner(f), i, s, e, p); }
int xShmLock(sqlite3_file* f, int o, int n, int fl) { return inner(f)->pMethods->xShmLock(inner(f), o, n, fl); }
void xShmBarrier(sqlite3_file* f) { inner(f)->pMethods->xShmBarrier(inner(f)); }
int xShmUnmap(sqlite3_file* f, int d) { return inner(f)->pMethods->xShmUnmap(inner(f), d); }
int xFetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return inner(f)->pMethods->xFetch(inner(f), o, n, p); }
int xUnfetch(sqlite3_file* f, sqlite3_int64 o, void* p) { return inner(f)->pMethods->xUnfetch(inner(f), o, p); }

// Version 3 so that SQLite also uses the shared-memory and fetch entries; each one forwards to the
// inner file's own table.
const sqlite3_io_methods countingMethods = {3,       xClose,    xRead,     xWrite,       xTruncate,
                                            xSync,   xFileSize, xLock,     xUnlock,      xCheckReservedLock,
                                            xFileControl, xSectorSize, xDeviceCharacteristics, xShmMap,
                                            xShmLock, xShmBarrier, xShmUnmap, xFetch,     xUnfetch};

int xOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    auto* counted = reinterpret_cast<CountingFile*>(file);
    counted->inner = reinterpret_cast<sqlite3_file*>(counted + 1);
    // The inner file starts zeroed so that its pMethods still reads null if the base open fails
    // before setting it.
    std::memset(counted->inner, 0, static_cast<size_t>(base->szOsFile));
    const int rc = base->xOpen(base, name, counted->inner, flags, outFlags);
    // SQLite calls xClose only on a file whose methods are set.
    counted->file.pMethods = counted->inner->pMethods ? &countingMethods : nullptr;
    return rc;
}
int xDelete(sqlite3_vfs*, const char* n, int s) { return base->xDelete(base, n, s); }
int xAccess(sqlite3_vfs*, const char* n, int f, int* r) { return base->xAccess(base, n, f, r); }
int xFullPathname(sqlite3_vfs*, const char* n, int o, char* b) { return base->xFullPathname(base, n, o, b); }

} // namespace

FlushCounterScope::FlushCounterScope() {
    if (base) return;   // one scope at a time
    sqlite3_vfs* current = sqlite3_vfs_find(nullptr);
    if (!current) return;
    base = current;
    // The remaining methods (randomness, time, sleep, dynamic loading) take the VFS only to
    // reach its own data, which the copy keeps.
    counting = *current;
    counting.zName = "kestro-bench-flush-counter";
    // Worked number: if the base file takes 100 bytes, each counted file takes
    // sizeof(CountingFile) + 100 bytes, so counted + 1 lands on the start of those 100.
    counting.szOsFile = static_cast<int>(sizeof(CountingFile)) + current->szOsFile;
    // The copy must not keep the base's list link; registration links it in itself.
    counting.pNext = nullptr;
    counting.xOpen = xOpen;
    counting.xDelete = xDelete;
    counting.xAccess = xAccess;
    counting.xFullPathname = xFullPathname;
    syncCalls = 0;
    syncNanos = 0;
    // The 1 makes the copy the default, so connections opened from here on go through it.
    installed_ = sqlite3_vfs_register(&counting, 1) == SQLITE_OK;
    // Clearing base lets a later scope try again.
    if (!installed_) base = nullptr;
}

FlushCounterScope::~FlushCounterScope() {
    if (!installed_) return;
    sqlite3_vfs_unregister(&counting);
    // Registering the base again with 1 makes it the default once more; the counting copy, now
    // unregistered, is no longer found.
    sqlite3_vfs_register(base, 1);
    base = nullptr;
}

Flushes FlushCounterScope::flushes() const {
    // Nanoseconds to seconds: 2,500,000,000 ns reads as 2.5 s.
    return Flushes{syncCalls.load(), static_cast<double>(syncNanos.load()) / 1e9};
}

} // namespace quorvel::bench
