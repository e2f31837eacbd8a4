// The whole road of a measurement: a host drives a public instance; the instance fetches its
// configuration from a local configuration server, its default processor turns play,
// metadata, playheads and end into segment pings, the ping store keeps them, and the uploader
// delivers them to a local collector, also when the collector is down at first. The wall
// clock is a manual one: the send timer and the pacing of held pings move only when the test
// says so. Playheads are positions, so they can be sent back to back.
#include "engine/QuorvelKestroInternal.h"
#include "engine/QvlApiWorker.h"
#include "engine/QvlSessionRecorder.h"
#include "configuration/QvlConfigManager.h"
#include "foundation/QvlCache.h"
#include "foundation/QvlGlobalsStorage.h"
#include "foundation/QvlLogger.h"
#include "platform/Application.h"
#include "upload/QvlDataTransfer.h"
#include "platform/MainQueue.h"
#include "platform/PlatformSettings.h"
#include "platform/SerialQueue.h"
#include "platform/Text.h"
#include "processing/QvlAppLaunchDataProcess.h"
#include "processing/QvlAppLaunchDataProcessManager.h"
#include "processing/QvlDataProcessor.h"
#include "quorvel/QuorvelEventTracker.h"
#include "foundation/QvlKeychainStorage.h"
#include "quorvel/QuorvelKestro.h"
#include "quorvel/QuorvelPlatform.h"

#include "LocalHttpServer.h"
#include "LoopbackInstanceTest.h"
#include "SettleInstance.h"
#include "SegmentConfiguration.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <vector>

namespace quorvel::testing {
namespace {

constexpr const char* kAppId = "PE2E00000-A1B2-4C3D-8E9F-0123456789AB";
constexpr const char* kAssetId = "E2E-ASSET-1";

/// The event log goes to the configuration server's "/cat".
Value eventLogGlobals(const std::string& eventLogHost) {
    return {{"zub_caturl", "http://" + eventLogHost + "/cat?type=|!zub_eventtype!|&data=|![(zub_param1)]!|"}};
}

/// A rule that enables the processors of one product when metadata (or an ID3 tag) is detected.
Value enableRule(const std::string& product) {
    return Value{{"tagvar", {{"name", "zub_product"}, {"value", product}}},
                 {"cond", {"zub_product"}},
                 {"is", {{"type", "+"}, {"value", product}}},
                 {"then", {{"zub_disabled", "false"}}}};
}

/// A configuration with the kjmvideo pair: a content tag ("interval") and an ad tag
/// ("streamduration"), both measured by playheads in segments of 20 s made of two 10-s slots,
/// each credited after 5 s. The content tag records the player's play and stop events.
std::string kjmVideoConfigurationDocument(const std::string& collectionHost) {
    const std::string url = "|!zub_prefprotocol!|://" + collectionHost +
                            "/cgi-bin/gn?prd=tqz&cad=|!zub_cadence!|&aid=|!zub_assetid!|&seg=|!zub_currseg!|"
                            "&sts=|!zub_segmenttimespent!|&sp=|![zub_segmentprefix]!|&cntad=|![zub_count_ad]!|"
                            "&adsec=|![zub_segmenttimespent_ad]!|&ev=|![zub_eventdata_content]!|"
                            "&ctitle=|![(zub_title_content)]!|&st=|!zub_sendtime!|";
    const Value enable = enableRule("kjmvideo");
    Value tag = {{"zub_product", "0"},       {"zub_cadence", "0"},          {"zub_url", "0"},
                 {"zub_timer", "zub_cmsoffset"}, {"zub_segmentlength", "2"}, {"zub_segmentvalue", "10"},
                 {"zub_creditvalue", "5"},   {"zub_creditflag", "1"},       {"zub_segmentprefix", "D"},
                 {"zub_eventdataenabled", "true"}, {"zub_eventdataevents", "play,pause,resume,stop"}};
    Value adTag = tag;
    adTag["zub_cadence"] = "1";
    const Value document = {
        {"zub_globals",
         {{"zub_prefprotocol", "http"},
          {"zub_requestmethod", "GET"},
          {"zub_clientid", "us-800251"},
          {"zub_clientcmsmap", {{"zub_vidtype", "type"}}},
          {"zub_eventfilter", {{"onloadmetadata", Value::array({enable})}}},
          {"zub_tagmap",
           {{"zub_product", {"kjmvideo"}},
            {"zub_cadence", {"interval", "streamduration"}},
            {"zub_url", {url}},
            {"zub_defaults", Value::object()}}}}},
        {"zub_tags", Value::array({tag, adTag})},
    };
    return text::dumpJson(document);
}

/// What the collector accepted.
class Collector {
public:
    explicit Collector(LocalHttpServer& server) {
        server.setDefaultHandler([this](const RecordedRequest& request) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (request.queryParameter("prd") == "tqz") ++segmentAttempts_;
            if (down_) return failure_;
            if (request.queryParameter("prd") == "tqz") accepted_.push_back(request);
            byProduct_[request.queryParameter("prd")].push_back(request);
            return ServerResponse::ok("", "image/gif");
        });
    }
    void goDown(ServerResponse failure) {
        std::lock_guard<std::mutex> lock(mutex_);
        down_ = true;
        failure_ = std::move(failure);
    }
    void comeUp() {
        std::lock_guard<std::mutex> lock(mutex_);
        down_ = false;
    }
    std::vector<RecordedRequest> accepted() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return accepted_;
    }
    /// Accepted requests of every kind, by their "prd" parameter.
    std::vector<RecordedRequest> acceptedOf(const std::string& product) const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = byProduct_.find(product);
        return it == byProduct_.end() ? std::vector<RecordedRequest>() : it->second;
    }
    size_t segmentAttempts() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return segmentAttempts_;
    }

