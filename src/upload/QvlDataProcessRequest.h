#pragma once
// A lookup of one value at a lookup service (the TSV service for a raw ID3 text, the station
// service for an asset id). The request builds its URL from a configuration template, fetches
// JSON with up to six tries 35 s apart, and hands the final outcome to the caller's callback.
//
//   auto request = QvlTSVRequest::create();
//   request->setWorker(worker);
//   request->setContentMetadata(cms);
//   request->setRawID3(tag);
//   request->performRequestWithCallback([weakSelf](auto& request, auto& response, auto& error) {
//       // any thread: re-post to the caller's own queue before touching its state
//   });
//
// Delivery: the callback runs exactly once per request, with the answer (and no error) or
// with the final error: an immediate refusal (0, 1, 2, 3, 7), the last failure after six
// tries (4, 5, 6), or a cancel (8). It runs on the lookup queue, on the thread that posts
// "CancelDataProcessRequestNotification", or on the caller's thread when the request was
// canceled before it started, and possibly after `performRequestWithCallback` has returned:
// callers capture themselves weakly and change their state only from within the callback.
//
// Waiting: `performRequestWithCallback` blocks the caller until the first outcome of the
// lookup (a refusal, a failed try, the answer, a cancel) or for 30 s on the shared clock,
// whichever comes first; the waiting state belongs to the request.
#include "platform/NotificationCenter.h"
#include "quorvel/QuorvelPlatform.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorvel {

class Clock;
class QvlWorkerContext;
class QvlDataProcessRequestManager;
class Semaphore;
class SerialQueue;
class QvlHttpClient;

/// Posted by an engine (as object, through its QvlWorkerContext pointer) when a session ends
/// or shuts down: every lookup of that engine ends. Without an object it ends every lookup.
inline constexpr const char* kCancelDataProcessRequestNotification = "CancelDataProcessRequestNotification";
/// The domain of the lookup error codes.
inline constexpr const char* kDataProcessRequestErrorDomain = "KestroApplicationErrors";

/// The outcome code of a lookup step (no user info).
struct QvlDataProcessRequestError {
    std::string domain = kDataProcessRequestErrorDomain;
    int64_t code = 0;
    bool operator==(const QvlDataProcessRequestError& other) const = default;
};

class QvlDataProcessRequest : public std::enable_shared_from_this<QvlDataProcessRequest> {
public:
    /// Error codes of the domain "KestroApplicationErrors".
    enum ErrorCode : int64_t {
        ErrorAlreadyDone = 0,        // the value's answer is stored already
        ErrorConfigNotReady = 1,
        ErrorOffline = 2,
        ErrorIncompleteUrl = 3,      // the template left the URL incomplete, or without "?"
        ErrorRequestFailed = 4,      // no answer, transport error or status 400 or above
        ErrorEmptyResponse = 5,      // the answer is not UTF-8 text
        ErrorParsingFailed = 6,      // the answer is no JSON object
        ErrorAlreadyFetching = 7,    // the value was asked for already (running or failed)
        ErrorCanceled = 8,
    };

    static constexpr int kMaxTries = 6;
    /// Seconds from the start of one try to the start of the next.
    static constexpr int64_t kTsvRequestInterval = 35;
    /// Time-out of one try's HTTP request.
    static constexpr double kRequestTimeout = 30.0;
    /// Longest wait of the caller of performRequestWithCallback.
    static constexpr double kCallerWait = 30.0;

    using Callback = std::function<void(const std::shared_ptr<QvlDataProcessRequest>& request,
                                        const std::optional<Value>& response,
                                        const std::optional<QvlDataProcessRequestError>& error)>;

    virtual ~QvlDataProcessRequest();
    QvlDataProcessRequest(const QvlDataProcessRequest&) = delete;
    QvlDataProcessRequest& operator=(const QvlDataProcessRequest&) = delete;

    // --- set by the caller before performRequestWithCallback --------------------------------
    /// The engine; required.
    std::shared_ptr<QvlWorkerContext> worker() const;
    void setWorker(const std::weak_ptr<QvlWorkerContext>& worker);
    /// The caller's content metadata, merged into the template variables.
    Value contentMetadata() const;
    void setContentMetadata(const Value& metadata);

    /// The entry point, on the caller's queue: starts the lookup on the engine's lookup queue
    /// and waits (see the top of this file). A request serves one lookup: later calls are
    /// ignored. Without a worker or a callback nothing happens.
    void performRequestWithCallback(Callback callback);

    /// Ends the lookup: the try in flight delivers nothing, the wait between tries ends, and
    /// the callback receives error 8 unless it has already run. Safe from any thread.
    void cancel();
    /// "CancelDataProcessRequestNotification": ignored when its object is present and is not
    /// this request's engine; otherwise the callback receives error 8 (unless it has run) and
    /// the request cancels.
    void handleCancelRequestNotification(const Notification& notification);

