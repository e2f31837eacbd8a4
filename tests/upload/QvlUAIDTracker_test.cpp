// The user-session identifier and its EMM and session pings, over a fake engine with real
// global variables and a real ping store, and a manual clock for the identifier's lifetime.
#include "FakeEngine.h"
#include "TestSupport.h"

#include "foundation/QvlCache.h"
#include "foundation/QvlGlobalsStorage.h"
#include "platform/PlatformSettings.h"
#include "platform/SerialQueue.h"
#include "platform/Text.h"
#include "upload/QvlUAIDRequestBase.h"
#include "upload/QvlUAIDTracker.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

namespace quorvel::testing {
namespace {

// The identifier ends with the creation time in whole seconds, so this start time shows up as the
// suffix "1700000000".
constexpr double kStart = 1700000000.0;
constexpr const char* kAppId = "PA1B2C3D4-0000-4C3D-8E9F-0123456789AB";
constexpr const char* kDeviceId = "9a8b7c6d5e4f30211f2e3d4c5b6a7980";
// The placeholders are filled from the global variables; the tests expect the device id in c9, the
// current identifier in sessionId, and uoo empty while the opt-out is empty.
constexpr const char* kEmmUrl = "https://emm.example.test/cgi-bin/gn?prd=emm&c9=devid,|![zub_deviceid]!|"
                                "&q=|![zub_quid]!|&sessionId=|![(zub_usersessionid)]!|&uoo=|![zub_useroptout]!|";
constexpr const char* kSessionUrl = "|!zub_prefprotocol!|://session.example.test/cgi-bin/gn?prd=session"
                                    "&c9=devid,|![zub_deviceid]!|&sessionId=|![(zub_usersessionid)]!|&uoo=|![zub_useroptout]!|";

class QvlUAIDTrackerTest : public KestroTest {
protected:
    void SetUp() override {
        // The second argument turns ad tracking on; one test sets it to false to strip the device
        // identifier from the pings.
        PlatformSettings::shared().setAdvertisingIdentifier("6D92078A-8246-4BA4-AE5B-76104861E7DC", true);
        build(Value{{"zub_emmurl_app", kEmmUrl}, {"zub_sessionurl", kSessionUrl}, {"zub_useroptout", ""}});
    }
    // The engine is stopped here because tests that rebuild it stop the old engine themselves
    // before calling build again.
    void TearDown() override { engine_->stop(); }

    // The ping store is opened for kAppId, and refreshedDeviceId is the device id the pings carry;
    // creating the tracker already makes an identifier.
    void build(const Value& globals) {
        FakeEngineParts parts;
        parts.logLevel = 5;
        parts.cacheQueue = true;
        parts.pingStoreAppId = kAppId;
        parts.globals = globals;
        parts.refreshedDeviceId = kDeviceId;
        engine_ = FakeEngine::create(parts);
        tracker_ = QvlUAIDTracker::create(engine_);
    }

    // The identifier is the zub_usersessionid global, read as text.
    std::string identifier() const { return text::scalarText(engine_->globals_->objectForKey(std::string("zub_usersessionid"))); }
    /// The identifier pings stored so far, oldest first (after the cache queue ran the writes).
    std::vector<Value> rows() {
        // The tracker writes its rows on the cache queue, so that queue is drained before the rows
        // are read.
        engine_->cacheQueue_->sync([] {});
        return engine_->storedRows(QvlCache::kTableUpload);
    }
    /// The identifiers the stored pairs announce, one entry per pair.
    std::vector<std::string> announced() {
        std::vector<std::string> out;
        for (const auto& row : rows()) {
            // Only the EMM row (processor 101) is counted, so a pair of pings gives one entry, and
            // an EMM ping stored without a session ping counts as well.
            if (row["processor"] != "101") continue;
            const std::string msg = row["msg"].get<std::string>();
            const auto at = msg.find("sessionId=");
            // The value runs from just after "sessionId=" (10 characters) up to the next '&'; for
            // "sessionId=X&uoo=" the result is "X".
            out.push_back(msg.substr(at + 10, msg.find('&', at) - at - 10));
        }
        return out;
    }

