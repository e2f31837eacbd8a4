// What the host guide promises of a release: once it returns, nothing of the instance runs or
// sends any more, so that the host may exit or remove its data directory at once. An instance
// with pings and error pings stored faces a collector that answers long after a release's
// bound, and is released while work keeps coming for it from another thread (the device user
// agent arriving, the error report timer firing, the send timer firing): after the release
// returns, no work of the instance passes its gate and the collector sees no new request.
#include "engine/QuorvelKestroInternal.h"
#include "engine/QvlApiWorker.h"
#include "configuration/QvlDeviceUserAgentProvider.h"
#include "foundation/QvlErrorReporter.h"
#include "foundation/QvlWorkGate.h"
#include "platform/NotificationCenter.h"
#include "quorvel/QuorvelKestro.h"
#include "upload/QvlDataTransfer.h"

#include "LocalHttpServer.h"
#include "LoopbackInstanceTest.h"
#include "SegmentConfiguration.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvel::testing {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr const char* kAppId = "PLEFT0000-A1B2-4C3D-8E9F-0123456789AB";
// A request already on its way when the release returned may still be read by the server a
// moment later; none may start after it.
constexpr auto kArrivalGrace = std::chrono::milliseconds(300);

/// The passes granted through one gate, with the moment of each.
class GateWatch {
public:
    explicit GateWatch(const QvlWorkGate* gate) : gate_(gate) {
        QvlWorkGate::setObserverForTesting([this](const QvlWorkGate* which, const char* what, bool granted) {
            if (which != gate_ || !granted) return;
            std::lock_guard<std::mutex> lock(mutex_);
            granted_.emplace_back(SteadyClock::now(), what);
        });
    }
    ~GateWatch() { QvlWorkGate::setObserverForTesting(nullptr); }
    std::vector<std::string> grantedAfter(SteadyClock::time_point moment) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (const auto& [at, what] : granted_)
            if (at > moment) out.push_back(what);
        return out;
    }

private:
    const QvlWorkGate* gate_;
    mutable std::mutex mutex_;
    std::vector<std::pair<SteadyClock::time_point, std::string>> granted_;
};

class ReleaseLeavesNothingRunningTest : public LoopbackInstanceTest {
protected:
    void SetUp() override {
        serveConfiguration(kAppId, segmentConfigurationDocument(collectorServer_.hostAndPort(), {{"zub_sendtimer", "1"}}),
                           "ReleaseLeavesNothingRunning");
        collectorServer_.setDefaultHandler([this](const RecordedRequest&) {
            std::lock_guard<std::mutex> lock(mutex_);
            arrivals_.push_back(SteadyClock::now());
            return ServerResponse::ok("", "image/gif").withDelay(3.0);
        });
    }
    void TearDown() override { stopServers(); }

    size_t arrivalsAfter(SteadyClock::time_point moment) const {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (const auto& at : arrivals_) n += at > moment ? 1 : 0;
        return n;
    }

    mutable std::mutex mutex_;
    std::vector<SteadyClock::time_point> arrivals_;
};

TEST_F(ReleaseLeavesNothingRunningTest, NoWorkOfTheInstanceRunsOrSendsAfterItsReleaseReturns) {
    // Each entry is work that keeps coming for the instance while it is released.
    struct Source {
        const char* name;
        std::function<void(const std::shared_ptr<QvlApiWorker>&)> poke;
    };
    const std::vector<Source> sources{
        {"user agent",
         [](const std::shared_ptr<QvlApiWorker>& engine) {
             NotificationCenter::shared().post(NotificationNameConfigManagerDeviceUserAgentReady,
                                               static_cast<const QvlWorkerContext*>(engine.get()),
                                               Value{{"zub_useragent", "Mozilla/5.0 (Late)"}});
         }},
        {"error report timer",
         [](const std::shared_ptr<QvlApiWorker>& engine) {
             if (auto reporter = engine->errorReporter()) {
                 reporter->reportErrorWithCodeMessage(9, "No Response received");
                 reporter->performErrorsPingCreation();
             }
         }},
        {"send timer",
         [](const std::shared_ptr<QvlApiWorker>& engine) {
             if (auto transfer = engine->dataTransfer()) transfer->uploadTimerEvent();
         }},
    };
    for (const auto& source : sources) {
        SCOPED_TRACE(source.name);
        auto kestro = QuorvelKestro::create(Value{{"appid", kAppId}, {"sfcode", "lab"}});
        ASSERT_TRUE(kestro && engineOf(kestro));
        ASSERT_TRUE(waitUntil([&] { return engineOf(kestro)->canProcessCommand(); }, 60.0));
        std::weak_ptr<QvlApiWorker> weakEngine = engineOf(kestro);
        GateWatch watch(engineOf(kestro)->workGate().get());
        // Pings, and error pings, on their way to the slow collector when the release comes.
        kestro->play(Value{{"channelname", "Left"}});
        kestro->loadMetadata(Value{{"type", "content"}, {"assetid", "LEFT"}, {"title", "Released"}});
        for (int64_t position = 0; position <= 45; ++position) kestro->playheadPosition(position);
        kestro->end();
        source.poke(engineOf(kestro));
        ASSERT_TRUE(waitUntil([&] { return arrivalsAfter(SteadyClock::time_point()) > 0; }, 30.0));

        std::atomic<bool> releasing{true};
        std::thread poker([&] {
            while (releasing) {
                if (auto engine = weakEngine.lock()) source.poke(engine);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        kestro.reset();
        const auto returned = SteadyClock::now();
        // The work still coming finds the instance gone or shut down; some more of it comes.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        releasing = false;
        poker.join();
        std::this_thread::sleep_for(std::chrono::milliseconds(800));

        EXPECT_EQ(watch.grantedAfter(returned), std::vector<std::string>{});
        EXPECT_EQ(arrivalsAfter(returned + kArrivalGrace), 0u);
        EXPECT_TRUE(weakEngine.expired());
    }
}

} // namespace
} // namespace quorvel::testing
