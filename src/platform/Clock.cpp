/*
 * Holds the swappable process-wide clock and its two kinds. shared and setShared read and replace
 * one heap slot under a mutex and hand out shared_ptr copies, so a caller keeps its clock after a
 * test swaps it. ManualClock guards both values with its own lock and, after a change of the wall
 * time, calls the listeners still alive outside that lock.
 */
#include "platform/Clock.h"

#include <chrono>
#include <ctime>
#include <fstream>
#include <time.h>

namespace quorvel {

namespace {
// Never destroyed: pool threads may still read the clock while static destructors run.
std::mutex& sharedMutex() {
    static auto* m = new std::mutex();
    return *m;
}
std::shared_ptr<Clock>& sharedSlot() {
    static auto* clock = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
    return *clock;
}
} // namespace

std::shared_ptr<Clock> Clock::shared() {
    std::lock_guard<std::mutex> lock(sharedMutex());
    return sharedSlot();
}

void Clock::setShared(std::shared_ptr<Clock> clock) {
    std::lock_guard<std::mutex> lock(sharedMutex());
    // A null clock puts back a system clock, so shared never returns null.
    sharedSlot() = clock ? std::move(clock) : std::make_shared<SystemClock>();
}

double SystemClock::nowSeconds() const {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

double SystemClock::uptimeSeconds() const {
    // The boot-time clock keeps counting while the device sleeps, as the device uptime does.
    struct timespec now {};
    // A failed call or a negative second count gives -1, the unknown value.
    if (clock_gettime(CLOCK_BOOTTIME, &now) != 0 || now.tv_sec < 0) return -1;
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

ManualClock::ManualClock(double startSeconds, double uptime) : now_(startSeconds), uptime_(uptime) {}

double ManualClock::nowSeconds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
}

double ManualClock::uptimeSeconds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return uptime_;
}

void ManualClock::advance(double seconds) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        now_ += seconds;
        // Unknown uptime stays -1; otherwise advance(5) from the defaults gives 1700000005 and
        // 1005.
        if (uptime_ >= 0) uptime_ += seconds;
    }
    notifyListeners();
}

void ManualClock::set(double nowSeconds) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        now_ = nowSeconds;
    }
    notifyListeners();
}

void ManualClock::setUptime(double uptime) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the uptime changes here, and no listener is told.
    uptime_ = uptime;
}

std::shared_ptr<void> ManualClock::addListener(Listener listener) {
    auto holder = std::make_shared<Listener>(std::move(listener));
    std::lock_guard<std::mutex> lock(mutex_);
    listeners_.push_back(holder);
    // The list keeps only a weak reference, so the listener lives as long as the caller holds this
    // pointer.
    return holder;
}

void ManualClock::notifyListeners() {
    std::vector<std::shared_ptr<Listener>> live;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::weak_ptr<Listener>> kept;
        for (auto& weak : listeners_) {
            if (auto strong = weak.lock()) {
                live.push_back(strong);
                kept.push_back(weak);
            }
        }
        listeners_.swap(kept);
    }
    for (auto& listener : live) (*listener)();
}

} // namespace quorvel
