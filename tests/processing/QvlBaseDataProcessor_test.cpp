/*
 * Tests of QvlBaseDataProcessor. A table-driven suite checks the settings a processor reads when
 * it is created, from one tag entry and the globals given to ProcessingTest::load. The fixture
 * tests build processors with makeProcessor and feed them ping dictionaries made by pingFor. They
 * then check the upload rows, log lines, delegate calls and error reports gathered on worker_.
 * Every processor is created after load, because create reads the loaded tag list for its pid. Two
 * small subclasses each override one hook and are built through finishCreation, and SeriesTracker
 * is installed as worker_->tracker to stand in for viewability measurement.
 */
#include "processing/QvlBaseDataProcessor.h"

#include "foundation/QvlMappingDictionary.h"
#include "processing/QvlViewPattern.h"

#include "ProcessingTestSupport.h"

#include <filesystem>
#include <functional>

using namespace quorvel;
using namespace quorvel::testing;
using namespace quorvel::testing::processing;

namespace {

// --- tag settings read at creation ---------------------------------------------------------------

struct TagSettingCase {
    const char* name;
    int product;
    int cadence;
    // Extra entries merged into the case's tag entry; kNone adds nothing.
    Value tagExtra;
    // Globals handed to load alongside the tag list; kNone adds nothing.
    Value globals;
    // Reads the one setting under test from the created processor, as int64_t, so bool, enum and
    // unsigned getters all compare against the same expected column.
    std::function<int64_t(const QvlBaseDataProcessor&)> field;
    int64_t expected;
};

// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
std::ostream& operator<<(std::ostream& out, const TagSettingCase& c) { return out << c.name; }

using Field = std::function<int64_t(const QvlBaseDataProcessor&)>;
// Each accessor casts its getter to int64_t so one table can hold settings of different types.
const Field creditValue = [](const QvlBaseDataProcessor& p) { return int64_t(p.creditValue()); };
const Field segmentLength = [](const QvlBaseDataProcessor& p) { return int64_t(p.segmentLength()); };
const Field segmentBase = [](const QvlBaseDataProcessor& p) { return int64_t(p.segmentBaseDuration()); };
const Field currentSegment = [](const QvlBaseDataProcessor& p) { return int64_t(p.defaultSegmentNumber()); };
const Field maxInterval = [](const QvlBaseDataProcessor& p) { return int64_t(p.maxIntervalThreshold()); };
const Field minInterval = [](const QvlBaseDataProcessor& p) { return int64_t(p.minIntervalThreshold()); };
const Field background = [](const QvlBaseDataProcessor& p) { return int64_t(p.backgroundThreshold()); };
const Field delayed = [](const QvlBaseDataProcessor& p) { return int64_t(p.delayedPings()); };
const Field maxPings = [](const QvlBaseDataProcessor& p) { return int64_t(p.maxPingCount()); };
const Field pingCount = [](const QvlBaseDataProcessor& p) { return int64_t(p.currentPingCount()); };
const Field unified = [](const QvlBaseDataProcessor& p) { return int64_t(p.unifiedEnabled()); };
const Field shortFormat = [](const QvlBaseDataProcessor& p) { return int64_t(p.shortPingFormatValue()); };
const Field sendQualifier = [](const QvlBaseDataProcessor& p) { return int64_t(p.sendQualifier()); };
const Field sessionType = [](const QvlBaseDataProcessor& p) { return int64_t(p.inSessionType()); };
const Field productType = [](const QvlBaseDataProcessor& p) { return int64_t(p.processorType()); };
const Field disabled = [](const QvlBaseDataProcessor& p) { return int64_t(p.disableFlag()); };
const Field vaRefreshCount = [](const QvlBaseDataProcessor& p) { return p.maxVATimeSeriesCacheRefreshIntervalCount(); };

// An empty object, used where a case has no extra tag entries or globals.
const Value kNone = Value::object();

// Worked rows: zub_creditvalue "TRUE" and "False" read as 1 and 0 whatever the case, " 12abc"
// reads its leading 12, and "abc" reads 0. zub_bgtimeout "2" gives 120, while "0" or no entry
// gives 300. zub_sendtimer "0" or "-1" gives 0 delayed pings, and "90" or no entry gives 1. With
// the cmsoffset timer the min interval defaults to 2 and follows zub_cmsintrvlgp. With no timer,
// zub_id3intrvlgp is read and zub_cmsintrvlgp ignored. An unknown, missing or mixed-case product
// all give type 10.
const TagSettingCase kTagSettingCases[] = {
    {"CreditValueDefault", kTqz, kInterval, kNone, kNone, creditValue, 30},
    {"CreditValueNoNumber", kTqz, kInterval, {{"zub_creditvalue", "abc"}}, kNone, creditValue, 0},
    {"CreditValueTrueInCapitals", kTqz, kInterval, {{"zub_creditvalue", "TRUE"}}, kNone, creditValue, 1},
    {"CreditValueFalse", kTqz, kInterval, {{"zub_creditvalue", "False"}}, kNone, creditValue, 0},
    {"CreditValueNumber", kTqz, kInterval, {{"zub_creditvalue", 45}}, kNone, creditValue, 45},
    {"CreditValueLeadingInteger", kTqz, kInterval, {{"zub_creditvalue", " 12abc"}}, kNone, creditValue, 12},
    {"SegmentLengthDefault", kTqz, kInterval, kNone, kNone, segmentLength, 5},
    {"SegmentLengthText", kTqz, kInterval, {{"zub_segmentlength", "7"}}, kNone, segmentLength, 7},
    {"SegmentValueDefault", kTqz, kInterval, kNone, kNone, segmentBase, 60},
    {"CurrentSegmentDefault", kTqz, kInterval, kNone, kNone, currentSegment, 0},
    {"IntervalThresholdDefault", kTqz, kInterval, kNone, kNone, maxInterval, 90},
    {"MinIntervalCmsTimerDefault", kTqz, kInterval, {{"zub_timer", "zub_cmsoffset"}}, kNone, minInterval, 2},
    {"MinIntervalCmsTimer", kTqz, kInterval, {{"zub_timer", "zub_cmsoffset"}, {"zub_cmsintrvlgp", "4"}}, kNone, minInterval, 4},
    {"MinIntervalOtherTimerDefault", kTqz, kInterval, {{"zub_timer", "zub_pcoffset"}}, kNone, minInterval, 15},
    {"MinIntervalNoTimer", kTqz, kInterval, {{"zub_id3intrvlgp", "20"}, {"zub_cmsintrvlgp", "4"}}, kNone, minInterval, 20},
    {"BackgroundMissing", kTqz, kInterval, kNone, kNone, background, 300},
    {"BackgroundZero", kTqz, kInterval, kNone, {{"zub_bgtimeout", "0"}}, background, 300},
    {"BackgroundTwoMinutes", kTqz, kInterval, kNone, {{"zub_bgtimeout", "2"}}, background, 120},
    {"SendTimerMissing", kTqz, kInterval, kNone, kNone, delayed, 1},
    {"SendTimerZero", kTqz, kInterval, kNone, {{"zub_sendtimer", "0"}}, delayed, 0},
    {"SendTimerNegative", kTqz, kInterval, kNone, {{"zub_sendtimer", "-1"}}, delayed, 0},
    {"SendTimerNinety", kTqz, kInterval, kNone, {{"zub_sendtimer", "90"}}, delayed, 1},
    {"MaxPingCountDefault", kTqz, kInterval, kNone, kNone, maxPings, -1},
    {"MaxPingCount", kTqz, kInterval, {{"zub_maxpingcount", "3"}}, kNone, maxPings, 3},
    {"PingCountStartsAtZero", kTqz, kInterval, kNone, kNone, pingCount, 0},
    {"UnifiedDefault", kTqz, kInterval, kNone, kNone, unified, 0},
    {"UnifiedOn", kTqz, kInterval, {{"zub_unifiedenabled", "1"}}, kNone, unified, 1},
    {"ShortFormatDefault", kTqz, kInterval, kNone, kNone, shortFormat, 0},
    {"ShortFormat", kTqz, kInterval, {{"zub_unqualsegmentvalue", "30"}}, kNone, shortFormat, 30},
    {"SendQualifierMissing", kTqz, kInterval, kNone, kNone, sendQualifier, 0},
    {"SendQualifier", kTqz, kInterval, {{"zub_sendqual", "3"}}, kNone, sendQualifier, 3},
    {"SessionImpression", kTqz, kImpression, kNone, kNone, sessionType, 0},
    {"SessionEpisode", kTqz, kEpisode, kNone, kNone, sessionType, 1},
    {"SessionInterval", kTqz, kInterval, kNone, kNone, sessionType, 2},
    {"SessionStreamDuration", kTqz, kStreamDuration, kNone, kNone, sessionType, 2},
    {"SessionDaypart", kTqz, kDaypart, kNone, kNone, sessionType, 4},
    {"SessionModCadence", kTqz, kModCadence, kNone, kNone, sessionType, 5},
    {"SessionOtherCadence", kTqz, kAppStart, kNone, kNone, sessionType, 3},
    {"SessionNoCadence", kTqz, -1, kNone, kNone, sessionType, 3},
    {"ProductTqz", kTqz, kInterval, kNone, kNone, productType, 1},
    {"ProductHbq", kHbq, kInterval, kNone, kNone, productType, 6},
    {"ProductKjmVideo", kKjmVideo, kInterval, kNone, kNone, productType, 7},
    {"ProductKjmVideoMixedCase", kKjmVideoMixedCase, kInterval, kNone, kNone, productType, 10},
    {"ProductUnknown", kWuf, kInterval, kNone, kNone, productType, 10},
    {"ProductMissing", -1, kInterval, kNone, kNone, productType, 10},
    {"DisabledAtCreation", kTqz, kInterval, kNone, kNone, disabled, 1},
    {"ViewabilityRefreshCount", kTqz, kInterval, kNone, kNone, vaRefreshCount, 10},
};

// ProcessingTest supplies load and worker_; WithParamInterface supplies one TagSettingCase per
// instantiated test.
class TagSettingsTest : public ProcessingTest, public ::testing::WithParamInterface<TagSettingCase> {};

TEST_P(TagSettingsTest, ReadAtCreation) {
    const TagSettingCase& c = GetParam();
    // One tag entry built from the case's product, cadence and extras, loaded with the case's
    // globals; it becomes pid 0.
    ASSERT_TRUE(load(Value::array({tagEntry(c.product, c.cadence, c.tagExtra)}), c.globals));
    // Pid 0 is the index of the only tag entry; NoProcessorWithoutEngineOrTag shows that other
    // pids yield null.
    auto processor = QvlBaseDataProcessor::create(worker_, 0);
    ASSERT_TRUE(processor);
    // The processor is only read, never driven, so the value is the one fixed at creation.
    EXPECT_EQ(c.field(*processor), c.expected);
}

// The name generator makes each test's name its case name, so case names must be unique and
// consist of letters, digits and underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Table, TagSettingsTest, ::testing::ValuesIn(kTagSettingCases),
                         [](const ::testing::TestParamInfo<TagSettingCase>& info) { return std::string(info.param.name); });

