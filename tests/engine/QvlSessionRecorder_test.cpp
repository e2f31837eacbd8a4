// The command recorder on its own: a fake engine context with a real ping store, cache queue
// and worker thread, a fake delegate, and a manual clock driving the replay ticks.
#include "CountingVfs.h"
#include "TestSupport.h"
#include "engine/QvlSessionRecorder.h"
#include "foundation/QvlWorkerContext.h"
#include "foundation/QvlCache.h"
#include "foundation/QvlDispatchSafe.h"
#include "foundation/QvlErrorReporter.h"
#include "foundation/QvlLogger.h"
#include "platform/RunLoopThread.h"
#include "platform/SerialQueue.h"
#include "platform/Text.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace quorvel {
namespace {

using quorvel::testing::KestroTest;
using quorvel::testing::ManualClockScope;
using quorvel::testing::waitUntil;

constexpr const char* kAppId = "PA1B2C3D4-1111-2222-3333-444455556666";

class LinesLogger : public QvlLogger {
public:
    static std::shared_ptr<LinesLogger> make() {
        auto logger = std::shared_ptr<LinesLogger>(new LinesLogger());
        logger->setLogLevel(5);
        return logger;
    }
    void logWithLevelMessage(unsigned level, const std::string& message) override {
        std::function<void(const std::string&)> hook;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.emplace_back(level, message);
            hook = onLine_;
        }
        if (hook) hook(message);
    }
    /// Runs on the logging thread at each line, where the line is logged.
    void setOnLine(std::function<void(const std::string&)> hook) {
        std::lock_guard<std::mutex> lock(mutex_);
        onLine_ = std::move(hook);
    }
    bool has(unsigned level, const std::string& message) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [l, m] : lines_)
            if (l == level && m == message) return true;
        return false;
    }
    bool hasPrefix(unsigned level, const std::string& prefix) const {
        return !withPrefix(level, prefix).empty();
    }
    /// The lines of this level that start with `prefix`, in the order logged.
    std::vector<std::string> withPrefix(unsigned level, const std::string& prefix) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> found;
        for (const auto& [l, m] : lines_)
            if (l == level && m.rfind(prefix, 0) == 0) found.push_back(m);
        return found;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<unsigned, std::string>> lines_;
    std::function<void(const std::string&)> onLine_;
};

class ExceptionReporter : public QvlErrorReporter {
public:
    static std::shared_ptr<ExceptionReporter> make(const std::shared_ptr<QvlLogger>& logger) {
        return std::shared_ptr<ExceptionReporter>(new ExceptionReporter(logger));
    }
    void reportErrorWithCodeMessage(int, const std::string&) override {}
    void reportExceptionInMethod(const std::exception*, const std::string& method) override {
        std::lock_guard<std::mutex> lock(mutex_);
        methods_.push_back(method);
    }
    std::vector<std::string> methods() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return methods_;
    }

private:
    explicit ExceptionReporter(const std::shared_ptr<QvlLogger>& logger) : QvlErrorReporter(std::weak_ptr<QvlLogger>(logger)) {}
    mutable std::mutex mutex_;
    std::vector<std::string> methods_;
};

class FakeContext : public QvlWorkerContext {
public:
    std::shared_ptr<LinesLogger> log = LinesLogger::make();
    std::shared_ptr<ExceptionReporter> reporter = ExceptionReporter::make(log);
    std::shared_ptr<QvlCache> cache = QvlCache::create(nullptr, std::string(kAppId), std::string("0"));
    std::shared_ptr<SerialQueue> cacheQueue = dispatch_queue_create_safe("com.quorvelkestro.dataCacheQueue");
    std::shared_ptr<RunLoopThread> thread = RunLoopThread::create("recorder-test-worker");

    std::shared_ptr<QvlLogger> logger() const override { return log; }
    std::shared_ptr<QvlErrorReporter> errorReporter() const override { return reporter; }
    std::shared_ptr<QvlCache> meterDatabase() const override { return cache; }
    std::shared_ptr<SerialQueue> dataCacheQueue() const override { return cacheQueue; }
    std::shared_ptr<RunLoopThread> workerThread() const override { return thread; }
};

struct Replayed {
    Value record;
    int type;
    double timestamp;
};

class FakeDelegate : public QvlSessionRecorderDelegate {
public:
    std::atomic<bool> ready{true};
    /// Turns not ready after this many replayed records (-1: never).
    std::atomic<int> readyForCalls{-1};
    std::atomic<int> resumed{0};
    std::function<void(const Value&, int)> onRecord;

    bool isReadyToProcess() override { return ready.load(); }
    bool isContentMetadataInfo(const Value& m) override { return m.value("type", "") == "content"; }
    bool isAdMetadataInfo(const Value& m) override { return m.value("type", "") == "ad"; }
    bool isStaticMetadataInfo(const Value& m) override { return m.value("type", "") == "static"; }
    void processRecordWithTypeTimestamp(const Value& record, int type, double timestamp) override {
        if (onRecord) onRecord(record, type);
        std::lock_guard<std::mutex> lock(mutex_);
        replayed_.push_back({record, type, timestamp});
        if (readyForCalls.load() >= 0 && static_cast<int>(replayed_.size()) >= readyForCalls.load()) ready.store(false);
    }
    void sessionIsResumedOrStartedWithPassedMetadata() override { ++resumed; }

    std::vector<Replayed> replayed() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return replayed_;
    }
    size_t count() const { return replayed().size(); }

private:
    mutable std::mutex mutex_;
    std::vector<Replayed> replayed_;
};

class QvlSessionRecorderTest : public KestroTest {
protected:
    void SetUp() override {
        context_ = std::make_shared<FakeContext>();
        ASSERT_TRUE(context_->cache);
        delegate_ = std::make_shared<FakeDelegate>();
    }
    void TearDown() override {
        if (recorder_) recorder_->cleanup();
        recorder_.reset();
        context_.reset();
    }

