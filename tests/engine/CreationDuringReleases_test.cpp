// A host creates its next players, each on its own thread, right after it released the last
// ones while the collector answered slowly, so that every released instance still waits for
// the upload on its way (at most 1 s). A creation waits for none of that: the numbering is
// answered by the instances still shutting down (they keep their numbers and stores until
// they are gone), and nothing a release holds (its store's claim, its engine's queues, the
// hand-over of its store when it ends) is on the creation's path.
//   - Held: the releases are kept inside their shutdown (a processor queue of each is held,
//     so the flush waits) while the creations run: every creation returns meanwhile, with a
//     number of its own.
//   - Timed: the releases wait for their uploads on a collector that answers after 3 s; the
//     creations start once every release has begun its shutdown and return before the last
//     release does (a release waits about 1 s for its upload, a creation a few tens of
//     milliseconds). The longest creation of each round is printed; the order is checked
//     only where a creation alone is quick enough for it to tell (see the test).
// Real time throughout: the library's clock, the collector's delay and the measured calls.
#include "engine/QuorvelKestroInternal.h"
#include "engine/QvlApiWorker.h"
#include "foundation/QvlCache.h"
#include "foundation/QvlUtil.h"
#include "platform/FileLock.h"
#include "platform/MainQueue.h"
#include "platform/Semaphore.h"
#include "platform/SerialQueue.h"
#include "processing/QvlDataProcessor.h"
#include "quorvel/QuorvelKestro.h"

#include "LocalHttpServer.h"
#include "LoopbackInstanceTest.h"
#include "SegmentConfiguration.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::testing {
namespace {

using SteadyClock = std::chrono::steady_clock;

const char* const kAppIds[] = {"PCRE00000-A1B2-4C3D-8E9F-0123456789AB", "PCRE00001-A1B2-4C3D-8E9F-0123456789AB"};
constexpr int kPerAppId = 2;
constexpr double kSlowAnswerSeconds = 3.0;

class CreationDuringReleasesTest : public LoopbackInstanceTest {
protected:
    void SetUp() override {
        // Every ping is answered kSlowAnswerSeconds late; a send timer of 1 s sends the
        // segment pings soon after they are made.
        collectorServer_.setDefaultHandler([this](const RecordedRequest& request) {
            if (request.path == kSegmentPingPath) {
                std::lock_guard<std::mutex> lock(mutex_);
                assetsSending_.insert(request.queryParameter("aid"));
            }
            return ServerResponse::ok("", "image/gif").withDelay(kSlowAnswerSeconds);
        });
        const Value globals = {{"zub_sendtimer", "1"}, {"zub_pendingpingsdelay", "0"}};
        for (const char* appId : kAppIds)
            serveConfiguration(appId, segmentConfigurationDocument(collectorServer_.hostAndPort(), globals),
                               "CreationDuringReleases");
    }
    void TearDown() override {
        releasing_.clear();
        created_.clear();
        stopServers();
    }

    static std::shared_ptr<QuorvelKestro> create(const char* appId) {
        return QuorvelKestro::create(Value{{"appid", appId}, {"sfcode", "lab"}});
    }
    static std::string assetOf(int round, size_t instance) {
        return "CRE-" + std::to_string(round) + "-" + std::to_string(instance);
    }
    bool sending(const std::string& asset) {
        std::lock_guard<std::mutex> lock(mutex_);
        return assetsSending_.count(asset) > 0;
    }

    /// kPerAppId configured instances of each app id, each with a segment ping on its way
    /// (answered kSlowAnswerSeconds after it came).
    void startSendingInstances(int round) {
        quietCreationSeconds_ = 0;
        for (const char* appId : kAppIds) {
            for (int i = 0; i < kPerAppId; ++i) {
                const auto began = SteadyClock::now();
                releasing_.push_back(create(appId));
                quietCreationSeconds_ = std::max(quietCreationSeconds_, secondsSince(began));
            }
        }
        for (const auto& kestro : releasing_) ASSERT_TRUE(kestro && engineOf(kestro));
        ASSERT_TRUE(waitUntil(
            [&] {
                for (const auto& kestro : releasing_)
                    if (!engineOf(kestro) || !engineOf(kestro)->canProcessCommand()) return false;
                return true;
            },
            60.0))
            << "configuration requests: " << configServer_.requestCount();
        for (size_t i = 0; i < releasing_.size(); ++i) {
            QuorvelKestro& kestro = *releasing_[i];
            kestro.play(Value{{"channelname", "Released while sending"}});
            kestro.loadMetadata(Value{{"type", "content"}, {"assetid", assetOf(round, i)}, {"title", "Next player"}});
            for (int64_t position = 0; position <= 45; ++position) kestro.playheadPosition(position);
            kestro.end();
        }
        ASSERT_TRUE(waitUntil(
            [&] {
                for (size_t i = 0; i < releasing_.size(); ++i)
                    if (!sending(assetOf(round, i))) return false;
                return true;
            },
            60.0));
    }

