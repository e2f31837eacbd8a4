// The qmovideo processor over a fake engine assembled from real parts: real global variables,
// configuration manager and ping store. Each test drives the processor on its own queue, as
// the engine does, and reads the stored ping URLs.
#include "processing/QvlQmoDataProcessor.h"

#include "engine/QvlApiWorker.h"
#include "foundation/QvlDeviceIdAccess.h"
#include "foundation/QvlUtil.h"

#include "ProcessingTestSupport.h"

#include <functional>
#include <map>

using namespace quorvel;
using namespace quorvel::testing;
using namespace quorvel::testing::processing;

namespace {

// Advertising identifier set for each case. With encryption set to "false", it is expected as the
// uid unchanged.
constexpr const char* kIdfa = "6D92078A-8246-4BA4-AE5B-76104861E7DC";
// The |![name]!| placeholders are filled at ping time. queryOf then reads them back under the keys
// aid, pos, ev, uid, idfa, dt and rnd.
constexpr const char* kQmoUrl =
    "https://collect.example.test/qmo?aid=|![zub_assetid]!|&pos=|![zub_currpos]!|&ev=|![zub_qmoevent]!|"
    "&uid=|![zub_uid]!|&idfa=|![zub_qmoidfa]!|&dt=|![zub_qmodevicetypeid]!|&rnd=|![zub_random]!|";

// Complete content metadata, including the tvstationid and programid keys this product requires.
// The length is in seconds and defaults to 300.
Value qmoMetadata(const std::string& assetId, const std::string& length = "300") {
    return Value{{"type", "content"},  {"assetid", assetId}, {"isfullepisode", "y"}, {"program", "Program"},
                 {"title", "Title"},   {"length", length},   {"airdate", "20240101 10:00:00"},
                 {"adloadtype", "2"},  {"tvstationid", "tqz"}, {"programid", "p1"}};
}

class QvlQmoDataProcessorTest : public ProductProcessorTest<QvlQmoDataProcessor> {
protected:

    /// One qmovideo tag of the cadence, enabled by the metadata rules.
    std::shared_ptr<QvlQmoDataProcessor> make(int cadence, const Value& tagExtra = Value::object(),
                                              const Value& globals = Value::object()) {
        // Caller globals are kept, and the onloadmetadata enable rule is added so qmovideo
        // measures. The tag always gets kQmoUrl. If loading fails the helper returns null, and
        // otherwise it stores the processor for the helpers below.
        Value all = globals;
        all["zub_eventfilter"] = {{"onloadmetadata", {enableRule("qmovideo")}}};
        Value extra = tagExtra;
        extra["zub_url"] = kQmoUrl;
        if (!load(Value::array({tagEntry(kQmoVideo, cadence, extra)}), all)) return nullptr;
        processor_ = QvlQmoDataProcessor::create(worker_, 0);
        return processor_;
    }
    // Each block runs synchronously on the processor's queue, so stored pings are readable as soon
    // as the call returns.
    void onQueue(const std::function<void()>& block) { processor_->dataProcessQueue()->sync(block); }
    void metadata(const Value& m) { onQueue([&] { processor_->processMetadataWithKjmGuidAndArrivalTime(m, "guid", kNow); }); }
    void playheads(std::initializer_list<int64_t> positions) {
        // Each position is its own queued call, so every one goes through the full playhead path
        // in turn.
        for (const int64_t position : positions) onQueue([&] { processor_->processPlayheadPositionWithArrivalTime(position, kNow); });
    }
    void end() { onQueue([&] { processor_->processEndWithArrivalTimeInternalCall(kNow, false); }); }

    // Each stored upload row's "msg" is parsed into a key-value map, in the order the rows are
    // returned.
    std::vector<std::map<std::string, std::string>> pings() {
        std::vector<std::map<std::string, std::string>> out;
        for (const auto& row : worker_->uploadRows()) out.push_back(queryOf(row["msg"].get<std::string>()));
        return out;
    }
    static std::vector<std::string> column(const std::vector<std::map<std::string, std::string>>& rows, const char* key) {
        std::vector<std::string> out;
        // Absent keys are written as "<missing>", so the column still has one value per row.
        for (const auto& row : rows) out.push_back(row.count(key) ? row.at(key) : "<missing>");
        return out;
    }

    static constexpr double kNow = 1700000000.0;
};

TEST_F(QvlQmoDataProcessorTest, CreationUploadsAtOnceAndRequiresTheProgramKeys) {
    // Even with a 90-second send timer, the impression cadence is not delayed.
    auto p = make(kImpression, Value::object(), {{"zub_sendtimer", "90"}});
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->delayedPings());
    EXPECT_FALSE(p->pingIsSent());
    EXPECT_EQ(p->processorType(), 9u);
    EXPECT_EQ(p->requiredMetadataParams(),
              (std::vector<std::string>{"type", "assetid", "isfullepisode", "program", "title", "length", "airdate",
                                        "adloadtype", "tvstationid", "programid"}));
}

TEST_F(QvlQmoDataProcessorTest, ModCadenceSendsALoopPingAtEachWholeMinuteAndEndedAtTheLength) {
    ASSERT_TRUE(make(kModCadence));
    metadata(qmoMetadata("qmo-1", "300"));
    // 0: the first playhead (and below 1); 61: no whole minute; 300: the length.
    playheads({0, 60, 61, 120, 300});
    auto rows = pings();
    EXPECT_EQ(column(rows, "pos"), (std::vector<std::string>{"60", "120"}));
    EXPECT_EQ(column(rows, "ev"), (std::vector<std::string>{"loop", "loop"}));
    end();
    rows = pings();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2].at("pos"), "300");
    EXPECT_EQ(rows[2].at("ev"), "ended");
    for (const auto& row : rows) {
        EXPECT_EQ(row.at("aid"), "qmo-1");
        EXPECT_EQ(row.at("dt"), "0002");
        // The random value must be exactly nine decimal digits.
        EXPECT_EQ(row.at("rnd").size(), 9u);
        EXPECT_EQ(row.at("rnd").find_first_not_of("0123456789"), std::string::npos);
    }
    // Every ping asked for an upload pass.
    worker_->transferQueue_->sync([] {});
    EXPECT_EQ(worker_->transfer_->uploads.load(), 3);
}

