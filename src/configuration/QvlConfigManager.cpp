/*
 * Fetches the engine's configuration document and keeps the state the rest of the engine reads
 * from it. A fetch is posted to the configuration queue. There runFetchChain takes a young cached
 * copy or asks the server, handleConfigResponse sorts the answer into configStatus,
 * QvlConfigDocument parses it, and configReady is set; every live observer hears of each set. A
 * failed fetch picks a short or long retry timer on the worker thread, and each timer calls
 * obtainConfig again. stopConfigRetryTimer raises a flag under timerMutex_ that blocks any later
 * timer. The device user agent is read once on the main queue right after create and is later sent
 * as a request header; every reach into the engine goes through a weak pointer.
 */
#include "configuration/QvlConfigManager.h"

#include "configuration/QvlConfigDocument.h"
#include "configuration/QvlDeviceUserAgentProvider.h"
#include "configuration/QvlResponseCache.h"
#include "configuration/QvlWebKitDeviceUserAgentProvider.h"
#include "foundation/QvlApiStatusManager.h"
#include "foundation/QvlWorkerContext.h"
#include "foundation/QvlDeviceIdAccess.h"
#include "foundation/QvlDispatchSafe.h"
#include "foundation/QvlErrorReporter.h"
#include "foundation/QvlGlobalsStorage.h"
#include "foundation/QvlHttpClient.h"
#include "foundation/QvlKeychainStorage.h"
#include "foundation/QvlLogger.h"
#include "foundation/QvlUrlParser.h"
#include "foundation/QvlUtil.h"
#include "platform/JsonBounds.h"
#include "platform/NotificationCenter.h"
#include "platform/PlatformSettings.h"
#include "platform/RunLoopThread.h"
#include "platform/Text.h"

