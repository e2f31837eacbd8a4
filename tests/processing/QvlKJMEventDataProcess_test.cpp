// Player button events over a fake engine whose worker thread runs on a manual clock: the
// inactivity timer fires only when a test moves the clock.
#include "processing/QvlKJMEventDataProcess.h"

#include "foundation/QvlDispatchSafe.h"
#include "platform/RunLoopThread.h"
#include "platform/SerialQueue.h"

#include "FakeEngine.h"
#include "TestSupport.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// Content types as passed to every handler: 0 for content and 4 for an ad.
constexpr uint32_t kContent = 0;
constexpr uint32_t kAd = 4;
// build() enables all seven event names, so a test narrows the list only when it is filtering.
const std::vector<std::string> kAllEvents = {"play", "pause", "resume", "stop", "mute", "rewind", "forward"};

using Step = std::function<void(QvlKJMEventDataProcess&)>;

// Each helper wraps one handler call and its arrival time in a closure, so a case can list a whole
// session as data and run it in order.
Step meta(const std::string& asset, std::optional<std::string> previous, uint32_t type, uint32_t previousType, double t) {
    return [=](QvlKJMEventDataProcess& e) { e.handleMetadataEventWithNewAssetId(asset, previous, type, previousType, t); };
}
Step head(int64_t position, uint32_t type, double t) {
    return [=](QvlKJMEventDataProcess& e) { e.handlePlayheadPositionEventWithPlayhead(position, type, t); };
}
Step stopAt(uint32_t type, double t) {
    return [=](QvlKJMEventDataProcess& e) { e.handleStopEventWithContentType(type, t); };
}
Step endAt(double t) {
    return [=](QvlKJMEventDataProcess& e) { e.handleEndEventWithArrivalTime(t); };
}
Step forwardBy(int64_t value, double t) {
    return [=](QvlKJMEventDataProcess& e) { e.handleForwardEventWithValue(value, t); };
}
Step rewindBy(int64_t value, double t) {
    return [=](QvlKJMEventDataProcess& e) { e.handleRewindEventWithValue(value, t); };
}
Step muteAt(bool muted, double t) {
    return [=](QvlKJMEventDataProcess& e) { e.handleMuteEventWithValue(muted, t); };
}

class QvlKJMEventDataProcessTest : public KestroTest {
protected:
    void SetUp() override { build("15"); }
    // The processor is dropped before the engine stops, so it goes while the engine's worker
    // thread still exists.
    void TearDown() override {
        events_.reset();
        engine_->stop();
    }

    void build(const std::string& timeout, const Value& extraGlobals = Value::object()) {
        // A rebuild inside a test stops the previous engine first, so its worker thread and any
        // inactivity timer on it stop with it.
        if (engine_) engine_->stop();
        FakeEngineParts parts;
        parts.logLevel = 5;
        parts.workerThread = true;
        // The timeout is passed as a string in the globals, as the other globals are.
        // NeedsAnEngineAndAQueue shows "15" read back as 15.
        parts.globals = {{"zub_eventdatadelimiter", "~"}, {"zub_eventdataparameterdelimiter", ":"},
                         {"zub_pauseeventtimeoutplayhead", timeout}};
        // Extra globals are assigned by key after the defaults, so they replace the delimiters or
        // the timeout rather than adding to them.
        for (auto it = extraGlobals.begin(); it != extraGlobals.end(); ++it) parts.globals[it.key()] = it.value();
        engine_ = FakeEngine::create(parts);
        queue_ = dispatch_queue_create_safe("com.quorvelkestro.dataProcessQueuePid0");
        events_ = QvlKJMEventDataProcess::create(engine_, queue_);
        ASSERT_TRUE(events_);
        events_->setSupportedEvents(kAllEvents);
    }

    /// Runs the steps on the processor's queue, as the content processor does.
    void run(const std::vector<Step>& steps) {
        // Each step is a separate synchronous call on the queue, so a step sees all state left by
        // the one before it.
        for (const auto& step : steps) queue_->sync([&] { step(*events_); });
    }
    std::string collected() {
        std::string out;
        // The collected string is also read on the queue, after every step already posted there.
        queue_->sync([&] { out = events_->collectedButtonEventsString(); });
        return out;
    }
    /// Lets the worker thread and then the processor's queue finish what was posted to them.
    void settle() {
        // The worker thread is drained first, because work done there, such as a timer firing, may
        // post onto the processor's queue, and the later queue sync then catches it.
        engine_->workerThread()->postAndWait([] {});
        queue_->sync([] {});
    }

    // The manual clock starts at 1000.0. The timer tests use arrival times near 1000 and move time
    // only through advance().
    ManualClockScope clock_{1000.0};
    std::shared_ptr<FakeEngine> engine_;
    std::shared_ptr<SerialQueue> queue_;
    std::shared_ptr<QvlKJMEventDataProcess> events_;
};