private:
    mutable std::mutex mutex_;
    bool down_ = false;
    ServerResponse failure_;
    size_t segmentAttempts_ = 0;
    std::vector<RecordedRequest> accepted_;
    std::map<std::string, std::vector<RecordedRequest>> byProduct_;
};

/// The segment pings a session of playheads 0 to 45 gives, by segment number.
struct ExpectedPing {
    const char* duration;
    const char* segmentSeconds;
    const char* sessionSeconds;
};
const std::map<std::string, ExpectedPing> kExpectedPings = {
    {"1", {"11", "20", "20"}},   // segment end at 20
    {"2", {"11", "20", "40"}},   // segment end at 40
    {"3", {"10", "5", "45"}},    // flushed by the end: 5 s of the first slot
};

class EndToEndTest : public LoopbackInstanceTest {
protected:
    void SetUp() override {
        serveConfiguration(kAppId,
                           segmentConfigurationDocument(collectorServer_.hostAndPort(),
                                                        eventLogGlobals(configServer_.hostAndPort())),
                           "EndToEnd");
    }
    void TearDown() override {
        tracker_.reset();
        kestro_.reset();   // shuts the engine down
        stopServers();
    }

    std::shared_ptr<QvlApiWorker> engine() const { return engineOf(kestro_); }

    /// Creates the instance and waits until its configuration and processor are in place.
    bool start() {
        kestro_ = QuorvelKestro::create(Value{{"appid", kAppId}, {"sfcode", "lab"}});
        return kestro_ && waitForEngine();
    }

    /// Creates an event tracker and waits for the engine of the instance it wraps.
    bool startTracker() {
        tracker_ = QuorvelEventTracker::create(Value{{"appid", kAppId}, {"sfcode", "lab"}});
        if (!tracker_) return false;
        const auto live = QuorvelKestroInternal::instances();
        kestro_ = live.empty() ? nullptr : live.back();
        return kestro_ && waitForEngine();
    }

    bool waitForEngine() {
        // Commands recorded before the configuration (the output volume at creation) replay one
        // tick a second on the worker thread: the clock moves them along.
        auto isReady = [&] {
            auto e = engine();
            return e && e->canProcessCommand();
        };
        const bool ready = clock_.waitUntilTicking(isReady, 40);
        if (!ready) {
            auto e = engine();
            ADD_FAILURE() << "configuration requests: " << configServer_.requestCount() << ", engine: " << (e ? "yes" : "no")
                          << ", configReady: " << (e && e->config() ? e->config()->configReady() : false)
                          << ", processorsReady: " << (e && e->processorsReady()) << ", processors: "
                          << (e ? e->processors().size() : 0u) << ", recorder empty: "
                          << (e && e->sessionRecorder() ? e->sessionRecorder()->isEmpty() : false);
        }
        return ready;
    }

    /// The host's session: play, content metadata, playheads 0..45 and end.
    void hostSession() {
        kestro_->play(Value{{"channelname", "E2E Channel"}});
        kestro_->loadMetadata(Value{{"type", "content"}, {"assetid", kAssetId}, {"title", "End to end"}});
        for (int64_t position = 0; position <= 45; ++position) kestro_->playheadPosition(position);
        kestro_->end();
        settle();
    }

    /// Waits for the commands queue, the hand-out to the processors and the processors.
    void settle() { settleInstance(*kestro_); }

