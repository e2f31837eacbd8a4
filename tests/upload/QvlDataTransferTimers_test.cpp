// The send timer and the retry timer on the manual clock, and the paced pending pass.
#include "QvlDataTransferTestSupport.h"

using namespace quorvel;
using namespace quorvel::testing;

namespace {

class QvlDataTransferTimersTest : public UploadTest {
protected:
    /// Moves the manual clock and lets the worker thread and the transfer queue catch up.
    void advance(double seconds) {
        // Only the clock moves here; the firing runs on the worker thread, so that thread is
        // drained first, and then the transfer queue, so any pass the firing put there has run
        // before the test looks.
        clock_.clock().advance(seconds);
        drainWorkerThread();
        worker_->transferQueue_->sync([] {});
    }
};

} // namespace

// Each case reuses the same engine: the global is rewritten, a new uploader replaces the old one,
// and its timer is stopped at the end so the next case starts with none.
TEST_F(QvlDataTransferTimersTest, SendTimerIntervals) {
    struct Case {
        const char* name;
        std::optional<Value> sendTimer;
        std::optional<double> interval;   // none: no send timer
    };
    // An absent value gives the 90-second default, and a text or a number above zero is taken as
    // the interval; zero, a negative value and text that is not a number give no send timer at
    // all.
    const std::vector<Case> cases = {
        {"absent", std::nullopt, 90.0},
        {"thirty", Value("30"), 30.0},
        {"number", Value(45), 45.0},
        {"zero", Value("0"), std::nullopt},
        {"negative", Value("-5"), std::nullopt},
        {"junk", Value("soon"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Passing std::nullopt writes an absent value, which is the "absent" case.
        worker_->globals_->setObjectForKey(c.sendTimer, std::string("zub_sendtimer"));
        makeUploader();
        // The send timer is started on the worker thread, so it is read only after that thread has
        // run the creation's work.
        drainWorkerThread();
        const auto timer = uploader_->timerUpload();
        ASSERT_EQ(static_cast<bool>(timer), c.interval.has_value());
        if (c.interval) {
            EXPECT_EQ(timer->interval(), *c.interval);
            EXPECT_TRUE(timer->repeats());
            // The log shows the interval as a whole number, for example "Start Send Timer: 45" for
            // the "number" case.
            EXPECT_TRUE(worker_->logger_->contains("Start Send Timer: " + std::to_string(static_cast<int>(*c.interval)), 5));
        }
        // The timer is stopped on the worker thread, where it was started; afterwards the uploader
        // holds no timer and the old one is no longer valid.
        worker_->thread_->postAndWait([&] { uploader_->stopUploadTimer(); });
        EXPECT_FALSE(uploader_->timerUpload());
        if (timer) {
            EXPECT_FALSE(timer->isValid());
        }
    }
}

TEST_F(QvlDataTransferTimersTest, SendTimerStartsPassesEveryInterval) {
    makeUploader();
    drainWorkerThread();
    ASSERT_TRUE(uploader_->timerUpload());
    insert(QvlCache::kTableUpload, ping("first"));
    // With the default of 90 seconds, 89 seconds are not enough; settle gives a wrongly started
    // pass real time to reach the collector before the count is checked.
    advance(89);
    settle();
    EXPECT_EQ(collector_.requestCount(), 0u);
    advance(1);
    ASSERT_TRUE(collector_.waitForRequests(1));
    EXPECT_EQ(delivered(), (std::vector<std::string>{"first"}));
    // The first row must be gone before the second is stored, so the next firing sends only
    // "second".
    ASSERT_TRUE(waitUntil([&] { return rows(QvlCache::kTableUpload).empty(); }));

    insert(QvlCache::kTableUpload, ping("second"));
    // A second full interval fires the same repeating timer again.
    advance(90);
    ASSERT_TRUE(collector_.waitForRequests(2));
    EXPECT_EQ(delivered(), (std::vector<std::string>{"first", "second"}));
}

// With a send timer of zero there is no timer at first; an offline pass starts a retry timer with
// the 90-second default and moves the row to the pending table.
TEST_F(QvlDataTransferTimersTest, RetryTimerRunsWhileOfflineAndStopsOnAnEmptyTableWithSendTimerZero) {
    setGlobal("zub_sendtimer", Value("0"));
    makeUploader();
    drainWorkerThread();
    EXPECT_FALSE(uploader_->timerUpload());

    worker_->online = false;
    insert(QvlCache::kTableUpload, ping("a"));
    uploadData();
    drainWorkerThread();
    const auto retry = uploader_->timerUpload();
    ASSERT_TRUE(retry);
    EXPECT_EQ(retry->interval(), 90.0);
    EXPECT_TRUE(worker_->logger_->contains("Start Retry Upload Timer: 90", 5));
    EXPECT_EQ(names(QvlCache::kTablePending), (std::vector<std::string>{"a"}));

    // Still offline: the retry timer fires, keeps running, sends nothing.
    advance(90);
    settle();
    EXPECT_EQ(collector_.requestCount(), 0u);
    // The firing while offline keeps the same timer object running rather than making a new one.
    EXPECT_EQ(uploader_->timerUpload(), retry);

    // Online: the next firing delivers and, finding the upload table empty, ends the timer.
    worker_->online = true;
    // Back online, the firing delivers "a" from pending and, with the upload table empty, lets the
    // retry timer go.
    advance(90);
    ASSERT_TRUE(collector_.waitForRequests(1));
    // The uploader lets go of its timer, then invalidates it: wait for both.
    ASSERT_TRUE(waitUntil([&] { return !uploader_->timerUpload() && !retry->isValid(); }));
    EXPECT_FALSE(retry->isValid());
    EXPECT_TRUE(worker_->logger_->contains("Invalidate Send Timer", 5));
}

// A negative send timer also gives a 90-second retry timer, here started by a pass made before the
// configuration is ready; a later pass with the configuration ready and an empty table still
// leaves that timer running.
TEST_F(QvlDataTransferTimersTest, NegativeSendTimerGivesADefaultRetryTimerThatAnEmptyTableDoesNotEnd) {
    setGlobal("zub_sendtimer", Value("-5"));
    makeUploader();
    drainWorkerThread();
    EXPECT_FALSE(uploader_->timerUpload());
    worker_->config_->setConfigReady(false);
    uploadData();
    drainWorkerThread();
    ASSERT_TRUE(uploader_->timerUpload());
    EXPECT_EQ(uploader_->timerUpload()->interval(), 90.0);
    worker_->config_->setConfigReady(true);
    uploadData();
    drainWorkerThread();
    EXPECT_TRUE(uploader_->timerUpload());
}

TEST_F(QvlDataTransferTimersTest, RetryTimerLeavesAnyTimerAloneAndConfigCompletionRestartsTheSendTimer) {
    setGlobal("zub_sendtimer", Value("30"));
    makeUploader();
    drainWorkerThread();
    const auto send = uploader_->timerUpload();
    ASSERT_TRUE(send);
    worker_->online = false;
    uploadData();
    drainWorkerThread();
    // The offline pass finds a send timer already running and keeps it.
    EXPECT_EQ(uploader_->timerUpload(), send);   // a running timer is not replaced by a retry timer

    worker_->thread_->postAndWait([&] { uploader_->stopUploadTimer(); });
    uploadData();
    drainWorkerThread();
    const auto retry = uploader_->timerUpload();
    ASSERT_TRUE(retry);
    EXPECT_NE(retry, send);
    // Once no timer runs, the retry timer takes its interval from the configured send timer, 30
    // seconds here, not from the default.
    EXPECT_EQ(retry->interval(), 30.0);

    // Completing the configuration retry replaces the retry timer with a fresh send timer of the
    // same interval and invalidates the old one.
    uploader_->handleConfigRetryCompleted();
    drainWorkerThread();
    const auto restarted = uploader_->timerUpload();
    ASSERT_TRUE(restarted);
    EXPECT_NE(restarted, retry);
    EXPECT_FALSE(retry->isValid());
    EXPECT_EQ(restarted->interval(), 30.0);
    EXPECT_TRUE(worker_->logger_->contains("Invalidate Old Send Timer", 5));
}

TEST_F(QvlDataTransferTimersTest, StoppedUploaderSendsNothingOnItsTimer) {
    makeUploader();
    drainWorkerThread();
    insert(QvlCache::kTableUpload, ping("a"));
    // Uploading stops before the first firing, so the 90 seconds pass with the row still stored
    // and nothing sent.
    uploader_->stopUploading();
    advance(90);
    settle();
    EXPECT_EQ(collector_.requestCount(), 0u);
    EXPECT_EQ(names(QvlCache::kTableUpload), (std::vector<std::string>{"a"}));
}

// With a delay of 3, the first pending row goes at once and each later row one step of 3 seconds
// after the one before.
TEST_F(QvlDataTransferTimersTest, PendingRowsArePacedByTheConfiguredDelay) {
    setGlobal("zub_pendingpingsdelay", Value("3"));
    makeUploader();
    drainWorkerThread();
    for (const char* name : {"p1", "p2", "p3"}) insert(QvlCache::kTablePending, ping(name));
    uploadData();
    EXPECT_EQ(delivered(), (std::vector<std::string>{"p1"}));
    EXPECT_TRUE(uploader_->isPendingPingsProcessing());
    EXPECT_TRUE(worker_->logger_->contains("Scheduled next pending ping processing", 5));

    // A second pass does not start a second pending pass.
    uploadData();
    // The pending pass already running holds back a second one: still only one request.
    EXPECT_EQ(collector_.requestCount(), 1u);

    // At 2.9 seconds the next step is not yet due; the remaining 0.1 brings it to 3 and sends
    // "p2".
    advance(2.9);
    settle();
    EXPECT_EQ(collector_.requestCount(), 1u);
    advance(0.1);
    ASSERT_TRUE(collector_.waitForRequests(2));
    // The clock may move on only once the step has scheduled its successor: the step logs
    // first and then schedules, so wait for the line and then for the step to end.
    ASSERT_TRUE(waitUntil([&] { return worker_->logger_->count("Scheduled next pending ping processing") == 2; }));
    onTransferQueue([] {});
    advance(3);
    ASSERT_TRUE(collector_.waitForRequests(3));
    EXPECT_EQ(delivered(), (std::vector<std::string>{"p1", "p2", "p3"}));
    // The pass clears its mark just before it logs its end: wait for the line itself.
    ASSERT_TRUE(waitUntil([&] { return worker_->logger_->contains("Finished pending ping processing", 5); }));
    EXPECT_FALSE(uploader_->isPendingPingsProcessing());
    EXPECT_TRUE(rows(QvlCache::kTablePending).empty());
}

// One second of clock is enough here for the next paced step; since uploading stopped first, that
// step ends the pass instead of sending "p2".
TEST_F(QvlDataTransferTimersTest, PendingPassStopsWhenUploadingStops) {
    makeUploader();
    drainWorkerThread();
    for (const char* name : {"p1", "p2"}) insert(QvlCache::kTablePending, ping(name));
    uploadData();
    EXPECT_EQ(delivered(), (std::vector<std::string>{"p1"}));
    ASSERT_TRUE(uploader_->isPendingPingsProcessing());
    uploader_->stopUploading();
    advance(1);
    ASSERT_TRUE(waitUntil([&] { return !uploader_->isPendingPingsProcessing(); }));
    settle();
    EXPECT_EQ(collector_.requestCount(), 1u);
    EXPECT_EQ(names(QvlCache::kTablePending), (std::vector<std::string>{"p2"}));
}

// The paced pass carries its next row across the step's delay. An app disable and enabling
// during the delay emptied the store: that row, made before the disable, is never sent; a
// pending row stored after the enabling goes with the next pass.
TEST_F(QvlDataTransferTimersTest, PendingRowCarriedAcrossTheDelayIsNotSentAfterAnAppDisable) {
    makeUploader();
    drainWorkerThread();
    for (const char* name : {"p1", "p2"}) insert(QvlCache::kTablePending, ping(name));
    uploadData();
    EXPECT_EQ(delivered(), (std::vector<std::string>{"p1"}));
    ASSERT_TRUE(uploader_->isPendingPingsProcessing());

    // The store is emptied while the pass waits out its delay, and "pnew" is stored after the app
    // is enabled again.
    disableAndEnableApp();
    insert(QvlCache::kTablePending, ping("pnew", 1));
    advance(1);
    ASSERT_TRUE(waitUntil([&] { return !uploader_->isPendingPingsProcessing(); }, 30));
    // The carried "p2" is dropped: only "p1" was ever sent, and "pnew" waits for the next pass.
    EXPECT_EQ(delivered(), (std::vector<std::string>{"p1"}));
    EXPECT_EQ(names(QvlCache::kTablePending), (std::vector<std::string>{"pnew"}));
    EXPECT_TRUE(worker_->logger_->contains("Ping read before the store was emptied for an app disable is not sent", 5));
    EXPECT_TRUE(worker_->logger_->contains("Store emptied for an app disable, pending ping processing ended", 5));

    uploadData();
    EXPECT_EQ(delivered(), (std::vector<std::string>{"p1", "pnew"}));
    EXPECT_TRUE(rows(QvlCache::kTablePending).empty());
    EXPECT_FALSE(uploader_->isPendingPingsProcessing());
}

TEST_F(QvlDataTransferTimersTest, FailedPendingRowsAreTriedOncePerPendingPass) {
    setGlobal("zub_pendingpingsdelay", Value("0"));
    // Only "p1" gets a 503, so it stays in pending while "p2" is delivered and deleted.
    collector_.setDefaultHandler([](const RecordedRequest& r) {
        return r.queryParameter("n") == "p1" ? ServerResponse::withStatus(503) : ServerResponse::ok("ok");
    });
    makeUploader();
    drainWorkerThread();
    for (const char* name : {"p1", "p2"}) insert(QvlCache::kTablePending, ping(name));
    uploadData();
    ASSERT_TRUE(waitUntil([&] { return !uploader_->isPendingPingsProcessing(); }));
    EXPECT_EQ(delivered(), (std::vector<std::string>{"p1", "p2"}));
    EXPECT_EQ(names(QvlCache::kTablePending), (std::vector<std::string>{"p1"}));
    // Once the pass has ended, its list of failed rows is empty, so a row that failed is held back
    // only within that pass.
    EXPECT_TRUE(uploader_->failedPendingPings().empty());

    // The next pass tries it anew.
    uploadData();
    ASSERT_TRUE(waitUntil([&] { return !uploader_->isPendingPingsProcessing(); }));
    // A new pass tries the failed "p1" again, so it is delivered a second time.
    EXPECT_EQ(delivered(), (std::vector<std::string>{"p1", "p2", "p1"}));
}

TEST_F(QvlDataTransferTimersTest, PendingPassEndsWithItsUploader) {
    makeUploader();
    drainWorkerThread();
    for (const char* name : {"p1", "p2"}) insert(QvlCache::kTablePending, ping(name));
    uploadData();
    EXPECT_EQ(collector_.requestCount(), 1u);
    // The timer is stopped and the engine lets go of the uploader, so the test's reset drops the
    // last reference to it while a pending pass is still waiting.
    worker_->thread_->postAndWait([&] { uploader_->stopUploadTimer(); });
    worker_->setDataTransfer(nullptr);
    uploader_.reset();
    EXPECT_TRUE(worker_->logger_->contains("Exiting Data Transfer", 5));
    advance(1);
    settle();
    // The step due after the delay sends nothing once its uploader is gone, and "p2" stays in
    // pending.
    EXPECT_EQ(collector_.requestCount(), 1u);
    EXPECT_EQ(names(QvlCache::kTablePending), (std::vector<std::string>{"p2"}));
}
