#pragma once
// Whether the network (or a given host) can be reached, with a notification on every
// change, posted on the run loop the notifier was started on.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <sys/socket.h>

namespace quorvel {

class RunLoopThread;

/// Posted with the QvlReachability object as sender and no user info.
inline constexpr const char* kQvlReachabilityChangedNotification = "kZub_QuorvelNetworkReachabilityChanged";

/// Network status values.
inline constexpr unsigned kQvlNotReachable = 0;
inline constexpr unsigned kQvlReachableViaWiFi = 1;   // reachable other than by cellular
inline constexpr unsigned kQvlReachableViaWWAN = 2;   // reachable by cellular

/// Reachability flag bits, in the platform's layout.
inline constexpr unsigned kQvlReachabilityFlagConnectionOnTraffic = 0x8;
inline constexpr unsigned kQvlReachabilityFlagReachable = 0x2;
inline constexpr unsigned kQvlReachabilityFlagConnectionRequired = 0x4;
inline constexpr unsigned kQvlReachabilityFlagInterventionRequired = 0x10;
inline constexpr unsigned kQvlReachabilityFlagConnectionOnDemand = 0x20;
inline constexpr unsigned kQvlReachabilityFlagIsWWAN = 0x40000;

class QvlReachability : public std::enable_shared_from_this<QvlReachability> {
public:
    /// Null when no target can be made for the name (an empty name).
    static std::shared_ptr<QvlReachability> reachabilityWithHostName(const std::string& hostName);
    /// Null for a missing address or one that is neither IPv4 nor IPv6.
    static std::shared_ptr<QvlReachability> reachabilityWithAddress(const sockaddr* address);
    /// The IPv4 zero address: reachability of the internet as a whole.
    static std::shared_ptr<QvlReachability> reachabilityForInternetConnection();
    ~QvlReachability();

    /// Changes are announced from now on, as kQvlReachabilityChangedNotification posted on
    /// `runLoop` (the engine passes its worker thread). False without a running run loop.
    bool startNotifier(const std::shared_ptr<RunLoopThread>& runLoop);
    /// No notification is posted after this returns (on the run loop's own thread) or
    /// after the one in flight (elsewhere).
    void stopNotifier();

    static unsigned networkStatusForFlags(unsigned flags);
    bool connectionRequired() const;
    unsigned currentReachabilityStatus() const;

    /// The target's host name; empty for an address target.
    std::string hostName() const;

private:
    struct Target {
        std::string hostName;
        sockaddr_storage address{};
    };
    explicit QvlReachability(std::optional<Target> target);
    std::optional<unsigned> currentFlags() const;
    void deliverChange(uint64_t generation);

    mutable std::mutex mutex_;
    std::optional<Target> reachabilityRef_;
    std::shared_ptr<void> listener_;   // registration with the platform monitor
    uint64_t generation_ = 0;          // a started notifier's number; stale posts are dropped
};

} // namespace quorvel
