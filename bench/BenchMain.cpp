// kestro-bench: the library's figures, each measured beside its baseline in the same run.
//
//   kestro-bench                              runs every figure, console output
//   kestro-bench --kestro_results=FILE        the same, then writes the side-by-side table
//   kestro-bench --kestro_smoke               tiny sizes: each figure once, in seconds (CI);
//                                             fails when a benchmark could not do its work
//   kestro-bench --kestro_realtime_seconds=N  figure 8's real-time rounds: N seconds of playback
//                --kestro_realtime_rounds=N   each (default 180), N rounds (default 3)
//   kestro-bench --kestro_playback_child=...  (internal) the library's side of figure 8
//   kestro-bench --kestro_first_instance      (internal) the fresh process that figure 6
//                                             measures its first instance in
//
// Every other argument goes to Google Benchmark (--benchmark_filter=..., etc.).
#include "BenchFigures.h"
#include "BenchResults.h"
#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::string resultsPath;
    std::vector<std::string> args;
    args.emplace_back(argv[0]);
    bool firstInstanceProbe = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--kestro_playback_child=", 0) == 0) {
            return quorvel::bench::runPlaybackChild(arg.substr(std::strlen("--kestro_playback_child=")));
        } else if (arg == "--kestro_smoke") {
            quorvel::bench::setSmoke(true);
        } else if (arg.rfind("--kestro_realtime_seconds=", 0) == 0) {
            quorvel::bench::setRealTimePlayback(std::atoi(arg.c_str() + std::strlen("--kestro_realtime_seconds=")), 0);
        } else if (arg.rfind("--kestro_realtime_rounds=", 0) == 0) {
            quorvel::bench::setRealTimePlayback(0, std::atoi(arg.c_str() + std::strlen("--kestro_realtime_rounds=")));
        } else if (arg == "--kestro_first_instance") {
            firstInstanceProbe = true;
        } else if (arg.rfind("--kestro_results=", 0) == 0) {
            resultsPath = arg.substr(std::strlen("--kestro_results="));
        } else {
            args.push_back(arg);
        }
    }
    if (firstInstanceProbe) return quorvel::bench::runFirstInstanceProbe();
    std::string jsonPath;
    std::unique_ptr<quorvel::bench::TempDir> jsonDir;
    if (!resultsPath.empty()) {
        jsonPath = resultsPath + ".json.tmp";
    } else if (quorvel::bench::smoke()) {
        jsonDir = std::make_unique<quorvel::bench::TempDir>("kestro-bench-smoke");
        jsonPath = jsonDir->path() + "/results.json";
    }
    if (!jsonPath.empty()) {
        args.push_back("--benchmark_out=" + jsonPath);
        args.push_back("--benchmark_out_format=json");
    }

    std::vector<char*> raw;
    for (auto& arg : args) raw.push_back(arg.data());
    raw.push_back(nullptr);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, raw.data());
    if (benchmark::ReportUnrecognizedArguments(count, raw.data())) return 1;

    const double loadAtStart = quorvel::bench::loadAverage();
    quorvel::bench::registerAllFigures();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // Missed targets never fail a run; a benchmark that could not do its work fails the smoke run.
    int status = 0;
    if (quorvel::bench::smoke()) {
        const auto failed = quorvel::bench::failedBenchmarks(jsonPath);
        if (!failed) {
            std::fprintf(stderr, "kestro-bench: no results to check\n");
            status = 1;
        } else {
            for (const auto& line : *failed) std::fprintf(stderr, "kestro-bench: FAILED %s\n", line.c_str());
            if (!failed->empty()) status = 1;
        }
    }
    if (resultsPath.empty()) return status;
    const bool written = quorvel::bench::writeResults(jsonPath, resultsPath, loadAtStart);
    std::error_code ec;
    std::filesystem::remove(jsonPath, ec);
    if (!written) {
        std::fprintf(stderr, "kestro-bench: could not write %s\n", resultsPath.c_str());
        return 1;
    }
    std::printf("Results written to %s\n", resultsPath.c_str());
    return status;
}
