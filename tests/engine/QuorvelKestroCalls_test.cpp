// Public calls of a created instance, its values, and how live instances follow the
// application life cycle.
#include "QuorvelKestroTestSupport.h"

#include "foundation/QvlUtil.h"
#include "platform/NotificationCenter.h"
#include "quorvel/QuorvelPlatform.h"

#include <set>
#include <thread>

namespace quorvel::kestrotest {
namespace {

// Fixture for the public calls of an instance. readyInstance gives a configured one, and the two
// helpers post the application life-cycle notices.
class QuorvelKestroCallsTest : public KestroInstanceTest {
protected:
    // Defaults zub_devdebug to INFO so that the log lines the tests look for are written. It
    // returns null if creation or configuration fails, and callers assert on that.
    std::shared_ptr<QuorvelKestro> readyInstance(const Value& extra = Value::object()) {
        Value info = appInfo(kAppA, extra);
        if (!info.contains("zub_devdebug")) info["zub_devdebug"] = "INFO";
        auto kestro = make(info);
        if (!kestro || !ready(kestro)) return nullptr;
        return kestro;
    }
    void enterBackground() { QuorvelPlatform::postApplicationDidEnterBackground(); }
    void enterForeground() { QuorvelPlatform::postApplicationWillEnterForeground(); }

