// The ping store's housekeeping: parking and merging the files of other instances, moving
// rows between tables, the pending limit, age trimming, the low-disk signal and the write probe.
#include "foundation/QvlCache.h"

#include "foundation/QvlCacheSql.h"
#include "foundation/QvlDispatchSafe.h"
#include "foundation/QvlErrorReporter.h"
#include "foundation/QvlLogger.h"
#include "foundation/QvlUtil.h"
#include "platform/FileSystem.h"
#include "platform/NotificationCenter.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

namespace quorvel {

using cachesql::Statement;
namespace stdfs = std::filesystem;

namespace {

constexpr double kMaxRowAgeSeconds = 864000;   // ten days
constexpr const char* kOldDirectoryName = "old";
constexpr const char* kDatabaseSuffix = ".sql";

// -1 run-time check, 0 clause missing, 1 clause present.
std::atomic<int> gDeleteLimitOverride{-1};

bool deleteLimitClauseAvailable() {
    const int forced = gDeleteLimitOverride.load();
    if (forced >= 0) return forced == 1;
    static const bool compiledIn = sqlite3_compileoption_used("ENABLE_UPDATE_DELETE_LIMIT") != 0;
    return compiledIn;
}

/// A limit below 1 means no limit; SQLite reads a negative LIMIT the same way.
int64_t sqlLimit(int limit) { return limit < 1 ? -1 : limit; }

std::string databaseFileName(long number) { return "QvlKestro-" + std::to_string(number) + kDatabaseSuffix; }

bool isDirectory(const std::string& path) {
    std::error_code ec;
    return stdfs::is_directory(path, ec);
}

bool isRegularFile(const std::string& path) {
    std::error_code ec;
    return stdfs::is_regular_file(path, ec);
}

/// File names in the directory, sorted; `listed` is false when it cannot be read.
std::vector<std::string> listDirectory(const std::string& path, bool& listed) {
    std::vector<std::string> names;
    std::error_code ec;
    stdfs::directory_iterator it(path, ec);
    listed = !ec;
    if (ec) return names;
    for (const stdfs::directory_iterator end; it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    if (ec) listed = false;
    std::sort(names.begin(), names.end());
    return names;
}

bool databaseNameTaken(const std::string& path) {
    std::error_code ec;
    if (stdfs::exists(path, ec)) return true;
    for (const char* suffix : cachesql::kCompanionSuffixes) {
        if (stdfs::exists(path + suffix, ec)) return true;
    }
    return false;
}

/// Prepares, binds the integers in order and runs a statement; SQLITE_OK when it finished.
int runStatement(sqlite3* db, const std::string& sql, std::initializer_list<int64_t> values) {
    Statement stmt;
    int rc = stmt.prepare(db, sql);
    if (rc != SQLITE_OK) return rc;
    int index = 1;
    for (int64_t value : values) {
        rc = sqlite3_bind_int64(stmt.get(), index++, value);
        if (rc != SQLITE_OK) return rc;
    }
    rc = stmt.step();
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? SQLITE_OK : rc;
}

int runStatementWithText(sqlite3* db, const std::string& sql, const std::string& text) {
    Statement stmt;
    int rc = stmt.prepare(db, sql);
    if (rc != SQLITE_OK) return rc;
    rc = sqlite3_bind_text64(stmt.get(), 1, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) return rc;
    rc = stmt.step();
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? SQLITE_OK : rc;
}

void rollback(sqlite3* db) { sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr); }

} // namespace

void QvlCache::setDeleteLimitClauseAvailableForTesting(std::optional<bool> available) {
    gDeleteLimitOverride.store(available ? (*available ? 1 : 0) : -1);
}

// --- claims and parking the files of other instances --------------------------------------

namespace {

constexpr const char* kClaimSuffix = ".lock";
// The turn to park or merge the stores of ended instances, in the app-id directory.
constexpr const char* kParkingLockName = "old.lock";
// A turn lasts one parking or one merge, each a few file moves or copies; one that takes
// longer leaves the files for a later start rather than hold up an instance's creation.
constexpr int kParkingWaitMs = 2000;
std::atomic<int> gParkingWaitMs{kParkingWaitMs};

// A parking claims each store it moves, as the store's owner would. Seen from this process,
// that claim would be taken for another process's: a new instance numbered meanwhile (a
// release hands its store to a live instance while the host creates the next player) would
// skip the number. Claims for parking and for numbering are taken one at a time in the
// process, so a numbering finds a store either not yet claimed or already moved away.
std::mutex& inProcessClaimsMutex() {
    static std::mutex mutex;
    return mutex;
}

// App-id directories whose turn another process held past the wait. Until this process has
// a turn there again, it asks without waiting: a creation waits once, not once for its parking
// and again for its engine's merge, and the retries that follow never hold the cache queue.
class HeldTurns {
public:
    int waitMsFor(const std::string& directory) {
        std::lock_guard<std::mutex> lock(mutex_);
        return held_.count(directory) ? 0 : gParkingWaitMs.load();
    }
    /// True when this changes what is known: a wait begins, or a wait ends.
    bool note(const std::string& directory, bool had) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (had) return held_.erase(directory) > 0;
        return held_.insert(directory).second;
    }

private:
    std::mutex mutex_;
    std::set<std::string> held_;
};

HeldTurns& heldTurns() {
    static auto* turns = new HeldTurns();   // never destroyed: used from any thread at exit
    return *turns;
}

/// The turn to park or merge in an app-id directory, and what its log says of it.
struct ParkingTurn {
    std::unique_ptr<fs::FileLock> lock;
    bool heldElsewhere = false;   // another process has the turn: it passes by itself
};

/// A wait for another process's turn is logged when it begins and when it ends, not at every
/// retry of it (a long hold would log every few seconds for as long as it lasts). A lock file
/// that cannot be opened at all (a directory of that name, a file of another user) is no turn
/// of anyone's: asking again soon would fail the same way, so it is not counted as held.
/// Without `wait`, the turn is taken only if nobody holds it now. The holder may then be this
/// process's own merge, which lasts as long as the rows it copies: what is known of other
/// processes' turns is left as it is.
ParkingTurn takeParkingTurn(const std::string& directory, const std::function<void(unsigned, const std::string&)>& log,
                            bool wait = true) {
    fs::FileLock::Outcome turn;
    ParkingTurn result;
    const std::string path = directory + "/" + kParkingLockName;
    result.lock = wait ? fs::FileLock::lockWithin(path, heldTurns().waitMsFor(directory), turn)
                       : fs::FileLock::tryLock(path, turn);
    if (result.lock) {
        if (wait && heldTurns().note(directory, true)) log(2, "Old databases: the other process's turn has ended");
    } else if (turn == fs::FileLock::Outcome::HeldElsewhere) {
        result.heldElsewhere = true;
        if (!wait)
            log(5, "Old databases: the turn to park or merge them is taken; left for a later turn");
        else if (heldTurns().note(directory, false))
            log(4, "Old databases are parked or merged by another process; left for a later turn");
    } else {
        log(4, "Old databases cannot be parked or merged: the lock file " + std::string(kParkingLockName) +
                   " cannot be opened; left for a later start");
    }
    return result;
}

/// A store's lines for the parking and removal of other stores, on the given logger if any.
std::function<void(unsigned, const std::string&)> linesTo(const std::shared_ptr<QvlLogger>& logger) {
    return [logger](unsigned level, const std::string& line) {
        if (logger) logger->logWithLevelMessage(level, line);
    };
}

} // namespace

