#include "upload/QvlDataProcessRequest.h"

#include "configuration/QvlConfigManager.h"
#include "foundation/QvlWorkerContext.h"
#include "foundation/QvlDeviceIdAccess.h"
#include "foundation/QvlDispatchSafe.h"
#include "foundation/QvlErrorReporter.h"
#include "foundation/QvlGlobalsStorage.h"
#include "foundation/QvlHttpClient.h"
#include "foundation/QvlLogger.h"
#include "foundation/QvlUrlParser.h"
#include "foundation/QvlUtil.h"
#include "foundation/QvlWorkGate.h"
#include "platform/Clock.h"
#include "platform/Executor.h"
#include "platform/JsonBounds.h"
#include "platform/RunLoopThread.h"
#include "platform/Semaphore.h"
#include "platform/SerialQueue.h"
#include "platform/Text.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace quorvel {

namespace {
// A caller waiting on a pool thread for a lookup that has not started makes its first try
// itself only with at least this much of its time left. A caller the pool replaced leaves the
// step this long to the thread started in its place first; any caller looks again this often
// while the lookup queue is busy.
constexpr auto kCallerTakeOverMinimum = std::chrono::seconds(2);
constexpr auto kCallerTakeOverRetry = std::chrono::milliseconds(100);
constexpr const char* kPerformMethodName = "performRequestWithCallback:";
constexpr const char* kCancelMethodName = "handleCancelRequestNotification:";
} // namespace

// The wait between two tries: the timer of the try sets `fired` and signals the semaphore
// once the try's interval is over; a cancel signals the same semaphore.
struct QvlDataProcessRequest::TryPause {
    std::mutex mutex;
    bool fired = false;
    std::shared_ptr<Semaphore> semaphore = std::make_shared<Semaphore>(0);
};

QvlDataProcessRequest::~QvlDataProcessRequest() = default;

void QvlDataProcessRequest::init() {
    std::weak_ptr<QvlDataProcessRequest> weak = weak_from_this();
    auto token = NotificationCenter::shared().addObserver(
        kCancelDataProcessRequestNotification, nullptr, [weak](const Notification& notification) {
            if (auto self = weak.lock()) self->handleCancelRequestNotification(notification);
        });
    std::lock_guard<std::mutex> lock(mutex_);
    cancelObserver_ = std::move(token);
}

// --- fields ---------------------------------------------------------------------------------

std::shared_ptr<QvlWorkerContext> QvlDataProcessRequest::worker() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return worker_.lock();
}

void QvlDataProcessRequest::setWorker(const std::weak_ptr<QvlWorkerContext>& worker) {
    // The identity is taken now: the notification names the engine even while it is torn down.
    const auto strong = worker.lock();
    std::lock_guard<std::mutex> lock(mutex_);
    worker_ = worker;
    workerIdentity_ = strong ? static_cast<const void*>(static_cast<const QvlWorkerContext*>(strong.get())) : nullptr;
}

const void* QvlDataProcessRequest::workerIdentity() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return workerIdentity_;
}

Value QvlDataProcessRequest::contentMetadata() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return contentMetadata_;
}

void QvlDataProcessRequest::setContentMetadata(const Value& metadata) {
    std::lock_guard<std::mutex> lock(mutex_);
    contentMetadata_ = metadata.is_object() ? metadata : Value::object();
}

std::optional<QvlDataProcessRequestError> QvlDataProcessRequest::error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!error_) return std::nullopt;
    return QvlDataProcessRequestError{kDataProcessRequestErrorDomain, *error_};
}

std::optional<Value> QvlDataProcessRequest::responseDictionary() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return responseDictionary_;
}

std::string QvlDataProcessRequest::url() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return url_;
}

void QvlDataProcessRequest::setUrl(std::string url) {
    std::lock_guard<std::mutex> lock(mutex_);
    url_ = std::move(url);
}

