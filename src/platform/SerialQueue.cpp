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
        if (!running_) {
            markDrainScheduledLocked();
            start = true;
        }
    }
    if (start) startDrain();
}

void SerialQueue::startDrain() {
    std::shared_ptr<const Runner> runner;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        runner = runner_;
    }
    // The drain holds the queue alive until the queue is empty again.
    auto drainTask = [self = shared_from_this()] { self->drain(); };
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

void SerialQueue::drain() {
    CurrentQueueScope scope(this);
    std::unique_lock<std::mutex> lock(mutex_);
    while (!tasks_.empty()) {
        Task task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        runGuarded(task);
        task = nullptr;  // release captures before the next task, outside the lock
        lock.lock();
    }
    running_ = false;
}

void SerialQueue::sync(const Task& task) {
    if (isCurrent()) {
        runGuarded(task);
        return;
    }
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!running_ && tasks_.empty() && !runner_) {
            // Idle queue: take it over and run on the caller's thread, as no other task
            // can start until we give it back.
            running_ = true;
            lock.unlock();
            {
                CurrentQueueScope scope(this);
                runGuarded(task);
            }
            lock.lock();
            if (tasks_.empty()) {
                running_ = false;
                return;
            }
            lock.unlock();
            startDrain();
            return;
        }
    }
    Semaphore done(0);
    async([&task, &done] {
        runGuarded(task);
        done.signal();
    });
    done.wait();
}

void SerialQueue::asyncAfter(double seconds, Task task) {
    std::weak_ptr<SerialQueue> weak = weak_from_this();
    RunLoopThread::shared()->scheduleTimer(seconds, false, [weak, task = std::move(task)]() mutable {
        if (auto queue = weak.lock()) queue->async(std::move(task));
    });
}

} // namespace quorvel
