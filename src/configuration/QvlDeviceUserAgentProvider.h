#pragma once
// Where the configuration manager gets the device's web user agent from.
#include <functional>
#include <optional>
#include <string>

namespace quorvel {

/// Posted by the configuration manager once the user agent is known (object: the engine;
/// userInfo {"zub_useragent": value}, none when there is no value).
inline constexpr const char* NotificationNameConfigManagerDeviceUserAgentReady =
    "NotificationNameConfigManagerDeviceUserAgentReady";

class QvlDeviceUserAgentProvider {
public:
    /// Receives the user agent, or nullopt when there is none.
    using Completion = std::function<void(const std::optional<std::string>& userAgent)>;

    virtual ~QvlDeviceUserAgentProvider() = default;
    virtual void fetchDeviceUserAgentWithCompletion(Completion completion) = 0;
};

} // namespace quorvel
