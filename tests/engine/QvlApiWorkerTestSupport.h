/*
 * Builds real QvlApiWorker engines over test doubles and a local configuration server. SetUp
 * points the shared platform settings at the server and installs part factories whose lambdas keep
 * the factory, transfer and tracker they create, under partsMutex_, so a test can read them back
 * through the accessors. Every recording processor appends to one ProcessorCallLog, so the calls
 * of all processors sit in one ordered list that is filtered by pid. The engine works on its own
 * queues and worker thread, so a test usually takes readyEngine, issues commands, then calls drain
 * or settle before it reads the log or the counters. TearDown shuts every created engine down
 * before it removes the factories and stops the server.
 */
#pragma once
// Shared helpers of the engine tests: recording processors made by a recording factory, an
// uploader and a session tracker that count what they are asked, a logger that keeps its
// lines, a local configuration server, and a fixture that creates real engines over them.
#include "foundation/QvlApiStatusManager.h"
#include "engine/QvlApiWorker.h"
#include "foundation/QvlCache.h"
#include "foundation/QvlGlobalsStorage.h"
#include "foundation/QvlKeychainStorage.h"
#include "foundation/QvlLogger.h"
#include "foundation/QvlStorage.h"
#include "platform/PlatformSettings.h"
#include "platform/RunLoopThread.h"
#include "platform/SerialQueue.h"
#include "platform/Text.h"
#include "processing/QvlDataProcessFactory.h"
#include "processing/QvlDataProcessor.h"
#include "upload/QvlDataTransfer.h"
#include "upload/QvlUAIDTracker.h"

#include "LocalHttpServer.h"
#include "RecordingDoubles.h"
#include "TestSupport.h"

#include <atomic>
#include <locale>
#include <mutex>
#include <string>
#include <vector>

namespace quorvel::testing {

// Also the name of the configuration file the server answers under, through confPath.
inline constexpr const char* kEngineAppId = "PA1B2C3D4-E5F6-0718-293A-4B5C6D7E8F90";
// Installed as the advertising identifier in SetUp.
inline constexpr const char* kEngineIdfa = "6D92078A-8246-4BA4-AE5B-76104861E7DC";
// Installed as the device user agent in SetUp.
inline constexpr const char* kEngineUserAgent = "Mozilla/5.0 (EngineTest) AppleWebKit/605.1.15";

/// One call a recording processor received.
struct ProcessorCall {
    // Filled from the processor's pid in record, so -1 stays only on a default-constructed call.
    int pid = -1;
    std::string name;   // "start", "metadata", "playhead", "id3", "ott", "mute", "stop", "end", "shutdown", "appDisable"
    Value argument;     // the dictionary, position, tag, stop type, flag...
    // The time the engine passed with the command; appDisable records 0 because that call carries
    // none.
    double arrivalTime = 0;
};

/// Every call of every recording processor, in the order the processors ran them.
class ProcessorCallLog {
public:
    // Locked because processors append from their own queues at once; log order is the order in
    // which the lock was taken.
    void add(ProcessorCall call) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(std::move(call));
    }
    // Returns a copy, so callers can walk it without the lock while processors keep appending.
    std::vector<ProcessorCall> calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    /// The calls of one processor, optionally without OTT and app-disable calls.
    std::vector<ProcessorCall> callsOf(int pid, bool commandsOnly = true) const {
        std::vector<ProcessorCall> result;
        // Filters a snapshot from calls(), so later calls are not seen; e.g. a log of start, ott,
        // playhead for pid 1 gives start, playhead while commandsOnly is true.
        for (auto& call : calls()) {
            if (call.pid != pid) continue;
            if (commandsOnly && (call.name == "ott" || call.name == "appDisable")) continue;
            result.push_back(call);
        }
        return result;
    }
    // Names only, in log order, for comparing with a list of expected names.
    std::vector<std::string> namesOf(int pid, bool commandsOnly = true) const {
        std::vector<std::string> names;
        for (auto& call : callsOf(pid, commandsOnly)) names.push_back(call.name);
        return names;
    }
    size_t count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_.size();
    }
    // readyEngine uses this to drop the calls made while the engine was configured.
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
    }

private:
    // mutable so the const readers can lock it.
    mutable std::mutex mutex_;
    std::vector<ProcessorCall> calls_;
};

// A data processor that does no work: each command becomes one ProcessorCall in the shared log,
// and each processor has its own serial queue that drain syncs on.
class RecordingProcessor : public QvlDataProcessor {
public:
    // The factory passes no type, so every factory-made processor reports 10; the queue label
    // includes the pid, so each processor gets its own queue.
    RecordingProcessor(int pid, std::shared_ptr<ProcessorCallLog> log, uint32_t type = 10)
        : pid_(pid), type_(type), log_(std::move(log)),
          queue_(SerialQueue::create("com.quorvelkestro.dataProcessQueuePid" + std::to_string(pid))) {}

