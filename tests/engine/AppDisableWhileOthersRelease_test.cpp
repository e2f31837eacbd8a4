// The app disable is one setting of the whole process, and no ping made before it is ever sent
// after it, whichever store holds the ping when the app is disabled: the store of the instance
// whose call disabled it, that of another instance, busy or being released (its shutdown
// stores pings of its own), a store a release let go, and the store of an ended process that
// waits to be merged; nor is the ping of a call handed to a processor before the disable that
// the processor makes only after it. A ping made after an enabling is never deleted for the
// disable before it, however late that disable's deletions run. Real stores on disk, a real
// collector on 127.0.0.1 that answers the released instance's pings late, so that they wait in
// its store; the app is enabled again at the end and a new ping goes out, while none of the
// earlier ones does. A release while the app is disabled deletes its store without waiting for
// the turn to park stores.
#include "engine/QuorvelKestroInternal.h"
#include "engine/QvlApiWorker.h"
#include "foundation/QvlCache.h"
#include "foundation/QvlKeychainStorage.h"
#include "foundation/QvlUtil.h"
#include "platform/FileLock.h"
#include "platform/Keychain.h"
#include "platform/RunLoopThread.h"
#include "platform/SerialQueue.h"
#include "quorvel/QuorvelKestro.h"

#include "LocalHttpServer.h"
#include "LoopbackInstanceTest.h"
#include "QueueGate.h"
#include "PingArrivals.h"
#include "SegmentConfiguration.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::testing {
namespace {

using Clock = PingArrivals::Clock;

constexpr const char* kAppId = "PDSB00000-A1B2-4C3D-8E9F-0123456789CD";
constexpr const char* kEndedPingPath = "/ended";
// Pings of assets named so are answered this late: several wait in their store.
constexpr const char* kSlowAssetPrefix = "SLOW";
constexpr double kSlowAnswerSeconds = 1.5;
// Pings of assets named so are refused until the test accepts them: they wait in their store.
constexpr const char* kHeldAssetPrefix = "HELD";
constexpr double kBound = 60.0;   // with room for a sanitizer on a busy machine
// What the disable and a release leave is settled long before this.
constexpr double kSettleBound = 15.0;

/// Segment pings ("<asset>/<segment>", "hbq:<asset>/<segment>" for the hbq product) and pings
/// of an ended process's store ("ended/<id>") as they arrive. Pings of assets named "HELD..."
/// are refused (status 503, so that they wait in their store) until the test accepts them.
class SlowCollector {
public:
    explicit SlowCollector(LocalHttpServer& server) {
        server.setDefaultHandler([this](const RecordedRequest& request) {
            ServerResponse answer = ServerResponse::ok("", "image/gif");
            std::string ping;
            if (request.path == kSegmentPingPath) {
                const std::string asset = request.queryParameter("aid");
                const std::string product = request.queryParameter("prd") == "hbq" ? "hbq:" : "";
                ping = product + asset + "/" + request.queryParameter("seg");
                if (asset.rfind(kSlowAssetPrefix, 0) == 0) answer.withDelay(kSlowAnswerSeconds);
                if (asset.rfind(kHeldAssetPrefix, 0) == 0 && holdingBack_.load()) answer = ServerResponse::withStatus(503);
            } else if (request.path == kEndedPingPath) {
                ping = "ended/" + request.queryParameter("id");
            }
            if (!ping.empty()) {
                arrivals_.record(ping, request.arrival);
                if (answer.status == 200) accepted_.record(ping, request.arrival);
            }
            return answer;
        });
    }
    /// Pings whose name starts with `prefix` that arrived at or after `since`.
    std::vector<std::string> arrivedAfter(const std::string& prefix, Clock::time_point since) const {
        return named(arrivals_, prefix, since);
    }
    size_t countWithPrefix(const std::string& prefix) const { return arrivedAfter(prefix, Clock::time_point{}).size(); }
    /// The same for the pings taken (answered 200): the pings sent.
    std::vector<std::string> acceptedAfter(const std::string& prefix, Clock::time_point since) const {
        return named(accepted_, prefix, since);
    }
    /// From now on the pings of "HELD..." assets are taken.
    void acceptHeldPings() { holdingBack_.store(false); }

private:
    static std::vector<std::string> named(const PingArrivals& arrivals, const std::string& prefix, Clock::time_point since) {
        std::vector<std::string> found;
        for (const auto& arrival : arrivals.all())
            if (arrival.at >= since && arrival.ping.rfind(prefix, 0) == 0) found.push_back(arrival.ping);
        return found;
    }

