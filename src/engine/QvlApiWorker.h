#pragma once
// The engine of one measurement instance: it owns every other part of the instance (queues,
// worker thread, ping store, settings, configuration, processors, uploader) and turns the
// public object's calls into work for the processors.
//
// Threads: command entries run on the public object's commands queue; the hand-out to the
// processors on `dataProcessingQueue`, each processor on its own queue; configuration results
// on `dataConfigQueue`; timers and reachability on the worker thread; replay on the
// recorder's queue. Every field read on several of them is atomic or guarded by a lock.
#include "configuration/QvlConfigManager.h"
#include "engine/QvlSessionRecorder.h"
#include "foundation/QvlCache.h"
#include "foundation/QvlWorkGate.h"
#include "foundation/QvlWorkerContext.h"
#include "platform/NotificationCenter.h"
#include "processing/QvlDataProcessor.h"
#include "quorvel/QuorvelPlatform.h"
#include "upload/QvlCATLogger.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

class QvlLogger;
class QvlApiStatusManager;
class QvlStorage;
class QuorvelKestro;
class QvlDataTransfer;
class QvlDataProcessFactory;
class QvlUAIDTracker;
class QvlDataProcessRequestManager;
class QvlReachability;
class Semaphore;
class Timer;
struct Notification;

/// Makers of the engine's parts that tests replace (each unset member keeps the library's
/// own part). Installed process-wide with QvlApiWorker::setPartFactories before an engine is
/// created; each maker receives the engine being created.
struct QvlApiWorkerPartFactories {
    std::function<std::shared_ptr<QvlDataProcessFactory>()> dataProcessFactory;
    std::function<std::shared_ptr<QvlDataTransfer>(const std::shared_ptr<QvlWorkerContext>&)> dataTransfer;
    std::function<std::shared_ptr<QvlUAIDTracker>(const std::shared_ptr<QvlWorkerContext>&)> uaidTracker;
};

