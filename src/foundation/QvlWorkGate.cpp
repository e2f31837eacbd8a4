/*
 * Counts passes per gate under the gate's lock and records each granted pass in a thread-local
 * list, so waitUntilIdle can leave out the passes of the thread that waits. enter grants a pass
 * unless the gate is closed; the pass's reset or destructor calls leave, which lowers the count
 * and wakes waiters. close only refuses new passes and never waits, so a shutdown calls close and
 * then waitUntilIdle.
 */
#include "foundation/QvlWorkGate.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace quorvel {

namespace {

// The gates whose passes the calling thread holds (once per pass).
thread_local std::vector<const QvlWorkGate*> tHeld;

// Allocated once and never freed, so the lock is still usable while static destructors run.
std::mutex& observerMutex() {
    static auto* mutex = new std::mutex();
    return *mutex;
}
std::shared_ptr<const QvlWorkGate::Observer>& observerSlot() {
    static auto* slot = new std::shared_ptr<const QvlWorkGate::Observer>();
    return *slot;
}

void tellObserver(const QvlWorkGate* gate, const char* what, bool granted) {
    std::shared_ptr<const QvlWorkGate::Observer> observer;
    {
        std::lock_guard<std::mutex> lock(observerMutex());
        // The observer is copied under the lock and called outside it, so a callback may replace
        // the observer without deadlock.
        observer = observerSlot();
    }
    if (observer && *observer) (*observer)(gate, what ? what : "", granted);
}

} // namespace

QvlWorkGate::Pass::Pass(Pass&& other) noexcept : gate_(std::move(other.gate_)), granted_(other.granted_) {
    // A moved-from pass is no longer granted, so only one destructor calls leave.
    other.granted_ = false;
}

QvlWorkGate::Pass& QvlWorkGate::Pass::operator=(Pass&& other) noexcept {
    if (this != &other) {
        reset();
        gate_ = std::move(other.gate_);
        granted_ = other.granted_;
        other.granted_ = false;
    }
    return *this;
}

QvlWorkGate::Pass::~Pass() { reset(); }

void QvlWorkGate::Pass::reset() {
    if (gate_ && granted_) gate_->leave();
    gate_.reset();
    granted_ = false;
}

std::shared_ptr<QvlWorkGate> QvlWorkGate::create() { return std::shared_ptr<QvlWorkGate>(new QvlWorkGate()); }

QvlWorkGate::Pass QvlWorkGate::enter(const std::shared_ptr<QvlWorkGate>& gate, const char* what) {
    Pass pass;
    if (!gate) {
        pass.granted_ = true;
        return pass;
    }
    {
        std::lock_guard<std::mutex> lock(gate->mutex_);
        if (!gate->closed_) {
            ++gate->held_;
            pass.gate_ = gate;
            pass.granted_ = true;
        }
    }
    if (pass.granted_) tHeld.push_back(gate.get());
    tellObserver(gate.get(), what, pass.granted_);
    return pass;
}

bool QvlWorkGate::isClosed(const std::shared_ptr<QvlWorkGate>& gate) { return gate && gate->closed(); }

void QvlWorkGate::leave() {
    // Removes only the last matching entry, one per pass; a pass released on another thread finds
    // none there and only lowers the count.
    if (auto it = std::find(tHeld.rbegin(), tHeld.rend(), this); it != tHeld.rend()) tHeld.erase(std::next(it).base());
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --held_;
    }
    idle_.notify_all();
}

void QvlWorkGate::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
}

bool QvlWorkGate::closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

int QvlWorkGate::held() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
}

bool QvlWorkGate::waitUntilIdle(double seconds) {
    // For example, with one pass held here and one elsewhere, held_ is 2 and mine is 1, so the
    // wait ends when held_ falls to 1.
    const long mine = std::count(tHeld.begin(), tHeld.end(), this);
    std::unique_lock<std::mutex> lock(mutex_);
    return idle_.wait_for(lock, std::chrono::duration<double>(std::max(seconds, 0.0)),
                          [&] { return held_ - mine <= 0; });
}

void QvlWorkGate::setObserverForTesting(Observer observer) {
    auto next = observer ? std::make_shared<const Observer>(std::move(observer)) : nullptr;
    std::lock_guard<std::mutex> lock(observerMutex());
    observerSlot() = std::move(next);
}

} // namespace quorvel