    PingArrivals arrivals_;
    PingArrivals accepted_;
    std::atomic<bool> holdingBack_{true};
};

class AppDisableWhileOthersReleaseTest : public LoopbackInstanceTest {
protected:
    void SetUp() override {
        serveConfiguration(kAppId, segmentConfigurationDocument(collectorServer_.hostAndPort()), "AppDisable");
    }
    void TearDown() override {
        instances_.clear();
        // The setting is the process's: enabled again for the next test.
        if (auto kestro = create()) kestro->setAppDisableApi(false);
        stopServers();
    }

    static std::shared_ptr<QuorvelKestro> create() {
        return QuorvelKestro::create(Value{{"appid", kAppId}, {"sfcode", "lab"}});
    }
    static bool configured(const std::shared_ptr<QuorvelKestro>& kestro) {
        return waitUntil([&] { return engineOf(kestro) && engineOf(kestro)->canProcessCommand(); }, kBound);
    }
    /// One asset played for `seconds` and stopped: a segment ping every 20 s of it.
    static void play(const std::shared_ptr<QuorvelKestro>& kestro, const std::string& asset, int64_t seconds) {
        kestro->play(Value{{"channelname", "App disable"}});
        kestro->loadMetadata(Value{{"type", "content"}, {"assetid", asset}, {"title", asset}});
        for (int64_t position = 0; position <= seconds; ++position) kestro->playheadPosition(position);
        kestro->end();
    }

    /// Waits until the instance has handed every call made so far to its processors (none is
    /// recorded for a replay) and they have run them.
    static void waitUntilIdle(const std::shared_ptr<QuorvelKestro>& kestro) {
        EXPECT_TRUE(waitUntil([&] { return takesCalls(kestro); }, kBound));
        (void)kestro->appDisableApi();   // the calls queued before reached the engine
        auto engine = engineOf(kestro);
        if (auto queue = engine ? engine->dataProcessingQueue() : nullptr) queue->sync([] {});
        for (const auto& processor : engine ? engine->processors() : std::vector<std::shared_ptr<QvlDataProcessor>>{})
            if (auto queue = processor->dataProcessQueue()) queue->sync([] {});
    }

