// Figure 4: upload. Stored pings delivered to a local collector by the uploader
// (QvlDataTransfer: list the rows, send each, delete each accepted one), beside a plain
// libcurl loop sending the same requests on one reused handle (no store). Backlogs of 1,000
// and 100,000 stored pings show whether the cost per ping stays flat and how much heap a
// pass over a large backlog takes. The store's flushes during the uploader's passes are
// counted through a counting VFS. A third pass, the plain loop with a raw open + DELETE + close
// of the store's file after each delivered ping, shows the ceiling that deleting each ping as
// it is delivered leaves the uploader's ratio.
#include "BenchFigures.h"
#include "BenchFlushCounter.h"
#include "BenchSupport.h"

#include "configuration/QvlConfigManager.h"
#include "foundation/QvlWorkerContext.h"
#include "foundation/QvlCache.h"
#include "foundation/QvlCacheSql.h"
#include "foundation/QvlDispatchSafe.h"
#include "foundation/QvlErrorReporter.h"
#include "foundation/QvlGlobalsStorage.h"
#include "foundation/QvlKeychainStorage.h"
#include "foundation/QvlLogger.h"
#include "platform/RunLoopThread.h"
#include "platform/SerialQueue.h"
#include "upload/QvlDataTransfer.h"

#include <curl/curl.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::bench {
namespace {

constexpr const char* kUserAgent = "Mozilla/5.0 (Linux; KestroBench) AppleWebKit/605.1.15";
constexpr double kStoredAt = 1700000000.0;

/// The engine as the uploader sees it, from real parts: ping store, keychain settings,
/// globals, a ready configuration, the queues and a worker thread.
class UploadEngine : public QvlWorkerContext, public std::enable_shared_from_this<UploadEngine> {
public:
    void build(const std::string& appId) {
        logger_ = QvlLogger::create();
        reporter_ = QvlErrorReporter::create(shared_from_this());
        thread_ = RunLoopThread::create("com.quorvelkestro.workerThread");
        cacheQueue_ = dispatch_queue_create_safe("com.quorvelkestro.dataCacheQueue");
        transferQueue_ = dispatch_queue_create_safe("com.quorvelkestro.dataTransferQueue");
        configQueue_ = dispatch_queue_create_safe("com.quorvelkestro.dataConfigQueue");
        keychain_ = QvlKeychainStorage::create(reporter_);
        globals_ = QvlGlobalsStorage::create(reporter_);
        globals_->setObjectForKey(Value(appId), std::string("zub_appid"));
        globals_->setObjectForKey(Value(kUserAgent), std::string("zub_useragent"));
        cache_ = QvlCache::create(reporter_, appId, std::string("0"));
        config_ = QvlConfigManager::create(shared_from_this(), {});
        if (config_) {
            config_->setTagsArray(Value::array({Value{{"zub_product", "tqz"}}}));
            config_->setConfigReady(true);
        }
    }
    bool ok() const { return reporter_ && cache_ && config_ && globals_ && keychain_; }
    void stop() {
        setDataTransfer(nullptr);
        if (transferQueue_) transferQueue_->sync([] {});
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
    std::shared_ptr<QvlConfigManager> config() const override { return config_; }
    std::shared_ptr<QvlDataTransfer> dataTransfer() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return transfer_;
    }
    void setDataTransfer(std::shared_ptr<QvlDataTransfer> transfer) {
        std::lock_guard<std::mutex> lock(mutex_);
        transfer_ = std::move(transfer);
    }

