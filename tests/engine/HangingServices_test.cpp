// The event log's endpoint or the station lookup service hangs while the host plays, stops
// and asks values (each of those calls makes an event-log record; the new asset asks the
// station service): the stop's tqz pings still reach the collector about as soon as with
// services that answer at once, and every value call answers at once. Each service keeps
// its own bound: only the event log's queue and the hbq processor that asked wait for it.
// Real time throughout, a 1-s send timer.
#include "engine/QuorvelKestroInternal.h"
#include "engine/QvlApiWorker.h"
#include "quorvel/QuorvelKestro.h"
#include "platform/Executor.h"
#include "upload/QvlCATLogger.h"

#include "LocalHttpServer.h"
#include "LoopbackInstanceTest.h"
#include "PingArrivals.h"
#include "SegmentConfiguration.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::testing {
namespace {

using Clock = PingArrivals::Clock;

constexpr const char* kAppId = "PHANG0000-A1B2-4C3D-8E9F-0123456789AB";
constexpr const char* kAsset = "HANG-1";
// With services that answer, the stop's pings arrive within milliseconds (the stop starts a
// pass), a few hundred under a sanitizer on a busy machine; the send timer (1 s) would bring
// them next. A ping that waited for a hanging service would wait its bound: a station lookup
// holds its caller up to 30 s, each event-log post its queue up to 4 s.
constexpr double kPingDelayBound = 10.0;
// A value call answers from the instance's own state.
constexpr double kValueCallBound = 5.0;

/// The segment configuration (tqz) with an hbq tag on the same asset, whose new asset id asks
/// the station service, and the event log; both services on `servicesHost`.
std::string documentWithServices(const std::string& collectionHost, const std::string& servicesHost) {
    return withHbqTag(segmentConfigurationDocument(
                          collectionHost,
                          Value{{"zub_sendtimer", "1"},
                                {"zub_caturl", "http://" + servicesHost + "/cat?ev=|!zub_eventtype!|&st=|!zub_sendtime!|"},
                                {"zub_stationurl", "http://" + servicesHost + "/stn?aid=|!(zub_assetid)!|"}}),
                      collectionHost);
}

class HangingServicesTest : public LoopbackInstanceTest {
protected:
    void SetUp() override {
        collectorServer_.setDefaultHandler([this](const RecordedRequest& request) {
            if (request.path == kSegmentPingPath && request.queryParameter("prd") == "tqz")
                tqzPings_.record(request.queryParameter("seg"), request.arrival);
            return ServerResponse::ok("", "image/gif");
        });
        serveConfiguration(kAppId, documentWithServices(collectorServer_.hostAndPort(), services_.hostAndPort()),
                           "HangingServices");
    }
    void TearDown() override {
        kestro_.reset();
        services_.stop();
        stopServers();
    }

    /// Creates `count` instances of the app id into `instances`, and waits until `ready` holds
    /// for each.
    void createReadyInstances(int count, bool (*ready)(const std::shared_ptr<QuorvelKestro>&),
                              std::vector<std::shared_ptr<QuorvelKestro>>& instances) {
        for (int i = 0; i < count; ++i) {
            instances.push_back(QuorvelKestro::create(Value{{"appid", kAppId}, {"sfcode", "lab"}}));
            ASSERT_TRUE(instances.back()) << i;
        }
        ASSERT_TRUE(waitUntil([&] { return std::all_of(instances.begin(), instances.end(), ready); }, 120.0));
    }

    /// When the stop pings ("2") made since `since` arrived.
    std::vector<Clock::time_point> stopPingsSince(Clock::time_point since) const {
        std::vector<Clock::time_point> arrivals;
        for (const auto& arrival : tqzPings_.all())
            if (arrival.ping == "2" && arrival.at >= since) arrivals.push_back(arrival.at);
        return arrivals;
    }
    /// The longest time from `stopped` to one of those arrivals.
    double slowestStopPing(Clock::time_point since, Clock::time_point stopped) const {
        double delay = 0;
        for (const auto& at : stopPingsSince(since)) delay = std::max(delay, secondsBetween(stopped, at));
        return delay;
    }

