// The kjmvideo content processor inside its composition: ad time within content reported on
// the next content duration ping, the live flag, the long-ad warning, forced pings at content
// changes, button events on the pings and the "_content" template variables.
#include "processing/QvlKJMVideoDataProcess.h"

#include "platform/RunLoopThread.h"
#include "platform/SerialQueue.h"

#include "KjmTestSupport.h"

using namespace quorvel;
using namespace quorvel::testing;
using namespace quorvel::testing::processing;

namespace {

constexpr int kContentPid = 0;
constexpr const char* kLongAd = "Ad is playing for more than (300) seconds. Please ensure, the SDK is integrated properly.";

class QvlKJMVideoDataProcessTest : public KjmTest {};

TEST_F(QvlKJMVideoDataProcessTest, CreationReadsTheEventSettings) {
    ASSERT_TRUE(build());
    EXPECT_EQ(content_->processorType(), 7u);
    EXPECT_EQ(content_->eventDataProcessor()->supportedEvents(),
              (std::vector<std::string>{"play", "pause", "resume", "stop", "mute", "rewind", "forward"}));
    EXPECT_EQ(content_->requiredMetadataParams(),
              (std::vector<std::string>{"type", "assetid", "isfullepisode", "program", "title", "length", "airdate", "adloadtype"}));
    EXPECT_EQ(content_->viewabilityType(), std::optional<std::string>("kjmVideo"));
    EXPECT_EQ(content_->additionalViewabilityParameters(), (Value{{"ffThreshold", 3}, {"tickOffset", 3}}));
    // The event processor reports its timer's pause on the queue the calls arrive on.
    EXPECT_EQ(content_->eventDataProcessor()->dataProcessQueue(), composition_->dataProcessQueue());

    // Events are recorded only when enabled.
    for (const Value& extra : {Value{{"zub_eventdataenabled", "false"}}, Value{{"zub_eventdataevents", ""}}}) {
        ASSERT_TRUE(build(extra));
        EXPECT_TRUE(content_->eventDataProcessor()->supportedEvents().empty()) << extra.dump();
    }
    // Other cadences take no part in viewability.
    ASSERT_TRUE(build(Value::object(), Value::object(), kEpisode));
    EXPECT_FALSE(content_->viewabilityType());
    EXPECT_TRUE(content_->additionalViewabilityParameters().is_null());
}

TEST_F(QvlKJMVideoDataProcessTest, AdTimeIsReportedOnTheNextContentDurationPing) {
    ASSERT_TRUE(build());
    play();
    content("C1");
    heads(0, 9);
    stop();       // content to ad: the content's pending time leaves
    ad("AD1");
    heads(0, 7);  // 7 ad seconds (the first position anchors)
    EXPECT_EQ(content_->adCount(), 1);
    stop();       // ad to content
    content("C1");
    EXPECT_EQ(content_->adDuration(), 7);
    heads(10, 25);
    end();

    const auto got = pings(kContentPid);
    ASSERT_GE(got.size(), 3u);
    // Before the ad nothing; the first duration ping after it carries one ad of 7 seconds;
    // the counters start again afterwards.
    EXPECT_EQ(got[0].at("cad"), "0");
    EXPECT_EQ(got[0].at("sad"), "0");
    EXPECT_EQ(got[1].at("cad"), "1");
    EXPECT_EQ(got[1].at("sad"), "7");
    for (size_t i = 2; i < got.size(); ++i) {
        EXPECT_EQ(got[i].at("cad"), "0") << i;
        EXPECT_EQ(got[i].at("sad"), "0") << i;
    }
    for (const auto& ping : got) {
        EXPECT_EQ(ping.at("sp"), "D");
        EXPECT_EQ(ping.at("aid"), "C1");
        EXPECT_EQ(ping.at("live"), "false");
        // A content ping answers its own "_content" variables.
        EXPECT_EQ(ping.at("ct"), "Title%20C1");
    }
    EXPECT_EQ(content_->adCount(), 0);
    EXPECT_EQ(content_->adDuration(), 0);
}

TEST_F(QvlKJMVideoDataProcessTest, TwoAdItemsCountTwice) {
    ASSERT_TRUE(build());
    content("C1");
    heads(0, 3);
    stop();
    ad("AD1", Value{{"adidx", "1"}});
    heads(0, 3);
    ad("AD1", Value{{"adidx", "1"}});   // the same item again
    heads(4, 6);
    EXPECT_EQ(content_->adCount(), 1);
    ad("AD1", Value{{"adidx", "2"}});   // the next item of the same asset
    EXPECT_FALSE(content_->adItemCredit());
    heads(0, 2);
    EXPECT_EQ(content_->adCount(), 2);
    EXPECT_TRUE(content_->adItemCredit());
}

TEST_F(QvlKJMVideoDataProcessTest, AdItemIdentity) {
    ASSERT_TRUE(build());
    content("C1");
    struct Case {
        Value extra;
        bool keepsCredit;
    };
    const Case cases[] = {
        {Value{{"adidx", "1"}, {"zub_adstop", "1"}}, true},   // the same asset, index and stop counter
        {Value{{"adidx", "1"}, {"zub_adstop", "2"}}, false},  // a new stop counter
        {Value{{"adidx", "2"}, {"zub_adstop", "2"}}, false},  // a new index
        {Value{{"zub_adstop", "2"}}, false},                  // an absent index differs from a present one
        {Value{{"zub_adstop", "2"}}, true},                    // two absent ones are equal
    };
    ad("AD1", Value{{"adidx", "1"}, {"zub_adstop", "1"}});
    heads(0, 1);
    for (const auto& c : cases) {
        ASSERT_TRUE(content_->adItemCredit());
        ad("AD1", c.extra);
        EXPECT_EQ(content_->adItemCredit(), c.keepsCredit) << c.extra.dump();
        heads(0, 1);
    }
    // Content clears the item.
    content("C1");
    EXPECT_FALSE(content_->adItemCredit());
    EXPECT_FALSE(content_->prevAdAssetId());
    EXPECT_FALSE(content_->prevAdIndex());
}

TEST_F(QvlKJMVideoDataProcessTest, LiveFlagByContentPosition) {
    ASSERT_TRUE(build());
    content("C1");
    const std::pair<int64_t, const char*> cases[] = {{0, "false"}, {86400, "false"}, {86401, "true"}, {1700000000, "true"}, {5, "false"}};
    for (const auto& [position, live] : cases) {
        heads(position, position);
        EXPECT_EQ(content_->contentLive(), std::optional<std::string>(live)) << position;
    }
    // The flag travels on the content pings; an ad position does not change it.
    heads(90000, 90012);
    stop();
    ad("AD1");
    heads(0, 3);
    const auto got = pings(kContentPid);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().at("live"), "true");
    EXPECT_EQ(content_->contentLive(), std::optional<std::string>("true"));
    // A new content forgets it.
    content("C2");
    EXPECT_FALSE(content_->contentLive());
}

