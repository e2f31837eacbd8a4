// A random host of the public API: six threads create instances and trackers and release each
// within 0 to 80 ms of its creation, making every kind of call in between (measurement calls,
// value calls, opt-outs, app disable, the life cycle, page messages through page handlers),
// while the configuration server and the collector change at random between answering,
// answering slowly, answering 503, dropping the connection, serving a bad document and being
// down. It passes when nothing crashes or hangs: every call and every release returns (a
// watchdog ends the run when one takes longer than the bound, naming the stuck thread and
// what every host thread was doing, with the stacks of the process from gdb), every instance
// created is released, nothing reaches the servers more than 1 s after the last release, and
// the process ends clean under the sanitizers (leaks, races).
//
// Only the public headers are used, as a host would use them. The default run is short (a
// few seeds of a few seconds); a long one is one environment variable away:
//   KESTRO_STRESS_SEED=7,8,9        seeds to run, one after the other (default: 1,2,3)
//   KESTRO_STRESS_SECONDS=90        seconds of random calls per seed (default: 3)
//   KESTRO_STRESS_HANG_SECONDS=60   a call or release taking longer is a hang (default: 60)
// Threads make the interleaving differ from run to run: a seed fixes what each thread does,
// not when, so a fault is found by running many seeds (and runs side by side).
#include "quorvel/QuorvelAppSDKJSHandler.h"
#include "quorvel/QuorvelEventTracker.h"
#include "quorvel/QuorvelKestro.h"
#include "quorvel/QuorvelPlatform.h"

#include "LocalHttpServer.h"
#include "SegmentConfiguration.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#define KESTRO_STRESS_SANITIZED 1
#endif

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::testing {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kHostThreads = 6;
constexpr int kMaxLifetimeMs = 80;
// Two app ids, so that instances share an app id (and hand their stores over to each other)
// and instances of another app id live beside them.
const char* const kAppIds[] = {"PSTR00000-A1B2-4C3D-8E9F-0123456789AB", "TSTR00001-A1B2-4C3D-8E9F-0123456789AB"};
// A few player ids shared by every thread, so that inits, events and timeouts of one page
// meet those of another thread.
constexpr int kPlayerIds = 6;

// ---- settings from the environment ---------------------------------------------------------

std::vector<uint64_t> seedsFromEnvironment() {
    std::vector<uint64_t> seeds;
    if (const char* text = std::getenv("KESTRO_STRESS_SEED"); text && *text) {
        std::stringstream list(text);
        std::string item;
        while (std::getline(list, item, ','))
            if (!item.empty()) seeds.push_back(std::strtoull(item.c_str(), nullptr, 10));
    }
    if (seeds.empty()) seeds = {1, 2, 3};
    return seeds;
}

double secondsFromEnvironment(const char* name, double fallback) {
    const char* text = std::getenv(name);
    const double value = text && *text ? std::strtod(text, nullptr) : 0;
    return value > 0 ? value : fallback;
}

// ---- the watchdog --------------------------------------------------------------------------

/// Knows what each thread of the test is doing since when. A call or release that takes longer
/// than the bound is a hang: the watchdog prints every thread's current step and the stacks of
/// the process (through gdb, when there is one) and aborts, since a thread stuck in the library
/// cannot be got back.
class Watchdog {
public:
    Watchdog(uint64_t seed, double boundSeconds) : seed_(seed), bound_(boundSeconds), started_(SteadyClock::now()) {
        thread_ = std::thread([this] { watch(); });
#ifdef KESTRO_STRESS_SANITIZED
        // A sanitizer that ends the process (a stack overflow, a race) says where it happened;
        // this says what every host thread was doing then.
        active_ = this;
        __sanitizer_set_death_callback([] {
            if (Watchdog* dog = active_.load(); dog && dog->mutex_.try_lock()) {
                dog->writeStepsAtDeath();
                dog->mutex_.unlock();
            }
        });
#endif
    }
    ~Watchdog() {
#ifdef KESTRO_STRESS_SANITIZED
        active_ = nullptr;
#endif
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    /// Called on a thread of the test, so that a hang report can name its LWP (what gdb shows).
    void introduce(const std::string& who) {
        std::lock_guard<std::mutex> lock(mutex_);
        lwp_[who] = static_cast<long>(gettid());
    }

    /// Marks a step of one thread for its scope.
    class Step {
    public:
        Step(Watchdog& dog, const std::string& who, const char* what) : dog_(dog), who_(who) { dog_.begin(who_, what); }
        ~Step() { dog_.end(who_); }
        Step(const Step&) = delete;
        Step& operator=(const Step&) = delete;

    private:
        Watchdog& dog_;
        std::string who_;
    };

    double longestSeconds(const std::string& what) const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = longest_.find(what);
        return found == longest_.end() ? 0 : found->second;
    }

private:
    struct Busy {
        const char* what = nullptr;
        SteadyClock::time_point since;
    };

    void begin(const std::string& who, const char* what) {
        std::lock_guard<std::mutex> lock(mutex_);
        busy_[who] = Busy{what, SteadyClock::now()};
    }
    void end(const std::string& who) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = busy_.find(who);
        if (found == busy_.end() || !found->second.what) return;
        double& longest = longest_[found->second.what];
        longest = std::max(longest, secondsSince(found->second.since));
        found->second.what = nullptr;
    }

    void watch() {
        std::string report;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            while (report.empty() && !wake_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stopping_; }))
                report = hangReport();
        }
        if (report.empty()) return;
        // Printed without the lock, so that the threads that are not stuck go on and the stacks
        // show only what really waits.
        std::fprintf(stderr, "%s", report.c_str());
        std::fflush(stderr);
        dumpStacks();
        std::fprintf(stderr, "*** PublicApiStress HANG: aborting (seed %llu)\n", static_cast<unsigned long long>(seed_));
        std::fflush(stderr);
        std::abort();
    }

    /// What every thread is doing, when one has been in its step past the bound; else "".
    std::string hangReport() const {
        auto stuck = std::find_if(busy_.begin(), busy_.end(),
                                  [this](const auto& entry) { return entry.second.what && secondsSince(entry.second.since) > bound_; });
        if (stuck == busy_.end()) return "";
        char line[512];
        std::snprintf(line, sizeof(line), "*** PublicApiStress HANG: thread '%s' has been in '%s' for %.1f s (bound %.1f s)",
                      stuck->first.c_str(), stuck->second.what, secondsSince(stuck->second.since), bound_);
        return stepsReport(line);
    }

