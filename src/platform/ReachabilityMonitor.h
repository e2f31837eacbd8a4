#pragma once
// Whether the network can be reached, as the kernel's routing table tells (a default route
// on an interface other than loopback) or as the host says. Every change of the answer is
// announced to the listeners registered here; the reachability wrapper turns that into its
// notification on the thread where it was scheduled.
//
// Kernel changes are heard on a netlink route socket by one watcher thread that sleeps in
// poll() until the kernel reports a link, address or route change; it starts with the
// first listener and lives as long as the process.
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
    /// A change is announced on the calling thread before this returns.
    static void setReachableOverride(std::optional<bool> reachable);

    using Listener = std::function<void()>;
    /// Called on an arbitrary thread after each change; the result keeps the registration.
    static std::shared_ptr<void> addListener(Listener listener);
    /// Re-reads the routing state and announces a change (called by the watcher thread).
    static void poll();
    /// True while the kernel watcher runs (it could not start without netlink).
    static bool isWatchingKernel();
};

} // namespace quorvel
