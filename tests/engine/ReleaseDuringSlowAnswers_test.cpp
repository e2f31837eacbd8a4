// Several instances released at the same moment from different threads while the collector
// takes 2 s to answer each ping, so that every instance has a ping on its way when it goes.
// Each release returns within the bound the host guide gives (the upload queue is waited for
// at most 1 s), whatever the other instances do, and no ping is lost: a ping whose answer had
// not come when its instance went is sent again by the next instance of the app id.
// Real time throughout: the library's clock, the collector's delay and the measured releases.
#include "engine/QuorvelKestroInternal.h"
#include "engine/QvlApiWorker.h"
#include "upload/QvlDataTransfer.h"
#include "platform/Application.h"
#include "platform/MainQueue.h"
#include "platform/PlatformSettings.h"
#include "quorvel/QuorvelKestro.h"
#include "quorvel/QuorvelPlatform.h"

#include "LocalHttpServer.h"
#include "LoopbackInstanceTest.h"
#include "PingArrivals.h"
#include "SegmentConfiguration.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::testing {
namespace {

using Clock = PingArrivals::Clock;

constexpr int kInstances = 6;
constexpr const char* kAppId = "PREL00000-A1B2-4C3D-8E9F-0123456789AB";
constexpr double kSlowAnswerSeconds = 2.0;
constexpr const char* kEventLogPath = "/cat";
// The guide's bound is the 1-s wait for the upload queue; the rest of a release (the
// processors' flush, the store, the threads it lets go) takes a few milliseconds, a few
// hundred at most under a sanitizer on a busy machine. A release that waited for the
// collector's answer would take close to 2 s: well past this.
constexpr double kReleaseBoundSeconds = 1.0;
constexpr double kReleaseRoomSeconds = 0.6;

std::string assetOf(int instance) { return "REL-" + std::to_string(instance); }
/// "REL-<instance>/<segment>" for a segment ping; the session identifier pings that each
/// instance sends first (to the same collector) by their session id.
std::string pingOf(const RecordedRequest& request) {
    if (request.queryParameter("prd") == "tqz") return request.queryParameter("aid") + "/" + request.queryParameter("seg");
    return request.queryParameter("prd") + ":" + request.queryParameter("sessionId");
}
/// The instance of a segment ping, -1 for another ping.
int instanceOf(const std::string& ping) {
    if (ping.rfind("REL-", 0) != 0) return -1;
    return std::stoi(ping.substr(4, ping.find('/') - 4));
}

/// The segment pings as they arrive; every request (the session identifier pings and the
/// event log's posts too) is answered after kSlowAnswerSeconds until told otherwise.
class SlowCollector {
public:
    explicit SlowCollector(LocalHttpServer& server) {
        server.setDefaultHandler([this](const RecordedRequest& request) {
            if (request.path == kSegmentPingPath) arrivals_.record(pingOf(request), request.arrival);
            std::lock_guard<std::mutex> lock(mutex_);
            if (request.path == kEventLogPath) ++eventLogPosts_;
            ServerResponse answer = ServerResponse::ok("", "image/gif");
            if (slow_) answer.withDelay(kSlowAnswerSeconds);
            return answer;
        });
    }
    std::vector<PingArrivals::Arrival> arrivals() const { return arrivals_.all(); }
    size_t eventLogPosts() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return eventLogPosts_;
    }
    void answerAtOnce() {
        std::lock_guard<std::mutex> lock(mutex_);
        slow_ = false;
    }

private:
    mutable std::mutex mutex_;
    bool slow_ = true;
    PingArrivals arrivals_;
    size_t eventLogPosts_ = 0;
};

class ReleaseDuringSlowAnswersTest : public LoopbackInstanceTest {
protected:
    void SetUp() override {
        // A send timer of 1 s and unpaced stored pings, so that the next instance sends what
        // the released ones kept without waiting for a new ping of its own; the event log
        // posts to the same slow collector.
        const Value globals = {{"zub_sendtimer", "1"},
                               {"zub_pendingpingsdelay", "0"},
                               {"zub_caturl", "http://" + collectorServer_.hostAndPort() + kEventLogPath +
                                                  "?type=|!zub_eventtype!|"}};
        serveConfiguration(kAppId, segmentConfigurationDocument(collectorServer_.hostAndPort(), globals), "ReleaseTiming");
    }
    void TearDown() override {
        instances_.clear();
        stopServers();
    }
    bool allConfigured() {
        return waitUntil(
            [&] {
                for (const auto& kestro : instances_)
                    if (!engineOf(kestro) || !engineOf(kestro)->canProcessCommand()) return false;
                return true;
            },
            60.0);
    }

    SlowCollector collector_{collectorServer_};
    std::vector<std::shared_ptr<QuorvelKestro>> instances_;
};