void QvlCache::setParkingTurnWaitForTesting(std::optional<int> milliseconds) {
    gParkingWaitMs.store(milliseconds.value_or(kParkingWaitMs));
}

std::unique_ptr<fs::FileLock> QvlCache::claimStoreFile(const std::optional<std::string>& instanceId,
                                                       const std::optional<std::string>& appId,
                                                       const std::shared_ptr<QvlLogger>& logger,
                                                       fs::FileLock::Outcome& outcome) {
    outcome = fs::FileLock::Outcome::Unavailable;
    const auto path = databasePathForInstanceId(instanceId, appId, logger);
    if (!path) return nullptr;
    std::lock_guard<std::mutex> claims(inProcessClaimsMutex());
    return fs::FileLock::tryLock(*path + kClaimSuffix, outcome);
}


bool QvlCache::renameDatabaseFilesForAppId(const std::optional<std::string>& appId,
                                           const std::shared_ptr<QvlLogger>& logger, long ownNumber,
                                           const std::set<long>& inUse, bool waitForTurn) {
    if (!appId) return true;
    const auto directory = QvlUtil::appIdDirectoryPathWithErrorLogger(appId, logger);
    if (!directory || !isDirectory(*directory)) return true;
    const auto logNone = [&logger] {
        if (logger) logger->logWithLevelMessage(4, "No old databases found for processing");
    };

    bool listed = false;
    const std::vector<std::string> names = listDirectory(*directory, listed);
    if (!listed || names.empty()) {
        logNone();
        return true;
    }
    // The stores by their file name: a store's set-aside damaged file goes with it, also
    // when the store itself is gone.
    const std::string ownFile = databaseFileName(ownNumber);
    std::vector<std::string> inUseFiles;
    for (const long number : inUse) inUseFiles.push_back(databaseFileName(number));
    std::vector<std::string> selected;
    for (const std::string& name : names) {
        std::string store = name;
        const std::string_view aside = cachesql::kDamagedSuffix;
        if (store.ends_with(aside)) store.resize(store.size() - aside.size());
        if (!store.ends_with(kDatabaseSuffix) || store.ends_with(ownFile)) continue;
        // An instance of this process numbered without a claim (its lock file could not be
        // made) still writes its store: a claim free for the taking does not make it left over.
        if (std::any_of(inUseFiles.begin(), inUseFiles.end(), [&store](const std::string& file) { return store.ends_with(file); }))
            continue;
        if (std::find(selected.begin(), selected.end(), store) == selected.end()) selected.push_back(store);
    }
    if (selected.empty()) {
        logNone();
        return true;
    }

    const std::string oldDirectory = *directory + "/" + kOldDirectoryName;
    if (!fs::createDirectories(oldDirectory)) return true;
    // Every process of the application may park and merge: one at a time, so that two never
    // pick one parked name, nor a merge takes a file whose log has not followed it yet.
    const auto parkingTurn = takeParkingTurn(*directory, linesTo(logger), waitForTurn);
    if (!parkingTurn.lock) return !parkingTurn.heldElsewhere;
    long counter = -1;
    for (const std::string& name : selected) {
        const std::string source = *directory + "/" + name;
        const bool damagedAside = isRegularFile(source + cachesql::kDamagedSuffix);
        if (!damagedAside && !isRegularFile(source)) continue;
        // Claimed for the move, so that no process starts using it meanwhile; a store that a
        // live process holds is its own, not left over. The claim, made after the guard, is
        // let go before it.
        std::lock_guard<std::mutex> claims(inProcessClaimsMutex());
        fs::FileLock::Outcome outcome;
        const auto claim = fs::FileLock::tryLock(source + kClaimSuffix, outcome);
        if (!claim) {
            if (logger && outcome == fs::FileLock::Outcome::HeldElsewhere)
                logger->logWithLevelMessage(5, "SQL: Database " + name + " is in use by another process, not parked");
            continue;
        }
        // The rows of a replacement cut short join the store first, as the store's own start
        // would take them, checked against what it holds: parked apart, they would be sent
        // again by the store's next owner.
        if (damagedAside && !salvageSetAsideFileOfStore(source, logger)) continue;
        if (!isRegularFile(source)) continue;
        std::string target;
        do {
            ++counter;
            target = oldDirectory + "/" + databaseFileName(counter);
        } while (databaseNameTaken(target));
        cachesql::moveDatabaseFiles(source, target);   // a file that cannot move stays where it is
    }
    return true;
}

