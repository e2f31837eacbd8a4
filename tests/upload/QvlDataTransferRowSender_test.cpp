// One stored row on its way out: send-time fields, headers, ID3 records, redirects.
#include "QvlDataTransferTestSupport.h"
#include "platform/JsonBounds.h"
#include "platform/Text.h"

#include "PeakMemory.h"

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// Fixture with nothing of its own: each test uses the collector, clock, store and sendRow helpers
// of UploadTest.
class QvlDataTransferRowSenderTest : public UploadTest {};

// The clock stands at kNow + 0.6 s in these cases.
struct SendTimeCase {
    const char* name;
    std::string pathAndQuery;   // stored after the collector's base URL
    double age;                 // seconds before kNow; the store keeps whole seconds
    // The processor id stored with the row. The cases show which ids leave out vtoff, rnd or both.
    int processor;
    std::string expectedQuery;
};

} // namespace

TEST_F(QvlDataTransferRowSenderTest, SendTimeVtoffAndRnd) {
    // Slot 0 is kwd and slot 1 is qmovideo, so processor 1 in the cases means a qmovideo row.
    setTags(Value::array({Value{{"zub_product", "kwd"}}, Value{{"zub_product", "qmovideo"}}}));
    // The marker becomes the send time in whole seconds, 1700000000. Rnd is the clock in
    // milliseconds, 1700000000600.
    clock_.clock().set(kNow + 0.6);
    // Worked cases. A positive age is added as vtoff, and a negative age adds none. Qmovideo adds
    // neither vtoff nor rnd, while 101 and 102 add rnd only. A missing "?" is added. With 102 and
    // no query, nothing is appended. An empty query with 102 gets "&rnd=…".
    const std::vector<SendTimeCase> cases = {
        {"two_markers", "/p?a=DEFAULTSENDTIME&b=DEFAULTSENDTIME", 30, 0,
         "a=1700000000&b=1700000000&vtoff=30&rnd=1700000000600"},
        {"future", "/p?a=DEFAULTSENDTIME", -50, 0, "a=1700000000&rnd=1700000000600"},
        {"qmovideo", "/p?a=DEFAULTSENDTIME", 30, 1, "a=1700000000"},
        {"session", "/p?a=1", 30, 102, "a=1&rnd=1700000000600"},
        {"emm", "/p?a=1", 30, 101, "a=1&rnd=1700000000600"},
        {"no_question_mark", "/p", 5, 0, "vtoff=5&rnd=1700000000600"},
        {"empty_query", "/p?", 7, 0, "vtoff=7&rnd=1700000000600"},
        {"no_query_no_vtoff", "/p", 5, 102, ""},
        {"empty_query_no_vtoff", "/p?", 5, 102, "&rnd=1700000000600"},
        // The marker is replaced whatever the time stamp, also where vtoff is not added.
        {"zero_timestamp", "/p?a=DEFAULTSENDTIME", kNow, 0, "a=1700000000&rnd=1700000000600"},
        {"negative_timestamp", "/p?a=DEFAULTSENDTIME", kNow + 100, 0, "a=1700000000&rnd=1700000000600"},
        {"marker_in_path", "/DEFAULTSENDTIME/p", 5, 102, ""},
    };
    makeUploader();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        collector_.clearRequests();
        StoredPing p;
        p.msg = collector_.url(c.pathAndQuery);
        // An age of kNow stores timestamp 0, and kNow + 100 stores -100. In both, the marker is
        // still replaced but no vtoff is added.
        p.timestamp = kNow - c.age;
        p.processor = c.processor;
        insert(QvlCache::kTableUpload, p);
        uploadData();
        ASSERT_EQ(collector_.requestCount(), 1u);
        const auto request = *collector_.lastRequest();
        EXPECT_EQ(request.query, c.expectedQuery);
        // No marker is left anywhere in the target, whether in the path or in the query.
        EXPECT_EQ(request.target.find("DEFAULTSENDTIME"), std::string::npos) << request.target;
        // A single "?" between the host part and the query.
        EXPECT_EQ(request.target.find('?'), request.target.rfind('?'));
        if (std::string(c.name) == "marker_in_path") {
            EXPECT_EQ(request.path, "/1700000000/p");
        }
        EXPECT_TRUE(rows(QvlCache::kTableUpload).empty());
    }
}

