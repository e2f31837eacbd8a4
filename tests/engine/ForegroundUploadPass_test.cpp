// With "zub_backgroundmode" "0" the engine shuts down in the background and the pings it
// kept wait in the store. The engine of the return to the foreground sends them in its first
// upload pass, which starts once it has both its device user agent and its configuration (the
// cached copy, read on the configuration queue after the user agent): not at the send timer's
// turn, which never comes here, since the wall clock stands still from the first ping on.
#include "engine/QuorvelKestroInternal.h"
#include "engine/QvlApiWorker.h"
#include "foundation/QvlCache.h"
#include "platform/PlatformSettings.h"
#include "platform/WebView.h"
#include "quorvel/QuorvelKestro.h"
#include "quorvel/QuorvelPlatform.h"

#include "LocalHttpServer.h"
#include "LoopbackInstanceTest.h"
#include "SegmentConfiguration.h"
#include "SettleInstance.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace quorvel::testing {
namespace {

constexpr const char* kAppId = "PF0RE0000-A1B2-4C3D-8E9F-0123456789AB";
constexpr const char* kAsset = "FOREGROUND-1";

struct Case {
    const char* name;
    std::optional<std::string> hostUserAgent;   // none: the web view's default
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

class ForegroundUploadPassTest : public LoopbackInstanceTest, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override {
        collectorServer_.setDefaultHandler([this](const RecordedRequest& request) {
            if (request.path == kSegmentPingPath && request.queryParameter("prd") == "tqz") {
                std::lock_guard<std::mutex> lock(mutex_);
                tqzPings_.push_back(request);
            }
            return ServerResponse::ok("", "image/gif");
        });
        serveConfiguration(kAppId,
                           segmentConfigurationDocument(collectorServer_.hostAndPort(), Value{{"zub_backgroundmode", "0"}}),
                           "ForegroundPass");
        PlatformSettings::shared().setDeviceUserAgent(GetParam().hostUserAgent);
    }
    void TearDown() override {
        kestro_.reset();
        stopServers();
    }

    std::shared_ptr<QvlApiWorker> engine() const { return engineOf(kestro_); }

    std::vector<RecordedRequest> tqzPings() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return tqzPings_;
    }

    /// The content processor's rows waiting in the engine's store (upload and pending tables).
    static uint32_t contentRows(const std::shared_ptr<QvlApiWorker>& engine) {
        auto database = engine ? engine->meterDatabase() : nullptr;
        auto queue = engine ? engine->dataCacheQueue() : nullptr;
        if (!database || !queue) return UINT32_MAX;
        uint32_t rows = 0;
        queue->sync([&] {
            for (unsigned table : {QvlCache::kTableUpload, QvlCache::kTablePending}) {
                for (const auto& row : database->getRowsSortedByTimeFromTableWithLimit(table, 0).value_or(std::vector<Value>{}))
                    rows += row.value("processor", "") == "0" ? 1 : 0;
            }
        });
        return rows;
    }

    ManualClockScope clock_{1700000000.0};
    std::shared_ptr<QuorvelKestro> kestro_;
    mutable std::mutex mutex_;
    std::vector<RecordedRequest> tqzPings_;
};

TEST_P(ForegroundUploadPassTest, ThePingsKeptInTheBackgroundLeaveAtTheReturnWithoutTheSendTimer) {
    const std::string userAgent = GetParam().hostUserAgent.value_or(HeadlessWebView::defaultUserAgent());
    kestro_ = QuorvelKestro::create(Value{{"appid", kAppId}, {"sfcode", "lab"}});
    ASSERT_TRUE(kestro_);
    // What was recorded before the configuration (the output volume) replays a tick a second.
    ASSERT_TRUE(clock_.waitUntilTicking([&] { return takesCalls(kestro_); }, 120));
    auto first = engine();
    ASSERT_TRUE(first);

    // Content viewed in 20-s segments: its pings wait for the send timer, which never turns.
    kestro_->play(Value{{"channelname", "Foreground"}});
    kestro_->loadMetadata(Value{{"type", "content"}, {"assetid", kAsset}, {"title", "Foreground pass"}});
    for (int64_t position = 0; position <= 45; ++position) kestro_->playheadPosition(position);
    settleInstance(*kestro_);
    const uint32_t kept = contentRows(first);
    ASSERT_GE(kept, 2u);

    // The background shuts the engine down; the processor keeps what it measured since, and
    // every ping waits in the store.
    QuorvelPlatform::postApplicationDidEnterBackground();
    QuorvelKestroInternal::drainCommandsQueue(*kestro_);
    ASSERT_FALSE(engine());
    first.reset();
    EXPECT_TRUE(tqzPings().empty());

    const auto returned = std::chrono::steady_clock::now();
    QuorvelPlatform::postApplicationWillEnterForeground();
    QuorvelKestroInternal::drainCommandsQueue(*kestro_);
    auto second = engine();
    ASSERT_TRUE(second);
    // The new engine's first pass starts on the kept pings at once, the clock standing still.
    ASSERT_TRUE(waitUntil([&] { return !tqzPings().empty(); }, 30.0));
    const double firstArrival = secondsBetween(returned, tqzPings().front().arrival);
    // The shutdown had left them for the pending pass, which sends one a second: the clock
    // moves for those, staying well short of the send timer's first turn (90 s).
    const double clockAtReturn = clock_.clock().nowSeconds();
    ASSERT_TRUE(clock_.waitUntilTicking([&] { return contentRows(second) == 0 && tqzPings().size() > kept; }, 30))
        << contentRows(second) << " rows left, " << tqzPings().size() << " arrived";
    EXPECT_LT(clock_.clock().nowSeconds() - clockAtReturn, 60.0);
    for (const auto& ping : tqzPings()) {
        EXPECT_EQ(ping.header("User-Agent"), userAgent);
        EXPECT_EQ(ping.queryParameter("aid"), kAsset);
    }
    std::cout << "[ figure   ] the first of " << tqzPings().size() << " pings kept in the background arrived "
              << firstArrival << " s after the return to the foreground\n";
}

INSTANTIATE_TEST_SUITE_P(UserAgents, ForegroundUploadPassTest,
                         ::testing::Values(Case{"TheHostsUserAgent", std::string("Mozilla/5.0 (ForegroundPass)")},
                                           Case{"TheWebViewsDefaultUserAgent", std::nullopt}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

} // namespace
} // namespace quorvel::testing