namespace quorvel {

namespace {

// Levels handed to the logger's logWithLevelMessage; only these three are used in this file.
constexpr unsigned kLevelInfo = 2;
constexpr unsigned kLevelError = 3;
constexpr unsigned kLevelDebug = 5;

// True for strings, numbers and booleans, that is, anything other than null, an object, an array
// or a discarded parse result; tagInfoForProcessorWithIndex uses it to drop nested containers.
bool isScalar(const Value& value) {
    return !value.is_null() && !value.is_object() && !value.is_array() && !value.is_discarded();
}

} // namespace

// Returns null when no worker is given. The manager is wrapped in a shared_ptr before
// startUserAgentProvider runs, because that call needs weak_from_this, which is still empty inside
// the private constructor.
std::shared_ptr<QvlConfigManager> QvlConfigManager::create(const std::shared_ptr<QvlWorkerContext>& worker,
                                                           std::weak_ptr<QvlConfigManagerDelegate> delegate) {
    if (!worker) return nullptr;
    std::shared_ptr<QvlConfigManager> manager(new QvlConfigManager(worker, std::move(delegate)));
    manager->startUserAgentProvider();
    return manager;
}

// Keeps only weak references to the worker, its keychain and its queue, so the manager never keeps
// the engine alive; create has already checked that worker is non-null.
QvlConfigManager::QvlConfigManager(const std::shared_ptr<QvlWorkerContext>& worker,
                                   std::weak_ptr<QvlConfigManagerDelegate> delegate)
    : delegate_(std::move(delegate)),
      worker_(worker),
      keychainStorage_(worker->keychainStorage()),
      dataConfigQueue_(worker->dataConfigQueue()) {}

// The timer is moved out under timerMutex_ and invalidated after the lock is released, so
// invalidate never runs while that lock is held.
QvlConfigManager::~QvlConfigManager() {
    std::shared_ptr<Timer> timer;
    {
        std::lock_guard<std::mutex> lock(timerMutex_);
        timer = std::move(configRetryTimer_);
    }
    if (timer) timer->invalidate();
}

// The message is dropped without notice once the worker or its logger is gone.
void QvlConfigManager::log(unsigned level, const std::string& message) const {
    if (auto worker = worker_.lock()) {
        if (auto logger = worker->logger()) logger->logWithLevelMessage(level, message);
    }
}

void QvlConfigManager::reportError(int code, const std::string& message) const {
    if (auto worker = worker_.lock()) {
        if (auto reporter = worker->errorReporter()) reporter->reportErrorWithCodeMessage(code, message);
    }
}

namespace {

// The reporter handed to the dispatch and catch helpers; it is null once the engine is gone.
std::shared_ptr<QvlErrorReporter> reporterOf(const std::weak_ptr<QvlWorkerContext>& weakWorker) {
    auto worker = weakWorker.lock();
    return worker ? worker->errorReporter() : nullptr;
}

/// A global variable as text ("" when absent or not a text).
std::string globalText(const std::shared_ptr<QvlWorkerContext>& worker, const std::string& key) {
    if (!worker) return {};
    auto globals = worker->globals();
    if (!globals) return {};
    auto value = globals->objectForKey(key);
    // A number or boolean stored under the key also yields empty text here.
    if (!value || !value->is_string()) return {};
    return value->get<std::string>();
}

/// The device id may travel only while ad tracking is on and the user has not opted out.
bool deviceIdAllowed(const std::shared_ptr<QvlKeychainStorage>& keychain) {
    // A null keychain counts as no opt-out, so in that case only the ad tracking switch decides.
    return QvlDeviceIdAccess::isAdTrackingEnabled() && !(keychain && keychain->userOptOut());
}

// The text passes through unchanged only when it is valid UTF-8. Otherwise the whole answer
// becomes nullopt, so a 200 answer with bad bytes is classified by handleConfigResponse as
// ConfigStatusEmpty.
std::optional<std::string> utf8Text(std::optional<std::string> data) {
    if (!data || !text::isValidUtf8(*data)) return std::nullopt;
    return data;
}

} // namespace

// --- device user agent ------------------------------------------------------------------------

void QvlConfigManager::startUserAgentProvider() {
    // Both captures are weak, so if the manager or the engine dies before the main queue runs the
    // block, the block returns without creating a provider.
    std::weak_ptr<QvlConfigManager> weakSelf = weak_from_this();
    std::weak_ptr<QvlWorkerContext> weakWorker = worker_;
    dispatch_async_safe_main_queue_with_check(reporterOf(worker_), [weakSelf, weakWorker] {
        std::shared_ptr<QvlDeviceUserAgentProvider> provider;
        {
            auto self = weakSelf.lock();
            auto worker = weakWorker.lock();
            if (!self || !worker) return;
            provider = QvlWebKitDeviceUserAgentProvider::create(worker);
            // Storing the provider under mutex_ keeps it alive with the manager. The lock scope
            // ends before the fetch starts, because the completion calls setDevUserAgent, which
            // takes mutex_ again and would block if it ran synchronously inside the lock.
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->deviceUserAgentProvider_ = provider;
        }
        provider->fetchDeviceUserAgentWithCompletion([weakSelf](const std::optional<std::string>& userAgent) {
            if (auto self = weakSelf.lock()) self->setDevUserAgent(userAgent);
        });
    });
}

// The value is stored before the notification goes out, so a listener that reads devUserAgent sees
// it. With nullopt a notification is still posted, with null userInfo; nothing is posted once the
// worker is gone, though the value is still stored.
void QvlConfigManager::setDevUserAgent(const std::optional<std::string>& userAgent) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        devUserAgent_ = userAgent;
    }
    auto worker = worker_.lock();
    if (!worker) return;
    Value userInfo = userAgent ? Value{{"zub_useragent", *userAgent}} : Value();
    NotificationCenter::shared().post(NotificationNameConfigManagerDeviceUserAgentReady,
                                      static_cast<const void*>(worker.get()), std::move(userInfo));
}

// --- what the engine calls --------------------------------------------------------------------

void QvlConfigManager::refreshConfig() {
    // Clearing readiness first is what lets runFetchChain go on; without it the chain would stop
    // at its configReady check and fetch nothing.
    setConfigReady(false);
    obtainConfig();
}

void QvlConfigManager::obtainConfig() {
    log(kLevelDebug, "Obtain config");
    std::weak_ptr<QvlConfigManager> weakSelf = weak_from_this();
    // Only a weak self is captured, so a queued fetch does not keep the manager alive.
    dispatch_async_safe(reporterOf(worker_), dataConfigQueue_.lock(), [weakSelf] {
        if (auto self = weakSelf.lock()) self->runFetchChain();
    });
}

