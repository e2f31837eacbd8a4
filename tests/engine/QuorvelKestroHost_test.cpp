// What a host plugs in and how it lets go: the log sink, the main-queue executor of a host
// with its own main loop, and the release of the last reference.
#include "QuorvelKestroTestSupport.h"

#include "quorvel/QuorvelEventTracker.h"
#include "quorvel/QuorvelPlatform.h"
#include "foundation/QvlLogger.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <numeric>
#include <thread>

namespace quorvel::kestrotest {
namespace {

class QuorvelKestroHostTest : public KestroInstanceTest {
protected:
    void TearDown() override {
        QuorvelPlatform::setLogSink(nullptr);
        QuorvelPlatform::setMainQueueExecutor(nullptr);
        KestroInstanceTest::TearDown();
    }

    std::shared_ptr<QuorvelKestro> readyInstance(std::weak_ptr<QuorvelKestroDelegate> delegate = {}) {
        auto kestro = make(appInfo(kAppA, Value{{"zub_devdebug", "DEBUG"}}), std::move(delegate));
        if (!kestro || !ready(kestro)) return nullptr;
        return kestro;
    }

    /// Lets go of the host's only reference from inside the instance's first status callback
    /// (2001), then hands the instance of that callback to `afterRelease`.
    struct ReleasingDelegate : HostDelegate {
        void quorvelKestroEventOccurred(QuorvelKestro* kestro, const Value& event) override {
            HostDelegate::quorvelKestroEventOccurred(kestro, event);
            std::shared_ptr<QuorvelKestro> drop;
            {
                std::lock_guard<std::mutex> lock(hostMutex);
                if (event.value("EventStatus", "") == "2001") drop = std::move(host);
            }
            if (!drop) return;
            drop.reset();   // the host's last reference
            if (afterRelease && kestro) afterRelease(*kestro);
        }
        std::mutex hostMutex;
        std::shared_ptr<QuorvelKestro> host;
        std::function<void(QuorvelKestro&)> afterRelease;
    };

    /// Creates an instance whose only host reference the delegate holds before any status
    /// report can reach it (the main queue waits meanwhile); `beforeHandOver` runs first.
    QuorvelKestro* createHeldByDelegate(const std::shared_ptr<ReleasingDelegate>& delegate,
                                        const std::function<void(QuorvelKestro&)>& beforeHandOver = {}) {
        struct Gate {
            std::mutex mutex;
            std::condition_variable opened;
            bool open = false;
        };
        auto gate = std::make_shared<Gate>();
        MainQueue::queue()->async([gate] {
            std::unique_lock<std::mutex> lock(gate->mutex);
            gate->opened.wait(lock, [&] { return gate->open; });
        });
        auto kestro = QuorvelKestro::create(appInfo(kAppA), delegate);
        if (kestro && beforeHandOver) beforeHandOver(*kestro);
        QuorvelKestro* const instance = kestro.get();
        {
            std::lock_guard<std::mutex> lock(delegate->hostMutex);
            delegate->host = std::move(kestro);
        }
        std::lock_guard<std::mutex> lock(gate->mutex);
        gate->open = true;
        gate->opened.notify_all();
        return instance;
    }

    static bool hasEvent(const std::vector<std::pair<QuorvelKestro*, Value>>& seen, const std::string& status,
                         QuorvelKestro* instance) {
        for (const auto& [who, event] : seen)
            if (who == instance && event.value("EventStatus", "") == status) return true;
        return false;
    }
};

/// A host's main loop in miniature: one thread running the work handed to it, in order.
class HostMainLoop {
public:
    HostMainLoop() : thread_([this] { run(); }) {}
    ~HostMainLoop() {
        post(nullptr);
        thread_.join();
    }
    void post(std::function<void()> work) {
        std::lock_guard<std::mutex> lock(mutex_);
        work_.push_back(std::move(work));
        wake_.notify_one();
    }
    std::thread::id id() const { return thread_.get_id(); }
    /// Runs `work` on the loop's thread and waits for it.
    void runAndWait(const std::function<void()>& work) {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        post([&] {
            work();
            std::lock_guard<std::mutex> lock(m);
            done = true;
            cv.notify_one();
        });
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return done; });
    }

private:
    void run() {
        for (;;) {
            std::function<void()> work;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return !work_.empty(); });
                work = std::move(work_.front());
                work_.pop_front();
            }
            if (!work) return;
            work();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> work_;
    std::thread thread_;
};

