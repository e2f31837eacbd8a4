// Once `userOptOut` has answered true, no request the library makes carries the device id,
// raw or hashed: not the event log's records (the record of the opt-out itself, an event
// tracker's opt-out event included, and the
// records of the value calls whose data is the id's digest), not the lookups whose templates
// name "zub_deviceid", not the pings. Each such request says "uoo=true". An opt-in lets the
// id back. A real configuration server and collector; ad tracking on throughout.
#include "engine/QuorvelKestroInternal.h"
#include "engine/QvlApiWorker.h"
#include "foundation/QvlDeviceIdAccess.h"
#include "platform/Text.h"
#include "quorvel/QuorvelEventTracker.h"
#include "quorvel/QuorvelKestro.h"
#include "upload/QvlCATLogger.h"

#include "LocalHttpServer.h"
#include "LoopbackInstanceTest.h"
#include "SettleInstance.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace quorvel::testing {
namespace {

constexpr const char* kAppId = "PB3C4D5E6-7F80-4912-A3B4-C5D6E7F8091A";
constexpr const char* kIdfa = "6D92078A-8246-4BA4-AE5B-76104861E7DC";

Value enableRule(const std::string& product) {
    return Value{{"tagvar", {{"name", "zub_product"}, {"value", product}}},
                 {"cond", {"zub_product"}},
                 {"is", {{"type", "+"}, {"value", product}}},
                 {"then", {{"zub_disabled", "false"}}}};
}

/// An id3 tag (raw records, a TSV lookup at each new FD CID) and an hbq tag (a station lookup
/// at each new asset id), with the event log of the host guide's example. Both lookup
/// templates name the device id both ways and the opt-out.
std::string documentWithEveryRequest(const std::string& collectionHost) {
    const std::string base = "http://" + collectionHost;
    const std::string user = "&did=|![zub_deviceid]!|&q=|![zub_quid]!|&uoo=|![zub_useroptout]!|";
    const Value document = {
        {"zub_globals",
         {{"zub_prefprotocol", "http"},
          {"zub_requestmethod", "GET"},
          {"zub_clientid", "us-800251"},
          {"zub_caturl", base + "/cat?ev=|!zub_eventtype!|&data=|![(zub_param1)]!|&inst=|!zub_instid!|"
                                "&dev=|![zub_deviceid]!|&uoo=|![zub_useroptout]!|&app=|!zub_appid!|&st=|!zub_sendtime!|"},
          {"zub_tsvurl", base + "/tsv?raw=|![(zub_id3raw)]!|" + user},
          {"zub_stationurl", base + "/stn?aid=|!(zub_assetid)!|" + user},
          {"zub_eventfilter",
           {{"onsendid3", Value::array({enableRule("id3")})}, {"onloadmetadata", Value::array({enableRule("hbq")})}}},
          {"zub_tagmap",
           {{"zub_product", {"id3", "hbq"}},
            {"zub_cadence", {"interval"}},
            {"zub_url",
             {base + "/cgi-bin/gn?prd=id3raw&seq=|!zub_id3seq!|&data=|![(zub_id3data)]!|&did=|![zub_deviceid]!|",
              base + "/cgi-bin/gn?prd=hbq&aid=|!zub_assetid!|&seg=|!zub_currseg!|&did=|![zub_deviceid]!|"}},
            {"zub_defaults", Value::object()}}}}},
        {"zub_tags",
         Value::array({{{"zub_product", "0"}, {"zub_cadence", "0"}, {"zub_url", "0"}},
                       {{"zub_product", "1"},
                        {"zub_cadence", "0"},
                        {"zub_url", "1"},
                        {"zub_timer", "zub_cmsoffset"},
                        {"zub_segmentlength", "2"},
                        {"zub_segmentvalue", "10"},
                        {"zub_creditvalue", "5"},
                        {"zub_creditflag", "1"},
                        {"zub_segmentprefix", "D"}}})},
    };
    return text::dumpJson(document);
}

/// A real-format tag (249 UTF-16 units) whose FD CID is 22 times `fd`.
std::string id3Tag(char fd, int64_t offset) {
    const std::string head = std::string("www.quorvel.com/") + std::string(22, 'P') + "==/" + std::string(22, fd) + "==/";
    const std::string tail = "/1000/" + std::to_string(offset) + "/05";
    return head + std::string(249 - head.size() - tail.size(), 'W') + tail;
}

/// The decoded parameters of an event log record (its body).
std::map<std::string, std::string> recordFields(const RecordedRequest& request) {
    std::map<std::string, std::string> fields;
    size_t from = 0;
    while (from <= request.body.size()) {
        size_t end = request.body.find('&', from);
        if (end == std::string::npos) end = request.body.size();
        const std::string pair = request.body.substr(from, end - from);
        const size_t equals = pair.find('=');
        if (equals != std::string::npos) fields[pair.substr(0, equals)] = percentDecoded(pair.substr(equals + 1));
        from = end + 1;
    }
    return fields;
}

bool containsIgnoringCase(const std::string& text, const std::string& needle) {
    auto equal = [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); };
    return std::search(text.begin(), text.end(), needle.begin(), needle.end(), equal) != text.end();
}

