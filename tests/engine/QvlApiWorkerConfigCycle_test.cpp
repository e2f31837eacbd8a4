// The engine's configuration cycle: the device user agent, refresh timer, deferred refresh,
// foreground check, the opt-out page address, the device-id globals and the no-ping warning.
#include "QvlApiWorkerTestSupport.h"
#include "QueueGate.h"

#include "foundation/QvlDeviceIdAccess.h"
#include "foundation/QvlErrorCollection.h"
#include "foundation/QvlErrorReporter.h"
#include "platform/MainQueue.h"
#include "platform/ReachabilityMonitor.h"

#include <thread>

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// Two calls with the same asset id build equal values, so the restore checks can compare the
// replayed metadata argument with EXPECT_EQ.
Value content(const std::string& assetId) { return Value{{"type", "content"}, {"assetid", assetId}}; }

// Adds two helpers to the shared EngineTest set-up (engine creation, recorded processor calls,
// logger, config server) for the tests that drive timers with a manual clock.
class QvlApiWorkerConfigCycleTest : public EngineTest {
protected:
    /// Lets what a clock advance set off on the worker thread run.
    static void flushWorker(const std::shared_ptr<QvlApiWorker>& engine) {
        // Posting an empty task and waiting for it lets the work posted ahead of it run first;
        // when the engine has no worker thread left, nothing is posted and the call returns at
        // once.
        if (auto thread = engine->workerThread()) thread->postAndWait([] {});
    }
    // A missing timer and an invalidated one both read as not scheduled, so checks give the same
    // answer before a start and after a stop.
    static bool timerValid(const std::shared_ptr<Timer>& timer) { return timer && timer->isValid(); }
};

// The configuration arrives and the processors are built while the user agent is still held back;
// the user agent then joins them without a new fetch, and what the processors recorded meanwhile
// is kept.
TEST_F(QvlApiWorkerConfigCycleTest, AUserAgentAfterTheConfigurationKeepsItsProcessorsAndSessionAndStartsTheFirstPass) {
    // Measurement disabled at an earlier start; the web view answers only when the test says.
    ASSERT_TRUE(QvlKeychainStorage::create()->setAppDisable(true));
    QueueGate webView;
    // The hold is taken before the engine exists, so nothing the engine posts to the main queue
    // can run until webView.open() below.
    webView.hold(MainQueue::queue());
    auto engine = createEngine(appInfo());
    ASSERT_TRUE(engine);
    // The host enables measurement before the user agent is known: the configuration comes first.
    engine->setAppDisableApi(false);
    // Enabling measurement lets the configuration be applied and commands be processed even though
    // the user agent is not handled yet; 30 s leaves room for a slow machine.
    ASSERT_TRUE(waitUntil([&] { return engine->canProcessCommand(); }, 30.0));
    settle(engine);
    EXPECT_FALSE(engine->userAgentHandled());
    EXPECT_EQ(transfer()->uploads.load(), 0);   // no pass before the user agent
    const auto processors = engine->processors();
    ASSERT_EQ(processors.size(), 2u);
    // Clearing here makes namesOf(0) below list only the commands of this session.
    calls_->clear();
    const Value play = {{"channelname", "c1"}};
    engine->sessionStart(play);
    engine->loadMetadata(content("A"));
    engine->playheadPosition(1);
    drain(engine);

    // Opening the gate lets the held main-queue work run, which is what makes userAgentHandled()
    // turn true.
    webView.open();
    ASSERT_TRUE(waitUntil([&] { return engine->userAgentHandled(); }, 30.0));
    settle(engine);
    EXPECT_EQ(global(engine, "zub_useragent"), kEngineUserAgent);
    // Nothing is fetched again: the processors, and the content they measure, stay.
    EXPECT_EQ(configRequests(), 1u);
    EXPECT_TRUE(engine->canProcessCommand());
    EXPECT_EQ(engine->processors(), processors);
    // The factory still reports two processors made, the same pair as before, so none were
    // rebuilt.
    EXPECT_EQ(factory()->made().size(), 2u);
    EXPECT_TRUE(logger_->contains("Device user agent arrived with the configuration ready: it is kept", 5));
    // The engine's first upload pass starts now that both are there (queued as the handling ends).
    EXPECT_TRUE(waitUntil([&] { return transfer()->uploads.load() == 1; }, 30.0));
    engine->playheadPosition(2);
    drain(engine);
    // The first three names are the commands sent before the user agent arrived; processor 0 still
    // holds them, and the fourth is the playhead sent afterwards.
    EXPECT_EQ(calls_->namesOf(0), (std::vector<std::string>{"start", "metadata", "playhead", "playhead"}));
    // The session was never ended, so nothing has to be replayed.
    EXPECT_FALSE(engine->restoreSession());
}