TEST_F(QvlKJMVideoDataProcessTest, LongAdWarningOncePerAdMetadata) {
    ASSERT_TRUE(build());
    content("C1");
    ad("AD1");
    heads(0, 300);   // 300 seconds: no warning yet
    EXPECT_EQ(content_->adViewPattern()->sessionTotalViewedSeconds(), 300);
    EXPECT_EQ(worker_->logger_->count(kLongAd), 0u);
    heads(301, 301);
    EXPECT_EQ(worker_->logger_->count(kLongAd, 4), 1u);
    EXPECT_EQ(worker_->reporter_->count(16, kLongAd), 1u);
    heads(302, 340);
    EXPECT_EQ(worker_->logger_->count(kLongAd), 1u);
    EXPECT_EQ(worker_->reporter_->countOf(16), 1u);

    // Every metadata call arms the warning again; measurement goes on.
    ad("AD1");
    heads(341, 342);
    EXPECT_EQ(worker_->logger_->count(kLongAd), 2u);
    EXPECT_EQ(worker_->reporter_->countOf(16), 2u);
    EXPECT_TRUE(content_->longAdReported());
}

TEST_F(QvlKJMVideoDataProcessTest, AContentChangeForcesThePreviousContentsPing) {
    struct Case {
        const char* name;
        std::function<void()> seen;   // what was seen of the first content
        size_t pingsAtChange;
    };
    const Case cases[] = {
        {"content viewed", [&] { heads(0, 3); }, 1},
        {"only an ad seen", [&] { ad("AD1"); heads(0, 3); }, 1},
        {"nothing seen", [] {}, 0},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(build());
        const size_t before = pings(kContentPid).size();
        content("C1");
        c.seen();
        content("C2");
        const auto got = pings(kContentPid);
        ASSERT_EQ(got.size() - before, c.pingsAtChange) << c.name;
        if (c.pingsAtChange == 0) continue;
        EXPECT_EQ(got.back().at("aid"), "C1") << c.name;
        // The previous content's button events leave with it: its play and its stop.
        EXPECT_NE(got.back().at("ev").find("ST:"), std::string::npos) << c.name << ": " << got.back().at("ev");
        EXPECT_EQ(content_->adCount(), 0);
    }
}

