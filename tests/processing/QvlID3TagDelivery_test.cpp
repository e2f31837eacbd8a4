// The ID3 tags a host sends reach the collector in the lxbm pings, each in exactly one of them.
// A real instance fetches its configuration from a local server and uploads to a local
// collector, with the real wall clock: stream time is carried by the tags' FD offsets, so a
// minute of stream (a tag every 2 s, 20-s segments) is sent back to back.
#include "engine/QuorvelKestroInternal.h"
#include "engine/QvlApiWorker.h"
#include "foundation/QvlCache.h"
#include "platform/Application.h"
#include "platform/MainQueue.h"
#include "platform/PlatformSettings.h"
#include "platform/SerialQueue.h"
#include "processing/QvlDataProcessor.h"
#include "quorvel/QuorvelKestro.h"
#include "quorvel/QuorvelPlatform.h"

#include "LocalHttpServer.h"
#include "LoopbackInstanceTest.h"
#include "SettleInstance.h"
#include "ProcessingTestSupport.h"

#include <cstdio>
#include <string>
#include <vector>

using namespace quorvel;
using namespace quorvel::testing;
using namespace quorvel::testing::processing;

namespace {

constexpr int kTags = 30;
constexpr int64_t kFirstFdOffset = 100;
constexpr int64_t kSecondsBetweenTags = 2;

struct TemplateCase {
    const char* name;
    /// The length the ping URL template is padded to (0: as it is).
    size_t templateLength;
};

std::ostream& operator<<(std::ostream& out, const TemplateCase& c) { return out << c.name; }

/// lxbm measured in 20-s segments (two 10-s slots) by the FD offsets, its pings on the
/// collector; a TSV service beside them.
std::string lxbmDocument(const std::string& collectionHost, size_t templateLength) {
    const std::string base = "http://" + collectionHost;
    std::string url = base + "/cgi-bin/gn?prd=lxbm&seg=|!zub_currseg!|&id3=|![(zub_id3data)]!|";
    if (templateLength > url.size()) url += "&pad=" + std::string(templateLength - url.size() - 5, 'p');
    const Value globals = {
        {"zub_prefprotocol", "http"},
        {"zub_requestmethod", "GET"},
        {"zub_tsvurl", base + "/tsv?raw=|![(zub_id3raw)]!|"},
        {"zub_eventfilter", {{"onsendid3", Value::array({enableRule("lxbm")})}}},
        {"zub_tagmap", {{"zub_product", {"lxbm"}}, {"zub_cadence", {"interval"}}, {"zub_url", {url}}, {"zub_defaults", Value::object()}}},
    };
    const Value tag = {{"zub_product", "0"},       {"zub_cadence", "0"},     {"zub_url", "0"},
                       {"zub_segmentlength", "2"}, {"zub_segmentvalue", "10"}, {"zub_creditvalue", "5"},
                       {"zub_creditflag", "1"},    {"zub_segmentprefix", "D"}};
    return text::dumpJson(configurationDocument(Value::array({tag}), globals));
}

class ID3TagDeliveryTest : public LoopbackInstanceTest, public ::testing::WithParamInterface<TemplateCase> {
protected:
    void SetUp() override {
        serveConfiguration(kAppId, lxbmDocument(collectorServer_.hostAndPort(), GetParam().templateLength),
                           "ID3 delivery");
        collectorServer_.setResponse("/tsv", ServerResponse::ok(R"({"zub_tsvflag": "3"})", "application/json"));
        collectorServer_.setDefaultResponse(ServerResponse::ok("", "image/gif"));
    }
    void TearDown() override {
        kestro_.reset();   // shuts the engine down
        stopServers();
    }

    std::shared_ptr<QvlApiWorker> engine() const { return engineOf(kestro_); }

    /// Waits for the commands queue, the hand-out to the processors and the processors.
    void settle() { settleInstance(*kestro_); }

    /// The ID3 data of every lxbm ping the collector received.
    std::vector<std::string> lxbmId3Data() const {
        std::vector<std::string> out;
        for (const auto& request : collectorServer_.requests()) {
            if (request.path == "/cgi-bin/gn" && request.queryParameter("prd") == "lxbm") out.push_back(request.queryParameter("id3"));
        }
        return out;
    }

    std::shared_ptr<QuorvelKestro> kestro_;
};

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

TEST_P(ID3TagDeliveryTest, EveryTagReachesExactlyOneLxbmPing) {
    kestro_ = QuorvelKestro::create(Value{{"appid", kAppId}, {"sfcode", "lab"}});
    ASSERT_TRUE(kestro_);
    ASSERT_TRUE(waitUntil([&] { auto e = engine(); return e && e->canProcessCommand(); }, 60.0));
    ASSERT_EQ(engine()->processors().size(), 1u);
    ASSERT_EQ(engine()->processors()[0]->processorType(), 3u);

    kestro_->play(Value{{"channelname", "Delivery Channel"}});
    std::vector<std::string> sent;
    for (int i = 0; i < kTags; ++i) {
        sent.push_back(id3TagText(id3Cid('P'), id3Cid('F'), 1000, kFirstFdOffset + i * kSecondsBetweenTags));
        kestro_->sendID3(Value(sent.back()));
    }
    kestro_->end();
    settle();
    // Every ping made is delivered (and its row deleted) before the tags are counted.
    ASSERT_TRUE(waitUntil([&] { return storedPings(kestro_) == 0; }, 60.0)) << storedPings(kestro_) << " rows left";

    const auto data = lxbmId3Data();
    ASSERT_FALSE(data.empty());
    size_t delivered = 0;
    for (const auto& tag : sent) {
        size_t seen = 0;
        for (const auto& ping : data) seen += occurrences(ping, "," + tag);
        EXPECT_EQ(seen, 1u) << "tag with FD offset " << tag.substr(tag.size() - 6);
        delivered += seen == 1 ? 1 : 0;
    }
    std::printf("[ delivery ] %s: %zu of %zu tags in %zu lxbm pings\n", GetParam().name, delivered, sent.size(), data.size());
    EXPECT_EQ(delivered, sent.size());
}

INSTANTIATE_TEST_SUITE_P(Templates, ID3TagDeliveryTest,
                         ::testing::Values(TemplateCase{"ShortTemplate", 0}, TemplateCase{"LongTemplate", 744}),
                         [](const ::testing::TestParamInfo<TemplateCase>& info) { return std::string(info.param.name); });

} // namespace