// Here the order is reversed: the user agent is handled first and the configuration is held back,
// so the first upload pass has to wait for it.
TEST_F(QvlApiWorkerConfigCycleTest, TheFirstUploadPassWaitsForAConfigurationThatComesAfterTheUserAgent) {
    QueueGate webView;
    webView.hold(MainQueue::queue());
    auto engine = createEngine(appInfo());
    ASSERT_TRUE(engine);
    // The configuration is read on its own queue after the user agent: held there a while.
    QueueGate configuration;
    // Holding the config queue keeps the configuration from being read until configuration.open().
    configuration.hold(engine->dataConfigQueue());
    webView.open();
    ASSERT_TRUE(waitUntil([&] { return engine->userAgentHandled(); }, 30.0));
    // An empty sync on the upload queue waits for anything already queued there, so the zero count
    // is not read before a pass could have run.
    engine->dataTransferQueue()->sync([] {});
    EXPECT_EQ(transfer()->uploads.load(), 0);   // no configuration yet: no pass

    configuration.open();
    ASSERT_TRUE(waitUntil([&] { return engine->canProcessCommand(); }, 30.0));
    EXPECT_TRUE(waitUntil([&] { return transfer()->uploads.load() == 1; }, 30.0));
    settle(engine);
    // After settle the count is still 1, so the pass started only once, not once for the user
    // agent and again for the configuration.
    EXPECT_EQ(transfer()->uploads.load(), 1);   // once
    EXPECT_EQ(configRequests(), 1u);
}

TEST_F(QvlApiWorkerConfigCycleTest, RefreshTimerEndsTheSessionAndFetchesAgain) {
    ManualClockScope clock;
    // The served configuration sets the refresh interval to 50 s, which the timer check below
    // reads back as 50.0.
    serveConfig(engineConfigDocument(2, {{"zub_configrefreshinterval", "50"}}));
    auto engine = readyEngine();
    ASSERT_TRUE(engine);
    ASSERT_TRUE(waitUntil([&] { return timerValid(engine->configRefreshTimer()); }));
    EXPECT_EQ(engine->configRefreshTimer()->interval(), 50.0);
    EXPECT_EQ(configRequests(), 1u);

    // Worked example: after 49 s the timer has not fired and only one request exists; one more
    // second reaches 50 s, the timer fires and the second request arrives.
    clock.clock().advance(49);
    flushWorker(engine);
    EXPECT_EQ(configRequests(), 1u);
    clock.clock().advance(1);
    ASSERT_TRUE(server_.waitForRequestsToPath(confPath(), 2));
    EXPECT_TRUE(logger_->contains("Perform config refresh", 5));
    // Nothing was playing: the processors closed the session, to be restored later.
    ASSERT_TRUE(waitUntil([&] { return !calls_->namesOf(0).empty(); }));
    EXPECT_EQ(calls_->namesOf(0), std::vector<std::string>{"end"});
    // The end call carries true, the same argument the engine passes when it ends a session itself
    // in the deferred-refresh test.
    EXPECT_EQ(calls_->callsOf(0)[0].argument, Value(true));
    // Status 2 is the value a newly created engine reports, so the refresh leaves the engine with
    // no content.
    EXPECT_EQ(engine->contentStatus(), 2u);
    EXPECT_TRUE(waitUntil([&] { return engine->canProcessCommand(); }));
    // A new refresh is scheduled after every attempt.
    EXPECT_TRUE(waitUntil([&] { return timerValid(engine->configRefreshTimer()); }));
}

