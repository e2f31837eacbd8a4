// Figure 10: the release after a burst of calls. The time `QuorvelKestro`'s release takes
// (from dropping the last reference until it returns) after a burst that the instance has not
// finished with:
//   Release/AfterBurst/0  20,000 positions and 200 content metadata of 900 KB made right after
//                         the creation, before the configuration came: recorded in the "session"
//                         table; released once recorded, while their replay (15 a second) has
//                         barely begun, so the release replays them all.
//   Release/AfterBurst/1  the same calls made once the instance is ready and its table empty:
//                         taken directly; released right after them, so the release waits for
//                         the engine to take them.
//   Release/AfterBurst/2  `play`, one plain metadata and 20,000 positions made right after the
//                         creation, released 2 s after the creation: the configuration came
//                         after 0.5 s, so the calls are recorded and their replay has begun, and
//                         the release waits for the calls not yet recorded (if any are left),
//                         then replays every recorded one. "taken_s" says when the engine had
//                         taken the last of them (after the creation): past 2 s, the release
//                         came while they were still being recorded.
//   Release/AfterBurst/3  the same calls made once the instance is ready, taken directly;
//                         released right after them: the baseline of 2.
// Each round uses a fresh instance in a fresh data directory. One tqz processor (the
// benchmarks' configuration document); the log at its default level.
#include "BenchFigures.h"
#include "BenchSupport.h"

#include "engine/QuorvelKestroInternal.h"
#include "engine/QvlApiWorker.h"
#include "foundation/QvlCache.h"
#include "StoredRows.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::bench {
namespace {

enum Scenario {
    kRecordedWithMetadata = 0,
    kTakenDirectly = 1,
    kPositionsReleasedAtTwoSeconds = 2,
    kPositionsTakenDirectly = 3,
};

// Scenario 2's release, in seconds after the creation.
constexpr double kReleaseAfterCreation = 2.0;

void releaseAfterBurstBenchmark(benchmark::State& state) {
    const auto scenario = static_cast<Scenario>(state.range(0));
    const bool direct = scenario == kTakenDirectly || scenario == kPositionsTakenDirectly;
    const bool positionsOnly = scenario == kPositionsReleasedAtTwoSeconds || scenario == kPositionsTakenDirectly;
    const int64_t positions = sized(20000, 150);
    const int64_t metadataCalls = positionsOnly ? 0 : sized(200, 3);
    const size_t metadataBytes = static_cast<size_t>(sized(900 * 1024, 4 * 1024));
    Value metadata = contentMetadata("burst-1");
    metadata["description"] = std::string(metadataBytes, 'd');

    LocalServer server;
    server.setConfigDocument(configDocument(server.hostAndPort(), 1));
    // The configuration comes half a second after the creation: the first calls find the
    // instance without it and are recorded, and the later ones join them (the replay empties
    // the table only at 15 a second).
    if (!direct) server.setConfigDelay(0.5);
    HostPlatformScope platform(server);

    std::vector<double> releases, callTimes, takenTimes, releaseAfterCreation, rowsAtRelease;
    for (auto _ : state) {
        DataRootScope root;
        std::shared_ptr<QuorvelKestro> kestro;
        const auto created = std::chrono::steady_clock::now();
        if (direct) {
            kestro = makeReadyInstance(nextAppId());
        } else {
            kestro = QuorvelKestro::create(Value{{"appid", nextAppId()}, {"sfcode", "lab"}});
        }
        if (!kestro || !engineOf(kestro)) {
            state.SkipWithError("the instance could not be made");
            return;
        }
        const auto callsStart = std::chrono::steady_clock::now();
        kestro->play(Value{{"channelName", "bench"}, {"mediaURL", "https://media.example.test/live.m3u8"}});
        // Positions count only within a session: the small calls follow one plain metadata.
        if (metadataCalls == 0) kestro->loadMetadata(contentMetadata("burst-1"));
        const int64_t metadataEvery = metadataCalls > 0 ? positions / metadataCalls : 0;
        for (int64_t i = 0; i < positions; ++i) {
            if (metadataEvery > 0 && i % metadataEvery == 0) kestro->loadMetadata(metadata);
            kestro->playheadPosition(i);
        }
        callTimes.push_back(secondsSince(callsStart));
        // When the engine has taken the last call (recorded or run it): a task queued behind
        // them on the commands queue, which the release waits for as well.
        auto takenAt = std::make_shared<std::atomic<double>>(-1.0);
        if (auto queue = QuorvelKestroInternal::commandsQueue(*kestro)) {
            const auto start = direct ? callsStart : created;
            queue->async([takenAt, start] { takenAt->store(secondsSince(start)); });
        }
        if (scenario == kRecordedWithMetadata) {
            // Released once every call is recorded: the release is left with their replay.
            QuorvelKestroInternal::drainCommandsQueue(*kestro);
            const uint32_t recorded = testing::storedRows(kestro, {QvlCache::kTableSession});
            if (recorded == UINT32_MAX || recorded < static_cast<uint32_t>(positions / 2)) {
                state.SkipWithError("the calls were not recorded (the configuration came first)");
                return;
            }
            rowsAtRelease.push_back(recorded);
        }
        if (!direct) {
            // Configured, replaying: the release replays what is left (before the configuration
            // it would drop the recorded calls).
            auto engine = engineOf(kestro);
            if (!waitFor([&] { return engine->isReadyToProcess(); }, 15.0)) {
                state.SkipWithError("the instance did not get its configuration");
                return;
            }
        }
        if (scenario == kPositionsReleasedAtTwoSeconds) {
            std::this_thread::sleep_until(created + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                        std::chrono::duration<double>(kReleaseAfterCreation)));
        }
        releaseAfterCreation.push_back(secondsSince(created));
        const auto releaseStart = std::chrono::steady_clock::now();
        kestro.reset();
        const double release = secondsSince(releaseStart);
        state.SetIterationTime(release);
        releases.push_back(release);
        takenTimes.push_back(takenAt->load());
        std::vector<std::shared_ptr<QuorvelKestro>> none;
        releaseInstances(none);   // lets the main queue settle before the next round
    }
    setSpreadCounters(state, "release_s", releases);
    setSpreadCounters(state, "calls_s", callTimes);
    // After the creation when recorded, after the first call when taken directly.
    setSpreadCounters(state, "taken_s", takenTimes);
    setSpreadCounters(state, "released_after_creation_s", releaseAfterCreation);
    if (!rowsAtRelease.empty()) setCounter(state, "recorded_rows", rowsAtRelease.back());
    setCounter(state, "positions", static_cast<double>(positions));
    setCounter(state, "metadata_calls", static_cast<double>(metadataCalls));
    setCounter(state, "metadata_bytes", static_cast<double>(metadataCalls ? metadataBytes : 0));
}

} // namespace

void registerReleaseFigure() {
    benchmark::RegisterBenchmark("Release/AfterBurst", releaseAfterBurstBenchmark)
        ->Arg(kRecordedWithMetadata)
        ->Arg(kTakenDirectly)
        ->Arg(kPositionsReleasedAtTwoSeconds)
        ->Arg(kPositionsTakenDirectly)
        ->Iterations(sized(3, 1))
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

} // namespace quorvel::bench
