// The hbq processor's forced pings over a fake engine assembled from real parts, with a manual
// wall clock for the view pattern. A forced ping is recognised by being there at all: without
// force mode, a content change or an end with no viewed second makes no ping.
#include "processing/QvlHbqDataProcessor.h"

#include "engine/QvlApiWorker.h"
#include "foundation/QvlUtil.h"

#include "ProcessingTestSupport.h"

#include <functional>

using namespace quorvel;
using namespace quorvel::testing;
using namespace quorvel::testing::processing;

namespace {

// The aid and seg placeholders are filled for each ping, and run reads aid back from every stored
// ping's query, which is how a case tells whose content a ping measured.
constexpr const char* kHbqUrl = "https://collect.example.test/hbq?aid=|![zub_assetid]!|&seg=|![zub_currseg]!|";

// Content metadata carrying all four keys the processor requires (see
// CreationRequiresTheStationKeys); kAd below carries only type and assetid.
Value content(const std::string& assetId) {
    return Value{{"type", "content"}, {"assetid", assetId}, {"stationtype", "1"}, {"provider", "tqz"}};
}
const Value kAd = {{"type", "preroll"}, {"assetid", "ad-1"}};

// One input to replay: value holds the metadata object, the playhead position as an integer, or
// null for an end.
struct Step {
    enum Kind { Metadata, Playhead, End } kind;
    Value value;
};
Step metadata(Value m) { return {Step::Metadata, std::move(m)}; }
Step playhead(int64_t position) { return {Step::Playhead, position}; }
Step end() { return {Step::End, nullptr}; }

class QvlHbqDataProcessorTest : public ProductProcessorTest<QvlHbqDataProcessor> {
protected:

    // Loads one hbq tag with the given cadence and an event rule enabling hbq on onloadmetadata,
    // marks the configuration ready, then creates processor 0 and keeps it in processor_; returns
    // null when loading fails.
    std::shared_ptr<QvlHbqDataProcessor> make(int cadence) {
        const Value tag = {{"zub_timer", "zub_cmsoffset"}, {"zub_segmentlength", "2"}, {"zub_segmentvalue", "10"},
                           {"zub_creditvalue", "5"},        {"zub_creditflag", "1"},      {"zub_segmentprefix", "D"},
                           {"zub_url", kHbqUrl}};
        if (!load(Value::array({tagEntry(kHbq, cadence, tag)}), {{"zub_eventfilter", {{"onloadmetadata", {enableRule("hbq")}}}}})) {
            return nullptr;
        }
        worker_->config_->setConfigReady(true);
        processor_ = QvlHbqDataProcessor::create(worker_, 0);
        return processor_;
    }

    /// The asset ids of the pings stored by the steps.
    std::vector<std::string> run(const std::vector<Step>& steps) {
        for (const auto& step : steps) {
            // Advancing one second before each step gives every step its own arrival time, so the
            // wall time between a playhead and the following step is never zero.
            clock_.clock().advance(1);
            const double now = clock_.clock().nowSeconds();
            // Each call runs on the processor's queue; the block captures step and now by
            // reference, and the results are read right after sync returns.
            processor_->dataProcessQueue()->sync([&] {
                switch (step.kind) {
                case Step::Metadata: processor_->processMetadataWithKjmGuidAndArrivalTime(step.value, "guid", now); break;
                case Step::Playhead: processor_->processPlayheadPositionWithArrivalTime(step.value.get<int64_t>(), now); break;
                case Step::End: processor_->processEndWithArrivalTimeInternalCall(now, false); break;
                }
            });
        }
        std::vector<std::string> assets;
        // Every stored upload row is read, not just this run's, so each case must start from an
        // empty upload table.
        for (const auto& row : worker_->uploadRows()) assets.push_back(queryOf(row["msg"].get<std::string>())["aid"]);
        return assets;
    }

    ManualClockScope clock_{1700000000.0};
};

TEST_F(QvlHbqDataProcessorTest, CreationRequiresTheStationKeys) {
    auto p = make(kInterval);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->processorType(), kProductTypeHbq);
    EXPECT_EQ(p->requiredMetadataParams(), (std::vector<std::string>{"type", "assetid", "stationtype", "provider"}));
}

TEST_F(QvlHbqDataProcessorTest, ForcedPingsOfTheContentLeavingOrEnding) {
    struct Case {
        const char* name;
        int cadence;
        std::vector<Step> steps;
        std::vector<std::string> pings;
    };
    // Each case gives its steps and the aid of every ping expected in store order; an empty list
    // means no forced ping was made.
    const Case cases[] = {
        {"new content after a playhead of the first: forced", kInterval,
         {metadata(content("A1")), playhead(0), metadata(content("A2"))}, {"A1"}},
        {"new content with nothing of the first seen: not forced", kInterval,
         {metadata(content("A1")), metadata(content("A2"))}, {}},
        {"an ad between two contents is no change", kInterval,
         {metadata(content("A1")), playhead(0), metadata(kAd), metadata(content("A1"))}, {}},
        {"the content after the ad is a change", kInterval,
         {metadata(content("A1")), playhead(0), metadata(kAd), metadata(content("A2"))}, {"A1"}},
        {"end of a seen content: forced", kInterval, {metadata(content("A1")), playhead(0), end()}, {"A1"}},
        {"end in another session type: not forced", kEpisode, {metadata(content("A1")), playhead(0), end()}, {}},
        {"end of an ended content: not forced again", kInterval,
         {metadata(content("A1")), playhead(0), end(), end()}, {"A1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(make(c.cadence));
        // The same worker_ serves every case, so rows left by earlier cases are deleted on the
        // cache queue before the steps are replayed.
        worker_->cacheQueue_->sync([&] { worker_->cache_->deleteRowsOfTable(QvlCache::kTableUpload); });
        EXPECT_EQ(run(c.steps), c.pings);
        // Force mode never outlives the call that set it.
        EXPECT_FALSE(processor_->pId3Tag()->enableForcePingMode());
    }
}

TEST_F(QvlHbqDataProcessorTest, AdMetadataPassesTheValidation) {
    ASSERT_TRUE(make(kInterval));
    run({metadata(content("A1")), metadata(kAd)});
    // kAd lacks stationtype and provider, yet it is logged as passing, and coming after content it
    // leaves the processor in the pause pattern.
    EXPECT_TRUE(worker_->logger_->contains("PID : (0, hbq, interval) Metadata for ad, passing.", 5));
    EXPECT_TRUE(processor_->pausePattern());
}

} // namespace
