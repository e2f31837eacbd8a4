// Deleting a delivered row. The store reuses the id of its newest row once that row is
// gone, so a deletion by id alone, retried later, could remove another, unsent ping. The
// row is deleted only where its id still holds the content it was sent with.
// Runs on the engine's cache queue, like every other store access.
#include "upload/QvlDataTransfer.h"

#include "foundation/QvlCache.h"
#include "foundation/QvlCacheSql.h"

#include <sqlite3.h>

namespace quorvel {

bool QvlDataTransfer::deleteRowGuarded(const SentRow& row) {
    auto cache = uploadCache();
    if (!cache) return false;
    const auto table = QvlCache::tableNameFromTableType(row.tableType);
    const auto id = QvlCache::rowIdFromText(row.rowId);
    if (!table || !id) {
        log(3, "SQL: Invalid row id:" + row.rowId);
        return false;
    }
    const auto path = QvlCache::databasePathForInstanceId(cache->instanceId(), cache->appId(), logger());
    if (!path) return false;

    sqlite3* db = nullptr;
    int rc = cachesql::openConnection(*path, false, &db);
    if (rc == SQLITE_OK) {
        // The columns are compared the way the store reads them into a row.
        const std::string sql = "DELETE FROM " + *table +
                                " WHERE ROWID = ? AND CAST(msg AS TEXT) IS ? AND IFNULL(CAST(type AS INTEGER), 0) = ?"
                                " AND IFNULL(CAST(timestamp AS INTEGER), 0) = ? AND IFNULL(CAST(processor AS INTEGER), 0) = ?";
        cachesql::Statement stmt;
        rc = stmt.prepare(db, sql);
        if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt.get(), 1, *id);
        if (rc == SQLITE_OK) {
            rc = sqlite3_bind_text64(stmt.get(), 2, row.msg.data(), row.msg.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        }
        if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt.get(), 3, row.type);
        if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt.get(), 4, row.timestamp);
        if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt.get(), 5, row.processor);
        if (rc == SQLITE_OK) rc = stmt.step() == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(db);
        if (rc != SQLITE_OK) {
            log(3, "SQL: Delete failed (err " + std::to_string(rc) + "). SQL = " + sql + ". " + sqlite3_errmsg(db));
        }
    } else {
        log(3, "SQL: Could not open database");
    }
    sqlite3_close_v2(db);
    if (rc != SQLITE_OK) {
        reportError(13, "Failed to delete row");
        cache->checkLowDiskSpaceAndSendNotificationIfNeeded();
        return false;
    }
    return true;
}

} // namespace quorvel