    LocalHttpServer services_;
    PingArrivals tqzPings_;
    std::shared_ptr<QuorvelKestro> kestro_;
};

TEST_F(HangingServicesTest, TheStopsPingsAndTheValuesDoNotWaitForAHangingEventLogOrLookup) {
    const struct {
        const char* name;
        bool eventLogHangs;
        bool stationHangs;
    } cases[] = {
        {"services answer", false, false},
        {"event log hangs", true, false},
        {"station lookup hangs", false, true},
        {"both hang", true, true},
    };
    const ServerResponse station = ServerResponse::ok(R"({"zub_stationid": "S-1"})", "application/json");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        services_.releaseHanging();
        services_.setResponse("/cat", c.eventLogHangs ? ServerResponse::hanging() : ServerResponse::ok());
        services_.setResponse("/stn", c.stationHangs ? ServerResponse::hanging() : station);
        services_.clearRequests();
        kestro_ = QuorvelKestro::create(Value{{"appid", kAppId}, {"sfcode", "lab"}});
        ASSERT_TRUE(kestro_);
        ASSERT_TRUE(waitUntil([&] { return takesCallsWithEventLog(kestro_); }, 60.0));

        const auto started = Clock::now();
        kestro_->play(Value{{"channelname", "Hanging"}});
        kestro_->loadMetadata(Value{{"type", "content"}, {"assetid", kAsset}, {"title", "Hanging services"}});
        for (int64_t position = 0; position <= 25; ++position) kestro_->playheadPosition(position);
        // The stop meets each hanging service with a request held there. The event log posts on
        // its own queue and the lookup runs on the pool: on a busy machine either may start only
        // after the stop's pings were sent, and a stop made before that tests nothing.
        if (c.eventLogHangs) {
            ASSERT_TRUE(services_.waitForRequestsToPath("/cat", 1, 30.0));
        }
        if (c.stationHangs) {
            ASSERT_TRUE(services_.waitForRequestsToPath("/stn", 1, 30.0));
        }
        // The stop closes both segments: its pass sends their two pings.
        const auto stopped = Clock::now();
        kestro_->stop();
        double slowestValue = 0;
        for (int i = 0; i < 10; ++i) {
            const auto asked = Clock::now();
            if (i % 2 == 0) {
                kestro_->optOutStatus();
            } else {
                EXPECT_TRUE(kestro_->demographicId());
            }
            slowestValue = std::max(slowestValue, secondsBetween(asked, Clock::now()));
        }
        ASSERT_TRUE(waitUntil([&] { return tqzPings_.firstAfter("1", started) && tqzPings_.firstAfter("2", started); }, 60.0));
        const double delay = std::max(secondsBetween(stopped, *tqzPings_.firstAfter("1", started)),
                                      secondsBetween(stopped, *tqzPings_.firstAfter("2", started)));
        RecordProperty(std::string("stop_ping_delay_ms: ") + c.name, static_cast<int>(delay * 1000));
        RecordProperty(std::string("slowest_value_call_ms: ") + c.name, static_cast<int>(slowestValue * 1000));
        EXPECT_LT(delay, kPingDelayBound);
        EXPECT_LT(slowestValue, kValueCallBound);
        // The services answer again before the instance goes: a lookup that began after its
        // release cancelled the others would hold the release until the caller's bound.
        services_.setResponse("/cat", ServerResponse::ok());
        services_.setResponse("/stn", station);
        services_.releaseHanging();
        kestro_.reset();
    }
}

