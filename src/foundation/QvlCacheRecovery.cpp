// A damaged ping-store file, found at open or by any later statement, is set aside and
// replaced by a new file with the store's tables; the rows that can still be read are copied
// over with their ids (so that ids callers hold stay good), and the damaged file goes.
#include "foundation/QvlCache.h"

#include "foundation/QvlCacheSql.h"

#include <string>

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
    int64_t kept = 0;
    if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return 0;
    const std::string columns = std::string("rowid, ") + cachesql::kColumnList;
    for (unsigned tableType : {kTableUpload, kTableSession, kTablePending}) {
        const std::string table = *tableNameFromTableType(tableType);
        Statement insert;
        if (insert.prepare(db, "INSERT OR IGNORE INTO " + table + " (" + columns + ") VALUES (?, ?, ?, ?, ?, ?, ?)") !=
            SQLITE_OK)
            continue;
        // A scan stops at the first damaged page: read from both ends to keep the rows on
        // either side of it. Each scan has a connection of its own, since SQLite may refuse
        // every further read of a connection that met the damage.
        for (const char* direction : {"ASC", "DESC"}) {
            sqlite3* damaged = nullptr;
            if (cachesql::openConnection(damagedPath, false, &damaged) == SQLITE_OK) {
                Statement select;
                if (select.prepare(damaged, "SELECT " + columns + " FROM " + table + " ORDER BY rowid " + direction) ==
                    SQLITE_OK) {
                    while (select.step() == SQLITE_ROW) {
                        for (int column = 0; column < 7; ++column)
                            sqlite3_bind_value(insert.get(), column + 1, sqlite3_column_value(select.get(), column));
                        if (insert.step() == SQLITE_DONE) kept += sqlite3_changes(db);
                        sqlite3_reset(insert.get());
                    }
                }
            }
            sqlite3_close_v2(damaged);
        }
    }
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return 0;
    }
    return kept;
}

} // namespace quorvel
