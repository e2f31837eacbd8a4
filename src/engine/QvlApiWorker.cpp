// Engine creation, queues, worker thread, reachability, volume, viewability, property-change
// dispatch, shutdown and teardown.
#include "engine/QvlApiWorker.h"

#include "engine/QuorvelKestroInternal.h"

#include "foundation/QvlApiStatusManager.h"
#include "platform/QvlApplicationState.h"
#include "foundation/QvlViewabilityTracker.h"
#include "foundation/QvlCache.h"
#include "foundation/QvlDeviceIdAccess.h"
#include "foundation/QvlDispatchSafe.h"
#include "foundation/QvlErrorReporter.h"
#include "foundation/QvlGlobalsStorage.h"
#include "foundation/QvlHttpClient.h"
#include "foundation/QvlKeychainStorage.h"
#include "foundation/QvlLogger.h"
#include "foundation/QvlReachability.h"
#include "foundation/QvlStorage.h"
#include "foundation/QvlUtil.h"
#include "configuration/QvlDeviceUserAgentProvider.h"
#include "platform/PlatformSettings.h"
#include "platform/RunLoopThread.h"
#include "platform/Semaphore.h"
#include "platform/SerialQueue.h"
#include "platform/Text.h"
#include "platform/UserDefaults.h"
#include "processing/QvlDataProcessFactory.h"
#include "upload/QvlDataProcessRequestManager.h"
#include "upload/QvlDataTransfer.h"
#include "upload/QvlUAIDTracker.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>

namespace quorvel {

namespace {

constexpr const char* kWorkerThreadName = "com.quorvelkestro.workerThread";

/// The steady clock in nanoseconds: when a shutdown began, kept in an atomic.
int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::mutex& partFactoriesMutex() {
    static auto* mutex = new std::mutex();
    return *mutex;
}
std::optional<QvlApiWorkerPartFactories>& partFactories() {
    static auto* factories = new std::optional<QvlApiWorkerPartFactories>();
    return *factories;
}
QvlApiWorkerPartFactories currentPartFactories() {
    std::lock_guard<std::mutex> lock(partFactoriesMutex());
    return partFactories().value_or(QvlApiWorkerPartFactories{});
}

/// Host name of "scheme://host[:port][/...]" ("" when there is none).
std::string hostOfURL(const std::string& url) {
    std::string rest = url;
    const auto scheme = rest.find("://");
    if (scheme != std::string::npos) rest = rest.substr(scheme + 3);
    const auto slash = rest.find_first_of("/?#");
    if (slash != std::string::npos) rest = rest.substr(0, slash);
    const auto at = rest.rfind('@');
    if (at != std::string::npos) rest = rest.substr(at + 1);
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        return close == std::string::npos ? rest.substr(1) : rest.substr(1, close - 1);
    }
    const auto colon = rest.find(':');
    if (colon != std::string::npos) rest = rest.substr(0, colon);
    return rest;
}

/// The truth of an app-info entry ("usevendorid"): false when absent.
bool appInfoBool(const Value& info, const char* key) {
    if (!info.is_object()) return false;
    auto it = info.find(key);
    if (it == info.end()) return false;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number()) return it->get<double>() != 0;
    if (it->is_string()) return text::boolValue(it->get<std::string>());
    return false;
}

bool userDefaultsTrue(const Value& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0;
    if (value.is_string()) return text::boolValue(value.get<std::string>());
    return false;
}

} // namespace

// --- creation ---------------------------------------------------------------------------------

void QvlApiWorker::setPartFactories(std::optional<QvlApiWorkerPartFactories> factories) {
    std::lock_guard<std::mutex> lock(partFactoriesMutex());
    partFactories() = std::move(factories);
}

QvlApiWorker::QvlApiWorker(uint32_t apiType, std::string instanceId, std::shared_ptr<QvlLogger> logger,
                           std::shared_ptr<QvlApiStatusManager> apiStatusManager, std::shared_ptr<QvlStorage> storage)
    : apiType_(apiType),
      instanceId_(std::move(instanceId)),
      logger_(std::move(logger)),
      apiStatusManager_(std::move(apiStatusManager)),
      storage_(std::move(storage)) {}

std::shared_ptr<QvlApiWorker> QvlApiWorker::create(const Value& appInfo, uint32_t apiType, const std::string& instanceId,
                                                   const std::shared_ptr<QvlLogger>& logger,
                                                   const std::shared_ptr<QvlApiStatusManager>& apiStatusManager,
                                                   const std::shared_ptr<QvlStorage>& storage,
                                                   const std::weak_ptr<QvlCATLoggerEventOwner>& catLoggerEventsOwner,
                                                   const std::weak_ptr<QuorvelKestro>& sdkInstance) {
    std::shared_ptr<QvlApiWorker> worker;
    try {
        worker = std::shared_ptr<QvlApiWorker>(new QvlApiWorker(apiType, instanceId, logger, apiStatusManager, storage));
    } catch (...) {
        return nullptr;
    }
    worker->setSdkInstance(sdkInstance);
    bool made = false;
    try {
        made = worker->initialize(appInfo, catLoggerEventsOwner);
    } catch (const std::exception& e) {
        if (auto reporter = worker->errorReporter()) reporter->reportExceptionInMethod(&e, "initWithAppInfo");
    } catch (...) {
        if (auto reporter = worker->errorReporter()) reporter->reportExceptionInMethod(nullptr, "initWithAppInfo");
    }
    if (made) return worker;
    // A half-made engine lets go of everything it started, its worker thread above all,
    // before it goes: nobody will shut it down.
    worker->cleanup();
    worker->stopWorkerThread();
    return nullptr;
}