TEST_F(QvlKJMVideoDataProcessTest, ButtonEventsTravelOnTheNextPing) {
    ASSERT_TRUE(build());
    content("C1");
    heads(0, 5);
    on([&] { composition_->processMuteChangedWithArrivalTime(true, now()); });
    heads(6, 7);
    end();
    const auto got = pings(kContentPid);
    ASSERT_EQ(got.size(), 1u);
    const std::string events = got[0].at("ev");
    EXPECT_EQ(events.rfind("PL:", 0), 0u) << events;
    EXPECT_NE(events.find("~MU:"), std::string::npos) << events;
    EXPECT_NE(events.find(":1~ST:"), std::string::npos) << events;
    // Every ping takes the events collected since the last one.
    EXPECT_EQ(content_->eventDataProcessor()->collectedButtonEventsString(), "");
}

TEST_F(QvlKJMVideoDataProcessTest, TheInactivityPauseArrivesOnTheCompositionQueue) {
    ASSERT_TRUE(build());
    content("C1");
    heads(0, 3);
    // No call for the pause time-out: the worker thread's timer reports the pause.
    worker_->workerThread()->postAndWait([] {});
    clock_.clock().advance(16);
    auto collected = [&] {
        std::string out;
        on([&] { out = content_->eventDataProcessor()->collectedButtonEventsString(); });
        return out;
    };
    ASSERT_TRUE(waitUntil([&] { return collected().find("~PU:") != std::string::npos; }, 20)) << collected();
    heads(4, 5);
    end();
    const auto got = pings(kContentPid);
    ASSERT_FALSE(got.empty());
    EXPECT_NE(got.back().at("ev").find("~PU:"), std::string::npos);
    EXPECT_NE(got.back().at("ev").find("~RE:"), std::string::npos);
}

TEST_F(QvlKJMVideoDataProcessTest, ContentVariablesForOtherPings) {
    ASSERT_TRUE(build());
    content("C1", "guid-1");
    heads(0, 3);
    struct Case {
        const char* key;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {"zub_title_content", "Title C1"},
        {"zub_assetid_content", "C1"},
        {"zub_sessionid_content", "guid-1"},
        {"zub_islive_content", "false"},
        {"zub_nothing_content", std::nullopt},
        {"zub_title", std::nullopt},   // the bare name is not answered here
    };
    for (const auto& c : cases) {
        std::optional<std::string> value;
        on([&] { value = content_->valueForContentKey(c.key); });
        EXPECT_EQ(value, c.value) << c.key;
    }

    // Without a session the session id is empty text.
    ASSERT_TRUE(build());
    std::optional<std::string> session;
    on([&] { session = content_->valueForContentKey("zub_sessionid_content"); });
    EXPECT_EQ(session, std::optional<std::string>(""));
}

TEST_F(QvlKJMVideoDataProcessTest, MetadataChecks) {
    ASSERT_TRUE(build());
    metadata(Value{{"type", "content"}, {"assetid", "C1"}}, "");
    EXPECT_TRUE(worker_->logger_->contains("KJM guid cannot be nil or empty", 5));
    EXPECT_FALSE(content_->lastContentAssetId());

    metadata(Value{{"type", "content"}, {"assetid", "C1"}, {"length", "ten minutes"}}, "g");
    EXPECT_TRUE(worker_->logger_->contains("Invalid length provided in metadata. Length should be numeric value: length ten minutes", 2));
    EXPECT_EQ(content_->lastContentAssetId(), std::optional<std::string>("C1"));

    metadata(Value{{"type", "static"}, {"assetid", "S1"}}, "g");
    EXPECT_TRUE(worker_->logger_->contains("PID : (0, kjmvideo, interval) Metadata for static page, skip it.", 5));
    metadata(Value{{"type", "radio-ish"}, {"assetid", "S1"}}, "g");
    EXPECT_TRUE(worker_->logger_->contains("Parameter type has incorrect value. Metadata of passed type is ignored", 5));
    metadata(Value::object(), "g");
    EXPECT_TRUE(worker_->logger_->contains("Metadata is empty, but mandatory parameters exist. Metadata call is ignored", 2));
    EXPECT_EQ(content_->lastContentAssetId(), std::optional<std::string>("C1"));
}

TEST_F(QvlKJMVideoDataProcessTest, AnEmptyCreditFlagCountsAsMissing) {
    ASSERT_TRUE(build(Value{{"zub_creditflag", ""}}));
    content("C1");
    ad("AD1");
    heads(0, 12);
    stop();
    content("C1");
    EXPECT_TRUE(worker_->logger_->contains("Credit flag could not be nil", 4));
    EXPECT_EQ(content_->adDuration(), 0);
    EXPECT_TRUE(pings(kContentPid).empty());
}

} // namespace