#ifdef KESTRO_STRESS_SANITIZED
    /// The steps, written from a sanitizer's death callback: without allocating, since the
    /// dying thread may hold the allocator's lock (a stack overflow inside malloc does).
    void writeStepsAtDeath() const {
        static char text[4096];
        int length = std::snprintf(text, sizeof(text),
                                   "\n*** PublicApiStress: the process dies on LWP %ld (seed %llu, %.1f s into the run). "
                                   "What every thread of the test is doing:\n",
                                   static_cast<long>(gettid()), static_cast<unsigned long long>(seed_), secondsSince(started_));
        for (const auto& [who, busy] : busy_) {
            if (length <= 0 || static_cast<size_t>(length) >= sizeof(text)) break;
            auto lwp = lwp_.find(who);
            length += std::snprintf(text + length, sizeof(text) - length, "    %-8s LWP %-8ld %s\n", who.c_str(),
                                    lwp == lwp_.end() ? 0L : lwp->second, busy.what ? busy.what : "(between steps)");
        }
        if (length > 0) (void)!::write(2, text, std::min(static_cast<size_t>(length), sizeof(text) - 1));
    }
#endif

    /// `headline`, the seed and time, then each thread of the test with its step.
    std::string stepsReport(const std::string& headline) const {
        char line[512];
        std::snprintf(line, sizeof(line), " (seed %llu, %.1f s into the run). What every thread of the test is doing:\n",
                      static_cast<unsigned long long>(seed_), secondsSince(started_));
        std::string report = "\n" + headline + line;
        for (const auto& [who, busy] : busy_) {
            auto lwp = lwp_.find(who);
            if (busy.what)
                std::snprintf(line, sizeof(line), "    %-8s LWP %-8ld %s for %.1f s\n", who.c_str(), lwp == lwp_.end() ? 0L : lwp->second,
                              busy.what, secondsSince(busy.since));
            else
                std::snprintf(line, sizeof(line), "    %-8s LWP %-8ld (between steps)\n", who.c_str(), lwp == lwp_.end() ? 0L : lwp->second);
            report += line;
        }
        return report;
    }

    /// Every thread's stack, from gdb attached to this process (skipped without gdb).
    static void dumpStacks() {
        if (std::system("command -v gdb >/dev/null 2>&1") != 0) return;
        // The innermost 150 frames of each thread: enough for a wait's whole stack, and for the
        // repeating frames of a recursion (whose full stack gdb would take minutes to print).
        const std::string command = "timeout 300 gdb -p " + std::to_string(getpid()) +
                                    " -batch -nx -ex 'set pagination off' -ex 'thread apply all bt 150' 1>&2 2>/dev/null";
        std::fprintf(stderr, "*** stacks of every thread (gdb):\n");
        std::fflush(stderr);
        [[maybe_unused]] const int status = std::system(command.c_str());
    }

    const uint64_t seed_;
    const double bound_;
    const SteadyClock::time_point started_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::map<std::string, Busy> busy_;
    std::map<std::string, double> longest_;
    std::map<std::string, long> lwp_;
