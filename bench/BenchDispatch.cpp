// Figure 1: what `playheadPosition` costs the host's thread on a ready instance, beside a bare
// SerialQueue async hand-off of an empty task onto a running queue (and, for comparison, onto
// an idle one, which must start the queue again at most calls). Calls go in batches; between
// batches, outside the measured time, the queues are drained so that the backlog never grows
// without bound. The sides take turns batch by batch, so that a busy machine falls on all alike.
//
// Each batch keeps the calling thread's wall time, its CPU time and how often it was
// preempted. Wall time also holds the time the thread was off its core: a third series makes
// the same calls while the instance's commands queue is held by a waiting task, so that none
// of the library's threads works during the batch; what the wall time loses then is what the
// library's own threads took from the caller.
#include "BenchFigures.h"
#include "BenchSupport.h"

#include "engine/QuorvelKestroInternal.h"
#include "platform/Semaphore.h"
#include "platform/SerialQueue.h"

#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <string>
#include <vector>

namespace quorvel::bench {
namespace {

constexpr int kBatch = 256;

/// One batch, per call: wall and CPU nanoseconds, and the preemptions of the whole batch.
struct Batch {
    double wall = 0, cpu = 0, preemptions = 0;
};

/// The calling thread's clocks, read so that the wall interval lies inside the CPU one and
/// the preemption count (a costly system call) lies outside both.
long preemptionsSoFar() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nivcsw;
}

double threadCpuNanoseconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

template <class Call>
Batch timeBatch(Call&& call) {
    const long preemptions = preemptionsSoFar();
    const double cpu = threadCpuNanoseconds();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) call();
    const auto end = std::chrono::steady_clock::now();
    Batch b;
    b.cpu = (threadCpuNanoseconds() - cpu) / kBatch;
    b.preemptions = static_cast<double>(preemptionsSoFar() - preemptions);
    b.wall = std::chrono::duration<double, std::nano>(end - start).count() / kBatch;
    return b;
}

/// The batches of one side.
struct Series {
    std::vector<Batch> batches;

    void add(const Batch& b) { batches.push_back(b); }
    void add(const Series& other) { batches.insert(batches.end(), other.batches.begin(), other.batches.end()); }
    template <class Field>
    std::vector<double> values(Field field) const {
        std::vector<double> out;
        for (const auto& b : batches) out.push_back(b.*field);
        return out;
    }
    double median(double Batch::*field) const { return spreadOf(values(field)).median; }
    double mean(double Batch::*field) const {
        double sum = 0;
        for (const auto& b : batches) sum += b.*field;
        return batches.empty() ? 0 : sum / static_cast<double>(batches.size());
    }
};

void setSeriesCounters(benchmark::State& state, const std::string& side, const Series& s) {
    state.counters[side + "_wall_median_ns"] = benchmark::Counter(s.median(&Batch::wall));
    state.counters[side + "_cpu_median_ns"] = benchmark::Counter(s.median(&Batch::cpu));
    state.counters[side + "_wall_mean_ns"] = benchmark::Counter(s.mean(&Batch::wall));
    state.counters[side + "_cpu_mean_ns"] = benchmark::Counter(s.mean(&Batch::cpu));
    state.counters[side + "_preemptions_per_batch"] = benchmark::Counter(s.mean(&Batch::preemptions));
}

/// Holds a queue with a task that waits until the scope ends: nothing else runs on it meanwhile.
/// The task shares the semaphores: it may still be returning from its wait after the scope ended.
class QueueHold {
public:
    explicit QueueHold(const std::shared_ptr<SerialQueue>& queue) {
        queue->async([signals = signals_] {
            signals->holding.signal();
            signals->release.wait();
        });
        signals_->holding.wait();
    }
    ~QueueHold() { signals_->release.signal(); }

private:
    struct Signals {
        Semaphore holding{0}, release{0};
    };
    std::shared_ptr<Signals> signals_ = std::make_shared<Signals>();
};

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
    const auto commands = QuorvelKestroInternal::commandsQueue(*kestro);
    auto bare = SerialQueue::create("com.quorvelkestro.bench.handoff");

    const int64_t batchesPerRound = sized(60, 2);
    int64_t position = 0;
    Series allBare, allIdle, allCall, allHeld;
    std::vector<double> wallRatios, cpuRatios, callWalls, callCpus;
    for (auto _ : state) {
        Series roundBare, roundIdle, roundCall, roundHeld;
        for (int64_t i = 0; i < batchesPerRound; ++i) {
            {
                // The judged baseline: the queue runs a task, as the commands queue does
                // for nearly all of a batch of playheads (it starts once per batch).
                QueueHold hold(bare);
                roundBare.add(timeBatch([&] { bare->async([] {}); }));
            }
            bare->sync([] {});
            // An idle queue: its empty tasks run at once, so most calls start it again.
            roundIdle.add(timeBatch([&] { bare->async([] {}); }));
            bare->sync([] {});
            roundCall.add(timeBatch([&] { kestro->playheadPosition(++position); }));
            drainInstance(kestro);
            {
                QueueHold hold(commands);
                roundHeld.add(timeBatch([&] { kestro->playheadPosition(++position); }));
            }
            drainInstance(kestro);
        }
        state.SetIterationTime(roundCall.mean(&Batch::wall) * 1e-9 * kBatch * static_cast<double>(batchesPerRound));
        wallRatios.push_back(roundCall.median(&Batch::wall) / roundBare.median(&Batch::wall));
        cpuRatios.push_back(roundCall.median(&Batch::cpu) / roundBare.median(&Batch::cpu));
        callWalls.push_back(roundCall.median(&Batch::wall));
        callCpus.push_back(roundCall.median(&Batch::cpu));
        allBare.add(roundBare);
        allIdle.add(roundIdle);
        allCall.add(roundCall);
        allHeld.add(roundHeld);
    }
    state.SetItemsProcessed(static_cast<int64_t>(allCall.batches.size()) * kBatch);
    setSeriesCounters(state, "call", allCall);
    setSeriesCounters(state, "bare", allBare);
    setSeriesCounters(state, "idle", allIdle);
    setSeriesCounters(state, "held", allHeld);
    // Judged: the median batch over all rounds, wall and CPU, each beside the baseline's.
    setCounter(state, "wall_ratio", allCall.median(&Batch::wall) / allBare.median(&Batch::wall));
    setCounter(state, "cpu_ratio", allCall.median(&Batch::cpu) / allBare.median(&Batch::cpu));
    setSpreadCounters(state, "round_wall_ratio", wallRatios);
    setSpreadCounters(state, "round_cpu_ratio", cpuRatios);
    setSpreadCounters(state, "round_call_wall_ns", callWalls);
    setSpreadCounters(state, "round_call_cpu_ns", callCpus);
    std::vector<std::shared_ptr<QuorvelKestro>> instances{std::move(kestro)};
    releaseInstances(instances);
}

} // namespace

void registerDispatchFigure() {
    benchmark::RegisterBenchmark("Dispatch/PlayheadPosition", playheadPosition)
        ->Iterations(sized(5, 1))
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

} // namespace quorvel::bench
