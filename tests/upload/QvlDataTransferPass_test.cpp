// Upload passes against a local collector: order, deletion, pending, offline, stop, app disable.
#include "QvlDataTransferTestSupport.h"

#include <algorithm>
#include <functional>
#include <map>
#include <thread>

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// Fixture with nothing of its own: each test builds its uploader with makeUploader and works
// through the collector, worker and store helpers of UploadTest.
class QvlDataTransferPassTest : public UploadTest {};

// Answers with the given status when the request's n parameter is in the refused list, and with ok
// otherwise. An empty list therefore accepts every ping.
ServerResponse refuse(const RecordedRequest& request, const std::vector<std::string>& refused, int status = 500) {
    const std::string name = request.queryParameter("n");
    if (std::find(refused.begin(), refused.end(), name) != refused.end()) return ServerResponse::withStatus(status);
    return ServerResponse::ok("ok");
}

} // namespace

TEST_F(QvlDataTransferPassTest, PingsLeaveOldestFirstAndAcceptedOnesAreDeleted) {
    makeUploader();
    // Stored out of order: the pass goes by time stamp.
    insert(QvlCache::kTableUpload, ping("c", 10));
    // The second argument is the row's age in seconds: a is 30 seconds old, b 20 and c 10.
    insert(QvlCache::kTableUpload, ping("a", 30));
    insert(QvlCache::kTableUpload, ping("b", 20));
    uploadData();
    // Oldest first gives a, b, c, whatever order the rows were inserted in.
    EXPECT_EQ(delivered(), (std::vector<std::string>{"a", "b", "c"}));
    // Accepted rows are deleted, and none of them is moved to pending.
    EXPECT_TRUE(rows(QvlCache::kTableUpload).empty());
    EXPECT_TRUE(rows(QvlCache::kTablePending).empty());
    EXPECT_FALSE(uploader_->isPendingPingsProcessing());   // empty pending table: straight to upload
    EXPECT_FALSE(uploader_->dbWriteError());
    // One client per uploader: the pings share one connection.
    const auto requests = collector_.requests();
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.remotePort, requests.front().remotePort);
    }
}

TEST_F(QvlDataTransferPassTest, RefusedRowWaitsInPendingAndIsRetriedFirst) {
    makeUploader();
    // Only two is refused, with the default status 500. One and three are accepted.
    collector_.setDefaultHandler([](const RecordedRequest& r) { return refuse(r, {"two"}); });
    insert(QvlCache::kTableUpload, ping("one", 30));
    insert(QvlCache::kTableUpload, ping("two", 20));
    insert(QvlCache::kTableUpload, ping("three", 10));
    uploadData();
    // Within one pass a failed row is tried once.
    EXPECT_EQ(delivered(), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_TRUE(rows(QvlCache::kTableUpload).empty());
    // Two was moved from upload to pending. One and three were deleted once they were accepted.
    EXPECT_EQ(names(QvlCache::kTablePending), (std::vector<std::string>{"two"}));
    // The report quotes the stored query with the send-time fields: vtoff=20 is the row's age, and
    // rnd is the clock in milliseconds.
    EXPECT_TRUE(worker_->reporter_->has(10, "Server responded with 500 code for DT 0. Request: n=two&vtoff=20&rnd=1700000000000"));
    EXPECT_TRUE(worker_->logger_->contains(
        "DT: Pid(0) - HTTP response: Server responded with 500 code; Will retry later.", 5));

    // Next pass: the pending row goes first, then the new upload row.
    collector_.clearRequests();
    // An empty refusal list lets every ping through in the second pass.
    collector_.setDefaultHandler([](const RecordedRequest& r) { return refuse(r, {}); });
    insert(QvlCache::kTableUpload, ping("four", 5));
    uploadData();
    // Two comes from pending and leaves before four, even though four is a fresh upload row.
    EXPECT_EQ(delivered(), (std::vector<std::string>{"two", "four"}));
    EXPECT_TRUE(rows(QvlCache::kTablePending).empty());
    EXPECT_TRUE(rows(QvlCache::kTableUpload).empty());
    EXPECT_TRUE(worker_->logger_->contains("Started pending ping processing", 5));
    EXPECT_TRUE(worker_->logger_->contains("Finished pending ping processing", 5));
    EXPECT_FALSE(uploader_->isPendingPingsProcessing());
}

TEST_F(QvlDataTransferPassTest, FailuresOfEveryKindMoveTheRowToPending) {
    struct Case {
        const char* name;
        ServerResponse response;
        std::string error;
    };
    // Three ways to fail: a 404, a 500 that carries a body, and a dropped connection. Each one
    // leaves its own report text, and each row has the default age of 10.
    const std::vector<Case> cases = {
        {"s404", ServerResponse::withStatus(404), "Server responded with 404 code for DT 0. Request: n=s404&vtoff=10&rnd=1700000000000"},
        {"s500", ServerResponse::withStatus(500, "busy"), "Server responded with 500 code for DT 0. Request: n=s500&vtoff=10&rnd=1700000000000"},
        {"drop", ServerResponse::dropped(), "Ping response is empty for DT 0. Request: n=drop&vtoff=10&rnd=1700000000000"},
    };
    // There is one uploader for all cases, so pending collects the rows in the order the cases
    // ran.
    makeUploader();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        collector_.setDefaultResponse(c.response);
        insert(QvlCache::kTableUpload, ping(c.name));
        uploadData();
        EXPECT_TRUE(rows(QvlCache::kTableUpload).empty());
        EXPECT_TRUE(worker_->reporter_->has(10, c.error));
    }
    EXPECT_EQ(names(QvlCache::kTablePending), (std::vector<std::string>{"s404", "s500", "drop"}));
    // Only the dropped case has no response to log. It shows as <No Response>.
    EXPECT_TRUE(worker_->logger_->contains("DT: Pid(0) - HTTP response: <No Response>; Will retry later.", 5));
    EXPECT_TRUE(worker_->logger_->contains("DT: Pid(0) - URL: " + collector_.url("/ping?n=drop"), 5));
}

