// Identifiers, clock readings, date texts, device and application facts, the per-app
// directory, the free-disk test and the HTTP-method choice.
#include "foundation/QvlUtil.h"

#include "foundation/QvlLogger.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "platform/PlatformSettings.h"
#include "platform/Text.h"

#include <cerrno>
#include <cmath>
#include <limits>
#include <cstdio>
#include <ctime>
#include <random>

namespace quorvel {

namespace {

// Combined by buildVersion into "ai.7.2.0.0_vada".
constexpr const char* kLibraryVersion = "ai.7.2.0";
constexpr const char* kLibraryBuildSuffix = "0_vada";
constexpr unsigned long long kMinimumFreeDiskBytes = 3145728;   // 3 MiB

// A null logger drops the message silently.
void logTo(const std::shared_ptr<QvlLogger>& logger, unsigned level, const std::string& message) {
    if (logger) logger->logWithLevelMessage(level, message);
}

// NaN and infinite times fail. Flooring maps -0.5 to the second -1 rather than 0, while 1.9 maps
// to 1.
bool localTime(double secondsSince1970, std::tm& out) {
    if (!std::isfinite(secondsSince1970)) return false;
    const auto whole = static_cast<std::time_t>(std::floor(secondsSince1970));
    return localtime_r(&whole, &out) != nullptr;
}

// strftime returns 0 when the text does not fit the buffer, which makes the result empty, the same
// as a time that cannot be converted.
std::string formatLocal(double secondsSince1970, const char* pattern) {
    std::tm tm{};
    if (!localTime(secondsSince1970, tm)) return {};
    char buf[64];
    const size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
    return std::string(buf, n);
}

} // namespace

// --- identifiers ----------------------------------------------------------------------

std::string QvlUtil::sessionUAID() {
    // sizeof counts the trailing NUL, so the 62 symbols have indexes 0..61, hence the -2 below.
    static const char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    // Each thread seeds its own engine once and then keeps drawing from it.
    thread_local std::mt19937_64 engine{std::random_device{}()};
    std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 2);
    std::string out;
    out.reserve(40);
    // The ID is 29 random symbols followed by the current whole seconds in decimal. A ten-digit
    // seconds count gives 39 characters, within the reserved 40.
    for (int i = 0; i < 29; ++i) out += alphabet[pick(engine)];
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%lld", static_cast<long long>(timeNowInSecondsFloor()));
    return out + seconds;
}

std::string QvlUtil::generatePlayerIdUID() {
    constexpr long long kModulus = 10000000000000LL;   // 10^13: always 13 digits
    // Only the last 13 digits of the millisecond clock are kept. A negative remainder is moved
    // into 0..10^13-1.
    long long ms = static_cast<long long>(timeNowInMillisecondsFloor()) % kModulus;
    if (ms < 0) ms += kModulus;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%013lld", ms);
    // The result is 17 digits: a clock of 123 ms gives "0000000000123" followed by four random
    // digits.
    return buf + randomDigitStringWithLength(4);
}

// --- clock ------------------------------------------------------------------------------

double QvlUtil::timeNowInSecondsFloor() { return std::floor(Clock::shared()->nowSeconds()); }
double QvlUtil::timeNowInMillisecondsFloor() { return std::floor(Clock::shared()->nowSeconds() * 1000.0); }
double QvlUtil::timeNowInSecondsAccurate() { return Clock::shared()->nowSeconds(); }
double QvlUtil::timeNowInMillisecondsAccurate() { return Clock::shared()->nowSeconds() * 1000.0; }