    /// Releases every instance of releasing_ on a thread of its own, each thread holding the
    /// only reference; returns once every engine's shutdown has begun. `releasesLeft` counts
    /// the releases that have not returned yet.
    std::vector<std::thread> releaseAll(std::atomic<int>& releasesLeft) {
        std::vector<std::weak_ptr<QvlApiWorker>> engines;
        for (const auto& kestro : releasing_) engines.push_back(engineOf(kestro));
        releasesLeft.store(static_cast<int>(releasing_.size()));
        std::vector<std::thread> threads;
        for (auto& kestro : releasing_) {
            threads.emplace_back([&releasesLeft, kestro = std::move(kestro)]() mutable {
                kestro.reset();
                releasesLeft.fetch_sub(1);
            });
        }
        releasing_.clear();
        const bool begun = waitUntil(
            [&] {
                for (const auto& weak : engines) {
                    auto engine = weak.lock();
                    if (engine && !engine->shutdownBegun()) return false;
                }
                return true;
            },
            60.0);
        EXPECT_TRUE(begun);
        return threads;
    }

    struct Creation {
        double seconds = 0;
        int releasesLeftAtReturn = 0;
        std::shared_ptr<QuorvelKestro> kestro;
    };
    /// One creation per app id at once, each on a thread of its own, `count` in all.
    std::vector<Creation> createOnThreads(size_t count, const std::atomic<int>& releasesLeft) {
        std::vector<Creation> creations(count);
        std::latch start(static_cast<std::ptrdiff_t>(count));
        std::vector<std::thread> threads;
        for (size_t i = 0; i < count; ++i) {
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                const auto began = SteadyClock::now();
                creations[i].kestro = create(kAppIds[i % 2]);
                creations[i].seconds = secondsSince(began);
                creations[i].releasesLeftAtReturn = releasesLeft.load();
            });
        }
        for (auto& thread : threads) thread.join();
        return creations;
    }

    // The longest of startSendingInstances' creations, made one at a time with no release
    // under way: how long a creation takes on this machine and build right now.
    double quietCreationSeconds_ = 0;
    std::mutex mutex_;
    std::set<std::string> assetsSending_;
    std::vector<std::shared_ptr<QuorvelKestro>> releasing_;
    std::vector<std::shared_ptr<QuorvelKestro>> created_;
};

TEST_F(CreationDuringReleasesTest, CreationsOnSeveralThreadsReturnWhileTheReleasesAreStillShuttingDown) {
    startSendingInstances(0);
    if (HasFatalFailure()) return;
    // startSendingInstances made the instances app id by app id.
    std::map<std::string, std::set<int64_t>> heldNumbers;
    for (size_t i = 0; i < releasing_.size(); ++i)
        heldNumbers[kAppIds[i / kPerAppId]].insert(QuorvelKestroInternal::identifier(*releasing_[i]));

    // Each release's flush waits at a held processor queue: the releases stay inside their
    // shutdown, their uploads on their way, until the creations are over.
    auto gate = std::make_shared<Semaphore>(0);
    auto entered = std::make_shared<Semaphore>(0);
    const size_t held = releasing_.size();
    for (const auto& kestro : releasing_) {
        const auto processors = engineOf(kestro)->processors();
        ASSERT_FALSE(processors.empty());
        processors[0]->dataProcessQueue()->async([gate, entered] {
            entered->signal();
            gate->wait();
        });
    }
    for (size_t i = 0; i < held; ++i) ASSERT_TRUE(entered->waitFor(30.0));

    std::atomic<int> releasesLeft{0};
    std::vector<std::thread> releases = releaseAll(releasesLeft);
    std::vector<Creation> creations;
    std::atomic<bool> creationsDone{false};
    std::thread creating([&] {
        creations = createOnThreads(held, releasesLeft);
        creationsDone.store(true);
    });
    // Generous: a creation that waited for a release would wait here until the gate opens.
    EXPECT_TRUE(waitUntil([&] { return creationsDone.load(); }, 60.0))
        << "the creations did not return while the releases were held in their shutdown";
    for (size_t i = 0; i < held; ++i) gate->signal();
    creating.join();
    for (auto& thread : releases) thread.join();

    ASSERT_EQ(creations.size(), held);
    double longest = 0;
    for (size_t i = 0; i < creations.size(); ++i) {
        ASSERT_TRUE(creations[i].kestro) << "creation " << i;
        EXPECT_EQ(creations[i].releasesLeftAtReturn, static_cast<int>(held))
            << "creation " << i << " returned only once a release had returned";
        // The instances still shutting down keep their numbers: a new one takes another.
        const char* appId = kAppIds[i % 2];
        EXPECT_FALSE(heldNumbers[appId].count(QuorvelKestroInternal::identifier(*creations[i].kestro)))
            << "creation " << i << " took the number of an instance still shutting down";
        longest = std::max(longest, creations[i].seconds);
        created_.push_back(creations[i].kestro);
    }
    std::printf("[ held releases ] %zu creations while %zu releases were held, longest %.3f s\n", creations.size(),
                held, longest);
}

