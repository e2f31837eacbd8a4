#pragma once
// The pings a test collector received, each with the time it arrived. The server's threads
// record, the test reads: every member is thread-safe.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::testing {

class PingArrivals {
public:
    using Clock = std::chrono::steady_clock;
    struct Arrival {
        std::string ping;
        Clock::time_point at;
    };

    void record(std::string ping, Clock::time_point at) {
        std::lock_guard<std::mutex> lock(mutex_);
        arrivals_.push_back({std::move(ping), at});
    }
    /// In arrival order.
    std::vector<Arrival> all() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return arrivals_;
    }
    size_t count(const std::string& ping) const {
        size_t n = 0;
        for (const auto& arrival : all()) n += arrival.ping == ping;
        return n;
    }
    /// When `ping` first arrived at or after `since`, if it did.
    std::optional<Clock::time_point> firstAfter(const std::string& ping, Clock::time_point since) const {
        for (const auto& arrival : all())
            if (arrival.ping == ping && arrival.at >= since) return arrival.at;
        return std::nullopt;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Arrival> arrivals_;
};

} // namespace quorvel::testing
