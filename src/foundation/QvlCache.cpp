#include "foundation/QvlCache.h"

#include "foundation/QvlCacheSql.h"
#include "foundation/QvlErrorReporter.h"
#include "foundation/QvlLogger.h"
#include "foundation/QvlUtil.h"
#include "platform/FileSystem.h"
#include "platform/Text.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <system_error>
#include <vector>

namespace quorvel {

using cachesql::Statement;

namespace {

constexpr int kErrorCodeDatabase = 13;

// Waits this long for a lock held by another connection before the operation fails. Only
// the write probe and a merge touch a file besides its own store, so contention is rare.
constexpr int kBusyTimeoutMilliseconds = 500;

// Every operation opens and closes its connection, so the journal choice is made for that:
// a write-ahead log with synchronous=NORMAL, and no checkpoint when a connection closes.
// A commit appends its pages to the log and returns without a flush, so a committed row is
// in the log (the system's page cache) when COMMIT returns and survives a crash of the
// application; a power loss can cost the commits since the last checkpoint, and the file
// stays consistent either way (an incomplete log frame is ignored at the next open).
// The first connection of a process on the file rebuilds the log's index ("-shm") by
// reading the whole log, and then takes every frame as not yet copied. So the store keeps one
// more connection open on its file for as long as the file is its own (keepFileOpen): it runs
// no statement and holds no transaction, only the shared lock every connection to a logged
// file holds, so readers and writers here or in another process go on as before (only a
// connection wanting the file to itself, with locking_mode=EXCLUSIVE or to leave the log
// mode, waits for the store to end). It keeps the index valid, so each operation's own
// connection opens as a second one and reads only the pages it needs; per delivered ping
// that took the file reads from about 70 to 5. It is closed before the file is set aside,
// made anew or found gone (releaseFile), so it never keeps a file that is no longer the
// store's, nor a deleted file's space, in use.
// SQLite's own automatic checkpoint is replaced: the log is copied into the file, flushed
// and cut to nothing whenever a commit leaves it at cachesql::kCheckpointPages pages or more
// (checkpointLongLog): the flushes come once per that many pages. The log and its index
// ("-wal", "-shm") travel and vanish with the file (kCompanionSuffixes).
constexpr const char* kConnectionPragmas = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;";

int checkpointLongLog(void*, sqlite3* db, const char* name, int frames) {
    if (frames >= cachesql::kCheckpointPages)
        sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    return SQLITE_OK;   // a checkpoint that could not run now is tried after the next commit
}

std::string columnText(sqlite3_stmt* stmt, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
    if (!text) return {};   // NULL reads as empty text
    return std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt, column)));
}

Value rowFromStatement(sqlite3_stmt* stmt) {
    Value row = Value::object();
    row[QvlCache::kMsgKey] = columnText(stmt, 1);
    row[QvlCache::kTypeKey] = std::to_string(sqlite3_column_int(stmt, 2));
    row[QvlCache::kTimestampKey] = std::to_string(static_cast<long long>(sqlite3_column_int64(stmt, 3)));
    row[QvlCache::kProcessorKey] = std::to_string(sqlite3_column_int(stmt, 4));
    row[QvlCache::kRequestTypeKey] = columnText(stmt, 5);
    row[QvlCache::kUserAgentKey] = columnText(stmt, 6);
    row[QvlCache::kRowIdKey] = std::to_string(static_cast<uint64_t>(sqlite3_column_int64(stmt, 0)));
    return row;
}