bool QvlApiWorker::initialize(const Value& appInfo, const std::weak_ptr<QvlCATLoggerEventOwner>& catLoggerEventsOwner) {
    auto self = shared_from_this();
    std::weak_ptr<QvlApiWorker> weak = self;
    const QvlApiWorkerPartFactories factories = currentPartFactories();

    // 2. The app info as passed, and a copy for the steps below.
    const Value info = appInfo.is_object() ? appInfo : Value::object();
    {
        std::lock_guard<std::mutex> lock(partsMutex_);
        appInfoDict_ = info;
    }

    // 3. Device support.
    const bool useVendorId = appInfoBool(info, "usevendorid");
    if (!useVendorId && QvlDeviceIdAccess::idfa().empty()) {
        log(3, "Quorvel Kestro " + QvlUtil::buildVersion() + " is not supported on this device.");
        return false;
    }

    // 5. Device ids.
    auto deviceIds = QvlDeviceIdAccess::create(useVendorId);
    {
        std::lock_guard<std::mutex> lock(partsMutex_);
        deviceIdAccess_ = deviceIds;
    }
    const auto deviceId = deviceIds->deviceIdWithEncryption(false);
    log(5, "DeviceId is: " + (deviceId ? *deviceId : std::string(text::describeMissing())));

    // 6., 7. Transfer semaphore and the worker thread.
    auto thread = RunLoopThread::create(kWorkerThreadName);
    {
        std::lock_guard<std::mutex> lock(partsMutex_);
        transferSemaphore_ = std::make_shared<Semaphore>(0);
        workerThread_ = thread;
    }

    // 8. Error reporter.
    auto reporter = QvlErrorReporter::create(self);
    {
        std::lock_guard<std::mutex> lock(partsMutex_);
        errorReporter_ = reporter;
    }

    // 9. Keychain settings, observed.
    auto keychain = QvlKeychainStorage::create(std::weak_ptr<QvlErrorReporter>(reporter));
    std::shared_ptr<void> keychainObserver;
    if (keychain) {
        keychainObserver = keychain->addPropertyObserver([weak](const std::string& property) {
            if (property != "appDisable" && property != "userOptOut" && property != "encryptDevId") return;
            if (auto engine = weak.lock()) engine->keychainPropertyChanged(property);
        });
    }
    {
        std::lock_guard<std::mutex> lock(partsMutex_);
        keychainStorage_ = keychain;
        keychainObserver_ = std::move(keychainObserver);
    }

    // 10. Lookup-result holder.
    auto requestManager = QvlDataProcessRequestManager::create(self);
    {
        std::lock_guard<std::mutex> lock(partsMutex_);
        dataProcessRequestManager_ = requestManager;
    }

    // 11. Global variables.
    auto globalsStorage = QvlGlobalsStorage::create(reporter);
    {
        std::lock_guard<std::mutex> lock(partsMutex_);
        globals_ = globalsStorage;
    }
    updateGlobalsWithAppInfo(info);

    // 12. User-session tracker.
    auto tracker = factories.uaidTracker ? factories.uaidTracker(self) : QvlUAIDTracker::create(self);
    {
        std::lock_guard<std::mutex> lock(partsMutex_);
        uaidTracker_ = tracker;
    }

    // 13., 14. Queues and reachability of the configuration host.
    createDispatchQueues();
    observeReachabilityWithHost(hostOfURL(PlatformSettings::shared().configurationBaseURL()));

    // 15. Ping store.
    std::optional<std::string> appId;
    if (auto it = info.find("appid"); it != info.end() && it->is_string()) appId = it->get<std::string>();
    auto database = QvlCache::create(reporter, appId, instanceId_);
    if (database) {
        database->setWriteStateHandler([weak](bool writable) {
            if (auto engine = weak.lock()) engine->pingStoreWritabilityChanged(writable);
        });
    }
    {
        std::lock_guard<std::mutex> lock(partsMutex_);
        meterDatabase_ = database;
    }
    reportIfPingStoreUnwritable();

    // 16. Command recorder; rows of an earlier run are never replayed.
    const int64_t sizeLimit = keychain ? text::integerValue(keychain->sessionSizeLimit()) : 0;
    auto recorder = QvlSessionRecorder::create(self, sizeLimit, std::weak_ptr<QvlSessionRecorderDelegate>(self));
    {
        std::lock_guard<std::mutex> lock(partsMutex_);
        sessionRecorder_ = recorder;
    }
    if (recorder) recorder->cleanSessionAsync(true);

    // 17. Start-up jobs on the ping store.
    runStartupJobsOnPingStore();

    // 18. The device user agent, announced for this engine.
    auto userAgentToken = NotificationCenter::shared().addObserver(
        NotificationNameConfigManagerDeviceUserAgentReady, nullptr, [weak](const Notification& note) {
            if (auto engine = weak.lock()) engine->didReceiveNotification(note);
        });
    {
        std::lock_guard<std::mutex> lock(partsMutex_);
        userAgentObserver_ = std::move(userAgentToken);
    }

    // 19. Configuration manager, its ready flag observed.
    auto manager = QvlConfigManager::create(self, std::weak_ptr<QvlConfigManagerDelegate>(self));
    std::shared_ptr<void> readyObserver;
    if (manager) {
        readyObserver = manager->addConfigReadyObserver([weak](bool newValue, bool) {
            if (auto engine = weak.lock()) engine->observeValueForKeyPath("configReady");
        });
    }
    {
        std::lock_guard<std::mutex> lock(partsMutex_);
        config_ = manager;
        configReadyObserver_ = std::move(readyObserver);
    }
    attachConfigAndReplayUserAgent();

    // 20. Event logger.
    auto eventLogger = QvlCATLogger::create(self, catLoggerEventsOwner);
    {
        std::lock_guard<std::mutex> lock(partsMutex_);
        catLogger_ = eventLogger;
    }
    // A configuration that became ready before the logger existed (a fast first answer) told
    // no logger its template: tell it now, or its events would wait forever.
    if (eventLogger && manager && manager->configReady()) eventLogger->setCatURLPattern(globalText("zub_caturl"));

    // 21., 22. Processor factory and processors (normally none yet: no configuration).
    auto factory = factories.dataProcessFactory ? factories.dataProcessFactory() : QvlDataProcessFactory::create();
    if (factory) factory->setWorker(weak);
    {
        std::lock_guard<std::mutex> lock(partsMutex_);
        dataProcessFactory_ = factory;
    }
    syncOnDataProcessingQueue([this] { buildProcessorsOnProcessingQueue(); });

    // 23. Uploader.
    auto transfer = factories.dataTransfer ? factories.dataTransfer(self) : QvlDataTransfer::create(self);
    {
        std::lock_guard<std::mutex> lock(partsMutex_);
        dataTransfer_ = transfer;
    }
    // The user agent and a configuration may both have come while the engine was being made.
    startFirstUploadPassWhenReady();

    // 24., 25. Output volume and viewability.
    observeVolumeChange();
    std::optional<Value> viewTag;
    if (auto it = info.find("containerid"); it != info.end()) viewTag = *it;
    auto tracker25 = createViewabilityTrackerForViewTag(viewTag);
    {
        std::lock_guard<std::mutex> lock(partsMutex_);
        viewabilityTracker_ = tracker25;
    }
    return true;
}

bool QvlApiWorker::reportIfPingStoreUnwritable() {
    auto database = meterDatabase();
    bool writable = false;
    if (database) {
        dispatch_sync_safe(errorReporter(), dataCacheQueue(), [&] { writable = database->isWritable(); });
    }
    if (writable) return false;
    // Nothing could be stored or sent: the host hears of it instead of a mere "initialized".
    log(3, "Pings cannot be stored: the data directory cannot be written");
    if (auto status = apiStatusManager()) status->setLastErrorForCode(kStatusCouldNotWriteToFile);
    return true;
}

