// The work gate an engine's shutdown closes: refused passes once closed, and a bounded wait
// for the passes still held on other threads.
#include "foundation/QvlWorkGate.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace quorvel;
using quorvel::testing::waitUntil;

TEST(QvlWorkGate, GrantsPassesUntilClosedAndNoneAfter) {
    auto gate = QvlWorkGate::create();
    {
        const auto pass = QvlWorkGate::enter(gate, "work");
        EXPECT_TRUE(pass);
        EXPECT_EQ(gate->held(), 1);
    }
    EXPECT_EQ(gate->held(), 0);
    gate->close();
    EXPECT_TRUE(gate->closed());
    EXPECT_TRUE(QvlWorkGate::isClosed(gate));
    const auto refused = QvlWorkGate::enter(gate, "work");
    EXPECT_FALSE(refused);
    EXPECT_EQ(gate->held(), 0);
    // A part made without an engine has no gate: it is never held back.
    EXPECT_TRUE(QvlWorkGate::enter(nullptr, "work"));
    EXPECT_FALSE(QvlWorkGate::isClosed(nullptr));
}

TEST(QvlWorkGate, WaitEndsWhenTheWorkInsideEndsAndIsBoundedOtherwise) {
    auto gate = QvlWorkGate::create();
    std::atomic<bool> inside{false};
    std::atomic<bool> finish{false};
    std::thread worker([&] {
        const auto pass = QvlWorkGate::enter(gate, "work");
        inside = true;
        while (!finish) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    ASSERT_TRUE(waitUntil([&] { return inside.load(); }, 10.0));
    gate->close();
    // Still inside: the wait gives up at its bound.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(gate->waitUntilIdle(0.1));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
    // The work ends meanwhile: the wait returns with it.
    std::thread ender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        finish = true;
    });
    EXPECT_TRUE(gate->waitUntilIdle(30.0));
    EXPECT_EQ(gate->held(), 0);
    worker.join();
    ender.join();
}

TEST(QvlWorkGate, AThreadClosingFromInsideItsOwnWorkDoesNotWaitForItself) {
    auto gate = QvlWorkGate::create();
    const auto pass = QvlWorkGate::enter(gate, "work");
    ASSERT_TRUE(pass);
    gate->close();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(gate->waitUntilIdle(5.0));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(QvlWorkGate, TheObserverHearsEveryPassAskedFor) {
    auto gate = QvlWorkGate::create();
    std::atomic<int> granted{0}, refused{0};
    QvlWorkGate::setObserverForTesting([&](const QvlWorkGate* which, const char*, bool ok) {
        if (which != gate.get()) return;
        (ok ? granted : refused)++;
    });
    { const auto pass = QvlWorkGate::enter(gate, "a"); }
    gate->close();
    { const auto pass = QvlWorkGate::enter(gate, "b"); }
    QvlWorkGate::setObserverForTesting(nullptr);
    EXPECT_EQ(granted.load(), 1);
    EXPECT_EQ(refused.load(), 1);
}
