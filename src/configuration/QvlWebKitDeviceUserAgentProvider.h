#pragma once
// Reads the device user agent once per engine from a hidden web view: loads the bridge page,
// then asks it for `navigator.userAgent`. It always completes, on the main queue: with the
// user agent, or with nullopt when the page fails or nothing answers within the time-out.
#include "configuration/QvlDeviceUserAgentProvider.h"

#include <memory>

namespace quorvel {

class QvlWorkerContext;
class QvlLogger;
class QvlDeviceUserAgentBridge;

class QvlWebKitDeviceUserAgentProvider : public QvlDeviceUserAgentProvider {
public:
    /// How long a fetch waits for the web view before completing without a user agent.
    static constexpr double kDefaultFetchTimeout = 10.0;

    /// Holder and bridge use the worker's logger and error reporter (none without a worker).
    static std::shared_ptr<QvlWebKitDeviceUserAgentProvider> create(const std::shared_ptr<QvlWorkerContext>& worker,
                                                                    double fetchTimeoutSeconds = kDefaultFetchTimeout);

    void fetchDeviceUserAgentWithCompletion(Completion completion) override;

    std::shared_ptr<QvlDeviceUserAgentBridge> deviceUserAgentBridge() const { return deviceUserAgentBridge_; }
    double fetchTimeout() const { return fetchTimeout_; }

private:
    QvlWebKitDeviceUserAgentProvider() = default;

    std::shared_ptr<QvlDeviceUserAgentBridge> deviceUserAgentBridge_;
    std::weak_ptr<QvlLogger> logger_;
    double fetchTimeout_ = kDefaultFetchTimeout;
};

} // namespace quorvel