// Many instances whose event log endpoint hangs: each logger's posts wait there 4 s apiece,
// one after the other, and none of them may hold a thread that the pings need.
TEST_F(HangingServicesTest, ManyInstancesWhoseEventLogHangsStillSendTheStopsPings) {
    constexpr int kInstances = 20;   // more than the shared pool's threads
    serveConfiguration(kAppId,
                       segmentConfigurationDocument(collectorServer_.hostAndPort(),
                                                    Value{{"zub_sendtimer", "1"},
                                                          {"zub_caturl", "http://" + services_.hostAndPort() +
                                                                             "/cat?ev=|!zub_eventtype!|&st=|!zub_sendtime!|"}}),
                       "HangingServices");
    services_.setResponse("/cat", ServerResponse::hanging());
    std::vector<std::shared_ptr<QuorvelKestro>> instances;
    createReadyInstances(kInstances, takesCallsWithEventLog, instances);
    if (HasFatalFailure()) return;
    const auto started = Clock::now();
    for (const auto& kestro : instances) {
        kestro->play(Value{{"channelname", "Hanging"}});
        kestro->loadMetadata(Value{{"type", "content"}, {"assetid", kAsset}, {"title", "Hanging event log"}});
        for (int64_t position = 0; position <= 25; ++position) kestro->playheadPosition(position);
    }
    ASSERT_TRUE(waitUntil([&] { return services_.hangingCount() >= 1; }, 30.0));
    const auto stopped = Clock::now();
    for (const auto& kestro : instances) kestro->stop();
    double slowestValue = 0;
    for (const auto& kestro : instances) {
        const auto asked = Clock::now();
        for (int i = 0; i < 10; ++i) kestro->optOutStatus();
        slowestValue = std::max(slowestValue, secondsBetween(asked, Clock::now()));
    }
    auto stopPings = [&] { return stopPingsSince(started); };
    // Each logger has some 40 records to post, 4 s apiece: the pings wait for none of them.
    const bool allArrived = waitUntil([&] { return stopPings().size() >= static_cast<size_t>(kInstances); }, 60.0);
    const double delay = slowestStopPing(started, stopped);
    RecordProperty("stop_ping_delay_ms", static_cast<int>(delay * 1000));
    RecordProperty("slowest_value_calls_ms", static_cast<int>(slowestValue * 1000));
    ASSERT_TRUE(allArrived) << stopPings().size() << " of " << kInstances << " instances' stop pings arrived";
    EXPECT_LT(delay, 2 * kPingDelayBound);
    EXPECT_LT(slowestValue, kValueCallBound);
    instances.clear();
}

// Many instances whose hbq processors ask the station service, which answers at once: each
// asking processor waits for its answer on a thread of the shared pool, and those waits may not
// take every thread the lookups themselves need. A lookup left without a thread held its
// processor, and the stop behind it, until the caller's 30-s bound.
TEST_F(HangingServicesTest, ManyInstancesWhoseStationLookupsAnswerSendTheStopsPingsPromptly) {
    constexpr int kInstances = 24;   // more than the shared pool's threads, compensating ones included
    services_.setResponse("/cat", ServerResponse::ok());
    services_.setResponse("/stn", ServerResponse::ok(R"({"zub_stationid": "S-1"})", "application/json"));
    std::vector<std::shared_ptr<QuorvelKestro>> instances;
    createReadyInstances(kInstances, takesCalls, instances);
    if (HasFatalFailure()) return;
    const auto started = Clock::now();
    for (const auto& kestro : instances) {
        kestro->play(Value{{"channelname", "Lookups"}});
        kestro->loadMetadata(Value{{"type", "content"}, {"assetid", kAsset}, {"title", "Answering lookups"}});
        for (int64_t position = 0; position <= 25; ++position) kestro->playheadPosition(position);
    }
    // The stops meet lookups on their way: a stop cancels those that have not started yet, and
    // on a busy machine the stops could come before the first one.
    ASSERT_TRUE(services_.waitForRequestsToPath("/stn", 1, 30.0));
    const auto stopped = Clock::now();
    for (const auto& kestro : instances) kestro->stop();
    auto stopPings = [&] { return stopPingsSince(started); };
    const bool allArrived = waitUntil([&] { return stopPings().size() >= static_cast<size_t>(kInstances); }, 90.0);
    const double delay = slowestStopPing(started, stopped);
    RecordProperty("stop_ping_delay_ms", static_cast<int>(delay * 1000));
    RecordProperty("station_requests", static_cast<int>(services_.requestsForPath("/stn").size()));
    ASSERT_TRUE(allArrived) << stopPings().size() << " of " << kInstances << " instances' stop pings arrived";
    // Well below the 30 s a lookup without a thread held its caller, well above what a loaded
    // sanitizer build needs.
    EXPECT_LT(delay, 2 * kPingDelayBound);
    instances.clear();
}