    ConsoleLines lines_;
};

// updateOTT is forwarded to the processors only when the status or the type changes, and invalid
// input is refused with a log line.
TEST_F(QuorvelKestroCallsTest, OttUpdatesReachTheEngineOnlyWhenTheStatusChanges) {
    auto kestro = readyInstance();
    ASSERT_TRUE(kestro);
    // One call, and the count of OTT hand-outs expected after it.
    struct Step {
        Value input;
        size_t handed;   // OTT calls the processor has seen after the step
        Value last;      // what it saw last (null: unchanged)
    };
    const Value a1 = {{"ottstatus", "1"}, {"otttype", "a"}};
    const Value b1 = {{"ottstatus", "1"}, {"otttype", "b"}, {"extra", "x"}};
    const Value zero = {{"ottstatus", "0"}};
    // Trace: "0" is already known from creation (0 calls), a1 gives 1, its repeat changes nothing,
    // and the change of type to b1 gives 2 with its extra key kept. Off gives 3 and is handed out
    // as the bare status. The JSON text with "OttStatus" gives 4 after its key is lowercased. The
    // numeric 1 and the empty type count as "1" with no type, so nothing changes.
    const std::vector<Step> steps = {
        {zero, 0, nullptr},                                       // creation reported "0" already
        {a1, 1, a1},
        {a1, 1, nullptr},                                         // same status and type
        {b1, 2, b1},                                              // type changed
        {Value{{"ottstatus", "0"}, {"otttype", "b"}}, 3, zero},   // off: exactly {"ottstatus": "0"}
        {zero, 3, nullptr},
        {Value{{"ottstatus", "2"}}, 3, nullptr},                  // refused
        {Value::object(), 3, nullptr},
        {Value{{"otttype", "a"}}, 3, nullptr},
        {Value(42), 3, nullptr},
        {Value(R"({"OttStatus":"1"})"), 4, Value{{"ottstatus", "1"}}},
        {Value{{"ottstatus", 1}}, 4, nullptr},                    // "1" without a type again
        {Value{{"ottstatus", "1"}, {"otttype", ""}}, 4, nullptr}, // an empty type is no type
    };
    // Each step is checked on its own, so a wrong count names the step where it went wrong.
    for (size_t i = 0; i < steps.size(); ++i) {
        kestro->updateOTT(steps[i].input);
        drain(kestro);
        // The hand-out reaches the processors through the engine's queues: wait for it.
        waitUntil([&] { return calls_->arguments("ott").size() >= steps[i].handed; }, 20.0);
        // A second drain lets any extra hand-out that came late show up before the exact count is
        // compared.
        drain(kestro);
        const auto otts = calls_->arguments("ott");
        // An exact count, so a hand-out that should not have happened fails here.
        ASSERT_EQ(otts.size(), steps[i].handed) << "step " << i;
        if (!steps[i].last.is_null()) {
            EXPECT_EQ(otts.back(), steps[i].last) << "step " << i;
        }
    }
    // Each refused input writes its own line. These are the lines for status 2, the empty object,
    // the missing status, the missing type and the empty type.
    EXPECT_TRUE(lines_.has("Invalid ottStatus (2) provided in the metadata. It should be 1 or 0."));
    EXPECT_TRUE(lines_.has("OTT data cannot be empty. Ignoring OTT update"));
    EXPECT_TRUE(lines_.has("Mandatory param ottStatus missing in the ott metadata: {\"otttype\":\"a\"}"));
    EXPECT_TRUE(lines_.has("ottType key is missing in the provided ott metadata"));
    EXPECT_TRUE(lines_.has("ottType value is empty in the provided ott metadata"));
}

// userOptOut returns true only when it will change the stored flag. Repeats and invalid text
// return false and leave the flag as it is.
TEST_F(QuorvelKestroCallsTest, OptOutReportsOnlyChangesThatWillBeMade) {
    auto kestro = readyInstance();
    ASSERT_TRUE(kestro);
    auto keychain = engine(kestro)->keychainStorage();
    ASSERT_TRUE(keychain);
    EXPECT_FALSE(kestro->optOutStatus());

    struct Step {
        std::string text;
        bool result;
        bool storedAfter;
        std::string line;
    };
    // Trace: opting out returns true, then false for the repeat. The uppercase scheme and the
    // empty text are invalid. Opting in returns true, then false for the repeat.
    const std::vector<Step> steps = {
        {"quorvelappsdk://1", true, true, "userOptOut quorvelappsdk://1 "},
        {"quorvelappsdk://1", false, true, "User has been already opted out. Nothing to do"},
        {"QUORVELAPPSDK://0", false, true, "Invalid value provided for userOptOut"},
        {"", false, true, "Invalid value provided for userOptOut"},
        {"quorvelappsdk://0", true, false, "userOptOut quorvelappsdk://0 "},
        {"quorvelappsdk://0", false, false, "User has been already opted in. Nothing to do"},
    };
    for (const auto& step : steps) {
        // Cleared for each step, so the expected line must come from that step's call.
        lines_.clear();
        EXPECT_EQ(kestro->userOptOut(step.text), step.result) << step.text;
        drain(kestro);
        EXPECT_EQ(keychain->userOptOut(), step.storedAfter) << step.text;
        EXPECT_EQ(kestro->optOutStatus(), step.storedAfter) << step.text;
        EXPECT_TRUE(lines_.has(step.line)) << step.line;
    }

    // The flag is stored by the time the answer is given, so that every ping made once the
    // host has heard "true" reads it. Asked from the commands queue itself, where work handed
    // on to run after the call could not have run yet.
    for (const bool optOut : {true, false}) {
        bool answer = false;
        // Starts at the opposite of the expected value, so the check fails if the lambda never
        // ran.
        bool storedAtAnswer = !optOut;
        // Runs on the commands queue itself, so work the call queued for later cannot have run
        // before the flag is read.
        QuorvelKestroInternal::commandsQueue(*kestro)->sync([&] {
            answer = kestro->userOptOut(optOut ? "quorvelappsdk://1" : "quorvelappsdk://0");
            storedAtAnswer = keychain->userOptOut();
        });
        EXPECT_TRUE(answer) << optOut;
        EXPECT_EQ(storedAtAnswer, optOut);
        drain(kestro);
    }

    // Ad tracking off counts as opted out.
    PlatformSettings::shared().setAdvertisingIdentifier(kIdfa, false);
    // With ad tracking turned off the status reads opted out, although the stored flag was left at
    // false.
    EXPECT_TRUE(kestro->optOutStatus());
    // Restores tracking, so the shutdown cases below read only the stored choice.
    PlatformSettings::shared().setAdvertisingIdentifier(kIdfa, true);

    // After a shutdown the status still comes from the stored choice: a user who opted out
    // stays opted out, and one who opted in stays opted in.
    for (const bool optedOut : {true, false}) {
        // The second round needs the engine that the background and foreground notices at the end
        // of the first round rebuilt.
        ASSERT_TRUE(ready(kestro));
        EXPECT_TRUE(kestro->userOptOut(optedOut ? "quorvelappsdk://1" : "quorvelappsdk://0"));
        drain(kestro);
        ASSERT_EQ(keychain->userOptOut(), optedOut);
        // Termination removes the engine. The status must then come from the keychain.
        QuorvelPlatform::postApplicationWillTerminate();
        ASSERT_FALSE(engine(kestro));
        lines_.clear();
        EXPECT_EQ(kestro->optOutStatus(), optedOut);
        // No engine to apply a change: nothing is reported as done, nothing stored.
        EXPECT_FALSE(kestro->userOptOut(optedOut ? "quorvelappsdk://0" : "quorvelappsdk://1"));
        drain(kestro);
        // The fallback to the stored settings is logged.
        EXPECT_TRUE(lines_.has("Meter is not ready. optoutStatus is read from the stored settings"));
        EXPECT_EQ(keychain->userOptOut(), optedOut);
        // A background and then a foreground notice bring the engine back for the next round.
        enterBackground();
        enterForeground();
        drain(kestro);
    }
}

// The meter version is the build version plus "o" and an integration letter. W, h and r give w, h
// and r, while an unknown or multi-letter inttype and a missing one all give "n".
TEST_F(QuorvelKestroCallsTest, MeterVersionEndsInTheApiTypeAndIntegrationSuffixes) {
    const std::vector<std::pair<Value, std::string>> cases = {
        {Value{{"inttype", "W"}}, "ow"}, {Value::object(), "on"},          {Value{{"inttype", "h"}}, "oh"},
        {Value{{"inttype", "r"}}, "or"}, {Value{{"inttype", "x"}}, "on"}, {Value{{"inttype", "hw"}}, "on"},
    };
    const std::string build = QvlUtil::buildVersion();
    for (const auto& [extra, suffix] : cases) {
        auto kestro = make(appInfo(kAppA, extra));
        ASSERT_TRUE(kestro);
        EXPECT_EQ(kestro->meterVersion(), build + suffix) << extra.dump();
        EXPECT_EQ(kestro->getMeterVersion(), build + suffix);
        // Released each time, so every case starts from a fresh instance.
        release(kestro);
    }
    // The instance an event tracker wraps.
    auto inner = QuorvelKestroInternal::create(appInfo(kAppA), 0, {}, nullptr);
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->meterVersion(), build + "tn");
    // Handed to the fixture, so it is released along with the others.
    instances_.push_back(inner);
}

// Playheads are forwarded only once valid metadata has opened a session. A play alone is not
// enough.
TEST_F(QuorvelKestroCallsTest, PlayheadsPassOnlyAfterValidMetadata) {
    auto kestro = readyInstance();
    ASSERT_TRUE(kestro);
    kestro->play(Value{{"channelname", "c1"}});
    kestro->playheadPosition(1);
    drain(kestro);
    EXPECT_TRUE(calls_->arguments("playhead").empty());
    EXPECT_TRUE(lines_.has("playheadPosition is ignored as proper metadata was not passed"));

    kestro->loadMetadata(Value(42));   // wrong type: the session stays closed
    kestro->playheadPosition(2);
    drain(kestro);
    EXPECT_TRUE(calls_->arguments("playhead").empty());
    EXPECT_FALSE(QuorvelKestroInternal::validSession(*kestro));

    // Metadata given as JSON text is accepted and opens the session.
    kestro->loadMetadata(Value(R"({"type":"content","assetid":"a1"})"));
    kestro->playheadPosition(3);
    drain(kestro);
    ASSERT_EQ(calls_->arguments("playhead").size(), 1u);
    EXPECT_EQ(calls_->arguments("playhead")[0], 3);
    ASSERT_EQ(calls_->arguments("start").size(), 1u);
    // The start carries the channel name given to the earlier play, so the play's data waited for
    // the metadata.
    EXPECT_EQ(calls_->arguments("start")[0].value("channelname", ""), "c1");

    // After end, a further playhead is not forwarded, so the count stays at 1.
    kestro->end();
    kestro->playheadPosition(4);
    drain(kestro);
    EXPECT_EQ(calls_->arguments("playhead").size(), 1u);
    EXPECT_EQ(calls_->arguments("end").size(), 1u);

    kestro->stop();
    kestro->sendID3(Value("www.example.com/id3"));
    // A null ID3 value is refused with the "empty or null" line, so only the first is forwarded.
    kestro->sendID3(Value());   // absent: refused
    drain(kestro);
    EXPECT_EQ(calls_->arguments("stop").size(), 1u);
    // The stop is recorded once with argument 3, as a pause is in the tracker test.
    EXPECT_EQ(calls_->arguments("stop")[0], 3);
    EXPECT_EQ(calls_->arguments("id3").size(), 1u);
    EXPECT_TRUE(lines_.has("Invalid value provided in data. Input should not be empty or null"));
}

// The instance keeps its last status, here 2001 with the meter version in its description, and the
// host receives it on the main queue.
TEST_F(QuorvelKestroCallsTest, StatusReportsReachTheHostOnTheMainQueue) {
    auto delegate = std::make_shared<HostDelegate>();
    auto kestro = make(appInfo(kAppA), delegate);
    ASSERT_TRUE(kestro);
    ASSERT_TRUE(ready(kestro));
    EXPECT_TRUE(kestro->lastErrorDict().is_null());
    const Value event = kestro->lastEventDict();
    EXPECT_EQ(event["EventStatus"], "2001");
    EXPECT_NE(event["Event Description"].get<std::string>().find(kestro->meterVersion()), std::string::npos);
    EXPECT_EQ(kestro->getLastEventDict(), event);
    EXPECT_TRUE(kestro->getLastErrorDict().is_null());
    // Delegate callbacks are posted to the main queue, so it is drained before they are read.
    MainQueue::drain();
    const auto events = delegate->eventsSeen();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().first, kestro.get());
    EXPECT_EQ(events.back().second["EventStatus"], "2001");
}

