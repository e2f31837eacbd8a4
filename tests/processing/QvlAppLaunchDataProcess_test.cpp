// The app-launch processor and the registry that chooses the master app id, over fake
// engines assembled from real parts (configuration manager, global variables, keychain
// settings, ping store). Public instances are stood in for by objects whose identity the
// engines report as their owner's.
#include "processing/QvlAppLaunchDataProcess.h"
#include "processing/QvlAppLaunchDataProcessManager.h"
#include "processing/QvlAppLaunchNotifications.h"

#include "foundation/QvlKeychainStorage.h"
#include "foundation/QvlUtil.h"
#include "platform/Application.h"
#include "platform/NotificationCenter.h"

#include "ProcessingTestSupport.h"

#include <thread>

using namespace quorvel;
using namespace quorvel::testing;
using namespace quorvel::testing::processing;

namespace {

// The manual clock starts here, and `pingCreated` dates pings relative to it, so ping ages stay
// fixed.
constexpr double kNow = 1700000000.0;
// The crash flag, the duration, the creation time and the view-time offset each have their own
// query parameter, which tests read back with `queryOf`.
constexpr const char* kLaunchUrl =
    "https://collect.example.test/launch?crash=|![zub_appcrash]!|&sts=|![zub_segmenttimespent]!|"
    "&ct=|![zub_createtime]!|&vo=|![zub_viewtimeoffset]!|";

/// An engine that names its owning public instance.
class OwnedWorker : public ProcessingFakeWorker {
public:
    // The registry matches an engine to a public instance added with `addSdkInstance` through this
    // identity; a null owner ties the engine to no registered instance.
    std::shared_ptr<const void> sdkInstanceIdentity() const override { return owner; }
    std::shared_ptr<const void> owner;
};

// For example, `pingCreated(3600, 30, true)` is a crashed launch of 30 s created one hour before
// `kNow`.
QvlAppLaunchPing pingCreated(double secondsAgo, int duration, bool crashed = false) {
    QvlAppLaunchPing ping;
    ping.createdTimestamp = kNow - secondsAgo;
    ping.duration = duration;
    ping.isCrashed = crashed;
    return ping;
}

// Uses the process-wide registry. The shared app-launch record is cleared in both SetUp and
// TearDown, so no test sees another test's pings.
class AppLaunchProcessorTest : public ProcessingTest {
protected:
    void SetUp() override {
        ProcessingTest::SetUp();
        manager_ = QvlAppLaunchDataProcessManager::sharedInstance();
        manager_->keychainStorage()->initializeCachedVariables();
        QvlAppLaunchDataProcess::setSharedAppLaunch(nullptr);
    }
    void TearDown() override {
        // Processors are released before the engines they point to are stopped.
        processors_.clear();
        for (auto& w : others_) w->stop();
        QvlAppLaunchDataProcess::setSharedAppLaunch(nullptr);
        ProcessingTest::TearDown();
    }

    /// An engine of `appId` with one app-launch tag, ready, owned by `owner`.
    std::shared_ptr<OwnedWorker> engineFor(const std::string& appId, const std::shared_ptr<const void>& owner,
                                           const Value& globals = Value::object()) {
        // The app id also names the ping store, so rows land in that app's store. Like
        // `ProcessingTest::SetUp`, this waits for the user agent, then loads one kjmstatic
        // appstart tag with `kLaunchUrl` and marks the configuration ready. It returns null when
        // the wait or the load fails, and keeps the engine in `others_` so TearDown stops it.
        auto worker = std::make_shared<OwnedWorker>();
        FakeEngineParts parts = ProcessingFakeWorker::parts();
        parts.globals["zub_appid"] = appId;
        parts.pingStoreAppId = appId;
        worker->build(parts);
        worker->owner = owner;
        if (!waitUntil([&] { return worker->config_->devUserAgent().has_value(); })) return nullptr;
        if (!worker->loadConfiguration(configurationDocument(Value::array({tagEntry(kKjmStatic, kAppStart, {{"zub_url", kLaunchUrl}})}), globals))) {
            return nullptr;
        }
        worker->config_->setConfigReady(true);
        others_.push_back(worker);
        return worker;
    }
    // Creates with pid 0 and keeps a strong reference until TearDown or `processors_.clear()`.
    std::shared_ptr<QvlAppLaunchDataProcess> processorOf(const std::shared_ptr<ProcessingFakeWorker>& worker) {
        auto processor = QvlAppLaunchDataProcess::create(worker, 0);
        if (processor) processors_.push_back(processor);
        return processor;
    }
    // The master app id held in the registry's keychain settings; empty when none is chosen.
    std::string master() { return manager_->keychainStorage()->launchProcessorMasterAppId(); }

