#include "platform/Clock.h"
#include "platform/Executor.h"
#include "platform/MainQueue.h"
#include "platform/RunLoopThread.h"
#include "platform/Semaphore.h"
#include "platform/SerialQueue.h"
#include "TestSupport.h"

#include <atomic>
#include <thread>
#include <vector>

using namespace quorvel;
using quorvel::testing::waitUntil;

TEST(SerialQueue, RunsTasksInOrderOneAtATime) {
    auto queue = SerialQueue::create("com.quorvelkestro.test");
    std::vector<int> seen;
    std::atomic<int> concurrent{0};
    bool overlapped = false;
    for (int i = 0; i < 200; ++i) {
        queue->async([&, i] {
            if (++concurrent > 1) overlapped = true;
            seen.push_back(i);
            --concurrent;
        });
    }
    queue->sync([] {});
    ASSERT_EQ(seen.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[i], i);
    EXPECT_FALSE(overlapped);
}

TEST(SerialQueue, SyncFromOwnTaggedQueueRunsInline) {
    auto queue = SerialQueue::create("com.quorvelkestro.tagged", true);
    bool innerRan = false;
    queue->sync([&] {
        EXPECT_TRUE(queue->isCurrent());
        queue->sync([&] { innerRan = true; });
    });
    EXPECT_TRUE(innerRan);
    EXPECT_FALSE(queue->isCurrent());
}

TEST(SerialQueue, SyncOntoAnotherQueueWaitsForEarlierWork) {
    auto a = SerialQueue::create("a");
    auto b = SerialQueue::create("b");
    Semaphore release(0);
    std::atomic<bool> earlierDone{false};
    b->async([&] {
        release.wait();
        earlierDone = true;
    });
    bool sawEarlier = false;
    a->async([&] { release.signal(); });
    a->sync([&] { b->sync([&] { sawEarlier = earlierDone.load(); EXPECT_TRUE(b->isCurrent()); }); });
    EXPECT_TRUE(sawEarlier);
}

// Fills the pool: every thread it may have blocks in a semaphore wait until released.
class SaturatedPool {
public:
    SaturatedPool() {
        for (int i = 0; i < Executor::kMaxThreads; ++i) {
            queues_.push_back(SerialQueue::create("blocked" + std::to_string(i)));
            queues_.back()->async([this] {
                ++arrived_;
                gate_.wait();
            });
        }
    }
    ~SaturatedPool() { release(); }
    int arrived() const { return arrived_.load(); }
    void release() {
        if (released_) return;
        released_ = true;
        for (size_t i = 0; i < queues_.size(); ++i) gate_.signal();
        for (auto& q : queues_) q->sync([] {});
    }

private:
    std::vector<std::shared_ptr<SerialQueue>> queues_;
    Semaphore gate_{0};
    std::atomic<int> arrived_{0};
    bool released_ = false;
};

TEST(SerialQueue, BlockedTasksDoNotStarveOtherQueues) {
    // Tasks blocked in waits get threads in their place, up to the pool's fixed bound.
    constexpr int kBlocked = Executor::kMaxCompensatingThreads;
    std::vector<std::shared_ptr<SerialQueue>> blocked;
    Semaphore gate(0);
    std::atomic<int> arrived{0};
    for (int i = 0; i < kBlocked; ++i) {
        blocked.push_back(SerialQueue::create("q" + std::to_string(i)));
        blocked.back()->async([&] {
            ++arrived;
            gate.wait();
        });
    }
    EXPECT_TRUE(waitUntil([&] { return arrived.load() == kBlocked; }, 20.0));
    std::vector<std::shared_ptr<SerialQueue>> others;
    std::atomic<int> ran{0};
    for (int i = 0; i < 100; ++i) {
        others.push_back(SerialQueue::create("o" + std::to_string(i)));
        others.back()->async([&] { ++ran; });
    }
    EXPECT_TRUE(waitUntil([&] { return ran.load() == 100; }, 20.0));
    for (int i = 0; i < kBlocked; ++i) gate.signal();
    for (auto& q : blocked) q->sync([] {});
    EXPECT_LE(Executor::peakThreads(), Executor::kMaxThreads);
}

