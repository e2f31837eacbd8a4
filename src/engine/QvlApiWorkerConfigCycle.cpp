// The configuration cycle (user agent, results, processor rebuild, replay start, status 2001,
// the engine's first upload pass), the refresh and retry timers, the deferred refresh, the
// foreground check, app disable, the opt-out page address, the device-id globals and the
// no-ping warning.
#include "engine/QvlApiWorker.h"

#include "engine/QuorvelKestroInternal.h"
#include "foundation/QvlApiStatusManager.h"
#include "foundation/QvlCache.h"
#include "foundation/QvlDeviceIdAccess.h"
#include "foundation/QvlDispatchSafe.h"
#include "foundation/QvlErrorReporter.h"
#include "foundation/QvlGlobalsStorage.h"
#include "foundation/QvlKeychainStorage.h"
#include "foundation/QvlLogger.h"
#include "foundation/QvlUrlParser.h"
#include "foundation/QvlUtil.h"
#include "configuration/QvlDeviceUserAgentProvider.h"
#include "platform/NotificationCenter.h"
#include "platform/PlatformSettings.h"
#include "platform/RunLoopThread.h"
#include "platform/SerialQueue.h"
#include "platform/Text.h"
#include "processing/QvlAppLaunchDataProcessManager.h"
#include "processing/QvlDataProcessFactory.h"
#include "upload/QvlCATLogger.h"
#include "upload/QvlDataProcessRequestManager.h"
#include "upload/QvlDataTransfer.h"
#include "upload/QvlUAIDTracker.h"

#include <cmath>

