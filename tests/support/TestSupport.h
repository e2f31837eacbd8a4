#pragma once
// Shared test fixtures: a fresh data root per test, a manual clock, waiting helpers.
#include "platform/Clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace quorvel::testing {

/// Creates an empty temporary directory and points the platform's data root at it.
/// Restores the platform defaults (and the system clock) when destroyed.
class TempDataRoot {
public:
    TempDataRoot();
    ~TempDataRoot();
    const std::string& path() const { return path_; }
    std::string library() const { return path_ + "/Library"; }
    std::string documents() const { return path_ + "/Documents"; }

private:
    std::string path_;
};

/// Base fixture: a temporary data root for every test.
class KestroTest : public ::testing::Test {
protected:
    TempDataRoot dataRoot_;
};

/// Polls `condition` (real time) until it holds or `seconds` pass.
bool waitUntil(const std::function<bool()>& condition, double seconds = 5.0);

/// Real time between two moments, and since one, in seconds.
inline double secondsBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}
inline double secondsSince(std::chrono::steady_clock::time_point start) {
    return secondsBetween(start, std::chrono::steady_clock::now());
}

/// Waits for threads of the test to count `expected` (releases returned, say). On a hang the
/// threads cannot be joined: the test fails with what is known and the process leaves at once.
void waitForCountOrLeave(const std::atomic<int>& count, int expected, double seconds, const std::string& what);

/// The text with every "%XX" turned back into its byte (what a URL's query carries).
std::string percentDecoded(const std::string& text);

/// Installs a manual clock as the shared clock for the scope.
class ManualClockScope {
public:
    explicit ManualClockScope(double start = 1700000000.0);
    ~ManualClockScope();
    ManualClock& clock() { return *clock_; }
    std::shared_ptr<ManualClock> shared() { return clock_; }
    /// Waits for `condition`, moving the clock on by one second whenever a quarter of a second
    /// passes without it (at most `ticks` times): for what the library's timers bring about.
    bool waitUntilTicking(const std::function<bool()>& condition, int ticks = 60);

private:
    std::shared_ptr<ManualClock> clock_;
};

} // namespace quorvel::testing