    // --- state (thread-safe reads) -------------------------------------------------------------
    bool isCanceled() const { return canceled_.load(); }
    /// The outcome of the last step; none after a success.
    std::optional<QvlDataProcessRequestError> error() const;
    /// The cleaned JSON answer; none until a success.
    std::optional<Value> responseDictionary() const;
    /// The prepared request URL (before the per-try parameters).
    std::string url() const;
    int64_t tsvRequestInterval() const { return kTsvRequestInterval; }
    /// "<Class: address>", the request as log lines name it.
    std::string description() const;

protected:
    QvlDataProcessRequest() = default;
    /// Starts observing the cancel notification; called once by the subclasses' factories.
    void init();
    template <class T>
    static std::shared_ptr<T> make() {
        auto request = std::shared_ptr<T>(new T());
        request->init();
        return request;
    }

    // --- what a kind of lookup decides (run on the lookup queue) -----------------------------
    /// The value's answer is stored in the manager already.
    virtual bool isRequestDone() { return false; }
    /// The value was asked for already and not reset since.
    virtual bool isRequestInProgressOrFailed() { return false; }
    /// Expands the URL into `url`; false when incomplete.
    virtual bool prepareURL();
    /// Notes in the manager that the value is being asked for.
    virtual void saveRequestData() {}
    /// Reports a failed step under the kind's error code.
    virtual void reportRequestErrorWithMessage(const std::string& message) {}
    virtual const char* className() const { return "QvlDataProcessRequest"; }

    // --- helpers for the kinds ---------------------------------------------------------------
    void setUrl(std::string url);
    std::shared_ptr<QvlDataProcessRequestManager> manager() const;
    /// Expands the global template `templateKey` over `variables`, stores the result in `url`
    /// and gives the parser's success flag.
    bool prepareURLWithTemplate(const std::string& templateKey, const Value& variables);
    /// The engine's global variables (an object; empty without an engine).
    Value globalVariables() const;
    void log(unsigned level, const std::string& message) const;
    void reportError(int code, const std::string& message) const;

private:
    struct TryPause;

    using SteadyTime = std::chrono::steady_clock::time_point;
    /// Who runs the start step: the lookup queue, or the waiting caller in its place.
    enum class StartOwner : int { None, Queue, Caller };
    /// Takes the start step for `owner`; false when the other one took it already.
    bool claimStart(StartOwner owner);
    /// The start step. Run by the waiting caller (`callerDeadline` set), it makes the first
    /// try only, within the caller's time, and returns the rest of the lookup (the pause and
    /// the further tries) for the queue; on the queue it runs the whole lookup.
    std::function<void()> startStep(std::optional<SteadyTime> callerDeadline = std::nullopt);
    std::function<void()> performHTTPRequest(std::optional<SteadyTime> callerDeadline);
    std::function<void()> runTries(const std::string& host, const std::string& baseQuery, int first,
                                   std::optional<int64_t> lastError, std::optional<SteadyTime> callerDeadline);
    /// Ends the lookup with its outcome, at most once: stores it, logs it, runs the callback,
    /// wakes the caller. A canceled request can only end with error 8.
    void finish(std::optional<Value> response, std::optional<int64_t> code);
    /// A failed try that is not the last one: stored, logged, reported, and the caller woken.
    void noteFailedTry(int64_t code);
    /// Waits until the try's 35 s are over or the request is canceled.
    void handleResponseErrorWithSemaphoreTimer(const std::shared_ptr<TryPause>& pause);
    void logError(std::optional<int64_t> code);
    void runCallback(const Callback& callback, const std::optional<Value>& response, std::optional<int64_t> code);
    void wakeCaller();
    /// Waits until the first outcome, or until `deadline` on `clock` (`realDeadline` in real
    /// time), whichever comes first.
    void waitForFirstOutcome(const std::shared_ptr<Clock>& clock, double deadline,
                             std::chrono::steady_clock::time_point realDeadline,
                             const std::shared_ptr<SerialQueue>& queue);
    const void* workerIdentity() const;

    mutable std::mutex mutex_;   // every field below up to the caller's wait
    std::weak_ptr<QvlWorkerContext> worker_;
    const void* workerIdentity_ = nullptr;   // the engine as the cancel notification names it
    Value contentMetadata_ = Value::object();
    std::string url_;
    std::optional<int64_t> error_;
    std::optional<Value> responseDictionary_;
    Callback callback_;
    bool started_ = false;
    bool finished_ = false;
    bool delivered_ = false;
    std::weak_ptr<Semaphore> currentSemaphoreTimer_;
    std::weak_ptr<QvlHttpClient> callerTryClient_;   // the request of a try the caller makes itself
    ObserverToken cancelObserver_;
    std::atomic<bool> canceled_{false};   // written under mutex_
    std::atomic<StartOwner> startOwner_{StartOwner::None};

    // The caller's wait.
    std::mutex waitMutex_;
    std::condition_variable waitCondition_;
    bool signalled_ = false;
};

} // namespace quorvel
