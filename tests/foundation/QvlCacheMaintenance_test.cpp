// The ping store's start-up merging, moves, pending limit, age trimming and write probe, on
// real SQLite files in the temporary data root.
#include "QvlCacheTestSupport.h"
#include "platform/FileLock.h"

#include <atomic>
#include <set>
#include <thread>

using namespace quorvel;
using namespace quorvel::cachetest;

namespace {

// TearDown clears the forced DELETE ... LIMIT choice, so a test that forces one path does not
// carry it into the next test.
class QvlCacheMaintenanceTest : public CacheTest {
protected:
    void TearDown() override { QvlCache::setDeleteLimitClauseAvailableForTesting(std::nullopt); }

    /// A parked file in "old" with rows in upload, pending and session.
    void park(const std::string& name, const std::function<void(RawDb&)>& fill) {
        // park creates the "old" directory and a store file with the ping schema, then hands a raw
        // connection to the caller to fill.
        std::filesystem::create_directories(oldDir());
        const std::string path = oldDir() + "/" + name;
        createStoreFile(path);
        RawDb db(path, false);
        fill(db);
    }

    // count and texts read the live store file of an instance (by default "0") through a separate
    // raw connection, which shows what the cache actually wrote.
    int64_t count(const std::string& sql, const std::string& instance = "0") {
        RawDb db(dbPath(instance), false);
        return db.integer(sql);
    }
    std::vector<std::string> texts(const std::string& sql, const std::string& instance = "0") {
        RawDb db(dbPath(instance), false);
        return db.texts(sql);
    }
    // A limit of 0 reads every row in time order. The ids come from the "<RowId>" key, and a
    // failed read gives an empty list.
    std::vector<std::string> rowIds(QvlCache& cache, unsigned table) {
        std::vector<std::string> ids;
        auto rows = cache.getRowsSortedByTimeFromTableWithLimit(table, 0);
        if (rows)
            for (const Value& row : *rows) ids.push_back(row["<RowId>"]);
        return ids;
    }
    // The arguments are msg, ping type (3 marks the ID3 records in these tests), table and
    // timestamp, followed by fixed values, with "GET" in the request-type position. The call must
    // succeed.
    void insert(QvlCache& cache, unsigned table, const std::string& msg, int type, double t) {
        ASSERT_TRUE(cache.insertRecord(msg, type, table, t, 0, std::string("GET"), std::string("")));
    }
};

// The error_code form makes a missing directory give an empty set instead of throwing.
std::set<std::string> directoryNames(const std::string& path) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(path, ec)) names.insert(entry.path().filename().string());
    return names;
}

// --- parking ------------------------------------------------------------------------------

TEST_F(QvlCacheMaintenanceTest, OtherInstancesFilesAreParkedUnderTheNextFreeNumbers) {
    // Each cache goes out of scope at the end of its loop turn, leaving three store files with one
    // upload row each.
    for (const char* instance : {"0", "1", "2"}) {
        auto cache = makeCache(instance);
        ASSERT_NE(nullptr, cache);
        insert(*cache, QvlCache::kTableUpload, std::string("from ") + instance, 0, 1);
    }
    std::filesystem::create_directories(oldDir());
    // Number 0 is already taken in "old", and that file must survive. The expected listing below
    // holds the parked stores as 1 and 2.
    writeFile(oldDir() + "/QvlKestro-0.sql", "parked earlier");
    // A file in the app directory that is not a store must stay where it is.
    writeFile(appDir() + "/Config_7.txt", "not a database");

    // Called without an own number; instance 0's store stays, as the checks below expect.
    QvlCache::renameDatabaseFilesForAppId(appId_, logger_);

    EXPECT_TRUE(fileExists(dbPath("0")));
    EXPECT_FALSE(fileExists(dbPath("1")));
    EXPECT_FALSE(fileExists(dbPath("2")));
    EXPECT_TRUE(fileExists(appDir() + "/Config_7.txt"));
    // The write-ahead log and its index beside a database travel with it.
    EXPECT_EQ((std::set<std::string>{"QvlKestro-0.sql", "QvlKestro-1.sql", "QvlKestro-1.sql-shm", "QvlKestro-1.sql-wal",
                                     "QvlKestro-2.sql", "QvlKestro-2.sql-shm", "QvlKestro-2.sql-wal"}),
              directoryNames(oldDir()));
    // The parked files keep their rows through the move.
    RawDb one(oldDir() + "/QvlKestro-1.sql", false);
    EXPECT_EQ((std::vector<std::string>{"from 1"}), one.texts("SELECT msg FROM upload"));
    RawDb two(oldDir() + "/QvlKestro-2.sql", false);
    EXPECT_EQ((std::vector<std::string>{"from 2"}), two.texts("SELECT msg FROM upload"));
}

TEST_F(QvlCacheMaintenanceTest, ParkingLeavesTheStoresOfInstancesOfThisProcessThatHoldNoClaim) {
    // Instances 1 and 2 of this process run without a claim (their lock files could not be
    // made): their claims are free for the taking, yet their stores are in use.
    for (const char* instance : {"0", "1", "2", "3"}) {
        auto cache = makeCache(instance);
        ASSERT_NE(nullptr, cache);
        insert(*cache, QvlCache::kTableUpload, std::string("from ") + instance, 0, 1);
    }
    // Instance 0 is this caller's store and {1, 2} are this process's instances without a claim.
    // Their stores stay; only store 3 is parked.
    ASSERT_TRUE(QvlCache::renameDatabaseFilesForAppId(appId_, logger_, 0, {1, 2}));
    for (const char* instance : {"0", "1", "2"}) EXPECT_TRUE(fileExists(dbPath(instance))) << instance;
    EXPECT_FALSE(fileExists(dbPath("3")));
    EXPECT_EQ((std::set<std::string>{"QvlKestro-0.sql"}),
              [&] {
                  std::set<std::string> databases;
                  // Only .sql names are compared, since which -wal and -shm files exist next to
                  // them is not what this checks.
                  for (const auto& name : directoryNames(oldDir()))
                      if (name.ends_with(".sql")) databases.insert(name);
                  return databases;
              }());
}

