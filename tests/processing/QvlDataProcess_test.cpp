// The default processor over a fake engine assembled from real parts: a real ping store,
// real global variables and configuration manager, a local station service, and a manual
// clock for the wall time the view pattern measures viewing with.
#include "processing/QvlDataProcess.h"

#include "engine/QvlApiWorker.h"
#include "foundation/QvlMappingDictionary.h"
#include "foundation/QvlUtil.h"
#include "platform/NotificationCenter.h"
#include "upload/QvlDataProcessRequestManager.h"

#include "LocalHttpServer.h"
#include "ProcessingTestSupport.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <thread>

using namespace quorvel;
using namespace quorvel::testing;
using namespace quorvel::testing::processing;

namespace {

constexpr double kStart = 1700000000.0;

/// Every segment-ping variable, each in its own query parameter.
constexpr const char* kSegmentUrl =
    "https://collect.example.test/cgi-bin/gn?prd=tqz&aid=|![zub_assetid]!|&seg=|!zub_currseg!|&du=|![zub_duration]!|"
    "&sp=|![zub_segmentprefix]!|&tsv=|!zub_timespentviewing!|&sts=|!zub_segmenttimespent!|&pc=|![zub_pccid]!|"
    "&fd=|![zub_fdcid]!|&bo=|![zub_breakout]!|&tp=|![zub_tagpresence]!|&vc=|![zub_viewcount]!|&c3=|![zub_c3]!|"
    "&ott=|![zub_ottflag]!|&nest=|![nested]!|&st=|!zub_sendtime!|";

/// A rule that sets `name` to `value` when the parameter `cond` equals `equals`.
Value setWhen(const std::string& cond, const std::string& equals, const std::string& name, const std::string& value,
              const std::string& product = "tqz") {
    // The rule is scoped by a tagvar entry that matches zub_product against `product`. The default
    // "tqz" fits the processors made by makeTqz. The station filters pass "hbq" so the rule
    // applies to their processors. The then-object sets a single variable.
    return Value{{"tagvar", {{"name", "zub_product"}, {"value", product}}},
                 {"cond", {cond}},
                 {"is", {{"type", "+"}, {"value", equals}}},
                 {"then", {{name, value}}}};
}

// --- the steps of a host session ---------------------------------------------------------------

struct Step {
    // Each kind maps to one processor entry point in run(). `value` holds the host dictionary for
    // Play, Metadata and Ott, a [from, to] array for Playheads, and the forceUpload bool for
    // Shutdown. Stop and End ignore it.
    enum Kind { Play, Metadata, Playheads, Stop, End, Shutdown, Ott } kind;
    Value value;
};

// Play with no host information sends an empty object, not null.
Step play(Value info = Value::object()) { return {Step::Play, std::move(info)}; }
// The content type and asset id come first and the extra keys are copied over them, so an extra
// "type" or "assetid" replaces the defaults.
Step content(const std::string& assetId, Value extra = Value::object()) {
    Value metadata = {{"type", "content"}, {"assetid", assetId}};
    for (auto it = extra.begin(); it != extra.end(); ++it) metadata[it.key()] = it.value();
    return {Step::Metadata, std::move(metadata)};
}
// Ads are sent as "preroll" metadata, which pauses the tqz view pattern but leaves the content
// state alone.
Step ad(const std::string& assetId) { return {Step::Metadata, Value{{"type", "preroll"}, {"assetid", assetId}}}; }
Step metadata(Value dictionary) { return {Step::Metadata, std::move(dictionary)}; }
/// Positions from..to, one wall-clock second apart.
Step heads(int64_t from, int64_t to) { return {Step::Playheads, Value::array({from, to})}; }
// Stop, end and shutdown carry no dictionary. Shutdown keeps only its forceUpload flag, which
// run() reads back as a bool.
Step stop() { return {Step::Stop, nullptr}; }
Step end() { return {Step::End, nullptr}; }
Step shutdown(bool forceUpload) { return {Step::Shutdown, forceUpload}; }
Step ott(Value info) { return {Step::Ott, std::move(info)}; }

// Each test builds a fresh fake engine, and every host call goes through the processor's own
// queue, as the engine would issue it.
class QvlDataProcessTest : public KestroTest {
protected:
    void SetUp() override {
        // These settings live on the shared platform singleton and are set before the engine is
        // built.
        PlatformSettings::shared().setProductionBuildOverride(true);
        PlatformSettings::shared().setAdvertisingIdentifier("6D92078A-8246-4BA4-AE5B-76104861E7DC", true);
        // The engine with the lookup parts as well: the lookup queue and the lookup-result holder.
        FakeEngineParts parts = ProcessingFakeWorker::parts();
        // The lookup queue and the request manager are needed by the station tests, by TearDown's
        // drain of tsvQueue_ and by the stationIdRequested checks.
        parts.tsvQueue = true;
        parts.requestManager = true;
        worker_ = std::make_shared<ProcessingFakeWorker>();
        worker_->build(parts);
        ASSERT_TRUE(worker_->config_);
        ASSERT_TRUE(worker_->cache_);
        // The configuration manager fills in the dev user agent on its own schedule. SetUp waits
        // for it so that tests do not start against a half-built engine; an ASSERT failure here
        // stops the test before its body runs.
        ASSERT_TRUE(waitUntil([&] { return worker_->config_->devUserAgent().has_value(); }));
        mapMetadataNames(*worker_->globals_);
    }
    void TearDown() override {
        // The cancel notification goes out first so pending data-process requests stop. Releasing
        // hung responses then lets the local server's handlers return, and the empty sync waits
        // for lookup work already queued. Processors are dropped only after that and before the
        // worker stops, so queued work never outlives the processor it touches.
        NotificationCenter::shared().post(kCancelDataProcessRequestNotification, worker_->identity());
        station_.releaseHanging();
        if (worker_->tsvQueue_) worker_->tsvQueue_->sync([] {});
        processors_.clear();
        worker_->stop();
    }

    /// Tag settings of a tqz interval tag measured by playheads: 20-second segments of two
    /// 10-second slots, credited after 5 seconds.
    static Value segmentTag(const Value& extra = Value::object()) {
        // With two slots of 10 the segment is 20 seconds long, and a slot is credited after 5
        // viewed seconds. CreationBuildsTheTagStateFromTheTagSettings asserts exactly 20, 10 and
        // 5. All positions are measured on the zub_cmsoffset timer.
        Value tag = {{"zub_timer", "zub_cmsoffset"}, {"zub_segmentlength", "2"}, {"zub_segmentvalue", "10"},
                     {"zub_creditvalue", "5"},        {"zub_creditflag", "1"},      {"zub_segmentprefix", "D"},
                     {"zub_url", kSegmentUrl}};
        // Extra settings override the defaults key by key. For example, {"zub_segmentprefix", "X"}
        // changes only the prefix.
        for (auto it = extra.begin(); it != extra.end(); ++it) tag[it.key()] = it.value();
        return tag;
    }

