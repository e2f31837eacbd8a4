#pragma once
// A FIFO queue that runs one task at a time on the shared executor. A tagged queue
// recognises a synchronous call made from one of its own tasks and runs it inline
// instead of waiting on itself. A synchronous call onto a queue that no thread is draining
// (idle, or its drain still waits for a pool thread) runs the queue's work on the caller's
// thread, so that it never waits for a thread the executor's bound withholds.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace quorvel {

class SerialQueue : public std::enable_shared_from_this<SerialQueue> {
public:
    using Task = std::function<void()>;
    /// Runs a drain of the queue somewhere else than on the shared executor (the host's main
    /// loop). The drain must run exactly once.
    using Runner = std::function<void(Task drain)>;

    static std::shared_ptr<SerialQueue> create(std::string label, bool tagged = true);
    ~SerialQueue();

    void async(Task task);
    /// As async, for a task queued as the last step of the caller's own task: when the caller
    /// runs on a pool thread and this queue is idle, the queue is drained on the caller's
    /// thread when its task ends, instead of waking another thread for it. That drain only
    /// comes in addition: nothing waits for it (a synchronous caller takes the work over as
    /// for any drain not yet started, and a task anyone queues meanwhile hands out an
    /// ordinary drain).
    void asyncHandOff(Task task);
    /// Runs the task on the queue and returns when it has run: after the tasks queued before
    /// it and before those queued after. Inline when the caller already runs on this (tagged)
    /// queue; on the caller's thread, after running the tasks ahead of it, when no thread
    /// drains the queue at the moment.
    void sync(const Task& task);
    /// For a caller that waits, on a pool thread the pool could not replace, for the one task it
    /// queued here while that task's drain still waits for a thread: runs `step` on the
    /// caller's thread as this queue's work (no task of the queue starts meanwhile), puts the
    /// task `step` returns, if any, at the front of the queue, and hands the queue back. The
    /// queued task stays queued and runs later (the caller makes it find its work done).
    /// Returns false, having run nothing, when a thread drains the queue, a runner is set, or
    /// the queue holds anything but exactly one task (the serial order is never bent).
    bool runAheadOfSoleTask(const std::function<Task()>& step);
    /// Runs the task on the queue after the delay, measured on the shared clock.
    void asyncAfter(double seconds, Task task);

    const std::string& label() const { return label_; }
    bool isTagged() const { return tagged_; }
    /// True when the calling thread runs a task of this queue (tagged queues only).
    bool isCurrent() const;
    /// The tagged queue whose task the calling thread runs, or null.
    static SerialQueue* currentTagged();

    /// Hands the queue's work to `runner` from now on; null returns it to the shared
    /// executor. While a runner is set, sync never runs a task on the caller's thread.
    void setRunner(Runner runner);

private:
    enum class State {
        Idle,       // no task queued, nobody drains
        Scheduled,  // a drain was handed out and has not started
        Running,    // a thread runs the queue's tasks
    };
    SerialQueue(std::string label, bool tagged);
    /// Hands a drain to the runner or the executor; called without the lock (a runner is
    /// foreign code).
    void startDrain();
    /// A drain handed out earlier starts: it runs the queue unless a synchronous caller took
    /// the work over meanwhile.
    void drainScheduled();
    /// The drain asyncHandOff left to a pool thread's task end.
    void drainHandedOff();
    /// Runs the queued work on this thread; lock held, state Scheduled, on entry and exit.
    void drainLocked(std::unique_lock<std::mutex>& lock);
    /// Runs `count` queued tasks (all when negative) in order; lock held on entry and exit.
    void runQueuedLocked(std::unique_lock<std::mutex>& lock, long count);
    /// After a caller ran the queue's work: idle again, or a drain for what came meanwhile.
    /// Returns true when the caller must start that drain.
    bool releaseLocked();

    const std::string label_;
    const bool tagged_;
    std::mutex mutex_;
    std::deque<Task> tasks_;
    State state_ = State::Idle;
    int pendingDrains_ = 0;  // drains handed out and not yet started
    bool handedOff_ = false; // a drain waits for a pool thread's task to end (not counted above)
    std::shared_ptr<const Runner> runner_;
};

/// Marks the calling thread as running a task of `queue` for the scope's lifetime.
class CurrentQueueScope {
public:
    explicit CurrentQueueScope(SerialQueue* queue);
    ~CurrentQueueScope();
    CurrentQueueScope(const CurrentQueueScope&) = delete;
    CurrentQueueScope& operator=(const CurrentQueueScope&) = delete;

private:
    SerialQueue* previous_;
};

} // namespace quorvel