void QvlApiWorker::pingStoreWritabilityChanged(bool writable) {
    auto status = apiStatusManager();
    if (!status) return;
    if (!writable) {
        log(3, "Pings cannot be stored: the ping store takes no writes");
        status->setLastErrorForCode(kStatusCouldNotWriteToFile);
        return;
    }
    if (!processorsReady()) return;
    log(2, "Pings can be stored again");
    const Value event = status->setLastEventForCode(2001);
    log(5, "Meter Status: " + text::dumpJson(event));
}

void QvlApiWorker::createDispatchQueues() {
    auto transfer = dispatch_queue_create_safe("com.quorvelkestro.dataTransferQueue");
    auto cache = dispatch_queue_create_safe("com.quorvelkestro.dataCacheQueue");
    auto configQueue = dispatch_queue_create_safe("com.quorvelkestro.dataConfigQueue");
    auto tsv = dispatch_queue_create_safe("com.quorvelkestro.dataGetTsvQueue");
    // Untagged: a synchronous hand-off to it never runs inline on a foreign queue.
    auto processing = dispatch_queue_create_untagged("com.quorvelkestro.dataProcessingQueue");
    std::lock_guard<std::mutex> lock(partsMutex_);
    dataTransferQueue_ = transfer;
    dataCacheQueue_ = cache;
    dataConfigQueue_ = configQueue;
    dataGetTsvQueue_ = tsv;
    dataProcessingQueue_ = processing;
}

namespace {

std::atomic<double> gLeftStoresRetryIntervalForTesting{0.0};

/// After a take-over's or start-up's merge: what another process's turn held off is tried
/// again by the engine if it still lives, or goes to another engine of the app id; what could
/// not be merged now is marked for the next configuration.
void leaveWhatTheMergeLeft(const std::weak_ptr<QvlApiWorker>& weakEngine, const std::string& appId,
                           const QvlCache::MergeOutcome& merged) {
    if (!merged.turnHeldElsewhere) {
        if (auto engine = weakEngine.lock()) engine->leftStoresWaitEnded();
        // A file that could not be merged now (busy, I/O, this store not opened) waits for the
        // next configuration; retried every few seconds it would fail, and log, as often.
        if (merged.leftForLater) QuorvelKestroInternal::leaveStoresForLaterTurn(appId);
        return;
    }
    // Another process's turn passes by itself: asked for again soon.
    if (auto engine = weakEngine.lock()) {
        engine->retryLeftStoresLater();
    } else {
        // Gone meanwhile: another engine of the app id takes them, or the next one configured.
        QuorvelKestroInternal::handOverStoresLeft(appId, weakEngine);
    }
}

} // namespace

void QvlApiWorker::runStartupJobsOnPingStore() {
    const int limit = pendingPingsLimit();
    auto queue = dataCacheQueue();
    auto reporter = errorReporter();
    std::weak_ptr<QvlCache> weakDatabase = meterDatabase();
    std::weak_ptr<QvlApiWorker> weakSelf = weak_from_this();
    const std::string appId = appIdText();
    // Merged or collected while the app is disabled, the rows are pings made before the
    // disable: they go, as the disable's own emptying would have taken them.
    auto settings = keychainStorage();

    // The engine of the first instance of the app id in the process merges, whatever its
    // number: another process may hold the lower numbers for as long as it runs. An engine
    // made without a public instance counts as the first when it is number 0.
    const auto instance = sdkInstance();
    const bool first = instance ? QuorvelKestroInternal::firstOfAppIdInProcess(*instance)
                                : text::integerValue(instanceId_) == 0;
    const std::string key = QuorvelKestroInternal::kDataProcessingRequiredKeyPrefix + appId;
    if (first && userDefaultsTrue(UserDefaults::objectForKey(key))) {
        // The defaults file is replaced atomically on every write: durable at once. A merge
        // that another process's turn held off is tried again within this process's life.
        UserDefaults::setObjectForKey(key, false);
        dispatch_async_safe(reporter, queue, [weakSelf, weakDatabase, settings, limit, appId] {
            auto database = weakDatabase.lock();
            if (!database) return;
            // The turn is not waited for at the start: the store's first tasks (and a creation
            // that asks the store) would wait behind it. A turn held now is asked for again soon.
            const QvlCache::MergeOutcome merged =
                database->processDataFromOtherDatabasesWithLimit(limit, /*waitForTurn=*/false);
            emptyPingStoreIfAppDisabled(*database, settings);
            leaveWhatTheMergeLeft(weakSelf, appId, merged);
        });
    }
    dispatch_async_safe(reporter, queue, [weakDatabase, settings, limit] {
        auto database = weakDatabase.lock();
        if (!database) return;
        database->collectPendingPingsWithLimit(limit);
        emptyPingStoreIfAppDisabled(*database, settings);
    });
}

void QvlApiWorker::setLeftStoresRetryIntervalForTesting(double seconds) { gLeftStoresRetryIntervalForTesting.store(seconds); }

void QvlApiWorker::retryLeftStoresLater() {
    const std::string appId = appIdText();
    if (appId.empty()) return;
    auto thread = workerThread();
    if (!thread || shutdownBegun()) {
        // Shutting down: the mark goes to another engine, or waits for the next one.
        QuorvelKestroInternal::handOverStoresLeft(appId, weak_from_this());
        return;
    }
    QuorvelKestroInternal::leaveStoresForLaterTurn(appId);
    const double forTesting = gLeftStoresRetryIntervalForTesting.load();
    const double interval = forTesting > 0 ? forTesting : kLeftStoresRetryInterval;
    std::lock_guard<std::mutex> lock(timersMutex_);
    if (leftStoresRetryTimer_ && leftStoresRetryTimer_->isValid()) return;
    // Once per wait: the store logs the wait's beginning and its end.
    if (!leftStoresRetryLogged_.exchange(true))
        logFormat(5, "Stores left by another process's turn are tried again every %d seconds", static_cast<int>(interval));
    std::weak_ptr<QvlApiWorker> weak = weak_from_this();
    leftStoresRetryTimer_ = thread->scheduleTimer(interval, false, [weak, appId] {
        auto engine = weak.lock();
        if (!engine) return;
        // An engine not yet configured takes the mark at its configuration; another engine
        // may have taken it meanwhile.
        if (!engine->processorsReady() || !QuorvelKestroInternal::takeLeftStores(appId)) return;
        if (!engine->takeOverLeftStores()) QuorvelKestroInternal::handOverStoresLeft(appId, engine);
    });
}