    /// Loads a document with the tags (and event filter rules and globals) and makes the
    /// processors, pid by pid; the configuration is ready afterwards.
    std::shared_ptr<QvlDataProcess> make(const Value& tags, const Value& rules, const Value& globals = Value::object()) {
        // The rules are nested under zub_eventfilter inside the globals, so callers' globals and
        // filter rules go out in one configuration document.
        Value all = globals;
        all["zub_eventfilter"] = rules;
        // A document that fails to load gives nullptr. Every test asserts on the result before
        // using it.
        if (!worker_->loadConfiguration(configurationDocument(tags, all))) return nullptr;
        // The configuration is marked ready by hand.
        // FlushNeedsAReadyConfigurationAndASegmentCadence turns it off again to check that a stop
        // then flushes nothing.
        worker_->config_->setConfigReady(true);
        // Clearing drops the fixture's references to earlier processors. A processor the test
        // still holds in a local keeps working, but it is no longer one of processors_.
        processors_.clear();
        // Each tag index becomes the pid of one processor, and processors_ keeps them alive. Only
        // the first is returned; StationTest reaches the others through processors_.
        for (size_t pid = 0; pid < tags.size(); ++pid) processors_.push_back(QvlDataProcess::create(worker_, pid));
        return processors_.empty() ? nullptr : processors_.front();
    }
    std::shared_ptr<QvlDataProcess> makeTqz(const Value& tagExtra = Value::object(), const Value& rules = Value::object(),
                                            const Value& globals = Value::object(), int cadence = kInterval) {
        Value allRules = rules;
        // The enabling rule is added only when the caller supplies no onloadmetadata list.
        // WithoutEnablingRulesTheProcessorStaysDisabled calls make() directly to avoid it.
        if (!allRules.contains("onloadmetadata")) allRules["onloadmetadata"] = Value::array({enableRule("tqz")});
        return make(Value::array({tagEntry(kTqz, cadence, segmentTag(tagExtra))}), allRules, globals);
    }

    /// Runs `block` on the processor's queue, as the engine hands calls out.
    static void onQueue(const std::shared_ptr<QvlDataProcess>& processor, const std::function<void()>& block) {
        // sync blocks until the block has run on the processor's queue. That is why run()'s
        // lambdas can capture the step and the loop position by reference.
        processor->dataProcessQueue()->sync(block);
    }
    double now() { return clock_.clock().nowSeconds(); }

    // Steps run strictly in order, each one finishing on the processor's queue before the next
    // begins.
    void run(const std::shared_ptr<QvlDataProcess>& p, const std::vector<Step>& steps) {
        for (const auto& step : steps) {
            switch (step.kind) {
            case Step::Play: onQueue(p, [&] { p->processStartWithArrivalTime(step.value, now()); }); break;
            case Step::Metadata:
                onQueue(p, [&] { p->processMetadataWithKjmGuidAndArrivalTime(step.value, "guid", now()); });
                break;
            case Step::Playheads:
                // The range is inclusive and the clock moves one second before every position.
                // heads(0, 20) is therefore 21 calls, and the last one lands 21 seconds after the
                // first step.
                for (int64_t position = step.value[0].get<int64_t>(); position <= step.value[1].get<int64_t>(); ++position) {
                    clock_.clock().advance(1);
                    onQueue(p, [&] { p->processPlayheadPositionWithArrivalTime(position, now()); });
                }
                break;
            // Every stop is sent with type 3.
            case Step::Stop: onQueue(p, [&] { p->processStopForTypeWithArrivalTime(3, now()); }); break;
            // End is sent as a host call, not an internal one.
            case Step::End: onQueue(p, [&] { p->processEndWithArrivalTimeInternalCall(now(), false); }); break;
            case Step::Shutdown:
                onQueue(p, [&] { p->processShutdownWithArrivalTimeForceUpload(now(), step.value.get<bool>()); });
                break;
            case Step::Ott: onQueue(p, [&] { p->processOTTWithArrivalTime(step.value, now()); }); break;
            }
        }
    }

    /// The query parameters of every stored ping, oldest first.
    std::vector<std::map<std::string, std::string>> pings() {
        std::vector<std::map<std::string, std::string>> out;
        // Only the msg column of each upload row is parsed. A ping stored twice shows up twice.
        for (const auto& row : worker_->uploadRows()) out.push_back(queryOf(row["msg"].get<std::string>()));
        return out;
    }
    /// Upload passes asked for so far (after the transfer queue has run them).
    int uploads() {
        // Upload passes are requested on the transfer queue. The empty sync lets every pass queued
        // so far increment the counter before it is read.
        worker_->transferQueue_->sync([] {});
        return worker_->transfer_->uploads.load();
    }

    // Declared first, the clock scope is constructed before the server and the worker and
    // destroyed after them. Anything still reading time while they shut down therefore sees the
    // manual clock.
    ManualClockScope clock_{kStart};
    LocalHttpServer station_;
    std::shared_ptr<ProcessingFakeWorker> worker_;
    // Strong references keep the processors alive between steps.
    // AProcessorGoneBeforeTheAnswerIsNotTouched clears this vector to let one die.
    std::vector<std::shared_ptr<QvlDataProcess>> processors_;
};

// --- creation -------------------------------------------------------------------------------------

TEST_F(QvlDataProcessTest, CreationBuildsTheTagStateFromTheTagSettings) {
    // Four pings per asset and breakout "05" come from the tag settings. The zub_id3map global
    // moves the PC CID field to index 8, while an empty FD CID entry leaves that index unchanged.
    auto p = makeTqz({{"zub_breakout", "05"}, {"zub_maxpingcount", "4"}}, Value::object(),
                     {{"zub_id3map", {{"zub_pccid", "8"}, {"zub_fdcid", ""}}}});
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->pausePattern());
    EXPECT_FALSE(p->contentPlaybackEnded());
    EXPECT_EQ(p->lastContentPlayhead(), QvlDataProcess::kNoContentPlayhead);
    EXPECT_TRUE(p->requiredMetadataParams().empty());
    EXPECT_EQ(worker_->globals_->objectForKey(std::string("zub_islive")).value_or(Value()), "false");
    const auto& tag = p->pId3Tag();
    ASSERT_TRUE(tag);
    // The 20-second segment is the 2 slots times the 10-second slot value, and the win slot is the
    // credit value of 5.
    EXPECT_EQ(tag->segmentSize(), 20);
    EXPECT_EQ(tag->slotSize(), 10);
    EXPECT_EQ(tag->winSlotSize(), 5);
    EXPECT_EQ(tag->maxPingsNumber(), 4);
    EXPECT_EQ(tag->sessionType(), 2u);
    EXPECT_EQ(tag->targetTimer(), "zub_cmsoffset");
    EXPECT_EQ(tag->breakout(), "05");
    EXPECT_EQ(tag->nullCID(), "X100zdCIGeIlgZnkYj6UvQ==");
    EXPECT_FALSE(tag->creditPause());
    // The global field map moves the PC CID field; an empty entry changes nothing.
    EXPECT_EQ(tag->idxFieldPcCid(), 8);
    EXPECT_EQ(tag->idxFieldFdCid(), 2);
    EXPECT_EQ(tag->idxFieldMax(), 9);
    ASSERT_TRUE(tag->viewPattern());
    // The view pattern holds its delegate weakly, and the delegate must be this processor itself.
    EXPECT_EQ(tag->viewPattern()->delegate().lock().get(), static_cast<QvlViewPatternDelegate*>(p.get()));
}

