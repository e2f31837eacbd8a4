// A media app releases one player and creates the next between two videos. The released
// instance shuts down while the collector has not answered its ping yet, so it keeps that
// ping and those behind it in its store; the next instance of the app id, created meanwhile,
// takes another number. The store the release lets go is taken over by the live instance as
// soon as the release ends, and what it kept is sent while the process runs: released on one
// thread with the creation on another, and both in one task on the main queue (which must
// not deadlock either). A parking or merge that another process's turn held off is tried
// again in the same process. Real time throughout: the library's clock and the collector's
// late answer.
#include "engine/QuorvelKestroInternal.h"
#include "engine/QvlApiWorker.h"
#include "foundation/QvlCache.h"
#include "foundation/QvlUtil.h"
#include "platform/FileLock.h"
#include "platform/MainQueue.h"
#include "platform/SerialQueue.h"
#include "quorvel/QuorvelKestro.h"
#include "quorvel/QuorvelPlatform.h"

#include "LocalHttpServer.h"
#include "LoopbackInstanceTest.h"
#include "PingArrivals.h"
#include "SegmentConfiguration.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::testing {
namespace {

using Clock = PingArrivals::Clock;

constexpr const char* kAppId = "PNXT00000-A1B2-4C3D-8E9F-0123456789AB";
constexpr const char* kEndedPingPath = "/ended";
constexpr const char* kFirstSegmentPing = "NXT-1/1";
// The first segment ping is answered this late: the release (which waits at most 1 s for
// its upload) ends while it is on its way.
constexpr double kFirstAnswerSeconds = 3.0;
// "Within seconds of the release's end", with room for a sanitizer on a busy machine.
constexpr double kArrivalBoundSeconds = 30.0;

/// Segment pings ("<asset>/<segment>") and pings of an ended process's store ("ended/<id>")
/// as they arrive; the first segment ping of the first video is answered late the first time
/// it comes, every other request at once.
class LateFirstAnswerCollector {
public:
    explicit LateFirstAnswerCollector(LocalHttpServer& server) {
        server.setDefaultHandler([this](const RecordedRequest& request) {
            ServerResponse answer = ServerResponse::ok("", "image/gif");
            if (request.path == kSegmentPingPath) {
                const std::string ping = request.queryParameter("aid") + "/" + request.queryParameter("seg");
                arrivals_.record(ping, request.arrival);
                if (ping == kFirstSegmentPing && !firstAnswered_.exchange(true)) answer.withDelay(kFirstAnswerSeconds);
            } else if (request.path == kEndedPingPath) {
                arrivals_.record("ended/" + request.queryParameter("id"), request.arrival);
            }
            return answer;
        });
    }
    size_t count(const std::string& ping) const { return arrivals_.count(ping); }
    std::optional<Clock::time_point> arrivedAfter(const std::string& ping, Clock::time_point since) const {
        return arrivals_.firstAfter(ping, since);
    }

private:
    PingArrivals arrivals_;
    std::atomic<bool> firstAnswered_{false};
};

class NextInstanceDuringReleaseTest : public LoopbackInstanceTest {
protected:
    // The document's own send timer (90 s by default) and pending pace (one a second): the
    // taken-over pings wait for neither a timer nor a new ping.
    // A take-over that another process's turn held off is tried again after a short while.
    void SetUp() override {
        serveConfiguration(kAppId, segmentConfigurationDocument(collectorServer_.hostAndPort()), "NextInstance");
        QvlApiWorker::setLeftStoresRetryIntervalForTesting(kRetrySeconds);
    }
    void TearDown() override {
        QuorvelKestroInternal::setCreationHookForTesting(nullptr);
        first_.reset();
        next_.reset();
        QuorvelPlatform::setLogSink(nullptr);
        QvlApiWorker::setLeftStoresRetryIntervalForTesting(0);
        stopServers();
    }
    static constexpr double kRetrySeconds = 0.5;

    static std::shared_ptr<QuorvelKestro> create(const Value& extra = Value::object()) {
        Value info = {{"appid", kAppId}, {"sfcode", "lab"}};
        for (auto it = extra.begin(); it != extra.end(); ++it) info[it.key()] = it.value();
        return QuorvelKestro::create(info);
    }
    static bool configured(const std::shared_ptr<QuorvelKestro>& kestro) {
        return waitUntil([&] { return engineOf(kestro) && engineOf(kestro)->canProcessCommand(); }, 60.0);
    }

