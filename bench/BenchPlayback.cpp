// Figure 8: CPU per hour of playback. One instance with three processors (tqz, interval
// cadence, one-minute segments) is given one playhead per second, and its pings are stored and
// uploaded to a local collector. It is measured twice:
// - a simulated hour: the library's clock is a manual one, advanced one second per playhead, so
//   its timers (send timer, segment ends, error report) fire as they would in real time, while
//   the benchmark paces the seconds a millisecond or so apart;
// - in real time, on the library's own clock: rounds of a few real minutes at one playhead a
//   second, scaled to the hour. Each thread then waits a whole second for its next work, as in
//   a real player, which the simulated hour does not show; the target is judged on this one.
// The library runs in a child process of its own, so that its CPU time (every thread, those
// that ended included) is counted without the collector's, which stays in the benchmark's
// process; the simulated hour's child is started before any of its threads exist, so every
// timer of the library follows the manual clock.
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

// The real-time rounds: seconds of playback measured per round and rounds (set from the
// command line before the figures are registered). 180 s holds exactly two periods of the
// send timer (90 s) and three one-minute segments, whatever their phase, so every round
// measures the same work.
int gRealTimeSeconds = 180;
int gRealTimeRounds = 3;
// Playheads before a real-time round's measured window (the session's start is counted once).
constexpr int kWarmUpSeconds = 5;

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

/// What the library spent between two marks: the whole process, less the calling thread's
/// own driving (moving the clock, pacing, waiting); the host's calls on that thread count.
struct Phase {
    double user = 0, system = 0, switches = 0;
    double callerSeconds = 0;   // the host's calls into the library, on the calling thread
    double driverSeconds = 0;   // the rest of the calling thread: the benchmark's driving
    double librarySeconds() const { return user + system - driverSeconds; }
};

/// Marks the CPU of the process and of the calling thread, and times the host's calls.
class LibraryCpu {
public:
    struct Mark {
        ProcessUsage process;
        double thread = 0, calls = 0;
    };
    template <class Call>
    void call(const Call& call) {
        const double before = threadCpuSeconds();
        call();
        calls_ += threadCpuSeconds() - before;
    }
    Mark mark() const { return {processUsage(), threadCpuSeconds(), calls_}; }
    static Phase between(const Mark& from, const Mark& to) {
        Phase phase;
        phase.user = to.process.user - from.process.user;
        phase.system = to.process.system - from.process.system;
        phase.switches = to.process.switches - from.process.switches;
        phase.callerSeconds = to.calls - from.calls;
        phase.driverSeconds = (to.thread - from.thread) - phase.callerSeconds;
        return phase;
    }

private:
    double calls_ = 0;
};

/// What the simulated hour's child reports back.
struct HourResult {
    bool ok = false;
    std::string error;
    Phase phase;
    double wallSeconds = 0, extraSimulatedSeconds = 0;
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

Value playOptions() { return Value{{"channelName", "bench"}, {"mediaURL", "https://media.example.test/live.m3u8"}}; }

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

    LibraryCpu cpu;
    const auto wallStart = std::chrono::steady_clock::now();
    const LibraryCpu::Mark start = cpu.mark();
    if (play) {
        cpu.call([&] { kestro->play(playOptions()); });
        cpu.call([&] { kestro->loadMetadata(contentMetadata("asset-1")); });
    }
    for (int64_t second = 0; second < playheads; ++second) {
        if (play) cpu.call([&] { kestro->playheadPosition(second); });
        clock->advance(1);
        std::this_thread::sleep_for(std::chrono::duration<double>(kPaceSeconds));
    }
    if (play) cpu.call([&] { kestro->end(); });
    // Every ping the hour made reaches the collector: the end asks for an upload pass at once.
    drainInstance(kestro);
    const int extra = tickUntil(*clock, [&] { return pingsWaiting(kestro) == 0; }, 2.0, 180);
    result.phase = LibraryCpu::between(start, cpu.mark());
    result.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    result.extraSimulatedSeconds = extra;
    if (extra < 0) {
        result.error = "stored pings were not all delivered";
        return result;
    }
    result.ok = true;
    return result;
}

