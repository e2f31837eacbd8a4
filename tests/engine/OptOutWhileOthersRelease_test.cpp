// The opt-out is one setting of the whole process: the instance the host calls stores it,
// and every other engine hears of the change on the caller's thread. An engine that is not
// ready records the opt-out in its store, and an engine that shuts down waits, before it
// lets its settings go, for a delivery of that change in flight. So the delivery may not wait
// for another engine's queues: that engine may be shutting down and waiting for the delivery
// in turn, and every release of the process would hang behind the two.
#include "engine/QuorvelKestroInternal.h"
#include "engine/QvlApiWorker.h"
#include "foundation/QvlGlobalsStorage.h"
#include "platform/RunLoopThread.h"
#include "platform/SerialQueue.h"
#include "quorvel/QuorvelKestro.h"

#include "LoopbackInstanceTest.h"
#include "QueueGate.h"
#include "SegmentConfiguration.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::testing {
namespace {

// The served app id; the other one gets no configuration, so its instances record calls.
constexpr const char* kServedAppId = "P5E6F7A8B-9C0D-4E1F-8A2B-3C4D5E6F7A8B";
constexpr const char* kUnservedAppId = "P6F7A8B9C-0D1E-4F2A-8B3C-4D5E6F7A8B9C";
constexpr double kBound = 60.0;   // "returns", with room for a sanitizer on a busy machine

class OptOutWhileOthersReleaseTest : public LoopbackInstanceTest {
protected:
    void SetUp() override {
        serveConfiguration(kServedAppId, segmentConfigurationDocument(collectorServer_.hostAndPort()), "OptOutRelease");
    }
    void TearDown() override {
        if (auto served = create(kServedAppId)) served->userOptOut("quorvelappsdk://0");
        stopServers();
    }
    static std::shared_ptr<QuorvelKestro> create(const char* appId) {
        return QuorvelKestro::create(Value{{"appid", appId}, {"sfcode", "lab"}});
    }
    static bool configured(const std::shared_ptr<QuorvelKestro>& kestro) {
        return waitUntil([&] { return engineOf(kestro) && engineOf(kestro)->canProcessCommand(); }, kBound);
    }
};

TEST_F(OptOutWhileOthersReleaseTest, AnOptOutWaitsForNoQueueOfAnotherInstance) {
    auto caller = create(kServedAppId);
    auto recording = create(kUnservedAppId);
    ASSERT_TRUE(caller && recording && configured(caller));
    auto engine = engineOf(recording);
    ASSERT_TRUE(engine && !engine->canProcessCommand());
    auto store = engine->dataCacheQueue();
    ASSERT_TRUE(store);

    // The other instance's store is busy (in the failure seen, its queue waited for threads
    // that were all held by shutdowns waiting for this very delivery).
    QueueGate gate{kBound};
    gate.hold(store);
    auto answered = std::async(std::launch::async, [&] { return caller->userOptOut("quorvelappsdk://1"); });
    const bool returned = answered.wait_for(std::chrono::duration<double>(kBound)) == std::future_status::ready;
    gate.open();
    ASSERT_TRUE(returned) << "userOptOut waited for another instance's store";
    EXPECT_TRUE(answered.get());
    EXPECT_EQ(recording->optOutStatus(), true) << "the other instance knows of the opt-out at once";
}

TEST_F(OptOutWhileOthersReleaseTest, AnotherInstanceTakesTheOptOutOnItsOwnThreadAfterTheCallAnswered) {
    // The caller's thread runs no part of another instance's reaction: the other engine takes
    // the change on its worker thread, here held until the call has answered.
    auto caller = create(kServedAppId);
    auto other = create(kServedAppId);
    ASSERT_TRUE(caller && other && configured(caller) && configured(other));
    auto engine = engineOf(other);
    auto thread = engine ? engine->workerThread() : nullptr;
    ASSERT_TRUE(thread);
    const auto optOutGlobal = [&] {
        auto globals = engine->globals();
        const auto value = globals ? globals->objectForKey("zub_useroptout") : std::nullopt;
        return value && value->is_string() ? value->get<std::string>() : std::string();
    };
    ASSERT_EQ(optOutGlobal(), "");

    QueueGate gate{kBound};
    gate.hold([&thread](std::function<void()> task) { thread->post(std::move(task)); });
    EXPECT_TRUE(caller->userOptOut("quorvelappsdk://1"));
    EXPECT_TRUE(other->optOutStatus()) << "the setting itself holds for every instance at once";
    EXPECT_EQ(optOutGlobal(), "") << "the other instance's reaction ran on the caller's thread";
    gate.open();
    EXPECT_TRUE(waitUntil([&] { return optOutGlobal() == "true"; }, kBound)) << "taken on its own thread";
}

TEST_F(OptOutWhileOthersReleaseTest, OptOutsOnOneInstanceWhileOthersAreReleasedOnSeveralThreads) {
    auto caller = create(kServedAppId);
    ASSERT_TRUE(caller && configured(caller));
    constexpr int kReleasers = 4;
    constexpr int kRounds = 6;
    constexpr int kPerRound = 4;
    std::atomic<bool> stop{false};
    std::atomic<int> optOuts{0};
    std::thread toggler([&] {
        for (int i = 0; !stop.load(); ++i) {
            caller->userOptOut(i % 2 == 0 ? "quorvelappsdk://1" : "quorvelappsdk://0");
            optOuts.fetch_add(1);
        }
    });
    std::atomic<int> released{0};
    std::vector<std::thread> releasers;
    for (int r = 0; r < kReleasers; ++r) {
        releasers.emplace_back([&, r] {
            for (int round = 0; round < kRounds; ++round) {
                std::vector<std::shared_ptr<QuorvelKestro>> instances;
                for (int i = 0; i < kPerRound; ++i) {
                    // Half record their calls (no configuration), half are ready.
                    auto kestro = create((r + i) % 2 == 0 ? kUnservedAppId : kServedAppId);
                    if (!kestro) continue;
                    kestro->play(Value{{"channelname", "Release " + std::to_string(round)}});
                    instances.push_back(std::move(kestro));
                }
                for (auto& kestro : instances) {
                    kestro.reset();   // the release, on this thread
                    released.fetch_add(1);
                }
            }
        });
    }
    const int expected = kReleasers * kRounds * kPerRound;
    waitForCountOrLeave(released, expected, 4 * kBound, "releases returned");
    stop.store(true);
    for (auto& thread : releasers) thread.join();
    toggler.join();
    EXPECT_GT(optOuts.load(), 0);
    caller->userOptOut("quorvelappsdk://1");   // false when the last toggle already opted out
    EXPECT_TRUE(caller->optOutStatus());
}

} // namespace
} // namespace quorvel::testing
