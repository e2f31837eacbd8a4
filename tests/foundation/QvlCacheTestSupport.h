/*
 * Gives the ping-store tests a fixture and low-level file helpers. Before each test, CacheTest
 * makes a fresh recording logger and a reporter built on it, and it creates stores for one fixed
 * app id that differ only by instance id. RawDb opens a store's file on its own SQLite connection,
 * so a test can build, fill, read or tamper with the file before, during or after a store uses it.
 * createStoreFile and insertRaw lay files out in the store's own schema, and messages reduces the
 * rows a store returns to their message texts. The path helpers name the same files the store
 * writes, and that is what lets a test reach them directly.
 */
#pragma once
// Shared by the ping-store tests: a recording logger and error reporter, and raw SQLite
// access to the files the store writes.
#include "RecordingDoubles.h"
#include "TestSupport.h"
#include "foundation/QvlCache.h"
#include "foundation/QvlErrorReporter.h"
#include "foundation/QvlLogger.h"
#include "foundation/QvlUtil.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::cachetest {

/// The shared recording logger at level 5, with the ping-store tests' (level, text) order.
class RecordingLogger : public testing::RecordingLogger {
public:
    static std::shared_ptr<RecordingLogger> make() { return std::make_shared<RecordingLogger>(); }
    // The shared base is built with level 5. The tests check lines logged at levels 2, 3 and 5
    // through it.
    RecordingLogger() : testing::RecordingLogger(5) {}
    // has and hasPrefix only reorder the arguments to (level, text). They pass them on to the
    // base's contains and containsPrefix, which take the text first.
    bool has(unsigned level, const std::string& text) const { return contains(text, level); }
    bool hasPrefix(unsigned level, const std::string& prefix) const { return containsPrefix(prefix, level); }
};

class RecordingReporter : public testing::RecordingReporter {
public:
    // Wraps construction in a shared_ptr, the form in which the store's create takes the reporter;
    // the fixture hands in its own recording logger.
    static std::shared_ptr<RecordingReporter> make(const std::shared_ptr<QvlLogger>& logger) {
        return std::make_shared<RecordingReporter>(logger);
    }
    explicit RecordingReporter(const std::shared_ptr<QvlLogger>& logger) : testing::RecordingReporter(logger) {}
};

/// A raw connection to a store file, for looking at and tampering with it from the test.
class RawDb {
public:
    // With create false, the open fails on a missing file. ok() then reports false instead of an
    // empty database appearing, so a test can tell whether the store really wrote the file.
    explicit RawDb(const std::string& path, bool create = true) {
        const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
        rc_ = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    }
    // sqlite3_close_v2 also frees a handle left by a failed open and does nothing on a null
    // handle, so the destructor needs no check.
    ~RawDb() { sqlite3_close_v2(db_); }
    // Copies are refused because two copies would close the same handle twice.
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    // ok() tells only how the open went; each later statement reports through its own return code.
    bool ok() const { return rc_ == SQLITE_OK; }
    sqlite3* get() const { return db_; }
    // Returns SQLite's result code and copies any error text into lastError_ before freeing
    // SQLite's buffer. lastError_ keeps the last error text after a later call succeeds, so it
    // means something only right after a failing call.
    int exec(const std::string& sql) {
        char* error = nullptr;
        const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
        if (error) {
            lastError_ = error;
            sqlite3_free(error);
        }
        return rc;
    }
    const std::string& lastError() const { return lastError_; }
    // Gives the first column of the first row, or -1 when the statement does not prepare or yields
    // no row. Finalize is harmless on a statement left null by a failed prepare.
    int64_t integer(const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        int64_t value = -1;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
            value = sqlite3_column_int64(stmt, 0);
        sqlite3_finalize(stmt);
        return value;
    }
    /// First column of every row as text ("<NULL>" for NULL).
    std::vector<std::string> texts(const std::string& sql) {
        std::vector<std::string> out;
        sqlite3_stmt* stmt = nullptr;
        // A failed prepare gives one sentinel entry rather than an empty list. A comparison
        // against the expected rows then fails visibly instead of passing for an empty table.
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return {"<prepare failed>"};
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            const auto* t = sqlite3_column_text(stmt, 0);
            out.emplace_back(t ? reinterpret_cast<const char*>(t) : "<NULL>");
        }
        sqlite3_finalize(stmt);
        return out;
    }