namespace quorvel {

namespace {

/// Language and country of a locale name such as "en_US.UTF-8" or "de-AT".
std::pair<std::string, std::string> localeParts(const std::string& locale) {
    std::string name = locale.substr(0, locale.find_first_of(".@"));
    const auto separator = name.find_first_of("_-");
    if (separator == std::string::npos) return {name, ""};
    return {name.substr(0, separator), name.substr(separator + 1)};
}

std::string millisecondsText(double milliseconds) {
    return std::to_string(static_cast<long long>(milliseconds));
}

} // namespace

// --- user agent and configuration results -----------------------------------------------------

void QvlApiWorker::didReceiveNotification(const Notification& notification) {
    if (notification.name != NotificationNameConfigManagerDeviceUserAgentReady) return;
    if (notification.object != identity() && notification.object != static_cast<const void*>(this)) return;
    {
        // The manager may announce the user agent before the engine has stored the manager:
        // the notice is kept and handled once the manager is there.
        std::lock_guard<std::mutex> lock(userAgentMutex_);
        if (!configAttached_) {
            pendingUserAgentInfo_ = notification.userInfo;
            return;
        }
    }
    handleUserAgentReady(notification.userInfo);
}

void QvlApiWorker::attachConfigAndReplayUserAgent() {
    std::optional<Value> pending;
    {
        std::lock_guard<std::mutex> lock(userAgentMutex_);
        configAttached_ = true;
        pending = std::move(pendingUserAgentInfo_);
        pendingUserAgentInfo_.reset();
    }
    if (pending) handleUserAgentReady(*pending);
}

void QvlApiWorker::handleUserAgentReady(const Value& userInfo) {
    // A user agent that arrives once the shutdown has begun starts nothing: no configuration
    // request, no upload, no error report timer.
    const QvlWorkGate::Pass pass = QvlWorkGate::enter(workGate_, "userAgentReady");
    if (!pass) return;
    runEntry("didReceiveNotification", [&] {
        if (userInfo.is_object()) {
            if (auto it = userInfo.find("zub_useragent"); it != userInfo.end() && !it->is_null()) {
                if (auto store = globals()) store->setObjectForKey(*it, std::string("zub_useragent"));
            }
        }
        auto manager = config();
        if (!appDisableApi() && manager) {
            if (manager->configReady()) {
                // The configuration came first (the host enabled the app right after creating
                // the instance, or the web view was slow). It is kept: fetching it again would
                // drop the processors under content in play, without the session end and
                // restore of a timed refresh, and fail the lookups under way. The user agent
                // itself is in the globals now, where the uploads and lookups read it.
                log(5, "Device user agent arrived with the configuration ready: it is kept");
            } else {
                // Not refreshConfig: a fetch under way that makes the configuration ready
                // meanwhile must not be undone, and the fetch chain does nothing once one is.
                manager->obtainConfig();
            }
        }
        userAgentHandled_.store(true);
        startFirstUploadPassWhenReady();
        auto transfer = dataTransfer();
        auto reporter = errorReporter();
        if (transfer && manager) {
            std::weak_ptr<QvlDataTransfer> weakTransfer = transfer;
            auto transferQueue = dataTransferQueue();
            // Behind the configuration work already queued.
            std::weak_ptr<QvlErrorReporter> weakReporter = reporter;
            std::weak_ptr<SerialQueue> weakTransferQueue = transferQueue;
            dispatch_async_safe(reporter, dataConfigQueue(), [weakTransfer, weakReporter, weakTransferQueue] {
                dispatch_async_safe(weakReporter.lock(), weakTransferQueue.lock(), [weakTransfer] {
                    if (auto target = weakTransfer.lock()) target->uploadErrors();
                });
            });
        }
        if (reporter) reporter->startReporting();
    });
}

void QvlApiWorker::startFirstUploadPassWhenReady() {
    // What a new engine finds stored (what the engine before it kept at a shutdown in the
    // background or on a full disk) goes at its start, not at the send timer's first turn.
    // The pass needs the user agent, which its requests carry, and a ready configuration;
    // either may come last: a cached configuration is read on the configuration queue after
    // the user agent, a host's early enabling fetches one before a slow web view answers.
    if (!userAgentHandled_.load()) return;
    auto manager = config();
    if (!manager || !manager->configReady()) return;
    auto transfer = dataTransfer();
    if (!transfer) return;
    if (firstUploadPassStarted_.exchange(true)) return;
    std::weak_ptr<QvlDataTransfer> weakTransfer = transfer;
    dispatch_async_safe(errorReporter(), dataTransferQueue(), [weakTransfer] {
        if (auto target = weakTransfer.lock()) target->uploadData();
    });
}

void QvlApiWorker::obtainConfigCompletedWithResult(bool result) {
    runEntry("obtainConfigCompletedWithResult", [&] {
        logFormat(5, "obtainConfigCompletedWithResult %d", result ? 1 : 0);
        deferredConfigRefreshNeeded_.store(false);
        std::weak_ptr<QvlApiWorker> weak = weak_from_this();
        if (auto thread = workerThread()) {
            thread->post([weak] {
                auto engine = weak.lock();
                if (!engine) return;
                engine->stopConfigRefreshTimer();
                engine->startConfigRefreshTimer();
            });
        }
        if (!result) {
            QvlAppLaunchDataProcessManager::sharedInstance()->undefineLProcessForInstance(sdkInstance());
            return;
        }
        if (auto tracker = uaidTracker()) tracker->handleConfigResponse();

        const int pendingLimit = pendingPingsLimit();
        std::weak_ptr<QvlCache> weakDatabase = meterDatabase();
        dispatch_async_safe(errorReporter(), dataCacheQueue(), [weakDatabase, pendingLimit] {
            auto database = weakDatabase.lock();
            if (!database) return;
            database->deleteOldRecords(QvlCache::kTablePending, QvlUtil::timeNowInSecondsAccurate());
            database->applyOfflineDataLimit(pendingLimit);
        });

        // The processor list is replaced only on the processing queue, so no hand-out sees it
        // half built.
        std::vector<std::shared_ptr<QvlDataProcessor>> dropped;
        syncOnDataProcessingQueue([this, &dropped] { dropped.swap(processors_); });
        dropped.clear();
        if (auto requests = dataProcessRequestManager()) {
            requests->resetTsvData();
            requests->resetStationData();
        }
        bool hasAppLaunchProcessor = false;
        syncOnDataProcessingQueue([this, &hasAppLaunchProcessor] {
            buildProcessorsOnProcessingQueue();
            for (const auto& processor : processors_) {
                hasAppLaunchProcessor = hasAppLaunchProcessor || processor->isAppLaunchProcessor();
            }
        });
        if (!hasAppLaunchProcessor) {
            QvlAppLaunchDataProcessManager::sharedInstance()->removeLProcessForInstance(sdkInstance());
        }
        if (auto transfer = dataTransfer()) transfer->handleConfigRetryCompleted();
        processorsReady_.store(true);
        // Stores left for a later turn (another process parked or merged past the wait, or
        // no live instance could take a released one over) are taken over now, and those a
        // release lets go from now on as it ends.
        QuorvelKestroInternal::engineTakesOverStores(appIdText(), shared_from_this());
        log(5, "Processors are ready");
        startFirstUploadPassWhenReady();

        processOTTWithArrivalTime(ottDeviceStatus().value_or(Value()), QvlUtil::timeNowInSecondsAccurate());
        if (auto recorder = sessionRecorder()) recorder->startProcessing();
        // Ready only when pings can be kept; otherwise the host is told that instead.
        if (reportIfPingStoreUnwritable()) return;
        if (auto status = apiStatusManager()) {
            const Value event = status->setLastEventForCode(2001);
            log(5, "Meter Status: " + text::dumpJson(event));
        }
    });
}

void QvlApiWorker::handleConfigReadyChange(bool configReady) {
    if (!configReady) {
        processorsReady_.store(false);   // commands are recorded again
        return;
    }
    if (auto eventLogger = catLogger()) eventLogger->setCatURLPattern(globalText("zub_caturl"));
}

// --- timers -----------------------------------------------------------------------------------

void QvlApiWorker::startConfigRetryTimer() {
    auto thread = workerThread();
    if (!thread) return;
    std::lock_guard<std::mutex> lock(timersMutex_);
    if (configRetryTimer_ && configRetryTimer_->isValid()) return;
    logFormat(5, "Start config retry timer with %d seconds interval", static_cast<int>(kConfigRetryInterval));
    std::weak_ptr<QvlApiWorker> weak = weak_from_this();
    configRetryTimer_ = thread->scheduleTimer(kConfigRetryInterval, false, [weak] {
        if (auto engine = weak.lock()) engine->performConfigRefresh();
    });
}

void QvlApiWorker::stopConfigRetryTimer() {
    log(5, "Stop config retry timer");
    stopTimer(configRetryTimer_);
}

void QvlApiWorker::restartConfigRetryTimer() {
    log(5, "Reschedule config request");
    auto thread = workerThread();
    if (!thread) return;
    std::weak_ptr<QvlApiWorker> weak = weak_from_this();
    thread->post([weak] {
        auto engine = weak.lock();
        if (!engine) return;
        engine->stopConfigRetryTimer();
        engine->startConfigRetryTimer();
    });
}

void QvlApiWorker::startConfigRefreshTimer() {
    auto thread = workerThread();
    auto manager = config();
    if (!thread || !manager) return;
    std::lock_guard<std::mutex> lock(timersMutex_);
    if (configRefreshTimer_ && configRefreshTimer_->isValid()) return;
    const int64_t interval = manager->configRefreshInterval();
    if (interval < 1) return;
    logFormat(5, "Start config refresh timer with %d seconds interval", static_cast<int>(interval));
    std::weak_ptr<QvlApiWorker> weak = weak_from_this();
    configRefreshTimer_ = thread->scheduleTimer(static_cast<double>(interval), false, [weak] {
        if (auto engine = weak.lock()) engine->performConfigRefresh();
    });
}

void QvlApiWorker::stopConfigRefreshTimer() {
    log(5, "Stop config refresh timer");
    stopTimer(configRefreshTimer_);
}

void QvlApiWorker::stopTimer(std::shared_ptr<Timer>& slot) {
    std::shared_ptr<Timer> timer;
    {
        std::lock_guard<std::mutex> lock(timersMutex_);
        timer = std::move(slot);
    }
    if (timer && timer->isValid()) timer->invalidate();
}

std::shared_ptr<Timer> QvlApiWorker::configRefreshTimer() const {
    std::lock_guard<std::mutex> lock(timersMutex_);
    return configRefreshTimer_;
}

std::shared_ptr<Timer> QvlApiWorker::configRetryTimer() const {
    std::lock_guard<std::mutex> lock(timersMutex_);
    return configRetryTimer_;
}

void QvlApiWorker::performConfigRefresh() {
    runEntry("performConfigRefresh", [&] {
        log(5, "Perform config refresh");
        stopConfigRefreshTimer();
        stopConfigRetryTimer();
        if (contentStatus_.load() == 0) {
            log(5, "Config refresh could not be performed as content is playing");
            deferredConfigRefreshNeeded_.store(true);
            return;
        }
        const uint32_t status = contentStatus_.load();
        processSessionEndWithArrivalTimeInternalCall(QvlUtil::timeNowInSecondsAccurate(), true);
        setRestoreSession(true);
        contentStatus_.store(status);
        if (auto manager = config()) manager->refreshConfig();
    });
}

void QvlApiWorker::sessionForeground() {
    runEntry("sessionForeground", [&] {
        auto manager = config();
        if (!manager) return;
        const uint32_t status = manager->configStatus();
        if (status == QvlConfigManager::ConfigStatusEmpty) return;
        if (status == QvlConfigManager::ConfigStatusParsed && manager->configReady()) return;
        performConfigRefresh();
    });
}

// --- app disable ------------------------------------------------------------------------------

void QvlApiWorker::handleAppDisableChange() {
    // Asked before the setting is read: an enabling that comes after the reading keeps the
    // stores that no instance holds.
    auto whileDisabled = removalWhileAppDisabled();
    const bool disabled = appDisableApi();
    setGlobal("zub_appdisable", disabled ? "true" : "false");
    std::weak_ptr<QvlKeychainStorage> weakKeychain = keychainStorage();
    // Every change reaches a processor behind the calls handed to it before: from then on it has
    // had the disables counted so far, and what it stores is no ping of an earlier call.
    const uint64_t told = appDisablesTold_.load();
    std::function<void()> afterwards;
    if (disabled) {
        log(5, "App Disabled by App.");
        // The store was emptied when the disable was told (keychainPropertyChanged); once the
        // processors have had it, and with it every call handed to them before, once more.
        afterwards = emptyingAgainForAppDisable();
        removeStoresLeftForAppDisable(std::move(whileDisabled));
    }
    fanOut([weakKeychain, had = appDisablesHad_, told](QvlDataProcessor& processor) {
        had->note(processor.dataProcessQueue(), told);
        auto keychain = weakKeychain.lock();
        processor.processAppDisable(keychain && keychain->appDisable());
    }, false, std::move(afterwards));
    if (auto manager = config()) manager->handleAppDisabled(disabled);
}

// --- opt-out page -----------------------------------------------------------------------------

std::string QvlApiWorker::optOutURLString() {
    std::string result;
    runEntry("optOutURLString", [&] {
        const std::string defaultTemplate = std::string("https://") + kPrivacyHost + kOptOutPagePath;
        auto keychain = keychainStorage();
        std::string templ = keychain ? keychain->userOptOutURL() : std::string();
        if (templ.empty()) templ = defaultTemplate;
        log(5, "Worker:Opt Out URL Format: " + templ);

        const double milliseconds = std::floor(QvlUtil::timeNowInMillisecondsAccurate());
        const std::string random = millisecondsText(milliseconds);
        QvlUrlParser parser(logger());
        auto store = globals();
        parser.setDictionary(store ? store->globalsDict() : Value::object());
        if (QvlUtil::isNullOrEmpty(parser.dictionary().value("zub_prefprotocol", Value()))) {
            parser.setValueForKey(Value("https"), Value("zub_prefprotocol"));
        }
        const auto [language, country] = localeParts(PlatformSettings::shared().deviceFacts().locale);
        parser.setValueForKey(Value(random), Value("zub_random"));
        parser.setValueForKey(Value(language), Value("zub_language"));
        parser.setValueForKey(Value(country), Value("zub_localecountrycode"));
        parser.setValueForKey(Value(QvlUtil::deviceType()), Value("zub_devicetype"));

        bool complete = false;
        std::string address = parser.parseWithResult(templ, &complete);
        if (address.empty() || !complete) {
            reportError(7, "Incomplete optOutURLString. Using default instead.");
            address = parser.parseWithResult(defaultTemplate, nullptr);
        }
        if (address.find('?') == std::string::npos) {
            address += "?rnd=" + random;
        } else if (address.find("?rnd=") == std::string::npos && address.find("&rnd=") == std::string::npos) {
            address += "&rnd=" + random;
        }
        result = address;
    });
    return result;
}

// --- device ids, sessions, pings ----------------------------------------------------------------

void QvlApiWorker::refreshDeviceIdAndFireUAIDPings(bool fire) {
    bool quidChanged = false;
    runEntry("refreshDeviceIdAndFireUAIDPings", [&] {
        std::lock_guard<std::mutex> lock(engineMutex_);
        const std::string encryptText = globalText("zub_encryptdevid");
        const bool encrypt = encryptText.empty() ? true : text::boolValue(encryptText);
        auto deviceIds = deviceIdAccess();
        const std::optional<std::string> deviceId = deviceIds ? deviceIds->deviceIdWithEncryption(encrypt) : std::nullopt;
        // The stored opt-out flag counts at once, before its recorded command is replayed.
        const std::string quid = QvlDeviceIdAccess::deviceIdAllowed(*this) ? deviceId.value_or("") : std::string();
        const auto currentQuid = globalValue("zub_quid");
        quidChanged = !currentQuid || !currentQuid->is_string() || currentQuid->get<std::string>() != quid;
        if (deviceId) setGlobal("zub_deviceid", *deviceId);
        setGlobal("zub_quid", quid);
    });
    if (!fire) return;
    // The tracker takes its own lock and may call back here: never called under ours.
    auto tracker = uaidTracker();
    if (!tracker) return;
    runEntry("refreshDeviceIdAndFireUAIDPings", [&] {
        if (quidChanged) tracker->handleQUIDChanges();
        tracker->handleExistingSessionProgress();
    });
}

void QvlApiWorker::newSessionStartedForProcessor(const std::shared_ptr<QvlDataProcessor>&) {
    if (auto tracker = uaidTracker()) tracker->handleNewViewingSession();
}

void QvlApiWorker::pingStoredForUpload(uint32_t processorType) {
    auto log = logger();
    if (!log || !log->enabled() || !startInfo()) return;
    if (processorType == 4 || processorType == 5 || processorType == 8) return;
    const double current = QvlUtil::timeNowInSecondsFloor();
    const double previous = pingTimestamp_.exchange(current);
    if (current - previous > kNoPingWarningInterval) {
        logFormat(2, "No pings have been detected for past %d minutes. Please check that your implementation is proper.",
                  static_cast<int>(kNoPingWarningInterval / 60));
    }
}

} // namespace quorvel