// Checks the start rules of the refresh timer: an interval of 0 schedules nothing, and a second
// start while a timer runs keeps that timer. It also checks that restarting the retry timer
// replaces it.
TEST_F(QvlApiWorkerConfigCycleTest, RefreshIntervalZeroSchedulesNoTimer) {
    auto engine = readyEngine();
    ASSERT_TRUE(engine);
    flushWorker(engine);
    // The ready engine already has a refresh timer; stopping it first matters because a second
    // start would otherwise keep the old timer and the zero-interval check would prove nothing.
    engine->stopConfigRefreshTimer();
    EXPECT_FALSE(engine->configRefreshTimer());
    engine->config()->setConfigRefreshInterval(0);
    engine->startConfigRefreshTimer();
    EXPECT_FALSE(engine->configRefreshTimer());
    engine->config()->setConfigRefreshInterval(30);
    engine->startConfigRefreshTimer();
    auto first = engine->configRefreshTimer();
    ASSERT_TRUE(timerValid(first));
    engine->startConfigRefreshTimer();   // one timer at a time
    EXPECT_EQ(engine->configRefreshTimer(), first);
    // Stopping from another thread is safe.
    std::thread([&] { engine->stopConfigRefreshTimer(); }).join();
    // first still holds the stopped timer object, so its validity can be read after the stop from
    // the other thread.
    EXPECT_FALSE(first->isValid());

    engine->startConfigRetryTimer();
    auto retry = engine->configRetryTimer();
    ASSERT_TRUE(timerValid(retry));
    EXPECT_EQ(retry->interval(), 21600.0);
    // A restart invalidates the retry timer started above and leaves a new valid one; the check
    // waits for the worker thread first.
    engine->restartConfigRetryTimer();
    flushWorker(engine);
    EXPECT_FALSE(retry->isValid());
    EXPECT_TRUE(timerValid(engine->configRetryTimer()));
}

TEST_F(QvlApiWorkerConfigCycleTest, RefreshWhileContentPlaysWaitsForTheNextStop) {
    ManualClockScope clock;
    serveConfig(engineConfigDocument(2, {{"zub_configrefreshinterval", "100"}}));
    auto engine = readyEngine();
    ASSERT_TRUE(engine);
    ASSERT_TRUE(waitUntil([&] { return timerValid(engine->configRefreshTimer()); }));
    const Value play = {{"channelname", "c1"}};
    engine->sessionStart(play);
    engine->loadMetadata(content("A"));
    engine->playheadPosition(1);
    drain(engine);
    // Status 0 is what the engine reports after the start, metadata and playhead commands above.
    ASSERT_EQ(engine->contentStatus(), 0u);

    // Advancing by the full 100 s interval fires the timer, but with content playing the refresh
    // is only marked as needed.
    clock.clock().advance(100);
    ASSERT_TRUE(waitUntil([&] { return engine->deferredConfigRefreshNeeded(); }));
    EXPECT_TRUE(logger_->contains("Config refresh could not be performed as content is playing", 5));
    flushWorker(engine);
    EXPECT_EQ(configRequests(), 1u);   // no fetch while content plays

    calls_->clear();
    // A stop of type 3 is what lets the deferred refresh run: the second request follows, and the
    // flag is cleared.
    engine->sessionStopForType(3);
    ASSERT_TRUE(server_.waitForRequestsToPath(confPath(), 2));
    EXPECT_FALSE(engine->deferredConfigRefreshNeeded());
    drain(engine);
    // The processors see the host's stop and then an end that the engine adds before fetching, so
    // the session can be rebuilt later.
    EXPECT_EQ(calls_->namesOf(0), (std::vector<std::string>{"stop", "end"}));
    EXPECT_EQ(calls_->callsOf(0)[1].argument, Value(true));   // ended by the engine
    // restoreSession marks that the next command must first replay the ended session.
    EXPECT_TRUE(engine->restoreSession());

    // The next command restores the session before it.
    ASSERT_TRUE(waitUntil([&] { return engine->canProcessCommand(); }));
    calls_->clear();
    engine->playheadPosition(2);
    drain(engine);
    // The replay sends start and metadata with their original arguments ahead of the new playhead;
    // afterwards restoreSession is cleared again.
    ASSERT_EQ(calls_->namesOf(0), (std::vector<std::string>{"start", "metadata", "playhead"}));
    EXPECT_EQ(calls_->callsOf(0)[0].argument, play);
    EXPECT_EQ(calls_->callsOf(0)[1].argument, content("A"));
    EXPECT_FALSE(engine->restoreSession());
}