TEST(SerialQueue, PoolNeverExceedsItsBound) {
    SaturatedPool pool;
    EXPECT_TRUE(waitUntil([&] { return pool.arrived() == Executor::kMaxThreads; }, 20.0));
    // More blocking work than the pool has threads: it waits for a thread, none is added.
    std::vector<std::shared_ptr<SerialQueue>> more;
    std::atomic<int> ran{0};
    for (int i = 0; i < 40; ++i) {
        more.push_back(SerialQueue::create("m" + std::to_string(i)));
        more.back()->async([&] { ++ran; });
    }
    EXPECT_EQ(Executor::liveThreads(), Executor::kMaxThreads);
    pool.release();
    EXPECT_TRUE(waitUntil([&] { return ran.load() == 40; }, 20.0));
    EXPECT_LE(Executor::peakThreads(), Executor::kMaxThreads);
}

TEST(SerialQueue, SyncOntoAQueueWaitingForAThreadRunsItsWorkOnTheCaller) {
    SaturatedPool pool;
    EXPECT_TRUE(waitUntil([&] { return pool.arrived() == Executor::kMaxThreads; }, 20.0));
    auto queue = SerialQueue::create("waiting");
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    for (int i = 0; i < 3; ++i) {
        queue->async([&, i] {
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
        });
    }
    // From a task of another queue (also running on the caller) and from here: FIFO either way.
    auto outer = SerialQueue::create("outer");
    outer->sync([&] {
        queue->sync([&] {
            EXPECT_TRUE(queue->isCurrent());
            EXPECT_FALSE(outer->isCurrent());
            order.push_back(3);
            threads.push_back(std::this_thread::get_id());
        });
        EXPECT_TRUE(outer->isCurrent());
    });
    queue->async([&] { order.push_back(4); });
    queue->sync([&] { order.push_back(5); });
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    for (const auto& id : threads) EXPECT_EQ(id, std::this_thread::get_id());
    EXPECT_FALSE(queue->isCurrent());
}

TEST(SerialQueue, AWaiterRunsAStepAheadOfItsSoleTaskOnlyWhileNoThreadDrainsTheQueue) {
    // An idle queue, and one that holds more than the one task: nothing runs.
    auto queue = SerialQueue::create("ahead");
    bool ran = false;
    auto step = [&]() -> SerialQueue::Task {
        ran = true;
        return nullptr;
    };
    EXPECT_FALSE(queue->runAheadOfSoleTask(step));

    SaturatedPool pool;
    ASSERT_TRUE(waitUntil([&] { return pool.arrived() == Executor::kMaxThreads; }, 20.0));
    std::vector<std::string> order;   // written by the queue's work only
    std::atomic<bool> sole{false};
    auto two = SerialQueue::create("two");
    std::atomic<int> twoRan{0};
    two->async([&] { ++twoRan; });
    two->async([&] { ++twoRan; });
    EXPECT_FALSE(two->runAheadOfSoleTask(step));
    EXPECT_FALSE(ran);

    // The sole task's drain waits for a thread: the step runs here, as the queue's work, and
    // what it leaves runs before the task (and before anything queued meanwhile).
    queue->async([&] {
        order.push_back("queued task");
        sole = true;
    });
    EXPECT_TRUE(queue->runAheadOfSoleTask([&]() -> SerialQueue::Task {
        EXPECT_TRUE(queue->isCurrent());
        EXPECT_FALSE(queue->runAheadOfSoleTask(step));   // the queue is this thread's now
        order.push_back("step");
        queue->async([&] { order.push_back("queued during the step"); });
        return [&] { order.push_back("left by the step"); };
    }));
    EXPECT_FALSE(queue->isCurrent());
    EXPECT_FALSE(ran);
    pool.release();
    ASSERT_TRUE(waitUntil([&] { return sole.load(); }, 20.0));
    queue->sync([] {});
    two->sync([] {});
    EXPECT_EQ(twoRan.load(), 2);
    EXPECT_EQ(order, (std::vector<std::string>{"step", "left by the step", "queued task", "queued during the step"}));
}

TEST(SerialQueue, WorkLeftAfterATakenOverSyncStillRuns) {
    // A task queued while a caller runs the queue's work is drained afterwards by the pool.
    auto queue = SerialQueue::create("handback");
    std::atomic<bool> later{false};
    queue->sync([&] { queue->async([&] { later = true; }); });
    EXPECT_TRUE(waitUntil([&] { return later.load(); }));
}