// Creation differs per product and cadence in three ways: the metadata keys the processor demands,
// the size of the station daypart table and whether credit pauses.
TEST_F(QvlDataProcessTest, ProductsAndDaypartTables) {
    struct Case {
        int product;
        int cadence;
        Value globals;
        std::vector<std::string> required;
        int dayparts;   // 0: no station table
        bool creditPause;
    };
    const Case cases[] = {
        {kYpx, kImpression, Value::object(), {"type"}, 0, false},
        {kKwd, kInterval, Value::object(), {"type"}, 0, false},
        {kWuf, kDaypart, Value::object(), {}, 10, false},
        {kTqz, kDaypart, {{"zub_chnlcountthrshld", "4"}}, {}, 4, false},
        {kLxbm, kEpisode, Value::object(), {}, 0, true},
    };
    // Processors of earlier cases are released by make() before each new configuration loads.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.product) + "/" + std::to_string(c.cadence));
        auto p = make(Value::array({tagEntry(c.product, c.cadence, segmentTag())}), Value::object(), c.globals);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->requiredMetadataParams(), c.required);
        EXPECT_EQ(p->pId3Tag()->dayParts().size(), static_cast<size_t>(c.dayparts));
        EXPECT_EQ(p->pId3Tag()->creditPause(), c.creditPause);
    }
}

// --- sessions of host calls and the segment pings they store ------------------------------------

struct SequenceCase {
    const char* name;
    Value tagExtra;
    Value rules;     // event filter rules besides the enabling "onloadmetadata"
    Value globals;
    std::vector<Step> steps;
    std::vector<Value> expected;   // per stored ping: parameters it must carry
    int uploads;                   // upload passes asked for
};

// This lets gtest print a failing case by its name instead of as raw bytes.
std::ostream& operator<<(std::ostream& out, const SequenceCase& c) { return out << c.name; }

const Value kNoValue = Value::object();
// A send timer of zero turns off delayed pings. ImmediateUploadAfterEachPingAndMetadata then sees
// one upload pass per metadata call and per ping.
const Value kSendAtOnce = {{"zub_sendtimer", "0"}};

// Each du digit stands for one 10-second slot: 1 once the slot holds enough viewing, 0 otherwise.
// So 7 s gives 10, 3 s gives 00 and a full segment 11. seg counts 20-second segments from position
// 0, so A2 starting at 100 is seg 6 (100 / 20 + 1), and 200 gives seg 11. Under the default
// delayed sending, only stop, end, forced shutdown and an asset change that flushes ask for an
// upload pass.
const SequenceCase kSequences[] = {
    {"SegmentEndMakesOnePing", kNoValue, kNoValue, kNoValue,
     {play(), content("A1"), heads(0, 20)},
     {{{"aid", "A1"}, {"seg", "1"}, {"du", "11"}, {"sp", "D"}, {"tsv", "20"}, {"sts", "20"}, {"bo", "77"}, {"tp", "0"},
       {"pc", ""}, {"fd", ""}, {"st", "DEFAULTSENDTIME"}}},
     0},
    {"TwoSegments", kNoValue, kNoValue, kNoValue,
     {play(), content("A1"), heads(0, 40)},
     {{{"seg", "1"}, {"du", "11"}, {"tsv", "20"}, {"sts", "20"}}, {{"seg", "2"}, {"du", "11"}, {"tsv", "40"}, {"sts", "20"}}},
     0},
    {"PlayheadsBeforeMetadataCountNothing", kNoValue, kNoValue, kNoValue,
     {play(), heads(0, 30), stop()},
     {},
     0},
    {"StopFlushesTheOpenSegment", kNoValue, kNoValue, kNoValue,
     {play(), content("A1"), heads(0, 7), stop()},
     {{{"seg", "1"}, {"du", "10"}, {"tsv", "7"}, {"sts", "7"}}},
     1},
    {"EndFlushesTheOpenSegment", kNoValue, kNoValue, kNoValue,
     {play(), content("A1"), heads(0, 27), end()},
     {{{"seg", "1"}, {"du", "11"}}, {{"seg", "2"}, {"du", "10"}, {"tsv", "27"}, {"sts", "7"}}},
     1},
    {"ShortViewingStillFlushed", kNoValue, kNoValue, kNoValue,
     {play(), content("A1"), heads(0, 3), stop()},
     {{{"du", "00"}, {"sts", "3"}}},
     1},
    {"ShortPingFormat", {{"zub_segmentprefix", "X"}, {"zub_unqualsegmentvalue", "30"}}, kNoValue, kNoValue,
     {play(), content("A1"), heads(0, 3), stop()},
     {{{"du", "30"}, {"sp", "X"}, {"sts", "3"}}},
     1},
    {"ShutdownWithoutUpload", kNoValue, kNoValue, kNoValue,
     {play(), content("A1"), heads(0, 7), shutdown(false)},
     {{{"du", "10"}, {"sts", "7"}}},
     0},
    {"ShutdownWithUpload", kNoValue, kNoValue, kNoValue,
     {play(), content("A1"), heads(0, 7), shutdown(true)},
     {{{"du", "10"}, {"sts", "7"}}},
     1},
    {"AdPausesAndTheSameContentResumesWithoutFlush", kNoValue, kNoValue, kNoValue,
     {play(), content("A1"), heads(0, 5), ad("AD1"), heads(6, 30), content("A1"), heads(6, 20)},
     {{{"aid", "A1"}, {"seg", "1"}, {"du", "11"}, {"tsv", "20"}}},
     0},
    {"AssetChangeFlushesOnceAndStartsAnewSession", kNoValue, kNoValue, kNoValue,
     {play(), content("A1"), heads(0, 7), content("A2"), heads(100, 120)},
     {{{"aid", "A1"}, {"seg", "1"}, {"du", "10"}, {"sts", "7"}}, {{"aid", "A2"}, {"seg", "6"}, {"tsv", "20"}}},
     1},
    {"PingBudgetOfTheAsset", {{"zub_maxpingcount", "2"}}, kNoValue, kNoValue,
     {play(), content("A1"), heads(0, 100), stop(), content("A2"), heads(200, 220)},
     {{{"aid", "A1"}, {"seg", "1"}}, {{"aid", "A1"}, {"seg", "2"}}, {{"aid", "A2"}, {"seg", "11"}}},
     0},
    {"UnifiedViewCount", {{"zub_unifiedenabled", "1"}}, kNoValue, kNoValue,
     {play(), content("A1"), heads(0, 40)},
     {{{"vc", "1"}}, {{"vc", "0"}}},
     0},
    {"ViewWonRulesChooseThePrefix", kNoValue, {{"onviewwon", {setWhen("zub_product", "tqz", "zub_segmentprefix", "W")}}},
     kNoValue,
     {play(), content("A1"), heads(0, 20), heads(21, 23), stop()},
     {{{"sp", "W"}, {"du", "11"}}, {{"sp", "W"}, {"du", "00"}, {"sts", "3"}}},
     1},
    {"TagPresenceFromTheMetadata", kNoValue, kNoValue, {{"zub_clientcmsmap", {{"zub_tagpresence", "tagpresence"}}}},
     {play(), content("A1", {{"tagpresence", "3"}}), heads(0, 20)},
     {{{"tp", "3"}}},
     0},
    {"NestedMetadataValuesLeaveThePing", kNoValue, kNoValue, kNoValue,
     {play(), content("A1", {{"nested", {{"a", 1}}}}), heads(0, 20)},
     {{{"nest", ""}, {"seg", "1"}}},
     0},
    {"OttFlushesThenMerges", kNoValue, {{"onottdetected", {setWhen("zub_product", "tqz", "zub_ottflag", "on")}}}, kNoValue,
     {play(), content("A1"), heads(0, 7), ott({{"ottstatus", "1"}}), heads(8, 20)},
     {{{"du", "10"}, {"sts", "7"}, {"ott", "on"}}, {{"seg", "1"}, {"du", "01"}, {"tsv", "19"}, {"sts", "12"}, {"ott", "on"}}},
     1},
    {"StaticMetadataIsRefused", kNoValue, kNoValue, kNoValue,
     {play(), metadata({{"type", "static"}, {"assetid", "S1"}}), heads(0, 20)},
     {},
     0},
    {"EpisodeCadence", kNoValue, kNoValue, kNoValue,
     {play(), content("A1"), heads(0, 20), stop()},
     {{{"seg", "1"}, {"du", "11"}}},
     0},
};