// If the host ends the session itself while a refresh is deferred, the refresh runs after that
// end, but the session is not marked for replay.
TEST_F(QvlApiWorkerConfigCycleTest, HostsEndBeforeADeferredRefreshIsNeverRestored) {
    auto engine = readyEngine();
    ASSERT_TRUE(engine);
    engine->sessionStart(Value{{"channelname", "c1"}});
    engine->loadMetadata(content("A"));
    engine->playheadPosition(1);
    drain(engine);
    // Called while content plays, performConfigRefresh only sets the deferred flag instead of
    // fetching.
    engine->performConfigRefresh();
    ASSERT_TRUE(engine->deferredConfigRefreshNeeded());

    engine->sessionEnd();
    EXPECT_TRUE(logger_->contains("Deferred config refresh is needed. Refresh config after end.", 5));
    EXPECT_FALSE(engine->restoreSession());
    // noPlayAfterEnd is set by the host's end, while restoreSession stays false, so no later
    // command brings the old start or metadata back.
    EXPECT_TRUE(engine->noPlayAfterEnd());
    ASSERT_TRUE(server_.waitForRequestsToPath(confPath(), 2));
    ASSERT_TRUE(waitUntil([&] { return engine->canProcessCommand(); }));
    drain(engine);
    calls_->clear();
    // An ID3 tag starts content again but brings back nothing of the ended session.
    engine->sendID3("www.kestro.test/X100zdCIGeIlgZnkYj6UvQ==/abc");
    drain(engine);
    // Only the id3 call reaches processor 0: no start or metadata from the ended session comes
    // before it.
    EXPECT_EQ(calls_->namesOf(0), std::vector<std::string>{"id3"});
    calls_->clear();
    engine->loadMetadata(content("B"));
    engine->playheadPosition(5);
    drain(engine);
    // The two commands leave a single metadata call carrying the new content B, with nothing
    // replayed from the ended session.
    EXPECT_EQ(calls_->namesOf(0), std::vector<std::string>{"metadata"});
    EXPECT_EQ(calls_->callsOf(0)[0].argument, content("B"));
}