TEST_F(QvlCacheMaintenanceTest, AStoreLetGoIsNeverMadeAgainByATaskThatComesLate) {
    // A released engine lets its store go; another instance parks it; a task of the released
    // engine still queued (an upload's answer, a take-over) must not bring the file back.
    auto released = makeCache("1");
    ASSERT_NE(nullptr, released);
    insert(*released, QvlCache::kTableUpload, "kept 1", 0, 1);
    insert(*released, QvlCache::kTableUpload, "kept 2", 0, 2);
    const auto rows = released->getRowsSortedByTimeFromTableWithLimit(QvlCache::kTableUpload, 0);
    ASSERT_TRUE(rows && rows->size() == 2u);
    const std::string rowId = (*rows)[0].value(QvlCache::kRowIdKey, std::string());
    // From here on the released cache must not touch or recreate its file.
    released->letGo();
    // Parks store 1 into "old" on behalf of instance 0.
    ASSERT_TRUE(QvlCache::renameDatabaseFilesForAppId(appId_, logger_, 0));
    ASSERT_FALSE(fileExists(dbPath("1")));

    // Takes the count of code-13 reports before the late calls. An equal count afterwards shows
    // that none of the refused calls was reported as a failing store.
    const size_t reported = reporter_->countOf(13);
    // Each late operation is refused. The merge answers leftForLater, the read gives an empty
    // optional, and the file is not recreated.
    EXPECT_FALSE(released->insertRecord(std::string("late"), 0, QvlCache::kTableUpload, 3, 0, std::string("GET"), std::string("")));
    EXPECT_FALSE(released->deleteRowOfTable(QvlCache::kTableUpload, rowId));
    EXPECT_FALSE(released->moveRowsFromTable(QvlCache::kTableUpload, QvlCache::kTablePending, {rowId}, 0));
    EXPECT_TRUE(released->processDataFromOtherDatabasesWithLimit(0).leftForLater);
    EXPECT_FALSE(released->getRowsSortedByTimeFromTableWithLimit(QvlCache::kTableUpload, 0));
    EXPECT_FALSE(fileExists(dbPath("1")));
    EXPECT_EQ(reported, reporter_->countOf(13)) << "a store let go is no failing store";

    // The parked store holds what the released one kept, and the next owner merges it.
    auto next = makeCache("0");
    ASSERT_NE(nullptr, next);
    // Instance 0 merges the parked file, and both rows kept by the released store are copied.
    EXPECT_EQ(2, next->processDataFromOtherDatabasesWithLimit(0).rowsCopied);
}

TEST_F(QvlCacheMaintenanceTest, ParkingWithNothingToParkLogsAndMovesNothing) {
    // With no app id, nothing is parked and nothing at all is logged.
    QvlCache::renameDatabaseFilesForAppId(std::nullopt, logger_);
    EXPECT_TRUE(logger_->lines().empty());

    std::filesystem::create_directories(appDir());
    // An existing but empty app directory logs the level-4 "nothing to process" line.
    QvlCache::renameDatabaseFilesForAppId(appId_, logger_);   // empty directory
    EXPECT_TRUE(logger_->has(4, "No old databases found for processing"));

    logger_->clear();
    ASSERT_NE(nullptr, makeCache("0"));
    QvlCache::renameDatabaseFilesForAppId(appId_, logger_);   // only instance 0
    EXPECT_TRUE(logger_->has(4, "No old databases found for processing"));
    // When there is nothing to park, the "old" directory is not even created.
    EXPECT_FALSE(fileExists(oldDir()));
    EXPECT_TRUE(fileExists(dbPath("0")));
}

TEST_F(QvlCacheMaintenanceTest, ASetAsideDamagedFileOfAnotherStoreIsSalvagedIntoItAndParkedWithIt) {
    // Processes that died while replacing a damaged store left "<store>.damaged" beside it.
    constexpr int kRows = 30;
    const auto ping = [](const std::string& store, int i) { return "p?aid=" + store + "-" + std::to_string(i); };
    struct Case {
        const char* store;
        bool storeHoldsTheRows;   // the replacement copied them, the store moved half since
        bool heldElsewhere;       // a live process holds the store
    };
    // Store 1 has only its damaged file. Store 2 also has a live store that already holds the same
    // 30 pings, half in upload and half in pending. Store 3 is claimed as if by a live process.
    const Case cases[] = {{"1", false, false}, {"2", true, false}, {"3", false, true}};
    std::filesystem::create_directories(appDir());
    for (const Case& c : cases) {
        const std::string aside = dbPath(c.store) + ".damaged";
        createStoreFile(aside);
        RawDb damaged(aside, false);
        for (int i = 0; i < kRows; ++i) insertRaw(damaged, "upload", ping(c.store, i), 0, 100 + i);
        if (!c.storeHoldsTheRows) continue;
        createStoreFile(dbPath(c.store));
        RawDb store(dbPath(c.store), false);
        for (int i = 0; i < kRows; ++i) insertRaw(store, i % 2 ? "upload" : "pending", ping(c.store, i), 0, 100 + i);
    }
    fs::FileLock::Outcome outcome;
    // held must stay alive through the parking, so that store 3 looks held elsewhere and its
    // damaged file is left alone.
    auto held = QvlCache::claimStoreFile(std::string("3"), appId_, logger_, outcome);
    ASSERT_TRUE(held);
    auto cache = makeCache("0");
    ASSERT_NE(nullptr, cache);

    QvlCache::renameDatabaseFilesForAppId(appId_, logger_, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.store);
        // The damaged file remains only for the held store. No store file is left in the app
        // directory for any of the three.
        EXPECT_EQ(c.heldElsewhere, fileExists(dbPath(c.store) + ".damaged"));
        EXPECT_FALSE(fileExists(dbPath(c.store)));
    }
    // Store 1's 30 rows are salvaged. Store 2's salvage counts 0 readable rows, since its store
    // already holds those pings.
    EXPECT_TRUE(logger_->has(3, "SQL: Damaged database file QvlKestro-1.sql.damaged of an ended instance salvaged with 30 readable rows"));
    EXPECT_TRUE(logger_->has(3, "SQL: Damaged database file QvlKestro-2.sql.damaged of an ended instance salvaged with 0 readable rows"));

    cache->processDataFromOtherDatabasesWithLimit(0);
    std::multiset<std::string> merged;
    for (const std::string& msg : texts("SELECT msg FROM pending")) merged.insert(msg);
    EXPECT_EQ(static_cast<size_t>(2 * kRows), merged.size());
    for (const char* store : {"1", "2"})
        for (int i = 0; i < kRows; ++i) EXPECT_EQ(1u, merged.count(ping(store, i))) << store << " " << i;
}

