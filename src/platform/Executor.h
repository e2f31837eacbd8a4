#pragma once
// A process-wide pool of worker threads that exist only while there is work, with a fixed
// bound. At most kMaxRunningThreads threads run tasks at once; a task that finds them all busy
// waits in the pool's FIFO. A thread about to block in a wait the pool cannot see through
// (a semaphore, a network transfer) says so with a BlockingScope: while it is blocked the pool
// may start one more thread in its place, for at most kMaxCompensatingThreads such waits at a
// time. So while no wait lasts long the pool holds at most kMaxThreads threads, however many
// instances the process has: with each instance's worker thread and the two shared threads
// (the timer loop, the network-change watcher) a process holds at most one thread per
// instance + 18. Work goes to the thread that went idle last, and idle threads leave after a
// few seconds without work, so an idle library holds no busy thread and a trickle of work
// keeps one thread, not a rotation of them.
//
// A wait for the network is different: a collector that accepts and never answers holds its
// transfers for their whole time-out, and a few dozen of them would hold every thread of the
// bound while every other instance's pings waited. A wait that has lasted kLongWaitSeconds
// and is known to wait for the network (a transfer, a caller waiting for a lookup's answer)
// says so (markLong): it then stops counting against the bound at all, and leaves its
// compensating place to other waits, up to kMaxLongWaitThreads such waits at a time. Fast
// answers never get there, so the bound above holds whenever the network answers; the pool
// holds at most kMaxThreads + the long waits of the moment's peak.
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
    /// The most threads the pool holds while no wait has been marked long.
    static constexpr int kMaxThreads = kMaxRunningThreads + kMaxCompensatingThreads;
    /// Waits on the network that may stop counting against the pool at once: generous, as each
    /// is a transfer or a lookup of some instance, and an instance waits for a few at most.
    static constexpr int kMaxLongWaitThreads = 256;
    /// How long a wait on the network lasts before it stops counting against the pool: far
    /// longer than a collector that answers takes, so that those waits never add threads.
    static constexpr double kLongWaitSeconds = 1.0;

    static void submit(std::function<void()> task);
    /// Threads currently alive in the pool (for tests and benchmarks).
    static int liveThreads();
    /// The most threads alive in the pool at once since the process started (benchmarks).
    static int peakThreads();
    /// Waits marked long at this moment, and the most at once since the process started: the
    /// pool never held more than kMaxThreads + peakLongWaits() threads.
    static int longWaits();
    static int peakLongWaits();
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
    /// run other tasks in its place. Does nothing on a thread outside the pool. Scopes nest:
    /// the outermost one counts.
    class BlockingScope {
    public:
        BlockingScope();
        ~BlockingScope();
        BlockingScope(const BlockingScope&) = delete;
        BlockingScope& operator=(const BlockingScope&) = delete;
        /// True when the pool started (or may start) a thread in place of this one; false on a
        /// thread outside the pool and when the compensating threads were all taken.
        bool compensated() const { return compensated_ || long_; }
        /// For a wait on the network that has lasted kLongWaitSeconds and goes on: the thread
        /// stops counting against the pool until the scope ends (see the class comment). Its
        /// compensating place goes to other waits; without one, the pool may now start a
        /// thread in its place. Does nothing when already marked, outside the pool, or when
        /// kMaxLongWaitThreads waits are marked.
        void markLong();
        /// markLong() on the calling thread's outermost scope, for code that waits inside a
        /// scope its caller opened. Does nothing without one.
        static void markCurrentLong();

    private:
        bool outermost_ = false;
        bool compensated_ = false;   // holds one of the kMaxCompensatingThreads places
        bool long_ = false;          // holds one of the kMaxLongWaitThreads places instead
    };
};

} // namespace quorvel