TEST_F(QvlDataTransferPassTest, OfflineNothingIsSentAndRowsWaitThenAllAreDeliveredOnce) {
    // A pending delay of zero lets the paced pass over pending rows run without waiting between
    // rows.
    setGlobal("zub_pendingpingsdelay", Value("0"));
    makeUploader();
    // Lets the work queued by makeUploader finish before the network flag is turned off.
    drainWorkerThread();
    worker_->online = false;
    for (const char* name : {"a", "b", "c"}) insert(QvlCache::kTableUpload, ping(name));
    // The offline pass sends nothing. It moves all three rows to pending and logs the count.
    uploadData();
    EXPECT_EQ(collector_.requestCount(), 0u);
    EXPECT_TRUE(rows(QvlCache::kTableUpload).empty());
    EXPECT_EQ(names(QvlCache::kTablePending), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(worker_->logger_->contains("Processed offline 3 records", 5));

    // Error pings stored meanwhile move the same way.
    StoredPing error = ping("e");
    // Type 10 with processor 100 is the kind of row that uploadErrors sends, as
    // UploadErrorsSendsOnlyErrorPings shows.
    error.type = 10;
    error.processor = 100;
    insert(QvlCache::kTableUpload, error);
    // While offline, the error upload also moves its row to pending instead of sending it.
    uploadErrors();
    EXPECT_EQ(names(QvlCache::kTablePending), (std::vector<std::string>{"a", "b", "c", "e"}));
    EXPECT_EQ(collector_.requestCount(), 0u);

    worker_->online = true;
    insert(QvlCache::kTableUpload, ping("d", 1));
    uploadData();
    // The pending rows go out in a paced pass of their own. The wait therefore needs both an empty
    // pending table and processing that has ended.
    ASSERT_TRUE(waitUntil([&] { return rows(QvlCache::kTablePending).empty() && !uploader_->isPendingPingsProcessing(); }));
    settle();
    auto got = delivered();
    // Pending and upload rows may arrive interleaved. After sorting, the check is that each of the
    // five was delivered exactly once.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    EXPECT_TRUE(rows(QvlCache::kTableUpload).empty());
}

TEST_F(QvlDataTransferPassTest, OfflineBeforeTheConfigurationOnlyStartsTheRetryTimer) {
    setGlobal("zub_sendtimer", Value("0"));   // no send timer of its own
    makeUploader();
    drainWorkerThread();
    // With the send timer at zero, there is no timer before the pass. Any timer seen later can
    // only be the retry timer.
    ASSERT_FALSE(uploader_->timerUpload());
    worker_->config_->setConfigReady(false);
    insert(QvlCache::kTableUpload, ping("a"));
    uploadData();
    drainWorkerThread();
    // A pass made before the configuration is ready only arms the retry timer.
    ASSERT_TRUE(uploader_->timerUpload());
    EXPECT_EQ(uploader_->timerUpload()->interval(), 90.0);
    // Unlike an offline pass, the row stays in upload and is not moved to pending.
    EXPECT_EQ(names(QvlCache::kTableUpload), (std::vector<std::string>{"a"}));
    EXPECT_TRUE(rows(QvlCache::kTablePending).empty());
    EXPECT_EQ(collector_.requestCount(), 0u);
}

TEST_F(QvlDataTransferPassTest, StopFlagEndsTheBatchAndLeavesTheRestInPlace) {
    makeUploader();
    // Ages run from 99 for p1 down to 92 for p8, so the pass sends them p1 through p8.
    for (int i = 1; i <= 8; ++i) insert(QvlCache::kTableUpload, ping("p" + std::to_string(i), 100 - i));
    // The collector stops the uploader while it answers the fourth ping.
    collector_.setDefaultHandler([this](const RecordedRequest& r) {
        // The stop is requested from inside the handler, while the answer to p4 is still being
        // served.
        if (r.queryParameter("n") == "p4") uploader_->stopUploading();
        return ServerResponse::ok("ok");
    });
    uploadData();
    // P4 still counts as delivered, because its answer completes after the stop.
    EXPECT_EQ(delivered(), (std::vector<std::string>{"p1", "p2", "p3", "p4"}));
    EXPECT_TRUE(worker_->logger_->contains("Stop uploading, move 4 pings to pending", 5));
    // The four unsent rows stay in the upload table, and pending stays empty.
    EXPECT_EQ(names(QvlCache::kTableUpload), (std::vector<std::string>{"p5", "p6", "p7", "p8"}));
    EXPECT_TRUE(rows(QvlCache::kTablePending).empty());
    EXPECT_TRUE(uploader_->stopUploadingFlag());

    // For good: later passes send nothing.
    insert(QvlCache::kTablePending, ping("q"));
    uploadData();
    uploadErrors();
    // The count stays at four: neither the pending row q nor the upload rows p5 to p8 are sent
    // once the stop flag is set.
    EXPECT_EQ(collector_.requestCount(), 4u);
}

TEST_F(QvlDataTransferPassTest, LosingTheNetworkDuringAPassStopsItAtTheNextRow) {
    setGlobal("zub_sendtimer", Value("0"));   // a timer seen afterwards is the retry timer
    makeUploader();
    drainWorkerThread();
    // Ages run from 99 for p1 down to 94 for p6, so the pass goes p1 through p6.
    for (int i = 1; i <= 6; ++i) insert(QvlCache::kTableUpload, ping("p" + std::to_string(i), 100 - i));
    // The network goes while the collector answers the second ping.
    collector_.setDefaultHandler([this](const RecordedRequest& r) {
        // The flag drops while p2 is being answered. P2 is delivered, and the check before p3 ends
        // the pass.
        if (r.queryParameter("n") == "p2") worker_->online = false;
        return ServerResponse::ok("ok");
    });
    uploadData();
    EXPECT_EQ(delivered(), (std::vector<std::string>{"p1", "p2"}));
    EXPECT_TRUE(worker_->logger_->contains("Network is not reachable, upload pass stopped before 4 pings", 5));
    // The rest wait offline as in a pass that began offline.
    EXPECT_TRUE(rows(QvlCache::kTableUpload).empty());
    // The four rows after the stop, p3 to p6, are moved to pending, just as in a pass that began
    // offline.
    EXPECT_EQ(names(QvlCache::kTablePending), (std::vector<std::string>{"p3", "p4", "p5", "p6"}));
    drainWorkerThread();
    ASSERT_TRUE(uploader_->timerUpload());
    // The retry timer is armed with the same interval as in a pass that began before the
    // configuration.
    EXPECT_EQ(uploader_->timerUpload()->interval(), 90.0);

    // The paced pass over the pending rows stops the same way.
    worker_->online = true;
    setGlobal("zub_pendingpingsdelay", Value("0"));
    collector_.setDefaultHandler([this](const RecordedRequest& r) {
        // This time the network drops during the pending pass, while p4 is being answered.
        if (r.queryParameter("n") == "p4") worker_->online = false;
        return ServerResponse::ok("ok");
    });
    uploadData();
    ASSERT_TRUE(waitUntil([&] { return !uploader_->isPendingPingsProcessing(); }));
    settle();
    // Requests were not cleared, so the first pass's p1 and p2 are still listed, followed by p3
    // and p4 from the pending pass.
    EXPECT_EQ(delivered(), (std::vector<std::string>{"p1", "p2", "p3", "p4"}));
    EXPECT_EQ(names(QvlCache::kTablePending), (std::vector<std::string>{"p5", "p6"}));
    EXPECT_TRUE(worker_->logger_->contains("Network is not reachable, pending ping processing ended", 5));

    // Back online, every remaining ping arrives once.
    worker_->online = true;
    uploadData();
    ASSERT_TRUE(waitUntil([&] { return rows(QvlCache::kTablePending).empty() && !uploader_->isPendingPingsProcessing(); }));
    settle();
    // After a third pass, the cumulative list holds each of the six pings once, in order.
    EXPECT_EQ(delivered(), (std::vector<std::string>{"p1", "p2", "p3", "p4", "p5", "p6"}));
}

TEST_F(QvlDataTransferPassTest, AppDisableEmptiesTheTablesAndSendsNothing) {
    makeUploader();
    insert(QvlCache::kTableUpload, ping("u"));
    insert(QvlCache::kTableSession, ping("s"));
    insert(QvlCache::kTablePending, ping("p"));
    StoredPing error = ping("e");
    error.type = 10;
    // The error row here has type 10 but no processor set. It and u make the two upload rows.
    insert(QvlCache::kTableUpload, error);
    worker_->keychain_->setAppDisable(true);
    // Waits until the keychain reports the disable before any pass runs.
    ASSERT_TRUE(waitUntil([&] { return worker_->keychain_->appDisable(); }));

    uploadErrors();   // does nothing, not even deleting
    // The rows u and e both stay.
    EXPECT_EQ(rows(QvlCache::kTableUpload).size(), 2u);
    uploadData();
    EXPECT_TRUE(worker_->logger_->contains("Meter is disabled.", 5));
    // The pass made while disabled empties the upload, session and pending tables.
    for (unsigned table : {QvlCache::kTableUpload, QvlCache::kTableSession, QvlCache::kTablePending}) {
        EXPECT_TRUE(rows(table).empty()) << table;
    }
    EXPECT_EQ(collector_.requestCount(), 0u);

    // The row sender refuses while disabled, without touching the row.
    insert(QvlCache::kTableUpload, ping("late"));
    const auto row = rows(QvlCache::kTableUpload).front();
    // -1 is the sender's refusal; the row it was given stays in the table.
    EXPECT_EQ(sendRow(row, QvlCache::kTableUpload), -1);
    EXPECT_EQ(names(QvlCache::kTableUpload), (std::vector<std::string>{"late"}));
    EXPECT_EQ(collector_.requestCount(), 0u);
}

// A pass holds the page of rows it read. The collector holds the first ping of the page while
// the app is disabled and enabled again: the rest of the page, made before the disable, is gone
// with the store's emptying and never sent; a ping made after the enabling goes in the same pass.
TEST_F(QvlDataTransferPassTest, RowsReadBeforeAnAppDisableAreNotSentAfterTheEnabling) {
    makeUploader();
    // Old1 is held open at the collector until it is released, and every other ping is accepted.
    collector_.setDefaultHandler([](const RecordedRequest& r) {
        return r.queryParameter("n") == "old1" ? ServerResponse::hanging() : ServerResponse::ok("ok");
    });
    insert(QvlCache::kTableUpload, ping("old1", 30));
    insert(QvlCache::kTableUpload, ping("old2", 20));
    insert(QvlCache::kTableUpload, ping("old3", 10));
    std::thread pass([&] { uploadData(); });
    // Waits until old1 is held, so the pass has read its page and is in the middle of it when the
    // disable comes.
    ASSERT_TRUE(waitUntil([&] { return collector_.hangingCount() == 1; }, 60)) << "the first ping never came";

    disableAndEnableApp();
    // New is inserted after the enabling, with age 1, so it is the youngest row.
    insert(QvlCache::kTableUpload, ping("new", 1));
    collector_.releaseHanging();
    pass.join();

    // old1 was on its way at the disable.
    EXPECT_EQ(delivered(), (std::vector<std::string>{"old1", "new"}));
    EXPECT_TRUE(rows(QvlCache::kTableUpload).empty());
    EXPECT_TRUE(rows(QvlCache::kTablePending).empty());
    // No row is left recorded as sent but not yet deleted.
    EXPECT_TRUE(uploader_->sentButNotDeletedPings().empty());
}

TEST_F(QvlDataTransferPassTest, UnsendableRowsStayAndTheBatchEnds) {
    makeUploader();
    StoredPing noMethod = ping("nomethod", 30);
    // A row with no method at all.
    noMethod.method = std::nullopt;
    insert(QvlCache::kTableUpload, noMethod);
    StoredPing badMethod = ping("badmethod", 25);
    badMethod.method = std::string("PUT");   // refused by the client: a failed request
    insert(QvlCache::kTableUpload, badMethod);
    insert(QvlCache::kTableUpload, ping("good", 20));
    uploadData();
    // Only good reaches the collector: nomethod is never sent, and the client refuses badmethod.
    EXPECT_EQ(delivered(), (std::vector<std::string>{"good"}));
    // Without a method the row cannot be sent: it stays where it is.
    EXPECT_EQ(names(QvlCache::kTableUpload), (std::vector<std::string>{"nomethod"}));
    // Badmethod counts as a failed request and goes to pending, like a refused one.
    EXPECT_EQ(names(QvlCache::kTablePending), (std::vector<std::string>{"badmethod"}));
}

TEST_F(QvlDataTransferPassTest, UploadErrorsSendsOnlyErrorPings) {
    makeUploader();
    StoredPing errorUpload = ping("e1", 20);
    errorUpload.type = 10;
    errorUpload.processor = 100;
    StoredPing errorPending = ping("e0", 30);
    errorPending.type = 10;
    errorPending.processor = 100;
    insert(QvlCache::kTableUpload, errorUpload);
    insert(QvlCache::kTablePending, errorPending);
    insert(QvlCache::kTableUpload, ping("normal", 40));
    insert(QvlCache::kTablePending, ping("pnormal", 40));
    uploadErrors();
    // E0, from pending, is older at 30 seconds and goes before e1 at 20. The normal rows in both
    // tables are left alone.
    EXPECT_EQ(delivered(), (std::vector<std::string>{"e0", "e1"}));
    EXPECT_EQ(names(QvlCache::kTableUpload), (std::vector<std::string>{"normal"}));
    EXPECT_EQ(names(QvlCache::kTablePending), (std::vector<std::string>{"pnormal"}));
}

TEST_F(QvlDataTransferPassTest, PostPingsCarryTheQueryAsBody) {
    makeUploader();
    StoredPing post = ping("posted", 3);
    post.method = std::string("POST");
    insert(QvlCache::kTableUpload, post);
    uploadData();
    ASSERT_EQ(collector_.requestCount(), 1u);
    // A POST carries its query in the body: the path has no query, and the body is the text a GET
    // would have after "?", with vtoff=3.
    const auto request = *collector_.lastRequest();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/ping");
    EXPECT_EQ(request.body, "n=posted&vtoff=3&rnd=1700000000000");
    EXPECT_TRUE(rows(QvlCache::kTableUpload).empty());
}

// The engine's shutdown closes its work gate: from then on no pass, error upload or paced
// pending step of its uploader starts, and every row stays where it is for the next instance.
TEST_F(QvlDataTransferPassTest, NothingStartsOnceTheEnginesGateIsClosed) {
    struct Entry {
        const char* name;
        std::function<void()> run;
    };
    const std::vector<Entry> entries{
        {"uploadData", [this] { uploadData(); }},
        {"uploadErrors", [this] { uploadErrors(); }},
        {"pending step",
         [this] {
             // ASSERT_FALSE inside the lambda returns only from the lambda, so this entry's checks
             // still run after it.
             const auto pending = rows(QvlCache::kTablePending);
             ASSERT_FALSE(pending.empty());
             onTransferQueue([&] {
                 // The step is called only when one is returned. Either way, no request may
                 // follow.
                 if (auto step = uploader_->processPendingCachedRow()) step(pending.front(), QvlCache::kTablePending);
             });
         }},
    };
    makeUploader();
    StoredPing error = ping("error", 20);
    error.type = 10;
    error.processor = 100;
    insert(QvlCache::kTableUpload, error);
    insert(QvlCache::kTableUpload, ping("upload", 30));
    insert(QvlCache::kTablePending, ping("pending", 40));
    // The gate is closed before any entry runs, so every entry meets a closed gate.
    worker_->workGate_->close();
    for (const auto& entry : entries) {
        SCOPED_TRACE(entry.name);
        entry.run();
        EXPECT_EQ(collector_.requestCount(), 0u);
        EXPECT_EQ(names(QvlCache::kTableUpload), (std::vector<std::string>{"upload", "error"}));
        EXPECT_EQ(names(QvlCache::kTablePending), (std::vector<std::string>{"pending"}));
        EXPECT_FALSE(uploader_->isPendingPingsProcessing());
    }
    // Even after queued work is drained and settled, nothing was sent. No deferred work slipped
    // past the gate.
    drainWorkerThread();
    settle();
    EXPECT_EQ(collector_.requestCount(), 0u);
}