    /// Pings in every store file of the app id (the live ones, those let go, those parked),
    /// read from the files themselves; or in the files named `onlyFile` only.
    static int64_t rowsInStoreFiles(const std::string& onlyFile = "") {
        const auto directory = QvlUtil::appIdDirectoryPathWithErrorLogger(std::string(kAppId), nullptr);
        if (!directory) return -1;
        int64_t rows = 0;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(*directory, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            const std::string path = it->path().string();
            if (!it->is_regular_file(ec) || !path.ends_with(".sql")) continue;
            if (!onlyFile.empty() && it->path().filename().string() != onlyFile) continue;
            sqlite3* db = nullptr;
            if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
                sqlite3_busy_timeout(db, 2000);
                for (const char* table : {"upload", "pending"}) {
                    sqlite3_stmt* statement = nullptr;
                    const std::string sql = std::string("SELECT count(*) FROM ") + table;
                    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
                        sqlite3_step(statement) == SQLITE_ROW)
                        rows += sqlite3_column_int64(statement, 0);
                    sqlite3_finalize(statement);
                }
            }
            sqlite3_close(db);
        }
        return rows;
    }
    /// Waits for the store queues of the live instances to run what was queued on them.
    void drainStores() {
        for (const auto& kestro : instances_) {
            auto engine = engineOf(kestro);
            auto queue = engine ? engine->dataCacheQueue() : nullptr;
            if (queue) for (int round = 0; round < 3; ++round) queue->sync([] {});
        }
    }
    /// Lets the live instances' worker threads take the reactions posted to them (another
    /// instance's disable), and their queues run what those queued.
    void settleInstances() {
        for (const auto& kestro : instances_) {
            auto engine = engineOf(kestro);
            if (auto thread = engine ? engine->workerThread() : nullptr) thread->postAndWait([] {});
            if (auto queue = engine ? engine->dataProcessingQueue() : nullptr) queue->sync([] {});
        }
        drainStores();
    }
    /// Rows left in the store files once the stores have done what they were given.
    int64_t rowsLeftAfterSettling() {
        int64_t rows = -1;
        waitUntil(
            [&] {
                drainStores();
                rows = rowsInStoreFiles();
                return rows == 0;
            },
            kSettleBound);
        return rows;
    }

    /// Enables the app on `kestro`, plays a new asset there and waits for its ping (unless
    /// `newPingExpected` is false) and for the instance's store to be empty (all it held was
    /// sent). Returns when it enabled.
    Clock::time_point enableAndSendANewPing(const std::shared_ptr<QuorvelKestro>& kestro, const std::string& asset,
                                            bool newPingExpected = true) {
        kestro->setAppDisableApi(false);
        EXPECT_FALSE(kestro->appDisableApi());
        const auto enabled = Clock::now();
        // The configuration the enabling asked for has come (its processors are the ones
        // played to): one that an earlier enabling asked for may have left the instance
        // ready before it, and its arrival would end the play in progress.
        auto engine = engineOf(kestro);
        if (auto configQueue = engine ? engine->dataConfigQueue() : nullptr) configQueue->sync([] {});
        EXPECT_TRUE(configured(kestro));
        play(kestro, asset, 25);
        if (newPingExpected) {
            EXPECT_TRUE(waitUntil([&] { return !collector_.arrivedAfter(asset + "/", enabled).empty(); }, kBound))
                << "a ping made after the enabling is sent";
        }
        EXPECT_TRUE(waitUntil([&] { return storedPings(kestro) == 0; }, kBound)) << storedPings(kestro);
        return enabled;
    }

    SlowCollector collector_{collectorServer_};
    std::vector<std::shared_ptr<QuorvelKestro>> instances_;
};

TEST_F(AppDisableWhileOthersReleaseTest, ABusyInstanceReleasedAfterAnotherDisabledTheAppKeepsNoPing) {
    auto disabling = create();
    auto busy = create();
    ASSERT_TRUE(disabling && busy && configured(disabling) && configured(busy));
    instances_ = {disabling};
    // Pings waiting in the busy instance's store: one on its way, answered late, and more.
    play(busy, "SLOW-A", 125);
    ASSERT_TRUE(waitUntil([&] { return collector_.countWithPrefix("SLOW-A/") >= 1 && storedPings(busy) >= 2; }, kBound))
        << storedPings(busy);

    // The busy instance's thread takes its reaction to the disable only after its release has
    // begun.
    std::weak_ptr<QvlApiWorker> busyEngine = engineOf(busy);
    QueueGate gate{kBound};
    gate.hold(busyEngine.lock()->workerThread());
    disabling->setAppDisableApi(true);
    ASSERT_TRUE(disabling->appDisableApi());
    std::thread releasing([kestro = std::move(busy)]() mutable { kestro.reset(); });
    EXPECT_TRUE(waitUntil(
        [&] {
            auto engine = busyEngine.lock();
            return !engine || engine->shutdownBegun();
        },
        kBound));
    gate.open();
    releasing.join();

    const int64_t rows = rowsLeftAfterSettling();
    std::printf("[ busy instance released ] rows left in the store files: %lld\n", static_cast<long long>(rows));
    EXPECT_EQ(rows, 0);

    const auto enabled = enableAndSendANewPing(disabling, "AFTER-A");
    const auto late = collector_.arrivedAfter("SLOW-A/", enabled);
    EXPECT_TRUE(late.empty()) << late.size() << " pings made before the disable were sent after the enabling, first "
                              << (late.empty() ? "" : late.front());
}

