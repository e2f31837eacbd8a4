// Figure 3: the ping store. Insert, list and delete through QvlCache, which opens and closes
// its connection for every operation, beside raw SQLite doing the same statements, once with
// open + statement + close per operation (the target baseline) and once on one connection
// that stays open (what the open-and-close rule costs). The raw connections are opened with
// the store's own settings (write-ahead log, synchronous=NORMAL, no checkpoint at close, the
// store's checkpoint of a long log), so both sides flush alike.
#include "BenchFigures.h"
#include "BenchSupport.h"

#include "foundation/QvlCache.h"
#include "foundation/QvlCacheSql.h"

#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::bench {
namespace {

constexpr const char* kInsertSql =
    "INSERT INTO upload (msg, type, timestamp, processor, requesttype, useragent) VALUES (?, ?, ?, ?, ?, ?)";
constexpr const char* kListSql =
    "SELECT rowid, msg, type, timestamp, processor, requesttype, useragent FROM upload ORDER BY timestamp, ROWID";
constexpr const char* kDeleteSql = "DELETE FROM upload WHERE ROWID = ?";
constexpr int kListedRows = 100;
constexpr const char* kUserAgent = "Mozilla/5.0 (Linux; KestroBench) AppleWebKit/605.1.15";

std::string pingUrl(int64_t n) {
    // A stored segment ping as the processors write it (about 700 bytes).
    std::string url = segmentPingTemplate("127.0.0.1:8080");
    url += "&n=" + std::to_string(n);
    return url;
}

enum class Mode { Store, RawOpenClose, RawOneConnection };
enum class Op { Insert, List, Delete };

/// A fresh data root with one ping store file, reached either through QvlCache or raw.
class StoreRig {
public:
    explicit StoreRig(Mode mode) : mode_(mode) {
        appId_ = nextAppId();
        cache_ = QvlCache::create(nullptr, appId_, std::string("0"));
        if (auto path = QvlCache::databasePathForInstanceId(std::string("0"), appId_, nullptr)) path_ = *path;
        if (mode_ == Mode::RawOneConnection) connection_ = open();
    }
    ~StoreRig() {
        if (connection_) sqlite3_close_v2(connection_);
    }
    bool ok() const { return cache_ && !path_.empty() && (mode_ != Mode::RawOneConnection || connection_); }

    /// Rows written in one transaction, outside the measured part; their row ids.
    std::vector<int64_t> fill(int64_t count) {
        std::vector<int64_t> ids;
        sqlite3* db = open();
        if (!db) return ids;
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        for (int64_t i = 0; i < count; ++i) {
            if (insertOn(db, i)) ids.push_back(sqlite3_last_insert_rowid(db));
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close_v2(db);
        return ids;
    }

    bool insert(int64_t n) {
        switch (mode_) {
        case Mode::Store:
            return cache_->insertRecord(pingUrl(n), 0, QvlCache::kTableUpload, 1700000000.0 + static_cast<double>(n), 0,
                                        std::string("GET"), std::string(kUserAgent));
        case Mode::RawOpenClose: return withConnection([&](sqlite3* db) { return insertOn(db, n); });
        case Mode::RawOneConnection: return insertOn(connection_, n);
        }
        return false;
    }

    size_t list() {
        switch (mode_) {
        case Mode::Store: {
            const auto rows = cache_->getRowsSortedByTimeFromTableWithLimit(QvlCache::kTableUpload, 0);
            return rows ? rows->size() : 0;
        }
        case Mode::RawOpenClose: {
            size_t count = 0;
            withConnection([&](sqlite3* db) { return (count = listOn(db)) > 0; });
            return count;
        }
        case Mode::RawOneConnection: return listOn(connection_);
        }
        return 0;
    }

    bool remove(int64_t rowId) {
        switch (mode_) {
        case Mode::Store: return cache_->deleteRowOfTable(QvlCache::kTableUpload, std::to_string(rowId));
        case Mode::RawOpenClose: return withConnection([&](sqlite3* db) { return deleteOn(db, rowId); });
        case Mode::RawOneConnection: return deleteOn(connection_, rowId);
        }
        return false;
    }

private:
    /// A connection with the store's own settings (journal, sync, checkpoints), so that the
    /// raw variants do the same disk work as the store and differ only in what surrounds it.
    sqlite3* open() const {
        sqlite3* db = nullptr;
        if (cachesql::openConnection(path_, false, &db) != SQLITE_OK) {
            sqlite3_close_v2(db);
            return nullptr;
        }
        return db;
    }
    template <class F>
    bool withConnection(F&& work) const {
        sqlite3* db = open();
        if (!db) return false;
        const bool result = work(db);
        sqlite3_close_v2(db);
        return result;
    }
    static bool insertOn(sqlite3* db, int64_t n) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, kInsertSql, -1, &stmt, nullptr) != SQLITE_OK) return false;
        const std::string url = pingUrl(n);
        sqlite3_bind_text64(stmt, 1, url.data(), url.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        sqlite3_bind_int(stmt, 2, 0);
        sqlite3_bind_int64(stmt, 3, 1700000000 + n);
        sqlite3_bind_int(stmt, 4, 0);
        sqlite3_bind_text(stmt, 5, "GET", -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 6, kUserAgent, -1, SQLITE_TRANSIENT);
        const bool done = sqlite3_step(stmt) == SQLITE_DONE;
        sqlite3_finalize(stmt);
        return done;
    }
    static size_t listOn(sqlite3* db) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, kListSql, -1, &stmt, nullptr) != SQLITE_OK) return 0;
        size_t count = 0;
        std::vector<std::string> row(7);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            for (int column = 0; column < 7; ++column) {
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
                row[column].assign(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(stmt, column)));
            }
            ++count;
        }
        sqlite3_finalize(stmt);
        return count;
    }
    static bool deleteOn(sqlite3* db, int64_t rowId) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, kDeleteSql, -1, &stmt, nullptr) != SQLITE_OK) return false;
        sqlite3_bind_int64(stmt, 1, rowId);
        const bool done = sqlite3_step(stmt) == SQLITE_DONE;
        sqlite3_finalize(stmt);
        return done;
    }

    const Mode mode_;
    std::string appId_;
    std::shared_ptr<QvlCache> cache_;
    std::string path_;
    sqlite3* connection_ = nullptr;
};