    /// Rows of the upload and pending tables.
    std::pair<uint32_t, uint32_t> storedRows() {
        auto e = engine();
        auto cache = e ? e->meterDatabase() : nullptr;
        auto queue = e ? e->dataCacheQueue() : nullptr;
        if (!cache || !queue) return {UINT32_MAX, UINT32_MAX};
        std::pair<uint32_t, uint32_t> rows;
        queue->sync([&] {
            rows = {cache->getRowCountOfTable(QvlCache::kTableUpload), cache->getRowCountOfTable(QvlCache::kTablePending)};
        });
        return rows;
    }
    bool storeEmpties() {
        return waitUntil([&] { return storedRows() == std::pair<uint32_t, uint32_t>{0, 0}; });
    }

    /// Every expected segment ping arrived exactly once, with its parameters.
    void expectSegmentPingsOnce() {
        const auto accepted = collector_.accepted();
        std::map<std::string, int> seen;
        for (const auto& request : accepted) {
            const std::string segment = request.queryParameter("seg");
            ++seen[segment];
            SCOPED_TRACE("segment " + segment);
            auto expected = kExpectedPings.find(segment);
            ASSERT_NE(expected, kExpectedPings.end());
            EXPECT_EQ(request.path, "/cgi-bin/gn");
            EXPECT_EQ(request.method, "GET");
            EXPECT_EQ(request.queryParameter("aid"), kAssetId);
            EXPECT_EQ(request.queryParameter("ci"), "us-800251");
            EXPECT_EQ(request.queryParameter("du"), expected->second.duration);
            EXPECT_EQ(request.queryParameter("sts"), expected->second.segmentSeconds);
            EXPECT_EQ(request.queryParameter("tsv"), expected->second.sessionSeconds);
            EXPECT_EQ(request.queryParameter("sp"), "D");
            // The send time is filled in at sending; the uploader adds the offset and a nonce.
            const std::string sendTime = request.queryParameter("st");
            EXPECT_TRUE(!sendTime.empty() && sendTime.find_first_not_of("0123456789") == std::string::npos) << sendTime;
            EXPECT_TRUE(request.hasQueryParameter("vtoff"));
            EXPECT_TRUE(request.hasQueryParameter("rnd"));
            EXPECT_EQ(request.header("User-Agent"), "Mozilla/5.0 (EndToEnd)");
        }
        for (const auto& [segment, expected] : kExpectedPings) EXPECT_EQ(seen[segment], 1) << "segment " << segment;
        EXPECT_EQ(accepted.size(), kExpectedPings.size());
    }

    ManualClockScope clock_{1700000000.0};
    Collector collector_{collectorServer_};
    std::shared_ptr<QuorvelKestro> kestro_;
    std::shared_ptr<QuorvelEventTracker> tracker_;
};

TEST_F(EndToEndTest, HostSessionBecomesSegmentPingsAtTheCollector) {
    ASSERT_TRUE(start());
    ASSERT_EQ(engine()->processors().size(), 1u);
    EXPECT_EQ(engine()->processors()[0]->processorType(), 1u);

    hostSession();
    // The end asks for an upload pass at once.
    ASSERT_TRUE(waitUntil([&] { return collector_.accepted().size() >= kExpectedPings.size(); }));
    expectSegmentPingsOnce();
    EXPECT_TRUE(storeEmpties());
}

// A viewing with a pre-roll, content, a pause, the resumption and the end: as the events an
// event tracker takes and as the calls they stand for.
const Value kContent = {{"type", "content"}, {"assetid", kAssetId}, {"title", "End to end"}};
const Value kPreroll = {{"type", "preroll"}, {"assetid", "E2E-AD-1"}, {"title", "Pre-roll"}};

std::vector<Value> viewingAsEvents() {
    std::vector<Value> events;
    for (int position = 0; position <= 5; ++position)
        events.push_back({{"event", "playhead"}, {"type", "ad"}, {"playheadPosition", position},
                          {"metadata", {{"content", kContent}, {"ad", kPreroll}}}});
    auto content = [&](int from, int to) {
        for (int position = from; position <= to; ++position)
            events.push_back({{"event", "playhead"}, {"type", "content"}, {"playheadPosition", position},
                              {"metadata", {{"content", kContent}}}});
    };
    content(0, 20);
    events.push_back({{"event", "pause"}});
    content(21, 45);
    events.push_back({{"event", "complete"}});
    return events;
}

