// The engine's command pipeline: hand-out order, automatic stops, pause timeout, session
// restore, recording and replay, app disable and opt-out.
#include "CountingVfs.h"
#include "QvlApiWorkerTestSupport.h"

#include "engine/QvlSessionRecorder.h"

#include "platform/QvlApplicationState.h"
#include "platform/Application.h"
#include "foundation/QvlUtil.h"

#include <future>
#include <thread>

using namespace quorvel;
using namespace quorvel::testing;

namespace {

Value content(const std::string& assetId) { return Value{{"type", "content"}, {"assetid", assetId}}; }
Value ad(const std::string& type, const std::string& assetId) { return Value{{"type", type}, {"assetid", assetId}}; }

class QvlApiWorkerCommandsTest : public EngineTest {
protected:
    /// Advances the manual clock in small steps until `condition` holds (replay ticks and
    /// retry timers run on the worker thread's clock).
    bool advanceUntil(ManualClock& clock, const std::function<bool()>& condition, double step = 1.0, int steps = 60) {
        for (int i = 0; i < steps; ++i) {
            if (condition()) return true;
            clock.advance(step);
            waitUntil(condition, 0.05);
        }
        // On a busy machine the work the last steps started may still be on its way.
        return waitUntil(condition, 20.0);
    }
};

TEST_F(QvlApiWorkerCommandsTest, CommandsReachEveryProcessorInOrder) {
    auto engine = readyEngine();
    ASSERT_TRUE(engine);
    engine->sessionStart(Value{{"channelname", "c1"}});
    engine->loadMetadata(content("A"));
    engine->playheadPosition(7);
    engine->sendID3("www.kestro.test/X100zdCIGeIlgZnkYj6UvQ==/abc");
    engine->updateOTT(Value{{"ottstatus", "1"}, {"otttype", "casting"}});
    engine->sessionStopForType(3);
    engine->sessionEnd();
    drain(engine);
    const std::vector<std::string> expected = {"start", "metadata", "playhead", "id3", "stop", "end"};
    for (int pid : {0, 1}) {
        EXPECT_EQ(calls_->namesOf(pid), expected) << pid;
        const auto calls = calls_->callsOf(pid);
        ASSERT_EQ(calls.size(), expected.size());
        EXPECT_EQ(calls[1].argument, content("A"));
        EXPECT_EQ(calls[2].argument, Value(7));
        EXPECT_EQ(calls[4].argument, Value(3));
        EXPECT_EQ(calls[5].argument, Value(false));   // the host's end
        for (size_t i = 1; i < calls.size(); ++i) EXPECT_GE(calls[i].arrivalTime, calls[i - 1].arrivalTime);
    }
    EXPECT_TRUE(engine->noPlayAfterEnd());
    EXPECT_EQ(engine->contentStatus(), 2u);
    EXPECT_GE(transfer()->uploads.load(), 2);   // after the stop and after the end
}

// A stop asks for one upload pass, and only once the processors have taken it and what came
// before it: they store the pings that close the stretch before they hand back. An end waits
// for the processors itself.
TEST_F(QvlApiWorkerCommandsTest, AStopAsksForOnePassOnceTheProcessorsHaveTakenIt) {
    struct Case {
        const char* name;
        std::function<void(QvlApiWorker&)> close;
        bool waitsForProcessors;
    };
    const std::vector<Case> cases = {
        {"host stop", [](QvlApiWorker& e) { e.sessionStopForType(3); }, false},
        {"new play", [](QvlApiWorker& e) { e.sessionStart(Value::object()); }, false},
        {"ad after content", [](QvlApiWorker& e) { e.loadMetadata(ad("preroll", "P")); }, false},
        {"asset id change", [](QvlApiWorker& e) { e.loadMetadata(content("B")); }, false},
        {"end", [](QvlApiWorker& e) { e.sessionEnd(); }, true},
    };
    auto engine = readyEngine();
    ASSERT_TRUE(engine);
    const auto busyQueue = engine->processors().at(0)->dataProcessQueue();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine->sessionStart(Value::object());
        engine->loadMetadata(content("A"));
        engine->playheadPosition(1);
        drain(engine);
        const int before = transfer()->uploads.load();
        std::promise<void> gate;
        if (!c.waitsForProcessors) {
            // The first processor is busy: the next position and the closing call wait for it.
            busyQueue->async([opened = gate.get_future().share()] { opened.wait(); });
        }
        engine->playheadPosition(2);
        c.close(*engine);
        engine->dataTransferQueue()->sync([] {});
        if (!c.waitsForProcessors) {
            EXPECT_EQ(transfer()->uploads.load(), before);
            gate.set_value();
        }
        drain(engine);
        EXPECT_EQ(transfer()->uploads.load(), before + 1);
    }
}