// The parameterised suite reuses the whole fixture, so each table row gets its own engine.
class SequenceTest : public QvlDataProcessTest, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(SequenceTest, StoredPings) {
    const SequenceCase& c = GetParam();
    // Only the row named EpisodeCadence runs with the episode cadence; every other row runs as an
    // interval session.
    const int cadence = std::string(c.name) == "EpisodeCadence" ? kEpisode : kInterval;
    auto p = makeTqz(c.tagExtra, c.rules, c.globals, cadence);
    ASSERT_TRUE(p);
    // The recording delegate must see exactly one tqz product type per stored ping, in the same
    // number as the expected rows.
    auto delegate = std::make_shared<RecordingProcessorDelegate>();
    p->setDelegate(delegate);
    run(p, c.steps);

    const auto stored = pings();
    // The sizes must match before any ping is indexed, so a missing ping stops the case instead of
    // reading past the vector.
    ASSERT_EQ(stored.size(), c.expected.size());
    for (size_t i = 0; i < stored.size(); ++i) {
        // Only the listed parameters are checked. Anything else the ping carries is ignored, so
        // rows can focus on the parameters that matter.
        for (auto it = c.expected[i].begin(); it != c.expected[i].end(); ++it) {
            auto found = stored[i].find(it.key());
            ASSERT_NE(found, stored[i].end()) << "ping " << i << " lacks " << it.key();
            EXPECT_EQ(found->second, it.value().get<std::string>()) << "ping " << i << " " << it.key();
        }
    }
    EXPECT_EQ(delegate->types(), std::vector<uint32_t>(c.expected.size(), kProductTypeTqz));
    EXPECT_EQ(uploads(), c.uploads);
    // No session in the table may raise an error report.
    EXPECT_TRUE(worker_->reporter_->reports().empty());
}

// Case names double as test names, so each must be unique and a valid gtest identifier.
INSTANTIATE_TEST_SUITE_P(Table, SequenceTest, ::testing::ValuesIn(kSequences),
                         [](const ::testing::TestParamInfo<SequenceCase>& info) { return std::string(info.param.name); });

TEST_F(QvlDataProcessTest, ImmediateUploadAfterEachPingAndMetadata) {
    // With zub_sendtimer at 0, pings are not delayed.
    auto p = makeTqz(Value::object(), Value::object(), kSendAtOnce);
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->delayedPings());
    run(p, {play(), content("A1")});
    EXPECT_EQ(uploads(), 1);   // the metadata step asks for a pass
    // Positions 0 to 19 span only 19 seconds of the first segment, so no ping is made and no pass
    // is asked for.
    run(p, {heads(0, 19)});
    EXPECT_EQ(uploads(), 1);
    // Position 20 completes the first segment. Its ping is stored and the immediate mode asks for
    // the second pass.
    run(p, {heads(20, 20)});
    EXPECT_EQ(uploads(), 2);   // the segment ping
    EXPECT_EQ(pings().size(), 1u);
}

TEST_F(QvlDataProcessTest, PlayheadRules) {
    auto p = makeTqz();
    ASSERT_TRUE(p);
    // After two content positions the processor is no longer paused and remembers 6 as the last
    // content playhead.
    run(p, {play(), content("A1"), heads(5, 6)});
    EXPECT_EQ(p->lastContentPlayhead(), 6);
    EXPECT_FALSE(p->pausePattern());

    // A position of another day counts by its time of day; a negative position is refused.
    onQueue(p, [&] { p->processPlayheadPositionWithArrivalTime(-3, now()); });
    EXPECT_TRUE(worker_->logger_->contains(
        "Invalid playhead. Playhead should be UTC in case of LiveStream. Playhead cannot be negative.", 2));
    // A negative arrival time is refused with a warning.
    onQueue(p, [&] { p->processPlayheadPositionWithArrivalTime(7, -1); });
    EXPECT_TRUE(worker_->logger_->contains("ArrivalTime cannot be negative", 4));
    EXPECT_EQ(p->lastContentPlayhead(), 6);
    // Only the accepted position 6 is logged with its arrival time, two clock seconds after the
    // start.
    EXPECT_TRUE(worker_->logger_->contains("Pid(0): playhead: 6; arrival time: 1700000002.000000", 5));

    // Another timer: playheads are not this processor's measure.
    auto other = makeTqz({{"zub_timer", "zub_pcoffset"}});
    ASSERT_TRUE(other);
    run(other, {play(), content("A1"), heads(0, 30), stop()});
    EXPECT_EQ(other->lastContentPlayhead(), QvlDataProcess::kNoContentPlayhead);
    EXPECT_TRUE(pings().empty());
}

TEST_F(QvlDataProcessTest, WithoutEnablingRulesTheProcessorStaysDisabled) {
    // make() is called without any onloadmetadata list, so no rule enables the tqz tag.
    auto p = make(Value::array({tagEntry(kTqz, kInterval, segmentTag())}), Value::object());
    ASSERT_TRUE(p);
    run(p, {play(), content("A1"), heads(0, 30), stop()});
    EXPECT_TRUE(p->disableFlag());
    EXPECT_TRUE(pings().empty());
    // Disabled on detection: the station follows the asset id and the count restarts.
    EXPECT_EQ(p->pId3Tag()->sessionTimerCid(), "A1");
    EXPECT_EQ(p->currentPingCount(), 0);
}

