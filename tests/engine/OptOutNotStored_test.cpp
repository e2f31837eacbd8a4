// The host's opt-out, opt-in or app disable when the settings file cannot be written (here a
// directory where it belongs, which stops root too): the choice holds for the rest of the
// process, for the instance that made it and for every other one (the requests after the
// answer follow it), and the host hears that a restart would lose it: status error 1002 and
// an ERROR line. A real configuration server and collector; ad tracking on throughout.
#include "engine/QuorvelKestroInternal.h"
#include "engine/QvlApiWorker.h"
#include "foundation/QvlDeviceIdAccess.h"
#include "foundation/QvlKeychainStorage.h"
#include "platform/Keychain.h"
#include "platform/MainQueue.h"
#include "platform/Text.h"
#include "quorvel/QuorvelKestro.h"
#include "quorvel/QuorvelPlatform.h"
#include "upload/QvlCATLogger.h"

#include "LocalHttpServer.h"
#include "LoopbackInstanceTest.h"
#include "SettleInstance.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace quorvel::testing {
namespace {

constexpr const char* kAppId = "PC4D5E6F7-8091-4A2B-B3C4-D5E6F708192A";
constexpr const char* kOtherAppId = "PD5E6F708-192A-4B3C-C4D5-E6F708192A3B";
constexpr const char* kIdfa = "6D92078A-8246-4BA4-AE5B-76104861E7DC";

enum class Choice { OptOut, OptIn, Disable, Enable };

struct Case {
    const char* name;
    Choice choice;
    const char* errorLine;   // the ERROR line's text
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

/// An hbq tag (a station lookup at each new asset id, a ping naming the device id) and the
/// event log; the lookup and the records name the device id and the opt-out.
std::string document(const std::string& collectionHost) {
    const std::string base = "http://" + collectionHost;
    const Value enable = {{"tagvar", {{"name", "zub_product"}, {"value", "hbq"}}},
                          {"cond", {"zub_product"}},
                          {"is", {{"type", "+"}, {"value", "hbq"}}},
                          {"then", {{"zub_disabled", "false"}}}};
    const Value doc = {
        {"zub_globals",
         {{"zub_prefprotocol", "http"},
          {"zub_requestmethod", "GET"},
          {"zub_clientid", "us-800251"},
          {"zub_caturl", base + "/cat?ev=|!zub_eventtype!|&data=|![(zub_param1)]!|&dev=|![zub_deviceid]!|"
                                "&uoo=|![zub_useroptout]!|&st=|!zub_sendtime!|"},
          {"zub_stationurl", base + "/stn?aid=|!(zub_assetid)!|&did=|![zub_deviceid]!|&uoo=|![zub_useroptout]!|"},
          {"zub_eventfilter", {{"onloadmetadata", Value::array({enable})}}},
          {"zub_tagmap",
           {{"zub_product", {"hbq"}},
            {"zub_cadence", {"interval"}},
            {"zub_url", {base + "/cgi-bin/gn?prd=hbq&aid=|!zub_assetid!|&did=|![zub_deviceid]!|"}},
            {"zub_defaults", Value::object()}}}}},
        {"zub_tags", Value::array({{{"zub_product", "0"}, {"zub_cadence", "0"}, {"zub_url", "0"}}})},
    };
    return text::dumpJson(doc);
}

class Delegate : public QuorvelKestroDelegate {
public:
    void quorvelKestroErrorOccurred(QuorvelKestro* kestro, const Value& error) override {
        std::lock_guard<std::mutex> lock(mutex_);
        errors_.emplace_back(kestro, error);
    }
    size_t errorsWithCode(QuorvelKestro* kestro, int code) {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (const auto& [from, error] : errors_) n += from == kestro && error["ErrorStatus"]["code"] == code ? 1 : 0;
        return n;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<QuorvelKestro*, Value>> errors_;
};

class OptOutNotStoredTest : public LoopbackInstanceTest, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override {
        QuorvelPlatform::setLogSink([state = lines_](unsigned level, const std::string& line) {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->lines.emplace_back(level, line);
        });
        const std::string doc = document(collectorServer_.hostAndPort());
        serveConfiguration(kAppId, doc, "OptOutNotStored");
        configServer_.setResponse(std::string("/conf/") + kOtherAppId + ".json", ServerResponse::ok(doc, "application/json"));
        QuorvelKestroInternal::takeLeftStores(kOtherAppId);
        collectorServer_.setResponse("/stn", ServerResponse::ok(R"({"zub_stationid": "S-1"})", "application/json"));
        collectorServer_.setResponse("/cat", ServerResponse::ok("ignored"));
        hashedId_ = QvlDeviceIdAccess::create(false)->deviceIdWithEncryption(true).value_or("");
        ASSERT_EQ(hashedId_.size(), 64u);
    }
    void TearDown() override {
        kestro_.reset();
        other_.reset();
        stopServers();
        QuorvelPlatform::setLogSink(nullptr);
    }

