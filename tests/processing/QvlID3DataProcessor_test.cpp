// The ID3 processor over a fake engine assembled from real parts: a real ping store, real
// global variables and configuration manager, a local TSV service, and a manual clock for the
// wall time the view pattern measures viewing with. Tags have the real layout: 249 UTF-16
// units, seven "/"-separated fields.
#include "processing/QvlID3DataProcessor.h"

#include "engine/QvlApiWorker.h"
#include "foundation/QvlMappingDictionary.h"
#include "foundation/QvlUtil.h"
#include "platform/NotificationCenter.h"
#include "upload/QvlDataProcessRequestManager.h"

#include "LocalHttpServer.h"
#include "ProcessingTestSupport.h"

#include <algorithm>
#include <map>

using namespace quorvel;
using namespace quorvel::testing;
using namespace quorvel::testing::processing;

namespace {

// Start of the manual wall clock; entry() and the record timestamps are these seconds plus
// whatever the test has advanced.
constexpr double kStart = 1700000000.0;

// PC and FD CIDs for id3TagText; a tag with a new PC CID but the same FD CID keeps its session,
// while a new FD CID starts one.
const std::string kPcA = id3Cid('A');
const std::string kPcB = id3Cid('B');
const std::string kFdF = id3Cid('F');
const std::string kFdG = id3Cid('G');
// The CID the CMS dictionary holds before any tag has been seen.
const std::string kNull = kQvlNullCID;

class QvlID3DataProcessorTest : public LookupProcessingTest {
protected:
    void SetUp() override {
        LookupProcessingTest::SetUp();
        // A fatal failure in the base setup leaves no usable worker, so the globals below are not
        // touched.
        if (HasFatalFailure()) return;
        // The global CMS map comes from the worker's global name map passed through
        // clearItemLowercaseDictValues, as the processors expect to find it.
        worker_->globals_->setGlobalCmsMap(QvlUtil::clearItemLowercaseDictValues(QvlApiWorker::globalNameMap(), true));
        worker_->globals_->setObjectForKey(Value("Mozilla/5.0 Test"), std::string("zub_useragent"));
    }
    void TearDown() override {
        // The processors are released before the base class tears down the fake engine they were
        // made with.
        processors_.clear();
        LookupProcessingTest::TearDown();
    }

    /// Loads a document with the tags, event rules and globals and makes the processors.
    std::shared_ptr<QvlID3DataProcessor> make(const Value& tags, const Value& rules = Value::object(),
                                              const Value& globals = Value::object()) {
        // The event rules travel inside the globals under zub_eventfilter, so a caller's globals
        // and rules end up in one document.
        Value all = globals;
        all["zub_eventfilter"] = rules;
        if (!worker_->loadConfiguration(configurationDocument(tags, all))) return nullptr;
        worker_->config_->setConfigReady(true);
        processors_.clear();
        // One processor per tag entry, its pid being the entry's index; processors_[i] is the
        // processor of tags[i].
        for (size_t pid = 0; pid < tags.size(); ++pid) processors_.push_back(QvlID3DataProcessor::create(worker_, pid));
        // An empty tag array yields no processor and so null, the same result as a failed load.
        return processors_.empty() ? nullptr : processors_.front();
    }

    // sync runs the block on the processor's queue and returns after it, so blocks may capture
    // locals by reference.
    static void onQueue(const std::shared_ptr<QvlID3DataProcessor>& p, const std::function<void()>& block) {
        p->dataProcessQueue()->sync(block);
    }
    double now() { return clock_.clock().nowSeconds(); }
    // The arrival time is the manual clock's current second, so a test spaces tags by advancing
    // clock_.
    void tag(const std::shared_ptr<QvlID3DataProcessor>& p, const std::string& id3, const std::string& guid = "guid-1") {
        onQueue(p, [&] { p->processID3WithKxbmGuidAndArrivalTime(id3, guid, now()); });
    }
    void stop(const std::shared_ptr<QvlID3DataProcessor>& p, uint32_t type) {
        onQueue(p, [&] { p->processStopForTypeWithArrivalTime(type, now()); });
    }
    std::string cmsText(const std::shared_ptr<QvlID3DataProcessor>& p, const char* key) {
        std::string out;
        // Reads the CMS dictionary on the processor's queue; a missing key is described as
        // "absent", which no real value in these tests equals.
        onQueue(p, [&] { out = text::describe(p->cmsInfoDict()->objectForKey(std::string(key)).value_or(Value("absent"))); });
        return out;
    }
    /// The stored ID3 records (message type 3), their parameters parsed.
    std::vector<Value> records() {
        std::vector<Value> out;
        for (const auto& row : worker_->uploadRows()) {
            // Only rows whose type is "3" are ID3 records; their msg is JSON and is parsed back to
            // compare single fields.
            if (row["type"] == "3") out.push_back(text::parseJson(row["msg"].get<std::string>()));
        }
        return out;
    }
    std::vector<std::map<std::string, std::string>> pings() {
        std::vector<std::map<std::string, std::string>> out;
        for (const auto& row : worker_->uploadRows()) {
            // Rows of type "0" are pings; their msg is a URL whose query is split into a map.
            if (row["type"] == "0") out.push_back(queryOf(row["msg"].get<std::string>()));
        }
        return out;
    }
    // One list entry as the processor writes it: the arrival time cut to whole seconds, a comma,
    // then the tag text; entries are joined by "%7C".
    static std::string entry(double at, const std::string& id3) { return std::to_string(static_cast<long long>(at)) + "," + id3; }