void viewingAsCalls(QuorvelKestro& kestro) {
    Value preroll = kPreroll;
    preroll["zub_adstop"] = "0";
    kestro.play(Value::object());
    kestro.loadMetadata(kContent);
    kestro.loadMetadata(preroll);
    for (int64_t position = 0; position <= 5; ++position) kestro.playheadPosition(position);
    kestro.loadMetadata(kContent);
    for (int64_t position = 0; position <= 20; ++position) kestro.playheadPosition(position);
    kestro.stop();
    kestro.loadMetadata(kContent);
    for (int64_t position = 21; position <= 45; ++position) kestro.playheadPosition(position);
    kestro.end();
}

/// A ping without what only the moment of sending sets.
std::multiset<std::string> pingsWithoutSendingTime(const std::vector<RecordedRequest>& requests) {
    std::multiset<std::string> pings;
    for (const auto& request : requests) {
        std::string ping = request.method + " " + request.path;
        for (const auto& [name, value] : request.parameters)
            if (name != "st" && name != "rnd" && name != "vtoff") ping += " " + name + "=" + value;
        pings.insert(ping);
    }
    return pings;
}

TEST_F(EndToEndTest, AnEventTrackerGivesThePingsOfTheCallsItStandsForAndLogsItsEvents) {
    auto eventLogPosts = [&](bool trackerEvents) {
        size_t n = 0;
        for (const auto& post : configServer_.requestsForPath("/cat"))
            n += (post.method == "POST" && (post.body.rfind("type=trackEvent&", 0) == 0) == trackerEvents) ? 1 : 0;
        return n;
    };
    // Direct calls: one event-log record per call (59 calls).
    ASSERT_TRUE(start());
    viewingAsCalls(*kestro_);
    settle();
    ASSERT_TRUE(waitUntil([&] { return !collector_.accepted().empty(); }));
    ASSERT_TRUE(storeEmpties());
    const auto direct = pingsWithoutSendingTime(collector_.accepted());
    ASSERT_GE(direct.size(), 2u);
    ASSERT_TRUE(waitUntil([&] { return eventLogPosts(false) == 59; }, 20.0)) << eventLogPosts(false);
    kestro_.reset();
    MainQueue::drain();

    // The same viewing through an event tracker.
    const size_t before = collector_.accepted().size();
    ASSERT_TRUE(startTracker());
    const auto events = viewingAsEvents();
    for (const auto& event : events) tracker_->trackEvent(event);
    settle();
    ASSERT_TRUE(waitUntil([&] { return collector_.accepted().size() >= before + direct.size(); }));
    ASSERT_TRUE(storeEmpties());
    const auto accepted = collector_.accepted();
    EXPECT_EQ(pingsWithoutSendingTime({accepted.begin() + static_cast<std::ptrdiff_t>(before), accepted.end()}), direct);

    // Each event is logged once by the tracker; the wrapped instance logs none of its calls.
    ASSERT_TRUE(waitUntil([&] { return eventLogPosts(true) == events.size(); }, 20.0)) << eventLogPosts(true);
    EXPECT_EQ(eventLogPosts(false), 59u);
    const auto posts = configServer_.requestsForPath("/cat");
    EXPECT_EQ(posts.back().header("User-Agent"), "Mozilla/5.0 (EndToEnd)");
}

/// A configuration with one tag of each remaining product: application launches, static
/// pages, hbq (20-s segments of two 10-s slots) and qmovideo by the minute.
std::string productsDocument(const std::string& collectionHost) {
    const std::string base = "|!zub_prefprotocol!|://" + collectionHost + "/cgi-bin/gn?prd=";
    const Value document = {
        {"zub_globals",
         {{"zub_prefprotocol", "http"},
          {"zub_requestmethod", "GET"},
          {"zub_clientcmsmap", {{"zub_vidtype", "type"}}},
          {"zub_eventfilter", {{"onloadmetadata", {enableRule("kjmstatic"), enableRule("hbq"), enableRule("qmovideo")}}}},
          {"zub_tagmap",
           {{"zub_product", {"kjmstatic", "hbq", "qmovideo"}},
            {"zub_cadence", {"appstart", "impression", "interval", "modcadence"}},
            {"zub_url",
             {base + "launch&crash=|![zub_appcrash]!|&sts=|![zub_segmenttimespent]!|&ct=|![zub_createtime]!|",
              base + "static&sec=|![section]!|",
              base + "hbq&aid=|![zub_assetid]!|&seg=|![zub_currseg]!|&du=|![zub_duration]!|",
              base + "qmo&aid=|![zub_assetid]!|&pos=|![zub_currpos]!|&ev=|![zub_qmoevent]!|&uid=|![zub_uid]!|"
                     "&dt=|![zub_qmodevicetypeid]!|"}},
            {"zub_defaults", Value::object()}}}}},
        {"zub_tags",
         Value::array({{{"zub_product", "0"}, {"zub_cadence", "0"}, {"zub_url", "0"}},
                       {{"zub_product", "0"}, {"zub_cadence", "1"}, {"zub_url", "1"}},
                       {{"zub_product", "1"},
                        {"zub_cadence", "2"},
                        {"zub_url", "2"},
                        {"zub_timer", "zub_cmsoffset"},
                        {"zub_segmentlength", "2"},
                        {"zub_segmentvalue", "10"},
                        {"zub_creditvalue", "5"},
                        {"zub_creditflag", "1"},
                        {"zub_segmentprefix", "D"}},
                       {{"zub_product", "2"}, {"zub_cadence", "3"}, {"zub_url", "3"}}})},
    };
    return text::dumpJson(document);
}