TEST_F(QvlCacheMaintenanceTest, AParkingInThisProcessNeverMakesAStoreLookHeldByAnotherProcess) {
    // A release hands its store to a live instance of the app id, which parks it while a new
    // instance may be taking the store's number: for the moment of the move, the parking's
    // claim must not look like another process's, or the new instance skips to a higher number.
    std::filesystem::create_directories(appDir());
    std::atomic<bool> stop{false};
    // Keeps parking in a loop with own number 9 and no logger, racing against the claims below.
    std::thread parker([&] {
        while (!stop.load()) QvlCache::renameDatabaseFilesForAppId(appId_, nullptr, 9);
    });
    int heldElsewhere = 0;
    // 500 rounds: each leaves a fresh store-0 file and tries to claim number 0. Only a failure
    // reported as HeldElsewhere counts.
    for (int i = 0; i < 500; ++i) {
        writeFile(dbPath("0"), "left by a release");
        fs::FileLock::Outcome outcome;
        const auto claim = QvlCache::claimStoreFile(std::string("0"), appId_, nullptr, outcome);
        if (!claim && outcome == fs::FileLock::Outcome::HeldElsewhere) ++heldElsewhere;
    }
    stop.store(true);
    parker.join();
    EXPECT_EQ(heldElsewhere, 0);
}

// --- merging ------------------------------------------------------------------------------

TEST_F(QvlCacheMaintenanceTest, ParkedFilesAreMergedIntoPendingAndDeleted) {
    park("QvlKestro-0.sql", [](RawDb& db) {
        insertRaw(db, "upload", "a-up-new", 0, 500);
        insertRaw(db, "upload", "a-up-old", 0, 100);
        insertRaw(db, "upload", "a-id3-1", 3, 900);
        insertRaw(db, "pending", "a-pe-mid", 0, 300);
        insertRaw(db, "pending", "a-pe-old", 0, 50);
        insertRaw(db, "pending", "a-id3-2", 3, 950);
        insertRaw(db, "session", "a-session", 5, 10);
    });
    park("QvlKestro-1.sql", [](RawDb& db) {
        insertRaw(db, "upload", "b-up", 0, 200);
        insertRaw(db, "pending", "b-pe", 0, 250);
    });
    auto cache = makeCache();
    ASSERT_NE(nullptr, cache);
    insert(*cache, QvlCache::kTablePending, "own", 0, 1);

    // With a limit of 3, each file gives its oldest three non-ID3 rows across upload and pending,
    // plus every ID3 row. File a keeps 50, 100 and 300 and drops a-up-new at 500; file b has only
    // two rows. Sorted by time with "own" at 1, that gives the list below.
    cache->processDataFromOtherDatabasesWithLimit(3);

    // Every ID3 record, and the oldest three other rows of each file (the session table stays out).
    auto pending = cache->getRowsSortedByTimeFromTableWithLimit(QvlCache::kTablePending, 0);
    ASSERT_TRUE(pending);
    EXPECT_EQ((std::vector<std::string>{"own", "a-pe-old", "a-up-old", "b-up", "b-pe", "a-pe-mid", "a-id3-1", "a-id3-2"}),
              messages(*pending));
    EXPECT_EQ(0u, cache->getRowCountOfTable(QvlCache::kTableSession));
    // Both parked files are deleted after their rows are copied.
    EXPECT_TRUE(directoryNames(oldDir()).empty());
    EXPECT_TRUE(logger_->has(5, "SQL: Data processing started with 2 old databases"));
    EXPECT_TRUE(logger_->has(5, "SQL: Removed old database file QvlKestro-0.sql"));
    EXPECT_TRUE(logger_->has(5, "SQL: Removed old database file QvlKestro-1.sql"));
    EXPECT_TRUE(logger_->has(5, "SQL: Data processing completed"));
    // No limit is applied to the merged table itself.
    EXPECT_EQ(8u, cache->getRowCountOfTable(QvlCache::kTablePending));
}

TEST_F(QvlCacheMaintenanceTest, AMergeLimitBelowOneCopiesEverything) {
    for (int limit : {0, -1}) {
        SCOPED_TRACE(limit);
        park("QvlKestro-0.sql", [](RawDb& db) {
            for (int i = 0; i < 5; ++i) insertRaw(db, "upload", "u" + std::to_string(i), 0, 100 + i);
            insertRaw(db, "pending", "p", 0, 1);
        });
        auto cache = makeCache();
        ASSERT_NE(nullptr, cache);
        // The store from an earlier round still holds its rows in pending, so pending is emptied
        // first to count only this merge.
        ASSERT_TRUE(cache->deleteRowsOfTable(QvlCache::kTablePending));
        cache->processDataFromOtherDatabasesWithLimit(limit);
        EXPECT_EQ(6u, cache->getRowCountOfTable(QvlCache::kTablePending));
    }
}

TEST_F(QvlCacheMaintenanceTest, NothingParkedMeansNothingHappens) {
    auto cache = makeCache();
    ASSERT_NE(nullptr, cache);
    // With no "old" directory nothing is logged. Only an existing but empty directory logs the
    // level-4 line.
    cache->processDataFromOtherDatabasesWithLimit(10);   // no "old" directory
    EXPECT_FALSE(logger_->has(4, "SQL: No old databases found for processing"));
    std::filesystem::create_directories(oldDir());
    cache->processDataFromOtherDatabasesWithLimit(10);
    EXPECT_TRUE(logger_->has(4, "SQL: No old databases found for processing"));
}

TEST_F(QvlCacheMaintenanceTest, AParkedFileWhoseTablesCannotBeReadIsDeleted) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        const char* logPrefix;
    };
    // A file without the ping tables fails at the insert and logs at level 3. A file that is not
    // SQLite fails at the attach with err 26 (SQLITE_NOTADB) and logs at level 5. Both files are
    // deleted.
    const Case cases[] = {
        {"no ping tables",
         [](const std::string& path) {
             RawDb db(path);
             ASSERT_EQ(SQLITE_OK, db.exec("CREATE TABLE something (x)"));
         },
         "SQL: Insert data from other instance DB failed"},
        {"not a database", [](const std::string& path) { writeFile(path, std::string(8192, 'x')); },
         "SQL: Attach other instance DB failed (err 26)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::create_directories(oldDir());
        c.make(oldDir() + "/QvlKestro-0.sql");
        park("QvlKestro-1.sql", [](RawDb& db) { insertRaw(db, "upload", "good", 0, 1); });
        auto cache = makeCache();
        ASSERT_NE(nullptr, cache);
        // Store 0 still holds the previous round's "good" row, so pending is emptied first.
        ASSERT_TRUE(cache->deleteRowsOfTable(QvlCache::kTablePending));
        logger_->clear();
        cache->processDataFromOtherDatabasesWithLimit(10);
        EXPECT_TRUE(logger_->hasPrefix(c.name == std::string("no ping tables") ? 3 : 5, c.logPrefix));
        EXPECT_TRUE(logger_->has(5, "SQL: Removed old database file QvlKestro-0.sql"));
        EXPECT_TRUE(directoryNames(oldDir()).empty());
        // The next file is merged as usual.
        EXPECT_EQ((std::vector<std::string>{"good"}), texts("SELECT msg FROM pending"));
    }
}

