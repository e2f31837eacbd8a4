// Creation of the public class: app-info checks, numbering across instances and app ids,
// parking of earlier databases, the user-defaults keys and the first OTT status.
#include "QuorvelKestroTestSupport.h"

#include "foundation/QvlApiStatusManager.h"
#include "foundation/QvlCache.h"
#include "foundation/QvlUtil.h"
#include "platform/Application.h"
#include "platform/NotificationCenter.h"
#include "platform/Semaphore.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>

namespace quorvel::kestrotest {
namespace {

namespace fs = std::filesystem;
using FileLock = quorvel::fs::FileLock;

class QuorvelKestroCreationTest : public KestroInstanceTest {
protected:
    std::string appDir(const std::string& appId) { return dataRoot_.library() + "/" + appId; }
    /// Leaves a store file of an earlier run of instance `instance`.
    void leaveDatabase(const std::string& appId, const std::string& instance) {
        ASSERT_TRUE(QvlCache::create(nullptr, appId, instance));
        ASSERT_TRUE(fs::exists(databasePath(appId, instance)));
    }
    std::string databasePath(const std::string& appId, const std::string& instance) {
        return appDir(appId) + "/QvlKestro-" + instance + ".sql";
    }
    static std::string mergeKey(const std::string& appId) {
        return std::string(QuorvelKestroInternal::kDataProcessingRequiredKeyPrefix) + appId;
    }
};

TEST_F(QuorvelKestroCreationTest, NumbersAreSmallestFreePerAppIdAndReusedOnceReleased) {
    auto a0 = make(appInfo(kAppA));
    auto a1 = make(appInfo(kAppA));
    auto b0 = make(appInfo(kAppB));
    ASSERT_TRUE(a0 && a1 && b0);
    EXPECT_EQ(number(a0), 0);
    EXPECT_EQ(number(a1), 1);
    EXPECT_EQ(number(b0), 0);
    EXPECT_EQ(engine(a1)->instanceIdText(), "1");

    release(a0);
    auto a2 = make(appInfo(kAppA));
    ASSERT_TRUE(a2);
    EXPECT_EQ(number(a2), 0);
    auto a3 = make(appInfo(kAppA));
    EXPECT_EQ(number(a3), 2);

    const auto live = QuorvelKestroInternal::instances();
    EXPECT_EQ(live.size(), 4u);
}

TEST_F(QuorvelKestroCreationTest, OnlyTheFirstLiveInstanceParksEarlierDatabases) {
    leaveDatabase(kAppA, "3");
    auto a0 = make(appInfo(kAppA));
    ASSERT_TRUE(a0);
    // Parked (and then merged by the engine): gone from the app-id directory.
    EXPECT_FALSE(fs::exists(databasePath(kAppA, "3")));
    EXPECT_EQ(UserDefaults::objectForKey(mergeKey(kAppA)), Value(false));   // set, then taken by the engine

    leaveDatabase(kAppA, "7");
    UserDefaults::setObjectForKey(mergeKey(kAppA), "untouched");
    auto a1 = make(appInfo(kAppA));
    ASSERT_TRUE(a1);
    EXPECT_TRUE(fs::exists(databasePath(kAppA, "7")));
    EXPECT_EQ(UserDefaults::objectForKey(mergeKey(kAppA)), Value("untouched"));

    // Instance 1 still lives and answers: the new instance 0 is not the first and asks for
    // no merge of its own. The store that no live process holds goes to a live instance all
    // the same, when the release lets a store go.
    release(a0);
    auto again = make(appInfo(kAppA));
    ASSERT_TRUE(again);
    EXPECT_EQ(number(again), 0);
    EXPECT_EQ(UserDefaults::objectForKey(mergeKey(kAppA)), Value("untouched"));
    EXPECT_TRUE(waitUntil([&] { return !fs::exists(databasePath(kAppA, "7")); }, 30.0));
}

TEST_F(QuorvelKestroCreationTest, StoresThatAnotherProcessHoldsAreNeitherTakenNorParked) {
    // Another process of the application holds the stores of its instances 0 and 2 (a claim
    // made here conflicts exactly as one made there).
    const auto claim = [](const std::string& instance) {
        FileLock::Outcome outcome;
        auto held = QvlCache::claimStoreFile(instance, std::string(kAppA), nullptr, outcome);
        EXPECT_EQ(held != nullptr, outcome == FileLock::Outcome::Taken);
        return std::make_pair(std::move(held), outcome);
    };
    leaveDatabase(kAppA, "2");
    leaveDatabase(kAppA, "5");   // of a process that ended
    auto elsewhere0 = claim("0");
    auto elsewhere2 = claim("2");
    ASSERT_TRUE(elsewhere0.first && elsewhere2.first);

    auto a = make(appInfo(kAppA));
    auto b = make(appInfo(kAppA));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(number(a), 1);
    EXPECT_EQ(number(b), 3);
    // The first instance here parks (and its engine merges) what no process holds, though
    // another process holds store 0.
    EXPECT_FALSE(fs::exists(databasePath(kAppA, "5")));
    EXPECT_EQ(UserDefaults::objectForKey(mergeKey(kAppA)), Value(false));
    EXPECT_EQ(claim("1").second, FileLock::Outcome::HeldElsewhere);
    release(a);
    release(b);
    EXPECT_EQ(claim("1").second, FileLock::Outcome::Taken);   // released with its instance

    // The other process ends: the first instance here takes its number 0 and parks what no
    // one holds, but not the store of the other process's instance 2, which may still live.
    elsewhere0.first.reset();
    leaveDatabase(kAppA, "4");
    auto c = make(appInfo(kAppA));
    ASSERT_TRUE(c);
    EXPECT_EQ(number(c), 0);
    EXPECT_FALSE(fs::exists(databasePath(kAppA, "1")));
    EXPECT_FALSE(fs::exists(databasePath(kAppA, "4")));
    EXPECT_TRUE(fs::exists(databasePath(kAppA, "2")));
}

TEST_F(QuorvelKestroCreationTest, ANumberIsNotTakenWhileItsInstanceIsStillShuttingDown) {
    auto a0 = make(appInfo(kAppA));
    ASSERT_TRUE(a0 && ready(a0));
    // The shutdown waits for the processors' flush: a processor kept busy holds the released
    // instance in its shutdown, where it still answers with its number and holds its store.
    const auto processors = engine(a0)->processors();
    ASSERT_FALSE(processors.empty());
    auto gate = std::make_shared<Semaphore>(0);
    auto entered = std::make_shared<Semaphore>(0);
    processors[0]->dataProcessQueue()->async([gate, entered] {
        entered->signal();
        gate->wait();
    });
    ASSERT_TRUE(entered->waitFor(5.0));
    const auto shuttingDown = engine(a0);
    instances_.clear();
    std::thread releaser([k = std::move(a0)]() mutable { k.reset(); });
    ASSERT_TRUE(waitUntil([&] {
        auto status = shuttingDown->apiStatusManager();
        return status && status->lastEvent().value("EventStatus", "") == "2002";
    }));
    auto second = make(appInfo(kAppA));
    gate->signal();
    releaser.join();
    ASSERT_TRUE(second);
    EXPECT_EQ(number(second), 1);
    // Once the old instance is gone its number is free again.
    auto third = make(appInfo(kAppA));
    ASSERT_TRUE(third);
    EXPECT_EQ(number(third), 0);
}

TEST_F(QuorvelKestroCreationTest, BadAppInfosAreRefusedWithTheirStatusErrors) {
    struct Case {
        Value info;
        int code;   // 0: no status error
    };
    const std::string shortId = std::string(kAppA).substr(0, 36);
    const std::vector<Case> cases = {
        {nullptr, 0},
        {Value(42), 0},
        {Value::array({kAppA}), 0},
        {Value::object(), 1004},
        {Value(""), 1004},
        {Value("{not json"), 1004},
        {Value{{"appid", Value{{"nested", kAppA}}}}, 1004},
        {Value{{"appid", shortId}}, 1007},
        {Value{{"appid", text::toLowerAscii(kAppA)}}, 1007},
        {Value{{"appid", "X" + std::string(kAppA).substr(1)}}, 1007},
        {Value{{"appid", ""}, {"sfcode", "lab"}}, 1007},
        {Value{{"sfcode", "lab"}}, 1007},
        {Value(text::dumpJson(Value{{"appid", shortId}})), 1007},
    };
    for (const auto& c : cases) {
        auto delegate = std::make_shared<HostDelegate>();
        auto kestro = QuorvelKestro::create(c.info, delegate);
        EXPECT_FALSE(kestro) << c.info.dump();
        MainQueue::drain();
        const auto errors = delegate->errorsSeen();
        if (c.code == 0) {
            EXPECT_TRUE(errors.empty()) << c.info.dump();
            continue;
        }
        ASSERT_EQ(errors.size(), 1u) << c.info.dump();
        EXPECT_EQ(errors[0].first, nullptr);
        const Value& status = errors[0].second["ErrorStatus"];
        EXPECT_EQ(status["code"], c.code);
        EXPECT_EQ(status["domain"], "KestroApplicationErrors");
        EXPECT_EQ(status["userInfo"]["NSLocalizedDescriptionKey"],
                  c.code == 1004 ? "Empty value Found." : "Cannot initialize API Object without an AppId");
        EXPECT_TRUE(errors[0].second["TimeStamp"].is_number());
    }
    EXPECT_TRUE(QuorvelKestroInternal::instances().empty());
}

TEST_F(QuorvelKestroCreationTest, ADataDirectoryThatCannotBeWrittenIsReportedNotAnnouncedAsReady) {
    struct Case {
        const char* name;
        bool writable;
    };
    for (const Case c : {Case{"writable", true}, Case{"a file where the Library folder belongs", false}}) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dataRoot_.library());
        if (!c.writable) {
            std::ofstream(dataRoot_.library()) << "in the way";
        }
        auto delegate = std::make_shared<HostDelegate>();
        auto kestro = make(appInfo(), delegate);
        ASSERT_TRUE(kestro);
        // The configuration arrives and the processors are built either way.
        ASSERT_TRUE(ready(kestro));
        MainQueue::drain();
        const auto errors = delegate->errorsSeen();
        bool announced = false;
        for (const auto& event : delegate->eventsSeen()) announced = announced || event.second["EventStatus"] == "2001";
        if (c.writable) {
            EXPECT_TRUE(errors.empty());
            EXPECT_TRUE(announced);
        } else {
            ASSERT_FALSE(errors.empty());
            const Value& status = errors[0].second["ErrorStatus"];
            EXPECT_EQ(status["code"], 1002);
            EXPECT_EQ(status["userInfo"]["NSLocalizedDescriptionKey"], "SDK Could not write to file");
            EXPECT_EQ(errors[0].first, kestro.get());
            EXPECT_FALSE(announced);
            EXPECT_EQ(kestro->lastErrorDict()["ErrorStatus"]["code"], 1002);
        }
        release(kestro);
        std::filesystem::remove_all(dataRoot_.library());
    }
}

