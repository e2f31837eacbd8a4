// Figure 1: what `playheadPosition` costs the host's thread on a ready instance, beside a bare
// SerialQueue async hand-off of an empty task. Calls go in batches; between batches, outside
// the measured time, the queues are drained so that the backlog never grows without bound.
// Both wall time on the calling thread and its CPU time are kept.
#include "BenchFigures.h"
#include "BenchSupport.h"

#include "platform/SerialQueue.h"

#include <time.h>

#include <chrono>
#include <string>

namespace quorvel::bench {
namespace {

constexpr int kBatch = 256;

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

/// Runs `calls` batch after batch, draining between batches; reports per-call times.
template <class Call, class Drain>
void runBatches(benchmark::State& state, Call&& call, Drain&& drain) {
    double wall = 0, cpu = 0;
    int64_t calls = 0;
    for (auto _ : state) {
        const double cpuStart = threadCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kBatch; ++i) call();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpu += threadCpuSeconds() - cpuStart;
        wall += seconds;
        calls += kBatch;
        state.SetIterationTime(seconds);
        drain();
    }
    state.SetItemsProcessed(calls);
    setCounter(state, "ns_per_call", calls ? wall * 1e9 / static_cast<double>(calls) : 0);
    setCounter(state, "cpu_ns_per_call", calls ? cpu * 1e9 / static_cast<double>(calls) : 0);
}

void bareHandOff(benchmark::State& state) {
    auto queue = SerialQueue::create("com.quorvelkestro.bench.handoff");
    runBatches(
        state, [&] { queue->async([] {}); }, [&] { queue->sync([] {}); });
}

void playheadPosition(benchmark::State& state) {
    LocalServer server;
    server.setConfigDocument(configDocument(server.hostAndPort(), 3));
    HostPlatformScope platform(server);
    DataRootScope root;
    auto kestro = makeReadyInstance(nextAppId());
    if (!kestro) {
        state.SkipWithError("the instance did not get ready");
        return;
    }
    kestro->play(Value{{"channelName", "bench"}, {"mediaURL", "https://media.example.test/live.m3u8"}});
    kestro->loadMetadata(contentMetadata("asset-1"));
    drainInstance(kestro);

    int64_t position = 0;
    runBatches(
        state, [&] { kestro->playheadPosition(++position); }, [&] { drainInstance(kestro); });
    std::vector<std::shared_ptr<QuorvelKestro>> instances{std::move(kestro)};
    releaseInstances(instances);
}

} // namespace

void registerDispatchFigure() {
    const int64_t batches = sized(400, 2);
    benchmark::RegisterBenchmark("Dispatch/SerialQueueAsync", bareHandOff)
        ->Iterations(batches)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("Dispatch/PlayheadPosition", playheadPosition)
        ->Iterations(batches)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
}

} // namespace quorvel::bench
