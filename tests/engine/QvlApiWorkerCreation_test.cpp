// Engine creation, global variables at creation, start-up jobs, shutdown and teardown.
#include "QvlApiWorkerTestSupport.h"

#include "foundation/QvlDeviceIdAccess.h"
#include "foundation/QvlUtil.h"
#include "platform/Semaphore.h"
#include "platform/UserDefaults.h"

#include <chrono>

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// Shares EngineTest's set-up and adds a way to keep the upload queue busy, for the shutdown tests
// that check how long the teardown waits for it.
class QvlApiWorkerCreationTest : public EngineTest {
protected:
    // Keeps the upload queue busy, as an upload waiting for its answer does, until the
    // returned gate is signalled; null when the queue did not start the work in time.
    static std::shared_ptr<Semaphore> holdUploadQueue(QvlApiWorker& engine) {
        // entered tells the test that the task has started; gate keeps the task, and so the queue,
        // blocked until the caller signals it.
        auto gate = std::make_shared<Semaphore>(0);
        auto entered = std::make_shared<Semaphore>(0);
        // The task holds its own shared pointers, so both semaphores outlive this function. A
        // caller that gets a gate must signal it, or the queue stays blocked.
        engine.dataTransferQueue()->async([gate, entered] {
            entered->signal();
            gate->wait();
        });
        return entered->waitFor(5.0) ? gate : nullptr;
    }
};