#ifdef KESTRO_STRESS_SANITIZED
    static inline std::atomic<Watchdog*> active_{nullptr};
#endif
    std::thread thread_;
};

// ---- the faulty servers --------------------------------------------------------------------

/// How a server answers for a while.
enum class Weather { Answers, Slow, Unavailable, Drops, BadAnswer, Down };
const char* nameOf(Weather weather) {
    switch (weather) {
    case Weather::Answers: return "answers";
    case Weather::Slow: return "slow";
    case Weather::Unavailable: return "503";
    case Weather::Drops: return "drops";
    case Weather::BadAnswer: return "bad answer";
    case Weather::Down: return "down";
    }
    return "?";
}
struct WeatherOdds {
    Weather weather;
    int weight;
};
const WeatherOdds kWeatherOdds[] = {
    {Weather::Answers, 4}, {Weather::Slow, 3}, {Weather::Unavailable, 2},
    {Weather::Drops, 2},   {Weather::BadAnswer, 2}, {Weather::Down, 2},
};

/// A port on 127.0.0.1 that refuses every connection: bound, never listening.
class RefusingPort {
public:
    RefusingPort() {
        socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        socklen_t length = sizeof(address);
        if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            ADD_FAILURE() << "cannot bind a refusing port";
        port_ = ntohs(address.sin_port);
    }
    ~RefusingPort() {
        if (socket_ >= 0) ::close(socket_);
    }
    std::string hostAndPort() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int socket_ = -1;
    int port_ = 0;
};

/// The configuration server and the collector, each in a weather that a thread of its own
/// changes every 50 to 500 ms. A server that is down is replaced by the refusing port: the
/// configuration base URL points there, or the document served names it as the collector.
class FaultyServers {
public:
    explicit FaultyServers(uint64_t seed) : random_(seed ^ 0x5eedf00dULL) {
        config_.setDefaultHandler([this](const RecordedRequest& request) { return answerConfiguration(request); });
        collector_.setDefaultHandler([this](const RecordedRequest&) { return answerCollector(); });
        QuorvelPlatform::setConfigurationBaseURL(config_.baseURL());
        QuorvelPlatform::setCollectionDomain(collector_.hostAndPort());
        changer_ = std::thread([this] { changeWeather(); });
    }
    ~FaultyServers() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        changer_.join();
        config_.stop();
        collector_.stop();
    }
    std::string summary() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string text = "configuration server";
        for (const auto& [weather, count] : configDays_) text += " " + std::string(nameOf(weather)) + " x" + std::to_string(count);
        text += ", " + std::to_string(config_.requestCount()) + " requests; collector";
        for (const auto& [weather, count] : collectorDays_) text += " " + std::string(nameOf(weather)) + " x" + std::to_string(count);
        return text + ", " + std::to_string(collector_.requestCount()) + " requests";
    }

    /// Requests either server read after `since`, as "<path>?<query>" (the first 120 characters).
    std::vector<std::string> requestsAfter(SteadyClock::time_point since) const {
        std::vector<std::string> late;
        for (const LocalHttpServer* server : {&config_, &collector_})
            for (const auto& request : server->requests())
                if (request.arrival > since) late.push_back((request.path + "?" + request.query).substr(0, 120));
        return late;
    }

