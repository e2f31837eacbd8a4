// An opt-out given right after creation, while the configuration is still on its way: the
// engine is not ready, so the opt-out command is recorded and replayed only after the
// configuration came, yet from the moment `userOptOut` answers true no ping may carry the
// device id: not the user-session pair made when the configuration arrives, not the
// processors' pings, whatever they are built from ("zub_deviceid", "zub_quid"). The
// configuration request itself precedes the opt-out: it carries the id when the host gives
// the advertising identifier with tracking on, and not when it gives it with tracking off
// until it has called `userOptOut`.
#include "engine/QuorvelKestroInternal.h"
#include "engine/QvlApiWorker.h"
#include "engine/QvlSessionRecorder.h"
#include "foundation/QvlDeviceIdAccess.h"
#include "foundation/QvlGlobalsStorage.h"
#include "platform/PlatformSettings.h"
#include "platform/Text.h"
#include "quorvel/QuorvelKestro.h"

#include "LocalHttpServer.h"
#include "LoopbackInstanceTest.h"
#include "SegmentConfiguration.h"
#include "SettleInstance.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace quorvel::testing {
namespace {

constexpr const char* kAppId = "P0A7B8C9D-1E2F-4A5B-8C6D-7E8F9A0B1C2D";
constexpr const char* kIdfa = "6D92078A-8246-4BA4-AE5B-76104861E7DC";
const std::string kConfigPath = std::string("/conf/") + kAppId + ".json";

struct Start {
    const char* name;
    bool trackingAtCreation;   // the advertising identifier is given with tracking on at creation
};

std::ostream& operator<<(std::ostream& out, const Start& start) { return out << start.name; }

/// The segment configuration whose tqz pings also name the device id both ways, with an EMM
/// identifier ping to the collector.
std::string documentNamingTheDeviceId(const std::string& collectionHost) {
    Value document = text::parseJson(segmentConfigurationDocument(collectionHost));
    auto& tagMap = document["zub_globals"]["zub_tagmap"];
    auto& url = tagMap["zub_url"][0];
    url = url.get<std::string>() + "&did=|![zub_deviceid]!|&q=|![zub_quid]!|";
    tagMap["zub_defaults"] = {
        {"zub_emmsfcodelist", {"lab"}},
        {"zub_emmurl_app", "http://" + collectionHost +
                               "/cgi-bin/gn?prd=emm&c9=devid,|![zub_deviceid]!|&q=|![zub_quid]!|"
                               "&sessionId=|![(zub_usersessionid)]!|&uoo=|![zub_useroptout]!|"}};
    return text::dumpJson(document);
}

class OptOutAtStartTest : public LoopbackInstanceTest, public ::testing::WithParamInterface<Start> {
protected:
    void SetUp() override {
        document_ = documentNamingTheDeviceId(collectorServer_.hostAndPort());
        serveConfiguration(kAppId, document_, "OptOutAtStart");
        // The configuration waits until the test has given the opt-out.
        ServerResponse held = ServerResponse::ok(document_, "application/json");
        held.hang = true;
        configServer_.setResponse(kConfigPath, held);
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
        auto isReady = [&] {
            auto e = engine();
            return e && e->canProcessCommand();
        };
        return clock_.waitUntilTicking(isReady);
    }

    std::vector<RecordedRequest> received(const std::string& product) const {
        std::vector<RecordedRequest> out;
        for (const auto& request : collectorServer_.requests())
            if (request.queryParameter("prd") == product) out.push_back(request);
        return out;
    }

    /// Where a request names the device id (raw or hashed), or "" when it does not. The
    /// server reads a header's "%%%<id>" as percent-encoded: the hash is looked for without
    /// its first characters.
    std::string deviceIdIn(const RecordedRequest& request) const {
        for (const std::string& id : {hashedId_.substr(3), std::string(kIdfa)}) {
            if (request.target.find(id) != std::string::npos) return "target " + request.target;
            for (const auto& [name, value] : request.headers)
                if (value.find(id) != std::string::npos) return "header " + name + ": " + value;
        }
        return "";
    }