TEST_F(QvlApiWorkerConfigCycleTest, ForegroundRefreshesOnlyWithoutAUsableConfiguration) {
    auto engine = readyEngine();
    ASSERT_TRUE(engine);
    struct Case {
        uint32_t status;
        bool refreshes;
    };
    // Statuses 2 and 1 count as a usable configuration and leave the foreground without a fetch;
    // 0, 3 and 4 each bring one more request. Each status is set directly on the config before the
    // foreground call.
    const std::vector<Case> cases = {{2, false}, {1, false}, {0, true}, {3, true}, {4, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // A refetch from the previous case may still be running, so each case waits until commands
        // can be processed again.
        ASSERT_TRUE(waitUntil([&] { return engine->canProcessCommand(); }));
        drain(engine);
        const size_t before = configRequests();
        engine->config()->setConfigStatus(c.status);
        engine->sessionForeground();
        if (c.refreshes) {
            EXPECT_TRUE(server_.waitForRequestsToPath(confPath(), before + 1));
        } else {
            // An empty sync on the config queue lets a fetch that the foreground had queued there
            // run before the request count is compared.
            engine->dataConfigQueue()->sync([] {});
            EXPECT_EQ(configRequests(), before);
        }
    }
}

TEST_F(QvlApiWorkerConfigCycleTest, OptOutAddressRandomParameter) {
    ManualClockScope clock;
    auto engine = createEngine(appInfo());
    ASSERT_TRUE(engine);
    const std::string rnd = "1700000000000";
    // The fallback address is built from kPrivacyHost. It is used when the template is empty or
    // cannot be completed.
    const std::string fallback = std::string("https://") + QvlApiWorker::kPrivacyHost + "/priv/mobile/us/en/optout.html";
    struct Case {
        std::string templ;
        std::string expected;
        bool incomplete;
    };
    // The cases show that rnd is appended with "?" when there is no query and with "&" after one.
    // It is left out when the template already has an rnd parameter. |!zub_random!| is filled with
    // the same value and rnd is still added. |!zub_prefprotocol!| becomes https. An unknown
    // placeholder makes the whole address fall back and files one incomplete report.
    const std::vector<Case> cases = {
        {"", fallback + "?rnd=" + rnd, false},
        {"https://o.example.test/opt", "https://o.example.test/opt?rnd=" + rnd, false},
        {"https://o.example.test/opt?a=1", "https://o.example.test/opt?a=1&rnd=" + rnd, false},
        {"https://o.example.test/opt?rnd=5", "https://o.example.test/opt?rnd=5", false},
        {"https://o.example.test/opt?a=1&rnd=5", "https://o.example.test/opt?a=1&rnd=5", false},
        {"https://o.example.test/opt?x=|!zub_random!|", "https://o.example.test/opt?x=" + rnd + "&rnd=" + rnd, false},
        {"|!zub_prefprotocol!|://o.example.test/opt", "https://o.example.test/opt?rnd=" + rnd, false},
        {"https://o.example.test/opt?l=|!zub_nothinghere!|", fallback + "?rnd=" + rnd, true},
    };
    auto reporter = engine->errorReporter();
    auto incompleteReports = [&] {
        long count = 0;
        // The count is read inside a task on the reporter's own queue, so it comes after the
        // reports queued there before it.
        reporter->errorReporterQueue()->sync([&] { count = reporter->errorCollection()->countForCode(7); });
        return count;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.templ);
        const long before = incompleteReports();
        engine->keychainStorage()->setUserOptOutURL(c.templ);
        EXPECT_EQ(engine->optOutURLString(), c.expected);
        // Reports add up across cases, so each case checks the rise in the count rather than the
        // total.
        EXPECT_EQ(incompleteReports() - before, c.incomplete ? 1 : 0);
        // The logged format is the template as given, even in the incomplete case; only an empty
        // template logs the fallback.
        EXPECT_TRUE(logger_->contains("Worker:Opt Out URL Format: " + (c.templ.empty() ? fallback : c.templ), 5));
    }
}

TEST_F(QvlApiWorkerConfigCycleTest, NoPingWarning) {
    ManualClockScope clock;
    auto engine = createEngine(appInfo());
    ASSERT_TRUE(engine);
    const std::string warning =
        "No pings have been detected for past 7 minutes. Please check that your implementation is proper.";

    // Before play has started, not even a gap of 1000 s produces the warning.
    engine->pingStoredForUpload(0);   // no play yet: nothing measured
    clock.clock().advance(1000);
    engine->pingStoredForUpload(0);
    EXPECT_EQ(logger_->count(warning), 0u);

    // Play starts at the current manual time, 1000 s in, and the gaps below are measured from
    // here.
    engine->processStartWithArrivalTime(Value::object(), clock.clock().nowSeconds());
    struct Case {
        double gap;
        uint32_t type;
        bool warns;
    };
    // Worked example: 421 s after the start is past the 420 s (7 minute) limit and warns. A
    // further 420 s is exactly the limit and does not, so only a gap strictly greater than 420 s
    // warns.
    const std::vector<Case> cases = {
        {421, 0, true}, {420, 0, false}, {500, 4, false}, {500, 5, false}, {500, 8, false}, {1, 7, true},
    };
    // Types 4, 5 and 8 do not move the time of the last ping: the last case measures from the
    // ping of the second case (1501 s).
    size_t expected = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.gap) + "/" + std::to_string(c.type));
        clock.clock().advance(c.gap);
        engine->pingStoredForUpload(c.type);
        if (c.warns) ++expected;
        // expected counts the warnings so far, because the logger's count keeps every earlier
        // line.
        EXPECT_EQ(logger_->count(warning, 2), expected);
    }

    // Only with logging on.
    logger_->setLogLevel(1);
    clock.clock().advance(1000);
    engine->pingStoredForUpload(0);
    // At log level 1 another 1000 s gap adds no warning line, so the count stays where the cases
    // left it.
    EXPECT_EQ(logger_->count(warning, 2), expected);
}

