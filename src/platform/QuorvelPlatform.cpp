#include "quorvel/QuorvelPlatform.h"

#include "platform/Application.h"
#include "platform/PlatformSettings.h"
#include "platform/ReachabilityMonitor.h"
#include "engine/QvlApplicationState.h"

namespace quorvel {

void QuorvelPlatform::setDataDirectory(const std::string& path) { PlatformSettings::shared().setDataRoot(path); }
void QuorvelPlatform::setConfigurationBaseURL(const std::string& url) { PlatformSettings::shared().setConfigurationBaseURL(url); }
void QuorvelPlatform::setCollectionDomain(const std::string& domain) { PlatformSettings::shared().setCollectionDomain(domain); }
void QuorvelPlatform::setAdvertisingIdentifier(const std::string& id, bool tracking) {
    PlatformSettings::shared().setAdvertisingIdentifier(id, tracking);
}
void QuorvelPlatform::setVendorIdentifier(const std::string& id) { PlatformSettings::shared().setVendorIdentifier(id); }
void QuorvelPlatform::setDeviceUserAgent(const std::string& ua) {
    PlatformSettings::shared().setDeviceUserAgent(ua.empty() ? std::nullopt : std::optional<std::string>(ua));
}
// Goes through the application state so that live engines hear the change (mute).
void QuorvelPlatform::setOutputVolume(float volume) { QvlApplicationState::setOutputVolume(volume); }
void QuorvelPlatform::setNetworkReachable(bool reachable) { ReachabilityMonitor::setReachableOverride(reachable); }
void QuorvelPlatform::setProductionBuild(bool production) { PlatformSettings::shared().setProductionBuildOverride(production); }
void QuorvelPlatform::setProvisioningProfilePath(const std::string& path) {
    PlatformSettings::shared().setProvisioningProfilePath(path);
}
void QuorvelPlatform::setBundleInfo(const std::string& bundleId, const std::string& name, const std::string& version) {
    auto info = PlatformSettings::shared().bundleInfo();
    info.bundleId = bundleId;
    info.name = name;
    info.shortVersion = version;
    PlatformSettings::shared().setBundleInfo(info);
}

void QuorvelPlatform::postApplicationDidFinishLaunching() { Application::postDidFinishLaunching(); }
void QuorvelPlatform::postApplicationDidEnterBackground() { Application::postDidEnterBackground(); }
void QuorvelPlatform::postApplicationWillEnterForeground() { Application::postWillEnterForeground(); }
void QuorvelPlatform::postApplicationWillTerminate() { Application::postWillTerminate(); }

} // namespace quorvel