/// The three variants take turns, one operation each (the first of a turn rotates), so that
/// the disk's changing flush latency falls on all of them alike.
void storeBenchmark(benchmark::State& state, Op op) {
    DataRootScope root;
    constexpr int kModes = 3;
    const Mode modes[kModes] = {Mode::Store, Mode::RawOpenClose, Mode::RawOneConnection};
    std::vector<std::unique_ptr<StoreRig>> rigs;
    std::vector<std::vector<int64_t>> ids(kModes);
    for (int m = 0; m < kModes; ++m) {
        rigs.push_back(std::make_unique<StoreRig>(modes[m]));
        if (!rigs.back()->ok()) {
            state.SkipWithError("ping store could not be opened");
            return;
        }
        if (op == Op::List) rigs.back()->fill(kListedRows);
        if (op == Op::Delete) ids[m] = rigs.back()->fill(static_cast<int64_t>(state.max_iterations));
    }

    // Operations are also counted in rounds, so the results show how much the rate moves.
    const int64_t opsPerRound = sized(30, 1);
    double seconds[kModes] = {0, 0, 0}, roundSeconds[kModes] = {0, 0, 0};
    std::vector<double> storeRoundRates, roundRatios;
    int64_t n = 0;
    bool failed = false;
    for (auto _ : state) {
        double round = 0;
        for (int turn = 0; turn < kModes; ++turn) {
            const int m = static_cast<int>((n + turn) % kModes);
            StoreRig& rig = *rigs[m];
            const auto start = std::chrono::steady_clock::now();
            switch (op) {
            case Op::Insert: failed |= !rig.insert(n); break;
            case Op::List: failed |= rig.list() != static_cast<size_t>(kListedRows); break;
            case Op::Delete: failed |= n >= static_cast<int64_t>(ids[m].size()) || !rig.remove(ids[m][n]); break;
            }
            const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            seconds[m] += t;
            roundSeconds[m] += t;
            round += t;
        }
        state.SetIterationTime(round);
        ++n;
        if (n % opsPerRound == 0 && roundSeconds[0] > 0 && roundSeconds[1] > 0) {
            storeRoundRates.push_back(static_cast<double>(opsPerRound) / roundSeconds[0]);
            roundRatios.push_back(roundSeconds[0] / roundSeconds[1]);
            for (double& t : roundSeconds) t = 0;
        }
    }
    if (failed) state.SkipWithError("a store operation failed");
    const char* names[kModes] = {"qvlcache_ops_per_s", "raw_openclose_ops_per_s", "raw_one_connection_ops_per_s"};
    for (int m = 0; m < kModes; ++m) setCounter(state, names[m], seconds[m] > 0 ? static_cast<double>(n) / seconds[m] : 0);
    setSpreadCounters(state, "qvlcache_round_ops_per_s", storeRoundRates);
    setSpreadCounters(state, "round_time_ratio", roundRatios);
    setCounter(state, "operations", static_cast<double>(n));
    if (op == Op::List) setCounter(state, "rows_per_list", kListedRows);
}

} // namespace

void registerStoreFigure() {
    struct OpName {
        Op op;
        const char* name;
        int64_t rounds;
    };
    const OpName ops[] = {{Op::Insert, "insert", sized(300, 3)}, {Op::List, "list", sized(3000, 3)},
                          {Op::Delete, "delete", sized(300, 3)}};
    for (const auto& op : ops) {
        const Op o = op.op;
        benchmark::RegisterBenchmark((std::string("Store/") + op.name).c_str(), [o](benchmark::State& s) { storeBenchmark(s, o); })
            ->Iterations(op.rounds)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
    }
}

} // namespace quorvel::bench