    std::shared_ptr<QvlSessionRecorder> makeRecorder(int64_t limit = 0) {
        recorder_ = QvlSessionRecorder::create(context_, limit, delegate_);
        return recorder_;
    }

    /// The session rows as (type, message), oldest first.
    std::vector<std::pair<int, std::string>> rows() {
        std::vector<std::pair<int, std::string>> out;
        context_->cacheQueue->sync([&] {
            auto got = context_->cache->getRowsSortedByTimeFromTableWithLimit(QvlCache::kTableSession, 0);
            if (!got) return;
            for (const auto& row : *got)
                out.emplace_back(std::stoi(row.value("type", "0")), row.value("msg", ""));
        });
        return out;
    }

    void insertRaw(const std::string& message, int type, double time) {
        context_->cacheQueue->sync([&] {
            context_->cache->insertRecord(message, type, QvlCache::kTableSession, time, type, std::string("GET"),
                                          std::string());
        });
    }

    /// Waits until everything the worker thread had to do by now has run: posted work runs
    /// before timers, and a timer due now fires after every timer that was due earlier.
    void drainWorker() { drain(context_->thread); }
    static void drain(const std::shared_ptr<RunLoopThread>& thread) {
        thread->postAndWait([] {});
        std::promise<void> fired;
        thread->scheduleTimer(0, false, [&fired] { fired.set_value(); });
        fired.get_future().wait();
    }

    /// Holds the cache queue with a task that waits until `release` (or the end of the test):
    /// what is queued on it meanwhile waits, as behind a slow write of the store. The hold lets
    /// go by itself after `most` at the latest, so that calls that wait for the store return
    /// in the end, and are seen to have returned only once it was over.
    class CacheQueueHold {
    public:
        explicit CacheQueueHold(const std::shared_ptr<SerialQueue>& queue,
                                std::chrono::seconds most = std::chrono::seconds(90)) {
            auto started = std::make_shared<std::promise<void>>();
            queue->async([started, released = released_, held = held_, most] {
                started->set_value();
                released->get_future().wait_for(most);
                held->store(false);   // before anything queued behind the hold runs
            });
            started->get_future().wait();
        }
        ~CacheQueueHold() { release(); }
        void release() {
            if (!done_.exchange(true)) released_->set_value();
        }
        /// True while the queue is held.
        bool held() const { return held_->load(); }

    private:
        std::shared_ptr<std::promise<void>> released_ = std::make_shared<std::promise<void>>();
        std::shared_ptr<std::atomic<bool>> held_ = std::make_shared<std::atomic<bool>>(true);
        std::atomic<bool> done_{false};
    };

    /// Runs `record` on a thread of its own while `hold` holds the cache queue and waits until
    /// it has returned: true when it returned while the queue was still held, so without
    /// waiting for the store. However long the calls take, the hold stays until they returned,
    /// unless one of them waits for the store (which the hold's own bound ends).
    static bool recordsWhileHeld(const CacheQueueHold& hold, const std::function<void()>& record) {
        bool returnedWhileHeld = false;
        std::thread host([&] {
            record();
            returnedWhileHeld = hold.held();
        });
        host.join();
        return returnedWhileHeld;
    }

    /// Moves the clock and lets the tick that became due run to its end.
    void tick(double seconds = 1.0) {
        clock_.clock().advance(seconds);
        drainWorker();
    }

    // Before the context: its worker thread's timers follow the manual clock.
    ManualClockScope clock_{1700000000.0};
    std::shared_ptr<FakeContext> context_;
    std::shared_ptr<FakeDelegate> delegate_;
    std::shared_ptr<QvlSessionRecorder> recorder_;
};

TEST_F(QvlSessionRecorderTest, SizeLimitBelowOneMeansThirtyThousand) {
    const std::vector<std::pair<int64_t, int64_t>> cases = {{0, 30000}, {-1, 30000}, {-500, 30000}, {1, 1}, {250, 250}};
    for (const auto& [given, expected] : cases) {
        auto recorder = QvlSessionRecorder::create(context_, given, delegate_);
        EXPECT_EQ(recorder->sizeLimit(), expected) << given;
    }
}

TEST_F(QvlSessionRecorderTest, RowsCarryTypeMessageAndRecordingTime) {
    auto recorder = makeRecorder();
    recorder->addRecord(Value{{"channelname", "c"}}, QvlSessionRecorder::kTypePlay);
    clock_.clock().advance(2.5);
    recorder->addRecord("42", QvlSessionRecorder::kTypePlayhead);

    std::vector<Value> got;
    context_->cacheQueue->sync([&] { got = *context_->cache->getRowsSortedByTimeFromTableWithLimit(1, 0); });
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["msg"], "{\"channelname\":\"c\"}");
    EXPECT_EQ(got[0]["type"], "7");
    EXPECT_EQ(got[0]["processor"], "7");
    EXPECT_EQ(got[0]["requesttype"], "GET");
    EXPECT_EQ(got[0]["useragent"], "");
    EXPECT_DOUBLE_EQ(std::stod(got[0]["timestamp"].get<std::string>()), 1700000000.0);
    EXPECT_EQ(got[1]["msg"], "42");
    // The store keeps whole seconds.
    EXPECT_DOUBLE_EQ(std::stod(got[1]["timestamp"].get<std::string>()), 1700000002.0);
}

TEST_F(QvlSessionRecorderTest, RecordsThatCannotBeStoredAreRefused) {
    auto recorder = makeRecorder();
    struct Case {
        Value record;
        int type;
        unsigned level;
        std::string line;
    };
    const std::vector<Case> cases = {
        {nullptr, 5, 5, "Record data cannot be nil"},
        {Value(12), 5, 5, "Incorrect record type"},
        {Value::array({"a"}), 8, 5, "Incorrect record type"},
        {"not json", 7, 1, "Failed to parse JSON with error: "},
        {"[1,2]", 6, 1, "Failed to parse JSON with error: "},
    };
    for (const auto& c : cases) {
        recorder->addRecord(c.record, c.type);
        EXPECT_TRUE(context_->log->hasPrefix(c.level, c.line)) << c.line;
    }
    recorder->addRecord("x", 10);
    recorder->addRecord("x", 99);
    EXPECT_TRUE(rows().empty());
    EXPECT_TRUE(recorder->isEmpty());
}