class QvlBaseDataProcessorTest : public ProcessingTest {
protected:
    // Returns null when load fails, so callers ASSERT_TRUE first; by default it makes a tqz
    // processor on the interval cadence with no extras.
    std::shared_ptr<QvlBaseDataProcessor> makeProcessor(const Value& tagExtra = Value::object(), const Value& globals = Value::object(),
                                                        int product = kTqz, int cadence = kInterval) {
        if (!load(Value::array({tagEntry(product, cadence, tagExtra)}), globals)) return nullptr;
        return QvlBaseDataProcessor::create(worker_, 0);
    }
    /// A ping dictionary as the products build it: the CMS dictionary's contents and the ping's own entries.
    static Value pingFor(const QvlBaseDataProcessor& processor, const Value& extra = Value::object()) {
        // Starts from a copy of the CMS dictionary when there is one, so the ping carries what the
        // processor holds at that moment.
        Value ping = processor.cmsInfoDict() ? processor.cmsInfoDict()->getDictionary() : Value::object();
        ping["zub_url"] = processor.url();
        ping["zub_assetid"] = "A-1";
        ping["zub_sendtime"] = "now";
        // Extra entries are applied last, so they override the URL, asset id and send time set
        // just above.
        for (auto it = extra.begin(); it != extra.end(); ++it) ping[it.key()] = it.value();
        return ping;
    }
};

