// Stores left by a release (or by another process's turn) are handed to a configured engine
// of the app id. An engine whose shutdown has begun can take nothing over any more: its
// queues and its store go next. A configuration that ends during the shutdown, after the
// shutdown took the engine off the list of takers, must not list it again, or every later
// hand-over would choose it, find it unable to take the stores, and hand them over again,
// to itself, until the stack ends.
#include "engine/QuorvelKestroInternal.h"

#include "QvlApiWorkerTestSupport.h"

#include <gtest/gtest.h>

namespace quorvel::testing {
namespace {

class LeftStoresHandOverTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        QuorvelKestroInternal::takeLeftStores(kEngineAppId);   // none left by an earlier test
    }
    void TearDown() override {
        QuorvelKestroInternal::takeLeftStores(kEngineAppId);
        EngineTest::TearDown();
    }
    /// A configured engine of the app id with its own instance number.
    std::shared_ptr<QvlApiWorker> readyEngineNumbered(const std::string& number) {
        auto engine = createEngine(appInfo(), 1, number);
        if (!engine || !waitUntil([&] { return engine->canProcessCommand(); }, 60.0)) return nullptr;
        settle(engine);
        return engine;
    }
};

TEST_F(LeftStoresHandOverTest, AnEngineWhoseConfigurationEndsDuringItsShutdownNeverTakesStoresOver) {
    auto ending = readyEngineNumbered("0");
    ASSERT_TRUE(ending);
    ending->sessionShutdown();   // taken off the takers; its queues are gone
    ASSERT_TRUE(ending->shutdownBegun());
    ASSERT_FALSE(ending->dataCacheQueue());

    // Its configuration cycle, begun before the shutdown, ends only now.
    QuorvelKestroInternal::engineTakesOverStores(kEngineAppId, ending);
    // A release lets its store go: with no live taker, the stores stay marked (this call
    // recursed without end when the ended engine was listed again).
    QuorvelKestroInternal::handOverStoresLeft(kEngineAppId);
    EXPECT_FALSE(ending->takeOverLeftStores()) << "an engine that shut down takes nothing over";
    ASSERT_TRUE(QuorvelKestroInternal::takeLeftStores(kEngineAppId)) << "the stores wait for the next engine";

    // Handed over once more, marked again, and taken by the next engine configured.
    QuorvelKestroInternal::handOverStoresLeft(kEngineAppId, ending);
    auto next = readyEngineNumbered("1");
    ASSERT_TRUE(next);
    EXPECT_FALSE(QuorvelKestroInternal::takeLeftStores(kEngineAppId)) << "the next engine took the stores over";
}

TEST_F(LeftStoresHandOverTest, TheStoresGoToALiveEngineAndNeverBackToTheOneThatGaveThemUp) {
    auto live = readyEngineNumbered("0");
    auto giving = readyEngineNumbered("1");
    ASSERT_TRUE(live && giving);
    ASSERT_FALSE(QuorvelKestroInternal::takeLeftStores(kEngineAppId));

    // The giver is listed and ready, but gave the stores up: the other engine takes them.
    QuorvelKestroInternal::handOverStoresLeft(kEngineAppId, giving);
    EXPECT_FALSE(QuorvelKestroInternal::takeLeftStores(kEngineAppId)) << "taken at once by the live engine";

    // With only the giver left, they wait for another engine.
    live->sessionShutdown();
    QuorvelKestroInternal::handOverStoresLeft(kEngineAppId, giving);
    EXPECT_TRUE(QuorvelKestroInternal::takeLeftStores(kEngineAppId)) << "never handed back to the giver";
}

} // namespace
} // namespace quorvel::testing