private:
    Weather pick() {
        int total = 0;
        for (const auto& odds : kWeatherOdds) total += odds.weight;
        int roll = std::uniform_int_distribution<int>(0, total - 1)(random_);
        for (const auto& odds : kWeatherOdds)
            if ((roll -= odds.weight) < 0) return odds.weather;
        return Weather::Answers;
    }
    void changeWeather() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {
            configWeather_ = pick();
            collectorWeather_ = pick();
            backgroundMode_ = std::uniform_int_distribution<int>(0, 2)(random_) == 0 ? "0" : "1";
            ++configDays_[configWeather_];
            ++collectorDays_[collectorWeather_];
            // Down: requests go to a port that refuses them (a running request ends as it would).
            QuorvelPlatform::setConfigurationBaseURL(configWeather_ == Weather::Down ? refusing_.baseURL() : config_.baseURL());
            const int pause = std::uniform_int_distribution<int>(50, 500)(random_);
            wake_.wait_for(lock, std::chrono::milliseconds(pause), [this] { return stopping_; });
        }
    }

    double slowSeconds(double upTo) {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::uniform_real_distribution<double>(0.1, upTo)(random_);
    }

    ServerResponse answerConfiguration(const RecordedRequest&) {
        Weather weather;
        std::string document;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            weather = configWeather_;
            // The collector that is down is the refusing port, named by the document.
            const std::string collector =
                collectorWeather_ == Weather::Down ? refusing_.hostAndPort() : collector_.hostAndPort();
            document = segmentConfigurationDocument(
                collector, {{"zub_sendtimer", "1"},
                            {"zub_pendingpingsdelay", "0"},
                            {"zub_backgroundmode", backgroundMode_},
                            {"zub_caturl", "http://" + collector + "/cat?type=|!zub_eventtype!|"}});
            if (weather == Weather::BadAnswer) {
                const std::string bad[] = {"{not json", "[]", R"({"zub_globals": 5, "zub_tags": "x"})",
                                           document.substr(0, document.size() / 2), ""};
                document = bad[std::uniform_int_distribution<size_t>(0, std::size(bad) - 1)(random_)];
            }
        }
        switch (weather) {
        case Weather::Slow: return ServerResponse::ok(document, "application/json").withDelay(slowSeconds(6.0));
        case Weather::Unavailable: return ServerResponse::withStatus(503, "busy");
        case Weather::Drops: return ServerResponse::dropped();
        default: return ServerResponse::ok(document, "application/json");
        }
    }

    ServerResponse answerCollector() {
        Weather weather;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            weather = collectorWeather_;
        }
        switch (weather) {
        case Weather::Slow: return ServerResponse::ok("", "image/gif").withDelay(slowSeconds(2.5));
        case Weather::Unavailable: return ServerResponse::withStatus(503, "busy");
        case Weather::Drops: return ServerResponse::dropped();
        case Weather::BadAnswer: return ServerResponse::withStatus(200, std::string(5000, '\x7f'));
        // Down: only a ping of a document served earlier reaches here; it gets what "answers" gets.
        default: return ServerResponse::ok("", "image/gif");
        }
    }

    /// The refusing port as a configuration base URL.
    struct Refusing : RefusingPort {
        std::string baseURL() const { return "http://" + hostAndPort(); }
    } refusing_;
    // Hundreds of instances, each with connections kept alive, while answers are slow: with
    // few threads a request sent before its instance's release was read (and counted) seconds
    // later, after every release.
    LocalHttpServer config_{128};
    LocalHttpServer collector_{128};
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::mt19937_64 random_;
    Weather configWeather_ = Weather::Answers;
    Weather collectorWeather_ = Weather::Answers;
    std::string backgroundMode_ = "1";
    std::map<Weather, int> configDays_, collectorDays_;   // how often each weather came
    std::thread changer_;
};

// ---- what the host sees --------------------------------------------------------------------

/// Counts what the run did, for the summary line.
struct Tally {
    std::atomic<int> created{0}, refused{0}, notMade{0}, released{0}, calls{0}, pageMessages{0}, replies{0};
    std::atomic<int> events2001{0}, events2002{0}, errors{0}, logLines{0};
};

/// The host's delegates: they count what they hear and, as a host does, read the meter
/// version of the instance that reports (null after a release).
class CountingDelegate : public QuorvelKestroDelegate, public QuorvelEventTrackerDelegate {
public:
    explicit CountingDelegate(Tally& tally) : tally_(tally) {}
    void quorvelKestroEventOccurred(QuorvelKestro* kestro, const Value& event) override {
        count(event);
        if (kestro) (void)kestro->meterVersion();
    }
    void quorvelKestroErrorOccurred(QuorvelKestro*, const Value&) override { ++tally_.errors; }
    void quorvelEventTrackerEventOccurred(QuorvelEventTracker* tracker, const Value& event) override {
        count(event);
        if (tracker) (void)tracker->meterVersion();
    }
    void quorvelEventTrackerErrorOccurred(QuorvelEventTracker*, const Value&) override { ++tally_.errors; }

private:
    void count(const Value& event) {
        const std::string status = event.is_object() ? event.value("EventStatus", std::string()) : std::string();
        if (status == "2001") ++tally_.events2001;
        if (status == "2002") ++tally_.events2002;
    }
    Tally& tally_;
};

/// A page that counts the replies the handler evaluates in it (keeping none: a long run makes
/// hundreds of thousands), sometimes completing them on another thread, as a web view may.
class CountingPage : public QuorvelWebView {
public:
    explicit CountingPage(Tally& tally) : tally_(tally) {}
    void evaluateJavaScript(const std::string& script,
                            std::function<void(const Value& result, const std::string& error)> completion) override {
        if (script.find("postMessage") != std::string::npos) ++tally_.replies;
        if (!completion) return;
        if (++evaluations_ % 4 == 0) std::thread([completion = std::move(completion)] { completion(Value(), ""); }).detach();
        else completion(Value(), "");
    }

private:
    Tally& tally_;
    std::atomic<unsigned> evaluations_{0};
};