// With the app disabled, the delegate is told true and no fetch is made, while configReady is left
// as it was. An already-ready configuration ends the chain without telling the delegate at all.
void QvlConfigManager::runFetchChain() {
    if (auto keychain = keychainStorage_.lock(); keychain && keychain->appDisable()) {
        if (auto target = delegate()) target->obtainConfigCompletedWithResult(true);
        return;
    }
    if (configReady()) return;

    int64_t status = 0;
    int64_t age = 0;
    bool obtainedFromCache = false;
    // useCache is true, so a cached copy younger than configRefreshInterval is taken in place of
    // the network.
    const std::optional<std::string> configText = retrieveConfigCached(true, &status, &age, &obtainedFromCache);
    // handleConfigResponse also sets configStatus, which runRetryTimers reads just below to choose
    // a timer.
    setConfigReady(handleConfigResponse(configText, status, age));

    if (configReady()) {
        // Success resets the short-retry count, so the next failure starts again with short
        // retries and the 5 s first-attempt timeout.
        setConfigRetryCounter(0);
    } else {
        runRetryTimers();
    }
    // Read after runRetryTimers, whose fall-back to a cached copy can set configReady. It is read
    // once so the delegate and the script loading get the same answer.
    const bool ready = configReady();
    if (auto target = delegate()) target->obtainConfigCompletedWithResult(ready);
    if (ready) loadViewabilityScripts(obtainedFromCache);
}

void QvlConfigManager::handleAppDisabled(bool disabled) {
    log(kLevelDebug, "Meter manager handleAppDisabled: " + std::to_string(disabled ? 1 : 0));
    // appDisableSent is cleared on both paths; the next server answer that carries a body sets it
    // again in retrieveConfigCached.
    if (auto keychain = keychainStorage_.lock()) keychain->setAppDisableSent(false);
    if (!disabled) {
        obtainConfig();
        return;
    }
    // Tells the server once more (the answer itself is not used).
    std::weak_ptr<QvlConfigManager> weakSelf = weak_from_this();
    // useCache false forces a server request whose text, status and age are all thrown away. It
    // runs later on the configuration queue, while readiness and the cache entry are cleared at
    // once on the calling thread.
    dispatch_async_safe(reporterOf(worker_), dataConfigQueue_.lock(), [weakSelf] {
        auto self = weakSelf.lock();
        if (!self) return;
        int64_t status = 0;
        int64_t age = 0;
        bool fromCache = false;
        (void)self->retrieveConfigCached(false, &status, &age, &fromCache);
    });
    setConfigReady(false);
    auto worker = worker_.lock();
    // Stores null as the cached configuration under the current app id and build, the same keys
    // that cachedConfig reads and handleConfigResponse writes.
    QvlResponseCache::sharedInstance()->setCachedResponse(nullptr, QvlResponseCache::TypeConfig,
                                                          globalText(worker, "zub_appid"), globalText(worker, "zub_bldv"));
}

// The tag is copied under mutex_ and merged outside it. Tag entries overwrite globals that have
// the same key, and then only scalars are kept. For example, globals {"a":1,"b":"x"} and tag
// {"b":"y","c":[1]} give {"a":1,"b":"y"}. An index out of range or a tag that is not an object
// gives null.
Value QvlConfigManager::tagInfoForProcessorWithIndex(size_t index) const {
    Value tag;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (index >= tagsArray_.size()) return nullptr;
        tag = tagsArray_[index];
    }
    if (!tag.is_object()) return nullptr;
    Value merged = Value::object();
    if (auto worker = worker_.lock()) {
        if (auto globals = worker->globals()) merged = globals->globalsDict();
    }
    if (!merged.is_object()) merged = Value::object();
    for (auto it = tag.begin(); it != tag.end(); ++it) merged[it.key()] = it.value();
    Value result = Value::object();
    for (auto it = merged.begin(); it != merged.end(); ++it) {
        if (isScalar(it.value())) result[it.key()] = it.value();
    }
    return result;
}

std::string QvlConfigManager::productOfProcessorWithIndex(size_t index) const {
    static const std::string kKey = "zub_product";
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (index >= tagsArray_.size() || !tagsArray_[index].is_object()) return {};
        // The tag's own entry wins over the global one, as in the merged dictionary.
        const Value& tag = tagsArray_[index];
        // A tag entry that is not text yields empty text and does not fall back to the global.
        // This matches the merge, where a non-text value or a null one hides the global and then
        // either survives as a non-text scalar or is dropped.
        if (const auto own = tag.find(kKey); own != tag.end()) return own->is_string() ? own->get<std::string>() : std::string();
    }
    auto worker = worker_.lock();
    auto globals = worker ? worker->globals() : nullptr;
    const auto global = globals ? globals->objectForKey(kKey) : std::nullopt;
    return global && global->is_string() ? global->get<std::string>() : std::string();
}