    ManualClockScope clock_{kStart};
    std::shared_ptr<FakeEngine> engine_;
    std::shared_ptr<QvlUAIDTracker> tracker_;
};

TEST_F(QvlUAIDTrackerTest, CreationMakesTheIdentifierAndNothingIsSentBeforeTheFirstConfiguration) {
    const std::string first = identifier();
    // The identifier is 29 characters followed by the 10-digit creation time.
    EXPECT_EQ(first.size(), 29u + 10u);
    EXPECT_EQ(first.substr(29), "1700000000");
    EXPECT_EQ(tracker_->UAIDcreationTimestamp(), kStart);
    EXPECT_EQ(tracker_->UAIDrefreshInterval(), 86400);
    EXPECT_FALSE(tracker_->initialRequestSent());
    // Even 90000 seconds, past the 86400-second lifetime, change nothing while no configuration
    // response has come: no rows are stored and the identifier is kept.
    clock_.clock().advance(90000);
    tracker_->handleQUIDChanges();
    tracker_->handleExistingSessionProgress();
    tracker_->handleNewViewingSession();
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(identifier(), first);
}

TEST_F(QvlUAIDTrackerTest, TheFirstConfigurationSendsThePairOnce) {
    const std::string first = identifier();
    clock_.clock().advance(600);
    tracker_->handleConfigResponse();
    // A second configuration response stores no second pair.
    tracker_->handleConfigResponse();
    const auto stored = rows();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0]["processor"], "101");
    // The EMM ping is processor 101 with type 14, and the session ping is processor 102 with type
    // 13.
    EXPECT_EQ(stored[0]["type"], "14");
    EXPECT_EQ(stored[1]["processor"], "102");
    EXPECT_EQ(stored[1]["type"], "13");
    for (const auto& row : stored) {
        EXPECT_EQ(row["requesttype"], "GET");
        EXPECT_EQ(row["useragent"], kDeviceId);
        // The rows are stamped with the clock at the configuration response, 600 seconds after the
        // start.
        EXPECT_EQ(row["timestamp"], "1700000600");
        const std::string msg = row["msg"].get<std::string>();
        EXPECT_NE(msg.find("sessionId=" + first + "&"), std::string::npos) << msg;
        EXPECT_NE(msg.find(std::string("c9=devid,") + kDeviceId), std::string::npos) << msg;
        // With an empty opt-out, each message ends with an empty uoo parameter.
        EXPECT_EQ(msg.substr(msg.size() - 5), "&uoo=") << msg;
    }
    EXPECT_EQ(stored[1]["msg"].get<std::string>().rfind("https://session.example.test/", 0), 0u);
    EXPECT_EQ(identifier(), first);
    EXPECT_TRUE(tracker_->initialRequestSent());
    EXPECT_EQ(engine_->logger_->count("UAIDTracker: Sending initial EMM and Session pings on config response (" + first + ")", 5), 1u);
    EXPECT_TRUE(engine_->logger_->contains("EMM UAID request Ping is created and saved to Upload", 2));
    EXPECT_TRUE(engine_->logger_->contains("Session UAID request Ping is created and saved to Upload", 2));
    // The device-id globals were refreshed without firing again.
    EXPECT_EQ(engine_->uaidPingFirings.load(), 0);
    EXPECT_GE(engine_->deviceIdRefreshes.load(), 1);
}

TEST_F(QvlUAIDTrackerTest, AFirstConfigurationAfterTheLifetimeMakesANewIdentifier) {
    const std::string first = identifier();
    // 25 hours is more than the default lifetime of 24, so the first configuration response
    // replaces the identifier before it announces it.
    clock_.clock().advance(25 * 3600);
    tracker_->handleConfigResponse();
    EXPECT_NE(identifier(), first);
    EXPECT_EQ(announced(), std::vector<std::string>{identifier()});
    EXPECT_EQ(tracker_->UAIDcreationTimestamp(), kStart + 25 * 3600);
}

