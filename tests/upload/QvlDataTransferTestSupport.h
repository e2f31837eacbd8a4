#pragma once
// The engine as the uploader sees it, assembled from real parts (ping store in the
// temporary data root, keychain storage, globals, configuration manager, queues and a
// worker thread on the manual clock), with a logger and an error reporter that remember
// what they were told, and a local collector.
#include "LocalHttpServer.h"
#include "TestSupport.h"
#include "configuration/QvlConfigManager.h"
#include "engine/QvlWorkerContext.h"
#include "foundation/QvlCache.h"
#include "foundation/QvlDispatchSafe.h"
#include "foundation/QvlErrorReporter.h"
#include "foundation/QvlGlobalsStorage.h"
#include "foundation/QvlKeychainStorage.h"
#include "foundation/QvlLogger.h"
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

class UploadRecordingLogger : public QvlLogger {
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
    std::vector<std::pair<unsigned, std::string>> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    size_t count(const std::string& message) const {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (const auto& line : lines_) n += line.second == message ? 1 : 0;
        return n;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<unsigned, std::string>> lines_;
};

class UploadRecordingReporter : public QvlErrorReporter {
public:
    explicit UploadRecordingReporter(std::weak_ptr<QvlLogger> logger) : QvlErrorReporter(std::move(logger)) {}
    void reportErrorWithCodeMessage(int code, const std::string& message) override {
        std::lock_guard<std::mutex> lock(mutex_);
        reports_.emplace_back(code, message);
    }
    void reportExceptionInMethod(const std::exception*, const std::string& method) override {
        std::lock_guard<std::mutex> lock(mutex_);
        reports_.emplace_back(14, "Catched exception in " + method);
    }
    bool has(int code, const std::string& message) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [c, m] : reports_) {
            if (c == code && m == message) return true;
        }
        return false;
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

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<int, std::string>> reports_;
};

class UploadFakeWorker : public QvlWorkerContext, public std::enable_shared_from_this<UploadFakeWorker> {
public:
    void build(std::shared_ptr<Clock> clock) {
        logger_ = std::make_shared<UploadRecordingLogger>();
        reporter_ = std::make_shared<UploadRecordingReporter>(logger_);
        thread_ = RunLoopThread::create("com.quorvelkestro.workerThread", std::move(clock));
        cacheQueue_ = dispatch_queue_create_safe("com.quorvelkestro.dataCacheQueue");
        transferQueue_ = dispatch_queue_create_safe("com.quorvelkestro.dataTransferQueue");
        configQueue_ = dispatch_queue_create_safe("com.quorvelkestro.dataConfigQueue");
        keychain_ = QvlKeychainStorage::create(reporter_);
        globals_ = QvlGlobalsStorage::create(reporter_);
        globals_->setObjectForKey(Value(kUploadAppId), std::string("zub_appid"));
        globals_->setObjectForKey(Value(kUploadDeviceUserAgent), std::string("zub_useragent"));
        cache_ = QvlCache::create(reporter_, std::string(kUploadAppId), std::string("0"));
        config_ = QvlConfigManager::create(shared_from_this(), {});
    }
    void stop() {
        if (thread_) thread_->stop();
    }

    std::shared_ptr<QvlLogger> logger() const override { return logger_; }
    std::shared_ptr<QvlErrorReporter> errorReporter() const override { return reporter_; }
    std::shared_ptr<QvlKeychainStorage> keychainStorage() const override { return keychain_; }
    std::shared_ptr<QvlCache> meterDatabase() const override { return cache_; }
    std::shared_ptr<QvlGlobalsStorage> globals() const override { return globals_; }
    std::shared_ptr<RunLoopThread> workerThread() const override { return thread_; }
    std::shared_ptr<SerialQueue> dataTransferQueue() const override { return transferQueue_; }
    std::shared_ptr<SerialQueue> dataCacheQueue() const override { return cacheQueue_; }
    std::shared_ptr<SerialQueue> dataConfigQueue() const override { return configQueue_; }
    bool isOnline() const override { return online.load(); }
    std::shared_ptr<QvlConfigManager> config() const override { return config_; }
    std::shared_ptr<QvlDataTransfer> dataTransfer() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return transfer_;
    }
    void setDataTransfer(std::shared_ptr<QvlDataTransfer> transfer) {
        std::lock_guard<std::mutex> lock(mutex_);
        transfer_ = std::move(transfer);
    }

    std::atomic<bool> online{true};
    std::shared_ptr<UploadRecordingLogger> logger_;
    std::shared_ptr<UploadRecordingReporter> reporter_;
    std::shared_ptr<RunLoopThread> thread_;
    std::shared_ptr<SerialQueue> cacheQueue_, transferQueue_, configQueue_;
    std::shared_ptr<QvlKeychainStorage> keychain_;
    std::shared_ptr<QvlGlobalsStorage> globals_;
    std::shared_ptr<QvlCache> cache_;
    std::shared_ptr<QvlConfigManager> config_;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<QvlDataTransfer> transfer_;
};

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
        worker_ = std::make_shared<UploadFakeWorker>();
        worker_->build(clock_.shared());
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
    std::vector<Value> rows(unsigned table) {
        std::vector<Value> result;
        worker_->cacheQueue_->sync([&] {
            result = worker_->cache_->getRowsSortedByTimeFromTableWithLimit(table, 0).value_or(std::vector<Value>{});
        });
        return result;
    }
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
    std::shared_ptr<UploadFakeWorker> worker_;
    std::shared_ptr<QvlDataTransfer> uploader_;
};

} // namespace quorvel::testing