TEST_F(QvlDataProcessTest, AtMostOneHundredPingsPerPreparation) {
    // Impression cadence turns every added offset into its own ping.
    auto p = makeTqz({}, Value::object(), Value::object(), kImpression);
    ASSERT_TRUE(p);
    run(p, {play(), content("A1")});
    // Every position of an impression session is a ping; fill the pattern behind the processor's back.
    onQueue(p, [&] {
        // The 105 offsets go straight into the tag's pattern on the processor's queue, bypassing
        // the playhead path. ASSERT inside the lambda aborts only the lambda.
        for (int64_t position = 0; position < 105; ++position) ASSERT_TRUE(p->pId3Tag()->addOffset(position, position, now()));
    });
    bool made = false;
    // One preparation writes at most 100 pings, so the first call leaves 5 behind.
    onQueue(p, [&] { made = p->preparePingToSend(now(), false); });
    EXPECT_TRUE(made);
    EXPECT_EQ(pings().size(), 100u);
    // The second call takes the remaining 5, for 105 in all, which matches the processor's ping
    // count.
    onQueue(p, [&] { made = p->preparePingToSend(now(), false); });
    EXPECT_TRUE(made);
    EXPECT_EQ(pings().size(), 105u);
    EXPECT_EQ(p->currentPingCount(), 105);
    // With nothing left in the pattern, preparation reports that it made nothing. A negative
    // arrival time is refused and logged.
    onQueue(p, [&] { made = p->preparePingToSend(now(), false); });
    EXPECT_FALSE(made);
    onQueue(p, [&] { made = p->preparePingToSend(-1, false); });
    EXPECT_FALSE(made);
    EXPECT_TRUE(worker_->logger_->contains("ArrivalTime cannot be negative", 4));
}

TEST_F(QvlDataProcessTest, PingBudgetIsSpentOnceReachedOrPassed) {
    auto p = makeTqz({{"zub_maxpingcount", "2"}});
    ASSERT_TRUE(p);
    // The budget counts as spent once the count reaches the maximum: 2 of 2 and 3 of 2 are spent,
    // 0 and 1 are not.
    const std::pair<int32_t, bool> counts[] = {{0, false}, {1, false}, {2, true}, {3, true}};
    for (const auto& [count, spent] : counts) {
        p->setCurrentPingCount(count);
        EXPECT_EQ(p->isPingBudgetSpent(), spent) << count;
    }
    // A maximum of -1 means no budget, so even 1000 pings leave it unspent.
    p->setMaxPingCount(-1);
    p->setCurrentPingCount(1000);
    EXPECT_FALSE(p->isPingBudgetSpent());

    // A count past the budget (a daypart session keeps making pings) stops the flush too.
    p->setMaxPingCount(2);
    // Seven seconds of an open segment are waiting for a stop to flush them.
    run(p, {play(), content("A1"), heads(0, 7)});
    // A count already past the budget blocks the flush. Lowering it to 1 lets the next stop store
    // that open segment as one ping.
    p->setCurrentPingCount(3);
    run(p, {stop()});
    EXPECT_TRUE(pings().empty());
    p->setCurrentPingCount(1);
    run(p, {stop()});
    EXPECT_EQ(pings().size(), 1u);
}

TEST_F(QvlDataProcessTest, NoPreparationWithoutACreditFlag) {
    // An empty credit flag blocks every ping, both full segments and the stop's flush.
    auto p = makeTqz({{"zub_creditflag", ""}});
    ASSERT_TRUE(p);
    run(p, {play(), content("A1"), heads(0, 40), stop()});
    EXPECT_TRUE(pings().empty());
}

TEST_F(QvlDataProcessTest, FlushNeedsAReadyConfigurationAndASegmentCadence) {
    struct Case {
        const char* name;
        int cadence;
        bool ready;
        size_t flushed;   // pings the stop adds
    };
    const Case cases[] = {
        {"interval", kInterval, true, 1},
        {"episode", kEpisode, true, 1},
        {"modcadence", kModCadence, true, 0},
        {"not ready", kInterval, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The upload table is emptied on the cache queue before each case, so rows from the
        // previous case are never read back.
        worker_->cacheQueue_->sync([&] { worker_->cache_->deleteRowsOfTable(QvlCache::kTableUpload); });
        auto p = makeTqz(Value::object(), Value::object(), Value::object(), c.cadence);
        ASSERT_TRUE(p);
        run(p, {play(), content("A1"), heads(0, 7)});
        const size_t before = pings().size();
        // Readiness is changed only after the playheads, so the case shows that the stop's flush
        // checks readiness at the time of the stop.
        worker_->config_->setConfigReady(c.ready);
        run(p, {stop()});
        EXPECT_EQ(pings().size() - before, c.flushed);
    }
}

TEST_F(QvlDataProcessTest, NegativeTimesOnStopEndShutdownAndOttAreIgnored) {
    auto p = makeTqz();
    ASSERT_TRUE(p);
    run(p, {play(), content("A1"), heads(0, 7)});
    // A negative arrival time makes each of these calls return without effect. No flush happens,
    // the content is not marked ended and the unpause from the playheads stays.
    onQueue(p, [&] {
        p->processStopForTypeWithArrivalTime(3, -1);
        p->processEndWithArrivalTimeInternalCall(-1, false);
        p->processShutdownWithArrivalTimeForceUpload(-1, true);
        p->pausePattern(-1.0);
    });
    EXPECT_TRUE(pings().empty());
    EXPECT_FALSE(p->contentPlaybackEnded());
    EXPECT_FALSE(p->pausePattern());
    // Negative start and metadata calls are dropped as well, so the asset recorded by the first
    // content call survives.
    onQueue(p, [&] {
        p->processStartWithArrivalTime(Value::object(), -1);
        p->processMetadataWithKjmGuidAndArrivalTime(Value{{"type", "content"}, {"assetid", "A9"}}, "g", -1);
    });
    EXPECT_EQ(p->previousNonAdAssetId(), "A1");
}

// --- start, end and restart ---------------------------------------------------------------------

TEST_F(QvlDataProcessTest, PlayInformation) {
    auto bare = makeTqz();
    ASSERT_TRUE(bare);
    run(bare, {play()});
    // Without a default media URL global, the play information still gets a mediaurl entry, set to
    // the empty string.
    EXPECT_EQ(bare->playInfoDict()["mediaurl"], "");

    // The default media URL fills in when the host sends none, and the xor seed global is copied
    // into the play information. Host keys come back under a zub_ prefix.
    auto p = makeTqz(Value::object(), Value::object(), {{"zub_mediaurldefault", "https://media.example.test/default"},
                                                        {"zub_xorseed", "seed"}});
    ASSERT_TRUE(p);
    run(p, {play({{"channelname", "One"}})});
    EXPECT_EQ(p->playInfoDict()["mediaurl"], "https://media.example.test/default");
    EXPECT_EQ(p->playInfoDict()["zub_xorseed"], "seed");
    EXPECT_EQ(p->playInfoDict()["zub_channelname"], "One");
    // A media URL from the host replaces the default.
    run(p, {play({{"mediaurl", "https://media.example.test/mine"}})});
    EXPECT_EQ(p->playInfoDict()["mediaurl"], "https://media.example.test/mine");
}

TEST_F(QvlDataProcessTest, EndMarksTheContentAndTheNextPlayRestarts) {
    auto p = makeTqz();
    ASSERT_TRUE(p);
    // The station-requested mark must be cleared by the restart that the next play triggers after
    // an end.
    worker_->requestManager_->setStationIdRequested(std::string("A1"));
    // The end flushes the 7-second open segment as the first ping of this test.
    run(p, {play(), content("A1"), heads(0, 7), end()});
    EXPECT_TRUE(p->contentPlaybackEnded());
    const auto before = p->pId3Tag();
    // A play after an end starts over. It builds a new tag object, whose view pattern again points
    // back to this processor, forgets the previous asset and clears the station-requested mark.
    run(p, {play()});
    EXPECT_NE(p->pId3Tag(), before);
    EXPECT_EQ(p->pId3Tag()->viewPattern()->delegate().lock().get(), static_cast<QvlViewPatternDelegate*>(p.get()));
    EXPECT_EQ(p->previousNonAdAssetId(), "");
    EXPECT_FALSE(worker_->requestManager_->stationIdRequested());
    // Still ended until content metadata arrives: another play restarts again.
    EXPECT_TRUE(p->contentPlaybackEnded());
    run(p, {content("A1")});
    EXPECT_FALSE(p->contentPlaybackEnded());
    // The same asset after the restart is a new session: its pings come again.
    run(p, {heads(0, 20)});
    EXPECT_EQ(pings().size(), 2u);

    // A daypart session keeps its state over an end.
    auto daypart = makeTqz(Value::object(), Value::object(), Value::object(), kDaypart);
    ASSERT_TRUE(daypart);
    run(daypart, {play(), content("B1"), end()});
    const auto kept = daypart->pId3Tag();
    run(daypart, {play()});
    EXPECT_EQ(daypart->pId3Tag(), kept);
    EXPECT_EQ(daypart->previousNonAdAssetId(), "B1");
}

TEST_F(QvlDataProcessTest, EndAppliesTheEndRules) {
    // The end rule sets the OTT flag before the end flushes the open segment, so the single ping
    // stored carries "ended".
    auto p = makeTqz(Value::object(), {{"onenddetected", {setWhen("zub_product", "tqz", "zub_ottflag", "ended")}}});
    ASSERT_TRUE(p);
    run(p, {play(), content("A1"), heads(0, 7), end()});
    const auto stored = pings();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].at("ott"), "ended");
}

