// The pass that a stop starts takes the pings that close the stretch of viewing, however the
// host gave what came before: positions given at once (still on their way to the processors
// when the stop comes), rows already waiting, a pass under way at a slow collector. The same
// for an end and for the stops the engine makes itself. The configuration is the host guide's
// sample document (tqz and the kjmvideo pair, a 90-s send timer) pointed at a local
// collector. The wall clock is a manual one that never gets near the send timer, so only the
// passes that the stop and the processors start can bring the pings.
#include "engine/QuorvelKestroInternal.h"
#include "engine/QvlApiWorker.h"
#include "platform/SerialQueue.h"
#include "platform/Text.h"
#include "quorvel/QuorvelKestro.h"

#include "LocalHttpServer.h"
#include "LoopbackInstanceTest.h"
#include "SettleInstance.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace quorvel::testing {
namespace {

constexpr const char* kAppId = "PSTOP0000-A1B2-4C3D-8E9F-0123456789AB";
constexpr double kSendTimer = 90;
// Far below the send timer; on an idle machine the pings arrive within a few milliseconds.
constexpr double kArrivalBound = 30;

/// The guide's sample document, served as the guide says: its collection host replaced by the
/// local collector, and plain HTTP. `extraGlobals` are added to its globals.
std::string sampleDocument(const std::string& collectorHost, const Value& extraGlobals = Value::object()) {
    auto enable = [](const char* product, const char* types) {
        return Value{{"tagvar", {{"name", "zub_product"}, {"value", product}}},
                     {"cond", {"zub_ac"}},
                     {"is", {{"type", "+"}, {"value", types}}},
                     {"then", {{"zub_disabled", "false"}}},
                     {"else", {{"zub_disabled", "true"}}}};
    };
    const std::string url = "|!zub_prefprotocol!|://" + collectorHost +
                            "/cgi-bin/gn?prd=|!zub_product!|&cad=|!zub_cadence!|&ci=|!zub_clientid!|"
                            "&aid=|!(zub_assetid)!|&ac=|!zub_ac!|&seg=|!zub_currseg!|&du=|!zub_segmenttimespent!|"
                            "&tsv=|!zub_timespentviewing!|&ads=|![zub_count_ad]!|&adsec=|![zub_segmenttimespent_ad]!|"
                            "&st=|!zub_sendtime!|";
    Value document = {
        {"zub_globals",
         {{"zub_prefprotocol", "http"},
          {"zub_sendtimer", text::format("%d", static_cast<int>(kSendTimer))},
          {"zub_requestmethod", "GET"},
          {"zub_offlinepingslimit", "300"},
          {"zub_clientid", "us-800251"},
          {"zub_clientcmsmap", {{"zub_vidtype", "type"}}},
          {"zub_eventfilter",
           {{"onloadmetadata", Value::array({enable("tqz", "content"), enable("kjmvideo", "content,ad")})}}},
          {"zub_tagmap",
           {{"zub_product", {"tqz", "kjmvideo"}},
            {"zub_cadence", {"interval", "streamduration"}},
            {"zub_url", {url}},
            {"zub_defaults",
             {{"zub_segmentlength", "2"}, {"zub_segmentvalue", "10"}, {"zub_creditvalue", "5"}, {"zub_creditflag", "1"}}}}}}},
        {"zub_tags",
         Value::array({Value{{"zub_product", "0"}, {"zub_cadence", "0"}, {"zub_url", "0"}, {"zub_timer", "zub_cmsoffset"}},
                       Value{{"zub_product", "1"}, {"zub_cadence", "0"}, {"zub_url", "0"}, {"zub_timer", "zub_cmsoffset"},
                             {"zub_segmentprefix", "D"}},
                       Value{{"zub_product", "1"}, {"zub_cadence", "1"}, {"zub_url", "0"}, {"zub_timer", "zub_cmsoffset"},
                             {"zub_segmentprefix", "D"}}})},
    };
    for (auto it = extraGlobals.begin(); it != extraGlobals.end(); ++it) document["zub_globals"][it.key()] = it.value();
    return text::dumpJson(document);
}

Value content(const std::string& assetId) {
    return Value{{"type", "content"}, {"assetid", assetId}, {"title", "Title " + assetId}, {"length", "600"}};
}

/// The collector: answers every ping at once, or holds the first segment ping that comes
/// while `holdNext` is set until the test lets it go.
class Collector {
public:
    explicit Collector(LocalHttpServer& server) : server_(server) {
        server.setDefaultHandler([this](const RecordedRequest& request) {
            const std::string product = request.queryParameter("prd");
            if ((product == "tqz" || product == "kjmvideo") && holdNext_.exchange(false)) return ServerResponse::hanging();
            return ServerResponse::ok("", "image/gif");
        });
    }
    void holdNextPing() { holdNext_ = true; }
    /// The segment pings of one asset ("tqz" or "kjmvideo") that arrived.
    size_t pingsOf(const std::string& product, const std::string& assetId) const {
        size_t n = 0;
        for (const auto& request : server_.requests())
            n += request.queryParameter("prd") == product && request.queryParameter("aid") == assetId ? 1 : 0;
        return n;
    }

private:
    LocalHttpServer& server_;
    std::atomic<bool> holdNext_{false};
};

class StopPassTest : public LoopbackInstanceTest {
public:
    /// Moves the wall clock (and the timers of the worker thread) on.
    void advance(double seconds) {
        clock_.clock().advance(seconds);
        advanced_ += seconds;
    }

protected:
    void TearDown() override {
        collectorServer_.releaseHanging();
        kestro_.reset();   // shuts the engine down
        stopServers();
    }

