// The public event tracker over a real measurement instance and engine: creation, the events'
// way to the processors, the forwarded values and the status reports passed on to the host.
#include "QuorvelKestroTestSupport.h"

#include "quorvel/QuorvelEventTracker.h"

#include <thread>

namespace quorvel::kestrotest {
namespace {

// Records each event and error callback with the tracker pointer it came with. The tests poll
// these lists with waitUntil while callbacks may come from another thread, so every access takes
// mutex_ and the getters hand back copies.
class TrackerDelegate : public QuorvelEventTrackerDelegate {
public:
    // Appends under the lock, so a getter called at the same moment never sees a vector that is
    // being changed.
    void quorvelEventTrackerEventOccurred(QuorvelEventTracker* tracker, const Value& event) override {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.emplace_back(tracker, event);
    }
    void quorvelEventTrackerErrorOccurred(QuorvelEventTracker* tracker, const Value& error) override {
        std::lock_guard<std::mutex> lock(mutex_);
        errors_.emplace_back(tracker, error);
    }
    // Returns a snapshot, so the caller may index it after the lock is released.
    std::vector<std::pair<QuorvelEventTracker*, Value>> events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::vector<std::pair<QuorvelEventTracker*, Value>> errors() {
        std::lock_guard<std::mutex> lock(mutex_);
        return errors_;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<QuorvelEventTracker*, Value>> events_;
    std::vector<std::pair<QuorvelEventTracker*, Value>> errors_;
};

// Fixture that creates trackers through makeTracker and finds the measurement instance behind the
// newest one with wrapped.
class QuorvelEventTrackerTest : public KestroInstanceTest {
protected:
    // Drops every tracker first, so the base teardown runs with no tracker still holding a wrapped
    // instance.
    void TearDown() override {
        trackers_.clear();
        KestroInstanceTest::TearDown();
    }

    // Keeps each created tracker in trackers_ until TearDown. A refused creation returns null and
    // is not kept. The empty default delegate means no host callbacks.
    std::shared_ptr<QuorvelEventTracker> makeTracker(const Value& info, std::weak_ptr<QuorvelEventTrackerDelegate> delegate = {}) {
        auto tracker = QuorvelEventTracker::create(info, std::move(delegate));
        if (tracker) trackers_.push_back(tracker);
        return tracker;
    }

    /// The measurement instance a tracker wraps: the live instance of the app id.
    static std::shared_ptr<QuorvelKestro> wrapped() {
        // Takes the newest live instance, which assumes the tracker under test made the last one.
        // It returns null when no instance is alive, and the callers assert on that.
        auto live = QuorvelKestroInternal::instances();
        return live.empty() ? nullptr : live.back();
    }

