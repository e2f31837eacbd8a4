// The kjmvideo ad processor inside its composition: ad pings at accepted ad positions and at
// once on stop, end and shutdown, "zub_count_ad" once per ad item, and the "_ad" and
// "_content" template variables.
#include "processing/QvlKJMAdDataProcess.h"

#include "KjmTestSupport.h"

using namespace quorvel;
using namespace quorvel::testing;
using namespace quorvel::testing::processing;

namespace {

// Pings of the ad processor are read under pid 1, the second session opened in a build, after the
// content session on pid 0.
constexpr int kAdPid = 1;

class QvlKJMAdDataProcessTest : public KjmTest {};

// Creation checks the fixed identity of the ad processor: its processor and session types, the two
// metadata keys it requires, its viewability name and parameters, and that the composition serves
// as its composer delegate.
TEST_F(QvlKJMAdDataProcessTest, Creation) {
    ASSERT_TRUE(build());
    EXPECT_EQ(ad_->processorType(), 7u);
    EXPECT_EQ(ad_->inSessionType(), 2u);
    EXPECT_EQ(ad_->requiredMetadataParams(), (std::vector<std::string>{"type", "assetid"}));
    EXPECT_EQ(ad_->viewabilityType(), std::optional<std::string>("kjmAd"));
    EXPECT_EQ(ad_->additionalViewabilityParameters(), (Value{{"ffThreshold", 3}, {"tickOffset", 3}}));
    EXPECT_EQ(ad_->composerDelegate(), std::static_pointer_cast<QvlComposerDelegate>(composition_));
}

TEST_F(QvlKJMAdDataProcessTest, EveryStopSendsThePendingAdPing) {
    // Each stop type gets a fresh build. The count is still taken before playback, so only pings
    // added by this pass are compared.
    for (uint32_t stopType : {0u, 1u, 2u, 3u}) {
        ASSERT_TRUE(build());
        const size_t before = pings(kAdPid).size();
        content("C1");
        ad("AD1");
        // Seven seconds of ad playhead fill no 10-second slot, so nothing is stored until the stop
        // flushes the partial slot: sts "7" matches the seven seconds, and cad "1" marks the first
        // ping of the item.
        heads(0, 7);
        EXPECT_EQ(pings(kAdPid).size(), before) << stopType;   // no slot is full yet
        stop(stopType);
        const auto got = pings(kAdPid);
        ASSERT_EQ(got.size(), before + 1) << stopType;
        EXPECT_EQ(got.back().at("aid"), "AD1");
        EXPECT_EQ(got.back().at("sts"), "7");
        EXPECT_EQ(got.back().at("cad"), "1");
        EXPECT_EQ(got.back().at("sp"), "D");
    }
}

// End and shutdown must each flush the pending ping just as a stop does, here with four seconds
// played.
TEST_F(QvlKJMAdDataProcessTest, EndAndShutdownSendThePendingAdPing) {
    for (bool shutdown : {false, true}) {
        ASSERT_TRUE(build());
        const size_t before = pings(kAdPid).size();
        content("C1");
        ad("AD1");
        heads(0, 4);
        if (shutdown) {
            // The shutdown goes to the composition rather than to the ad processor, so the flush
            // has to be passed on to the ad processor. The force-upload flag is off, so the ping
            // is only stored.
            on([&] { composition_->processShutdownWithArrivalTimeForceUpload(now(), false); });
        } else {
            end();
        }
        ASSERT_EQ(pings(kAdPid).size(), before + 1) << shutdown;
        EXPECT_EQ(pings(kAdPid).back().at("sts"), "4");
    }
}

// Trace: 45 seconds of AD1 fill three 10-second slots (three pings), the stop flushes the last 5
// seconds (a fourth), and AD2 adds one more on its stop. That is why at least four pings are
// asserted.
TEST_F(QvlKJMAdDataProcessTest, CountAdOnlyOnTheFirstPingOfAnItem) {
    ASSERT_TRUE(build());
    content("C1");
    ad("AD1");
    heads(0, 45);   // three 10-second slots fill up during the ad: pings without the immediate flag
    stop();
    ad("AD2");
    heads(0, 3);
    stop();
    const auto got = pings(kAdPid);
    ASSERT_GE(got.size(), 4u);
    std::vector<std::string> counts, assets;
    for (const auto& ping : got) {
        counts.push_back(ping.at("cad"));
        assets.push_back(ping.at("aid"));
    }
    EXPECT_EQ(counts.front(), "1");
    EXPECT_EQ(assets.front(), "AD1");
    EXPECT_EQ(counts.back(), "1");
    EXPECT_EQ(assets.back(), "AD2");
    // Every ping between the first and the last belongs to AD1 and has cad "0": the count goes out
    // once per ad item, not once per ping.
    for (size_t i = 1; i + 1 < got.size(); ++i) {
        EXPECT_EQ(counts[i], "0") << i;
        EXPECT_EQ(assets[i], "AD1") << i;
    }
    // After both items have stopped, neither the ad credit flag nor the item credit flag is left
    // set.
    EXPECT_FALSE(ad_->adCredit());
    EXPECT_FALSE(ad_->adItemCredit());
}

// The content segment alone stores no ping under pid 1, so the single ping asserted below is the
// one from AD1.
TEST_F(QvlKJMAdDataProcessTest, AdAndContentVariables) {
    ASSERT_TRUE(build());
    content("C1", "content-guid");
    heads(0, 3);
    stop();
    ad("AD1", Value{{"genres", Value::array({"drama", "news"})}}, "ad-guid");
    heads(0, 6);
    stop();
    const auto got = pings(kAdPid);
    ASSERT_EQ(got.size(), 1u);
    const auto& ping = got[0];
    // "_ad": the ping's own variable; "_content": the content processor's.
    EXPECT_EQ(ping.at("aa"), "AD1");
    // Values are URL-encoded in the ping, so the space in the title becomes %20.
    EXPECT_EQ(ping.at("t"), "Ad%20AD1");
    EXPECT_EQ(ping.at("ct"), "Title%20C1");
    EXPECT_EQ(ping.at("cs"), "content-guid");
    EXPECT_EQ(ping.at("cl"), "false");
    // A list from the metadata cannot travel in the URL; its key is logged.
    EXPECT_EQ(ping.at("nest"), "");
    EXPECT_TRUE(worker_->logger_->contains("genres", 5));
    // The ad's own session id followed the ad station; the content's was kept for the CMS.
    EXPECT_EQ(ad_->sessionId(), "ad-guid");
    std::optional<Value> contentSession;
    // The CMS dictionary is read inside on(), like the other direct calls into the processor in
    // these tests.
    on([&] { contentSession = ad_->cmsInfoDict()->objectForKey(std::string("zub_sessionid_content")); });
    EXPECT_EQ(contentSession, std::optional<Value>(Value("content-guid")));
    EXPECT_EQ(worker_->newSessionPids(), (std::vector<int32_t>{0, 1}));   // the content session, then the ad session
}

// A build for kEpisode has no interval content processor, so the "_content" keys resolve to empty
// strings while the ad's own keys still fill.
TEST_F(QvlKJMAdDataProcessTest, NoContentVariablesWithoutAnIntervalContentProcessor) {
    ASSERT_TRUE(build(Value::object(), Value::object(), kEpisode));
    content("C1");
    heads(0, 3);
    stop();
    ad("AD1");
    heads(0, 6);
    stop();
    const auto got = pings(kAdPid);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].at("aa"), "AD1");
    EXPECT_EQ(got[0].at("ct"), "");
    EXPECT_EQ(got[0].at("cs"), "");
}