TEST_F(QvlDataTransferRowSenderTest, HeadersPerProcessorId) {
    makeUploader();
    struct Case {
        int processor;
        std::optional<std::string> userAgent;
        std::string agentHeader;
        std::optional<std::string> deviceHeader;
    };
    // Processors 0 and 102 send the device user agent and ignore the row's user agent. Processor
    // 101 wraps the row's user agent in %%% and adds the device user agent as X-Device-User-Agent.
    // With no row user agent, it sends an empty User-Agent.
    const std::vector<Case> cases = {
        {0, std::string("QA-ignored"), kUploadDeviceUserAgent, std::nullopt},
        {101, std::string("QA-device-77"), "%%%QA-device-77%%%", std::string(kUploadDeviceUserAgent)},
        {101, std::nullopt, "", std::string(kUploadDeviceUserAgent)},
        {102, std::string("QA-ignored"), kUploadDeviceUserAgent, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.processor);
        collector_.clearRequests();
        StoredPing p = ping("h");
        p.processor = c.processor;
        p.type = c.processor == 101 ? 14 : (c.processor == 102 ? 13 : 0);
        p.userAgent = c.userAgent;
        insert(QvlCache::kTableUpload, p);
        uploadData();
        ASSERT_EQ(collector_.requestCount(), 1u);
        const auto request = *collector_.lastRequest();
        // An empty value leaves as "User-Agent:", which the recording server does not keep.
        if (!c.agentHeader.empty()) {
            EXPECT_TRUE(request.hasHeader("User-Agent"));
        }
        EXPECT_EQ(request.header("User-Agent"), c.agentHeader);
        EXPECT_EQ(request.hasHeader("X-Device-User-Agent"), c.deviceHeader.has_value());
        if (c.deviceHeader) {
            EXPECT_EQ(request.header("X-Device-User-Agent"), *c.deviceHeader);
        }
    }
    // Without a device user agent the header is empty text.
    worker_->globals_->setObjectForKey(Value(nullptr), std::string("zub_useragent"));
    collector_.clearRequests();
    insert(QvlCache::kTableUpload, ping("none"));
    uploadData();
    ASSERT_EQ(collector_.requestCount(), 1u);
    EXPECT_EQ(collector_.lastRequest()->header("User-Agent"), "");
}

TEST_F(QvlDataTransferRowSenderTest, RedirectsAreFollowedAndOnlyTheFinalAnswerCounts) {
    makeUploader();
    // /moved leads to an accepted /final, /loop redirects to itself, and /nowhere leads to a 404
    // at /gone.
    collector_.setResponse("/moved", ServerResponse::redirect(collector_.url("/final")));
    collector_.setResponse("/final", ServerResponse::ok("done"));
    collector_.setResponse("/loop", ServerResponse::redirect(collector_.url("/loop")));
    collector_.setResponse("/nowhere", ServerResponse::redirect(collector_.url("/gone")));
    collector_.setResponse("/gone", ServerResponse::withStatus(404));
    for (const char* path : {"/moved", "/loop", "/nowhere"}) {
        StoredPing p;
        // Each row's n is its path without the leading slash: moved, loop and nowhere.
        p.msg = collector_.url(std::string(path) + "?n=" + (path + 1));
        p.timestamp = kNow - 1;
        insert(QvlCache::kTableUpload, p);
    }
    uploadData();
    EXPECT_FALSE(collector_.requestsForPath("/final").empty());
    // The log shows the final answer's text and length, not the redirect's.
    EXPECT_TRUE(worker_->logger_->contains("DT: Pid(0) - HTTP response: done; bytes: 4", 5));
    // A redirect loop and a redirect to a refusal are no delivery: both wait in pending.
    EXPECT_EQ(names(QvlCache::kTablePending), (std::vector<std::string>{"loop", "nowhere"}));
    EXPECT_TRUE(rows(QvlCache::kTableUpload).empty());
    // The report quotes the stored row's query, not the redirect target.
    EXPECT_TRUE(worker_->reporter_->has(10, "Server responded with 404 code for DT 0. Request: n=nowhere&vtoff=1&rnd=1700000000000"));
}

