#pragma once
// SQLite helpers shared by the two halves of the ping store (QvlCache.cpp and
// QvlCacheMaintenance.cpp). Internal to the library.
#include "foundation/QvlUtil.h"

#include <sqlite3.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace quorvel::cachesql {

/// The six columns of every table, in schema order, with their declared types.
struct ColumnDefinition {
    const char* name;
    const char* type;
};
inline constexpr std::array<ColumnDefinition, 6> kColumns{{
    {"msg", "TEXT"},
    {"type", "INT"},
    {"timestamp", "BIGINT"},
    {"processor", "INT"},
    {"requesttype", "TEXT"},
    {"useragent", "TEXT"},
}};
/// The column list for INSERT ... SELECT: naming the columns keeps copies independent of
/// column order and of extra columns in an older file.
inline constexpr const char* kColumnList = "msg, type, timestamp, processor, requesttype, useragent";
/// A damaged store file set aside ("<store>.damaged") while its readable rows are copied into
/// a new one; a replacement cut short leaves it behind.
inline constexpr const char* kDamagedSuffix = ".damaged";

/// The store's own checkpoint runs once a commit leaves this many pages or more in the log.
/// Each checkpoint costs two flushes (the log, then the file) and cutting the log, and a
/// deleted ping writes about two pages, so at 32 pages an upload flushed about once every
/// six pings, and on a busy disk those flushes took most of its time. At 128 pages the
/// uploader measured as fast on a quiet disk and up to 1.8x faster on a busy one (measured
/// while every connection still read the whole log; the kept connection ended that). A power
/// loss can cost what the log holds beyond the last checkpoint.
inline constexpr int kCheckpointPages = 128;

/// Files SQLite may keep beside a database; they travel and vanish with it.
inline constexpr std::array<const char*, 3> kCompanionSuffixes{{"-journal", "-wal", "-shm"}};

/// Only these mean the file itself is damaged; anything else (busy, locked, no descriptors,
/// disk full, I/O) is transient and must not cost the stored rows.
inline bool isDamagedFileCode(int rc) {
    const int primary = rc & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

/// Seconds as a 64-bit whole number, truncated toward zero; NaN is 0, out of range saturates.
inline int64_t wholeSeconds(double seconds) { return QvlUtil::wholeSeconds(seconds); }

/// Finalises on every path out of a function.
class Statement {
public:
    Statement() = default;
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    int prepare(sqlite3* db, const std::string& sql) {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        return sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr);
    }
    sqlite3_stmt* get() const { return stmt_; }
    int step() { return sqlite3_step(stmt_); }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

/// The statement that makes a table of the store (the six columns) where it is missing.
std::string createTableSql(const std::string& table);
/// Opens a connection configured for the store (see QvlCache.cpp). When the file could not
/// be opened the connection is null; when it opened but its set-up failed the connection is
/// set and the caller closes it.
int openConnection(const std::string& path, bool create, sqlite3** db);
/// Deletes a database file and its companions (companions first, so that a stale journal
/// never meets a new file of the same name). True when the database file is gone.
bool removeDatabaseFiles(const std::string& path);
/// Moves a database file with its companions (a hot journal belongs to its file). On any
/// failure everything moved so far goes back.
bool moveDatabaseFiles(const std::string& from, const std::string& to);

} // namespace quorvel::cachesql
