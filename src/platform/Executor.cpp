#include "platform/Executor.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvel {

namespace {

constexpr auto kIdleLifetime = std::chrono::seconds(5);

thread_local bool tPoolThread = false;
thread_local int tBlockingDepth = 0;
// While a pool thread runs a task: the slot for the task it runs as soon as that one ends
// (runAfterCurrentTask). Null at any other time and on any other thread.
thread_local std::function<void()>* tAfterTask = nullptr;
// The outermost BlockingScope of the calling pool thread, while one is open.
thread_local Executor::BlockingScope* tOutermostScope = nullptr;

// An idle pool thread's own wake-up. Shared with a waker, which notifies it after releasing
// the pool's lock: the thread may have left by then, its wake-up may not.
struct IdleWaiter {
    std::condition_variable wake;
    bool handed = false;   // under the pool's lock: a waker moved the thread from idle to active
};

// Every pool thread is in exactly one of four counts: running tasks (`active`, which also
// holds a thread just woken or started for a task), blocked in a compensated wait
// (`compensated`), blocked in a wait marked long (`longWaits`), or waiting for work (`idle`). A
// thread is started only when none is idle and fewer than kMaxRunningThreads are active, so
// `live` never exceeds kMaxThreads + the long waits of that moment.
// Work goes to the thread that went idle last (the back of `idle`): at a steady trickle of work
// (a playhead a second) one thread takes it all, with its stack, its malloc arena and its
// caches still warm, and the threads it leaves idle reach their lifetime and leave. Woken
// oldest first, every idle thread took its turn and none ever left.
struct Pool {
    // So that going idle never allocates.
    Pool() { idle.reserve(Executor::kMaxThreads + Executor::kMaxLongWaitThreads); }
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
    int active = 0;
    int compensated = 0;
    int longWaits = 0;
    int peakLongWaits = 0;
    std::vector<std::shared_ptr<IdleWaiter>> idle;
    int live = 0;
    int peak = 0;
};

// Never destroyed: worker threads may still be leaving while static destructors run.
Pool& pool() {
    static Pool* instance = new Pool();
    return *instance;
}

void workerLoop(const std::shared_ptr<IdleWaiter>& self);

// What the caller must do, after releasing the lock, to put one more thread to work.
struct Engage {
    enum Kind { Nothing, WakeIdleThread, StartThread } kind = Nothing;
    std::shared_ptr<IdleWaiter> waiter;   // the idle thread to wake
};

// With the lock held: puts one more thread to work when a task waits and the bound allows it.
// The idle thread is only marked as handed here: the caller notifies it once the lock is
// released, so that it does not wake up only to wait for the lock its waker still holds.
Engage engageThreadLocked(Pool& p) {
    if (p.tasks.empty() || p.active >= Executor::kMaxRunningThreads) return {};
    ++p.active;
    if (!p.idle.empty()) {
        Engage wake{Engage::WakeIdleThread, std::move(p.idle.back())};
        p.idle.pop_back();
        wake.waiter->handed = true;
        return wake;
    }
    ++p.live;
    p.peak = std::max(p.peak, p.live);
    return {Engage::StartThread, nullptr};
}

void startThread();

// Without the lock. The waiter is kept alive by `what`, and an idle thread checks `handed`
// under the lock, so the notification can be neither lost nor sent to a destroyed waiter.
void engage(const Engage& what) {
    if (what.kind == Engage::WakeIdleThread) what.waiter->wake.notify_one();
    if (what.kind == Engage::StartThread) startThread();
}

void startThread() {
    try {
        auto self = std::make_shared<IdleWaiter>();
        std::thread([self] { workerLoop(self); }).detach();
    } catch (...) {
        // The tasks stay queued for the next thread the pool gets.
        Pool& p = pool();
        std::lock_guard<std::mutex> lock(p.mutex);
        --p.active;
        --p.live;
    }
}

void runCaught(std::function<void()>& task) {
    try {
        task();
    } catch (...) {
        // Tasks catch their own exceptions; nothing may end a pool thread.
    }
    task = nullptr;  // its captures go now, not when the next task takes the slot
}

// Runs a task, then on this same thread whatever it (and each task run so) kept for its end.
void runTaskAndWhatItLeft(std::function<void()>& task) {
    std::function<void()> after;
    tAfterTask = &after;
    runCaught(task);
    while (after) {
        std::function<void()> next = std::move(after);
        after = nullptr;
        runCaught(next);
    }
    tAfterTask = nullptr;
}

void workerLoop(const std::shared_ptr<IdleWaiter>& self) {
    tPoolThread = true;
    Pool& p = pool();
    std::unique_lock<std::mutex> lock(p.mutex);
    for (;;) {
        // This thread counts as active here; after a compensated wait more than the bound may
        // be, and the surplus goes idle instead of taking the next task.
        if (!p.tasks.empty() && p.active <= Executor::kMaxRunningThreads) {
            auto task = std::move(p.tasks.front());
            p.tasks.pop_front();
            lock.unlock();
            runTaskAndWhatItLeft(task);
            lock.lock();
            continue;
        }
        --p.active;
        self->handed = false;
        p.idle.push_back(self);
        if (!self->wake.wait_for(lock, kIdleLifetime, [&] { return self->handed; })) {
            // Never handed work: still in the idle list, which it leaves with the pool.
            p.idle.erase(std::find(p.idle.begin(), p.idle.end(), self));
            --p.live;
            return;
        }
        // The waker moved this thread from idle to active.
    }
}

} // namespace