TEST_F(QuorvelKestroHostTest, LogSinkReceivesEveryConsoleLineWithItsLevel) {
    std::mutex mutex;
    std::vector<std::pair<unsigned, std::string>> lines;
    QuorvelPlatform::setLogSink([&](unsigned level, const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.emplace_back(level, line);
    });
    auto kestro = readyInstance();
    ASSERT_TRUE(kestro);
    kestro->playheadPosition(5);   // no metadata yet: an information line
    drain(kestro);
    auto levelOf = [&](const std::string& part) -> int {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& [level, line] : lines)
            if (line.find(part) != std::string::npos) return static_cast<int>(level);
        return -1;
    };
    EXPECT_EQ(levelOf("[INFO] [QuorvelAPPSDK:"), 2);
    EXPECT_EQ(levelOf("playheadPosition is ignored as proper metadata was not passed"), 2);
    EXPECT_EQ(levelOf("[DEBUG] [QuorvelAPPSDK:"), 5);
    EXPECT_EQ(levelOf("InitWithAppInfo call Successful with identifier: 0"), 5);

    // An empty sink gives the lines back to standard error.
    QuorvelPlatform::setLogSink(nullptr);
    size_t before = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        before = lines.size();
    }
    kestro->setDebug(true);
    drain(kestro);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(lines.size(), before);
}

TEST_F(QuorvelKestroHostTest, MainQueueExecutorRunsTheDelegateOnTheHostsMainThread) {
    HostMainLoop loop;
    std::atomic<int> handedOver{0};
    loop.runAndWait([&] {
        QuorvelPlatform::setMainQueueExecutor([&loop, &handedOver](std::function<void()> work) {
            ++handedOver;
            loop.post(std::move(work));
        });
    });

    struct ThreadDelegate : HostDelegate {
        void quorvelKestroEventOccurred(QuorvelKestro* kestro, const Value& event) override {
            {
                std::lock_guard<std::mutex> lock(threadsMutex);
                threads.push_back(std::this_thread::get_id());
            }
            HostDelegate::quorvelKestroEventOccurred(kestro, event);
        }
        std::mutex threadsMutex;
        std::vector<std::thread::id> threads;
    };
    auto delegate = std::make_shared<ThreadDelegate>();
    auto kestro = readyInstance(delegate);
    ASSERT_TRUE(kestro);
    ASSERT_TRUE(waitUntil([&] { return hasEvent(delegate->eventsSeen(), "2001", kestro.get()); }, 10.0));
    EXPECT_GT(handedOver.load(), 0);
    {
        std::lock_guard<std::mutex> lock(delegate->threadsMutex);
        ASSERT_FALSE(delegate->threads.empty());
        for (const auto& id : delegate->threads) EXPECT_EQ(id, loop.id());
    }
    // On the host's main thread the library knows it is on its main thread.
    bool onMain = false;
    loop.runAndWait([&] { onMain = MainQueue::isMainThread(); });
    EXPECT_TRUE(onMain);
    EXPECT_FALSE(MainQueue::isMainThread());

    // Released on the host's main thread, outside any callback: shut down on return.
    loop.runAndWait([&] { release(kestro); });
    loop.runAndWait([&] { QuorvelPlatform::setMainQueueExecutor(nullptr); });
    EXPECT_FALSE(calls_->arguments("shutdown").empty());
    MainQueue::drain();   // the library's own thread runs the main queue again
}

