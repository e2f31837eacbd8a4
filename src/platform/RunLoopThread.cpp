#include "platform/RunLoopThread.h"

#include "platform/Clock.h"
#include "platform/Semaphore.h"

#include <chrono>

namespace quorvel {

std::shared_ptr<RunLoopThread> RunLoopThread::create(std::string name, std::shared_ptr<Clock> clock) {
    auto loop = std::shared_ptr<RunLoopThread>(new RunLoopThread(std::move(name), std::move(clock)));
    loop->start();
    return loop;
}

std::shared_ptr<RunLoopThread> RunLoopThread::shared() {
    // Never destroyed: queues may schedule delayed work while static destructors run.
    static auto* loop = new std::shared_ptr<RunLoopThread>(create("com.quorvelkestro.sharedTimers"));
    return *loop;
}

RunLoopThread::RunLoopThread(std::string name, std::shared_ptr<Clock> clock)
    : name_(std::move(name)), state_(std::make_shared<State>()) {
    state_->clock = clock ? std::move(clock) : Clock::shared();
}

RunLoopThread::~RunLoopThread() { stop(); }

void RunLoopThread::start() {
    if (auto* manual = dynamic_cast<ManualClock*>(state_->clock.get())) {
        std::weak_ptr<State> weak = state_;
        clockListener_ = manual->addListener([weak] {
            if (auto state = weak.lock()) {
                std::lock_guard<std::mutex> lock(state->mutex);
                // As on the real clock, the loop sleeps until its first timer is due: a move
                // of the time that makes none due leaves it asleep. Posted tasks and new
                // timers wake it themselves.
                if (state->timers.empty() || state->timers.begin()->first > state->clock->nowSeconds()) return;
                state->cv.notify_all();
            }
        });
    }
    std::lock_guard<std::mutex> lock(state_->mutex);
    thread_ = std::thread([state = state_] { run(state); });
    state_->threadId = thread_.get_id();
}

bool RunLoopThread::isCurrent() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return std::this_thread::get_id() == state_->threadId;
}

void RunLoopThread::post(std::function<void()> task) {
    // The task may release the last handle of this loop before post() returns: touch only
    // the state, never `this`, once the task is queued.
    const std::shared_ptr<State> state = state_;
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->stopped.load()) return;
    state->tasks.push_back(std::move(task));
    state->cv.notify_all();
}

void RunLoopThread::postAndWait(const std::function<void()>& task) {
    if (isCurrent()) {
        try { task(); } catch (...) {}
        return;
    }
    auto done = std::make_shared<Semaphore>(0);
    {
        const std::shared_ptr<State> state = state_;
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->stopped.load()) return;
        state->tasks.push_back([&task, done] {
            try { task(); } catch (...) {}
            done->signal();
        });
        state->cv.notify_all();
    }
    done->wait();
}

std::shared_ptr<Timer> RunLoopThread::scheduleTimer(double seconds, bool repeats, std::function<void()> action) {
    if (!(seconds >= 0)) seconds = 0;
    auto timer = std::shared_ptr<Timer>(new Timer(seconds, repeats));
    const std::shared_ptr<State> state = state_;  // the action may release this loop's last handle
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->stopped.load()) {
        timer->invalidate();
        return timer;
    }
    state->timers.emplace(state->clock->nowSeconds() + seconds, Scheduled{timer, std::move(action)});
    state->cv.notify_all();
    return timer;
}

void RunLoopThread::run(const std::shared_ptr<State>& state) {
    std::unique_lock<std::mutex> lock(state->mutex);
    while (!state->stopped.load()) {
        if (!state->tasks.empty()) {
            auto task = std::move(state->tasks.front());
            state->tasks.pop_front();
            lock.unlock();
            try { task(); } catch (...) {}
            task = nullptr;
            lock.lock();
            continue;
        }
        // Drop invalidated timers so they neither fire nor keep their targets alive.
        for (auto it = state->timers.begin(); it != state->timers.end();) {
            it = it->second.timer->isValid() ? std::next(it) : state->timers.erase(it);
        }
        if (state->timers.empty()) {
            state->cv.wait(lock);
            continue;
        }
        auto first = state->timers.begin();
        const double due = first->first;
        const double current = state->clock->nowSeconds();
        if (due > current) {
            if (state->clock->isManual()) {
                state->cv.wait(lock);  // woken by the clock's listener on every advance
            } else {
                state->cv.wait_for(lock, std::chrono::duration<double>(due - current));
            }
            continue;
        }
        Scheduled scheduled = std::move(first->second);
        state->timers.erase(first);
        const auto& timer = scheduled.timer;
        if (timer->repeats()) {
            // Re-arm before firing so the action may invalidate its own timer.
            const double step = std::max(timer->interval(), 0.001);
            double next = due + step;
            if (next <= current) next = current + step;
            state->timers.emplace(next, Scheduled{timer, scheduled.action});
        }
        lock.unlock();
        if (timer->isValid()) {
            if (!timer->repeats()) timer->invalidate();
            try { scheduled.action(); } catch (...) {}
        }
        scheduled = Scheduled{};
        lock.lock();
    }
    auto tasks = std::move(state->tasks);
    auto timers = std::move(state->timers);
    lock.unlock();
    // Captured state is released outside the lock.
}

void RunLoopThread::stop() {
    std::deque<std::function<void()>> droppedTasks;
    std::multimap<double, Scheduled> droppedTimers;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stopped.store(true);
        droppedTasks.swap(state_->tasks);
        droppedTimers.swap(state_->timers);
    }
    state_->cv.notify_all();
    droppedTasks.clear();
    droppedTimers.clear();
    if (thread_.joinable()) {
        if (std::this_thread::get_id() == thread_.get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
}

} // namespace quorvel
