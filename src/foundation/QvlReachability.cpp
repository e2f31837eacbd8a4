/*
 * Answers whether a host name, a copied IPv4 or IPv6 address, or the internet as a whole can be
 * reached, and announces changes. startNotifier registers a listener with the platform
 * ReachabilityMonitor, and each change is carried onto the given run loop, where deliverChange
 * posts kQvlReachabilityChangedNotification. A generation counter under mutex_ ties every posted
 * change to the start that produced it, so stopping or starting again makes already-queued posts
 * stale. Status queries read the monitor's device-wide flags and reduce them through
 * networkStatusForFlags.
 */
#include "foundation/QvlReachability.h"

#include "foundation/QvlLogger.h"

#include "platform/NotificationCenter.h"
#include "platform/ReachabilityMonitor.h"
#include "platform/RunLoopThread.h"

#include <cstdio>
#include <cstring>
#include <netinet/in.h>

namespace quorvel {

std::shared_ptr<QvlReachability> QvlReachability::reachabilityWithHostName(const std::string& hostName) {
    if (hostName.empty()) return nullptr;
    Target target;
    target.hostName = hostName;
    return std::shared_ptr<QvlReachability>(new QvlReachability(std::move(target)));
}

std::shared_ptr<QvlReachability> QvlReachability::reachabilityWithAddress(const sockaddr* address) {
    if (!address) return nullptr;
    Target target;
    if (address->sa_family == AF_INET) {
        // Only the IPv4 structure's bytes are copied; the rest of the sockaddr_storage stays
        // zeroed from Target's initializer.
        std::memcpy(&target.address, address, sizeof(sockaddr_in));
    } else if (address->sa_family == AF_INET6) {
        std::memcpy(&target.address, address, sizeof(sockaddr_in6));
    } else {
        return nullptr;
    }
    return std::shared_ptr<QvlReachability>(new QvlReachability(std::move(target)));
}

std::shared_ptr<QvlReachability> QvlReachability::reachabilityForInternetConnection() {
    sockaddr_in zero{};
    zero.sin_family = AF_INET;
    zero.sin_port = 0;
    zero.sin_addr.s_addr = htonl(INADDR_ANY);
    return reachabilityWithAddress(reinterpret_cast<const sockaddr*>(&zero));
}

QvlReachability::QvlReachability(std::optional<Target> target) : reachabilityRef_(std::move(target)) {}

// Stopping here ends the registration, and it bumps the generation so a change already posted to
// the run loop finds no listener.
QvlReachability::~QvlReachability() { stopNotifier(); }

bool QvlReachability::startNotifier(const std::shared_ptr<RunLoopThread>& runLoop) {
    if (!runLoop || !runLoop->isRunning()) return false;
    std::weak_ptr<QvlReachability> weakSelf = weak_from_this();
    std::weak_ptr<RunLoopThread> weakLoop = runLoop;
    // Holds the replaced registration so that it is released after the lock is dropped, when the
    // function returns.
    std::shared_ptr<void> previous;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!reachabilityRef_) return false;
        // A fresh number for this start: a change queued by an earlier listener carries an older
        // number and is ignored by deliverChange.
        const uint64_t generation = ++generation_;
        previous = std::move(listener_);
        // The monitor calls on any thread; the change is carried over to the run loop.
        listener_ = ReachabilityMonitor::addListener([weakSelf, weakLoop, generation] {
            auto loop = weakLoop.lock();
            if (!loop) return;
            loop->post([weakSelf, generation] {
                if (auto self = weakSelf.lock()) self->deliverChange(generation);
            });
        });
    }
    return true;
}

void QvlReachability::stopNotifier() {
    std::shared_ptr<void> listener;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A listener started again later gets a higher number, so posts queued before this stop
        // cannot pass its check.
        ++generation_;
        listener = std::move(listener_);
    }
    // `listener` is released here, outside the lock.
}

void QvlReachability::deliverChange(uint64_t generation) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only the check is made under the lock; the notification is posted after it is released.
        if (generation != generation_ || !listener_) return;
    }
    NotificationCenter::shared().post(kQvlReachabilityChangedNotification, this);
}

// Flags 0x40002 (reachable, WWAN) give kQvlReachableViaWWAN; 0x6 (reachable, connection required)
// gives kQvlNotReachable; 0xE adds on-traffic without intervention required and gives
// kQvlReachableViaWiFi.
unsigned QvlReachability::networkStatusForFlags(unsigned flags) {
    if ((flags & kQvlReachabilityFlagReachable) == 0) return kQvlNotReachable;
    if (flags & kQvlReachabilityFlagIsWWAN) return kQvlReachableViaWWAN;
    if ((flags & (kQvlReachabilityFlagConnectionOnDemand | kQvlReachabilityFlagConnectionOnTraffic)) != 0 &&
        (flags & kQvlReachabilityFlagInterventionRequired) == 0) {
        return kQvlReachableViaWiFi;
    }
    return (flags & kQvlReachabilityFlagConnectionRequired) == 0 ? kQvlReachableViaWiFi : kQvlNotReachable;
}

std::optional<unsigned> QvlReachability::currentFlags() const {
    // The platform monitor answers for the device as a whole; a host or an address is
    // reachable when the device has a route out.
    return ReachabilityMonitor::currentFlags();
}

bool QvlReachability::connectionRequired() const {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!reachabilityRef_) {
            QvlLogger::writeConsoleLine(3, "Reachability: connectionRequired called with NULL reachabilityRef");
            return false;
        }
    }
    // Flags the monitor cannot supply count as no connection required.
    auto flags = currentFlags();
    return flags && (*flags & kQvlReachabilityFlagConnectionRequired) != 0;
}

unsigned QvlReachability::currentReachabilityStatus() const {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!reachabilityRef_) {
            QvlLogger::writeConsoleLine(3, "Reachability: currentNetworkStatus called with NULL reachabilityRef");
            return kQvlNotReachable;
        }
    }
    auto flags = currentFlags();
    return flags ? networkStatusForFlags(*flags) : kQvlNotReachable;
}

std::string QvlReachability::hostName() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reachabilityRef_ ? reachabilityRef_->hostName : std::string();
}

} // namespace quorvel