TEST_F(QvlApiWorkerCommandsTest, InputChecks) {
    auto engine = readyEngine();
    ASSERT_TRUE(engine);
    engine->playheadPosition(-1);
    EXPECT_TRUE(logger_->contains("A negative playhead position was sent and will be ignored", 2));
    engine->playheadPosition(5);   // no play yet
    engine->loadMetadata(Value{{"type", "Weird"}, {"assetid", "A"}});
    engine->loadMetadata(Value("not a dictionary"));
    engine->updateOTT(Value());
    drain(engine);
    EXPECT_TRUE(logger_->contains("playheadPosition ignored: startInfo is empty (app needs invoke play method)", 2));
    EXPECT_TRUE(logger_->contains("Parameter type has incorrect value. Using default type content", 2));
    const auto calls = calls_->callsOf(0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, "metadata");
    EXPECT_EQ(calls[0].argument, content("A"));

    // Metadata types are lower-cased; static metadata in the background is ignored.
    calls_->clear();
    engine->loadMetadata(Value{{"type", "Static"}, {"assetid", "S"}});
    Application::setState(ApplicationState::Background);
    engine->loadMetadata(Value{{"type", "static"}, {"assetid", "T"}});
    Application::setState(ApplicationState::Active);
    drain(engine);
    EXPECT_TRUE(logger_->contains("Ignoring static metadata in background state", 2));
    const auto staticCalls = calls_->callsOf(0);
    ASSERT_EQ(staticCalls.size(), 1u);
    EXPECT_EQ(staticCalls[0].argument.value("type", ""), "static");
}

TEST_F(QvlApiWorkerCommandsTest, AutomaticStopsOnMetadata) {
    struct Case {
        const char* name;
        Value previous;
        Value next;
        std::optional<uint32_t> stop;
        std::string typeReaching;
    };
    const std::vector<Case> cases = {
        {"content to ad (capitals)", content("A"), ad("Preroll", "P"), 1u, "preroll"},
        {"ad to content", ad("midroll", "P"), content("A"), 1u, "content"},
        {"ad to ad", ad("preroll", "P"), ad("postroll", "Q"), 1u, "postroll"},
        {"asset id change", content("A"), content("B"), 2u, "content"},
        {"same asset id", content("A"), content("A"), std::nullopt, "content"},
        {"one asset id empty", content("A"), Value{{"type", "content"}}, std::nullopt, "content"},
        {"static after content", content("A"), Value{{"type", "static"}, {"assetid", "S"}}, std::nullopt, "static"},
    };
    auto engine = readyEngine();
    ASSERT_TRUE(engine);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine->sessionEnd();
        engine->sessionStart(Value::object());   // after the end: no automatic stop
        engine->loadMetadata(c.previous);
        drain(engine);
        calls_->clear();
        engine->loadMetadata(c.next);
        drain(engine);
        const auto calls = calls_->callsOf(0);
        if (c.stop) {
            ASSERT_EQ(calls.size(), 2u);
            EXPECT_EQ(calls[0].name, "stop");
            EXPECT_EQ(calls[0].argument, Value(*c.stop));
            EXPECT_EQ(calls[1].name, "metadata");
            EXPECT_EQ(calls[1].argument.value("type", ""), c.typeReaching);
        } else {
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].name, "metadata");
            EXPECT_EQ(calls[0].argument.value("type", ""), c.typeReaching);
        }
    }

    // A play after a stop makes no automatic stop; a play while metadata is known and no stop
    // came makes stop type 0 first.
    engine->loadMetadata(content("C"));
    engine->sessionStopForType(3);
    drain(engine);
    calls_->clear();
    engine->sessionStart(Value::object());
    drain(engine);
    EXPECT_EQ(calls_->namesOf(0), std::vector<std::string>{"start"});
    engine->loadMetadata(content("C"));
    drain(engine);
    calls_->clear();
    engine->sessionStart(Value::object());
    drain(engine);
    ASSERT_EQ(calls_->namesOf(0), (std::vector<std::string>{"stop", "start"}));
    EXPECT_EQ(calls_->callsOf(0)[0].argument, Value(0));
}

