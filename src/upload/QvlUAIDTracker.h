#pragma once
// The user-session identifier of one engine and its EMM and session pings. The pings come
// later; until then every operation does nothing. Virtual, so tests can watch the calls.
#include <memory>

namespace quorvel {

class QvlWorkerContext;

class QvlUAIDTracker {
public:
    /// initWithWorker:. Null without a worker.
    static std::shared_ptr<QvlUAIDTracker> create(const std::shared_ptr<QvlWorkerContext>& worker);
    virtual ~QvlUAIDTracker() = default;

    /// A configuration was obtained.
    virtual void handleConfigResponse() {}
    /// The global "zub_quid" changed.
    virtual void handleQUIDChanges() {}
    /// A device-id refresh while a session may be running.
    virtual void handleExistingSessionProgress() {}
    /// A processor started a new viewing session.
    virtual void handleNewViewingSession() {}

    std::shared_ptr<QvlWorkerContext> worker() const { return worker_.lock(); }

protected:
    explicit QvlUAIDTracker(std::weak_ptr<QvlWorkerContext> worker) : worker_(std::move(worker)) {}

private:
    const std::weak_ptr<QvlWorkerContext> worker_;
};

} // namespace quorvel