TEST_F(QvlBaseDataProcessorTest, TextSettingsAndQueue) {
    auto processor = makeProcessor({{"zub_segmentprefix", "D"}, {"zub_creditflag", "cf"}, {"zub_breakout", "bo"},
                                    {"zub_timer", "zub_pcoffset"}});
    ASSERT_TRUE(processor);
    EXPECT_EQ(processor->segmentPrefix(), "D");
    // Short ping prefix: with segment prefix "D" it is "S"; the second processor below, with "X",
    // keeps "X".
    EXPECT_EQ(processor->shortPingPrefix(), "S");
    EXPECT_EQ(processor->creditFlag(), "cf");
    EXPECT_EQ(processor->defaultBreakout(), "bo");
    EXPECT_EQ(processor->zubTimer(), "zub_pcoffset");
    EXPECT_EQ(processor->cadence(), "interval");
    EXPECT_EQ(processor->cidNull(), "X100zdCIGeIlgZnkYj6UvQ==");
    // The processor's URL is the collect URL with an opt-out placeholder appended, filled in only
    // when a ping is stored.
    EXPECT_EQ(processor->url(), std::string(kCollectUrl) + "&uoo=|![zub_useroptout]!|");
    EXPECT_EQ(processor->processorId(), 0);
    ASSERT_TRUE(processor->dataProcessQueue());
    // Each processor gets its own data process queue, labelled with its pid.
    EXPECT_EQ(processor->dataProcessQueue()->label(), "com.quorvelkestro.dataProcessQueuePid0");
    // The cache queue, transfer queue, database and config are the worker's own objects, shared
    // rather than copied.
    EXPECT_EQ(processor->dataCacheQueue(), worker_->cacheQueue_);
    EXPECT_EQ(processor->dataTransferQueue(), worker_->transferQueue_);
    EXPECT_EQ(processor->meterDatabase(), worker_->cache_);
    EXPECT_EQ(processor->config(), worker_->config_);
    ASSERT_TRUE(processor->cmsInfoDict());
    EXPECT_EQ(processor->cmsInfoDict()->objectForKey(std::string("zub_product")).value_or(Value()), "tqz");

    auto other = makeProcessor({{"zub_segmentprefix", "X"}});
    ASSERT_TRUE(other);
    EXPECT_EQ(other->shortPingPrefix(), "X");
    // Without zub_timer in the tag the timer is empty.
    EXPECT_EQ(other->zubTimer(), "");
}

TEST_F(QvlBaseDataProcessorTest, NoProcessorWithoutEngineOrTag) {
    // Null without a worker. With one tag entry loaded, pid 1 and pid -1 are both outside the list
    // and also give null.
    EXPECT_FALSE(QvlBaseDataProcessor::create(nullptr, 0));
    ASSERT_TRUE(load(Value::array({tagEntry(kTqz, kInterval)})));
    EXPECT_FALSE(QvlBaseDataProcessor::create(worker_, 1));
    EXPECT_FALSE(QvlBaseDataProcessor::create(worker_, -1));
    EXPECT_TRUE(QvlBaseDataProcessor::create(worker_, 0));
}

TEST_F(QvlBaseDataProcessorTest, TagIntegerParsing) {
    auto processor = makeProcessor({{"zub_a", "true"}, {"zub_b", "FALSE"}, {"zub_c", "1"}, {"zub_d", "0"}, {"zub_e", "x9"},
                                    {"zub_f", "-12px"}, {"zub_g", 7}, {"zub_h", 2.9}});
    ASSERT_TRUE(processor);
    // Expected reads: "true" and "FALSE" give 1 and 0, "x9" has no leading number and gives 0,
    // "-12px" keeps its leading -12, and 2.9 truncates to 2. A missing or empty key returns the
    // default 99.
    const std::pair<const char*, int64_t> cases[] = {{"zub_a", 1}, {"zub_b", 0}, {"zub_c", 1},  {"zub_d", 0},
                                                     {"zub_e", 0}, {"zub_f", -12}, {"zub_g", 7}, {"zub_h", 2},
                                                     {"zub_missing", 99}, {"", 99}};
    // The key is streamed into the failure message so the failing case is named.
    for (const auto& [key, expected] : cases) EXPECT_EQ(processor->getTagConfigIntValue(key, 99), expected) << key;
}

TEST_F(QvlBaseDataProcessorTest, ContentTypeCodes) {
    auto processor = makeProcessor();
    ASSERT_TRUE(processor);
    // Built-in lists: content-like types, trimmed and in any case, and an empty or missing type
    // give 0. Preroll, midroll and AD give 4, static and text give 5. Anything else gives 6,
    // including "pre" and the pattern-like "static.*", which shows that matching is not by prefix
    // or pattern.
    const std::pair<Value, uint32_t> cases[] = {
        {Value{{"type", "content"}}, 0}, {Value{{"type", " Radio\n"}}, 0}, {Value{{"type", ""}}, 0},
        {Value::object(), 0},           {Value{{"type", "Preroll"}}, 4},  {Value{{"type", "midroll"}}, 4},
        {Value{{"type", "AD"}}, 4},      {Value{{"type", "static"}}, 5},   {Value{{"type", "text"}}, 5},
        {Value{{"type", "banner"}}, 6},  {Value{{"type", "pre"}}, 6},      {Value{{"type", "static.*"}}, 6},
    };
    for (const auto& [metadata, expected] : cases) {
        EXPECT_EQ(processor->defineContentTypeFromMetadata(metadata), expected) << metadata.dump();
    }

    // Configured lists replace the built-in ones.
    worker_->globals_->setObjectForKey(Value("live,vod"), std::string("zub_contenttype"));
    worker_->globals_->setObjectForKey(Value("page"), std::string("zub_statictype"));
    // After zub_contenttype and zub_statictype are set, "VOD" matches "vod" in any case and "page"
    // is static. "content" and "static" fall to 6 because the built-in lists no longer apply,
    // while ad types still give 4.
    const std::pair<Value, uint32_t> configured[] = {
        {Value{{"type", "VOD"}}, 0}, {Value{{"type", "page"}}, 5}, {Value{{"type", "content"}}, 6}, {Value{{"type", "static"}}, 6},
        {Value{{"type", "postroll"}}, 4},
    };
    for (const auto& [metadata, expected] : configured) {
        EXPECT_EQ(processor->defineContentTypeFromMetadata(metadata), expected) << metadata.dump();
    }
}