    ManualClockScope clock_{kStart};
    // Local service answering the TSV lookups; a test sets the response for a path before making
    // the processors.
    LocalHttpServer tsv_;
    std::vector<std::shared_ptr<QvlID3DataProcessor>> processors_;
};

// --- creation ---------------------------------------------------------------------------------

TEST_F(QvlID3DataProcessorTest, RecordLengthLimitDelimiterAndTimer) {
    struct Case {
        Value tagExtra;
        Value globals;
        int maxTpLength;
        std::string delimiter;
    };
    // A tag limit of -1 gives 1800; with no tag limit the global 2400 is used; an empty global
    // delimiter falls back to "%7C" while ";" is kept.
    const std::vector<Case> cases = {
        {{{"zub_maxlength", "-1"}}, Value::object(), 1800, "%7C"},
        {Value::object(), {{"zub_maxlength", "2400"}, {"zub_id3delimiter", ";"}}, 2400, ";"},
        {{{"zub_maxlength", "900"}}, {{"zub_id3delimiter", ""}}, 900, "%7C"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(text::dumpJson(c.tagExtra) + text::dumpJson(c.globals));
        auto p = make(Value::array({tagEntry(kID3, kInterval, c.tagExtra)}), Value::object(), c.globals);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->maxTpLength(), c.maxTpLength);
        EXPECT_EQ(p->id3Delimiter(), c.delimiter);
    }
    // Four processors from one document show the timer chosen by product: none for ID3,
    // zub_fdoffset for TQZID3 and LXBM, and an explicit zub_timer that overrides it.
    auto p = make(Value::array({tagEntry(kID3, kInterval), tagEntry(kTqzID3, kInterval), tagEntry(kLxbm, kInterval),
                                tagEntry(kLxbm, kInterval, {{"zub_timer", "zub_pcoffset"}})}));
    ASSERT_TRUE(p);
    EXPECT_EQ(processors_[0]->zubTimer(), "");
    EXPECT_EQ(processors_[1]->zubTimer(), "zub_fdoffset");
    EXPECT_EQ(processors_[2]->zubTimer(), "zub_fdoffset");
    EXPECT_EQ(processors_[3]->zubTimer(), "zub_pcoffset");
    // Before any tag both CIDs in the CMS dictionary are the null CID, and only the LXBM
    // processors report a viewability type, chosen by their timer.
    EXPECT_EQ(p->requiredMetadataParams(), std::vector<std::string>{"admodel"});
    EXPECT_EQ(cmsText(p, "zub_fdcid"), kNull);
    EXPECT_EQ(cmsText(p, "zub_pccid"), kNull);
    EXPECT_EQ(processors_[2]->viewabilityType(), std::optional<std::string>("kxbmFd"));
    EXPECT_EQ(processors_[3]->viewabilityType(), std::optional<std::string>("kxbmPc"));
    EXPECT_FALSE(p->viewabilityType());
}

// --- raw ID3 records ----------------------------------------------------------------------------

TEST_F(QvlID3DataProcessorTest, RawTagsAreWrittenWhenTheNextWouldMakeTheUrlTooLong) {
    // 1000 + 50 leaves 750 characters: two entries of 260 and the delimiter fit, three do not.
    // (The configuration adds the opt-out parameter to every template.)
    const std::string longTemplate = "https://collect.example.test/id3?x=" + std::string(1000 - 35 - 25, 'x');
    // The template is 35 + 940 = 975 characters; the 25 the configuration adds make the 1000
    // asserted below, and zub_clocksrc GPS reaches the record's data and clocksrc fields.
    auto p = make(Value::array({tagEntry(kID3, kInterval, {{"zub_url", longTemplate}, {"zub_maxlength", "-1"}})}), Value::object(),
                  {{"zub_clocksrc", "GPS"}});
    ASSERT_TRUE(p);
    ASSERT_EQ(p->url().size(), 1000u);
    const std::string id3 = id3TagText(kPcA, kFdF);
    std::vector<double> times;
    // Three identical tags 10 s apart; the third would push the URL past its limit, so the first
    // two are written as one record and the third stays open.
    for (int i = 0; i < 3; ++i) {
        times.push_back(now());
        tag(p, id3);
        clock_.clock().advance(10);
    }
    EXPECT_FALSE(p->disableFlag());
    auto written = records();
    ASSERT_EQ(written.size(), 1u);
    const Value& record = written[0];
    // The data begins with the sequence number and the clock source, then the two entries joined
    // by the encoded delimiter.
    EXPECT_EQ(record["zub_id3data"], "0:GPS:99:" + entry(times[0], id3) + "%7C" + entry(times[1], id3));
    EXPECT_EQ(record["zub_id3seq"], "0");
    EXPECT_EQ(record["zub_id3clocksrc"], "GPS");
    EXPECT_EQ(record["zub_id3firstts"], std::to_string(static_cast<long long>(times[0])));
    EXPECT_EQ(record["zub_pccid"], kPcA);
    EXPECT_EQ(record["zub_fdcid"], kFdF);
    EXPECT_EQ(record["zub_sessionid"], "guid-1");
    EXPECT_EQ(record["zub_deviceid"], kDeviceId);
    EXPECT_EQ(record["zub_limitad"], "0");
    const auto rows = worker_->uploadRows();
    ASSERT_EQ(rows.size(), 1u);
    // The row's timestamp is the arrival second of the first tag in the record, the same value as
    // zub_id3firstts.
    EXPECT_EQ(rows[0]["timestamp"], std::to_string(static_cast<long long>(times[0])));
    EXPECT_EQ(rows[0]["requesttype"], "POST");
    EXPECT_EQ(rows[0]["useragent"], kDeviceId);
    // After the write only the third tag's entry remains open and the next record will carry
    // sequence 1.
    EXPECT_EQ(p->id3TagsString(), entry(times[2], id3));
    EXPECT_EQ(p->id3sequence(), 1);
    EXPECT_TRUE(worker_->logger_->contains("Ping created for id3-interval (null)", 2));
}

TEST_F(QvlID3DataProcessorTest, OnlyANewPlayOrAHostStopWritesTheOpenList) {
    auto p = make(Value::array({tagEntry(kID3, kInterval)}));
    ASSERT_TRUE(p);
    tag(p, id3TagText(kPcA, kFdF));
    // Stop types 1 and 2 leave the open list alone; type 3 writes it, and so does type 0 below.
    for (uint32_t type : {1u, 2u}) {
        stop(p, type);
        EXPECT_TRUE(records().empty()) << type;
    }
    stop(p, 3);
    ASSERT_EQ(records().size(), 1u);
    tag(p, id3TagText(kPcA, kFdF));
    stop(p, 0);
    ASSERT_EQ(records().size(), 2u);
    // The second record carries sequence 1: the counter advances per record within one session.
    EXPECT_EQ(records()[1]["zub_id3seq"], "1");
    // End writes the list and forgets the last tag.
    tag(p, id3TagText(kPcA, kFdF));
    EXPECT_TRUE(p->lastId3Tag());
    // End both writes the open list and clears lastId3Tag, so the next tag is treated as if none
    // came before.
    onQueue(p, [&] { p->processEndWithArrivalTimeInternalCall(now(), false); });
    EXPECT_EQ(records().size(), 3u);
    EXPECT_FALSE(p->lastId3Tag());
}

TEST_F(QvlID3DataProcessorTest, SessionsFollowTheTagsCids) {
    auto p = make(Value::array({tagEntry(kID3, kInterval)}));
    ASSERT_TRUE(p);
    tag(p, id3TagText(kPcA, kFdF), "g1");
    // Same CIDs with a new guid: no new session, and the session id stays the first guid.
    tag(p, id3TagText(kPcA, kFdF), "g2");
    EXPECT_EQ(worker_->newSessionPids(), std::vector<int32_t>{0});
    EXPECT_EQ(p->sessionId(), "g1");
    EXPECT_TRUE(worker_->logger_->contains("New session (g1), PID=0 (KXBM)", 5));
    // A new PC CID with the same FD CID keeps the session; the CMS dictionary follows it.
    tag(p, id3TagText(kPcB, kFdF), "g3");
    // Still one entry: the PC CID change updated the CMS dictionary without opening a session or
    // writing the open list.
    EXPECT_EQ(worker_->newSessionPids().size(), 1u);
    EXPECT_EQ(cmsText(p, "zub_pccid"), kPcB);
    EXPECT_TRUE(records().empty());
    // A new FD CID starts a session: the open list is written and the sequence restarts.
    tag(p, id3TagText(kPcB, kFdG), "g4");
    EXPECT_EQ(worker_->newSessionPids().size(), 2u);
    EXPECT_EQ(p->sessionId(), "g4");
    // The sequence restarts at 0 for the new session's records.
    EXPECT_EQ(p->id3sequence(), 0);
    auto written = records();
    ASSERT_EQ(written.size(), 1u);
    // The record holds the tags of the old session and carries their CIDs, not the CMS
    // dictionary's (which had moved on to PC B).
    EXPECT_EQ(written[0]["zub_pccid"], kPcA);
    EXPECT_EQ(written[0]["zub_fdcid"], kFdF);
    EXPECT_EQ(written[0]["zub_sessionid"], "g1");
    // Stop type 3 writes the list of the new session with its own CIDs and sequence 0.
    stop(p, 3);
    written = records();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[1]["zub_pccid"], kPcB);
    EXPECT_EQ(written[1]["zub_fdcid"], kFdG);
    EXPECT_EQ(written[1]["zub_id3seq"], "0");
}