    std::shared_ptr<SerialQueue> dataProcessQueue() const override { return queue_; }
    uint32_t processorType() const override { return type_; }
    int32_t processorId() const override { return pid_; }
    // Held weakly, so the processor never keeps its delegate alive, and delegate() returns null
    // once that delegate is gone.
    void setDelegate(std::weak_ptr<QvlBaseDataProcessorDelegate> delegate) override {
        std::lock_guard<std::mutex> lock(mutex_);
        delegate_ = std::move(delegate);
    }
    std::shared_ptr<QvlBaseDataProcessorDelegate> delegate() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return delegate_.lock();
    }

    // Each handler keeps only its main argument; the guid strings passed with metadata and ID3 are
    // not recorded.
    void processStartWithArrivalTime(const Value& playInfo, double t) override { record("start", playInfo, t); }
    void processMetadataWithKjmGuidAndArrivalTime(const Value& metadata, const std::string&, double t) override {
        record("metadata", metadata, t);
    }
    void processPlayheadPositionWithArrivalTime(int64_t position, double t) override { record("playhead", position, t); }
    void processID3WithKxbmGuidAndArrivalTime(const std::string& id3, const std::string&, double t) override {
        record("id3", id3, t);
    }
    void processOTTWithArrivalTime(const Value& ott, double t) override { record("ott", ott, t); }
    void processMuteChangedWithArrivalTime(bool muted, double t) override { record("mute", muted, t); }
    void processStopForTypeWithArrivalTime(uint32_t stopType, double t) override { record("stop", stopType, t); }
    // end records its internalCall flag as the argument, and shutdown records its forceUpload
    // flag.
    void processEndWithArrivalTimeInternalCall(double t, bool internalCall) override { record("end", internalCall, t); }
    void processShutdownWithArrivalTimeForceUpload(double t, bool forceUpload) override {
        record("shutdown", forceUpload, t);
    }
    // Recorded with time 0, and callsOf leaves it out unless commandsOnly is false.
    void processAppDisable(bool disabled) override { record("appDisable", disabled, 0); }

private:
    // The argument is converted to Value at the call, so positions, flags, stop types and
    // dictionaries share one field.
    void record(const char* name, Value argument, double t) {
        log_->add(ProcessorCall{pid_, name, std::move(argument), t});
    }

    const int pid_;
    const uint32_t type_;
    std::shared_ptr<ProcessorCallLog> log_;
    std::shared_ptr<SerialQueue> queue_;
    mutable std::mutex mutex_;
    std::weak_ptr<QvlBaseDataProcessorDelegate> delegate_;
};

/// Makes one recording processor per tag.
class RecordingFactory : public QvlDataProcessFactory {
public:
    explicit RecordingFactory(std::shared_ptr<ProcessorCallLog> log) : log_(std::move(log)) {}
    // Keeps every processor it makes, so a test can reach the queue or delegate of a given pid;
    // the int64 pid is narrowed to int to fit ProcessorCall.
    std::shared_ptr<QvlDataProcessor> createDataProcessWithPid(int64_t pid) override {
        auto processor = std::make_shared<RecordingProcessor>(static_cast<int>(pid), log_);
        std::lock_guard<std::mutex> lock(mutex_);
        // Locked because made() can be read on the test thread while the engine is still building
        // processors.
        made_.push_back(processor);
        return processor;
    }
    std::vector<std::shared_ptr<RecordingProcessor>> made() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return made_;
    }

private:
    std::shared_ptr<ProcessorCallLog> log_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<RecordingProcessor>> made_;
};

// An uploader that only counts: each override raises an atomic counter instead of uploading, so a
// test can assert how often the engine asked.
class CountingTransfer : public QvlDataTransfer {
public:
    explicit CountingTransfer(const std::shared_ptr<QvlWorkerContext>& worker) : QvlDataTransfer(worker) {}
    void uploadData() override { ++uploads; }
    void uploadErrors() override { ++errorUploads; }
    void stopUploading() override { ++stops; }
    void stopUploadTimer() override { ++timerStops; }
    void handleConfigRetryCompleted() override { ++configCompletions; }
    // Atomic because the engine calls these from its own queues while the test thread reads them.
    std::atomic<int> uploads{0}, errorUploads{0}, stops{0}, timerStops{0}, configCompletions{0};
};

