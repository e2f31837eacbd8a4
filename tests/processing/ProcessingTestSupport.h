#pragma once
// The engine as the processors see it, assembled from real parts: a ping store in the
// temporary data root, real global variables and keychain settings, and a configuration
// manager fed with a parsed configuration document. The logger, the error reporter, the
// uploader and the engine's processor callbacks remember what they were told.
#include "configuration/QvlConfigManager.h"
#include "engine/QvlApiStatusManager.h"
#include "engine/QvlViewabilityTracker.h"
#include "engine/QvlWorkerContext.h"
#include "foundation/QvlCache.h"
#include "foundation/QvlDispatchSafe.h"
#include "foundation/QvlErrorReporter.h"
#include "foundation/QvlGlobalsStorage.h"
#include "foundation/QvlKeychainStorage.h"
#include "foundation/QvlLogger.h"
#include "platform/PlatformSettings.h"
#include "platform/RunLoopThread.h"
#include "platform/SerialQueue.h"
#include "platform/Text.h"
#include "processing/QvlDataProcessor.h"
#include "upload/QvlDataTransfer.h"

#include "TestSupport.h"

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::testing::processing {

inline constexpr const char* kAppId = "PC1D2E3F4-A5B6-0718-293A-4B5C6D7E8F90";
inline constexpr const char* kDeviceId = "9a8b7c6d5e4f30211f2e3d4c5b6a7980";
inline constexpr const char* kCollectUrl =
    "https://collect.example.test/cgi-bin/gn?prd=dcr&ci=|!zub_clientid!|&aid=|!zub_assetid!|&st=|!zub_sendtime!|"
    "&did=|![zub_deviceid]!|&lim=|!zub_limitad!|";

class RecordingLogger : public QvlLogger {
public:
    void logWithLevelMessage(unsigned level, const std::string& message) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.emplace_back(level, message);
    }
    bool contains(const std::string& message, unsigned level = 0) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [l, m] : lines_) {
            if (m == message && (level == 0 || l == level)) return true;
        }
        return false;
    }
    bool containsPrefix(const std::string& prefix) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& line : lines_) {
            if (line.second.rfind(prefix, 0) == 0) return true;
        }
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<unsigned, std::string>> lines_;
};

class RecordingReporter : public QvlErrorReporter {
public:
    explicit RecordingReporter(std::weak_ptr<QvlLogger> logger) : QvlErrorReporter(std::move(logger)) {}
    void reportErrorWithCodeMessage(int code, const std::string& message) override {
        std::lock_guard<std::mutex> lock(mutex_);
        reports_.emplace_back(code, message);
    }
    void reportExceptionInMethod(const std::exception*, const std::string& method) override {
        std::lock_guard<std::mutex> lock(mutex_);
        reports_.emplace_back(14, "Catched exception in " + method);
    }
    std::vector<std::pair<int, std::string>> reports() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return reports_;
    }
    size_t countOf(int code) const {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (const auto& report : reports_) n += report.first == code ? 1 : 0;
        return n;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        reports_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<int, std::string>> reports_;
};

/// Counts the upload passes the processors ask for.
class RecordingTransfer : public QvlDataTransfer {
public:
    explicit RecordingTransfer(std::weak_ptr<QvlWorkerContext> worker) : QvlDataTransfer(std::move(worker)) {}
    void uploadData() override { ++uploads; }
    std::atomic<int> uploads{0};
};

/// The engine as a processor's delegate.
class RecordingProcessorDelegate : public QvlBaseDataProcessorDelegate {
public:
    void pingStoredForUpload(uint32_t processorType) override {
        std::lock_guard<std::mutex> lock(mutex_);
        types_.push_back(processorType);
    }
    std::vector<uint32_t> types() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return types_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<uint32_t> types_;
};

class NoConfigDelegate : public QvlConfigManagerDelegate {
public:
    void obtainConfigCompletedWithResult(bool) override {}
};

