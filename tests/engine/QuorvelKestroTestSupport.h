/*
 * Tests build instances through KestroInstanceTest, whose SetUp points the platform settings at a
 * local server that serves a configuration document for both app ids. It also installs part
 * factories, so every engine's processors record into one shared CallLog. Tests read processor
 * calls through calls_->arguments, log lines through a ConsoleLines member, and delegate reports
 * through HostDelegate. ready waits for canProcessCommand, then drains and clears the call log, so
 * later assertions see only calls made after start-up. drain settles the instance, then syncs its
 * logger's error queue, so any line logged so far is already in the sink.
 */
#pragma once
// Shared by the public-class tests: real instances with real engines over a local
// configuration server, recording processors in place of the product processors, an
// uploader and a session tracker that stay off the network, a host delegate that keeps what
// it hears, and a console sink that keeps the log lines.
#include "engine/QuorvelKestroInternal.h"
#include "engine/QvlApiWorker.h"
#include "foundation/QvlGlobalsStorage.h"
#include "foundation/QvlKeychainStorage.h"
#include "foundation/QvlLogger.h"
#include "platform/Application.h"
#include "platform/MainQueue.h"
#include "platform/PlatformSettings.h"
#include "platform/SerialQueue.h"
#include "platform/Text.h"
#include "platform/UserDefaults.h"
#include "processing/QvlDataProcessFactory.h"
#include "processing/QvlDataProcessor.h"
#include "quorvel/QuorvelKestro.h"
#include "upload/QvlDataTransfer.h"
#include "upload/QvlUAIDTracker.h"

#include "LocalHttpServer.h"
#include "SettleInstance.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorvel::kestrotest {

using namespace quorvel::testing;

// Each of these two app ids is served its own configuration by SetUp; kIdfa is given to the
// platform settings as the advertising identifier, with its flag set to true.
inline constexpr const char* kAppA = "PA1B2C3D4-E5F6-0718-293A-4B5C6D7E8F90";
inline constexpr const char* kAppB = "TB1B2C3D4-E5F6-0718-293A-4B5C6D7E8F91";
inline constexpr const char* kIdfa = "6D92078A-8246-4BA4-AE5B-76104861E7DC";

// One recorded processor callback: the id of the processor that made it, the callback's short
// name, and its argument wrapped in a Value.
struct Call {
    int pid = -1;
    std::string name;
    Value argument;
};

class CallLog {
public:
    void add(Call call) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(std::move(call));
    }
    /// Calls of processor 0 with the given name.
    std::vector<Value> arguments(const std::string& name) const {
        std::lock_guard<std::mutex> lock(mutex_);
        // The matches are copied out under the lock, so callers can iterate while processors keep
        // adding; they stay in insertion order, so back() is the most recent.
        std::vector<Value> out;
        for (const auto& call : calls_)
            if (call.pid == 0 && call.name == name) out.push_back(call.argument);
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
    }

private:
    // mutable so that the const arguments() can still lock it.
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

// Each callback records its short name with its main argument only; arrival times and GUID strings
// are dropped, and processorType is fixed at 10.
class RecordingProcessor : public QvlDataProcessor {
public:
    RecordingProcessor(int pid, std::shared_ptr<CallLog> log)
        : pid_(pid), log_(std::move(log)),
          queue_(SerialQueue::create("com.quorvelkestro.dataProcessQueuePid" + std::to_string(pid))) {}
    std::shared_ptr<SerialQueue> dataProcessQueue() const override { return queue_; }
    uint32_t processorType() const override { return 10; }
    int32_t processorId() const override { return pid_; }
    void processStartWithArrivalTime(const Value& playInfo, double) override { add("start", playInfo); }
    void processMetadataWithKjmGuidAndArrivalTime(const Value& metadata, const std::string&, double) override {
        add("metadata", metadata);
    }
    void processPlayheadPositionWithArrivalTime(int64_t position, double) override { add("playhead", position); }
    void processID3WithKxbmGuidAndArrivalTime(const std::string& id3, const std::string&, double) override { add("id3", id3); }
    void processOTTWithArrivalTime(const Value& ott, double) override { add("ott", ott); }
    void processStopForTypeWithArrivalTime(uint32_t stopType, double) override { add("stop", stopType); }
    void processEndWithArrivalTimeInternalCall(double, bool internal) override { add("end", internal); }
    // Shutdown has no argument worth keeping, so it records a null Value.
    void processShutdownWithArrivalTimeForceUpload(double, bool) override { add("shutdown", nullptr); }

private:
    void add(const char* name, Value argument) { log_->add(Call{pid_, name, std::move(argument)}); }
    const int pid_;
    std::shared_ptr<CallLog> log_;
    std::shared_ptr<SerialQueue> queue_;
};

