/*
 * Tests the exception-catching dispatch helpers against a logger and a reporter that only record
 * what they receive. Each helper takes a reporter. Caught exceptions go to its
 * reportExceptionInMethod under a method name, while nil queues or blocks and inline runs appear
 * as lines in the logger the reporter was built with. The cases cover a sync onto the queue
 * already running, which runs inline and logs a direct line, real dispatch between queues, finally
 * blocks after throws, nil arguments, the main-queue variants, a null reporter that drops
 * everything, and untagged queues.
 */
#include "foundation/QvlDispatchSafe.h"
#include "foundation/QvlErrorReporter.h"
#include "foundation/QvlLogger.h"
#include "platform/MainQueue.h"
#include "platform/Semaphore.h"
#include "TestSupport.h"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace quorvel;

namespace {

/// Records the lines instead of writing them.
class RecordingLogger : public QvlLogger {
public:
    // The tests expect level 2 and level 3 lines to reach the override below, with the level set
    // to 5 here.
    RecordingLogger() { setLogLevel(5); }
    void logWithLevelMessage(unsigned level, const std::string& message) override {
        // The lock is needed because dispatched blocks log from queue threads while the test
        // thread reads lines().
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.emplace_back(level, message);
    }
    // Returns a copy taken under the lock, so the caller can compare it without racing further
    // logging.
    std::vector<std::pair<unsigned, std::string>> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<unsigned, std::string>> lines_;
};

struct Report {
    bool hasException;
    std::string what;
    std::string method;
};

/// Records exception reports.
class RecordingReporter : public QvlErrorReporter {
public:
    explicit RecordingReporter(const std::shared_ptr<QvlLogger>& logger) : QvlErrorReporter(logger) {}
    // Locks the base's weak reference to the logger, so this yields null once no shared owner
    // remains.
    std::shared_ptr<QvlLogger> logger() const override { return logger_.lock(); }
    // A null exception marks a thrown value that is not a std::exception, such as the int in the
    // async table; what is then left empty.
    void reportExceptionInMethod(const std::exception* exception, const std::string& method) override {
        std::lock_guard<std::mutex> lock(mutex_);
        reports_.push_back({exception != nullptr, exception ? exception->what() : "", method});
    }
    // Error codes are ignored because no test here asserts on them.
    void reportErrorWithCodeMessage(int, const std::string&) override {}
    std::vector<Report> reports() {
        std::lock_guard<std::mutex> lock(mutex_);
        return reports_;
    }

private:
    std::mutex mutex_;
    std::vector<Report> reports_;
};

class DispatchSafeTest : public ::testing::Test {
protected:
    // Declared before reporter_ so it is constructed first and can be handed to the reporter's
    // constructor.
    std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
    std::shared_ptr<RecordingReporter> reporter_ = std::make_shared<RecordingReporter>(logger_);
};

// The level 3 line that every helper logs when it is given a null queue or block.
const std::pair<unsigned, std::string> kNilLine{3, "GCD queue, block cannot be nil"};

} // namespace

TEST_F(DispatchSafeTest, SyncOntoTheQueueItRunsOnRunsInlineAndSaysSo) {
    auto queue = dispatch_queue_create_safe("com.quorvelkestro.testQueue");
    std::thread::id outer, inner;
    bool innerOnQueue = false;
    dispatch_sync_safe(reporter_, queue, [&] {
        outer = std::this_thread::get_id();
        // A sync onto the queue whose block is running takes the direct path: it runs inline on
        // the same thread instead of waiting behind itself, and each direct call logs one level 2
        // line naming the queue.
        dispatch_sync_safe(reporter_, queue, [&] {
            inner = std::this_thread::get_id();
            innerOnQueue = queue->isCurrent();
        });
        // A throw in the inline block is reported under its own name; we carry on.
        dispatch_sync_safe(reporter_, queue, [] { throw std::runtime_error("inline"); });
    });
    EXPECT_EQ(outer, inner);
    EXPECT_TRUE(innerOnQueue);
    const std::pair<unsigned, std::string> direct{2, "dispatch_sync_safe direct for queue: com.quorvelkestro.testQueue"};
    // There are two direct lines: one for the inner sync that records the thread, and one for the
    // throwing sync.
    EXPECT_EQ(logger_->lines(), (std::vector<std::pair<unsigned, std::string>>{direct, direct}));
    auto reports = reporter_->reports();
    ASSERT_EQ(reports.size(), 1u);
    // The inline throw is reported under the direct method name, not as plain dispatch_sync_safe.
    EXPECT_EQ(reports[0].method, "dispatch_sync_safe direct");
    EXPECT_EQ(reports[0].what, "inline");
}