    // Owns the trackers for the test's lifetime. Tests hold only extra references to them.
    std::vector<std::shared_ptr<QuorvelEventTracker>> trackers_;
    // Captures console lines, so the tests can look for exact log text with has().
    ConsoleLines lines_;
};

// The events of one tracker are driven through the wrapped instance to the recorded processor
// calls, and its status event is checked on the host side.
TEST_F(QuorvelEventTrackerTest, EventsBecomeCallsOfAnInstanceOfApiTypeZero) {
    auto delegate = std::make_shared<TrackerDelegate>();
    auto tracker = makeTracker(appInfo(kAppA, Value{{"zub_devdebug", "DEBUG"}}), delegate);
    ASSERT_TRUE(tracker);
    auto kestro = wrapped();
    ASSERT_TRUE(kestro);
    // A tracker's instance has API type 0. The calls test creates the same kind of instance
    // directly with 0.
    EXPECT_EQ(QuorvelKestroInternal::apiType(*kestro), 0u);
    // The version ends in "tn". The public instances in the calls test end in "o" plus an
    // integration letter, and "n" is the letter when no inttype is given.
    EXPECT_EQ(tracker->meterVersion().back(), 'n');
    EXPECT_EQ(tracker->meterVersion().substr(tracker->meterVersion().size() - 2), "tn");
    // Waits until the instance has its configuration, so the following events are processed and
    // not dropped.
    ASSERT_TRUE(ready(kestro));

    const Value content = {{"assetid", "vid-1"}, {"type", "content"}, {"title", "Alpha"}};
    // Two playheads carry the same content metadata. The expectations below show one start and one
    // metadata call for both, and both positions (10, 11).
    tracker->trackEvent(Value{{"event", "playhead"}, {"type", "content"}, {"playheadPosition", 10},
                              {"metadata", {{"content", content}}}});
    tracker->trackEvent(Value{{"event", "playhead"}, {"type", "content"}, {"playheadPosition", 11},
                              {"metadata", {{"content", content}}}});
    // The pause is recorded as one stop call whose argument is 3, and the log line names the
    // transition from content to paused.
    tracker->trackEvent(Value{{"event", "pause"}});
    // Runs the instance's queued work, so the recorded calls below are complete.
    drain(kestro);
    EXPECT_EQ(calls_->arguments("start").size(), 1u);
    const auto metadata = calls_->arguments("metadata");
    ASSERT_EQ(metadata.size(), 1u);
    EXPECT_EQ(metadata[0]["assetid"], "vid-1");
    EXPECT_EQ(calls_->arguments("playhead"), (std::vector<Value>{10, 11}));
    EXPECT_EQ(calls_->arguments("stop"), (std::vector<Value>{3}));
    EXPECT_TRUE(lines_.has("[QuorvelET] (pause,state=content -> newState=paused) content is paused"));

    // The wrapped instance's status event reaches the host with the tracker in its place.
    ASSERT_TRUE(waitUntil([&] { return !delegate->events().empty(); }, 10.0));
    // The host sees the tracker, not the wrapped instance, as the sender.
    EXPECT_EQ(delegate->events()[0].first, tracker.get());
    EXPECT_EQ(delegate->events()[0].second["EventStatus"], "2001");
    // The tracker keeps its own copy of the last status, and no error was recorded.
    EXPECT_EQ(tracker->lastEventDict()["EventStatus"], "2001");
    EXPECT_TRUE(tracker->lastErrorDict().is_null());
}

// Getters and setters of the tracker must give the same answers as the instance it wraps.
TEST_F(QuorvelEventTrackerTest, ForwardedValuesAreThoseOfTheWrappedInstance) {
    auto tracker = makeTracker(appInfo());
    ASSERT_TRUE(tracker);
    auto kestro = wrapped();
    ASSERT_TRUE(kestro && ready(kestro));
    EXPECT_FALSE(tracker->debug());
    tracker->setDebug(true);
    EXPECT_TRUE(tracker->debug());
    EXPECT_FALSE(tracker->optOutStatus());
    EXPECT_EQ(tracker->demographicId(), kestro->demographicId());
    // quorvelId is the same value as demographicId.
    EXPECT_EQ(tracker->quorvelId(), kestro->demographicId());
    EXPECT_TRUE(tracker->demographicId().has_value());
    const auto optOutURL = tracker->optOutURL();
    ASSERT_TRUE(optOutURL.has_value());
    // Only the part before "rnd=" is compared, because the URL carries that parameter on each call
    // and it may differ between two calls.
    EXPECT_EQ(optOutURL->substr(0, optOutURL->find("rnd=")), kestro->optOutURL()->substr(0, optOutURL->find("rnd=")));
    EXPECT_FALSE(tracker->appDisableApi());
    tracker->setAppDisableApi(true);
    // The change is applied asynchronously, so the test polls for up to 10 s rather than checking
    // at once.
    EXPECT_TRUE(waitUntil([&] { return tracker->appDisableApi(); }, 10.0));
    tracker->setAppDisableApi(false);
    EXPECT_TRUE(waitUntil([&] { return !tracker->appDisableApi(); }, 10.0));

    // Opt-out through an event reaches the instance's settings.
    tracker->trackEvent(Value{{"optout", "quorvelappsdk://1"}});
    EXPECT_TRUE(waitUntil([&] { return tracker->optOutStatus(); }, 10.0));
}

// A creation hook holds creation at its "engine" step until the configuration has been answered
// and the main queue has run.
TEST_F(QuorvelEventTrackerTest, AStatusReportDuringCreationReachesTheHostWithTheTracker) {
    // The configuration arrives while the creation is still under way: its status event is
    // handed to the tracker on the main queue before create() has returned the tracker.
    QuorvelKestroInternal::setCreationHookForTesting([this](const std::string& step) {
        // Only the "engine" step is held. Any other step passes straight through.
        if (step != "engine") return;
        // The "Meter Status: " line shows that the configuration arrived. Draining the main queue
        // then delivers its status event while create() is still running.
        waitUntil([&] { return lines_.has("Meter Status: "); }, 10.0);
        MainQueue::drain();
    });
    auto delegate = std::make_shared<TrackerDelegate>();
    auto tracker = makeTracker(appInfo(kAppA, Value{{"zub_devdebug", "DEBUG"}}), delegate);
    // The hook is removed at once, so no later creation in this process is held.
    QuorvelKestroInternal::setCreationHookForTesting(nullptr);
    ASSERT_TRUE(tracker);
    ASSERT_TRUE(lines_.has("Meter Status: "));
    ASSERT_TRUE(waitUntil([&] { return !delegate->events().empty(); }, 10.0));
    // Although the event was handed over before create() returned, the host still receives the
    // tracker pointer that create() finally returned.
    EXPECT_EQ(delegate->events()[0].first, tracker.get());
    EXPECT_EQ(delegate->events()[0].second["EventStatus"], "2001");
}

// Each call forwarded by the tracker makes one request to a catalog URL, and an alias first makes
// the request of the call it stands for.
TEST_F(QuorvelEventTrackerTest, EachForwardedCallLeavesARecordOfItsOwnNameAndAnAliasOneOfItsCallFirst) {
    // The catalog URL takes the event type from zub_eventtype and the data from the first
    // parameter, so each request body is "type=<call>&data=<argument>".
    serveConfig(kAppA, Value{{"zub_caturl", server_.url("/cat") + "?type=|!zub_eventtype!|&data=|![(zub_param1)]!|"}});
    auto tracker = makeTracker(appInfo());
    ASSERT_TRUE(tracker);
    auto kestro = wrapped();
    ASSERT_TRUE(kestro && ready(kestro));
    (void)tracker->optOutStatus();
    (void)tracker->debug();
    (void)tracker->quorvelId();
    (void)tracker->meterVersion();
    // setAppDisableApi is expected to record its argument, here "false".
    tracker->setAppDisableApi(false);
    tracker->trackEvent(Value{{"event", "pause"}});
    // quorvelId is an alias: the call it stands for makes its record first.
    const std::vector<std::string> expected = {"type=optOutStatus&data=false", "type=debug&data=false",
                                               "type=demographicId&data=", "type=quorvelId&data=",
                                               "type=meterVersion&data=", "type=setAppDisableApi&data=false",
                                               "type=trackEvent&data=%7B%22event%22%3A%22pause%22%7D"};
    // Seven calls give seven records: quorvelId adds a demographicId record ahead of its own.
    ASSERT_TRUE(server_.waitForRequestsToPath("/cat", expected.size(), 10.0));
    // The wrapped instance's own calls (demographicId, optOutStatus, ...) leave none.
    EXPECT_FALSE(server_.waitForRequestsToPath("/cat", expected.size() + 1, 0.3));
    const auto posts = server_.requestsForPath("/cat");
    ASSERT_EQ(posts.size(), expected.size());
    // rfind(x, 0) == 0 checks that each body starts with the expected text, so a trailing data
    // value is allowed.
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(posts[i].body.rfind(expected[i], 0), 0u) << posts[i].body;
    // The demographicId record carries a non-empty id after "data=".
    EXPECT_NE(posts[2].body, "type=demographicId&data=");   // the device id is the data
    // The alias record carries the same data as the record made for it.
    EXPECT_EQ(posts[3].body.substr(posts[3].body.find("&data=")), posts[2].body.substr(posts[2].body.find("&data=")));
}

// Creation refused for bad app info returns null, and the host receives the errors with no
// tracker.
TEST_F(QuorvelEventTrackerTest, RefusedAppInfoYieldsNoTrackerAndTheErrorReachesTheHost) {
    auto delegate = std::make_shared<TrackerDelegate>();
    // Three refused creations yield two error reports, as asserted below, with codes 1004 and then
    // 1007.
    EXPECT_FALSE(QuorvelEventTracker::create(Value::object(), delegate));
    EXPECT_FALSE(QuorvelEventTracker::create(Value(), delegate));
    EXPECT_FALSE(QuorvelEventTracker::create(Value{{"appid", "P-not-an-app-id"}}, delegate));
    // Errors reach the delegate through the main queue, so it is drained before reading them.
    MainQueue::drain();
    const auto errors = delegate->errors();
    ASSERT_EQ(errors.size(), 2u);
    // No tracker exists yet, so the sender is null.
    EXPECT_EQ(errors[0].first, nullptr);
    EXPECT_EQ(errors[0].second["ErrorStatus"]["code"], 1004);
    EXPECT_EQ(errors[1].second["ErrorStatus"]["code"], 1007);
    // A refused creation leaves no live instance behind.
    EXPECT_TRUE(QuorvelKestroInternal::instances().empty());
}

// Concurrent trackEvent calls from two threads must all be processed, with no call lost.
TEST_F(QuorvelEventTrackerTest, TrackEventFromTwoThreadsKeepsEveryCall) {
    auto tracker = makeTracker(appInfo());
    ASSERT_TRUE(tracker);
    auto kestro = wrapped();
    ASSERT_TRUE(kestro && ready(kestro));
    // 50 rounds per thread on 2 threads give 100 playheads and 100 starts expected.
    constexpr int kRounds = 50;
    // Each round sends a playhead with content metadata followed by complete, so the next playhead
    // starts content again.
    auto drive = [&](const std::string& assetId) {
        const Value content = {{"assetid", assetId}, {"type", "content"}};
        for (int i = 0; i < kRounds; ++i) {
            tracker->trackEvent(Value{{"event", "playhead"}, {"type", "content"}, {"playheadPosition", i},
                                      {"metadata", {{"content", content}}}});
            tracker->trackEvent(Value{{"event", "complete"}});
        }
    };
    std::thread first(drive, "vid-1");
    std::thread second(drive, "vid-2");
    first.join();
    second.join();
    // The threads have only queued their work, and draining lets all 200 events be processed
    // before counting.
    drain(kestro);
    // Every playhead starts content anew (idle or completed before it), so each makes a play.
    EXPECT_EQ(calls_->arguments("start").size(), 2u * kRounds);
    EXPECT_EQ(calls_->arguments("playhead").size(), 2u * kRounds);
}

} // namespace
} // namespace quorvel::kestrotest