bool QvlApiWorker::takeOverLeftStores() {
    const int limit = pendingPingsLimit();
    const std::string appId = appIdText();
    if (appId.empty()) return true;   // no app id, no stores of it: nothing to hand on
    const long ownNumber = static_cast<long>(text::integerValue(instanceId_));
    std::weak_ptr<QvlApiWorker> weakSelf = weak_from_this();
    std::weak_ptr<QvlCache> weakDatabase = meterDatabase();
    auto storeLogger = logger();
    auto queue = dataCacheQueue();
    auto settings = keychainStorage();
    // Shutting down: the caller hands the stores to another engine. Never handed on from
    // here, as the caller may be the hand-over itself.
    if (!queue || shutdownBegun()) return false;
    dispatch_async_safe(errorReporter(), queue, [weakSelf, weakDatabase, settings, storeLogger, appId, ownNumber, limit] {
        auto database = weakDatabase.lock();
        if (!database || database->isLetGo()) {
            // This engine let its store go meanwhile (its shutdown began first): never back to it.
            QuorvelKestroInternal::handOverStoresLeft(appId, weakSelf);
            return;
        }
        const bool parked = QvlCache::renameDatabaseFilesForAppId(appId, storeLogger, ownNumber,
                                                                  QuorvelKestroInternal::liveNumbers(appId));
        // Without the parking turn the merge's turn would only be waited for again.
        QvlCache::MergeOutcome merged =
            parked ? database->processDataFromOtherDatabasesWithLimit(limit)
                   : QvlCache::MergeOutcome{.leftForLater = true, .turnHeldElsewhere = true};
        // Taken over while the app is disabled: the stores' pings were made before the
        // disable (a release kept them, or another process left them), and are never sent.
        if (emptyPingStoreIfAppDisabled(*database, settings)) merged.rowsCopied = 0;
        leaveWhatTheMergeLeft(weakSelf, appId, merged);
        // The rows that came wait for no new ping nor timer of this engine.
        if (merged.rowsCopied > 0) {
            if (auto engine = weakSelf.lock()) engine->scheduleUpload();
        }
    });
    return true;
}

void QvlApiWorker::buildProcessorsOnProcessingQueue() {
    auto manager = config();
    auto factory = dataProcessFactory();
    std::vector<std::shared_ptr<QvlDataProcessor>> built;
    const size_t total = manager ? manager->totalProcessors() : 0;
    built.reserve(total);
    const std::weak_ptr<QvlBaseDataProcessorDelegate> delegate = weak_from_this();
    for (size_t pid = 0; pid < total && factory; ++pid) {
        auto processor = factory->createDataProcessWithPid(static_cast<int64_t>(pid));
        if (!processor) continue;
        processor->setDelegate(delegate);
        built.push_back(std::move(processor));
    }
    {
        // New processors have had every disable told so far: no call reached them before it.
        // The queues of processors gone (and done) are forgotten.
        const uint64_t told = appDisablesTold_.load();
        std::lock_guard<std::mutex> lock(appDisablesHad_->mutex);
        std::erase_if(appDisablesHad_->byQueue, [](const auto& entry) { return entry.first.expired(); });
        for (const auto& processor : built) {
            if (auto queue = processor->dataProcessQueue()) appDisablesHad_->byQueue[queue] = told;
        }
    }
    processors_ = std::move(built);
}

// --- destruction and teardown -----------------------------------------------------------------

QvlApiWorker::~QvlApiWorker() {
    try {
        log(5, "Dealloc worker");
        ObserverToken userAgent, reachability, volume;
        std::shared_ptr<void> keychainObserver, readyObserver;
        {
            std::lock_guard<std::mutex> lock(partsMutex_);
            userAgent = std::move(userAgentObserver_);
            reachability = std::move(reachabilityObserver_);
            volume = std::move(volumeObserver_);
            keychainObserver = std::move(keychainObserver_);
            readyObserver = std::move(configReadyObserver_);
            transferSemaphore_.reset();
        }
    } catch (...) {
        // A destructor lets nothing escape.
    }
    cleanupParts(true);
    try {
        std::lock_guard<std::mutex> lock(partsMutex_);
        logger_.reset();
        apiStatusManager_.reset();
        storage_.reset();
        sessionRecorder_.reset();
    } catch (...) {
    }
}

void QvlApiWorker::cleanup() { cleanupParts(false); }

