/*
 * Checks how QvlApiStatusManager builds event and error records from numeric codes and how it
 * hands them to its delegate. RecordingDelegate stores every callback and whether it ran on the
 * main thread, under a mutex, because callbacks arrive through MainQueue while the test thread
 * reads the results. Several tests first park a block on the main queue that waits on a promise,
 * set their records, then release and drain the queue, so delivery order and thread can be checked
 * afterwards. A manual clock or a per-thread counting clock makes every TimeStamp predictable.
 */
#include "foundation/QvlApiStatusManager.h"
#include "foundation/QvlViewabilityTracker.h"
#include "foundation/QvlUtil.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "TestSupport.h"

#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quorvel {
namespace {

using testing::KestroTest;
using testing::ManualClockScope;

// The two flags switch the optional callbacks off. The suffixes "x" and "y" show up joined as "xy"
// in the description of event 2001.
class RecordingDelegate : public QvlApiStatusManagerDelegate {
public:
    bool apiStatusManagerHandlesEvents() const override { return handlesEvents; }
    bool apiStatusManagerHandlesErrors() const override { return handlesErrors; }
    void apiStatusManagerEventOccurred(const Value& event) override {
        std::lock_guard<std::mutex> lock(mutex);
        // Records one flag per callback of either kind, so the ordering test can require that
        // every delivery ran on the main thread.
        onMain.push_back(MainQueue::isMainThread());
        events.push_back(event);
    }
    void apiStatusManagerErrorOccurred(const Value& error) override {
        std::lock_guard<std::mutex> lock(mutex);
        onMain.push_back(MainQueue::isMainThread());
        errors.push_back(error);
    }
    std::string apiStatusManagerApiTypeSuffix() const override { return "x"; }
    std::string apiStatusManagerIntegrationTypeSuffix() const override { return "y"; }