TEST_F(DispatchSafeTest, SyncFromOneQueueOntoAnotherIsARealDispatch) {
    auto a = dispatch_queue_create_safe("com.quorvelkestro.a");
    auto b = dispatch_queue_create_safe("com.quorvelkestro.b");
    Semaphore release(0);
    std::atomic<bool> earlierDone{false};
    // b's first block waits on the semaphore, which a's block signals only once it has started, so
    // b is still busy when the sync onto b arrives.
    dispatch_async_safe(reporter_, b, [&] {
        release.wait();
        earlierDone = true;
    });
    bool sawEarlier = false, onB = false, onA = true;
    dispatch_sync_safe(reporter_, a, [&] {
        release.signal();
        dispatch_sync_safe(reporter_, b, [&] {
            sawEarlier = earlierDone.load();   // waited behind b's earlier work
            onB = b->isCurrent();
            onA = a->isCurrent();
        });
        dispatch_sync_safe(reporter_, b, [] { throw std::logic_error("on b"); });
    });
    EXPECT_TRUE(sawEarlier);
    EXPECT_TRUE(onB);
    // Inside b's block, a does not count as current even though a's block is waiting, so no direct
    // path is taken.
    EXPECT_FALSE(onA);
    EXPECT_TRUE(logger_->lines().empty());
    auto reports = reporter_->reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].method, "dispatch_sync_safe");
}

TEST_F(DispatchSafeTest, ThrowingAsyncBlockStillRunsFinallyAndIsReportedOnce) {
    struct Row {
        const char* name;
        std::function<void()> thrower;
        bool hasException;
    };
    const std::vector<Row> table = {
        {"std::exception", [] { throw std::runtime_error("boom"); }, true},
        {"other value", [] { throw 42; }, false},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        // A fresh reporter for each row keeps each row's report count at one; the shared logger is
        // not checked here.
        auto reporter = std::make_shared<RecordingReporter>(logger_);
        auto queue = dispatch_queue_create_safe("com.quorvelkestro.async");
        std::atomic<bool> finallyRan{false};
        // The finally block records whether it ran on the queue itself.
        dispatch_async_safe_finally(reporter, queue, row.thrower, [&] { finallyRan = queue->isCurrent(); });
        // An empty sync on the same queue returns only after the async block and its finally have
        // run, which the checks below depend on.
        queue->sync([] {});
        EXPECT_TRUE(finallyRan.load());
        auto reports = reporter->reports();
        ASSERT_EQ(reports.size(), 1u);
        // Both kinds of throw are reported exactly once, under dispatch_async_safe.
        EXPECT_EQ(reports[0].method, "dispatch_async_safe");
        EXPECT_EQ(reports[0].hasException, row.hasException);
        if (row.hasException) {
            EXPECT_EQ(reports[0].what, "boom");
        }
    }
}

TEST_F(DispatchSafeTest, ThrowingFinallyBlockIsCaughtAndTheQueueGoesOn) {
    auto queue = dispatch_queue_create_safe("com.quorvelkestro.finally");
    // The finally's own throw is caught and reported under dispatch_async_safe, the same as a
    // throw from the main block.
    dispatch_async_safe_finally(reporter_, queue, [] {}, [] { throw std::runtime_error("finally"); });
    bool after = false;
    // This runs only if the queue kept working after the throwing finally.
    dispatch_sync_safe(reporter_, queue, [&] { after = true; });
    EXPECT_TRUE(after);
    auto reports = reporter_->reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].method, "dispatch_async_safe");
}

TEST_F(DispatchSafeTest, MissingQueueOrBlockIsLoggedAndOnlyFinallyRuns) {
    auto queue = dispatch_queue_create_safe("com.quorvelkestro.nil");
    std::thread::id finallyThread;
    // With no queue the block never runs, and the finally runs at once on the calling thread.
    dispatch_async_safe_finally(reporter_, nullptr, [] { FAIL() << "must not run"; },
                                [&] { finallyThread = std::this_thread::get_id(); });
    EXPECT_EQ(finallyThread, std::this_thread::get_id());   // at once, on the caller

    bool finallyRan = false;
    // With a queue but no block, the finally has already run by the time the call returns.
    dispatch_async_safe_finally(reporter_, queue, nullptr, [&] { finallyRan = true; });
    EXPECT_TRUE(finallyRan);
    dispatch_async_safe(reporter_, nullptr, [] { FAIL() << "must not run"; });
    dispatch_sync_safe(reporter_, nullptr, [] { FAIL() << "must not run"; });
    dispatch_sync_safe(reporter_, queue, nullptr);
    dispatch_sync_safe_main_queue_with_check(reporter_, nullptr);
    dispatch_async_safe_main_queue_with_check(reporter_, nullptr);
    // Flushing the queue and the main queue ensures nothing deferred by the nil calls could still
    // run or log after the count below.
    queue->sync([] {});
    MainQueue::drain();
    // Seven nil calls above each log one line and report nothing.
    const std::vector<std::pair<unsigned, std::string>> sevenNilLines(7, kNilLine);
    EXPECT_EQ(logger_->lines(), sevenNilLines);
    EXPECT_TRUE(reporter_->reports().empty());
}