void QvlConfigManager::setConfigDefault() {
    setLogReportInterval(kDefaultLogReportInterval);
    setConfigRefreshInterval(kDefaultConfigRefreshInterval);
    setRequestMethod("GET");
    // Setting configReady here also calls every live observer, even when it was already false.
    setConfigReady(false);
}

// --- retrieval --------------------------------------------------------------------------------

std::shared_ptr<QvlCachedResponse> QvlConfigManager::cachedConfig() const {
    // Keyed by the current "zub_appid" and "zub_bldv" globals, the same pair used for storing and
    // clearing.
    auto worker = worker_.lock();
    return QvlResponseCache::sharedInstance()->getCachedResponseWithType(
        QvlResponseCache::TypeConfig, globalText(worker, "zub_appid"), globalText(worker, "zub_bldv"));
}

// Every output pointer may be null. A cached hit reports status 200 and its real age, so
// handleConfigResponse treats it like an answer but does not store it again unless the age is 0.
// For example, with an interval of 86400, a copy aged 3600 is used, while one aged 90000 leads to
// a server request.
std::optional<std::string> QvlConfigManager::retrieveConfigCached(bool useCache, int64_t* responseStatusCode,
                                                                  int64_t* age, bool* obtainedFromCache) {
    log(kLevelDebug, "Retrieve config file from cache or server");
    if (useCache) {
        if (auto cached = cachedConfig()) {
            const int64_t cachedAge = cached->age();
            log(kLevelDebug, "Cached config is available, age: " + std::to_string(cachedAge) + " seconds");
            if (cachedAge < configRefreshInterval()) {
                log(kLevelDebug, "Config file is retrieved from the Cache");
                if (obtainedFromCache) *obtainedFromCache = true;
                if (age) *age = cachedAge;
                if (responseStatusCode) *responseStatusCode = 200;
                return cached->response();
            }
        }
    }

    // The result flag is not asked for, so an incomplete URL is still sent.
    const std::string url = buildConfigRequestUrlWithResult(nullptr);
    log(kLevelDebug, "Request config from server. Attempt " + std::to_string(configRetryCounter()));
    std::optional<std::string> data = getConfigFromServer(url, responseStatusCode);
    // On failure, age and obtainedFromCache are left as the caller set them, while the status may
    // already hold the HTTP status written by getConfigFromServer.
    if (!data) return std::nullopt;
    if (age) *age = 0;
    // Set once a server body has arrived, before the UTF-8 check below.
    if (auto keychain = keychainStorage_.lock(); keychain && !keychain->appDisableSent()) keychain->setAppDisableSent(true);
    return utf8Text(std::move(data));
}

std::string QvlConfigManager::buildConfigRequestUrlWithResult(bool* result) {
    if (result) *result = false;
    auto worker = worker_.lock();
    // The refresh runs before the globals are copied into the parser, so the URL is built from the
    // globals as they stand after it.
    if (worker) worker->refreshDeviceIdAndFireUAIDPings(true);

    QvlUrlParser parser(worker ? worker->logger() : nullptr);
    if (worker) {
        if (auto globals = worker->globals()) parser.setDictionary(globals->globalsDict());
    }
    // The parser's "zub_deviceid" entry is always overwritten. When the id may not travel, it
    // becomes empty text, so the global id cannot enter the URL.
    const std::string deviceId = deviceIdAllowed(keychainStorage_.lock()) ? globalText(worker, "zub_deviceid") : "";
    parser.setValueForKey(Value(deviceId), Value("zub_deviceid"));

    const std::string templ = PlatformSettings::shared().configurationBaseURL() + kConfigUrlTemplate;
    bool complete = false;
    std::string url = parser.parseWithResult(templ, &complete);
    if (!complete) {
        // The partial URL is still asked for: the server may answer anyway.
        log(kLevelDebug, "Failed to parse config URL with format: " + templ);
        log(kLevelError, "Incomplete config URL: " + url);
        reportError(7, "Incomplete config URL");
    } else if (result) {
        *result = true;
    }
    return url;
}

double QvlConfigManager::configRequestTimeout() const {
    // The counter counts short retries that have been scheduled, so 0 means the first attempt
    // after create or after a success. Once a retry has been scheduled the counter is at least 1,
    // and every later attempt, long retries included, waits 60 s.
    return configRetryCounter() == 0 ? kFirstAttemptTimeout : kRetryTimeout;
}