std::string QvlDataProcessRequest::description() const {
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, "<%s: %p>", className(), static_cast<const void*>(this));
    return buffer;
}

std::shared_ptr<QvlDataProcessRequestManager> QvlDataProcessRequest::manager() const {
    auto engine = worker();
    return engine ? engine->dataProcessRequestManager() : nullptr;
}

Value QvlDataProcessRequest::globalVariables() const {
    auto engine = worker();
    auto globals = engine ? engine->globals() : nullptr;
    Value dict = globals ? globals->globalsDict() : Value::object();
    return dict.is_object() ? dict : Value::object();
}

void QvlDataProcessRequest::log(unsigned level, const std::string& message) const {
    auto engine = worker();
    if (auto logger = engine ? engine->logger() : nullptr) logger->logWithLevelMessage(level, message);
}

void QvlDataProcessRequest::reportError(int code, const std::string& message) const {
    auto engine = worker();
    if (auto reporter = engine ? engine->errorReporter() : nullptr) reporter->reportErrorWithCodeMessage(code, message);
}

// --- URL ------------------------------------------------------------------------------------

bool QvlDataProcessRequest::prepareURL() {
    setUrl("");
    return false;
}

bool QvlDataProcessRequest::prepareURLWithTemplate(const std::string& templateKey, const Value& variables) {
    auto engine = worker();
    auto globals = engine ? engine->globals() : nullptr;
    std::optional<std::string> templ;
    if (globals) {
        auto value = globals->objectForKey(templateKey);
        if (value && value->is_string()) templ = value->get<std::string>();
    }
    QvlUrlParser parser(engine ? engine->logger() : nullptr);
    parser.setDictionary(variables);
    // The engine's variables always hold the device id: a template naming it gets it only
    // while pings may carry it, and one naming "zub_useroptout" then says that it is held back.
    if (engine && !QvlDeviceIdAccess::deviceIdAllowed(*engine)) parser.addDictionary(QvlDeviceIdAccess::heldBackVariables());
    bool result = false;
    std::string expanded = parser.parseWithResult(templ, &result);
    setUrl(std::move(expanded));
    return result;
}

// --- entry ------------------------------------------------------------------------------------

void QvlDataProcessRequest::performRequestWithCallback(Callback callback) {
    auto engine = worker();
    if (!engine) {
        QvlLogger::postLogLevelMessage(4, "Worker is required");
        return;
    }
    if (!callback) return;
    auto reporter = engine->errorReporter();

    std::optional<Value> earlyResponse;
    std::optional<int64_t> earlyCode;
    bool deliverNow = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (started_) return;
        started_ = true;
        if (finished_) {
            // Canceled before it started: the outcome is known, and nothing is asked.
            deliverNow = !delivered_;
            delivered_ = true;
            earlyResponse = responseDictionary_;
            earlyCode = error_;
        } else {
            callback_ = std::move(callback);
        }
    }
    if (deliverNow) {
        runCallback(callback, earlyResponse, earlyCode);
        return;
    }

    engine->refreshDeviceIdAndFireUAIDPings(true);
    auto queue = engine->dataGetTsvQueue();
    engine.reset();   // the lookup must not keep the engine alive

    // The caller's 30 seconds run from its call, not from whenever its wait begins: the
    // lookup may already be under way (or answered) by then.
    auto clock = Clock::shared();
    const double deadline = clock->nowSeconds() + kCallerWait;
    const auto realDeadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(kCallerWait));

    auto self = shared_from_this();
    // The final step guarantees one outcome even when the queue is gone or the lookup threw.
    // The step runs once: on the queue, or taken over by the waiting caller (see below), which
    // then answers for the outcome itself.
    dispatch_async_safe_finally(
        reporter, queue,
        [self] {
            if (self->claimStart(StartOwner::Queue)) self->startStep();
        },
        [self] {
            if (self->startOwner_.load() != StartOwner::Caller) self->finish(std::nullopt, ErrorRequestFailed);
        });

    // The start step can only run once this task has ended: waiting would wait for nothing.
    if (queue && queue->isCurrent()) return;
    waitForFirstOutcome(clock, deadline, realDeadline, queue);
}