void Executor::submit(std::function<void()> task) {
    Pool& p = pool();
    Engage what;
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        p.tasks.push_back(std::move(task));
        what = engageThreadLocked(p);
    }
    engage(what);
}

int Executor::liveThreads() {
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    return p.live;
}

int Executor::peakThreads() {
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    return p.peak;
}

int Executor::longWaits() {
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    return p.longWaits;
}

int Executor::peakLongWaits() {
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    return p.peakLongWaits;
}

int Executor::idleThreads() {
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    return static_cast<int>(p.idle.size());
}

bool Executor::onPoolThread() { return tPoolThread; }

bool Executor::runAfterCurrentTask(std::function<void()>& task) {
    if (!task || !tAfterTask || *tAfterTask || tBlockingDepth > 0) return false;
    *tAfterTask = std::move(task);
    task = nullptr;
    return true;
}

Executor::BlockingScope::BlockingScope() {
    if (!tPoolThread) return;
    // The wait may wait for the task kept for this one's end: the pool gets it now.
    if (tAfterTask && *tAfterTask) {
        std::function<void()> kept = std::move(*tAfterTask);
        *tAfterTask = nullptr;
        submit(std::move(kept));
    }
    if (tBlockingDepth++ > 0) return;
    outermost_ = true;
    tOutermostScope = this;
    Pool& p = pool();
    Engage what;
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        if (p.compensated >= kMaxCompensatingThreads) return;
        ++p.compensated;
        --p.active;
        compensated_ = true;
        what = engageThreadLocked(p);
    }
    engage(what);
}

Executor::BlockingScope::~BlockingScope() {
    if (!tPoolThread) return;
    --tBlockingDepth;
    if (!outermost_) return;
    tOutermostScope = nullptr;
    if (!compensated_ && !long_) return;
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    if (long_) {
        --p.longWaits;
    } else {
        --p.compensated;
    }
    ++p.active;
}

void Executor::BlockingScope::markLong() {
    if (!tPoolThread) return;
    // Only the outermost scope counts; an inner one marks it.
    BlockingScope* scope = outermost_ ? this : tOutermostScope;
    if (!scope || scope->long_) return;
    Pool& p = pool();
    Engage what;
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        if (p.longWaits >= kMaxLongWaitThreads) return;
        ++p.longWaits;
        p.peakLongWaits = std::max(p.peakLongWaits, p.longWaits);
        if (scope->compensated_) {
            // A thread runs in its place already: its compensating place is free for a wait
            // on other work (a synchronous call onto a busy queue, say).
            --p.compensated;
            scope->compensated_ = false;
        } else {
            --p.active;
            what = engageThreadLocked(p);
        }
        scope->long_ = true;
    }
    engage(what);
}

void Executor::BlockingScope::markCurrentLong() {
    if (tPoolThread && tOutermostScope) tOutermostScope->markLong();
}

} // namespace quorvel
