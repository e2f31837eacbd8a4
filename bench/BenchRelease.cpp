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
//   Release/AfterBurst/2  20,000 positions alone (after one plain metadata, which they need),
//                         recorded as in 0, then released.
// Each round uses a fresh instance in a fresh data directory. One tqz processor (the
// benchmarks' configuration document); the log at its default level.
#include "BenchFigures.h"
#include "BenchSupport.h"

#include "engine/QuorvelKestroInternal.h"
#include "engine/QvlApiWorker.h"
#include "foundation/QvlCache.h"
#include "StoredRows.h"

#include <chrono>
#include <string>
#include <vector>

namespace quorvel::bench {
namespace {

enum Scenario { kRecordedWithMetadata = 0, kTakenDirectly = 1, kRecordedPositions = 2 };

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void releaseAfterBurstBenchmark(benchmark::State& state) {
    const auto scenario = static_cast<Scenario>(state.range(0));
    const int64_t positions = sized(20000, 150);
    const int64_t metadataCalls = scenario == kRecordedPositions ? 0 : sized(200, 3);
    const size_t metadataBytes = static_cast<size_t>(sized(900 * 1024, 4 * 1024));
    Value metadata = contentMetadata("burst-1");
    metadata["description"] = std::string(metadataBytes, 'd');

    LocalServer server;
    server.setConfigDocument(configDocument(server.hostAndPort(), 1));
    // The configuration comes half a second after the creation: the first calls find the
    // instance without it and are recorded, and the later ones join them (the replay empties
    // the table only at 15 a second).
    if (scenario != kTakenDirectly) server.setConfigDelay(0.5);
    HostPlatformScope platform(server);

    std::vector<double> releases, callTimes, rowsAtRelease;
    for (auto _ : state) {
        DataRootScope root;
        std::shared_ptr<QuorvelKestro> kestro;
        if (scenario == kTakenDirectly) {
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
        if (scenario != kTakenDirectly) {
            // Released once every call is recorded: the release is left with their replay.
            QuorvelKestroInternal::drainCommandsQueue(*kestro);
            callTimes.push_back(secondsSince(callsStart));
            const uint32_t recorded = testing::storedRows(kestro, {QvlCache::kTableSession});
            if (recorded == UINT32_MAX || recorded < static_cast<uint32_t>(positions / 2)) {
                state.SkipWithError("the calls were not recorded (the configuration came first)");
                return;
            }
            rowsAtRelease.push_back(recorded);
            // Configured, replaying: the release replays what is left (before the configuration
            // it would drop the recorded calls).
            auto engine = engineOf(kestro);
            if (!waitFor([&] { return engine->isReadyToProcess(); }, 15.0)) {
                state.SkipWithError("the instance did not get its configuration");
                return;
            }
        } else {
            callTimes.push_back(secondsSince(callsStart));
            rowsAtRelease.push_back(0);
        }
        const auto releaseStart = std::chrono::steady_clock::now();
        kestro.reset();
        const double release = secondsSince(releaseStart);
        state.SetIterationTime(release);
        releases.push_back(release);
        std::vector<std::shared_ptr<QuorvelKestro>> none;
        releaseInstances(none);   // lets the main queue settle before the next round
    }
    setSpreadCounters(state, "release_s", releases);
    setSpreadCounters(state, "calls_s", callTimes);
    setCounter(state, "recorded_rows", rowsAtRelease.empty() ? 0 : rowsAtRelease.back());
    setCounter(state, "positions", static_cast<double>(positions));
    setCounter(state, "metadata_calls", static_cast<double>(metadataCalls));
    setCounter(state, "metadata_bytes", static_cast<double>(metadataCalls ? metadataBytes : 0));
}

} // namespace

void registerReleaseFigure() {
    benchmark::RegisterBenchmark("Release/AfterBurst", releaseAfterBurstBenchmark)
        ->Arg(kRecordedWithMetadata)
        ->Arg(kTakenDirectly)
        ->Arg(kRecordedPositions)
        ->Iterations(sized(3, 1))
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

} // namespace quorvel::bench