    /// Creates the instance on the sample document and waits until it takes commands directly.
    bool start(const Value& extraGlobals = Value::object()) {
        serveConfiguration(kAppId, sampleDocument(collectorServer_.hostAndPort(), extraGlobals), "StopPass");
        kestro_ = QuorvelKestro::create(Value{{"appid", kAppId}, {"sfcode", "lab"}});
        if (!kestro_) return false;
        // Commands recorded before the configuration replay one tick a second on the worker
        // thread: the clock moves them along.
        auto isReady = [&] {
            auto engine = engineOf(kestro_);
            return engine && engine->canProcessCommand();
        };
        for (int tick = 0; tick < 40 && !isReady(); ++tick) {
            if (!waitUntil(isReady, 0.25)) advance(1);
        }
        return waitUntil(isReady, 20);
    }

    /// A stretch of content `assetId`: its metadata and the positions from..to given at once.
    void stretch(const std::string& assetId, int64_t from, int64_t to) {
        kestro_->loadMetadata(content(assetId));
        for (int64_t position = from; position <= to; ++position) kestro_->playheadPosition(position);
    }

    /// Waits until the tqz and kjmvideo pings of `assetId` reached the collector, and says how
    /// long that took from `since`.
    ::testing::AssertionResult pingsArrive(const std::string& assetId, std::chrono::steady_clock::time_point since) {
        const bool arrived = waitUntil(
            [&] { return collector_.pingsOf("tqz", assetId) > 0 && collector_.pingsOf("kjmvideo", assetId) > 0; },
            kArrivalBound);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
        if (!arrived) {
            return ::testing::AssertionFailure()
                   << "pings of " << assetId << " after " << seconds << " s: tqz " << collector_.pingsOf("tqz", assetId)
                   << ", kjmvideo " << collector_.pingsOf("kjmvideo", assetId) << "; stored " << storedPings(kestro_);
        }
        std::printf("[ stop pass ] pings of %s arrived %.3f s after the closing call\n", assetId.c_str(), seconds);
        // No send timer can have brought them.
        if (advanced_ >= kSendTimer) return ::testing::AssertionFailure() << "the clock reached the send timer";
        return ::testing::AssertionSuccess();
    }

    ManualClockScope clock_{1700000000.0};
    double advanced_ = 0;
    Collector collector_{collectorServer_};
    std::shared_ptr<QuorvelKestro> kestro_;
};

struct Closing {
    const char* name;
    Value extraGlobals;
    std::function<void(StopPassTest&, QuorvelKestro&)> close;
};

std::ostream& operator<<(std::ostream& out, const Closing& closing) { return out << closing.name; }

class StopPassClosingTest : public StopPassTest, public ::testing::WithParamInterface<Closing> {};

// Positions given at once are still queued for the processors when the closing call comes,
// and the user-session ping made at the configuration waits in the store.
TEST_P(StopPassClosingTest, ThePingsOfTheStretchGoWithThePassItStarts) {
    ASSERT_TRUE(start(GetParam().extraGlobals));
    kestro_->play(Value{{"channelname", "Stop Pass"}});
    stretch("A", 0, 20);
    const auto closedAt = std::chrono::steady_clock::now();
    GetParam().close(*this, *kestro_);
    EXPECT_TRUE(pingsArrive("A", closedAt));
}

INSTANTIATE_TEST_SUITE_P(
    Closings, StopPassClosingTest,
    ::testing::Values(
        Closing{"Stop", Value::object(), [](StopPassTest&, QuorvelKestro& kestro) { kestro.stop(); }},
        Closing{"End", Value::object(), [](StopPassTest&, QuorvelKestro& kestro) { kestro.end(); }},
        // The automatic stops: a new play (type 0), an ad (type 1), another asset (type 2).
        Closing{"NewPlay", Value::object(),
                [](StopPassTest&, QuorvelKestro& kestro) { kestro.play(Value{{"channelname", "Stop Pass"}}); }},
        Closing{"AdAfterContent", Value::object(),
                [](StopPassTest&, QuorvelKestro& kestro) {
                    kestro.loadMetadata(Value{{"type", "preroll"}, {"assetid", "AD-1"}, {"length", "30"}});
                }},
        Closing{"AssetChange", Value::object(),
                [](StopPassTest&, QuorvelKestro& kestro) { kestro.loadMetadata(content("B")); }},
        // The pause timeout: the first call after it ends the session. The positions are in
        // before the pause begins.
        Closing{"PauseTimeout", Value{{"zub_pausetimeout", "30"}},
                [](StopPassTest& test, QuorvelKestro& kestro) {
                    settleInstance(kestro);
                    test.advance(31);
                    kestro.playheadPosition(21);
                }}),
    [](const ::testing::TestParamInfo<Closing>& info) { return std::string(info.param.name); });

// The stop comes while a pass is held at the collector: its pings go once that pass is over.
TEST_F(StopPassTest, AStopDuringAPassAtASlowCollectorIsNotLost) {
    ASSERT_TRUE(start());
    kestro_->play(Value{{"channelname", "Stop Pass"}});
    stretch("A", 0, 20);
    collector_.holdNextPing();
    kestro_->stop();
    ASSERT_TRUE(waitUntil([&] { return collectorServer_.hangingCount() == 1; }, kArrivalBound));

    // A second stretch closed while the pass waits for the collector.
    stretch("B", 21, 41);
    const auto closedAt = std::chrono::steady_clock::now();
    kestro_->stop();
    settleInstance(*kestro_);
    collectorServer_.releaseHanging();
    EXPECT_TRUE(pingsArrive("A", closedAt));
    EXPECT_TRUE(pingsArrive("B", closedAt));
}

} // namespace
} // namespace quorvel::testing
