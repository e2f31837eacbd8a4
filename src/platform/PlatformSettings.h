#pragma once
// Facts and switches that a mobile platform would supply: paths, bundle and device facts,
// identifiers, reachability override, output volume, server locations. Each has a Linux
// default and can be set by the host (through QuorvelPlatform) or by tests. Thread-safe.
#include <mutex>
#include <optional>
#include <string>

namespace quorvel {

struct BundleInfo {
    std::string bundleId;
    std::string displayName;   // "CFBundleDisplayName"
    std::string name;          // "CFBundleName"
    std::string shortVersion;  // "CFBundleShortVersionString"
    std::string version;       // "CFBundleVersion"
};

struct DeviceFacts {
    std::string deviceName;
    std::string model;          // kernel machine identifier
    std::string systemName;
    std::string systemVersion;
    std::string locale;
    double screenWidth = 0;
    double screenHeight = 0;
};

class PlatformSettings {
public:
    static PlatformSettings& shared();

    // Paths: <dataRoot>/Library and <dataRoot>/Documents.
    std::string dataRoot() const;
    void setDataRoot(const std::string& path);   // empty restores the default
    std::string libraryDirectory() const;
    std::string documentsDirectory() const;

    BundleInfo bundleInfo() const;
    void setBundleInfo(const BundleInfo& info);
    DeviceFacts deviceFacts() const;
    void setDeviceFacts(const DeviceFacts& facts);

    // Identifiers. By default there is no advertising identifier and ad tracking is off; the
    // vendor identifier is a keyed hash of the machine id and the bundle's vendor part (all
    // of the bundle id but its last component), never the machine id itself.
    std::string advertisingIdentifier() const;   // all zeros when tracking is off
    bool advertisingTrackingEnabled() const;
    void setAdvertisingIdentifier(const std::string& id, bool trackingEnabled);
    std::string vendorIdentifier() const;
    void setVendorIdentifier(const std::string& id);   // empty restores the default

    // Values the host sets
    std::optional<std::string> deviceUserAgent() const;
    void setDeviceUserAgent(const std::optional<std::string>& ua);
    float outputVolume() const;
    void setOutputVolume(float volume);
    std::optional<bool> networkReachableOverride() const;
    void setNetworkReachableOverride(std::optional<bool> reachable);

    // Distribution mode: a provisioning profile file, or an explicit production switch.
    std::optional<bool> productionBuildOverride() const;
    void setProductionBuildOverride(std::optional<bool> production);
    std::string provisioningProfilePath() const;
    void setProvisioningProfilePath(const std::string& path);

    // Servers
    std::string configurationBaseURL() const;   // scheme + host (+ port)
    void setConfigurationBaseURL(const std::string& url);
    std::string collectionDomain() const;
    void setCollectionDomain(const std::string& domain);
    /// Host of the collection server for templates, with the server-environment variable
    /// "|!zub_sfcode!|" where the domain allows a sub-domain; loopback domains are used as is.
    std::string collectionHostTemplate() const;

    /// Free bytes reported for the Documents volume in tests (unset: the real value).
    std::optional<unsigned long long> freeDiskOverride() const;
    void setFreeDiskOverride(std::optional<unsigned long long> bytes);

    /// Back to the Linux defaults (tests).
    void reset();

private:
    PlatformSettings();
    void loadDefaultsLocked();

    mutable std::mutex mutex_;
    std::string dataRoot_;
    bool dataRootSet_ = false;
    BundleInfo bundle_;
    bool bundleSet_ = false;   // by the host
    DeviceFacts device_;
    std::string advertisingId_;
    bool trackingEnabled_ = false;
    std::string vendorId_;
    std::optional<std::string> deviceUserAgent_;
    float outputVolume_ = 1.0f;
    std::optional<bool> reachable_;
    std::optional<bool> production_;
    std::string profilePath_;
    std::string configBaseURL_;
    std::string collectionDomain_;
    std::optional<unsigned long long> freeDisk_;
};

} // namespace quorvel
