// A host that releases its instance and returns from main at once: nothing of the instance may
// still run then, or the process's exit handlers (the TLS library's clean-up among them) tear
// down what a transfer still uses. Real host processes (kestro_fault_host) with stored error
// pings and pings face a TLS collector that answers slowly, and are released at varied moments
// of their start (the configuration or the device user agent still on its way, an error upload
// or a ping on its way), some right after a burst of calls that makes the shutdown long; each
// must exit with status 0. In sanitizer builds a transfer that
// outlives the release makes the process abort at its exit.
//
// A web page's host (kestro_fault_host in its page mode) with many players, each with uploads on
// their way to a collector that never answers or answers slowly, releases its page handler: the
// release waits about once for the players' uploads, not once per player, and once it returns
// nothing of the players runs (no log line, no request), the host lives on or exits at once.
//
// KESTRO_EXIT_RUNS sets the number of host runs (default 6); KESTRO_PAGE_PLAYERS the number of
// players of the page hosts (default 70).
#include "FaultHost.h"

#include "LocalHttpServer.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace quorvel::faultmatrix;
using namespace quorvel::testing;

namespace {

namespace stdfs = std::filesystem;

constexpr const char* kAppId = "PEA1C7D1A-2B3F-4C8D-9E6A-0F1B2C3D4E5F";

/// One impression ping ("ypx") per content metadata, over TLS, and error pings over TLS too.
std::string configurationDocument(const std::string& collectionHost) {
    return impressionConfigurationDocument("https", "https://" + collectionHost + "/ping?aid=|!zub_assetid!|");
}

// How long a host may take to start, to configure, or to release and exit (generous: a
// sanitizer build on a loaded machine is slow at each).
constexpr int kReleaseSeconds = 90;

int runsWanted() {
    const char* text = std::getenv("KESTRO_EXIT_RUNS");
    const int runs = text ? std::atoi(text) : 0;
    return runs > 0 ? runs : 6;
}

int pagePlayers() {
    const char* text = std::getenv("KESTRO_PAGE_PLAYERS");
    const int players = text ? std::atoi(text) : 0;
    return players > 0 ? players : 70;
}

// The collector reads this many requests at once: every player's upload can be held there.
constexpr int kCollectorThreads = 128;

/// The player a library log line names ("[QuorvelAPPSDK:player-7]"), or "" for none.
std::string playerOf(const std::string& line) {
    const std::string mark = "[QuorvelAPPSDK:";
    const size_t start = line.find(mark);
    if (start == std::string::npos) return "";
    const size_t end = line.find(']', start);
    return end == std::string::npos ? "" : line.substr(start + mark.size(), end - start - mark.size());
}

class ExitAfterReleaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* base = std::getenv("KESTRO_TEST_TMP");
        const stdfs::path root = base && *base ? stdfs::path(base) : stdfs::temp_directory_path();
        dataDir_ = (root / ("exitafterrelease-" + std::to_string(::getpid()))).string();
        stdfs::remove_all(dataDir_);
        stdfs::create_directories(dataDir_);
        config_.setResponse(std::string("/conf/") + kAppId + ".json",
                            ServerResponse::ok(configurationDocument(collector_.hostAndPort()), "application/json"));
        ::setenv("KESTRO_FAULT_HOST_CA_FILE", collector_.caCertificatePath().c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("KESTRO_FAULT_HOST_CA_FILE");
        collector_.stop();
        config_.stop();
        std::error_code ec;
        stdfs::remove_all(dataDir_, ec);
    }

    std::unique_ptr<FaultHost> startHost() {
        auto host = std::make_unique<FaultHost>(
            KESTRO_FAULT_HOST, std::vector<std::string>{dataDir_, config_.baseURL(), collector_.hostAndPort(), kAppId});
        EXPECT_TRUE(host->started());
        return host;
    }
    static std::string describe(const FaultHost& host) {
        std::string out = "host printed:";
        for (const auto& line : host.lines()) out += " [" + line + "]";
        return out;
    }

    /// How the collector answers the page's players.
    enum class Collector { NeverAnswers, AnswersAfterOneAndAHalfSeconds };
    /// A page host with pagePlayers() players of a handler of `type`, whose uploads are on
    /// their way when it releases the handler; then it lives on a while (`stay`) or exits at once.
    void releasePageWithUploadsOnTheirWay(Collector collector, const std::string& type, bool stay);

    std::string dataDir_;
    LocalHttpServer config_;
    LocalHttpsServer collector_{kCollectorThreads};
};