    /// The first player plays 45 s of one asset and ends: three segment pings, sent one after
    /// the other. Returns once the first is on its way (answered kFirstAnswerSeconds later).
    void playUntilTheFirstPingIsOnItsWay() {
        first_ = create();
        ASSERT_TRUE(first_ && configured(first_)) << "configuration requests: " << configServer_.requestCount();
        first_->play(Value{{"channelname", "Between two videos"}});
        first_->loadMetadata(Value{{"type", "content"}, {"assetid", "NXT-1"}, {"title", "The first video"}});
        for (int64_t position = 0; position <= 45; ++position) first_->playheadPosition(position);
        first_->end();
        ASSERT_TRUE(waitUntil([&] { return collector_.count("NXT-1/1") == 1; }, 60.0));
    }

    /// Each segment ping of the first player arrives after `since` (the first one a second
    /// time), within the bound; prints when, counted from `since` (`what`).
    void expectTheKeptPingsAfter(Clock::time_point since, const char* pattern, const char* what) {
        const std::vector<std::string> kept = {"NXT-1/1", "NXT-1/2", "NXT-1/3"};
        const bool arrived = waitUntil(
            [&] {
                for (const auto& ping : kept)
                    if (!collector_.arrivedAfter(ping, since)) return false;
                return true;
            },
            kArrivalBoundSeconds);
        EXPECT_TRUE(arrived) << "stored pings of the next instance: " << storedPings(next_);
        std::printf("[ %s ] next instance number %lld;", pattern,
                    next_ ? static_cast<long long>(QuorvelKestroInternal::identifier(*next_)) : -1LL);
        for (const auto& ping : kept) {
            const auto at = collector_.arrivedAfter(ping, since);
            if (at) std::printf(" %s %.2f s", ping.c_str(), secondsBetween(since, *at));
            else std::printf(" %s never", ping.c_str());
        }
        std::printf(" after %s\n", what);
    }

    /// Once the next instance has gone too: the ping on its way at the release came twice at
    /// most, the others once (at least once, and no more than that).
    void expectNoPingMoreThanAtLeastOnce() {
        next_.reset();
        EXPECT_LE(collector_.count("NXT-1/1"), 2u);
        EXPECT_EQ(collector_.count("NXT-1/2"), 1u);
        EXPECT_EQ(collector_.count("NXT-1/3"), 1u);
    }