bool QvlCache::removeStoresLeftOver(const std::optional<std::string>& appId, const std::shared_ptr<QvlLogger>& logger,
                                    const std::set<long>& inUse, const WhileAppDisabled& whileDisabled, bool waitForTurn) {
    if (!appId || !whileDisabled) return true;
    const auto enabledMeanwhile = [&logger] {
        if (logger) logger->logWithLevelMessage(5, "SQL: Old database files are kept: the app was enabled meanwhile");
        return true;
    };
    // Enabled since the disable: a store no instance holds may be one released after the
    // enabling, whose pings are all measured ones. It stays for its taker.
    if (!whileDisabled({})) return enabledMeanwhile();
    // No number is this caller's own: a release passes the number it has just let go of.
    if (!renameDatabaseFilesForAppId(appId, logger, -1, inUse, waitForTurn)) return false;
    const auto directory = QvlUtil::appIdDirectoryPathWithErrorLogger(appId, logger);
    if (!directory) return true;
    const std::string oldDirectory = *directory + "/" + kOldDirectoryName;
    if (!isDirectory(oldDirectory)) return true;
    const auto turn = takeParkingTurn(*directory, linesTo(logger), waitForTurn);
    if (!turn.lock) return !turn.heldElsewhere;
    bool listed = false;
    for (const std::string& name : listDirectory(oldDirectory, listed)) {
        if (!name.ends_with(kDatabaseSuffix)) continue;
        // Each file only while the disable holds: parked meanwhile, a store released after an
        // enabling would lose pings measured after it. What is left waits for the next merge.
        bool removed = false;
        if (!whileDisabled([&] { removed = cachesql::removeDatabaseFiles(oldDirectory + "/" + name); }))
            return enabledMeanwhile();
        if (removed && logger)
            logger->logWithLevelMessage(5, "SQL: Removed old database file " + name + " while the app is disabled");
    }
    return true;
}