/// The page handlers every host thread posts to: one for instances ("ggPM"), one for trackers
/// ("trackEvent"). A reload replaces one, releasing the instances of the old one.
class Pages {
public:
    explicit Pages(Tally& tally) : view_(std::make_shared<CountingPage>(tally)) {
        handlers_[0] = QuorvelAppSDKJSHandler::create("ggPM");
        handlers_[1] = QuorvelAppSDKJSHandler::create("trackEvent");
    }
    std::shared_ptr<QuorvelAppSDKJSHandler> handler(bool trackers) {
        std::lock_guard<std::mutex> lock(mutex_);
        return handlers_[trackers ? 1 : 0];
    }
    /// The old handler is released by whoever holds it last (here, or a thread posting to it).
    void reload(bool trackers) {
        auto fresh = QuorvelAppSDKJSHandler::create(trackers ? Value("trackEvent") : Value("ggPM"));
        std::shared_ptr<QuorvelAppSDKJSHandler> old;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            old = std::exchange(handlers_[trackers ? 1 : 0], std::move(fresh));
        }
    }
    void releaseAll() {
        std::lock_guard<std::mutex> lock(mutex_);
        handlers_[0].reset();
        handlers_[1].reset();
    }
    const std::shared_ptr<QuorvelWebView>& view() const { return view_; }

private:
    std::mutex mutex_;
    std::shared_ptr<QuorvelAppSDKJSHandler> handlers_[2];
    std::shared_ptr<QuorvelWebView> view_;
};

/// Instances and trackers any thread may call for a moment, as a host's other threads do:
/// a thread that still holds one when its owner lets go makes the release itself.
class SharedBoard {
public:
    void post(const std::shared_ptr<QuorvelKestro>& kestro, const std::shared_ptr<QuorvelEventTracker>& tracker, size_t slot) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (kestro) kestros_[slot % kSlots] = kestro;
        if (tracker) trackers_[slot % kSlots] = tracker;
    }
    std::shared_ptr<QuorvelKestro> kestro(size_t slot) {
        std::lock_guard<std::mutex> lock(mutex_);
        return kestros_[slot % kSlots].lock();
    }
    std::shared_ptr<QuorvelEventTracker> tracker(size_t slot) {
        std::lock_guard<std::mutex> lock(mutex_);
        return trackers_[slot % kSlots].lock();
    }
    static constexpr size_t kSlots = 8;

private:
    std::mutex mutex_;
    std::weak_ptr<QuorvelKestro> kestros_[kSlots];
    std::weak_ptr<QuorvelEventTracker> trackers_[kSlots];
};

// ---- the host threads ----------------------------------------------------------------------

struct Run {
    uint64_t seed;
    Tally& tally;
    Watchdog& watchdog;
    Pages& pages;
    SharedBoard& board;
    std::shared_ptr<CountingDelegate> delegate;
    std::atomic<bool> stopping{false};
};

/// One host thread: what it holds and its own random sequence.
class HostThread {
public:
    HostThread(Run& run, int index) : run_(run), name_("host-" + std::to_string(index)), random_(run.seed * 1000003 + index) {}

    void operator()();

    // Used by the actions.
    int roll(int from, int to) { return std::uniform_int_distribution<int>(from, to)(random_); }
    bool coin() { return roll(0, 1) == 1; }
    const char* appId() { return kAppIds[roll(0, 1)]; }
    std::string playerId() { return "player-" + std::to_string(roll(0, kPlayerIds - 1)); }
    /// A held instance (or one a neighbour posted), null when there is none.
    std::shared_ptr<QuorvelKestro> someKestro();
    std::shared_ptr<QuorvelEventTracker> someTracker();
    /// Holds what a creation made until its release time; `refusable` for an app info meant to be refused.
    void hold(std::shared_ptr<QuorvelKestro> kestro, std::shared_ptr<QuorvelEventTracker> tracker, bool refusable = false);
    void post(bool trackers, const std::string& action, const Value& payload);
    Run& run() { return run_; }

private:
    struct Held {
        std::shared_ptr<QuorvelKestro> kestro;
        std::shared_ptr<QuorvelEventTracker> tracker;
        SteadyClock::time_point releaseAt;
    };
    void releaseDue(bool all);

    Run& run_;
    const std::string name_;
    std::mt19937_64 random_;
    std::vector<Held> held_;
};