TEST_F(QuorvelKestroCreationTest, ARefusalOnTheMainQueueStillReachesTheHost) {
    auto delegate = std::make_shared<HostDelegate>();
    MainQueue::queue()->sync([&] { EXPECT_FALSE(QuorvelKestro::create(Value::object(), delegate)); });
    MainQueue::drain();
    const auto errors = delegate->errorsSeen();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].second["ErrorStatus"]["code"], 1004);
}

TEST_F(QuorvelKestroCreationTest, AppInfoIsCleanedBeforeUse) {
    PlatformSettings::shared().setBundleInfo(BundleInfo{"net.example.host", "Host App", "Host", "2.0", "7"});
    // JSON text, keys in any case and with blanks, numbers as text, nested values dropped.
    auto k1 = make(Value(R"({" AppID ":")" + std::string(kAppA) +
                         R"(","appname":"Mine","zub_playerid":"player-7","count":5,"nested":{"a":1}})"));
    ASSERT_TRUE(k1);
    const Value info1 = QuorvelKestroInternal::meterAppInfo(*k1);
    EXPECT_EQ(info1["appid"], kAppA);
    EXPECT_EQ(info1["appname"], "Host App");
    EXPECT_EQ(info1["zub_playerid"], "player-7");
    EXPECT_EQ(info1["count"], "5");
    EXPECT_FALSE(info1.contains("nested"));
    EXPECT_EQ(QuorvelKestroInternal::logger(*k1)->playerId(), "player-7");

    auto k2 = make(appInfo(kAppA));
    ASSERT_TRUE(k2);
    const std::string generated = QuorvelKestroInternal::meterAppInfo(*k2).value("zub_playerid", "");
    EXPECT_EQ(generated.size(), 17u);
    EXPECT_TRUE(QvlUtil::isNumeric(generated));
    EXPECT_EQ(QuorvelKestroInternal::logger(*k2)->playerId(), generated);
    EXPECT_EQ(QuorvelKestroInternal::logger(*k2)->instanceId(), 1);
    EXPECT_EQ(QuorvelKestroInternal::logger(*k2)->appId(), kAppA);
}