bool QvlDataProcessRequest::claimStart(StartOwner owner) {
    StartOwner expected = StartOwner::None;
    return startOwner_.compare_exchange_strong(expected, owner);
}

void QvlDataProcessRequest::waitForFirstOutcome(const std::shared_ptr<Clock>& clock, double deadline,
                                                std::chrono::steady_clock::time_point realDeadline,
                                                const std::shared_ptr<SerialQueue>& queue) {
    std::shared_ptr<void> listener;
    if (auto manual = std::dynamic_pointer_cast<ManualClock>(clock)) {
        std::weak_ptr<QvlDataProcessRequest> weak = weak_from_this();
        listener = manual->addListener([weak] {
            if (auto self = weak.lock()) {
                std::lock_guard<std::mutex> lock(self->waitMutex_);
                self->waitCondition_.notify_all();
            }
        });
    }
    // The start step needs a pool thread: the pool may start one in place of this waiting one.
    std::optional<Executor::BlockingScope> blocked;
    blocked.emplace();
    // When it may not (every compensating thread is taken, by callers waiting like this one on
    // other instances' lookups), or the thread it started went to other work that holds it (a
    // pause between two tries of another lookup), the step could wait in the pool until this
    // caller's time is over. The caller then makes the step's first try itself, as long as
    // nothing else of the lookup queue runs or waits before it, and leaves the rest of the
    // lookup to the queue: at once without a thread in its place, else once the step has waited
    // a moment for the thread.
    const bool mayTakeOver = queue && Executor::onPoolThread();
    const auto waitBegan = std::chrono::steady_clock::now();
    auto takeOverFrom = waitBegan;
    if (blocked->compensated()) takeOverFrom += kCallerTakeOverRetry;
    // A lookup the station service does not answer keeps its caller for up to its whole time:
    // past a moment the caller no longer counts against the pool, so that lookups hanging at
    // one service hold no thread that other instances' work needs.
    const auto longFrom = waitBegan + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                          std::chrono::duration<double>(Executor::kLongWaitSeconds));
    std::unique_lock<std::mutex> lock(waitMutex_);
    while (!signalled_) {
        if (clock->nowSeconds() >= deadline) break;
        auto until = realDeadline;
        if (std::chrono::steady_clock::now() >= longFrom) {
            blocked->markLong();
        } else {
            until = std::min(until, longFrom);
        }
        if (mayTakeOver && startOwner_.load() == StartOwner::None) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= takeOverFrom && realDeadline - now >= kCallerTakeOverMinimum) {
                lock.unlock();
                blocked.reset();   // the step's own waits (its HTTP request) are its business
                const bool ran = queue->runAheadOfSoleTask([this, realDeadline]() -> std::function<void()> {
                    if (!claimStart(StartOwner::Caller)) return nullptr;
                    return startStep(realDeadline);
                });
                blocked.emplace();
                lock.lock();
                if (ran) continue;
            }
            // Not yet, or another task of the queue runs or waits first: look again shortly.
            until = std::min(until, now >= takeOverFrom ? now + kCallerTakeOverRetry : takeOverFrom);
        }
        if (waitCondition_.wait_until(lock, until) == std::cv_status::timeout && until == realDeadline) break;
    }
}

void QvlDataProcessRequest::wakeCaller() {
    std::lock_guard<std::mutex> lock(waitMutex_);
    signalled_ = true;
    waitCondition_.notify_all();
}

// --- lookup queue ---------------------------------------------------------------------------