TEST_F(EndToEndTest, EachProductSendsWhatItMeasures) {
    configServer_.setResponse(std::string("/conf/") + kAppId + ".json",
                              ServerResponse::ok(productsDocument(collectorServer_.hostAndPort()), "application/json"));
    QvlAppLaunchDataProcessManager::sharedInstance()->keychainStorage()->initializeCachedVariables();
    // The host's application launched at uptime 1000, used it 600 s, left it and came back
    // 350 s later: a new session, and a launch ping of 600 s waits (after the first launch's).
    clock_.clock().setUptime(1000);
    QuorvelPlatform::postApplicationDidFinishLaunching();
    clock_.clock().setUptime(1600);
    QuorvelPlatform::postApplicationDidEnterBackground();
    clock_.clock().setUptime(1950);
    QuorvelPlatform::postApplicationWillEnterForeground();

    ASSERT_TRUE(start());
    ASSERT_EQ(engine()->processors().size(), 4u);

    kestro_->loadMetadata(Value{{"type", "static"}, {"section", "home"}});
    kestro_->loadMetadata(Value{{"type", "static"}, {"section", "home"}});   // the same page: no ping
    kestro_->play(Value{{"channelname", "E2E Channel"}});
    kestro_->loadMetadata(Value{{"type", "content"}, {"assetid", "E2E-HBQ-1"}, {"stationtype", "1"},
                                {"provider", "tqz"}, {"length", "120"}, {"title", "End to end"}});
    for (int64_t position = 0; position <= 130; ++position) kestro_->playheadPosition(position);
    kestro_->end();
    settle();

    auto arrived = [&] {
        return collector_.acceptedOf("launch").size() >= 2 && collector_.acceptedOf("static").size() >= 1 &&
               !collector_.acceptedOf("hbq").empty() && collector_.acceptedOf("qmo").size() >= 2;
    };
    for (int step = 0; step < 20 && !arrived(); ++step) {
        if (!waitUntil(arrived, 0.5)) clock_.clock().advance(90);   // the send timer takes the delayed ones
    }
    ASSERT_TRUE(arrived());

    std::multiset<std::string> launches;
    for (const auto& request : collector_.acceptedOf("launch")) {
        launches.insert(request.queryParameter("sts") + "/" + request.queryParameter("crash"));
        EXPECT_FALSE(request.queryParameter("ct").empty());
    }
    EXPECT_EQ(launches, (std::multiset<std::string>{"0/0", "600/0"}));

    const auto statics = collector_.acceptedOf("static");
    ASSERT_EQ(statics.size(), 1u);
    EXPECT_EQ(statics[0].queryParameter("sec"), "home");

    for (const auto& request : collector_.acceptedOf("hbq")) EXPECT_EQ(request.queryParameter("aid"), "E2E-HBQ-1");

    std::vector<std::string> qmo;
    for (const auto& request : collector_.acceptedOf("qmo")) {
        qmo.push_back(request.queryParameter("ev") + "@" + request.queryParameter("pos"));
        EXPECT_EQ(request.queryParameter("aid"), "E2E-HBQ-1");
        EXPECT_EQ(request.queryParameter("dt"), "0002");
        EXPECT_EQ(request.queryParameter("uid").size(), 64u);   // the hashed device identifier
    }
    EXPECT_EQ(qmo, (std::vector<std::string>{"loop@60", "ended@130"}));
    QvlAppLaunchDataProcess::setSharedAppLaunch(nullptr);
}

