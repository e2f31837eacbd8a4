#include "platform/Executor.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace quorvel {

namespace {

constexpr auto kIdleLifetime = std::chrono::seconds(5);

struct Pool {
    std::mutex mutex;
    std::condition_variable available;
    std::deque<std::function<void()>> tasks;
    int idle = 0;
    int live = 0;
};

// Never destroyed: worker threads may still be leaving while static destructors run.
Pool& pool() {
    static Pool* instance = new Pool();
    return *instance;
}

void workerLoop() {
    Pool& p = pool();
    std::unique_lock<std::mutex> lock(p.mutex);
    for (;;) {
        if (p.tasks.empty()) {
            ++p.idle;
            bool woken = p.available.wait_for(lock, kIdleLifetime, [&] { return !p.tasks.empty(); });
            --p.idle;
            if (!woken) {
                --p.live;
                return;
            }
        }
        auto task = std::move(p.tasks.front());
        p.tasks.pop_front();
        lock.unlock();
        try {
            task();
        } catch (...) {
            // Tasks catch their own exceptions; nothing may end a pool thread.
        }
        task = nullptr;
        lock.lock();
    }
}

} // namespace

void Executor::submit(std::function<void()> task) {
    Pool& p = pool();
    bool spawn = false;
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        p.tasks.push_back(std::move(task));
        // Start a thread when the idle ones cannot cover the waiting tasks.
        if (static_cast<int>(p.tasks.size()) > p.idle) {
            ++p.live;
            spawn = true;
        }
    }
    if (spawn) {
        try {
            std::thread(workerLoop).detach();
        } catch (...) {
            std::lock_guard<std::mutex> lock(p.mutex);
            --p.live;
        }
    }
    p.available.notify_one();
}

int Executor::liveThreads() {
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    return p.live;
}

} // namespace quorvel