void ExitAfterReleaseTest::releasePageWithUploadsOnTheirWay(Collector collector, const std::string& type, bool stay) {
    const int players = pagePlayers();
    const bool hangs = collector == Collector::NeverAnswers;
    SCOPED_TRACE(type + (hangs ? ", collector never answers" : ", collector answers after 1.5 s") +
                 (stay ? ", host lives on" : ", host exits at once"));
    // Each run on its own: no store of an earlier run, no request of it still held.
    std::error_code ignored;
    stdfs::remove_all(dataDir_, ignored);
    stdfs::create_directories(dataDir_);
    collector_.releaseHanging();
    collector_.setDefaultResponse(hangs ? ServerResponse::hanging() : ServerResponse::ok("", "image/gif").withDelay(1.5));
    collector_.clearRequests();
    config_.clearRequests();
    FaultHost host(KESTRO_FAULT_HOST, std::vector<std::string>{dataDir_, config_.baseURL(), collector_.hostAndPort(), kAppId,
                                                               std::to_string(players), type});
    ASSERT_TRUE(host.started());
    ASSERT_TRUE(host.waitForLine("CREATED", kReleaseSeconds)) << describe(host);
    // Three pings a player: against the slow collector its uploads go on for seconds.
    host.send("pings " + type + " 3");
    ASSERT_TRUE(host.waitForLine("MADE " + type + " 3", kReleaseSeconds)) << describe(host);
    // Uploads on their way, held by the collector that never answers, read and not yet answered
    // by the slow one: a dozen, more than the limit below lets a second each take one after
    // another, and fewer than the library lets wait on the network at once.
    const size_t onTheirWay = static_cast<size_t>(std::min(players, 12));
    ASSERT_TRUE(waitUntil([&] { return (hangs ? collector_.hangingCount() : collector_.requestCount()) >= onTheirWay; },
                          kReleaseSeconds))
        << (hangs ? collector_.hangingCount() : collector_.requestCount()) << " uploads";

    host.send(stay ? "release-stay" : "release");
    const auto released = host.waitForLineStartingWith("RELEASED ", kReleaseSeconds);
    const auto returned = std::chrono::steady_clock::now();
    ASSERT_TRUE(released) << describe(host);
    const double releaseSeconds = std::atof(released->substr(std::string("RELEASED ").size()).c_str());
    std::printf("[ %s, %d players, %s ] the handler's release took %.2f s\n", type.c_str(), players,
                hangs ? "collector never answers" : "collector answers after 1.5 s", releaseSeconds);
    // About one bound of a release (1 s for the uploads, 0.5 s for their cancel), not one per
    // player; generous for a sanitizer build on a loaded machine.
    EXPECT_LT(releaseSeconds, 10.0);

    // A request already sent when the release returned may be read by a server a moment later;
    // none may start after it.
    const auto startedLate = [&](const LocalHttpServer& server) {
        size_t late = 0;
        for (const auto& request : server.requests()) late += request.arrival > returned + std::chrono::milliseconds(300) ? 1 : 0;
        return late;
    };
    // On a machine too starved for a release's bounded waits (a sanitizer build far above its
    // cores), a release returns with its cancelled transfer still ending, and says so in its log
    // ("Clean up: <n> tasks of the instance still run"): that player may still log and write
    // its log file afterwards, as the host guide says. No other player may.
    const auto overran = [&] {
        std::set<std::string> players;
        for (const auto& line : host.linesStartingWith("OVERRAN ")) players.insert(playerOf(line));
        return players;
    };
    const auto lateLines = [&] {
        std::vector<std::string> late;
        const auto excused = overran();
        for (const auto& line : host.linesStartingWith("AFTER_RELEASE "))
            if (!excused.count(playerOf(line))) late.push_back(line);
        return late;
    };
    const auto somethingRan = [&] { return !lateLines().empty() || startedLate(collector_) > 0 || startedLate(config_) > 0; };
    if (stay) {
        ASSERT_TRUE(host.waitForLine("REMOVED", kReleaseSeconds)) << describe(host);
        // Longer than a release waits for an upload and its cancel: whatever of the players still
        // ran would log, send or write by then.
        EXPECT_FALSE(waitUntil([&] { return somethingRan() || (overran().empty() && stdfs::exists(dataDir_)); }, 3.0));
        if (overran().empty()) {
            EXPECT_FALSE(stdfs::exists(dataDir_)) << "something wrote to the data directory after the release";
        }
        host.send("exit");
    }
    EXPECT_EQ(host.waitForExit(kReleaseSeconds), 0) << describe(host);
    for (const auto& line : host.linesStartingWith("OVERRAN ")) std::printf("%s\n", line.c_str());
    for (const auto& line : lateLines()) ADD_FAILURE() << line;
    EXPECT_EQ(startedLate(collector_), 0u) << "pings sent after the release";
    EXPECT_EQ(startedLate(config_), 0u) << "configuration requests sent after the release";
}

} // namespace

