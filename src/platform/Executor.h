#pragma once
// A process-wide pool of worker threads that exist only while there is work, with a fixed
// bound. At most kMaxRunningThreads threads run tasks at once; a task that finds them all busy
// waits in the pool's FIFO. A thread about to block in a wait the pool cannot see through
// (a semaphore, a network transfer) says so with a BlockingScope: while it is blocked the pool
// may start one more thread in its place, for at most kMaxCompensatingThreads such waits at a
// time. So the pool never holds more than kMaxRunningThreads + kMaxCompensatingThreads threads,
// however many instances the process has: with each instance's worker thread and the two
// shared threads (the timer loop, the network-change watcher) a process holds at most one
// thread per instance + 18. Work goes to the thread that went idle last, and idle threads
// leave after a few seconds without work, so an idle library holds no busy thread and a
// trickle of work keeps one thread, not a rotation of them.
//
// Nothing waits for a thread the bound withholds: a synchronous hand-off to a serial queue
// whose drain has not started runs that queue's work on the caller's thread (SerialQueue::sync),
// HTTP transfers run on the thread that waits for them, and the remaining waits on pool threads
// either wait for work running on another thread or end by themselves at a time limit.
#include <functional>

namespace quorvel {

class Executor {
public:
    /// Threads that run tasks at the same time.
    static constexpr int kMaxRunningThreads = 8;
    /// Extra threads the pool may start while that many of its threads are blocked.
    static constexpr int kMaxCompensatingThreads = 8;
    /// The most threads the pool ever holds.
    static constexpr int kMaxThreads = kMaxRunningThreads + kMaxCompensatingThreads;

    static void submit(std::function<void()> task);
    /// Threads currently alive in the pool (for tests and benchmarks).
    static int liveThreads();
    /// The most threads alive in the pool at once since the process started (benchmarks).
    static int peakThreads();
    /// Threads of the pool waiting for work (tests).
    static int idleThreads();
    /// True on a thread of the pool.
    static bool onPoolThread();
    /// On a pool thread that runs a task and is not in a blocking wait, with no task kept yet:
    /// keeps `task` to run on this same thread as soon as its current task ends, and returns
    /// true; no other thread is woken for it. Anywhere else returns false (and keeps nothing).
    /// A blocking wait that begins before the current task ends hands the kept task to the
    /// pool first, so a wait never waits for it. Meant for work that the current task queues
    /// as its last step, where a wake-up of another thread would only move it elsewhere.
    static bool runAfterCurrentTask(std::function<void()>& task);

    /// Marks the calling pool thread as blocked for the scope's lifetime, so that the pool may
    /// run other tasks in its place. Does nothing on a thread outside the pool.
    class BlockingScope {
    public:
        BlockingScope();
        ~BlockingScope();
        BlockingScope(const BlockingScope&) = delete;
        BlockingScope& operator=(const BlockingScope&) = delete;
        /// True when the pool started (or may start) a thread in place of this one; false on a
        /// thread outside the pool and when the compensating threads were all taken.
        bool compensated() const { return compensated_; }

    private:
        bool compensated_ = false;
    };
};

} // namespace quorvel