/// What a real-time round's child reports back: the session's start (play, metadata and the
/// warm-up seconds), the measured window of `seconds` playheads, and the end with the delivery
/// of every ping still stored.
struct RealTimeResult {
    bool ok = false;
    std::string error;
    Phase start, window, end;
    double windowWallSeconds = 0;
};

/// The child's work in real time: the library's own clock, one playhead a second from the
/// host's thread, as a player gives them.
RealTimeResult runRealTime(const std::string& hostAndPort, int64_t windowSeconds, int64_t warmUpSeconds) {
    RealTimeResult result;
    HostPlatformScope platform(hostAndPort);
    DataRootScope root;

    auto kestro = QuorvelKestro::create(Value{{"appid", nextAppId()}, {"sfcode", "lab"}});
    auto engine = engineOf(kestro);
    if (!engine || !waitFor([&] { return engine->canProcessCommand(); }, 30.0, 0.02)) {
        result.error = "the instance did not get ready";
        return result;
    }
    drainInstance(kestro);

    using SteadyClock = std::chrono::steady_clock;
    LibraryCpu cpu;
    int64_t position = 0;
    const SteadyClock::time_point t0 = SteadyClock::now();
    const auto at = [&](int64_t second) { return t0 + std::chrono::seconds(second); };
    // Playheads up to (not including) `second`, each at its own second; returns at `second`.
    const auto playUntil = [&](int64_t second) {
        for (; position < second; ++position) {
            std::this_thread::sleep_until(at(position));
            cpu.call([&] { kestro->playheadPosition(position); });
        }
        std::this_thread::sleep_until(at(second));
    };

    const LibraryCpu::Mark started = cpu.mark();
    cpu.call([&] { kestro->play(playOptions()); });
    cpu.call([&] { kestro->loadMetadata(contentMetadata("asset-1")); });
    playUntil(warmUpSeconds);
    const LibraryCpu::Mark windowStart = cpu.mark();
    const SteadyClock::time_point windowWallStart = SteadyClock::now();
    playUntil(warmUpSeconds + windowSeconds);
    const LibraryCpu::Mark windowEnd = cpu.mark();
    result.windowWallSeconds = std::chrono::duration<double>(SteadyClock::now() - windowWallStart).count();
    cpu.call([&] { kestro->end(); });
    // The end asks for an upload pass at once; the store is looked at every 50 ms.
    const bool delivered = waitFor([&] { return pingsWaiting(kestro) == 0; }, 60.0, 0.05);
    const LibraryCpu::Mark ended = cpu.mark();
    result.start = LibraryCpu::between(started, windowStart);
    result.window = LibraryCpu::between(windowStart, windowEnd);
    result.end = LibraryCpu::between(windowEnd, ended);
    if (!delivered) {
        result.error = "stored pings were not all delivered";
        return result;
    }
    result.ok = true;
    return result;
}

nlohmann::json phaseJson(const Phase& phase) {
    return {{"user_s", phase.user},
            {"system_s", phase.system},
            {"switches", phase.switches},
            {"caller_s", phase.callerSeconds},
            {"driver_s", phase.driverSeconds}};
}

Phase phaseFrom(const nlohmann::json& json) {
    Phase phase;
    if (!json.is_object()) return phase;
    phase.user = json.value("user_s", 0.0);
    phase.system = json.value("system_s", 0.0);
    phase.switches = json.value("switches", 0.0);
    phase.callerSeconds = json.value("caller_s", 0.0);
    phase.driverSeconds = json.value("driver_s", 0.0);
    return phase;
}