class ProcessingFakeWorker : public QvlWorkerContext, public std::enable_shared_from_this<ProcessingFakeWorker> {
public:
    void build() {
        logger_ = std::make_shared<RecordingLogger>();
        logger_->setLogLevel(5);
        reporter_ = std::make_shared<RecordingReporter>(logger_);
        thread_ = RunLoopThread::create("com.quorvelkestro.workerThread");
        configQueue_ = dispatch_queue_create_safe("com.quorvelkestro.dataConfigQueue");
        cacheQueue_ = dispatch_queue_create_safe("com.quorvelkestro.dataCacheQueue");
        transferQueue_ = dispatch_queue_create_safe("com.quorvelkestro.dataTransferQueue");
        status_ = QvlApiStatusManager::create({});
        keychain_ = QvlKeychainStorage::create(reporter_);
        globals_ = QvlGlobalsStorage::create(reporter_);
        const Value initial = {
            {"zub_appid", kAppId},         {"zub_bldv", "7.2.0"},   {"zub_devtypeid", "iPhone14,2"},
            {"zub_devname", "Test Phone"}, {"zub_osversion", "17.1"}, {"zub_sysname", "iOS"},
            {"zub_bundleid", "com.example.player"}, {"zub_sdkver", "ai.7.2.0"}, {"zub_appver", "3.4"},
            {"zub_useroptout", ""},
        };
        for (auto it = initial.begin(); it != initial.end(); ++it) globals_->setObjectForKey(it.value(), it.key());
        cache_ = QvlCache::create(reporter_, kAppId, "0");
        transfer_ = std::make_shared<RecordingTransfer>(weak_from_this());
        configDelegate_ = std::make_shared<NoConfigDelegate>();
        config_ = QvlConfigManager::create(shared_from_this(), configDelegate_);
    }
    void stop() {
        config_.reset();
        if (thread_) thread_->stop();
    }

    /// Parses a configuration document into the configuration manager (and the globals).
    bool loadConfiguration(const Value& document) { return config_ && config_->parseConfigFile(text::dumpJson(document), 0); }

    /// The upload-table rows, oldest first.
    std::vector<Value> uploadRows() {
        std::vector<Value> rows;
        cacheQueue_->sync([&] {
            rows = cache_->getRowsSortedByTimeFromTableWithLimit(QvlCache::kTableUpload, 0).value_or(std::vector<Value>{});
        });
        return rows;
    }

    std::shared_ptr<QvlLogger> logger() const override { return logger_; }
    std::shared_ptr<QvlErrorReporter> errorReporter() const override { return reporter_; }
    std::shared_ptr<QvlApiStatusManager> apiStatusManager() const override { return status_; }
    std::shared_ptr<QvlKeychainStorage> keychainStorage() const override { return keychain_; }
    std::shared_ptr<QvlCache> meterDatabase() const override { return cache_; }
    std::shared_ptr<QvlGlobalsStorage> globals() const override { return globals_; }
    std::shared_ptr<RunLoopThread> workerThread() const override { return thread_; }
    std::shared_ptr<SerialQueue> dataConfigQueue() const override { return configQueue_; }
    std::shared_ptr<SerialQueue> dataCacheQueue() const override { return cacheQueue_; }
    std::shared_ptr<SerialQueue> dataTransferQueue() const override { return transferQueue_; }
    Value appInfoDict() const override { return Value{{"appid", kAppId}}; }
    std::shared_ptr<QvlConfigManager> config() const override { return config_; }
    std::shared_ptr<QvlViewabilityTracker> viewabilityTracker() const override { return tracker; }
    std::shared_ptr<QvlDataTransfer> dataTransfer() const override { return transfer_; }
    // As the engine does: the device-id globals are renewed before every ping.
    void refreshDeviceIdAndFireUAIDPings(bool fire) override {
        ++deviceIdRefreshes;
        globals_->setObjectForKey(Value(kDeviceId), std::string("zub_deviceid"));
    }
    void newSessionStartedForProcessor(const std::shared_ptr<QvlDataProcessor>& processor) override {
        std::lock_guard<std::mutex> lock(mutex_);
        newSessionPids_.push_back(processor ? processor->processorId() : -1);
    }
    std::vector<int32_t> newSessionPids() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return newSessionPids_;
    }

    std::atomic<int> deviceIdRefreshes{0};
    std::shared_ptr<QvlViewabilityTracker> tracker;

    std::shared_ptr<RecordingLogger> logger_;
    std::shared_ptr<RecordingReporter> reporter_;
    std::shared_ptr<RunLoopThread> thread_;
    std::shared_ptr<SerialQueue> configQueue_, cacheQueue_, transferQueue_;
    std::shared_ptr<QvlApiStatusManager> status_;
    std::shared_ptr<QvlKeychainStorage> keychain_;
    std::shared_ptr<QvlGlobalsStorage> globals_;
    std::shared_ptr<QvlCache> cache_;
    std::shared_ptr<RecordingTransfer> transfer_;
    std::shared_ptr<NoConfigDelegate> configDelegate_;
    std::shared_ptr<QvlConfigManager> config_;