    /// Lets the processor's queue run what was posted to it.
    static void settle(const std::shared_ptr<QvlAppLaunchDataProcess>& processor) { processor->dataProcessQueue()->sync([] {}); }

    // A fixed clock keeps ping ages and row timestamps deterministic; `log_` collects log lines
    // for `contains` checks.
    ManualClockScope clock_{kNow};
    BroadcastLog log_;
    std::shared_ptr<QvlAppLaunchDataProcessManager> manager_;
    std::vector<std::shared_ptr<QvlAppLaunchDataProcess>> processors_;
    std::vector<std::shared_ptr<OwnedWorker>> others_;
};

// --- turning delayed pings into pings -------------------------------------------------------------

TEST_F(AppLaunchProcessorTest, TheNewestPingsOfTheLastTenDaysAreSentAndTheQueueEmpties) {
    // Three pings are stored: 1 h old (30 s, crashed), 11 days old (10 s) and 1 day old (20 s).
    // The 11-day ping is outside ten days and is never sent. Limit 200 sends both recent ones,
    // oldest first: 20 then 30. Limit 1 sends only the newest, 30. Limits 0 and -1 send none. In
    // every case the whole queue, the old ping included, ends empty.
    struct Case {
        const char* limit;
        std::vector<std::string> durations;   // of the stored pings, by creation
    };
    const Case cases[] = {{"200", {"20", "30"}}, {"1", {"30"}}, {"0", {}}, {"-1", {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        auto worker = engineFor(kAppId, nullptr);
        ASSERT_TRUE(worker);
        worker->keychain_->setLaunchProcessorMasterAppId(std::string(kAppId));
        worker->keychain_->setLaunchPingLimit(std::string(c.limit));
        // Each iteration uses a new engine over the same app's ping store, so earlier rows are
        // deleted before counting.
        worker->cacheQueue_->sync([&] { worker->cache_->deleteRowsOfTable(QvlCache::kTableUpload); });
        auto record = QvlAppLaunch::create(worker->keychain_);
        // Out of order; the oldest is eleven days old.
        record->setPingsQueue({pingCreated(3600, 30, true), pingCreated(11 * 86400, 10), pingCreated(86400, 20)});
        QvlAppLaunchDataProcess::setSharedAppLaunch(record);
        auto processor = processorOf(worker);
        ASSERT_TRUE(processor);
        processor->storePingsToSend();
        settle(processor);
        EXPECT_TRUE(record->pingsQueue().empty());
        std::vector<std::string> durations;
        for (const auto& row : worker->uploadRows()) {
            const auto query = queryOf(row["msg"].get<std::string>());
            durations.push_back(query.at("sts"));
            // The creation time is also written as the view-time offset, and crash is "1" only for
            // the 30 s ping, the one created crashed.
            EXPECT_EQ(query.at("ct"), query.at("vo"));
            EXPECT_EQ(query.at("crash"), query.at("sts") == "30" ? "1" : "0");
            // The ping's creation is its arrival time.
            EXPECT_EQ(row["timestamp"].get<std::string>().substr(0, 10), query.at("ct"));
        }
        EXPECT_EQ(durations, c.durations);
        // Lets the posted upload request run first: one upload pass when any ping was stored, none
        // otherwise.
        worker->transferQueue_->sync([] {});
        EXPECT_EQ(worker->transfer_->uploads.load(), c.durations.empty() ? 0 : 1);
        processors_.clear();
    }
}

// With no ping store id no row can be written, so both pings stay queued in their original order
// (5 then 6).
TEST_F(AppLaunchProcessorTest, APingWhoseRowCannotBeWrittenWaitsForTheNextTurn) {
    auto worker = std::make_shared<OwnedWorker>();
    FakeEngineParts parts = ProcessingFakeWorker::parts();
    parts.pingStoreAppId.clear();   // no ping store: no row can be written
    worker->build(parts);
    others_.push_back(worker);
    ASSERT_TRUE(waitUntil([&] { return worker->config_->devUserAgent().has_value(); }));
    ASSERT_TRUE(worker->loadConfiguration(configurationDocument(Value::array({tagEntry(kKjmStatic, kAppStart, {{"zub_url", kLaunchUrl}})}))));
    worker->config_->setConfigReady(true);
    worker->keychain_->setLaunchProcessorMasterAppId(std::string(kAppId));
    auto record = QvlAppLaunch::create(worker->keychain_);
    record->setPingsQueue({pingCreated(60, 5), pingCreated(30, 6)});
    QvlAppLaunchDataProcess::setSharedAppLaunch(record);
    auto processor = processorOf(worker);
    ASSERT_TRUE(processor);
    processor->storePingsToSend();
    settle(processor);
    ASSERT_EQ(record->pingsQueue().size(), 2u);
    EXPECT_EQ(record->pingsQueue()[0].duration, 5);
    EXPECT_EQ(record->pingsQueue()[1].duration, 6);
}

// Each case blocks one precondition: no master id, a configuration that is not ready, or a
// disabled app. The ping stays queued and no row is written.
TEST_F(AppLaunchProcessorTest, NothingIsTakenWithoutAMasterAReadyConfigurationOrWhileDisabled) {
    struct Case {
        const char* name;
        std::string master;
        bool ready;
        bool disabled;
    };
    const Case cases[] = {
        {"no master", "", true, false},
        {"configuration not ready", kAppId, false, false},
        {"app disabled", kAppId, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto worker = engineFor(kAppId, nullptr);
        ASSERT_TRUE(worker);
        worker->keychain_->setLaunchProcessorMasterAppId(c.master);
        worker->keychain_->setAppDisable(c.disabled);
        worker->config_->setConfigReady(c.ready);
        auto record = QvlAppLaunch::create(worker->keychain_);
        record->setPingsQueue({pingCreated(60, 5)});
        QvlAppLaunchDataProcess::setSharedAppLaunch(record);
        auto processor = processorOf(worker);
        processor->storePingsToSend();
        settle(processor);
        EXPECT_EQ(record->pingsQueue().size(), 1u);
        EXPECT_TRUE(worker->uploadRows().empty());
        // Clears the disabled flag before the next case.
        worker->keychain_->setAppDisable(false);
        processors_.clear();
    }
}

// --- the registry -----------------------------------------------------------------------------------

TEST_F(AppLaunchProcessorTest, AnEarlierUndecidedInstanceHoldsTheChoiceBack) {
    // Instances are indexed in the order they are added, so b sits right after a. Only b has a
    // processor, and a is still undecided, so no master can be chosen yet.
    auto a = std::make_shared<int>(1);
    auto b = std::make_shared<int>(2);
    manager_->addSdkInstance(a);
    manager_->addSdkInstance(b);
    auto workerB = engineFor("P0000000B-0000-4000-8000-00000000000B", b);
    ASSERT_TRUE(workerB);
    auto processorB = processorOf(workerB);
    ASSERT_TRUE(processorB);
    EXPECT_EQ(manager_->getIdxForInstance(b), std::optional<size_t>(*manager_->getIdxForInstance(a) + 1));
    // A has not learnt its configuration yet: no master.
    EXPECT_FALSE(manager_->getFirstKJMStaticEnabled());
    EXPECT_EQ(master(), "");
    EXPECT_FALSE(manager_->sharedMasterProcess());

    // Declaring that a has no app-launch processor makes b the first with one, so b's app id
    // becomes the master and its processor the shared master.
    manager_->removeLProcessForInstance(a);   // A's configuration has no app-launch tag
    EXPECT_EQ(master(), "P0000000B-0000-4000-8000-00000000000B");
    EXPECT_EQ(manager_->sharedMasterProcess(), processorB);

    // A configuration that could not be obtained makes A undecided again.
    manager_->undefineLProcessForInstance(a);
    EXPECT_FALSE(manager_->sharedMasterProcess());
    EXPECT_TRUE(log_.contains("Master instance does not have KJM static processor enable", 3));
}

// The stored master X has no engine here. With `zub_invalidatemaster` false, X stays master and
// there is no shared master process, so the log notes this. With true, Y's app id replaces X and
// Y's processor becomes the shared master. The stored master is reset to X at the start of each
// pass.
TEST_F(AppLaunchProcessorTest, AStoredMasterStaysUnlessTheCandidateAsksToReplaceIt) {
    for (const bool invalidate : {false, true}) {
        SCOPED_TRACE(invalidate ? "replace" : "keep");
        manager_->keychainStorage()->setLaunchProcessorMasterAppId(std::string("P0000000X-0000-4000-8000-00000000000X"));
        auto y = std::make_shared<int>(0);
        manager_->addSdkInstance(y);
        auto workerY = engineFor("P0000000Y-0000-4000-8000-00000000000Y", y,
                                 {{"zub_invalidatemaster", invalidate ? "true" : "false"}});
        ASSERT_TRUE(workerY);
        // Cleared so the log check sees only what creating Y's processor logged.
        log_.clear();
        auto processorY = processorOf(workerY);
        ASSERT_TRUE(processorY);
        EXPECT_EQ(processorY->isInvalidateMasterAppId(), invalidate);
        if (invalidate) {
            EXPECT_EQ(master(), "P0000000Y-0000-4000-8000-00000000000Y");
            EXPECT_EQ(manager_->sharedMasterProcess(), processorY);
        } else {
            EXPECT_EQ(master(), "P0000000X-0000-4000-8000-00000000000X");
            EXPECT_FALSE(manager_->sharedMasterProcess());
            EXPECT_TRUE(log_.contains("Master instance does not have KJM static processor enable", 3));
        }
        processors_.clear();
    }
}

// The only registered instance's processor becomes master during `create`. The waiting ping (60 s
// old, 42 s long) is then stored on the processor's queue, which `settle` runs before rows are
// read.
TEST_F(AppLaunchProcessorTest, TheMasterSendsTheWaitingPingsWhenItIsMade) {
    auto owner = std::make_shared<int>(0);
    manager_->addSdkInstance(owner);
    auto worker = engineFor(kAppId, owner);
    ASSERT_TRUE(worker);
    auto record = QvlAppLaunch::create(worker->keychain_);
    record->setPingsQueue({pingCreated(60, 42)});
    QvlAppLaunchDataProcess::setSharedAppLaunch(record);
    auto processor = processorOf(worker);   // becomes the master, then sends
    ASSERT_TRUE(processor);
    EXPECT_EQ(master(), kAppId);
    settle(processor);
    ASSERT_EQ(worker->uploadRows().size(), 1u);
    EXPECT_EQ(queryOf(worker->uploadRows()[0]["msg"].get<std::string>()).at("sts"), "42");
}

// `zub_bgtimeout` "2" is in minutes, which gives the 120 s threshold asserted below.
TEST_F(AppLaunchProcessorTest, TheMastersBackgroundThresholdEndsASessionSooner) {
    auto owner = std::make_shared<int>(0);
    manager_->addSdkInstance(owner);
    auto worker = engineFor(kAppId, owner, {{"zub_bgtimeout", "2"}});   // two minutes
    ASSERT_TRUE(worker);
    auto processor = processorOf(worker);
    ASSERT_TRUE(processor);
    ASSERT_EQ(processor->backgroundThreshold(), 120.0);
    ASSERT_EQ(manager_->sharedMasterProcess(), processor);

    // The notifications are timed by the clock's uptime: 1500 − 1000 gives the 500 s session, and
    // 1750 − 1500 gives 250 s in the background, which is over 120 s and so starts a new launch
    // session.
    clock_.clock().setUptime(1000);
    Application::postDidFinishLaunching();
    clock_.clock().setUptime(1500);
    Application::postDidEnterBackground();
    clock_.clock().setUptime(1750);   // 250 s away: within five minutes, but over the master's threshold
    Application::postWillEnterForeground();
    EXPECT_TRUE(QvlAppLaunchDataProcess::isNewLaunchSession());
    settle(processor);
    // The master sent each launch ping as its session closed: the first launch's, then 500 s.
    std::vector<std::string> durations;
    for (const auto& row : worker->uploadRows()) durations.push_back(queryOf(row["msg"].get<std::string>()).at("sts"));
    EXPECT_EQ(durations, (std::vector<std::string>{"0", "500"}));
    EXPECT_TRUE(QvlAppLaunchDataProcess::sharedAppLaunch()->pingsQueue().empty());
}

// Removing an instance that was never added only logs "object not found". The reset notification
// clears the stored master id.
TEST_F(AppLaunchProcessorTest, UnknownInstancesResetsAndReleasedEntries) {
    manager_->removeLProcessForInstance(std::make_shared<int>(0));
    EXPECT_TRUE(log_.contains("setLProcessObject: object not found", 3));

    manager_->keychainStorage()->setLaunchProcessorMasterAppId(std::string(kAppId));
    NotificationCenter::shared().post(kResetMasterIdNotification);
    EXPECT_EQ(master(), "");

    // Released instances do not pile up in a long-running host.
    const size_t before = manager_->entryCount();
    // Each instance is released right after it is added, so the count may grow by at most one over
    // the 1000 additions.
    for (int i = 0; i < 1000; ++i) manager_->addSdkInstance(std::make_shared<int>(i));
    EXPECT_LE(manager_->entryCount(), before + 1);
}

// Four threads each add, remove, undefine and query 200 short-lived instances at the same time as
// the others.
TEST_F(AppLaunchProcessorTest, InstancesAndSlotsChangeFromSeveralThreads) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this] {
            for (int i = 0; i < 200; ++i) {
                auto instance = std::make_shared<int>(i);
                manager_->addSdkInstance(instance);
                manager_->removeLProcessForInstance(instance);
                manager_->undefineLProcessForInstance(instance);
                (void)manager_->sharedMasterProcess();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // After all threads have joined, at most four entries may remain, as many as there were
    // threads.
    EXPECT_LE(manager_->entryCount(), 4u);
}

} // namespace