TEST_F(QvlApiWorkerConfigCycleTest, DeviceIdGlobalsAndTheSessionTracker) {
    auto engine = readyEngine();   // the configuration request has refreshed the ids once
    ASSERT_TRUE(engine);
    auto deviceIds = engine->deviceIdAccess();
    // The hashed id is what the configuration request already stored, and both zub_deviceid and
    // zub_quid are expected to equal it.
    const std::string hashed = deviceIds->deviceIdWithEncryption(true).value_or("");
    ASSERT_FALSE(hashed.empty());
    // Baselines are taken because readyEngine has already refreshed the ids and counted at least
    // one QUID change.
    const int quidChanges = tracker()->quidChanges.load();
    const int progress = tracker()->sessionProgress.load();
    EXPECT_GE(quidChanges, 1);

    engine->refreshDeviceIdAndFireUAIDPings(true);
    EXPECT_EQ(global(engine, "zub_deviceid"), hashed);
    EXPECT_EQ(global(engine, "zub_quid"), hashed);
    engine->refreshDeviceIdAndFireUAIDPings(true);   // unchanged: no QUID change
    engine->refreshDeviceIdAndFireUAIDPings(false);  // no pings at all
    EXPECT_EQ(tracker()->quidChanges.load(), quidChanges);
    // Three refreshes add exactly 2 to the session progress, one for each call with pings turned
    // on.
    EXPECT_EQ(tracker()->sessionProgress.load() - progress, 2);

    const int changesBefore = tracker()->quidChanges.load();
    engine->globals()->setObjectForKey(Value("true"), std::string("zub_useroptout"));
    engine->refreshDeviceIdAndFireUAIDPings(true);
    // With the opt-out set to "true", zub_quid is emptied while zub_deviceid keeps the hashed id,
    // and the emptied QUID counts as one change.
    EXPECT_EQ(global(engine, "zub_quid"), "");
    EXPECT_EQ(global(engine, "zub_deviceid"), hashed);
    EXPECT_EQ(tracker()->quidChanges.load() - changesBefore, 1);

    engine->globals()->setObjectForKey(Value("false"), std::string("zub_encryptdevid"));
    engine->globals()->setObjectForKey(Value(""), std::string("zub_useroptout"));
    engine->refreshDeviceIdAndFireUAIDPings(false);
    // With zub_encryptdevid set to "false", the deviceid global takes the unhashed form, as read
    // from deviceIdWithEncryption(false).
    EXPECT_EQ(global(engine, "zub_deviceid"), deviceIds->deviceIdWithEncryption(false).value_or(""));

    engine->newSessionStartedForProcessor(nullptr);
    // A null processor still counts as one new session on the tracker.
    EXPECT_EQ(tracker()->newSessions.load(), 1);
}

/// A tracker that, like the real one, takes its own lock and asks the engine again from
/// another thread while it holds it.
class ReenteringTracker : public QvlUAIDTracker {
public:
    // Holds its own lock while another thread calls back into the engine. If the engine called
    // this handler while holding its own lock, the other thread would block on that lock and
    // join() would never return.
    explicit ReenteringTracker(const std::shared_ptr<QvlWorkerContext>& worker) : QvlUAIDTracker(worker) {}
    void handleExistingSessionProgress() override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto engine = worker();
        if (!engine) return;
        // The inner call passes false, so it fires no pings itself and cannot re-enter this
        // handler.
        std::thread other([engine] { engine->refreshDeviceIdAndFireUAIDPings(false); });
        other.join();
        ++rounds;
    }
    // Counts how many handler calls ran to the end; the test needs at least one.
    std::atomic<int> rounds{0};