private:
    sqlite3* db_ = nullptr;
    int rc_ = SQLITE_ERROR;
    std::string lastError_;
};

// The six columns in the store's order, with their declared types, shared by createStoreFile and
// by the schema-repair test's pending table.
inline const char* kSchema =
    "'msg' TEXT, 'type' INT, 'timestamp' BIGINT, 'processor' INT, 'requesttype' TEXT, 'useragent' TEXT";

/// Creates a file laid out as the store lays it out.
inline void createStoreFile(const std::string& path) {
    RawDb db(path);
    // An ASSERT in a void helper returns only from the helper, so the calling test goes on after a
    // failure here.
    ASSERT_TRUE(db.ok());
    for (const char* table : {"upload", "session", "pending"})
        ASSERT_EQ(SQLITE_OK, db.exec(std::string("CREATE TABLE ") + table + " (" + kSchema + ")"));
}

inline void insertRaw(RawDb& db, const std::string& table, const std::string& msg, int type, int64_t timestamp,
                      int processor = 0) {
    // The message is spliced into the SQL text as it is, so test messages must not contain a
    // single quote. requesttype is always GET and useragent is always empty, in kSchema's column
    // order.
    ASSERT_EQ(SQLITE_OK, db.exec("INSERT INTO " + table + " VALUES ('" + msg + "', " + std::to_string(type) + ", " +
                                 std::to_string(timestamp) + ", " + std::to_string(processor) + ", 'GET', '')"))
        << db.lastError();
}

inline std::vector<std::string> messages(const std::vector<Value>& rows) {
    std::vector<std::string> out;
    // A row without a message shows as "<missing>", so a missing key fails a comparison by content
    // instead of throwing.
    for (const Value& row : rows) out.push_back(row.value(QvlCache::kMsgKey, std::string("<missing>")));
    return out;
}

inline bool fileExists(const std::string& path) {
    std::error_code ec;
    // The error_code overload makes any failure to check count as absent rather than throw.
    return std::filesystem::exists(path, ec);
}

inline void writeFile(const std::string& path, const std::string& bytes) {
    // Binary and truncating, so afterwards the file holds exactly the given bytes, whatever it
    // held before.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

class CacheTest : public quorvel::testing::KestroTest {
protected:
    void SetUp() override {
        // Fresh doubles for each test keep recorded lines from leaking across tests. The reporter
        // is built on the same logger.
        logger_ = RecordingLogger::make();
        reporter_ = RecordingReporter::make(logger_);
    }

    std::shared_ptr<QvlCache> makeCache(const std::string& instance = "0") {
        // The result is null when the store cannot be made, and tests check for that. Each
        // instance id gets its own file in the same app directory, so cases in one test use
        // distinct ids to start from nothing.
        return QvlCache::create(reporter_, appId_, instance);
    }
    std::string appDir() const { return dataRoot_.library() + "/" + appId_; }
    std::string oldDir() const { return appDir() + "/old"; }
    // Builds QvlKestro-<instance>.sql inside the app directory; for example, instance "2" gives
    // QvlKestro-2.sql. A test compares this with the store's own databasePathForInstanceId.
    std::string dbPath(const std::string& instance = "0") const { return appDir() + "/QvlKestro-" + instance + ".sql"; }

    // One fixed app id for every store, so appDir stays the same throughout a test.
    const std::string appId_ = "PCE3FC5C4-DF08-4F0E-8FC4-AF4ADB6FA3B5";
    std::shared_ptr<RecordingLogger> logger_;
    std::shared_ptr<RecordingReporter> reporter_;
};

} // namespace quorvel::cachetest