int bindOptionalText(sqlite3_stmt* stmt, int index, const std::optional<std::string>& value) {
    if (!value) return sqlite3_bind_null(stmt, index);
    return sqlite3_bind_text64(stmt, index, value->data(), value->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// The insert of one row into `table`, whose six values bindInsertedRow binds.
std::string insertRowSql(const std::string& table) {
    return "INSERT INTO " + table + " (" + cachesql::kColumnList + ") VALUES (?, ?, ?, ?, ?, ?)";
}

std::once_flag& sqliteSetupOnce() {
    static std::once_flag once;
    return once;
}

} // namespace

// --- shared SQLite helpers ----------------------------------------------------------------

namespace cachesql {

std::string createTableSql(const std::string& table) {
    std::string sql = "CREATE TABLE IF NOT EXISTS '" + table + "' (";
    for (size_t i = 0; i < kColumns.size(); ++i) {
        if (i) sql += ", ";
        sql += std::string("'") + kColumns[i].name + "' " + kColumns[i].type;
    }
    return sql + ")";
}

int openConnection(const std::string& path, bool create, sqlite3** db) {
    *db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    // SQLite would create the file readable by everyone; its journals take the file's mode.
    if (create) fs::createPrivateFileIfMissing(path);
    int rc = sqlite3_open_v2(path.c_str(), db, flags, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_close_v2(*db);
        *db = nullptr;
        return rc;
    }
    sqlite3_busy_timeout(*db, kBusyTimeoutMilliseconds);
    // The log is checkpointed when it is long enough, not at every close (see above).
    sqlite3_db_config(*db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    // These read the file header, so a damaged file is already seen here.
    rc = sqlite3_exec(*db, kConnectionPragmas, nullptr, nullptr, nullptr);
    sqlite3_wal_hook(*db, checkpointLongLog, nullptr);   // in place of the automatic checkpoint
    return rc;
}

bool removeDatabaseFiles(const std::string& path) {
    namespace stdfs = std::filesystem;
    bool companionsGone = true;
    for (const char* suffix : kCompanionSuffixes) {
        std::error_code ec;
        stdfs::remove(path + suffix, ec);
        if (ec) companionsGone = false;
    }
    if (!companionsGone) return false;
    std::error_code ec;
    stdfs::remove(path, ec);
    return !ec && !stdfs::exists(path, ec);
}

bool moveDatabaseFiles(const std::string& from, const std::string& to) {
    namespace stdfs = std::filesystem;
    std::vector<std::string> movedSuffixes;
    const auto undo = [&] {
        for (const std::string& suffix : movedSuffixes) {
            std::error_code ec;
            stdfs::rename(to + suffix, from + suffix, ec);
        }
    };
    for (const char* suffix : kCompanionSuffixes) {
        std::error_code ec;
        if (!stdfs::exists(from + suffix, ec)) continue;
        stdfs::rename(from + suffix, to + suffix, ec);
        if (ec) {
            undo();
            return false;
        }
        movedSuffixes.emplace_back(suffix);
    }
    std::error_code ec;
    stdfs::rename(from, to, ec);
    if (ec) {
        undo();
        return false;
    }
    return true;
}

} // namespace cachesql

// --- creation and teardown ----------------------------------------------------------------

QvlCache::QvlCache(std::weak_ptr<QvlErrorReporter> errorReporter, std::string appId, std::string instanceId)
    : instanceId_(std::move(instanceId)), appId_(std::move(appId)), errorReporter_(std::move(errorReporter)) {}

std::shared_ptr<QvlCache> QvlCache::create(const std::shared_ptr<QvlErrorReporter>& errorReporter,
                                           const std::optional<std::string>& appId,
                                           const std::optional<std::string>& instanceId) {
    if (!appId || !instanceId) return nullptr;
    std::shared_ptr<QvlCache> cache(new QvlCache(errorReporter, *appId, *instanceId));
    if (!cache->finishCreation()) return nullptr;
    return cache;
}

bool QvlCache::finishCreation() {
    sqlite3* db = initializeDatabase();
    if (!db) return false;
    salvageLeftoverDamagedFile(db);
    sqlite3_close_v2(db);
    return true;
}

QvlCache::~QvlCache() {
    log(5, "SQL: Exiting QvlCache");
    // No replacement of a damaged file here: the next store meets the damage again.
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
    releaseFile();
}

// --- the kept connection ------------------------------------------------------------------

void QvlCache::keepFileOpen(const std::string& path) {
    std::lock_guard<std::mutex> lock(keeperMutex_);
    if (keeper_) return;
    sqlite3* keeper = nullptr;
    // Its set-up reads the header, which maps the log's index; nothing else ever runs on it.
    if (cachesql::openConnection(path, false, &keeper) != SQLITE_OK) {
        // Only the operations' speed depends on it; they meet whatever failed here themselves.
        sqlite3_close_v2(keeper);
        return;
    }
    sqlite3_db_release_memory(keeper);   // the pages it read are never read through it again
    keeper_ = keeper;
}

void QvlCache::releaseFile() {
    std::lock_guard<std::mutex> lock(keeperMutex_);
    if (!keeper_) return;
    sqlite3_close_v2(keeper_);
    keeper_ = nullptr;
}

// --- diagnostics --------------------------------------------------------------------------

std::shared_ptr<QvlLogger> QvlCache::logger() const {
    auto reporter = errorReporter_.lock();
    return reporter ? reporter->logger() : nullptr;
}

void QvlCache::log(unsigned level, const char* format, ...) const {
    auto target = logger();
    if (!target || !target->logsLevel(level)) return;
    va_list args;
    va_start(args, format);
    std::string message = text::vformat(format, args);
    va_end(args);
    target->logWithLevelMessage(level, message);
}

void QvlCache::reportError(const char* message) const {
    // The write probe's failures repeat the write that it checks; and the failed inserts of a
    // store known to refuse writes report the refusal once, not at every ping until it ends
    // (the log lines go on). Every other failure (a read, a move, a delete) is reported.
    if (probing_) return;
    if (inserting_ && writeState_.load() == WriteState::Refused) {
        if (refusalReported_) return;
        refusalReported_ = true;
    }
    if (auto reporter = errorReporter_.lock()) reporter->reportErrorWithCodeMessage(kErrorCodeDatabase, message);
}

void QvlCache::logInvalidTableType(unsigned tableType) const {
    log(3, "SQL: Invalid log type:%i", static_cast<int>(tableType));
}

// --- file location ------------------------------------------------------------------------

std::optional<std::string> QvlCache::databasePathForInstanceId(const std::optional<std::string>& instanceId,
                                                               const std::optional<std::string>& appId,
                                                               const std::shared_ptr<QvlLogger>& logger) {
    if (!instanceId || !appId) return std::nullopt;
    auto directory = QvlUtil::appIdDirectoryPathWithErrorLogger(appId, logger);
    if (!directory) return std::nullopt;
    return *directory + "/QvlKestro-" + *instanceId + ".sql";
}

std::optional<std::string> QvlCache::databasePath() {
    if (!databasePath_) databasePath_ = databasePathForInstanceId(instanceId_, appId_, logger());
    return databasePath_;
}

std::optional<std::string> QvlCache::tableNameFromTableType(unsigned tableType) {
    switch (tableType) {
    case kTableUpload: return std::string("upload");
    case kTableSession: return std::string("session");
    case kTablePending: return std::string("pending");
    case kTableDummy: return std::string("dummy");
    default: return std::nullopt;
    }
}

std::optional<int64_t> QvlCache::rowIdFromText(const std::string& text) {
    if (text.empty() || text.size() > 20) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    // "<RowId>" is written unsigned; the cast gives back the signed row id it came from.
    return static_cast<int64_t>(value);
}

// --- opening, initialisation, schema ------------------------------------------------------

sqlite3* QvlCache::initializeDatabase() {
    if (letGo_.load()) return nullptr;   // never made again once let go
    std::call_once(sqliteSetupOnce(), [this] {
        const int configRc = sqlite3_config(SQLITE_CONFIG_SERIALIZED);
        if (configRc != SQLITE_OK) log(3, "SQL: Failed to SQLITE_CONFIG_SERIALIZED = %d", configRc);
        const int initRc = sqlite3_initialize();
        if (initRc != SQLITE_OK) log(3, "SQL: sqlite3_initialize failed = %d", initRc);
    });

    // Opening with creation may make an invalid table anew, or a new file.
    forgetSessionRows(kTableSession);
    // The file may be gone (its directory removed) or about to be replaced: the kept
    // connection follows the file this opening leaves.
    releaseFile();
    const auto path = databasePath();
    if (!path) {
        log(3, "SQL: Could not create database directory");
        reportError("Could not create database directory");
        return nullptr;
    }

    sqlite3* db = nullptr;
    int rc = cachesql::openConnection(*path, true, &db);
    if (rc == SQLITE_OK) rc = configureDatabase(db);
    if (rc != SQLITE_OK) {
        sqlite3_close_v2(db);
        db = nullptr;
        if (!cachesql::isDamagedFileCode(rc)) {
            // Busy, locked, out of descriptors, full: the rows are still good, keep the file.
            log(3, "SQL: Could not open database");
            reportError("Could not open database");
            return nullptr;
        }
        db = replaceDamagedFile(*path, rc);
        if (!db) return nullptr;
    }
    keepFileOpen(*path);
    log(5, "SQL: Opened database successfully");
    return db;
}

void QvlCache::letGo() {
    if (letGo_.exchange(true)) return;
    closeDatabase();
    log(5, "SQL: The store is let go");
}

bool QvlCache::openDatabase() {
    if (db_) return true;
    if (letGo_.load()) {
        // Not an error of the store: its engine has shut down and another may own it now.
        log(5, "SQL: The store was let go; nothing is written to it any more");
        return false;
    }
    const auto path = databasePath();
    if (!path) {
        log(3, "SQL: Invalid database directory");
        reportError("Invalid database directory");
        return false;
    }
    sqlite3* db = nullptr;
    const int rc = cachesql::openConnection(*path, false, &db);
    if (rc == SQLITE_OK) {
        db_ = db;
        // Tried once per store: without the index the rows are still listed in the same
        // order, only slower, and a failure belongs to no operation.
        if (!timeIndexesPresent_) {
            timeIndexesPresent_ = true;
            checked(createTimeIndexes(db_));
        }
        return true;
    }
    const bool opened = db != nullptr;   // the file is there; a statement on it failed
    sqlite3_close_v2(db);
    if (opened && !cachesql::isDamagedFileCode(rc)) {
        // The file is there and sound but busy: the operation fails, the file stays.
        log(3, "SQL: Could not open database");
        reportError("Could not open database");
        return false;
    }
    db_ = initializeDatabase();
    return db_ != nullptr;
}

void QvlCache::closeDatabase() {
    if (db_) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
    replaceFileIfDamaged();
}

int QvlCache::configureDatabase(sqlite3* db) {
    if (!db) return SQLITE_MISUSE;
    for (unsigned tableType : {kTableUpload, kTableSession, kTablePending}) {
        const int rc = configureTable(tableType, db);
        if (rc != SQLITE_OK) return rc;
    }
    timeIndexesPresent_ = true;
    return createTimeIndexes(db);
}

int QvlCache::createTimeIndexes(sqlite3* db) {
    // An index on the time alone keeps equal times in row-id order, which is the order the
    // uploader and the replay of recorded commands list in ("ORDER BY timestamp, ROWID"): a
    // page of 256 rows then reads 256 index entries instead of sorting every stored row. For
    // the session table that sort read every recorded command, however large, for each
    // page of 15.
    for (unsigned tableType : {kTableUpload, kTableSession, kTablePending}) {
        const auto table = tableNameFromTableType(tableType);
        if (!table) return SQLITE_MISUSE;
        const std::string sql =
            "CREATE INDEX IF NOT EXISTS '" + *table + "_by_time' ON '" + *table + "' (timestamp)";
        const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) {
            log(3, "SQL: Failed to create index on table %s (err %d). %s", table->c_str(), rc, sqlite3_errmsg(db));
            return rc;
        }
    }
    return SQLITE_OK;
}

int QvlCache::configureTable(unsigned tableType, sqlite3* db) {
    const auto table = tableNameFromTableType(tableType);
    if (!table) return SQLITE_MISUSE;
    bool valid = false;
    int rc = isTableExistAndValid(*table, db, valid);
    // A table that could not be inspected is not dropped: its rows may be fine.
    if (rc != SQLITE_OK) return rc;
    if (!valid) {
        rc = dropTable(*table, db);
        if (rc != SQLITE_OK) return rc;
    }
    return createTable(*table, db);
}

int QvlCache::isTableExistAndValid(const std::string& table, sqlite3* db, bool& valid) {
    valid = false;
    const std::string sql = "PRAGMA table_info(" + table + ")";
    Statement stmt;
    int rc = stmt.prepare(db, sql);
    if (rc != SQLITE_OK) {
        log(3, "SQL: Pragma table prepare failed (err %d). SQL = %s. %s", rc, sql.c_str(), sqlite3_errmsg(db));
        reportError("Failed to prepare sql statement");
        return rc;
    }
    size_t count = 0;
    bool matches = true;
    while ((rc = stmt.step()) == SQLITE_ROW) {
        if (count >= cachesql::kColumns.size()) {
            ++count;   // a seventh column: invalid, no need to read on
            break;
        }
        const std::string name = columnText(stmt.get(), 1);
        const std::string type = columnText(stmt.get(), 2);
        if (name != cachesql::kColumns[count].name || type != cachesql::kColumns[count].type) matches = false;
        ++count;
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        log(3, "SQL: Pragma table step failed (err %d). SQL = %s. %s", rc, sql.c_str(), sqlite3_errmsg(db));
        return rc;
    }
    valid = matches && count == cachesql::kColumns.size();
    if (!valid) log(3, "SQL: Table %s does not exist or invalid", table.c_str());
    return SQLITE_OK;
}

int QvlCache::dropTable(const std::string& table, sqlite3* db) {
    const std::string sql = "DROP TABLE IF EXISTS '" + table + "'";
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        log(3, "SQL: Failed to drop table %s (err %d). SQL = %s. %s", table.c_str(), rc, sql.c_str(),
            sqlite3_errmsg(db));
        reportError("Failed to drop table");
    }
    return rc;
}