TEST_F(QvlBaseDataProcessorTest, PingDictionaryBecomesStoredRow) {
    auto processor = makeProcessor();
    ASSERT_TRUE(processor);
    auto delegate = std::make_shared<RecordingProcessorDelegate>();
    processor->setDelegate(delegate);
    processor->setSessionId("S-1");

    // Returns true once the row is written; the fractional arrival time is stored as whole seconds
    // in the timestamp column below.
    EXPECT_TRUE(processor->createPingForDictionary(pingFor(*processor), 1700000123.75));

    const auto rows = worker_->uploadRows();
    ASSERT_EQ(rows.size(), 1u);
    const Value& row = rows[0];
    // The stored message is the URL with every placeholder filled. Here the opt-out value is
    // empty, and lim is 0 with an advertising id present.
    EXPECT_EQ(row["msg"], std::string("https://collect.example.test/cgi-bin/gn?prd=tqz&ci=NA&aid=A-1&st=DEFAULTSENDTIME&did=") +
                              kDeviceId + "&lim=0&uoo=");
    EXPECT_EQ(row["type"], "0");
    EXPECT_EQ(row["processor"], "0");
    EXPECT_EQ(row["timestamp"], "1700000123");
    EXPECT_EQ(row["requesttype"], "POST");
    EXPECT_EQ(row["useragent"], kDeviceId);
    // The delegate hears type 1 exactly once, for the one stored ping.
    EXPECT_EQ(delegate->types(), (std::vector<uint32_t>{1}));
    // Storing a ping refreshes the device id at least once.
    EXPECT_GE(worker_->deviceIdRefreshes.load(), 1);
    // After storing, the processor keeps no last ping dictionary and no URL parser.
    EXPECT_TRUE(processor->lastPingDictionary().is_null());
    EXPECT_FALSE(processor->pingUrlParser());
    EXPECT_TRUE(worker_->logger_->contains("Ping created for tqz-interval (null)", 2));
    // A ping that is stored normally reports no error.
    EXPECT_TRUE(worker_->reporter_->reports().empty());
}

TEST_F(QvlBaseDataProcessorTest, PreferredMethodOfThePing) {
    auto processor = makeProcessor();
    ASSERT_TRUE(processor);
    // zub_prefrequestmethod in the ping dictionary chooses the request type; "get" is upper-cased
    // to GET in the row.
    EXPECT_TRUE(processor->createPingForDictionary(pingFor(*processor, {{"zub_prefrequestmethod", "get"}}), 1700000000));
    const auto rows = worker_->uploadRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["requesttype"], "GET");
}

TEST_F(QvlBaseDataProcessorTest, PingWithoutAdTracking) {
    // An empty advertising id with the flag false gives lim=1, opt-out true, and an empty device
    // id, quid and user agent.
    PlatformSettings::shared().setAdvertisingIdentifier("", false);
    auto processor = makeProcessor();
    ASSERT_TRUE(processor);
    // The entries the processor adds win over the caller's.
    Value ping = pingFor(*processor, {{"zub_deviceid", "caller"}});
    // Both placeholder forms, |!name!| and |![name]!|, are filled. The caller's zub_deviceid
    // "caller" does not appear, because the processor's own entries win.
    ping["zub_url"] = "https://collect.example.test/p?uoo=|!zub_useroptout!|&lim=|!zub_limitad!|&did=|![zub_deviceid]!|"
                      "&q=|![zub_quid]!|";
    EXPECT_TRUE(processor->createPingForDictionary(ping, 1700000000));
    const auto rows = worker_->uploadRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["msg"], "https://collect.example.test/p?uoo=true&lim=1&did=&q=");
    EXPECT_EQ(rows[0]["useragent"], "");
}

TEST_F(QvlBaseDataProcessorTest, OptedOutUserSendsNoDeviceId) {
    // By the opt-out variable, or by the stored flag alone, as between userOptOut and the
    // replay of its recorded command.
    for (const bool byStoredFlag : {false, true}) {
        SCOPED_TRACE(byStoredFlag ? "stored flag" : "variable");
        // Each round starts from an empty upload table so that uploadRows sees only that round's
        // row.
        worker_->cacheQueue_->sync([&] { worker_->cache_->deleteRowsOfTable(QvlCache::kTableUpload); });
        auto processor = makeProcessor();
        ASSERT_TRUE(processor);
        // Round one sets only the variable to "true"; round two leaves it empty and sets only the
        // keychain flag. Both must give uoo=true, no device id and an empty user agent.
        worker_->globals_->setObjectForKey(Value(byStoredFlag ? "" : "true"), std::string("zub_useroptout"));
        worker_->keychain_->setUserOptOut(byStoredFlag);
        Value ping = pingFor(*processor);
        ping["zub_url"] = "https://collect.example.test/p?uoo=|![zub_useroptout]!|&lim=|!zub_limitad!|&did=|![zub_deviceid]!|";
        EXPECT_TRUE(processor->createPingForDictionary(ping, 1700000000));
        const auto rows = worker_->uploadRows();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0]["msg"], "https://collect.example.test/p?uoo=true&lim=0&did=");
        EXPECT_EQ(rows[0]["useragent"], "");
    }
}

TEST_F(QvlBaseDataProcessorTest, PingsThatAreNotStored) {
    auto processor = makeProcessor();
    ASSERT_TRUE(processor);
    auto delegate = std::make_shared<RecordingProcessorDelegate>();
    processor->setDelegate(delegate);

    // Disabled by a filter result: dropped without an error.
    EXPECT_TRUE(processor->createPingForDictionary(pingFor(*processor, {{"zub_disabled", "true"}}), 1700000000));
    EXPECT_TRUE(worker_->uploadRows().empty());
    // A ping disabled by zub_disabled is dropped without an error 7 report.
    EXPECT_EQ(worker_->reporter_->countOf(7), 0u);

    // A negative arrival time: refused.
    EXPECT_FALSE(processor->createPingForDictionary(pingFor(*processor), -1));
    EXPECT_TRUE(worker_->uploadRows().empty());

    // An incomplete template: error 7.
    EXPECT_TRUE(processor->createPingForDictionary(
        pingFor(*processor, {{"zub_url", "https://collect.example.test/p?x=|!zub_notset!|"}}), 1700000000));
    EXPECT_TRUE(worker_->uploadRows().empty());
    const auto reports = worker_->reporter_->reports();
    ASSERT_EQ(reports.size(), 1u);
    // A placeholder left without a value gives exactly one report, code 7, naming the pid.
    EXPECT_EQ(reports[0], (std::pair<int, std::string>{7, "Incomplete ping for DT Pid (0)"}));

    // A URL that cannot be sent.
    EXPECT_TRUE(processor->createPingForDictionary(
        pingFor(*processor, {{"zub_url", "https://collect.example.test/p?x=|!zub_assetid!|"}, {"zub_assetid", "a b"}}),
        1700000000));
    EXPECT_TRUE(worker_->uploadRows().empty());
    EXPECT_TRUE(worker_->logger_->contains("Ping cannot be created for URL: https://collect.example.test/p?x=a b", 5));

    // None of the dropped or refused pings reached the delegate.
    EXPECT_TRUE(delegate->types().empty());
}