TEST_F(QuorvelKestroHostTest, ReleaseReturnsOnceTheInstanceHasShutDown) {
    auto delegate = std::make_shared<HostDelegate>();
    auto kestro = readyInstance(delegate);
    ASSERT_TRUE(kestro);
    QuorvelKestro* const instance = kestro.get();
    // The library's own threads may hold the object at the moment the host lets go (a queued
    // call, a status report, the life-cycle forwarding): they do not delay the release.
    auto heldByTheLibrary = QuorvelKestroInternal::instances();
    ASSERT_EQ(heldByTheLibrary.size(), 1u);

    kestro->play(Value::object());
    kestro->loadMetadata(Value{{"assetid", "vid-1"}, {"type", "content"}});
    kestro->playheadPosition(10);
    release(kestro);

    // Calls made before the release reached the engine, and it has shut down.
    EXPECT_EQ(calls_->arguments("start").size(), 1u);
    EXPECT_EQ(calls_->arguments("playhead"), (std::vector<Value>{10}));
    EXPECT_EQ(calls_->arguments("shutdown").size(), 1u);
    EXPECT_FALSE(engine(heldByTheLibrary[0]));
    EXPECT_TRUE(QuorvelKestroInternal::instances().empty());
    // A call that reaches the object after the release finds no engine.
    heldByTheLibrary[0]->play(Value::object());
    QuorvelKestroInternal::drainCommandsQueue(*heldByTheLibrary[0]);
    EXPECT_EQ(calls_->arguments("start").size(), 1u);
    heldByTheLibrary.clear();

    // The shutdown's status event still reaches the delegate, without the released instance.
    ASSERT_TRUE(waitUntil([&] { return hasEvent(delegate->eventsSeen(), "2002", nullptr); }, 10.0));
    EXPECT_FALSE(hasEvent(delegate->eventsSeen(), "2002", instance));
}

TEST_F(QuorvelKestroHostTest, CallsFromSeveralThreadsAllRunBeforeTheLastOneLetsGo) {
    auto kestro = readyInstance();
    ASSERT_TRUE(kestro);
    kestro->play(Value::object());
    kestro->loadMetadata(Value{{"assetid", "vid-1"}, {"type", "content"}});
    constexpr int kThreads = 4, kCalls = 150;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&go, t, host = kestro]() mutable {
            while (!go.load()) std::this_thread::yield();
            for (int i = 1; i <= kCalls; ++i) host->playheadPosition(t * 1000 + i);
            host.reset();   // whichever thread lets go last shuts the instance down, on its own thread
        });
    }
    release(kestro);   // from here on only the calling threads hold the instance
    go = true;
    for (auto& thread : threads) thread.join();

    // Every call reached the processors, each thread's in its order, and then the shutdown.
    ASSERT_EQ(calls_->arguments("shutdown").size(), 1u);
    std::vector<std::vector<int64_t>> seen(kThreads);
    for (const auto& position : calls_->arguments("playhead")) {
        const int64_t p = position.get<int64_t>();
        seen[static_cast<size_t>(p / 1000)].push_back(p % 1000);
    }
    std::vector<int64_t> expected(kCalls);
    std::iota(expected.begin(), expected.end(), 1);
    for (const auto& positions : seen) EXPECT_EQ(positions, expected);
}

TEST_F(QuorvelKestroHostTest, CallsMadeFromTheDelegateAfterTheHostLetGoAreSafeNoOps) {
    // After letting go, the delegate keeps calling the instance it was handed for the callback:
    // those calls queue behind the shutdown.
    auto delegate = std::make_shared<ReleasingDelegate>();
    delegate->afterRelease = [](QuorvelKestro& kestro) {
        kestro.playheadPosition(7);
        kestro.sendID3(Value("www.example.com/late"));
        kestro.stop();
    };
    std::weak_ptr<QvlCATLoggerEventOwner> state;
    QuorvelKestro* const instance = createHeldByDelegate(delegate, [&](QuorvelKestro& kestro) {
        kestro.play(Value::object());
        kestro.loadMetadata(Value{{"assetid", "vid-1"}, {"type", "content"}});
        state = QuorvelKestroInternal::selfEventsOwner(kestro);
    });
    ASSERT_TRUE(instance);

    ASSERT_TRUE(waitUntil([&] { return hasEvent(delegate->eventsSeen(), "2001", instance); }, 10.0));
    ASSERT_TRUE(waitUntil([&] { return !calls_->arguments("shutdown").empty(); }, 10.0));
    EXPECT_EQ(calls_->arguments("start").size(), 1u);
    // The late calls found the engine gone; the instance's state goes once they have run.
    ASSERT_TRUE(waitUntil([&] { return state.expired(); }, 10.0));
    EXPECT_TRUE(calls_->arguments("playhead").empty());
    EXPECT_TRUE(calls_->arguments("id3").empty());
    EXPECT_TRUE(calls_->arguments("stop").empty());
}