TEST_F(QvlID3DataProcessorTest, InvalidTagsAreReportedExceptByTheId3Product) {
    auto p = make(Value::array({tagEntry(kID3, kInterval), tagEntry(kLxbm, kInterval)}));
    ASSERT_TRUE(p);
    // The first 200 characters of a 249-unit tag make it invalid.
    const std::string shortTag = id3TagText(kPcA, kFdF).substr(0, 200);
    tag(processors_[0], shortTag);
    // The ID3 processor (pid 0) drops the short tag without a report; the LXBM processor (pid 1)
    // files exactly one report of level 3.
    EXPECT_TRUE(worker_->reporter_->reports().empty());
    tag(processors_[1], shortTag);
    ASSERT_EQ(worker_->reporter_->reports().size(), 1u);
    EXPECT_TRUE(worker_->reporter_->has(3, "ID3 processing stopped for this processor. Invalid ID3 tag"));
    // A tag with an empty guid is refused with a log line; lastId3Tag stays unset, so neither the
    // short tag nor this one was kept.
    onQueue(p, [&] { p->processID3WithKxbmGuidAndArrivalTime(id3TagText(kPcA, kFdF), "", now()); });
    EXPECT_TRUE(worker_->logger_->contains("KXBM guid cannot be nil or empty", 5));
    EXPECT_FALSE(p->lastId3Tag());
}