void QvlApiWorker::cleanupParts(bool inDestructor) {
    // Nothing starts on parts being torn down (a shutdown closed the gate already).
    workGate_->close();
    std::shared_ptr<QvlErrorReporter> reporter;
    try {
        reporter = errorReporter();
        // Read when the store is let go, after the shutdown's last write (below).
        auto settings = keychainStorage();

        // 1. Command recorder.
        std::shared_ptr<QvlSessionRecorder> recorder;
        {
            std::lock_guard<std::mutex> lock(partsMutex_);
            recorder = std::move(sessionRecorder_);
        }
        if (recorder) recorder->stopProcessing();
        recorder.reset();

        // 2. Timers and reachability. The timers are safe to stop from any thread; the
        // uploader's and the manager's own timers are stopped on the worker thread.
        if (auto thread = workerThread()) {
            if (auto transfer = dataTransfer()) thread->post([transfer] { transfer->stopUploadTimer(); });
            if (auto manager = config()) thread->post([manager] { manager->stopConfigRetryTimer(); });
            stopConfigRefreshTimer();
            stopConfigRetryTimer();
            stopTimer(leftStoresRetryTimer_);
            cleanupReachability();
        }

        // 3., 4. Observations of the user agent and the keychain settings.
        ObserverToken userAgent;
        std::shared_ptr<void> keychainObserver;
        std::shared_ptr<QvlKeychainStorage> keychain;
        std::shared_ptr<QvlCATLogger> eventLogger;
        std::shared_ptr<QvlViewabilityTracker> viewability;
        std::shared_ptr<void> readyObserver;
        std::shared_ptr<QvlConfigManager> manager;
        {
            std::lock_guard<std::mutex> lock(partsMutex_);
            userAgent = std::move(userAgentObserver_);
            keychainObserver = std::move(keychainObserver_);
            keychain = std::move(keychainStorage_);
            eventLogger = std::move(catLogger_);           // 5.
            viewability = std::move(viewabilityTracker_);  // 6.
            readyObserver = std::move(configReadyObserver_);
            manager = std::move(config_);                  // 7.
        }
        userAgent.reset();
        keychainObserver.reset();
        keychain.reset();
        eventLogger.reset();
        if (viewability) viewability->cleanup();
        viewability.reset();
        readyObserver.reset();
        manager.reset();

        // 8. Processors. In the destructor nobody else can reach the list any more (every
        // hand-out holds the engine while it reads it), and waiting for the processing queue
        // from one of the processors' own queues could wait forever.
        std::vector<std::shared_ptr<QvlDataProcessor>> dropped;
        if (inDestructor) {
            dropped.swap(processors_);
        } else {
            syncOnDataProcessingQueue([this, &dropped] { dropped.swap(processors_); });
        }
        dropped.clear();

        // 10. Error reporter.
        std::shared_ptr<QvlErrorReporter> errors;
        {
            std::lock_guard<std::mutex> lock(partsMutex_);
            errors = std::move(errorReporter_);
        }
        if (errors) errors->cleanup();
        errors.reset();

        // 11. Queues and values no longer needed (the cache queue stays with the ping store).
        std::shared_ptr<SerialQueue> configQueue, tsvQueue;
        std::shared_ptr<QvlDeviceIdAccess> deviceIds;
        {
            std::lock_guard<std::mutex> lock(partsMutex_);
            configQueue = std::move(dataConfigQueue_);
            tsvQueue = std::move(dataGetTsvQueue_);
            deviceIds = std::move(deviceIdAccess_);
        }
        {
            std::lock_guard<std::mutex> lock(valuesMutex_);
            ottDeviceStatus_.reset();
        }

        // 12. Bounded wait for the uploads already queued.
        std::shared_ptr<SerialQueue> transferQueue;
        std::shared_ptr<Semaphore> semaphore;
        {
            std::lock_guard<std::mutex> lock(partsMutex_);
            transferQueue = dataTransferQueue_;
            semaphore = transferSemaphore_;
        }
        bool uploadsDone = true;
        if (transferQueue && semaphore) {
            log(5, "Clean up: Worker wait for semaphore.");
            transferQueue->async([semaphore] { semaphore->signal(); });
            // From a task of the upload queue itself the signal cannot run before we return.
            if (!transferQueue->isCurrent()) uploadsDone = semaphore->waitFor(transferQueueWaitLeft());
            log(5, "Clean up: Worker release semaphore.");
        }
        // A ping sent before the shutdown had the wait to finish; what still runs now ends.
        auto uploader = dataTransfer();
        const auto cancelledAt = std::chrono::steady_clock::now();
        const bool cancelled = uploader && uploader->cancelRequestsInFlight();
        // Clients and lookups made since the shutdown began missed its first cancel (a client
        // made once the gate is closed is born closed; one made just before is ended here).
        NotificationCenter::shared().post(kCancelHTTPRequestNotification, identity());
        NotificationCenter::shared().post(kCancelDataProcessRequestNotification, identity());
        // The cancelled request returns at once (a cancel wakes the transfer): the task that
        // sent it is waited for, briefly, so that nothing of this engine still sends when the
        // release returns and the host may exit (its exit handlers would tear the TLS library
        // down under a transfer still running). The signal queued above comes after that task.
        if (!uploadsDone && cancelled && !transferQueue->isCurrent()) semaphore->waitFor(kCancelledTransferWait);
        // Every other work of the engine that passed its gate before the shutdown closed it (an
        // upload pass between two rows, an error upload, a lookup or an event post with its
        // request) ends within the same bound: its requests are cancelled, and no new one starts.
        const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - cancelledAt).count();
        if (!workGate_->waitUntilIdle(kCancelledTransferWait - waited))
            logFormat(3, "Clean up: %d tasks of the instance still run", workGate_->held());

        // 9. The ping store and its queue go only after that wait: uploads in progress still
        // use them to delete the rows they sent.
        std::shared_ptr<QvlCache> database;
        std::shared_ptr<SerialQueue> cacheQueue;
        std::shared_ptr<QvlDataTransfer> transfer;
        {
            std::lock_guard<std::mutex> lock(partsMutex_);
            database = std::move(meterDatabase_);
            cacheQueue = std::move(dataCacheQueue_);
            // 13. Uploader and its queue.
            transfer = std::move(dataTransfer_);
            dataTransferQueue_.reset();
        }
        // The store's last task has run when the release lets its claim go: a take-over or
        // an upload's answer that comes later writes nothing, so that the file, which another
        // instance may park next, is never made again under this number.
        // A store kept while the app is disabled keeps no ping for its enabling: another
        // instance's disable that came during the shutdown, and the shutdown's own pings.
        if (database && cacheQueue) {
            auto lastTask = [database, settings] {
                emptyPingStoreIfAppDisabled(*database, settings);
                database->letGo();
            };
            if (inDestructor) {
                cacheQueue->async(lastTask);
            } else {
                dispatch_sync_safe(reporter, cacheQueue, lastTask);
            }
        }
        database.reset();
        cacheQueue.reset();
        transfer.reset();
        stopWorkerThread();
    } catch (const std::exception& e) {
        if (reporter) reporter->reportExceptionInMethod(&e, "cleanup");
    } catch (...) {
        if (reporter) reporter->reportExceptionInMethod(nullptr, "cleanup");
    }
}

double QvlApiWorker::transferQueueWaitLeft() const {
    const int64_t started = shutdownStartedNs_.load();
    if (started == 0) return kTransferQueueWait;
    const double elapsed = static_cast<double>(steadyNowNs() - started) / 1e9;
    return std::clamp(kTransferQueueWait - elapsed, 0.0, kTransferQueueWait);
}

void QvlApiWorker::stopWorkerThread() {
    std::shared_ptr<RunLoopThread> thread;
    {
        std::lock_guard<std::mutex> lock(partsMutex_);
        thread = std::move(workerThread_);
    }
    if (!thread) return;
    // Stopped from its own loop, without waiting: the caller may be what the loop waits for.
    thread->post([thread] { thread->stop(); });
}

// --- shutdown ---------------------------------------------------------------------------------

void QvlApiWorker::sessionShutdown() {
    runEntry("sessionShutdown", [this] {
        // The host waits for the shutdown: its flush and its wait for an upload on its way
        // share one bound, so a slow flush shortens the wait instead of adding to it.
        int64_t notStarted = 0;
        shutdownStartedNs_.compare_exchange_strong(notStarted, steadyNowNs());
        // No request, upload pass or user-agent handling of this engine starts from now on;
        // the teardown waits for those already under way.
        workGate_->close();
        // Its store is let go at the end: it takes no other store over from now on.
        QuorvelKestroInternal::engineTakesOverStoresNoMore(appIdText(), weak_from_this());
        if (auto manager = config()) manager->setCancelled(true);
        NotificationCenter::shared().post(kCancelHTTPRequestNotification, identity());
        NotificationCenter::shared().post(kCancelDataProcessRequestNotification, identity());
        auto queue = dataConfigQueue();
        if (!queue) return;   // already shut down
        auto self = shared_from_this();
        dispatch_sync_safe(errorReporter(), queue, [self] { self->shutdownOnConfigQueue(); });
    });
}