    bool handlesEvents = true;
    bool handlesErrors = true;
    // Guards events, errors and onMain: the main-queue thread writes them while the test thread
    // reads them after a drain.
    std::mutex mutex;
    std::vector<Value> events;
    std::vector<Value> errors;
    std::vector<bool> onMain;
};

// A type of its own, so that the test can check the exception name carried in userInfo:
// "quorvel::(anonymous namespace)::CustomError".
class CustomError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using ApiStatusManagerTest = KestroTest;

TEST_F(ApiStatusManagerTest, EventRecordsHaveTheExactShape) {
    // With the clock fixed at 1700000123.5, the record's TimeStamp must equal that number exactly.
    ManualClockScope clock(1700000123.5);
    auto delegate = std::make_shared<RecordingDelegate>();
    auto manager = QvlApiStatusManager::create(delegate);

    const Value started = manager->setLastEventForCode(2001);
    EXPECT_EQ(started, (Value{{"EventStatus", "2001"},
                              {"Event Description", "Quorvel App SDK Version, " + QvlUtil::buildVersion() +
                                                        "xy is initialized by the Player..."},
                              {"TimeStamp", 1700000123.5}}));
    // The int code 2001 is stored as the string "2001", not as a number.
    EXPECT_TRUE(started["EventStatus"].is_string());
    EXPECT_EQ(manager->lastEvent(), started);

    const Value stopping = manager->setLastEventForCode(2002);
    EXPECT_EQ(stopping["EventStatus"], "2002");
    EXPECT_EQ(stopping["Event Description"], "Quorvel App SDK is shutting down ...");
    // The 2002 record has the same three keys as 2001, with its own description.
    EXPECT_EQ(stopping.size(), 3u);
    EXPECT_EQ(manager->lastEvent(), stopping);
}

TEST_F(ApiStatusManagerTest, ErrorValuesPerCode) {
    ManualClockScope clock(1700000000.0);
    // An empty delegate is accepted, and error records are still built and kept.
    auto manager = QvlApiStatusManager::create({});
    struct Case {
        int32_t code;
        Value userInfo;
    };
    // Codes 1005, 1008 and the unknown 42 get an empty userInfo object. Every other code carries
    // an NSLocalizedDescriptionKey text.
    const std::vector<Case> cases = {
        {1001, {{"NSLocalizedDescriptionKey", "SDK Unable to Get Response from Server"}}},
        {1002, {{"NSLocalizedDescriptionKey", "SDK Could not write to file"}}},
        {1003, {{"NSLocalizedDescriptionKey", "SDK Could not read data from file"}}},
        {1004, {{"NSLocalizedDescriptionKey", "Empty value Found."}}},
        {1005, Value::object()},
        {1006, {{"NSLocalizedDescriptionKey", "Cannot initialize API Object without an AppVersion"}}},
        {1007, {{"NSLocalizedDescriptionKey", "Cannot initialize API Object without an AppId"}}},
        {1008, Value::object()},
        {42, Value::object()},
    };
    for (const auto& c : cases) {
        const Value error = manager->setLastErrorForCode(c.code);
        // The returned value holds domain, numeric code and userInfo. lastError() wraps that same
        // value as ErrorStatus, together with the clock's TimeStamp.
        EXPECT_EQ(error, (Value{{"domain", "KestroApplicationErrors"}, {"code", c.code}, {"userInfo", c.userInfo}})) << c.code;
        EXPECT_EQ(manager->lastError(), (Value{{"ErrorStatus", error}, {"TimeStamp", 1700000000.0}})) << c.code;
        EXPECT_TRUE(manager->lastError()["ErrorStatus"].is_object());
    }
}

TEST_F(ApiStatusManagerTest, ExceptionErrorsUseTheExceptionDomainAndCode) {
    auto manager = QvlApiStatusManager::create({});
    CustomError thrown("bad things");
    // The std::exception pointer form fills userInfo with the exception's type name and its what()
    // text as the reason.
    Value error = manager->setLastErrorForCodeWithException(1008, &thrown);
    EXPECT_EQ(error["domain"], "KestroExceptions");
    EXPECT_EQ(error["code"], 1008);
    EXPECT_EQ(error["userInfo"], (Value{{"KestroExceptionName", "quorvel::(anonymous namespace)::CustomError"},
                                        {"KestroExceptionReason", "bad things"}}));

    // Any code with an exception becomes 1008; an absent reason has no entry.
    QvlCaughtException caught;
    caught.name = "NSRangeException";
    caught.callStackSymbols = Value::array({"frame 0", "frame 1"});
    caught.userInfo = Value{{"k", "v"}};
    // A caught exception with no reason maps its call stack and user info to their own keys and
    // gets no KestroExceptionReason entry.
    error = manager->setLastErrorForCodeWithException(1008, caught);
    EXPECT_EQ(error, (Value{{"domain", "KestroExceptions"},
                            {"code", 1008},
                            {"userInfo",
                             {{"KestroExceptionName", "NSRangeException"},
                              {"KestroExceptionCallStackSymbols", {"frame 0", "frame 1"}},
                              {"KestroExceptionUserInfo", {{"k", "v"}}}}}}));
    // Code 1004 with an exception is still reported as 1008 in the exception domain.
    error = manager->setLastErrorForCodeWithException(1004, caught);
    EXPECT_EQ(error["domain"], "KestroExceptions");
    EXPECT_EQ(error["code"], 1008);
    // A null exception pointer falls back to the plain application-error domain.
    EXPECT_EQ(manager->setLastErrorForCodeWithException(1004, static_cast<const std::exception*>(nullptr))["domain"],
              "KestroApplicationErrors");
}

TEST_F(ApiStatusManagerTest, RecordsReachTheDelegateOnTheMainQueueInOrderEachAsSet) {
    ManualClockScope clock(1000.0);
    auto delegate = std::make_shared<RecordingDelegate>();
    auto manager = QvlApiStatusManager::create(delegate);

    // Keep the main queue busy so that every record is set before any block runs.
    std::promise<void> release;
    // Shared, so that the copy captured by the queued block can wait on it.
    auto released = release.get_future().share();
    // This block holds the main queue until set_value, so no delegate callback can run while the
    // four records are set.
    MainQueue::queue()->async([released] { released.wait(); });
    const Value first = manager->setLastEventForCode(2001);
    // One second later, so that the first and second events differ in TimeStamp and in code.
    clock.clock().advance(1);
    const Value second = manager->setLastEventForCode(2002);
    const Value error1 = manager->setLastErrorForCode(1001);
    const Value error2 = manager->setLastErrorForCode(1007);
    {
        std::lock_guard<std::mutex> lock(delegate->mutex);
        // Still empty after the setters have returned: delivery goes through the main queue and
        // never happens inside the setter.
        EXPECT_TRUE(delegate->events.empty());
    }
    release.set_value();
    // Runs every queued block, including the delegate callbacks, before anything is inspected.
    MainQueue::drain();

    std::lock_guard<std::mutex> lock(delegate->mutex);
    ASSERT_EQ(delegate->events.size(), 2u);
    EXPECT_EQ(delegate->events[0], first);
    EXPECT_EQ(delegate->events[1], second);
    ASSERT_EQ(delegate->errors.size(), 2u);
    // The delegate receives the wrapped record; its ErrorStatus equals what the setter returned.
    EXPECT_EQ(delegate->errors[0]["ErrorStatus"], error1);
    EXPECT_EQ(delegate->errors[1]["ErrorStatus"], error2);
    for (bool main : delegate->onMain) EXPECT_TRUE(main);
}

// Time stamps that tell who stored a record and when: thread t's n-th reading is t * 1000 + n.
class PerThreadCountingClock : public Clock {
public:
    // Each thread has its own counter, so thread t's readings run t*1000+1, t*1000+2 and so on.
    // For example, thread 3's second reading is 3002. Threads that never set an index read as
    // thread 0.
    double nowSeconds() const override {
        thread_local int count = 0;
        return threadIndex() * 1000.0 + (++count);
    }
    double uptimeSeconds() const override { return 1; }
    // Thread-local, so each worker sets its own index before storing any record.
    static int& threadIndex() {
        thread_local int index = 0;
        return index;
    }
};

// Replaces the shared clock for the whole test and puts the previous clock back before any
// assertion can stop the test.
TEST_F(ApiStatusManagerTest, RecordsFromManyThreadsArriveInTheOrderTheyWereStored) {
    auto previousClock = Clock::shared();
    Clock::setShared(std::make_shared<PerThreadCountingClock>());
    auto delegate = std::make_shared<RecordingDelegate>();
    auto manager = QvlApiStatusManager::create(delegate);
    constexpr int kThreads = 4;
    constexpr int kRecords = 50;
    std::vector<std::thread> threads;
    // Threads are numbered 1 to 4. Odd threads store 1001 and even threads store 1004, so the code
    // shows which parity of thread stored a record.
    for (int t = 1; t <= kThreads; ++t) {
        threads.emplace_back([&, t] {
            PerThreadCountingClock::threadIndex() = t;
            // The assertions below expect one clock reading per record, so thread t's stamps run
            // from t*1000+1 to t*1000+50.
            for (int i = 0; i < kRecords; ++i) manager->setLastErrorForCode(t % 2 ? 1001 : 1004);
        });
    }
    for (auto& t : threads) t.join();
    MainQueue::drain();
    Clock::setShared(previousClock);

    std::lock_guard<std::mutex> lock(delegate->mutex);
    ASSERT_EQ(delegate->errors.size(), static_cast<size_t>(kThreads * kRecords));
    // Each thread's records arrive complete and in the order that thread stored them...
    std::vector<int> next(kThreads + 1, 1);
    for (const auto& record : delegate->errors) {
        const int stamp = static_cast<int>(record["TimeStamp"].get<double>());
        const int thread = stamp / 1000;
        ASSERT_GE(thread, 1);
        ASSERT_LE(thread, kThreads);
        // Records from different threads may interleave, but a gap or reversal within one thread
        // fails here.
        EXPECT_EQ(stamp % 1000, next[thread]) << "thread " << thread;
        EXPECT_EQ(record["ErrorStatus"]["code"], thread % 2 ? 1001 : 1004);
        next[thread] = stamp % 1000 + 1;
    }
    // Every thread must reach 51, which means all 50 of its records arrived.
    for (int t = 1; t <= kThreads; ++t) EXPECT_EQ(next[t], kRecords + 1) << "thread " << t;
    // ...and the last one delivered is the one the getter holds: the last stored.
    EXPECT_EQ(delegate->errors.back(), manager->lastError());
}

// With handlesEvents false the event callback is skipped, while the error is still delivered and
// lastEvent still records the event.
TEST_F(ApiStatusManagerTest, OptionalCallbacksAndMissingDelegate) {
    auto delegate = std::make_shared<RecordingDelegate>();
    delegate->handlesEvents = false;
    auto manager = QvlApiStatusManager::create(delegate);
    const Value event = manager->setLastEventForCode(2002);
    manager->setLastErrorForCode(1004);
    MainQueue::drain();
    {
        std::lock_guard<std::mutex> lock(delegate->mutex);
        EXPECT_TRUE(delegate->events.empty());
        EXPECT_EQ(delegate->errors.size(), 1u);
    }
    EXPECT_EQ(manager->lastEvent(), event);

    // Without a delegate the records are still kept, and the meter version has no suffix.
    auto alone = QvlApiStatusManager::create({});
    EXPECT_EQ(alone->setLastEventForCode(2001)["Event Description"],
              "Quorvel App SDK Version, " + QvlUtil::buildVersion() + " is initialized by the Player...");
    // Before any error is set, lastError is a null Value.
    EXPECT_EQ(alone->lastError(), Value());
    alone->setLastErrorForCode(1001);
    EXPECT_EQ(alone->lastError()["ErrorStatus"]["code"], 1001);

    // A delegate gone before the block runs is not called.
    auto shortLived = std::make_shared<RecordingDelegate>();
    auto manager2 = QvlApiStatusManager::create(shortLived);
    std::promise<void> release;
    auto released = release.get_future().share();
    // Blocks the main queue again, so the 2001 delivery is still queued when the test drops its
    // only reference to the delegate.
    MainQueue::queue()->async([released] { released.wait(); });
    manager2->setLastEventForCode(2001);
    std::weak_ptr<RecordingDelegate> watch = shortLived;
    shortLived.reset();
    release.set_value();
    MainQueue::drain();
    // Expired after the drain: neither the manager nor the queued delivery kept the delegate
    // alive.
    EXPECT_TRUE(watch.expired());
}

TEST_F(ApiStatusManagerTest, ViewabilityTrackerYieldsNothing) {
    // Returns null for an empty first argument and 5.
    EXPECT_EQ(QvlMobileViewabilityTrackerProxy::create({}, 5), nullptr);
}

} // namespace
} // namespace quorvel
