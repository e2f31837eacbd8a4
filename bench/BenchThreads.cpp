// Figure 9: threads. The most threads a process holds while 1 or 64 instances of one app
// play at once (play, metadata, playheads, stop and end on each, from eight host threads that
// take the instances in turn) until their pings have reached the collector. Counted from
// /proc/self/task every 2 ms, less the threads the process had before the first instance
// (the benchmark's own, the local server's). Each instance has one worker thread of its own;
// what all share is the pool (at most Executor::kMaxThreads threads while the network answers
// within a second) and two more threads (the shared timer loop and the network-change watcher),
// so the bound is one per instance + 18.
#include "BenchFigures.h"
#include "BenchSupport.h"

#include "engine/QvlApiWorker.h"
#include "platform/Executor.h"

#include "ThreadPeak.h"

#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::bench {
namespace {

using testing::processThreads;
using testing::ThreadPeak;

constexpr int kHostThreads = 8;
constexpr int kSharedThreads = 2;  // the shared timer loop and the network-change watcher

void threadsBenchmark(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    // Pool threads of the earlier figures leave 5 s after their last task.
    const double settle = sizedSeconds(6.0, 0.05);
    // A thread of the server for each connection the instances keep (their uploads and their
    // configuration requests), so that every client is answered at once: a collector that kept
    // clients waiting for one of a few threads for a second or more would count here as the
    // waits on the network that the pool lets have threads of their own. Connections left idle
    // are dropped after 1 s.
    LocalServer server(1, 3 * static_cast<int>(state.range(0)) + 8);
    server.setConfigDocument(configDocument(server.hostAndPort(), 3));
    HostPlatformScope platform(server);
    DataRootScope root;
    const std::string address = server.hostAndPort();
    if (!testing::answersRequests("127.0.0.1", std::stoi(address.substr(address.find(':') + 1)))) {
        state.SkipWithError("the local server does not answer");
        return;
    }

    int peak = 0, before = 0;
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::duration<double>(settle));
        server.resetCounts();
        std::vector<std::shared_ptr<QuorvelKestro>> instances;
        std::latch go(1);
        std::vector<std::thread> hosts;
        for (int h = 0; h < kHostThreads; ++h) {
            hosts.emplace_back([&, h] {
                go.wait();
                for (size_t i = h; i < instances.size(); i += kHostThreads) {
                    auto& kestro = *instances[i];
                    kestro.play(Value{{"channelname", "Threads"}});
                    kestro.loadMetadata(contentMetadata("THREADS-" + std::to_string(i)));
                }
                for (int64_t position = 0; position <= 45; ++position)
                    for (size_t i = h; i < instances.size(); i += kHostThreads) instances[i]->playheadPosition(position);
                for (size_t i = h; i < instances.size(); i += kHostThreads) {
                    instances[i]->stop();
                    instances[i]->end();
                }
            });
        }
        ThreadPeak sampler;
        before = processThreads();  // hosts and sampler included

        instances = makeReadyInstances(nextAppId(), count, 60.0);
        if (instances.empty()) {
            go.count_down();
            for (auto& host : hosts) host.join();
            state.SkipWithError("the instances did not get ready");
            return;
        }
        go.count_down();
        for (auto& host : hosts) host.join();
        // Each end flushes the open segment and asks for an upload pass.
        const bool delivered = waitFor([&] { return server.pings() >= static_cast<uint64_t>(count); }, 60.0);
        for (const auto& kestro : instances) drainInstance(kestro);
        releaseInstances(instances);
        peak = sampler.stop() - before;
        if (!delivered) {
            state.SkipWithError("the pings did not reach the collector");
            return;
        }
    }
    setCounter(state, "instances", count);
    setCounter(state, "peak_threads", peak);
    setCounter(state, "pool_peak_threads", Executor::peakThreads());
    // A wait on the network that lasts past Executor::kLongWaitSeconds no longer counts against
    // the pool (a thread may start in its place): none should here, where the server answers.
    setCounter(state, "long_wait_peak", Executor::peakLongWaits());
    setCounter(state, "bound", count + Executor::kMaxThreads + kSharedThreads);
    setCounter(state, "fixed_part", Executor::kMaxThreads + kSharedThreads);
    setCounter(state, "pings", static_cast<double>(server.pings()));
}

} // namespace

void registerThreadsFigure() {
    benchmark::RegisterBenchmark("Threads/Peak", threadsBenchmark)
        ->Arg(1)
        ->Arg(sized(64, 4))
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
}

} // namespace quorvel::bench