    static Value appInfo(const char* appId) { return Value{{"appid", appId}, {"sfcode", "lab"}, {"zub_devdebug", "DEBUG"}}; }

    std::shared_ptr<QvlApiWorker> engine() const { return engineOf(kestro_); }

    /// Replays one tick a second on the worker thread: the clock moves them along.
    bool waitForEngine() {
        return clock_.waitUntilTicking([&] { return takesCallsWithEventLog(kestro_); });
    }

    /// A new asset (a station lookup, an hbq ping) and the value call whose record names the
    /// id's digest; waits until the lookup was made and the event log posted its records.
    void hostCalls(const std::string& assetId) {
        EXPECT_EQ(kestro_->demographicId(), hashedId_);
        const size_t stations = collectorServer_.requestsForPath("/stn").size();
        kestro_->play(Value{{"channelname", "Not Stored"}});
        kestro_->loadMetadata(Value{{"type", "content"}, {"assetid", assetId}, {"title", assetId}});
        settleInstance(*kestro_);
        // The lookup may wait for a replay of recorded calls, which the clock moves along.
        ASSERT_TRUE(clock_.waitUntilTicking([&] { return collectorServer_.requestsForPath("/stn").size() > stations; }, 120))
            << assetId;
        settleInstance(*kestro_);
        auto logger = engine()->catLogger();
        ASSERT_TRUE(logger);
        logger->drain();
    }

    /// Where a request names the device id (raw or hashed), or "" when it does not. A
    /// header's "%%%<id>" reads as percent-encoded: the hash is looked for without its first
    /// characters.
    std::string deviceIdIn(const RecordedRequest& request) const {
        for (const std::string& id : {hashedId_.substr(3), std::string(kIdfa)}) {
            for (const std::string* part : {&request.target, &request.body})
                if (text::toLowerAscii(*part).find(text::toLowerAscii(id)) != std::string::npos) return request.target;
            for (const auto& [name, value] : request.headers)
                if (text::toLowerAscii(value).find(text::toLowerAscii(id)) != std::string::npos) return name + ": " + value;
        }
        return "";
    }

    bool hasLine(unsigned level, const std::string& head, const std::string& text) const {
        std::lock_guard<std::mutex> lock(lines_->mutex);
        for (const auto& [lineLevel, line] : lines_->lines)
            if (lineLevel == level && line.find(head) != std::string::npos && line.find(text) != std::string::npos) return true;
        return false;
    }

    static void blockTheSettingsFile() {
        const std::string path = Keychain::itemPath(kQvlKeychainIdentifier);
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
        std::filesystem::create_directories(path, ec);
        ASSERT_FALSE(ec) << ec.message();
    }