std::function<void()> QvlDataProcessRequest::startStep(std::optional<SteadyTime> callerDeadline) {
    std::function<void()> rest;
    auto engine = worker();
    // Run by the caller, the step is not inside the queue's safe wrapper: it catches alike, and
    // ends the lookup itself when it threw.
    const bool completed = qvl_run_catching(engine ? engine->errorReporter() : nullptr, "dispatch_async_safe", [&] {
        // Held through the tries and their pauses made here: the engine's shutdown waits for
        // the lookup, which its cancel ends; a lookup that comes once the shutdown has begun
        // never starts.
        const QvlWorkGate::Pass pass = QvlWorkGate::enter(engine ? engine->workGate() : nullptr, "lookup");
        if (!pass || isCanceled()) {
            finish(std::nullopt, ErrorCanceled);
            return;
        }
        if (isRequestDone()) {
            finish(std::nullopt, ErrorAlreadyDone);
            return;
        }
        if (isRequestInProgressOrFailed()) {
            finish(std::nullopt, ErrorAlreadyFetching);
            return;
        }
        auto config = engine ? engine->config() : nullptr;
        if (!config || !config->configReady()) {
            finish(std::nullopt, ErrorConfigNotReady);
            return;
        }
        if (!engine->isOnline()) {
            finish(std::nullopt, ErrorOffline);
            return;
        }
        engine.reset();
        config.reset();
        // A URL without "?" cannot be split into host part and query.
        if (!prepareURL() || url().find('?') == std::string::npos) {
            finish(std::nullopt, ErrorIncompleteUrl);
            return;
        }
        saveRequestData();
        rest = performHTTPRequest(callerDeadline);
    });
    if (!completed) finish(std::nullopt, ErrorRequestFailed);
    return rest;
}

std::function<void()> QvlDataProcessRequest::performHTTPRequest(std::optional<SteadyTime> callerDeadline) {
    const std::string prepared = url();
    const size_t mark = prepared.find('?');
    if (mark == std::string::npos) {
        finish(std::nullopt, ErrorIncompleteUrl);
        return nullptr;
    }
    return runTries(prepared.substr(0, mark), prepared.substr(mark + 1), 0, std::nullopt, callerDeadline);
}