// Inputs the calls take.
Value contentMetadata(HostThread& host) {
    return {{"type", "content"}, {"assetid", "STRESS-" + std::to_string(host.roll(0, 9))}, {"title", "Stress"},
            {"length", "120"}};
}
Value adMetadata(HostThread& host) {
    return {{"type", host.coin() ? "preroll" : "midroll"}, {"assetid", "AD-" + std::to_string(host.roll(0, 3))}};
}
Value trackerEvent(HostThread& host) {
    switch (host.roll(0, 6)) {
    case 0:
    case 1:
    case 2:
        return {{"event", "playhead"}, {"type", "content"}, {"playheadPosition", host.roll(0, 300)},
                {"metadata", {{"content", contentMetadata(host)}}}};
    case 3:
        return {{"event", "playhead"}, {"type", "ad"}, {"playheadPosition", host.roll(0, 30)},
                {"metadata", {{"content", contentMetadata(host)}, {"ad", adMetadata(host)}}}};
    case 4: return {{"event", host.coin() ? "pause" : "adStop"}};
    case 5: return {{"event", "complete"}};
    default: return {{"ottdata", {{"ottstatus", "1"}, {"otttype", "casting"}}}};
    }
}
const char* optOutText(HostThread& host) { return host.coin() ? "quorvelappsdk://1" : "quorvelappsdk://0"; }

/// One kind of call, and how often a host thread makes it against the others.
struct Action {
    const char* name;
    int weight;
    void (*run)(HostThread& host);
};

// Most actions take a held instance or tracker (or one a neighbour posted) and do nothing
// without one. The host thread marks each action for the watchdog: an action may also make a
// release, when the neighbour's instance it called was let go of meanwhile.
#define WITH_KESTRO(...)                                                                                                   \
    [](HostThread& host) {                                                                                             \
        if (auto kestro = host.someKestro()) {                                                                         \
            __VA_ARGS__;                                                                                               \
            ++host.run().tally.calls;                                                                                  \
        }                                                                                                              \
    }
#define WITH_TRACKER(...)                                                                                                  \
    [](HostThread& host) {                                                                                             \
        if (auto tracker = host.someTracker()) {                                                                       \
            __VA_ARGS__;                                                                                               \
            ++host.run().tally.calls;                                                                                  \
        }                                                                                                              \
    }

const Action kActions[] = {
    // Creation (each instance or tracker is released 0 to 80 ms later by the thread holding it).
    {"create instance", 6,
     [](HostThread& host) {
         host.hold(QuorvelKestro::create(Value{{"appid", host.appId()}, {"sfcode", "lab"}}, host.run().delegate), nullptr);
     }},
    {"create tracker", 3,
     [](HostThread& host) {
         host.hold(nullptr, QuorvelEventTracker::create(Value{{"appid", host.appId()}, {"sfcode", "lab"}}, host.run().delegate));
     }},
    {"create refused", 1,
     [](HostThread& host) {
         host.hold(QuorvelKestro::create(host.coin() ? Value("{not json") : Value{{"appid", "bad"}}, host.run().delegate), nullptr,
                   true);
     }},
    // Measurement calls.
    {"play", 3, WITH_KESTRO(kestro->play(Value{{"channelname", "Stress"}}))},
    {"loadMetadata content", 3, WITH_KESTRO(kestro->loadMetadata(contentMetadata(host)))},
    {"loadMetadata ad", 1, WITH_KESTRO(kestro->loadMetadata(adMetadata(host)))},
    {"loadMetadata static", 1, WITH_KESTRO(kestro->loadMetadata(Value{{"type", "static"}, {"section", "home"}}))},
    {"playheadPosition", 8, WITH_KESTRO({
         const int from = host.roll(0, 100);
         for (int position = from, count = host.roll(1, 30); position < from + count; ++position)
             kestro->playheadPosition(position);
     })},
    {"stop", 2, WITH_KESTRO(kestro->stop())},
    {"end", 2, WITH_KESTRO(kestro->end())},
    {"sendID3", 1, WITH_KESTRO(kestro->sendID3(Value("www.kestro-measure.net/" + std::string(249, 'a'))))},
    {"updateOTT", 1, WITH_KESTRO(kestro->updateOTT(Value{{"ottstatus", "1"}, {"otttype", "casting"}}))},
    // Settings and values (these wait for the instance's queue).
    {"userOptOut", 2, WITH_KESTRO((void)kestro->userOptOut(optOutText(host)))},
    {"setAppDisableApi", 1, WITH_KESTRO(kestro->setAppDisableApi(host.roll(0, 3) == 0))},
    {"value calls", 4, WITH_KESTRO({
         (void)kestro->optOutStatus();
         (void)kestro->demographicId();
         (void)kestro->meterVersion();
         (void)kestro->appDisableApi();
         (void)kestro->optOutURL();
         (void)kestro->getQuorvelId();
         (void)kestro->lastEventDict();
         (void)kestro->lastErrorDict();
         kestro->setDebug(host.coin());
     })},
    // Trackers.
    {"trackEvent", 6, WITH_TRACKER(tracker->trackEvent(trackerEvent(host)))},
    {"tracker optout", 1, WITH_TRACKER(tracker->trackEvent(Value{{"optout", optOutText(host)}}))},
    {"tracker values", 2, WITH_TRACKER({
         (void)tracker->optOutStatus();
         (void)tracker->demographicId();
         (void)tracker->quorvelId();
         (void)tracker->meterVersion();
         (void)tracker->lastEventDict();
         tracker->setAppDisableApi(host.roll(0, 3) == 0);
         (void)tracker->appDisableApi();
     })},
    // Page messages (to both handlers; the player ids are shared by every thread).
    {"page init", 3,
     [](HostThread& host) {
         host.post(host.coin(), "init",
                   {{"id", host.playerId()}, {"iosid", host.appId()}, {"inttype", "HybridWebview"},
                    {"data", {{"ggParams", {{"sfcode", "lab"}}}}}});
     }},
    {"page event", 5,
     [](HostThread& host) {
         const bool trackers = host.coin();
         Value data;
         if (trackers) data = {{"event", "trackEvent"}, {"param1", trackerEvent(host)}};
         else {
             const int which = host.roll(0, 6);
             if (which <= 1) data = {{"event", "loadMetadata"}, {"param1", contentMetadata(host)}};
             else if (which <= 4) data = {{"event", "setPlayheadPosition"}, {"param1", host.roll(0, 300)}};
             else if (which == 5) data = {{"event", "stop"}};
             else data = {{"event", "end"}};
         }
         host.post(trackers, trackers ? "trackEvent" : "ggPM", {{"id", host.playerId()}, {"data", data}});
     }},
    {"page value", 3,
     [](HostThread& host) {
         const bool trackers = host.coin();
         const char* values[] = {"optOutStatus", "demographicId", "optOutURL", "meterVersion"};
         host.post(trackers, trackers ? "trackEvent" : "ggPM",
                   {{"id", host.playerId()}, {"data", {{"event", values[host.roll(0, 3)]}}}});
     }},
    // "timeout" releases the player's instance on the posting thread.
    {"page timeout", 2, [](HostThread& host) { host.post(host.coin(), "timeout", {{"id", host.playerId()}}); }},
    // A new page: the old handler, and with it its instances, is released here.
    {"page reload", 1, [](HostThread& host) { host.run().pages.reload(host.coin()); }},
    // The application's life cycle (a termination is rare: it shuts every live instance down).
    {"background/foreground", 1,
     [](HostThread& host) {
         if (host.coin()) QuorvelPlatform::postApplicationDidEnterBackground();
         else QuorvelPlatform::postApplicationWillEnterForeground();
     }},
    {"launch or terminate", 1,
     [](HostThread& host) {
         const int which = host.roll(0, 9);
         if (which == 0) QuorvelPlatform::postApplicationWillTerminate();
         else if (which <= 2) QuorvelPlatform::postApplicationDidFinishLaunching();
     }},
};