class EndToEndKjmVideoTest : public EndToEndTest {
protected:
    void SetUp() override {
        EndToEndTest::SetUp();
        configServer_.setResponse(std::string("/conf/") + kAppId + ".json",
                                  ServerResponse::ok(kjmVideoConfigurationDocument(collectorServer_.hostAndPort()),
                                                     "application/json"));
    }
    static Value metadata(const std::string& type, const std::string& assetId) {
        return Value{{"type", type}, {"assetid", assetId}, {"title", "Title " + assetId}, {"length", "600"}};
    }
    /// The accepted pings of one cadence, in the order they were stored.
    std::vector<RecordedRequest> acceptedOf(const std::string& cadence) const {
        std::vector<RecordedRequest> out;
        for (const auto& request : collector_.accepted()) {
            if (request.queryParameter("cad") == cadence) out.push_back(request);
        }
        std::stable_sort(out.begin(), out.end(), [](const RecordedRequest& a, const RecordedRequest& b) {
            return std::stoll(a.queryParameter("st")) < std::stoll(b.queryParameter("st"));
        });
        return out;
    }
};

TEST_F(EndToEndKjmVideoTest, ContentWithAdsBecomesContentAndAdPings) {
    ASSERT_TRUE(start());
    // The kjmvideo pair is one composed processor.
    ASSERT_EQ(engine()->processors().size(), 1u);
    EXPECT_EQ(engine()->processors()[0]->processorType(), 7u);

    kestro_->play(Value{{"channelname", "E2E Channel"}});
    kestro_->loadMetadata(metadata("preroll", "AD-PRE"));
    for (int64_t position = 0; position <= 7; ++position) kestro_->playheadPosition(position);
    kestro_->loadMetadata(metadata("content", kAssetId));   // the engine stops the ad first
    for (int64_t position = 0; position <= 25; ++position) kestro_->playheadPosition(position);
    kestro_->loadMetadata(metadata("midroll", "AD-MID"));
    for (int64_t position = 0; position <= 5; ++position) kestro_->playheadPosition(position);
    kestro_->loadMetadata(metadata("content", kAssetId));
    for (int64_t position = 26; position <= 45; ++position) kestro_->playheadPosition(position);
    kestro_->end();
    settle();

    // Two ad pings, each at the stop after its ad: the ad's seconds, the item counted once.
    ASSERT_TRUE(waitUntil([&] { return acceptedOf("streamduration").size() >= 2; }, 20));
    const auto ads = acceptedOf("streamduration");
    ASSERT_EQ(ads.size(), 2u);
    EXPECT_EQ(ads[0].queryParameter("aid"), "AD-PRE");
    EXPECT_EQ(ads[0].queryParameter("sts"), "7");
    EXPECT_EQ(ads[1].queryParameter("aid"), "AD-MID");
    EXPECT_EQ(ads[1].queryParameter("sts"), "5");
    for (const auto& ping : ads) {
        EXPECT_EQ(ping.queryParameter("cntad"), "1");
        EXPECT_EQ(ping.queryParameter("sp"), "D");
    }
    // The "_content" variable comes from the content processor, once it has seen content.
    EXPECT_EQ(ads[0].queryParameter("ctitle"), "");
    EXPECT_EQ(ads[1].queryParameter("ctitle"), "Title E2E-ASSET-1");

    // The content pings: the first duration ping after each ad carries it.
    ASSERT_TRUE(waitUntil([&] { return acceptedOf("interval").size() >= 4; }, 20));
    EXPECT_TRUE(storeEmpties());
    const auto contents = acceptedOf("interval");
    std::vector<std::pair<std::string, std::string>> adFigures;
    std::vector<std::string> events;
    for (const auto& ping : contents) {
        EXPECT_EQ(ping.queryParameter("aid"), kAssetId);
        EXPECT_EQ(ping.queryParameter("sp"), "D");
        adFigures.emplace_back(ping.queryParameter("cntad"), ping.queryParameter("adsec"));
        events.push_back(ping.queryParameter("ev"));
    }
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"1", "7"},   // segment 1 (0-19) after the pre-roll
        {"0", "0"},   // the rest of segment 2, at the stop before the mid-roll
        {"1", "5"},   // segment 2 again (26-39) after the mid-roll
        {"0", "0"},   // segment 3, at the end
    };
    EXPECT_EQ(adFigures, expected);
    // The player's events, each on the next ping: the play at the first content position and
    // the stop at the end, at the last position.
    const std::string playedAt = text::format("%lld", static_cast<long long>(clock_.clock().nowSeconds() * 1000));
    EXPECT_EQ(events, (std::vector<std::string>{"PL:" + playedAt + ":0", "", "", "ST:" + playedAt + ":45"}));
}

// --- ID3 products and user-session pings -------------------------------------------------------