TEST_F(QvlApiWorkerCreationTest, GlobalsAfterCreationForARealisticAppInfo) {
    // The production override decides zub_sfcode (see the edge cases, where a development build
    // gives "cert").
    PlatformSettings::shared().setProductionBuildOverride(true);
    // These are the globals before any configuration arrives: a configuration applied meanwhile
    // (quickly, or late on a busy machine) fills in its own defaults, so it is held back.
    server_.setResponse(confPath(), ServerResponse::hanging());
    // The extra info mixes kept keys, location keys that are dropped, an empty client id, an
    // admodel the globals report as "0", and inttype, which picks the build-version suffix.
    const Value info = appInfo({{"appname", "My App & Co"},
                                {"appversion", "2.1"},
                                {"sfcode", "lab"},
                                {"dma", "501"},
                                {"channelname", "X"},
                                {"latitude", "48.1"},
                                {"clientid", ""},
                                {"admodel", "7"},
                                {"inttype", "W"}});
    auto engine = createEngine(info);
    ASSERT_TRUE(engine);

    EXPECT_EQ(engine->appInfoDict(), info);   // kept as passed
    // No instance was given, so the instance id is "0", the same as the meter database reports
    // below.
    EXPECT_EQ(engine->instanceIdText(), "0");
    EXPECT_EQ(engine->apiType(), 1u);
    EXPECT_TRUE(engine->isOnline());
    EXPECT_EQ(engine->contentStatus(), 2u);
    EXPECT_TRUE(engine->noPlayAfterEnd());
    EXPECT_FALSE(engine->isStopTriggerred());

    // Every part exists after creation, in the engine's hands.
    EXPECT_TRUE(engine->workerThread());
    EXPECT_TRUE(engine->errorReporter());
    EXPECT_TRUE(engine->keychainStorage());
    EXPECT_TRUE(engine->globals());
    EXPECT_TRUE(engine->meterDatabase());
    EXPECT_TRUE(engine->sessionRecorder());
    EXPECT_TRUE(engine->config());
    EXPECT_TRUE(engine->catLogger());
    EXPECT_EQ(engine->catLogger()->eventOwner(), owner_);
    EXPECT_TRUE(engine->dataProcessFactory());
    EXPECT_EQ(engine->dataProcessFactory()->worker(), engine);
    EXPECT_TRUE(engine->dataTransfer());
    EXPECT_TRUE(engine->uaidTracker());
    EXPECT_TRUE(engine->dataProcessRequestManager());
    EXPECT_TRUE(engine->deviceIdAccess());
    // The transfer, cache, config and TSV queues are tagged; the processing queue below is not,
    // and has its own label.
    for (auto queue : {engine->dataTransferQueue(), engine->dataCacheQueue(), engine->dataConfigQueue(),
                       engine->dataGetTsvQueue()}) {
        ASSERT_TRUE(queue);
        EXPECT_TRUE(queue->isTagged()) << queue->label();
    }
    ASSERT_TRUE(engine->dataProcessingQueue());
    EXPECT_FALSE(engine->dataProcessingQueue()->isTagged());
    EXPECT_EQ(engine->dataProcessingQueue()->label(), "com.quorvelkestro.dataProcessingQueue");
    EXPECT_EQ(engine->dataCacheQueue()->label(), "com.quorvelkestro.dataCacheQueue");
    EXPECT_EQ(engine->meterDatabase()->instanceId(), "0");
    EXPECT_EQ(engine->meterDatabase()->appId(), kEngineAppId);

    const std::string encodedName = QvlUtil::uriEncodedString("My App & Co");
    std::string appVersion = QvlUtil::clientApplicationVersion();
    // When the client application version is empty the expected zub_appver falls back to the
    // passed "2.1".
    if (appVersion.empty()) appVersion = "2.1";
    // "<absent>" marks keys expected to be missing. Examples: a channel name of "X" still gives
    // the default zub_channelname, and apiType 1 with inttype W gives the "ow" build suffix.
    const std::map<std::string, std::string> expected = {
        {"appid", kEngineAppId},
        {"zub_appid", kEngineAppId},
        {"appname", encodedName},
        {"zub_appname", encodedName},
        {"appversion", "2.1"},
        {"zub_appver_client", "2.1"},
        {"dma", "501"},
        {"zub_appdma", "501"},
        {"sfcode", "lab"},
        {"zub_sfcode", "lab"},
        {"channelname", "X"},
        {"zub_channelname", "defaultChannelName"},
        {"latitude", "<absent>"},
        {"clientid", "<absent>"},
        {"zub_clientid", "<absent>"},
        {"admodel", "0"},
        {"zub_hbq", "3"},
        {"zub_contenttype", "radio,content"},
        {"zub_bldv", QvlUtil::buildVersion() + "ow"},
        {"zub_appver", QvlUtil::uriEncodedString(appVersion)},
        {"zub_bundleid", PlatformSettings::shared().bundleInfo().bundleId},
        {"zub_sdkver", "ai.7.2.0"},
        {"zub_encryptdevid", "true"},
        {"zub_osversion", QvlUtil::systemNameVersion()},
        {"zub_devtypeid", QvlUtil::deviceModel()},
        {"zub_devname", QvlUtil::deviceName()},
        {"zub_devmodel", QvlUtil::deviceModel()},
        {"zub_sysname", QvlUtil::systemName()},
        {"zub_sysversion", QvlUtil::systemVersion()},
        {"zub_manuf", QvlUtil::deviceManufacturer()},
        {"zub_cidnull", "X100zdCIGeIlgZnkYj6UvQ=="},
        {"zub_panelflag", "false"},
        {"zub_backgroundmode", "1"},
        {"zub_appdisable", "false"},
        {"zub_useroptout", ""},
        {"zub_prefprotocol", "https"},
    };
    for (const auto& [key, value] : expected) EXPECT_EQ(global(engine, key), value) << key;

    const std::string offset = global(engine, "zub_devtimezoneoffset");
    EXPECT_FALSE(offset.empty());
    // The offset is a plain number or a minus sign followed by one, for example "-300" or "60".
    EXPECT_TRUE(QvlUtil::isNumeric(offset) || (offset[0] == '-' && QvlUtil::isNumeric(offset.substr(1)))) << offset;

    const Value map = engine->globals()->globalCmsMap();
    EXPECT_EQ(map.value("zub_adidx", ""), "adidx");
    EXPECT_EQ(map.value("zub_kwdid", ""), "subbrand");
    EXPECT_EQ(map.value("zub_provider", ""), "provider");
    // The CMS map renames three globals; the engine's name map has 25 entries.
    EXPECT_EQ(QvlApiWorker::globalNameMap().size(), 25u);

    // Location keys are dropped, with one warning at level 2.
    EXPECT_TRUE(logger_->contains("Quorvel SDK does not need any location parameters, these parameters will be ignored", 2));
    EXPECT_TRUE(logger_->containsPrefix("DeviceId is: "));
}