TEST_F(QvlBaseDataProcessorTest, RowThatCannotBeWrittenIsNoStoredPing) {
    auto processor = makeProcessor();
    ASSERT_TRUE(processor);
    auto delegate = std::make_shared<RecordingProcessorDelegate>();
    processor->setDelegate(delegate);
    // The database file gives way to a directory: the store cannot open it.
    const auto path = QvlCache::databasePathForInstanceId(std::string("0"), std::string(kAppId), nullptr);
    ASSERT_TRUE(path);
    std::filesystem::remove(*path);
    // A non-empty directory now stands at the database path, so the store cannot open it as a
    // file.
    std::filesystem::create_directories(*path + "/blocked");

    // The call still returns true. The failure shows only as no delegate call, no "Ping created"
    // line and at least one code 13 report.
    EXPECT_TRUE(processor->createPingForDictionary(pingFor(*processor), 1700000000));
    EXPECT_TRUE(delegate->types().empty());
    EXPECT_FALSE(worker_->logger_->containsPrefix("Ping created for"));
    EXPECT_GE(worker_->reporter_->countOf(13), 1u);
}

TEST_F(QvlBaseDataProcessorTest, StoreRefusesNegativeArrivalTime) {
    auto processor = makeProcessor();
    ASSERT_TRUE(processor);
    // Run synchronously on the cache queue so the outcome is visible at once. A negative arrival
    // time stores nothing and does not refresh the device id.
    worker_->cacheQueue_->sync([&] { processor->storePingForUploadWithDict(pingFor(*processor), 0, -0.5, 0); });
    EXPECT_TRUE(worker_->uploadRows().empty());
    EXPECT_EQ(worker_->deviceIdRefreshes.load(), 0);
}

/// A product that has a ping ready whenever asked.
class FlushingProcessor : public QvlBaseDataProcessor {
public:
    // finishCreation finishes setting up the subclass instance for the worker and pid; a tag entry
    // must be loaded first, as with create.
    static std::shared_ptr<FlushingProcessor> create(const std::shared_ptr<QvlWorkerContext>& worker, int64_t pid) {
        return finishCreation(std::shared_ptr<FlushingProcessor>(new FlushingProcessor()), worker, pid);
    }
    // Reports a ready ping only when ready is set; the arrival time and the immediate flag are
    // ignored.
    bool preparePingToSend(double, bool immediately) override { return ready; }
    bool ready = false;
};

TEST_F(QvlBaseDataProcessorTest, FlushAsksTheUploader) {
    ASSERT_TRUE(load(Value::array({tagEntry(kTqz, kInterval)})));
    auto processor = FlushingProcessor::create(worker_, 0);
    ASSERT_TRUE(processor);
    // With nothing ready, the flush requests no upload, even with the immediate flag set.
    processor->flushPendingWithArrivalTime(1700000000, true);
    // An empty task run synchronously on the transfer queue lets any queued upload request finish
    // before the count is read.
    worker_->transferQueue_->sync([] {});
    EXPECT_EQ(worker_->transfer_->uploads.load(), 0);
    processor->ready = true;
    // Once a ping is ready, one upload is requested, without the immediate flag.
    processor->flushPendingWithArrivalTime(1700000000, false);
    worker_->transferQueue_->sync([] {});
    EXPECT_EQ(worker_->transfer_->uploads.load(), 1);
}

TEST_F(QvlBaseDataProcessorTest, OttMerge) {
    auto processor = makeProcessor();
    ASSERT_TRUE(processor);
    auto cms = processor->cmsInfoDict();
    // The OTT keys are copied into the CMS dictionary and also kept as the OTT dictionary.
    processor->processOTTWithArrivalTime(Value{{"ottstatus", "1"}, {"ottdevice", "tv"}}, 1700000000);
    EXPECT_EQ(cms->objectForKey(std::string("ottstatus")).value_or(Value()), "1");
    EXPECT_EQ(cms->objectForKey(std::string("ottdevice")).value_or(Value()), "tv");
    EXPECT_EQ(processor->ottDict(), (Value{{"ottstatus", "1"}, {"ottdevice", "tv"}}));

    // The previous keys are emptied before the new values arrive.
    processor->processOTTWithArrivalTime(Value{{"ottstatus", "0"}}, 1700000001);
    EXPECT_EQ(cms->objectForKey(std::string("ottstatus")).value_or(Value()), "0");
    // ottdevice is missing from the second call, so it is left as an empty string rather than
    // removed.
    EXPECT_EQ(cms->objectForKey(std::string("ottdevice")).value_or(Value()), "");

    // A negative time and a missing dictionary change nothing.
    processor->processOTTWithArrivalTime(Value{{"ottstatus", "9"}}, -1);
    // Null or array input is not a dictionary and leaves the CMS entries as they were.
    processor->processOTTWithArrivalTime(Value(), 1700000002);
    processor->processOTTWithArrivalTime(Value::array({1, 2}), 1700000002);
    EXPECT_EQ(cms->objectForKey(std::string("ottstatus")).value_or(Value()), "0");
    EXPECT_TRUE(worker_->logger_->contains("ArrivalTime cannot be negative", 4));
}

