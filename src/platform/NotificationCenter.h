#pragma once
// Process-wide notifications, delivered synchronously on the poster's thread. Observers are
// registered with a callback and removed when their token goes away; removing an observer
// waits for a callback of it that is running on another thread, so after the token is gone
// the callback never runs again. No lock is held while a callback runs.
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvel {

struct Notification {
    std::string name;
    const void* object = nullptr;   // the sender (identity only), may be null
    nlohmann::json userInfo;         // null when none
};

class NotificationCenter;

/// Keeps an observer registered for its lifetime.
class ObserverToken {
public:
    ObserverToken() = default;
    ~ObserverToken();
    ObserverToken(ObserverToken&& other) noexcept;
    ObserverToken& operator=(ObserverToken&& other) noexcept;
    ObserverToken(const ObserverToken&) = delete;
    ObserverToken& operator=(const ObserverToken&) = delete;
    void reset();
    explicit operator bool() const { return id_ != 0; }

private:
    friend class NotificationCenter;
    explicit ObserverToken(uint64_t id) : id_(id) {}
    uint64_t id_ = 0;
};

class NotificationCenter {
public:
    using Callback = std::function<void(const Notification&)>;

    static NotificationCenter& shared();

    /// Observes `name` from `sender` (any sender when null).
    [[nodiscard]] ObserverToken addObserver(const std::string& name, const void* sender, Callback callback);
    /// Calls every observer of `name` from `sender`; returns how many were called.
    size_t post(const std::string& name, const void* sender = nullptr, nlohmann::json userInfo = nullptr);
    void remove(uint64_t id);

private:
    struct Entry {
        uint64_t id;
        std::string name;
        const void* sender;
        std::shared_ptr<Callback> callback;
        int running = 0;                 // callbacks in flight
        std::vector<std::thread::id> runningOn;
        bool removed = false;
    };
    std::mutex mutex_;
    std::condition_variable idle_;
    std::vector<std::shared_ptr<Entry>> entries_;
    uint64_t nextId_ = 1;
};

} // namespace quorvel