std::optional<std::string> QvlConfigManager::getConfigFromServer(const std::optional<std::string>& url,
                                                                 int64_t* statusCode) {
    // Cancellation is checked only here, before the request is sent.
    if (!url || cancelled()) return std::nullopt;
    Value headers = Value::object();
    {
        auto worker = worker_.lock();
        if (!worker) return std::nullopt;
        if (!worker->isOnline()) {
            // The offline case records the API error and leaves the status output untouched.
            if (auto status = worker->apiStatusManager()) status->setLastErrorForCode(1001);
            log(kLevelDebug, "getConfigFromServer: No Network connection.");
            return std::nullopt;
        }
        const bool allowed = deviceIdAllowed(keychainStorage_.lock());
        // User-Agent is always sent and carries the device id only when it may travel.
        // X-Device-User-Agent is added only once the web view's user agent is known.
        headers["User-Agent"] = QvlUtil::quidUserAgentFormatted(allowed ? globalText(worker, "zub_deviceid") : "");
        if (auto userAgent = devUserAgent()) headers["X-Device-User-Agent"] = *userAgent;
    }

    log(kLevelDebug, "Sending Config Request");
    // The header block above releases its strong worker reference before this blocking request, so
    // the engine is not held for the whole timeout.
    auto client = QvlHttpClient::create(worker_);
    if (!client) return std::nullopt;
    // A larger document is refused while it arrives, as a failed download.
    client->setResponseBodyLimit(bounds::kMaxConfigurationBytes, QvlHttpClient::OversizedBody::Refuse);
    // Starting at -1 means only an explicit 0 from the client counts as success. The HTTP status
    // is copied out even on failure, so a 500 answer reaches handleConfigResponse as not received.
    int64_t returnCode = -1;
    int64_t status = 0;
    std::optional<std::string> body =
        client->syncRequestWithHttpMethod("GET", Value(*url), "", headers, configRequestTimeout(), &returnCode, &status);
    if (statusCode) *statusCode = status;
    if (returnCode != 0) {
        log(kLevelError, "Failed to get config response");
        return std::nullopt;
    }
    return body;
}

// --- the answer -------------------------------------------------------------------------------

bool QvlConfigManager::handleConfigResponse(const std::optional<std::string>& configText, int64_t responseCode,
                                            int64_t age) {
    log(kLevelDebug, "handleConfigResponse");
    // The status is reset first, so every path below leaves a value from this answer. The outcomes
    // are: 200 with text that parses gives Parsed; 200 with text that fails gives RequestError or
    // ParseFailed; a non-200 status gives NotReceived; 200 without text gives Empty.
    setConfigStatus(ConfigStatusNotReceived);
    const bool hasBody = configText && !configText->empty();

    if (responseCode == 200 && hasBody) {
        log(kLevelDebug, "Config file:\n" + *configText);
        if (!parseConfigFile(configText, age)) {
            bool requestErrorKnown = false;
            if (auto worker = worker_.lock()) {
                // Only the presence of the global counts, whatever its value. It leads to
                // RequestError, for which runRetryTimers goes straight to the long timer.
                if (auto globals = worker->globals()) requestErrorKnown = globals->objectForKey("zub_requesterror").has_value();
            }
            setConfigStatus(requestErrorKnown ? ConfigStatusRequestError : ConfigStatusParseFailed);
            return false;
        }
        setConfigStatus(ConfigStatusParsed);
        auto worker = worker_.lock();
        // A configuration that logs events is always asked for afresh.
        if (age == 0 && globalText(worker, "zub_caturl").empty()) {
            log(kLevelDebug, "Store new valid config response in persistent storage");
            QvlResponseCache::sharedInstance()->setCachedResponse(
                QvlCachedResponse::create(*configText, QvlResponseCache::TypeConfig), QvlResponseCache::TypeConfig,
                globalText(worker, "zub_appid"), globalText(worker, "zub_bldv"));
        }
        return true;
    }

    if (responseCode != 200) {
        log(kLevelInfo, "Config file is not received");
        reportError(4, "Config file is not received");
        setConfigStatus(ConfigStatusNotReceived);
        return false;
    }

    log(kLevelInfo,
        "Received Empty Config file. Check that you have provided the correct appid and sfcode. If the issue persists, "
        "contact your Quorvel technical representative. No retries");
    reportError(4, "Received Empty Config file");
    setConfigStatus(ConfigStatusEmpty);
    return false;
}

