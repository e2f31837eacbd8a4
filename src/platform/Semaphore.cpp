#include "platform/Semaphore.h"

#include "platform/Executor.h"

#include <chrono>

namespace quorvel {

void Semaphore::signal() {
    // Notify under the lock: a waiter may destroy the semaphore as soon as it can return.
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    cv_.notify_one();
}

// Every wait here may wait for work that needs a pool thread: the pool is told, so that it
// may run that work in the waiting thread's place.

void Semaphore::wait() {
    Executor::BlockingScope blocked;
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return count_ > 0; });
    --count_;
}

bool Semaphore::waitFor(double seconds) {
    Executor::BlockingScope blocked;
    std::unique_lock<std::mutex> lock(mutex_);
    if (seconds < 0) seconds = 0;
    if (!cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return count_ > 0; })) return false;
    --count_;
    return true;
}

void DispatchGroup::enter() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++outstanding_;
}

void DispatchGroup::leave() {
    // Notify under the lock: a waiter may destroy the group as soon as it can return.
    std::lock_guard<std::mutex> lock(mutex_);
    if (outstanding_ > 0) --outstanding_;
    if (outstanding_ == 0) cv_.notify_all();
}

void DispatchGroup::wait() {
    Executor::BlockingScope blocked;
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return outstanding_ == 0; });
}

bool DispatchGroup::waitFor(double seconds) {
    Executor::BlockingScope blocked;
    std::unique_lock<std::mutex> lock(mutex_);
    if (seconds < 0) seconds = 0;
    return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return outstanding_ == 0; });
}

} // namespace quorvel