/// Runs this executable as a child (`--kestro_playback_child=host:port,count,mode,result
/// path[,warm-up]`) and reads what it wrote; `error` is set when it failed.
nlohmann::json runChild(const LocalServer& collector, int64_t count, const std::string& mode, int64_t warmUp,
                        std::string& error) {
    TempDir dir("kestro-bench-playback");
    const std::string resultPath = dir.path() + "/result.json";
    std::string arg = "--kestro_playback_child=" + collector.hostAndPort() + "," + std::to_string(count) + "," + mode +
                      "," + resultPath + "," + std::to_string(warmUp);
    // This very executable, even when its file has been replaced since it started.
    std::string self = "/proc/self/exe";
    std::vector<char*> argv{self.data(), arg.data(), nullptr};
    // KESTRO_BENCH_PLAYBACK_PREFIX runs the playback (simulated or real time) under a tool, to
    // see where its CPU goes: e.g. "valgrind --tool=callgrind" or "strace -f -c -o FILE".
    const char* prefix = mode != "idle" ? std::getenv("KESTRO_BENCH_PLAYBACK_PREFIX") : nullptr;
    std::error_code ec;
    std::string shell = "/bin/sh", option = "-c",
                command = std::string(prefix ? prefix : "") + " " + std::filesystem::read_symlink(self, ec).string() + " " + arg;
    if (prefix && *prefix) argv = {shell.data(), option.data(), command.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        error = "the child process could not be started";
        return {};
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::ifstream in(resultPath);
    std::stringstream text;
    text << in.rdbuf();
    auto json = nlohmann::json::parse(text.str(), nullptr, false);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || json.is_discarded() || !json.is_object()) {
        error = "the child process failed";
        return {};
    }
    if (!json.value("ok", false)) {
        error = json.value("error", std::string());
        if (error.empty()) error = "the child process failed";
    }
    return json;
}

/// Runs one simulated hour in a child process.
HourResult hourInChild(const LocalServer& collector, int64_t playheads, bool play) {
    HourResult result;
    const auto json = runChild(collector, playheads, play ? "play" : "idle", 0, result.error);
    if (!result.error.empty()) return result;
    result.ok = true;
    result.phase = phaseFrom(json.value("phase", nlohmann::json()));
    result.wallSeconds = json.value("wall_s", 0.0);
    result.extraSimulatedSeconds = json.value("extra_simulated_s", 0.0);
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
        cpuPerHour.push_back(hour.phase.librarySeconds() / hours);
        callerPerHour.push_back(hour.phase.callerSeconds / hours);
        driverPerHour.push_back(hour.phase.driverSeconds / hours);
        wallPerHour.push_back(hour.wallSeconds / hours);
        user += hour.phase.user;
        system += hour.phase.system;
        switches += hour.phase.switches;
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
    setCounter(state, "idle_cpu_s_per_hour", idle.phase.librarySeconds() / hours);
    setCounter(state, "system_share", user + system > 0 ? system / (user + system) : 0);
    setCounter(state, "switches_per_playhead", switches / (rounds * static_cast<double>(playheads)));
    setCounter(state, "idle_switches_per_second", idle.phase.switches / static_cast<double>(playheads));
    setCounter(state, "pings_per_hour", static_cast<double>(delivered) / (rounds * hours));
    setCounter(state, "playheads", static_cast<double>(playheads));
    setCounter(state, "processors", kProcessors);
}