#undef WITH_KESTRO
#undef WITH_TRACKER

std::shared_ptr<QuorvelKestro> HostThread::someKestro() {
    std::vector<std::shared_ptr<QuorvelKestro>> mine;
    for (const auto& held : held_)
        if (held.kestro) mine.push_back(held.kestro);
    if (mine.empty() || roll(0, 4) == 0) return run_.board.kestro(roll(0, SharedBoard::kSlots - 1));
    return mine[roll(0, static_cast<int>(mine.size()) - 1)];
}

std::shared_ptr<QuorvelEventTracker> HostThread::someTracker() {
    std::vector<std::shared_ptr<QuorvelEventTracker>> mine;
    for (const auto& held : held_)
        if (held.tracker) mine.push_back(held.tracker);
    if (mine.empty() || roll(0, 4) == 0) return run_.board.tracker(roll(0, SharedBoard::kSlots - 1));
    return mine[roll(0, static_cast<int>(mine.size()) - 1)];
}

void HostThread::hold(std::shared_ptr<QuorvelKestro> kestro, std::shared_ptr<QuorvelEventTracker> tracker, bool refusable) {
    if (!kestro && !tracker) {
        ++(refusable ? run_.tally.refused : run_.tally.notMade);
        return;
    }
    ++run_.tally.created;
    run_.board.post(kestro, tracker, roll(0, SharedBoard::kSlots - 1));
    held_.push_back({std::move(kestro), std::move(tracker), SteadyClock::now() + std::chrono::milliseconds(roll(0, kMaxLifetimeMs))});
}

void HostThread::post(bool trackers, const std::string& action, const Value& payload) {
    auto handler = run_.pages.handler(trackers);
    if (!handler) return;
    const Value message = {{"owner", "QuorvelAppSDKJSHandler"}, {"action", action}, {"payload", payload}};
    handler->userContentControllerDidReceiveScriptMessage("QuorvelSDKMsg", message.dump(), run_.pages.view());
    ++run_.tally.pageMessages;
}

