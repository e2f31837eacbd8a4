/*
 * Answers reachability from a host override or, failing that, from a default route in /proc, and
 * tells listeners when the answer flips. Listeners are held weakly in a never-destroyed registry
 * together with the last announced answer. The first addListener seeds that answer and starts one
 * detached netlink watcher thread. The watcher, setReachableOverride and poll() all funnel into
 * notifyIfChanged, which compares the fresh answer with the stored one. It calls the surviving
 * listeners outside the lock.
 */
#include "platform/ReachabilityMonitor.h"

#include "platform/PlatformSettings.h"

#include <atomic>
#include <cerrno>
#include <fstream>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quorvel {

namespace {

// The only flag currentFlags ever reports.
constexpr unsigned kReachableFlag = 0x2;

struct ListenerRegistry {
    std::mutex mutex;
    std::vector<std::weak_ptr<ReachabilityMonitor::Listener>> listeners;
    std::optional<bool> lastAnswer;
    bool watcherStarted = false;
    std::atomic<bool> watching{false};
};

ListenerRegistry& registry() {
    static auto* r = new ListenerRegistry();   // never destroyed: the watcher outlives statics
    return *r;
}

// A default route (destination 0.0.0.0) in the kernel's IPv4 or IPv6 routing table.
bool kernelHasDefaultRoute() {
    std::ifstream routes("/proc/net/route");
    std::string line;
    std::getline(routes, line);  // header
    while (std::getline(routes, line)) {
        std::istringstream fields(line);
        std::string iface, destination;
        if (fields >> iface >> destination && destination == "00000000" && iface != "lo") return true;
    }
    std::ifstream routes6("/proc/net/ipv6_route");
    while (std::getline(routes6, line)) {
        std::istringstream fields(line);
        std::string destination, prefix;
        // A destination of 32 zeros with prefix length "00" is ::/0; the interface name is at the
        // end of the line.
        if (fields >> destination >> prefix && destination == std::string(32, '0') && prefix == "00" &&
            line.find(" lo") == std::string::npos) {
            return true;
        }
    }
    return false;
}

void notifyIfChanged() {
    std::vector<std::shared_ptr<ReachabilityMonitor::Listener>> live;
    {
        auto& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        // Read under the lock, so that two threads announcing at once cannot leave an
        // older answer recorded as the last one.
        const bool now = ReachabilityMonitor::isReachable();
        // With no stored answer yet, nothing is skipped: the first call records and announces.
        if (r.lastAnswer && *r.lastAnswer == now) return;
        r.lastAnswer = now;
        auto it = r.listeners.begin();
        while (it != r.listeners.end()) {
            if (auto strong = it->lock()) {
                live.push_back(std::move(strong));
                ++it;
            } else {
                // Registrations whose holder was released are pruned here.
                it = r.listeners.erase(it);
            }
        }
    }
    // Listeners are called after the lock is released. A listener that calls addListener would
    // otherwise deadlock on the non-recursive mutex.
    for (auto& listener : live) {
        try {
            (*listener)();
        } catch (...) {
            // A listener's failure must not stop the others or the watcher.
        }
    }
}

// Sleeps in poll() until the kernel sends a link, address or route message, then drains
// the socket and re-reads the routing state once for the whole burst.
void watchKernel(int fd) {
    auto& r = registry();
    try {
        std::vector<char> buffer(16384);
        pollfd entry{fd, POLLIN, 0};
        for (;;) {
            entry.revents = 0;
            // A timeout of -1 waits with no limit; the thread only wakes for kernel messages.
            const int ready = ::poll(&entry, 1, -1);
            if (ready < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (entry.revents & (POLLHUP | POLLNVAL)) break;
            for (;;) {
                // The payloads are discarded, since only "something changed" matters. MSG_DONTWAIT
                // ends the drain once the socket is empty.
                const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (n > 0) continue;
                // ENOBUFS: messages were lost; the re-read below covers them.
                if (n < 0 && (errno == EINTR || errno == ENOBUFS)) continue;
                break;
            }
            notifyIfChanged();
        }
    } catch (...) {
    }
    // Cleared so that isWatchingKernel reports false after the watcher has ended.
    r.watching.store(false);
    ::close(fd);
}

void startWatcherLocked(ListenerRegistry& r) {
    // Set before the socket is opened, so a failed start is never retried in this process.
    if (r.watcherStarted) return;
    r.watcherStarted = true;
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return;
    }
    try {
        r.watching.store(true);
        // Detached; the registry it touches is never destroyed.
        std::thread(watchKernel, fd).detach();
    } catch (...) {
        r.watching.store(false);
        ::close(fd);
    }
}

} // namespace

unsigned ReachabilityMonitor::currentFlags() { return isReachable() ? kReachableFlag : 0u; }

bool ReachabilityMonitor::isReachable() {
    // An override set by the host or a test wins over the routing table.
    if (auto forced = PlatformSettings::shared().networkReachableOverride()) return *forced;
    return kernelHasDefaultRoute();
}

void ReachabilityMonitor::setReachableOverride(std::optional<bool> reachable) {
    PlatformSettings::shared().setNetworkReachableOverride(reachable);
    notifyIfChanged();
}

std::shared_ptr<void> ReachabilityMonitor::addListener(Listener listener) {
    auto holder = std::make_shared<Listener>(std::move(listener));
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Seeding the baseline here means the first kernel event is announced only when it differs
    // from the answer at registration.
    if (!r.lastAnswer) r.lastAnswer = isReachable();
    r.listeners.push_back(holder);
    startWatcherLocked(r);
    // The registry holds only a weak_ptr, so the listener stays registered just as long as the
    // caller keeps this holder.
    return holder;
}

void ReachabilityMonitor::poll() { notifyIfChanged(); }

bool ReachabilityMonitor::isWatchingKernel() { return registry().watching.load(); }

} // namespace quorvel