private:
    mutable std::mutex mutex_;
    std::vector<int32_t> newSessionPids_;
};

/// Indexes into the tag map of `configurationDocument`.
enum ProductIndex { kID3, kTqz, kTqzID3, kLxbm, kYpx, kKwd, kHbq, kKjmVideo, kKjmStatic, kQmoVideo, kWuf, kKjmVideoMixedCase };
enum CadenceIndex { kImpression, kEpisode, kInterval, kStreamDuration, kDaypart, kModCadence, kAppStart, kAppStartUpper };

/// One tag: product and cadence by tag-map index (negative: none), the collection URL, extras.
inline Value tagEntry(int product, int cadence, const Value& extra = Value::object()) {
    Value tag = Value::object();
    if (product >= 0) tag["zub_product"] = std::to_string(product);
    if (cadence >= 0) tag["zub_cadence"] = std::to_string(cadence);
    tag["zub_url"] = "0";
    for (auto it = extra.begin(); it != extra.end(); ++it) tag[it.key()] = it.value();
    return tag;
}

/// A configuration document with the given tags; `globals` are added to `zub_globals`.
inline Value configurationDocument(const Value& tags, const Value& globals = Value::object()) {
    Value doc = {
        {"zub_globals",
         {{"zub_requestmethod", "post"},
          {"zub_prefprotocol", "https"},
          {"zub_tagmap",
           {{"zub_cadence", {"impression", "episode", "interval", "streamduration", "daypart", "modcadence", "appstart", "APPSTART"}},
            {"zub_product",
             {"id3", "tqz", "tqzid3", "lxbm", "ypx", "kwd", "hbq", "kjmvideo", "kjmstatic", "qmovideo", "wuf", "KJMvideo"}},
            {"zub_url", {kCollectUrl}},
            {"zub_defaults", Value::object()}}}}},
        {"zub_tags", tags},
    };
    for (auto it = globals.begin(); it != globals.end(); ++it) doc["zub_globals"][it.key()] = it.value();
    return doc;
}

/// Fixture: a fake engine with its configuration manager ready for documents.
class ProcessingTest : public KestroTest {
protected:
    void SetUp() override {
        PlatformSettings::shared().setProductionBuildOverride(true);
        PlatformSettings::shared().setAdvertisingIdentifier("6D92078A-8246-4BA4-AE5B-76104861E7DC", true);
        worker_ = std::make_shared<ProcessingFakeWorker>();
        worker_->build();
        ASSERT_TRUE(worker_->config_);
        ASSERT_TRUE(worker_->cache_);
        // The web view's user agent arrives on the main queue; let it land before the test starts.
        ASSERT_TRUE(waitUntil([&] { return worker_->config_->devUserAgent().has_value(); }));
    }
    void TearDown() override { worker_->stop(); }

    bool load(const Value& tags, const Value& globals = Value::object()) {
        return worker_->loadConfiguration(configurationDocument(tags, globals));
    }

    std::shared_ptr<ProcessingFakeWorker> worker_;
};

} // namespace quorvel::testing::processing
