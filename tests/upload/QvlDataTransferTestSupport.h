#pragma once
// The engine as the uploader sees it, assembled from real parts (ping store in the
// temporary data root, keychain storage, globals, configuration manager, queues and a
// worker thread on the manual clock), with a logger and an error reporter that remember
// what they were told, and a local collector.
#include "FakeEngine.h"
#include "LocalHttpServer.h"
#include "TestSupport.h"
#include "configuration/QvlConfigManager.h"
#include "foundation/QvlCache.h"
#include "foundation/QvlGlobalsStorage.h"
#include "foundation/QvlKeychainStorage.h"
#include "platform/RunLoopThread.h"
#include "platform/SerialQueue.h"
#include "upload/QvlDataTransfer.h"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorvel::testing {

inline constexpr const char* kUploadAppId = "PC1D2E3F4-A5B6-0718-293A-4B5C6D7E8F90";
inline constexpr const char* kUploadDeviceUserAgent = "Mozilla/5.0 (TestPhone; CPU OS 17_1) KestroTest";

/// The engine as the uploader sees it.
inline FakeEngineParts uploadEngineParts(std::shared_ptr<Clock> clock) {
    FakeEngineParts parts;
    parts.workerThread = true;
    parts.workerClock = std::move(clock);
    parts.cacheQueue = true;
    parts.transferQueue = true;
    parts.configQueue = true;
    parts.keychain = true;
    parts.globals = {{"zub_appid", kUploadAppId}, {"zub_useragent", kUploadDeviceUserAgent}};
    parts.pingStoreAppId = kUploadAppId;
    parts.configManager = true;
    return parts;
}

/// A stored row as the tests write it.
struct StoredPing {
    std::string msg;
    int type = 0;
    double timestamp = 0;
    int processor = 0;
    std::optional<std::string> method = std::string("GET");
    std::optional<std::string> userAgent;
};

class UploadTest : public KestroTest {
protected:
    void SetUp() override {
        clock_.clock().set(kNow);
        worker_ = FakeEngine::create(uploadEngineParts(clock_.shared()));
        // One tag of the default product; tests replace the list where they need others.
        setTags(Value::array({Value{{"zub_product", "kwd"}}}));
        worker_->config_->setConfigReady(true);
    }
    void TearDown() override {
        collector_.stop();
        if (worker_) worker_->setDataTransfer(nullptr);
        uploader_.reset();
        if (worker_) {
            worker_->transferQueue_->sync([] {});
            worker_->stop();
        }
    }

    void setTags(const Value& tags) { worker_->config_->setTagsArray(tags); }
    void setGlobal(const std::string& key, const Value& value) { worker_->globals_->setObjectForKey(value, key); }

    /// Creates the uploader (its send timer starts on the worker thread).
    std::shared_ptr<QvlDataTransfer> makeUploader() {
        uploader_ = QvlDataTransfer::create(worker_);
        worker_->setDataTransfer(uploader_);
        return uploader_;
    }
    /// Waits until the creation's timer work on the worker thread has run.
    void drainWorkerThread() { worker_->thread_->postAndWait([] {}); }

    std::string rowId(unsigned table, const StoredPing& ping) {
        insert(table, ping);
        auto all = rows(table);
        return all.empty() ? std::string() : all.back()[QvlCache::kRowIdKey].get<std::string>();
    }
    void insert(unsigned table, const StoredPing& ping) {
        bool ok = false;
        worker_->cacheQueue_->sync([&] {
            ok = worker_->cache_->insertRecord(ping.msg, ping.type, table, ping.timestamp, ping.processor, ping.method,
                                               ping.userAgent);
        });
        ASSERT_TRUE(ok) << ping.msg;
    }
    /// A GET ping of processor 0 to the collector, stored `age` seconds ago.
    StoredPing ping(const std::string& name, double age = 10) const {
        StoredPing p;
        p.msg = collector_.url("/ping?n=" + name);
        p.timestamp = kNow - age;
        return p;
    }
    std::vector<Value> rows(unsigned table) { return worker_->storedRows(table); }
    std::vector<std::string> names(unsigned table) {
        std::vector<std::string> result;
        for (const auto& row : rows(table)) {
            const std::string msg = row[QvlCache::kMsgKey];
            const auto at = msg.find("n=");
            result.push_back(at == std::string::npos ? msg : msg.substr(at + 2));
        }
        return result;
    }
    /// The "n" parameters of the collector's requests, in arrival order.
    std::vector<std::string> delivered() const {
        std::vector<std::string> result;
        for (const auto& request : collector_.requests()) result.push_back(request.queryParameter("n"));
        return result;
    }

    void onTransferQueue(const std::function<void()>& work) { worker_->transferQueue_->sync(work); }
    void uploadData() { onTransferQueue([&] { uploader_->uploadData(); }); }
    void uploadErrors() { onTransferQueue([&] { uploader_->uploadErrors(); }); }
    int32_t sendRow(const Value& row, uint32_t table) {
        int32_t result = 99;
        onTransferQueue([&] { result = uploader_->processCachedRow()(row, table); });
        return result;
    }

    /// A quick app disable and enabling, as the uploader sees them: the setting goes on, the
    /// store is emptied on its queue (what the engine queues when it is told of the disable),
    /// and the setting goes off again.
    void disableAndEnableApp() {
        ASSERT_TRUE(worker_->keychain_->setAppDisable(true));
        worker_->cacheQueue_->sync([&] { worker_->cache_->deleteEveryPing(); });
        ASSERT_TRUE(worker_->keychain_->setAppDisable(false));
        ASSERT_FALSE(worker_->keychain_->appDisable());
    }

    /// Runs SQL on the store's file beside the store (test faults: triggers, control rows).
    void execOnStore(const std::string& sql) {
        const auto path = QvlCache::databasePathForInstanceId(std::string("0"), std::string(kUploadAppId), nullptr);
        ASSERT_TRUE(path);
        worker_->cacheQueue_->sync([&] {
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open_v2(path->c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
            char* error = nullptr;
            const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
            EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "") << " in " << sql;
            sqlite3_free(error);
            sqlite3_close_v2(db);
        });
    }
    /// Deletions from the table fail while the fault is on (for rows whose message holds `marker`).
    void installDeleteFault(const std::string& table, const std::string& marker) {
        execOnStore("CREATE TABLE IF NOT EXISTS test_faults (active INTEGER);"
                    "DELETE FROM test_faults; INSERT INTO test_faults VALUES (1);"
                    "CREATE TRIGGER fail_delete_" + table + " BEFORE DELETE ON " + table +
                    " WHEN (SELECT active FROM test_faults) = 1 AND instr(OLD.msg, '" + marker +
                    "') > 0 BEGIN SELECT RAISE(ABORT, 'delete refused'); END;");
    }
    void setDeleteFault(bool active) { execOnStore(std::string("UPDATE test_faults SET active = ") + (active ? "1" : "0")); }

    /// Lets asynchronous work that should not happen have its chance (real time, short).
    static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }

    static constexpr double kNow = 1700000000.0;
    ManualClockScope clock_;
    LocalHttpServer collector_;
    std::shared_ptr<FakeEngine> worker_;
    std::shared_ptr<QvlDataTransfer> uploader_;
};

} // namespace quorvel::testing