TEST_F(QvlBaseDataProcessorTest, StartAndMetadataStampTheTime) {
    // The clock is set to a fractional second; the start time below follows the arrival time
    // given, not the clock.
    ManualClockScope clock(1700000500.9);
    auto processor = makeProcessor();
    ASSERT_TRUE(processor);
    processor->processStartWithArrivalTime(Value::object(), 1700000500);
    EXPECT_EQ(processor->startTime(), 1700000500);
    clock.clock().advance(10);
    // Metadata moves the start time to its arrival time and holds the guid as the pending session
    // id. The session id stays empty until a session starts, as in SessionStartFromTheViewPattern.
    processor->processMetadataWithKjmGuidAndArrivalTime(Value{{"type", "content"}}, "guid-1", 1700000510);
    EXPECT_EQ(processor->startTime(), 1700000510);
    EXPECT_EQ(processor->sessionIdPending(), "guid-1");
    EXPECT_EQ(processor->sessionId(), "");
}

TEST_F(QvlBaseDataProcessorTest, Positions) {
    auto cms = makeProcessor({{"zub_timer", "zub_cmsoffset"}});
    ASSERT_TRUE(cms);
    // Worked example: 90061 is one day plus 3661 s. With the cmsoffset timer the whole day is
    // dropped and the sign is kept, so -90061 gives -3661.
    EXPECT_EQ(cms->adjustPosition(90061), 3661);
    EXPECT_EQ(cms->adjustPosition(-90061), -3661);
    auto none = makeProcessor();
    ASSERT_TRUE(none);
    // With no timer the position is -1.
    EXPECT_EQ(none->adjustPosition(90061), -1);
    // The pcoffset timer leaves the position unchanged.
    EXPECT_EQ(QvlBaseDataProcessor::calculatePosition(90061, "zub_pcoffset"), 90061);
}

TEST_F(QvlBaseDataProcessorTest, TimeVariables) {
    auto processor = makeProcessor({{"zub_timer", "zub_cmsoffset"}});
    ASSERT_TRUE(processor);
    // Returns 1 when the variables were computed. Position 90000 is 3600 s into the second day:
    // day 2, and quarter-hour slot 3600/900 + 1 = 5.
    EXPECT_EQ(processor->zubVariablesWithTimer(90000), 1);
    auto cms = processor->cmsInfoDict();
    EXPECT_EQ(cms->objectForKey(std::string("zub_wmday")).value_or(Value()), "2");
    EXPECT_EQ(cms->objectForKey(std::string("zub_wmdayqhr")).value_or(Value()), "5");
    EXPECT_EQ(cms->objectForKey(std::string("zub_dayqhr")).value_or(Value()), "5");
    EXPECT_EQ(cms->objectForKey(std::string("zub_localday")).value_or(Value()), "2");

    auto untimed = makeProcessor();
    ASSERT_TRUE(untimed);
    // Without a timer nothing is computed and the result is 0.
    EXPECT_EQ(untimed->zubVariablesWithTimer(90000), 0);
}

TEST_F(QvlBaseDataProcessorTest, TimeVariablesReadTheMetadataOverTheGlobals) {
    // The week starts a day in (86400) by the globals; the metadata may move it. Position
    // 90000 is then 3600 s into the week (slot 5), or 90000 s in with no start of its own.
    auto processor = makeProcessor({{"zub_timer", "zub_cmsoffset"}}, {{"zub_weekstartutc", "86400"}, {"zub_localday", "7"}});
    ASSERT_TRUE(processor);
    auto cms = processor->cmsInfoDict();
    ASSERT_TRUE(cms);
    // Slot 5 counts from the globals' week start: (90000 - 86400)/900 + 1. The computed local day
    // 2 replaces the globals' 7.
    EXPECT_EQ(processor->zubVariablesWithTimer(90000), 1);
    EXPECT_EQ(cms->objectForKey(std::string("zub_weekqhr")).value_or(Value()), "5");
    EXPECT_EQ(cms->objectForKey(std::string("zub_localday")).value_or(Value()), "2");

    // A week start of 0 in the CMS dictionary overrides the globals' 86400: 90000/900 + 1 = 101.
    cms->setObjectForKey(Value("0"), std::string("zub_weekstartutc"));
    EXPECT_EQ(processor->zubVariablesWithTimer(90000), 1);
    EXPECT_EQ(cms->objectForKey(std::string("zub_weekqhr")).value_or(Value()), "101");

    // Without a timer nothing is calculated: the slots keep what the metadata or the globals hold.
    auto untimed = makeProcessor(Value::object(), {{"zub_localday", "7"}, {"zub_wmday", "3"}});
    ASSERT_TRUE(untimed);
    untimed->cmsInfoDict()->setObjectForKey(Value("9"), std::string("zub_wmday"));
    EXPECT_EQ(untimed->zubVariablesWithTimer(90000), 0);
    EXPECT_EQ(untimed->cmsInfoDict()->objectForKey(std::string("zub_localday")).value_or(Value()), "7");
    EXPECT_EQ(untimed->cmsInfoDict()->objectForKey(std::string("zub_wmday")).value_or(Value()), "9");
    // Without a timer no quarter-hour slot is written, so the entry reads empty.
    EXPECT_EQ(untimed->cmsInfoDict()->objectForKey(std::string("zub_dayqhr")).value_or(Value()), "");
}

