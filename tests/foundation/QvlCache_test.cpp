// The ping store's file, schema, rows and queries, on real SQLite files in the temporary
// data root.
#include "QvlCacheTestSupport.h"

#include "DamagedFiles.h"

#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/PlatformSettings.h"

#include <atomic>
#include <cmath>
#include <set>

using namespace quorvel;
using namespace quorvel::cachetest;

namespace {

// Free-disk overrides are given in MiB. The tests below find that the store counts 2 MiB as low
// and 100 MiB as enough.
constexpr unsigned long long kMiB = 1024ull * 1024ull;

class QvlCacheTest : public CacheTest {
protected:
    // Something else where the file belongs: nothing can open or make the store there.
    void breakStore() {
        // The log and shared-memory side files go with the main file, and an empty directory takes
        // the file's place. Every open then fails until a test removes that directory with
        // std::filesystem::remove.
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(dbPath() + suffix);
        std::filesystem::create_directories(dbPath());
    }
    static bool insertPing(QvlCache& cache, const std::string& msg) {
        // Type 0, the upload table, arrival 1 and processor 0, with method GET and an empty user
        // agent; only the message varies.
        return cache.insertRecord(msg, 0, QvlCache::kTableUpload, 1, 0, std::string("GET"), std::string(""));
    }
};

std::vector<std::pair<std::string, std::string>> tableInfo(RawDb& db, const std::string& table) {
    std::vector<std::pair<std::string, std::string>> out;
    sqlite3_stmt* stmt = nullptr;
    // A failed prepare leaves stmt null, and stepping a null statement ends the loop at once, so a
    // missing table gives an empty list. Columns 1 and 2 of table_info are the column name and the
    // declared type.
    sqlite3_prepare_v2(db.get(), ("PRAGMA table_info(" + table + ")").c_str(), -1, &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)),
                         reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2)));
    }
    sqlite3_finalize(stmt);
    return out;
}

// Compared as an ordered list, so a swapped column order fails just as a wrong name or type does.
const std::vector<std::pair<std::string, std::string>> kExpectedColumns = {
    {"msg", "TEXT"},     {"type", "INT"},          {"timestamp", "BIGINT"},
    {"processor", "INT"}, {"requesttype", "TEXT"}, {"useragent", "TEXT"},
};

// --- file and creation --------------------------------------------------------------------

TEST_F(QvlCacheTest, CreationNeedsBothIds) {
    EXPECT_EQ(nullptr, QvlCache::create(reporter_, std::nullopt, "0"));
    EXPECT_EQ(nullptr, QvlCache::create(reporter_, appId_, std::nullopt));
    // A refused creation touches no disk, so not even the app directory is made.
    EXPECT_FALSE(fileExists(appDir()));
}

TEST_F(QvlCacheTest, DatabasePathIsPerAppIdAndInstance) {
    // Instance "3" yields the same path that the fixture builds for it.
    EXPECT_EQ(dbPath("3"), QvlCache::databasePathForInstanceId(std::string("3"), appId_, logger_));
    EXPECT_FALSE(QvlCache::databasePathForInstanceId(std::nullopt, appId_, logger_));
    EXPECT_FALSE(QvlCache::databasePathForInstanceId(std::string("3"), std::nullopt, logger_));
    // An app id that cannot name a directory has no database.
    EXPECT_FALSE(QvlCache::databasePathForInstanceId(std::string("3"), std::string("../x"), logger_));
}

TEST_F(QvlCacheTest, CreationMakesTheThreeTablesWithTheSchemaAndClosesTheFile) {
    auto cache = makeCache("2");
    ASSERT_NE(nullptr, cache);
    EXPECT_EQ("PCE3FC5C4-DF08-4F0E-8FC4-AF4ADB6FA3B5", cache->appId());
    EXPECT_EQ("2", cache->instanceId());
    ASSERT_TRUE(fileExists(dbPath("2")));
    EXPECT_TRUE(logger_->has(5, "SQL: Opened database successfully"));

    RawDb db(dbPath("2"), false);
    EXPECT_EQ((std::vector<std::string>{"pending", "session", "upload"}),
              db.texts("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"));
    // Each of the three tables must match the schema column for column.
    for (const char* table : {"upload", "session", "pending"}) EXPECT_EQ(kExpectedColumns, tableInfo(db, table)) << table;
    // The creating connection is closed and the kept one holds no transaction: another
    // connection writes at once.
    sqlite3_busy_timeout(db.get(), 0);
    // With a busy timeout of 0, any lock still held by the store makes this fail at once with
    // SQLITE_BUSY instead of waiting. Success therefore shows that nothing is held.
    EXPECT_EQ(SQLITE_OK, db.exec("BEGIN EXCLUSIVE; COMMIT;")) << db.lastError();
}

TEST_F(QvlCacheTest, TheListedTablesAreIndexedByTimeAlsoInAFileWrittenWithoutTheIndex) {
    // Opens a fresh connection on each call, so it sees the file as it is at that moment.
    const auto indexes = [this] {
        RawDb db(dbPath("2"), false);
        return db.texts("SELECT name FROM sqlite_master WHERE type = 'index' ORDER BY name");
    };
    const std::vector<std::string> expected{"pending_by_time", "session_by_time", "upload_by_time"};
    {
        auto cache = makeCache("2");
        ASSERT_NE(nullptr, cache);
        // A new store's file already carries one time index per table.
        EXPECT_EQ(expected, indexes());
    }
    {
        // A file from before the index: rows stored with equal and falling times.
        RawDb db(dbPath("2"), false);
        // Dropping all three indexes gives a file that the store must index again when it opens
        // it.
        ASSERT_EQ(SQLITE_OK, db.exec("DROP INDEX upload_by_time; DROP INDEX session_by_time; DROP INDEX pending_by_time;"));
        // Inserted as c, a, b, d, so row ids run in that order while the times are 30, 10, 10 and
        // 40.
        for (const auto& [msg, time] : std::vector<std::pair<std::string, int>>{{"c", 30}, {"a", 10}, {"b", 10}, {"d", 40}})
            insertRaw(db, "upload", msg, 0, time);
    }
    auto cache = makeCache("2");
    ASSERT_NE(nullptr, cache);
    // Sorted by time with ties kept in row-id order, the first three are a (10), b (10) and c
    // (30); d, at 40, is past the limit.
    const auto rows = cache->getRowsSortedByTimeFromTableWithLimit(QvlCache::kTableUpload, 3);
    ASSERT_TRUE(rows);
    std::vector<std::string> order;
    for (const auto& row : *rows) order.push_back(row[QvlCache::kMsgKey].get<std::string>());
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), order);
    // The reopening store has made the missing indexes again.
    EXPECT_EQ(expected, indexes());
}

TEST_F(QvlCacheTest, TableNamesComeFromTheFixedMap) {
    EXPECT_EQ("upload", QvlCache::tableNameFromTableType(0));
    EXPECT_EQ("session", QvlCache::tableNameFromTableType(1));
    EXPECT_EQ("pending", QvlCache::tableNameFromTableType(2));
    // Type 3 maps to "dummy"; 4 is past the map and yields nothing.
    EXPECT_EQ("dummy", QvlCache::tableNameFromTableType(3));
    EXPECT_FALSE(QvlCache::tableNameFromTableType(4));
}

TEST_F(QvlCacheTest, TeardownLogs) {
    auto cache = makeCache();
    ASSERT_NE(nullptr, cache);
    cache.reset();
    // Dropping the last reference destroys the store, which logs on the way out.
    EXPECT_TRUE(logger_->has(5, "SQL: Exiting QvlCache"));
}

// --- schema repair ------------------------------------------------------------------------

