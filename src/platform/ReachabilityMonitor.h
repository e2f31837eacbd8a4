#pragma once
// Whether the network can be reached, as the kernel's routing table tells (a default route
// on an interface that is up) or as the host says. Every change of the answer is announced
// to the listeners registered here; the reachability wrapper turns that into its
// notification on the thread where it was scheduled.
#include <functional>
#include <memory>
#include <optional>

namespace quorvel {

class ReachabilityMonitor {
public:
    /// Reachability flags in the platform's bit layout (0x2 reachable, 0x4 connection
    /// required, 0x40000 cellular, ...); 0 when not reachable.
    static unsigned currentFlags();
    static bool isReachable();
    /// Forces the answer (host or tests); nullopt returns to the kernel's routing state.
    static void setReachableOverride(std::optional<bool> reachable);

    using Listener = std::function<void()>;
    /// Called on an arbitrary thread after each change; the result keeps the registration.
    static std::shared_ptr<void> addListener(Listener listener);
    /// Re-reads the routing state and announces a change (called by the watcher thread).
    static void poll();
};

} // namespace quorvel