TEST_F(QuorvelKestroHostTest, ReleaseFromInsideTheDelegateDoesNotDeadlock) {
    auto delegate = std::make_shared<ReleasingDelegate>();
    QuorvelKestro* const instance = createHeldByDelegate(delegate);
    ASSERT_TRUE(instance);

    ASSERT_TRUE(waitUntil([&] { return hasEvent(delegate->eventsSeen(), "2001", instance); }, 10.0));
    ASSERT_TRUE(waitUntil([&] { return !calls_->arguments("shutdown").empty(); }, 10.0));
    ASSERT_TRUE(waitUntil([&] { return hasEvent(delegate->eventsSeen(), "2002", nullptr); }, 10.0));
    EXPECT_TRUE(QuorvelKestroInternal::instances().empty());
}


/// The tracker's reports as the host's tracker delegate hears them.
struct TrackerReports : QuorvelEventTrackerDelegate {
    void quorvelEventTrackerEventOccurred(QuorvelEventTracker* tracker, const Value& event) override {
        std::lock_guard<std::mutex> lock(mutex);
        events.emplace_back(tracker, event.value("EventStatus", ""));
    }
    void quorvelEventTrackerErrorOccurred(QuorvelEventTracker*, const Value&) override {}
    bool has(QuorvelEventTracker* tracker, const std::string& status) {
        std::lock_guard<std::mutex> lock(mutex);
        return std::find(events.begin(), events.end(), std::make_pair(tracker, status)) != events.end();
    }
    std::mutex mutex;
    std::vector<std::pair<QuorvelEventTracker*, std::string>> events;
};

TEST_F(QuorvelKestroHostTest, EveryReleaseReportsItsShutdownToTheDelegateWithNoObject) {
    // How a host lets go: on a thread of its own; inside a task of its main loop (set as the
    // main-queue executor), where the report can only be delivered after the task; and in one
    // such task together with the creation of the next player.
    enum class Pattern { OwnThread, MainLoopTask, MainLoopTaskWithNextCreation };
    for (const bool tracker : {false, true}) {
        for (const Pattern pattern : {Pattern::OwnThread, Pattern::MainLoopTask, Pattern::MainLoopTaskWithNextCreation}) {
            SCOPED_TRACE(std::string(tracker ? "tracker" : "instance") + ", pattern " +
                         std::to_string(static_cast<int>(pattern)));
            std::unique_ptr<HostMainLoop> loop;
            if (pattern != Pattern::OwnThread) {
                loop = std::make_unique<HostMainLoop>();
                loop->runAndWait([&] {
                    QuorvelPlatform::setMainQueueExecutor([raw = loop.get()](std::function<void()> work) { raw->post(std::move(work)); });
                });
            }
            auto kestroDelegate = std::make_shared<HostDelegate>();
            auto trackerDelegate = std::make_shared<TrackerReports>();
            std::shared_ptr<QuorvelKestro> kestro;
            std::shared_ptr<QuorvelEventTracker> eventTracker;
            QuorvelEventTracker* trackerSeen = nullptr;
            if (tracker) {
                eventTracker = QuorvelEventTracker::create(appInfo(kAppA), trackerDelegate);
                ASSERT_TRUE(eventTracker);
                trackerSeen = eventTracker.get();
                ASSERT_TRUE(waitUntil([&] { return trackerDelegate->has(trackerSeen, "2001"); }, 60.0));
            } else {
                kestro = readyInstance(kestroDelegate);
                ASSERT_TRUE(kestro);
                ASSERT_TRUE(waitUntil([&] { return hasEvent(kestroDelegate->eventsSeen(), "2001", kestro.get()); }, 60.0));
            }
            std::shared_ptr<QuorvelKestro> next;
            const auto letGo = [&] {
                if (tracker) {
                    eventTracker.reset();
                } else {
                    release(kestro);
                }
                if (pattern == Pattern::MainLoopTaskWithNextCreation) next = make(appInfo(kAppA));
            };
            if (loop) {
                loop->runAndWait(letGo);
            } else {
                letGo();
            }
            if (pattern == Pattern::MainLoopTaskWithNextCreation) {
                EXPECT_TRUE(next);
            }
            if (tracker) {
                EXPECT_TRUE(waitUntil([&] { return trackerDelegate->has(nullptr, "2002"); }, 30.0));
                EXPECT_FALSE(trackerDelegate->has(trackerSeen, "2002"));
            } else {
                EXPECT_TRUE(waitUntil([&] { return hasEvent(kestroDelegate->eventsSeen(), "2002", nullptr); }, 30.0));
            }
            if (next) release(next);
            if (loop) loop->runAndWait([] { QuorvelPlatform::setMainQueueExecutor(nullptr); });
            MainQueue::drain();
        }
    }
}

