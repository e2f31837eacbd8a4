#pragma once
// The bridge to the page object "DeviceUserAgentBridge", whose `getDeviceUserAgent()`
// returns {"zub_useragent": navigator.userAgent} as JSON text (null without a user agent).
#include "configuration/QvlDeviceUserAgentProvider.h"
#include "configuration/QvlJSBridge.h"

namespace quorvel {

class QvlDeviceUserAgentBridge : public QvlJSBridge, public QvlDeviceUserAgentProvider {
public:
    static std::shared_ptr<QvlDeviceUserAgentBridge> create(std::shared_ptr<QvlWebViewHolder> webViewHolder,
                                                            std::weak_ptr<QvlLogger> logger,
                                                            std::weak_ptr<QvlErrorReporter> errorReporter);

    std::string name() const override;
    /// Runs `getDeviceUserAgent()` in the loaded page; the completion (on the main queue)
    /// gets the non-empty "zub_useragent" text, or nullopt. Every call completes.
    void fetchDeviceUserAgentWithCompletion(Completion completion) override;

    /// The page that defines the bridge object.
    static const std::string& htmlPage();

private:
    using QvlJSBridge::QvlJSBridge;
};

} // namespace quorvel
