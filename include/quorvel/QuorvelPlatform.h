#pragma once
// What the host tells the library about its platform: where to keep files, who the app and
// device are, how the network and audio stand, where the servers are, and the application's
// life-cycle events. Every setting has a working default; call these before or between
// creating measurement instances.
#include <nlohmann/json.hpp>

#include <string>

namespace quorvel {

using Value = nlohmann::json;

class QuorvelPlatform {
public:
    /// Root of the app's "Library" and "Documents" directories (default:
    /// $XDG_DATA_HOME or ~/.local/share, then "kestro/<bundle id>"). Empty restores it.
    static void setDataDirectory(const std::string& path);
    /// Scheme and host (and port) of the configuration server, e.g. "https://config.example".
    static void setConfigurationBaseURL(const std::string& schemeAndHost);
    /// Domain of the collection servers (a loopback "127.0.0.1:port" is used as the host).
    static void setCollectionDomain(const std::string& domain);
    static void setAdvertisingIdentifier(const std::string& identifier, bool trackingEnabled);
    static void setVendorIdentifier(const std::string& identifier);
    /// The web user agent of the device; empty lets the library build one from device facts.
    static void setDeviceUserAgent(const std::string& userAgent);
    /// The audio output volume, 0.0 to 1.0; 0 reads as muted.
    static void setOutputVolume(float volume);
    /// Overrides the network monitor: reachable or not, as the host knows it.
    static void setNetworkReachable(bool reachable);
    /// Overrides the distribution mode (default: read from the provisioning profile, if any).
    static void setProductionBuild(bool production);
    /// Path of an embedded provisioning profile (a signed property list), if the host has one.
    static void setProvisioningProfilePath(const std::string& path);
    static void setBundleInfo(const std::string& bundleId, const std::string& name, const std::string& version);

    static void postApplicationDidFinishLaunching();
    static void postApplicationDidEnterBackground();
    static void postApplicationWillEnterForeground();
    static void postApplicationWillTerminate();
};

} // namespace quorvel