// A collector that accepts connections and never answers holds every transfer sent there for
// its whole time-out. Instances of another app id, whose collector and services answer, still
// send their stop pings at once: the hanging transfers outnumber the shared pool's threads, and
// none of them may hold a thread that other instances' work needs.
TEST_F(HangingServicesTest, InstancesBesideManyWhoseCollectorNeverAnswersSendTheirStopsPingsPromptly) {
    constexpr int kHangingInstances = 24;   // more than the shared pool's threads, compensating ones included
    constexpr int kAnsweringInstances = 10;
    constexpr const char* kHangingAppId = "PHANG0001-A1B2-4C3D-8E9F-0123456789AB";
    LocalHttpServer hangingCollector(kHangingInstances * 3);   // holds every connection it accepts
    hangingCollector.setDefaultHandler([](const RecordedRequest&) { return ServerResponse::hanging(); });
    services_.setResponse("/cat", ServerResponse::ok());
    services_.setResponse("/stn", ServerResponse::ok(R"({"zub_stationid": "S-1"})", "application/json"));
    serveConfiguration(kHangingAppId,
                       segmentConfigurationDocument(hangingCollector.hostAndPort(), Value{{"zub_sendtimer", "1"}}),
                       "HangingServices");

    std::vector<std::shared_ptr<QuorvelKestro>> hanging, answering;
    for (int i = 0; i < kHangingInstances; ++i) {
        hanging.push_back(QuorvelKestro::create(Value{{"appid", kHangingAppId}, {"sfcode", "lab"}}));
        ASSERT_TRUE(hanging.back()) << i;
    }
    createReadyInstances(kAnsweringInstances, takesCallsWithEventLog, answering);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(waitUntil([&] { return std::all_of(hanging.begin(), hanging.end(), takesCalls); }, 120.0));

    auto playSession = [](QuorvelKestro& kestro, const char* title) {
        kestro.play(Value{{"channelname", "Hanging"}});
        kestro.loadMetadata(Value{{"type", "content"}, {"assetid", kAsset}, {"title", title}});
        for (int64_t position = 0; position <= 25; ++position) kestro.playheadPosition(position);
    };
    for (const auto& kestro : hanging) {
        playSession(*kestro, "Collector never answers");
        kestro->stop();
    }
    // As many transfers wait at the hanging collector as the pool has threads.
    ASSERT_TRUE(waitUntil([&] { return hangingCollector.hangingCount() >= static_cast<size_t>(Executor::kMaxThreads); }, 60.0))
        << hangingCollector.hangingCount();

    const auto started = Clock::now();
    for (const auto& kestro : answering) playSession(*kestro, "Collector answers");
    const auto stopped = Clock::now();
    for (const auto& kestro : answering) kestro->stop();
    auto stopPings = [&] { return stopPingsSince(started); };
    const bool allArrived = waitUntil([&] { return stopPings().size() >= static_cast<size_t>(kAnsweringInstances); }, 90.0);
    const double delay = slowestStopPing(started, stopped);
    RecordProperty("stop_ping_delay_ms", static_cast<int>(delay * 1000));
    RecordProperty("transfers_held_at_the_hanging_collector", static_cast<int>(hangingCollector.hangingCount()));
    RecordProperty("long_wait_peak", Executor::peakLongWaits());
    EXPECT_TRUE(allArrived) << stopPings().size() << " of " << kAnsweringInstances << " instances' stop pings arrived";
    EXPECT_LT(delay, kPingDelayBound);

    answering.clear();
    // The hanging instances' releases each wait a moment for the upload on its way: at once.
    std::vector<std::thread> releases;
    for (auto& kestro : hanging) releases.emplace_back([kestro = std::move(kestro)]() mutable { kestro.reset(); });
    for (auto& release : releases) release.join();
    hangingCollector.stop();
}

} // namespace
} // namespace quorvel::testing