class OptOutEveryRequestTest : public LoopbackInstanceTest {
protected:
    void SetUp() override {
        serveConfiguration(kAppId, documentWithEveryRequest(collectorServer_.hostAndPort()), "OptOutEveryRequest");
        collectorServer_.setResponse("/tsv", ServerResponse::ok(R"({"zub_tsvflag": "3"})", "application/json"));
        collectorServer_.setResponse("/stn", ServerResponse::ok(R"({"zub_stationid": "S-1"})", "application/json"));
        collectorServer_.setResponse("/cat", ServerResponse::ok("ignored"));
        hashedId_ = QvlDeviceIdAccess::create(false)->deviceIdWithEncryption(true).value_or("");
        ASSERT_EQ(hashedId_.size(), 64u);
    }
    void TearDown() override {
        kestro_.reset();
        stopServers();
    }

    std::shared_ptr<QvlApiWorker> engine() const { return engineOf(kestro_); }

    /// Replays one tick a second on the worker thread: the clock moves them along.
    bool waitForEngine() {
        return clock_.waitUntilTicking([&] { return takesCallsWithEventLog(kestro_); });
    }

    /// What the host does in each phase: the three value calls that return the id's digest,
    /// a new asset (a station lookup) and a new FD CID (a TSV lookup). Waits until the
    /// instance has taken it all and the event log has posted its records.
    void hostCalls(const std::string& assetId, char fd) {
        EXPECT_EQ(kestro_->demographicId(), hashedId_);
        EXPECT_EQ(kestro_->quorvelId(), hashedId_);
        EXPECT_EQ(kestro_->getQuorvelId(), hashedId_);
        const size_t stations = requestsTo("/stn").size();
        const size_t tsvs = requestsTo("/tsv").size();
        kestro_->play(Value{{"channelname", "Every Request"}});
        kestro_->loadMetadata(Value{{"type", "content"}, {"assetid", assetId}, {"title", assetId}});
        for (int64_t offset = 100; offset <= 110; offset += 5) kestro_->sendID3(Value(id3Tag(fd, offset)));
        settleInstance(*kestro_);
        ASSERT_TRUE(waitUntil([&] { return requestsTo("/stn").size() > stations && requestsTo("/tsv").size() > tsvs; }, 30.0))
            << assetId;
        // The value calls' records were handed to the event log on this thread, the others on
        // the commands queue: once it has posted what it was given, all of them are in.
        settleInstance(*kestro_);
        auto logger = engine()->catLogger();
        ASSERT_TRUE(logger);
        logger->drain();
    }

    std::vector<RecordedRequest> requestsTo(const std::string& path) const { return collectorServer_.requestsForPath(path); }

    /// The event log's records of one call.
    std::vector<std::map<std::string, std::string>> records(const std::string& call, size_t from = 0) const {
        std::vector<std::map<std::string, std::string>> out;
        const auto all = collectorServer_.requests();
        for (size_t i = from; i < all.size(); ++i) {
            if (all[i].path != "/cat") continue;
            auto fields = recordFields(all[i]);
            if (fields["ev"] == call) out.push_back(std::move(fields));
        }
        return out;
    }

    /// Where a request names the device id (raw or hashed, in either case), or "" when it
    /// does not. A header's "%%%<id>" reads as percent-encoded: the hash is looked for
    /// without its first characters.
    std::string deviceIdIn(const RecordedRequest& request) const {
        for (const std::string& id : {hashedId_.substr(3), std::string(kIdfa)}) {
            if (containsIgnoringCase(request.target, id)) return "target " + request.target;
            if (containsIgnoringCase(request.body, id)) return "body " + request.body;
            for (const auto& [name, value] : request.headers)
                if (containsIgnoringCase(value, id)) return "header " + name + ": " + value;
        }
        return "";
    }

    ManualClockScope clock_{1700000000.0};
    std::string hashedId_;
    std::shared_ptr<QuorvelKestro> kestro_;
};

