/*
 * Holds the library's process-wide platform settings as one never-destroyed singleton: data
 * directories, bundle and device facts, identifiers and host overrides. Each field is read and
 * written under one mutex. Defaults come from the system: the program name from /proc, device
 * facts from uname, the locale from LANG, plus fixed configuration and collection endpoints.
 * Setters replace single fields, and reset restores every default at once. Unless the host sets
 * one, the vendor identifier is derived on each call from the machine id and the bundle's vendor
 * part, so it stays stable across runs on one machine.
 */
#include "platform/PlatformSettings.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/utsname.h>
#include <unistd.h>

namespace quorvel {

namespace {

constexpr const char* kDefaultConfigBaseURL = "https://config.kestro-measure.net";
constexpr const char* kDefaultCollectionDomain = "kestro-measure.net";

// Reads the kernel's name for this process and replaces every character but letters, digits and
// '-' with '-': a name of "my app" gives "my-app", and an unreadable or empty name gives "host".
std::string programName() {
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    std::string cleaned;
    for (char c : name) cleaned += (std::isalnum(static_cast<unsigned char>(c)) || c == '-') ? c : '-';
    return cleaned.empty() ? std::string("host") : cleaned;
}

// Takes the first non-empty line of the systemd or D-Bus machine id file, and falls back to the
// host name when neither has one.
std::string machineId() {
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::ifstream in(path);
        std::string id;
        if (std::getline(in, id) && !id.empty()) return id;
    }
    char host[256] = {0};
    gethostname(host, sizeof host - 1);
    return host;
}

// A stable upper-case UUID text made from the machine id and a scope with a keyed hash (the
// machine id is the key): the same machine and scope always give the same identifier, as a
// vendor identifier does, while neither the machine id nor the identifiers of other scopes
// can be read from it.
std::string scopedMachineUuid(const std::string& scope) {
    const std::string key = machineId();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(scope.data()),
              scope.size(), digest, &length) ||
        length < 16) {
        // When the keyed hash fails or is shorter than 16 bytes, a plain SHA-256 of the scope is
        // used instead, which no longer depends on the machine.
        SHA256(reinterpret_cast<const unsigned char*>(scope.data()), scope.size(), digest);
    }
    digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x50);  // name-based version
    digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);  // RFC 4122 variant
    // Holds 36 characters, the 8-4-4-4-12 hex groups of the first 16 digest bytes, plus the
    // terminator.
    char out[37];
    std::snprintf(out, sizeof out,
                  "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  digest[0], digest[1], digest[2], digest[3], digest[4], digest[5], digest[6], digest[7],
                  digest[8], digest[9], digest[10], digest[11], digest[12], digest[13], digest[14], digest[15]);
    return out;
}

/// The vendor's part of a reverse-domain bundle id: all but its last component.
std::string vendorPart(const std::string& bundleId) {
    // A bundle id of "a.b.c" gives "a.b"; an id without a dot is its own vendor part.
    const auto dot = bundleId.rfind('.');
    return dot == std::string::npos ? bundleId : bundleId.substr(0, dot);
}

bool isLoopbackDomain(const std::string& domain) {
    std::string host = domain.substr(0, domain.find(':'));
    if (host == "localhost") return true;
    if (host.empty()) return false;
    for (char c : host) {
        if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.') return false;
    }
    return true;  // an IP address cannot take a sub-domain
}

} // namespace

PlatformSettings& PlatformSettings::shared() {
    static auto* settings = new PlatformSettings();
    return *settings;
}

PlatformSettings::PlatformSettings() { loadDefaultsLocked(); }

// Callers must hold mutex_, as reset does. The bundle id is built from the cleaned program name,
// and bundleSet_ stays false so vendorIdentifier knows that id is made up.
void PlatformSettings::loadDefaultsLocked() {
    dataRootSet_ = false;
    dataRoot_.clear();
    const std::string program = programName();
    bundle_ = BundleInfo{"net.kestro-measure." + program, "", program, "1.0", "1"};
    bundleSet_ = false;

    struct utsname uts {};
    device_ = DeviceFacts{};
    // The model is the machine hardware field, or "Unknown" when that is empty; if uname fails,
    // only the model and system name are set and the other facts stay empty.
    if (uname(&uts) == 0) {
        device_.model = uts.machine[0] ? uts.machine : "Unknown";
        device_.systemName = uts.sysname;
        device_.systemVersion = uts.release;
        device_.deviceName = uts.nodename;
    } else {
        device_.model = "Unknown";
        device_.systemName = "Linux";
    }
    const char* lang = std::getenv("LANG");
    std::string locale = lang && *lang ? lang : "en_US";
    // The encoding suffix is dropped: "de_DE.UTF-8" gives "de_DE", while "C", "POSIX" or an empty
    // value falls back to en_US.
    locale = locale.substr(0, locale.find('.'));
    device_.locale = (locale == "C" || locale == "POSIX" || locale.empty()) ? "en_US" : locale;

    // No advertising identifier and no ad tracking until the host says otherwise.
    advertisingId_.clear();
    trackingEnabled_ = false;
    vendorId_.clear();
    deviceUserAgent_.reset();
    outputVolume_ = 1.0f;
    reachable_.reset();
    production_.reset();
    profilePath_.clear();
    configBaseURL_ = kDefaultConfigBaseURL;
    collectionDomain_ = kDefaultCollectionDomain;
    freeDisk_.reset();
}

