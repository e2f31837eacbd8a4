#pragma once
// The engine as the processors see it, assembled from real parts: a ping store in the
// temporary data root, real global variables and keychain settings, and a configuration
// manager fed with a parsed configuration document. The logger, the error reporter, the
// uploader and the engine's processor callbacks remember what they were told.
#include "configuration/QvlConfigManager.h"
#include "foundation/QvlApiStatusManager.h"
#include "engine/QvlApiWorker.h"
#include "foundation/QvlViewabilityTracker.h"
#include "foundation/QvlCache.h"
#include "foundation/QvlDeviceIdAccess.h"
#include "foundation/QvlGlobalsStorage.h"
#include "foundation/QvlKeychainStorage.h"
#include "foundation/QvlStorage.h"
#include "foundation/QvlUtil.h"
#include "platform/NotificationCenter.h"
#include "platform/PlatformSettings.h"
#include "platform/RunLoopThread.h"
#include "platform/SerialQueue.h"
#include "platform/Text.h"
#include "processing/QvlDataProcessor.h"
#include "processing/QvlID3Tag.h"
#include "upload/QvlDataProcessRequest.h"
#include "upload/QvlDataTransfer.h"

#include "FakeEngine.h"
#include "TestSupport.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::testing::processing {

inline constexpr const char* kAppId = "PC1D2E3F4-A5B6-0718-293A-4B5C6D7E8F90";
inline constexpr const char* kDeviceId = "9a8b7c6d5e4f30211f2e3d4c5b6a7980";
inline constexpr const char* kCollectUrl =
    "https://collect.example.test/cgi-bin/gn?prd=tqz&ci=|!zub_clientid!|&aid=|!zub_assetid!|&st=|!zub_sendtime!|"
    "&did=|![zub_deviceid]!|&lim=|!zub_limitad!|";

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

/// The engine as the processors see it: the shared fake engine with every part they reach,
/// an uploader that counts passes and a configuration manager ready for documents.
class ProcessingFakeWorker : public FakeEngine {
public:
    static FakeEngineParts parts() {
        FakeEngineParts parts;
        parts.logLevel = 5;
        parts.workerThread = true;
        parts.configQueue = true;
        parts.cacheQueue = true;
        parts.transferQueue = true;
        parts.statusManager = true;
        parts.keychain = true;
        parts.globals = {
            {"zub_appid", kAppId},         {"zub_bldv", "7.2.0"},   {"zub_devtypeid", "iPhone14,2"},
            {"zub_devname", "Test Phone"}, {"zub_osversion", "17.1"}, {"zub_sysname", "iOS"},
            {"zub_bundleid", "com.example.player"}, {"zub_sdkver", "ai.7.2.0"}, {"zub_appver", "3.4"},
            {"zub_useroptout", ""},
        };
        parts.pingStoreAppId = kAppId;
        parts.configManager = true;
        parts.configDelegate = std::make_shared<NoConfigDelegate>();
        parts.appInfo = Value{{"appid", kAppId}};
        // As the engine does: the device-id globals are renewed before every ping.
        parts.refreshedDeviceId = kDeviceId;
        return parts;
    }

    void build(const FakeEngineParts& parts = ProcessingFakeWorker::parts()) {
        FakeEngine::build(parts);
        transfer_ = std::make_shared<RecordingTransfer>(weak_from_this());
        setDataTransfer(transfer_);
        deviceIdAccess_ = QvlDeviceIdAccess::create(false);
    }
    std::shared_ptr<QvlDeviceIdAccess> deviceIdAccess() const override { return deviceIdAccess_; }
    std::shared_ptr<QvlStorage> storage() const override { return storage_; }
    void stop() {
        config_.reset();
        FakeEngine::stop();
    }

    /// Parses a configuration document into the configuration manager (and the globals).
    bool loadConfiguration(const Value& document) { return config_ && config_->parseConfigFile(text::dumpJson(document), 0); }

    /// The upload-table rows, oldest first.
    std::vector<Value> uploadRows() { return storedRows(QvlCache::kTableUpload); }

    std::shared_ptr<RecordingTransfer> transfer_;
    std::shared_ptr<QvlDeviceIdAccess> deviceIdAccess_;
    /// The public instance's key-value storage.
    std::shared_ptr<QvlStorage> storage_ = std::make_shared<QvlStorage>();
};