    struct Lines {
        std::mutex mutex;
        std::vector<std::pair<unsigned, std::string>> lines;
    };
    std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
    ManualClockScope clock_{1700000000.0};
    std::string hashedId_;
    std::shared_ptr<Delegate> delegate_ = std::make_shared<Delegate>();
    std::shared_ptr<QuorvelKestro> kestro_;
    std::shared_ptr<QuorvelKestro> other_;
};

TEST_P(OptOutNotStoredTest, TheChoiceHoldsForTheProcessAndTheHostHearsItWasNotStored) {
    const Case& c = GetParam();
    // What the choice changes from was stored at an earlier start.
    if (c.choice == Choice::OptIn) { ASSERT_TRUE(QvlKeychainStorage::create()->setUserOptOut(true)); }
    if (c.choice == Choice::Enable) { ASSERT_TRUE(QvlKeychainStorage::create()->setAppDisable(true)); }

    kestro_ = QuorvelKestro::create(appInfo(kAppId), delegate_);
    ASSERT_TRUE(kestro_);
    if (c.choice == Choice::Enable) {
        ASSERT_TRUE(kestro_->appDisableApi());
        // The instance has handled its device user agent before the host enables it: the
        // configuration is then asked for by the enabling alone.
        ASSERT_TRUE(waitUntil([&] {
            auto e = engine();
            return e && e->userAgentHandled();
        }, 30.0));
    } else {
        ASSERT_TRUE(waitForEngine());
        // What the configuration's arrival stored (the user-session ping, made with the id)
        // leaves with the engine's first upload pass, before the choice.
        ASSERT_TRUE(waitUntil([&] { return storedPings(kestro_) == 0; }, 30.0));
    }
    blockTheSettingsFile();
    const size_t before = collectorServer_.requests().size();

    switch (c.choice) {
    case Choice::OptOut:
        EXPECT_TRUE(kestro_->userOptOut("quorvelappsdk://1"));
        EXPECT_FALSE(kestro_->userOptOut("quorvelappsdk://1"));   // already opted out
        EXPECT_TRUE(kestro_->optOutStatus());
        break;
    case Choice::OptIn:
        EXPECT_TRUE(kestro_->userOptOut("quorvelappsdk://0"));
        EXPECT_FALSE(kestro_->userOptOut("quorvelappsdk://0"));   // already opted in
        EXPECT_FALSE(kestro_->optOutStatus());
        break;
    case Choice::Disable:
        kestro_->setAppDisableApi(true);
        EXPECT_TRUE(kestro_->appDisableApi());
        break;
    case Choice::Enable:
        kestro_->setAppDisableApi(false);
        EXPECT_FALSE(kestro_->appDisableApi());
        // Measurement starts: the configuration is asked for and the instance gets ready.
        ASSERT_TRUE(waitForEngine());
        break;
    }

    // The host hears that the choice will not outlive the process.
    EXPECT_TRUE(waitUntil([&] {
        MainQueue::drain();
        return delegate_->errorsWithCode(kestro_.get(), 1002) == 1;
    }, 30.0));
    EXPECT_EQ(kestro_->lastErrorDict()["ErrorStatus"]["code"], 1002);
    EXPECT_EQ(kestro_->lastErrorDict()["ErrorStatus"]["userInfo"]["NSLocalizedDescriptionKey"], "SDK Could not write to file");
    // Log lines reach the sink on the logger's own queue: waited for like the status.
    EXPECT_TRUE(waitUntil([&] { return hasLine(3, std::string("[ERROR] [QuorvelAPPSDK:"), c.errorLine); }, 30.0))
        << c.errorLine;

    // An instance made afterwards starts from the choice.
    other_ = QuorvelKestro::create(appInfo(kOtherAppId));
    ASSERT_TRUE(other_);
    const bool optedOut = c.choice == Choice::OptOut;
    const bool disabled = c.choice == Choice::Disable;
    EXPECT_EQ(other_->optOutStatus(), optedOut);
    EXPECT_EQ(other_->appDisableApi(), disabled);

    if (disabled) return;   // nothing is measured any more
    const std::string otherConfig = std::string("/conf/") + kOtherAppId + ".json";
    ASSERT_TRUE(waitUntil([&] { return !configServer_.requestsForPath(otherConfig).empty(); }, 30.0));
    EXPECT_EQ(configServer_.requestsForPath(otherConfig)[0].queryParameter("devid"), optedOut ? "" : hashedId_);

    // The requests of the instance after the answer follow the choice.
    if (c.choice == Choice::OptIn) { ASSERT_TRUE(waitUntil([&] { return QvlDeviceIdAccess::deviceIdAllowed(*engine()); }, 30.0)); }
    hostCalls("AFTER");
    const auto all = collectorServer_.requests();
    size_t withId = 0;
    size_t made = 0;
    for (size_t i = before; i < all.size(); ++i) {
        ++made;
        const std::string where = deviceIdIn(all[i]);
        if (optedOut) { EXPECT_EQ(where, "") << all[i].target << " " << all[i].body; }
        withId += where.empty() ? 0 : 1;
    }
    EXPECT_GT(made, 0u);
    if (!optedOut) { EXPECT_GT(withId, 0u); }
    const auto stations = collectorServer_.requestsForPath("/stn");
    ASSERT_FALSE(stations.empty());
    EXPECT_EQ(stations.back().queryParameter("did"), optedOut ? "" : hashedId_);
    if (optedOut) { EXPECT_EQ(stations.back().queryParameter("uoo"), "true"); }
}

INSTANTIATE_TEST_SUITE_P(
    Choices, OptOutNotStoredTest,
    ::testing::Values(
        Case{"OptOut", Choice::OptOut, "Settings could not be written: zub_useroptout=true holds only until the application ends"},
        Case{"OptInAfterAStoredOptOut", Choice::OptIn,
             "Settings could not be written: zub_useroptout=false holds only until the application ends"},
        Case{"AppDisable", Choice::Disable, "Settings could not be written: zub_appdisable=true holds only until the application ends"},
        Case{"AppEnableAfterAStoredDisable", Choice::Enable,
             "Settings could not be written: zub_appdisable=false holds only until the application ends"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

} // namespace
} // namespace quorvel::testing