TEST_F(QvlApiWorkerCommandsTest, PauseTimeoutEndsAndRestoresTheSession) {
    ManualClockScope clock;
    auto engine = readyEngine();
    ASSERT_TRUE(engine);
    struct Case {
        const char* name;
        std::optional<std::string> timeout;   // "zub_pausetimeout"; nullopt: absent
        double pause;
        bool ended;
    };
    const std::vector<Case> cases = {
        {"absent, just below", std::nullopt, 1799, false},
        {"absent, reached", std::nullopt, 1800, true},
        {"empty text", std::string(""), 1799, false},
        {"empty text, reached", std::string(""), 1800, true},
        {"unreadable", std::string("abc"), 1799, false},
        {"unreadable, reached", std::string("abc"), 1800, true},
        {"configured 60", std::string("60"), 60, true},
        {"configured 60, below", std::string("60"), 59, false},
        {"zero", std::string("0"), 1799, false},
        {"zero, reached", std::string("0"), 1800, true},
        {"negative", std::string("-5"), 1800, true},
        {"negative, below", std::string("-5"), 1799, false},
    };
    int asset = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.timeout) {
            engine->globals()->setObjectForKey(Value(*c.timeout), std::string("zub_pausetimeout"));
        }
        engine->sessionEnd();
        const Value play = {{"channelname", "c" + std::to_string(asset)}};
        const Value metadata = content("A" + std::to_string(asset++));
        engine->sessionStart(play);
        engine->loadMetadata(metadata);
        engine->playheadPosition(10);
        drain(engine);
        const double pausedAt = clock.clock().nowSeconds();
        EXPECT_EQ(text::doubleValue(global(engine, "zub_pausetimestamp")), pausedAt);
        EXPECT_EQ(global(engine, "zub_pausetimestamp"), text::format("%f", pausedAt));   // six decimals, as always
        calls_->clear();
        clock.clock().advance(c.pause);
        engine->playheadPosition(11);
        drain(engine);
        const auto calls = calls_->callsOf(0);
        if (c.ended) {
            ASSERT_EQ(calls_->namesOf(0), (std::vector<std::string>{"end", "start", "metadata", "playhead"}));
            EXPECT_EQ(calls[0].argument, Value(true));   // ended by the engine
            EXPECT_EQ(calls[1].argument, play);
            EXPECT_EQ(calls[2].argument, metadata);
            EXPECT_EQ(calls[3].argument, Value(11));
            EXPECT_TRUE(logger_->contains("Session is ended by timeout", 5));
            EXPECT_FALSE(engine->restoreSession());
            EXPECT_FALSE(engine->noPlayAfterEnd());
        } else {
            EXPECT_EQ(calls_->namesOf(0), std::vector<std::string>{"playhead"});
        }
        logger_->clear();
    }
}

TEST_F(QvlApiWorkerCommandsTest, RestoreHandsContentOnBeforeTheAdAndKeepsTheAd) {
    auto engine = readyEngine();
    ASSERT_TRUE(engine);
    const Value play = {{"channelname", "c1"}};
    engine->sessionStart(play);
    engine->loadMetadata(content("A"));
    engine->loadMetadata(ad("preroll", "P1"));
    drain(engine);
    engine->setRestoreSession(true);
    calls_->clear();
    engine->loadMetadata(ad("preroll", "P2"));
    drain(engine);
    ASSERT_EQ(calls_->namesOf(0), (std::vector<std::string>{"stop", "start", "metadata", "metadata"}));
    const auto calls = calls_->callsOf(0);
    EXPECT_EQ(calls[1].argument, play);
    EXPECT_EQ(calls[2].argument, content("A"));
    EXPECT_EQ(calls[3].argument, ad("preroll", "P2"));
    EXPECT_FALSE(engine->restoreSession());
    ASSERT_TRUE(engine->adMetadataInfo());
    EXPECT_EQ(*engine->adMetadataInfo(), ad("preroll", "P2"));
    ASSERT_TRUE(engine->metadataInfo());
    EXPECT_EQ(*engine->metadataInfo(), content("A"));
}

