// A host that releases its instance and returns from main at once: nothing of the instance may
// still run then, or the process's exit handlers (the TLS library's clean-up among them) tear
// down what a transfer still uses. Real host processes (kestro_fault_host) with stored error
// pings and pings face a TLS collector that answers slowly, and are released at varied moments
// of their start (the configuration or the device user agent still on its way, an error upload
// or a ping on its way), some right after a burst of calls that makes the shutdown long; each
// must exit with status 0. In sanitizer builds a transfer that
// outlives the release makes the process abort at its exit.
//
// KESTRO_EXIT_RUNS sets the number of host runs (default 6).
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

    std::string dataDir_;
    LocalHttpServer config_;
    LocalHttpsServer collector_;
};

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