// The payload is the event code, the time in whole milliseconds, then the playhead. Times are
// truncated, not rounded: 100.9999 gives 100999 and 12.0009 gives 12000. Mute appends 1 or 0, and
// forward and rewind append the playhead before the jump and then the jump value.
TEST(QvlButtonEventTest, Payloads) {
    struct Case {
        std::shared_ptr<QvlButtonEvent> event;
        std::string type;
        std::string payload;
    };
    auto mute = std::make_shared<QvlButtonEventMute>(std::string(":"), 42, 1700000000.5);
    mute->setMute(true);
    auto forward = std::make_shared<QvlButtonEventForward>(std::string("|"), 100, 1700000001.25);
    forward->setValue(30);
    forward->setBeforePlayhead(70);
    // With no delimiter given, the rewind still uses ":".
    auto rewind = std::make_shared<QvlButtonEventRewind>(std::nullopt, 100, 12.0009);
    rewind->setValue(30);
    rewind->setBeforePlayhead(130);
    const Case cases[] = {
        {std::make_shared<QvlButtonEventPlay>(std::string(":"), 42, 1700000000.5), "play", "PL:1700000000500:42"},
        {std::make_shared<QvlButtonEventPause>(std::string(":"), 7, 100.0), "pause", "PU:100000:7"},
        {std::make_shared<QvlButtonEventResume>(std::string(":"), 7, 100.9999), "resume", "RE:100999:7"},
        {std::make_shared<QvlButtonEventStop>(std::string(":"), -3, 1.0), "stop", "ST:1000:-3"},
        {mute, "mute", "MU:1700000000500:42:1"},
        {forward, "forward", "FW|1700000001250|100|70|30"},
        {rewind, "rewind", "RW:12000:100:130:30"},
        {std::make_shared<QvlButtonEvent>(), "other", ":0:0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.event->typeString(), c.type);
        EXPECT_EQ(c.event->pingPayload(), c.payload) << c.type;
    }
}

TEST_F(QvlKJMEventDataProcessTest, NeedsAnEngineAndAQueue) {
    // create refuses a missing engine or a missing queue. The remaining checks read the delimiters
    // and the timeout back from the globals set by build().
    EXPECT_FALSE(QvlKJMEventDataProcess::create(nullptr, queue_));
    EXPECT_FALSE(QvlKJMEventDataProcess::create(engine_, nullptr));
    EXPECT_EQ(events_->buttonEventDelimeter(), "~");
    EXPECT_EQ(events_->buttonEventParamDelimeter(), ":");
    EXPECT_EQ(events_->pauseEventTimeoutPlayhead(), 15);
    EXPECT_EQ(events_->dataProcessQueue(), queue_);
}

TEST_F(QvlKJMEventDataProcessTest, Sequences) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::string expected;
    };
    const Case cases[] = {
        {"a gap of exactly T between playheads is no pause",
         {meta("A", std::nullopt, kContent, kContent, 90), head(0, kContent, 100), head(15, kContent, 115)},
         "PL:90000:0"},
        {"a gap above T pauses at the earlier call and resumes at the later one",
         {meta("A", std::nullopt, kContent, kContent, 90), head(0, kContent, 100), head(16, kContent, 116)},
         "PL:90000:0~PU:100000:0~RE:116000:16"},
        {"a stop T after the last call pauses at that call; the end stops",
         {meta("A", std::nullopt, kContent, kContent, 90), head(0, kContent, 100), stopAt(kContent, 115), endAt(120)},
         "PL:90000:0~PU:100000:0~ST:120000:0"},
        {"a stop less than T after the last call is no pause",
         {meta("A", std::nullopt, kContent, kContent, 90), head(0, kContent, 100), stopAt(kContent, 114), endAt(116)},
         "PL:90000:0~ST:116000:0"},
        {"one pause until a later content position resumes",
         {meta("A", std::nullopt, kContent, kContent, 90), head(0, kContent, 100), stopAt(kContent, 120),
          meta("A", std::string("A"), kContent, kContent, 140), head(1, kContent, 141)},
         "PL:90000:0~PU:100000:0~RE:140000:1"},
        {"playing again after a stop of the same content",
         {meta("A", std::nullopt, kContent, kContent, 90), head(0, kContent, 100), stopAt(kContent, 105),
          head(1, kContent, 106)},
         "PL:90000:0~PU:105000:0~RE:106000:1"},
        {"an ad before any content position, then the end",
         {meta("A", std::nullopt, kContent, kContent, 90), meta("AD1", std::string("A"), kAd, kContent, 95),
          head(3, kAd, 100), endAt(110)},
         "PL:90000:0~ST:110000:0"},
        {"no stop without a play",
         {meta("A", std::nullopt, kContent, kContent, 90), endAt(110)}, ""},
        {"a new content stops the previous one at its last call, then starts afresh",
         {meta("A", std::nullopt, kContent, kContent, 90), head(5, kContent, 100), meta("B", std::string("A"), kContent, kContent, 105),
          meta("B", std::string("A"), kContent, kContent, 105), head(0, kContent, 106)},
         "PL:90000:5~ST:100000:5~PL:105000:0"},
        {"forward, rewind and mute take the last content position",
         {meta("A", std::nullopt, kContent, kContent, 90), head(100, kContent, 100), forwardBy(30, 101), rewindBy(30, 102),
          muteAt(true, 103), muteAt(false, 104)},
         "PL:90000:100~FW:101000:100:70:30~RW:102000:100:130:30~MU:103000:100:1~MU:104000:100:0"},
    };
    for (const auto& c : cases) {
        build("15");
        run(c.steps);
        EXPECT_EQ(collected(), c.expected) << c.name;
    }
}

