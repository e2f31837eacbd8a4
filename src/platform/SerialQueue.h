#pragma once
// A FIFO queue that runs one task at a time on the shared executor. A tagged queue
// recognises a synchronous call made from one of its own tasks and runs it inline
// instead of waiting on itself.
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
    /// Runs the task on the queue and returns when it has run. Inline when the caller
    /// already runs on this (tagged) queue.
    void sync(const Task& task);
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
    SerialQueue(std::string label, bool tagged);
    /// Marks the queue running; the caller starts the drain with startDrain() once it has
    /// released the lock (a runner is foreign code).
    void markDrainScheduledLocked() { running_ = true; }
    void startDrain();
    void drain();

    const std::string label_;
    const bool tagged_;
    std::mutex mutex_;
    std::deque<Task> tasks_;
    bool running_ = false;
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