// Read-only values, their aliases and the two settings of a ready instance, and what remains once
// the engine is gone.
TEST_F(QuorvelKestroCallsTest, ValuesAndSettings) {
    auto kestro = readyInstance();
    ASSERT_TRUE(kestro);
    const auto url = kestro->optOutURL();
    ASSERT_TRUE(url);
    // The opt-out URL is all lowercase.
    EXPECT_EQ(*url, text::toLowerAscii(*url));
    const auto alias = kestro->optOutURLString();
    ASSERT_TRUE(alias);
    // The alias gives the same URL up to the query, and the query may differ.
    EXPECT_EQ(alias->substr(0, alias->find('?')), url->substr(0, url->find('?')));
    const auto id = kestro->demographicId();
    ASSERT_TRUE(id);
    EXPECT_FALSE(id->empty());
    EXPECT_EQ(kestro->quorvelId(), id);
    EXPECT_EQ(kestro->getQuorvelId(), id);

    EXPECT_FALSE(kestro->appDisableApi());
    kestro->setAppDisableApi(true);
    EXPECT_TRUE(kestro->appDisableApi());
    kestro->setAppDisableApi(false);
    EXPECT_FALSE(kestro->appDisableApi());

    kestro->setDebug(true);
    EXPECT_TRUE(kestro->debug());
    // Debug on sets logger level 2, and debug off sets it back to 0.
    EXPECT_EQ(QuorvelKestroInternal::logger(*kestro)->logLevel(), 2u);
    kestro->setDebug(false);
    EXPECT_FALSE(kestro->debug());
    EXPECT_EQ(QuorvelKestroInternal::logger(*kestro)->logLevel(), 0u);

    // Without an engine the values are empty; the status records remain.
    QuorvelPlatform::postApplicationWillTerminate();
    EXPECT_FALSE(engine(kestro));
    EXPECT_FALSE(kestro->appDisableApi());
    EXPECT_FALSE(kestro->optOutURL());
    EXPECT_FALSE(kestro->demographicId());
    // After termination the status is 2002, where a ready instance reports 2001.
    EXPECT_EQ(kestro->lastEventDict()["EventStatus"], "2002");
}