bool QvlConfigManager::parseConfigFile(const std::optional<std::string>& configText, int64_t age) {
    // A document object lives only for this call. It is given this manager and the worker, which
    // is null once the engine is gone.
    QvlConfigDocument document(*this, worker_.lock());
    return document.parseConfigFile(configText, age);
}

// --- retries ----------------------------------------------------------------------------------

void QvlConfigManager::runRetryTimers() {
    log(kLevelDebug, "Config file was not obtained, retry timer will be started");
    // Worked trace: with the counter at 0 through 4, a short timer is posted, and each scheduling
    // adds one. At 5, any cached copy is parsed; without one, a long timer of 21600 s follows.
    switch (configStatus()) {
    case ConfigStatusNotReceived:
    case ConfigStatusParseFailed:
        if (configRetryCounter() < kMaxShortRetries) {
            postToWorkerThread(&QvlConfigManager::startShortConfigRetryTimer);
        } else if (auto cached = cachedConfig()) {
            log(kLevelDebug, "Valid cached config is used after 5 unsuccessful attemps to receive or parse config file");
            log(kLevelDebug, "Config file:\n" + cached->response());
            // The cached copy is accepted here whatever its age, unlike the configRefreshInterval
            // check in retrieveConfigCached.
            setConfigReady(parseConfigFile(cached->response(), cached->age()));
            if (auto worker = worker_.lock()) worker->restartConfigRetryTimer();
        } else {
            postToWorkerThread(&QvlConfigManager::startLongConfigRetryTimer);
        }
        break;
    case ConfigStatusRequestError:
        postToWorkerThread(&QvlConfigManager::startLongConfigRetryTimer);
        break;
    default:
        break;   // an empty document is not asked for again until the engine refreshes
    }
}

// Runs one member step on the worker thread inside the catch wrapper. It is skipped without notice
// when the worker or its thread is gone, and the step is dropped if the manager dies first.
void QvlConfigManager::postToWorkerThread(void (QvlConfigManager::*step)()) {
    auto worker = worker_.lock();
    if (!worker) return;
    auto thread = worker->workerThread();
    if (!thread) return;
    std::weak_ptr<QvlConfigManager> weakSelf = weak_from_this();
    std::weak_ptr<QvlWorkerContext> weakWorker = worker_;
    thread->post([weakSelf, weakWorker, step] {
        qvl_run_catching(reporterOf(weakWorker), "runRetryTimers", [&] {
            if (auto self = weakSelf.lock()) ((*self).*step)();
        });
    });
}

void QvlConfigManager::startShortConfigRetryTimer() {
    // Checked again on the worker thread, because the counter may have moved since runRetryTimers
    // looked at it.
    if (configRetryCounter() >= kMaxShortRetries) return;
    log(kLevelDebug, "Start short config request retries with interval " +
                         std::to_string(static_cast<int>(kShortRetryInterval)) + ".");
    scheduleRetryTimer(kShortRetryInterval, true);
}

void QvlConfigManager::startLongConfigRetryTimer() {
    // After a stop no long timer starts; the short path relies on the flag check in
    // scheduleRetryTimer.
    if (removeTimerFlag()) return;
    log(kLevelDebug, "Start long config request retries with interval " +
                         std::to_string(static_cast<int>(kLongRetryInterval)) + ".");
    scheduleRetryTimer(kLongRetryInterval, false);
}

void QvlConfigManager::scheduleRetryTimer(double interval, bool shortRetry) {
    auto worker = worker_.lock();
    if (!worker) return;
    auto thread = worker->workerThread();
    if (!thread) return;
    std::weak_ptr<QvlConfigManager> weakSelf = weak_from_this();
    std::weak_ptr<QvlWorkerContext> weakWorker = worker_;
    // One retry timer at a time: a new one replaces the pending one. The flag is checked
    // under the same lock as stopConfigRetryTimer sets it, so no timer outlives a stop.
    std::lock_guard<std::mutex> lock(timerMutex_);
    if (removeTimerFlag_.load()) return;
    if (configRetryTimer_) configRetryTimer_->invalidate();
    // The timer calls obtainConfig, not refreshConfig, so readiness is not cleared before the
    // retried fetch.
    configRetryTimer_ = thread->scheduleTimer(interval, false, [weakSelf, weakWorker] {
        qvl_run_catching(reporterOf(weakWorker), "obtainConfig", [&] {
            if (auto self = weakSelf.lock()) self->obtainConfig();
        });
    });
    // Only short retries count, and the count rises when a timer is scheduled, not when it fires.
    // So the retry it schedules already uses the 60 s timeout.
    if (shortRetry) ++configRetryCounter_;
}