TEST_F(QvlDataTransferRowSenderTest, EmptyAndBinaryBodiesCountAsAnswers) {
    makeUploader();
    collector_.setResponse("/empty", ServerResponse::withStatus(204));
    // The length is given explicitly because the body holds a NUL byte.
    collector_.setResponse("/binary", ServerResponse::ok(std::string("\xff\xfe\x00", 3), "application/octet-stream"));
    for (const char* path : {"/empty", "/binary"}) {
        StoredPing p;
        p.msg = collector_.url(path);
        p.timestamp = kNow - 2;
        insert(QvlCache::kTableUpload, p);
    }
    uploadData();
    EXPECT_EQ(collector_.requestCount(), 2u);
    EXPECT_TRUE(rows(QvlCache::kTableUpload).empty());
    EXPECT_TRUE(rows(QvlCache::kTablePending).empty());
    // An empty 204 body is logged as empty text with 0 bytes, and a non-text body as <binary> with
    // its length.
    EXPECT_TRUE(worker_->logger_->contains("DT: Pid(0) - HTTP response: ; bytes: 0", 5));
    EXPECT_TRUE(worker_->logger_->contains("DT: Pid(0) - HTTP response: <binary>; bytes: 3", 5));
}

// The collector's answer is read to its end (the ping is delivered) but only its start is
// kept for the log line, which tells the whole length: a 300-MiB answer costs no memory.
TEST_F(QvlDataTransferRowSenderTest, LongAnswersAreDeliveriesOfWhichOnlyTheStartIsKept) {
    constexpr size_t kMiB = PeakGrowth::kMiB;
    constexpr size_t kKept = bounds::kMaxKeptCollectorAnswerBytes;
    struct Case {
        const char* path;
        ServerResponse answer;
        std::string shown;
        size_t bytes;
    };
    // The kept start may end inside a character: the character is left out.
    const std::string cutCharacter = std::string(kKept - 1, 'u') + "\xc3\xa9";
    // /long keeps "accepted:" (9 bytes) plus kKept − 9 a's, which is kKept bytes, then "...". /cut
    // keeps kKept − 1 u's: the two-byte character would cross the limit, so it is dropped. /binary
    // shows <binary>. /whole is exactly kKept bytes, so it gets no "...".
    const std::vector<Case> cases = {
        {"/long", ServerResponse::large(300 * kMiB, "accepted:", 'a'), "accepted:" + std::string(kKept - 9, 'a') + "...",
         300 * kMiB},
        {"/cut", ServerResponse::large(kMiB, cutCharacter, 'u'), std::string(kKept - 1, 'u') + "...", kMiB},
        {"/binary", ServerResponse::large(kMiB, "", '\xff'), "<binary>", kMiB},
        {"/whole", ServerResponse::ok(std::string(kKept, 'w')), std::string(kKept, 'w'), kKept},
    };
    makeUploader();
    for (const auto& c : cases) {
        collector_.setResponse(c.path, c.answer);
        StoredPing p;
        p.msg = collector_.url(c.path);
        p.timestamp = kNow - 2;
        insert(QvlCache::kTableUpload, p);
    }
    // Measures memory growth across the pass only, after the answers were set up.
    PeakGrowth peak;
    uploadData();
    RecordProperty("peak_growth_mib", peak.mebibytes());
    // 300 MiB of answer must grow memory by less than 64 MiB.
    EXPECT_LT(peak.bytes(), 64 * kMiB) << peak.bytes();
    EXPECT_EQ(collector_.requestCount(), cases.size());
    EXPECT_TRUE(rows(QvlCache::kTableUpload).empty());
    EXPECT_TRUE(rows(QvlCache::kTablePending).empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_TRUE(worker_->logger_->contains(
            "DT: Pid(0) - HTTP response: " + c.shown + "; bytes: " + std::to_string(c.bytes), 5));
    }
}

