// Figure 2: pipeline throughput. Playheads per second from the public call until every
// resulting ping is in the ping store, with 1, 3 and 10 processors (tqz, interval cadence,
// one-minute segments, playheads counted by the processors). The time of one round runs from
// the first call until the commands, processing, processor and cache queues have drained;
// the uploads the pings start are let finish outside the measured time.
#include "BenchFigures.h"
#include "BenchSupport.h"

#include "engine/QvlApiWorker.h"
#include "platform/SerialQueue.h"

#include <chrono>
#include <string>
#include <vector>

namespace quorvel::bench {
namespace {

void pipelineBenchmark(benchmark::State& state) {
    const int processors = static_cast<int>(state.range(0));
    const int64_t playheadsPerRound = sized(1800, 130);
    LocalServer server;
    server.setConfigDocument(configDocument(server.hostAndPort(), processors));
    HostPlatformScope platform(server);
    DataRootScope root;
    auto kestro = makeReadyInstance(nextAppId());
    if (!kestro) {
        state.SkipWithError("the instance did not get ready");
        return;
    }
    auto engine = engineOf(kestro);
    kestro->play(Value{{"channelName", "bench"}, {"mediaURL", "https://media.example.test/live.m3u8"}});
    kestro->loadMetadata(contentMetadata("asset-1"));
    drainInstance(kestro);
    const auto settleUploads = [&] {
        if (auto queue = engine->dataTransferQueue()) queue->sync([] {});
    };
    settleUploads();
    const uint64_t storedBefore = storedPings(kestro);
    server.resetCounts();

    int64_t position = 0, playheads = 0;
    double seconds = 0;
    std::vector<double> roundRates;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (int64_t i = 0; i < playheadsPerRound; ++i) kestro->playheadPosition(++position);
        drainInstance(kestro);
        const double round = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(round);
        seconds += round;
        playheads += playheadsPerRound;
        if (round > 0) roundRates.push_back(static_cast<double>(playheadsPerRound) / round);
        settleUploads();
    }
    drainInstance(kestro);
    settleUploads();
    // Every ping made is either still stored or already delivered.
    const double pings = static_cast<double>(server.pings()) + static_cast<double>(storedPings(kestro)) -
                         static_cast<double>(storedBefore);
    state.SetItemsProcessed(playheads);
    setCounter(state, "playheads_per_s", seconds > 0 ? static_cast<double>(playheads) / seconds : 0);
    setSpreadCounters(state, "round_playheads_per_s", roundRates);
    setCounter(state, "processor_calls_per_s", seconds > 0 ? static_cast<double>(playheads) * processors / seconds : 0);
    setCounter(state, "pings", pings);
    setCounter(state, "processors", processors);
    std::vector<std::shared_ptr<QuorvelKestro>> instances{std::move(kestro)};
    releaseInstances(instances);
}

} // namespace

void registerPipelineFigure() {
    auto* b = benchmark::RegisterBenchmark("Pipeline/Playheads", pipelineBenchmark);
    // The smoke run only keeps the benchmark working: one size is enough.
    if (smoke()) b->Arg(3);
    else b->Arg(1)->Arg(3)->Arg(10);
    b->Iterations(sized(4, 1))
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

} // namespace quorvel::bench
