// Store faults around delivery: a deletion that fails after the collector accepted a ping,
// its retry, the write probe, and rows that reuse the id of a delivered row.
#include "QvlDataTransferTestSupport.h"

#include "DamagedFiles.h"

using namespace quorvel;
using namespace quorvel::testing;

namespace {

class QvlDataTransferStoreTest : public UploadTest {
protected:
    size_t deliveriesOf(const std::string& name) const {
        size_t n = 0;
        for (const auto& got : delivered()) n += got == name ? 1 : 0;
        return n;
    }
};

} // namespace

TEST_F(QvlDataTransferStoreTest, FailedDeletionIsRetriedBeforeTheNextRowAndTheRowIsNeverSentAgain) {
    makeUploader();
    insert(QvlCache::kTableUpload, ping("r1", 30));
    insert(QvlCache::kTableUpload, ping("r2", 20));
    installDeleteFault("upload", "n=r1");

    uploadData();
    EXPECT_EQ(delivered(), (std::vector<std::string>{"r1"}));
    EXPECT_TRUE(worker_->logger_->contains("DB error during ping processing", 3));
    EXPECT_TRUE(uploader_->dbWriteError());
    const Value waiting = uploader_->sentButNotDeletedPings();
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0]["table"], 0);
    EXPECT_EQ(names(QvlCache::kTableUpload), (std::vector<std::string>{"r1", "r2"}));

    // The retry fails as well: error 13 and nothing is sent.
    uploadData();
    EXPECT_EQ(collector_.requestCount(), 1u);
    EXPECT_TRUE(worker_->reporter_->has(13, "SQL: deleteRowOfTable: 0"));
    EXPECT_TRUE(worker_->logger_->contains("SQL: deleteRowOfTable: 0", 3));
    EXPECT_TRUE(worker_->logger_->contains("DB error during ping processing", 3));

    // Once the store lets it go, the delivered row goes and the next row is sent.
    setDeleteFault(false);
    uploadData();
    EXPECT_EQ(delivered(), (std::vector<std::string>{"r1", "r2"}));
    EXPECT_TRUE(rows(QvlCache::kTableUpload).empty());
    EXPECT_TRUE(uploader_->sentButNotDeletedPings().empty());
    EXPECT_FALSE(uploader_->dbWriteError());
}

TEST_F(QvlDataTransferStoreTest, DeliveredRowIsNotMovedToPendingWhileOfflineNorSentAgain) {
    setGlobal("zub_pendingpingsdelay", Value("0"));
    makeUploader();
    insert(QvlCache::kTableUpload, ping("r1", 30));
    insert(QvlCache::kTableUpload, ping("r2", 20));
    installDeleteFault("upload", "n=r1");
    uploadData();
    ASSERT_EQ(delivered(), (std::vector<std::string>{"r1"}));

    worker_->online = false;
    uploadData();
    // Only the undelivered row waits in pending; the delivered one stays for its deletion.
    EXPECT_EQ(names(QvlCache::kTablePending), (std::vector<std::string>{"r2"}));
    EXPECT_EQ(names(QvlCache::kTableUpload), (std::vector<std::string>{"r1"}));

    setDeleteFault(false);
    worker_->online = true;
    uploadData();
    ASSERT_TRUE(waitUntil([&] { return rows(QvlCache::kTablePending).empty() && !uploader_->isPendingPingsProcessing(); }));
    settle();
    EXPECT_EQ(deliveriesOf("r1"), 1u);
    EXPECT_EQ(deliveriesOf("r2"), 1u);
    EXPECT_TRUE(rows(QvlCache::kTableUpload).empty());
}

TEST_F(QvlDataTransferStoreTest, RetriedDeletionNeverRemovesAnotherRowWithTheSameId) {
    makeUploader();
    const std::string firstId = rowId(QvlCache::kTableUpload, ping("r1", 30));
    installDeleteFault("upload", "n=r1");
    uploadData();
    ASSERT_EQ(delivered(), (std::vector<std::string>{"r1"}));
    ASSERT_EQ(uploader_->sentButNotDeletedPings().size(), 1u);

    // The delivered row leaves by another way (app disable), and a new ping takes its id.
    setDeleteFault(false);
    worker_->keychain_->setAppDisable(true);
    ASSERT_TRUE(waitUntil([&] { return worker_->keychain_->appDisable(); }));
    uploadData();
    ASSERT_TRUE(rows(QvlCache::kTableUpload).empty());
    worker_->keychain_->setAppDisable(false);
    ASSERT_TRUE(waitUntil([&] { return !worker_->keychain_->appDisable(); }));
    const std::string secondId = rowId(QvlCache::kTableUpload, ping("r3", 5));
    ASSERT_EQ(secondId, firstId);

    uploadData();
    // The retry found no row of that content: the new ping is sent, not silently deleted.
    EXPECT_EQ(delivered(), (std::vector<std::string>{"r1", "r3"}));
    EXPECT_TRUE(rows(QvlCache::kTableUpload).empty());
    EXPECT_TRUE(uploader_->sentButNotDeletedPings().empty());
}