TEST_F(QvlSessionRecorderTest, FortyRowsReplayAsFifteenFifteenTenOneTickPerSecond) {
    auto recorder = makeRecorder();
    for (int i = 0; i < 40; ++i) {
        recorder->addRecord(std::to_string(i), QvlSessionRecorder::kTypePlayhead);
        if (i == 19) clock_.clock().advance(3.0);
    }
    ASSERT_EQ(recorder->sessionSize(), 40);

    recorder->startProcessing();
    drainWorker();
    EXPECT_TRUE(recorder->processingInprogress());
    EXPECT_EQ(delegate_->count(), 0u);

    tick(0.75);
    EXPECT_EQ(delegate_->count(), 0u);
    tick(0.5);
    EXPECT_EQ(delegate_->count(), 15u);
    EXPECT_EQ(recorder->sessionSize(), 25);

    tick(0.75);   // the next tick is one second after this one ended
    EXPECT_EQ(delegate_->count(), 15u);
    tick(0.5);
    EXPECT_EQ(delegate_->count(), 30u);
    EXPECT_EQ(recorder->sessionSize(), 10);

    tick();
    EXPECT_EQ(delegate_->count(), 40u);
    EXPECT_EQ(recorder->sessionSize(), 0);
    EXPECT_TRUE(recorder->processingInprogress());

    tick();   // the fourth tick finds nothing and stops
    EXPECT_FALSE(recorder->processingInprogress());
    EXPECT_TRUE(context_->log->has(5, "No rows in session table"));

    const auto replayed = delegate_->replayed();
    ASSERT_EQ(replayed.size(), 40u);
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(replayed[i].record, std::to_string(i));
        EXPECT_EQ(replayed[i].type, QvlSessionRecorder::kTypePlayhead);
        EXPECT_DOUBLE_EQ(replayed[i].timestamp, i < 20 ? 1700000000.0 : 1700000003.0);
    }
}

TEST_F(QvlSessionRecorderTest, ACommandRecordedAfterATickFoundNothingIsReplayedAtTheNextTick) {
    // The engine turns ready and starts the replay while a command that found it not ready
    // is being written: the tick may count the rows just before that row arrives, and the
    // start comes while the tick still runs. The tick goes on instead of ending the chain.
    auto recorder = makeRecorder();
    std::atomic<bool> once{false};
    context_->log->setOnLine([&](const std::string& line) {
        if (line != "No rows in session table" || once.exchange(true)) return;
        recorder->addRecord("stop", QvlSessionRecorder::kTypeStop);
        recorder->startProcessing();
    });
    recorder->startProcessing();
    drainWorker();
    tick();
    ASSERT_TRUE(once.load());
    EXPECT_TRUE(recorder->processingInprogress());
    EXPECT_EQ(delegate_->count(), 0u);

    tick();
    ASSERT_EQ(delegate_->count(), 1u);
    EXPECT_EQ(delegate_->replayed()[0].type, QvlSessionRecorder::kTypeStop);
    EXPECT_TRUE(recorder->isEmpty());
    EXPECT_FALSE(context_->log->has(5, "stopProcessing"));
    tick();   // and the chain ends at the next tick that finds nothing
    EXPECT_FALSE(recorder->processingInprogress());
    EXPECT_TRUE(context_->log->has(5, "stopProcessing"));
}