/// A real-format tag (249 UTF-16 units) whose FD offset is `fdOffset`.
std::string id3Tag(int64_t fdOffset) {
    const std::string head = std::string("www.quorvel.com/") + std::string(22, 'P') + "==/" + std::string(22, 'F') + "==/";
    const std::string tail = "/1000/" + std::to_string(fdOffset) + "/05";
    return head + std::string(249 - head.size() - tail.size(), 'W') + tail;
}

/// An lxbm tag measured by the FD offsets and an id3 tag collecting raw records, with the
/// EMM and session identifier pings and a TSV service, all on the local collector.
std::string id3ConfigurationDocument(const std::string& collectionHost) {
    const std::string base = "|!zub_prefprotocol!|://" + collectionHost;
    const Value document = {
        {"zub_globals",
         {{"zub_prefprotocol", "http"},
          {"zub_requestmethod", "GET"},
          {"zub_tsvurl", base + "/tsv?raw=|![(zub_id3raw)]!|"},
          {"zub_eventfilter", {{"onsendid3", Value::array({enableRule("lxbm"), enableRule("id3")})}}},
          {"zub_tagmap",
           {{"zub_product", {"lxbm", "id3"}},
            {"zub_cadence", {"interval"}},
            {"zub_url",
             {base + "/cgi-bin/gn?prd=lxbm&seg=|!zub_currseg!|&fd=|![(zub_fdcid)]!|&id3=|![(zub_id3data)]!|"
                     "&uid=|![zub_usersessionid]!|",
              base + "/cgi-bin/gn?prd=id3raw&seq=|!zub_id3seq!|&fd=|![(zub_fdcid)]!|&data=|![(zub_id3data)]!|"}},
            {"zub_defaults",
             {{"zub_emmsfcodelist", {"lab"}},
              {"zub_emmurl_app", base + "/cgi-bin/gn?prd=emm&c9=devid,|![zub_deviceid]!|&sessionId=|![(zub_usersessionid)]!|"}}}}}}},
        {"zub_tags",
         Value::array({{{"zub_product", "0"},
                        {"zub_cadence", "0"},
                        {"zub_url", "0"},
                        {"zub_segmentlength", "2"},
                        {"zub_segmentvalue", "10"},
                        {"zub_creditvalue", "5"},
                        {"zub_creditflag", "1"},
                        {"zub_segmentprefix", "D"}},
                       {{"zub_product", "1"}, {"zub_cadence", "0"}, {"zub_url", "1"}}})},
    };
    return text::dumpJson(document);
}

class EndToEndID3Test : public EndToEndTest {
protected:
    void SetUp() override {
        EndToEndTest::SetUp();
        configServer_.setResponse(std::string("/conf/") + kAppId + ".json",
                                  ServerResponse::ok(id3ConfigurationDocument(collectorServer_.hostAndPort()), "application/json"));
        collectorServer_.setResponse("/tsv", ServerResponse::ok(R"({"zub_tsvflag": "3"})", "application/json"));
    }
    /// The requests the collector received for one product ("prd").
    std::vector<RecordedRequest> received(const std::string& product) const {
        std::vector<RecordedRequest> out;
        for (const auto& request : collectorServer_.requests()) {
            if (request.path == "/cgi-bin/gn" && request.queryParameter("prd") == product) out.push_back(request);
        }
        return out;
    }
};