TEST_F(QvlApiWorkerCommandsTest, SameContentAfterTheHostsEndIsIgnored) {
    auto engine = readyEngine();
    ASSERT_TRUE(engine);
    engine->sessionStart(Value::object());
    engine->loadMetadata(content("A"));
    engine->sessionEnd();
    drain(engine);
    calls_->clear();
    engine->loadMetadata(content("A"));
    engine->playheadPosition(3);
    drain(engine);
    EXPECT_TRUE(calls_->namesOf(0).empty());
    // Different content (an asset id change after the ignored one) clears the play: positions
    // wait for the next play.
    engine->loadMetadata(content("B"));
    engine->playheadPosition(4);
    drain(engine);
    EXPECT_EQ(calls_->namesOf(0), (std::vector<std::string>{"stop", "metadata"}));
    EXPECT_FALSE(engine->startInfo());
}

TEST_F(QvlApiWorkerCommandsTest, CommandsBeforeTheConfigurationAreReplayedInOrderWithTheirTimes) {
    quorvel::testing::CountingVfs::install();
    ManualClockScope clock;
    server_.setResponse(confPath(), ServerResponse::withStatus(404));
    auto engine = createEngine(appInfo());
    ASSERT_TRUE(engine);
    // The first attempt failed and a short retry waits on the worker thread's clock.
    ASSERT_TRUE(waitUntil([&] {
        auto timer = engine->config()->configRetryTimer();
        return timer && timer->isValid();
    }));
    ASSERT_FALSE(engine->isReadyToProcess());

    std::vector<double> times;
    const Value play = {{"channelname", "c1"}};
    times.push_back(clock.clock().nowSeconds());
    engine->sessionStart(play);
    clock.clock().advance(1);
    times.push_back(clock.clock().nowSeconds());
    engine->loadMetadata(content("A"));
    clock.clock().advance(1);
    times.push_back(clock.clock().nowSeconds());
    engine->playheadPosition(3);
    times.push_back(clock.clock().nowSeconds());
    engine->sessionStopForType(3);
    uint32_t recorded = 0;
    engine->dataCacheQueue()->sync([&] { recorded = engine->meterDatabase()->getRowCountOfTable(QvlCache::kTableSession); });
    EXPECT_EQ(recorded, 4u);
    EXPECT_TRUE(calls_->namesOf(0).empty());

    serveConfig(engineConfigDocument());
    ASSERT_TRUE(advanceUntil(clock.clock(), [&] { return calls_->namesOf(0).size() >= 4; }));
    drain(engine);
    const std::vector<std::string> expected = {"start", "metadata", "playhead", "stop"};
    for (int pid : {0, 1}) {
        ASSERT_EQ(calls_->namesOf(pid), expected) << pid;
        const auto calls = calls_->callsOf(pid);
        for (size_t i = 0; i < calls.size(); ++i) EXPECT_DOUBLE_EQ(calls[i].arrivalTime, times[i]) << i;
        EXPECT_EQ(calls[0].argument, play);
        EXPECT_EQ(calls[1].argument, content("A"));
        EXPECT_EQ(calls[2].argument, Value(3));
        EXPECT_EQ(calls[3].argument, Value(3));
    }
    EXPECT_TRUE(waitUntil([&] { return engine->canProcessCommand(); }));
    // Once the table is empty, commands run at once again, and the engine knows the table
    // is empty without opening the ping store for each of them.
    // The configuration's own follow-up work (which may open files of its own) is done first.
    settle(engine);
    calls_->clear();
    const uint64_t opensBefore = quorvel::testing::CountingVfs::databaseOpens();
    for (int position = 9; position < 19; ++position) engine->playheadPosition(position);
    drain(engine);
    EXPECT_EQ(calls_->namesOf(0), std::vector<std::string>(10, "playhead"));
    EXPECT_EQ(quorvel::testing::CountingVfs::databaseOpens(), opensBefore);
}

TEST_F(QvlApiWorkerCommandsTest, ACommandRecordedAfterTheReplayEndedStartsItAgain) {
    // A command found the engine not ready, and the configuration came while it was being
    // written: the replay that the configuration started may have found the table empty and
    // ended just before the row arrived. Seen from the engine: ready, no replay running, a
    // row recorded. An OTT status (like a stop or an end) starts no replay of its own; the
    // row must not wait for the host's next call of another kind.
    ManualClockScope clock;
    auto engine = readyEngine();
    ASSERT_TRUE(engine);
    auto database = engine->meterDatabase();
    auto recorder = engine->sessionRecorder();
    ASSERT_TRUE(database && recorder);
    // The configuration's replay finds the table empty at its first tick and ends.
    ASSERT_TRUE(advanceUntil(clock.clock(), [&] { return !recorder->processingInprogress(); }));
    engine->dataCacheQueue()->sync([&] {
        database->insertRecord(std::string("{\"ottstatus\":\"1\"}"), 9, QvlCache::kTableSession,
                               clock.clock().nowSeconds(), 9, std::string("GET"), std::string());
    });
    ASSERT_FALSE(engine->canProcessCommand());

    engine->updateOTT(Value{{"ottstatus", "0"}});
    ASSERT_TRUE(advanceUntil(clock.clock(), [&] { return engine->canProcessCommand(); }));
    uint32_t left = 1;
    engine->dataCacheQueue()->sync([&] { left = database->getRowCountOfTable(QvlCache::kTableSession); });
    EXPECT_EQ(left, 0u);
    drain(engine);
    std::vector<Value> replayed;
    for (const auto& call : calls_->callsOf(0, false))
        if (call.name == "ott") replayed.push_back(call.argument);
    EXPECT_EQ(replayed, (std::vector<Value>{Value{{"ottstatus", "1"}}, Value{{"ottstatus", "0"}}}));
}