TEST_F(AppDisableWhileOthersReleaseTest, DisableOnOneInstanceAndReleaseOfAnotherAtOnceKeepNoPing) {
    auto disabling = create();
    ASSERT_TRUE(disabling && configured(disabling));
    instances_ = {disabling};
    constexpr int kRounds = 4;
    std::vector<Clock::time_point> enabledAt;
    int roundsWithRowsLeft = 0;
    for (int round = 0; round < kRounds; ++round) {
        const std::string asset = std::string(kSlowAssetPrefix) + "-R" + std::to_string(round);
        auto released = create();
        ASSERT_TRUE(released && configured(released));
        play(released, asset, 125);
        ASSERT_TRUE(waitUntil([&] { return storedPings(released) >= 2; }, kBound)) << storedPings(released);

        std::atomic<int> ready{0};
        auto together = [&ready] {
            ready.fetch_add(1);
            while (ready.load() < 2) std::this_thread::yield();
        };
        std::thread disabler([&] {
            together();
            disabling->setAppDisableApi(true);
        });
        std::thread releaser([&, kestro = std::move(released)]() mutable {
            together();
            kestro.reset();
        });
        disabler.join();
        releaser.join();
        ASSERT_TRUE(disabling->appDisableApi());

        const int64_t rows = rowsLeftAfterSettling();
        std::printf("[ round %d ] rows left in the store files: %lld\n", round, static_cast<long long>(rows));
        if (rows != 0) ++roundsWithRowsLeft;
        disabling->setAppDisableApi(false);
        EXPECT_FALSE(disabling->appDisableApi());
        enabledAt.push_back(Clock::now());
    }
    EXPECT_EQ(roundsWithRowsLeft, 0) << "of " << kRounds << " rounds";

    enableAndSendANewPing(disabling, "AFTER-R");
    for (int round = 0; round < kRounds; ++round) {
        const std::string prefix = std::string(kSlowAssetPrefix) + "-R" + std::to_string(round) + "/";
        const auto late = collector_.arrivedAfter(prefix, enabledAt[round]);
        EXPECT_TRUE(late.empty()) << "round " << round << ": " << late.size()
                                  << " pings made before the disable were sent after the enabling";
    }
}