std::function<void()> QvlDataProcessRequest::runTries(const std::string& host, const std::string& baseQuery, int first,
                                                      std::optional<int64_t> lastError,
                                                      std::optional<SteadyTime> callerDeadline) {
    for (int attempt = first; attempt < kMaxTries; ++attempt) {
        if (isCanceled()) break;
        auto engine = worker();
        if (!engine) break;

        const auto sendTime = static_cast<long long>(QvlUtil::timeNowInSecondsAccurate());
        const auto rnd = static_cast<long long>(QvlUtil::timeNowInMillisecondsAccurate());
        const std::string query =
            baseQuery + "&sendTime=" + std::to_string(sendTime) + "&rnd=" + std::to_string(rnd);
        auto client = QvlHttpClient::create(engine);
        // A larger answer is refused while it arrives, as a failed try.
        if (client) client->setResponseBodyLimit(bounds::kMaxLookupAnswerBytes, QvlHttpClient::OversizedBody::Refuse);

        auto pause = std::make_shared<TryPause>();
        auto thread = engine->workerThread();
        if (!thread) thread = RunLoopThread::shared();
        auto timer = thread->scheduleTimer(static_cast<double>(kTsvRequestInterval), false, [pause] {
            {
                std::lock_guard<std::mutex> lock(pause->mutex);
                pause->fired = true;
            }
            pause->semaphore->signal();
        });

        auto config = engine->config();
        const std::string userAgent = config ? config->deviceUserAgent() : std::string();
        config.reset();
        engine.reset();

        log(5, description() + ": Try fetch #" + std::to_string(attempt));
        int64_t retCode = -1;
        int64_t statusCode = 0;
        std::optional<std::string> body;
        double timeout = kRequestTimeout;
        if (client && callerDeadline) {
            // The caller makes this try in its own time, which it may not overrun, and a cancel
            // ends the try at once: it would otherwise hold the caller, not the queue.
            const double left = std::chrono::duration<double>(*callerDeadline - std::chrono::steady_clock::now()).count();
            timeout = std::max(0.5, std::min(timeout, left));
            std::lock_guard<std::mutex> lock(mutex_);
            if (canceled_.load()) client.reset();
            callerTryClient_ = client;
        }
        if (client) {
            body = client->syncRequestWithHttpMethod("GET", Value(host), query, Value{{"User-Agent", userAgent}},
                                                     timeout, &retCode, &statusCode);
        }
        if (callerDeadline) {
            std::lock_guard<std::mutex> lock(mutex_);
            callerTryClient_.reset();
        }
        client.reset();
        // A cancel during the request wins over whatever the request brought.
        if (isCanceled()) {
            timer->invalidate();
            break;
        }

        int64_t failure = ErrorRequestFailed;
        if (!body || retCode != 0 || statusCode >= 400) {
            failure = ErrorRequestFailed;
        } else if (!text::isValidUtf8(*body)) {
            failure = ErrorEmptyResponse;
        } else {
            log(5, description() + ": response:\n" + *body);
            const Value parsed = text::parseJson(*body);
            // Callers read the answer as a dictionary: anything else is no answer.
            if (!parsed.is_discarded() && parsed.is_object()) {
                Value cleaned = QvlUtil::clearItem(parsed);
                if (cleaned.is_object()) {
                    timer->invalidate();
                    finish(std::move(cleaned), std::nullopt);
                    return nullptr;
                }
            }
            failure = ErrorParsingFailed;
        }
        lastError = failure;
        if (attempt + 1 >= kMaxTries) {
            // The last try: no wait, the final outcome follows at once.
            timer->invalidate();
            break;
        }
        noteFailedTry(failure);
        if (callerDeadline) {
            // The caller has its outcome. The pause and the further tries go to the queue, ahead
            // of anything queued there, so the lookup still holds the queue from try to try.
            auto self = shared_from_this();
            return [self, host, baseQuery, next = attempt + 1, failure, pause, timer] {
                auto engine = self->worker();
                const bool completed =
                    qvl_run_catching(engine ? engine->errorReporter() : nullptr, "dispatch_async_safe", [&] {
                        // A pass of its own (a pass stays on the thread that took it): once the
                        // shutdown has begun, the lookup ends as canceled instead.
                        const QvlWorkGate::Pass pass =
                            QvlWorkGate::enter(engine ? engine->workGate() : nullptr, "lookup");
                        engine.reset();
                        if (!pass) {
                            timer->invalidate();
                            self->finish(std::nullopt, ErrorCanceled);
                            return;
                        }
                        self->handleResponseErrorWithSemaphoreTimer(pause);
                        timer->invalidate();
                        self->runTries(host, baseQuery, next, failure, std::nullopt);
                    });
                if (!completed) self->finish(std::nullopt, ErrorRequestFailed);
            };
        }
        handleResponseErrorWithSemaphoreTimer(pause);
        timer->invalidate();
    }
    finish(std::nullopt, isCanceled() ? std::optional<int64_t>(ErrorCanceled)
                                      : (lastError ? lastError : std::optional<int64_t>(ErrorRequestFailed)));
    return nullptr;
}

void QvlDataProcessRequest::handleResponseErrorWithSemaphoreTimer(const std::shared_ptr<TryPause>& pause) {
    {
        std::lock_guard<std::mutex> lock(pause->mutex);
        if (pause->fired) return;
    }
    {
        // Stored and checked under one lock with `cancel`, so a cancel cannot slip in between.
        std::lock_guard<std::mutex> lock(mutex_);
        if (canceled_.load()) return;
        currentSemaphoreTimer_ = pause->semaphore;
    }
    pause->semaphore->waitFor(static_cast<double>(kTsvRequestInterval));
    std::lock_guard<std::mutex> lock(mutex_);
    currentSemaphoreTimer_.reset();
}

// --- outcomes -------------------------------------------------------------------------------