TEST_F(QvlApiWorkerCommandsTest, CommandsStillRecordedAtShutdownReachTheProcessorsBeforeIt) {
    // The next engine empties the session table when it starts: commands that wait for their
    // replay tick when the engine shuts down must be measured now, or never.
    ManualClockScope clock;
    server_.setResponse(confPath(), ServerResponse::withStatus(404));
    auto engine = createEngine(appInfo());
    ASSERT_TRUE(engine);
    std::shared_ptr<Timer> retry;
    ASSERT_TRUE(waitUntil([&] {
        retry = engine->config()->configRetryTimer();
        return retry && retry->isValid();
    }));
    constexpr int kPositions = 100;
    engine->sessionStart(Value{{"channelname", "c1"}});
    engine->loadMetadata(content("A"));
    for (int position = 0; position < kPositions; ++position) engine->playheadPosition(position);
    serveConfig(engineConfigDocument());
    // Exactly to the retry, then to the first replay ticks (15 rows each); the clock then
    // stands still, so the shutdown comes while the replay has most of the rows still to go.
    clock.clock().advance(retry->interval());
    ASSERT_TRUE(waitUntil([&] { return engine->isReadyToProcess(); }, 20.0));
    ASSERT_TRUE(advanceUntil(clock.clock(), [&] { return calls_->namesOf(1).size() >= QvlSessionRecorder::kRowsPerTick; }));
    ASSERT_LT(calls_->namesOf(1).size(), 2u + kPositions);
    engine->sessionShutdown();
    std::vector<std::string> expected = {"start", "metadata"};
    expected.insert(expected.end(), kPositions, "playhead");
    expected.push_back("shutdown");
    for (int pid : {0, 1}) {
        ASSERT_TRUE(waitUntil([&] { return calls_->namesOf(pid).size() >= expected.size(); })) << pid;
        EXPECT_EQ(calls_->namesOf(pid), expected) << pid;
        const auto calls = calls_->callsOf(pid);
        for (int position = 0; position < kPositions && 2 + position < static_cast<int>(calls.size()); ++position)
            EXPECT_EQ(calls[2 + position].argument, Value(position)) << pid;
    }
}

TEST_F(QvlApiWorkerCommandsTest, MuteRecordedBeforeTheConfigurationReachesTheProcessorsAsMuted) {
    ManualClockScope clock;
    server_.setResponse(confPath(), ServerResponse::withStatus(404));
    QvlApplicationState::setOutputVolume(1.0f);
    auto engine = createEngine(appInfo());
    ASSERT_TRUE(engine);
    ASSERT_TRUE(waitUntil([&] {
        auto timer = engine->config()->configRetryTimer();
        return timer && timer->isValid();
    }));
    QvlApplicationState::setOutputVolume(0.0f);
    EXPECT_TRUE(engine->mute());
    engine->sessionStart(Value::object());   // starts the replay once ready
    serveConfig(engineConfigDocument());
    ASSERT_TRUE(advanceUntil(clock.clock(), [&] { return calls_->namesOf(0).size() >= 2; }));
    const auto calls = calls_->callsOf(0);
    ASSERT_EQ(calls_->namesOf(0), (std::vector<std::string>{"mute", "start"}));
    EXPECT_EQ(calls[0].argument, Value(true));

    calls_->clear();
    QvlApplicationState::setOutputVolume(0.5f);
    QvlApplicationState::setOutputVolume(0.7f);   // no change of the muted state
    // Handed out at once, or replayed at the next tick while the replay is still finishing.
    ASSERT_TRUE(advanceUntil(clock.clock(), [&] { return !calls_->namesOf(0).empty(); }));
    drain(engine);
    ASSERT_EQ(calls_->namesOf(0), std::vector<std::string>{"mute"});
    EXPECT_EQ(calls_->callsOf(0)[0].argument, Value(false));
}