bool QvlCache::removeReleasedStore(const std::optional<std::string>& instanceId, const std::optional<std::string>& appId,
                                   const std::shared_ptr<QvlLogger>& logger, const WhileAppDisabled& whileDisabled) {
    if (!appId || !whileDisabled) return false;
    fs::FileLock::Outcome outcome;
    // Claimed as its owner claims it: a parking skips a claimed store, and a new instance
    // takes another number, so nobody moves or opens the file while it goes. No turn is taken:
    // the caller is the host's thread, which a merge that holds the turn would keep waiting.
    const auto claim = claimStoreFile(instanceId, appId, logger, outcome);
    if (!claim) return false;
    const auto path = databasePathForInstanceId(instanceId, appId, logger);
    if (!path) return false;
    bool removed = false;
    const bool held = whileDisabled([&] {
        // The set-aside file first: left behind, it would be salvaged into a new store of the number.
        const bool asideGone = cachesql::removeDatabaseFiles(*path + cachesql::kDamagedSuffix);
        removed = cachesql::removeDatabaseFiles(*path) && asideGone;
    });
    if (!held) {
        if (logger) logger->logWithLevelMessage(5, "SQL: The released database file is kept: the app was enabled meanwhile");
        return false;
    }
    if (removed && logger) logger->logWithLevelMessage(5, "SQL: Removed the released database file while the app is disabled");
    return removed;
}

// --- merging parked files -----------------------------------------------------------------

QvlCache::MergeOutcome QvlCache::processDataFromOtherDatabasesWithLimit(int limit, bool waitForTurn) {
    MergeOutcome outcome;
    const auto directory = QvlUtil::appIdDirectoryPathWithErrorLogger(appId_, logger());
    if (!directory) return outcome;
    const std::string oldDirectory = *directory + "/" + kOldDirectoryName;
    if (!isDirectory(oldDirectory)) return outcome;
    // Listed in its turn: a file that another process parks meanwhile may lack its log yet.
    const auto mergingTurn = takeParkingTurn(
        *directory, [this](unsigned level, const std::string& line) { log(level, "SQL: %s", line.c_str()); }, waitForTurn);
    if (!mergingTurn.lock) {
        outcome.leftForLater = true;
        outcome.turnHeldElsewhere = mergingTurn.heldElsewhere;
        return outcome;
    }

    bool listed = false;
    std::vector<std::string> files;
    for (const std::string& name : listDirectory(oldDirectory, listed)) {
        // Only the database files: their journals travel with them and are never attached.
        if (name.ends_with(kDatabaseSuffix)) files.push_back(name);
    }
    if (!listed || files.empty()) {
        log(4, "SQL: No old databases found for processing");
        return outcome;
    }
    if (!openDatabase()) {
        outcome.leftForLater = true;
        return outcome;
    }
    log(5, "SQL: Data processing started with %lu old databases", static_cast<unsigned long>(files.size()));

    for (const std::string& name : files) {
        const std::string path = oldDirectory + "/" + name;
        if (!isRegularFile(path)) continue;

        {
            const std::string sql = "ATTACH DATABASE ? AS otherDB";
            const int rc = runStatementWithText(db_, sql, path);
            if (rc != SQLITE_OK) {
                log(5, "SQL: Attach other instance DB failed (err %d). SQL = %s. %s", rc, sql.c_str(),
                    sqlite3_errmsg(db_));
                // A file that is no database holds nothing to merge, now or later.
                if (cachesql::isDamagedFileCode(rc) && cachesql::removeDatabaseFiles(path))
                    log(5, "SQL: Removed old database file %s", name.c_str());
                continue;
            }
        }

        const MergeResult result = mergeAttachedDatabase(limit, outcome.rowsCopied);

        const int rc = detachOtherDatabase(db_);
        if (rc != SQLITE_OK) {
            // The merged file was emptied in the merge's transaction, so a later start finds
            // nothing left to copy from it.
            log(3, "SQL: Detach other instance DB failed (err %d). SQL = %s. %s", rc, "DETACH DATABASE otherDB",
                sqlite3_errmsg(db_));
            outcome.leftForLater = true;
            break;
        }
        if (result == MergeResult::Kept) {
            outcome.leftForLater = true;   // tried again at a later turn
            continue;
        }
        if (cachesql::removeDatabaseFiles(path)) log(5, "SQL: Removed old database file %s", name.c_str());
    }

    log(5, "SQL: Data processing completed");
    closeDatabase();
    return outcome;
}

