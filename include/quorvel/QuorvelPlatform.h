#pragma once
// What the host tells the library about its platform: where to keep files, who the app and
// device are, how the network and audio stand, where the servers are, where log lines go,
// which thread is the main thread, and the application's life-cycle events. Every setting
// has a working default; call these before or between creating measurement instances.
// None of them throws.
#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace quorvel {

using Value = nlohmann::json;

class QuorvelPlatform {
public:
    /// Root of the app's "Library" and "Documents" directories (default:
    /// $XDG_DATA_HOME or ~/.local/share, then "kestro/<bundle id>"). Empty restores it.
    /// Files found there are size-checked before they are read: a settings file (the
    /// keychain item, the user defaults) above 4 MiB or a cached configuration or script
    /// file above 8 MiB + 64 KiB is damaged, and is removed with a log line.
    static void setDataDirectory(const std::string& path) noexcept;
    /// Scheme and host (and port) of the configuration server, e.g. "https://config.example".
    /// A configuration document or viewability script above 4 MiB is refused as a failed
    /// download (the transfer stops at the limit), and so is a lookup answer above 1 MiB.
    static void setConfigurationBaseURL(const std::string& schemeAndHost) noexcept;
    /// Domain of the collection servers (a loopback "127.0.0.1:port" is used as the host).
    /// Of a collector's answer only the status and the first 4 KiB (for the debug log) are
    /// kept; the rest is read and dropped, whatever its length.
    static void setCollectionDomain(const std::string& domain) noexcept;
    /// The advertising identifier and whether the user allows ad tracking. Until the host
    /// calls this there is no advertising identifier (all zeros) and ad tracking is off.
    static void setAdvertisingIdentifier(const std::string& identifier, bool trackingEnabled) noexcept;
    /// The vendor identifier (default: derived for this application from the machine id
    /// with a keyed hash; the machine id itself is never sent). Empty restores the default.
    static void setVendorIdentifier(const std::string& identifier) noexcept;
    /// The web user agent of the device; empty lets the library build one from device facts.
    static void setDeviceUserAgent(const std::string& userAgent) noexcept;
    /// The audio output volume, 0.0 to 1.0; 0 reads as muted.
    static void setOutputVolume(float volume) noexcept;
    /// Overrides the network monitor: reachable or not, as the host knows it.
    static void setNetworkReachable(bool reachable) noexcept;
    /// Overrides the distribution mode (default: read from the provisioning profile, if any).
    static void setProductionBuild(bool production) noexcept;
    /// Path of an embedded provisioning profile (a signed property list), if the host has one.
    static void setProvisioningProfilePath(const std::string& path) noexcept;
    static void setBundleInfo(const std::string& bundleId, const std::string& name, const std::string& version) noexcept;
    /// A PEM file of certificate authorities to trust for HTTPS in addition to the system's
    /// (a configuration server or collector with a private CA). Empty removes it.
    static void setAdditionalTrustedCAFile(const std::string& pemPath) noexcept;

    /// Receives every line the library writes to the console, with its level: 1 and 2
    /// information, 3 error, 4 warning, 5 debug. Called on the library's threads, possibly
    /// from several at once; it must return quickly and must not call back into the library. An empty sink restores the default, standard error.
    using LogSink = std::function<void(unsigned level, const std::string& line)>;
    static void setLogSink(LogSink sink) noexcept;

    /// Runs the library's main queue (delegate callbacks, web-view work) on the host's main
    /// loop: the executor is handed a piece of work and must run it once, soon, on the main
    /// thread (GLib: g_idle_add; Qt: QMetaObject::invokeMethod with a queued connection).
    /// Call it on that main thread, which the library then treats as its main thread. Keep
    /// the loop running while instances live, or restore the default first. An empty
    /// executor restores the default: the library's own main-queue thread.
    using MainQueueExecutor = std::function<void(std::function<void()> work)>;
    static void setMainQueueExecutor(MainQueueExecutor executor) noexcept;

    /// The application's life cycle, posted on the caller's thread. Post one launch at start:
    /// postApplicationDidFinishLaunching() leaves the application active and starts its
    /// usage session; postApplicationDidFinishLaunchingInBackground() is for a host started
    /// without being shown (a service, a set-top box application started at boot): the
    /// application stays in the background and its usage is measured only from the next
    /// postApplicationWillEnterForeground().
    static void postApplicationDidFinishLaunching() noexcept;
    static void postApplicationDidFinishLaunchingInBackground() noexcept;
    static void postApplicationDidEnterBackground() noexcept;
    static void postApplicationWillEnterForeground() noexcept;
    static void postApplicationWillTerminate() noexcept;
};

} // namespace quorvel
