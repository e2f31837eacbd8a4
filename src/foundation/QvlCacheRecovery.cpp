// A damaged ping-store file, found at open or by any later statement, is set aside and
// replaced by a new file with the store's tables; the rows that can still be read are copied
// over with their ids (so that ids callers hold stay good), and the damaged file goes.
#include "foundation/QvlCache.h"

#include "foundation/QvlCacheSql.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <system_error>

namespace quorvel {

using cachesql::Statement;

namespace {

constexpr const char* kDamagedSuffix = ".damaged";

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
    const std::string aside = path + kDamagedSuffix;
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
    // Whatever can be read now is kept: the damaged file goes right after.
    const auto kept = copyReadableRows(db, damagedPath, {kTableUpload, kTableSession, kTablePending}, false,
                                       [&](const std::string& table) {
                                           return "INSERT OR IGNORE INTO " + table + " (" + columns +
                                                  ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
                                       });
    return kept.value_or(0);
}

std::optional<int64_t> QvlCache::copyReadableRows(sqlite3* db, const std::string& damagedPath,
                                                  std::initializer_list<unsigned> tableTypes, bool wholeOrNothing,
                                                  const std::function<std::string(const std::string&)>& insertSql) {
    int64_t kept = 0;
    bool unread = false;   // a scan that could not start for a passing reason
    if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return std::nullopt;
    const std::string columns = std::string("rowid, ") + cachesql::kColumnList;
    for (unsigned tableType : tableTypes) {
        const std::string table = *tableNameFromTableType(tableType);
        Statement insert;
        if (insert.prepare(db, insertSql(table)) != SQLITE_OK) continue;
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
                        for (int column = 0; column < 7; ++column)
                            sqlite3_bind_value(insert.get(), column + 1, sqlite3_column_value(select.get(), column));
                        if (insert.step() == SQLITE_DONE) kept += sqlite3_changes(db);
                        sqlite3_reset(insert.get());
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

void QvlCache::salvageLeftoverDamagedFile(sqlite3* db) {
    const auto path = databasePath();
    if (!path) return;
    const std::string aside = *path + kDamagedSuffix;
    std::error_code ec;
    if (!std::filesystem::exists(aside, ec)) return;
    // A replacement cut short (the process died between setting the damaged file aside and
    // deleting it) left it with rows that may never have been copied. They join "pending",
    // like the rows of the stores of ended instances. A row that the replacement did copy is
    // in the new file under its id with the same content, and is not copied twice. The
    // recorded commands of an earlier run are never replayed, so "session" is left out.
    const std::string values = "?2, ?3, ?4, ?5, ?6, ?7";
    // All or nothing: a file kept for a later try must not have given some rows already.
    const auto kept = copyReadableRows(db, aside, {kTableUpload, kTablePending}, true, [&](const std::string& table) {
        return "INSERT INTO pending (" + std::string(cachesql::kColumnList) + ") SELECT " + values +
               " WHERE NOT EXISTS (SELECT 1 FROM " + table +
               " WHERE rowid = ?1 AND msg IS ?2 AND type IS ?3 AND timestamp IS ?4 AND processor IS ?5"
               " AND requesttype IS ?6 AND useragent IS ?7)";
    });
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

} // namespace quorvel
