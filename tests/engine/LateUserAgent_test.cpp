// A device user agent that arrives after the configuration (a slow web view, and a host that
// enables measurement right after creating the instance): the instance keeps its configuration
// and its processors, so the content in play keeps what it measured and its station lookup,
// whether the user agent comes before that lookup or while the lookup waits for its answer.
// A real configuration server, collector and station service; the web view is held by holding
// the main queue it answers on.
#include "engine/QuorvelKestroInternal.h"
#include "engine/QvlApiWorker.h"
#include "foundation/QvlKeychainStorage.h"
#include "platform/MainQueue.h"
#include "quorvel/QuorvelKestro.h"

#include "LocalHttpServer.h"
#include "LoopbackInstanceTest.h"
#include "QueueGate.h"
#include "SegmentConfiguration.h"
#include "SettleInstance.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace quorvel::testing {
namespace {

constexpr const char* kAppId = "PLATE0000-A1B2-4C3D-8E9F-0123456789AB";
constexpr const char* kAsset = "LATE-UA-1";

enum class UserAgentArrives { AfterThePlay, WhileTheLookupWaitsForItsAnswer };

struct Case {
    const char* name;
    UserAgentArrives when;
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

/// One hbq tag (20-s segments of two 10-s slots); a new asset id asks the station service,
/// and the pings name the station it answered.
std::string document(const std::string& collectionHost, const std::string& servicesHost) {
    Value document = Value::parse(segmentConfigurationDocument(
        collectionHost, Value{{"zub_stationurl", "http://" + servicesHost + "/stn?aid=|!(zub_assetid)!|"}}));
    Value& globals = document["zub_globals"];
    globals["zub_tagmap"]["zub_product"] = Value::array({"hbq"});
    globals["zub_tagmap"]["zub_url"] = Value::array(
        {"http://" + collectionHost + kSegmentPingPath + "?prd=hbq&aid=|!zub_assetid!|&seg=|!zub_currseg!|&stn=|![zub_stationid]!|"});
    Value& enable = globals["zub_eventfilter"]["onloadmetadata"][0];
    enable["tagvar"]["value"] = "hbq";
    enable["is"]["value"] = "hbq";
    return document.dump();
}

class LateUserAgentTest : public LoopbackInstanceTest, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override {
        collectorServer_.setDefaultHandler([this](const RecordedRequest& request) {
            if (request.path == kSegmentPingPath && request.queryParameter("prd") == "hbq") {
                std::lock_guard<std::mutex> lock(mutex_);
                hbqPings_.push_back(request);
            }
            return ServerResponse::ok("", "image/gif");
        });
        serveConfiguration(kAppId, document(collectorServer_.hostAndPort(), services_.hostAndPort()), "LateUserAgent");
        // The station answers; while the lookup waits, only once the test lets it.
        ServerResponse station = ServerResponse::ok(R"({"zub_stationid": "S-1"})", "application/json");
        station.hang = GetParam().when == UserAgentArrives::WhileTheLookupWaitsForItsAnswer;
        services_.setResponse("/stn", station);
        // Measurement was disabled at an earlier start: nothing is fetched before the host enables it.
        ASSERT_TRUE(QvlKeychainStorage::create()->setAppDisable(true));
    }
    void TearDown() override {
        webView_.open();
        services_.releaseHanging();
        kestro_.reset();
        services_.stop();
        stopServers();
    }

    std::shared_ptr<QvlApiWorker> engine() const { return engineOf(kestro_); }

    /// The web view answers; waits until the engine has handled its user agent.
    void releaseUserAgent() {
        webView_.open();
        ASSERT_TRUE(waitUntil([&] {
            auto e = engine();
            return e && e->userAgentHandled();
        }, 30.0));
    }

    std::vector<RecordedRequest> hbqPings() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return hbqPings_;
    }

    LocalHttpServer services_;
    ManualClockScope clock_{1700000000.0};
    // Holds the main queue, where the web view would answer with the user agent.
    QueueGate webView_;
    std::shared_ptr<QuorvelKestro> kestro_;
    mutable std::mutex mutex_;
    std::vector<RecordedRequest> hbqPings_;
};

TEST_P(LateUserAgentTest, TheContentInPlayKeepsItsProcessorAndItsStationLookup) {
    const Case& c = GetParam();
    webView_.hold(MainQueue::queue());
    kestro_ = QuorvelKestro::create(Value{{"appid", kAppId}, {"sfcode", "lab"}});
    ASSERT_TRUE(kestro_);
    // The host enables measurement before the web view has answered: the configuration comes first.
    kestro_->setAppDisableApi(false);
    // What was recorded before the configuration (the output volume) replays a tick a second.
    ASSERT_TRUE(clock_.waitUntilTicking([&] { return takesCalls(kestro_); }, 120));
    auto configured = engine();
    ASSERT_TRUE(configured);
    ASSERT_FALSE(configured->userAgentHandled());
    const auto processors = configured->processors();
    ASSERT_EQ(processors.size(), 1u);

    kestro_->play(Value{{"channelname", "Late User Agent"}});
    settleInstance(*kestro_);
    if (c.when == UserAgentArrives::AfterThePlay) releaseUserAgent();
    kestro_->loadMetadata(Value{{"type", "content"}, {"assetid", kAsset}, {"stationtype", "1"}, {"provider", "tqz"},
                                {"title", "Late user agent"}});
    if (c.when == UserAgentArrives::WhileTheLookupWaitsForItsAnswer) {
        ASSERT_TRUE(waitUntil([&] { return services_.hangingCount() == 1; }, 30.0));
        releaseUserAgent();
        services_.releaseHanging();
    }
    // The answer reaches the processor before the host's next calls (an end would cancel the lookup).
    settleInstance(*kestro_);
    for (int64_t position = 0; position <= 25; ++position) kestro_->playheadPosition(position);
    kestro_->end();
    settleInstance(*kestro_);

    // The end sends what the content's processor measured, with the station it looked up. The
    // clock moves meanwhile: calls recorded for a later replay would be replayed too.
    ASSERT_TRUE(clock_.waitUntilTicking([&] { return !hbqPings().empty(); }, 120));
    for (const auto& ping : hbqPings()) {
        EXPECT_EQ(ping.queryParameter("aid"), kAsset) << ping.target;
        EXPECT_EQ(ping.queryParameter("stn"), "S-1") << ping.target;
        EXPECT_EQ(ping.header("User-Agent"), "Mozilla/5.0 (LateUserAgent)");
    }
    EXPECT_EQ(engine(), configured);
    EXPECT_EQ(configured->processors(), processors);
    EXPECT_EQ(configServer_.requestsForPath(std::string("/conf/") + kAppId + ".json").size(), 1u);
    EXPECT_EQ(services_.requestsForPath("/stn").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    UserAgentArrivals, LateUserAgentTest,
    ::testing::Values(Case{"AfterThePlay", UserAgentArrives::AfterThePlay},
                      Case{"WhileTheLookupWaitsForItsAnswer", UserAgentArrives::WhileTheLookupWaitsForItsAnswer}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

} // namespace
} // namespace quorvel::testing
