// Figure 6: memory and size. The resident memory that each live, configured, idle instance
// adds to the process (1 and 10 instances of one app), with the heap in use beside it (steadier
// than page counts for a single instance); what the first instance of a fresh process adds
// (measured in a child process, split by where the pages are); and the stripped size of the
// library.
#include "BenchFigures.h"
#include "BenchSupport.h"

#include "platform/MainQueue.h"

#include <malloc.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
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

/// Pages the process holds, per mapped file (by file name) and for anonymous memory (heap,
/// thread stacks, per-thread malloc arenas), from /proc/self/smaps.
std::map<std::string, double> residentByMapping() {
    std::map<std::string, double> resident;
    std::ifstream smaps("/proc/self/smaps");
    std::string line, mapping;
    while (std::getline(smaps, line)) {
        std::istringstream fields(line);
        std::string first;
        fields >> first;
        if (first == "Rss:") {
            double kib = 0;
            fields >> kib;
            resident[mapping] += kib * 1024.0;
        } else if (first.find('-') != std::string::npos && first.back() != ':') {
            // A mapping's header: address range, permissions, offset, device, inode, path.
            std::string permissions, offset, device, inode, path;
            fields >> permissions >> offset >> device >> inode;
            std::getline(fields >> std::ws, path);
            mapping = (path.empty() || path.front() == '[') ? std::string("anonymous")
                                                             : std::filesystem::path(path).filename().string();
        }
    }
    return resident;
}

int threadCount() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
    }
    return 0;
}

} // namespace

int runFirstInstanceProbe() {
    // Everything the measurement needs around the instance (servers, data root) is started
    // and settled first; then one ready instance is made and left idle.
    LocalServer server;
    server.setConfigDocument(configDocument(server.hostAndPort(), 3));
    HostPlatformScope platform(server);
    DataRootScope root;
    const auto settle = std::chrono::duration<double>(sizedSeconds(6.0, 0.01));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const Memory before = settledMemory();
    const auto pagesBefore = residentByMapping();
    const int threadsBefore = threadCount();

    auto first = makeReadyInstances(nextAppId(), 1);
    if (first.empty()) return 1;
    // Pool threads leave 5 s after their last task: what stays is what every instance shares.
    std::this_thread::sleep_for(settle);
    const Memory after = settledMemory();
    const auto pagesAfter = residentByMapping();
    std::printf("resident_bytes %.0f\n", after.resident - before.resident);
    std::printf("heap_bytes %.0f\n", after.heap - before.heap);
    std::printf("threads %d\n", threadCount() - threadsBefore);
    for (const auto& [mapping, bytes] : pagesAfter) {
        const auto was = pagesBefore.find(mapping);
        const double added = bytes - (was == pagesBefore.end() ? 0.0 : was->second);
        if (added != 0) std::printf("pages %s %.0f\n", mapping.c_str(), added);
    }
    std::fflush(stdout);
    releaseInstances(first);
    return 0;
}

namespace {

/// Runs the probe above in a fresh process (this program, `--kestro_first_instance`).
void firstInstanceBenchmark(benchmark::State& state) {
    std::map<std::string, double> figures, pages;
    for (auto _ : state) {
        std::string command = "'" + std::filesystem::read_symlink("/proc/self/exe").string() + "' --kestro_first_instance";
        if (smoke()) command += " --kestro_smoke";
        FILE* child = popen(command.c_str(), "r");
        if (!child) break;
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, child)) {
            std::istringstream fields(buffer);
            std::string key, mapping;
            double value = 0;
            fields >> key;
            if (key == "pages") {
                fields >> mapping >> value;
                pages[mapping] = value;
            } else if (fields >> value) {
                figures[key] = value;
            }
        }
        if (pclose(child) != 0 || !figures.count("resident_bytes")) {
            state.SkipWithError("the first instance of a fresh process did not get ready");
            return;
        }
    }
    for (const auto& [key, value] : figures) setCounter(state, key.c_str(), value);
    // The larger mappings by name ("pages:anonymous", "pages:libcrypto.so.3", ...); the
    // others together as "pages:other".
    double other = 0;
    for (const auto& [mapping, bytes] : pages) {
        if (bytes >= 64 * 1024 || mapping == "anonymous") state.counters["pages:" + mapping] = benchmark::Counter(bytes);
        else other += bytes;
    }
    setCounter(state, "pages:other", other);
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
    benchmark::RegisterBenchmark("Footprint/FirstInstance", firstInstanceBenchmark)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Footprint/LibraryStripped", libraryBenchmark)->Iterations(1)->Unit(benchmark::kMillisecond);
}

} // namespace quorvel::bench