TEST_F(QvlID3DataProcessorTest, TagTextReachesTheRecordOnlyAsJson) {
    auto p = make(Value::array({tagEntry(kID3, kInterval)}));
    ASSERT_TRUE(p);
    // Quotes, backslashes and invalid UTF-8 in the watermark.
    std::string id3 = id3TagText(kPcA, kFdF);
    // Four characters at offset 100 become a quote, a closing brace, a backslash and the byte
    // 0xff, none of them valid in raw JSON text.
    id3.replace(100, 4, "\"}\\\xff");
    tag(p, id3);
    stop(p, 3);
    const auto rows = worker_->uploadRows();
    ASSERT_EQ(rows.size(), 1u);
    const Value record = text::parseJson(rows[0]["msg"].get<std::string>());
    // The stored message still parses, so the tag text was escaped into the JSON rather than
    // pasted in.
    ASSERT_FALSE(record.is_discarded());
    EXPECT_EQ(record["zub_fdcid"], kFdF);
    // After parsing, the quote, brace and backslash appear in the data unchanged.
    EXPECT_NE(record["zub_id3data"].get<std::string>().find("\"}\\"), std::string::npos);
}

// --- TSV lookups ----------------------------------------------------------------------------------

class TSVLookupTest : public QvlID3DataProcessorTest {
protected:
    // Each of the count tags is an ID3 tag with zub_tsvflag "1"; the service URL's placeholder
    // takes the raw tag text.
    std::shared_ptr<QvlID3DataProcessor> makeWithService(size_t count = 1, const std::string& path = "/tsv?raw=|![zub_id3raw]!|",
                                                         int cadence = kInterval) {
        Value tags = Value::array();
        for (size_t i = 0; i < count; ++i) tags.push_back(tagEntry(kID3, cadence, {{"zub_tsvflag", "1"}}));
        // A service filter rule for product id3 conditioned on zub_tsvflag; once an answer merges
        // flag "7" the tests see zub_tsvok set to "yes".
        const Value filter = {{"tsv", {{{"tagvar", {{"name", "zub_product"}, {"value", "id3"}}},
                                        {"cond", {"zub_tsvflag"}},
                                        {"is", {{"type", "+"}, {"value", "7"}}},
                                        {"then", {{"zub_tsvok", "yes"}}}}}}};
        return make(tags, Value::object(), {{"zub_tsvurl", tsv_.url(path)}, {"zub_servicefilter", filter}});
    }
};