TEST_F(QvlSessionRecorderTest, EngineNotReadyMidTickKeepsTheRestUntilStartedAgain) {
    auto recorder = makeRecorder();
    for (int i = 0; i < 20; ++i) recorder->addRecord(std::to_string(i), QvlSessionRecorder::kTypeID3);
    delegate_->readyForCalls = 5;

    recorder->startProcessing();
    drainWorker();
    tick();
    EXPECT_EQ(delegate_->count(), 5u);
    EXPECT_EQ(recorder->sessionSize(), 15);
    EXPECT_FALSE(recorder->processingInprogress());
    EXPECT_TRUE(context_->log->has(5, "Config is not obtained. Restart timer when new config is received"));

    tick();
    tick();
    EXPECT_EQ(delegate_->count(), 5u);

    // Not ready at the start: no tick is scheduled at all.
    recorder->startProcessing();
    drainWorker();
    EXPECT_FALSE(recorder->processingInprogress());
    EXPECT_TRUE(context_->log->has(5, "Can't start processing session data, not ready"));

    delegate_->readyForCalls = -1;
    delegate_->ready = true;
    recorder->startProcessing();
    drainWorker();
    tick();
    EXPECT_EQ(delegate_->count(), 20u);
    const auto replayed = delegate_->replayed();
    ASSERT_EQ(replayed.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(replayed[i].record, std::to_string(i));
}

TEST_F(QvlSessionRecorderTest, AShutdownDuringTheReplayReplaysEveryRecordedCommandInOrder) {
    // The engine shuts down while the ticks have replayed only the first 15 rows: the rest are
    // replayed at once, oldest first, large commands among them, and leave the table in a few
    // openings of the store, not one per row.
    struct Case {
        const char* name;
        int64_t sizeLimit;
        int records;
        int readyForCalls;   // the engine turns not ready after this many replayed rows (-1: never)
    };
    const std::vector<Case> cases = {
        {"several pages", 0, 200, -1},
        // Rows recorded while the engine was ready pass the size limit, and are replayed too.
        {"past the size limit", 5, 60, -1},
        // The rows it took leave the table, the others stay, in order.
        {"engine not ready midway", 0, 80, 40},
    };
    testing::CountingVfs::install();
    const std::string large(100 * 1024, 'x');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        auto recorder = makeRecorder(c.sizeLimit);
        recorder->cleanSessionAsync(false);   // the same store file in every case
        std::vector<Value> expected;
        for (int i = 0; i < c.records; ++i) {
            // Several rows share each second: the order within one comes from the rows.
            if (i % 7 == 0) clock_.clock().advance(1.0);
            if (i % 10 == 5) {
                const Value metadata = {{"type", "content"}, {"assetid", "a" + std::to_string(i)}, {"description", large}};
                recorder->addRecord(metadata, QvlSessionRecorder::kTypeMetadata);
                expected.push_back(metadata);
            } else {
                recorder->addRecord(std::to_string(i), QvlSessionRecorder::kTypePlayhead);
                expected.push_back(std::to_string(i));
            }
        }
        ASSERT_EQ(recorder->sessionSize(), c.records);
        recorder->startProcessing();
        drainWorker();
        tick();
        ASSERT_EQ(delegate_->count(), QvlSessionRecorder::kRowsPerTick);
        delegate_->readyForCalls = c.readyForCalls;

        const uint64_t opensBefore = testing::CountingVfs::databaseOpens();
        recorder->replayRemainingBeforeShutdown();
        const uint64_t opens = testing::CountingVfs::databaseOpens() - opensBefore;

        const size_t taken = c.readyForCalls < 0 ? expected.size() : static_cast<size_t>(c.readyForCalls);
        const auto replayed = delegate_->replayed();
        ASSERT_EQ(replayed.size(), taken);
        for (size_t i = 0; i < taken; ++i) EXPECT_EQ(replayed[i].record, expected[i]) << i;
        const auto left = rows();
        ASSERT_EQ(left.size(), expected.size() - taken);
        for (size_t i = 0; i < left.size(); ++i) {
            const Value& want = expected[taken + i];
            EXPECT_EQ(left[i].second, want.is_string() ? want.get<std::string>() : text::dumpJson(want)) << i;
        }
        // A page read and a batch deleted per opening, instead of an opening per row.
        const size_t pages = (taken - QvlSessionRecorder::kRowsPerTick) / QvlSessionRecorder::kRowsPerTick + 1;
        EXPECT_LE(opens, pages + 6) << "rows replayed at the shutdown: " << taken - QvlSessionRecorder::kRowsPerTick;
        EXPECT_FALSE(recorder->processingInprogress());
    }
}

