#pragma once
// Holds a queue or a thread until the test opens it: the task it posts waits there, so what
// runs behind it waits too. Bounded, so that a failing test still ends; opened at the latest
// when the gate goes. The waiting task shares the gate's state, which outlives the gate.
#include "platform/RunLoopThread.h"
#include "platform/SerialQueue.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace quorvel::testing {

class QueueGate {
public:
    explicit QueueGate(double boundSeconds = 60.0) : boundSeconds_(boundSeconds) {}
    ~QueueGate() { open(); }
    QueueGate(const QueueGate&) = delete;
    QueueGate& operator=(const QueueGate&) = delete;

    void hold(const std::shared_ptr<SerialQueue>& queue) {
        hold([&queue](std::function<void()> task) { queue->async(std::move(task)); });
    }
    void hold(const std::shared_ptr<RunLoopThread>& thread) {
        hold([&thread](std::function<void()> task) { thread->post(std::move(task)); });
    }
    /// Posts the holding task with `post` and returns once it runs.
    void hold(const std::function<void(std::function<void()>)>& post) {
        post([state = state_, bound = boundSeconds_] {
            std::unique_lock<std::mutex> lock(state->mutex);
            state->entered = true;
            state->changed.notify_all();
            state->changed.wait_for(lock, std::chrono::duration<double>(bound), [&state] { return state->open; });
        });
        std::unique_lock<std::mutex> lock(state_->mutex);
        state_->changed.wait(lock, [this] { return state_->entered; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->open = true;
        state_->changed.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool open = false;
    };
    const std::shared_ptr<State> state_ = std::make_shared<State>();
    const double boundSeconds_;
};

} // namespace quorvel::testing
