#pragma once
// The one source of time for the library. Everything that reads the wall clock, the
// device uptime or waits for an interval goes through a Clock, so tests can drive time.
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace quorvel {

class Clock {
public:
    virtual ~Clock() = default;
    /// Seconds since 1970, with fraction.
    virtual double nowSeconds() const = 0;
    /// Seconds since the device started, sleep included (CLOCK_BOOTTIME); -1 when unknown.
    virtual double uptimeSeconds() const = 0;
    /// True for a clock that only moves when a test advances it.
    virtual bool isManual() const { return false; }

    double nowMilliseconds() const { return nowSeconds() * 1000.0; }

    /// The process-wide clock (the system clock unless a test replaced it).
    static std::shared_ptr<Clock> shared();
    static void setShared(std::shared_ptr<Clock> clock);
};

class SystemClock final : public Clock {
public:
    double nowSeconds() const override;
    double uptimeSeconds() const override;
};

/// A clock that moves only when told to. Timers waiting on it are woken on every advance.
class ManualClock final : public Clock {
public:
    explicit ManualClock(double startSeconds = 1700000000.0, double uptime = 1000.0);
    double nowSeconds() const override;
    double uptimeSeconds() const override;
    bool isManual() const override { return true; }

    void advance(double seconds);
    void set(double nowSeconds);
    void setUptime(double uptime);

    /// Called (outside the clock's lock) after every change of the time.
    using Listener = std::function<void()>;
    std::shared_ptr<void> addListener(Listener listener);

private:
    void notifyListeners();
    mutable std::mutex mutex_;
    double now_;
    double uptime_;
    std::vector<std::weak_ptr<Listener>> listeners_;
};

} // namespace quorvel
