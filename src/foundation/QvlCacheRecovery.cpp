// A damaged ping-store file, found at open or by any later statement, is set aside and
// replaced by a new file with the store's tables; the rows that can still be read are copied
// over with their ids (so that ids callers hold stay good), and the damaged file goes.
#include "foundation/QvlCache.h"

#include "foundation/QvlCacheSql.h"

#include <filesystem>
#include "foundation/QvlLogger.h"

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>

namespace quorvel {

using cachesql::Statement;

namespace {

/// Binds the row read from a damaged file (column 0 its row id, then the six columns) to
/// the parameters ?1 to ?7 of `stmt` and runs it; the rows it changed.
int64_t writeRow(sqlite3* db, sqlite3_stmt* stmt, sqlite3_stmt* row) {
    const int parameters = sqlite3_bind_parameter_count(stmt);
    for (int column = 0; column < 7 && column < parameters; ++column)
        sqlite3_bind_value(stmt, column + 1, sqlite3_column_value(row, column));
    const int64_t changed = sqlite3_step(stmt) == SQLITE_DONE ? sqlite3_changes(db) : 0;
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return changed;
}

} // namespace

int QvlCache::checked(int rc) {
    if (cachesql::isDamagedFileCode(rc) && damagedCode_ == SQLITE_OK) damagedCode_ = rc;
    return rc;
}

void QvlCache::replaceFileIfDamaged() {
    if (damagedCode_ == SQLITE_OK) return;
    const int rc = damagedCode_;
    damagedCode_ = SQLITE_OK;
    const auto path = databasePath();
    if (!path) return;
    sqlite3_close_v2(replaceDamagedFile(*path, rc));
}

sqlite3* QvlCache::replaceDamagedFile(const std::string& path, int rc) {
    ++fileReplacements_;
    forgetSessionRows(kTableSession);   // the new file holds what could be read
    damagedCode_ = SQLITE_OK;
    releaseFile();   // the damaged file must not stay open, nor its space in use once deleted
    const std::string aside = path + cachesql::kDamagedSuffix;
    cachesql::removeDatabaseFiles(aside);   // left by a replacement cut short
    const bool setAside = cachesql::moveDatabaseFiles(path, aside);
    if (!setAside) cachesql::removeDatabaseFiles(path);

    sqlite3* db = nullptr;
    int openRc = cachesql::openConnection(path, true, &db);
    if (openRc == SQLITE_OK) openRc = configureDatabase(db);
    if (openRc != SQLITE_OK) {
        sqlite3_close_v2(db);
        cachesql::removeDatabaseFiles(aside);
        log(3, "SQL: Could not open database");
        reportError("Could not open database");
        return nullptr;
    }
    const int64_t kept = setAside ? salvageRows(db, aside) : 0;
    // Whatever could not be read is lost for good; the damaged file must not linger.
    cachesql::removeDatabaseFiles(aside);
    keepFileOpen(path);
    damagedCode_ = SQLITE_OK;   // the damaged file's own errors are not the new file's
    log(3, "SQL: Database file is damaged (err %d), created anew with %lld readable rows", rc,
        static_cast<long long>(kept));
    reportError("Database file is damaged");
    return db;
}

int64_t QvlCache::salvageRows(sqlite3* db, const std::string& damagedPath) {
    const std::string columns = std::string("rowid, ") + cachesql::kColumnList;
    std::map<std::string, Statement> inserts;
    // Whatever can be read now is kept: the damaged file goes right after.
    const auto kept = copyReadableRows(db, damagedPath, {kTableUpload, kTableSession, kTablePending}, false,
                                       [&](const std::string& table, sqlite3_stmt* row) -> int64_t {
                                           Statement& insert = inserts[table];
                                           if (!insert.get() &&
                                               insert.prepare(db, "INSERT OR IGNORE INTO " + table + " (" + columns +
                                                                      ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)") != SQLITE_OK)
                                               return 0;
                                           return writeRow(db, insert.get(), row);
                                       });
    return kept.value_or(0);
}

std::optional<int64_t> QvlCache::copyReadableRows(sqlite3* db, const std::string& damagedPath,
                                                  std::initializer_list<unsigned> tableTypes, bool wholeOrNothing,
                                                  const SalvagedRowWriter& write) {
    int64_t kept = 0;
    bool unread = false;   // a scan that could not start for a passing reason
    if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return std::nullopt;
    const std::string columns = std::string("rowid, ") + cachesql::kColumnList;
    for (unsigned tableType : tableTypes) {
        const std::string table = *tableNameFromTableType(tableType);
        // A scan stops at the first damaged page: read from both ends to keep the rows on
        // either side of it. Each scan has a connection of its own, since SQLite may refuse
        // every further read of a connection that met the damage.
        std::set<int64_t> seen;
        for (const char* direction : {"ASC", "DESC"}) {
            sqlite3* damaged = nullptr;
            const int rc = cachesql::openConnection(damagedPath, false, &damaged);
            if (rc == SQLITE_OK) {
                Statement select;
                if (select.prepare(damaged, "SELECT " + columns + " FROM " + table + " ORDER BY rowid " + direction) ==
                    SQLITE_OK) {
                    while (select.step() == SQLITE_ROW) {
                        // Each row once, though both scans may read it.
                        if (!seen.insert(sqlite3_column_int64(select.get(), 0)).second) continue;
                        kept += write(table, select.get());
                    }
                }
            } else if (!cachesql::isDamagedFileCode(rc)) {
                unread = true;
            }
            sqlite3_close_v2(damaged);
        }
    }
    if ((unread && wholeOrNothing) || sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return std::nullopt;
    }
    return kept;
}

std::optional<int64_t> QvlCache::salvageSetAsideRows(sqlite3* db, const std::string& damagedPath) {
    // A replacement cut short may have copied the rows already (under their ids, in their
    // tables), and the store may have moved them to "pending" or merged them since, under
    // new ids. So a row is known by its content, and counted: the store's rows as they are
    // before this copy, in a temporary list from which each row of the damaged file that
    // finds its match takes it away. Two equal pings of the damaged file need two equal rows.
    const std::string columns = cachesql::kColumnList;
    const std::string listSql =
        "CREATE TEMP TABLE IF NOT EXISTS salvage_known (" + columns + "); DELETE FROM temp.salvage_known;"
        " INSERT INTO temp.salvage_known SELECT " + columns + " FROM main.upload UNION ALL SELECT " + columns +
        " FROM main.pending; CREATE INDEX IF NOT EXISTS temp.salvage_known_msg ON salvage_known (msg);";
    if (sqlite3_exec(db, listSql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_exec(db, "DROP TABLE IF EXISTS temp.salvage_known", nullptr, nullptr, nullptr);
        return std::nullopt;
    }
    std::optional<int64_t> kept;
    {   // the statements end before their temporary table
        Statement match;
        Statement insert;
        const bool prepared =
            match.prepare(db, "DELETE FROM temp.salvage_known WHERE rowid = (SELECT rowid FROM temp.salvage_known"
                              " WHERE msg IS ?2 AND type IS ?3 AND timestamp IS ?4 AND processor IS ?5"
                              " AND requesttype IS ?6 AND useragent IS ?7 LIMIT 1)") == SQLITE_OK &&
            insert.prepare(db, "INSERT INTO main.pending (" + columns + ") VALUES (?2, ?3, ?4, ?5, ?6, ?7)") == SQLITE_OK;
        if (prepared) {
            // All or nothing: a file kept for a later try must not have given some rows already.
            // The recorded commands of an earlier run are never replayed, so "session" stays out.
            kept = copyReadableRows(db, damagedPath, {kTableUpload, kTablePending}, true,
                                    [&](const std::string&, sqlite3_stmt* row) -> int64_t {
                                        if (writeRow(db, match.get(), row) > 0) return 0;   // the store has it
                                        return writeRow(db, insert.get(), row);
                                    });
        }
    }
    sqlite3_exec(db, "DROP TABLE IF EXISTS temp.salvage_known", nullptr, nullptr, nullptr);
    return kept;
}

void QvlCache::salvageLeftoverDamagedFile(sqlite3* db) {
    const auto path = databasePath();
    if (!path) return;
    const std::string aside = *path + cachesql::kDamagedSuffix;
    std::error_code ec;
    if (!std::filesystem::exists(aside, ec)) return;
    // A replacement cut short (the process died between setting the damaged file aside and
    // deleting it) left it with rows that may never have been copied. They join "pending",
    // like the rows of the stores of ended instances.
    const auto kept = salvageSetAsideRows(db, aside);
    if (!kept) {
        // Tried again at the next start.
        log(3, "SQL: Could not salvage the damaged database file left by an earlier run");
        return;
    }
    cachesql::removeDatabaseFiles(aside);
    log(3, "SQL: Damaged database file left by an earlier run salvaged with %lld readable rows",
        static_cast<long long>(*kept));
    reportError("Database file is damaged");
}

bool QvlCache::salvageSetAsideFileOfStore(const std::string& storePath, const std::shared_ptr<QvlLogger>& logger) {
    const std::string aside = storePath + cachesql::kDamagedSuffix;
    const std::string name = std::filesystem::path(aside).filename().string();
    sqlite3* db = nullptr;
    int rc = cachesql::openConnection(storePath, true, &db);
    // The store's tables, in a store that a replacement cut short before making them.
    for (unsigned tableType : {kTableUpload, kTableSession, kTablePending}) {
        if (rc != SQLITE_OK) break;
        rc = sqlite3_exec(db, cachesql::createTableSql(*tableNameFromTableType(tableType)).c_str(), nullptr, nullptr,
                          nullptr);
    }
    const auto kept = rc == SQLITE_OK ? salvageSetAsideRows(db, aside) : std::nullopt;
    sqlite3_close_v2(db);
    if (!kept) {
        // Both stay together where they are, for the store's next owner or a later start.
        if (logger) logger->logWithLevelMessage(3, "SQL: Could not salvage the damaged database file " + name);
        return false;
    }
    cachesql::removeDatabaseFiles(aside);
    if (logger)
        logger->logWithLevelMessage(3, "SQL: Damaged database file " + name + " of an ended instance salvaged with " +
                                           std::to_string(*kept) + " readable rows");
    return true;
}

} // namespace quorvel
