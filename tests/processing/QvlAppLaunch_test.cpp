// Launch sessions driven by the application's life-cycle notifications, on a manual clock
// whose device uptime the test sets. The launch record is kept in the user defaults of the
// test's data root; a later launch in the same test re-reads it, as the next process would.
#include "processing/QvlAppLaunch.h"
#include "processing/QvlAppLaunchDataProcess.h"
#include "processing/QvlAppLaunchDataProcessManager.h"
#include "processing/QvlAppLaunchNotifications.h"

#include "foundation/QvlKeychainStorage.h"
#include "foundation/QvlLogger.h"
#include "platform/Application.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "quorvel/QuorvelPlatform.h"

#include "RecordingDoubles.h"
#include "TestSupport.h"

#include <atomic>
#include <thread>

using namespace quorvel;
using namespace quorvel::testing;

namespace {

constexpr double kNow = 1700000000.0;
constexpr const char* kMaster = "P00000000-AAAA-4BBB-8CCC-000000000001";

class AppLaunchTest : public KestroTest {
protected:
    void SetUp() override {
        Application::setState(ApplicationState::Active);
        QvlAppLaunchDataProcess::setSharedAppLaunch(nullptr);
        // The registry's settings follow this test's data root.
        QvlAppLaunchDataProcessManager::sharedInstance()->keychainStorage()->initializeCachedVariables();
        keychain_ = QvlKeychainStorage::create();
    }
    void TearDown() override {
        QvlAppLaunchDataProcess::setSharedAppLaunch(nullptr);
        Application::setState(ApplicationState::Active);
    }

    void at(double uptime) { clock_.clock().setUptime(uptime); }
    void launch(double uptime) {
        at(uptime);
        Application::postDidFinishLaunching();
    }
    void background(double uptime) {
        at(uptime);
        Application::postDidEnterBackground();
    }
    void foreground(double uptime) {
        at(uptime);
        Application::postWillEnterForeground();
    }
    std::shared_ptr<QvlAppLaunch> record() { return QvlAppLaunchDataProcess::sharedAppLaunch(); }
    /// (duration, crashed) of the queued launch pings, oldest first.
    std::vector<std::pair<int, bool>> queue() {
        std::vector<std::pair<int, bool>> out;
        for (const auto& ping : record()->pingsQueue()) out.emplace_back(ping.duration, ping.isCrashed);
        return out;
    }
    int newSessions() const { return newSessions_.load(); }