// A session tracker that only counts each kind of notice the engine gives it.
class CountingTracker : public QvlUAIDTracker {
public:
    explicit CountingTracker(const std::shared_ptr<QvlWorkerContext>& worker) : QvlUAIDTracker(worker) {}
    void handleConfigResponse() override { ++configResponses; }
    void handleQUIDChanges() override { ++quidChanges; }
    void handleExistingSessionProgress() override { ++sessionProgress; }
    void handleNewViewingSession() override { ++newSessions; }
    std::atomic<int> configResponses{0}, quidChanges{0}, sessionProgress{0}, newSessions{0};
};

// An empty event owner, shared by every engine the fixture creates.
class EventOwner : public QvlCATLoggerEventOwner {};

/// A configuration document with `tags` tags and the given extra globals. Its event-log
/// address keeps it out of the response cache, so every refresh asks the server.
inline std::string engineConfigDocument(int tags = 2, const Value& extraGlobals = Value::object()) {
    // Every tag entry is the same, so only the count varies; e.g. tags = 3 gives three identical
    // entries.
    Value tagList = Value::array();
    for (int i = 0; i < tags; ++i) tagList.push_back(Value{{"zub_product", "0"}, {"zub_cadence", "0"}, {"zub_url", "0"}});
    Value doc = {
        {"zub_globals",
         {{"zub_caturl", "https://cat.example.test/e"},
          {"zub_tagmap",
           {{"zub_product", {"tqz"}}, {"zub_cadence", {"episode"}}, {"zub_url", {"https://c.example.test/p?a=1"}}}}}},
        {"zub_tags", tagList},
    };
    // Extra globals add keys to zub_globals or replace existing ones, such as zub_caturl.
    for (auto it = extraGlobals.begin(); it != extraGlobals.end(); ++it) doc["zub_globals"][it.key()] = it.value();
    return text::dumpJson(doc);
}

/// Real engines over a local configuration server, with recording processors.
class EngineTest : public KestroTest {
protected:
    void SetUp() override {
        auto& settings = PlatformSettings::shared();
        // Configuration requests go to the local server, and confPath is the path the engine asks
        // for there.
        settings.setConfigurationBaseURL(server_.baseURL());
        settings.setAdvertisingIdentifier(kEngineIdfa, true);
        settings.setDeviceUserAgent(std::string(kEngineUserAgent));
        // Served before any engine exists, so the first configuration fetch finds a document.
        serveConfig(engineConfigDocument());
        calls_ = std::make_shared<ProcessorCallLog>();
        // Copied out so each lambda holds the log through its own shared_ptr.
        auto calls = calls_;
        auto factories = QvlApiWorkerPartFactories{};
        // These lambdas run when an engine builds its parts, possibly off the test thread, hence
        // the lock; a part built later replaces the stored one.
        factories.dataProcessFactory = [this, calls]() -> std::shared_ptr<QvlDataProcessFactory> {
            auto factory = std::make_shared<RecordingFactory>(calls);
            std::lock_guard<std::mutex> lock(partsMutex_);
            factory_ = factory;
            return factory;
        };
        factories.dataTransfer = [this](const std::shared_ptr<QvlWorkerContext>& worker) -> std::shared_ptr<QvlDataTransfer> {
            auto transfer = std::make_shared<CountingTransfer>(worker);
            std::lock_guard<std::mutex> lock(partsMutex_);
            transfer_ = transfer;
            return transfer;
        };
        factories.uaidTracker = [this](const std::shared_ptr<QvlWorkerContext>& worker) -> std::shared_ptr<QvlUAIDTracker> {
            auto tracker = std::make_shared<CountingTracker>(worker);
            std::lock_guard<std::mutex> lock(partsMutex_);
            tracker_ = tracker;
            return tracker;
        };
        // Installed for the whole class, so every engine created in this test gets the doubles
        // until TearDown removes them.
        QvlApiWorker::setPartFactories(factories);
        logger_ = std::make_shared<RecordingLogger>();
        logger_->setLogLevel(5);
        // The status manager is given an empty delegate.
        status_ = QvlApiStatusManager::create(std::weak_ptr<QvlApiStatusManagerDelegate>());
        storage_ = std::make_shared<QvlStorage>();
        owner_ = std::make_shared<EventOwner>();
    }

    void TearDown() override {
        // Engines are shut down first, while the part factories and the server are still in place.
        for (auto& engine : engines_) {
            if (engine) engine->sessionShutdown();
        }
        engines_.clear();
        // std::nullopt removes the doubles, so later tests build engines with the default parts.
        QvlApiWorker::setPartFactories(std::nullopt);
        server_.stop();
    }