// With zub_backgroundmode "false" a background notice shuts the engine down, and the foreground
// notice builds a new one.
TEST_F(QuorvelKestroCallsTest, BackgroundShutsDownWhenConfiguredAndForegroundRebuilds) {
    serveConfig(kAppA, Value{{"zub_backgroundmode", "false"}});
    auto kestro = readyInstance();
    ASSERT_TRUE(kestro);
    auto before = engine(kestro);

    enterBackground();
    drain(kestro);
    EXPECT_FALSE(engine(kestro));
    // The instance marks its worker as being destroyed and drops it, so no call can reach it.
    EXPECT_TRUE(QuorvelKestroInternal::workerIsBeingDestroyed(*kestro));
    EXPECT_FALSE(QuorvelKestroInternal::worker(*kestro));

    // Accepted and logged, but nothing reaches an engine; stop makes no line at all.
    lines_.clear();
    calls_->clear();
    kestro->play(Value{{"channelname", "c"}});
    kestro->stop();
    drain(kestro);
    // The play is still logged with its data, while stop writes nothing.
    EXPECT_TRUE(lines_.has("play: {\"channelname\":\"c\"}"));
    EXPECT_FALSE(lines_.has("] stop"));
    EXPECT_FALSE(engine(kestro));

    enterForeground();
    drain(kestro);
    auto after = engine(kestro);
    ASSERT_TRUE(after);
    EXPECT_NE(after, before);
    // The rebuilt engine is a new object but has the instance id text "0".
    EXPECT_EQ(after->instanceIdText(), "0");
    EXPECT_FALSE(QuorvelKestroInternal::workerIsBeingDestroyed(*kestro));
    EXPECT_TRUE(ready(kestro));
}

