// Figure 8: CPU per hour of playback. One instance with three processors (tqz, interval
// cadence, one-minute segments) is given one playhead per second for an hour, and its pings
// are stored and uploaded to a local collector. The hour is simulated: the library's clock is
// a manual one, advanced one second per playhead, so its timers (send timer, segment ends,
// error report) fire as they would in real time, while the benchmark paces the seconds a
// millisecond or so apart. The library runs in a child process of its own, so that its CPU
// time (every thread, those that ended included) is counted without the collector's, which
// stays in the benchmark's process; the child is started before any of its threads exist, so
// every timer of the library follows the manual clock.
#include "BenchFigures.h"
#include "BenchSupport.h"

#include "engine/QuorvelKestroInternal.h"
#include "engine/QvlApiWorker.h"
#include "platform/Clock.h"
#include "platform/SerialQueue.h"

#include <nlohmann/json.hpp>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace quorvel::bench {
namespace {

constexpr int kProcessors = 3;
constexpr double kPaceSeconds = 0.001;   // real time between two simulated seconds

double seconds(const struct timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

/// CPU seconds and voluntary context switches (a thread going to sleep: waiting for work, a
/// lock or a timer) of the whole process so far, every thread, also those that have ended.
/// Involuntary switches are left out: they follow the machine's load.
struct ProcessUsage {
    double user = 0, system = 0, switches = 0;
};
ProcessUsage processUsage() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return {seconds(usage.ru_utime), seconds(usage.ru_stime), static_cast<double>(usage.ru_nvcsw)};
}

/// CPU seconds of the calling thread so far.
double threadCpuSeconds() {
    struct timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

/// What the child reports back.
struct HourResult {
    bool ok = false;
    std::string error;
    double userSeconds = 0, systemSeconds = 0;   // the whole process, every thread
    double callerSeconds = 0;    // the host's calls into the library, on the calling thread
    double driverSeconds = 0;    // the rest of the calling thread: the benchmark's driving
    double wallSeconds = 0, extraSimulatedSeconds = 0, switches = 0;
    double librarySeconds() const { return userSeconds + systemSeconds - driverSeconds; }
};

/// Polls `condition` every 20 ms for up to `realSeconds`, then moves the clock on a second, up
/// to `maxTicks` times (commands and uploads that wait for a timer get it). The simulated
/// seconds it took; -1 when the condition never held. The polls are rare: what they ask of
/// the library (a look at the store) falls inside the measured time.
int tickUntil(ManualClock& clock, const std::function<bool()>& condition, double realSeconds, int maxTicks) {
    for (int tick = 0; tick <= maxTicks; ++tick) {
        if (waitFor(condition, realSeconds, 0.02)) return tick;
        if (tick < maxTicks) clock.advance(1);
    }
    return -1;
}

/// The child's work: one simulated hour (or `playheads` seconds) of playback, or of a ready
/// instance left idle for as long, with the CPU the process spent on it.
HourResult runHour(const std::string& hostAndPort, int64_t playheads, bool play) {
    HourResult result;
    auto clock = std::make_shared<ManualClock>();
    Clock::setShared(clock);   // before any of the library's threads exists
    HostPlatformScope platform(hostAndPort);
    DataRootScope root;

    auto kestro = QuorvelKestro::create(Value{{"appid", nextAppId()}, {"sfcode", "lab"}});
    auto engine = engineOf(kestro);
    if (!engine || tickUntil(*clock, [&] { return engine->canProcessCommand(); }, 0.25, 60) < 0) {
        result.error = "the instance did not get ready";
        return result;
    }
    drainInstance(kestro);

    // The host's calls count (their CPU on the calling thread); the rest of the calling
    // thread's time is the benchmark's own driving (moving the clock, pacing, waiting).
    double callSeconds = 0;
    const auto hostCall = [&](const auto& call) {
        const double before = threadCpuSeconds();
        call();
        callSeconds += threadCpuSeconds() - before;
    };
    const auto wallStart = std::chrono::steady_clock::now();
    const ProcessUsage processStart = processUsage();
    const double driverStart = threadCpuSeconds();
    if (play) {
        hostCall([&] { kestro->play(Value{{"channelName", "bench"}, {"mediaURL", "https://media.example.test/live.m3u8"}}); });
        hostCall([&] { kestro->loadMetadata(contentMetadata("asset-1")); });
    }
    for (int64_t second = 0; second < playheads; ++second) {
        if (play) hostCall([&] { kestro->playheadPosition(second); });
        clock->advance(1);
        std::this_thread::sleep_for(std::chrono::duration<double>(kPaceSeconds));
    }
    if (play) hostCall([&] { kestro->end(); });
    // Every ping the hour made reaches the collector: the end asks for an upload pass at once.
    drainInstance(kestro);
    const int extra = tickUntil(*clock, [&] { return pingsWaiting(kestro) == 0; }, 2.0, 180);
    const ProcessUsage processEnd = processUsage();
    const double driverSeconds = threadCpuSeconds() - driverStart;
    result.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    result.userSeconds = processEnd.user - processStart.user;
    result.systemSeconds = processEnd.system - processStart.system;
    result.switches = processEnd.switches - processStart.switches;
    result.callerSeconds = callSeconds;
    result.driverSeconds = driverSeconds - callSeconds;
    result.extraSimulatedSeconds = extra;
    if (extra < 0) {
        result.error = "stored pings were not all delivered";
        return result;
    }
    result.ok = true;
    return result;
}

/// Runs one hour in a child process (this executable, `--kestro_playback_child=...`).
HourResult hourInChild(const LocalServer& collector, int64_t playheads, bool play) {
    HourResult result;
    TempDir dir("kestro-bench-playback");
    const std::string resultPath = dir.path() + "/result.json";
    std::string arg = "--kestro_playback_child=" + collector.hostAndPort() + "," + std::to_string(playheads) + "," +
                      (play ? "play" : "idle") + "," + resultPath;
    // This very executable, even when its file has been replaced since it started.
    std::string self = "/proc/self/exe";
    std::vector<char*> argv{self.data(), arg.data(), nullptr};
    // KESTRO_BENCH_PLAYBACK_PREFIX runs the playback hour under a tool, to see where its CPU
    // goes: e.g. "valgrind --tool=callgrind" or "strace -f -c -o FILE".
    const char* prefix = play ? std::getenv("KESTRO_BENCH_PLAYBACK_PREFIX") : nullptr;
    std::error_code ec;
    std::string shell = "/bin/sh", option = "-c",
                command = std::string(prefix ? prefix : "") + " " + std::filesystem::read_symlink(self, ec).string() + " " + arg;
    if (prefix && *prefix) argv = {shell.data(), option.data(), command.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        result.error = "the child process could not be started";
        return result;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::ifstream in(resultPath);
    std::stringstream text;
    text << in.rdbuf();
    const auto json = nlohmann::json::parse(text.str(), nullptr, false);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || json.is_discarded() || !json.is_object()) {
        result.error = "the child process failed";
        return result;
    }
    result.ok = json.value("ok", false);
    result.error = json.value("error", std::string());
    result.userSeconds = json.value("user_s", 0.0);
    result.systemSeconds = json.value("system_s", 0.0);
    result.callerSeconds = json.value("caller_s", 0.0);
    result.driverSeconds = json.value("driver_s", 0.0);
    result.switches = json.value("switches", 0.0);
    result.wallSeconds = json.value("wall_s", 0.0);
    result.extraSimulatedSeconds = json.value("extra_simulated_s", 0.0);
    if (!result.ok && result.error.empty()) result.error = "the child process failed";
    return result;
}

/// Rounds of one playback hour each, then one idle hour of a ready instance as the baseline.
void playbackBenchmark(benchmark::State& state) {
    const int64_t playheads = state.range(0);
    const double hours = static_cast<double>(playheads) / 3600.0;
    LocalServer collector;
    collector.setConfigDocument(configDocument(collector.hostAndPort(), kProcessors));
    std::vector<double> cpuPerHour, callerPerHour, driverPerHour, wallPerHour;
    double user = 0, system = 0, switches = 0;
    uint64_t delivered = 0;
    std::string error;
    for (auto _ : state) {
        const uint64_t before = collector.pings();
        const HourResult hour = hourInChild(collector, playheads, true);
        if (!hour.ok) {
            error = hour.error;
            break;
        }
        delivered += collector.pings() - before;
        state.SetIterationTime(hour.wallSeconds);
        cpuPerHour.push_back(hour.librarySeconds() / hours);
        callerPerHour.push_back(hour.callerSeconds / hours);
        driverPerHour.push_back(hour.driverSeconds / hours);
        wallPerHour.push_back(hour.wallSeconds / hours);
        user += hour.userSeconds;
        system += hour.systemSeconds;
        switches += hour.switches;
    }
    if (error.empty() && delivered == 0) error = "no ping reached the collector";
    const HourResult idle = error.empty() ? hourInChild(collector, playheads, false) : HourResult{};
    if (error.empty() && !idle.ok) error = "idle hour: " + idle.error;
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    const double rounds = static_cast<double>(cpuPerHour.size());
    setSpreadCounters(state, "cpu_s_per_hour", cpuPerHour);
    setSpreadCounters(state, "caller_cpu_s_per_hour", callerPerHour);
    setSpreadCounters(state, "wall_s_per_hour", wallPerHour);
    setSpreadCounters(state, "driver_cpu_s_per_hour", driverPerHour);
    setCounter(state, "idle_cpu_s_per_hour", idle.librarySeconds() / hours);
    setCounter(state, "system_share", user + system > 0 ? system / (user + system) : 0);
    setCounter(state, "switches_per_playhead", switches / (rounds * static_cast<double>(playheads)));
    setCounter(state, "idle_switches_per_second", idle.switches / static_cast<double>(playheads));
    setCounter(state, "pings_per_hour", static_cast<double>(delivered) / (rounds * hours));
    setCounter(state, "playheads", static_cast<double>(playheads));
    setCounter(state, "processors", kProcessors);
}

} // namespace

int runPlaybackChild(const std::string& spec) {
    // host:port,playheads,play|idle,result path
    std::vector<std::string> parts;
    std::stringstream in(spec);
    for (std::string part; std::getline(in, part, ',');) parts.push_back(part);
    if (parts.size() != 4) return 2;
    const HourResult hour = runHour(parts[0], std::atoll(parts[1].c_str()), parts[2] == "play");
    const nlohmann::json json = {{"ok", hour.ok},
                                 {"error", hour.error},
                                 {"user_s", hour.userSeconds},
                                 {"system_s", hour.systemSeconds},
                                 {"caller_s", hour.callerSeconds},
                                 {"driver_s", hour.driverSeconds},
                                 {"switches", hour.switches},
                                 {"wall_s", hour.wallSeconds},
                                 {"extra_simulated_s", hour.extraSimulatedSeconds}};
    std::ofstream(parts[3]) << json.dump() << "\n";
    std::fflush(nullptr);
    // The instance and the manual clock are left as they are: nothing after the result counts.
    _exit(0);
}

void registerPlaybackFigure() {
    benchmark::RegisterBenchmark("Playback/CpuPerHour", playbackBenchmark)
        ->Arg(sized(3600, 130))
        ->Iterations(sized(3, 1))
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

} // namespace quorvel::bench