int QvlCache::createTable(const std::string& table, sqlite3* db) {
    const std::string sql = cachesql::createTableSql(table);
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        log(3, "SQL: Failed to create table %s (err %d). SQL = %s. %s", table.c_str(), rc, sql.c_str(),
            sqlite3_errmsg(db));
        reportError("Failed to create table");
    }
    log(5, "SQL: Table %s created", table.c_str());
    return rc;
}

// --- rows ---------------------------------------------------------------------------------

bool QvlCache::insertRecord(const std::optional<std::string>& message, int type, unsigned tableType,
                            double arrivalTime, int processorId, const std::optional<std::string>& requestType,
                            const std::optional<std::string>& userAgent) {
    const auto fail = [this] {
        checkLowDiskSpaceAndSendNotificationIfNeeded();
        return false;
    };
    if (!message || message->empty()) return fail();
    const auto table = tableNameFromTableType(tableType);
    if (!table) {
        logInvalidTableType(tableType);
        return fail();
    }
    return insertWithRetry(tableType, [&]() -> size_t {
               return insertRecordOnce(message, type, *table, arrivalTime, processorId, requestType, userAgent) ? 1 : 0;
           }) == 1;
}

size_t QvlCache::insertWithRetry(unsigned tableType, const std::function<size_t()>& insertOnce) {
    const uint64_t replacements = fileReplacements();
    size_t written = 0;
    {
        // Restored however the insert ends.
        const std::unique_ptr<bool, void (*)(bool*)> inserting(&inserting_, [](bool* flag) { *flag = false; });
        inserting_ = true;
        written = insertOnce();
        // Rows that met a damaged file go into the file that replaced it.
        if (written == 0 && fileReplacements() != replacements) written = insertOnce();
    }
    if (written == 0) {
        noteFailedWrite(true);
        return 0;
    }
    noteSucceededWrite();
    noteSessionRows(tableType, static_cast<int64_t>(written), replacements);
    return written;
}