TEST_F(QvlCacheMaintenanceTest, AParkedFileWithAnExtraColumnIsStillMerged) {
    std::filesystem::create_directories(oldDir());
    {
        RawDb db(oldDir() + "/QvlKestro-0.sql");
        // The parked upload table has an extra leading column. "kept" and timestamp 5 arrive
        // intact, so the copy matches columns by name, not by position.
        ASSERT_EQ(SQLITE_OK, db.exec("CREATE TABLE upload (extra TEXT, msg TEXT, type INT, timestamp BIGINT, processor INT, "
                                     "requesttype TEXT, useragent TEXT); CREATE TABLE pending (" +
                                     std::string(kSchema) + ");"
                                     "INSERT INTO upload VALUES ('x', 'kept', 0, 5, 1, 'GET', '')"));
    }
    auto cache = makeCache();
    ASSERT_NE(nullptr, cache);
    cache->processDataFromOtherDatabasesWithLimit(10);
    auto pending = cache->getRowsSortedByTimeFromTableWithLimit(QvlCache::kTablePending, 0);
    ASSERT_TRUE(pending);
    EXPECT_EQ((std::vector<std::string>{"kept"}), messages(*pending));
    // Row values read back through the cache are strings, so the timestamp compares as "5".
    EXPECT_EQ("5", (*pending)[0]["timestamp"]);
}

TEST_F(QvlCacheMaintenanceTest, ALockedParkedFileIsKeptAndMergedLater) {
    park("QvlKestro-0.sql", [](RawDb& db) {
        insertRaw(db, "upload", "u", 0, 1);
        insertRaw(db, "pending", "id3", 3, 2);
    });
    auto cache = makeCache();
    ASSERT_NE(nullptr, cache);
    {
        RawDb holder(oldDir() + "/QvlKestro-0.sql", false);
        // An exclusive transaction held on the parked file through another connection blocks the
        // merge.
        ASSERT_EQ(SQLITE_OK, holder.exec("BEGIN EXCLUSIVE"));
        cache->processDataFromOtherDatabasesWithLimit(10);
        // The file is kept and nothing is copied, not even its ID3 row.
        EXPECT_TRUE(fileExists(oldDir() + "/QvlKestro-0.sql"));
        EXPECT_EQ(0u, cache->getRowCountOfTable(QvlCache::kTablePending));
        ASSERT_EQ(SQLITE_OK, holder.exec("COMMIT"));
    }
    // Once the lock is gone, the next merge copies both rows and deletes the file.
    cache->processDataFromOtherDatabasesWithLimit(10);
    EXPECT_FALSE(fileExists(oldDir() + "/QvlKestro-0.sql"));
    EXPECT_EQ(2u, cache->getRowCountOfTable(QvlCache::kTablePending));
}

// Another process's turn passes by itself and is asked for again soon; its wait is logged
// when it begins and when it ends, not at every ask. A lock file that cannot be opened at all
// is nobody's turn: asking again soon would only fail again.
TEST_F(QvlCacheMaintenanceTest, AHeldTurnIsLoggedOnceAndAnUnopenableLockFileIsNoTurnOfAnotherProcess) {
    park("QvlKestro-0.sql", [](RawDb& db) { insertRaw(db, "upload", "u", 0, 1); });
    auto cache = makeCache();
    ASSERT_NE(nullptr, cache);
    // Counts logged lines that contain part, at any level.
    const auto linesWith = [this](const std::string& part) {
        int found = 0;
        for (const auto& [level, line] : logger_->lines()) found += line.find(part) != std::string::npos ? 1 : 0;
        return found;
    };
    {
        fs::FileLock::Outcome outcome;
        // Holding old.lock directly stands for another process that has the turn to park or merge.
        const auto otherProcess = fs::FileLock::tryLock(appDir() + "/old.lock", outcome);
        ASSERT_TRUE(otherProcess);
        for (int retry = 0; retry < 3; ++retry) {
            const auto merged = cache->processDataFromOtherDatabasesWithLimit(10);
            // Every ask while the turn is held is left for later and flagged as held elsewhere,
            // which is the signal to ask again soon.
            EXPECT_TRUE(merged.leftForLater && merged.turnHeldElsewhere);
        }
        EXPECT_EQ(1, linesWith("parked or merged by another process")) << "one line for the whole wait";
    }
    // The lock was released at the end of the block, so this merge goes ahead and logs the end of
    // the wait once.
    const auto merged = cache->processDataFromOtherDatabasesWithLimit(10);
    EXPECT_FALSE(merged.leftForLater);
    EXPECT_EQ(1u, cache->getRowCountOfTable(QvlCache::kTablePending));
    EXPECT_EQ(1, linesWith("turn has ended"));

    // The lock file is a directory: neither a parking nor a merge counts it as a turn held.
    park("QvlKestro-1.sql", [](RawDb& db) { insertRaw(db, "upload", "v", 0, 2); });
    // Instance 2's store is there to be parked later, once its cache is released.
    auto other = makeCache("2");
    ASSERT_NE(nullptr, other);
    std::filesystem::remove(appDir() + "/old.lock");
    // A directory at the lock file's path cannot be opened as a lock file.
    std::filesystem::create_directories(appDir() + "/old.lock");
    const auto unopenable = cache->processDataFromOtherDatabasesWithLimit(10);
    EXPECT_TRUE(unopenable.leftForLater);
    // Left for later, but not flagged as another process's turn.
    EXPECT_FALSE(unopenable.turnHeldElsewhere) << "not retried as another process's turn";
    other.reset();
    // The parking still returns true, yet store 2 stays. The two "cannot be opened" lines come
    // from this merge and this parking.
    EXPECT_TRUE(QvlCache::renameDatabaseFilesForAppId(appId_, logger_, 0)) << "no other process held the turn";
    EXPECT_TRUE(fileExists(dbPath("2"))) << "left where it is";
    EXPECT_EQ(2, linesWith("cannot be opened"));
    EXPECT_EQ(1, linesWith("parked or merged by another process"));
}