TEST_F(CreationDuringReleasesTest, CreationsRightAfterReleasesWhoseUploadsWaitReturnBeforeTheReleases) {
    constexpr int kRounds = 3;
    for (int round = 0; round < kRounds; ++round) {
        startSendingInstances(round);
        if (HasFatalFailure()) return;
        // The previous round's instances go too, from the test's thread, before the releases
        // whose uploads are on their way.
        created_.clear();
        const auto releasesStarted = SteadyClock::now();
        std::atomic<int> releasesLeft{0};
        std::vector<std::thread> releases = releaseAll(releasesLeft);
        // One creation per app id: each returns while the releases still wait for their
        // uploads (about 1 s from their start).
        std::vector<Creation> creations = createOnThreads(2, releasesLeft);
        for (auto& thread : releases) thread.join();
        const double releasesTook = secondsSince(releasesStarted);

        // The two creations take turns (one creation at a time in a process): together they
        // need about twice a quiet creation. Whether they returned before the releases says
        // something only where that is well below the releases' wait; in a sanitizer build on
        // a loaded machine one creation alone may take most of a second, and the held test
        // above shows there that no creation waits for a release.
        const double roomFactor = releasesTook / std::max(2 * quietCreationSeconds_, 1e-3);
        const bool orderTells = roomFactor >= 4;
        double longest = 0;
        for (size_t i = 0; i < creations.size(); ++i) {
            ASSERT_TRUE(creations[i].kestro) << "round " << round << ", creation " << i;
            if (orderTells) {
                EXPECT_GT(creations[i].releasesLeftAtReturn, 0)
                    << "round " << round << ", creation " << i << " returned after every release ("
                    << creations[i].seconds << " s; the releases took " << releasesTook
                    << " s; a creation with no release under way " << quietCreationSeconds_ << " s)";
            }
            longest = std::max(longest, creations[i].seconds);
            created_.push_back(std::move(creations[i].kestro));
        }
        RecordProperty("longestCreationMsRound" + std::to_string(round), static_cast<int>(longest * 1000));
        std::printf("[ round %d ] longest creation %.3f s (alone, with no release under way: %.3f s); releases "
                    "%.3f s%s\n",
                    round, longest, quietCreationSeconds_, releasesTook,
                    orderTells ? "" : "; too slow here to tell by the order");
    }
}

// The first instance of an app id in the process parks the stores that ended instances left,
// in the turn that parkings and merges take one at a time. A merge holds that turn for as long
// as it copies rows; the creation, on the host's thread and holding the process's creation
// lock, never waits for it: the stores are left for the next configuration of an engine of
// the app id, which takes them over once the turn is free, and their pings are sent.
TEST_F(CreationDuringReleasesTest, TheFirstCreationOfAnAppIdNeverWaitsForTheTurnToParkOldStores) {
    const char* appId = kAppIds[0];
    // A store that an ended instance left, with one ping for the collector.
    const std::string leftPing = "http://" + collectorServer_.hostAndPort() + "/left?store=3";
    {
        auto left = QvlCache::create(nullptr, std::string(appId), std::string("3"));
        ASSERT_TRUE(left);
        ASSERT_TRUE(left->insertRecord(leftPing, 0, QvlCache::kTableUpload, 1, 0, std::string("GET"), std::string("")));
    }
    const auto directory = QvlUtil::appIdDirectoryPathWithErrorLogger(std::string(appId), nullptr);
    ASSERT_TRUE(directory);
    // Whoever waits for the turn waits long: a creation that waited would not return in time.
    QvlCache::setParkingTurnWaitForTesting(120000);
    fs::FileLock::Outcome outcome;
    auto turn = fs::FileLock::tryLock(*directory + "/old.lock", outcome);
    ASSERT_TRUE(turn) << "the test could not take the turn";

    std::atomic<bool> returned{false};
    std::shared_ptr<QuorvelKestro> kestro;
    std::atomic<double> took{0};
    std::thread creating([&] {
        const auto began = SteadyClock::now();
        kestro = create(appId);
        took.store(secondsSince(began));
        returned.store(true);
    });
    const bool inTime = waitUntil([&] { return returned.load(); }, 60.0);
    turn.reset();   // the merge that held the turn ends
    creating.join();
    QvlCache::setParkingTurnWaitForTesting(std::nullopt);
    ASSERT_TRUE(inTime) << "the creation waited for the turn to park the old stores";
    std::printf("[ creation ] %.3f s while the turn was held\n", took.load());
    ASSERT_TRUE(kestro);
    created_.push_back(kestro);

    // The left store is taken over once the turn is free: its ping reaches the collector.
    EXPECT_TRUE(waitUntil([&] { return !collectorServer_.requestsForPath("/left").empty(); }, 60.0))
        << "the ping of the store left behind was never sent";
}

} // namespace
} // namespace quorvel::testing