struct SchemaCase {
    // name feeds SCOPED_TRACE; uploadColumns is the column list the faulty upload table is
    // declared with.
    const char* name;
    const char* uploadColumns;
};

TEST_F(QvlCacheTest, AnUploadTableWithAWrongSchemaIsRecreatedAndTheOtherTablesKeepTheirRows) {
    const SchemaCase cases[] = {
        {"seventh column", "msg TEXT, type INT, timestamp BIGINT, processor INT, requesttype TEXT, useragent TEXT, extra TEXT"},
        {"wrong type", "msg TEXT, type INT, timestamp TEXT, processor INT, requesttype TEXT, useragent TEXT"},
        {"missing column", "msg TEXT, type INT, timestamp BIGINT, processor INT, requesttype TEXT"},
        {"wrong name", "message TEXT, type INT, timestamp BIGINT, processor INT, requesttype TEXT, useragent TEXT"},
        {"columns swapped", "type INT, msg TEXT, timestamp BIGINT, processor INT, requesttype TEXT, useragent TEXT"},
    };
    // Each case takes its own instance id, so files from earlier cases never meet the next one.
    int n = 0;
    for (const SchemaCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string instance = std::to_string(n++);
        // The directory is made by hand because the file is written before any store exists.
        std::filesystem::create_directories(appDir());
        {
            RawDb db(dbPath(instance));
            ASSERT_TRUE(db.ok());
            ASSERT_EQ(SQLITE_OK, db.exec(std::string("CREATE TABLE upload (") + c.uploadColumns + ")"));
            // A row in the bad table: a count of 0 after opening shows the table was dropped and
            // made anew, not altered.
            ASSERT_EQ(SQLITE_OK, db.exec("INSERT INTO upload (type) VALUES (0)"));
            // pending gets the right schema and a row, and session is left out: one table is
            // wrong, one is missing and one is sound.
            ASSERT_EQ(SQLITE_OK, db.exec(std::string("CREATE TABLE pending (") + kSchema + ")"));
            insertRaw(db, "pending", "kept", 0, 100);
        }
        // Cleared so that only the lines from this case's opening are checked.
        logger_->clear();
        auto cache = makeCache(instance);
        ASSERT_NE(nullptr, cache);
        EXPECT_TRUE(logger_->has(3, "SQL: Table upload does not exist or invalid"));
        EXPECT_TRUE(logger_->has(3, "SQL: Table session does not exist or invalid"));   // missing
        // A sound table is left alone and keeps its row.
        EXPECT_FALSE(logger_->has(3, "SQL: Table pending does not exist or invalid"));

        RawDb db(dbPath(instance), false);
        EXPECT_EQ(kExpectedColumns, tableInfo(db, "upload"));
        EXPECT_EQ(kExpectedColumns, tableInfo(db, "session"));
        EXPECT_EQ(0, db.integer("SELECT count(*) FROM upload"));
        EXPECT_EQ((std::vector<std::string>{"kept"}), db.texts("SELECT msg FROM pending"));
    }
}

// --- damaged and busy files ---------------------------------------------------------------