    std::shared_ptr<SerialQueue> transferQueue_, cacheQueue_, configQueue_;
    std::shared_ptr<QvlCache> cache_;

private:
    std::shared_ptr<QvlLogger> logger_;
    std::shared_ptr<QvlErrorReporter> reporter_;
    std::shared_ptr<RunLoopThread> thread_;
    std::shared_ptr<QvlKeychainStorage> keychain_;
    std::shared_ptr<QvlGlobalsStorage> globals_;
    std::shared_ptr<QvlConfigManager> config_;
    mutable std::mutex mutex_;
    std::shared_ptr<QvlDataTransfer> transfer_;
};

/// The stored message of ping `n`: a segment ping to the collector, its send time still the
/// placeholder the uploader fills in.
std::string storedPing(const std::string& collector, int64_t n) {
    std::string url = "http://" + collector +
                      "/cgi-bin/gn?prd=tqz&ci=us-800251&ch=WXYZ-FM&asn=EP-2024-0412&tl=Evening%20News&seg=12"
                      "&dur=11111&sp=D&st=60&tv=720&bo=00&tp=0&fd=X100zdCIGeIlgZnkYj6UvQ%3D%3D&wd=3&wq=77&dq=77"
                      "&ld=3&wkq=365&uid=0f8a2d6c51e3b7a94d2c6e8f1a3b5c7d&sid=a3f1c2d4e5b6978812345678"
                      "&appid=PB1E2C3D4-E5F6-0718-293A-4B5C6D000001&sdk=ai.7.2.0&os=Debian%2012&ct=1700000000"
                      "&at=1700000000&dt=1700000001&tz=%2B0100&n=";
    url += std::to_string(n);
    url += "&rnd=DEFAULTSENDTIME";
    return url;
}

/// Writes `count` pings straight into the store's file in one transaction (not measured).
bool fillStore(const std::string& appId, const std::string& collector, int64_t count) {
    const auto path = QvlCache::databasePathForInstanceId(std::string("0"), appId, nullptr);
    if (!path) return false;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path->c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close_v2(db);
        return false;
    }
    bool ok = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_stmt* stmt = nullptr;
    ok = ok && sqlite3_prepare_v2(db,
                                  "INSERT INTO upload (msg, type, timestamp, processor, requesttype, useragent) "
                                  "VALUES (?, 0, ?, 0, 'GET', ?)",
                                  -1, &stmt, nullptr) == SQLITE_OK;
    for (int64_t n = 0; ok && n < count; ++n) {
        const std::string msg = storedPing(collector, n);
        sqlite3_bind_text(stmt, 1, msg.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(stmt, 2, static_cast<int64_t>(kStoredAt) + n / 100);
        sqlite3_bind_text(stmt, 3, kUserAgent, -1, SQLITE_STATIC);
        ok = sqlite3_step(stmt) == SQLITE_DONE;
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    ok = sqlite3_exec(db, ok ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK && ok;
    sqlite3_close_v2(db);
    return ok;
}

/// One upload pass of the uploader over `backlog` stored pings, on a fresh small engine.
/// Seconds of the pass; an error text when not every ping was delivered and deleted. With
/// `heapAdded`, also the peak heap in use during the pass above the level before it; with a
/// counter, `flushes` receives the store's flushes during the pass.
double uploaderPass(LocalServer& collector, int64_t backlog, std::string& error, uint64_t* heapAdded = nullptr,
                    const FlushCounterScope* counter = nullptr, Flushes* flushes = nullptr) {
    const std::string appId = nextAppId();
    auto engine = std::make_shared<UploadEngine>();
    engine->build(appId);
    auto uploader = engine->ok() ? QvlDataTransfer::create(engine) : nullptr;
    if (!uploader || !fillStore(appId, collector.hostAndPort(), backlog)) {
        error = "the uploader or its store could not be set up";
        engine->stop();
        return 0;
    }
    engine->setDataTransfer(uploader);
    collector.resetCounts();

    std::optional<HeapPeakSampler> heap;
    if (heapAdded) heap.emplace();
    const Flushes before = counter ? counter->flushes() : Flushes{};
    const auto start = std::chrono::steady_clock::now();
    engine->transferQueue_->sync([&] { uploader->uploadData(); });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (heap) *heapAdded = heap->stop();
    if (counter && flushes) {
        const Flushes after = counter->flushes();
        flushes->count += after.count - before.count;
        flushes->seconds += after.seconds - before.seconds;
    }

    uint32_t left = 0;
    engine->cacheQueue_->sync([&] { left = engine->cache_->getRowCountOfTable(QvlCache::kTableUpload); });
    if (collector.pings() != static_cast<uint64_t>(backlog) || left != 0)
        error = "not every stored ping was delivered and deleted";
    uploader->stopUploading();
    engine->stop();
    return seconds;
}

size_t discardBody(char*, size_t size, size_t count, void*) { return size * count; }

/// The same requests as the uploader makes (the stored URL with the send time, "vtoff" and
/// "rnd" filled in, and the device user agent) from one reused libcurl handle. `delivered`,
/// when given, runs after each accepted ping with its number, inside the measured time.
double curlPass(LocalServer& collector, int64_t backlog, std::string& error,
                const std::function<bool(int64_t)>& delivered = nullptr) {
    std::vector<std::string> urls;
    urls.reserve(static_cast<size_t>(backlog));
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const int64_t nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    const int64_t nowMillis = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    for (int64_t n = 0; n < backlog; ++n) {
        std::string url = storedPing(collector.hostAndPort(), n);
        url.replace(url.find("DEFAULTSENDTIME"), 15, std::to_string(nowSeconds));
        url += "&vtoff=" + std::to_string(nowSeconds - static_cast<int64_t>(kStoredAt)) + "&rnd=" + std::to_string(nowMillis);
        urls.push_back(std::move(url));
    }
    collector.resetCounts();

    const auto start = std::chrono::steady_clock::now();
    CURL* handle = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, (std::string("User-Agent: ") + kUserAgent).c_str());
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &discardBody);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, 60000L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 121000L);
    int64_t accepted = 0;
    bool afterwards = true;
    for (int64_t n = 0; n < backlog; ++n) {
        curl_easy_setopt(handle, CURLOPT_URL, urls[static_cast<size_t>(n)].c_str());
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
        long status = 0;
        if (curl_easy_perform(handle) == CURLE_OK && curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
            status == 200) {
            ++accepted;
            if (delivered) afterwards = delivered(n) && afterwards;
        }
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(handle);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (accepted != backlog) error = "not every request was accepted";
    if (!afterwards) error = "a stored row could not be deleted";
    return seconds;
}

/// The row ids of a store file's upload table, oldest first (not measured).
std::vector<int64_t> storedRowIds(const std::string& path) {
    std::vector<int64_t> ids;
    sqlite3* db = nullptr;
    if (cachesql::openConnection(path, false, &db) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT ROWID FROM upload ORDER BY timestamp, ROWID", -1, &stmt, nullptr) == SQLITE_OK) {
            while (sqlite3_step(stmt) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(stmt, 0));
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close_v2(db);
    return ids;
}

/// One raw open + DELETE of a row + close, with the store's connection settings (journal,
/// sync, checkpoint of a long log), as the uploader's store does per delivered ping.
bool rawDelete(const std::string& path, int64_t rowId) {
    sqlite3* db = nullptr;
    bool done = false;
    if (cachesql::openConnection(path, false, &db) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "DELETE FROM upload WHERE ROWID = ?", -1, &stmt, nullptr) == SQLITE_OK) {
            sqlite3_bind_int64(stmt, 1, rowId);
            done = sqlite3_step(stmt) == SQLITE_DONE;
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close_v2(db);
    return done;
}

/// The plain loop, and after each accepted ping a raw open + DELETE + close of its row in a
/// store file filled like the uploader's (the file made by the store, which keeps it open as
/// the uploader's store does): the least one delete per delivered ping adds to the exchange.
double curlWithDeletesPass(LocalServer& collector, int64_t backlog, std::string& error) {
    const std::string appId = nextAppId();
    auto cache = QvlCache::create(nullptr, appId, std::string("0"));
    const auto path = QvlCache::databasePathForInstanceId(std::string("0"), appId, nullptr);
    const std::vector<int64_t> ids =
        cache && path && fillStore(appId, collector.hostAndPort(), backlog) ? storedRowIds(*path) : std::vector<int64_t>();
    if (ids.size() != static_cast<size_t>(backlog)) {
        error = "the store of the plain loop's deletes could not be set up";
        return 0;
    }
    return curlPass(collector, backlog, error, [&](int64_t n) { return rawDelete(*path, ids[static_cast<size_t>(n)]); });
}

/// SQLite set up by the library itself (its first store does it, with its threading settings),
/// so that the flush counter can be put in place before the measured connections open.
void letTheLibrarySetUpSqlite() {
    auto engine = std::make_shared<UploadEngine>();
    engine->build(nextAppId());
    engine->stop();
}

/// Uploader, plain loop and plain loop with deletes take turns on the same backlog, round
/// after round, each round starting with the next of the three.
void throughputBenchmark(benchmark::State& state) {
    const int64_t backlog = state.range(0);
    LocalServer collector;
    DataRootScope root;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    letTheLibrarySetUpSqlite();
    FlushCounterScope counter;
    double uploader = 0, loop = 0, loopWithDeletes = 0;
    Flushes flushes;
    std::vector<double> ratios, rates, ceilings;
    int64_t rounds = 0;
    std::string error;
    for (auto _ : state) {
        double u = 0, c = 0, d = 0;
        for (int turn = 0; turn < 3; ++turn) {
            switch ((rounds + turn) % 3) {
            case 0: u = uploaderPass(collector, backlog, error, nullptr, &counter, &flushes); break;
            case 1: c = curlPass(collector, backlog, error); break;
            default: d = curlWithDeletesPass(collector, backlog, error); break;
            }
        }
        uploader += u;
        loop += c;
        loopWithDeletes += d;
        state.SetIterationTime(u + c + d);
        ++rounds;
        if (!error.empty()) break;
        if (u > 0 && c > 0 && d > 0) {
            ratios.push_back(c / u);
            rates.push_back(static_cast<double>(backlog) / u);
            ceilings.push_back(c / d);
        }
    }
    if (!error.empty()) state.SkipWithError(error.c_str());
    if (!counter.installed()) state.SkipWithError("the flush counter could not be installed");
    const double pings = static_cast<double>(backlog * rounds);
    setCounter(state, "uploader_pings_per_s", uploader > 0 ? pings / uploader : 0);
    setCounter(state, "curl_pings_per_s", loop > 0 ? pings / loop : 0);
    setCounter(state, "curl_delete_pings_per_s", loopWithDeletes > 0 ? pings / loopWithDeletes : 0);
    setCounter(state, "backlog", static_cast<double>(backlog));
    setCounter(state, "flushes_per_ping", pings > 0 ? static_cast<double>(flushes.count) / pings : 0);
    setCounter(state, "flush_us_per_ping", pings > 0 ? flushes.seconds * 1e6 / pings : 0);
    setSpreadCounters(state, "round_ratio", ratios);
    setSpreadCounters(state, "round_uploader_pings_per_s", rates);
    setSpreadCounters(state, "round_ceiling", ceilings);
}

/// The uploader's cost per ping with a small, then a large, then the small backlog again
/// (the two small passes bracket the large one against drifting disk latency), and the heap
/// each pass adds while it runs.
void backlogBenchmark(benchmark::State& state) {
    const int64_t small = state.range(0), large = state.range(1);
    LocalServer collector;
    DataRootScope root;
    double smallSeconds = 0, largeSeconds = 0;
    uint64_t smallHeap = 0, largeHeap = 0, heap = 0;
    std::string error;
    for (auto _ : state) {
        smallSeconds += uploaderPass(collector, small, error, &heap);
        smallHeap = std::max(smallHeap, heap);
        largeSeconds += uploaderPass(collector, large, error, &heap);
        largeHeap = std::max(largeHeap, heap);
        smallSeconds += uploaderPass(collector, small, error, &heap);
        smallHeap = std::max(smallHeap, heap);
        state.SetIterationTime(smallSeconds + largeSeconds);
    }
    if (!error.empty()) state.SkipWithError(error.c_str());
    const double runs = static_cast<double>(state.iterations());
    setCounter(state, "small_us_per_ping", runs > 0 ? smallSeconds * 1e6 / (2.0 * static_cast<double>(small) * runs) : 0);
    setCounter(state, "large_us_per_ping", runs > 0 ? largeSeconds * 1e6 / (static_cast<double>(large) * runs) : 0);
    setCounter(state, "small_backlog", static_cast<double>(small));
    setCounter(state, "large_backlog", static_cast<double>(large));
    setCounter(state, "small_heap_added_bytes", static_cast<double>(smallHeap));
    setCounter(state, "large_heap_added_bytes", static_cast<double>(largeHeap));
}

} // namespace

void registerUploadFigure() {
    benchmark::RegisterBenchmark("Upload/Throughput", throughputBenchmark)
        ->Arg(sized(1000, 10))
        ->Iterations(sized(6, 1))
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Upload/Backlog", backlogBenchmark)
        ->Args({sized(1000, 10), sized(100000, 20)})
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

} // namespace quorvel::bench
