#pragma once
// The library's one HTTP transport: a blocking GET or POST over libcurl that returns the
// body, the HTTP status and a return code. Each owner (configuration manager, uploader,
// lookups, event logger) makes its own client with the engine and calls it from its own
// serial queue. The transfer runs on the caller's thread (or, when the owner asks, on the
// shared executor) while the caller waits at most twice the time-out; whatever the transfer
// produces after that stays in the transfer's own state. "CancelHTTPRequestNotification"
// posted with this client's engine (or no object) as sender cancels the transfers in flight
// and disables the client for good. A client of an engine whose work gate is closed (its
// shutdown has begun) sends nothing: one made then is born disabled, and a request asked for
// then is refused; a request in flight holds the gate until it returns. No answer is read
// into memory whole: each client holds its bodies to a limit (see setResponseBodyLimit).
#include "platform/NotificationCenter.h"
#include "quorvel/QuorvelPlatform.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel {

class QvlErrorReporter;
class QvlWorkGate;
class QvlWorkerContext;

inline constexpr const char* kCancelHTTPRequestNotification = "CancelHTTPRequestNotification";

/// A request as prepared by `QvlHttpClient::requestForHttpMethod`.
struct QvlHttpRequest {
    std::string method;                                        // "GET" or "POST"
    std::string url;                                           // with the query for GET
    std::vector<std::pair<std::string, std::string>> headers;  // names unique (ASCII case-insensitive)
    std::string body;                                          // POST only
    double timeout = 0;                                        // seconds

    /// Value of a header (name compared ignoring ASCII case).
    std::optional<std::string> header(const std::string& name) const;
};

namespace detail {
class HttpSession;
}

class QvlHttpClient : public std::enable_shared_from_this<QvlHttpClient> {
public:
    /// `initWithWorker:`. The error reporter is taken from the worker now; the client
    /// listens for the cancel notification from now until it is released.
    static std::shared_ptr<QvlHttpClient> create(const std::weak_ptr<QvlWorkerContext>& worker);
    ~QvlHttpClient();
    QvlHttpClient(const QvlHttpClient&) = delete;
    QvlHttpClient& operator=(const QvlHttpClient&) = delete;

    /// Builds a request; nullopt (with error 8) when the method is not exactly "GET" or
    /// "POST", the host is empty (missing, null, not text, ""), the URL does not parse, or
    /// the time-out is not a positive number. `agent`, when an object, adds or replaces
    /// headers; CR, LF and NUL are removed from their values.
    std::optional<QvlHttpRequest> requestForHttpMethod(const std::string& method, const Value& host,
                                                       const std::string& message, const Value& agent,
                                                       double timeout) const;

    /// Sends the request and blocks for at most twice `timeout`. Returns the body (an
    /// empty body is a body) or nullopt. `retCode` receives 0 when a response arrived,
    /// else -1; `statusCode` receives the HTTP status when a response arrived; `bodyBytes`
    /// receives the length of the whole body as it arrived (more than the body returned
    /// when only its start is kept). None is written when no request could be built.
    /// Never throws.
    std::optional<std::string> syncRequestWithHttpMethod(const std::string& method, const Value& host,
                                                         const std::string& message, const Value& agent,
                                                         double timeout, int64_t* retCode = nullptr,
                                                         int64_t* statusCode = nullptr, uint64_t* bodyBytes = nullptr);

    /// What becomes of a body longer than the client's limit.
    enum class OversizedBody {
        /// The transfer stops as soon as the limit is passed, and the request fails as a
        /// broken download does: no body, return code -1, error 9 with kBodyTooLargeErrorCode.
        Refuse,
        /// The body is read to its end, but only its first `maxBytes` are kept.
        KeepStart,
    };
    /// The transfer's error code of a request whose answer was refused for its size.
    static constexpr int64_t kBodyTooLargeErrorCode = 63;
    /// Applies to the requests made from now on. The default refuses bodies above
    /// bounds::kMaxInputBytes.
    void setResponseBodyLimit(size_t maxBytes, OversizedBody whenOver);

    /// Cancels when the notification's sender is null or this client's engine.
    void handleCancelRequestNotification(const Notification& note);

    /// False once a cancel has concerned this client.
    bool hasSession() const;

    /// With true, a cancel notification stops only the requests not yet sent (and every
    /// later one); a request already sent goes on to its answer, so that a collector that
    /// took it does not get it twice. `cancelAllRequests` ends those too.
    void setLetsSentRequestsFinishOnCancel(bool finish);
    /// True (the default): each request runs on the thread that calls
    /// syncRequestWithHttpMethod: no hand-off and no wake-up per request, and a caller on a
    /// pool thread never waits for another pool thread, which the pool's bound may withhold.
    /// False hands each request to a pool thread, unless the caller runs on one. The
    /// rules stay the same: the wait ends after twice the time-out, and a cancel ends it at once.
    void setPerformsOnCallerThread(bool onCallerThread);
    /// Cancels every request, sent or not, and disables the client for good. True when a
    /// request was running (its caller returns at once, woken by the cancel).
    bool cancelAllRequests();

    /// Process-wide: a PEM file of certificate authorities trusted in addition to the
    /// system's (tests use it for a local TLS server). nullopt or "" removes it.
    static void setAdditionalTrustedCAFile(const std::optional<std::string>& path);
    static std::optional<std::string> additionalTrustedCAFile();

private:
    explicit QvlHttpClient(const std::weak_ptr<QvlWorkerContext>& worker);
    bool logs(unsigned level) const;
    void log(unsigned level, const std::string& message) const;
    void reportError(int code, const std::string& message) const;
    std::optional<std::string> performSync(const std::string& method, const Value& host, const std::string& message,
                                           const Value& agent, double timeout, int64_t* retCode, int64_t* statusCode,
                                           uint64_t* bodyBytes);

    mutable std::mutex mutex_;                     // guards session_ and finishingSession_
    std::shared_ptr<detail::HttpSession> session_;  // null after a cancel
    std::shared_ptr<detail::HttpSession> finishingSession_;   // cancelled, its sent requests still running
    std::atomic<bool> lettingSentRequestsFinish_{false};
    std::atomic<bool> performsOnCallerThread_{true};
    std::atomic<size_t> maxBodyBytes_;
    std::atomic<bool> keepsBodyStartOnly_{false};
    std::weak_ptr<QvlWorkerContext> worker_;
    const void* workerIdentity_ = nullptr;          // the engine as seen through its interface
    const void* workerObjectIdentity_ = nullptr;    // the engine's most-derived object
    std::weak_ptr<QvlErrorReporter> errorReporter_;
    std::shared_ptr<QvlWorkGate> workGate_;         // the engine's, taken at creation
    ObserverToken cancelObserver_;
};

} // namespace quorvel
