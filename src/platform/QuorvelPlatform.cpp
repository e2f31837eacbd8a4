/*
 * Host-facing setters and lifecycle posts, each forwarding one call to the platform layer inside a
 * catch-all wrapper, so a failure leaves the old value and never reaches the host. Most setters
 * write PlatformSettings directly. Volume and reachability go through QvlApplicationState and
 * ReachabilityMonitor instead, so that a change notification or listener call follows the stored
 * value. Empty strings for the user agent and the CA file become nullopt, which clears the setting
 * rather than storing an empty value. The lifecycle posts only forward to Application.
 */
#include "quorvel/QuorvelPlatform.h"

#include "platform/QvlApplicationState.h"
#include "foundation/QvlHttpClient.h"
#include "foundation/QvlLogger.h"
#include "platform/Application.h"
#include "platform/MainQueue.h"
#include "platform/PlatformSettings.h"
#include "platform/ReachabilityMonitor.h"

namespace quorvel {

namespace {
/// No setting may throw into the host: a failure (out of memory) leaves the old value.
template <typename Work>
void guarded(Work&& work) noexcept {
    // The lambdas capture by reference; this is fine because `work` runs before `guarded` returns.
    try {
        work();
    } catch (...) {
    }
}
} // namespace

void QuorvelPlatform::setDataDirectory(const std::string& path) noexcept {
    guarded([&] { PlatformSettings::shared().setDataRoot(path); });
}
void QuorvelPlatform::setConfigurationBaseURL(const std::string& url) noexcept {
    guarded([&] { PlatformSettings::shared().setConfigurationBaseURL(url); });
}
void QuorvelPlatform::setCollectionDomain(const std::string& domain) noexcept {
    guarded([&] { PlatformSettings::shared().setCollectionDomain(domain); });
}
void QuorvelPlatform::setAdvertisingIdentifier(const std::string& id, bool tracking) noexcept {
    guarded([&] { PlatformSettings::shared().setAdvertisingIdentifier(id, tracking); });
}
void QuorvelPlatform::setVendorIdentifier(const std::string& id) noexcept {
    guarded([&] { PlatformSettings::shared().setVendorIdentifier(id); });
}
void QuorvelPlatform::setDeviceUserAgent(const std::string& ua) noexcept {
    // "" clears the user agent, so deviceUserAgent() returns nullopt rather than an empty string.
    guarded([&] { PlatformSettings::shared().setDeviceUserAgent(ua.empty() ? std::nullopt : std::optional<std::string>(ua)); });
}
// Goes through the application state so that live engines hear the change (mute).
void QuorvelPlatform::setOutputVolume(float volume) noexcept {
    // Writing PlatformSettings directly would store the volume without posting
    // kQvlOutputVolumeDidChangeNotification.
    guarded([&] { QvlApplicationState::setOutputVolume(volume); });
}
void QuorvelPlatform::setNetworkReachable(bool reachable) noexcept {
    // Routed through the monitor so that registered listeners are told of a changed answer before
    // this returns; the host can only force true or false here, never return to the kernel's
    // state.
    guarded([&] { ReachabilityMonitor::setReachableOverride(reachable); });
}
void QuorvelPlatform::setProductionBuild(bool production) noexcept {
    guarded([&] { PlatformSettings::shared().setProductionBuildOverride(production); });
}
void QuorvelPlatform::setProvisioningProfilePath(const std::string& path) noexcept {
    guarded([&] { PlatformSettings::shared().setProvisioningProfilePath(path); });
}
void QuorvelPlatform::setBundleInfo(const std::string& bundleId, const std::string& name,
                                    const std::string& version) noexcept {
    guarded([&] {
        // Read, modify, write: displayName and version keep their current values, and only
        // bundleId, name and shortVersion change. For example, version "2.1" lands in shortVersion
        // while version stays as it was.
        auto info = PlatformSettings::shared().bundleInfo();
        info.bundleId = bundleId;
        info.name = name;
        info.shortVersion = version;
        PlatformSettings::shared().setBundleInfo(info);
    });
}

void QuorvelPlatform::setAdditionalTrustedCAFile(const std::string& pemPath) noexcept {
    // An empty path clears the extra CA file instead of pointing at "".
    guarded([&] { QvlHttpClient::setAdditionalTrustedCAFile(pemPath.empty() ? std::nullopt : std::optional<std::string>(pemPath)); });
}

void QuorvelPlatform::setLogSink(LogSink sink) noexcept {
    guarded([&] { QvlLogger::setLogSink(std::move(sink)); });
}
void QuorvelPlatform::setMainQueueExecutor(MainQueueExecutor executor) noexcept {
    guarded([&] { MainQueue::setExecutor(std::move(executor)); });
}

void QuorvelPlatform::postApplicationDidFinishLaunching() noexcept { guarded([] { Application::postDidFinishLaunching(); }); }
void QuorvelPlatform::postApplicationDidFinishLaunchingInBackground() noexcept {
    // Same post as above with the flag set, marking a launch into the background.
    guarded([] { Application::postDidFinishLaunching(true); });
}
void QuorvelPlatform::postApplicationDidEnterBackground() noexcept { guarded([] { Application::postDidEnterBackground(); }); }
void QuorvelPlatform::postApplicationWillEnterForeground() noexcept { guarded([] { Application::postWillEnterForeground(); }); }
void QuorvelPlatform::postApplicationWillTerminate() noexcept { guarded([] { Application::postWillTerminate(); }); }

} // namespace quorvel