TEST_F(OptOutEveryRequestTest, NoRequestAfterTheAnswerCarriesTheDeviceIdUntilTheOptIn) {
    kestro_ = QuorvelKestro::create(Value{{"appid", kAppId}, {"sfcode", "lab"}});
    ASSERT_TRUE(kestro_);
    ASSERT_TRUE(waitForEngine());
    // What the configuration's arrival stored (the user-session ping, made with the id) leaves
    // with the engine's first upload pass, before the opt-out.
    ASSERT_TRUE(waitUntil([&] { return storedPings(kestro_) == 0; }, 30.0));

    // Before the opt-out every kind of request names the id: the test can see it.
    hostCalls("BEFORE", 'A');
    ASSERT_FALSE(records("demographicId").empty());
    EXPECT_EQ(records("demographicId").back()["data"], hashedId_);
    EXPECT_EQ(records("demographicId").back()["dev"], hashedId_);
    EXPECT_EQ(requestsTo("/stn").back().queryParameter("did"), hashedId_);
    EXPECT_EQ(requestsTo("/tsv").back().queryParameter("did"), hashedId_);

    const size_t before = collectorServer_.requests().size();
    ASSERT_TRUE(kestro_->userOptOut("quorvelappsdk://1"));
    hostCalls("AFTER", 'B');

    const auto all = collectorServer_.requests();
    for (size_t i = before; i < all.size(); ++i) EXPECT_EQ(deviceIdIn(all[i]), "") << all[i].target;
    // Each request that holds the id back says so.
    const auto optOutRecords = records("userOptOut", before);
    ASSERT_EQ(optOutRecords.size(), 1u);
    for (const char* call : {"userOptOut", "demographicId", "quorvelId", "getQuorvelId", "loadMetadata"}) {
        const auto made = records(call, before);
        ASSERT_FALSE(made.empty()) << call;
        for (auto fields : made) {
            EXPECT_EQ(fields["dev"], "") << call;
            EXPECT_EQ(fields["uoo"], "true") << call;
            if (std::string(call).find("Id") != std::string::npos) {
                EXPECT_EQ(fields["data"], "") << call;
            }
        }
    }
    for (const std::string path : {"/stn", "/tsv"}) {
        const auto lookup = requestsTo(path).back();
        EXPECT_EQ(lookup.queryParameter("did"), "") << lookup.target;
        EXPECT_EQ(lookup.queryParameter("q"), "") << lookup.target;
        EXPECT_EQ(lookup.queryParameter("uoo"), "true") << lookup.target;
    }

    // An opt-in lets the id back into what is made once the instance has taken it.
    const size_t optedOut = collectorServer_.requests().size();
    ASSERT_TRUE(kestro_->userOptOut("quorvelappsdk://0"));
    settleInstance(*kestro_);
    ASSERT_TRUE(waitUntil([&] { return QvlDeviceIdAccess::deviceIdAllowed(*engine()); }, 30.0));
    hostCalls("OPTIN", 'C');
    for (const char* call : {"demographicId", "quorvelId", "getQuorvelId"}) {
        const auto made = records(call, optedOut);
        ASSERT_FALSE(made.empty()) << call;
        for (auto fields : made) {
            EXPECT_EQ(fields["data"], hashedId_) << call;
            EXPECT_EQ(fields["dev"], hashedId_) << call;
            EXPECT_EQ(fields["uoo"], "") << call;
        }
    }
    for (const std::string path : {"/stn", "/tsv"}) {
        const auto lookup = requestsTo(path).back();
        EXPECT_EQ(lookup.queryParameter("did"), hashedId_) << lookup.target;
        EXPECT_EQ(lookup.queryParameter("uoo"), "") << lookup.target;
    }
}

