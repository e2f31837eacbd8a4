// Figure 11: creation while releases are under way. The time `QuorvelKestro::create` takes on
// the host's threads right after the host released its players while the collector answered
// slowly, so that every released instance still waits for the upload on its way:
//   Creation/DuringReleases/0  four ready instances of two app ids, each with a ping on its way
//                              to a collector that answers 3 s after a ping comes, are released
//                              on threads of their own; once every release has begun its
//                              shutdown, two instances (one of each app id) are created at once,
//                              each on a thread of its own. Measured: the longer of the two
//                              creations; "before_releases" counts the creations that returned
//                              while a release was still under way (all of them, when creation
//                              waits for no release).
//   Creation/DuringReleases/1  the same, but the creations start once the releases have
//                              returned: the baseline, creation with no release under way.
//   Creation/DuringReleases/2  as /1, but the turn to park and merge the stores that the
//                              releases left is held for 1 s from the creations' start, as a
//                              merge of a large handed-over store holds it: a creation that
//                              waited for the turn would take about that second.
// Each round uses fresh instances in a fresh data directory. One tqz processor (the
// benchmarks' configuration document, with a send timer of 1 s so that the pings go soon).
#include "BenchFigures.h"
#include "BenchSupport.h"

#include "engine/QuorvelKestroInternal.h"
#include "engine/QvlApiWorker.h"
#include "foundation/QvlUtil.h"
#include "platform/FileLock.h"

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::bench {
namespace {

enum Scenario {
    kDuringReleases = 0,
    kAfterReleases = 1,
    kWhileTheTurnIsHeld = 2,
};

constexpr auto kTurnHeldFor = std::chrono::seconds(1);

constexpr int kReleasedPerAppId = 2;
constexpr double kPingAnswerSeconds = 3.0;

/// The benchmarks' document with a send timer of 1 s and unpaced stored pings.
std::string quickSendingDocument(const std::string& hostAndPort) {
    Value document = Value::parse(configDocument(hostAndPort, 1));
    document["zub_globals"]["zub_sendtimer"] = "1";
    document["zub_globals"]["zub_pendingpingsdelay"] = "0";
    return document.dump();
}

void creationDuringReleasesBenchmark(benchmark::State& state) {
    const auto scenario = static_cast<Scenario>(state.range(0));
    LocalServer server;
    server.setConfigDocument(quickSendingDocument(server.hostAndPort()));
    server.setPingDelay(kPingAnswerSeconds);
    HostPlatformScope platform(server);

    std::vector<double> longest, releases, returnedBefore;
    for (auto _ : state) {
        DataRootScope root;
        const std::string appIds[] = {nextAppId(), nextAppId()};
        std::vector<std::shared_ptr<QuorvelKestro>> released;
        for (const auto& appId : appIds) {
            auto ready = makeReadyInstances(appId, kReleasedPerAppId);
            if (ready.empty()) {
                state.SkipWithError("the instances could not be made ready");
                return;
            }
            for (auto& kestro : ready) released.push_back(std::move(kestro));
        }
        // Each plays past two one-minute segments and ends: its pings go within a second, and
        // the first is answered 3 s after it comes.
        const uint64_t pingsBefore = server.pings();
        for (size_t i = 0; i < released.size(); ++i) {
            released[i]->play(Value{{"channelName", "bench"}});
            released[i]->loadMetadata(contentMetadata("released-" + std::to_string(i)));
            for (int64_t position = 0; position <= 130; ++position) released[i]->playheadPosition(position);
            released[i]->end();
        }
        if (!waitFor([&] { return server.pings() >= pingsBefore + released.size(); }, 30.0)) {
            state.SkipWithError("the pings did not reach the collector");
            return;
        }
        std::vector<std::weak_ptr<QvlApiWorker>> engines;
        for (const auto& kestro : released) engines.push_back(engineOf(kestro));
        std::atomic<int> releasesLeft{static_cast<int>(released.size())};
        const auto releaseStart = std::chrono::steady_clock::now();
        std::vector<std::thread> releasing;
        for (auto& kestro : released) {
            releasing.emplace_back([&releasesLeft, kestro = std::move(kestro)]() mutable {
                kestro.reset();
                releasesLeft.fetch_sub(1);
            });
        }
        released.clear();
        std::thread turnHolder;
        if (scenario != kDuringReleases) {
            for (auto& thread : releasing) thread.join();
            releasing.clear();
        }
        if (scenario == kWhileTheTurnIsHeld) {
            std::vector<std::unique_ptr<fs::FileLock>> turns;
            for (const auto& appId : appIds) {
                const auto directory = QvlUtil::appIdDirectoryPathWithErrorLogger(appId, nullptr);
                fs::FileLock::Outcome outcome;
                if (directory) turns.push_back(fs::FileLock::tryLock(*directory + "/old.lock", outcome));
            }
            turnHolder = std::thread([turns = std::move(turns)]() mutable {
                std::this_thread::sleep_for(kTurnHeldFor);
                turns.clear();
            });
        } else if (scenario == kDuringReleases) {
            waitFor(
                [&] {
                    for (const auto& weak : engines)
                        if (auto engine = weak.lock(); engine && !engine->shutdownBegun()) return false;
                    return true;
                },
                30.0);
        }
        // The host's next players, one of each app id, each created on a thread of its own.
        std::vector<double> seconds(2, 0.0);
        std::vector<int> leftAtReturn(2, 0);
        std::vector<std::shared_ptr<QuorvelKestro>> next(2);
        {
            std::latch start(2);
            std::vector<std::thread> creating;
            for (int i = 0; i < 2; ++i) {
                creating.emplace_back([&, i] {
                    start.arrive_and_wait();
                    const auto began = std::chrono::steady_clock::now();
                    next[i] = QuorvelKestro::create(Value{{"appid", appIds[i]}, {"sfcode", "lab"}});
                    seconds[i] = secondsSince(began);
                    leftAtReturn[i] = releasesLeft.load();
                });
            }
            for (auto& thread : creating) thread.join();
        }
        for (auto& thread : releasing) thread.join();
        if (turnHolder.joinable()) turnHolder.join();
        releases.push_back(secondsSince(releaseStart));
        if (!next[0] || !next[1]) {
            state.SkipWithError("a creation failed");
            return;
        }
        const double slower = std::max(seconds[0], seconds[1]);
        state.SetIterationTime(slower);
        longest.push_back(slower);
        returnedBefore.push_back((leftAtReturn[0] > 0 ? 1 : 0) + (leftAtReturn[1] > 0 ? 1 : 0));
        releaseInstances(next);
    }
    setSpreadCounters(state, "creation_s", longest);
    setSpreadCounters(state, "releases_s", releases);
    setSpreadCounters(state, "before_releases", returnedBefore);
}

} // namespace

void registerCreationFigure() {
    benchmark::RegisterBenchmark("Creation/DuringReleases", creationDuringReleasesBenchmark)
        ->Arg(kDuringReleases)
        ->Arg(kAfterReleases)
        ->Arg(kWhileTheTurnIsHeld)
        ->Iterations(sized(5, 1))
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

} // namespace quorvel::bench