TEST_F(EndToEndID3Test, TagsBecomeLxbmPingsRawRecordsAndOneIdentifierPair) {
    ASSERT_TRUE(start());
    ASSERT_EQ(engine()->processors().size(), 2u);
    EXPECT_EQ(engine()->processors()[0]->processorType(), 3u);
    EXPECT_EQ(engine()->processors()[1]->processorType(), 0u);

    kestro_->play(Value{{"channelname", "E2E Channel"}});
    settle();
    std::vector<std::string> sent;
    for (int64_t offset = 100; offset <= 145; offset += 5) {
        sent.push_back(id3Tag(offset));
        kestro_->sendID3(Value(sent.back()));
        settle();
        clock_.clock().advance(5);
    }
    kestro_->stop();
    kestro_->end();
    settle();

    auto arrived = [&] { return !received("lxbm").empty() && received("id3raw").size() >= 2 && received("session").size() >= 1 && received("emm").size() >= 1; };
    for (int step = 0; step < 10 && !arrived(); ++step) {
        if (!waitUntil(arrived, 2.0)) clock_.clock().advance(90);   // the send timer
    }
    ASSERT_TRUE(arrived());
    EXPECT_TRUE(storeEmpties());

    // Every tag reached the collector exactly once in a raw record, in order, labelled with
    // its FD CID and the TSV value the lookup gave.
    std::string rawTags;
    for (const auto& request : received("id3raw")) {
        EXPECT_EQ(request.queryParameter("fd"), std::string(22, 'F') + "==");
        const std::string data = request.queryParameter("data");
        const std::string prefix = request.queryParameter("seq") + "::3:";
        ASSERT_EQ(data.substr(0, prefix.size()), prefix) << data;
        rawTags += (rawTags.empty() ? "" : "|") + data.substr(prefix.size());
    }
    size_t found = 0;
    for (const auto& tag : sent) found += rawTags.find("," + tag) != std::string::npos ? 1 : 0;
    EXPECT_EQ(found, sent.size());

    // The lxbm pings carry the tags collected since the previous ping and the identifier.
    const std::string identifier = text::scalarText(engine()->globals()->objectForKey(std::string("zub_usersessionid")));
    size_t lxbmTags = 0;
    for (const auto& request : received("lxbm")) {
        EXPECT_EQ(request.queryParameter("uid"), identifier);
        const std::string data = request.queryParameter("id3");
        for (const auto& tag : sent) lxbmTags += data.find("," + tag) != std::string::npos ? 1 : 0;
    }
    EXPECT_GT(lxbmTags, 0u);

    // One identifier, announced once by each kind of identifier ping.
    const auto emm = received("emm");
    const auto session = received("session");
    ASSERT_EQ(emm.size(), 1u);
    ASSERT_EQ(session.size(), 1u);
    EXPECT_EQ(emm[0].queryParameter("sessionId"), identifier);
    EXPECT_EQ(session[0].queryParameter("sessionId"), identifier);
    // The EMM ping's user agent carries the device identifier between percent signs.
    const std::string deviceId = emm[0].queryParameter("c9").substr(6);
    ASSERT_GT(deviceId.size(), 3u);
    EXPECT_NE(emm[0].header("User-Agent").find(deviceId.substr(3) + "%%%"), std::string::npos) << emm[0].header("User-Agent");
    EXPECT_EQ(emm[0].header("X-Device-User-Agent"), "Mozilla/5.0 (EndToEnd)");
}

struct Outage {
    const char* name;
    ServerResponse failure;
};

std::ostream& operator<<(std::ostream& out, const Outage& outage) { return out << outage.name; }

class EndToEndOutageTest : public EndToEndTest, public ::testing::WithParamInterface<Outage> {};

TEST_P(EndToEndOutageTest, HeldPingsArriveExactlyOnceWhenTheCollectorReturns) {
    collector_.goDown(GetParam().failure);
    ASSERT_TRUE(start());
    hostSession();

    // The pass after the end fails for every ping; they wait in the pending table.
    ASSERT_TRUE(waitUntil([&] { return collector_.segmentAttempts() >= kExpectedPings.size(); }));
    ASSERT_TRUE(waitUntil([&] { return storedRows().second >= kExpectedPings.size(); }));
    // The session identifier ping of the configuration fails in the same pass.
    EXPECT_TRUE(waitUntil([&] { return storedRows().first == 0u; })) << storedRows().first;
    EXPECT_TRUE(collector_.accepted().empty());

    // The collector returns. The send timer (90 s) starts passes; a pass sends the held pings
    // one at a time, a second apart, and leaves a ping that failed in it for a later pass.
    collector_.comeUp();
    auto transfer = engine()->dataTransfer();
    ASSERT_TRUE(transfer);
    // (The session identifier ping of the configuration is held with them.)
    auto allArrived = [&] {
        return collector_.accepted().size() >= kExpectedPings.size() && storedRows() == std::pair<uint32_t, uint32_t>{0, 0};
    };
    for (int step = 0; step < 40 && !allArrived(); ++step) {
        clock_.clock().advance(transfer->isPendingPingsProcessing() ? 1 : 90);
        waitUntil(allArrived, 0.2);
    }
    ASSERT_EQ(collector_.accepted().size(), kExpectedPings.size());
    expectSegmentPingsOnce();
    EXPECT_TRUE(storeEmpties());

    // Nothing is sent twice later on.
    for (int pass = 0; pass < 3; ++pass) {
        clock_.clock().advance(90);
        engine()->dataTransferQueue()->sync([] {});
    }
    EXPECT_EQ(collector_.accepted().size(), kExpectedPings.size());
}

INSTANTIATE_TEST_SUITE_P(Outages, EndToEndOutageTest,
                         ::testing::Values(Outage{"Status500", ServerResponse::withStatus(500)},
                                           Outage{"DroppedConnection", ServerResponse::dropped()}),
                         [](const ::testing::TestParamInfo<Outage>& info) { return std::string(info.param.name); });

} // namespace
} // namespace quorvel::testing