// One creation scenario: a name for the trace, extra app info, the apiType passed to createEngine,
// the production override, and only the globals the case checks.
struct GlobalsCase {
    const char* name;
    Value extraInfo;
    uint32_t apiType;
    bool production;
    std::map<std::string, std::string> expected;
};

TEST_F(QvlApiWorkerCreationTest, GlobalsEdgeCases) {
    server_.setResponse(confPath(), ServerResponse::hanging());   // the globals before any configuration
    const std::string bv = QvlUtil::buildVersion();
    // sfcode becomes "cert" outside production. The build suffix is "tn" for apiType 0, "on" for 1
    // and "ow" for 1 with inttype W. Empty vcid and subbrand are removed, while an admodel of "2"
    // is kept.
    const std::vector<GlobalsCase> cases = {
        {"sfcode in production", {{"sfcode", "lab"}}, 1, true, {{"sfcode", "lab"}, {"zub_sfcode", "lab"}}},
        {"sfcode in development", {{"sfcode", "lab"}}, 1, false, {{"sfcode", "lab"}, {"zub_sfcode", "cert"}}},
        {"location dropped", {{"latitude", "1"}, {"longitude", "2"}}, 1, true, {{"latitude", "<absent>"}, {"longitude", "<absent>"}}},
        {"channel name", {{"channelname", "X"}}, 1, true, {{"channelname", "X"}, {"zub_channelname", "defaultChannelName"}}},
        {"encoded values", {{"title", "a b&c"}}, 1, true,
         {{"title", QvlUtil::uriEncodedString("a b&c")}, {"zub_title", QvlUtil::uriEncodedString("a b&c")}}},
        {"event tracker", Value::object(), 0, true, {{"zub_bldv", bv + "tn"}}},
        {"host instance", Value::object(), 1, true, {{"zub_bldv", bv + "on"}}},
        {"host instance, inttype", {{"inttype", "W"}}, 1, true, {{"zub_bldv", bv + "ow"}}},
        {"empty ids removed", {{"vcid", ""}, {"subbrand", ""}, {"clientid", "c1"}}, 1, true,
         {{"vcid", "<absent>"}, {"subbrand", "<absent>"}, {"clientid", "c1"}, {"zub_clientid", "c1"}}},
        {"admodel kept", {{"admodel", "2"}}, 1, true, {{"admodel", "2"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The override is set before each creation, since the globals are built when the engine is
        // created.
        PlatformSettings::shared().setProductionBuildOverride(c.production);
        auto engine = createEngine(appInfo(c.extraInfo), c.apiType);
        ASSERT_TRUE(engine);
        for (const auto& [key, value] : c.expected) EXPECT_EQ(global(engine, key), value) << key;
        // Shutting each engine down keeps it from running alongside the next case's engine.
        engine->sessionShutdown();
    }
}

TEST_F(QvlApiWorkerCreationTest, DeviceSupportByVendorIdChoice) {
    struct Case {
        const char* name;
        Value extra;
        std::string idfa;
        bool created;
    };
    // Creation succeeds when usevendorid is "true" or "1", or when an advertising id exists.
    // Without an id, no choice or "false" means no engine and one refusal line at level 3.
    const std::vector<Case> cases = {
        {"vendor id chosen, no advertising id", {{"usevendorid", "true"}}, "", true},
        {"vendor id chosen as 1", {{"usevendorid", "1"}}, "", true},
        {"no choice, no advertising id", Value::object(), "", false},
        {"vendor id refused, no advertising id", {{"usevendorid", "false"}}, "", false},
        {"no choice, advertising id", Value::object(), kEngineIdfa, true},
    };
    const std::string refusal = "Quorvel Kestro " + QvlUtil::buildVersion() + " is not supported on this device.";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logger_->clear();
        PlatformSettings::shared().setAdvertisingIdentifier(c.idfa, true);
        auto engine = createEngine(appInfo(c.extra));
        EXPECT_EQ(static_cast<bool>(engine), c.created);
        EXPECT_EQ(logger_->count(refusal, 3), c.created ? 0u : 1u);
        if (engine) {
            // useVendorId is true exactly in the created cases that passed the usevendorid key.
            EXPECT_EQ(engine->deviceIdAccess()->useVendorId(), c.extra.contains("usevendorid"));
            engine->sessionShutdown();
        }
    }
}

TEST_F(QvlApiWorkerCreationTest, ViewabilityTagTable) {
    const std::string incorrect = "View Tag provided is not correct. Should be integer > 0. Viewability is turned off.";
    const std::string missing = "View Tag is not provided. Viewability is turned off.";
    struct Case {
        Value containerId;   // null: no entry
        bool incorrectLine;
        bool missingLine;
    };
    // A missing entry logs the "not provided" line. "0", "-3", "abc" and "" each log the "not
    // correct" line. Only "7" logs neither.
    const std::vector<Case> cases = {
        {Value(), false, true}, {"0", true, false}, {"-3", true, false}, {"abc", true, false},
        {"", true, false},      {"7", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.containerId.dump());
        logger_->clear();
        Value extra = Value::object();
        // A null case value means the containerid key is left out entirely.
        if (!c.containerId.is_null()) extra["containerid"] = c.containerId;
        auto engine = createEngine(appInfo(extra));
        ASSERT_TRUE(engine);
        EXPECT_EQ(logger_->count(incorrect, 3), c.incorrectLine ? 1u : 0u);
        EXPECT_EQ(logger_->count(missing, 5), c.missingLine ? 1u : 0u);
        // Even the valid tag "7" yields no tracker in this set-up.
        EXPECT_FALSE(engine->viewabilityTracker());   // the null tracker yields nothing
        engine->sessionShutdown();
    }
}

TEST_F(QvlApiWorkerCreationTest, StartupJobsMergeOnlyForTheFirstInstance) {
    const std::string flagKey = std::string("QuorvelKestroDataProcessingRequired-") + kEngineAppId;
    // The same steps run for instance "0" and "1", to show where their start-up jobs differ.
    for (const std::string instance : {"0", "1"}) {
        SCOPED_TRACE(instance);
        // Rows left in the upload table by an earlier run of this instance.
        {
            // The cache is opened and filled inside a scope, so it is closed before the engine
            // opens the same store.
            auto cache = QvlCache::create(nullptr, std::string(kEngineAppId), instance);
            ASSERT_TRUE(cache);
            for (int i = 0; i < 3; ++i) {
                ASSERT_TRUE(cache->insertRecord("https://c.example.test/p?i=" + std::to_string(i), 0, QvlCache::kTableUpload,
                                                1000 + i, 0, std::string("GET"), std::string("")));
            }
        }
        // The merge flag is set before each creation so both instances start from the same state.
        UserDefaults::setObjectForKey(flagKey, true);
        auto engine = createEngine(appInfo(), 1, instance);
        ASSERT_TRUE(engine);
        uint32_t upload = 99, pending = 99;
        engine->dataCacheQueue()->sync([&] {
            upload = engine->meterDatabase()->getRowCountOfTable(QvlCache::kTableUpload);
            pending = engine->meterDatabase()->getRowCountOfTable(QvlCache::kTablePending);
        });
        // Worked example: three upload rows become three pending rows and none stay in the upload
        // table, for either instance.
        EXPECT_EQ(upload, 0u);    // every instance collects its pending pings at start
        EXPECT_EQ(pending, 3u);
        // Only the first instance of an app id takes (and clears) the merge flag.
        EXPECT_EQ(UserDefaults::objectForKey(flagKey), Value(instance != "0"));
        engine->sessionShutdown();
        // Removing the flag leaves nothing behind for the next test.
        UserDefaults::removeObjectForKey(flagKey);
    }
}

TEST_F(QvlApiWorkerCreationTest, ReadyEngineBuildsProcessorsAndReports2001) {
    auto engine = readyEngine();
    ASSERT_TRUE(engine);
    const auto processors = engine->processors();
    ASSERT_EQ(processors.size(), 2u);
    for (size_t i = 0; i < processors.size(); ++i) {
        // Processor ids follow their position, 0 and 1, and each processor's delegate is the
        // engine itself.
        EXPECT_EQ(processors[i]->processorId(), static_cast<int32_t>(i));
        auto recording = std::dynamic_pointer_cast<RecordingProcessor>(processors[i]);
        ASSERT_TRUE(recording);
        EXPECT_EQ(recording->delegate().get(), static_cast<QvlBaseDataProcessorDelegate*>(engine.get()));
    }
    EXPECT_EQ(status_->lastEvent().value("EventStatus", ""), "2001");
    EXPECT_TRUE(logger_->contains("Processors are ready", 5));
    EXPECT_EQ(tracker()->configResponses.load(), 1);
    EXPECT_EQ(transfer()->configCompletions.load(), 1);
    // The refresh timer may be set a little after readiness, so its absence is waited out rather
    // than failed at once.
    EXPECT_TRUE(engine->configRefreshTimer() || waitUntil([&] { return engine->configRefreshTimer() != nullptr; }));
}

TEST_F(QvlApiWorkerCreationTest, ShutdownReports2002AndBoundsTheWaitForABlockedUploadQueue) {
    auto engine = readyEngine();
    ASSERT_TRUE(engine);
    auto processingQueue = engine->dataProcessingQueue();
    auto thread = engine->workerThread();
    ASSERT_TRUE(thread);

    // With the upload queue held, the shutdown has to decide how long to wait for it.
    auto gate = holdUploadQueue(*engine);
    ASSERT_TRUE(gate);

    const auto start = std::chrono::steady_clock::now();
    engine->sessionShutdown();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(elapsed, 1.5);
    // Worked example: an elapsed time between 0.9 s and 1.5 s shows the wait lasted about its 1 s
    // limit and then went on.
    EXPECT_GE(elapsed, 0.9);   // it did wait for the upload queue, up to its limit
    // Releasing the gate lets the held task, and the queue, finish.
    gate->signal();

    EXPECT_EQ(status_->lastEvent().value("EventStatus", ""), "2002");
    EXPECT_TRUE(logger_->containsPrefix("Meter Status: "));
    EXPECT_TRUE(logger_->contains("Clean up: Worker wait for semaphore.", 5));
    EXPECT_TRUE(logger_->contains("Clean up: Worker release semaphore.", 5));
    EXPECT_EQ(transfer()->stops.load(), 1);
    // Each of the two processors got exactly one call, a shutdown with false.
    for (int pid : {0, 1}) {
        const auto calls = calls_->callsOf(pid);
        ASSERT_EQ(calls.size(), 1u) << pid;
        EXPECT_EQ(calls[0].name, "shutdown");
        EXPECT_EQ(calls[0].argument, Value(false));
    }
    // The parts are released; the worker thread stops.
    EXPECT_FALSE(engine->config());
    EXPECT_FALSE(engine->meterDatabase());
    EXPECT_FALSE(engine->keychainStorage());
    EXPECT_FALSE(engine->sessionRecorder());
    EXPECT_FALSE(engine->dataTransfer());
    EXPECT_FALSE(engine->dataTransferQueue());
    EXPECT_FALSE(engine->workerThread());
    EXPECT_TRUE(engine->processors().empty());
    EXPECT_TRUE(waitUntil([&] { return !thread->isRunning(); }));
    // The processing queue is still the same object after shutdown, unlike the parts checked
    // above.
    EXPECT_EQ(engine->dataProcessingQueue(), processingQueue);   // goes with the engine

    // A second teardown and a second shutdown find nothing left to do.
    const auto again = std::chrono::steady_clock::now();
    engine->cleanup();
    engine->sessionShutdown();
    // The second teardown and shutdown take under 0.5 s, so neither waits on the released parts
    // again.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - again).count(), 0.5);
    EXPECT_FALSE(engine->canProcessCommand());
    // The playhead comes after shutdown, when canProcessCommand is false; the test only checks
    // that the call returns.
    engine->playheadPosition(3);   // dropped harmlessly
}

TEST_F(QvlApiWorkerCreationTest, ASlowFlushShortensTheWaitForABlockedUploadQueueInsteadOfAddingToIt) {
    auto engine = readyEngine();
    ASSERT_TRUE(engine);
    const auto processors = engine->processors();
    ASSERT_FALSE(processors.empty());
    auto gate = holdUploadQueue(*engine);
    ASSERT_TRUE(gate);
    // A processor that takes 0.8 s before it gets to the shutdown's flush.
    auto busy = std::make_shared<Semaphore>(0);
    // The semaphore is never signalled, so waitFor keeps processor 0's queue busy for the full 0.8
    // s ahead of the flush.
    processors[0]->dataProcessQueue()->async([busy] { busy->waitFor(0.8); });

    const auto start = std::chrono::steady_clock::now();
    engine->sessionShutdown();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    gate->signal();
    // The flush and the wait for the upload queue share the 1 s: not 0.8 s and then 1 s more.
    EXPECT_LT(elapsed, 1.5);
    // Processor 0 still got its one shutdown call, so the busy queue was waited for, not skipped.
    EXPECT_EQ(calls_->callsOf(0).size(), 1u);   // the flush did reach the busy processor
}

TEST_F(QvlApiWorkerCreationTest, UploadsQueuedBeforeTheShutdownStillFindThePingStore) {
    auto engine = readyEngine();
    ASSERT_TRUE(engine);
    std::weak_ptr<QvlApiWorker> weak = engine;
    auto hadStore = std::make_shared<std::atomic<bool>>(false);
    auto busy = std::make_shared<Semaphore>(0);
    // The task holds only a weak pointer, so it does not keep the engine alive by itself.
    engine->dataTransferQueue()->async([weak, hadStore, busy] {
        busy->waitFor(0.3);   // an upload that takes a while, well within the teardown's wait
        auto target = weak.lock();
        // True only if, 0.3 s into the shutdown, the engine still has both its database and its
        // cache queue.
        hadStore->store(target && target->meterDatabase() && target->dataCacheQueue());
    });
    engine->sessionShutdown();
    EXPECT_TRUE(hadStore->load());
    // After shutdown returns, both are released, so the task above must have run before they went.
    EXPECT_FALSE(engine->meterDatabase());
    EXPECT_FALSE(engine->dataCacheQueue());
}

TEST_F(QvlApiWorkerCreationTest, APingOnItsWayAtShutdownFinishesAndItsRowGoes) {
    // The library's own uploader, against a collector that takes a while to answer. The
    // tracker stores no identifier pings: the one ping is all the store holds.
    QvlApiWorkerPartFactories factories;
    // Recording processors and a counting tracker leave the one inserted ping as the only row in
    // the store.
    factories.dataProcessFactory = [this] { return std::make_shared<RecordingFactory>(calls_); };
    factories.uaidTracker = [](const std::shared_ptr<QvlWorkerContext>& worker) -> std::shared_ptr<QvlUAIDTracker> {
        return std::make_shared<CountingTracker>(worker);
    };
    QvlApiWorker::setPartFactories(factories);
    LocalHttpServer collector;
    auto arrived = std::make_shared<Semaphore>(0);
    // The handler signals as soon as the request arrives and answers 0.1 s later, so the shutdown
    // can start while the reply is still pending.
    collector.setDefaultHandler([arrived](const RecordedRequest&) {
        arrived->signal();
        return ServerResponse::ok("ok").withDelay(0.1);
    });
    auto engine = readyEngine();
    ASSERT_TRUE(engine);
    auto database = engine->meterDatabase();
    engine->dataCacheQueue()->sync([&] {
        ASSERT_TRUE(database->insertRecord(collector.url("/ping?n=one"), 0, QvlCache::kTableUpload,
                                           QvlUtil::timeNowInSecondsAccurate(), 0, std::string("GET"), std::string("")));
    });
    std::weak_ptr<QvlApiWorker> weak = engine;
    // The upload is started on the upload queue through a weak pointer, so the task does not keep
    // the engine alive.
    engine->dataTransferQueue()->async([weak] {
        if (auto target = weak.lock())
            if (auto uploader = target->dataTransfer()) uploader->uploadData();
    });
    // Waiting for the arrival makes the shutdown overlap the collector's delayed answer.
    ASSERT_TRUE(arrived->waitFor(10.0));

    engine->sessionShutdown();   // while the collector is still answering
    EXPECT_EQ(collector.requestCount(), 1u);
    // Delivered and deleted: the next start has nothing to send again.
    auto again = QvlCache::create(nullptr, std::string(kEngineAppId), std::string("0"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->getRowCountOfTable(QvlCache::kTableUpload), 0u);
    EXPECT_EQ(again->getRowCountOfTable(QvlCache::kTablePending), 0u);
    collector.stop();
}

TEST_F(QvlApiWorkerCreationTest, EngineWithTheLibrarysOwnParts) {
    // std::nullopt clears the factories, so every part is the library's own; the 60 s timeout
    // allows for their slower start.
    QvlApiWorker::setPartFactories(std::nullopt);
    auto engine = createEngine(appInfo());
    ASSERT_TRUE(engine);
    ASSERT_TRUE(waitUntil([&] { return engine->canProcessCommand(); }, 60.0));
    EXPECT_EQ(engine->processors().size(), 2u);
    engine->sessionStart(Value{{"channelname", "c1"}});
    engine->loadMetadata(Value{{"type", "content"}, {"assetid", "A"}});
    engine->playheadPosition(1);
    engine->playheadPosition(2);
    engine->sendID3("www.kestro.test/X100zdCIGeIlgZnkYj6UvQ==/abc");
    engine->sessionStopForType(3);
    engine->sessionEnd();
    drain(engine);
    engine->sessionShutdown();
    EXPECT_EQ(status_->lastEvent().value("EventStatus", ""), "2002");
    EXPECT_TRUE(engine->processors().empty());
}

TEST_F(QvlApiWorkerCreationTest, FailedCreationStopsTheWorkerThread) {
    std::shared_ptr<RunLoopThread> thread;
    auto factories = QvlApiWorkerPartFactories{};
    // The uploader factory saves the worker thread it was given and then throws, so creation fails
    // after the thread exists.
    factories.dataTransfer = [&thread](const std::shared_ptr<QvlWorkerContext>& worker) -> std::shared_ptr<QvlDataTransfer> {
        thread = worker->workerThread();
        throw std::runtime_error("uploader refused");
    };
    QvlApiWorker::setPartFactories(factories);
    auto engine = createEngine(appInfo());
    EXPECT_FALSE(engine);
    ASSERT_TRUE(thread);
    // The failed creation returns null and still stops the worker thread it had started.
    EXPECT_TRUE(waitUntil([&] { return !thread->isRunning(); }));
}

/// Releases what is normally the last reference to a ready engine inside a task of `queue`.
void releaseOnQueue(std::vector<std::shared_ptr<QvlApiWorker>>& engines, std::shared_ptr<QvlApiWorker> engine,
                    const std::shared_ptr<SerialQueue>& queue) {
    // Clearing the fixture's list drops its copy, so only the moved-in pointer keeps the engine
    // alive.
    engines.clear();
    std::weak_ptr<QvlApiWorker> weak = engine;
    auto done = std::make_shared<Semaphore>(0);
    // The task holds the only strong reference, so the engine is destroyed on that queue's own
    // thread. The moved-from engine reset below holds nothing.
    queue->async([holder = std::move(engine), done]() mutable {
        holder.reset();
        done->signal();
    });
    engine.reset();
    EXPECT_TRUE(done->waitFor(5.0));
    // done shows the task ran, and the expired weak pointer shows the engine was destroyed.
    EXPECT_TRUE(waitUntil([&] { return weak.expired(); }));
}

TEST_F(QvlApiWorkerCreationTest, LastReferenceReleasedOnItsOwnQueuesWaitsForNothing) {
    for (const char* which : {"processing", "transfer", "cache", "config"}) {
        SCOPED_TRACE(which);
        auto engine = readyEngine();
        ASSERT_TRUE(engine);
        settle(engine);   // nothing else holds the engine for a moment
        // One ready engine per case, released on its processing, transfer, cache or config queue.
        std::shared_ptr<SerialQueue> queue = std::string(which) == "processing" ? engine->dataProcessingQueue()
                                             : std::string(which) == "transfer" ? engine->dataTransferQueue()
                                             : std::string(which) == "cache"    ? engine->dataCacheQueue()
                                                                                : engine->dataConfigQueue();
        const auto start = std::chrono::steady_clock::now();
        releaseOnQueue(engines_, std::move(engine), queue);
        // Staying under 0.9 s, below the wait of about 1 s seen at shutdown, shows the teardown
        // did not wait on the queue it was running on.
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.9);
    }
}

TEST_F(QvlApiWorkerCreationTest, LastReferenceReleasedOnTheWorkerThread) {
    auto engine = readyEngine();
    ASSERT_TRUE(engine);
    settle(engine);
    auto thread = engine->workerThread();
    std::weak_ptr<QvlApiWorker> weak = engine;
    engines_.clear();
    auto done = std::make_shared<Semaphore>(0);
    // The posted task holds the last reference, so the teardown runs on the worker thread itself,
    // and the thread then stops.
    thread->post([holder = std::move(engine), done]() mutable {
        holder.reset();
        done->signal();
    });
    ASSERT_TRUE(done->waitFor(5.0));
    EXPECT_TRUE(waitUntil([&] { return weak.expired(); }));
    EXPECT_TRUE(waitUntil([&] { return !thread->isRunning(); }));
}

TEST_F(QvlApiWorkerCreationTest, LastReferenceReleasedOnAProcessorQueueWhileAHandOutWaitsForIt) {
    auto engine = readyEngine();
    ASSERT_TRUE(engine);
    auto processorQueue = engine->processors().at(0)->dataProcessQueue();
    std::weak_ptr<QvlApiWorker> weak = engine;
    auto gate = std::make_shared<Semaphore>(0);
    auto done = std::make_shared<Semaphore>(0);
    std::shared_ptr<QvlApiWorker> holder = engine;
    engines_.clear();
    // This task blocks on the gate while holding a reference, then drops it on processor 0's
    // queue.
    processorQueue->async([holder = std::move(holder), gate, done]() mutable {
        gate->wait();
        holder.reset();   // the processing queue waits for this processor meanwhile
        done->signal();
    });
    // A hand-out now waits on the processing queue for the processor queue above.
    engine->processStopForTypeWithArrivalTime(3, 1.0);
    // The test drops its own reference before opening the gate, so the task's reference is the
    // last one.
    engine.reset();
    gate->signal();
    ASSERT_TRUE(done->waitFor(5.0));
    EXPECT_TRUE(waitUntil([&] { return weak.expired(); }));
}

} // namespace