// --- metadata -------------------------------------------------------------------------------------

TEST_F(QvlDataProcessTest, MetadataStateAndCmsEntries) {
    // The tag setting zub_davty and the xor seed global must both show up in the CMS dictionary
    // next to the host metadata.
    auto p = makeTqz({{"zub_davty", "7"}}, Value::object(), {{"zub_xorseed", "seed"}});
    ASSERT_TRUE(p);
    run(p, {play({{"channelname", "One"}}), content("A1", {{"title", "T"}})});
    auto cms = p->cmsInfoDict();
    ASSERT_TRUE(cms);
    // Missing keys read as "<absent>", which keeps a missing entry apart from an empty one.
    auto entry = [&](const char* key) { return cms->objectForKey(std::string(key)).value_or(Value("<absent>")); };
    EXPECT_EQ(entry("zub_assetid"), "A1");
    EXPECT_EQ(entry("zub_title"), "T");
    // The play's channel name stays in the CMS dictionary after the content metadata arrives.
    EXPECT_EQ(entry("zub_channelname"), "One");   // the play's values survive the asset change
    EXPECT_EQ(entry("zub_ypxtag"), "");
    EXPECT_EQ(entry("zub_davstate"), "0");
    EXPECT_EQ(entry("zub_davty"), "7");
    EXPECT_EQ(entry("zub_xorseed"), "seed");
    EXPECT_EQ(entry("zub_ac"), "content");
    EXPECT_EQ(entry("zub_stationid"), "defaultStationId");
    EXPECT_EQ(p->content(), 0u);
    EXPECT_EQ(p->previousNonAdActiveContent(), "content");
    EXPECT_EQ(p->previousNonAdAssetId(), "A1");
    // The guid given with the metadata call becomes the pending session id.
    EXPECT_EQ(p->sessionIdPending(), "guid");
    EXPECT_EQ(p->pId3Tag()->sessionTimerCid(), "A1");
    EXPECT_FALSE(p->disableFlag());

    // Ad metadata: the pattern pauses, the content state stays.
    run(p, {ad("AD1")});
    // After the preroll metadata the pattern is paused and content() changes from 0 to 4. The
    // previous content asset and its session timer stay.
    EXPECT_TRUE(p->pausePattern());
    EXPECT_EQ(p->content(), 4u);
    EXPECT_EQ(p->previousNonAdAssetId(), "A1");
    EXPECT_EQ(p->pId3Tag()->sessionTimerCid(), "A1");

    // Static metadata is no business of this processor.
    run(p, {metadata({{"type", "static"}, {"assetid", "S1"}})});
    // Static metadata is logged and skipped without changing content().
    EXPECT_EQ(p->content(), 4u);
    EXPECT_TRUE(worker_->logger_->contains("PID : (0, tqz, interval) Metadata for static page, skip it.", 5));
}

TEST_F(QvlDataProcessTest, PcAndFdTimersTakeTheNullCidAsStation) {
    // With the pc or fd offset as target timer, the session timer takes the tag's null CID instead
    // of the asset id.
    for (const char* timer : {"zub_pcoffset", "zub_fdoffset"}) {
        SCOPED_TRACE(timer);
        auto p = makeTqz({{"zub_timer", timer}});
        ASSERT_TRUE(p);
        run(p, {play(), content("A1")});
        EXPECT_EQ(p->pId3Tag()->sessionTimerCid(), "X100zdCIGeIlgZnkYj6UvQ==");
    }
}

TEST_F(QvlDataProcessTest, YpxMetadataPings) {
    // The ypx tag is substituted through a |!(…)!| variable. The stored ping comes back
    // percent-encoded.
    const std::string url = "https://ypx.example.test/p?tag=|!(zub_ypxtag)!|&aid=|!zub_assetid!|";
    auto p = make(Value::array({tagEntry(kYpx, kImpression, {{"zub_url", url}})}),
                  {{"onloadmetadata", {enableRule("ypx")}}}, kSendAtOnce);
    ASSERT_TRUE(p);
    struct Case {
        const char* name;
        Value metadata;
        size_t rows;
        size_t errors;
    };
    // The row and error counts add up across cases, because the same processor and upload table
    // are used throughout. Invalid tags each add one error report, and a midroll with a valid tag
    // pings like content.
    const Case cases[] = {
        {"a ping per valid tag", {{"type", "content"}, {"assetid", "Y1"}, {"ypxtag", "https://ads.example.test/t?x=1"}}, 1, 0},
        {"no tag, no ping", {{"type", "content"}, {"assetid", "Y2"}}, 1, 0},
        {"a tag that is no URL", {{"type", "content"}, {"assetid", "Y3"}, {"ypxtag", "not a url"}}, 1, 1},
        {"a tag without a host", {{"type", "content"}, {"assetid", "Y4"}, {"ypxtag", "mailto:"}}, 1, 2},
        {"ads ping as well", {{"type", "midroll"}, {"assetid", "Y5"}, {"ypxtag", "https://ads.example.test/ad"}}, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run(p, {metadata(c.metadata)});
        EXPECT_EQ(worker_->uploadRows().size(), c.rows);
        EXPECT_EQ(worker_->reporter_->countOf(2), c.errors);
        // A ypx processor stays paused after every metadata call, content and ad alike.
        EXPECT_TRUE(p->pausePattern());
    }
    const auto stored = pings();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].at("tag"), "https%3A%2F%2Fads.example.test%2Ft%3Fx%3D1");
    EXPECT_EQ(stored[0].at("aid"), "Y1");
    EXPECT_EQ(stored[1].at("aid"), "Y5");
    EXPECT_TRUE(worker_->logger_->contains("Create ping impression-ypx- pid(0) sessTypeId(0)", 5));
    EXPECT_TRUE(worker_->reporter_->reports()[0] == (std::pair<int, std::string>{2, "Incorrect ypxTag provided: not a url"}));
    // With immediate sending, each of the five metadata calls asks for a pass, including those
    // that stored no ping.
    EXPECT_EQ(uploads(), 5);

    // The metadata "type" is required: an empty metadata is ignored.
    run(p, {metadata(Value::object())});
    EXPECT_TRUE(worker_->logger_->contains("Metadata is empty, but mandatory parameters exist. Metadata call is ignored", 2));
    EXPECT_EQ(uploads(), 5);
}