QvlCache::MergeResult QvlCache::mergeAttachedDatabase(int limit, int64_t& copied) {
    const std::string columns = cachesql::kColumnList;
    // Pending rows of the parked file were stored before its upload rows of the same second.
    const auto copySql = [&columns](const char* comparison, bool limited) {
        return "INSERT INTO main.pending (" + columns + ") SELECT " + columns + " FROM (SELECT " + columns +
               ", 0 AS src, ROWID AS rid FROM otherDB.pending WHERE type " + comparison + " ?1 UNION ALL SELECT " +
               columns + ", 1, ROWID FROM otherDB.upload WHERE type " + comparison +
               " ?1) ORDER BY timestamp, src, rid" + (limited ? " LIMIT ?2" : "");
    };
    const std::string id3Sql = copySql("=", false);
    const std::string restSql = copySql("<>", true);
    // Emptying the parked tables in the same transaction means the rows are copied once,
    // even when the file cannot be detached or deleted afterwards.
    const std::string clearSql = "DELETE FROM otherDB.upload; DELETE FROM otherDB.pending;";

    int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        log(3, "SQL: Insert data from other instance DB failed (err %d). SQL = %s. %s", rc, "BEGIN IMMEDIATE",
            sqlite3_errmsg(db_));
        return MergeResult::Kept;
    }
    std::string failedSql;
    int64_t rows = 0;
    // The parked pings beyond the limit go with the parked tables: counted for the log line.
    const int64_t parkedPings = countRowsOtherThanID3("otherDB.pending", false) + countRowsOtherThanID3("otherDB.upload", false);
    int64_t copiedPings = 0;
    rc = runStatement(db_, id3Sql, {kMessageTypeID3});
    if (rc != SQLITE_OK) failedSql = id3Sql;
    if (rc == SQLITE_OK) {
        rows += sqlite3_changes64(db_);
        rc = runStatement(db_, restSql, {kMessageTypeID3, sqlLimit(limit)});
        if (rc != SQLITE_OK) failedSql = restSql;
    }
    if (rc == SQLITE_OK) {
        copiedPings = sqlite3_changes64(db_);
        rows += copiedPings;
    }
    if (rc == SQLITE_OK) {
        rc = sqlite3_exec(db_, clearSql.c_str(), nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) failedSql = clearSql;
    }
    if (rc == SQLITE_OK) {
        rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) failedSql = "COMMIT";
    }
    if (rc == SQLITE_OK) {
        copied += rows;
        logPendingPingsDropped(parkedPings - copiedPings, limit);
        return MergeResult::Merged;
    }

    log(3, "SQL: Insert data from other instance DB failed (err %d). SQL = %s. %s", rc, failedSql.c_str(),
        sqlite3_errmsg(db_));
    rollback(db_);
    // A damaged file, or one without the tables, can never be merged; anything else (busy,
    // full, I/O) may pass at a later start.
    const int primary = rc & 0xff;
    return cachesql::isDamagedFileCode(rc) || primary == SQLITE_ERROR ? MergeResult::Unmergeable : MergeResult::Kept;
}

int QvlCache::detachOtherDatabase(sqlite3* db) {
    return sqlite3_exec(db, "DETACH DATABASE otherDB", nullptr, nullptr, nullptr);
}

// --- own unsent rows at start -------------------------------------------------------------

void QvlCache::collectPendingPingsWithLimit(int limit) {
    const uint64_t replacements = fileReplacements();
    collectPendingPingsOnce(limit);
    // Rows kept from a damaged file are collected from the file that replaced it.
    if (fileReplacements() != replacements) collectPendingPingsOnce(limit);
}