bool QvlCache::insertRecordOnce(const std::optional<std::string>& message, int type, const std::string& table,
                                double arrivalTime, int processorId, const std::optional<std::string>& requestType,
                                const std::optional<std::string>& userAgent) {
    if (!openDatabase()) return false;

    const std::string sql = insertRowSql(table);
    bool written = false;
    {
        Statement stmt;
        int rc = checked(stmt.prepare(db_, sql));
        if (rc != SQLITE_OK) {
            log(3, "SQL: Insert prepare failed (err %d). SQL = %s. %s", rc, sql.c_str(), sqlite3_errmsg(db_));
            reportError("Failed to prepare sql statement");
            closeDatabase();
            return false;
        }
        const int64_t seconds = cachesql::wholeSeconds(arrivalTime);
        // A row with a missing value is a wrong row: nothing is written.
        if (bindInsertedRow(stmt.get(), sql, message, type, arrivalTime, processorId, requestType, userAgent)) {
            rc = checked(stmt.step());
            if (rc != SQLITE_DONE) {
                log(3, "SQL: Insert step failed (err %d). SQL = %s. %s", rc, sql.c_str(), sqlite3_errmsg(db_));
                reportError("Failed to insert record");
            } else {
                written = true;
                log(5, "SQL: Insert step OK. Pid:%d, table:%s, type:%d, arrivalTime:%lld", processorId, table.c_str(),
                    type, static_cast<long long>(seconds));
            }
        }
    }
    closeDatabase();
    return written;
}