TEST_F(QvlBaseDataProcessorTest, MetadataIntoTheCmsDictionary) {
    // These tag entries supply fallbacks: adloadtype 7 when the metadata's value is not
    // recognised, and B-default for an empty segb.
    auto processor = makeProcessor({{"zub_adloadtype", "7"}, {"zub_segmentb", "B-default"}});
    ASSERT_TRUE(processor);
    struct Case {
        Value metadata;
        Value expected;   // entries the CMS dictionary holds afterwards (null: absent)
    };
    // Worked rows: "Linear" gives 1, "dynamic" gives 2, and "x" falls back to the tag's 7. "
    // static " is trimmed. A preroll type gives zub_ac "ad". An empty sega becomes NA, and an
    // empty segb takes the tag's default. A banner row gives zub_ac "content".
    const Case cases[] = {
        {{{"adloadtype", "Linear"}, {"type", "content"}}, {{"adloadtype", "1"}, {"zub_vidtype", "content"}, {"zub_ac", "content"}}},
        {{{"adloadtype", "dynamic"}, {"zub_vidtype", "preroll"}, {"type", "preroll"}},
         {{"adloadtype", "2"}, {"zub_vidtype", "preroll"}, {"zub_ac", "ad"}}},
        {{{"adloadtype", "x"}, {"zub_vidtype", " static "}, {"type", "static"}}, {{"adloadtype", "7"}, {"zub_vidtype", "static"}, {"zub_ac", "static"}}},
        {{{"sega", ""}, {"segb", ""}, {"segc", "C"}, {"type", "banner"}, {"zub_vidtype", "banner"}},
         {{"sega", "NA"}, {"segb", "B-default"}, {"segc", "C"}, {"zub_ac", "content"}}},
    };
    for (const auto& c : cases) {
        // Reset between cases so entries from one row cannot satisfy the checks of the next.
        processor->resetMetadataInfo();
        auto metadata = QvlMappingDictionary::create(worker_->reporter_, c.metadata);
        ASSERT_TRUE(metadata);
        processor->configureActiveContentAndVidType(*metadata);
        processor->configureCMSInfoDictionary(*metadata);
        for (auto it = c.expected.begin(); it != c.expected.end(); ++it) {
            // A missing entry reads as "<absent>", so every expected key must really be present
            // with that value.
            EXPECT_EQ(processor->cmsInfoDict()->objectForKey(it.key()).value_or(Value("<absent>")), it.value())
                << c.metadata.dump() << " " << it.key();
        }
    }
    // An empty video type makes content of the metadata.
    auto metadata = QvlMappingDictionary::create(worker_->reporter_, Value{{"type", "midroll"}});
    processor->configureActiveContentAndVidType(*metadata);
    // The metadata dictionary itself is rewritten: midroll with no video type becomes content, and
    // both video type and zub_ac are set to content.
    EXPECT_EQ(metadata->getDictionary(), (Value{{"type", "content"}, {"zub_vidtype", "content"}, {"zub_ac", "content"}}));
}

TEST_F(QvlBaseDataProcessorTest, MetadataFilterEnablesOrDisables) {
    auto processor = makeProcessor();
    ASSERT_TRUE(processor);
    // Without rules nothing changes: the processor stays disabled.
    processor->applyOnMetadataDetectedFilterLogic();
    // A processor starts disabled (see DisabledAtCreation), and with no rules the filter leaves it
    // that way.
    EXPECT_TRUE(processor->disableFlag());

    // One rule for product tqz: if type is one of "content,radio", set zub_disabled to false,
    // otherwise set it to true.
    const Value rules = Value::array({Value{{"tagvar", {{"name", "zub_product"}, {"value", "tqz"}}},
                                            {"cond", Value::array({"type"})},
                                            {"is", {{"type", "+"}, {"value", "content,radio"}}},
                                            {"then", {{"zub_disabled", "false"}}},
                                            {"else", {{"zub_disabled", "true"}}}}});
    worker_->globals_->setObjectForKey(rules, std::string("onloadmetadata"));

    processor->cmsInfoDict()->setObjectForKey(Value("content"), std::string("type"));
    processor->applyOnMetadataDetectedFilterLogic();
    EXPECT_FALSE(processor->disableFlag());
    EXPECT_TRUE(worker_->logger_->contains("PID : (0, tqz, interval) Enabled on metadata detected", 5));
    // The CMS dictionary keeps the tag settings and the metadata.
    EXPECT_EQ(processor->cmsInfoDict()->objectForKey(std::string("type")).value_or(Value()), "content");
    EXPECT_EQ(processor->cmsInfoDict()->objectForKey(std::string("zub_cadence")).value_or(Value()), "interval");

    processor->cmsInfoDict()->setObjectForKey(Value("ad"), std::string("type"));
    processor->applyOnMetadataDetectedFilterLogic();
    EXPECT_TRUE(processor->disableFlag());
    EXPECT_TRUE(worker_->logger_->contains("PID : (0, tqz, interval) Disabled on metadata detected", 5));

    // chkDisable is true only for the boolean true here; "no" and no value give false.
    EXPECT_FALSE(processor->chkDisable(Value("no")));
    EXPECT_FALSE(processor->chkDisable(std::nullopt));
    EXPECT_TRUE(processor->chkDisable(Value(true)));
}

TEST_F(QvlBaseDataProcessorTest, MetadataChecks) {
    auto processor = makeProcessor();
    ASSERT_TRUE(processor);
    // With no required parameters, even empty metadata passes.
    EXPECT_TRUE(processor->validateInputMetadata(Value::object(), 0));
    processor->setRequiredMetadataParams({"type", "assetid", "program"});
    // Empty metadata is refused once any parameter is required.
    EXPECT_FALSE(processor->validateInputMetadata(Value::object(), 0));
    EXPECT_TRUE(worker_->logger_->contains("Metadata is empty, but mandatory parameters exist. Metadata call is ignored", 2));
    // Type banner passed with code 6 is refused and logged at level 5.
    EXPECT_FALSE(processor->validateInputMetadata(Value{{"type", "banner"}}, 6));
    EXPECT_TRUE(worker_->logger_->contains("Parameter type has incorrect value. Metadata of passed type is ignored.", 5));
    // Empty or missing required values only warn, and the metadata is still accepted; type, which
    // is present, gets no warning.
    EXPECT_TRUE(processor->validateInputMetadata(Value{{"type", "content"}, {"assetid", ""}}, 0));
    const std::string prefix =
        "PID : (0, tqz, interval): Invalid value provided in input data. SDK will continue measurement, but input should "
        "not be empty or null: ";
    EXPECT_TRUE(worker_->logger_->contains(prefix + "assetid", 2));
    EXPECT_TRUE(worker_->logger_->contains(prefix + "program", 2));
    EXPECT_FALSE(worker_->logger_->contains(prefix + "type", 2));

    // Only segment prefixes "D" and "S" mark a duration ping; other prefixes, or none, do not.
    EXPECT_TRUE(QvlBaseDataProcessor::isDurationPingFromDictionary(Value{{"zub_segmentprefix", "D"}}));
    EXPECT_TRUE(QvlBaseDataProcessor::isDurationPingFromDictionary(Value{{"zub_segmentprefix", "S"}}));
    EXPECT_FALSE(QvlBaseDataProcessor::isDurationPingFromDictionary(Value{{"zub_segmentprefix", "X"}}));
    EXPECT_FALSE(QvlBaseDataProcessor::isDurationPingFromDictionary(Value::object()));
}