void PlatformSettings::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    loadDefaultsLocked();
}

std::string PlatformSettings::dataRoot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // An explicit root wins; otherwise the default is rebuilt on every call from the environment
    // and the current bundle id, so a later setBundleInfo moves it.
    if (dataRootSet_) return dataRoot_;
    std::string base;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
        base = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        base = std::string(home) + "/.local/share";
    } else {
        base = "/tmp";
    }
    return base + "/kestro/" + bundle_.bundleId;
}

void PlatformSettings::setDataRoot(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    dataRoot_ = path;
    // An empty path clears the override and brings back the computed default.
    dataRootSet_ = !path.empty();
}

std::string PlatformSettings::libraryDirectory() const { return dataRoot() + "/Library"; }
std::string PlatformSettings::documentsDirectory() const { return dataRoot() + "/Documents"; }

BundleInfo PlatformSettings::bundleInfo() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bundle_;
}
void PlatformSettings::setBundleInfo(const BundleInfo& info) {
    std::lock_guard<std::mutex> lock(mutex_);
    bundle_ = info;
    bundleSet_ = true;
}
DeviceFacts PlatformSettings::deviceFacts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return device_;
}
void PlatformSettings::setDeviceFacts(const DeviceFacts& facts) {
    std::lock_guard<std::mutex> lock(mutex_);
    device_ = facts;
}

std::string PlatformSettings::advertisingIdentifier() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // While tracking is off, the stored identifier is replaced by the all-zero one, even if the
    // host has set an identifier.
    return trackingEnabled_ ? advertisingId_ : std::string("00000000-0000-0000-0000-000000000000");
}
bool PlatformSettings::advertisingTrackingEnabled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return trackingEnabled_;
}
void PlatformSettings::setAdvertisingIdentifier(const std::string& id, bool trackingEnabled) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string upper;
    for (char c : id) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    advertisingId_ = upper;
    trackingEnabled_ = trackingEnabled;
}
std::string PlatformSettings::vendorIdentifier() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The result is not cached: it is rehashed from the machine id on each call, so it follows the
    // current bundle info.
    if (!vendorId_.empty()) return vendorId_;
    // The host's bundle id names its vendor; the made-up default names only the program.
    return scopedMachineUuid("kestro-vendor/" + (bundleSet_ ? vendorPart(bundle_.bundleId) : bundle_.bundleId));
}
void PlatformSettings::setVendorIdentifier(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    vendorId_ = id;
}

std::optional<std::string> PlatformSettings::deviceUserAgent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return deviceUserAgent_;
}
void PlatformSettings::setDeviceUserAgent(const std::optional<std::string>& ua) {
    std::lock_guard<std::mutex> lock(mutex_);
    deviceUserAgent_ = ua;
}
float PlatformSettings::outputVolume() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return outputVolume_;
}
void PlatformSettings::setOutputVolume(float volume) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Clamped to 0..1: 1.5 is stored as 1 and -0.2 as 0.
    outputVolume_ = volume < 0 ? 0 : (volume > 1 ? 1 : volume);
}
std::optional<bool> PlatformSettings::networkReachableOverride() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reachable_;
}
void PlatformSettings::setNetworkReachableOverride(std::optional<bool> reachable) {
    std::lock_guard<std::mutex> lock(mutex_);
    reachable_ = reachable;
}
std::optional<bool> PlatformSettings::productionBuildOverride() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return production_;
}
void PlatformSettings::setProductionBuildOverride(std::optional<bool> production) {
    std::lock_guard<std::mutex> lock(mutex_);
    production_ = production;
}
std::string PlatformSettings::provisioningProfilePath() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return profilePath_;
}
void PlatformSettings::setProvisioningProfilePath(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    profilePath_ = path;
}
std::string PlatformSettings::configurationBaseURL() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return configBaseURL_;
}
void PlatformSettings::setConfigurationBaseURL(const std::string& url) {
    std::lock_guard<std::mutex> lock(mutex_);
    configBaseURL_ = url.empty() ? kDefaultConfigBaseURL : url;
    while (configBaseURL_.size() > 1 && configBaseURL_.back() == '/') configBaseURL_.pop_back();
}
std::string PlatformSettings::collectionDomain() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return collectionDomain_;
}
void PlatformSettings::setCollectionDomain(const std::string& domain) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty domain restores the default; any other text is stored as given, port included.
    collectionDomain_ = domain.empty() ? kDefaultCollectionDomain : domain;
}
std::string PlatformSettings::collectionHostTemplate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // A loopback domain is used as the host itself, since localhost or an IP address takes no
    // sub-domain. Any other domain gets a fixed templated label put in front of it, which this
    // method leaves unfilled.
    if (isLoopbackDomain(collectionDomain_)) return collectionDomain_;
    return "secure-|!zub_sfcode!|." + collectionDomain_;
}
std::optional<unsigned long long> PlatformSettings::freeDiskOverride() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return freeDisk_;
}
void PlatformSettings::setFreeDiskOverride(std::optional<unsigned long long> bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    freeDisk_ = bytes;
}

} // namespace quorvel