bool QvlCache::bindInsertedRow(sqlite3_stmt* stmt, const std::string& sql, const std::optional<std::string>& message,
                               int type, double arrivalTime, int processorId,
                               const std::optional<std::string>& requestType,
                               const std::optional<std::string>& userAgent) {
    struct Bind {
        int rc;
        const char* what;
    };
    const Bind binds[] = {
        {bindOptionalText(stmt, 1, message), "text"},
        {sqlite3_bind_int(stmt, 2, type), "msgType"},
        {sqlite3_bind_int64(stmt, 3, cachesql::wholeSeconds(arrivalTime)), "arrivalTime"},
        {sqlite3_bind_int(stmt, 4, processorId), "processorId"},
        {bindOptionalText(stmt, 5, requestType), "text"},
        {bindOptionalText(stmt, 6, userAgent), "text"},
    };
    bool bound = true;
    for (const Bind& bind : binds) {
        if (bind.rc == SQLITE_OK) continue;
        log(3, "SQL: Bind %s failed (err %d). SQL = %s. %s", bind.what, bind.rc, sql.c_str(), sqlite3_errmsg(db_));
        reportError("Failed to bind sql value");
        bound = false;
    }
    return bound;
}

size_t QvlCache::insertRecords(unsigned tableType, std::span<const Record> records) {
    const auto table = tableNameFromTableType(tableType);
    if (!table) {
        logInvalidTableType(tableType);
        checkLowDiskSpaceAndSendNotificationIfNeeded();
        return 0;
    }
    std::vector<const Record*> rows;
    rows.reserve(records.size());
    for (const Record& record : records)
        if (!record.message.empty()) rows.push_back(&record);
    if (rows.size() != records.size()) checkLowDiskSpaceAndSendNotificationIfNeeded();   // as insertRecord
    if (rows.empty()) return 0;
    return insertWithRetry(tableType, [&] { return insertRecordsOnce(*table, rows); });
}

size_t QvlCache::insertRecordsOnce(const std::string& table, const std::vector<const Record*>& records) {
    if (!openDatabase()) return 0;
    const std::string sql = insertRowSql(table);
    const char* failedSql = "BEGIN IMMEDIATE";
    int rc = checked(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
    size_t written = 0;
    if (rc == SQLITE_OK) {
        Statement stmt;
        rc = checked(stmt.prepare(db_, sql));
        if (rc != SQLITE_OK) failedSql = sql.c_str();
        for (size_t i = 0; rc == SQLITE_OK && i < records.size(); ++i) {
            const Record& record = *records[i];
            sqlite3_reset(stmt.get());
            sqlite3_clear_bindings(stmt.get());
            // A row with a missing value is a wrong row: left out, the others go on.
            if (!bindInsertedRow(stmt.get(), sql, record.message, record.type, record.arrivalTime, record.processorId,
                                 record.requestType, record.userAgent))
                continue;
            rc = checked(stmt.step());
            if (rc == SQLITE_DONE) {
                rc = SQLITE_OK;
                ++written;
            } else {
                failedSql = sql.c_str();
            }
        }
    }
    if (rc == SQLITE_OK) {
        rc = checked(sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr));
        if (rc != SQLITE_OK) failedSql = "COMMIT";
    }
    if (rc != SQLITE_OK) {
        log(3, "SQL: Insert of %zu rows failed (err %d). SQL = %s. %s", records.size(), rc, failedSql,
            sqlite3_errmsg(db_));
        reportError("Failed to insert record");
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        written = 0;
    } else {
        log(5, "SQL: Insert of %zu rows OK in one transaction, table:%s", written, table.c_str());
    }
    closeDatabase();
    return written;
}