// The event log's endpoint hangs while the user opts out, asks values and opts back in: the
// records of those calls wait behind it and are posted after the opt-in, still without the id
// (the opt-out's own record too); a call made after the opt-in names it again.
TEST_F(OptOutEveryRequestTest, RecordsOfCallsMadeWhileOptedOutStayWithoutTheIdWhenPostedAfterTheOptIn) {
    kestro_ = QuorvelKestro::create(Value{{"appid", kAppId}, {"sfcode", "lab"}});
    ASSERT_TRUE(kestro_);
    ASSERT_TRUE(waitForEngine());
    const size_t before = collectorServer_.requests().size();
    collectorServer_.setResponse("/cat", ServerResponse::hanging());
    // Its record holds the event log's queue at the endpoint (up to 4 s a post).
    EXPECT_FALSE(kestro_->optOutStatus());
    ASSERT_TRUE(waitUntil([&] { return collectorServer_.hangingCount() == 1; }, 30.0));

    ASSERT_TRUE(kestro_->userOptOut("quorvelappsdk://1"));
    constexpr size_t kCallsWhileOptedOut = 4;
    for (size_t i = 0; i < kCallsWhileOptedOut; ++i) {
        EXPECT_EQ(kestro_->demographicId(), hashedId_);
        EXPECT_TRUE(kestro_->optOutStatus());
    }
    ASSERT_TRUE(kestro_->userOptOut("quorvelappsdk://0"));
    settleInstance(*kestro_);
    ASSERT_TRUE(waitUntil([&] { return QvlDeviceIdAccess::deviceIdAllowed(*engine()); }, 30.0));
    EXPECT_EQ(kestro_->demographicId(), hashedId_);   // made after the opt-in

    collectorServer_.setResponse("/cat", ServerResponse::ok("ignored"));
    collectorServer_.releaseHanging();
    ASSERT_TRUE(waitUntil(
        [&] {
            return records("demographicId", before).size() == kCallsWhileOptedOut + 1 &&
                   records("optOutStatus", before).size() == kCallsWhileOptedOut + 1 &&
                   records("userOptOut", before).size() == 2;
        },
        60.0));
    const auto optOuts = records("userOptOut", before);
    const auto statuses = records("optOutStatus", before);
    const auto ids = records("demographicId", before);
    std::vector<std::map<std::string, std::string>> madeWhileOptedOut = {optOuts[0]};
    madeWhileOptedOut.insert(madeWhileOptedOut.end(), statuses.begin() + 1, statuses.end());
    madeWhileOptedOut.insert(madeWhileOptedOut.end(), ids.begin(), ids.end() - 1);
    for (auto fields : madeWhileOptedOut) {
        EXPECT_EQ(fields["dev"], "") << fields["ev"];
        EXPECT_EQ(fields["uoo"], "true") << fields["ev"];
        EXPECT_FALSE(containsIgnoringCase(fields["data"], hashedId_.substr(3))) << fields["ev"];
    }
    auto afterOptIn = ids.back();
    EXPECT_EQ(afterOptIn["dev"], hashedId_);
    EXPECT_EQ(afterOptIn["data"], hashedId_);
}

// An event tracker's opt-out comes in an event: its record is made once the opt-out holds, as
// the instance's own is, and waits behind the hanging endpoint until after an opt-in, still
// without the id; the opt-in's record, made once the id is allowed again, names it.
TEST_F(OptOutEveryRequestTest, ATrackersOptOutEventIsRecordedWithoutTheIdEvenWhenPostedAfterTheOptIn) {
    auto tracker = QuorvelEventTracker::create(Value{{"appid", kAppId}, {"sfcode", "lab"}});
    ASSERT_TRUE(tracker);
    const auto live = QuorvelKestroInternal::instances();
    ASSERT_EQ(live.size(), 1u);
    std::shared_ptr<QuorvelKestro> wrapped = live[0];
    ASSERT_TRUE(clock_.waitUntilTicking([&] { return takesCallsWithEventLog(wrapped); }));
    auto engine = engineOf(wrapped);
    const size_t before = collectorServer_.requests().size();
    collectorServer_.setResponse("/cat", ServerResponse::hanging());
    // Its record holds the event log's queue at the endpoint.
    EXPECT_FALSE(tracker->optOutStatus());
    ASSERT_TRUE(waitUntil([&] { return collectorServer_.hangingCount() == 1; }, 30.0));

    tracker->trackEvent(Value{{"optout", "quorvelappsdk://1"}});
    ASSERT_FALSE(QvlDeviceIdAccess::deviceIdAllowed(*engine));
    tracker->trackEvent(Value{{"optout", "quorvelappsdk://0"}});
    settleInstance(*wrapped);
    ASSERT_TRUE(waitUntil([&] { return QvlDeviceIdAccess::deviceIdAllowed(*engine); }, 30.0));

    collectorServer_.setResponse("/cat", ServerResponse::ok("ignored"));
    collectorServer_.releaseHanging();
    ASSERT_TRUE(waitUntil([&] { return records("trackEvent", before).size() == 2; }, 60.0));
    auto optOut = records("trackEvent", before)[0];
    auto optIn = records("trackEvent", before)[1];
    EXPECT_NE(optOut["data"].find("quorvelappsdk://1"), std::string::npos) << optOut["data"];
    EXPECT_EQ(optOut["dev"], "");
    EXPECT_EQ(optOut["uoo"], "true");
    EXPECT_NE(optIn["data"].find("quorvelappsdk://0"), std::string::npos) << optIn["data"];
    EXPECT_EQ(optIn["dev"], hashedId_);
    EXPECT_EQ(optIn["uoo"], "");
    for (const auto& request : collectorServer_.requestsForPath("/cat")) {
        if (request.body.find("quorvelappsdk%3A%2F%2F1") == std::string::npos) continue;
        EXPECT_EQ(deviceIdIn(request), "") << request.body;
    }
}

} // namespace
} // namespace quorvel::testing