TEST_F(QvlCacheTest, ADamagedFileIsDeletedAndCreatedAnew) {
    struct Case {
        const char* name;
        // Damages the file at the given path before any store opens it.
        std::function<void(const std::string&)> damage;
    };
    const Case cases[] = {
        {"not a database", [](const std::string& path) { writeFile(path, std::string(8192, 'x')); }},
        {"damaged schema page",
         [](const std::string& path) {
             createStoreFile(path);
             {
                 RawDb db(path, false);
                 // "lost" is the row the recreated file must not hold.
                 insertRaw(db, "upload", "lost", 0, 1);
             }
             // Keep the 100-byte header, scribble over the rest of page 1 (the schema).
             std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
             file.seekp(100);
             const std::string junk(3000, '\xA5');
             file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string instance = std::to_string(n++);
        std::filesystem::create_directories(appDir());
        c.damage(dbPath(instance));
        logger_->clear();
        auto cache = makeCache(instance);
        ASSERT_NE(nullptr, cache);
        // The store notices the damage while opening, then deletes the file and makes it again.
        EXPECT_TRUE(logger_->hasPrefix(3, "SQL: Database file is damaged"));
        RawDb db(dbPath(instance), false);
        EXPECT_EQ(kExpectedColumns, tableInfo(db, "upload"));
        // The fresh file starts empty, so "lost" did not survive.
        EXPECT_EQ(0, db.integer("SELECT count(*) FROM upload"));
        EXPECT_TRUE(cache->insertRecord(std::string("new"), 0, QvlCache::kTableUpload, 1, 0, std::string("GET"), std::string("")));
        // The recreated file takes writes, and the row is counted.
        EXPECT_EQ(1u, cache->getRowCountOfTable(QvlCache::kTableUpload));
    }
}

TEST_F(QvlCacheTest, AFileDamagedWhileTheStoreLivesIsCreatedAnewAtTheNextOperation) {
    auto cache = makeCache();
    ASSERT_NE(nullptr, cache);
    ASSERT_TRUE(cache->insertRecord(std::string("before"), 0, QvlCache::kTableUpload, 1, 0, std::string("GET"), std::string("")));
    quorvel::testing::checkpointIntoFile(dbPath());
    // The same 'x' bytes as in the opening-time case, now under a store that is already open.
    writeFile(dbPath(), std::string(8192, 'x'));
    // The insert itself meets the damage, replaces the file and still stores its row. Only "after"
    // remains, because "before" went with the damaged file.
    EXPECT_TRUE(cache->insertRecord(std::string("after"), 0, QvlCache::kTableUpload, 2, 0, std::string("GET"), std::string("")));
    auto rows = cache->getRowsSortedByTimeFromTableWithLimit(QvlCache::kTableUpload, 0);
    ASSERT_TRUE(rows);
    EXPECT_EQ((std::vector<std::string>{"after"}), messages(*rows));
}

TEST_F(QvlCacheTest, InteriorDamageFoundByAnyStatementReplacesTheFileKeepingTheReadableRows) {
    // The header stays valid: the store opens the file and inserts succeed, but every
    // statement that reads the damaged page fails. Whichever statement meets the damage, the
    // file is set aside and made anew with the rows that can still be read, under their ids.
    struct Case {
        const char* name;
        std::function<void(QvlCache&)> meetTheDamage;
        // A count is answered from the time index when there is one, which never reads the
        // damaged row page: without the index the count reads the table itself.
        bool withoutTimeIndex = false;
    };
    const Case cases[] = {
        {"select", [](QvlCache& c) { c.getRowsSortedByTimeFromTableWithLimit(QvlCache::kTableUpload, 0); }},
        {"count", [](QvlCache& c) { c.getRowCountOfTable(QvlCache::kTableUpload); }, true},
        {"collect", [](QvlCache& c) { c.collectPendingPingsWithLimit(0); }},
    };
    // 400 rows of about 160 bytes spread the table over many pages, so damaging one page loses
    // only the rows on it.
    constexpr int kRows = 400;
    // Zero-padded to four digits; for example, 7 gives "ping-0007-" followed by 150 'p'.
    // "ping-0200" then names exactly one row, and text order matches number order.
    const auto name = [](int i) {
        std::string n = std::to_string(i);
        return "ping-" + std::string(4 - n.size(), '0') + n + "-" + std::string(150, 'p');
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string instance = std::to_string(n++);
        // The store makes the file and its indexes before the rows arrive.
        auto cache = makeCache(instance);
        ASSERT_NE(nullptr, cache);
        {
            RawDb db(dbPath(instance), false);
            // One transaction writes all the rows together, so the store never sees a partial
            // table.
            ASSERT_EQ(SQLITE_OK, db.exec("BEGIN"));
            for (int i = 0; i < kRows; ++i) insertRaw(db, "upload", name(i), 0, 1000 + i);
            // A session row of type 5 and processor 5, which must still be there in the new file.
            insertRaw(db, "session", "recorded", 5, 1, 5);
            if (c.withoutTimeIndex) {
                ASSERT_EQ(SQLITE_OK, db.exec("DROP INDEX upload_by_time"));
            }
            ASSERT_EQ(SQLITE_OK, db.exec("COMMIT"));
        }
        const auto before = cache->getRowsSortedByTimeFromTableWithLimit(QvlCache::kTableUpload, 0);
        ASSERT_TRUE(before);
        // The id of the last row, ping-0399, which must still name that row after the file is
        // replaced.
        const std::string lastId = before->back()[QvlCache::kRowIdKey];

        ASSERT_GT(quorvel::testing::damageDatabasePageHolding(dbPath(instance), "ping-0200"), 1);
        // Cleared so the checks below see only what the damage sets off.
        reporter_->clear();
        logger_->clear();
        // At time 5000, later than every other row (1000 to 1399), so it sorts last in the new
        // file.
        EXPECT_TRUE(cache->insertRecord(std::string("after damage"), 0, QvlCache::kTableUpload, 5000, 0, std::string("GET"), std::string("")));

        // Runs this case's operation, which reads the damaged page.
        c.meetTheDamage(*cache);
        EXPECT_TRUE(reporter_->has(13, "Database file is damaged"));
        // err 11 is SQLite's SQLITE_CORRUPT.
        EXPECT_TRUE(logger_->hasPrefix(3, "SQL: Database file is damaged (err 11), created anew with "));

        // The new file is sound and holds everything that could be read.
        {
            RawDb db(dbPath(instance), false);
            EXPECT_EQ((std::vector<std::string>{"ok"}), db.texts("PRAGMA integrity_check"));
            EXPECT_EQ(1, db.integer("SELECT count(*) FROM session"));
        }
        // The set-aside copy is gone once its rows are in the new file.
        EXPECT_FALSE(fileExists(dbPath(instance) + ".damaged"));
        // For collect the rows are read back from pending; the other cases read upload.
        const unsigned table = std::string(c.name) == "collect" ? QvlCache::kTablePending : QvlCache::kTableUpload;
        if (table == QvlCache::kTablePending) {
            // The collect itself ran once more on the new file.
            EXPECT_EQ(0u, cache->getRowCountOfTable(QvlCache::kTableUpload));
        }
        auto rows = cache->getRowsSortedByTimeFromTableWithLimit(table, 0);
        ASSERT_TRUE(rows);
        const auto kept = messages(*rows);
        // 401 rows were stored, and the bounds allow between 2 and 40 of them to be lost with the
        // damaged page; 385 kept, for example, passes both.
        EXPECT_GT(kept.size(), static_cast<size_t>(kRows - 40));
        EXPECT_LT(kept.size(), static_cast<size_t>(kRows));
        EXPECT_EQ(name(0), kept.front());
        EXPECT_EQ("after damage", kept.back());
        // ping-0200 sat on the damaged page and is gone.
        EXPECT_EQ(kept.end(), std::find(kept.begin(), kept.end(), name(200)));
        if (table == QvlCache::kTableUpload) {
            // Ids callers hold still name their rows.
            EXPECT_EQ(lastId, (*rows)[rows->size() - 2][QvlCache::kRowIdKey]);
            EXPECT_TRUE(cache->deleteRowOfTable(QvlCache::kTableUpload, lastId));
        }
        // New pings flow again.
        EXPECT_TRUE(cache->insertRecord(std::string("later"), 0, QvlCache::kTableUpload, 6000, 0, std::string("GET"), std::string("")));
        // "later", at 6000, sorts after every kept row.
        auto upload = cache->getRowsSortedByTimeFromTableWithLimit(QvlCache::kTableUpload, 0);
        ASSERT_TRUE(upload);
        EXPECT_EQ("later", messages(*upload).back());
    }
}

TEST_F(QvlCacheTest, ADamagedFileLeftSetAsideByACrashIsSalvagedIntoPendingAtTheNextStart) {
    // A process that died while replacing a damaged store left the damaged file set aside.
    struct Case {
        const char* name;
        bool copiedBeforeTheCrash;   // the new file already holds the rows, under their ids
        // Also damages a page of the set-aside file, so only part of its rows can be read.
        bool interiorDamage;
    };
    const Case cases[] = {
        {"died before the copy", false, false},
        {"died after the copy", true, false},
        {"a damaged page", false, true},
    };
    const auto name = [](int i) {
        std::string n = std::to_string(i);
        return "ping-" + std::string(4 - n.size(), '0') + n + "-" + std::string(150, 'p');
    };
    // Writes a file in the store's layout: uploadRows upload pings at times from 1000 upward, five
    // pending pings at 900 to 904, and one session row. The pending times are the earliest, so
    // "waiting-0" leads once everything is in pending.
    const auto fill = [&](const std::string& path, int uploadRows) {
        createStoreFile(path);
        RawDb db(path, false);
        ASSERT_EQ(SQLITE_OK, db.exec("BEGIN"));
        for (int i = 0; i < uploadRows; ++i) insertRaw(db, "upload", name(i), 0, 1000 + i);
        for (int i = 0; i < 5; ++i) insertRaw(db, "pending", "waiting-" + std::to_string(i), 0, 900 + i);
        insertRaw(db, "session", "recorded", 5, 1, 5);
        ASSERT_EQ(SQLITE_OK, db.exec("COMMIT"));
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string instance = std::to_string(n++);
        const std::string aside = dbPath(instance) + ".damaged";
        // Interior damage needs enough rows to fill many pages; 30 rows serve the other cases.
        const int uploadRows = c.interiorDamage ? 400 : 30;
        std::filesystem::create_directories(appDir());
        // The damaged file exists only under the set-aside name.
        fill(aside, uploadRows);
        if (c.interiorDamage) {
            ASSERT_GT(quorvel::testing::damageDatabasePageHolding(aside, "ping-0200"), 1);
        }
        // The new file already holds the same rows under the same ids, as if the copy had
        // finished.
        if (c.copiedBeforeTheCrash) fill(dbPath(instance), uploadRows);
        reporter_->clear();
        logger_->clear();

        auto cache = makeCache(instance);
        ASSERT_NE(nullptr, cache);
        // The set-aside file is gone after opening.
        EXPECT_FALSE(fileExists(aside));
        EXPECT_TRUE(logger_->hasPrefix(3, "SQL: Damaged database file left by an earlier run salvaged with "));
        EXPECT_TRUE(reporter_->has(13, "Database file is damaged"));
        // Every readable ping is stored once; recorded commands of the earlier run are not kept.
        cache->collectPendingPingsWithLimit(0);
        auto rows = cache->getRowsSortedByTimeFromTableWithLimit(QvlCache::kTablePending, 0);
        ASSERT_TRUE(rows);
        const auto kept = messages(*rows);
        std::set<std::string> unique(kept.begin(), kept.end());
        // No ping appears twice, even when both files held it.
        EXPECT_EQ(unique.size(), kept.size());
        EXPECT_EQ("waiting-0", kept.front());
        if (c.interiorDamage) {
            EXPECT_GT(kept.size(), static_cast<size_t>(uploadRows - 40));
            // Between 361 and 404 rows: the 405 written, less those on the damaged page.
            EXPECT_LT(kept.size(), static_cast<size_t>(uploadRows + 5));
            EXPECT_EQ(0u, unique.count(name(200)));
            // ping-0399, the last upload row, is still readable.
            EXPECT_EQ(1u, unique.count(name(uploadRows - 1)));
        } else {
            // All 30 upload pings and 5 pending pings, 35 rows, each once.
            EXPECT_EQ(static_cast<size_t>(uploadRows + 5), kept.size());
        }
        RawDb db(dbPath(instance), false);
        // The salvage copies no session row, so one is present only when the new file already had
        // it.
        EXPECT_EQ(c.copiedBeforeTheCrash ? 1 : 0, db.integer("SELECT count(*) FROM session"));
    }
}

TEST_F(QvlCacheTest, ASalvageKnowsRowsThatTheStoreMovedSinceByTheirContent) {
    // The replacement copied the rows into the new file before the process died; the store
    // then moved half of them to "pending" (new row ids), and one was merged from elsewhere
    // with the same content. Each ping of the set-aside file must be stored exactly once.
    constexpr int kRows = 30;
    // Distinct URLs, so each ping is known by its content alone.
    const auto ping = [](int i) { return "https://c.example.test/p?aid=aside-" + std::to_string(i); };
    std::filesystem::create_directories(appDir());
    const std::string aside = dbPath() + ".damaged";
    createStoreFile(aside);
    {
        RawDb db(aside, false);
        ASSERT_EQ(SQLITE_OK, db.exec("BEGIN"));
        for (int i = 0; i < kRows; ++i) insertRaw(db, "upload", ping(i), 0, 1000 + i);
        // Two equal pings: both are kept, unless the store holds both.
        insertRaw(db, "pending", "https://c.example.test/p?aid=twice", 0, 999);
        insertRaw(db, "pending", "https://c.example.test/p?aid=twice", 0, 999);
        ASSERT_EQ(SQLITE_OK, db.exec("COMMIT"));
    }
    createStoreFile(dbPath());
    {
        RawDb db(dbPath(), false);
        ASSERT_EQ(SQLITE_OK, db.exec("BEGIN"));
        // Odd i goes to upload and even i to pending, 15 each. Times and texts match the set-aside
        // file.
        for (int i = 0; i < kRows; ++i) insertRaw(db, i % 2 ? "upload" : "pending", ping(i), 0, 1000 + i);
        insertRaw(db, "pending", "https://c.example.test/p?aid=twice", 0, 999);   // one of the two
        ASSERT_EQ(SQLITE_OK, db.exec("COMMIT"));
    }

    auto cache = makeCache();
    ASSERT_NE(nullptr, cache);
    EXPECT_FALSE(fileExists(aside));
    // Every set-aside ping and one of the two "twice" rows are already present by content. Exactly
    // one row, the second "twice", is salvaged.
    EXPECT_TRUE(logger_->has(3, "SQL: Damaged database file left by an earlier run salvaged with 1 readable rows"));
    cache->collectPendingPingsWithLimit(0);
    auto rows = cache->getRowsSortedByTimeFromTableWithLimit(QvlCache::kTablePending, 0);
    ASSERT_TRUE(rows);
    std::multiset<std::string> kept;
    for (const std::string& msg : messages(*rows)) kept.insert(msg);
    // 30 distinct pings plus the two "twice" rows give 32.
    EXPECT_EQ(static_cast<size_t>(kRows + 2), kept.size());
    for (int i = 0; i < kRows; ++i) EXPECT_EQ(1u, kept.count(ping(i))) << i;
    EXPECT_EQ(2u, kept.count("https://c.example.test/p?aid=twice"));
}

TEST_F(QvlCacheTest, ALockedFileIsNotDeletedAndKeepsItsRows) {
    auto cache = makeCache();
    ASSERT_NE(nullptr, cache);
    // Three pings at times 10 to 12 with processor 1, which must be found unchanged after both
    // locks.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(cache->insertRecord("ping" + std::to_string(i), 0, QvlCache::kTableUpload, 10 + i, 1, std::string("GET"), std::string("")));

    {
        // Another connection writing: the live store's write fails without touching the
        // file, and its reads go on (the store's kept connection holds no lock of its own).
        RawDb writer(dbPath(), false);
        // A busy timeout of 0 makes this connection fail at once if the store holds a lock.
        sqlite3_busy_timeout(writer.get(), 0);
        // BEGIN IMMEDIATE takes the write lock while still letting readers in.
        ASSERT_EQ(SQLITE_OK, writer.exec("BEGIN IMMEDIATE")) << writer.lastError();
        logger_->clear();
        // The store's insert meets the write lock and fails.
        EXPECT_FALSE(cache->insertRecord(std::string("while locked"), 0, QvlCache::kTableUpload, 20, 1, std::string("GET"), std::string("")));
        // A busy file is not taken for a damaged one.
        EXPECT_FALSE(logger_->hasPrefix(3, "SQL: Database file is damaged"));
        auto rows = cache->getRowsSortedByTimeFromTableWithLimit(QvlCache::kTableUpload, 0);
        ASSERT_TRUE(rows);
        EXPECT_EQ((std::vector<std::string>{"ping0", "ping1", "ping2"}), messages(*rows));
        EXPECT_TRUE(fileExists(dbPath()));
        ASSERT_EQ(SQLITE_OK, writer.exec("COMMIT"));
    }

    // The store's connection closes first, so the holder is alone on the file.
    cache.reset();
    {
        RawDb holder(dbPath(), false);
        // Exclusive locking mode: with a write-ahead log, a plain exclusive transaction
        // would still let readers in.
        ASSERT_EQ(SQLITE_OK, holder.exec("PRAGMA locking_mode=EXCLUSIVE")) << holder.lastError();
        ASSERT_EQ(SQLITE_OK, holder.exec("BEGIN EXCLUSIVE")) << holder.lastError();

        // A new store on the locked file fails, and the file is left alone.
        logger_->clear();
        // No store can be made while the file is held exclusively.
        EXPECT_EQ(nullptr, makeCache());
        EXPECT_TRUE(reporter_->has(13, "Could not open database"));
        EXPECT_FALSE(logger_->hasPrefix(3, "SQL: Database file is damaged"));
        EXPECT_TRUE(fileExists(dbPath()));
        // In exclusive locking mode COMMIT keeps the lock. It ends only when the holder closes at
        // the end of the block, before the next store opens.
        ASSERT_EQ(SQLITE_OK, holder.exec("COMMIT"));
    }

    auto again = makeCache();
    ASSERT_NE(nullptr, again);
    auto rows = again->getRowsSortedByTimeFromTableWithLimit(QvlCache::kTableUpload, 0);
    ASSERT_TRUE(rows);
    // The three rows outlived both locks.
    EXPECT_EQ((std::vector<std::string>{"ping0", "ping1", "ping2"}), messages(*rows));
}

TEST_F(QvlCacheTest, AMissingFileIsCreatedAgainAtTheNextOperation) {
    auto cache = makeCache();
    ASSERT_NE(nullptr, cache);
    // Removed while the store keeps its connection open.
    ASSERT_TRUE(std::filesystem::remove(dbPath()));
    // The next insert finds the file gone, makes it again and stores the row, which is then
    // counted.
    EXPECT_TRUE(cache->insertRecord(std::string("after"), 0, QvlCache::kTableUpload, 5, 1, std::string("GET"), std::string("")));
    EXPECT_EQ(1u, cache->getRowCountOfTable(QvlCache::kTableUpload));
}

/// The files under `directory` this process holds open, as the system names them (a deleted
/// file's name ends in " (deleted)").
std::vector<std::string> openFilesUnder(const std::string& directory) {
    std::vector<std::string> names;
    std::error_code ec;
    // Each entry of /proc/self/fd is a link to an open file, so this works only on Linux. With the
    // error_code overload, an unreadable directory gives an empty list.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code linkError;
        const std::string target = std::filesystem::read_symlink(entry.path(), linkError).string();
        // The trailing slash keeps a sibling directory with the same name prefix from matching.
        if (!linkError && target.starts_with(directory + "/")) names.push_back(target);
    }
    return names;
}

bool anyDeleted(const std::vector<std::string>& names) {
    return std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.ends_with(" (deleted)"); });
}