TEST_F(QvlDataTransferRowSenderTest, Id3RecordsAreExpandedAtSendTime) {
    // Slot 1 is the ID3 processor; the record names slot 0.
    setTags(Value::array({Value{{"zub_product", "kwd"}}, Value{{"zub_product", "id3"}, {"zub_cadence", "episode"}}}));
    // The send time is 1700000000 in whole seconds, and rnd is 1700000000250 in milliseconds.
    clock_.clock().set(kNow + 0.25);
    makeUploader();
    // The key differs from the placeholder name in case and by a trailing space, yet its value
    // still fills the tag placeholder.
    const Value record{{"zub_url", collector_.url("/id3?tag=|!zub_tag!|&st=|!zub_sendtime!|&at=|!zub_arrivaltime!|")},
                       {"Zub_Tag ", "www.example.com/abc"}};
    StoredPing p;
    p.msg = text::dumpJson(record);
    // Type 3 sends the row as a record for the ID3 processor.
    p.type = 3;
    p.timestamp = kNow - 12;
    insert(QvlCache::kTableUpload, p);
    uploadData();
    ASSERT_EQ(collector_.requestCount(), 1u);
    const auto request = *collector_.lastRequest();
    EXPECT_EQ(request.path, "/id3");
    EXPECT_EQ(request.queryParameter("tag"), "www.example.com/abc");
    EXPECT_EQ(request.queryParameter("st"), "1700000000");
    // The arrival time is the row's time stamp, kNow − 12 = 1699999988, and vtoff is the same 12
    // seconds.
    EXPECT_EQ(request.queryParameter("at"), "1699999988");
    EXPECT_EQ(request.queryParameter("vtoff"), "12");
    EXPECT_EQ(request.queryParameter("rnd"), "1700000000250");
    EXPECT_TRUE(rows(QvlCache::kTableUpload).empty());
}