TEST_F(QvlSessionRecorderTest, EveryPageOfTheReplayBeforeAShutdownIsBoundedByItsBytes) {
    // Each page the replay reads is held in memory while its commands are replayed: a page of
    // small commands must not make the next one, of large commands, as many rows long. Pages
    // are seen through the line the replay logs for each of them, and sized from the rows.
    struct Case {
        const char* name;
        std::vector<std::pair<int, size_t>> runs;   // (rows, bytes of each row's command), oldest first
        std::vector<size_t> pages;                   // the rows of each page, when given
    };
    constexpr size_t kLarge = 900 * 1024;
    const std::vector<Case> cases = {
        // After the page of small rows, a page as long would hold 18 MB: 15 metadata are what a
        // page of them holds, as a tick's.
        {"small rows, then large ones", {{15, 0}, {20, kLarge}}, {30, 5}},
        {"small rows come as many to a page as it takes", {{150, 0}}, {60, 60, 30}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        context_->log->setLogLevel(2);   // no line describing each large row while it is written
        auto recorder = makeRecorder();
        recorder->cleanSessionAsync(false);
        std::vector<std::string> expected;
        // Written as the recorder writes them, one transaction for all: the figures are the
        // replay's, not the recording's. Text commands: the replay hands them on as they are.
        context_->cacheQueue->sync([&] {
            std::vector<QvlCache::Record> records;
            for (const auto& [count, bytes] : c.runs) {
                for (int i = 0; i < count; ++i) {
                    std::string message = std::to_string(expected.size());
                    if (bytes > message.size()) message += std::string(bytes - message.size(), 'd');
                    records.push_back({message, QvlSessionRecorder::kTypeID3, 1700000000.0,
                                       QvlSessionRecorder::kTypeID3, std::string("GET"), std::string()});
                    expected.push_back(std::move(message));
                }
            }
            ASSERT_EQ(context_->cache->insertRecords(QvlCache::kTableSession, records), records.size());
        });
        context_->log->setLogLevel(5);
        recorder->replayRemainingBeforeShutdown();

        const auto replayed = delegate_->replayed();
        ASSERT_EQ(replayed.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(replayed[i].record, expected[i]) << i;
        EXPECT_TRUE(rows().empty());
        const std::string prefix = "Replaying ";
        std::vector<size_t> pages;
        for (const std::string& line : context_->log->withPrefix(5, prefix))
            pages.push_back(std::stoul(line.substr(prefix.size())));
        if (!c.pages.empty()) {
            EXPECT_EQ(pages, c.pages);
        }
        size_t first = 0;
        for (size_t page = 0; page < pages.size(); ++page) {
            ASSERT_LE(first + pages[page], expected.size());
            size_t bytes = 0;
            for (size_t i = first; i < first + pages[page]; ++i) bytes += expected[i].size();
            EXPECT_LE(pages[page], QvlSessionRecorder::kRowsPerPageBeforeShutdown) << "page " << page;
            if (pages[page] > 1) {
                EXPECT_LE(bytes, QvlSessionRecorder::kBytesPerPageBeforeShutdown) << "page " << page;
            }
            // Full pages: a page ends at its rows or at the row that would pass its bytes.
            if (first + pages[page] < expected.size() && pages[page] < QvlSessionRecorder::kRowsPerPageBeforeShutdown) {
                EXPECT_GT(bytes + expected[first + pages[page]].size(), QvlSessionRecorder::kBytesPerPageBeforeShutdown)
                    << "page " << page;
            }
            first += pages[page];
        }
        EXPECT_EQ(first, expected.size());
    }
}

TEST_F(QvlSessionRecorderTest, RecordingDoesNotWaitForTheStoreAndABurstIsWrittenInOrderInFewTransactions) {
    // A burst recorded while the store is busy (a slow write ahead of it on the cache queue):
    // every call returns while the store is still held (however long the calls take, as in a
    // sanitizer build on a loaded machine), the rows are written oldest first once the queue
    // goes on, in transactions of many rows each instead of one opening and commit of the file
    // per row.
    struct Case {
        const char* name;
        int positions;
        int metadataEvery;      // a content metadata every this many positions (0: none)
        size_t metadataBytes;   // of this size
        uint64_t transactions;  // openings of the store file, one per transaction, for the whole burst
    };
    const std::vector<Case> cases = {
        {"small rows", 300, 100, 0, 1},
        {"more rows than one transaction takes", 2500, 0, 0, 3},
        // 10 MB: more bytes than one transaction takes.
        {"large rows", 40, 10, 5u << 19, 2},
    };
    testing::CountingVfs::install();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        context_->log->setLogLevel(2);   // no line describing each large row
        auto recorder = makeRecorder();
        recorder->cleanSessionAsync(false);
        // The burst's commands and their rows are made before the store is held: only the
        // recording itself runs while it is. The rows are the commands as compact JSON with
        // their keys in order, written out here (serialising 10 MB again takes seconds in a
        // sanitizer build).
        std::vector<Value> metadata;
        std::vector<std::string> expected{"{\"channelname\":\"burst\"}"};
        for (int i = 0; i < c.positions; ++i) {
            if (c.metadataEvery > 0 && i % c.metadataEvery == 0) {
                const std::string assetId = "a" + std::to_string(i);
                metadata.push_back(Value{{"type", "content"}, {"assetid", assetId}});
                std::string row = "{\"assetid\":\"" + assetId + "\",";
                if (c.metadataBytes > 0) {
                    const std::string description(c.metadataBytes, 'm');
                    metadata.back()["description"] = description;
                    row += "\"description\":\"" + description + "\",";
                }
                expected.push_back(row + "\"type\":\"content\"}");
            }
            expected.push_back(std::to_string(i));
        }
        const uint64_t opensBefore = testing::CountingVfs::databaseOpens();
        CacheQueueHold hold(context_->cacheQueue);
        const bool returned = recordsWhileHeld(hold, [&] {
            recorder->addRecord(Value{{"channelname", "burst"}}, QvlSessionRecorder::kTypePlay);
            auto next = metadata.begin();
            for (int i = 0; i < c.positions; ++i) {
                if (c.metadataEvery > 0 && i % c.metadataEvery == 0)
                    recorder->addRecord(*next++, QvlSessionRecorder::kTypeMetadata);
                // Several seconds: the order within one second comes from the rows' ids.
                if (i % 700 == 0) clock_.clock().advance(1.0);
                recorder->addRecord(std::to_string(i), QvlSessionRecorder::kTypePlayhead);
            }
        });
        ASSERT_TRUE(returned) << "a record waited for the store";
        // Waiting rows are recorded commands: a command now would be recorded behind them.
        EXPECT_FALSE(recorder->isEmpty());
        // Released once every call returned: the write queued behind the hold takes the whole
        // burst, so the openings count its transactions, however fast the calls ran.
        hold.release();
        context_->cacheQueue->sync([] {});
        const uint64_t opens = testing::CountingVfs::databaseOpens() - opensBefore;
        EXPECT_EQ(opens, c.transactions);
        const auto got = rows();
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].second, expected[i]) << i;
    }
}

TEST_F(QvlSessionRecorderTest, CallsRecordedOnSeveralThreadsKeepTheirOrderPerThread) {
    // The opt-out of another instance records from the thread that changed it, while the
    // host's calls are recorded on the command thread: each one's rows keep their order.
    auto recorder = makeRecorder();
    recorder->cleanSessionAsync(false);
    constexpr int kThreads = 4;
    constexpr int kRows = 250;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRows; ++i)
                recorder->addRecord(std::to_string(t) + ":" + std::to_string(i), QvlSessionRecorder::kTypeStop);
        });
    }
    for (auto& thread : threads) thread.join();
    const auto got = rows();
    ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kRows));
    std::vector<int> next(kThreads, 0);
    for (const auto& [type, message] : got) {
        const int t = std::stoi(message.substr(0, message.find(':')));
        EXPECT_EQ(message, std::to_string(t) + ":" + std::to_string(next[t])) << "rows of thread " << t << " out of order";
        ++next[t];
    }
}

TEST_F(QvlSessionRecorderTest, RowsWaitingToBeWrittenCountForTheSizeLimit) {
    // Not ready, limit 4: four calls recorded while the store is busy fill the table, so the
    // fifth finds it full, drops it and starts again from the saved play and metadata.
    auto recorder = makeRecorder(4);
    recorder->cleanSessionAsync(false);
    delegate_->ready = false;
    std::atomic<int> recorded{0};
    std::thread host;
    {
        CacheQueueHold hold(context_->cacheQueue);
        auto firstFour = std::make_shared<std::promise<void>>();
        auto four = firstFour->get_future();
        host = std::thread([&, firstFour] {
            recorder->addRecord(Value{{"channelname", "c"}}, QvlSessionRecorder::kTypePlay);
            recorder->addRecord(Value{{"type", "content"}, {"assetid", "a"}}, QvlSessionRecorder::kTypeMetadata);
            recorder->addRecord("1", QvlSessionRecorder::kTypePlayhead);
            recorder->addRecord("2", QvlSessionRecorder::kTypePlayhead);
            firstFour->set_value();
            // Full: counted once the four are written, behind the busy store.
            recorder->addRecord("tag", QvlSessionRecorder::kTypeID3);
            recorded = 5;
        });
        EXPECT_EQ(four.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "a record waited for the store";
    }
    host.join();
    EXPECT_EQ(recorded.load(), 5);
    EXPECT_TRUE(context_->log->has(5, "Session max size is reached, drop the table"));
    const auto got = rows();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], std::make_pair(7, std::string("{\"channelname\":\"c\"}")));
    EXPECT_EQ(got[1], std::make_pair(6, std::string("{\"assetid\":\"a\",\"type\":\"content\"}")));
    EXPECT_EQ(got[2], std::make_pair(3, std::string("tag")));
}