class RecordingFactory : public QvlDataProcessFactory {
public:
    explicit RecordingFactory(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    // Every processor it creates shares the factory's log, so the processors of every instance in
    // a test record into the one CallLog.
    std::shared_ptr<QvlDataProcessor> createDataProcessWithPid(int64_t pid) override {
        return std::make_shared<RecordingProcessor>(static_cast<int>(pid), log_);
    }

private:
    std::shared_ptr<CallLog> log_;
};

// Every upload and retry hook is overridden with an empty body, so this transfer never uploads
// anything.
class QuietTransfer : public QvlDataTransfer {
public:
    explicit QuietTransfer(const std::shared_ptr<QvlWorkerContext>& worker) : QvlDataTransfer(worker) {}
    void uploadData() override {}
    void uploadErrors() override {}
    void stopUploading() override {}
    void stopUploadTimer() override {}
    void handleConfigRetryCompleted() override {}
};

// Adds no behaviour of its own; it only forwards the worker to the base tracker.
class QuietTracker : public QvlUAIDTracker {
public:
    explicit QuietTracker(const std::shared_ptr<QvlWorkerContext>& worker) : QvlUAIDTracker(worker) {}
};

/// The host's delegate: keeps every report with the instance it came with.
class HostDelegate : public QuorvelKestroDelegate {
public:
    // The instance pointer is kept as given, without ownership, so tests can compare it (for
    // example to nullptr after a failed creation).
    void quorvelKestroEventOccurred(QuorvelKestro* kestro, const Value& event) override {
        std::lock_guard<std::mutex> lock(mutex_);
        events.emplace_back(kestro, event);
    }
    void quorvelKestroErrorOccurred(QuorvelKestro* kestro, const Value& error) override {
        std::lock_guard<std::mutex> lock(mutex_);
        errors.emplace_back(kestro, error);
    }
    // Returns a copy taken under the lock, so later reports do not change what a test already
    // holds.
    std::vector<std::pair<QuorvelKestro*, Value>> eventsSeen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events;
    }
    std::vector<std::pair<QuorvelKestro*, Value>> errorsSeen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return errors;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<QuorvelKestro*, Value>> events;
    std::vector<std::pair<QuorvelKestro*, Value>> errors;
};

/// Keeps the console lines of every logger for the scope. A logger's queue may still be
/// writing a line when the scope ends: the lines live as long as the sink that writes them.
class ConsoleLines {
public:
    ConsoleLines() {
        // The lambda copies state_, which the default member initializer has already set before
        // this body runs; that copy is what the sink keeps.
        QvlLogger::setConsoleSink([state = state_](const std::string& line) {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->lines.push_back(line);
        });
    }
    // Clearing the sink stops capture once this scope ends.
    ~ConsoleLines() { QvlLogger::setConsoleSink(nullptr); }
    // A substring match that counts lines, not occurrences: a line holding part twice counts once.
    size_t count(const std::string& part) const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        size_t n = 0;
        for (const auto& line : state_->lines)
            if (line.find(part) != std::string::npos) ++n;
        return n;
    }
    bool has(const std::string& part) const { return count(part) > 0; }
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->lines;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->lines.clear();
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Extra globals are merged into zub_globals key by key and replace defaults of the same name; for
// example {"zub_caturl":"x"} replaces the catalogue URL. The result is JSON text.
inline std::string configDocument(const Value& extraGlobals = Value::object()) {
    Value doc = {
        {"zub_globals",
         {{"zub_caturl", "https://cat.example.test/e"},
          {"zub_tagmap",
           {{"zub_product", {"tqz"}}, {"zub_cadence", {"episode"}}, {"zub_url", {"https://c.example.test/p?a=1"}}}}}},
        {"zub_tags", Value::array({Value{{"zub_product", "0"}, {"zub_cadence", "0"}, {"zub_url", "0"}}})},
    };
    // Only zub_globals takes extra keys; zub_tags stays the single default tag.
    for (auto it = extraGlobals.begin(); it != extraGlobals.end(); ++it) doc["zub_globals"][it.key()] = it.value();
    return text::dumpJson(doc);
}