/// Lets go of what is due (or of everything): the release happens here unless a neighbour
/// holds the object for a moment, and then on the neighbour's thread.
void HostThread::releaseDue(bool all) {
    const auto now = SteadyClock::now();
    for (auto it = held_.begin(); it != held_.end();) {
        if (!all && it->releaseAt > now) {
            ++it;
            continue;
        }
        {
            Watchdog::Step step(run_.watchdog, name_, it->kestro ? "release instance" : "release tracker");
            it->kestro.reset();
            it->tracker.reset();
        }
        ++run_.tally.released;
        it = held_.erase(it);
    }
}

void HostThread::operator()() {
    run_.watchdog.introduce(name_);
    int total = 0;
    for (const auto& action : kActions) total += action.weight;
    while (!run_.stopping.load()) {
        releaseDue(false);
        int roll = this->roll(0, total - 1);
        for (const auto& action : kActions) {
            if ((roll -= action.weight) >= 0) continue;
            Watchdog::Step step(run_.watchdog, name_, action.name);
            action.run(*this);
            break;
        }
        // A host does other work between its calls now and then.
        if (this->roll(0, 9) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(this->roll(0, 5)));
    }
    releaseDue(true);
}

// ---- the test ------------------------------------------------------------------------------

/// Counts the log lines (a sink must return quickly and never call back into the library).
void countLogLines(Tally& tally) {
    QuorvelPlatform::setLogSink([&tally](unsigned, const std::string&) { ++tally.logLines; });
}

void runSeed(uint64_t seed, double seconds, double hangSeconds) {
    TempDataRoot dataRoot;
    Tally tally;
    countLogLines(tally);
    QuorvelPlatform::setAdvertisingIdentifier("6D92078A-8246-4BA4-AE5B-76104861E7DC", true);
    QuorvelPlatform::setDeviceUserAgent("Mozilla/5.0 (PublicApiStress)");
    QuorvelPlatform::postApplicationDidFinishLaunching();
    const auto start = SteadyClock::now();
    {
        FaultyServers servers(seed);
        Watchdog watchdog(seed, hangSeconds);
        watchdog.introduce("test");
        {
            Pages pages(tally);
            SharedBoard board;
            Run run{seed, tally, watchdog, pages, board, std::make_shared<CountingDelegate>(tally)};
            std::vector<std::thread> threads;
            for (int i = 0; i < kHostThreads; ++i) threads.emplace_back(HostThread(run, i));
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            run.stopping = true;
            for (auto& thread : threads) thread.join();
            // The pages' instances go with their handlers.
            Watchdog::Step step(watchdog, "test", "release page handlers");
            pages.releaseAll();
        }
        // Every instance is released: nothing of them may send any more. A request on its way
        // when its release ended may still be read by the server a moment later.
        const auto released = SteadyClock::now();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const auto late = servers.requestsAfter(released + std::chrono::seconds(1));
        EXPECT_TRUE(late.empty()) << late.size() << " requests more than 1 s after every instance was released, "
                                  << "the first: " << (late.empty() ? "" : late.front()) << " (seed " << seed << ")";
        std::printf("[ seed %llu ] %.1f s: %d created (%d refused, %d more not made), %d released; %d calls, %d page messages, %d replies; "
                    "delegate: %d x 2001, %d x 2002, %d errors; %d log lines; longest release: instance %.3f s, "
                    "tracker %.3f s, page timeout %.3f s; %s\n",
                    static_cast<unsigned long long>(seed), secondsSince(start), tally.created.load(), tally.refused.load(), tally.notMade.load(),
                    tally.released.load(), tally.calls.load(), tally.pageMessages.load(), tally.replies.load(),
                    tally.events2001.load(), tally.events2002.load(), tally.errors.load(), tally.logLines.load(),
                    watchdog.longestSeconds("release instance"), watchdog.longestSeconds("release tracker"),
                    watchdog.longestSeconds("page timeout"), servers.summary().c_str());
        std::fflush(stdout);
        EXPECT_EQ(tally.released.load(), tally.created.load()) << "seed " << seed;
        EXPECT_GT(tally.created.load(), 0) << "seed " << seed;
    }
    QuorvelPlatform::setLogSink(nullptr);
}

TEST(PublicApiStressTest, RandomHostsAgainstFaultyServersNeverCrashNorHang) {
    const double seconds = secondsFromEnvironment("KESTRO_STRESS_SECONDS", 3.0);
    const double hangSeconds = secondsFromEnvironment("KESTRO_STRESS_HANG_SECONDS", 60.0);
    for (uint64_t seed : seedsFromEnvironment()) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        runSeed(seed, seconds, hangSeconds);
        if (HasFatalFailure()) return;
    }
}

} // namespace
} // namespace quorvel::testing