TEST_F(QvlKJMEventDataProcessTest, OnlySupportedEventsAreRecorded) {
    const std::vector<Step> session = {meta("A", std::nullopt, kContent, kContent, 90), head(0, kContent, 100),
                                       head(20, kContent, 120), muteAt(true, 121), endAt(130)};
    events_->setSupportedEvents({"play", "stop"});
    run(session);
    EXPECT_EQ(collected(), "PL:90000:0~ST:130000:20");

    build("15");
    events_->setSupportedEvents({});
    run(session);
    EXPECT_EQ(collected(), "");

    // Cleared lists keep the state: a later stop is not recorded twice.
    build("15");
    run({meta("A", std::nullopt, kContent, kContent, 90), head(0, kContent, 100)});
    queue_->sync([&] { events_->clearButtonEvents(); });
    EXPECT_EQ(collected(), "");
    // The first end records the stop. The second end finds the session already stopped and adds
    // nothing, although the list had been emptied before.
    run({endAt(110), endAt(111)});
    EXPECT_EQ(collected(), "ST:110000:0");
}

TEST_F(QvlKJMEventDataProcessTest, OtherDelimitersFromTheGlobals) {
    // The extra globals replace both delimiters: ";" between events and "," inside one.
    build("15", Value{{"zub_eventdatadelimiter", ";"}, {"zub_eventdataparameterdelimiter", ","}});
    run({meta("A", std::nullopt, kContent, kContent, 90), head(7, kContent, 100), endAt(101)});
    EXPECT_EQ(collected(), "PL,90000,7;ST,101000,7");
}

TEST_F(QvlKJMEventDataProcessTest, InactivityTimerPausesAtTheLastCall) {
    run({meta("A", std::nullopt, kContent, kContent, 990), head(0, kContent, 1000), head(1, kContent, 1001)});
    settle();
    // The calls ran with the clock at 1000, so 14.5 s of silence is still under the 15 s timeout.
    // One more second passes it.
    clock_.clock().advance(14.5);
    settle();
    EXPECT_EQ(collected(), "PL:990000:0");

    clock_.clock().advance(1);
    // The firing arrives through the worker thread, so the test polls rather than settling once.
    // The pause is stamped at the last call, 1001 with playhead 1, not at the clock time.
    ASSERT_TRUE(waitUntil([&] { return collected() == "PL:990000:0~PU:1001000:1"; }, 20)) << collected();
    // The pause is reported once; the next content position resumes.
    clock_.clock().advance(30);
    settle();
    run({head(2, kContent, 1050)});
    EXPECT_EQ(collected(), "PL:990000:0~PU:1001000:1~RE:1050000:2");
}

TEST_F(QvlKJMEventDataProcessTest, InactivityTimerRestartsWithEveryCallAndStopsAtTheEnd) {
    run({meta("A", std::nullopt, kContent, kContent, 990), head(0, kContent, 1000)});
    settle();
    // The second call at clock 1010 restarts the timer. After another 10 s, the timer has run 10 s
    // since that call, under 15, so no pause appears, though 20 s have passed since the first
    // call.
    clock_.clock().advance(10);
    run({head(10, kContent, 1010)});
    settle();
    clock_.clock().advance(10);   // 20 s after the first call, 10 s after the last
    settle();
    EXPECT_EQ(collected(), "PL:990000:0");

    run({endAt(1021)});
    settle();
    // After the end, 60 s pass without a pause, so the end stopped the timer. The stop carries the
    // last playhead, 10.
    clock_.clock().advance(60);
    settle();
    EXPECT_EQ(collected(), "PL:990000:0~ST:1021000:10");
}

TEST_F(QvlKJMEventDataProcessTest, NoInactivityTimerWithoutAPositiveTimeout) {
    // A timeout of 0 or below starts no timer, so 120 s of silence still leaves only the play.
    for (const char* timeout : {"0", "-5"}) {
        build(timeout);
        run({meta("A", std::nullopt, kContent, kContent, 1000), head(0, kContent, 1000)});
        settle();
        clock_.clock().advance(120);
        settle();
        EXPECT_EQ(collected(), "PL:1000000:0") << timeout;
    }
}

TEST_F(QvlKJMEventDataProcessTest, ATimerOutlivedByItsEventsReportsNothing) {
    run({meta("A", std::nullopt, kContent, kContent, 990), head(0, kContent, 1000)});
    settle();
    std::weak_ptr<QvlKJMEventDataProcess> weak = events_;
    events_.reset();
    // Dropping the test's pointer expires the processor, so a running timer does not hold it
    // alive.
    EXPECT_TRUE(weak.expired());
    // The firing finds nothing to report to and posts nothing.
    clock_.clock().advance(60);
    settle();
    EXPECT_TRUE(weak.expired());
}

} // namespace