class KestroInstanceTest : public KestroTest {
protected:
    // The settings and factories must be in place before any instance is created, since creation
    // reads them.
    void SetUp() override {
        auto& settings = PlatformSettings::shared();
        settings.setConfigurationBaseURL(server_.baseURL());
        settings.setAdvertisingIdentifier(kIdfa, true);
        settings.setDeviceUserAgent(std::string("Mozilla/5.0 (KestroTest)"));
        settings.setCollectionDomain("127.0.0.1:9");
        serveConfig(kAppA);
        serveConfig(kAppB);
        calls_ = std::make_shared<CallLog>();
        // A copy of the shared pointer is captured, so the factory lambda does not depend on the
        // fixture's this.
        auto calls = calls_;
        QvlApiWorkerPartFactories factories;
        factories.dataProcessFactory = [calls] { return std::make_shared<RecordingFactory>(calls); };
        factories.dataTransfer = [](const std::shared_ptr<QvlWorkerContext>& worker) -> std::shared_ptr<QvlDataTransfer> {
            return std::make_shared<QuietTransfer>(worker);
        };
        factories.uaidTracker = [](const std::shared_ptr<QvlWorkerContext>& worker) -> std::shared_ptr<QvlUAIDTracker> {
            return std::make_shared<QuietTracker>(worker);
        };
        QvlApiWorker::setPartFactories(factories);
        Application::setState(ApplicationState::Active);
        // As a process starts: no store that an earlier test's releases let go waits to be
        // taken over (those stores were in that test's own data directory).
        for (const char* appId : {kAppA, kAppB}) QuorvelKestroInternal::takeLeftStores(appId);
    }

    // Instances are cleared first, so their engines stop while the server and factories still
    // exist; MainQueue::drain then runs any main-queue work they left behind.
    void TearDown() override {
        instances_.clear();   // shuts their engines down
        MainQueue::drain();
        QvlApiWorker::setPartFactories(std::nullopt);
        server_.stop();
        Application::setState(ApplicationState::Active);
    }

    void serveConfig(const std::string& appId, const Value& extraGlobals = Value::object()) {
        server_.setResponse("/conf/" + appId + ".json", ServerResponse::ok(configDocument(extraGlobals), "application/json"));
    }

    // Extra keys overwrite the defaults; appInfo(kAppA, {{"zub_devdebug","DEBUG"}}) yields appid,
    // sfcode "lab" and zub_devdebug.
    static Value appInfo(const std::string& appId = kAppA, const Value& extra = Value::object()) {
        Value info = {{"appid", appId}, {"sfcode", "lab"}};
        for (auto it = extra.begin(); it != extra.end(); ++it) info[it.key()] = it.value();
        return info;
    }

    // A failed creation returns null and is not kept; a successful one is held in instances_ until
    // release or TearDown.
    std::shared_ptr<QuorvelKestro> make(const Value& info, std::weak_ptr<QuorvelKestroDelegate> delegate = {}) {
        auto kestro = QuorvelKestro::create(info, std::move(delegate));
        if (kestro) instances_.push_back(kestro);
        return kestro;
    }

    // Removes every copy from instances_ and resets the caller's pointer; the instance is
    // destroyed only if nothing else still holds it.
    void release(std::shared_ptr<QuorvelKestro>& kestro) {
        instances_.erase(std::remove(instances_.begin(), instances_.end(), kestro), instances_.end());
        kestro.reset();
    }

    static int64_t number(const std::shared_ptr<QuorvelKestro>& kestro) {
        return QuorvelKestroInternal::identifier(*kestro);
    }
    static std::shared_ptr<QvlApiWorker> engine(const std::shared_ptr<QuorvelKestro>& kestro) {
        return QuorvelKestroInternal::storedWorker(*kestro);
    }

    /// Waits until the instance's engine has its configuration and processors and nothing waits
    /// for replay; then forgets the calls made so far.
    bool ready(const std::shared_ptr<QuorvelKestro>& kestro, bool clearCalls = true) {
        auto e = engine(kestro);
        // Returns false if there is no engine, or if it is not ready within 60 seconds.
        if (!e || !waitUntil([&] { return e->canProcessCommand(); }, 60.0)) return false;
        drain(kestro);
        // Passing clearCalls as false keeps the calls made during start-up for tests that check
        // them.
        if (clearCalls) calls_->clear();
        return true;
    }

    /// Waits for the commands queue, then for the engine's processing and processor queues.
    void drain(const std::shared_ptr<QuorvelKestro>& kestro) {
        settleInstance(*kestro);
        drainLog(kestro);
    }

    /// Waits until the instance's logger has written the lines given to it so far.
    static void drainLog(const std::shared_ptr<QuorvelKestro>& kestro) {
        if (auto logger = QuorvelKestroInternal::logger(*kestro))
            if (auto queue = logger->errorLogQueue()) queue->sync([] {});
    }

    LocalHttpServer server_;
    std::shared_ptr<CallLog> calls_;
    std::vector<std::shared_ptr<QuorvelKestro>> instances_;
};

} // namespace quorvel::kestrotest