void QvlCache::collectPendingPingsOnce(int limit) {
    if (!openDatabase()) return;
    const std::string columns = cachesql::kColumnList;
    const std::string id3Sql = "INSERT INTO pending (" + columns + ") SELECT " + columns +
                               " FROM upload WHERE type = ? ORDER BY timestamp, ROWID";
    const std::string restSql = "INSERT INTO pending (" + columns + ") SELECT " + columns +
                                " FROM upload WHERE type <> ? ORDER BY timestamp, ROWID LIMIT ?";
    const std::string deleteSql = "DELETE FROM upload";

    // One transaction: the upload table is emptied only when its rows reached "pending".
    int rc = checked(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
    const char* failedSql = "BEGIN IMMEDIATE";
    // The pings beyond the limit are deleted with the upload table: counted first, so that the
    // host learns how many it loses.
    int64_t uploadPings = 0;
    int64_t copiedPings = 0;
    if (rc == SQLITE_OK) {
        uploadPings = countRowsOtherThanID3("upload", true);
        rc = checked(runStatement(db_, id3Sql, {kMessageTypeID3}));
        failedSql = id3Sql.c_str();
    }
    if (rc == SQLITE_OK) {
        rc = checked(runStatement(db_, restSql, {kMessageTypeID3, sqlLimit(limit)}));
        failedSql = restSql.c_str();
        if (rc == SQLITE_OK) copiedPings = sqlite3_changes64(db_);
    }
    if (rc != SQLITE_OK) {
        log(3, "SQL: Insert data from UPLOAD to PENDING table failed (err %d). SQL = %s. %s", rc, failedSql,
            sqlite3_errmsg(db_));
        reportError("Failed to insert data to pending table");
    } else {
        rc = checked(runStatement(db_, deleteSql, {}));
        if (rc == SQLITE_OK) {
            rc = checked(sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr));
            if (rc != SQLITE_OK) {
                log(3, "SQL: Insert data from UPLOAD to PENDING table failed (err %d). SQL = %s. %s", rc, "COMMIT",
                    sqlite3_errmsg(db_));
                reportError("Failed to insert data to pending table");
            }
        } else {
            log(3, "SQL: Delete data from UPLOAD table failed (err %d). SQL = %s. %s", rc, deleteSql.c_str(),
                sqlite3_errmsg(db_));
            reportError("Failed to delete data from upload table");
        }
    }
    const int64_t droppedFromUpload = rc == SQLITE_OK ? std::max<int64_t>(uploadPings - copiedPings, 0) : 0;
    if (rc != SQLITE_OK) rollback(db_);

    logPendingPingsDropped(droppedFromUpload + applyPendingDataLimit(limit, false, false), limit);
    log(5, "SQL: Data processing completed");
    closeDatabase();
}

// --- moving rows --------------------------------------------------------------------------

bool QvlCache::moveRowsFromTable(unsigned fromTableType, unsigned toTableType, const std::vector<std::string>& rowIds,
                                 int pendingLimit) {
    if (fromTableType == toTableType || rowIds.empty()) return false;
    const auto from = tableNameFromTableType(fromTableType);
    const auto to = tableNameFromTableType(toTableType);
    if (!from || !to) {
        logInvalidTableType(from ? toTableType : fromTableType);
        return false;
    }
    // The next count of either table is read from the file again.
    forgetSessionRows(fromTableType);
    forgetSessionRows(toTableType);
    std::string idList;
    if (!validRowIds(rowIds, idList)) return false;
    if (!openDatabase()) return false;

    const std::string columns = cachesql::kColumnList;
    const std::string copySql = "INSERT INTO " + *to + " (" + columns + ") SELECT " + columns + " FROM " + *from +
                                " WHERE ROWID IN (SELECT value FROM json_each(?)) ORDER BY timestamp, ROWID";
    const std::string deleteSql = "DELETE FROM " + *from + " WHERE ROWID IN (SELECT value FROM json_each(?))";

    std::string failedSql = "BEGIN IMMEDIATE";
    int rc = checked(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
    if (rc == SQLITE_OK) {
        rc = checked(runStatementWithText(db_, copySql, idList));
        failedSql = copySql;
    }
    // The delete runs only after a complete copy, and both land together or not at all.
    if (rc == SQLITE_OK) {
        rc = checked(runStatementWithText(db_, deleteSql, idList));
        failedSql = deleteSql;
    }
    if (rc == SQLITE_OK) {
        rc = checked(sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr));
        failedSql = "COMMIT";
    }
    if (rc != SQLITE_OK) {
        log(3, "SQL: Move failed (err %d). SQL = %s. %s", rc, failedSql.c_str(), sqlite3_errmsg(db_));
        reportError("Failed to move rows");
        rollback(db_);
    }

    if (toTableType == kTablePending) applyPendingDataLimit(pendingLimit, false, true);
    closeDatabase();
    return rc == SQLITE_OK;
}