TEST_F(QuorvelKestroCreationTest, AppIdsUsedAreListedOnceInFirstUseOrder) {
    auto a = make(appInfo(kAppA));
    auto b = make(appInfo(kAppB));
    auto a2 = make(appInfo(kAppA));
    ASSERT_TRUE(a && b && a2);
    EXPECT_EQ(UserDefaults::objectForKey(QuorvelKestroInternal::kAppIdsUsedKey), (Value::array({kAppA, kAppB})));

    // Something else under the key is replaced by a fresh list.
    UserDefaults::setObjectForKey(QuorvelKestroInternal::kAppIdsUsedKey, "garbage");
    auto b2 = make(appInfo(kAppB));
    ASSERT_TRUE(b2);
    EXPECT_EQ(UserDefaults::objectForKey(QuorvelKestroInternal::kAppIdsUsedKey), (Value::array({kAppB})));
}

TEST_F(QuorvelKestroCreationTest, TheEngineHearsTheFirstOttStatusOnce) {
    // No configuration yet: the engine records what it is handed.
    server_.setResponse(std::string("/conf/") + kAppA + ".json", ServerResponse::hanging());
    auto kestro = make(appInfo(kAppA));
    ASSERT_TRUE(kestro);
    drain(kestro);
    auto e = engine(kestro);
    ASSERT_TRUE(e);
    auto store = e->meterDatabase();
    ASSERT_TRUE(store);   // none when the data directory cannot be written (a full disk)
    std::vector<Value> rows;
    e->dataCacheQueue()->sync([&] { rows = store->getRowsSortedByTimeFromTableWithLimit(QvlCache::kTableSession, 0).value_or(rows); });
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["type"], "9");
    EXPECT_EQ(rows[0]["msg"], "{\"ottstatus\":\"0\"}");
    release(kestro);
    server_.releaseHanging();
}

