#include "platform/SerialQueue.h"

#include "platform/Executor.h"
#include "platform/RunLoopThread.h"
#include "platform/Semaphore.h"

namespace quorvel {

namespace {
thread_local SerialQueue* tCurrentQueue = nullptr;

void runGuarded(const SerialQueue::Task& task) {
    try {
        if (task) task();
    } catch (...) {
        // The safe wrappers catch and report; a raw task may not take the queue down.
    }
}
} // namespace

CurrentQueueScope::CurrentQueueScope(SerialQueue* queue) : previous_(tCurrentQueue) {
    tCurrentQueue = (queue && queue->isTagged()) ? queue : nullptr;
}
CurrentQueueScope::~CurrentQueueScope() { tCurrentQueue = previous_; }

std::shared_ptr<SerialQueue> SerialQueue::create(std::string label, bool tagged) {
    return std::shared_ptr<SerialQueue>(new SerialQueue(std::move(label), tagged));
}

SerialQueue::SerialQueue(std::string label, bool tagged) : label_(std::move(label)), tagged_(tagged) {}
SerialQueue::~SerialQueue() = default;

bool SerialQueue::isCurrent() const { return tagged_ && tCurrentQueue == this; }
SerialQueue* SerialQueue::currentTagged() { return tCurrentQueue; }

void SerialQueue::setRunner(Runner runner) {
    std::shared_ptr<const Runner> next = runner ? std::make_shared<const Runner>(std::move(runner)) : nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    runner_ = std::move(next);
}

void SerialQueue::async(Task task) {
    bool start = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back(std::move(task));
        if (state_ == State::Idle) {
            state_ = State::Scheduled;
            // A drain handed to the executor before a synchronous caller took the work over
            // is still on its way: it serves, and keeps the queue's place in the pool.
            start = pendingDrains_ == 0 || runner_;
            if (start) ++pendingDrains_;
        } else if (state_ == State::Scheduled && pendingDrains_ == 0 && !runner_) {
            // Only a drain left to another task's end is on its way: this task does not wait
            // for that task.
            ++pendingDrains_;
            start = true;
        }
    }
    if (start) startDrain();
}

void SerialQueue::asyncHandOff(Task task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ == State::Idle && !runner_ && pendingDrains_ == 0 && !handedOff_) {
            // Built only here: a busy queue (the common case under load) takes the plain path.
            std::function<void()> drain = [self = shared_from_this()] { self->drainHandedOff(); };
            if (Executor::runAfterCurrentTask(drain)) {
                tasks_.push_back(std::move(task));
                state_ = State::Scheduled;
                handedOff_ = true;
                return;
            }
        }
    }
    async(std::move(task));
}

void SerialQueue::drainHandedOff() {
    std::unique_lock<std::mutex> lock(mutex_);
    handedOff_ = false;
    // A synchronous caller or an ordinary drain may have run the work meanwhile.
    if (state_ == State::Scheduled) drainLocked(lock);
}

void SerialQueue::startDrain() {
    std::shared_ptr<const Runner> runner;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        runner = runner_;
    }
    // The drain holds the queue alive until it has run.
    auto drainTask = [self = shared_from_this()] { self->drainScheduled(); };
    if (runner) {
        try {
            (*runner)(drainTask);
            return;
        } catch (...) {
            // A runner that refuses may not lose the queued work: the executor takes it.
        }
    }
    Executor::submit(std::move(drainTask));
}

void SerialQueue::drainScheduled() {
    std::unique_lock<std::mutex> lock(mutex_);
    --pendingDrains_;
    if (state_ != State::Scheduled) return;  // a synchronous caller ran the work meanwhile
    drainLocked(lock);
}

void SerialQueue::drainLocked(std::unique_lock<std::mutex>& lock) {
    state_ = State::Running;
    {
        CurrentQueueScope scope(this);
        runQueuedLocked(lock, -1);
    }
    state_ = State::Idle;
}

void SerialQueue::runQueuedLocked(std::unique_lock<std::mutex>& lock, long count) {
    while (count != 0 && !tasks_.empty()) {
        Task task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        runGuarded(task);
        task = nullptr;  // release captures before the next task, outside the lock
        lock.lock();
        if (count > 0) --count;
    }
}

bool SerialQueue::releaseLocked() {
    if (tasks_.empty()) {
        state_ = State::Idle;
        return false;
    }
    state_ = State::Scheduled;
    if (pendingDrains_ > 0 && !runner_) return false;
    ++pendingDrains_;
    return true;
}

void SerialQueue::sync(const Task& task) {
    if (isCurrent()) {
        runGuarded(task);
        return;
    }
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!runner_ && state_ != State::Running) {
            // No thread drains the queue: take it over, run the tasks queued before ours and
            // ours on this thread (no other task of the queue can start meanwhile), then hand
            // back what came in the meantime.
            state_ = State::Running;
            {
                CurrentQueueScope scope(this);
                runQueuedLocked(lock, static_cast<long>(tasks_.size()));
                lock.unlock();
                runGuarded(task);
                lock.lock();
            }
            const bool start = releaseLocked();
            lock.unlock();
            if (start) startDrain();
            return;
        }
    }
    // A thread drains the queue now (or the host's loop will): wait for it to reach ours.
    Semaphore done(0);
    async([&task, &done] {
        runGuarded(task);
        done.signal();
    });
    done.wait();
}

bool SerialQueue::runAheadOfSoleTask(const std::function<Task()>& step) {
    if (!step) return false;
    std::unique_lock<std::mutex> lock(mutex_);
    if (runner_ || state_ != State::Scheduled || tasks_.size() != 1) return false;
    // As a synchronous caller does: the queue is this thread's until it is handed back, and a
    // drain that starts meanwhile leaves it alone.
    state_ = State::Running;
    Task next;
    {
        CurrentQueueScope scope(this);
        lock.unlock();
        try {
            next = step();
        } catch (...) {
            // The step reports its own failures; nothing may leave the queue taken.
        }
        lock.lock();
    }
    if (next) tasks_.push_front(std::move(next));
    const bool start = releaseLocked();
    lock.unlock();
    if (start) startDrain();
    return true;
}

void SerialQueue::asyncAfter(double seconds, Task task) {
    std::weak_ptr<SerialQueue> weak = weak_from_this();
    RunLoopThread::shared()->scheduleTimer(seconds, false, [weak, task = std::move(task)]() mutable {
        if (auto queue = weak.lock()) queue->async(std::move(task));
    });
}

} // namespace quorvel
