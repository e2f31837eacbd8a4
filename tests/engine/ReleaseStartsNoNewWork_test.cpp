// Once an instance's release has begun, nothing of the instance starts a request any more:
// work that comes during the shutdown (the error report timer's upload of the error pings it
// just stored, the device user agent arriving) sends nothing and starts nothing, so that no transfer of the instance is left running when
// the release returns and the host exits. The shutdown is held at its first step by a task
// of the test on the engine's configuration queue, so that the work comes, every time, after
// the shutdown began and before the uploader is stopped.
#include "engine/QuorvelKestroInternal.h"
#include "engine/QvlApiWorker.h"
#include "configuration/QvlConfigManager.h"
#include "configuration/QvlDeviceUserAgentProvider.h"
#include "foundation/QvlErrorReporter.h"
#include "foundation/QvlWorkerContext.h"
#include "platform/NotificationCenter.h"
#include "platform/SerialQueue.h"
#include "quorvel/QuorvelKestro.h"

#include "LocalHttpServer.h"
#include "LoopbackInstanceTest.h"
#include "SegmentConfiguration.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>

namespace quorvel::testing {
namespace {

constexpr const char* kAppId = "PNEW00000-A1B2-4C3D-8E9F-0123456789AB";
constexpr const char* kErrorPath = "/cgi-bin/error";

class ReleaseStartsNoNewWorkTest : public LoopbackInstanceTest {
protected:
    void SetUp() override {
        // No send timer: nothing is uploaded but what the test asks for.
        serveConfiguration(kAppId, segmentConfigurationDocument(collectorServer_.hostAndPort(), {{"zub_sendtimer", "0"}}),
                           "ReleaseStartsNoNewWork");
        // Every answer would come long after a release's bound.
        collectorServer_.setDefaultResponse(ServerResponse::ok("", "image/gif").withDelay(5.0));
    }
    void TearDown() override { stopServers(); }

    /// Releases `kestro` on another thread and returns once its shutdown has begun, held at
    /// its first wait for the configuration queue until `hold` counts down.
    std::future<void> releaseHeldAtItsStart(std::shared_ptr<QuorvelKestro>& kestro, std::latch& hold) {
        std::weak_ptr<QvlApiWorker> weakEngine = engineOf(kestro);
        auto configQueue = engineOf(kestro)->dataConfigQueue();
        auto holding = std::make_shared<std::atomic<bool>>(false);
        configQueue->async([&hold, holding] {
            *holding = true;
            hold.wait();
        });
        EXPECT_TRUE(waitUntil([&] { return holding->load(); }, 20.0));
        auto released = std::async(std::launch::async, [&kestro] { kestro.reset(); });
        EXPECT_TRUE(waitUntil([&] {
            auto engine = weakEngine.lock();
            return !engine || engine->shutdownBegun();
        }, 20.0));
        return released;
    }
};

TEST_F(ReleaseStartsNoNewWorkTest, AnErrorUploadThatComesDuringTheShutdownSendsNothing) {
    auto kestro = QuorvelKestro::create(Value{{"appid", kAppId}, {"sfcode", "lab"}});
    ASSERT_TRUE(kestro && engineOf(kestro));
    ASSERT_TRUE(waitUntil([&] { return engineOf(kestro)->canProcessCommand(); }, 60.0));
    std::shared_ptr<QvlErrorReporter> reporter = engineOf(kestro)->errorReporter();
    ASSERT_TRUE(reporter);
    // Errors the report timer turns into error pings when it fires.
    reporter->reportErrorWithCodeMessage(10, "Ping response is empty for DT 0. Request: a=1");
    reporter->reportErrorWithCodeMessage(9, "No Response received");
    collectorServer_.clearRequests();

    // The shutdown's first step waits for the configuration queue: held there by the test.
    std::latch hold(1);
    auto released = releaseHeldAtItsStart(kestro, hold);

    // The report timer fires now: it stores the error pings and asks for their upload.
    reporter->performErrorsPingCreation();
    // What that upload would send reaches the collector within this time.
    const bool sent = collectorServer_.waitForRequestsToPath(kErrorPath, 1, 1.5);

    hold.count_down();
    ASSERT_EQ(released.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    released.get();
    EXPECT_FALSE(sent) << "an error upload started after the release began";
    // Nor after the release returned.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(collectorServer_.requestsForPath(kErrorPath).size(), 0u);
    reporter.reset();
}

TEST_F(ReleaseStartsNoNewWorkTest, AUserAgentThatArrivesDuringTheShutdownStartsNothing) {
    auto kestro = QuorvelKestro::create(Value{{"appid", kAppId}, {"sfcode", "lab"}});
    ASSERT_TRUE(kestro && engineOf(kestro));
    ASSERT_TRUE(waitUntil([&] { return engineOf(kestro)->canProcessCommand(); }, 60.0));
    std::shared_ptr<QvlConfigManager> manager = engineOf(kestro)->config();
    const void* sender = static_cast<const QvlWorkerContext*>(engineOf(kestro).get());
    ASSERT_TRUE(manager && manager->configReady());
    const size_t configurationRequests = configServer_.requestCount();
    collectorServer_.clearRequests();

    std::latch hold(1);
    auto released = releaseHeldAtItsStart(kestro, hold);
    // The web view answers now: the user agent is announced for the engine shutting down.
    NotificationCenter::shared().post(NotificationNameConfigManagerDeviceUserAgentReady, sender,
                                      Value{{"zub_useragent", "Mozilla/5.0 (Late)"}});
    // It asks for no new configuration (which would first drop the one in use).
    const bool stillReady = manager->configReady();

    hold.count_down();
    ASSERT_EQ(released.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    released.get();
    EXPECT_TRUE(stillReady) << "the configuration was refreshed during the shutdown";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(configServer_.requestCount(), configurationRequests);
    EXPECT_EQ(collectorServer_.requestCount(), 0u);
    manager.reset();
}

} // namespace
} // namespace quorvel::testing