TEST_F(QvlSessionRecorderTest, AShutdownWhileRecordedCallsWaitToBeWrittenReplaysEveryOneInOrder) {
    // The release comes while the burst is still being written (the calls are recorded, their
    // rows wait behind the busy store): the replay before the shutdown takes every one of them,
    // oldest first, none lost, none twice.
    auto recorder = makeRecorder();
    recorder->cleanSessionAsync(false);
    for (int i = 0; i < 20; ++i) recorder->addRecord("w" + std::to_string(i), QvlSessionRecorder::kTypePlayhead);
    std::vector<std::string> expected;
    for (int i = 0; i < 20; ++i) expected.push_back("w" + std::to_string(i));
    std::thread release;
    {
        CacheQueueHold hold(context_->cacheQueue);
        const bool returned = recordsWhileHeld(hold, [&] {
            for (int i = 0; i < 600; ++i) {
                if (i % 200 == 0) clock_.clock().advance(1.0);
                recorder->addRecord(std::to_string(i), QvlSessionRecorder::kTypePlayhead);
            }
        });
        EXPECT_TRUE(returned) << "a record waited for the store";
        for (int i = 0; i < 600; ++i) expected.push_back(std::to_string(i));
        release = std::thread([&] { recorder->replayRemainingBeforeShutdown(); });
    }
    release.join();
    const auto replayed = delegate_->replayed();
    ASSERT_EQ(replayed.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(replayed[i].record, expected[i]) << i;
    EXPECT_TRUE(rows().empty());
    EXPECT_TRUE(recorder->isEmpty());
}

TEST_F(QvlSessionRecorderTest, ARecordedCallIsInTheFileForTheNextTaskOfTheCacheQueue) {
    // Once recorded, a call is committed to the store file by the time any later work of the
    // cache queue runs, for a connection of its own as for the next read: a crash from then on
    // leaves it in the file, and a crash before (the process ended with the call) loses it as
    // it loses every recorded call not yet replayed, which the next engine empties.
    auto recorder = makeRecorder();
    recorder->cleanSessionAsync(false);
    recorder->addRecord(Value{{"channelname", "c"}}, QvlSessionRecorder::kTypePlay);
    recorder->addRecord("17", QvlSessionRecorder::kTypePlayhead);
    const auto path = QvlCache::databasePathForInstanceId(std::string("0"), std::string(kAppId), nullptr);
    ASSERT_TRUE(path);
    int counted = -1;
    context_->cacheQueue->sync([&] {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(path->c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* stmt = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM session", -1, &stmt, nullptr), SQLITE_OK);
        if (sqlite3_step(stmt) == SQLITE_ROW) counted = sqlite3_column_int(stmt, 0);
        sqlite3_finalize(stmt);
        sqlite3_close_v2(db);
    });
    EXPECT_EQ(counted, 2);
}

TEST_F(QvlSessionRecorderTest, ReplayedPlayMetadataAndOttAreCleanedObjects) {
    auto recorder = makeRecorder();
    recorder->addRecord(Value{{" Channelname ", " c "}}, QvlSessionRecorder::kTypePlay);
    recorder->addRecord("{\"Type\":\"content\",\"assetid\":\"a\"}", QvlSessionRecorder::kTypeMetadata);
    recorder->addRecord(Value{{"ottstatus", "1"}}, QvlSessionRecorder::kTypeOTT);
    recorder->addRecord("3", QvlSessionRecorder::kTypeStop);
    recorder->startProcessing();
    drainWorker();
    tick();
    const auto replayed = delegate_->replayed();
    ASSERT_EQ(replayed.size(), 4u);
    EXPECT_TRUE(replayed[0].record.is_object());
    EXPECT_EQ(replayed[0].record, (Value{{"channelname", "c"}}));
    EXPECT_EQ(replayed[0].type, 7);
    EXPECT_EQ(replayed[1].record.value("assetid", ""), "a");
    EXPECT_EQ(replayed[2].record, (Value{{"ottstatus", "1"}}));
    EXPECT_EQ(replayed[3].record, "3");
    EXPECT_EQ(replayed[3].type, 8);
}

TEST_F(QvlSessionRecorderTest, BrokenRowsAreDeletedWithoutReachingTheEngine) {
    auto recorder = makeRecorder();
    const double now = clock_.clock().nowSeconds();
    insertRaw("", 5, now);                    // empty message
    insertRaw("{not json", 7, now + 0.001);   // a play that is no dictionary
    insertRaw("7", 5, now + 0.002);
    recorder->startProcessing();
    drainWorker();
    tick();
    const auto replayed = delegate_->replayed();
    ASSERT_EQ(replayed.size(), 1u);
    EXPECT_EQ(replayed[0].record, "7");
    EXPECT_EQ(recorder->sessionSize(), 0);
}

TEST_F(QvlSessionRecorderTest, ARowWhoseReplayThrowsIsRemovedAndTheRestGoOn) {
    auto recorder = makeRecorder();
    for (int i = 0; i < 4; ++i) recorder->addRecord(std::to_string(i), QvlSessionRecorder::kTypePlayhead);
    delegate_->onRecord = [](const Value& record, int) {
        if (record == "1") throw std::runtime_error("bad row");
    };
    recorder->startProcessing();
    drainWorker();
    tick();
    const auto replayed = delegate_->replayed();
    ASSERT_EQ(replayed.size(), 3u);
    EXPECT_EQ(replayed[2].record, "3");
    EXPECT_EQ(recorder->sessionSize(), 0);
    EXPECT_EQ(context_->reporter->methods(), std::vector<std::string>{"processSessionRecord:"});

    // Nothing is left to block the next ticks.
    recorder->addRecord("4", QvlSessionRecorder::kTypePlayhead);
    tick();
    EXPECT_EQ(delegate_->count(), 4u);
}

TEST_F(QvlSessionRecorderTest, ConcurrentStartsRunOneTickChain) {
    auto recorder = makeRecorder();
    for (int i = 0; i < 40; ++i) recorder->addRecord(std::to_string(i), QvlSessionRecorder::kTypePlayhead);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) threads.emplace_back([&] { recorder->startProcessing(); });
    for (auto& t : threads) t.join();
    drainWorker();
    tick();
    EXPECT_EQ(delegate_->count(), 15u);

    // A stop and a start while ticking still leave a single chain.
    recorder->stopProcessing();
    recorder->startProcessing();
    recorder->startProcessing();
    drainWorker();
    tick();
    EXPECT_EQ(delegate_->count(), 30u);
}

TEST_F(QvlSessionRecorderTest, NoTickRunsAfterStopDeprecationOrCleanup) {
    auto recorder = makeRecorder();
    for (int i = 0; i < 5; ++i) recorder->addRecord(std::to_string(i), QvlSessionRecorder::kTypePlayhead);

    recorder->startProcessing();
    drainWorker();
    recorder->stopProcessing();
    tick();
    EXPECT_EQ(delegate_->count(), 0u);

    recorder->deprecateProcessing(true);
    recorder->startProcessing();
    drainWorker();
    EXPECT_FALSE(recorder->processingInprogress());
    tick();
    EXPECT_EQ(delegate_->count(), 0u);
    recorder->deprecateProcessing(false);

    recorder->startProcessing();
    drainWorker();
    recorder->cleanup();
    tick();
    tick();
    EXPECT_EQ(delegate_->count(), 0u);
    recorder->startProcessing();
    drainWorker();
    tick();
    EXPECT_EQ(delegate_->count(), 0u);
    EXPECT_FALSE(recorder->processingInprogress());
}

TEST_F(QvlSessionRecorderTest, FullTableWhileNotReadyStartsAgainFromTheSavedSession) {
    auto recorder = makeRecorder(4);
    delegate_->ready = false;
    recorder->addRecord(Value{{"channelname", "c"}}, QvlSessionRecorder::kTypePlay);
    recorder->addRecord(Value{{"type", "content"}, {"assetid", "a"}}, QvlSessionRecorder::kTypeMetadata);
    recorder->addRecord("1", QvlSessionRecorder::kTypePlayhead);
    recorder->addRecord("2", QvlSessionRecorder::kTypePlayhead);
    ASSERT_TRUE(recorder->isFull());

    recorder->addRecord("tag", QvlSessionRecorder::kTypeID3);
    EXPECT_TRUE(context_->log->has(5, "Session max size is reached, drop the table"));
    const auto got = rows();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], std::make_pair(7, std::string("{\"channelname\":\"c\"}")));
    EXPECT_EQ(got[1], std::make_pair(6, std::string("{\"assetid\":\"a\",\"type\":\"content\"}")));
    EXPECT_EQ(got[2], std::make_pair(3, std::string("tag")));
    EXPECT_EQ(delegate_->resumed.load(), 1);
    EXPECT_FALSE(recorder->invokeSessionInfo());
}