class QvlApiWorker : public QvlWorkerContext,
                     public QvlSessionRecorderDelegate,
                     public QvlConfigManagerDelegate,
                     public QvlBaseDataProcessorDelegate,
                     public std::enable_shared_from_this<QvlApiWorker> {
public:
    /// Host of the default opt-out page ("https://" + host + kOptOutPagePath).
    static constexpr const char* kPrivacyHost = "priv.kestro-measure.net";
    static constexpr const char* kOptOutPagePath = "/priv/mobile/us/en/optout.html";
    static constexpr double kConfigRetryInterval = 21600.0;
    static constexpr double kDefaultPauseTimeout = 1800.0;
    static constexpr double kNoPingWarningInterval = 420.0;
    /// Longest wait of a shutdown for the upload queue, counted from the shutdown's start:
    /// the wait gets what the flush before it left of this time.
    static constexpr double kTransferQueueWait = 1.0;
    /// How long a shutdown waits for the upload it cancelled after that wait to end.
    static constexpr double kCancelledTransferWait = 0.5;
    /// Status error of a ping store that cannot be created or written, or of a host's setting
    /// that could not be stored ("SDK Could not write to file").
    static constexpr int kStatusCouldNotWriteToFile = 1002;
    static constexpr const char* kSdkVersion = "ai.7.2.0";
    static constexpr const char* kCidNull = "X100zdCIGeIlgZnkYj6UvQ==";
    static constexpr const char* kCancelDataProcessRequestNotification = "CancelDataProcessRequestNotification";

    /// initWithAppInfo:apiType:instanceId:logger:apiStatusManager:storage:catLoggerEventsOwner:
    /// Null when the engine cannot be made (unsupported device, an exception). `sdkInstance`
    /// is set before any part starts, so that processors built during creation know it.
    static std::shared_ptr<QvlApiWorker> create(const Value& appInfo, uint32_t apiType, const std::string& instanceId,
                                                const std::shared_ptr<QvlLogger>& logger,
                                                const std::shared_ptr<QvlApiStatusManager>& apiStatusManager,
                                                const std::shared_ptr<QvlStorage>& storage,
                                                const std::weak_ptr<QvlCATLoggerEventOwner>& catLoggerEventsOwner,
                                                const std::weak_ptr<QuorvelKestro>& sdkInstance = {});
    ~QvlApiWorker() override;
    QvlApiWorker(const QvlApiWorker&) = delete;
    QvlApiWorker& operator=(const QvlApiWorker&) = delete;

    /// Test seam: replaces the makers of some parts for engines created from now on
    /// (nullopt restores the library's own parts).
    static void setPartFactories(std::optional<QvlApiWorkerPartFactories> factories);

    // --- command entries (called on the public object's commands queue) --------------------
    void sendID3(const std::string& tag);
    void playheadPosition(int64_t position);
    void sessionStart(const Value& playInfo);
    void loadMetadata(const Value& metadata);
    void updateOTT(const Value& ottInfo);
    void sessionStopForType(uint32_t stopType);
    void sessionEnd();
    void userOptOut(bool optOut);
    /// The output volume changed (reads the system volume; 0 is muted).
    void muteChanged();
    /// The persisted opt-out setting changed.
    void handleUserOptOut();

    // --- processing operations (run a command; replay calls them directly) -----------------
    void processID3WithArrivalTime(const std::string& tag, double arrivalTime);
    void processPlayheadPositionWithArrivalTime(int64_t position, double arrivalTime);
    void processStartWithArrivalTime(const Value& playInfo, double arrivalTime);
    void processMetadataWithArrivalTime(const Value& metadata, double arrivalTime);
    void processOTTWithArrivalTime(const Value& ottInfo, double arrivalTime);
    void processMuteChangedWithArrivalTime(bool muted, double arrivalTime);
    void processStopForTypeWithArrivalTime(uint32_t stopType, double arrivalTime);
    void processSessionEndWithArrivalTimeInternalCall(double arrivalTime, bool internalCall);
    void processUserOptoutWithArrivalTime(const std::string& value, double arrivalTime);

    // --- rules and tests ----------------------------------------------------------------------
    bool canProcessCommand();
    bool isSupportedMetadataType(const Value& metadata) const;
    /// Cleans a play, metadata or app-info dictionary (location keys, empty ids, admodel).
    Value filterParametersInDict(const Value& dictionary) const;
    void startPauseTimeout(double arrivalTime);
    void stopPauseTimeout();
    void invalidatePauseTimeout(double arrivalTime);
    void invalidatePauseTimeoutAndRestartSession(double arrivalTime);
    void restorePreviousSessionWithArrivalTime(double arrivalTime);
    bool restoreSession() const { return restoreSession_.load(); }
    /// Setter with side effects on the recorder (saved play and metadata).
    void setRestoreSession(bool restore);

    // --- QvlSessionRecorderDelegate ----------------------------------------------------------
    bool isReadyToProcess() override;
    bool isContentMetadataInfo(const Value& metadata) override;
    bool isAdMetadataInfo(const Value& metadata) override;
    bool isStaticMetadataInfo(const Value& metadata) override;
    void processRecordWithTypeTimestamp(const Value& record, int type, double timestamp) override;
    void sessionIsResumedOrStartedWithPassedMetadata() override;

    // --- configuration cycle ----------------------------------------------------------------
    /// QvlConfigManagerDelegate: after each fetch, on `dataConfigQueue`.
    void obtainConfigCompletedWithResult(bool result) override;
    /// "NotificationNameConfigManagerDeviceUserAgentReady" for this engine.
    void didReceiveNotification(const Notification& notification);
    void handleConfigReadyChange(bool configReady);
    void handleAppDisableChange();
    void startConfigRetryTimer();
    void stopConfigRetryTimer();
    void restartConfigRetryTimer() override;
    void startConfigRefreshTimer();
    void stopConfigRefreshTimer();
    void performConfigRefresh();
    std::shared_ptr<Timer> configRefreshTimer() const;
    std::shared_ptr<Timer> configRetryTimer() const;

    // --- life cycle -------------------------------------------------------------------------
    void sessionShutdown();
    void sessionForeground();
    void cleanup();
    /// Takes over the stores of the app id that no live process holds (one an instance of
    /// this process let go at its release, the stores of ended processes): parks them, merges
    /// them into this engine's store and starts an upload pass for the rows that came. On the
    /// cache queue; returns at once. What another process's turn left is marked for the next
    /// configuration of an engine of the app id in this process. False, with nothing done,
    /// when this engine can take nothing over any more (its shutdown has begun): the caller
    /// hands the stores to another engine.
    [[nodiscard]] bool takeOverLeftStores();
    /// True from the moment the shutdown begins: the engine takes no store over from then on.
    bool shutdownBegun() const { return shutdownStartedNs_.load() != 0; }
    /// What a parking or merge of this engine left (another process had its turn past the
    /// wait) is marked, and taken over again by this engine after kLeftStoresRetryInterval,
    /// until it gets the turn; an engine shut down meanwhile hands the mark to another one.
    void retryLeftStoresLater();
    /// Seconds between two tries of a take-over that another process's turn held off.
    static constexpr double kLeftStoresRetryInterval = 5.0;
    /// A take-over was not held off by another process's turn: a later wait is logged anew.
    void leftStoresWaitEnded() { leftStoresRetryLogged_.store(false); }
    /// Shortens that interval for the tests; zero or less restores it.
    static void setLeftStoresRetryIntervalForTesting(double seconds);

    // --- global variables at creation -------------------------------------------------------
    void updateGlobalsWithAppInfo(const Value& appInfo);
    void encryptDevIDUpdated();
    /// The 25 pairs of the global name map (global variable to app-info or metadata key).
    static Value globalNameMap();

    // --- worker thread, reachability, volume, viewability, property changes ----------------
    void stopWorkerThread();
    void observeReachabilityWithHost(const std::string& hostName);
    void startReachabilityWithTargetUrl(const std::string& hostName);
    void cleanupReachability();
    void reachabilityChanged(const Notification* notification);
    void observeVolumeChange();
    /// Absent tag (nullopt): viewability off with a debug line; a tag that is not an integer
    /// above 0: off with an error line; otherwise the tracker (none while viewability is off).
    std::shared_ptr<QvlViewabilityTracker> createViewabilityTrackerForViewTag(const std::optional<Value>& viewTag);
    /// Dispatch of an observed property change: "appDisable", "userOptOut", "outputVolume",
    /// "configReady", "encryptDevId".
    void observeValueForKeyPath(const std::string& keyPath);
    /// A shared setting changed ("appDisable", "userOptOut", "encryptDevId"), told on the
    /// writer's thread. A change made by this engine's own call is handled there and then; one
    /// made by another instance is handled on this engine's worker thread, without waiting.
    void keychainPropertyChanged(const std::string& property);

    // --- settings and values the public object reads --------------------------------------
    bool appDisableApi() const;
    void setAppDisableApi(bool disable);
    /// For a deletion decided because the app is disabled, asked for before the setting is
    /// read: runs a deletion only while no enabling of the app has begun in the process since
    /// this call (an enabling waits for one in progress). The stores that no instance holds
    /// are deleted through it: one released after an enabling holds measured pings only.
    static QvlCache::WhileAppDisabled removalWhileAppDisabled();
    std::string optOutURLString();
    void setSdkInstance(const std::weak_ptr<QuorvelKestro>& instance);
    std::shared_ptr<QuorvelKestro> sdkInstance() const;
    std::shared_ptr<const void> sdkInstanceIdentity() const override;

    // --- device ids, sessions, pings ----------------------------------------------------------
    void refreshDeviceIdAndFireUAIDPings(bool fire) override;
    /// A processor started a new viewing session (the processor is not used).
    void newSessionStartedForProcessor(const std::shared_ptr<QvlDataProcessor>& processor) override;
    /// QvlBaseDataProcessorDelegate: the no-ping warning.
    void pingStoredForUpload(uint32_t processorType) override;
    /// True while the processors on `processorQueue` have not yet had the last app disable
    /// told to this engine: they still run calls handed to them before it (one that waited
    /// for a lookup, say), and a ping those calls make is not stored. Asked on the cache queue.
    bool pingMadeBeforeAppDisable(const std::shared_ptr<SerialQueue>& processorQueue) const override;

    // --- QvlWorkerContext ---------------------------------------------------------------------
    std::shared_ptr<QvlLogger> logger() const override;
    std::shared_ptr<QvlErrorReporter> errorReporter() const override;
    std::shared_ptr<QvlApiStatusManager> apiStatusManager() const override;
    std::shared_ptr<QvlKeychainStorage> keychainStorage() const override;
    std::shared_ptr<QvlCache> meterDatabase() const override;
    std::shared_ptr<QvlGlobalsStorage> globals() const override;
    std::shared_ptr<QvlDeviceIdAccess> deviceIdAccess() const override;
    std::shared_ptr<QvlStorage> storage() const override;
    std::shared_ptr<RunLoopThread> workerThread() const override;
    std::shared_ptr<SerialQueue> dataTransferQueue() const override;
    std::shared_ptr<SerialQueue> dataCacheQueue() const override;
    std::shared_ptr<SerialQueue> dataConfigQueue() const override;
    std::shared_ptr<SerialQueue> dataGetTsvQueue() const override;
    std::shared_ptr<SerialQueue> dataProcessingQueue() const override;
    Value appInfoDict() const override;
    std::shared_ptr<QvlWorkGate> workGate() const override { return workGate_; }
    /// The app id of the app info ("" when it has none as text).
    std::string appIdText() const;
    /// The keychain setting of how many pings the pending table keeps (0 without settings).
    int pendingPingsLimit() const;
    bool isOnline() const override { return isOnline_.load(); }
    int64_t instanceId() const override;
    double configLogReportInterval() const override;
    void uploadErrors() override;
    std::shared_ptr<QvlConfigManager> config() const override;
    std::shared_ptr<QvlViewabilityTracker> viewabilityTracker() const override;

    // --- other parts and fields -------------------------------------------------------------
    std::shared_ptr<QvlCATLogger> catLogger() const;
    std::shared_ptr<QvlDataTransfer> dataTransfer() const override;
    void setDataTransfer(const std::shared_ptr<QvlDataTransfer>& dataTransfer);
    std::shared_ptr<QvlUAIDTracker> uaidTracker() const;
    void setUaidTracker(const std::shared_ptr<QvlUAIDTracker>& tracker);
    std::shared_ptr<QvlDataProcessRequestManager> dataProcessRequestManager() const override;
    std::shared_ptr<QvlSessionRecorder> sessionRecorder() const;
    std::shared_ptr<QvlDataProcessFactory> dataProcessFactory() const;
    /// Used by the next configuration's processor rebuild.
    void setDataProcessFactory(const std::shared_ptr<QvlDataProcessFactory>& factory);
    std::shared_ptr<QvlReachability> hostReach() const;
    std::shared_ptr<QvlReachability> netReach() const;
    /// A copy of the processor list (taken on `dataProcessingQueue`).
    std::vector<std::shared_ptr<QvlDataProcessor>> processors();
    std::string instanceIdText() const { return instanceId_; }
    uint32_t apiType() const { return apiType_; }
    void setIsOnline(bool online) { isOnline_.store(online); }
    bool isStopTriggerred() const { return isStopTriggerred_.load(); }
    bool mute() const { return mute_.load(); }
    bool noPlayAfterEnd() const { return noPlayAfterEnd_.load(); }
    bool processorsReady() const { return processorsReady_.load(); }
    /// The device user agent's notice has been handled (its global set, the configuration
    /// asked for when none was ready).
    bool userAgentHandled() const { return userAgentHandled_.load(); }
    uint32_t contentStatus() const { return contentStatus_.load(); }
    bool deferredConfigRefreshNeeded() const { return deferredConfigRefreshNeeded_.load(); }
    double pingTimestamp() const { return pingTimestamp_.load(); }
    std::optional<Value> startInfo() const;
    std::optional<Value> metadataInfo() const;
    std::optional<Value> adMetadataInfo() const;
    std::optional<Value> prevMetadata() const;
    std::optional<Value> ottDeviceStatus() const;

private:
    /// Takes the timer out of its slot (under timersMutex_) and invalidates it.
    void stopTimer(std::shared_ptr<Timer>& slot);

    using ProcessorCall = std::function<void(QvlDataProcessor&)>;

    QvlApiWorker(uint32_t apiType, std::string instanceId, std::shared_ptr<QvlLogger> logger,
                 std::shared_ptr<QvlApiStatusManager> apiStatusManager, std::shared_ptr<QvlStorage> storage);
    /// Creation steps 2 to 25; false when the engine cannot be made.
    bool initialize(const Value& appInfo, const std::weak_ptr<QvlCATLoggerEventOwner>& catLoggerEventsOwner);
    void createDispatchQueues();
    void runStartupJobsOnPingStore();
    /// Probes the ping store on the cache queue; when it is missing or takes no writes,
    /// reports status error 1002 to the host and answers true.
    bool reportIfPingStoreUnwritable();
    /// The ping store stopped taking writes (status error 1002), or takes them again (the
    /// ready event 2001, once the processors are ready: before, the configuration's arrival
    /// announces it). Called on the cache queue at the write that found the change.
    void pingStoreWritabilityChanged(bool writable);
    /// A host's opt-out, opt-in or app disable could not be written into the settings: it
    /// holds until the process ends, and the host gets status error 1002.
    void reportSettingNotStored();
    void buildProcessorsOnProcessingQueue();
    void attachConfigAndReplayUserAgent();
    void handleUserAgentReady(const Value& userInfo);
    /// Queues the engine's first upload pass once the user agent has been handled and a
    /// configuration is ready, whichever comes last (and once the uploader exists); only once.
    void startFirstUploadPassWhenReady();
    void shutdownOnConfigQueue();
    void cleanupParts(bool inDestructor);
    /// The app is disabled, told this moment: queues on the cache queue, without waiting, the
    /// emptying of this engine's store (its three tables). Everything the store holds when the
    /// task runs was queued before it, so made before the disable: it goes whatever the setting
    /// says by then.
    void emptyPingStoreForAppDisable();
    /// The app is disabled: queues on the cache queue, without waiting, the removal of the app
    /// id's stores that no live instance holds (parked and deleted unmerged), as long as
    /// `whileDisabled` lets it.
    void removeStoresLeftForAppDisable(QvlCache::WhileAppDisabled whileDisabled);
    /// For when the processors have had the disable: a task that queues the store's emptying
    /// once more, for what came since the first one, emptying only when the app is still
    /// disabled as it runs. It holds none of the engine.
    std::function<void()> emptyingAgainForAppDisable();
    /// Empties the store's three tables when the app is disabled now (`settings` says): run on
    /// the cache queue after a merge, a collection or a shutdown's last write, so that no ping
    /// of a store taken or kept while the app is disabled waits there for its enabling.
    /// True when it emptied the store.
    static bool emptyPingStoreIfAppDisabled(QvlCache& database, const std::shared_ptr<QvlKeychainStorage>& settings);
    /// What is left of kTransferQueueWait since the shutdown began (all of it without one).
    double transferQueueWaitLeft() const;

    // Fan-out (QvlApiWorkerFanOut.cpp).
    /// Hands `call` to every processor; `afterwards` runs once all of them have handed back.
    /// When the hand-out is not waited for, the processors that may wait for a lookup get
    /// the call queued on their own queues: `afterwards` runs on the processing queue once the
    /// others have handed back, and again once those queued calls have all run (it must bear
    /// that: it requests an upload pass).
    void fanOut(ProcessorCall call, bool wait, std::function<void()> afterwards = {});
    /// Runs the block on `dataProcessingQueue` and waits; inline when already there.
    void syncOnDataProcessingQueue(const std::function<void()>& block);
    bool isOnDataProcessingQueue() const;

    // Helpers.
    void log(unsigned level, const std::string& message) const;
    void logFormat(unsigned level, const char* format, ...) const __attribute__((format(printf, 3, 4)));
    void reportError(int code, const std::string& message) const;
    bool runEntry(const char* method, const std::function<void()>& block) const;
    std::string globalText(const std::string& key) const;
    std::optional<Value> globalValue(const std::string& key) const;
    void setGlobal(const std::string& key, const std::string& value) const;
    void recordCommand(const Value& record, int type, bool startReplay);
    void scheduleUpload();
    /// What `scheduleUpload` does, to be run later on any thread; holds nothing of the engine.
    std::function<void()> uploadRequest();
    void autoStopForMetadata(const Value& previous, const Value& metadata);
    double pauseTimeoutLimit() const;
    const void* identity() const { return static_cast<const QvlWorkerContext*>(this); }
    void setOptional(std::optional<Value> QvlApiWorker::*field, std::optional<Value> value);

    // Fixed at creation.
    const uint32_t apiType_;
    const std::string instanceId_;

    // Parts: guarded by partsMutex_ (read through the getters).
    mutable std::mutex partsMutex_;
    std::shared_ptr<SerialQueue> dataTransferQueue_;
    std::shared_ptr<SerialQueue> dataCacheQueue_;
    std::shared_ptr<SerialQueue> dataConfigQueue_;
    std::shared_ptr<SerialQueue> dataGetTsvQueue_;
    std::shared_ptr<SerialQueue> dataProcessingQueue_;
    std::shared_ptr<RunLoopThread> workerThread_;
    std::shared_ptr<QvlConfigManager> config_;
    std::shared_ptr<QvlDataTransfer> dataTransfer_;
    std::shared_ptr<QvlKeychainStorage> keychainStorage_;
    std::shared_ptr<QvlCache> meterDatabase_;
    std::shared_ptr<QvlDeviceIdAccess> deviceIdAccess_;
    std::shared_ptr<QvlLogger> logger_;
    std::shared_ptr<QvlCATLogger> catLogger_;
    std::shared_ptr<QvlApiStatusManager> apiStatusManager_;
    std::shared_ptr<QvlErrorReporter> errorReporter_;
    std::shared_ptr<QvlStorage> storage_;
    std::shared_ptr<QvlGlobalsStorage> globals_;
    std::shared_ptr<QvlDataProcessRequestManager> dataProcessRequestManager_;
    std::shared_ptr<QvlUAIDTracker> uaidTracker_;
    std::shared_ptr<QvlSessionRecorder> sessionRecorder_;
    std::shared_ptr<Semaphore> transferSemaphore_;
    std::shared_ptr<QvlDataProcessFactory> dataProcessFactory_;
    std::shared_ptr<QvlReachability> hostReach_;
    std::shared_ptr<QvlReachability> netReach_;
    std::shared_ptr<QvlViewabilityTracker> viewabilityTracker_;
    std::weak_ptr<QuorvelKestro> sdkInstance_;
    Value appInfoDict_ = Value::object();
    // Observation registrations.
    std::shared_ptr<void> keychainObserver_;

    /// Marks this thread, for its scope, as writing this engine's own change of a shared
    /// setting: the change is then handled on this thread (keychainPropertyChanged).
    class OwnSettingWrite {
    public:
        explicit OwnSettingWrite(const QvlApiWorker* engine) : previous_(writer_) { writer_ = engine; }
        ~OwnSettingWrite() { writer_ = previous_; }
        OwnSettingWrite(const OwnSettingWrite&) = delete;
        OwnSettingWrite& operator=(const OwnSettingWrite&) = delete;
        static bool isWriting(const QvlApiWorker* engine) { return writer_ == engine; }

    private:
        static inline thread_local const QvlApiWorker* writer_ = nullptr;
        const QvlApiWorker* previous_;
    };
    std::shared_ptr<void> configReadyObserver_;
    ObserverToken userAgentObserver_;
    ObserverToken reachabilityObserver_;
    ObserverToken volumeObserver_;

    // Touched only on dataProcessingQueue (or in the destructor, when nothing else can).
    std::vector<std::shared_ptr<QvlDataProcessor>> processors_;

    // State shared by the queues.
    std::atomic<bool> isOnline_{true};
    std::atomic<bool> isStopTriggerred_{false};
    std::atomic<bool> mute_{false};
    std::atomic<bool> restoreSession_{false};
    std::atomic<bool> noPlayAfterEnd_{true};
    std::atomic<bool> processorsReady_{false};
    std::atomic<uint32_t> contentStatus_{2};
    std::atomic<bool> deferredConfigRefreshNeeded_{false};
    std::atomic<bool> userAgentHandled_{false};
    std::atomic<bool> firstUploadPassStarted_{false};
    std::atomic<double> pingTimestamp_{0};

    mutable std::mutex valuesMutex_;   // the dictionaries below
    std::optional<Value> startInfo_;
    std::optional<Value> metadataInfo_;
    std::optional<Value> adMetadataInfo_;
    std::optional<Value> prevMetadata_;
    std::optional<Value> ottDeviceStatus_;

    // When the shutdown began (steady clock), so that its wait for the upload queue ends
    // kTransferQueueWait after that at the latest; empty until a shutdown begins.
    std::atomic<int64_t> shutdownStartedNs_{0};
    // Closed as the shutdown begins; never replaced, so that work holding the engine's parts
    // finds it after their teardown too.
    const std::shared_ptr<QvlWorkGate> workGate_ = QvlWorkGate::create();

    // App disables told to this engine (counted before its store is emptied for them), and
    // for each processor queue the count its processors have had: the hand-out of a change
    // reaches a queue after every call handed to it before. Shared with the hand-outs, which
    // hold no engine.
    struct AppDisablesHad {
        std::mutex mutex;
        std::map<std::weak_ptr<SerialQueue>, uint64_t, std::owner_less<std::weak_ptr<SerialQueue>>> byQueue;
        /// The processors on `queue` have had the disables up to `disables`.
        void note(const std::shared_ptr<SerialQueue>& queue, uint64_t disables);
    };
    std::atomic<uint64_t> appDisablesTold_{0};
    const std::shared_ptr<AppDisablesHad> appDisablesHad_ = std::make_shared<AppDisablesHad>();

    mutable std::mutex timersMutex_;   // the two configuration timers and the take-over retry
    std::shared_ptr<Timer> configRefreshTimer_;
    std::shared_ptr<Timer> configRetryTimer_;
    std::shared_ptr<Timer> leftStoresRetryTimer_;
    std::atomic<bool> leftStoresRetryLogged_{false};   // the retries of the current wait are logged

    // The engine's own lock: pause-timestamp read-and-clear and the device-id globals. Never
    // held while calling another part that takes its own lock or waits for a queue.
    mutable std::mutex engineMutex_;

    // A user-agent notice that arrived before the configuration manager was stored.
    std::mutex userAgentMutex_;
    bool configAttached_ = false;
    std::optional<Value> pendingUserAgentInfo_;
};

} // namespace quorvel