TEST_F(DispatchSafeTest, MainQueueAsyncFromTheMainQueueRunsLater) {
    std::atomic<bool> ran{false};
    std::atomic<bool> ranOnMain{false};
    bool ranBeforeReturn = true;
    // Running inside the main queue makes the async helper see the main queue as current.
    MainQueue::queue()->sync([&] {
        ASSERT_TRUE(MainQueue::isMainThread());
        dispatch_async_safe_main_queue_with_check(reporter_, [&] {
            ranOnMain = MainQueue::isMainThread();
            ran = true;
        });
        // Read before the outer block returns, so it shows the async block was deferred rather
        // than run inline.
        ranBeforeReturn = ran.load();
    });
    EXPECT_FALSE(ranBeforeReturn);
    // Draining runs the deferred block on the main thread.
    MainQueue::drain();
    EXPECT_TRUE(ran.load());
    EXPECT_TRUE(ranOnMain.load());
}

TEST_F(DispatchSafeTest, MainQueueSyncRunsOnTheMainQueueOrInlineThere) {
    bool onMain = false;
    // Called from the test thread, the block still runs on the main thread.
    dispatch_sync_safe_main_queue_with_check(reporter_, [&] { onMain = MainQueue::isMainThread(); });
    EXPECT_TRUE(onMain);

    // On the main queue the block runs at once, and an exception reaches the caller.
    bool caught = false;
    MainQueue::queue()->sync([&] {
        try {
            // Already on the main queue, the helper runs the block with no catch around it, so the
            // throw reaches this try.
            dispatch_sync_safe_main_queue_with_check(reporter_, [] { throw std::runtime_error("to caller"); });
        } catch (const std::runtime_error&) {
            caught = true;
        }
    });
    EXPECT_TRUE(caught);
    EXPECT_TRUE(logger_->lines().empty());   // not the "direct" path
    EXPECT_TRUE(reporter_->reports().empty());

    // From elsewhere a throw is caught on the main queue and reported.
    dispatch_sync_safe_main_queue_with_check(reporter_, [] { throw std::runtime_error("caught"); });
    // The report uses the same name as a throw caught on any other queue.
    auto reports = reporter_->reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].method, "dispatch_sync_safe");
}

TEST_F(DispatchSafeTest, NullReporterDropsSilently) {
    auto queue = dispatch_queue_create_safe("com.quorvelkestro.silent");
    bool finallyRan = false;
    // Even with no reporter, no queue and no block, the finally still runs.
    dispatch_async_safe_finally(nullptr, nullptr, nullptr, [&] { finallyRan = true; });
    EXPECT_TRUE(finallyRan);
    dispatch_sync_safe(nullptr, nullptr, nullptr);
    // With a null reporter, throws are still caught but are then dropped.
    dispatch_async_safe(nullptr, queue, [] { throw std::runtime_error("dropped"); });
    dispatch_async_safe(nullptr, queue, [] { throw 7; });
    // The nested sync onto the running queue takes the direct path; its throw is dropped too, and
    // the outer block finishes.
    dispatch_sync_safe(nullptr, queue, [&] { dispatch_sync_safe(nullptr, queue, [] { throw 8; }); });
    bool after = false;
    // The queue keeps running work after the dropped throws, and this sync waits behind the two
    // async blocks queued earlier.
    dispatch_sync_safe(nullptr, queue, [&] { after = true; });
    EXPECT_TRUE(after);
    EXPECT_TRUE(logger_->lines().empty());
}

TEST_F(DispatchSafeTest, RunCatchingReportsUnderTheGivenName) {
    // Returns true when the block finishes and false when it throws.
    EXPECT_TRUE(qvl_run_catching(reporter_, "play", [] {}));
    EXPECT_FALSE(qvl_run_catching(reporter_, "play", [] { throw std::out_of_range("range"); }));
    // With a null reporter the throw is still caught and false is returned, but nothing is
    // recorded.
    EXPECT_FALSE(qvl_run_catching(nullptr, "stop", [] { throw 1; }));
    auto reports = reporter_->reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].method, "play");
    EXPECT_EQ(reports[0].what, "range");
}

TEST_F(DispatchSafeTest, UntaggedQueueIsNotRecognisedAsCurrent) {
    // The untagged queue reports isTagged as false.
    auto untagged = dispatch_queue_create_untagged("com.quorvelkestro.dataProcessingQueue");
    auto tagged = dispatch_queue_create_safe("com.quorvelkestro.other");
    EXPECT_FALSE(untagged->isTagged());
    bool ran = false;
    // The sync onto a different, tagged queue from inside the untagged one is a real dispatch: it
    // runs and logs no direct line.
    dispatch_sync_safe(reporter_, untagged, [&] { dispatch_sync_safe(reporter_, tagged, [&] { ran = true; }); });
    EXPECT_TRUE(ran);
    EXPECT_TRUE(logger_->lines().empty());
}