TEST_F(QvlCacheTest, TheKeptConnectionFollowsTheStoresFileAndEndsWithTheStore) {
    // The store keeps its file open between operations; a file that stops being the store's
    // is let go at the next operation, never kept in use: one removed with its directory (the
    // store cannot write until the directory is back), one replaced when found damaged.
    struct Case {
        const char* name;
        std::function<void(const std::string& directory, const std::string& file)> takeTheFileAway;
        // Whether the insert after the file is taken away should succeed.
        bool storedAfter;
    };
    const Case cases[] = {
        {"data directory removed",
         [](const std::string& directory, const std::string&) { std::filesystem::remove_all(directory); }, false},
        {"file damaged",
         [](const std::string&, const std::string& file) {
             quorvel::testing::checkpointIntoFile(file);
             writeFile(file, std::string(8192, 'x'));
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto cache = makeCache();
        ASSERT_NE(nullptr, cache);
        ASSERT_TRUE(cache->insertRecord(std::string("before"), 0, QvlCache::kTableUpload, 1, 0, std::string("GET"), std::string("")));
        // After a write, the store's file is among this process's open files, because the
        // connection is kept.
        const auto kept = openFilesUnder(appDir());
        EXPECT_NE(kept.end(), std::find(kept.begin(), kept.end(), dbPath()));

        c.takeTheFileAway(appDir(), dbPath());
        // With the directory gone the insert fails; with a damaged file, the store makes a new one
        // and succeeds.
        EXPECT_EQ(c.storedAfter, cache->insertRecord(std::string("after"), 0, QvlCache::kTableUpload, 2, 0, std::string("GET"), std::string("")));
        const auto open = openFilesUnder(appDir());
        // No descriptor still points at a file that has been removed or replaced.
        EXPECT_FALSE(anyDeleted(open)) << ::testing::PrintToString(open);
        if (c.storedAfter) {
            // The new file is the one held open now.
            EXPECT_NE(open.end(), std::find(open.begin(), open.end(), dbPath()));
            auto rows = cache->getRowsSortedByTimeFromTableWithLimit(QvlCache::kTableUpload, 0);
            ASSERT_TRUE(rows);
            EXPECT_EQ((std::vector<std::string>{"after"}), messages(*rows));
        }

        cache.reset();
        // Destroying the store closes every file it held under the directory.
        EXPECT_EQ(std::vector<std::string>{}, openFilesUnder(appDir()));
        // Removed so the next case starts from an empty data root.
        std::filesystem::remove_all(appDir());
    }
}

// --- rows ---------------------------------------------------------------------------------

TEST_F(QvlCacheTest, InsertedRowsComeBackAsTextDictionaries) {
    auto cache = makeCache();
    ASSERT_NE(nullptr, cache);
    // Quotes and percent signs in the message and user agent are stored and read back unchanged.
    // Arrival 1700000123.9 is stored as 1700000123.
    ASSERT_TRUE(cache->insertRecord(std::string("https://c.example/p?st=DEFAULTSENDTIME&x='1'"), 14, QvlCache::kTableUpload,
                                    1700000123.9, 101, std::string("POST"), std::string("%%%abc%%%")));
    // No method or user agent is given.
    ASSERT_TRUE(cache->insertRecord(std::string("probe"), 10, QvlCache::kTableUpload, 1700000124, 0, std::nullopt,
                                    std::nullopt));
    // The log shows only the whole seconds of the arrival time.
    EXPECT_TRUE(logger_->has(5, "SQL: Insert step OK. Pid:101, table:upload, type:14, arrivalTime:1700000123"));

    auto rows = cache->getRowsSortedByTimeFromTableWithLimit(QvlCache::kTableUpload, 0);
    ASSERT_TRUE(rows);
    ASSERT_EQ(2u, rows->size());
    RawDb db(dbPath(), false);
    // The smaller row id belongs to the first insert, which also comes first in time.
    const std::string firstId = std::to_string(db.integer("SELECT min(rowid) FROM upload"));
    // Every column comes back as text, with the row id under "<RowId>".
    EXPECT_EQ((Value{{"msg", "https://c.example/p?st=DEFAULTSENDTIME&x='1'"},
                     {"type", "14"},
                     {"timestamp", "1700000123"},
                     {"processor", "101"},
                     {"requesttype", "POST"},
                     {"useragent", "%%%abc%%%"},
                     {"<RowId>", firstId}}),
              (*rows)[0]);
    // A missing method and user agent are stored as NULL and read as empty text.
    EXPECT_EQ((std::vector<std::string>{"<NULL>"}), db.texts("SELECT requesttype FROM upload WHERE msg = 'probe'"));
    EXPECT_EQ("", (*rows)[1]["requesttype"]);
    EXPECT_EQ("", (*rows)[1]["useragent"]);
    EXPECT_TRUE(logger_->has(5, "SQL: Timestamp from DB: 1700000123"));
}

TEST_F(QvlCacheTest, NullColumnsReadAsEmptyText) {
    auto cache = makeCache();
    ASSERT_NE(nullptr, cache);
    {
        // Written on a raw connection, since the store refuses an empty message.
        RawDb db(dbPath(), false);
        ASSERT_EQ(SQLITE_OK, db.exec("INSERT INTO session VALUES (NULL, NULL, NULL, NULL, NULL, NULL)"));
    }
    auto rows = cache->getRowsSortedByTimeFromTableWithLimit(QvlCache::kTableSession, 0);
    ASSERT_TRUE(rows);
    ASSERT_EQ(1u, rows->size());
    const Value& row = (*rows)[0];
    EXPECT_EQ("", row["msg"]);
    // NULL in a numeric column reads as "0"; in a text column it reads as "".
    EXPECT_EQ("0", row["type"]);
    EXPECT_EQ("0", row["timestamp"]);
    EXPECT_EQ("", row["requesttype"]);
    EXPECT_EQ("", row["useragent"]);
}

TEST_F(QvlCacheTest, ArrivalTimesAreTruncatedToWholeSecondsIn64Bits) {
    auto cache = makeCache();
    ASSERT_NE(nullptr, cache);
    // Worked cases: 41.9 truncates to 41 rather than rounding, 4102444800 needs more than 32 bits,
    // NaN becomes 0, and 1e300 clamps to the largest signed 64-bit value.
    const struct {
        double arrival;
        const char* stored;
    } cases[] = {
        {41.9, "41"},
        {4102444800.75, "4102444800"},   // beyond 2038
        {std::nan(""), "0"},
        {1e300, "9223372036854775807"},
    };
    for (const auto& c : cases) {
        // The table is emptied for each case, so the single row read back belongs to this case.
        ASSERT_TRUE(cache->deleteRowsOfTable(QvlCache::kTableUpload));
        ASSERT_TRUE(cache->insertRecord(std::string("m"), 0, QvlCache::kTableUpload, c.arrival, 0, std::string("GET"), std::string("")));
        auto rows = cache->getRowsSortedByTimeFromTableWithLimit(QvlCache::kTableUpload, 0);
        ASSERT_TRUE(rows);
        ASSERT_EQ(1u, rows->size());
        EXPECT_EQ(c.stored, (*rows)[0]["timestamp"]) << c.arrival;
    }
}

TEST_F(QvlCacheTest, InsertRefusesAnEmptyMessageAndAnUnknownTable) {
    auto cache = makeCache();
    ASSERT_NE(nullptr, cache);
    // An empty message and a missing one are both refused.
    EXPECT_FALSE(cache->insertRecord(std::string(""), 0, QvlCache::kTableUpload, 1, 0, std::string("GET"), std::string("")));
    EXPECT_FALSE(cache->insertRecord(std::nullopt, 0, QvlCache::kTableUpload, 1, 0, std::string("GET"), std::string("")));
    // 4 is past the table map, and the log names the bad type.
    EXPECT_FALSE(cache->insertRecord(std::string("m"), 0, 4, 1, 0, std::string("GET"), std::string("")));
    EXPECT_TRUE(logger_->has(3, "SQL: Invalid log type:4"));
    EXPECT_EQ(0u, cache->getRowCountOfTable(QvlCache::kTableUpload));
}

TEST_F(QvlCacheTest, AFailedInsertIsReportedAndAnswersNo) {
    auto cache = makeCache();
    ASSERT_NE(nullptr, cache);
    {
        RawDb db(dbPath(), false);
        // RAISE(ABORT) in the trigger makes every insert into upload fail with SQLITE_CONSTRAINT,
        // code 19, which the log line expects.
        ASSERT_EQ(SQLITE_OK, db.exec("CREATE TRIGGER refuse BEFORE INSERT ON upload BEGIN SELECT RAISE(ABORT, 'no'); END"));
    }
    EXPECT_FALSE(cache->insertRecord(std::string("m"), 0, QvlCache::kTableUpload, 1, 0, std::string("GET"), std::string("")));
    EXPECT_TRUE(reporter_->has(13, "Failed to insert record"));
    EXPECT_TRUE(logger_->hasPrefix(3, "SQL: Insert step failed (err 19). SQL = INSERT INTO upload"));
}

TEST_F(QvlCacheTest, AnUnknownTableTypeYieldsNothingEverywhere) {
    auto cache = makeCache();
    ASSERT_NE(nullptr, cache);
    EXPECT_FALSE(cache->getRowsSortedByTimeFromTableWithLimit(4, 0));
    EXPECT_EQ(0u, cache->getRowCountOfTable(4));
    EXPECT_FALSE(cache->deleteRowsOfTable(4));
    EXPECT_FALSE(cache->deleteRowOfTable(4, std::string("1")));
    size_t invalidLines = 0;
    for (const auto& [level, text] : logger_->lines())
        if (level == 3 && text == "SQL: Invalid log type:4") ++invalidLines;
    // Each of the four calls with type 4 logs the refusal once, giving exactly four lines.
    EXPECT_EQ(4u, invalidLines);
}

// --- queries ------------------------------------------------------------------------------

TEST_F(QvlCacheTest, RowsOfTheSameSecondKeepTheirOrder) {
    auto cache = makeCache();
    ASSERT_NE(nullptr, cache);
    // Stored out of time order, several within one second.
    const std::pair<const char*, double> pings[] = {
        {"b1", 200.1}, {"b2", 200.5}, {"a", 100}, {"b3", 200.9}, {"c", 300}, {"b4", 200},
    };
    // Times truncate to whole seconds: b1 at 200.1, b2 at 200.5, b3 at 200.9 and b4 at 200 all
    // store 200. The order among them is therefore insertion order, b1 to b4, not their fractions.
    for (const auto& [msg, t] : pings)
        ASSERT_TRUE(cache->insertRecord(std::string(msg), 0, QvlCache::kTableUpload, t, 0, std::string("GET"), std::string("")));

    auto all = cache->getRowsSortedByTimeFromTableWithLimit(QvlCache::kTableUpload, 0);
    ASSERT_TRUE(all);
    EXPECT_EQ((std::vector<std::string>{"a", "b1", "b2", "b3", "b4", "c"}), messages(*all));
    // A limit of 3 takes a, b1 and b2.
    auto firstThree = cache->getRowsSortedByTimeFromTableWithLimit(QvlCache::kTableUpload, 3);
    ASSERT_TRUE(firstThree);
    EXPECT_EQ((std::vector<std::string>{"a", "b1", "b2"}), messages(*firstThree));
}

TEST_F(QvlCacheTest, SelectFiltersByMessageTypeAndLeavesOutExcludedRows) {
    auto cache = makeCache();
    ASSERT_NE(nullptr, cache);
    // Odd i gets type 3 and even i gets type 0, at times 100 to 105, so m1, m3 and m5 are type 3.
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(cache->insertRecord("m" + std::to_string(i), i % 2 ? 3 : 0, QvlCache::kTableUpload, 100 + i, 0,
                                        std::string("GET"), std::string("")));
    auto all = cache->getRowsSortedByTimeFromTableWithLimit(QvlCache::kTableUpload, 0);
    ASSERT_TRUE(all);
    ASSERT_EQ(6u, all->size());
    // The ids of m1, m3 and m4.
    const std::string id1 = (*all)[1]["<RowId>"], id3 = (*all)[3]["<RowId>"], id4 = (*all)[4]["<RowId>"];

    struct Case {
        uint64_t limit;
        // In these cases, -1 asks for any type.
        int type;
        std::vector<std::string> except;
        std::vector<std::string> expected;
    };
    // Traces: type 3 without m1 and m3 leaves m5. The type 0 rows are m0, m2 and m4, so leaving
    // out m4 at limit 2 gives m0 and m2. An id with no row excludes nothing.
    const Case cases[] = {
        {0, -1, {}, {"m0", "m1", "m2", "m3", "m4", "m5"}},
        {0, 3, {}, {"m1", "m3", "m5"}},
        {0, 3, {id1, id3}, {"m5"}},
        {0, -1, {id1, id4}, {"m0", "m2", "m3", "m5"}},
        {2, 0, {id4}, {"m0", "m2"}},
        {1, -1, {"999999"}, {"m0"}},
    };
    for (const Case& c : cases) {
        auto rows = cache->getRowsSortedByTimeFromTableWithLimitForMessageTypeExceptRowIDs(QvlCache::kTableUpload, c.limit,
                                                                                            c.type, c.except);
        ASSERT_TRUE(rows);
        EXPECT_EQ(c.expected, messages(*rows)) << c.limit << " " << c.type;
    }
    auto viaShortForm = cache->getRowsSortedByTimeFromTableWithLimitExceptRowIDs(QvlCache::kTableUpload, 0, {id1});
    ASSERT_TRUE(viaShortForm);
    // The short form takes any type, so leaving out m1 keeps 5 of the 6 rows.
    EXPECT_EQ(5u, viaShortForm->size());
}

TEST_F(QvlCacheTest, ASelectBoundedByBytesStopsBeforeTheRowThatWouldPassTheBound) {
    auto cache = makeCache();
    ASSERT_NE(nullptr, cache);
    const size_t sizes[] = {10, 10, 30, 10, 10};
    for (size_t i = 0; i < std::size(sizes); ++i) {
        // "m", the digit and size - 2 dots, so each message is exactly its size long; i = 2 gives
        // "m2" and 28 dots, 30 characters.
        const std::string msg = "m" + std::to_string(i) + std::string(sizes[i] - 2, '.');
        // All rows are at time 100, so insertion order decides.
        ASSERT_TRUE(cache->insertRecord(msg, 0, QvlCache::kTableSession, 100, 0, std::string("GET"), std::string("")));
    }
    auto all = cache->getRowsSortedByTimeFromTableWithLimit(QvlCache::kTableSession, 0);
    ASSERT_TRUE(all);
    ASSERT_EQ(5u, all->size());
    const std::string id0 = (*all)[0]["<RowId>"], id1 = (*all)[1]["<RowId>"];

    struct Case {
        uint64_t limit;
        uint64_t maxBytes;
        std::vector<std::string> except;
        std::vector<std::string> expected;   // the rows' first two characters
    };
    // Traced against message lengths 10, 10, 30, 10, 10. At 49, m0 and m1 make 20 and m2 would
    // make 50, so the page stops there. At 50 without m1, m0, m2 and m3 make exactly 50. A bound
    // of 0 means no bound.
    const Case cases[] = {
        {0, 0, {}, {"m0", "m1", "m2", "m3", "m4"}},   // no bound
        {0, 20, {}, {"m0", "m1"}},                     // a page that fills the bound exactly
        {0, 49, {}, {"m0", "m1"}},                     // the row that would pass it waits
        {0, 5, {}, {"m0"}},                            // a row larger than the bound comes alone
        {0, 25, {id0, id1}, {"m2"}},
        {0, 50, {id1}, {"m0", "m2", "m3"}},
        {2, 1000, {}, {"m0", "m1"}},                   // the rows' limit still holds
    };
    for (const Case& c : cases) {
        auto rows = cache->getRowsSortedByTimeFromTableWithLimitExceptRowIDs(QvlCache::kTableSession, c.limit, c.except,
                                                                            c.maxBytes);
        ASSERT_TRUE(rows);
        std::vector<std::string> got;
        for (const auto& m : messages(*rows)) got.push_back(m.substr(0, 2));
        EXPECT_EQ(c.expected, got) << c.limit << " " << c.maxBytes;
    }
}

// Signs, spaces, SQL fragments, hex, a decimal point, an empty string and a value past 64 bits,
// all of which must be refused.
const char* const kInvalidRowIds[] = {
    "", "abc", "-1", "+1", " 1", "1 ", "1 OR 1=1", "1) OR (1=1", "1;DROP TABLE upload", "0x10", "1.0",
    "99999999999999999999",   // beyond 64 bits
};

TEST_F(QvlCacheTest, InvalidRowIdsAreRefused) {
    auto cache = makeCache();
    ASSERT_NE(nullptr, cache);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(cache->insertRecord("m" + std::to_string(i), 0, QvlCache::kTableUpload, i, 0, std::string("GET"), std::string("")));
    for (const char* id : kInvalidRowIds) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(QvlCache::rowIdFromText(id));
        EXPECT_FALSE(cache->deleteRowOfTable(QvlCache::kTableUpload, std::string(id)));
        // A batch with one bad id deletes nothing, not even the valid "1".
        EXPECT_FALSE(cache->deleteRowsOfTableAtRows(QvlCache::kTableUpload, {"1", id}));   // none of them goes
        EXPECT_FALSE(cache->getRowsSortedByTimeFromTableWithLimitExceptRowIDs(QvlCache::kTableUpload, 0, {"1", id}));
        // The count stays 3 after every attempt.
        EXPECT_EQ(3u, cache->getRowCountOfTable(QvlCache::kTableUpload));
    }
    EXPECT_FALSE(cache->deleteRowOfTable(QvlCache::kTableUpload, std::nullopt));
    // The log quotes the refused text as given.
    EXPECT_TRUE(logger_->has(3, "SQL: Invalid row id:1 OR 1=1"));
    RawDb db(dbPath(), false);
    EXPECT_EQ(3, db.integer("SELECT count(*) FROM upload"));
}

TEST_F(QvlCacheTest, RowIdTextRoundTrips) {
    EXPECT_EQ(7, QvlCache::rowIdFromText("7"));
    // Leading zeros are accepted.
    EXPECT_EQ(7, QvlCache::rowIdFromText("007"));
    EXPECT_EQ(INT64_MAX, QvlCache::rowIdFromText("9223372036854775807"));
    // Written unsigned, a negative row id comes back as itself.
    EXPECT_EQ(-1, QvlCache::rowIdFromText("18446744073709551615"));
    // One past 18446744073709551615 no longer fits in 64 bits and is refused.
    EXPECT_FALSE(QvlCache::rowIdFromText("18446744073709551616"));
}

TEST_F(QvlCacheTest, DeleteOneRowAndAllRowsAndCount) {
    auto cache = makeCache();
    ASSERT_NE(nullptr, cache);
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(cache->insertRecord("m" + std::to_string(i), 0, QvlCache::kTableUpload, i, 0, std::string("GET"), std::string("")));
    ASSERT_TRUE(cache->insertRecord(std::string("s"), 5, QvlCache::kTableSession, 1, 5, std::string("GET"), std::string("")));
    EXPECT_EQ(4u, cache->getRowCountOfTable(QvlCache::kTableUpload));
    auto rows = cache->getRowsSortedByTimeFromTableWithLimit(QvlCache::kTableUpload, 0);
    ASSERT_TRUE(rows);

    EXPECT_TRUE(cache->deleteRowOfTable(QvlCache::kTableUpload, (*rows)[1]["<RowId>"].get<std::string>()));
    // An id with no row still counts as a successful delete.
    EXPECT_TRUE(cache->deleteRowOfTable(QvlCache::kTableUpload, std::string("424242")));   // no such row
    auto left = cache->getRowsSortedByTimeFromTableWithLimit(QvlCache::kTableUpload, 0);
    ASSERT_TRUE(left);
    EXPECT_EQ((std::vector<std::string>{"m0", "m2", "m3"}), messages(*left));

    EXPECT_TRUE(cache->deleteRowsOfTable(QvlCache::kTableUpload));
    EXPECT_TRUE(logger_->has(5, "SQL: Delete rows from upload table OK"));
    EXPECT_EQ(0u, cache->getRowCountOfTable(QvlCache::kTableUpload));
    // Emptying upload leaves the session table's row alone.
    EXPECT_EQ(1u, cache->getRowCountOfTable(QvlCache::kTableSession));

    // Several rows in one deletion; an id without a row is no failure, and the known size of
    // the session table follows.
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(cache->insertRecord("t" + std::to_string(i), 5, QvlCache::kTableSession, 2 + i, 5, std::string("GET"), std::string("")));
    auto session = cache->getRowsSortedByTimeFromTableWithLimit(QvlCache::kTableSession, 0);
    ASSERT_TRUE(session);
    ASSERT_EQ(5u, session->size());
    // An empty list is accepted and deletes nothing.
    EXPECT_TRUE(cache->deleteRowsOfTableAtRows(QvlCache::kTableSession, {}));
    EXPECT_TRUE(cache->deleteRowsOfTableAtRows(QvlCache::kTableSession,
                                               {(*session)[0]["<RowId>"].get<std::string>(),
                                                (*session)[2]["<RowId>"].get<std::string>(), std::string("424242")}));
    // Five session rows less the two deleted leave 3; 424242 has no row and changes nothing.
    EXPECT_EQ(std::optional<int64_t>(3), cache->knownSessionRowCount());
    auto kept = cache->getRowsSortedByTimeFromTableWithLimit(QvlCache::kTableSession, 0);
    ASSERT_TRUE(kept);
    EXPECT_EQ((std::vector<std::string>{"t0", "t2", "t3"}), messages(*kept));
    // An unknown table type fails even with a valid id.
    EXPECT_FALSE(cache->deleteRowsOfTableAtRows(4, {std::string("1")}));
}

// --- low disk -----------------------------------------------------------------------------

TEST_F(QvlCacheTest, AFailedWriteOnALowDiskPostsLowDiskSpaceOnceOnTheMainThread) {
    auto cache = makeCache();
    ASSERT_NE(nullptr, cache);
    std::atomic<int> posts{0};
    std::atomic<bool> onMain{true};
    std::atomic<const void*> sender{nullptr};
    // Counts posts, notes whether any post arrives off the main thread, and keeps the sender.
    ObserverToken token = NotificationCenter::shared().addObserver(kLowDiskSpaceNotification, nullptr, [&](const Notification& n) {
        ++posts;
        if (!MainQueue::isMainThread()) onMain = false;
        sender = n.object;
    });

    struct Case {
        unsigned long long freeBytes;
        int expectedPosts;
    };
    // With 2 MiB free, each failed write should post once; with 100 MiB free, never.
    for (const Case c : {Case{2 * kMiB, 1}, Case{100 * kMiB, 0}}) {
        PlatformSettings::shared().setFreeDiskOverride(c.freeBytes);
        posts = 0;
        // An empty message makes the insert fail, which is enough to run the disk check.
        EXPECT_FALSE(cache->insertRecord(std::string(""), 0, QvlCache::kTableUpload, 1, 0, std::string("GET"), std::string("")));
        // The post is queued for the main thread, so the queue is drained before counting.
        MainQueue::drain();
        EXPECT_EQ(c.expectedPosts, posts.load()) << c.freeBytes;
        // A failed single-row delete runs the same check.
        posts = 0;
        // "x" is not a row id, so the delete fails.
        EXPECT_FALSE(cache->deleteRowOfTable(QvlCache::kTableUpload, std::string("x")));
        MainQueue::drain();
        EXPECT_EQ(c.expectedPosts, posts.load()) << c.freeBytes;
    }
    EXPECT_TRUE(onMain.load());
    // The store itself is the notification's object.
    EXPECT_EQ(static_cast<const void*>(cache.get()), sender.load());
    // A successful write does not look at the disk.
    PlatformSettings::shared().setFreeDiskOverride(2 * kMiB);
    posts = 0;
    EXPECT_TRUE(cache->insertRecord(std::string("ok"), 0, QvlCache::kTableUpload, 1, 0, std::string("GET"), std::string("")));
    MainQueue::drain();
    EXPECT_EQ(0, posts.load());
    // Cleared so later tests see the real free space.
    PlatformSettings::shared().setFreeDiskOverride(std::nullopt);
}

TEST_F(QvlCacheTest, AStoreThatStopsTakingWritesIsFoundAtTheNextWriteAndAgainWhenItTakesThem) {
    auto cache = makeCache();
    ASSERT_NE(nullptr, cache);
    std::vector<bool> changes;
    // Records each change of writability that the store reports.
    cache->setWriteStateHandler([&](bool writable) { changes.push_back(writable); });
    const auto insert = [&](const std::string& msg) { return insertPing(*cache, msg); };
    ASSERT_TRUE(insert("before"));
    EXPECT_TRUE(changes.empty());

    // With free space: the failed write runs the write probe, which tells once.
    breakStore();
    EXPECT_FALSE(insert("while broken"));
    EXPECT_EQ((std::vector<bool>{false}), changes);
    EXPECT_TRUE(logger_->has(3, "SQL: The database takes no writes"));
    // Further failed inserts and a failed delete add no change.
    EXPECT_FALSE(insert("still broken"));
    EXPECT_FALSE(cache->deleteRowOfTable(QvlCache::kTableUpload, std::string("1")));
    EXPECT_EQ((std::vector<bool>{false}), changes);

    // The next write that succeeds tells again.
    std::filesystem::remove(dbPath());
    // With the directory removed, the store can make its file again, and this first success
    // reports true.
    EXPECT_TRUE(insert("after"));
    EXPECT_EQ((std::vector<bool>{false, true}), changes);
    EXPECT_TRUE(insert("later"));
    EXPECT_TRUE(cache->isWritable());
    // Writes that keep working report nothing.
    EXPECT_EQ((std::vector<bool>{false, true}), changes);

    // A full disk has its own signal and its own re-check: the probe does not run for it.
    breakStore();
    // Low disk applies to the next failed write and is reset right after it.
    PlatformSettings::shared().setFreeDiskOverride(2 * kMiB);
    EXPECT_FALSE(insert("full"));
    PlatformSettings::shared().setFreeDiskOverride(std::nullopt);
    // The low-disk post goes to the main queue; draining it shows it adds no change.
    MainQueue::drain();
    EXPECT_EQ((std::vector<bool>{false, true}), changes);
    // The probe its owner asks for (when a configuration arrives) answers without a call: the
    // owner reports what it found. The next write that succeeds tells.
    EXPECT_FALSE(cache->isWritable());
    EXPECT_EQ((std::vector<bool>{false, true}), changes);
    std::filesystem::remove(dbPath());
    // A successful write reports true even though no false came before it in this outage.
    EXPECT_TRUE(insert("again"));
    EXPECT_EQ((std::vector<bool>{false, true, true}), changes);
}

TEST_F(QvlCacheTest, AStoreThatRefusesWritesReportsItsFailedInsertsOncePerRefusalAndEveryOtherFailure) {
    auto cache = makeCache();
    ASSERT_NE(nullptr, cache);
    std::vector<bool> changes;
    cache->setWriteStateHandler([&](bool writable) { changes.push_back(writable); });
    const auto insert = [&](const std::string& msg) { return insertPing(*cache, msg); };
    // In the third outage a failed delete meets the refusal first: it reports itself, and the
    // inserts that follow still report theirs once.
    for (int outage = 1; outage <= 3; ++outage) {
        SCOPED_TRACE(outage);
        breakStore();
        // Counts are taken before each outage, since the logger and reporter keep their lines
        // across outages.
        const size_t probesBefore = logger_->count("SQL: The database takes no writes", 3);
        size_t reportedBefore = reporter_->countOf(13);
        if (outage == 3) {
            EXPECT_FALSE(cache->deleteRowOfTable(QvlCache::kTableUpload, std::string("1")));
            EXPECT_EQ(reportedBefore + 1, reporter_->countOf(13)) << "the failed delete";
            // The delete's own report becomes the new base.
            reportedBefore = reporter_->countOf(13);
        }
        // Failed writes and the probe the owner asks for: one error 13 in all, and the write
        // probe runs once, at the first failed write.
        for (int i = 0; i < 5; ++i) EXPECT_FALSE(insert("while broken " + std::to_string(i)));
        EXPECT_FALSE(cache->isWritable());
        // Five failed inserts and the owner's probe add a single report in all.
        EXPECT_EQ(reportedBefore + 1, reporter_->countOf(13));
        EXPECT_EQ(probesBefore + 1, logger_->count("SQL: The database takes no writes", 3));
        // Every other failure is reported as it comes, each time; the inserts stay folded.
        for (int round = 0; round < 2; ++round) {
            size_t reported = reporter_->countOf(13);
            EXPECT_FALSE(cache->deleteRowOfTable(QvlCache::kTableUpload, std::string("1")));
            // A failed delete is reported every time.
            EXPECT_LT(reported, reporter_->countOf(13)) << "a failed delete";
            reported = reporter_->countOf(13);
            EXPECT_FALSE(cache->getRowsSortedByTimeFromTableWithLimit(QvlCache::kTableUpload, 0));
            EXPECT_LT(reported, reporter_->countOf(13)) << "a failed read";
            reported = reporter_->countOf(13);
            EXPECT_FALSE(insert("still broken"));
            // A failed insert after the first adds no report.
            EXPECT_EQ(reported, reporter_->countOf(13)) << "a failed insert";
        }
        // Writes work again: the owner hears it at the first write that succeeds.
        std::filesystem::remove(dbPath());
        // Removing the directory lets the store write again.
        EXPECT_TRUE(insert("after"));
        // Each outage adds one false and one true, so after outage n there are 2n changes.
        EXPECT_EQ(static_cast<size_t>(2 * outage), changes.size());
        EXPECT_EQ((std::vector<bool>{false, true}), std::vector<bool>(changes.end() - 2, changes.end()));
        // The recovery is logged at level 2.
        EXPECT_TRUE(logger_->has(2, "SQL: The database takes writes again"));
    }
}

} // namespace