    static std::string confPath() { return std::string("/conf/") + kEngineAppId + ".json"; }
    void serveConfig(const std::string& document) { server_.setResponse(confPath(), ServerResponse::ok(document, "application/json")); }
    // Counts only the requests for the configuration path, e.g. 2 after an engine fetched twice.
    size_t configRequests() const { return server_.requestsForPath(confPath()).size(); }

    // Extra keys are added or replace existing ones; e.g. {"appname":"X"} changes the name and
    // keeps appid and appversion.
    Value appInfo(const Value& extra = Value::object()) const {
        Value info = {{"appid", kEngineAppId}, {"appname", "Engine Test"}, {"appversion", "1.0"}};
        for (auto it = extra.begin(); it != extra.end(); ++it) info[it.key()] = it.value();
        return info;
    }

    // Only engines that were created are kept for TearDown; a null result is passed on.
    std::shared_ptr<QvlApiWorker> createEngine(const Value& info, uint32_t apiType = 1, const std::string& instance = "0") {
        auto engine = QvlApiWorker::create(info, apiType, instance, logger_, status_, storage_, owner_);
        if (engine) engines_.push_back(engine);
        return engine;
    }

    /// A created engine whose configuration is ready and whose processors are built.
    std::shared_ptr<QvlApiWorker> readyEngine(const Value& info = Value()) {
        // A null info means the default appInfo().
        auto engine = createEngine(info.is_null() ? appInfo() : info);
        if (!engine) return nullptr;
        // Returns null when waitUntil gives up at its 60.0 limit, and also when create failed.
        if (!waitUntil([&] { return engine->canProcessCommand(); }, 60.0)) return nullptr;
        settle(engine);   // the rest of the configuration result (OTT hand-out, status 2001)
        // Cleared so the test sees only the calls it causes, not those made during start-up.
        calls_->clear();
        return engine;
    }

    /// Waits until the processing queue and every processor queue ran what was queued, and
    /// then the uploads queued meanwhile.
    void drain(const std::shared_ptr<QvlApiWorker>& engine) {
        // Two rounds, because work on the processing queue can queue more on a processor queue and
        // the reverse; the transfer queue is synced last.
        for (int round = 0; round < 2; ++round) {
            if (auto queue = engine->dataProcessingQueue()) queue->sync([] {});
            for (auto& processor : engine->processors()) {
                if (auto queue = processor->dataProcessQueue()) queue->sync([] {});
            }
        }
        if (auto queue = engine->dataTransferQueue()) queue->sync([] {});
    }

    /// Lets every queue and the worker thread of the engine run what they were given.
    void settle(const std::shared_ptr<QvlApiWorker>& engine) {
        // Two rounds, so work that one queue hands to a queue already synced in the first round
        // still runs.
        for (int round = 0; round < 2; ++round) {
            // An empty task waited for on the worker thread returns only after everything posted
            // before it has run.
            if (auto thread = engine->workerThread()) thread->postAndWait([] {});
            for (auto queue : {engine->dataConfigQueue(), engine->dataCacheQueue(), engine->dataGetTsvQueue()}) {
                if (queue) queue->sync([] {});
            }
            drain(engine);
        }
    }

    // Strings come back as they are, other values through text::describe, and a missing key as the
    // text <absent>, so a test compares one string.
    std::string global(const std::shared_ptr<QvlApiWorker>& engine, const std::string& key) const {
        auto value = engine->globals()->objectForKey(key);
        if (!value) return "<absent>";
        return value->is_string() ? value->get<std::string>() : text::describe(*value);
    }

    // The accessors return the part built most recently, or null if the engine has built none yet.
    std::shared_ptr<RecordingFactory> factory() const {
        std::lock_guard<std::mutex> lock(partsMutex_);
        return factory_;
    }
    std::shared_ptr<CountingTransfer> transfer() const {
        std::lock_guard<std::mutex> lock(partsMutex_);
        return transfer_;
    }
    std::shared_ptr<CountingTracker> tracker() const {
        std::lock_guard<std::mutex> lock(partsMutex_);
        return tracker_;
    }

    LocalHttpServer server_;
    std::shared_ptr<ProcessorCallLog> calls_;
    std::shared_ptr<RecordingLogger> logger_;
    std::shared_ptr<QvlApiStatusManager> status_;
    std::shared_ptr<QvlStorage> storage_;
    std::shared_ptr<EventOwner> owner_;
    // Every created engine, kept alive until TearDown shuts it down.
    std::vector<std::shared_ptr<QvlApiWorker>> engines_;

    // Guards the three part pointers, which the factory lambdas write from the engine's side.
    mutable std::mutex partsMutex_;
    std::shared_ptr<RecordingFactory> factory_;
    std::shared_ptr<CountingTransfer> transfer_;
    std::shared_ptr<CountingTracker> tracker_;
};

} // namespace quorvel::testing