private:
    std::mutex mutex_;
};

TEST_F(QvlApiWorkerConfigCycleTest, DeviceIdRefreshNeverCallsTheTrackerUnderTheEnginesLock) {
    std::shared_ptr<ReenteringTracker> reentering;
    auto factories = QvlApiWorkerPartFactories{};
    // The factory keeps a pointer to the tracker it builds, so the test can read rounds after the
    // engine has made it.
    factories.uaidTracker = [&reentering](const std::shared_ptr<QvlWorkerContext>& worker) -> std::shared_ptr<QvlUAIDTracker> {
        reentering = std::make_shared<ReenteringTracker>(worker);
        return reentering;
    };
    // The factories apply to the engines created after this call, here the createEngine below.
    QvlApiWorker::setPartFactories(factories);
    auto engine = createEngine(appInfo());
    ASSERT_TRUE(engine);
    std::atomic<bool> finished{false};
    std::thread caller([&] {
        // The pings this refresh fires reach the overridden handler, as the rounds check confirms.
        // The call runs on its own thread so that a deadlock shows up as a timeout.
        engine->refreshDeviceIdAndFireUAIDPings(true);
        finished = true;
    });
    const bool done = waitUntil([&] { return finished.load(); }, 5.0);
    if (!done) caller.detach();   // a deadlock: report it instead of hanging
    else caller.join();
    ASSERT_TRUE(done);
    EXPECT_GE(reentering->rounds.load(), 1);
}

TEST_F(QvlApiWorkerConfigCycleTest, TheRealTrackerAndTheEngineTakeTheirLocksInOneOrder) {
    // The real tracker calls the engine under its own lock; the engine calls it only outside
    // its lock. Threads that drive both at once must never deadlock (and a ThreadSanitizer run
    // reports any lock-order inversion).
    auto factories = QvlApiWorkerPartFactories{};
    // Only the uploader is replaced by a counter; the tracker stays the library's own, which is
    // the point of this test.
    factories.dataTransfer = [](const std::shared_ptr<QvlWorkerContext>& worker) -> std::shared_ptr<QvlDataTransfer> {
        return std::make_shared<CountingTransfer>(worker);
    };
    QvlApiWorker::setPartFactories(factories);
    // The one-second identifier lifetime lets every 2 s advance in the second thread start a new
    // session ping.
    serveConfig(engineConfigDocument(1, {{"zub_uaidrefreshtime", "1"}}));
    ManualClockScope clock;
    auto engine = readyEngine();
    ASSERT_TRUE(engine);
    auto tracker = engine->uaidTracker();
    ASSERT_TRUE(tracker);
    // Waiting for the initial request makes the threads below work on a tracker that has already
    // sent its first request.
    ASSERT_TRUE(waitUntil([&] { return tracker->initialRequestSent(); }));

    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    // The three threads drive the tracker from both sides: QUID changes with pings, new sessions
    // past the lifetime, and config responses mixed with refreshes that send no pings.
    threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
            PlatformSettings::shared().setAdvertisingIdentifier(kEngineIdfa, i % 2 == 0);   // the QUID changes
            engine->refreshDeviceIdAndFireUAIDPings(true);
        }
        ++finished;
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
            clock.clock().advance(2);   // past the one-second lifetime
            engine->newSessionStartedForProcessor(nullptr);
        }
        ++finished;
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
            tracker->handleConfigResponse();
            engine->refreshDeviceIdAndFireUAIDPings(false);
        }
        ++finished;
    });
    const bool done = waitUntil([&] { return finished.load() == 3; }, 20.0);
    for (auto& thread : threads) {
        if (done) thread.join();
        else thread.detach();   // a deadlock: report it instead of hanging
    }
    ASSERT_TRUE(done);
    // Sets the advertising id back with true, as the even rounds of the first thread left it.
    PlatformSettings::shared().setAdvertisingIdentifier(kEngineIdfa, true);
    settle(engine);
    uint32_t sessionPings = 0;
    engine->dataCacheQueue()->sync([&] {
        // A missing result is read as no rows; rows whose processor field is "102" are counted.
        for (const auto& row : engine->meterDatabase()->getRowsSortedByTimeFromTableWithLimit(QvlCache::kTableUpload, 0).value_or(std::vector<Value>{})) {
            if (row["processor"] == "102") ++sessionPings;
        }
    });
    // More than one such row shows that the session pings from the concurrent rounds were stored.
    EXPECT_GT(sessionPings, 1u);
}

