// Figure 7: an idle instance. Context switches of the whole process (every thread, also those
// that ended) while it holds one ready, idle instance, beside the same process holding none
// for as long. No timer of the instance is due within the window: the send timer runs every
// 90 s, the error report every 60 min and the configuration refresh once a day.
#include "BenchFigures.h"
#include "BenchSupport.h"

#include <chrono>
#include <string>
#include <thread>

namespace quorvel::bench {
namespace {

/// Switches per second over `seconds` of the calling thread sleeping.
double switchesPerSecond(double seconds) {
    const uint64_t before = contextSwitches();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return static_cast<double>(contextSwitches() - before) / elapsed;
}

void idleBenchmark(benchmark::State& state) {
    const double window = sizedSeconds(10.0, 0.2);
    // Pool threads leave 5 s after their last task; the server drops idle connections after 1 s.
    const double settle = sizedSeconds(6.0, 0.05);
    LocalServer server(1);
    server.setConfigDocument(configDocument(server.hostAndPort(), 3));
    HostPlatformScope platform(server);
    DataRootScope root;

    double baseline = 0, withInstance = 0;
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::duration<double>(settle));
        baseline = switchesPerSecond(window);

        std::vector<std::shared_ptr<QuorvelKestro>> instances;
        instances.push_back(makeReadyInstance(nextAppId()));
        if (!instances.back()) {
            state.SkipWithError("the instance did not get ready");
            return;
        }
        drainInstance(instances.back());
        std::this_thread::sleep_for(std::chrono::duration<double>(settle));
        withInstance = switchesPerSecond(window);
        state.SetIterationTime(window);
        releaseInstances(instances);
    }
    setCounter(state, "switches_per_s", withInstance);
    setCounter(state, "baseline_switches_per_s", baseline);
    setCounter(state, "excess_per_s", withInstance - baseline);
    setCounter(state, "window_s", window);
    setCounter(state, "timers_due", 0);
}

} // namespace

void registerIdleFigure() {
    benchmark::RegisterBenchmark("Idle/ContextSwitches", idleBenchmark)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

} // namespace quorvel::bench
