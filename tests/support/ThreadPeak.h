#pragma once
// The threads of the calling process, counted from /proc/self/task, and a sampler that keeps
// the most seen. Header-only, so that the benchmarks can use it too.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

namespace quorvel::testing {

inline int processThreads() {
    std::error_code error;
    int count = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        ++count;
    return count;
}

/// A local cpp-httplib server starts its pool of threads after it reports itself running: once
/// it has answered a request, all of them exist (count them before a measurement starts).
inline bool answersRequests(const std::string& host, int port) {
    httplib::Client client(host, port);
    client.set_connection_timeout(10);
    client.set_read_timeout(10);
    return static_cast<bool>(client.Get("/threads-started"));
}

/// Counts the process's threads every `interval` while it lives (its own thread included) and
/// keeps the most seen.
class ThreadPeak {
public:
    explicit ThreadPeak(std::chrono::milliseconds interval = std::chrono::milliseconds(2))
        : sampler_([this, interval] {
              while (!stop_.load()) {
                  peak_.store(std::max(peak_.load(), processThreads()));
                  std::this_thread::sleep_for(interval);
              }
          }) {}
    ~ThreadPeak() { stop(); }
    ThreadPeak(const ThreadPeak&) = delete;
    ThreadPeak& operator=(const ThreadPeak&) = delete;

    /// Stops sampling; returns the most threads seen.
    int stop() {
        stop_ = true;
        if (sampler_.joinable()) sampler_.join();
        return peak_.load();
    }
    int peak() const { return peak_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> peak_{0};
    std::thread sampler_;
};

} // namespace quorvel::testing