void QvlConfigManager::stopConfigRetryTimer() {
    std::shared_ptr<Timer> timer;
    {
        std::lock_guard<std::mutex> lock(timerMutex_);
        // The flag is set inside the lock, so a scheduleRetryTimer waiting on the lock sees it and
        // returns without a new timer.
        removeTimerFlag_.store(true);
        timer = std::move(configRetryTimer_);
        configRetryTimer_.reset();
    }
    if (timer && timer->isValid()) timer->invalidate();
}

std::shared_ptr<Timer> QvlConfigManager::configRetryTimer() const {
    std::lock_guard<std::mutex> lock(timerMutex_);
    return configRetryTimer_;
}

// --- configReady and its observers --------------------------------------------------------------

std::shared_ptr<void> QvlConfigManager::addConfigReadyObserver(ConfigReadyObserver observer) {
    // An empty function gets a null handle. The manager keeps only a weak pointer, so dropping the
    // handle ends the registration, and the dead entry is pruned at the next setConfigReady.
    if (!observer) return nullptr;
    auto shared = std::make_shared<ConfigReadyObserver>(std::move(observer));
    std::lock_guard<std::mutex> lock(observersMutex_);
    configReadyObservers_.push_back(shared);
    return shared;
}

void QvlConfigManager::setConfigReady(bool ready) {
    // exchange returns the previous value atomically, so each call reports its own transition even
    // when two calls race. Observers are called on every set, changed or not.
    const bool old = configReady_.exchange(ready);
    std::vector<std::shared_ptr<ConfigReadyObserver>> live;
    {
        std::lock_guard<std::mutex> lock(observersMutex_);
        // Dead entries are erased while the live ones are collected. The calls then happen outside
        // observersMutex_, so an observer may add an observer or set readiness without blocking.
        auto it = configReadyObservers_.begin();
        while (it != configReadyObservers_.end()) {
            if (auto observer = it->lock()) {
                live.push_back(std::move(observer));
                ++it;
            } else {
                it = configReadyObservers_.erase(it);
            }
        }
    }
    const auto reporter = reporterOf(worker_);
    for (const auto& observer : live) {
        // Each call is wrapped on its own, so an observer that throws does not stop the ones after
        // it.
        qvl_run_catching(reporter, "configReady observer", [&] { (*observer)(ready, old); });
    }
}

// --- plain values -------------------------------------------------------------------------------

std::string QvlConfigManager::requestMethod() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requestMethod_;
}

void QvlConfigManager::setRequestMethod(const std::string& method) {
    std::lock_guard<std::mutex> lock(mutex_);
    requestMethod_ = method;
}

std::shared_ptr<QvlConfigManagerDelegate> QvlConfigManager::delegate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return delegate_.lock();
}

void QvlConfigManager::setDelegate(std::weak_ptr<QvlConfigManagerDelegate> delegate) {
    std::lock_guard<std::mutex> lock(mutex_);
    delegate_ = std::move(delegate);
}

std::optional<std::string> QvlConfigManager::devUserAgent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return devUserAgent_;
}

std::shared_ptr<QvlDeviceUserAgentProvider> QvlConfigManager::deviceUserAgentProvider() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return deviceUserAgentProvider_;
}

Value QvlConfigManager::tagsArray() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tagsArray_;
}

void QvlConfigManager::setTagsArray(const Value& tags) {
    // Input that is not an array becomes an empty array, so totalProcessors is then 0 and every
    // index lookup returns null. The copy is made before locking.
    Value copy = tags.is_array() ? tags : Value::array();
    std::lock_guard<std::mutex> lock(mutex_);
    tagsArray_ = std::move(copy);
}

size_t QvlConfigManager::totalProcessors() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tagsArray_.size();
}

// Reads the "zub_useragent" global, not the devUserAgent_ value set from the provider.
std::string QvlConfigManager::deviceUserAgent() const { return globalText(worker_.lock(), "zub_useragent"); }

} // namespace quorvel
