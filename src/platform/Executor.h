#pragma once
// A process-wide pool of worker threads that exist only while there is work. A task never
// waits for a free thread: when none is idle a new one starts, so a task that blocks (a
// synchronous hand-off, an HTTP request) cannot starve the others. Idle threads leave after
// a few seconds without work, so an idle library holds no busy thread.
#include <functional>

namespace quorvel {

class Executor {
public:
    static void submit(std::function<void()> task);
    /// Threads currently alive in the pool (for tests and benchmarks).
    static int liveThreads();
};

} // namespace quorvel