// "1", the empty value and "true" all keep the same engine across background and foreground.
TEST_F(QuorvelKestroCallsTest, BackgroundKeepsTheEngineUnlessConfiguredOtherwise) {
    for (const char* mode : {"1", "", "true"}) {
        serveConfig(kAppA, Value{{"zub_backgroundmode", mode}});
        auto kestro = readyInstance();
        ASSERT_TRUE(kestro);
        auto before = engine(kestro);
        enterBackground();
        drain(kestro);
        EXPECT_EQ(engine(kestro), before) << mode;
        enterForeground();
        drain(kestro);
        EXPECT_EQ(engine(kestro), before) << mode;
        EXPECT_TRUE(lines_.has("Application becomes active"));
        // Released before the next mode's configuration is served, so each mode gets a fresh
        // instance.
        release(kestro);
    }
}

// Termination and low disk space each shut down every live instance. A background notice followed
// by a foreground notice brings them back.
TEST_F(QuorvelKestroCallsTest, TerminationAndLowDiskShutDownEveryInstance) {
    auto a = readyInstance();
    auto b = make(appInfo(kAppB));
    ASSERT_TRUE(a && b);
    QuorvelPlatform::postApplicationWillTerminate();   // waits for each instance
    EXPECT_FALSE(engine(a));
    EXPECT_FALSE(engine(b));
    EXPECT_EQ(a->lastEventDict()["EventStatus"], "2002");

    // A foreground notice while the application is not in the background is ignored, also
    // when a background notice came before it.
    Application::setState(ApplicationState::Active);
    NotificationCenter::shared().post(kApplicationWillEnterForegroundNotification, Application::object());
    drain(a);
    EXPECT_FALSE(engine(a));
    enterBackground();
    Application::setState(ApplicationState::Active);
    NotificationCenter::shared().post(kApplicationWillEnterForegroundNotification, Application::object());
    drain(a);
    EXPECT_FALSE(engine(a));

    // A real background notice and then a foreground notice rebuild both engines.
    enterBackground();
    enterForeground();
    drain(a);
    drain(b);
    ASSERT_TRUE(engine(a));
    ASSERT_TRUE(engine(b));
    EXPECT_TRUE(QuorvelKestroInternal::logger(*a)->fileLoggingEnabled());

    // Low disk space shuts down both engines and turns file logging off.
    NotificationCenter::shared().post(kLowDiskSpaceNotification);
    drain(a);
    drain(b);
    EXPECT_FALSE(engine(a));
    EXPECT_FALSE(engine(b));
    EXPECT_FALSE(QuorvelKestroInternal::logger(*a)->fileLoggingEnabled());
    EXPECT_TRUE(lines_.has("Low disk space notification received"));

    // A background and foreground cycle turns file logging back on as well.
    enterBackground();
    enterForeground();
    drain(a);
    EXPECT_TRUE(engine(a));
    EXPECT_TRUE(QuorvelKestroInternal::logger(*a)->fileLoggingEnabled());
}