TEST_F(QvlDataProcessTest, KwdMetadataPings) {
    // The |![zub_wufdata]!| variable appends the pr=wuf.* parameters built from the prod, sid and
    // ad type metadata.
    const std::string url = "https://kwd.example.test/p?c3=|![zub_c3]!|&aid=|!zub_assetid!||![zub_wufdata]!|";
    auto p = make(Value::array({tagEntry(kKwd, kInterval, {{"zub_url", url}})}), {{"onloadmetadata", {enableRule("kwd")}}});
    ASSERT_TRUE(p);
    run(p, {metadata({{"type", "content"}, {"assetid", "K1"}, {"prod", "wuf"}, {"sid", "S1"}}),
            metadata({{"type", "preroll"}, {"assetid", "K2"}, {"prod", "wuf"}})});
    const auto rows = worker_->uploadRows();
    ASSERT_EQ(rows.size(), 2u);
    const auto contentPing = rows[0]["msg"].get<std::string>();
    const auto adPing = rows[1]["msg"].get<std::string>();
    // The c3 value differs by metadata type: empty for the content call and "st,a" for the
    // preroll.
    EXPECT_EQ(queryOf(contentPing).at("c3"), "");
    EXPECT_NE(contentPing.find("&pr=wuf.sid,S1&pr=wuf.tfid,"), std::string::npos) << contentPing;
    EXPECT_NE(contentPing.find("&pr=wuf.cp,soc"), std::string::npos) << contentPing;
    EXPECT_EQ(queryOf(adPing).at("c3"), "st,a");
    EXPECT_NE(adPing.find("&pr=wuf.ap,pre"), std::string::npos) << adPing;
    // An ad does not pause a kwd processor.
    EXPECT_FALSE(p->pausePattern());
}

// --- filter hooks -----------------------------------------------------------------------------------

TEST_F(QvlDataProcessTest, AssetChangeRulesCanStopMeasurement) {
    struct Case {
        const char* name;
        const char* list;
        const char* log;
    };
    const Case cases[] = {
        {"onassetidchanged", "onassetidchanged", "PID : (0, tqz, interval) Disabled on asset id changed"},
        {"oncomplete", "oncomplete", "PID : (0, tqz, interval) Disabled on asset id changed and onComplete"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        worker_->cacheQueue_->sync([&] { worker_->cache_->deleteRowsOfTable(QvlCache::kTableUpload); });
        // Globals outlive a configuration: the other list is emptied explicitly.
        Value rules = {{"onassetidchanged", Value::array()}, {"oncomplete", Value::array()}};
        // The rule disables the processor only for the asset id BLOCKED.
        rules[c.list] = Value::array({setWhen("zub_assetid", "BLOCKED", "zub_disabled", "true")});
        auto p = makeTqz(Value::object(), rules);
        ASSERT_TRUE(p);
        // Thirty seconds of playheads and a stop store nothing while the processor is disabled.
        run(p, {play(), content("BLOCKED"), heads(0, 30), stop()});
        EXPECT_TRUE(p->disableFlag());
        EXPECT_TRUE(pings().empty());
        EXPECT_TRUE(worker_->logger_->contains(c.log, 5));
        // The session timer and the CMS dictionary still follow the blocked asset, which now
        // carries zub_disabled "true".
        EXPECT_EQ(p->pId3Tag()->sessionTimerCid(), "BLOCKED");
        EXPECT_EQ(p->cmsInfoDict()->objectForKey(std::string("zub_disabled")).value_or(Value()), "true");

        // The next asset is detected as enabled again and measured.
        run(p, {content("OPEN"), heads(100, 120)});
        EXPECT_FALSE(p->disableFlag());
        const auto stored = pings();
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].at("aid"), "OPEN");
    }
}

TEST_F(QvlDataProcessTest, CompleteRulesChangeTheCmsDictionary) {
    // The oncomplete rule sets the OTT flag for asset A1, so the segment ping made at position 20
    // carries "complete".
    auto p = makeTqz(Value::object(), {{"oncomplete", {setWhen("zub_assetid", "A1", "zub_ottflag", "complete")}}});
    ASSERT_TRUE(p);
    run(p, {play(), content("A1"), heads(0, 20)});
    const auto stored = pings();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].at("ott"), "complete");
}

// --- station lookups ------------------------------------------------------------------------------

class StationTest : public QvlDataProcessTest {
protected:
    std::shared_ptr<QvlDataProcess> makeHbq(size_t count = 1, const std::string& stationPath = "/stn?aid=|!(zub_assetid)!|") {
        // The station tests set a user agent global before the configuration loads.
        worker_->globals_->setObjectForKey(Value("Mozilla/5.0 Test"), std::string("zub_useragent"));
        Value tags = Value::array();
        // Every hbq processor gets the same tag, so several processors share one station URL and
        // one stored answer.
        for (size_t i = 0; i < count; ++i) tags.push_back(tagEntry(kHbq, kInterval, segmentTag()));
        // The stn service filter sets zub_stationok to "yes" only when the answer's station id is
        // S-77. It is scoped to hbq.
        const Value filter = {{"stn", {setWhen("zub_stationid", "S-77", "zub_stationok", "yes", "hbq")}}};
        return make(tags, {{"onloadmetadata", {enableRule("hbq")}}},
                    {{"zub_stationurl", station_.url(stationPath)}, {"zub_servicefilter", filter}});
    }
    static std::string cmsText(const std::shared_ptr<QvlDataProcess>& p, const char* key) {
        std::string out;
        // The CMS dictionary is read on the processor's queue, where station answers are applied.
        // A missing key reads as "absent".
        onQueue(p, [&] { out = text::describe(p->cmsInfoDict()->objectForKey(std::string(key)).value_or(Value("absent"))); });
        return out;
    }
};