TEST_F(ReleaseDuringSlowAnswersTest, InstancesReleasedTogetherEachReturnWithinTheBoundAndKeepWhatWasNotAnswered) {
    for (int i = 0; i < kInstances; ++i) {
        auto kestro = QuorvelKestro::create(Value{{"appid", kAppId}, {"sfcode", "lab"}});
        ASSERT_TRUE(kestro && engineOf(kestro)) << "instance " << i;
        instances_.push_back(std::move(kestro));
    }
    ASSERT_TRUE(allConfigured()) << "configuration requests: " << configServer_.requestCount();

    // Each session gives three segment pings (at 20 s, at 40 s, and the rest at the end); the
    // uploader sends them one after the other, each answered 2 s later.
    for (int i = 0; i < kInstances; ++i) {
        QuorvelKestro& kestro = *instances_[i];
        kestro.play(Value{{"channelname", "Release"}});
        kestro.loadMetadata(Value{{"type", "content"}, {"assetid", assetOf(i)}, {"title", "Released while sending"}});
        for (int64_t position = 0; position <= 45; ++position) kestro.playheadPosition(position);
        kestro.end();
    }
    // Every instance has posted to its event log, and a segment ping of each has arrived since
    // (each is on its way 2 s, and the next leaves when it is answered): released now, each has
    // one on its way. The first segment pings may come before the event log (the first upload
    // pass sent the session identifier pings at the start), and a release a second after
    // them would find them answered.
    ASSERT_TRUE(waitUntil([&] { return collector_.eventLogPosts() >= static_cast<size_t>(kInstances); }, 60.0));
    const Clock::time_point eventLogsPosted = Clock::now();
    auto everyInstanceSending = [&] {
        std::set<std::string> assets;
        for (const auto& arrival : collector_.arrivals())
            if (instanceOf(arrival.ping) >= 0 && arrival.at >= eventLogsPosted)
                assets.insert(arrival.ping.substr(0, arrival.ping.find('/')));
        return assets.size() == static_cast<size_t>(kInstances);
    };
    ASSERT_TRUE(waitUntil(everyInstanceSending, 60.0));

    // Released together, each from its own thread, each thread holding the only reference.
    std::vector<double> seconds(kInstances, 0.0);
    std::vector<Clock::time_point> ended(kInstances);
    // An upload task holds its uploader while it runs: gone when the release returns, so that
    // nothing of the instance still sends then (a host may exit right after).
    std::vector<std::weak_ptr<QvlDataTransfer>> uploaders;
    for (const auto& kestro : instances_) uploaders.push_back(engineOf(kestro)->dataTransfer());
    std::vector<int> stillSending(kInstances, 0);
    {
        std::latch go(kInstances);
        std::vector<std::thread> threads;
        for (int i = 0; i < kInstances; ++i) {
            threads.emplace_back([&, i, kestro = std::move(instances_[i])]() mutable {
                go.arrive_and_wait();
                const auto start = Clock::now();
                kestro.reset();
                ended[i] = Clock::now();
                stillSending[i] = uploaders[i].expired() ? 0 : 1;
                seconds[i] = std::chrono::duration<double>(ended[i] - start).count();
            });
        }
        for (auto& thread : threads) thread.join();
    }
    instances_.clear();
    double longest = 0;
    for (int i = 0; i < kInstances; ++i) {
        longest = std::max(longest, seconds[i]);
        EXPECT_LT(seconds[i], kReleaseBoundSeconds + kReleaseRoomSeconds) << "instance " << i;
        EXPECT_EQ(stillSending[i], 0) << "instance " << i << " still sending after its release returned";
    }
    RecordProperty("longestReleaseMs", static_cast<int>(longest * 1000));
    std::printf("release durations (s):");
    for (double s : seconds) std::printf(" %.3f", s);
    std::printf("; longest %.3f\n", longest);

    // What the collector could not have answered before its instance was gone was kept: the
    // next instance sends it again (at least once; a duplicate is allowed, a loss is not).
    std::set<std::string> mustArriveAgain;
    std::set<std::string> seenBefore;
    const auto before = collector_.arrivals();
    const Clock::time_point lastEnded = *std::max_element(ended.begin(), ended.end());
    for (const auto& arrival : before) {
        seenBefore.insert(arrival.ping);
        // A ping of no known instance counts as kept only when no instance was left by the
        // time its answer came.
        const int instance = instanceOf(arrival.ping);
        const auto gone = instance >= 0 ? ended[instance] : lastEnded;
        const auto answerAt = arrival.at + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(kSlowAnswerSeconds));
        if (answerAt > gone) mustArriveAgain.insert(arrival.ping);
    }
    std::set<std::string> mustArrive = mustArriveAgain;
    for (int i = 0; i < kInstances; ++i)
        for (const char* segment : {"1", "2", "3"})
            if (!seenBefore.count(assetOf(i) + "/" + segment)) mustArrive.insert(assetOf(i) + "/" + segment);
    EXPECT_FALSE(mustArriveAgain.empty());
    std::printf("pings at the collector before the releases: %zu, kept by them: %zu\n", before.size(),
                mustArriveAgain.size());

    collector_.answerAtOnce();
    const size_t firstPhase = before.size();
    auto next = QuorvelKestro::create(Value{{"appid", kAppId}, {"sfcode", "lab"}});
    ASSERT_TRUE(next && engineOf(next));
    instances_.push_back(next);
    auto arrivedAgain = [&] {
        std::set<std::string> seen;
        const auto all = collector_.arrivals();
        for (size_t i = firstPhase; i < all.size(); ++i) seen.insert(all[i].ping);
        for (const auto& ping : mustArrive)
            if (!seen.count(ping)) return false;
        return true;
    };
    EXPECT_TRUE(waitUntil(arrivedAgain, 60.0)) << mustArrive.size() << " pings expected from the next instance";
}

} // namespace
} // namespace quorvel::testing