std::optional<std::vector<Value>> QvlCache::getRowsSortedByTimeFromTableWithLimitForMessageTypeExceptRowIDs(
    unsigned tableType, uint64_t limit, int messageType, const std::vector<std::string>& exceptRowIds,
    uint64_t maxMessageBytes) {
    const auto table = tableNameFromTableType(tableType);
    if (!table) {
        logInvalidTableType(tableType);
        return std::nullopt;
    }
    std::string excluded;
    if (!exceptRowIds.empty() && !validRowIds(exceptRowIds, excluded)) return std::nullopt;
    const uint64_t replacements = fileReplacements();
    auto rows = selectRowsOnce(*table, limit, messageType, exceptRowIds, excluded, maxMessageBytes);
    // Rows that met a damaged file are read again from the file that replaced it.
    if (!rows && fileReplacements() != replacements)
        rows = selectRowsOnce(*table, limit, messageType, exceptRowIds, excluded, maxMessageBytes);
    return rows;
}

std::optional<std::vector<Value>> QvlCache::selectRowsOnce(const std::string& table, uint64_t limit, int messageType,
                                                           const std::vector<std::string>& exceptRowIds,
                                                           const std::string& excluded, uint64_t maxMessageBytes) {
    if (!openDatabase()) return std::nullopt;

    std::string sql = "SELECT rowid, " + std::string(cachesql::kColumnList) + " FROM " + table;
    std::vector<std::string> conditions;
    if (messageType != kAnyMessageType) conditions.emplace_back("type = ?");
    // The ids are validated numbers, bound as one JSON list.
    if (!exceptRowIds.empty()) conditions.emplace_back("ROWID NOT IN (SELECT value FROM json_each(?))");
    if (!conditions.empty()) {
        sql += " WHERE " + conditions[0];
        for (size_t i = 1; i < conditions.size(); ++i) sql += " AND " + conditions[i];
    }
    // Row ids keep the order of rows stored within one second.
    sql += " ORDER BY timestamp, ROWID";
    if (limit > 0) sql += " LIMIT ?";

    std::optional<std::vector<Value>> rows;
    {
        Statement stmt;
        int rc = checked(stmt.prepare(db_, sql));
        if (rc != SQLITE_OK) {
            log(3, "SQL: Select prepare failed (err %d). SQL = %s. %s", rc, sql.c_str(), sqlite3_errmsg(db_));
            reportError("Failed to prepare sql statement");
            closeDatabase();
            return std::nullopt;
        }
        int index = 1;
        rc = SQLITE_OK;
        if (messageType != kAnyMessageType) rc |= sqlite3_bind_int(stmt.get(), index++, messageType);
        if (!exceptRowIds.empty())
            rc |= sqlite3_bind_text64(stmt.get(), index++, excluded.data(), excluded.size(), SQLITE_TRANSIENT,
                                      SQLITE_UTF8);
        if (limit > 0) {
            const uint64_t capped = std::min<uint64_t>(limit, static_cast<uint64_t>(INT64_MAX));
            rc |= sqlite3_bind_int64(stmt.get(), index++, static_cast<int64_t>(capped));
        }
        if (rc != SQLITE_OK) {
            log(3, "SQL: Bind text failed (err %d). SQL = %s. %s", rc, sql.c_str(), sqlite3_errmsg(db_));
            reportError("Failed to bind sql value");
            closeDatabase();
            return std::nullopt;
        }
        rows.emplace();
        const auto target = logger();
        const bool debug = target && target->logLevel() >= 5;
        uint64_t messageBytes = 0;
        while ((rc = checked(stmt.step())) == SQLITE_ROW) {
            if (maxMessageBytes > 0) {
                // Sized before the row is copied: the row that would pass the bound is left
                // for the next read (SQLite let go of it when the statement ends).
                messageBytes += static_cast<uint64_t>(sqlite3_column_bytes(stmt.get(), 1));
                if (!rows->empty() && messageBytes > maxMessageBytes) {
                    rc = SQLITE_DONE;
                    break;
                }
            }
            rows->push_back(rowFromStatement(stmt.get()));
            if (debug)
                log(5, "SQL: Timestamp from DB: %lld", static_cast<long long>(sqlite3_column_int64(stmt.get(), 3)));
        }
        if (rc != SQLITE_DONE) {
            // A half-read list would look complete to the caller.
            log(3, "SQL: Select step failed (err %d). SQL = %s. %s", rc, sql.c_str(), sqlite3_errmsg(db_));
            rows.reset();
        }
    }
    closeDatabase();
    return rows;
}

std::optional<std::vector<Value>> QvlCache::getRowsSortedByTimeFromTableWithLimitExceptRowIDs(
    unsigned tableType, uint64_t limit, const std::vector<std::string>& exceptRowIds, uint64_t maxMessageBytes) {
    return getRowsSortedByTimeFromTableWithLimitForMessageTypeExceptRowIDs(tableType, limit, kAnyMessageType,
                                                                           exceptRowIds, maxMessageBytes);
}

std::optional<std::vector<Value>> QvlCache::getRowsSortedByTimeFromTableWithLimit(unsigned tableType, uint64_t limit) {
    return getRowsSortedByTimeFromTableWithLimitForMessageTypeExceptRowIDs(tableType, limit, kAnyMessageType, {});
}

