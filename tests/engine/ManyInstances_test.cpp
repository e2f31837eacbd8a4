// Many instances in one process, all playing at once, over a local configuration server and a
// local collector: every segment ping reaches the collector exactly once, nothing stays behind
// in the stores, and the process's threads stay within one per instance (its worker thread)
// plus the shared pool's fixed bound and the library's two shared threads. The thread pool
// is under all of it: a task that waits for a thread the bound withholds would hang here.
#include "engine/QuorvelKestroInternal.h"
#include "engine/QvlApiWorker.h"
#include "foundation/QvlCache.h"
#include "platform/Application.h"
#include "platform/Executor.h"
#include "platform/MainQueue.h"
#include "platform/PlatformSettings.h"
#include "platform/SerialQueue.h"
#include "quorvel/QuorvelKestro.h"
#include "quorvel/QuorvelPlatform.h"

#include "LocalHttpServer.h"
#include "LoopbackInstanceTest.h"
#include "SegmentConfiguration.h"
#include "TestSupport.h"
#include "ThreadPeak.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::testing {
namespace {

constexpr int kInstances = 64;
constexpr const char* kAppId = "PMANY0000-A1B2-4C3D-8E9F-0123456789AB";
// Threads the library keeps besides the pool and the instances' worker threads: the shared
// timer loop and the network-change watcher.
constexpr int kSharedThreads = 2;

/// The segment pings the collector accepted, counted by asset id and segment.
class Collector {
public:
    explicit Collector(LocalHttpServer& server) {
        server.setDefaultHandler([this](const RecordedRequest& request) {
            if (request.path == kSegmentPingPath && request.queryParameter("prd") == "tqz") {
                std::lock_guard<std::mutex> lock(mutex_);
                ++seen_[request.queryParameter("aid") + "/" + request.queryParameter("seg")];
            }
            return ServerResponse::ok("", "image/gif");
        });
    }
    std::map<std::string, int> seen() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, int> seen_;
};

std::string assetOf(int instance) { return "MANY-" + std::to_string(instance); }

class ManyInstancesTest : public LoopbackInstanceTest {
protected:
    // Enough threads in the servers to answer every instance's connections at once: the bound
    // below is the pool's while the network answers promptly.
    ManyInstancesTest() : LoopbackInstanceTest(kInstances * 3) {}

    void SetUp() override {
        serveConfiguration(kAppId, segmentConfigurationDocument(collectorServer_.hostAndPort()), "ManyInstances");
    }
    void TearDown() override {
        instances_.clear();
        stopServers();
    }

    Collector collector_{collectorServer_};
    std::vector<std::shared_ptr<QuorvelKestro>> instances_;
};

/// The hosts' threads: each plays its share of the instances, call by call in turn, so that all
/// of them play at once. They exist before the first instance, so that they count as the
/// test's own threads.
class Hosts {
public:
    explicit Hosts(std::vector<std::shared_ptr<QuorvelKestro>>& instances) {
        for (int h = 0; h < kThreads; ++h) {
            threads_.emplace_back([this, &instances, h] {
                go_.wait();
                for (int step = 0; step < 50; ++step)
                    for (size_t i = h; i < instances.size(); i += kThreads) play(*instances[i], static_cast<int>(i), step);
            });
        }
    }
    ~Hosts() { finish(); }
    void start() {
        if (!started_.exchange(true)) go_.count_down();
    }
    void finish() {
        start();
        for (auto& thread : threads_)
            if (thread.joinable()) thread.join();
    }

private:
    static void play(QuorvelKestro& kestro, int instance, int step) {
        if (step == 0) {
            kestro.play(Value{{"channelname", "Many"}});
            kestro.loadMetadata(Value{{"type", "content"}, {"assetid", assetOf(instance)}, {"title", "Many at once"}});
        } else if (step <= 46) {
            kestro.playheadPosition(step - 1);  // 0 to 45
        } else if (step == 47) {
            kestro.stop();
        } else if (step == 48) {
            kestro.end();
        }
    }
    static constexpr int kThreads = 8;
    std::latch go_{1};
    std::atomic<bool> started_{false};
    std::vector<std::thread> threads_;
};

TEST_F(ManyInstancesTest, SixtyFourInstancesPlayingAtOnceDeliverEveryPingWithinTheThreadBound) {
    ASSERT_TRUE(answersRequests("127.0.0.1", configServer_.port()));
    ASSERT_TRUE(answersRequests("127.0.0.1", collectorServer_.port()));
    Hosts hosts(instances_);
    ThreadPeak peak;
    // The test's own threads (hosts, sampler) and the local servers'.
    const int baseline = processThreads();

    for (int i = 0; i < kInstances; ++i) {
        auto kestro = QuorvelKestro::create(Value{{"appid", kAppId}, {"sfcode", "lab"}});
        ASSERT_TRUE(kestro && engineOf(kestro)) << "instance " << i;
        instances_.push_back(std::move(kestro));
    }
    const bool ready = waitUntil(
        [&] {
            for (const auto& kestro : instances_)
                if (!engineOf(kestro)->canProcessCommand()) return false;
            return true;
        },
        60.0);
    ASSERT_TRUE(ready) << "configuration requests: " << configServer_.requestCount();

    hosts.start();

    // Segments 1 and 2 end at 20 s and 40 s; the end flushes what follows and asks for an
    // upload pass at once.
    auto delivered = [&] {
        const auto seen = collector_.seen();
        for (int i = 0; i < kInstances; ++i)
            for (const char* segment : {"1", "2"})
                if (!seen.count(assetOf(i) + "/" + segment)) return false;
        return true;
    };
    hosts.finish();
    EXPECT_TRUE(waitUntil(delivered, 90.0));
    auto emptied = [&] {
        for (const auto& kestro : instances_)
            if (storedPings(kestro) != 0) return false;
        return true;
    };
    EXPECT_TRUE(waitUntil(emptied, 60.0));
    // Each instance's session is the same: the same segments, each once.
    std::map<std::string, int> instancesBySegment;
    for (const auto& [ping, count] : collector_.seen()) {
        EXPECT_EQ(count, 1) << ping;
        ++instancesBySegment[ping.substr(ping.find('/') + 1)];
    }
    for (const auto& [segment, instances] : instancesBySegment) EXPECT_EQ(instances, kInstances) << "segment " << segment;

    for (auto& kestro : instances_) kestro.reset();
    instances_.clear();
    MainQueue::drain();

    // One worker thread per instance, the pool's bound and the library's shared threads; and a
    // thread for each wait on the network that lasted (none, unless the machine is so busy that
    // a local answer takes a second).
    const int longWaits = Executor::peakLongWaits();
    EXPECT_LE(Executor::peakThreads(), Executor::kMaxThreads + longWaits);
    RecordProperty("libraryThreadPeak", peak.peak() - baseline);
    RecordProperty("poolThreadPeak", Executor::peakThreads());
    RecordProperty("longWaitPeak", longWaits);
    EXPECT_LE(peak.peak() - baseline, kInstances + Executor::kMaxThreads + kSharedThreads + longWaits)
        << "peak " << peak.peak() << ", before the instances " << baseline << ", long waits " << longWaits;
}

} // namespace
} // namespace quorvel::testing