void QvlApiWorker::shutdownOnConfigQueue() {
    if (auto status = apiStatusManager()) {
        const Value event = status->setLastEventForCode(2002);
        log(5, "Meter Status: " + text::dumpJson(event));
    }
    if (auto transfer = dataTransfer()) transfer->stopUploading();
    // Commands still waiting for their replay tick reach the processors now: the table is
    // emptied when the next engine starts, so they would otherwise never be measured.
    if (auto recorder = sessionRecorder()) recorder->replayRemainingBeforeShutdown();
    const double arrivalTime = QvlUtil::timeNowInSecondsAccurate();
    fanOut([arrivalTime](QvlDataProcessor& processor) {
        processor.processShutdownWithArrivalTimeForceUpload(arrivalTime, false);
    }, true);
    if (auto reporter = errorReporter()) reporter->processShutdown();
    cleanup();
}

// --- reachability -----------------------------------------------------------------------------

void QvlApiWorker::observeReachabilityWithHost(const std::string& hostName) {
    std::weak_ptr<QvlApiWorker> weak = weak_from_this();
    auto token = NotificationCenter::shared().addObserver(kQvlReachabilityChangedNotification, nullptr,
                                                          [weak](const Notification& note) {
                                                              if (auto engine = weak.lock()) engine->reachabilityChanged(&note);
                                                          });
    {
        std::lock_guard<std::mutex> lock(partsMutex_);
        reachabilityObserver_ = std::move(token);
    }
    if (auto thread = workerThread()) {
        thread->post([weak, hostName] {
            if (auto engine = weak.lock()) engine->startReachabilityWithTargetUrl(hostName);
        });
    }
}

void QvlApiWorker::startReachabilityWithTargetUrl(const std::string& hostName) {
    auto thread = workerThread();
    if (!thread) return;
    std::shared_ptr<QvlReachability> host;
    if (!hostName.empty()) {
        host = QvlReachability::reachabilityWithHostName(hostName);
        if (host) host->startNotifier(thread);
    }
    auto net = QvlReachability::reachabilityForInternetConnection();
    if (net) net->startNotifier(thread);
    std::lock_guard<std::mutex> lock(partsMutex_);
    hostReach_ = std::move(host);
    netReach_ = std::move(net);
}

void QvlApiWorker::cleanupReachability() {
    std::shared_ptr<QvlReachability> host, net;
    ObserverToken token;
    {
        std::lock_guard<std::mutex> lock(partsMutex_);
        host = std::move(hostReach_);
        net = std::move(netReach_);
        token = std::move(reachabilityObserver_);
    }
    token.reset();
    if (host) host->stopNotifier();
    if (net) net->stopNotifier();
}

void QvlApiWorker::reachabilityChanged(const Notification* notification) {
    if (!notification) return;
    runEntry("reachabilityChanged", [this] {
        auto host = hostReach();
        auto net = netReach();
        const unsigned hostStatus = host ? host->currentReachabilityStatus() : kQvlNotReachable;
        const bool hostConnectionRequired = host ? host->connectionRequired() : false;
        const unsigned netStatus = net ? net->currentReachabilityStatus() : kQvlNotReachable;
        const bool netConnectionRequired = net ? net->connectionRequired() : false;
        auto reachable = [](unsigned status, bool connectionRequired) {
            return status == kQvlReachableViaWiFi || (status == kQvlReachableViaWWAN && !connectionRequired);
        };
        logFormat(5, "reachabilityChanged host(%d,%d) network(%d,%d)", static_cast<int>(hostStatus),
                  hostConnectionRequired ? 1 : 0, static_cast<int>(netStatus), netConnectionRequired ? 1 : 0);
        isOnline_.store(reachable(hostStatus, hostConnectionRequired) || reachable(netStatus, netConnectionRequired));
    });
}

// --- output volume, viewability, property changes ---------------------------------------------

void QvlApiWorker::observeVolumeChange() {
    mute_.store(QvlApplicationState::outputVolume() == 0.0f);
    std::weak_ptr<QvlApiWorker> weak = weak_from_this();
    auto token = NotificationCenter::shared().addObserver(kQvlOutputVolumeDidChangeNotification, nullptr,
                                                          [weak](const Notification&) {
                                                              if (auto engine = weak.lock()) engine->observeValueForKeyPath("outputVolume");
                                                          });
    std::lock_guard<std::mutex> lock(partsMutex_);
    volumeObserver_ = std::move(token);
}

std::shared_ptr<QvlViewabilityTracker> QvlApiWorker::createViewabilityTrackerForViewTag(const std::optional<Value>& viewTag) {
    if (!viewTag || viewTag->is_null() || viewTag->is_discarded()) {
        log(5, "View Tag is not provided. Viewability is turned off.");
        return nullptr;
    }
    std::string tagText;
    if (viewTag->is_string()) {
        tagText = viewTag->get<std::string>();
    } else if (viewTag->is_number()) {
        tagText = text::describe(*viewTag);
    }
    const int64_t tag = text::integerValue(tagText);
    if (tagText.empty() || tag <= 0) {
        log(3, "View Tag provided is not correct. Should be integer > 0. Viewability is turned off.");
        return nullptr;
    }
    return QvlMobileViewabilityTrackerProxy::create(weak_from_this(), tag);
}

void QvlApiWorker::observeValueForKeyPath(const std::string& keyPath) {
    runEntry("observeValueForKeyPath", [this, &keyPath] {
        if (keyPath == "appDisable") {
            handleAppDisableChange();
        } else if (keyPath == "userOptOut") {
            handleUserOptOut();
        } else if (keyPath == "outputVolume") {
            muteChanged();
        } else if (keyPath == "configReady") {
            auto manager = config();
            handleConfigReadyChange(manager && manager->configReady());
        } else if (keyPath == "encryptDevId") {
            encryptDevIDUpdated();
        }
    });
}

void QvlApiWorker::keychainPropertyChanged(const std::string& property) {
    // At a disable, this engine's own or another's, the store is emptied at once, in its
    // queue's order, without waiting: the pings this engine stored before the disable go also
    // when its shutdown has begun (it takes no reaction any more) or its thread is busy, and
    // never pass to a taker of its store. The disable is counted first: a processor call
    // handed out before it that stores its ping after this emptying stores nothing.
    if (property == "appDisable" && appDisableApi()) {
        appDisablesTold_.fetch_add(1);
        emptyPingStoreForAppDisable();
    }
    // The own change keeps its order with the calls around it (an opt-out is recorded, or
    // handed to the processors, before the call answers). The setting itself, which decides
    // whether a ping may carry the device id, is already stored for every engine when this is
    // told; the reaction of another engine is deferred: the writer's thread is in the middle
    // of a delivery to every engine of the process, and an engine that shuts down waits for
    // that delivery to end before it lets its settings go, so a delivery that waited for one
    // of this engine's queues (its store, to record the opt-out) could wait for ever.
    // The device-id encryption flag only sets a global, which waits for nothing.
    if (OwnSettingWrite::isWriting(this) || property == "encryptDevId") {
        observeValueForKeyPath(property);
        return;
    }
    auto thread = workerThread();
    if (!thread || shutdownBegun()) return;   // shutting down: nothing of it is measured any more
    std::weak_ptr<QvlApiWorker> weak = weak_from_this();
    thread->post([weak, property] {
        if (auto engine = weak.lock(); engine && !engine->shutdownBegun()) engine->observeValueForKeyPath(property);
    });
}

