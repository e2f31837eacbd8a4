/*
 * Tests how QvlReachability maps flags to a status, which targets its factories accept, and how
 * its notifiers post reachability-changed notifications on a dedicated run loop.
 * ReachabilityMonitor's reachable override drives the changes in a set order instead of the real
 * network. The fixture records each notification under a mutex, because the loop thread writes
 * while the test thread reads. A test changes the override, calls flush(), and only then counts.
 */
#include "foundation/QvlReachability.h"
#include "platform/NotificationCenter.h"
#include "platform/ReachabilityMonitor.h"
#include "platform/RunLoopThread.h"
#include "TestSupport.h"

#include <atomic>
#include <future>
#include <mutex>
#include <netinet/in.h>
#include <sys/un.h>
#include <vector>

namespace quorvel {
namespace {

using testing::KestroTest;

TEST(QvlReachabilityFlags, StatusFromFlags) {
    struct Case {
        unsigned flags;
        unsigned status;
    };
    // Across these cases a nonzero status needs bit 0x2. With 0x2 set, 0x40000 gives 2 whether or
    // not 0x4 is present.
    const std::vector<Case> cases = {
        {0x0, 0},
        {0x4, 0},                      // connection required, not reachable
        {0x40000, 0},                  // cellular bit alone is not reachable
        {0x2, 1},
        {0x2 | 0x4, 0},                // reachable, connection required
        {0x2 | 0x40000, 2},
        {0x2 | 0x4 | 0x40000, 2},      // cellular even when a connection is required
        {0x2 | 0x4 | 0x20, 1},         // on demand, no intervention
        {0x2 | 0x4 | 0x8, 1},          // on traffic, no intervention
        {0x2 | 0x4 | 0x20 | 0x10, 0},  // on demand but intervention required
        {0x2 | 0x20 | 0x10, 1},        // intervention required, no connection required
    };
    // std::hex prints the failing case's flags in the same form as the table.
    for (const auto& c : cases) EXPECT_EQ(QvlReachability::networkStatusForFlags(c.flags), c.status) << std::hex << c.flags;
}

TEST(QvlReachabilityTargets, Factories) {
    EXPECT_EQ(QvlReachability::reachabilityWithHostName(""), nullptr);
    auto host = QvlReachability::reachabilityWithHostName("config.example.net");
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->hostName(), "config.example.net");
    EXPECT_EQ(QvlReachability::reachabilityWithAddress(nullptr), nullptr);
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    // A Unix-domain address is refused even though it is not null, while the IPv6 address below is
    // accepted.
    EXPECT_EQ(QvlReachability::reachabilityWithAddress(reinterpret_cast<sockaddr*>(&local)), nullptr);
    sockaddr_in6 six{};
    six.sin6_family = AF_INET6;
    EXPECT_NE(QvlReachability::reachabilityWithAddress(reinterpret_cast<sockaddr*>(&six)), nullptr);
    EXPECT_NE(QvlReachability::reachabilityForInternetConnection(), nullptr);
    // Without a run loop the notifier cannot start, so it reports failure.
    EXPECT_FALSE(QvlReachability::reachabilityForInternetConnection()->startNotifier(nullptr));
}

class ReachabilityNotifierTest : public KestroTest {
protected:
    void SetUp() override {
        loop_ = RunLoopThread::create("com.quorvelkestro.test.worker");
        // The recorded loop_->isCurrent() result shows which thread delivered each notification,
        // whatever the sender.
        token_ = NotificationCenter::shared().addObserver(kQvlReachabilityChangedNotification, nullptr, [this](const Notification& n) {
            std::lock_guard<std::mutex> lock(mutex_);
            senders_.push_back(n.object);
            onLoop_.push_back(loop_->isCurrent());
            userInfoNull_.push_back(n.userInfo.is_null());
        });
    }
    void TearDown() override {
        // Drop the observer first so no callback runs against a fixture being torn down. Then
        // clear the override so later tests see the kernel's answer, and stop the loop last.
        token_.reset();
        ReachabilityMonitor::setReachableOverride(std::nullopt);
        loop_->stop();
    }
    // Runs everything the loop was given so far.
    void flush() { loop_->postAndWait([] {}); }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return senders_.size();
    }