/// Rounds of real-time playback, each in a child process of its own, scaled to the hour: the
/// measured window at its rate for the hour's seconds after the warm-up, plus the session's
/// start (with the warm-up seconds) and its end (with the delivery of the last pings) once.
void realTimeBenchmark(benchmark::State& state) {
    const int64_t window = state.range(0), warmUp = state.range(1);
    const double windowsPerHour = static_cast<double>(3600 - warmUp) / static_cast<double>(window);
    LocalServer collector;
    collector.setConfigDocument(configDocument(collector.hostAndPort(), kProcessors));
    std::vector<double> perHour, steadyPerHour, startAndEnd, callerPerHour, pingsPerRound;
    double switches = 0;
    std::string error;
    for (auto _ : state) {
        const uint64_t before = collector.pings();
        const auto json = runChild(collector, window, "realtime", warmUp, error);
        if (!error.empty()) break;
        const Phase start = phaseFrom(json.value("start", nlohmann::json()));
        const Phase measured = phaseFrom(json.value("window", nlohmann::json()));
        const Phase end = phaseFrom(json.value("end", nlohmann::json()));
        state.SetIterationTime(json.value("window_wall_s", 0.0));
        const double once = start.librarySeconds() + end.librarySeconds();
        perHour.push_back(measured.librarySeconds() * windowsPerHour + once);
        steadyPerHour.push_back(measured.librarySeconds() * 3600.0 / static_cast<double>(window));
        startAndEnd.push_back(once);
        callerPerHour.push_back(measured.callerSeconds * 3600.0 / static_cast<double>(window));
        pingsPerRound.push_back(static_cast<double>(collector.pings() - before));
        switches += measured.switches;
    }
    if (error.empty() && (pingsPerRound.empty() || spreadOf(pingsPerRound).min <= 0)) error = "no ping reached the collector";
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    const double rounds = static_cast<double>(perHour.size());
    setSpreadCounters(state, "cpu_s_per_hour", perHour);
    setSpreadCounters(state, "steady_cpu_s_per_hour", steadyPerHour);
    setSpreadCounters(state, "start_end_cpu_s", startAndEnd);
    setSpreadCounters(state, "caller_cpu_s_per_hour", callerPerHour);
    setSpreadCounters(state, "pings_per_round", pingsPerRound);
    // At a few milliseconds of CPU per round the user/system split, taken from clock ticks,
    // is too coarse to show; the total is exact.
    setCounter(state, "switches_per_playhead", switches / (rounds * static_cast<double>(window)));
    setCounter(state, "window_s", static_cast<double>(window));
    setCounter(state, "warm_up_s", static_cast<double>(warmUp));
    setCounter(state, "rounds", rounds);
    setCounter(state, "processors", kProcessors);
}

} // namespace

int runPlaybackChild(const std::string& spec) {
    // host:port,count,play|idle|realtime,result path,warm-up seconds
    std::vector<std::string> parts;
    std::stringstream in(spec);
    for (std::string part; std::getline(in, part, ',');) parts.push_back(part);
    if (parts.size() != 5) return 2;
    const int64_t count = std::atoll(parts[1].c_str());
    nlohmann::json json;
    if (parts[2] == "realtime") {
        const RealTimeResult round = runRealTime(parts[0], count, std::atoll(parts[4].c_str()));
        json = {{"ok", round.ok},
                {"error", round.error},
                {"start", phaseJson(round.start)},
                {"window", phaseJson(round.window)},
                {"end", phaseJson(round.end)},
                {"window_wall_s", round.windowWallSeconds}};
    } else {
        const HourResult hour = runHour(parts[0], count, parts[2] == "play");
        json = {{"ok", hour.ok},
                {"error", hour.error},
                {"phase", phaseJson(hour.phase)},
                {"wall_s", hour.wallSeconds},
                {"extra_simulated_s", hour.extraSimulatedSeconds}};
    }
    std::ofstream(parts[3]) << json.dump() << "\n";
    std::fflush(nullptr);
    // The instance (and the manual clock) are left as they are: nothing after the result counts.
    _exit(0);
}

void setRealTimePlayback(int seconds, int rounds) {
    if (seconds > 0) gRealTimeSeconds = seconds;
    if (rounds > 0) gRealTimeRounds = rounds;
}

void registerPlaybackFigure() {
    benchmark::RegisterBenchmark("Playback/CpuPerHour", playbackBenchmark)
        ->Arg(sized(3600, 130))
        ->Iterations(sized(3, 1))
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Playback/RealTime", realTimeBenchmark)
        ->Args({sized(gRealTimeSeconds, 3), sized(kWarmUpSeconds, 1)})
        ->Iterations(sized(gRealTimeRounds, 1))
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

} // namespace quorvel::bench