TEST_F(QvlApiWorkerCommandsTest, AppDisableDropsCommandsAndClearsTheTables) {
    auto engine = readyEngine();
    ASSERT_TRUE(engine);
    auto database = engine->meterDatabase();
    engine->dataCacheQueue()->sync([&] {
        for (unsigned table : {QvlCache::kTableUpload, QvlCache::kTableSession, QvlCache::kTablePending}) {
            database->insertRecord(std::string("https://c.example.test/p"), 0, table, 1000, 0, std::string("GET"),
                                   std::string(""));
        }
    });
    engine->setAppDisableApi(true);
    EXPECT_TRUE(engine->appDisableApi());
    EXPECT_EQ(global(engine, "zub_appdisable"), "true");
    EXPECT_TRUE(logger_->contains("App Disabled by App.", 5));
    drain(engine);
    for (int pid : {0, 1}) {
        const auto calls = calls_->callsOf(pid, false);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].name, "appDisable");
        EXPECT_EQ(calls[0].argument, Value(true));
    }
    auto counts = [&] {
        std::vector<uint32_t> result;
        engine->dataCacheQueue()->sync([&] {
            for (unsigned table : {QvlCache::kTableUpload, QvlCache::kTableSession, QvlCache::kTablePending}) {
                result.push_back(database->getRowCountOfTable(table));
            }
        });
        return result;
    };
    EXPECT_EQ(counts(), (std::vector<uint32_t>{0, 0, 0}));

    // Dropped: plays, metadata, positions, ID3, OTT, mute and opt-out changes.
    calls_->clear();
    engine->sessionStart(Value::object());
    engine->loadMetadata(content("A"));
    engine->playheadPosition(3);
    engine->sendID3("www.kestro.test/X100zdCIGeIlgZnkYj6UvQ==/abc");
    engine->updateOTT(Value{{"ottstatus", "1"}});
    engine->handleUserOptOut();
    drain(engine);
    EXPECT_TRUE(calls_->calls().empty());
    EXPECT_EQ(counts(), (std::vector<uint32_t>{0, 0, 0}));

    // Stops and ends still pass (recorded while the configuration is switched off).
    engine->sessionStopForType(3);
    engine->sessionEnd();
    EXPECT_EQ(counts()[1], 2u);

    engine->setAppDisableApi(false);
    EXPECT_EQ(global(engine, "zub_appdisable"), "false");
    EXPECT_TRUE(waitUntil([&] { return engine->isReadyToProcess(); }));
}

TEST_F(QvlApiWorkerCommandsTest, OptOutChangesTheGlobal) {
    auto engine = readyEngine();
    ASSERT_TRUE(engine);
    engine->userOptOut(true);
    EXPECT_TRUE(engine->keychainStorage()->userOptOut());
    EXPECT_EQ(global(engine, "zub_useroptout"), "true");
    EXPECT_TRUE(logger_->contains("processUserOptout value: true", 5));
    engine->userOptOut(false);
    EXPECT_EQ(global(engine, "zub_useroptout"), "");
    drain(engine);
    EXPECT_TRUE(calls_->namesOf(0).empty());   // the processors read the variable
}

TEST_F(QvlApiWorkerCommandsTest, FilterParameters) {
    auto engine = readyEngine();
    ASSERT_TRUE(engine);
    struct Case {
        Value in;
        Value out;
    };
    const std::vector<Case> cases = {
        {{{"a", "1"}}, {{"a", "1"}}},
        {{{"latitude", "1"}, {"longitude", "2"}, {"a", "1"}}, {{"a", "1"}}},
        {{{"vcid", ""}, {"clientid", ""}, {"subbrand", ""}}, Value::object()},
        {{{"vcid", "v"}, {"clientid", "c"}, {"subbrand", "s"}}, {{"vcid", "v"}, {"clientid", "c"}, {"subbrand", "s"}}},
        {{{"admodel", "1"}}, {{"admodel", "1"}}},
        {{{"admodel", "3"}}, {{"admodel", "0"}}},
        {{{"admodel", ""}}, {{"admodel", "0"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(engine->filterParametersInDict(c.in), c.out) << c.in.dump();
}

} // namespace
