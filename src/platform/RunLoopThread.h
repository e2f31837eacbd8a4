#pragma once
// A thread with its own run loop: posted work and timers run on it in order. While nothing
// is due it sleeps. Timers follow the shared Clock, so a manual clock drives them in tests.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <deque>

namespace quorvel {

class Clock;

/// Handle of a scheduled timer. Invalidation is safe from any thread and stops every
/// later firing; a firing already running finishes.
class Timer {
public:
    void invalidate() { valid_.store(false); }
    bool isValid() const { return valid_.load(); }
    double interval() const { return interval_; }
    bool repeats() const { return repeats_; }

private:
    friend class RunLoopThread;
    Timer(double interval, bool repeats) : interval_(interval), repeats_(repeats) {}
    std::atomic<bool> valid_{true};
    const double interval_;
    const bool repeats_;
};

class RunLoopThread : public std::enable_shared_from_this<RunLoopThread> {
public:
    static std::shared_ptr<RunLoopThread> create(std::string name, std::shared_ptr<Clock> clock = nullptr);
    /// The process-wide run loop used for delayed queue work.
    static std::shared_ptr<RunLoopThread> shared();
    ~RunLoopThread();

    void post(std::function<void()> task);
    /// Runs the task on the run loop and waits for it (inline when already there).
    void postAndWait(const std::function<void()>& task);
    /// A one-shot or repeating timer; the action runs on this thread. Intervals below
    /// zero count as zero. The handle is returned even when the loop has stopped.
    std::shared_ptr<Timer> scheduleTimer(double seconds, bool repeats, std::function<void()> action);

    bool isCurrent() const;
    bool isRunning() const { return !state_->stopped.load(); }
    const std::string& name() const { return name_; }
    /// Stops the loop and joins its thread (detaches when called on the loop itself).
    /// Pending work and timers are dropped.
    void stop();

private:
    struct Scheduled {
        std::shared_ptr<Timer> timer;
        std::function<void()> action;
    };
    // The loop's state lives apart from the handle so that the handle may be released
    // on the loop's own thread: the thread keeps the state until it has left the loop.
    struct State {
        std::shared_ptr<Clock> clock;
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<std::function<void()>> tasks;
        std::multimap<double, Scheduled> timers;
        std::atomic<bool> stopped{false};
        std::thread::id threadId;
    };

    RunLoopThread(std::string name, std::shared_ptr<Clock> clock);
    void start();
    static void run(const std::shared_ptr<State>& state);

    const std::string name_;
    std::shared_ptr<State> state_;
    std::shared_ptr<void> clockListener_;
    std::thread thread_;
};

} // namespace quorvel