// --- limits and age -----------------------------------------------------------------------

int64_t QvlCache::applyPendingDataLimit(int limit, bool openDb, bool logDropped) {
    if (limit < 1) return 0;
    if (openDb) {
        if (!openDatabase()) return 0;
    } else if (!db_) {
        return 0;
    }

    const int64_t count = countRowsOtherThanID3("main.pending", true);
    log(5, "SQL: Total pending data records to be limited is %lld", static_cast<long long>(count));
    int64_t dropped = 0;
    if (count > limit && deletePendingBeyondLimit(count - limit) == SQLITE_OK) dropped = sqlite3_changes64(db_);
    if (logDropped) logPendingPingsDropped(dropped, limit);

    if (openDb) closeDatabase();
    return dropped;
}

int64_t QvlCache::countRowsOtherThanID3(const char* table, bool ownFile) {
    // A damaged parked file says nothing about this store's own file.
    const auto check = [this, ownFile](int rc) { return ownFile ? checked(rc) : rc; };
    Statement stmt;
    const std::string sql = std::string("SELECT count(*) FROM ") + table + " WHERE type <> ?";
    if (check(stmt.prepare(db_, sql)) == SQLITE_OK && sqlite3_bind_int(stmt.get(), 1, kMessageTypeID3) == SQLITE_OK &&
        check(stmt.step()) == SQLITE_ROW) {
        return sqlite3_column_int64(stmt.get(), 0);
    }
    return 0;
}

void QvlCache::logPendingPingsDropped(int64_t dropped, int limit) const {
    // Pings lost for good: the host sees it at WARN, not only in the count at DEBUG.
    if (dropped > 0)
        log(4, "SQL: %lld pending pings dropped, the newest beyond the pending limit of %d", static_cast<long long>(dropped),
            limit);
}

int QvlCache::deletePendingBeyondLimit(int64_t excess) {
    // The newest rows go, so the oldest `limit` stay; same-second rows by row id.
    // Never destroyed, like every shared constant the pool threads may read at exit.
    static const std::string& withLimitClause = *new std::string(
        "DELETE FROM main.pending WHERE type <> ?1 ORDER BY timestamp DESC, ROWID DESC LIMIT ?2");
    static const std::string& withSubquery = *new std::string(
        "DELETE FROM main.pending WHERE ROWID IN (SELECT ROWID FROM main.pending WHERE type <> ?1 "
        "ORDER BY timestamp DESC, ROWID DESC LIMIT ?2)");
    Statement stmt;
    const std::string* sql = &withSubquery;
    int rc = SQLITE_ERROR;
    if (deleteLimitClauseAvailable()) {
        sql = &withLimitClause;
        rc = stmt.prepare(db_, *sql);
    }
    if (rc != SQLITE_OK) {
        // Builds without ORDER BY / LIMIT on DELETE reject the short form.
        sql = &withSubquery;
        rc = stmt.prepare(db_, *sql);
    }
    if (rc == SQLITE_OK) rc = sqlite3_bind_int(stmt.get(), 1, kMessageTypeID3);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt.get(), 2, excess);
    if (rc == SQLITE_OK) {
        rc = checked(stmt.step());
        if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    if (rc != SQLITE_OK) {
        log(3, "SQL: Delete data from pending table failed (err %d). SQL = %s. %s", rc, sql->c_str(),
            sqlite3_errmsg(db_));
    }
    return rc;
}

void QvlCache::applyOfflineDataLimit(int limit) { applyPendingDataLimit(limit, true, true); }