TEST_F(QvlDataTransferRowSenderTest, Id3RecordOutcomes) {
    makeUploader();
    const std::string url = collector_.url("/id3?tag=|!zub_tag!|");
    struct Case {
        const char* name;
        Value tags;
        std::string msg;
        int32_t result;
        bool kept;
    };
    const Value id3Tags = Value::array({Value{{"zub_product", "id3"}}});
    // With no ID3 processor, or with text that is not JSON, the sender returns -1 and keeps the
    // row. A record disabled by a filter, or one with no tag, returns 0 and is deleted. Not one
    // case sends a request.
    const std::vector<Case> cases = {
        {"no_id3_processor", Value::array({Value{{"zub_product", "kwd"}}}), text::dumpJson(Value{{"zub_url", url}, {"zub_tag", "x"}}), -1, true},
        {"not_json", id3Tags, "{not json", -1, true},
        {"disabled_by_filter", id3Tags, text::dumpJson(Value{{"zub_url", url}, {"zub_tag", "x"}, {"zub_disabled", "true"}}), 0, false},
        {"incomplete", id3Tags, text::dumpJson(Value{{"zub_url", url}}), 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setTags(c.tags);
        StoredPing p;
        p.msg = c.msg;
        p.type = 3;
        p.timestamp = kNow - 1;
        insert(QvlCache::kTableUpload, p);
        // Back() is the row just inserted.
        const auto row = rows(QvlCache::kTableUpload).back();
        EXPECT_EQ(sendRow(row, QvlCache::kTableUpload), c.result);
        EXPECT_EQ(rows(QvlCache::kTableUpload).size(), c.kept ? 1u : 0u);
        EXPECT_TRUE(rows(QvlCache::kTablePending).empty());
        // A kept row is deleted directly through the cache queue, so the next case starts with an
        // empty table.
        if (c.kept) worker_->cacheQueue_->sync([&] { worker_->cache_->deleteRowsOfTable(QvlCache::kTableUpload); });
    }
    EXPECT_EQ(collector_.requestCount(), 0u);
}

TEST_F(QvlDataTransferRowSenderTest, APingTooLongForTheCollectorIsDroppedNotRetried) {
    makeUploader();
    // A 100 KB title makes a request the collector refuses as too long (the local server
    // itself answers 414 to it), and a smaller one that it refuses as too large; from either table.
    for (const auto& [status, titleLength] : std::vector<std::pair<int, size_t>>{{414, 100 * 1024}, {413, 6000}}) {
        for (const unsigned table : {QvlCache::kTableUpload, QvlCache::kTablePending}) {
            SCOPED_TRACE(std::to_string(status) + " from table " + std::to_string(table));
            collector_.setResponse("/long", ServerResponse::withStatus(status));
            StoredPing longPing;
            // A 100 KB title in the query is enough for the local server itself to answer 414.
            longPing.msg = collector_.url("/long?title=" + std::string(titleLength, 't'));
            longPing.timestamp = kNow - 10;
            insert(table, longPing);
            const auto row = rows(table).front();
            worker_->reporter_->clear();
            // 0 means the row was dropped: it is deleted from either table and not moved to
            // pending.
            EXPECT_EQ(sendRow(row, table), 0);
            EXPECT_TRUE(rows(QvlCache::kTableUpload).empty());
            EXPECT_TRUE(rows(QvlCache::kTablePending).empty());
            // Reported, quoting only the start of the request.
            const std::string quoted = "Server responded with " + std::to_string(status) + " code for DT 0. Request: title=" +
                                       std::string(250, 't') + "...";
            EXPECT_TRUE(worker_->reporter_->has(10, quoted));
        }
    }
}

TEST_F(QvlDataTransferRowSenderTest, ResultsOfTheRowSender) {
    makeUploader();
    collector_.setResponse("/refused", ServerResponse::withStatus(404));
    StoredPing good = ping("good");
    StoredPing bad;
    bad.msg = collector_.url("/refused?n=bad");
    bad.timestamp = kNow - 10;
    insert(QvlCache::kTableUpload, good);
    insert(QvlCache::kTablePending, bad);
    const auto goodRow = rows(QvlCache::kTableUpload).front();
    const auto badRow = rows(QvlCache::kTablePending).front();
    // 1 means delivered, and the row is deleted.
    EXPECT_EQ(sendRow(goodRow, QvlCache::kTableUpload), 1);
    EXPECT_TRUE(rows(QvlCache::kTableUpload).empty());
    // A refused pending row stays in pending.
    EXPECT_EQ(sendRow(badRow, QvlCache::kTablePending), -1);
    EXPECT_EQ(rows(QvlCache::kTablePending).size(), 1u);
    EXPECT_TRUE(worker_->reporter_->has(10, "Server responded with 404 code for DT 0. Request: n=bad&vtoff=10&rnd=1700000000000"));
    // A row missing a required field: no request.
    Value broken = goodRow;
    // An empty time stamp makes the row unsendable. The sender returns -1 before any request is
    // made.
    broken[QvlCache::kTimestampKey] = "";
    const size_t before = collector_.requestCount();
    EXPECT_EQ(sendRow(broken, QvlCache::kTableUpload), -1);
    EXPECT_EQ(collector_.requestCount(), before);
}
