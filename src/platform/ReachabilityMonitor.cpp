#include "platform/ReachabilityMonitor.h"

#include "platform/PlatformSettings.h"

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace quorvel {

namespace {

constexpr unsigned kReachableFlag = 0x2;

struct ListenerRegistry {
    std::mutex mutex;
    std::vector<std::weak_ptr<ReachabilityMonitor::Listener>> listeners;
    std::optional<bool> lastAnswer;
};

ListenerRegistry& registry() {
    static auto* r = new ListenerRegistry();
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
        if (fields >> destination >> prefix && destination == std::string(32, '0') && prefix == "00" &&
            line.find(" lo") == std::string::npos) {
            return true;
        }
    }
    return false;
}

void notifyIfChanged() {
    bool now = ReachabilityMonitor::isReachable();
    std::vector<std::shared_ptr<ReachabilityMonitor::Listener>> live;
    {
        auto& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        if (r.lastAnswer && *r.lastAnswer == now) return;
        r.lastAnswer = now;
        for (auto& weak : r.listeners) {
            if (auto strong = weak.lock()) live.push_back(strong);
        }
    }
    for (auto& listener : live) (*listener)();
}

} // namespace

unsigned ReachabilityMonitor::currentFlags() { return isReachable() ? kReachableFlag : 0u; }

bool ReachabilityMonitor::isReachable() {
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
    if (!r.lastAnswer) r.lastAnswer = isReachable();
    r.listeners.push_back(holder);
    return holder;
}

void ReachabilityMonitor::poll() { notifyIfChanged(); }

} // namespace quorvel