TEST(SerialQueue, HandOffRunsOnTheSameThreadWhenTheTaskEnds) {
    auto source = SerialQueue::create("handoff-source");
    auto target = SerialQueue::create("handoff-target");
    std::atomic<bool> sourceEnded{false}, ranAfterTheEnd{false}, sameThread{false}, done{false};
    std::thread::id sourceThread;
    source->async([&] {
        sourceThread = std::this_thread::get_id();
        target->asyncHandOff([&] {
            ranAfterTheEnd = sourceEnded.load();
            sameThread = std::this_thread::get_id() == sourceThread;
            done = true;
        });
        sourceEnded = true;
    });
    ASSERT_TRUE(waitUntil([&] { return done.load(); }));
    EXPECT_TRUE(ranAfterTheEnd);
    EXPECT_TRUE(sameThread);

    // Off the pool it is an ordinary hand-off.
    std::atomic<bool> offPool{false};
    target->asyncHandOff([&] { offPool = true; });
    EXPECT_TRUE(waitUntil([&] { return offPool.load(); }));
}

TEST(SerialQueue, NothingWaitsForAHandedOffDrain) {
    // The handing task stays busy until other threads have used the target queue: a
    // synchronous caller takes the work over, a task queued meanwhile gets a drain of its own,
    // and a wait in the handing task hands its kept drain to the pool.
    enum Case { SyncElsewhere, AsyncElsewhere, WaitInTheTask };
    for (Case c : {SyncElsewhere, AsyncElsewhere, WaitInTheTask}) {
        SCOPED_TRACE(c);
        auto source = SerialQueue::create("handoff-busy");
        auto target = SerialQueue::create("handoff-target");
        std::atomic<bool> handed{false}, release{false}, first{false}, other{false}, sourceDone{false};
        Semaphore firstRan(0);
        source->async([&] {
            target->asyncHandOff([&] {
                first = true;
                firstRan.signal();
            });
            handed = true;
            if (c == WaitInTheTask) {
                firstRan.wait();
            } else {
                // Busy in a way the pool cannot see (no blocking wait) until released.
                while (!release.load()) std::this_thread::yield();
            }
            sourceDone = true;
        });
        ASSERT_TRUE(waitUntil([&] { return handed.load(); }));
        if (c == SyncElsewhere) {
            target->sync([&] { other = true; });
            EXPECT_TRUE(first);   // taken over, in order, on this thread
        } else if (c == AsyncElsewhere) {
            target->async([&] { other = true; });
            EXPECT_TRUE(waitUntil([&] { return other.load() && first.load(); }));
        } else {
            other = true;
        }
        EXPECT_FALSE(c != WaitInTheTask && sourceDone.load());
        EXPECT_TRUE(other);
        release = true;
        EXPECT_TRUE(waitUntil([&] { return sourceDone.load() && first.load(); }));
        target->sync([] {});
    }
}

TEST(Executor, ATrickleOfWorkGoesToTheThreadThatWentIdleLast) {
    // Three threads at work at once, so that three go idle.
    constexpr int kThreads = 3;
    std::atomic<int> arrived{0}, left{0};
    for (int i = 0; i < kThreads; ++i) {
        Executor::submit([&] {
            ++arrived;
            waitUntil([&] { return arrived.load() == kThreads; });
            ++left;
        });
    }
    ASSERT_TRUE(waitUntil([&] { return left.load() == kThreads; }));
    const auto allIdle = [] { return Executor::idleThreads() == Executor::liveThreads(); };
    ASSERT_TRUE(waitUntil(allIdle));
    ASSERT_GE(Executor::idleThreads(), kThreads);

    // One task at a time, each after the last one's thread went idle again: every one runs
    // on that same thread (woken oldest first, they took turns on all three).
    std::vector<std::thread::id> ran;
    for (int i = 0; i < 6; ++i) {
        std::atomic<bool> done{false};
        Executor::submit([&] {
            ran.push_back(std::this_thread::get_id());
            done = true;
        });
        ASSERT_TRUE(waitUntil([&] { return done.load(); }));
        ASSERT_TRUE(waitUntil(allIdle));
    }
    for (const auto& id : ran) EXPECT_EQ(id, ran.front());
}

TEST(SerialQueue, ThrowingTaskDoesNotStopTheQueue) {
    auto queue = SerialQueue::create("throws");
    queue->async([] { throw std::runtime_error("boom"); });
    bool after = false;
    queue->sync([&] { after = true; });
    EXPECT_TRUE(after);
}

