#pragma once
// The event logger of one engine: records the public calls of its events owner and posts
// them to the configured event-log endpoint. Sending comes later; until then events are
// accepted and dropped.
#include "quorvel/QuorvelPlatform.h"

#include <memory>
#include <mutex>
#include <string>

namespace quorvel {

class QvlWorkerContext;

/// The object whose public calls the event logger records (the public instance itself, or
/// the event tracker that wraps it). No operations: identity only.
class QvlCATLoggerEventOwner {
public:
    virtual ~QvlCATLoggerEventOwner() = default;
};

class QvlCATLogger {
public:
    /// initWithWorker:andEventOwner:. Null when either is missing.
    static std::shared_ptr<QvlCATLogger> create(const std::shared_ptr<QvlWorkerContext>& worker,
                                                const std::weak_ptr<QvlCATLoggerEventOwner>& eventOwner);
    virtual ~QvlCATLogger() = default;

    /// The only object whose events are accepted.
    std::shared_ptr<QvlCATLoggerEventOwner> eventOwner() const;
    /// Called when the configuration becomes ready, with the global "zub_caturl".
    virtual void setCatURLPattern(const std::string& pattern);
    std::string catURLPattern() const;
    /// logEvent:fromEventOwner:.
    virtual void logEventFromEventOwner(const Value& event, const std::shared_ptr<QvlCATLoggerEventOwner>& owner) {}

protected:
    QvlCATLogger(std::weak_ptr<QvlWorkerContext> worker, std::weak_ptr<QvlCATLoggerEventOwner> eventOwner)
        : worker_(std::move(worker)), eventOwner_(std::move(eventOwner)) {}

private:
    const std::weak_ptr<QvlWorkerContext> worker_;
    const std::weak_ptr<QvlCATLoggerEventOwner> eventOwner_;
    mutable std::mutex mutex_;
    std::string catURLPattern_;
};

} // namespace quorvel