TEST_F(QvlUAIDTrackerTest, TheLifetimeComesFromTheLatestPositiveConfigurationValue) {
    struct Case {
        const char* value;
        int64_t expected;
    };
    // Only a positive number replaces the lifetime: "0", "abc", "" and "-5" each keep the 60 from
    // before, and "120" takes over.
    const std::vector<Case> cases = {{"60", 60}, {"0", 60}, {"abc", 60}, {"", 60}, {"-5", 60}, {"120", 120}};
    for (const auto& c : cases) {
        engine_->globals_->setObjectForKey(Value(c.value), std::string("zub_uaidrefreshtime"));
        tracker_->handleConfigResponse();
        EXPECT_EQ(tracker_->UAIDrefreshInterval(), c.expected) << c.value;
    }
    // Only the first of these configuration responses stores a pair.
    EXPECT_EQ(rows().size(), 2u);
}

TEST_F(QvlUAIDTrackerTest, AnExpiredIdentifierIsAnnouncedOnceAndReplacedByTheNextViewingSession) {
    engine_->globals_->setObjectForKey(Value("60"), std::string("zub_uaidrefreshtime"));
    tracker_->handleConfigResponse();
    const std::string first = identifier();
    // Not past the lifetime yet (strictly greater is needed).
    clock_.clock().advance(60);
    tracker_->handleExistingSessionProgress();
    tracker_->handleNewViewingSession();
    EXPECT_EQ(announced().size(), 1u);

    // One more second, 61 in all, is past the 60-second lifetime.
    clock_.clock().advance(1);
    tracker_->handleExistingSessionProgress();
    EXPECT_TRUE(tracker_->UAIDexpired());
    clock_.clock().advance(30);
    tracker_->handleExistingSessionProgress();
    // Two progress calls after the identifier expired give one more announcement of the same
    // identifier, not two.
    EXPECT_EQ(announced(), (std::vector<std::string>{first, first}));
    EXPECT_TRUE(engine_->logger_->contains(
        "UAIDTracker: Current UAID has been expired, but the session is still in progress. Sending EMM and Session pings "
        "with current UAID (" + first + ")", 5));

    // A new viewing session after the expiry makes and announces a new identifier, and it is no
    // longer expired.
    tracker_->handleNewViewingSession();
    const std::string second = identifier();
    EXPECT_NE(second, first);
    EXPECT_FALSE(tracker_->UAIDexpired());
    EXPECT_EQ(announced(), (std::vector<std::string>{first, first, second}));
    EXPECT_TRUE(engine_->logger_->contains(
        "UAIDTracker: Current UAID has been expired, new session is started. Sending EMM and Session pings with new UAID (" +
        second + ")", 5));
    // A fresh identifier: a new viewing session changes nothing.
    tracker_->handleNewViewingSession();
    EXPECT_EQ(announced().size(), 3u);
}

TEST_F(QvlUAIDTrackerTest, ADeviceIdentifierChangeAnnouncesANewIdentifier) {
    tracker_->handleConfigResponse();
    const std::string first = identifier();
    clock_.clock().advance(5);
    // A device-identifier change makes a new identifier at once, stamps it with the current time
    // and announces it.
    tracker_->handleQUIDChanges();
    EXPECT_NE(identifier(), first);
    EXPECT_EQ(announced(), (std::vector<std::string>{first, identifier()}));
    EXPECT_EQ(tracker_->UAIDcreationTimestamp(), kStart + 5);
    EXPECT_TRUE(engine_->logger_->contains(
        "UAIDTracker: QUID change detected. Sending updated EMM and Session pings with updated UAID (" + identifier() + ")", 5));
}