TEST_F(AppDisableWhileOthersReleaseTest, TogglesOnOneInstanceWhileOthersPlayAndAreReleasedOnSeveralThreads) {
    auto toggling = create();
    ASSERT_TRUE(toggling && configured(toggling));
    instances_ = {toggling};
    constexpr int kReleasers = 4;
    constexpr int kRounds = 6;
    std::atomic<bool> stop{false};
    std::atomic<int> toggles{0};
    std::thread toggler([&] {
        for (int i = 0; !stop.load(); ++i) {
            toggling->setAppDisableApi(i % 2 == 0);
            toggles.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::atomic<int> released{0};
    std::vector<std::thread> releasers;
    for (int r = 0; r < kReleasers; ++r) {
        releasers.emplace_back([&, r] {
            for (int round = 0; round < kRounds; ++round) {
                // Played as soon as created: configured or not yet, enabled or not, its pings
                // are stored, sent, or kept by its release.
                auto kestro = create();
                if (kestro) play(kestro, std::string(kSlowAssetPrefix) + "-T" + std::to_string(r) + "-" + std::to_string(round), 65);
                kestro.reset();   // the release, on this thread
                released.fetch_add(1);
            }
        });
    }
    const int expected = kReleasers * kRounds;
    waitForCountOrLeave(released, expected, 4 * kBound, "releases returned");
    stop.store(true);
    for (auto& thread : releasers) thread.join();
    toggler.join();
    EXPECT_GT(toggles.load(), 1);

    // Every ping of the releases was made before this disable.
    toggling->setAppDisableApi(true);
    ASSERT_TRUE(toggling->appDisableApi());
    const int64_t rows = rowsLeftAfterSettling();
    std::printf("[ %d toggles ] rows left in the store files: %lld\n", toggles.load(), static_cast<long long>(rows));
    EXPECT_EQ(rows, 0);
    // After many quick toggles the play right after the enabling is not always measured (also
    // before the stores were emptied at the disable): what is checked here is that nothing of
    // the earlier pings comes, once the instance's store has sent what it holds.
    const auto enabled = enableAndSendANewPing(toggling, "AFTER-T", false);
    const auto late = collector_.arrivedAfter(std::string(kSlowAssetPrefix) + "-T", enabled);
    EXPECT_TRUE(late.empty()) << late.size() << " pings made before the disable were sent after the enabling";
}

// The disabling instance's store queue is busy (a merge, a long write) while the host disables
// the app and enables it again; another instance plays after the enabling and is released with
// its pings still in its store. The removal that the disable queued runs only then: it empties
// the disabling instance's own store, whose pings were all made before the disable, and leaves
// the released store, whose pings were all made after the enabling, to be taken over and sent.
TEST_F(AppDisableWhileOthersReleaseTest, ARemovalQueuedBeforeAnEnablingLeavesAStoreReleasedAfterIt) {
    auto disabling = create();
    ASSERT_TRUE(disabling && configured(disabling));
    instances_ = {disabling};
    waitUntilIdle(disabling);
    // Pings made before the disable wait in the disabling instance's store, with no upload pass
    // on its way (a pass holds the rows it read until it sends them).
    auto disablingEngine = engineOf(disabling);
    auto disablingStore = disablingEngine->meterDatabase();
    disablingEngine->dataCacheQueue()->sync([&] {
        for (int segment = 1; segment <= 3; ++segment) {
            const std::string url = collectorServer_.url(std::string(kSegmentPingPath) + "?prd=tqz&aid=HELD-BEFORE&seg=" +
                                                         std::to_string(segment));
            EXPECT_TRUE(disablingStore->insertRecord(url, 0, QvlCache::kTableUpload, QvlUtil::timeNowInSecondsAccurate(), 0,
                                                     std::string("GET"), std::string("")));
        }
    });
    ASSERT_GE(storedPings(disabling), 3u);

    QueueGate gate{kBound};
    gate.hold(disablingEngine->dataCacheQueue());
    disabling->setAppDisableApi(true);
    ASSERT_TRUE(disabling->appDisableApi());
    disabling->setAppDisableApi(false);
    ASSERT_FALSE(disabling->appDisableApi());
    const auto enabled = Clock::now();

    auto released = create();
    ASSERT_TRUE(released && configured(released));
    play(released, "HELD-AFTER", 125);
    ASSERT_TRUE(waitUntil([&] { return storedPings(released) >= 2 && collector_.countWithPrefix("HELD-AFTER/") >= 1; }, kBound))
        << storedPings(released);
    const auto refusedNames = collector_.arrivedAfter("HELD-AFTER/", enabled);
    const std::set<std::string> refused(refusedNames.begin(), refusedNames.end());
    const uint32_t kept = storedPings(released);
    released.reset();   // its store is let go with the pings, for a live instance to take over
    const auto releasedAt = Clock::now();
    collector_.acceptHeldPings();
    gate.open();

    // Every ping the released instance tried before its release is sent after it.
    std::set<std::string> sent;
    const bool allSent = waitUntil(
        [&] {
            for (const auto& ping : collector_.acceptedAfter("HELD-AFTER/", releasedAt)) sent.insert(ping);
            return std::includes(sent.begin(), sent.end(), refused.begin(), refused.end());
        },
        kBound);
    std::printf("[ removal queued before the enabling ] %u rows kept by the release, %zu pings tried before it, %zu sent after it\n",
                kept, refused.size(), sent.size());
    EXPECT_TRUE(allSent) << sent.size() << " of the " << refused.size()
                         << " pings made after the enabling were sent after the release";
    // None of the pings made before the disable is sent, once the disabling instance has sent
    // what its store holds.
    EXPECT_TRUE(waitUntil([&] { return storedPings(disabling) == 0; }, kBound)) << storedPings(disabling);
    const auto late = collector_.acceptedAfter("HELD-BEFORE/", enabled);
    EXPECT_TRUE(late.empty()) << late.size() << " pings made before the disable were sent after the enabling, first "
                              << (late.empty() ? "" : late.front());
}

// A release while the app is disabled never waits for the turn to park or merge the app id's
// stores, which a merge holds for as long as it copies rows and another process for as long as
// it likes: the release deletes its own store in place all the same. The turn's wait is made
// far longer than the release's bound, so that a release that waited for it cannot pass.
struct ReleaseWhileDisabledCase {
    const char* name;
    bool disabledInThisProcess;   // else by another process: only the settings file says it
};
void PrintTo(const ReleaseWhileDisabledCase& c, std::ostream* out) { *out << c.name; }

class ReleaseWhileDisabledTest : public AppDisableWhileOthersReleaseTest,
                                 public ::testing::WithParamInterface<ReleaseWhileDisabledCase> {
protected:
    void TearDown() override {
        QvlCache::setParkingTurnWaitForTesting(std::nullopt);
        AppDisableWhileOthersReleaseTest::TearDown();
    }
    /// Writes the setting into the settings file as another process of the application does:
    /// the storages of this process do not hear of it.
    static void writeSettingFromAnotherProcess(bool disabled) {
        std::string data;
        ASSERT_EQ(Keychain::copyData(kQvlKeychainIdentifier, data), Keychain::Status::Success);
        Value stored = Value::parse(data, nullptr, false);
        ASSERT_TRUE(stored.is_object());
        stored["zub_appdisable"] = disabled ? "true" : "false";
        ASSERT_EQ(Keychain::update(kQvlKeychainIdentifier, Value{{Keychain::kValueData, stored.dump()}}),
                  Keychain::Status::Success);
    }
};

TEST_P(ReleaseWhileDisabledTest, ReturnsWithinItsBoundWhileTheTurnToParkStoresIsHeld) {
    // Released within 1 s or so (its wait for an upload on the way); the bound leaves room for a
    // sanitizer on a busy machine, far below the turn's wait.
    constexpr double kReleaseBound = 10.0;
    constexpr int kTurnWaitMs = 40000;
    auto disabling = create();
    auto releasing = create();
    ASSERT_TRUE(disabling && releasing && configured(disabling) && configured(releasing));
    instances_ = {disabling, releasing};
    play(releasing, "HELD-R", 65);
    ASSERT_TRUE(waitUntil([&] { return storedPings(releasing) >= 2; }, kBound)) << storedPings(releasing);
    if (GetParam().disabledInThisProcess) {
        disabling->setAppDisableApi(true);
        ASSERT_TRUE(disabling->appDisableApi());
        settleInstances();   // what the disable queued on the stores has run
    } else {
        writeSettingFromAnotherProcess(true);
        if (HasFatalFailure()) return;
        ASSERT_GE(storedPings(releasing), 2u);
    }

    // The turn is held now, as by another process's merge.
    QvlCache::setParkingTurnWaitForTesting(kTurnWaitMs);
    const auto directory = QvlUtil::appIdDirectoryPathWithErrorLogger(std::string(kAppId), nullptr);
    ASSERT_TRUE(directory);
    fs::FileLock::Outcome outcome;
    auto turn = fs::FileLock::tryLock(*directory + "/old.lock", outcome);
    ASSERT_TRUE(turn);

    instances_ = {disabling};
    const std::string releasedStore = "QvlKestro-" + std::to_string(engineOf(releasing)->instanceId()) + ".sql";
    const auto released = Clock::now();
    releasing.reset();
    const double seconds = secondsSince(released);
    std::printf("[ %s ] release while the turn is held: %.3f s\n", GetParam().name, seconds);
    EXPECT_LT(seconds, kReleaseBound);
    // Its store went all the same, while the turn is still held.
    EXPECT_EQ(rowsInStoreFiles(releasedStore), 0) << releasedStore;
    turn.reset();
    QvlCache::setParkingTurnWaitForTesting(std::nullopt);

    if (!GetParam().disabledInThisProcess) writeSettingFromAnotherProcess(false);
    enableAndSendANewPing(disabling, "AFTER-W");
    collector_.acceptHeldPings();
    EXPECT_TRUE(waitUntil([&] { return storedPings(disabling) == 0; }, kBound)) << storedPings(disabling);
    const auto late = collector_.acceptedAfter("HELD-R/", released);
    EXPECT_TRUE(late.empty()) << late.size() << " pings made before the disable were sent after it";
}

INSTANTIATE_TEST_SUITE_P(Disables, ReleaseWhileDisabledTest,
                         ::testing::Values(ReleaseWhileDisabledCase{"disabled in this process", true},
                                           ReleaseWhileDisabledCase{"disabled by another process", false}),
                         [](const ::testing::TestParamInfo<ReleaseWhileDisabledCase>& info) {
                             return info.param.disabledInThisProcess ? std::string("InThisProcess")
                                                                     : std::string("ByAnotherProcess");
                         });

// A call handed to a processor before the disable may store its ping after every emptying: the
// hbq processor waits up to 30 s for the station of a new asset, with the calls handed to it
// meanwhile in its queue. The host disables the app and enables it again before the station
// answers: the pings those calls make are never stored, nor sent, while pings made after the
// enabling are.
class LateProcessorPingTest : public AppDisableWhileOthersReleaseTest {
protected:
    void SetUp() override {
        const std::string collector = collectorServer_.hostAndPort();
        serveConfiguration(kAppId,
                           withHbqTag(segmentConfigurationDocument(
                                          collector, Value{{"zub_stationurl", "http://" + collector + "/stn?aid=|!(zub_assetid)!|"}}),
                                      collector),
                           "AppDisableLatePing");
    }
    void TearDown() override {
        collectorServer_.releaseHanging();
        AppDisableWhileOthersReleaseTest::TearDown();
    }
};

TEST_F(LateProcessorPingTest, APingOfACallHandedOverBeforeTheDisableIsNeverSentAfterAQuickEnabling) {
    ServerResponse hangingStation = ServerResponse::ok(R"({"zub_stationid": "S-1"})", "application/json");
    hangingStation.hang = true;
    collectorServer_.setResponse("/stn", hangingStation);
    auto kestro = create();
    ASSERT_TRUE(kestro && configured(kestro));
    instances_ = {kestro};
    std::shared_ptr<SerialQueue> waitingQueue;
    for (const auto& processor : engineOf(kestro)->processors())
        if (processor->waitsForLookups()) waitingQueue = processor->dataProcessQueue();
    ASSERT_TRUE(waitingQueue);

    // The hbq processor waits for the station: the positions and the stop wait in its queue.
    kestro->play(Value{{"channelname", "App disable"}});
    kestro->loadMetadata(Value{{"type", "content"}, {"assetid", "LATE-1"}, {"title", "LATE-1"}});
    ASSERT_TRUE(collectorServer_.waitForRequestsToPath("/stn", 1, kBound));
    for (int64_t position = 0; position <= 45; ++position) kestro->playheadPosition(position);
    kestro->stop();
    // The tqz pings of the stop are sent: nothing of that play waits in the store but what the
    // hbq processor will make.
    ASSERT_TRUE(waitUntil([&] { return collector_.countWithPrefix("LATE-1/") >= 1 && storedPings(kestro) == 0; }, kBound))
        << storedPings(kestro);
    // Later lookups are answered at once.
    collectorServer_.setResponse("/stn", ServerResponse::ok(R"({"zub_stationid": "S-1"})", "application/json"));

    kestro->setAppDisableApi(true);
    ASSERT_TRUE(kestro->appDisableApi());
    kestro->setAppDisableApi(false);
    ASSERT_FALSE(kestro->appDisableApi());
    const auto enabled = Clock::now();
    // The station answers: the calls handed over before the disable run, then the disable and
    // the enabling reach the processor.
    collectorServer_.releaseHanging();
    waitingQueue->sync([] {});

    // What the instance stores after the enabling is sent, the hbq processor's pings too.
    enableAndSendANewPing(kestro, "AFTER-L");
    EXPECT_TRUE(waitUntil([&] { return collector_.countWithPrefix("hbq:AFTER-L/") >= 1; }, kBound));
    const auto hbqLate = collector_.arrivedAfter("hbq:LATE-1/", Clock::time_point{});
    const auto tqzLate = collector_.arrivedAfter("LATE-1/", enabled);
    std::printf("[ late processor pings ] hbq pings of the earlier calls sent: %zu; tqz pings sent after the enabling: %zu; "
                "hbq pings made after it: %zu\n",
                hbqLate.size(), tqzLate.size(), collector_.countWithPrefix("hbq:AFTER-L/"));
    EXPECT_TRUE(hbqLate.empty()) << hbqLate.size() << " pings of calls handed over before the disable were sent, first "
                                 << (hbqLate.empty() ? "" : hbqLate.front());
    EXPECT_TRUE(tqzLate.empty()) << tqzLate.size() << " pings made before the disable were sent after the enabling";
}

// A store that no instance holds while the app is disabled: an ended process's, there when the
// app is disabled, or one that appears while no instance of the app id lives. The next
// instance, created while the app is disabled, parks and merges it at its start.
struct LeftStoreCase {
    const char* name;
    bool beforeTheDisable;
};
void PrintTo(const LeftStoreCase& leftStore, std::ostream* out) { *out << leftStore.name; }

class LeftStoreWhileDisabledTest : public AppDisableWhileOthersReleaseTest,
                                   public ::testing::WithParamInterface<LeftStoreCase> {
protected:
    void leaveAnEndedStore() {
        auto ended = QvlCache::create(nullptr, std::string(kAppId), std::string("7"));
        ASSERT_TRUE(ended);
        for (int i = 1; i <= 3; ++i) {
            const std::string url = collectorServer_.url(std::string(kEndedPingPath) + "?id=" + std::to_string(i));
            ASSERT_TRUE(ended->insertRecord(url, 0, QvlCache::kTablePending, QvlUtil::timeNowInSecondsAccurate(), 0,
                                            std::string("GET"), std::string("")));
        }
    }
};

TEST_P(LeftStoreWhileDisabledTest, IsNeitherTakenOverNorSentAfterTheEnabling) {
    auto first = create();
    ASSERT_TRUE(first && configured(first));
    if (GetParam().beforeTheDisable) leaveAnEndedStore();
    if (HasFatalFailure()) return;
    first->setAppDisableApi(true);
    ASSERT_TRUE(first->appDisableApi());
    first.reset();
    if (!GetParam().beforeTheDisable) leaveAnEndedStore();
    if (HasFatalFailure()) return;

    auto next = create();
    ASSERT_TRUE(next);
    instances_ = {next};
    ASSERT_TRUE(next->appDisableApi());
    const int64_t rows = rowsLeftAfterSettling();
    std::printf("[ %s ] rows left in the store files: %lld\n", GetParam().name, static_cast<long long>(rows));
    EXPECT_EQ(rows, 0);

    enableAndSendANewPing(next, "AFTER-L");
    EXPECT_EQ(collector_.countWithPrefix("ended/"), 0u) << "pings of a store left while the app was disabled were sent";
}

INSTANTIATE_TEST_SUITE_P(Stores, LeftStoreWhileDisabledTest,
                         ::testing::Values(LeftStoreCase{"there at the disable", true},
                                           LeftStoreCase{"left while no instance lives", false}),
                         [](const ::testing::TestParamInfo<LeftStoreCase>& info) {
                             return info.param.beforeTheDisable ? std::string("ThereAtTheDisable")
                                                                : std::string("LeftWhileNoInstanceLives");
                         });

} // namespace
} // namespace quorvel::testing