TEST_F(QvlSessionRecorderTest, SizeLimitTable) {
    struct Case {
        int64_t limit;
        bool ready;
        int records;
        size_t rowsAfter;   // rows once all were recorded
    };
    // Not ready: the table is dropped whenever it is full (no play saved: nothing is put back).
    // Ready: rows are added beyond the limit.
    const std::vector<Case> cases = {
        {3, false, 3, 3}, {3, false, 4, 1}, {3, false, 7, 1}, {3, true, 7, 7}, {1, false, 2, 1}, {5, false, 11, 1},
    };
    for (const auto& c : cases) {
        auto recorder = QvlSessionRecorder::create(context_, c.limit, delegate_);
        recorder->cleanSessionAsync(false);
        delegate_->ready = c.ready;
        for (int i = 0; i < c.records; ++i) recorder->addRecord(std::to_string(i), QvlSessionRecorder::kTypeStop);
        EXPECT_EQ(rows().size(), c.rowsAfter) << c.limit << " " << c.ready << " " << c.records;
        EXPECT_EQ(recorder->isFull(), static_cast<int64_t>(c.rowsAfter) >= c.limit);
        recorder->cleanup();
    }
}

TEST_F(QvlSessionRecorderTest, MetadataIsRecordedEvenWithoutASavedPlay) {
    auto recorder = makeRecorder();
    recorder->startRecordingWithPlayInfo(std::nullopt, Value{{"type", "content"}}, std::nullopt);
    EXPECT_TRUE(recorder->invokeSessionInfo());
    recorder->addRecord(Value{{"type", "content"}, {"assetid", "b"}}, QvlSessionRecorder::kTypeMetadata);
    const auto got = rows();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, 6);
    EXPECT_EQ(delegate_->resumed.load(), 0);
}