TEST_F(QvlDataTransferStoreTest, FailedDeletionInThePendingPassEndsIt) {
    setGlobal("zub_pendingpingsdelay", Value("0"));
    makeUploader();
    insert(QvlCache::kTablePending, ping("p1", 30));
    insert(QvlCache::kTablePending, ping("p2", 20));
    installDeleteFault("pending", "n=p1");
    uploadData();
    EXPECT_EQ(delivered(), (std::vector<std::string>{"p1"}));
    EXPECT_FALSE(uploader_->isPendingPingsProcessing());
    EXPECT_TRUE(worker_->logger_->contains("DB error during pending ping processing", 3));

    setDeleteFault(false);
    uploadData();
    ASSERT_TRUE(waitUntil([&] { return rows(QvlCache::kTablePending).empty() && !uploader_->isPendingPingsProcessing(); }));
    settle();
    EXPECT_EQ(delivered(), (std::vector<std::string>{"p1", "p2"}));
}

TEST_F(QvlDataTransferStoreTest, WriteProbeRunsWhileTheLastWriteIsInDoubt) {
    makeUploader();
    EXPECT_TRUE(uploader_->dbWriteError());   // the first row of the first pass is probed
    // The probe's insert into the dummy table fails.
    worker_->cacheQueue_->sync([&] { ASSERT_TRUE(worker_->cache_->initDummyTable()); });
    execOnStore("CREATE TABLE IF NOT EXISTS test_faults (active INTEGER); INSERT INTO test_faults VALUES (1);"
                "CREATE TRIGGER fail_dummy BEFORE INSERT ON dummy WHEN (SELECT active FROM test_faults) = 1 "
                "BEGIN SELECT RAISE(ABORT, 'insert refused'); END;");
    insert(QvlCache::kTableUpload, ping("a"));
    uploadData();
    EXPECT_EQ(collector_.requestCount(), 0u);
    EXPECT_TRUE(worker_->reporter_->has(13, "Dummy insertRecord"));
    EXPECT_TRUE(worker_->logger_->contains("SQL: Dummy insertRecord", 3));
    EXPECT_TRUE(worker_->logger_->contains("DB error dummy table during ping processing", 3));
    EXPECT_EQ(names(QvlCache::kTableUpload), (std::vector<std::string>{"a"}));

    // The pending pass is held back the same way.
    insert(QvlCache::kTablePending, ping("p"));
    uploadData();
    EXPECT_TRUE(worker_->logger_->contains("DB error dummy table during pending ping processing", 3));
    EXPECT_FALSE(uploader_->isPendingPingsProcessing());
    EXPECT_EQ(collector_.requestCount(), 0u);

    setDeleteFault(false);
    uploadData();
    ASSERT_TRUE(waitUntil([&] { return rows(QvlCache::kTableUpload).empty(); }));
    EXPECT_FALSE(uploader_->dbWriteError());
    EXPECT_GE(collector_.requestCount(), 1u);
}

TEST_F(QvlDataTransferStoreTest, RowWithAFractionalTimeStampIsDeletedAfterDelivery) {
    makeUploader();
    // Written by another writer of the same file: the store reads the time in whole seconds.
    execOnStore("INSERT INTO upload (msg, type, timestamp, processor, requesttype, useragent) VALUES ('" +
                collector_.url("/ping?n=real") + "', 0, 1699999990.5, 0, 'GET', NULL)");
    uploadData();
    EXPECT_EQ(delivered(), (std::vector<std::string>{"real"}));
    EXPECT_TRUE(rows(QvlCache::kTableUpload).empty());
    EXPECT_TRUE(uploader_->sentButNotDeletedPings().empty());
}