int64_t QvlUtil::wholeSeconds(double seconds) {
    // A converted value beyond the 64-bit range is undefined: saturate instead.
    if (std::isnan(seconds)) return 0;
    const double t = std::trunc(seconds);
    // The literal rounds to 2^63 as a double, so this catches every value too large for int64_t.
    // Truncation is toward zero, so -2.7 gives -2.
    if (t >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (t <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(t);
}

std::string QvlUtil::timeZone() {
    std::tm tm{};
    // tm_zone is the zone abbreviation from localtime_r. The result is empty when the clock cannot
    // be converted or the abbreviation is missing.
    if (!localTime(Clock::shared()->nowSeconds(), tm) || !tm.tm_zone) return {};
    return tm.tm_zone;
}

double QvlUtil::uptime() {
    const auto clock = Clock::shared();
    const double now = clock->nowSeconds();
    const double up = clock->uptimeSeconds();
    if (up < 0) return -1;
    const double bootWhole = std::floor(now - up);
    // The boot moment is rounded down to a whole second. For now 1000.7 and uptime 200.2, boot is
    // floor(800.5) = 800 and the result is 1000 - 800 = 200.
    if (bootWhole <= 0) return -1;   // no usable boot time
    return std::floor(now) - bootWhole;
}

// --- date texts -----------------------------------------------------------------------

std::string QvlUtil::formattedDate(double secondsSince1970) {
    std::string base = formatLocal(secondsSince1970, "%d/%m/%Y %H:%M:%S");
    if (base.empty()) return {};
    // Milliseconds are taken from the fraction, so 12.3456 ends in ":345". The clamp keeps the
    // value to three digits.
    long long millis = static_cast<long long>(std::floor((secondsSince1970 - std::floor(secondsSince1970)) * 1000.0));
    if (millis < 0) millis = 0;
    if (millis > 999) millis = 999;
    char buf[8];
    std::snprintf(buf, sizeof buf, ":%03lld", millis);
    return base + buf;
}

// Produces the local date as yyyy-mm-dd, or an empty text when the clock cannot be converted.
std::string QvlUtil::createdDate() { return formatLocal(Clock::shared()->nowSeconds(), "%Y-%m-%d"); }

std::string QvlUtil::weekDay() {
    // Fixed English names: the log files are named by them whatever the device's language.
    static const char* const names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    std::tm tm{};
    // The weekday is range-checked before it indexes the name table. Failure gives an empty text.
    if (!localTime(Clock::shared()->nowSeconds(), tm) || tm.tm_wday < 0 || tm.tm_wday > 6) return {};
    return names[tm.tm_wday];
}

// --- device and application facts -------------------------------------------------------

std::string QvlUtil::deviceName() { return PlatformSettings::shared().deviceFacts().deviceName; }

std::string QvlUtil::deviceModel() {
    std::string model = PlatformSettings::shared().deviceFacts().model;
    return model.empty() ? std::string("Unknown") : model;
}

std::string QvlUtil::deviceManufacturer() { return "Apple"; }
std::string QvlUtil::systemName() { return PlatformSettings::shared().deviceFacts().systemName; }
std::string QvlUtil::systemVersion() { return PlatformSettings::shared().deviceFacts().systemVersion; }
// The two parts are joined with no separator.
std::string QvlUtil::systemNameVersion() {
    const auto facts = PlatformSettings::shared().deviceFacts();
    return facts.systemName + facts.systemVersion;
}
std::string QvlUtil::deviceType() { return "mobile"; }

// Falls back from display name to name to bundle id, taking the first that is non-empty.
std::string QvlUtil::applicationName() {
    const auto bundle = PlatformSettings::shared().bundleInfo();
    if (!bundle.displayName.empty()) return bundle.displayName;
    if (!bundle.name.empty()) return bundle.name;
    return bundle.bundleId;
}

std::string QvlUtil::buildVersion() { return std::string(kLibraryVersion) + "." + kLibraryBuildSuffix; }

std::string QvlUtil::clientApplicationVersion() {
    const auto bundle = PlatformSettings::shared().bundleInfo();
    // A short version "2.1" and build "45" give "2.1.45". If either is empty, only the short
    // version is returned, which may itself be empty.
    if (!bundle.shortVersion.empty() && !bundle.version.empty()) return bundle.shortVersion + "." + bundle.version;
    return bundle.shortVersion;
}

bool QvlUtil::isOSAtLeastVersion(int major, int minor, int patch) {
    // "6.1.0-13-amd64" reads as 6.1.0: each component is the leading integer of its part.
    const std::string version = PlatformSettings::shared().deviceFacts().systemVersion;
    int64_t parts[3] = {0, 0, 0};
    size_t start = 0;
    for (int i = 0; i < 3 && start <= version.size(); ++i) {
        const size_t dot = version.find('.', start);
        parts[i] = text::integerValue(version.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    // Missing components stay 0, and components are compared left to right. Version "6.1" against
    // 6.2.0 differs at the second part and returns false. Equal versions return true.
    const int64_t wanted[3] = {major, minor, patch};
    for (int i = 0; i < 3; ++i) {
        if (parts[i] != wanted[i]) return parts[i] > wanted[i];
    }
    return true;
}

double QvlUtil::systemVolume() { return PlatformSettings::shared().outputVolume(); }

std::pair<double, double> QvlUtil::screenSize() {
    const auto facts = PlatformSettings::shared().deviceFacts();
    return {facts.screenWidth, facts.screenHeight};
}

// --- files ------------------------------------------------------------------------------

std::optional<std::string> QvlUtil::appIdDirectoryPathWithErrorLogger(const std::optional<std::string>& appId,
                                                                      const std::shared_ptr<QvlLogger>& logger) {
    // No app id means no path, and nothing is logged.
    if (!appId) return std::nullopt;
    // The app id names a directory: refuse anything that would leave the Library directory.
    const std::string& id = *appId;
    // Rejects empty names, dot names, slashes and embedded NULs, so the path is always a single
    // entry directly under the Library directory.
    if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos ||
        id.find('\0') != std::string::npos) {
        logTo(logger, 3, "Could not create appId directory");
        return std::nullopt;
    }
    const std::string library = PlatformSettings::shared().libraryDirectory();
    if (library.empty()) {
        logTo(logger, 3, "Could not create appId directory");
        return std::nullopt;
    }
    // A failure to create the Library directory returns without logging.
    if (!fs::createDirectories(library)) return std::nullopt;
    const std::string path = library + "/" + id;
    if (!fs::createDirectories(path)) {
        logTo(logger, 3, "Could not create appId directory");
        return std::nullopt;
    }
    return path;
}

bool QvlUtil::isFreeDiskspaceAvailableWithErrorLogger(const std::shared_ptr<QvlLogger>& logger) {
    // errno is cleared so that the logged code comes from freeBytes. It stays 0 if that call sets
    // nothing.
    errno = 0;
    const auto free = fs::freeBytes(PlatformSettings::shared().documentsDirectory());
    if (!free) {
        const long code = errno;
        logTo(logger, 3, "Error Obtaining System Memory Info: Domain = NSPOSIXErrorDomain, Code = " + std::to_string(code));
        return false;
    }
    // Exactly 3 MiB free still counts as enough.
    return *free >= kMinimumFreeDiskBytes;
}

bool QvlUtil::isAppIdDirectoryWritableWithErrorLogger(const std::optional<std::string>& appId,
                                                      const std::shared_ptr<QvlLogger>& logger) {
    // Disk space is checked first, so a full disk fails before any directory is created.
    if (!isFreeDiskspaceAvailableWithErrorLogger(logger)) return false;
    const auto directory = appIdDirectoryPathWithErrorLogger(appId, logger);
    if (!directory) return false;
    const std::string probe = *directory + "/.write-probe";
    // The probe writes 4096 zero bytes and is removed whether or not the write succeeded. Only the
    // write's outcome is returned.
    const bool written = fs::writeFileAtomically(probe, std::string(4096, '\0'));
    fs::removeFile(probe);
    return written;
}

// --- HTTP method --------------------------------------------------------------------------

std::string QvlUtil::httpMethodWithRequestMethodPrefMethod(const std::string& requestMethod, const std::string& prefMethod) {
    const std::string preferred = text::toUpperAscii(prefMethod);
    // GET or POST given as the preferred method in any case wins. Anything else falls back to the
    // request method, upper-cased: preferred "put" with request "get" gives "GET".
    if (preferred == "GET" || preferred == "POST") return preferred;
    return text::toUpperAscii(requestMethod);
}

} // namespace quorvel