std::optional<std::vector<std::string>> QvlCache::storedRowIds(unsigned tableType,
                                                              const std::vector<std::string>& rowIds) {
    const auto table = tableNameFromTableType(tableType);
    if (!table) {
        logInvalidTableType(tableType);
        return std::nullopt;
    }
    if (rowIds.empty()) return std::vector<std::string>();
    std::string ids;
    if (!validRowIds(rowIds, ids)) return std::nullopt;
    if (!openDatabase()) return std::nullopt;
    std::optional<std::vector<std::string>> stored;
    {
        const std::string sql = "SELECT key FROM json_each(?) WHERE value IN (SELECT ROWID FROM " + *table + ")";
        Statement stmt;
        int rc = checked(stmt.prepare(db_, sql));
        if (rc == SQLITE_OK) rc = sqlite3_bind_text64(stmt.get(), 1, ids.data(), ids.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        if (rc != SQLITE_OK) {
            log(3, "SQL: Select prepare failed (err %d). SQL = %s. %s", rc, sql.c_str(), sqlite3_errmsg(db_));
            reportError("Failed to prepare sql statement");
        } else {
            stored.emplace();
            while ((rc = checked(stmt.step())) == SQLITE_ROW) {
                const int64_t index = sqlite3_column_int64(stmt.get(), 0);
                if (index >= 0 && static_cast<size_t>(index) < rowIds.size()) stored->push_back(rowIds[index]);
            }
            if (rc != SQLITE_DONE) stored.reset();
        }
    }
    closeDatabase();
    return stored;
}

uint32_t QvlCache::getRowCountOfTable(unsigned tableType) {
    const auto table = tableNameFromTableType(tableType);
    if (!table) {
        logInvalidTableType(tableType);
        return 0;
    }
    const uint64_t replacements = fileReplacements();
    if (!openDatabase()) return 0;
    int64_t count = 0;
    bool counted = false;
    {
        const std::string sql = "SELECT count(*) FROM " + *table;
        Statement stmt;
        const int rc = checked(stmt.prepare(db_, sql));
        if (rc != SQLITE_OK) {
            log(3, "SQL: Select prepare failed (err %d). SQL = %s. %s", rc, sql.c_str(), sqlite3_errmsg(db_));
            reportError("Failed to prepare sql statement");
        } else if (checked(stmt.step()) == SQLITE_ROW) {
            count = sqlite3_column_int64(stmt.get(), 0);
            counted = true;
        }
    }
    closeDatabase();
    if (counted) setKnownSessionRows(tableType, count, replacements);
    if (count < 0) return 0;
    return count > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(count);
}

bool QvlCache::deleteRowsOfTable(unsigned tableType) {
    const auto table = tableNameFromTableType(tableType);
    if (!table) {
        logInvalidTableType(tableType);
        return false;
    }
    const uint64_t replacements = fileReplacements();
    if (!openDatabase()) return false;
    const std::string sql = "DELETE FROM " + *table;
    const int rc = checked(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr));
    if (rc != SQLITE_OK) {
        log(3, "SQL: Delete rows failed (err %d). SQL = %s. %s", rc, sql.c_str(), sqlite3_errmsg(db_));
        reportError("Failed to delete rows");
    } else {
        log(5, "SQL: Delete rows from %s table OK", table->c_str());
    }
    closeDatabase();
    if (rc == SQLITE_OK) setKnownSessionRows(tableType, 0, replacements);
    return rc == SQLITE_OK;
}

void QvlCache::deleteEveryPing() {
    pingEmptyings_.fetch_add(1);
    deleteRowsOfTable(kTableUpload);
    deleteRowsOfTable(kTableSession);
    deleteRowsOfTable(kTablePending);
}

bool QvlCache::deleteRowOfTable(unsigned tableType, const std::optional<std::string>& rowId) {
    return deleteRowChecked(tableType, rowId, nullptr, 0, 0, 0);
}

bool QvlCache::refuseDelete() {
    checkLowDiskSpaceAndSendNotificationIfNeeded();
    return false;
}

int QvlCache::stepDelete(Statement& stmt, const std::string& sql, int64_t& removed) {
    int rc = checked(stmt.step()) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(db_);
    if (rc == SQLITE_OK) {
        removed = sqlite3_changes(db_);
    } else {
        log(3, "SQL: Delete failed (err %d). SQL = %s. %s", rc, sql.c_str(), sqlite3_errmsg(db_));
        reportError("Failed to delete row");
    }
    return rc;
}

template <class Once>
bool QvlCache::deleteOnReplacementToo(Once once) {
    const uint64_t replacements = fileReplacements();
    bool deleted = once();
    // The new file keeps the ids of the rows it took over.
    if (!deleted && fileReplacements() != replacements) deleted = once();
    if (!deleted) {
        noteFailedWrite();
        return false;
    }
    noteSucceededWrite();
    return true;
}

bool QvlCache::deleteRowsOfTableAtRows(unsigned tableType, const std::vector<std::string>& rowIds) {
    const auto table = tableNameFromTableType(tableType);
    if (!table) {
        logInvalidTableType(tableType);
        return refuseDelete();
    }
    if (rowIds.empty()) return true;
    std::string idList;
    if (!validRowIds(rowIds, idList)) return refuseDelete();
    return deleteOnReplacementToo([&] { return deleteRowsOnce(*table, tableType, idList); });
}

