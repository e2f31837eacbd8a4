#pragma once
// The two servers the demo runs inside its own process on 127.0.0.1: the configuration
// server, which answers every configuration request with one document, and the collector,
// which records every ping it receives. Both listen on ephemeral ports in their own threads.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestro_demo {

/// Seconds since the demo started (steady clock), for every time the demo shows.
double secondsSinceStart();

/// Waits up to `limit` seconds for `done`, checking every 50 ms.
template <typename Predicate>
bool waitFor(double limit, Predicate done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

/// One request that reached the collector.
struct ReceivedPing {
    double at = 0;            // seconds since the demo started
    std::string method;
    std::string path;
    std::multimap<std::string, std::string> params;   // decoded query (GET) or form body (POST)
    std::string normalized;   // the ping without the values that change at every sending
    size_t bytes = 0;         // request target plus body
    int status = 200;
    std::string refusal;      // why the collector refused it, empty when accepted
    bool duplicate = false;   // accepted before
    bool whileOffline = false;

    std::string param(const std::string& name) const;
};

class ConfigServer {
public:
    using RequestObserver = std::function<void(double at, const std::string& target)>;

    /// Serves `document` for every "/conf/..." request.
    explicit ConfigServer(std::string document, RequestObserver observer);
    ~ConfigServer();
    /// Port, or -1 when no port could be had.
    int start();
    void stop();
    int requests() const { return requests_.load(); }

private:
    httplib::Server server_;
    std::thread thread_;
    std::string document_;
    RequestObserver observer_;
    std::atomic<int> requests_{0};
};

class Collector {
public:
    using PingObserver = std::function<void(const ReceivedPing&)>;

    explicit Collector(PingObserver observer);
    ~Collector();
    int start();
    void stop();

    /// While set, every accepted ping is marked as received during the offline phase.
    void setOfflinePhase(bool offline) { offline_.store(offline); }
    std::vector<ReceivedPing> pings() const;

    /// A ping that the collector would refuse, and why; empty when it is well formed.
    static std::string refusalReason(const std::string& rawRequest);

private:
    void handle(const httplib::Request& request, httplib::Response& response);

    httplib::Server server_;
    std::thread thread_;
    PingObserver observer_;
    std::atomic<bool> offline_{false};
    mutable std::mutex mutex_;
    std::vector<ReceivedPing> pings_;
    std::map<std::string, int> accepted_;   // normalized ping -> times accepted
};

/// Parameters that change at every sending of one stored ping: the random value, the
/// time since the ping was made and the send time.
bool isSendTimeParameter(const std::string& name);

} // namespace kestro_demo