// Fails the first detach it is asked for.
class DetachFailingCache : public QvlCache {
public:
    // Builds the cache through finishCreation, as a factory must, and gives null if that fails.
    static std::shared_ptr<DetachFailingCache> make(const std::shared_ptr<QvlErrorReporter>& reporter,
                                                    const std::string& appId) {
        std::shared_ptr<DetachFailingCache> cache(new DetachFailingCache(reporter, appId));
        return cache->finishCreation() ? cache : nullptr;
    }
    int detachCalls = 0;

protected:
    // Only the first detach fails, with SQLITE_LOCKED (6), which matches the "err 6" in the
    // expected log line.
    int detachOtherDatabase(sqlite3* db) override {
        if (++detachCalls == 1) return SQLITE_LOCKED;
        return QvlCache::detachOtherDatabase(db);
    }

private:
    DetachFailingCache(const std::shared_ptr<QvlErrorReporter>& reporter, const std::string& appId)
        : QvlCache(reporter, appId, "0") {}
};

TEST_F(QvlCacheMaintenanceTest, AFailedDetachStopsTheMergeAndTheFileIsNotMergedTwice) {
    park("QvlKestro-0.sql", [](RawDb& db) {
        insertRaw(db, "upload", "first", 0, 1);
        insertRaw(db, "upload", "first-id3", 3, 2);
    });
    park("QvlKestro-1.sql", [](RawDb& db) { insertRaw(db, "upload", "second", 0, 3); });
    auto cache = DetachFailingCache::make(reporter_, appId_);
    ASSERT_NE(nullptr, cache);

    // The first file's rows were already copied when the detach failed, and the merge stopped
    // there.
    cache->processDataFromOtherDatabasesWithLimit(10);
    EXPECT_TRUE(logger_->hasPrefix(3, "SQL: Detach other instance DB failed (err 6)"));
    EXPECT_EQ((std::vector<std::string>{"first", "first-id3"}), texts("SELECT msg FROM pending ORDER BY timestamp"));
    // The merge stopped: both files are still there, the second one untouched.
    EXPECT_TRUE(fileExists(oldDir() + "/QvlKestro-0.sql"));
    // Both files remain, although file 0's rows are already in pending. The next run must not copy
    // them a second time.
    EXPECT_TRUE(fileExists(oldDir() + "/QvlKestro-1.sql"));

    cache->processDataFromOtherDatabasesWithLimit(10);
    // Exactly one copy of each row: a second copy of file 0 would show up as duplicates here.
    EXPECT_EQ((std::vector<std::string>{"first", "first-id3", "second"}), texts("SELECT msg FROM pending ORDER BY timestamp"));
    EXPECT_TRUE(directoryNames(oldDir()).empty());
}

TEST_F(QvlCacheMaintenanceTest, ParkingThenMergingCarriesPingsToTheLiveInstance) {
    {
        // Instance 1 stores an unsent ping and is released at the end of the block.
        auto second = makeCache("1");
        ASSERT_NE(nullptr, second);
        insert(*second, QvlCache::kTableUpload, "unsent of instance 1", 0, 7);
    }
    // The temporary cache for instance 0 is released again at the end of this statement.
    ASSERT_NE(nullptr, makeCache("0"));
    // Parks store 1 into "old" and keeps store 0.
    QvlCache::renameDatabaseFilesForAppId(appId_, logger_);
    auto cache = makeCache("0");
    ASSERT_NE(nullptr, cache);
    // The merge moves instance 1's unsent upload row into instance 0's pending table.
    cache->processDataFromOtherDatabasesWithLimit(300);
    auto pending = cache->getRowsSortedByTimeFromTableWithLimit(QvlCache::kTablePending, 0);
    ASSERT_TRUE(pending);
    EXPECT_EQ((std::vector<std::string>{"unsent of instance 1"}), messages(*pending));
    EXPECT_TRUE(directoryNames(oldDir()).empty());
}

TEST_F(QvlCacheMaintenanceTest, TwoInstancesMergingAtOnceCopyEachRowOnce) {
    constexpr int kFiles = 4;
    constexpr int kRowsPerFile = 5;
    for (int f = 0; f < kFiles; ++f) {
        // 4 files with 5 rows each. Even r goes to pending and odd r to upload, and r == 4 is an
        // ID3 row of type 3.
        park("QvlKestro-" + std::to_string(f) + ".sql", [f](RawDb& db) {
            for (int r = 0; r < kRowsPerFile; ++r)
                insertRaw(db, r % 2 ? "upload" : "pending", "f" + std::to_string(f) + "r" + std::to_string(r), r == 4 ? 3 : 0, r);
        });
    }
    auto first = makeCache("0");
    auto second = makeCache("1");
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);
    // Each store runs on its own engine's cache queue; here, on two threads.
    std::thread a([&] { first->processDataFromOtherDatabasesWithLimit(300); });
    std::thread b([&] { second->processDataFromOtherDatabasesWithLimit(300); });
    a.join();
    b.join();

    std::multiset<std::string> seen;
    // Gathers what both stores copied into pending.
    for (const char* instance : {"0", "1"})
        for (const std::string& msg : texts("SELECT msg FROM pending", instance)) seen.insert(msg);
    // A file that stayed busy too long is kept for a later start, with its rows.
    for (const std::string& name : directoryNames(oldDir())) {
        // Only .sql files are read, to find rows that stayed parked.
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".sql") != 0) continue;
        RawDb db(oldDir() + "/" + name, false);
        for (const std::string& msg : db.texts("SELECT msg FROM upload UNION ALL SELECT msg FROM pending")) seen.insert(msg);
    }
    // 20 rows in all, each found exactly once: none lost, none copied twice.
    EXPECT_EQ(static_cast<size_t>(kFiles * kRowsPerFile), seen.size());
    for (const std::string& msg : seen) EXPECT_EQ(1u, seen.count(msg)) << msg;
}

// --- own rows at start --------------------------------------------------------------------