TEST_F(QvlSessionRecorderTest, SavedSessionGoesInFrontOfTheNextCommand) {
    auto recorder = makeRecorder();
    const Value play{{"channelname", "p"}};
    const Value content{{"type", "content"}, {"assetid", "c1"}};
    const Value ad{{"type", "ad"}, {"assetid", "ad1"}};

    // New metadata while a session is to be resumed: it replaces the saved one and goes in with
    // the saved play instead of its own row.
    recorder->startRecordingWithPlayInfo(play, content, std::nullopt);
    recorder->addRecord(ad, QvlSessionRecorder::kTypeMetadata);
    auto got = rows();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].first, 7);
    EXPECT_EQ(got[1].second, text::dumpJson(content));
    EXPECT_EQ(got[2].second, text::dumpJson(ad));
    EXPECT_EQ(delegate_->resumed.load(), 1);

    // A playhead while content plays: saved play and metadata first.
    recorder->cleanSessionAsync(false);
    recorder->startRecordingWithPlayInfo(play, content, std::nullopt);
    recorder->addRecord("5", QvlSessionRecorder::kTypePlayhead);
    got = rows();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].first, 7);
    EXPECT_EQ(got[1].first, 6);
    EXPECT_EQ(got[2], std::make_pair(5, std::string("5")));

    // After an end nothing plays: a playhead goes in alone.
    recorder->cleanSessionAsync(false);
    recorder->addRecord("end", QvlSessionRecorder::kTypeEnd);
    EXPECT_FALSE(recorder->contentIsPlaying());
    recorder->startRecordingWithPlayInfo(play, content, std::nullopt);
    recorder->addRecord("6", QvlSessionRecorder::kTypePlayhead);
    got = rows();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], std::make_pair(5, std::string("6")));

    // Static metadata is recorded as its own row and starts no content.
    recorder->cleanSessionAsync(false);
    recorder->addRecord(Value{{"type", "static"}}, QvlSessionRecorder::kTypeMetadata);
    EXPECT_EQ(rows().size(), 1u);
    EXPECT_FALSE(recorder->contentIsPlaying());

    recorder->cleanSessionMetadata();
    EXPECT_FALSE(recorder->invokeSessionInfo());
    EXPECT_TRUE(context_->log->has(5, "SessionRecorder clean session metadata"));
}

TEST_F(QvlSessionRecorderTest, PlayClearsTheSavedSessionRequest) {
    auto recorder = makeRecorder();
    recorder->startRecordingWithPlayInfo(Value{{"channelname", "old"}}, std::nullopt, std::nullopt);
    recorder->addRecord(Value{{"channelname", "new"}}, QvlSessionRecorder::kTypePlay);
    recorder->addRecord("1", QvlSessionRecorder::kTypePlayhead);
    const auto got = rows();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].second, "{\"channelname\":\"new\"}");
    EXPECT_TRUE(recorder->contentIsPlaying());
    EXPECT_FALSE(recorder->invokeSessionInfo());
}

TEST_F(QvlSessionRecorderTest, CleanSessionEmptiesTheTableInTheBackgroundOrAtOnce) {
    auto recorder = makeRecorder();
    for (int i = 0; i < 3; ++i) recorder->addRecord("x", QvlSessionRecorder::kTypeStop);
    recorder->cleanSessionAsync(true);
    context_->cacheQueue->sync([] {});
    EXPECT_TRUE(recorder->isEmpty());
    recorder->addRecord("x", QvlSessionRecorder::kTypeStop);
    recorder->cleanSessionAsync(false);
    EXPECT_TRUE(recorder->isEmpty());
    EXPECT_TRUE(context_->log->has(5, "cleanSessionAsync: 1"));
    EXPECT_TRUE(context_->log->has(5, "cleanSessionAsync: 0"));
}

TEST_F(QvlSessionRecorderTest, AnEmptyTableIsKnownWithoutOpeningTheStore) {
    testing::CountingVfs::install();
    auto recorder = makeRecorder(5);
    insertRaw("earlier run", QvlSessionRecorder::kTypeStop, 1.0);
    // Not known yet: counted from the file, which holds a row of an earlier run.
    EXPECT_FALSE(recorder->isEmpty());
    recorder->cleanSessionAsync(true);
    context_->cacheQueue->sync([] {});
    const auto quiet = [&](auto&& check) {
        const uint64_t before = testing::CountingVfs::databaseOpens();
        check();
        return testing::CountingVfs::databaseOpens() == before;
    };
    EXPECT_TRUE(quiet([&] {
        for (int i = 0; i < 50; ++i) {
            EXPECT_TRUE(recorder->isEmpty());
            EXPECT_FALSE(recorder->isFull());
        }
    }));

    // Recorded rows count, the full table is still seen as full, replayed rows leave it.
    for (int i = 0; i < 5; ++i) recorder->addRecord("x" + std::to_string(i), QvlSessionRecorder::kTypeStop);
    EXPECT_FALSE(recorder->isEmpty());
    EXPECT_TRUE(recorder->isFull());
    recorder->startProcessing();
    drainWorker();
    tick();
    ASSERT_EQ(delegate_->count(), 5u);
    EXPECT_TRUE(quiet([&] { EXPECT_TRUE(recorder->isEmpty()); }));

    // A row put in behind the recorder's back by a bulk move is counted from the file again.
    std::vector<std::string> ids;
    context_->cacheQueue->sync([&] {
        context_->cache->insertRecord(std::string("moved"), 0, QvlCache::kTableUpload, 3.0, 0, std::nullopt,
                                      std::nullopt);
        auto uploads = context_->cache->getRowsSortedByTimeFromTableWithLimit(QvlCache::kTableUpload, 0);
        for (const auto& row : *uploads) ids.push_back(row.value(QvlCache::kRowIdKey, ""));
        context_->cache->moveRowsFromTable(QvlCache::kTableUpload, QvlCache::kTableSession, ids, 0);
    });
    EXPECT_FALSE(recorder->isEmpty());
}

TEST_F(QvlSessionRecorderTest, ReleasingTheEngineContextStopsEverythingQuietly) {
    auto recorder = makeRecorder();
    recorder->addRecord("1", QvlSessionRecorder::kTypePlayhead);
    recorder->startProcessing();
    drainWorker();
    auto thread = context_->thread;
    context_.reset();   // the ping store and queues go away
    clock_.clock().advance(1.0);
    drain(thread);
    EXPECT_EQ(delegate_->count(), 0u);
    recorder->addRecord("2", QvlSessionRecorder::kTypePlayhead);
    EXPECT_EQ(recorder->sessionSize(), 0);
    thread->stop();
}

} // namespace
} // namespace quorvel