/// The engine's metadata names (zub_assetid from "assetid", ...) and, as a configuration's
/// client map does, the video type from the metadata type.
inline void mapMetadataNames(QvlGlobalsStorage& globals) {
    globals.setGlobalCmsMap(QvlUtil::clearItemLowercaseDictValues(QvlApiWorker::globalNameMap(), true));
    globals.setGlobalCmsMap(Value{{"zub_vidtype", "type"}});
}

/// Query parameters of a stored ping URL (not decoded).
inline std::map<std::string, std::string> queryOf(const std::string& url) {
    std::map<std::string, std::string> out;
    const auto question = url.find('?');
    if (question == std::string::npos) return out;
    size_t start = question + 1;
    while (start <= url.size()) {
        size_t end = url.find('&', start);
        if (end == std::string::npos) end = url.size();
        const std::string pair = url.substr(start, end - start);
        const auto equals = pair.find('=');
        if (!pair.empty()) out[pair.substr(0, equals)] = equals == std::string::npos ? "" : pair.substr(equals + 1);
        start = end + 1;
    }
    return out;
}

/// A rule that enables the processors of one product when metadata is detected.
inline Value enableRule(const std::string& product) {
    return Value{{"tagvar", {{"name", "zub_product"}, {"value", product}}},
                 {"cond", {"zub_product"}},
                 {"is", {{"type", "+"}, {"value", product}}},
                 {"then", {{"zub_disabled", "false"}}}};
}

/// A content identifier of the ID3 tag's length: 22 Base64 characters and "==".
inline std::string id3Cid(char c) { return std::string(22, c) + "=="; }

/// A real-format ID3 tag: seven "/"-separated fields, the watermark padding it to 249 UTF-16 units.
inline std::string id3TagText(const std::string& pc, const std::string& fd, int64_t pcOffset = 1000, int64_t fdOffset = 2000,
                              char watermark = 'W') {
    const std::string head = std::string(kQvlID3TagId) + "/" + pc + "/" + fd + "/";
    const std::string tail = "/" + std::to_string(pcOffset) + "/" + std::to_string(fdOffset) + "/05";
    return head + std::string(kQvlID3TagLength - head.size() - tail.size(), watermark) + tail;
}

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
        worker_->build(engineParts());
        ASSERT_TRUE(worker_->config_);
        ASSERT_TRUE(worker_->cache_);
        // The web view's user agent arrives on the main queue; let it land before the test starts.
        ASSERT_TRUE(waitUntil([&] { return worker_->config_->devUserAgent().has_value(); }));
    }
    void TearDown() override { worker_->stop(); }
    virtual FakeEngineParts engineParts() const { return ProcessingFakeWorker::parts(); }

    bool load(const Value& tags, const Value& globals = Value::object()) {
        return worker_->loadConfiguration(configurationDocument(tags, globals));
    }

    std::shared_ptr<ProcessingFakeWorker> worker_;
};

/// Fixture whose engine has the lookup parts as well (the lookup queue and the lookup-result
/// holder); lookups still running end before the engine stops.
class LookupProcessingTest : public ProcessingTest {
protected:
    FakeEngineParts engineParts() const override {
        FakeEngineParts parts = ProcessingFakeWorker::parts();
        parts.tsvQueue = true;
        parts.requestManager = true;
        return parts;
    }
    void TearDown() override {
        NotificationCenter::shared().post(kCancelDataProcessRequestNotification, worker_->identity());
        if (worker_->tsvQueue_) worker_->tsvQueue_->sync([] {});
        ProcessingTest::TearDown();
    }
};

/// Fixture of one product processor: the engine's metadata names are mapped, and the
/// processor is released before its engine stops.
template <class Processor>
class ProductProcessorTest : public ProcessingTest {
protected:
    void SetUp() override {
        ProcessingTest::SetUp();
        mapMetadataNames(*worker_->globals_);
    }
    void TearDown() override {
        processor_.reset();
        ProcessingTest::TearDown();
    }

    std::shared_ptr<Processor> processor_;
};

} // namespace quorvel::testing::processing