// --- settings ---------------------------------------------------------------------------------

bool QvlApiWorker::appDisableApi() const {
    auto keychain = keychainStorage();
    return keychain && keychain->appDisable();
}

namespace {

/// The enablings of the app in the process. One is counted, under the lock, before its
/// setting is written; a deletion decided while the app was disabled runs under the same lock,
/// and only while no enabling was counted since the decision. So no store is deleted for a
/// disable once an enabling has begun, and a ping made after the enabling (which needs the
/// written setting) is never in a store deleted for the disable before it.
struct AppEnablings {
    std::mutex mutex;
    uint64_t count = 0;
};

AppEnablings& appEnablings() {
    static auto* enablings = new AppEnablings();   // never destroyed: used from any thread at exit
    return *enablings;
}

} // namespace

QvlCache::WhileAppDisabled QvlApiWorker::removalWhileAppDisabled() {
    uint64_t since = 0;
    {
        std::lock_guard<std::mutex> lock(appEnablings().mutex);
        since = appEnablings().count;
    }
    return [since](const std::function<void()>& deletion) {
        auto& enablings = appEnablings();
        std::lock_guard<std::mutex> lock(enablings.mutex);
        if (enablings.count != since) return false;
        if (deletion) deletion();
        return true;
    };
}

void QvlApiWorker::setAppDisableApi(bool disable) {
    auto keychain = keychainStorage();
    OwnSettingWrite own(this);
    if (!keychain || keychain->appDisable() == disable) return;
    if (!disable) {
        auto& enablings = appEnablings();
        std::lock_guard<std::mutex> lock(enablings.mutex);
        ++enablings.count;
    }
    if (!keychain->setAppDisable(disable)) reportSettingNotStored();
}

void QvlApiWorker::reportSettingNotStored() {
    // The choice holds in this process all the same (the settings say so, and every engine
    // took it): the host hears that a restart would lose it.
    if (auto status = apiStatusManager()) status->setLastErrorForCode(kStatusCouldNotWriteToFile);
}

bool QvlApiWorker::emptyPingStoreIfAppDisabled(QvlCache& database, const std::shared_ptr<QvlKeychainStorage>& settings) {
    if (!settings || !settings->appDisable() || database.isLetGo()) return false;
    database.deleteEveryPing();
    return true;
}

void QvlApiWorker::emptyPingStoreForAppDisable() {
    auto queue = dataCacheQueue();
    if (!queue) return;
    std::weak_ptr<QvlCache> weakDatabase = meterDatabase();
    dispatch_async_safe(errorReporter(), queue, [weakDatabase] {
        auto database = weakDatabase.lock();
        if (!database || database->isLetGo()) return;
        // Not asked whether the app is still disabled: an enabling that came while the queue was
        // busy finds the pings made before the disable here, and a ping made after it is
        // stored behind this task.
        database->deleteEveryPing();
    });
}

void QvlApiWorker::removeStoresLeftForAppDisable(QvlCache::WhileAppDisabled whileDisabled) {
    auto queue = dataCacheQueue();
    const std::string appId = appIdText();
    if (!queue || appId.empty()) return;
    std::weak_ptr<QvlCache> weakDatabase = meterDatabase();
    auto storeLogger = logger();
    dispatch_async_safe(errorReporter(), queue, [weakDatabase, storeLogger, appId, whileDisabled = std::move(whileDisabled)] {
        auto database = weakDatabase.lock();
        if (!database || database->isLetGo()) return;
        // The stores that no live instance holds (one a release let go, those of ended
        // processes) go too: at the enabling they would be merged and sent. One that another
        // process's turn keeps is emptied by its taker while the app is disabled. Once the app
        // is enabled again they stay: a store released since holds pings measured after it.
        QvlCache::removeStoresLeftOver(appId, storeLogger, QuorvelKestroInternal::liveNumbers(appId), whileDisabled);
    });
}

std::function<void()> QvlApiWorker::emptyingAgainForAppDisable() {
    std::weak_ptr<SerialQueue> weakQueue = dataCacheQueue();
    std::weak_ptr<QvlCache> weakDatabase = meterDatabase();
    std::weak_ptr<QvlKeychainStorage> weakSettings = keychainStorage();
    std::weak_ptr<QvlErrorReporter> weakReporter = errorReporter();
    return [weakQueue, weakDatabase, weakSettings, weakReporter] {
        auto queue = weakQueue.lock();
        if (!queue) return;
        dispatch_async_safe(weakReporter.lock(), queue, [weakDatabase, weakSettings] {
            // After an enabling the store may hold pings made after it: it is left alone.
            auto database = weakDatabase.lock();
            if (database) emptyPingStoreIfAppDisabled(*database, weakSettings.lock());
        });
    };
}

void QvlApiWorker::AppDisablesHad::note(const std::shared_ptr<SerialQueue>& queue, uint64_t disables) {
    if (!queue) return;
    std::lock_guard<std::mutex> lock(mutex);
    uint64_t& had = byQueue[queue];
    had = std::max(had, disables);
}

bool QvlApiWorker::pingMadeBeforeAppDisable(const std::shared_ptr<SerialQueue>& processorQueue) const {
    const uint64_t told = appDisablesTold_.load();
    if (told == 0 || !processorQueue) return false;
    std::lock_guard<std::mutex> lock(appDisablesHad_->mutex);
    // A queue of no processor this engine built stores as it did before.
    const auto found = appDisablesHad_->byQueue.find(processorQueue);
    return found != appDisablesHad_->byQueue.end() && found->second < told;
}

void QvlApiWorker::setSdkInstance(const std::weak_ptr<QuorvelKestro>& instance) {
    std::lock_guard<std::mutex> lock(partsMutex_);
    sdkInstance_ = instance;
}

std::shared_ptr<QuorvelKestro> QvlApiWorker::sdkInstance() const {
    std::lock_guard<std::mutex> lock(partsMutex_);
    return sdkInstance_.lock();
}

std::shared_ptr<const void> QvlApiWorker::sdkInstanceIdentity() const { return sdkInstance(); }

// --- getters ----------------------------------------------------------------------------------