TEST_F(TSVLookupTest, AnswerIsStoredMergedAndLabelsTheRecords) {
    tsv_.setResponse("/tsv", ServerResponse::ok(R"({"zub_tsvflag": "7", "zub_rtvod": "R1"})", "application/json"));
    auto p = makeWithService();
    ASSERT_TRUE(p);
    const std::string id3 = id3TagText(kPcA, kFdF);
    tag(p, id3);
    ASSERT_EQ(tsv_.requestCount(), 1u);
    // The request's query must start with the raw tag text followed by sendTime; rfind from 0
    // checks only the prefix.
    EXPECT_EQ(tsv_.requests()[0].query.rfind("raw=" + id3 + "&sendTime=", 0), 0u) << tsv_.requests()[0].query;
    EXPECT_EQ(cmsText(p, "zub_tsvflag"), "7");
    EXPECT_EQ(cmsText(p, "zub_tsvok"), "yes");
    // The request manager keeps the answer keyed by the tag it was asked for, together with the
    // answer's zub_rtvod value.
    EXPECT_EQ(worker_->requestManager_->tsvDictId3(), std::optional<std::string>(id3));
    EXPECT_EQ(worker_->requestManager_->rtvod(), std::optional<std::string>("R1"));
    EXPECT_TRUE(worker_->logger_->containsPrefix("<QvlTSVRequest: "));
    EXPECT_TRUE(worker_->logger_->contains("Pid(0): FD CID: " + kFdF + "; Offset: 2000 . Wait for Timer TSV ", 5));
    stop(p, 3);
    ASSERT_EQ(records().size(), 1u);
    // With no clock source configured that field is empty, and the next field carries the TSV flag
    // "7" merged from the answer.
    EXPECT_EQ(records()[0]["zub_id3data"], "0::7:" + entry(now(), id3));
    EXPECT_EQ(records()[0]["zub_tsvok"], "yes");
}

TEST_F(TSVLookupTest, AKnownAnswerIsReusedWithoutAsking) {
    tsv_.setResponse("/tsv", ServerResponse::ok(R"({"zub_tsvflag": "7"})", "application/json"));
    // Daypart sessions keep the lookup results across sessions (others reset them at each one).
    auto first = makeWithService(2, "/tsv?raw=|![zub_id3raw]!|", kDaypart);
    ASSERT_TRUE(first);
    // The first processor asks the service; the second, given the same tag, reuses the stored
    // answer, so only one request is made and its CMS still gets the rule's result.
    tag(first, id3TagText(kPcA, kFdF));
    tag(processors_[1], id3TagText(kPcA, kFdF));
    EXPECT_EQ(tsv_.requestCount(), 1u);
    EXPECT_EQ(cmsText(processors_[1], "zub_tsvflag"), "7");
    EXPECT_EQ(cmsText(processors_[1], "zub_tsvok"), "yes");
}

TEST_F(TSVLookupTest, AnIncompleteTemplateForgetsTheStoredAnswer) {
    // The placeholder in this path is never filled, so the URL cannot be completed.
    auto p = makeWithService(1, "/tsv?raw=|!zub_notthere!|");
    ASSERT_TRUE(p);
    // An answer stored for another tag beforehand must be forgotten, not reused, when no request
    // can be sent.
    worker_->requestManager_->setTsvDictWithId3(Value{{"zub_tsvflag", "5"}}, std::string("old"));
    tag(p, id3TagText(kPcA, kFdF));
    EXPECT_EQ(tsv_.requestCount(), 0u);
    EXPECT_FALSE(worker_->requestManager_->tsvDict());
    // The TSV flag that held before the lookup labels the list written by the next new session.
    EXPECT_EQ(cmsText(p, "zub_tsvflag"), "1");
}

// --- segment pings --------------------------------------------------------------------------------

class LxbmTest : public QvlID3DataProcessorTest {
protected:
    // Default LXBM tag settings; keys in extra overwrite them one by one. The URL carries the
    // segment, duration, FD CID and ID3 data of each ping.
    static Value lxbmTag(const Value& extra = Value::object()) {
        Value tag = {{"zub_segmentlength", "2"}, {"zub_segmentvalue", "10"}, {"zub_creditvalue", "5"},
                     {"zub_creditflag", "1"},    {"zub_segmentprefix", "D"},  {"zub_id3intrvlgp", "15"},
                     {"zub_url", "https://collect.example.test/lx?seg=|!zub_currseg!|&du=|![zub_duration]!|&fd=|![zub_fdcid]!|"
                                 "&id3=|![zub_id3data]!|"}};
        for (auto it = extra.begin(); it != extra.end(); ++it) tag[it.key()] = it.value();
        return tagEntry(kLxbm, kInterval, tag);
    }
    /// The ID3 data of every ping that carried some, its sequence prefix removed.
    std::vector<std::string> collectedData() {
        std::vector<std::string> out;
        for (const auto& ping : pings()) {
            // The id3 parameter is percent-decoded and everything through the ":99:" marker is
            // cut, leaving just the joined entries; pings without that marker are skipped.
            const std::string data = percentDecoded(ping.at("id3"));
            const size_t start = data.find(":99:");
            if (start != std::string::npos) out.push_back(data.substr(start + 4));
        }
        return out;
    }
    static size_t occurrences(const std::vector<std::string>& texts, const std::string& part) {
        size_t count = 0;
        for (const auto& text : texts) {
            // Searching from at + 1 also counts overlapping matches.
            for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
        }
        return count;
    }
    /// Tags every 5 s whose FD offset moves with the wall clock, from `from` to `to` seconds.
    void stream(const std::shared_ptr<QvlID3DataProcessor>& p, int64_t from, int64_t to, const std::string& fd = kFdF) {
        // The clock advances 5 s after each tag, so the FD offset written into each tag follows
        // the wall time; 0 to 45 gives ten tags.
        for (int64_t offset = from; offset <= to; offset += 5) {
            tag(p, id3TagText(kPcA, fd, 1000, offset));
            clock_.clock().advance(5);
        }
    }
};

