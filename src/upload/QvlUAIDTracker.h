#pragma once
// The user-session identifier (UAID) of one engine, kept in the global "zub_usersessionid"
// that processors copy into their pings, and the decision when to announce it with a pair of
// identifier pings (EMM and session): after the first configuration, when the device
// identifier changes, once when it outlives its lifetime during a running session, and when a
// new viewing session starts after that.
//
// Threads: the handlers come from the engine's queues and from processor queues; each runs
// under the tracker's own lock from start to end. The tracker calls the engine (device-id
// refresh) under that lock, so the engine never calls a handler while it holds its own lock.
// Virtual, so tests can watch the calls.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace quorvel {

class QvlWorkerContext;

class QvlUAIDTracker {
public:
    /// The identifier's lifetime unless the configuration says otherwise ("zub_uaidrefreshtime").
    static constexpr int64_t kDefaultRefreshInterval = 86400;

    /// initWithWorker:. Null without a worker.
    static std::shared_ptr<QvlUAIDTracker> create(const std::shared_ptr<QvlWorkerContext>& worker);
    virtual ~QvlUAIDTracker() = default;
    QvlUAIDTracker(const QvlUAIDTracker&) = delete;
    QvlUAIDTracker& operator=(const QvlUAIDTracker&) = delete;

    /// A configuration was obtained: its lifetime, and the first pair of pings.
    virtual void handleConfigResponse();
    /// The global "zub_quid" changed: a new identifier and its pair.
    virtual void handleQUIDChanges();
    /// A device-id refresh while a session may be running: an identifier past its lifetime is
    /// announced once more.
    virtual void handleExistingSessionProgress();
    /// A processor started a new viewing session: an identifier past its lifetime is replaced.
    virtual void handleNewViewingSession();

    std::shared_ptr<QvlWorkerContext> worker() const { return worker_.lock(); }
    bool UAIDexpired() const;
    double UAIDcreationTimestamp() const;
    int64_t UAIDrefreshInterval() const;
    bool initialRequestSent() const;

protected:
    /// Makes the first identifier (into the worker's globals, when it has them).
    explicit QvlUAIDTracker(std::weak_ptr<QvlWorkerContext> worker);
    /// Builds and stores the EMM and the session ping of the current identifier.
    virtual void sendPings();

private:
    // Called with mutex_ held.
    bool isExpiredLocked() const;
    void renewIdentifierLocked();
    std::string identifier() const;
    void log(const std::string& message) const;

    const std::weak_ptr<QvlWorkerContext> worker_;
    mutable std::mutex mutex_;
    bool UAIDexpired_ = false;
    double UAIDcreationTimestamp_ = 0;
    int64_t UAIDrefreshInterval_ = kDefaultRefreshInterval;
    bool initialRequestSent_ = false;
};

} // namespace quorvel
