#pragma once
#include <condition_variable>
#include <mutex>

namespace quorvel {

/// A counting semaphore with an optional time limit on waiting (real time).
class Semaphore {
public:
    explicit Semaphore(long initial = 0) : count_(initial) {}
    void signal();
    void wait();
    /// Returns true when signalled, false when the time ran out.
    bool waitFor(double seconds);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    long count_;
};

/// Counts outstanding work; waiting returns once every `enter` has had its `leave`.
class DispatchGroup {
public:
    void enter();
    void leave();
    void wait();
    /// Returns true when the group emptied, false when the time ran out.
    bool waitFor(double seconds);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    long outstanding_ = 0;
};

} // namespace quorvel