TEST_F(LxbmTest, PingsCarryTheTagsCollectedSinceTheLastPing) {
    auto p = make(Value::array({lxbmTag()}), {{"onsendid3", {enableRule("lxbm")}}});
    ASSERT_TRUE(p);
    onQueue(p, [&] { p->processStartWithArrivalTime(Value{{"channelname", "ch1"}}, now()); });
    stream(p, 0, 45);
    const auto sent = pings();
    ASSERT_FALSE(sent.empty());
    // Every tag went into exactly one ping's ID3 data, in order, with the sequence counting pings.
    std::string all;
    int sequence = 0;
    for (const auto& ping : sent) {
        SCOPED_TRACE(ping.at("id3"));
        EXPECT_EQ(ping.at("fd"), kFdF);
        const std::string data = percentDecoded(ping.at("id3"));
        if (data.empty()) continue;
        const std::string prefix = std::to_string(sequence++) + "::99:";
        ASSERT_EQ(data.substr(0, prefix.size()), prefix);
        all += (all.empty() ? "" : "%7C") + data.substr(prefix.size());
    }
    EXPECT_GT(sequence, 0);
    // Each entry holds one comma, so the ten streamed tags minus those still open must equal the
    // entries the pings carried.
    EXPECT_EQ(std::count(all.begin(), all.end(), ','), 10 - static_cast<long>(std::count(p->id3TagsString().begin(), p->id3TagsString().end(), ',')));
    EXPECT_EQ(cmsText(p, "zub_channelname"), "ch1");
}

TEST_F(LxbmTest, APingWithoutCollectedTagsCarriesEmptyId3Data) {
    auto p = make(Value::array({lxbmTag()}), {{"onsendid3", {enableRule("lxbm")}}});
    ASSERT_TRUE(p);
    stream(p, 0, 20);
    // Clearing the open list first makes the ping sent at the end carry an empty id3 parameter.
    onQueue(p, [&] { p->setId3TagsString(std::string()); });
    onQueue(p, [&] { p->processEndWithArrivalTimeInternalCall(now(), false); });
    const auto sent = pings();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().at("id3"), "");
}

TEST_F(LxbmTest, TagsBeyondTheRawRecordLengthReachTheNextPing) {
    // Four tags a segment pass what a raw record may hold (1000): the pings take them all.
    auto p = make(Value::array({lxbmTag({{"zub_maxlength", "1000"}})}), {{"onsendid3", {enableRule("lxbm")}}});
    ASSERT_TRUE(p);
    std::vector<std::string> sent;
    // Offsets 0 to 300 in steps of 5 give 61 tags, each checked below to appear in exactly one
    // ping.
    for (int64_t offset = 0; offset <= 300; offset += 5) {
        sent.push_back(id3TagText(kPcA, kFdF, 1000, offset));
        tag(p, sent.back());
        clock_.clock().advance(5);
    }
    onQueue(p, [&] { p->processEndWithArrivalTimeInternalCall(now(), false); });
    const auto data = collectedData();
    ASSERT_GT(data.size(), 1u);
    // At least one ping carried more than 1000 characters of data, so the raw record limit does
    // not cut what pings take.
    EXPECT_GT(std::max_element(data.begin(), data.end(), [](auto& a, auto& b) { return a.size() < b.size(); })->size(), 1000u);
    for (const auto& id3 : sent) EXPECT_EQ(occurrences(data, id3), 1u) << id3.substr(id3.size() - 8);
    EXPECT_TRUE(p->id3TagsString().empty());
}

TEST_F(LxbmTest, ATagListNoPingTakesKeepsEveryTagPastTheRawRecordLength) {
    // No ping takes the list: the ping budget is spent from the start.
    auto p = make(Value::array({lxbmTag({{"zub_maxpingcount", "0"}, {"zub_maxlength", "1000"}})}),
                  {{"onsendid3", {enableRule("lxbm")}}});
    ASSERT_TRUE(p);
    std::string expected;
    // expected rebuilds the list the processor should hold, entry by entry, with each tag's
    // arrival second.
    for (int64_t offset = 0; offset <= 300; offset += 5) {
        expected += (expected.empty() ? "" : "%7C") + entry(now(), id3TagText(kPcA, kFdF, 1000, offset));
        tag(p, id3TagText(kPcA, kFdF, 1000, offset));
        clock_.clock().advance(5);
    }
    EXPECT_TRUE(pings().empty());
    EXPECT_EQ(p->id3TagsString(), expected);
    // The kept list makes the URL plus list plus 50 exceed 1000, yet no tag was dropped.
    EXPECT_GT(text::utf16Length(p->url()) + text::utf16Length(p->id3TagsString()) + 50, 1000u);
}