TEST_F(QvlDataTransferStoreTest, ARowTheStoreSilentlyKeepsIsTriedOncePerPass) {
    makeUploader();
    insert(QvlCache::kTableUpload, ping("sticky", 20));
    insert(QvlCache::kTableUpload, ping("other", 10));
    execOnStore("CREATE TRIGGER keep_sticky BEFORE DELETE ON upload WHEN instr(OLD.msg, 'n=sticky') > 0 "
                "BEGIN SELECT RAISE(IGNORE); END;");
    uploadData();
    EXPECT_EQ(delivered(), (std::vector<std::string>{"sticky", "other"}));
    EXPECT_EQ(names(QvlCache::kTableUpload), (std::vector<std::string>{"sticky"}));
}

TEST_F(QvlDataTransferStoreTest, ABacklogOfSeveralPagesIsSentOldestFirstEachRowOnce) {
    makeUploader();
    const int count = static_cast<int>(3 * QvlDataTransfer::kRowsPerPage + 7);
    std::vector<std::string> expected;
    for (int i = 0; i < count; ++i) {
        // Every hundredth row stays in the store after its delivery: it must not come back
        // in a later page of the same pass.
        const std::string name = (i % 100 == 0 ? "sticky" : "r") + std::to_string(i);
        insert(QvlCache::kTableUpload, ping(name, count - i));
        expected.push_back(name);
    }
    execOnStore("CREATE TRIGGER keep_sticky BEFORE DELETE ON upload WHEN instr(OLD.msg, 'n=sticky') > 0 "
                "BEGIN SELECT RAISE(IGNORE); END;");
    uploadData();
    EXPECT_EQ(delivered(), expected);
    EXPECT_EQ(names(QvlCache::kTableUpload), (std::vector<std::string>{"sticky0", "sticky100", "sticky200",
                                                                       "sticky300", "sticky400", "sticky500",
                                                                       "sticky600", "sticky700"}));
}

TEST_F(QvlDataTransferStoreTest, APendingRowTheStoreSilentlyKeepsIsTriedOncePerPendingPass) {
    setGlobal("zub_pendingpingsdelay", Value("0"));
    makeUploader();
    insert(QvlCache::kTablePending, ping("sticky", 20));
    insert(QvlCache::kTablePending, ping("other", 10));
    execOnStore("CREATE TRIGGER keep_sticky BEFORE DELETE ON pending WHEN instr(OLD.msg, 'n=sticky') > 0 "
                "BEGIN SELECT RAISE(IGNORE); END;");
    uploadData();
    ASSERT_TRUE(waitUntil([&] { return !uploader_->isPendingPingsProcessing(); }));
    settle();
    EXPECT_EQ(delivered(), (std::vector<std::string>{"sticky", "other"}));
    EXPECT_EQ(names(QvlCache::kTablePending), (std::vector<std::string>{"sticky"}));
}

TEST_F(QvlDataTransferStoreTest, ADamagedStoreIsReplacedAndThePassSendsEveryRowThatCouldBeRead) {
    // A store whose interior is damaged: rows go in, but no pass could list them.
    makeUploader();
    for (int i = 0; i < 60; ++i) {
        StoredPing p = ping("r" + std::to_string(i) + "-" + std::string(300, 'x'), 1000 - i);
        insert(QvlCache::kTableUpload, p);
    }
    const auto path = QvlCache::databasePathForInstanceId(std::string("0"), std::string(kUploadAppId), nullptr);
    ASSERT_TRUE(path);
    worker_->cacheQueue_->sync([&] { ASSERT_GT(damageDatabasePageHolding(*path, "n=r30-"), 1); });
    insert(QvlCache::kTableUpload, ping("fresh", 1));

    uploadData();
    EXPECT_TRUE(worker_->reporter_->has(13, "Database file is damaged"));
    const auto got = delivered();
    // Everything outside the damaged page, and the new ping, left at once; nothing twice.
    EXPECT_GT(got.size(), 40u);
    EXPECT_LT(got.size(), 61u);
    EXPECT_EQ(got.back(), "fresh");
    EXPECT_EQ(deliveriesOf("fresh"), 1u);
    EXPECT_TRUE(rows(QvlCache::kTableUpload).empty());

    // New pings flow as before.
    insert(QvlCache::kTableUpload, ping("later", 0));
    uploadData();
    EXPECT_EQ(delivered().back(), "later");
    EXPECT_TRUE(rows(QvlCache::kTableUpload).empty());
}