TEST(SerialQueue, AsyncAfterFollowsTheManualClock) {
    quorvel::testing::ManualClockScope clock;
    // The shared run loop was made with the clock of its time; use our own loop.
    auto loop = RunLoopThread::create("t", clock.shared());
    std::atomic<int> fired{0};
    loop->scheduleTimer(30, false, [&] { ++fired; });
    clock.clock().advance(29);
    loop->postAndWait([] {});
    EXPECT_EQ(fired.load(), 0);
    clock.clock().advance(1);
    EXPECT_TRUE(waitUntil([&] { return fired.load() == 1; }));
}

TEST(RunLoopThread, RepeatingTimerStopsWhenInvalidatedFromAnotherThread) {
    quorvel::testing::ManualClockScope clock;
    auto loop = RunLoopThread::create("repeat", clock.shared());
    std::atomic<int> fired{0};
    auto timer = loop->scheduleTimer(10, true, [&] { ++fired; });
    for (int i = 0; i < 3; ++i) {
        clock.clock().advance(10);
        EXPECT_TRUE(waitUntil([&] { return fired.load() == i + 1; }));
    }
    std::thread([&] { timer->invalidate(); }).join();
    clock.clock().advance(50);
    loop->postAndWait([] {});
    EXPECT_EQ(fired.load(), 3);
    EXPECT_FALSE(timer->isValid());
}

TEST(RunLoopThread, OneShotTimerInvalidatesItselfAndPostRunsInOrder) {
    auto loop = RunLoopThread::create("order");
    std::vector<int> order;
    for (int i = 0; i < 5; ++i) loop->post([&, i] { order.push_back(i); });
    auto timer = loop->scheduleTimer(0, false, [&] { order.push_back(99); });
    EXPECT_TRUE(waitUntil([&] { return !timer->isValid(); }));
    loop->postAndWait([] {});
    ASSERT_EQ(order.size(), 6u);
    EXPECT_EQ(order.back(), 99);
    loop->stop();
    EXPECT_FALSE(loop->isRunning());
    auto late = loop->scheduleTimer(0, false, [] {});
    EXPECT_FALSE(late->isValid());
}

TEST(RunLoopThread, TimerOnAManualClockFiresWhenAnAdvanceMakesItDue) {
    // The loop sleeps through advances that make no timer due, also past an invalidated one.
    auto clock = std::make_shared<ManualClock>();
    auto loop = RunLoopThread::create("manual", clock);
    std::atomic<int> fired{0};
    auto cancelled = loop->scheduleTimer(5, false, [&] { fired += 100; });
    auto due = loop->scheduleTimer(10, true, [&] { ++fired; });
    cancelled->invalidate();
    for (int second = 1; second < 10; ++second) clock->advance(1);
    loop->postAndWait([] {});
    EXPECT_EQ(fired.load(), 0);
    clock->advance(1);
    EXPECT_TRUE(waitUntil([&] { return fired.load() == 1; }));
    clock->advance(25);   // a repeating timer due again
    EXPECT_TRUE(waitUntil([&] { return fired.load() == 2; }));
    due->invalidate();
    loop->stop();
}

TEST(RunLoopThread, ReleasedOnItsOwnThreadWithoutCrashing) {
    auto loop = RunLoopThread::create("self");
    std::atomic<bool> done{false};
    auto* raw = loop.get();
    raw->post([holder = std::move(loop), &done]() mutable {
        holder.reset();  // last owner released on the loop itself
        done = true;
    });
    EXPECT_TRUE(waitUntil([&] { return done.load(); }));
}

TEST(DispatchGroup, WaitReturnsAfterAllLeaves) {
    DispatchGroup group;
    std::atomic<int> ran{0};
    for (int i = 0; i < 8; ++i) {
        group.enter();
        auto q = SerialQueue::create("g" + std::to_string(i));
        q->async([&] { ++ran; group.leave(); });
    }
    group.wait();
    EXPECT_EQ(ran.load(), 8);
    group.enter();
    EXPECT_FALSE(group.waitFor(0.01));
    group.leave();
    EXPECT_TRUE(group.waitFor(0.01));
}

TEST(MainQueue, IsATaggedQueueThatTestsCanDrain) {
    bool ran = false;
    MainQueue::queue()->async([&] { ran = MainQueue::isMainThread(); });
    MainQueue::drain();
    EXPECT_TRUE(ran);
    EXPECT_FALSE(MainQueue::isMainThread());
}
