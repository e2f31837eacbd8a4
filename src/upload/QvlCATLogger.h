#pragma once
// The event logger of one engine: records the public calls of its events owner and posts each
// one to the event-log endpoint built from the configuration's "zub_caturl" template. Events
// that arrive before the configuration wait (60 at most); a configuration without the template
// switches the logger off for good. Nothing is stored and nothing is retried. A record carries
// the device id only when the engine allows it both when the record is made and when it is
// posted.
//
// Sending blocks the logger's queue (up to 4 s an event, twice its time-out), so an endpoint that hangs would let
// accepted events pile up without end. They wait in a list bounded by count and by bytes
// instead (each event keeps the call's whole text, up to 1 MiB): when either is passed the
// oldest events go, the first drop of an outage is logged (level 3) and every drop is counted.
// Each logger's queue runs on the shared pool like any other queue, so a logger whose endpoint
// is slow holds back its own records only: no logger waits for another's endpoint. A post that
// waits on the network stops counting against the pool after a moment, so loggers posting to
// an endpoint that hangs hold no thread that pings, the configuration or replies need.
#include "quorvel/QuorvelPlatform.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorvel {

class QvlHttpClient;
class QvlWorkerContext;
class SerialQueue;

/// The object whose public calls the event logger records (the public instance itself, or
/// the event tracker that wraps it). No operations: identity only.
class QvlCATLoggerEventOwner {
public:
    virtual ~QvlCATLoggerEventOwner() = default;
};

class QvlCATLogger : public std::enable_shared_from_this<QvlCATLogger> {
public:
    static constexpr size_t kMaxQueuedEvents = 60;
    /// Accepted events waiting for the logger's queue, at most: some 45 minutes of a hanging
    /// endpoint at one event a second (one send of up to 4 s for every four events).
    static constexpr size_t kMaxWaitingEvents = 2000;
    /// What the waiting events may hold together, at most (see waitingBytes): room for 2,000
    /// ordinary records of up to 2 KB, or for the newest three or four calls of the largest
    /// size a call accepts (1 MiB).
    static constexpr size_t kMaxWaitingBytes = 4 * 1024 * 1024;
    static constexpr double kSendTimeout = 2.0;
    static constexpr const char* kQueueLabel = "com.quorvelkestro.catLoggerQueue";

    /// initWithWorker:andEventOwner:. Null when either is missing. Tests pass a small bound
    /// of waiting events to see it reached within a few sends.
    static std::shared_ptr<QvlCATLogger> create(const std::shared_ptr<QvlWorkerContext>& worker,
                                                const std::weak_ptr<QvlCATLoggerEventOwner>& eventOwner,
                                                size_t maxWaitingEvents = kMaxWaitingEvents);
    virtual ~QvlCATLogger();
    QvlCATLogger(const QvlCATLogger&) = delete;
    QvlCATLogger& operator=(const QvlCATLogger&) = delete;

    /// The only object whose events are accepted; none once switched off.
    std::shared_ptr<QvlCATLoggerEventOwner> eventOwner() const;
    /// Called when the configuration becomes ready, with the global "zub_caturl": a template
    /// enables sending, an empty one switches the logger off for good.
    virtual void setCatURLPattern(const std::string& pattern);
    std::string catURLPattern() const;
    /// logEvent:fromEventOwner:. Takes a dictionary of text from the registered owner only.
    virtual void logEventFromEventOwner(const Value& event, const std::shared_ptr<QvlCATLoggerEventOwner>& owner);

    /// True while a template is set.
    bool isEnabled() const;
    /// True once switched off.
    bool isDestroyed() const;
    /// Events waiting to be sent (read on the logger's queue; 0 once switched off).
    size_t pendingEventCount() const;
    /// Accepted events the logger's queue has not taken yet (read without waiting for it).
    size_t waitingEventCount() const;
    /// What those events hold: the bytes of their texts and keys, and a share for the
    /// bookkeeping of each value.
    size_t waitingBytes() const;
    /// Events dropped because too many were waiting, since creation.
    uint64_t droppedEventCount() const;
    size_t maxWaitingEvents() const { return maxWaitingEvents_; }
    /// Waits until the work queued on the logger's queue so far has run.
    void drain() const;

protected:
    QvlCATLogger(const std::shared_ptr<QvlWorkerContext>& worker, std::weak_ptr<QvlCATLoggerEventOwner> eventOwner,
                 size_t maxWaitingEvents = kMaxWaitingEvents);

private:
    /// The engine, read under the lock: destroy() clears it from the logger's own queue.
    std::shared_ptr<QvlWorkerContext> worker() const;
    /// As a record is made: "zub_useroptout" (empty text while the id is allowed, else
    /// "true"), and "zub_deviceid" and "zub_quid" (the engine's id while it is allowed and
    /// set, else empty text).
    Value capturedGlobalParameters(const QvlWorkerContext& worker) const;
    /// As a record is posted: the captured keys stay when the id is still allowed; otherwise
    /// the id is held back, and the record's data is cleared of it too (raw and hashed).
    void addUserFields(Value& message, const QvlWorkerContext& worker, const Value& globalVariables) const;
    /// Posts work to the logger's queue; refused with a log line once the queue is gone.
    void post(const char* method, void (QvlCATLogger::*step)(const Value&), Value argument);
    /// Adds an accepted event to the waiting list (dropping the oldest while it holds too many
    /// or too much) and makes sure a task on the logger's queue will take it.
    void enqueue(Value event);
    /// Under the lock: drops the oldest waiting event and counts it.
    void dropOldestWaiting();
    /// On the logger's queue: registers the events that were waiting when it started.
    void registerWaitingEvents(const Value&);
    void registerEvent(Value event);
    void applyCatURLPattern(const Value& pattern);
    void handlePendingEvents();
    void destroy();
    void log(unsigned level, const std::string& message) const;

    struct WaitingEvent {
        Value event;
        size_t bytes = 0;   // counted once, when it is accepted
    };

    const size_t maxWaitingEvents_;
    mutable std::mutex mutex_;   // guards the fields below
    std::weak_ptr<QvlWorkerContext> worker_;
    std::weak_ptr<QvlCATLoggerEventOwner> eventOwner_;
    std::shared_ptr<QvlHttpClient> httpClient_;
    std::shared_ptr<SerialQueue> catLoggerQueue_;
    std::string catURLPattern_;
    bool destroyed_ = false;
    std::deque<WaitingEvent> waiting_; // accepted, not yet taken by the logger's queue
    size_t waitingBytes_ = 0;          // the sum of their bytes
    size_t batchRemaining_ = 0;        // of those, how many the running task still takes
    bool takePosted_ = false;          // a task that takes them is queued, not yet started
    bool overflowLogged_ = false;      // this outage's drop is logged; cleared once caught up
    uint64_t droppedEvents_ = 0;

    std::vector<Value> eventsQueue_;   // only touched on the logger's queue
};

} // namespace quorvel