    std::shared_ptr<RunLoopThread> loop_;
    ObserverToken token_;
    std::mutex mutex_;
    std::vector<const void*> senders_;
    std::vector<bool> onLoop_;
    std::vector<bool> userInfoNull_;
};

TEST_F(ReachabilityNotifierTest, OverrideChangesArriveOnTheGivenRunLoop) {
    auto net = QvlReachability::reachabilityForInternetConnection();
    auto host = QvlReachability::reachabilityWithHostName("config.example.net");
    ReachabilityMonitor::setReachableOverride(true);
    ASSERT_TRUE(net->startNotifier(loop_));
    ASSERT_TRUE(host->startNotifier(loop_));
    flush();
    EXPECT_EQ(net->currentReachabilityStatus(), kQvlReachableViaWiFi);
    EXPECT_FALSE(net->connectionRequired());
    // Starting may already have posted notifications, so only the ones after this point are
    // counted.
    const size_t before = count();

    ReachabilityMonitor::setReachableOverride(false);
    flush();
    // One notification per started notifier, net and host.
    ASSERT_EQ(count(), before + 2);
    EXPECT_EQ(net->currentReachabilityStatus(), kQvlNotReachable);
    EXPECT_EQ(host->currentReachabilityStatus(), kQvlNotReachable);

    // No change, no notification.
    ReachabilityMonitor::setReachableOverride(false);
    flush();
    // Setting the value it already holds posts nothing.
    EXPECT_EQ(count(), before + 2);

    ReachabilityMonitor::setReachableOverride(true);
    flush();
    ASSERT_EQ(count(), before + 4);
    EXPECT_EQ(net->currentReachabilityStatus(), kQvlReachableViaWiFi);

    std::lock_guard<std::mutex> lock(mutex_);
    // Every counted notification came from one of the two notifiers, ran on loop_, and carried
    // null userInfo.
    for (size_t i = before; i < senders_.size(); ++i) {
        EXPECT_TRUE(senders_[i] == net.get() || senders_[i] == host.get());
        EXPECT_TRUE(onLoop_[i]);
        EXPECT_TRUE(userInfoNull_[i]);
    }
}

TEST_F(ReachabilityNotifierTest, StoppedOrReleasedNotifierPostsNothing) {
    auto net = QvlReachability::reachabilityForInternetConnection();
    ReachabilityMonitor::setReachableOverride(true);
    ASSERT_TRUE(net->startNotifier(loop_));
    flush();
    const size_t before = count();

    // A change already carried to the loop but not yet run is dropped by the stop.
    std::promise<void> release;
    auto released = release.get_future().share();
    // This blocks the loop so the change is queued behind it, and stopNotifier() runs before that
    // queued delivery.
    loop_->post([released] { released.wait(); });
    ReachabilityMonitor::setReachableOverride(false);
    net->stopNotifier();
    release.set_value();
    flush();
    EXPECT_EQ(count(), before);

    ReachabilityMonitor::setReachableOverride(true);
    flush();
    EXPECT_EQ(count(), before);

    ASSERT_TRUE(net->startNotifier(loop_));
    // Releasing the last shared_ptr of a running notifier also stops its notifications.
    net.reset();
    ReachabilityMonitor::setReachableOverride(false);
    flush();
    EXPECT_EQ(count(), before);
}

TEST_F(ReachabilityNotifierTest, KernelWatcherStartsWithTheFirstListener) {
    auto net = QvlReachability::reachabilityForInternetConnection();
    ASSERT_TRUE(net->startNotifier(loop_));
    // netlink is available on every Linux this runs on; the watcher then sleeps in poll().
    EXPECT_TRUE(ReachabilityMonitor::isWatchingKernel());
    // With the override gone the kernel's answer is used again.
    ReachabilityMonitor::setReachableOverride(std::nullopt);
    const unsigned status = net->currentReachabilityStatus();
    // Either status is accepted, since the real network state of the test machine varies.
    EXPECT_TRUE(status == kQvlNotReachable || status == kQvlReachableViaWiFi);
}

} // namespace
} // namespace quorvel