TEST_F(QvlBaseDataProcessorTest, DurationLines) {
    auto content = makeProcessor();
    ASSERT_TRUE(content);
    // With zub_ac set to content the line reads "Video content"; the kjmvideo streamduration
    // processor below logs "Ad content".
    content->cmsInfoDict()->setObjectForKey(Value("content"), std::string("zub_ac"));
    content->logPingWithDuration(42);
    EXPECT_TRUE(worker_->logger_->contains("Video content has been viewed for 42 seconds (tqz, interval)", 2));
    auto ad = makeProcessor({}, {}, kKjmVideo, kStreamDuration);
    ASSERT_TRUE(ad);
    ad->logPingWithDuration(7);
    EXPECT_TRUE(worker_->logger_->contains("Ad content has been viewed for 7 seconds (kjmvideo, streamduration)", 2));
    ad->logPingWithDuration(0);
    // A zero duration writes no line.
    EXPECT_FALSE(worker_->logger_->contains("Ad content has been viewed for 0 seconds (kjmvideo, streamduration)", 2));
}

TEST_F(QvlBaseDataProcessorTest, SessionStartFromTheViewPattern) {
    auto id3 = makeProcessor({}, {}, kID3, kEpisode);
    ASSERT_TRUE(id3);
    QvlViewPattern pattern(300, 60, 30, 0, 1, false, 2, 90, 0, 0, 0, {}, {});
    id3->setSessionIdPending("pending");
    // For the ID3 episode processor the pending id is not promoted and no new session is reported
    // to the worker.
    id3->didSessionStartedForViewPattern(pattern);
    EXPECT_EQ(id3->sessionId(), "");
    EXPECT_TRUE(worker_->newSessionPids().empty());

    auto tqz = makeProcessor();
    ASSERT_TRUE(tqz);
    tqz->setSessionIdPending("pending");
    tqz->didSessionStartedForViewPattern(pattern);
    // The tqz processor promotes its pending id and reports pid 0 to the worker, once.
    EXPECT_EQ(tqz->sessionId(), "pending");
    EXPECT_EQ(worker_->newSessionPids(), (std::vector<int32_t>{0}));
    EXPECT_TRUE(worker_->logger_->contains("New session (pending), PID=1 (non KXBM)", 5));
}

/// Returns a fixed series and counts what it is asked.
class SeriesTracker : public QvlViewabilityTracker {
public:
    // Records only the playhead of each tick.
    void updateTickWithType(const std::string& type, int64_t playhead, float, const Value&) override {
        ticks.push_back(playhead);
    }
    // Counts each request and always returns the same series the test stored.
    Value timeSeriesForType(const std::string& type) override {
        ++seriesRequests;
        return series;
    }
    // Counts resets; storing a viewable ping causes one.
    void resetMeasurementsForType(const std::string&) override { ++resets; }
    std::optional<std::string> viVersion() override { return std::nullopt; }
    std::optional<std::string> omidVersion() override { return std::nullopt; }
    void cleanup() override {}

    // Null until the test assigns a series.
    Value series = nullptr;
    std::vector<int64_t> ticks;
    int seriesRequests = 0;
    int resets = 0;
};

class ViewableProcessor : public QvlBaseDataProcessor {
public:
    static std::shared_ptr<ViewableProcessor> create(const std::shared_ptr<QvlWorkerContext>& worker, int64_t pid) {
        return finishCreation(std::shared_ptr<ViewableProcessor>(new ViewableProcessor()), worker, pid);
    }
    // The overridden hook gives this processor the viewability type "video".
    std::optional<std::string> viewabilityType() const override { return std::string("video"); }
};

TEST_F(QvlBaseDataProcessorTest, ViewabilityFiguresOnThePing) {
    auto tracker = std::make_shared<SeriesTracker>();
    tracker->series = Value{{"videoSeries", {1, 0}}, {"viewportSeries", {{"w", 320}}}};
    worker_->tracker = tracker;
    auto device = PlatformSettings::shared().deviceFacts();
    // This screen size reappears as 390x844 in the ping's zub_scrnsize.
    device.screenWidth = 390;
    device.screenHeight = 844;
    PlatformSettings::shared().setDeviceFacts(device);
    ASSERT_TRUE(load(Value::array({tagEntry(kTqz, kInterval)})));
    auto processor = ViewableProcessor::create(worker_, 0);
    ASSERT_TRUE(processor);

    // Until the viewability scripts are loaded there is no series.
    EXPECT_TRUE(processor->timeSeries().is_null());
    EXPECT_EQ(processor->viewabilityDictionary(), Value::object());

    worker_->config_->setViewabilityStatus(QvlConfigManager::ViewabilityLoadFinished);
    // Ten playheads after the load: each reaches the tracker, the series is cached, and the
    // refresh counter is back at 0, in line with the refresh count of 10 in the table.
    for (int64_t position = 1; position <= 10; ++position) processor->processAddedPlayheadWithValue(position, 1700000000);
    EXPECT_EQ(tracker->ticks.size(), 10u);
    EXPECT_EQ(processor->vaTimeSeriesCacheRefreshIntervalCounter(), 0);
    EXPECT_EQ(processor->vaTimeSeriesCache(), tracker->series);
    EXPECT_FALSE(processor->shouldRequestTimeSeriesAgain());

    Value ping = pingFor(*processor);
    ping["zub_url"] = "https://collect.example.test/p?vs=|![zub_vsdata]!|&au=|![zub_audata]!|&win=|![zub_winsize]!|&scr=|!zub_scrnsize!|";
    EXPECT_TRUE(processor->createPingForDictionary(ping, 1700000000));
    const auto rows = worker_->uploadRows();
    ASSERT_EQ(rows.size(), 1u);
    // The video and viewport series are written as URL-encoded JSON; the audio entry has no data
    // and stays empty.
    EXPECT_EQ(rows[0]["msg"], "https://collect.example.test/p?vs=%5B1%2C0%5D&au=&win=%7B%22w%22%3A320%7D&scr=390x844");
    // Storing the ping resets the tracker once, empties the cache, and marks the series to be
    // requested again.
    EXPECT_EQ(tracker->resets, 1);
    EXPECT_TRUE(processor->shouldRequestTimeSeriesAgain());
    EXPECT_EQ(processor->vaTimeSeriesCache(), Value::object());
}

} // namespace