TEST_F(LxbmTest, AListNoPingTakesForHoursGivesUpItsOldestTagsWithOneLineAtEachEndOfTheOutage) {
    auto p = make(Value::array({lxbmTag({{"zub_maxpingcount", "0"}})}), {{"onsendid3", {enableRule("lxbm")}}});
    ASSERT_TRUE(p);
    const double start = now();
    // entryBytes counts one entry plus its three-character "%7C" delimiter.
    const size_t entryBytes = entry(start, id3TagText(kPcA, kFdF, 1000, 0)).size() + 3;
    // n entries take n * entryBytes - 3 bytes, so fitting is the largest n whose list stays within
    // kMaxCollectedTagsBytes.
    const int64_t fitting = static_cast<int64_t>((QvlID3DataProcessor::kMaxCollectedTagsBytes + 3) / entryBytes);
    const auto seconds = [&](int64_t tagIndex) { return std::to_string(static_cast<long long>(start) + 2 * tagIndex); };
    const auto linesStarting = [&](const std::string& prefix) {
        size_t n = 0;
        // Only level-3 lines whose message starts with the prefix are counted.
        for (const auto& [level, message] : worker_->logger_->lines()) n += message.rfind(prefix, 0) == 0 && level == 3;
        return n;
    };
    const std::string dropping = "Pid(0): no ping took the ID3 tags; the oldest are dropped";
    const std::string taken = "Pid(0): a ping took the ID3 tags again; ";
    // Tags every 2 s, counted from the start, from `first` to before `last`.
    int64_t sent = 0;
    // Tag i has FD offset 2i and arrival start + 2i; sent keeps counting across calls, so a later
    // call continues the sequence.
    const auto tagsUntil = [&](int64_t last) {
        onQueue(p, [&] {
            for (; sent < last; ++sent) {
                p->processID3WithKxbmGuidAndArrivalTime(id3TagText(kPcA, kFdF, 1000, 2 * sent), "guid-1", start + 2 * sent);
                clock_.clock().advance(2);
            }
        });
    };
    // Lifting the ping budget for one end lets exactly one ping take the list, then the budget is
    // spent again.
    const auto pingTakesTheList = [&] {
        onQueue(p, [&] { p->setMaxPingCount(-1); });
        onQueue(p, [&] { p->processEndWithArrivalTimeInternalCall(now(), false); });
        onQueue(p, [&] { p->setMaxPingCount(0); });
    };

    // As many tags as fit, then five more.
    tagsUntil(fitting + 5);
    EXPECT_TRUE(pings().empty());
    const std::string& list = p->id3TagsString();
    EXPECT_LE(list.size(), QvlID3DataProcessor::kMaxCollectedTagsBytes);
    // The five oldest tags gave way; the rest are whole and in order.
    EXPECT_EQ(list.substr(0, entryBytes - 3), entry(start + 10, id3TagText(kPcA, kFdF, 1000, 10)));
    EXPECT_EQ(list.substr(list.size() - entryBytes + 3), entry(start + 2 * (fitting + 4), id3TagText(kPcA, kFdF, 1000, 2 * (fitting + 4))));
    // The list holds exactly fitting whole entries, the delimiter counted only between them.
    EXPECT_EQ(static_cast<int64_t>(list.size()), fitting * static_cast<int64_t>(entryBytes) - 3);
    // One line at the first drop, none at the four after it.
    EXPECT_EQ(worker_->logger_->count(dropping + " (the first of arrival " + seconds(0) + " s) to keep " + std::to_string(fitting) +
                                          " tags within 4194304 bytes, until a ping takes them",
                                      3),
              1u);
    EXPECT_EQ(linesStarting(dropping), 1u);
    EXPECT_EQ(linesStarting(taken), 0u);

    // The next ping takes what is left, and the outage's count is logged.
    pingTakesTheList();
    const auto data = collectedData();
    ASSERT_EQ(data.size(), 1u);
    // Tag 4 (offset 8) was among the dropped, tag 5 (offset 10) is the first one carried.
    EXPECT_EQ(occurrences(data, "," + id3TagText(kPcA, kFdF, 1000, 8)), 0u);
    EXPECT_EQ(occurrences(data, "," + id3TagText(kPcA, kFdF, 1000, 10)), 1u);
    // The count line names the first and last dropped arrivals: seconds(0) and seconds(4), that is
    // tags 0 to 4.
    EXPECT_EQ(worker_->logger_->count(taken + "5 oldest were dropped (arrival " + seconds(0) + " s to " + seconds(4) + " s)", 3), 1u);
    EXPECT_EQ(linesStarting(taken), 1u);

    // A later outage is a new one: its first drop and its count are logged again. (A list
    // given whole, just below the bound, stands for the tags of the hours before.)
    const int64_t secondStart = sent;
    onQueue(p, [&] {
        // The single entry of about kMaxCollectedTagsBytes - 89 bytes leaves less room than a
        // 249-unit tag's entry needs, so the next tag drops it.
        p->setId3TagsString(entry(start + 2 * secondStart, std::string(QvlID3DataProcessor::kMaxCollectedTagsBytes - 100, 'z')));
    });
    tagsUntil(secondStart + 2);
    // The new outage logs its first drop again, so the logged-once state ended when the ping took
    // the list.
    EXPECT_EQ(linesStarting(dropping), 2u);
    pingTakesTheList();
    // The only tag dropped is the given entry, whose arrival is seconds(secondStart) at both ends
    // of the range.
    EXPECT_EQ(worker_->logger_->count(taken + "1 oldest were dropped (arrival " + seconds(secondStart) + " s to " +
                                          seconds(secondStart) + " s)",
                                      3),
              1u);
    EXPECT_EQ(linesStarting(dropping), 2u);
    EXPECT_EQ(linesStarting(taken), 2u);
}