bool QvlCache::deleteRowsOnce(const std::string& table, unsigned tableType, const std::string& idList) {
    const uint64_t replacements = fileReplacements();
    if (!openDatabase()) return false;
    // One statement: the rows go together, in one transaction of one connection.
    const std::string sql = "DELETE FROM " + table + " WHERE ROWID IN (SELECT value FROM json_each(?))";
    int64_t removed = 0;
    int rc;
    {
        Statement stmt;
        rc = checked(stmt.prepare(db_, sql));
        if (rc == SQLITE_OK)
            rc = sqlite3_bind_text64(stmt.get(), 1, idList.data(), idList.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        if (rc == SQLITE_OK) rc = stepDelete(stmt, sql, removed);
    }
    closeDatabase();
    if (rc == SQLITE_OK) noteSessionRows(tableType, -removed, replacements);
    return rc == SQLITE_OK;
}

bool QvlCache::deleteRowOfTableWithContent(unsigned tableType, const std::string& rowId, const std::string& msg,
                                           int64_t type, int64_t timestamp, int64_t processor) {
    return deleteRowChecked(tableType, rowId, &msg, type, timestamp, processor);
}

bool QvlCache::deleteRowChecked(unsigned tableType, const std::optional<std::string>& rowId, const std::string* msg,
                                int64_t type, int64_t timestamp, int64_t processor) {
    const auto table = tableNameFromTableType(tableType);
    if (!table) {
        logInvalidTableType(tableType);
        return refuseDelete();
    }
    if (!rowId) return refuseDelete();
    const auto id = rowIdFromText(*rowId);
    if (!id) {
        log(3, "SQL: Invalid row id:%s", rowId->c_str());
        return refuseDelete();
    }
    return deleteOnReplacementToo([&] { return deleteRowOnce(*table, *id, msg, type, timestamp, processor); });
}

bool QvlCache::deleteRowOnce(const std::string& table, int64_t rowId, const std::string* msg, int64_t type,
                             int64_t timestamp, int64_t processor) {
    const uint64_t replacements = fileReplacements();
    if (!openDatabase()) return false;
    std::string sql = "DELETE FROM " + table + " WHERE ROWID = ?";
    int64_t removed = 0;
    if (msg) {
        sql += " AND CAST(msg AS TEXT) IS ? AND IFNULL(CAST(type AS INTEGER), 0) = ?"
               " AND IFNULL(CAST(timestamp AS INTEGER), 0) = ? AND IFNULL(CAST(processor AS INTEGER), 0) = ?";
    }
    int rc;
    {
        Statement stmt;
        rc = checked(stmt.prepare(db_, sql));
        if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt.get(), 1, rowId);
        if (msg) {
            if (rc == SQLITE_OK)
                rc = sqlite3_bind_text64(stmt.get(), 2, msg->data(), msg->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt.get(), 3, type);
            if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt.get(), 4, timestamp);
            if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt.get(), 5, processor);
        }
        if (rc == SQLITE_OK) rc = stepDelete(stmt, sql, removed);
    }
    closeDatabase();
    if (rc == SQLITE_OK && table == *tableNameFromTableType(kTableSession))
        noteSessionRows(kTableSession, -removed, replacements);
    return rc == SQLITE_OK;
}

std::optional<int64_t> QvlCache::knownSessionRowCount() const {
    const int64_t rows = sessionRows_.load();
    if (rows < 0) return std::nullopt;
    return rows;
}

void QvlCache::noteSessionRows(unsigned tableType, int64_t delta, uint64_t replacementsBefore) {
    if (tableType != kTableSession) return;
    if (fileReplacements() != replacementsBefore) {
        sessionRows_.store(-1);
        return;
    }
    // Only this store's cache queue writes, so a load and a store are enough.
    const int64_t rows = sessionRows_.load();
    if (rows >= 0) sessionRows_.store(std::max<int64_t>(0, rows + delta));
}

void QvlCache::setKnownSessionRows(unsigned tableType, int64_t rows, uint64_t replacementsBefore) {
    if (tableType != kTableSession) return;
    sessionRows_.store(fileReplacements() == replacementsBefore ? std::max<int64_t>(0, rows) : -1);
}

void QvlCache::forgetSessionRows(unsigned tableType) {
    if (tableType == kTableSession) sessionRows_.store(-1);
}

bool QvlCache::validRowIds(const std::vector<std::string>& rowIds, std::string& jsonList) {
    jsonList = "[";
    for (size_t i = 0; i < rowIds.size(); ++i) {
        const auto id = rowIdFromText(rowIds[i]);
        if (!id) {
            log(3, "SQL: Invalid row id:%s", rowIds[i].c_str());
            return false;
        }
        if (i) jsonList += ",";
        jsonList += std::to_string(*id);
    }
    jsonList += "]";
    return true;
}

} // namespace quorvel