TEST_F(QvlCacheMaintenanceTest, CollectMovesUploadRowsToPendingKeepingTheOldest) {
    struct Case {
        int limit;
        std::vector<std::string> expected;
    };
    // A limit of 2 keeps u1 and u2, the two oldest ordinary rows, plus both ID3 rows. Limits of 0
    // and -3 keep everything.
    const Case cases[] = {
        {2, {"u1", "u2", "i1", "i2"}},
        {0, {"u1", "u2", "u3", "u4", "i1", "i2"}},
        {-3, {"u1", "u2", "u3", "u4", "i1", "i2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        auto cache = makeCache();
        ASSERT_NE(nullptr, cache);
        // Every round reuses store 0, whose pending table still holds the rows of the round
        // before.
        ASSERT_TRUE(cache->deleteRowsOfTable(QvlCache::kTablePending));
        // Inserted out of time order, so the kept rows are chosen by timestamp and not by
        // insertion order.
        insert(*cache, QvlCache::kTableUpload, "u3", 0, 30);
        insert(*cache, QvlCache::kTableUpload, "u1", 0, 10);
        insert(*cache, QvlCache::kTableUpload, "i1", 3, 50);
        insert(*cache, QvlCache::kTableUpload, "u4", 0, 40);
        insert(*cache, QvlCache::kTableUpload, "u2", 0, 20);
        insert(*cache, QvlCache::kTableUpload, "i2", 3, 60);
        cache->collectPendingPingsWithLimit(c.limit);
        auto pending = cache->getRowsSortedByTimeFromTableWithLimit(QvlCache::kTablePending, 0);
        ASSERT_TRUE(pending);
        EXPECT_EQ(c.expected, messages(*pending));
        // Upload ends empty, including the rows beyond the limit.
        EXPECT_EQ(0u, cache->getRowCountOfTable(QvlCache::kTableUpload));
    }
}

TEST_F(QvlCacheMaintenanceTest, AFailedCollectKeepsTheUploadRows) {
    auto cache = makeCache();
    ASSERT_NE(nullptr, cache);
    insert(*cache, QvlCache::kTableUpload, "id3", 3, 1);
    insert(*cache, QvlCache::kTableUpload, "ping", 0, 2);
    {
        RawDb db(dbPath(), false);
        // ID3 rows pass, the second copy fails.
        ASSERT_EQ(SQLITE_OK, db.exec("CREATE TRIGGER refuse BEFORE INSERT ON pending WHEN NEW.type <> 3 "
                                     "BEGIN SELECT RAISE(ABORT, 'no'); END"));
    }
    // The ID3 row's copy passes and the other copy is refused. Both rows stay in upload and
    // pending stays empty, so the collect is undone as a whole.
    cache->collectPendingPingsWithLimit(10);
    EXPECT_TRUE(reporter_->has(13, "Failed to insert data to pending table"));
    EXPECT_EQ(2u, cache->getRowCountOfTable(QvlCache::kTableUpload));
    EXPECT_EQ(0u, cache->getRowCountOfTable(QvlCache::kTablePending));
}

// --- moves --------------------------------------------------------------------------------

TEST_F(QvlCacheMaintenanceTest, MovingRowsCopiesAndDeletesThem) {
    auto cache = makeCache();
    ASSERT_NE(nullptr, cache);
    for (int i = 0; i < 4; ++i) insert(*cache, QvlCache::kTableUpload, "m" + std::to_string(i), 0, 10 + i);
    const auto ids = rowIds(*cache, QvlCache::kTableUpload);
    ASSERT_EQ(4u, ids.size());

    // The ids are given out of order, as m2 then m0. A limit of 300 is far above the count, and
    // the moved rows keep their timestamps.
    EXPECT_TRUE(cache->moveRowsFromTable(QvlCache::kTableUpload, QvlCache::kTablePending, {ids[2], ids[0]}, 300));
    auto upload = cache->getRowsSortedByTimeFromTableWithLimit(QvlCache::kTableUpload, 0);
    auto pending = cache->getRowsSortedByTimeFromTableWithLimit(QvlCache::kTablePending, 0);
    ASSERT_TRUE(upload && pending);
    EXPECT_EQ((std::vector<std::string>{"m1", "m3"}), messages(*upload));
    EXPECT_EQ((std::vector<std::string>{"m0", "m2"}), messages(*pending));
    EXPECT_EQ("10", (*pending)[0]["timestamp"]);
}

TEST_F(QvlCacheMaintenanceTest, MovesThatCannotHappenAnswerNo) {
    auto cache = makeCache();
    ASSERT_NE(nullptr, cache);
    insert(*cache, QvlCache::kTableUpload, "m", 0, 1);
    const auto ids = rowIds(*cache, QvlCache::kTableUpload);
    // Moving to the same table, moving an empty id list and naming table 7 are all refused. Table
    // 7 is logged at level 3.
    EXPECT_FALSE(cache->moveRowsFromTable(QvlCache::kTableUpload, QvlCache::kTableUpload, ids, 300));
    EXPECT_FALSE(cache->moveRowsFromTable(QvlCache::kTableUpload, QvlCache::kTablePending, {}, 300));
    EXPECT_FALSE(cache->moveRowsFromTable(QvlCache::kTableUpload, 7, ids, 300));
    EXPECT_TRUE(logger_->has(3, "SQL: Invalid log type:7"));
    EXPECT_EQ(1u, cache->getRowCountOfTable(QvlCache::kTableUpload));
}

TEST_F(QvlCacheMaintenanceTest, MovesWithAnInvalidRowIdAreRefused) {
    auto cache = makeCache();
    ASSERT_NE(nullptr, cache);
    insert(*cache, QvlCache::kTableUpload, "a", 0, 1);
    insert(*cache, QvlCache::kTableUpload, "b", 0, 2);
    const auto ids = rowIds(*cache, QvlCache::kTableUpload);
    // Any id that is not a plain non-negative integer, SQL text included, refuses the whole move,
    // together with the valid ids[0].
    for (const char* bad : {"0) OR (1=1", "1,2", "x", "", "-2"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(cache->moveRowsFromTable(QvlCache::kTableUpload, QvlCache::kTablePending, {ids[0], bad}, 300));
        EXPECT_EQ(2u, cache->getRowCountOfTable(QvlCache::kTableUpload));
        EXPECT_EQ(0u, cache->getRowCountOfTable(QvlCache::kTablePending));
    }
}

TEST_F(QvlCacheMaintenanceTest, AMoveIsOneTransaction) {
    struct Case {
        const char* name;
        const char* trigger;
    };
    const Case cases[] = {
        {"copy fails", "CREATE TRIGGER refuse BEFORE INSERT ON pending WHEN NEW.msg = 'b' BEGIN SELECT RAISE(ABORT, 'no'); END"},
        {"delete fails", "CREATE TRIGGER refuse BEFORE DELETE ON upload BEGIN SELECT RAISE(ABORT, 'no'); END"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own instance, so the triggers of earlier cases do not apply.
        const std::string instance = std::to_string(n++);
        auto cache = makeCache(instance);
        ASSERT_NE(nullptr, cache);
        for (const char* msg : {"a", "b", "c"}) insert(*cache, QvlCache::kTableUpload, msg, 0, 1);
        {
            RawDb db(dbPath(instance), false);
            ASSERT_EQ(SQLITE_OK, db.exec(c.trigger));
        }
        EXPECT_FALSE(cache->moveRowsFromTable(QvlCache::kTableUpload, QvlCache::kTablePending,
                                              rowIds(*cache, QvlCache::kTableUpload), 300));
        EXPECT_TRUE(reporter_->has(13, "Failed to move rows"));
        // The abort raised by a trigger surfaces as err 19, SQLITE_CONSTRAINT. Either failure
        // leaves all three rows in upload.
        EXPECT_TRUE(logger_->hasPrefix(3, "SQL: Move failed (err 19)"));
        EXPECT_EQ(3u, cache->getRowCountOfTable(QvlCache::kTableUpload));
        EXPECT_EQ(0u, cache->getRowCountOfTable(QvlCache::kTablePending));
    }
}

TEST_F(QvlCacheMaintenanceTest, AMoveToPendingAppliesThePendingLimit) {
    auto cache = makeCache();
    ASSERT_NE(nullptr, cache);
    for (int i = 0; i < 5; ++i) insert(*cache, QvlCache::kTableUpload, "m" + std::to_string(i), 0, 10 + i);
    insert(*cache, QvlCache::kTableUpload, "id3", 3, 99);
    // With a limit of 2, m0 and m1 stay among the five ordinary rows, and id3 is kept beyond the
    // limit. m2 to m4 are gone from both tables.
    EXPECT_TRUE(cache->moveRowsFromTable(QvlCache::kTableUpload, QvlCache::kTablePending,
                                         rowIds(*cache, QvlCache::kTableUpload), 2));
    auto pending = cache->getRowsSortedByTimeFromTableWithLimit(QvlCache::kTablePending, 0);
    ASSERT_TRUE(pending);
    EXPECT_EQ((std::vector<std::string>{"m0", "m1", "id3"}), messages(*pending));

    // Back to upload: no limit there.
    EXPECT_TRUE(cache->moveRowsFromTable(QvlCache::kTablePending, QvlCache::kTableUpload,
                                         rowIds(*cache, QvlCache::kTablePending), 1));
    EXPECT_EQ(3u, cache->getRowCountOfTable(QvlCache::kTableUpload));
}

// --- pending limit ------------------------------------------------------------------------

TEST_F(QvlCacheMaintenanceTest, ThePendingLimitKeepsTheOldestRowsAndEveryID3Record) {
    // Both ways of deleting are run, each on its own instance.
    for (bool clause : {true, false}) {
        SCOPED_TRACE(clause ? "DELETE ... LIMIT" : "row-id subquery");
        QvlCache::setDeleteLimitClauseAvailableForTesting(clause);
        const std::string instance = clause ? "0" : "1";
        auto cache = makeCache(instance);
        ASSERT_NE(nullptr, cache);
        {
            RawDb db(dbPath(instance), false);
            // A single transaction for the 370 inserts.
            ASSERT_EQ(SQLITE_OK, db.exec("BEGIN"));
            // 350 ordinary rows, newest first, and 20 ID3 records spread among them.
            for (int i = 349; i >= 0; --i) insertRaw(db, "pending", "p" + std::to_string(i), 0, 1000 + i);
            for (int i = 0; i < 20; ++i) insertRaw(db, "pending", "id3-" + std::to_string(i), 3, 1000 + i * 20);
            ASSERT_EQ(SQLITE_OK, db.exec("COMMIT"));
        }
        logger_->clear();
        cache->applyOfflineDataLimit(300);
        // The logged count is 350, the ordinary rows only; the 20 ID3 records are not part of it.
        EXPECT_TRUE(logger_->has(5, "SQL: Total pending data records to be limited is 350"));
        EXPECT_EQ(20, count("SELECT count(*) FROM pending WHERE type = 3", instance));
        EXPECT_EQ(300, count("SELECT count(*) FROM pending WHERE type <> 3", instance));
        EXPECT_EQ(1299, count("SELECT max(timestamp) FROM pending WHERE type <> 3", instance));
        EXPECT_EQ(1000, count("SELECT min(timestamp) FROM pending WHERE type <> 3", instance));
    }
}

TEST_F(QvlCacheMaintenanceTest, PingsDroppedByThePendingLimitAreCountedAtWarn) {
    // Each way the limit drops pings, with ID3 records beside them that are never counted.
    std::string instance;
    // Adds the given number of ordinary pings and 3 ID3 records to a table of the current case's
    // instance.
    const auto fill = [&](const char* table, int pings) {
        RawDb db(dbPath(instance), false);
        ASSERT_EQ(SQLITE_OK, db.exec("BEGIN"));
        for (int i = 0; i < pings; ++i) insertRaw(db, table, "p" + std::to_string(i), 0, 100 + i);
        for (int i = 0; i < 3; ++i) insertRaw(db, table, "id3-" + std::to_string(i), 3, 100 + i);
        ASSERT_EQ(SQLITE_OK, db.exec("COMMIT"));
    };
    struct Case {
        const char* name;
        std::function<void(QvlCache&)> run;
        int limit;
        int64_t dropped;   // 0: no warning at all
    };
    const Case cases[] = {
        // At start: 2,001 unsent pings in "upload" beside 5 left pending: 1,701 never reach
        // "pending" and 5 more are trimmed from it.
        {"start",
         [&](QvlCache& cache) {
             fill("pending", 5);
             fill("upload", 2001);
             cache.collectPendingPingsWithLimit(300);
             // The count at DEBUG stays: what "pending" held before its trim.
             EXPECT_TRUE(logger_->has(5, "SQL: Total pending data records to be limited is 305"));
         },
         300, 1706},
        {"start within the limit",
         [&](QvlCache& cache) {
             fill("upload", 300);
             cache.collectPendingPingsWithLimit(300);
         },
         300, 0},
        {"configuration",
         [&](QvlCache& cache) {
             // 350 ordinary pings with a limit of 300: 50 are dropped.
             fill("pending", 350);
             cache.applyOfflineDataLimit(300);
         },
         300, 50},
        {"move after a failed send",
         [&](QvlCache& cache) {
             // 12 rows moved with a limit of 10: 2 are dropped.
             fill("upload", 12);
             cache.moveRowsFromTable(QvlCache::kTableUpload, QvlCache::kTablePending,
                                     rowIds(cache, QvlCache::kTableUpload), 10);
         },
         10, 2},
        {"merge of a parked store",
         [&](QvlCache& cache) {
             park("QvlKestro-9.sql", [](RawDb& db) {
                 // 40 ordinary rows with a merge limit of 30: 10 are dropped. The ID3 row is
                 // neither dropped nor counted.
                 for (int i = 0; i < 40; ++i) insertRaw(db, i % 2 ? "upload" : "pending", "o" + std::to_string(i), 0, i);
                 insertRaw(db, "upload", "o-id3", 3, 7);
             });
             cache.processDataFromOtherDatabasesWithLimit(30);
         },
         30, 10},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        instance = std::to_string(number++);
        auto cache = makeCache(instance);
        ASSERT_NE(nullptr, cache);
        logger_->clear();
        c.run(*cache);
        std::vector<std::string> warnings;
        for (const auto& [level, line] : logger_->lines())
            if (level == 4 && line.find("dropped") != std::string::npos) warnings.push_back(line);
        std::vector<std::string> expected;
        if (c.dropped > 0)
            expected.push_back("SQL: " + std::to_string(c.dropped) +
                               " pending pings dropped, the newest beyond the pending limit of " + std::to_string(c.limit));
        EXPECT_EQ(expected, warnings);
    }
}

TEST_F(QvlCacheMaintenanceTest, ThePendingLimitDropsTheNewestOfOneSecondByRowId) {
    for (bool clause : {true, false}) {
        SCOPED_TRACE(clause ? "DELETE ... LIMIT" : "row-id subquery");
        QvlCache::setDeleteLimitClauseAvailableForTesting(clause);
        const std::string instance = clause ? "0" : "1";
        auto cache = makeCache(instance);
        ASSERT_NE(nullptr, cache);
        // Six rows share timestamp 500, so only the row id orders them.
        for (int i = 0; i < 6; ++i) insert(*cache, QvlCache::kTablePending, "s" + std::to_string(i), 0, 500);
        cache->applyOfflineDataLimit(4);
        auto pending = cache->getRowsSortedByTimeFromTableWithLimit(QvlCache::kTablePending, 0);
        ASSERT_TRUE(pending);
        // The four rows inserted first are kept, and s4 and s5 are dropped.
        EXPECT_EQ((std::vector<std::string>{"s0", "s1", "s2", "s3"}), messages(*pending));
    }
}

TEST_F(QvlCacheMaintenanceTest, APendingLimitBelowOneTrimsNothing) {
    auto cache = makeCache();
    ASSERT_NE(nullptr, cache);
    for (int i = 0; i < 5; ++i) insert(*cache, QvlCache::kTablePending, "p" + std::to_string(i), 0, i);
    for (int limit : {0, -1}) {
        cache->applyOfflineDataLimit(limit);
        // Limits of 0 and -1 trim nothing through either call.
        cache->applyPendingDataLimit(limit, true);
        EXPECT_EQ(5u, cache->getRowCountOfTable(QvlCache::kTablePending));
    }
    cache->applyPendingDataLimit(2, false);   // no open connection to work on
    EXPECT_EQ(5u, cache->getRowCountOfTable(QvlCache::kTablePending));
    // With an open connection, a limit of 2 trims the five rows to two.
    cache->applyPendingDataLimit(2, true);
    EXPECT_EQ(2u, cache->getRowCountOfTable(QvlCache::kTablePending));
}

// --- age ----------------------------------------------------------------------------------

TEST_F(QvlCacheMaintenanceTest, RowsOlderThanTenDaysAreDeleted) {
    struct Case {
        double now;
        std::vector<std::pair<std::string, int64_t>> rows;
        std::vector<std::string> kept;
    };
    const double now2023 = 1700000000.5;
    const double now2100 = 4102444800.0;   // cut-offs beyond 32 bits
    // The cut-off is now minus ten days (864000 s). 1700000000.5 - 864000 gives 1699136000, and
    // 4102444800 - 864000 gives 4101580800. A row at the cut-off is kept; a row one second older
    // is deleted.
    const Case cases[] = {
        {now2023, {{"older", 1699136000 - 1}, {"at cut-off", 1699136000}, {"newer", 1699136001}}, {"at cut-off", "newer"}},
        {now2100, {{"older", 4101580800 - 1}, {"at cut-off", 4101580800}, {"recent", 4102444000}}, {"at cut-off", "recent"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A separate instance per case, so rows from the other case cannot mix in.
        const std::string instance = std::to_string(n++);
        auto cache = makeCache(instance);
        ASSERT_NE(nullptr, cache);
        for (const auto& [msg, t] : c.rows) insert(*cache, QvlCache::kTablePending, msg, 0, static_cast<double>(t));
        cache->deleteOldRecords(QvlCache::kTablePending, c.now);
        EXPECT_EQ(c.kept, texts("SELECT msg FROM pending ORDER BY timestamp", instance));
        EXPECT_TRUE(logger_->has(5, "SQL: Delete old records from pending table OK"));
    }
    auto cache = makeCache("0");
    // An unknown table number, 9, is logged at level 3.
    cache->deleteOldRecords(9, now2023);
    EXPECT_TRUE(logger_->has(3, "SQL: Invalid log type:9"));
}

// --- write probe --------------------------------------------------------------------------

TEST_F(QvlCacheMaintenanceTest, TheWriteProbeCreatesTheDummyTable) {
    auto cache = makeCache();
    ASSERT_NE(nullptr, cache);
    EXPECT_TRUE(cache->initDummyTable());
    EXPECT_EQ(1, count("SELECT count(*) FROM sqlite_master WHERE name = 'dummy'"));
    // Type 10 with no request type. The request type reads back as an empty string.
    EXPECT_TRUE(cache->insertRecord(std::string("dummy string"), 10, QvlCache::kTableDummy, 0, 0, std::nullopt,
                                    std::string("dummy string")));
    auto rows = cache->getRowsSortedByTimeFromTableWithLimit(QvlCache::kTableDummy, 0);
    ASSERT_TRUE(rows);
    ASSERT_EQ(1u, rows->size());
    EXPECT_EQ("", (*rows)[0]["requesttype"]);
    // The row is deleted by the row id read back, given as a string.
    EXPECT_TRUE(cache->deleteRowOfTable(QvlCache::kTableDummy, (*rows)[0]["<RowId>"].get<std::string>()));
    EXPECT_EQ(0u, cache->getRowCountOfTable(QvlCache::kTableDummy));

    // A file that went away is made again with all its tables.
    ASSERT_TRUE(cachetest::fileExists(dbPath()));
    // Removes the store file while the cache is open. The probe must then make the file again with
    // all four tables.
    std::filesystem::remove(dbPath());
    EXPECT_TRUE(cache->initDummyTable());
    EXPECT_EQ((std::vector<std::string>{"dummy", "pending", "session", "upload"}),
              texts("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"));
}

} // namespace