TEST_F(LxbmTest, AdMetadataIsRefused) {
    auto p = make(Value::array({lxbmTag()}));
    ASSERT_TRUE(p);
    onQueue(p, [&] { p->processMetadataWithKjmGuidAndArrivalTime(Value{{"type", "preroll"}, {"admodel", "1"}}, "g", now()); });
    // The ad metadata carries admodel but is still skipped, unlike the hbq processor, which passes
    // ads.
    EXPECT_TRUE(worker_->logger_->contains("PID : (0, lxbm, interval) Metadata for ad, skip it.", 5));
}

TEST_F(LxbmTest, FdCidChangedRulesCanStopMeasurement) {
    // A rule for product lxbm that sets zub_disabled once onid3fdcidchanged fires.
    const Value disable = {{"tagvar", {{"name", "zub_product"}, {"value", "lxbm"}}},
                           {"cond", {"zub_product"}},
                           {"is", {{"type", "+"}, {"value", "lxbm"}}},
                           {"then", {{"zub_disabled", "true"}}}};
    auto p = make(Value::array({lxbmTag()}), {{"onsendid3", {enableRule("lxbm")}}, {"onid3fdcidchanged", {disable}}});
    ASSERT_TRUE(p);
    // The stream keeps FD CID F throughout, so the change that fires the rule is from the null CID
    // held before the first tag.
    stream(p, 0, 45);
    // Once disabled, the processor sends no pings and keeps no tags.
    EXPECT_TRUE(p->disableFlag());
    EXPECT_TRUE(worker_->logger_->contains("PID : (0, lxbm, interval) Disabled on FD CID changed", 5));
    EXPECT_TRUE(pings().empty());
    EXPECT_TRUE(p->id3TagsString().empty());
}

TEST_F(LxbmTest, ATqzid3AssetChangeWritesThePendingPingsAndRestartsTheStation) {
    Value tag = lxbmTag();
    // The product is overwritten to TQZID3, so this tag keeps LXBM segment settings but follows
    // tqzid3 rules.
    tag["zub_product"] = std::to_string(kTqzID3);
    auto p = make(Value::array({tag}), {{"onsendid3", {enableRule("tqzid3")}}});
    ASSERT_TRUE(p);
    onQueue(p, [&] { p->processMetadataWithKjmGuidAndArrivalTime(Value{{"type", "content"}, {"assetid", "A1"}, {"admodel", "1"}}, "g", now()); });
    stream(p, 0, 15);
    const size_t before = pings().size();
    // The asset change from A1 to A2 writes the pending pings, resets the session timer CID to the
    // null CID and the ping count to 0, and stores the new asset id.
    onQueue(p, [&] { p->processMetadataWithKjmGuidAndArrivalTime(Value{{"type", "content"}, {"assetid", "A2"}, {"admodel", "1"}}, "g", now()); });
    EXPECT_GT(pings().size(), before);
    EXPECT_EQ(p->pId3Tag()->sessionTimerCid(), kNull);
    EXPECT_EQ(p->currentPingCount(), 0);
    EXPECT_EQ(cmsText(p, "zub_assetid"), "A2");
    // The same asset again changes nothing.
    const size_t after = pings().size();
    // A repeated asset id is no change: no ping is written.
    onQueue(p, [&] { p->processMetadataWithKjmGuidAndArrivalTime(Value{{"type", "content"}, {"assetid", "A2"}, {"admodel", "1"}}, "g", now()); });
    EXPECT_EQ(pings().size(), after);
}

} // namespace