TEST_F(QvlUAIDTrackerTest, AnEmptySessionTemplateStoresOnlyTheEmmPing) {
    engine_->stop();
    // An empty session template leaves the EMM ping alone in the store.
    build(Value{{"zub_emmurl_app", kEmmUrl}, {"zub_sessionurl", ""}, {"zub_useroptout", ""}});
    tracker_->handleConfigResponse();
    const auto stored = rows();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["processor"], "101");
}

TEST_F(QvlUAIDTrackerTest, WithoutAdTrackingThePingsCarryNoDeviceIdentifier) {
    PlatformSettings::shared().setAdvertisingIdentifier("6D92078A-8246-4BA4-AE5B-76104861E7DC", false);
    tracker_->handleConfigResponse();
    const auto stored = rows();
    ASSERT_EQ(stored.size(), 2u);
    for (const auto& row : stored) {
        const std::string msg = row["msg"].get<std::string>();
        // Without ad tracking the device id is empty, the opt-out reads true, the EMM q parameter
        // is empty and the useragent column is empty.
        EXPECT_NE(msg.find("c9=devid,&"), std::string::npos) << msg;
        EXPECT_NE(msg.find("&uoo=true"), std::string::npos) << msg;
        EXPECT_EQ(row["useragent"], "");
    }
    EXPECT_NE(stored[0]["msg"].get<std::string>().find("&q=&"), std::string::npos);
}

TEST_F(QvlUAIDTrackerTest, AnIncompleteTemplateStoresNothing) {
    engine_->stop();
    // A placeholder with no global leaves the EMM URL incomplete, so only the session ping
    // (processor 102) is stored.
    build(Value{{"zub_emmurl_app", "https://emm.example.test/e?x=|!zub_notthere!|"}, {"zub_sessionurl", kSessionUrl}});
    tracker_->handleConfigResponse();
    const auto stored = rows();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["processor"], "102");
    EXPECT_TRUE(engine_->logger_->contains("EMM UAID request URL Format: https://emm.example.test/e?x=|!zub_notthere!|", 5));
    EXPECT_TRUE(engine_->logger_->containsPrefix("EMM UAID request URL Incomplete:  ", 3));
}

TEST_F(QvlUAIDTrackerTest, AnIdentifierPingThatCouldNotBeWrittenIsNotAnnouncedAsSaved) {
    // The store refuses every row of the upload table.
    ASSERT_TRUE(rows().empty());
    const auto path = QvlCache::databasePathForInstanceId(std::string("0"), std::string(kAppId), nullptr);
    ASSERT_TRUE(path);
    // The trigger is added through a separate connection to the store's file, and it rejects every
    // insert into the upload table.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path->c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TRIGGER refuse BEFORE INSERT ON upload BEGIN SELECT RAISE(ABORT, 'no'); END", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close_v2(db);

    tracker_->handleConfigResponse();
    EXPECT_TRUE(rows().empty());
    EXPECT_FALSE(engine_->logger_->containsPrefix("EMM UAID request Ping is created"));
    EXPECT_FALSE(engine_->logger_->containsPrefix("Session UAID request Ping is created"));
    // The failed write is reported as error 13, and no "created" line is logged for either ping.
    EXPECT_TRUE(engine_->reporter_->has(13, "Failed to insert record"));
}

TEST_F(QvlUAIDTrackerTest, TheBaseRequestIsAbstract) {
    class Plain : public QvlUAIDRequestBase {};
    // A subclass that does not give urlFormat cannot be created: create returns nothing and logs
    // that the method is abstract.
    auto plain = QvlUAIDRequestBase::create<Plain>(engine_);
    EXPECT_FALSE(plain);
    EXPECT_TRUE(engine_->logger_->contains("ERROR! The method urlFormat is abstract. Should be implemented by the subclass.", 5));
}

} // namespace
} // namespace quorvel::testing