TEST_F(StationTest, AnswerIsStoredAndMergedThroughTheStationRules) {
    station_.setResponse("/stn", ServerResponse::ok(R"({"zub_stationid": "S-77", "zub_market": "M1"})", "application/json"));
    auto p = makeHbq();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->processorType(), kProductTypeHbq);
    // The metadata call blocks until the station answer arrives, so the entries can be checked
    // without waiting.
    run(p, {play(), content("A1")});
    // The processor waited for the answer, which is applied before the metadata call ends.
    ASSERT_EQ(station_.requestCount(), 1u);
    EXPECT_EQ(station_.requests()[0].queryParameter("aid"), "A1");
    EXPECT_EQ(cmsText(p, "zub_stationid"), "S-77");
    EXPECT_EQ(cmsText(p, "zub_market"), "M1");
    EXPECT_EQ(cmsText(p, "zub_stationok"), "yes");
    // The raw answer is stored in the request manager, keyed by the asset id that was looked up.
    EXPECT_EQ(worker_->requestManager_->stnDict(), std::optional<Value>(Value{{"zub_stationid", "S-77"}, {"zub_market", "M1"}}));
    EXPECT_EQ(worker_->requestManager_->stnDictStationId(), std::optional<std::string>("A1"));
    EXPECT_TRUE(p->currentDataProcessRequest());
    EXPECT_TRUE(worker_->logger_->contains("Pid(0): Asset ID: A1. Wait for Station ID", 5));
    // The receive log line may come after the metadata call returns, hence the wait.
    EXPECT_TRUE(waitUntil([&] { return worker_->logger_->contains("Pid(0): Asset ID: A1. Recv for Station ID", 5); }));
    EXPECT_TRUE(worker_->logger_->containsPrefix("<QvlStationRequest: "));
}

TEST_F(StationTest, AKnownAnswerIsReusedWithoutAsking) {
    station_.setResponse("/stn", ServerResponse::ok(R"({"zub_stationid": "S-77"})", "application/json"));
    auto first = makeHbq(2);
    ASSERT_TRUE(first);
    auto second = processors_[1];
    ASSERT_TRUE(second);
    run(first, {play(), content("A1")});
    // The second processor finds the answer already stored for A1. It merges the answer through
    // the same stn rule without a second request.
    run(second, {play(), content("A1")});
    EXPECT_EQ(station_.requestCount(), 1u);
    EXPECT_EQ(cmsText(second, "zub_stationid"), "S-77");
    EXPECT_EQ(cmsText(second, "zub_stationok"), "yes");
    EXPECT_TRUE(worker_->logger_->containsPrefix("<QvlStationRequest: "));
}

TEST_F(StationTest, AnIncompleteTemplateForgetsTheStoredAnswer) {
    // The template names a variable that the metadata never provides, so no URL can be built.
    auto p = makeHbq(1, "/stn?aid=|!zub_notthere!|");
    ASSERT_TRUE(p);
    // A stored answer for another asset is put in place to show that the incomplete template also
    // clears it.
    worker_->requestManager_->setStnDictWithStationId(Value{{"zub_stationid", "OLD"}}, std::string("A0"));
    run(p, {play(), content("A1")});
    EXPECT_EQ(station_.requestCount(), 0u);
    EXPECT_FALSE(worker_->requestManager_->stnDict());
    EXPECT_FALSE(worker_->requestManager_->stnDictStationId());
}

TEST_F(StationTest, StationRulesCanDisableTheProcessor) {
    station_.setResponse("/stn", ServerResponse::ok(R"({"zub_stationid": "S-77"})", "application/json"));
    worker_->globals_->setObjectForKey(Value("Mozilla/5.0 Test"), std::string("zub_useragent"));
    // Here the stn rule disables the processor instead of marking the station.
    const Value filter = {{"stn", {setWhen("zub_stationid", "S-77", "zub_disabled", "true", "hbq")}}};
    auto p = make(Value::array({tagEntry(kHbq, kInterval, segmentTag())}), {{"onloadmetadata", {enableRule("hbq")}}},
                  {{"zub_stationurl", station_.url("/stn?aid=|!(zub_assetid)!|")}, {"zub_servicefilter", filter}});
    ASSERT_TRUE(p);
    // A disabled hbq processor stores no ping for 30 seconds of playheads.
    run(p, {play(), content("A1"), heads(0, 30)});
    EXPECT_TRUE(p->disableFlag());
    EXPECT_TRUE(worker_->logger_->contains("PID : (0, hbq, interval) Disabled on asset id changed and stn Filter", 5));
    EXPECT_TRUE(pings().empty());
}

TEST_F(StationTest, ALateAnswerChangesTheProcessorOnlyOnItsQueue) {
    std::atomic<int> served{0};
    // The first request gets a 500 and every later one gets the S-77 answer.
    station_.setHandler("/stn", [&](const RecordedRequest&) {
        return served++ == 0 ? ServerResponse::withStatus(500)
                             : ServerResponse::ok(R"({"zub_stationid": "S-77"})", "application/json");
    });
    auto p = makeHbq();
    ASSERT_TRUE(p);
    // The first try fails: the processor goes on without a station.
    run(p, {play(), content("A1")});
    EXPECT_EQ(cmsText(p, "zub_stationok"), "absent");

    // Hold the processor's queue while the second try answers.
    std::mutex mutex;
    std::condition_variable released;
    bool holding = false, release = false;
    // The held block keeps the processor's queue busy until `release` is set. The handshake on
    // `holding` makes sure the block is running before the clock moves.
    p->dataProcessQueue()->async([&] {
        std::unique_lock<std::mutex> lock(mutex);
        holding = true;
        released.notify_all();
        released.wait(lock, [&] { return release; });
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        released.wait(lock, [&] { return holding; });
    }
    // Moving the shared clock 35 seconds forward lets the second try go out.
    clock_.clock().advance(35);
    ASSERT_TRUE(station_.waitForRequests(2));
    ASSERT_TRUE(waitUntil([&] { return worker_->logger_->contains("Pid(0): Asset ID: A1. Recv for Station ID", 5); }));
    // Delivered, but not applied while the queue is busy.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(worker_->requestManager_->stnDict());
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The flag is set under the mutex before notifying, so the waiting block cannot miss the
        // release.
        release = true;
    }
    released.notify_all();
    // cmsText queues behind the released block and the pending answer, so the read sees the merged
    // station.
    EXPECT_EQ(cmsText(p, "zub_stationok"), "yes");
    EXPECT_EQ(worker_->requestManager_->stnDictStationId(), std::optional<std::string>("A1"));
}

TEST_F(StationTest, AProcessorGoneBeforeTheAnswerIsNotTouched) {
    station_.setResponse("/stn", ServerResponse::hanging());
    auto p = makeHbq();
    ASSERT_TRUE(p);
    // The metadata call blocks on the hanging lookup, so it runs on its own thread while the test
    // moves the clock.
    std::thread caller([&] { run(p, {play(), content("A1")}); });
    ASSERT_TRUE(waitUntil([&] { return station_.hangingCount() >= 1; }));
    // The caller waits at most 30 s on the shared clock.
    clock_.clock().advance(31);
    caller.join();
    std::weak_ptr<QvlDataProcess> weak = p;
    // Both the fixture's and the test's references go. The weak pointer proves that nothing else
    // kept the processor alive.
    processors_.clear();
    p.reset();
    EXPECT_TRUE(weak.expired());
    // The late answer is released only after the processor is gone. Draining the lookup queue
    // shows that it stores nothing.
    station_.setResponse("/stn", ServerResponse::ok(R"({"zub_stationid": "S-77"})", "application/json"));
    station_.releaseHanging();
    worker_->tsvQueue_->sync([] {});
    EXPECT_FALSE(worker_->requestManager_->stnDict());
}

} // namespace