    LateFirstAnswerCollector collector_{collectorServer_};
    std::shared_ptr<QuorvelKestro> first_;
    std::shared_ptr<QuorvelKestro> next_;
};

TEST_F(NextInstanceDuringReleaseTest, TheNextPlayerCreatedOnAnotherThreadSendsWhatTheReleaseKept) {
    playUntilTheFirstPingIsOnItsWay();
    if (HasFatalFailure()) return;

    // The next instance may take the kept store over, and send its first ping, before the
    // releasing thread is back from the release: the kept pings count from the release's start
    // (the first ping's first arrival came before it).
    const auto releaseStarted = Clock::now();
    Clock::time_point releaseEnded;
    std::thread releasing([&, kestro = std::move(first_)]() mutable {
        kestro.reset();
        releaseEnded = Clock::now();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));   // the host's own pace
    const auto creationStarted = Clock::now();
    Clock::time_point created;
    std::thread creating([&] {
        next_ = create();
        created = Clock::now();
    });
    creating.join();
    releasing.join();
    ASSERT_TRUE(next_);
    std::printf("[ other thread ] next instance created in %.3f s, %.3f s before the release ended\n",
                secondsBetween(creationStarted, created), secondsBetween(created, releaseEnded));

    expectTheKeptPingsAfter(releaseStarted, "other thread", "the release began");
    expectNoPingMoreThanAtLeastOnce();
}

TEST_F(NextInstanceDuringReleaseTest, ReleaseAndCreationInOneMainQueueTaskSendWhatTheReleaseKept) {
    playUntilTheFirstPingIsOnItsWay();
    if (HasFatalFailure()) return;

    // On the main queue the shutdown is queued behind the release, so the task returns at once.
    // The kept pings count from the release's start, as the other patterns' do.
    double creationSeconds = 0;
    Clock::time_point releaseStarted;
    MainQueue::queue()->sync([&] {
        releaseStarted = Clock::now();
        first_.reset();
        const auto started = Clock::now();
        next_ = create();
        creationSeconds = secondsBetween(started, Clock::now());
    });
    ASSERT_TRUE(next_);
    std::printf("[ main queue ] next instance created in %.3f s\n", creationSeconds);

    expectTheKeptPingsAfter(releaseStarted, "main queue", "the release began");
    expectNoPingMoreThanAtLeastOnce();
}

TEST_F(NextInstanceDuringReleaseTest, StoresAnotherProcessKeptFromParkingAreTakenOverLaterInTheSameProcess) {
    // The store of an ended process: three pings that it never sent.
    const auto directory = QvlUtil::appIdDirectoryPathWithErrorLogger(std::string(kAppId), nullptr);
    ASSERT_TRUE(directory);
    {
        auto ended = QvlCache::create(nullptr, std::string(kAppId), std::string("7"));
        ASSERT_TRUE(ended);
        for (int i = 1; i <= 3; ++i) {
            const std::string url = collectorServer_.url(std::string(kEndedPingPath) + "?id=" + std::to_string(i));
            ASSERT_TRUE(ended->insertRecord(url, 0, QvlCache::kTablePending, QvlUtil::timeNowInSecondsAccurate(), 0,
                                            std::string("GET"), std::string("")));
        }
    }

    // Another process parks or merges throughout this player's start: its parking, the
    // merge of its engine's start, and the take-over that its configuration brings each give
    // up after their wait.
    fs::FileLock::Outcome outcome;
    auto otherProcessTurn = fs::FileLock::tryLock(*directory + "/old.lock", outcome);
    ASSERT_TRUE(otherProcessTurn);
    const auto creationStarted = Clock::now();
    first_ = create();
    const double creationSeconds = secondsBetween(creationStarted, Clock::now());
    ASSERT_TRUE(first_ && configured(first_))
        << "ready " << (engineOf(first_) && engineOf(first_)->isReadyToProcess()) << ", calls waiting for replay "
        << storedRows(first_, {QvlCache::kTableSession});
    // It keeps trying while the other process holds its turn, and sends nothing meanwhile.
    auto cacheQueue = engineOf(first_)->dataCacheQueue();
    ASSERT_TRUE(cacheQueue);
    for (int tries = 0; tries < 2; ++tries) cacheQueue->sync([] {});
    EXPECT_EQ(collector_.count("ended/1") + collector_.count("ended/2") + collector_.count("ended/3"), 0u);
    otherProcessTurn.reset();

    // No other creation nor configuration: the engine's own retry takes the stores over once
    // the turn is free, and the ended process's pings go while this process runs.
    const auto turnEnded = Clock::now();
    EXPECT_TRUE(waitUntil(
        [&] {
            return collector_.arrivedAfter("ended/1", turnEnded) && collector_.arrivedAfter("ended/2", turnEnded) &&
                   collector_.arrivedAfter("ended/3", turnEnded);
        },
        kArrivalBoundSeconds))
        << "stored pings: " << storedPings(first_);
    const auto last = collector_.arrivedAfter("ended/3", turnEnded);
    std::printf("[ turn held ] creation took %.2f s; the ended process's last ping came %.2f s after the turn was free\n",
                creationSeconds, last ? secondsBetween(turnEnded, *last) : -1.0);
    first_.reset();
    for (const char* ping : {"ended/1", "ended/2", "ended/3"}) EXPECT_EQ(collector_.count(ping), 1u) << ping;
}

TEST_F(NextInstanceDuringReleaseTest, AReleaseEndingWhileTheNextInstanceIsConfiguredButNotYetListedHandsItsStoreOver) {
    playUntilTheFirstPingIsOnItsWay();
    if (HasFatalFailure()) return;

    // The next instance's engine is configured during its creation, before the instance joins
    // the live instances; the release ends in that gap.
    std::atomic<bool> nextConfigured{false};
    QuorvelPlatform::setLogSink([&nextConfigured](unsigned, const std::string& line) {
        if (line.find("Processors are ready") != std::string::npos) nextConfigured = true;
    });
    // The next engine, configured, takes the kept store over inside the release, and may send
    // the first ping before the release is back: the kept pings count from the release's start.
    Clock::time_point releaseStarted;
    bool configuredInTheGap = false;
    QuorvelKestroInternal::setCreationHookForTesting([&](const std::string& step) {
        if (step != "engine") return;
        configuredInTheGap = waitUntil([&] { return nextConfigured.load(); }, 60.0);
        releaseStarted = Clock::now();
        first_.reset();
    });
    next_ = create(Value{{"zub_devdebug", "DEBUG"}});
    QuorvelKestroInternal::setCreationHookForTesting(nullptr);
    ASSERT_TRUE(next_);
    ASSERT_TRUE(configuredInTheGap);

    expectTheKeptPingsAfter(releaseStarted, "release in the gap", "the release began");
    expectNoPingMoreThanAtLeastOnce();
}

} // namespace
} // namespace quorvel::testing