void QvlCache::deleteOldRecords(unsigned tableType, double curTime) {
    const auto table = tableNameFromTableType(tableType);
    if (!table) {
        logInvalidTableType(tableType);
        return;
    }
    forgetSessionRows(tableType);
    if (!openDatabase()) return;
    const int64_t cutoff = cachesql::wholeSeconds(curTime - kMaxRowAgeSeconds);
    const std::string sql = "DELETE FROM " + *table + " WHERE timestamp < ?";
    const int rc = checked(runStatement(db_, sql, {cutoff}));
    if (rc != SQLITE_OK) {
        log(3, "SQL: Delete old records failed (err %d). SQL = %s. %s", rc, sql.c_str(), sqlite3_errmsg(db_));
        reportError("Failed to delete record");
    } else {
        log(5, "SQL: Delete old records from %s table OK", table->c_str());
    }
    closeDatabase();
}

// --- low disk -----------------------------------------------------------------------------

void QvlCache::checkLowDiskSpaceAndSendNotificationIfNeeded() {
    if (QvlUtil::isFreeDiskspaceAvailableWithErrorLogger(logger())) return;
    // Stamped now, when the disk was found full, not when the main queue gets to it.
    const void* sender = this;   // identity only, never dereferenced
    dispatch_async_safe_main_queue_with_check(errorReporter_.lock(), [sender, info = lowDiskSpaceNoticeInfo()] {
        NotificationCenter::shared().post(kLowDiskSpaceNotification, sender, info);
    });
}

void QvlCache::postLowDiskSpaceNotification() {
    NotificationCenter::shared().post(kLowDiskSpaceNotification, this, lowDiskSpaceNoticeInfo());
}

// --- write probe --------------------------------------------------------------------------

bool QvlCache::initDummyTable() {
    const auto path = databasePath();
    if (!path) return false;
    sqlite3* probe = nullptr;
    int rc = cachesql::openConnection(*path, false, &probe);
    if (rc != SQLITE_OK) {
        sqlite3_close_v2(probe);
        // A missing file is made with all its tables, not as an empty file that every later
        // insert would fail on.
        probe = initializeDatabase();
        if (!probe) return false;
    }
    rc = checked(createTable(*tableNameFromTableType(kTableDummy), probe));
    sqlite3_close_v2(probe);
    replaceFileIfDamaged();
    return rc == SQLITE_OK;
}

bool QvlCache::isWritable() {
    const bool wasProbing = probing_;
    probing_ = true;   // the probe's own writes say nothing of their own
    const bool writable =
        initDummyTable() &&
        insertRecord(std::string("dummy string"), 10, kTableDummy, 0, 0, std::nullopt, std::string("dummy string")) &&
        deleteRowsOfTable(kTableDummy);
    probing_ = wasProbing;
    setWriteState(writable ? WriteState::Taken : WriteState::Refused, false);
    return writable;
}

// --- whether the store takes writes -------------------------------------------------------

void QvlCache::setWriteStateHandler(std::function<void(bool writable)> handler) {
    writeStateHandler_ = std::move(handler);
}

void QvlCache::noteFailedWrite(bool insert) {
    if (letGo_.load()) return;   // its writes fail on purpose now
    checkLowDiskSpaceAndSendNotificationIfNeeded();
    if (probing_) return;
    // Known to refuse writes: the refusal was found and reported at its first failed write,
    // and the next write that succeeds ends it. Probing again at every failed write would
    // only report the same refusal again.
    if (writeState_.load() == WriteState::Refused) return;
    // A full disk is announced on its own and brings its own re-check.
    if (!QvlUtil::isFreeDiskspaceAvailableWithErrorLogger(logger())) return;
    // Asked at the write that failed, not only when a configuration arrives: a store that
    // stops taking writes (made read-only, its file replaced by something else, failing
    // I/O) is reported while it happens. A write that failed for a passing reason (busy)
    // passes the probe and changes nothing.
    if (isWritable()) return;
    // Reported by the write that failed when that was an insert; a failed delete, move or
    // read reports itself and leaves the one report of the inserts that follow.
    refusalReported_ = insert;
    log(3, "SQL: The database takes no writes");
    if (writeStateHandler_) writeStateHandler_(false);
}

void QvlCache::setWriteState(WriteState state, bool tellHandler) {
    const WriteState before = writeState_.exchange(state);
    if (before == state) return;
    if (state == WriteState::Taken) {
        refusalReported_ = false;   // a later refusal is a new one
        if (before == WriteState::Refused) log(2, "SQL: The database takes writes again");
    }
    if (tellHandler && writeStateHandler_) writeStateHandler_(state == WriteState::Taken);
}

} // namespace quorvel