    ManualClockScope clock_{1700000000.0};
    std::string document_;
    std::string hashedId_;
    std::shared_ptr<QuorvelKestro> kestro_;
};

TEST_P(OptOutAtStartTest, NoPingAfterTheAnswerCarriesTheDeviceId) {
    auto& settings = PlatformSettings::shared();
    settings.setAdvertisingIdentifier(kIdfa, GetParam().trackingAtCreation);

    kestro_ = QuorvelKestro::create(Value{{"appid", kAppId}, {"sfcode", "lab"}});
    ASSERT_TRUE(kestro_);
    ASSERT_TRUE(waitUntil([&] { return configServer_.hangingCount() == 1; }, 30.0));

    // The configuration request was made before any opt-out: it names the device id exactly
    // when tracking was on.
    const auto configRequests = configServer_.requestsForPath(kConfigPath);
    ASSERT_EQ(configRequests.size(), 1u);
    const RecordedRequest& configRequest = configRequests[0];
    if (GetParam().trackingAtCreation) {
        EXPECT_EQ(configRequest.queryParameter("devid"), hashedId_);
        EXPECT_NE(configRequest.header("User-Agent").find(hashedId_.substr(3) + "%%%"), std::string::npos)
            << configRequest.header("User-Agent");
    } else {
        EXPECT_EQ(configRequest.queryParameter("devid"), "");
        EXPECT_EQ(deviceIdIn(configRequest), "");
    }

    // A session given before the opt-out: its calls are recorded ahead of it, and their pings
    // are made when they are replayed, after the answer.
    kestro_->play(Value{{"channelname", "Opt-out Channel"}});
    kestro_->loadMetadata(Value{{"type", "content"}, {"assetid", "OPTOUT-1"}, {"title", "Opted out"}});
    for (int64_t position = 0; position <= 45; ++position) kestro_->playheadPosition(position);

    EXPECT_TRUE(kestro_->userOptOut("quorvelappsdk://1"));
    // A host that held tracking back until the opt-out was given lets it on now.
    settings.setAdvertisingIdentifier(kIdfa, true);
    kestro_->end();
    configServer_.setResponse(kConfigPath, ServerResponse::ok(document_, "application/json"));
    configServer_.releaseHanging();
    ASSERT_TRUE(waitForEngine());
    settleInstance(*kestro_);
    // The recorded opt-out reached the variable when it was replayed.
    EXPECT_EQ(text::scalarText(engine()->globals()->objectForKey(std::string("zub_useroptout"))), "true");

    auto arrived = [&] {
        return !received("session").empty() && !received("emm").empty() && received("tqz").size() >= 3;
    };
    for (int step = 0; step < 10 && !arrived(); ++step) {
        if (!waitUntil(arrived, 2.0)) clock_.clock().advance(90);   // the send timer
    }
    ASSERT_TRUE(arrived()) << "session " << received("session").size() << ", emm " << received("emm").size()
                           << ", tqz " << received("tqz").size();

    for (const auto& request : collectorServer_.requests()) EXPECT_EQ(deviceIdIn(request), "") << request.target;
    // The identifier pair made when the configuration came says "opted out".
    for (const std::string product : {"session", "emm"}) {
        for (const auto& request : received(product)) {
            EXPECT_EQ(request.queryParameter("c9"), "devid,") << product;
            EXPECT_EQ(request.queryParameter("uoo"), "true") << product;
        }
    }
    for (const auto& request : received("tqz")) {
        EXPECT_EQ(request.queryParameter("did"), "");
        EXPECT_EQ(request.queryParameter("q"), "");
        EXPECT_EQ(request.queryParameter("uoo"), "true");
    }

    // Opting back in lets the id back into the pings made afterwards.
    const size_t optedOutPings = received("tqz").size();
    EXPECT_TRUE(kestro_->userOptOut("quorvelappsdk://0"));
    kestro_->play(Value{{"channelname", "Opt-out Channel"}});
    kestro_->loadMetadata(Value{{"type", "content"}, {"assetid", "OPTIN-1"}, {"title", "Opted in"}});
    for (int64_t position = 0; position <= 25; ++position) kestro_->playheadPosition(position);
    kestro_->end();
    settleInstance(*kestro_);
    auto optedIn = [&] { return received("tqz").size() >= optedOutPings + 2; };
    for (int step = 0; step < 10 && !optedIn(); ++step) {
        if (!waitUntil(optedIn, 2.0)) clock_.clock().advance(90);
    }
    ASSERT_TRUE(optedIn());
    const auto all = received("tqz");
    for (size_t i = optedOutPings; i < all.size(); ++i) {
        EXPECT_EQ(all[i].queryParameter("did"), hashedId_) << all[i].target;
        EXPECT_EQ(all[i].queryParameter("q"), hashedId_) << all[i].target;
        EXPECT_EQ(all[i].queryParameter("uoo"), "") << all[i].target;
    }
}

INSTANTIATE_TEST_SUITE_P(Starts, OptOutAtStartTest,
                         ::testing::Values(Start{"TrackingOn", true}, Start{"TrackingHeldBackUntilOptOut", false}),
                         [](const ::testing::TestParamInfo<Start>& info) { return std::string(info.param.name); });

} // namespace
} // namespace quorvel::testing