    ManualClockScope clock_{kNow};
    std::shared_ptr<QvlKeychainStorage> keychain_;
    BroadcastLog log_;
    std::atomic<int> newSessions_{0};
    ObserverToken sessionToken_ = NotificationCenter::shared().addObserver(
        kNewLaunchSessionStartedNotification, nullptr, [this](const Notification&) { ++newSessions_; });
};

using Pings = std::vector<std::pair<int, bool>>;

TEST_F(AppLaunchTest, ASessionContinuesWithinFiveMinutesAndANewOneStartsAfter) {
    launch(400);   // a first launch closes the empty record into a ping of no duration
    ASSERT_TRUE(record());
    EXPECT_EQ(queue(), (Pings{{0, false}}));
    EXPECT_EQ(newSessions(), 1);
    EXPECT_TRUE(record()->isCrashed());   // running
    EXPECT_EQ(record()->launchTime(), 400u);

    background(1000);
    EXPECT_FALSE(record()->isCrashed());
    EXPECT_TRUE(QvlAppLaunchDataProcess::isBackgroundState());
    foreground(1250);   // 250 s away: the session goes on, without the time away
    EXPECT_FALSE(QvlAppLaunchDataProcess::isNewLaunchSession());
    EXPECT_EQ(record()->launchTime(), 650u);
    EXPECT_EQ(record()->terminationTime(), 1250u);
    EXPECT_EQ(queue().size(), 1u);
    EXPECT_EQ(newSessions(), 1);

    background(2000);
    foreground(2301);   // 301 s away: the session (650 to 2000) becomes a ping
    EXPECT_TRUE(QvlAppLaunchDataProcess::isNewLaunchSession());
    EXPECT_EQ(queue(), (Pings{{0, false}, {1350, false}}));
    EXPECT_EQ(record()->launchTime(), 2301u);
    EXPECT_EQ(newSessions(), 2);
    EXPECT_TRUE(log_.contains("Create Launch Ping: duration 1350 is crashed 0", 2));
    EXPECT_TRUE(log_.contains("Detected Launch. Duration 1350 seconds", 2));
}

TEST_F(AppLaunchTest, ADeviceRestartStartsANewSession) {
    launch(5000);
    background(6000);
    foreground(100);   // the uptime restarted below the pause
    EXPECT_EQ(queue(), (Pings{{0, false}, {1000, false}}));
    EXPECT_EQ(record()->launchTime(), 100u);
}

TEST_F(AppLaunchTest, ASessionThatNeverPausedIsACrashAtTheNextLaunch) {
    keychain_->setLaunchProcessorMasterAppId(kMaster);   // the record is kept only with a master
    launch(1000);
    const Value stored = UserDefaults::objectForKey(kAppLaunchDataObjectKey);
    EXPECT_EQ(stored.value("isCrashed", false), true);
    EXPECT_EQ(stored.value("launchTimeInSeconds", 0u), 1000u);

    launch(1500);   // the process was killed; the next one reads the record back
    EXPECT_TRUE(record()->isRestored());
    EXPECT_EQ(queue(), (Pings{{0, false}, {0, true}}));
    const Value after = UserDefaults::objectForKey(kAppLaunchDataObjectKey);
    ASSERT_EQ(after.at("delayedPingsQueue").size(), 2u);
    EXPECT_EQ(after["delayedPingsQueue"][1].value("isCrashed", false), true);

    // A session that paused before the process ended is no crash.
    background(1600);
    launch(5000);
    EXPECT_EQ(queue(), (Pings{{0, false}, {0, true}, {100, false}}));
}

TEST_F(AppLaunchTest, ALaunchInTheBackgroundChecksNoSession) {
    // A host started without being shown says so at its launch.
    at(1000);
    QuorvelPlatform::postApplicationDidFinishLaunchingInBackground();
    EXPECT_EQ(Application::state(), ApplicationState::Background);
    EXPECT_EQ(newSessions(), 1);
    EXPECT_TRUE(QvlAppLaunchDataProcess::isBackgroundState());
    EXPECT_TRUE(queue().empty());
    EXPECT_FALSE(log_.containsPrefix("Detected Launch."));
    EXPECT_TRUE(log_.contains("App Duration: processLaunchEvent (background)", 5));
    EXPECT_FALSE(log_.contains("App Duration: processLaunchEvent (foreground)"));

    // Shown later: its usage is measured from then on.
    foreground(1200);
    EXPECT_FALSE(QvlAppLaunchDataProcess::isBackgroundState());
    EXPECT_TRUE(log_.containsPrefix("Detected Launch."));
    EXPECT_EQ(newSessions(), 2);
    EXPECT_EQ(record()->launchTime(), 1200u);
}

TEST_F(AppLaunchTest, TheLaunchWritesItsMasterAppIdToTheConsole) {
    // No instance and so no logger may exist at a launch: the line goes to the console.
    keychain_->setLaunchProcessorMasterAppId(kMaster);
    RecordedLines console;
    QvlLogger::setLogSink([&console](unsigned level, const std::string& line) { console.add(level, line); });
    launch(1000);
    QvlLogger::setLogSink(nullptr);
    EXPECT_EQ(console.count(std::string("[1700000000] Launched with a master appId: ") + kMaster, 2), 1u);
    EXPECT_FALSE(log_.containsPrefix("Launched with a master appId"));
}

TEST_F(AppLaunchTest, WithoutALaunchTheEventsChangeNothing) {
    background(1000);
    foreground(2000);
    EXPECT_FALSE(record());
    EXPECT_FALSE(QvlAppLaunchDataProcess::isBackgroundState());
    EXPECT_TRUE(UserDefaults::objectForKey(kAppLaunchDataObjectKey).is_null());
}

TEST_F(AppLaunchTest, TerminationStampsTheEndOfAForegroundSession) {
    launch(1000);
    at(1400);
    Application::postWillTerminate();
    EXPECT_FALSE(record()->isCrashed());
    EXPECT_EQ(record()->terminationTime(), 1400u);
    EXPECT_TRUE(log_.contains("Application is terminated", 2));
}

TEST_F(AppLaunchTest, StoredRecordsAreCheckedBeforeTheyAreTrusted) {
    keychain_->setLaunchProcessorMasterAppId(kMaster);
    const Value goodPing = {{"duration", 30}, {"isCrashed", false}, {"created", kNow - 100}};
    Value manyPings = Value::array();
    for (size_t i = 0; i <= QvlAppLaunch::kMaxStoredPings; ++i) manyPings.push_back(goodPing);
    struct Case {
        const char* name;
        Value stored;
    };
    const Case damaged[] = {
        {"not a dictionary", Value("launch")},
        {"negative time", {{"launchTimeInSeconds", -5}}},
        {"time as text", {{"terminationTimeInSeconds", "12"}}},
        {"fractional time", {{"launchTimeInSeconds", 12.5}}},
        {"huge time", {{"launchTimeInSeconds", 9000000000000000000ULL}}},
        {"huge older time", {{"launchTime", 1e300}}},
        {"crash flag as text", {{"isCrashed", "yes"}}},
        {"ping list not a list", {{"delayedPingsQueue", Value::object()}}},
        {"huge ping list", {{"delayedPingsQueue", manyPings}}},
        {"negative duration", {{"delayedPingsQueue", {{{"duration", -1}, {"created", kNow}}}}}},
        {"duration over a day", {{"delayedPingsQueue", {{{"duration", 86401}, {"created", kNow}}}}}},
        {"creation as text", {{"delayedPingsQueue", {{{"duration", 1}, {"created", "x"}}}}}},
        {"foreign class", {{"delayedPingsQueue", {{{"$class", "NSString"}, {"duration", 1}, {"created", kNow}}}}}},
    };
    for (const auto& c : damaged) {
        SCOPED_TRACE(c.name);
        log_.clear();
        UserDefaults::setObjectForKey(kAppLaunchDataObjectKey, c.stored);
        launch(1000);
        EXPECT_FALSE(record()->isRestored());
        EXPECT_TRUE(log_.containsPrefix("catching Exception in processForegroundEvent with name: InvalidArchiveException, reason: ", 3));
        // A new record took its place.
        EXPECT_EQ(queue(), (Pings{{0, false}}));
        EXPECT_EQ(UserDefaults::objectForKey(kAppLaunchDataObjectKey).value("launchTimeInSeconds", 0u), 1000u);
    }

    // The older form: times in ticks of the monotonic clock, pings under the older class name.
    UserDefaults::setObjectForKey(kAppLaunchDataObjectKey,
                                  Value{{"launchTime", 5e11},
                                        {"terminationTime", 8e11},
                                        {"isCrashed", false},
                                        {"delayedPingsQueue", {{{"$class", "QvlAppLanchPing"}, {"duration", 30}, {"isCrashed", true}, {"created", kNow - 100}}}}});
    launch(1000);   // 200 s after the pause: the session goes on
    ASSERT_TRUE(record()->isRestored());
    EXPECT_EQ(queue(), (Pings{{30, true}}));
    EXPECT_EQ(record()->launchTime(), 700u);
    EXPECT_EQ(record()->terminationTime(), 1000u);

    // Without a master app id nothing stored is used.
    keychain_->setLaunchProcessorMasterAppId(std::string());
    launch(1000);
    EXPECT_FALSE(record()->isRestored());
}

TEST_F(AppLaunchTest, AppDisableDropsTheRecordAndStopsSaving) {
    keychain_->setLaunchProcessorMasterAppId(kMaster);
    launch(1000);
    ASSERT_FALSE(UserDefaults::objectForKey(kAppLaunchDataObjectKey).is_null());
    keychain_->setAppDisable(true);
    EXPECT_TRUE(UserDefaults::objectForKey(kAppLaunchDataObjectKey).is_null());
    EXPECT_TRUE(queue().empty());
    background(2000);
    foreground(5000);   // a new session, but no ping and nothing saved
    EXPECT_TRUE(queue().empty());
    EXPECT_TRUE(UserDefaults::objectForKey(kAppLaunchDataObjectKey).is_null());
}

TEST_F(AppLaunchTest, ANewMasterAppIdEmptiesTheQueue) {
    keychain_->setLaunchProcessorMasterAppId(kMaster);
    launch(1000);
    ASSERT_EQ(queue().size(), 1u);
    keychain_->setLaunchProcessorMasterAppId(std::string("P00000000-AAAA-4BBB-8CCC-000000000002"));
    EXPECT_TRUE(queue().empty());
    EXPECT_TRUE(log_.contains(std::string("Master AppId updated from: ") + kMaster + " to: P00000000-AAAA-4BBB-8CCC-000000000002", 2));
}

TEST_F(AppLaunchTest, AppendingAndTakingAllNeverLoseAPing) {
    // Saving is off (app disabled), so only the queue's own steps are measured.
    keychain_->setAppDisable(true);
    auto launchRecord = QvlAppLaunch::create(keychain_);
    constexpr int kPings = 2000;
    std::atomic<bool> done{false};
    size_t taken = 0;
    std::thread taker([&] {
        while (!done.load()) taken += launchRecord->takeAllPings().size();
    });
    for (int i = 0; i < kPings; ++i) {
        QvlAppLaunchPing ping;
        ping.duration = i % 100;
        launchRecord->appendPing(ping);
    }
    done.store(true);
    taker.join();
    taken += launchRecord->takeAllPings().size();
    EXPECT_EQ(taken, static_cast<size_t>(kPings));
}

} // namespace