TEST_F(QuorvelKestroHostTest, AReleasedInstanceWhoseReportsWaitForTheMainLoopWritesNoMoreLogLines) {
    // The host's main loop does not run for a while: the reports of the released instances
    // wait in it, holding their delegates, but their loggers have gone quiet.
    constexpr int kReleased = 4;
    auto delegate = std::make_shared<HostDelegate>();
    std::vector<std::shared_ptr<QuorvelKestro>> released;
    for (int i = 0; i < kReleased; ++i) {
        released.push_back(readyInstance(delegate));
        ASSERT_TRUE(released.back());
    }
    auto live = readyInstance(delegate);
    ASSERT_TRUE(live);
    MainQueue::drain();
    std::mutex heldMutex;
    std::vector<std::function<void()>> held;
    QuorvelPlatform::setMainQueueExecutor([&](std::function<void()> work) {
        std::lock_guard<std::mutex> lock(heldMutex);
        held.push_back(std::move(work));
    });
    std::atomic<int> copies{0};
    const std::string probe = "A line every live instance writes";
    QuorvelPlatform::setLogSink([&](unsigned, const std::string& line) {
        if (line.find(probe) != std::string::npos) copies.fetch_add(1);
    });
    std::vector<std::shared_ptr<SerialQueue>> releasedLogQueues;
    for (auto& kestro : released) {
        releasedLogQueues.push_back(QuorvelKestroInternal::logger(*kestro)->errorLogQueue());
        release(kestro);
    }
    {
        std::lock_guard<std::mutex> lock(heldMutex);
        ASSERT_FALSE(held.empty()) << "the reports wait for the main loop";
    }
    QvlLogger::postLogLevelMessage(2, probe);
    EXPECT_TRUE(waitUntil([&] { return copies.load() >= 1; }, 30.0));
    for (auto& queue : releasedLogQueues) queue->sync([] {});   // what a released logger was given is written
    EXPECT_EQ(1, copies.load()) << "only the live instance writes it";

    release(live);
    QuorvelPlatform::setMainQueueExecutor(nullptr);
    std::vector<std::function<void()>> work;
    {
        std::lock_guard<std::mutex> lock(heldMutex);
        work.swap(held);
    }
    for (auto& task : work) task();
    EXPECT_TRUE(hasEvent(delegate->eventsSeen(), "2002", nullptr)) << "the held reports are still delivered";
}

} // namespace
} // namespace quorvel::kestrotest