TEST_F(QvlApiWorkerConfigCycleTest, ConfigurationReadyFlagDrivesProcessingAndTheEventLogger) {
    serveConfig(engineConfigDocument(1, {{"zub_caturl", "https://cat.example.test/e?x=1"}}));
    auto engine = readyEngine();
    ASSERT_TRUE(engine);
    // The zub_caturl of the served configuration becomes the event logger's URL pattern.
    EXPECT_EQ(engine->catLogger()->catURLPattern(), "https://cat.example.test/e?x=1");
    EXPECT_TRUE(engine->processorsReady());
    // A manager that loses its ready flag makes the engine record commands again.
    engine->config()->setConfigReady(false);
    EXPECT_FALSE(engine->processorsReady());
    EXPECT_FALSE(engine->canProcessCommand());
    engine->sessionStart(Value::object());
    drain(engine);
    // Processor 0 records nothing; the command is kept as one row in the session table.
    EXPECT_TRUE(calls_->namesOf(0).empty());
    uint32_t recorded = 0;
    engine->dataCacheQueue()->sync([&] { recorded = engine->meterDatabase()->getRowCountOfTable(QvlCache::kTableSession); });
    EXPECT_EQ(recorded, 1u);
}

TEST_F(QvlApiWorkerConfigCycleTest, ProcessorsLearnTheLastOttStatusWithEveryConfiguration) {
    // The first fetch fails with 404, so the OTT command below arrives while no processors exist.
    server_.setResponse(confPath(), ServerResponse::withStatus(404));
    auto engine = createEngine(appInfo());
    ASSERT_TRUE(engine);
    ASSERT_TRUE(waitUntil([&] { return configRequests() >= 1; }));
    engine->processOTTWithArrivalTime(Value{{"ottstatus", "1"}, {"otttype", "casting"}}, 1.0);
    serveConfig(engineConfigDocument(1));
    // After a successful configuration and new processors, the last OTT status is handed to them
    // once they are ready.
    engine->performConfigRefresh();
    ASSERT_TRUE(waitUntil([&] { return engine->canProcessCommand(); }));
    // The status is handed out after the processors are ready: wait for it.
    const Value expected = {{"ottstatus", "1"}, {"otttype", "casting"}};
    EXPECT_TRUE(waitUntil([&] {
        const auto calls = calls_->callsOf(0, false);
        return !calls.empty() && calls.back().name == "ott" && calls.back().argument == expected;
    }, 20.0));
}

TEST_F(QvlApiWorkerConfigCycleTest, ReachabilityDrivesTheOnlineFlag) {
    auto engine = createEngine(appInfo());
    ASSERT_TRUE(engine);
    ASSERT_TRUE(waitUntil([&] { return engine->netReach() != nullptr; }));
    // The override stands in for the monitor's answer; isOnline follows it both ways.
    ReachabilityMonitor::setReachableOverride(false);
    EXPECT_TRUE(waitUntil([&] { return !engine->isOnline(); }));
    ReachabilityMonitor::setReachableOverride(true);
    EXPECT_TRUE(waitUntil([&] { return engine->isOnline(); }));
    // Clearing the override gives later tests the monitor's own answer.
    ReachabilityMonitor::setReachableOverride(std::nullopt);
}

} // namespace
