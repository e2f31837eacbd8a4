#pragma once
// Counts the flushes SQLite asks of the files it opens (xSync, which is fdatasync here), with
// the time they take, by putting a counting layer around the default VFS and making it the
// default for a scope. Benchmarks only: the library opens its files through whatever VFS is
// the default, so it runs unchanged.
#include <cstdint>

namespace quorvel::bench {

struct Flushes {
    uint64_t count = 0;     // xSync calls
    double seconds = 0;     // wall time inside them
};

class FlushCounterScope {
public:
    /// SQLite must be initialised already (the library's first store does it, with its own
    /// threading settings). Connections opened before the scope are not counted.
    FlushCounterScope();
    /// Restores the previous default; every connection opened inside must be closed by then.
    ~FlushCounterScope();
    FlushCounterScope(const FlushCounterScope&) = delete;
    FlushCounterScope& operator=(const FlushCounterScope&) = delete;

    bool installed() const { return installed_; }
    /// Totals since the scope began.
    Flushes flushes() const;

private:
    bool installed_ = false;
};

} // namespace quorvel::bench
