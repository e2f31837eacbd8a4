// Figure 6: memory and size. The resident memory that each live, configured, idle instance
// adds to the process (1 and 10 instances of one app), with the heap in use beside it (steadier
// than page counts for a single instance), and the stripped size of the library.
#include "BenchFigures.h"
#include "BenchSupport.h"

#include "platform/MainQueue.h"

#include <malloc.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace quorvel::bench {
namespace {

constexpr double kMiB = 1024.0 * 1024.0;

struct Memory {
    double resident = 0;   // pages the process holds
    double heap = 0;       // bytes the allocator has handed out and not had back
};

/// Memory once the main queue has run and freed heap pages went back to the system.
Memory settledMemory() {
    MainQueue::drain();
    malloc_trim(0);
    const struct mallinfo2 info = mallinfo2();
    return Memory{static_cast<double>(residentBytes()), static_cast<double>(info.uordblks + info.hblkhd)};
}

void libraryBenchmark(benchmark::State& state) {
    const std::string library = kestroLibraryPath();
    TempDir dir("kestro-bench-size");
    const std::string stripped = dir.path() + "/libkestro.stripped.so";
    double strippedBytes = 0, fileBytes = 0;
    for (auto _ : state) {
        std::error_code ec;
        fileBytes = static_cast<double>(std::filesystem::file_size(library, ec));
        const std::string command = "objcopy --strip-all '" + library + "' '" + stripped + "' 2>/dev/null";
        if (library.empty() || ec || std::system(command.c_str()) != 0) {
            state.SkipWithError("libkestro could not be stripped (objcopy)");
            return;
        }
        strippedBytes = static_cast<double>(std::filesystem::file_size(stripped, ec));
    }
    setCounter(state, "stripped_bytes", strippedBytes);
    setCounter(state, "file_bytes", fileBytes);
    setCounter(state, "limit_bytes", 2 * kMiB);
}

void instancesBenchmark(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    LocalServer server;
    server.setConfigDocument(configDocument(server.hostAndPort(), 3));
    HostPlatformScope platform(server);
    DataRootScope root;
    const std::string appId = nextAppId();

    // Pool threads leave 5 s after their last task: both readings wait for that.
    const auto settle = std::chrono::duration<double>(sizedSeconds(6.0, 0.01));
    double perInstance = 0, heapPerInstance = 0;
    for (auto _ : state) {
        // The first instance of the process also starts what every instance shares (the
        // main queue, the pool, libcurl, SQLite): it stays alive, uncounted, so that the
        // measured instances neither pay for that nor reuse its freed memory.
        auto first = makeReadyInstances(nextAppId(), 1);
        if (first.empty()) {
            state.SkipWithError("the first instance did not get ready");
            return;
        }
        std::this_thread::sleep_for(settle);
        const Memory before = settledMemory();

        auto instances = makeReadyInstances(appId, count);
        if (instances.empty()) {
            state.SkipWithError("an instance did not get ready");
            releaseInstances(first);
            return;
        }
        std::this_thread::sleep_for(settle);
        const Memory after = settledMemory();
        perInstance = (after.resident - before.resident) / count;
        heapPerInstance = (after.heap - before.heap) / count;
        releaseInstances(instances);
        releaseInstances(first);
    }
    setCounter(state, "bytes_per_instance", perInstance);
    setCounter(state, "heap_bytes_per_instance", heapPerInstance);
    setCounter(state, "instances", count);
    setCounter(state, "limit_bytes", 4 * kMiB);
}

} // namespace

void registerFootprintFigure() {
    auto* memory = benchmark::RegisterBenchmark("Footprint/InstanceMemory", instancesBenchmark);
    // The smoke run only keeps the benchmark working: one size is enough.
    if (smoke()) memory->Arg(2);
    else memory->Arg(1)->Arg(10);
    memory->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Footprint/LibraryStripped", libraryBenchmark)->Iterations(1)->Unit(benchmark::kMillisecond);
}

} // namespace quorvel::bench