TEST_F(QuorvelKestroCreationTest, AnExceptionDuringCreationIsReportedOnlyToAnEngineThatExists) {
    struct Reset {
        ~Reset() { QuorvelKestroInternal::setCreationHookForTesting(nullptr); }
    } reset;
    for (const std::string failingStep : {"numbered", "engine"}) {
        QuorvelKestroInternal::setCreationHookForTesting([failingStep](const std::string& step) {
            if (step == failingStep) throw std::runtime_error("creation step failed");
        });
        auto delegate = std::make_shared<HostDelegate>();
        auto kestro = QuorvelKestro::create(appInfo(kAppB), delegate);
        EXPECT_FALSE(kestro);
        MainQueue::drain();
        const auto errors = delegate->errorsSeen();
        if (failingStep == "numbered") {
            // No engine was built just to report: no store, no configuration request.
            EXPECT_TRUE(errors.empty());
            EXPECT_FALSE(fs::exists(databasePath(kAppB, "0")));
            EXPECT_TRUE(server_.requestsForPath(std::string("/conf/") + kAppB + ".json").empty());
        } else {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].first, nullptr);
            EXPECT_EQ(errors[0].second["ErrorStatus"]["code"], 1008);
            EXPECT_EQ(errors[0].second["ErrorStatus"]["domain"], "KestroExceptions");
            EXPECT_EQ(errors[0].second["ErrorStatus"]["userInfo"]["KestroExceptionReason"], "creation step failed");
        }
    }
    QuorvelKestroInternal::setCreationHookForTesting(nullptr);
    auto fine = make(appInfo(kAppB));
    ASSERT_TRUE(fine);
    EXPECT_EQ(number(fine), 0);   // the failed instances answer no more
}

TEST_F(QuorvelKestroCreationTest, ConcurrentCreationsNumberEveryInstanceOnce) {
    constexpr int kThreads = 6;
    std::vector<std::shared_ptr<QuorvelKestro>> made(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] { made[i] = QuorvelKestro::create(appInfo(i % 2 ? kAppA : kAppB)); });
    for (auto& t : threads) t.join();
    std::set<int64_t> numbersA, numbersB;
    for (int i = 0; i < kThreads; ++i) {
        ASSERT_TRUE(made[i]);
        instances_.push_back(made[i]);
        (i % 2 ? numbersA : numbersB).insert(number(made[i]));
    }
    EXPECT_EQ(numbersA, (std::set<int64_t>{0, 1, 2}));
    EXPECT_EQ(numbersB, (std::set<int64_t>{0, 1, 2}));
}

TEST_F(QuorvelKestroCreationTest, TheLiveListForgetsReleasedInstances) {
    for (int i = 0; i < 5; ++i) {
        auto k = make(appInfo(kAppA));
        ASSERT_TRUE(k);
        release(k);
    }
    auto kept = make(appInfo(kAppA));
    ASSERT_TRUE(kept);
    const auto live = QuorvelKestroInternal::instances();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0], kept);
}

} // namespace
} // namespace quorvel::kestrotest