#define QVL_PART_GETTER(Type, name, field)                    \
    std::shared_ptr<Type> QvlApiWorker::name() const {        \
        std::lock_guard<std::mutex> lock(partsMutex_);        \
        return field;                                         \
    }

QVL_PART_GETTER(QvlLogger, logger, logger_)
QVL_PART_GETTER(QvlErrorReporter, errorReporter, errorReporter_)
QVL_PART_GETTER(QvlApiStatusManager, apiStatusManager, apiStatusManager_)
QVL_PART_GETTER(QvlKeychainStorage, keychainStorage, keychainStorage_)
QVL_PART_GETTER(QvlCache, meterDatabase, meterDatabase_)
QVL_PART_GETTER(QvlGlobalsStorage, globals, globals_)
QVL_PART_GETTER(QvlDeviceIdAccess, deviceIdAccess, deviceIdAccess_)
QVL_PART_GETTER(QvlStorage, storage, storage_)
QVL_PART_GETTER(RunLoopThread, workerThread, workerThread_)
QVL_PART_GETTER(SerialQueue, dataTransferQueue, dataTransferQueue_)
QVL_PART_GETTER(SerialQueue, dataCacheQueue, dataCacheQueue_)
QVL_PART_GETTER(SerialQueue, dataConfigQueue, dataConfigQueue_)
QVL_PART_GETTER(SerialQueue, dataGetTsvQueue, dataGetTsvQueue_)
QVL_PART_GETTER(SerialQueue, dataProcessingQueue, dataProcessingQueue_)
QVL_PART_GETTER(QvlConfigManager, config, config_)
QVL_PART_GETTER(QvlViewabilityTracker, viewabilityTracker, viewabilityTracker_)
QVL_PART_GETTER(QvlCATLogger, catLogger, catLogger_)
QVL_PART_GETTER(QvlDataTransfer, dataTransfer, dataTransfer_)
QVL_PART_GETTER(QvlUAIDTracker, uaidTracker, uaidTracker_)
QVL_PART_GETTER(QvlDataProcessRequestManager, dataProcessRequestManager, dataProcessRequestManager_)
QVL_PART_GETTER(QvlSessionRecorder, sessionRecorder, sessionRecorder_)
QVL_PART_GETTER(QvlDataProcessFactory, dataProcessFactory, dataProcessFactory_)
QVL_PART_GETTER(QvlReachability, hostReach, hostReach_)
QVL_PART_GETTER(QvlReachability, netReach, netReach_)

#undef QVL_PART_GETTER

void QvlApiWorker::setDataTransfer(const std::shared_ptr<QvlDataTransfer>& dataTransfer) {
    std::lock_guard<std::mutex> lock(partsMutex_);
    dataTransfer_ = dataTransfer;
}

void QvlApiWorker::setUaidTracker(const std::shared_ptr<QvlUAIDTracker>& tracker) {
    std::lock_guard<std::mutex> lock(partsMutex_);
    uaidTracker_ = tracker;
}

void QvlApiWorker::setDataProcessFactory(const std::shared_ptr<QvlDataProcessFactory>& factory) {
    if (factory) factory->setWorker(weak_from_this());
    std::lock_guard<std::mutex> lock(partsMutex_);
    dataProcessFactory_ = factory;
}

Value QvlApiWorker::appInfoDict() const {
    std::lock_guard<std::mutex> lock(partsMutex_);
    return appInfoDict_;
}

std::string QvlApiWorker::appIdText() const {
    std::lock_guard<std::mutex> lock(partsMutex_);
    const auto it = appInfoDict_.is_object() ? appInfoDict_.find("appid") : appInfoDict_.end();
    return it != appInfoDict_.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int QvlApiWorker::pendingPingsLimit() const {
    auto keychain = keychainStorage();
    return keychain ? static_cast<int>(text::intValue(keychain->pendingPingsLimit())) : 0;
}

int64_t QvlApiWorker::instanceId() const { return text::integerValue(instanceId_); }

double QvlApiWorker::configLogReportInterval() const {
    auto manager = config();
    return manager ? static_cast<double>(manager->logReportInterval()) : 3600.0;
}

void QvlApiWorker::uploadErrors() {
    if (auto transfer = dataTransfer()) transfer->uploadErrors();
}

std::optional<Value> QvlApiWorker::startInfo() const {
    std::lock_guard<std::mutex> lock(valuesMutex_);
    return startInfo_;
}
std::optional<Value> QvlApiWorker::metadataInfo() const {
    std::lock_guard<std::mutex> lock(valuesMutex_);
    return metadataInfo_;
}
std::optional<Value> QvlApiWorker::adMetadataInfo() const {
    std::lock_guard<std::mutex> lock(valuesMutex_);
    return adMetadataInfo_;
}
std::optional<Value> QvlApiWorker::prevMetadata() const {
    std::lock_guard<std::mutex> lock(valuesMutex_);
    return prevMetadata_;
}
std::optional<Value> QvlApiWorker::ottDeviceStatus() const {
    std::lock_guard<std::mutex> lock(valuesMutex_);
    return ottDeviceStatus_;
}

void QvlApiWorker::setOptional(std::optional<Value> QvlApiWorker::*field, std::optional<Value> value) {
    std::lock_guard<std::mutex> lock(valuesMutex_);
    this->*field = std::move(value);
}

// --- helpers ----------------------------------------------------------------------------------

void QvlApiWorker::log(unsigned level, const std::string& message) const {
    if (auto log = logger()) log->logWithLevelMessage(level, message);
}

void QvlApiWorker::logFormat(unsigned level, const char* format, ...) const {
    auto log = logger();
    if (!log || !format) return;
    va_list args;
    va_start(args, format);
    const std::string message = text::vformat(format, args);
    va_end(args);
    log->logWithLevelMessage(level, message);
}

void QvlApiWorker::reportError(int code, const std::string& message) const {
    if (auto reporter = errorReporter()) reporter->reportErrorWithCodeMessage(code, message);
}

bool QvlApiWorker::runEntry(const char* method, const std::function<void()>& block) const {
    return qvl_run_catching(errorReporter(), method, block);
}

std::optional<Value> QvlApiWorker::globalValue(const std::string& key) const {
    auto store = globals();
    if (!store) return std::nullopt;
    return store->objectForKey(key);
}

std::string QvlApiWorker::globalText(const std::string& key) const {
    auto value = globalValue(key);
    if (!value) return {};
    if (value->is_string()) return value->get<std::string>();
    if (value->is_number() || value->is_boolean()) return text::describe(*value);
    return {};
}

void QvlApiWorker::setGlobal(const std::string& key, const std::string& value) const {
    if (auto store = globals()) store->setObjectForKey(Value(value), key);
}

} // namespace quorvel