// After a low-disk shutdown, the first host call made when disk space is back rebuilds the engine.
// No life-cycle notice is needed.
TEST_F(QuorvelKestroCallsTest, AfterTheLowDiskShutdownTheNextHostCallOnceWritesSucceedBringsTheEngineBack) {
    // A host that never goes to the background: only its own calls can bring the engine back.
    constexpr unsigned long long kMiB = 1024ull * 1024ull;
    auto kestro = readyInstance();
    ASSERT_TRUE(kestro);
    kestro->loadMetadata(Value{{"type", "content"}, {"assetid", "A"}});
    // Reports 1 MiB free, so the checks below still find the disk full.
    PlatformSettings::shared().setFreeDiskOverride(1 * kMiB);
    NotificationCenter::shared().post(kLowDiskSpaceNotification);
    drain(kestro);
    ASSERT_FALSE(engine(kestro));

    // Still full: calls are accepted and dropped, the engine stays down.
    kestro->playheadPosition(1);
    // With no engine the value reads false, and this call must not rebuild one.
    EXPECT_FALSE(kestro->appDisableApi());
    drain(kestro);
    EXPECT_FALSE(engine(kestro));
    EXPECT_FALSE(lines_.has("Disk space is available again, measurement resumes"));

    // Space again: the next call finds a new engine, which takes its configuration anew.
    const Value foundFullBeforeTheResume = lowDiskSpaceNoticeInfo();
    PlatformSettings::shared().setFreeDiskOverride(100 * kMiB);
    // This call finds free space and rebuilds the engine, which logs the resume line.
    kestro->playheadPosition(2);
    drain(kestro);
    ASSERT_TRUE(engine(kestro));
    EXPECT_TRUE(lines_.has("Disk space is available again, measurement resumes"));
    // A notice of the full disk that was on its way through the main queue arrives only now:
    // it is old news and does not shut the resumed engine down again.
    NotificationCenter::shared().post(kLowDiskSpaceNotification, nullptr, foundFullBeforeTheResume);
    drain(kestro);
    EXPECT_TRUE(engine(kestro));
    EXPECT_TRUE(QuorvelKestroInternal::logger(*kestro)->fileLoggingEnabled());
    ASSERT_TRUE(ready(kestro));
    // The rebuilt engine reports 2001 again once its configuration has arrived.
    EXPECT_TRUE(waitUntil([&] { return kestro->lastEventDict().value("EventStatus", "") == "2001"; }));
    kestro->play(Value{{"channelname", "c1"}});
    kestro->loadMetadata(Value{{"type", "content"}, {"assetid", "B"}});
    kestro->playheadPosition(3);
    drain(kestro);
    // Only the calls made after the resume are checked: one metadata call and playhead 3.
    EXPECT_EQ(calls_->arguments("metadata").size(), 1u);
    EXPECT_EQ(calls_->arguments("playhead"), (std::vector<Value>{Value(3)}));

    // A shutdown for another reason is not undone by a call.
    QuorvelPlatform::postApplicationWillTerminate();
    // After termination a call does not rebuild the engine, even with the disk now free.
    kestro->playheadPosition(4);
    drain(kestro);
    EXPECT_FALSE(engine(kestro));
    // Clears the override, so the faked disk space does not reach later tests.
    PlatformSettings::shared().setFreeDiskOverride(std::nullopt);
}