TEST_F(QvlQmoDataProcessorTest, AnEndRightAfterALoopPingSendsNothing) {
    ASSERT_TRUE(make(kModCadence));
    metadata(qmoMetadata("qmo-1", "60"));
    // With length 60, position 120 is past the length but still sends a loop ping because it falls
    // on a whole minute.
    playheads({0, 120});   // past the length, on a whole minute: a loop ping
    ASSERT_EQ(column(pings(), "ev"), (std::vector<std::string>{"loop"}));
    end();                 // nothing cleared the sent mark
    EXPECT_EQ(pings().size(), 1u);
    // The end still sets the event variable to "ended", even though no row is stored.
    EXPECT_EQ(processor_->cmsInfoDict()->objectForKey(std::string("zub_qmoevent")).value_or(Value()), "ended");
}

TEST_F(QvlQmoDataProcessorTest, ImpressionPingLimitAndRestartOfTheContent) {
    ASSERT_TRUE(make(kImpression, {{"zub_maxpingcount", "3"}}));
    metadata(qmoMetadata("qmo-1"));
    // With zub_maxpingcount 3, positions 10, 11 and 12 are sent and 13 is dropped.
    playheads({10, 11, 12, 13});   // the fourth is over the limit
    EXPECT_EQ(column(pings(), "pos"), (std::vector<std::string>{"10", "11", "12"}));
    playheads({50});               // still over the limit
    // A position of 1 after 50 counts as a restart: the counter resets and the ping is sent with
    // position 0.
    playheads({1});                // the content started again: counting restarts, and 1 is sent as 0
    EXPECT_EQ(column(pings(), "pos"), (std::vector<std::string>{"10", "11", "12", "0"}));
}

TEST_F(QvlQmoDataProcessorTest, DayPositionsAndUtcPlayheads) {
    ASSERT_TRUE(make(kImpression));
    metadata(qmoMetadata("qmo-1"));
    // 86401 is treated as a UTC position and refused with a log entry. 86400 is accepted and sent
    // as 0.
    playheads({86401});
    EXPECT_TRUE(pings().empty());
    EXPECT_TRUE(worker_->logger_->contains("UTC playhead positions are not supported by QMO", 5));
    playheads({86400});
    EXPECT_EQ(column(pings(), "pos"), (std::vector<std::string>{"0"}));
}

TEST_F(QvlQmoDataProcessorTest, AdsDisableAndNewContentEnablesAgain) {
    ASSERT_TRUE(make(kImpression));
    metadata(qmoMetadata("qmo-1"));
    playheads({5});
    // Preroll metadata sets the disable flag, so position 6 sends nothing until new content
    // metadata clears it.
    metadata(Value{{"type", "preroll"}, {"assetid", "ad-1"}});
    EXPECT_TRUE(processor_->disableFlag());
    playheads({6});
    metadata(qmoMetadata("qmo-2"));
    playheads({7});
    EXPECT_EQ(column(pings(), "aid"), (std::vector<std::string>{"qmo-1", "qmo-2"}));
    // Static pages are not for this product.
    metadata(Value{{"type", "static"}, {"section", "home"}});
    EXPECT_TRUE(worker_->logger_->contains("PID : (0, qmovideo, impression) Metadata for static page, skip it.", 5));
}

TEST_F(QvlQmoDataProcessorTest, DeviceIdentifiersOnlyWhileTrackingIsAllowed) {
    // The expected hashed uid comes from the real device-id helper, so the test depends on no
    // fixed hash text.
    const std::string hashed = QvlDeviceIdAccess(false).deviceIdWithEncryption(true).value_or("");
    ASSERT_FALSE(hashed.empty());
    struct Case {
        const char* name;
        bool tracking;
        const char* optOut;
        const char* encrypt;
        std::string uid;
        std::string idfa;
        bool storedOptOut = false;   // stored by userOptOut, the variable not yet replayed
    };
    // The uid is hashed when encryption is unset and raw when it is "false". Both fields become
    // "optout" when tracking is off, the variable is "true", or an opt-out is stored.
    const Case cases[] = {
        {"tracking on", true, "", "", hashed, kIdfa},
        {"tracking on, raw identifier", true, "false", "false", kIdfa, kIdfa},
        {"tracking off", false, "", "", "optout", "optout"},
        {"user opted out", true, "true", "", "optout", "optout"},
        {"opt-out stored", true, "", "", "optout", "optout", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PlatformSettings::shared().setAdvertisingIdentifier(kIdfa, c.tracking);
        ASSERT_TRUE(make(kImpression, Value::object(), {{"zub_encryptdevid", c.encrypt}}));
        worker_->setGlobal("zub_useroptout", c.optOut);
        worker_->keychain_->setUserOptOut(c.storedOptOut);
        // The asset id is built from the case's fields, so each case's metadata differs from the
        // others.
        metadata(qmoMetadata(c.optOut + std::string("-") + c.encrypt + (c.tracking ? "-on" : "-off") + (c.storedOptOut ? "-stored" : "")));
        playheads({30});
        const auto rows = pings();
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows.back().at("uid"), c.uid);
        EXPECT_EQ(rows.back().at("idfa"), c.idfa);
    }
}

} // namespace