TEST_F(QvlKJMAdDataProcessTest, VariablesOnlyForThePingBeingStored) {
    ASSERT_TRUE(build());
    content("C1");
    // A parser that is not the one storing a ping gets no answer, even for a key the content
    // processor could answer.
    QvlUrlParser stranger;
    std::optional<std::string> answer;
    on([&] { answer = ad_->urlParserValueForMissedKey(stranger, "zub_title_content"); });
    EXPECT_FALSE(answer);
    // Outside any ping the question with no parser passes to the content processor.
    on([&] { answer = ad_->valueForMissedKey(nullptr, "zub_title_content"); });
    EXPECT_EQ(answer, std::optional<std::string>("Title C1"));
    // Without the "_content" suffix, the key is not passed on, so a null parser gets no answer.
    on([&] { answer = ad_->valueForMissedKey(nullptr, "zub_title"); });
    EXPECT_FALSE(answer);
}

TEST_F(QvlKJMAdDataProcessTest, MetadataChecks) {
    ASSERT_TRUE(build());
    struct Case {
        Value metadata;
        std::string guid;
        double arrivalTime;
        const char* line;
        unsigned level;
    };
    // The cases are ordered so that each fails one check: a negative arrival time (level 4), null
    // metadata (level 2), an empty guid, then static and content types that the ad processor skips
    // or passes on, all at level 5.
    const Case cases[] = {
        {Value{{"type", "midroll"}, {"assetid", "AD1"}}, "g", -1, "ArrivalTime cannot be negative", 4},
        {Value(), "g", 1, "Metadata cannot be nil", 2},
        {Value{{"type", "midroll"}, {"assetid", "AD1"}}, "", 1, "KJM guid cannot be nil or empty", 5},
        {Value{{"type", "static"}, {"assetid", "S1"}}, "g", 1, "PID : (1, kjmvideo, streamduration) Metadata for static page, skip it.", 5},
        {Value{{"type", "content"}, {"assetid", "C1"}}, "g", 1, "PID : (1, kjmvideo, streamduration) Metadata for content, passing.", 5},
    };
    for (const auto& c : cases) {
        on([&] { ad_->processMetadataWithKjmGuidAndArrivalTime(c.metadata, c.guid, c.arrivalTime); });
        EXPECT_TRUE(worker_->logger_->contains(c.line, c.level)) << c.line;
        // None of these calls sets the processor's content value, whichever check stopped it.
        EXPECT_EQ(ad_->content(), 0u) << c.line;
    }
    // A start with null metadata is refused with its own level-5 line.
    on([&] { ad_->processStartWithArrivalTime(Value(), 1); });
    EXPECT_TRUE(worker_->logger_->contains("Input metadata dictionary cannot be nil", 5));
}

TEST_F(QvlKJMAdDataProcessTest, AnEmptyCreditFlagCountsAsMissing) {
    // The globals set zub_creditflag to an empty string, and the processor logs it at level 4 as
    // if it were absent. Twelve seconds of ad, which would fill a 10-second slot, then store no
    // ping.
    ASSERT_TRUE(build(Value::object(), Value{{"zub_creditflag", ""}}));
    content("C1");
    ad("AD1");
    heads(0, 12);
    stop();
    EXPECT_TRUE(worker_->logger_->contains("Credit flag could not be nil", 4));
    EXPECT_TRUE(pings(kAdPid).empty());
}

} // namespace