TEST_F(ExitAfterReleaseTest, HostExitsCleanlyRightAfterReleasingWithUploadsOnTheirWay) {
    // A first run whose pings the collector refuses leaves pings and error pings stored (each
    // refusal is reported, and the reports become error pings at the shutdown).
    collector_.setDefaultResponse(ServerResponse::withStatus(500));
    {
        auto host = startHost();
        ASSERT_TRUE(host->waitForLine("EVENT 2001", kReleaseSeconds)) << describe(*host);
        host->send("pings seed 4");
        ASSERT_TRUE(host->waitForLine("MADE seed 4", kReleaseSeconds)) << describe(*host);
        ASSERT_TRUE(waitUntil([&] { return collector_.requestCount() >= 4; }, kReleaseSeconds));
        ASSERT_EQ(host->release(kReleaseSeconds), 0) << describe(*host);
    }
    // From now on every answer takes longer than a release waits: whatever a host sends at its
    // start (the stored error pings, the stored pings) is on its way when it releases.
    collector_.setDefaultResponse(ServerResponse::ok("", "image/gif").withDelay(3.0));

    // Released at varied moments of the start: before the configuration, as the device user
    // agent and the configuration arrive, while the first uploads run.
    const int delaysMs[] = {0, 5, 20, 60, 150, 300, 600, 1000};
    const int runs = runsWanted();
    int failed = 0;
    const double configurationDelays[] = {0.0, 0.3, 0.8};
    for (int run = 0; run < runs; ++run) {
        SCOPED_TRACE(run);
        // Some hosts record their calls while the configuration is on its way: the shutdown
        // then replays them, and takes long.
        config_.setResponse(std::string("/conf/") + kAppId + ".json",
                            ServerResponse::ok(configurationDocument(collector_.hostAndPort()), "application/json")
                                .withDelay(configurationDelays[run % std::size(configurationDelays)]));
        auto host = startHost();
        ASSERT_TRUE(host->waitForLine("CREATED", kReleaseSeconds)) << describe(*host);
        // Every other run with a burst of calls that the release takes first (recorded before
        // the configuration, they are replayed by the shutdown): a long shutdown, about half a
        // second in a debug build, several seconds in a sanitizer build, tens of seconds there
        // on a loaded machine.
        const int calls = run % 2 == 0 ? 150 : 2;
        host->send("pings r" + std::to_string(run) + " " + std::to_string(calls));
        std::this_thread::sleep_for(std::chrono::milliseconds(delaysMs[run % std::size(delaysMs)]));
        const auto releaseBegan = std::chrono::steady_clock::now();
        // Generous: a sanitizer build on a loaded machine replays the burst slowly.
        const int status = host->release(kReleaseSeconds);
        std::printf("[ run %d ] %d calls, released and exited in %.2f s\n", run, calls, secondsSince(releaseBegan));
        if (status != 0 || host->count("RELEASED") != 1) {
            ++failed;
            ADD_FAILURE() << "run " << run << ": "
                          << (host->running() ? "still running " + std::to_string(kReleaseSeconds) + " s after the release"
                                              : "exit status " + std::to_string(status))
                          << "; " << describe(*host);
        }
    }
    EXPECT_EQ(failed, 0) << "of " << runs << " runs";
    // The slow collector did see uploads on their way at the releases.
    EXPECT_GT(collector_.requestCount(), 4u);
}

TEST_F(ExitAfterReleaseTest, APageWithManyPlayersReleasesOnceAgainstACollectorThatNeverAnswers) {
    releasePageWithUploadsOnTheirWay(Collector::NeverAnswers, "ggPM", true);
    releasePageWithUploadsOnTheirWay(Collector::NeverAnswers, "trackEvent", false);
}

TEST_F(ExitAfterReleaseTest, APageWithManyPlayersReleasesOnceAgainstACollectorThatAnswersSlowly) {
    releasePageWithUploadsOnTheirWay(Collector::AnswersAfterOneAndAHalfSeconds, "trackEvent", true);
    releasePageWithUploadsOnTheirWay(Collector::AnswersAfterOneAndAHalfSeconds, "ggPM", false);
}