void QvlDataProcessRequest::noteFailedTry(int64_t code) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (finished_ || canceled_.load()) return;
        error_ = code;
    }
    logError(code);
    wakeCaller();
}

void QvlDataProcessRequest::finish(std::optional<Value> response, std::optional<int64_t> code) {
    Callback callback;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (finished_) return;
        if (canceled_.load() && code != std::optional<int64_t>(ErrorCanceled)) {
            response.reset();
            code = ErrorCanceled;
        }
        finished_ = true;
        responseDictionary_ = response;
        error_ = code;
        if (callback_ && !delivered_) {
            delivered_ = true;
            callback = std::move(callback_);
        }
        callback_ = nullptr;
    }
    logError(code);
    if (callback) runCallback(callback, response, code);
    wakeCaller();
}

void QvlDataProcessRequest::runCallback(const Callback& callback, const std::optional<Value>& response,
                                        std::optional<int64_t> code) {
    std::optional<QvlDataProcessRequestError> error;
    if (code) error = QvlDataProcessRequestError{kDataProcessRequestErrorDomain, *code};
    auto self = shared_from_this();
    auto engine = worker();
    qvl_run_catching(engine ? engine->errorReporter() : nullptr, kPerformMethodName,
                     [&] { callback(self, response, error); });
}

void QvlDataProcessRequest::logError(std::optional<int64_t> code) {
    if (!code) return;
    const std::string name = description();
    switch (*code) {
        case ErrorAlreadyDone:
            log(5, name + ": already done");
            break;
        case ErrorConfigNotReady:
            log(3, name + ": fetching error: config is not ready");
            break;
        case ErrorOffline:
            log(2, name + ": fetching error: offline");
            break;
        case ErrorIncompleteUrl:
            log(3, name + ": incomplete DataProcessRequest ping: " + url());
            reportError(7, "Incomplete ping for DataProcessRequest");
            break;
        case ErrorRequestFailed:
            log(2, name + ": fetching error - DataProcess request failed");
            reportRequestErrorWithMessage("DataProcessRequest failed");
            break;
        case ErrorEmptyResponse:
            log(5, name + ": response:\n<empty>");
            reportRequestErrorWithMessage("DataProcessRequest failed with empty response");
            break;
        case ErrorParsingFailed:
            log(2, name + ": fetching error: DataProcess response parsing failed");
            reportRequestErrorWithMessage("DataProcessRequest response parsing failed");
            break;
        case ErrorAlreadyFetching:
            log(5, name + ": already fetching");
            break;
        case ErrorCanceled:
            log(2, name + ": fetching error: DataProcess request canceled");
            reportRequestErrorWithMessage("DataProcessRequest canceled");
            break;
        default:
            log(2, name + ": fetching error. Error Code: " + std::to_string(*code));
            break;
    }
}

// --- cancel ---------------------------------------------------------------------------------

void QvlDataProcessRequest::handleCancelRequestNotification(const Notification& notification) {
    auto engine = worker();
    qvl_run_catching(engine ? engine->errorReporter() : nullptr, kCancelMethodName, [&] {
        if (notification.object != nullptr && notification.object != workerIdentity()) return;
        finish(std::nullopt, ErrorCanceled);
        cancel();
    });
}

void QvlDataProcessRequest::cancel() {
    ObserverToken observer;
    std::shared_ptr<Semaphore> semaphore;
    std::shared_ptr<QvlHttpClient> callerTry;
    bool wasCanceled = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        observer = std::move(cancelObserver_);
        wasCanceled = canceled_.load();
        if (!wasCanceled) {
            canceled_.store(true);
            semaphore = currentSemaphoreTimer_.lock();
            callerTry = callerTryClient_.lock();
        }
    }
    // Removed outside the lock: removal waits for a notification callback running elsewhere.
    observer.reset();
    if (wasCanceled) return;
    log(5, description() + ": cancel");
    if (semaphore) semaphore->signal();
    if (callerTry) callerTry->cancelAllRequests();
}

} // namespace quorvel