// Six threads ask for the worker while the foreground notice rebuilds it, and all must get one and
// the same engine.
TEST_F(QuorvelKestroCallsTest, OneEngineEvenWhenManyThreadsAskAtOnce) {
    // Mode "0" makes each background notice shut the engine down.
    serveConfig(kAppA, Value{{"zub_backgroundmode", "0"}});
    auto kestro = readyInstance();
    ASSERT_TRUE(kestro);
    auto globals = engine(kestro)->globals();
    ASSERT_TRUE(globals);
    auto mode = globals->objectForKey(std::string("zub_backgroundmode"));
    ASSERT_TRUE(mode);
    EXPECT_EQ(*mode, "0");
    for (int round = 0; round < 3; ++round) {
        enterBackground();
        drain(kestro);
        ASSERT_FALSE(engine(kestro));
        // The threads spin until go is set, so all of them ask for the worker at about the same
        // moment.
        std::atomic<bool> go{false};
        std::vector<std::shared_ptr<QvlApiWorker>> seen(6);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < seen.size(); ++i) {
            threads.emplace_back([&, i] {
                while (!go.load()) std::this_thread::yield();
                // Each thread polls for up to 5 s and keeps the first non-null worker it gets.
                waitUntil([&] { return (seen[i] = QuorvelKestroInternal::worker(*kestro)) != nullptr; }, 5.0);
            });
        }
        go = true;
        enterForeground();
        for (auto& t : threads) t.join();
        drain(kestro);
        std::set<QvlApiWorker*> distinct;
        for (auto& e : seen) distinct.insert(e.get());
        // The final engine is added to the set, so one distinct pointer means all six saw the
        // current engine.
        distinct.insert(engine(kestro).get());
        EXPECT_EQ(distinct.size(), 1u);
        EXPECT_TRUE(*distinct.begin());
        ASSERT_TRUE(ready(kestro));   // the new engine's configuration decides the next round
    }
}

// A call queued just before the host drops its last reference is still processed before the engine
// shuts down.
TEST_F(QuorvelKestroCallsTest, CallsQueuedBeforeTheHostLetsGoStillRun) {
    auto kestro = readyInstance();
    ASSERT_TRUE(kestro);
    auto e = engine(kestro);
    // A local copy of the recorder, read after the instance is gone.
    auto calls = calls_;
    kestro->play(Value{{"channelname", "late"}});
    // The fixture's list is cleared, so the local pointer is the last owner the test holds.
    instances_.clear();
    kestro.reset();   // the queued play runs, then the instance shuts its engine down
    ASSERT_TRUE(waitUntil([&] { return !calls->arguments("shutdown").empty(); }));
    // The late play produced exactly one start, which shows it ran before the shutdown.
    EXPECT_EQ(calls->arguments("start").size(), 1u);
}

} // namespace
} // namespace quorvel::kestrotest
