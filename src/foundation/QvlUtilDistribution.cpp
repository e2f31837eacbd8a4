// How the host application was built and distributed (from its provisioning profile), and
// the server-environment code that follows from it.
#include "foundation/QvlUtil.h"

#include "foundation/QvlLogger.h"
#include "platform/FileSystem.h"
#include "platform/PlatformSettings.h"
#include "platform/Text.h"

#include <openssl/evp.h>
#include <plist/plist.h>

#include <cstdlib>
#include <limits>
#include <mutex>
#include <sys/stat.h>

namespace quorvel {

namespace {

constexpr double kPlistEpochOffset = 978307200.0;   // 2001-01-01 in seconds since 1970
constexpr uint32_t kMaxPlistBytes = std::numeric_limits<uint32_t>::max();

std::string base64(const char* data, uint64_t length) {
    // The bound keeps the encoded size, four characters per three bytes, within the int that
    // EVP_EncodeBlock takes and returns. Zero length gives an empty string.
    if (length == 0 || length > (std::numeric_limits<int>::max() / 4) * 3) return {};
    // There are four characters per started three-byte group, plus one byte for the terminating
    // NUL that EVP_EncodeBlock writes. Five bytes give 4*2+1 = 9, and the resize below trims this
    // to 8.
    std::string out(4 * ((length + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(data), static_cast<int>(length));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

Value plistToValue(plist_t node, int depth) {
    // Nodes nested more than 64 levels deep become null, which bounds the recursion.
    if (!node || depth > 64) return nullptr;
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            uint8_t b = 0;
            plist_get_bool_val(node, &b);
            return b != 0;
        }
        case PLIST_UINT: {
            uint64_t u = 0;
            plist_get_uint_val(node, &u);
            // Negative integers come back as their two's complement.
            if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
            return u;
        }
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(node, &d);
            return d;
        }
        case PLIST_STRING:
        case PLIST_KEY: {
            char* s = nullptr;
            if (plist_get_node_type(node) == PLIST_STRING) plist_get_string_val(node, &s);
            else plist_get_key_val(node, &s);
            std::string out = s ? s : "";
            std::free(s);
            return out;
        }
        case PLIST_DATE: {
            int32_t sec = 0, usec = 0;
            plist_get_date_val(node, &sec, &usec);
            // The node's seconds are shifted to the 1970 epoch. sec 0 with usec 500000 gives
            // 978307200.5.
            return kPlistEpochOffset + sec + usec / 1e6;
        }
        case PLIST_DATA: {
            uint64_t length = 0;
            const char* data = plist_get_data_ptr(node, &length);
            // A blob becomes its base64 text. A missing data pointer is treated as length zero,
            // giving an empty string.
            return base64(data, data ? length : 0);
        }
        case PLIST_UID: {
            uint64_t u = 0;
            plist_get_uid_val(node, &u);
            return u;
        }
        case PLIST_ARRAY: {
            Value out = Value::array();
            const uint32_t count = plist_array_get_size(node);
            for (uint32_t i = 0; i < count; ++i) out.push_back(plistToValue(plist_array_get_item(node, i), depth + 1));
            return out;
        }
        case PLIST_DICT: {
            Value out = Value::object();
            plist_dict_iter iter = nullptr;
            plist_dict_new_iter(node, &iter);
            // If no iterator could be made, the empty object is returned and there is nothing to
            // free.
            if (!iter) return out;
            for (;;) {
                char* key = nullptr;
                plist_t value = nullptr;
                plist_dict_next_item(node, iter, &key, &value);
                // A null value marks the end of the dictionary. The key is still freed on this
                // path.
                if (!value) {
                    std::free(key);
                    break;
                }
                // Entries with a null key are dropped. A repeated key keeps the later value.
                if (key) out[std::string(key)] = plistToValue(value, depth + 1);
                std::free(key);
            }
            std::free(iter);
            return out;
        }
        default:
            return nullptr;
    }
}

// A profile flag: a boolean, or anything that reads as true.
bool isTrue(const Value& v) {
    if (v.is_boolean()) return v.get<bool>();
    // Any non-zero number counts as true, for example 0.5.
    if (v.is_number()) return v.get<double>() != 0;
    if (v.is_string()) return text::boolValue(v.get_ref<const std::string&>());
    return false;
}

// The mutex and cache are function-local statics, created on first use, and shared by every caller
// in the process.
std::mutex& profileMutex() {
    static std::mutex m;
    return m;
}
std::optional<Value>& cachedProfile() {
    static std::optional<Value> profile;
    return profile;
}

} // namespace

// Returns an empty object when the bundle has no profile, and null when a profile exists but
// cannot be read or holds no usable property list. applicationReleaseMode maps these two results
// to different codes.
Value QvlUtil::getEmbeddedMobileProvision() {
    const std::string path = PlatformSettings::shared().provisioningProfilePath();
    // No profile in the bundle: store distribution.
    if (path.empty() || !fs::exists(path)) return Value::object();

    struct stat st {};
    // Only a regular file is read. A directory or other special file at the profile path yields
    // null.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    const auto contents = fs::readFile(path);
    if (!contents) return nullptr;
    // The file is a signed container; the property list sits in it as plain (Latin-1) text.
    // Working on the raw bytes is the same as reading them as Latin-1 and encoding back.
    const std::string& raw = *contents;
    const size_t begin = raw.find("<plist");
    // Null is returned if there is no "<plist" marker, and also if the marker is the very first
    // byte of the file.
    if (begin == std::string::npos || begin == 0) return nullptr;
    const size_t end = raw.find("</plist>", begin);
    if (end == std::string::npos) return nullptr;
    // The closing tag is excluded by the search and appended again. For "ab<plist>x</plist>cd",
    // begin is 2 and the text becomes "<plist>x</plist>".
    const std::string plistText = raw.substr(begin, end - begin) + "</plist>";
    // The length is passed to libplist as a uint32_t, so longer text is rejected before the cast
    // below.
    if (plistText.size() > kMaxPlistBytes) return nullptr;

    plist_t root = nullptr;
    plist_from_memory(plistText.data(), static_cast<uint32_t>(plistText.size()), &root);
    // root stays null when libplist cannot parse the text.
    if (!root) return nullptr;
    Value result = plistToValue(root, 0);
    // The tree is freed only after conversion, because plistToValue copies every string and blob
    // out of it.
    plist_free(root);
    return result;
}

Value QvlUtil::getMobileProvisionPropertyList() {
    // The lock is held across the load, so concurrent first callers parse the profile only once.
    std::lock_guard<std::mutex> lock(profileMutex());
    auto& cached = cachedProfile();
    // The cache is filled only when empty. A null or empty result is cached like any other, so a
    // failed read is not retried until the cache is reset.
    if (!cached) cached = getEmbeddedMobileProvision();
    return *cached;
}

// Clears the cache so the next getMobileProvisionPropertyList call reads the profile from disk
// again.
void QvlUtil::resetMobileProvisionCacheForTesting() {
    std::lock_guard<std::mutex> lock(profileMutex());
    cachedProfile().reset();
}

unsigned QvlUtil::applicationReleaseMode() {
    // The simulator check comes first and returns without reading any profile.
    if (isSimulator()) return 1;
    const Value profile = getMobileProvisionPropertyList();
    // Null here is the unreadable-profile result from getEmbeddedMobileProvision. An absent
    // profile arrives as an empty object and falls to the checks below.
    if (profile.is_null() || profile.is_discarded()) return 0;
    // A property list that is not a dictionary has none of the keys below.
    if (!profile.is_object()) return 4;
    if (profile.empty()) return 4;
    // ProvisionsAllDevices is tested before the device list, so a profile with both yields 5.
    if (auto all = profile.find("ProvisionsAllDevices"); all != profile.end() && isTrue(*all)) return 5;
    if (auto devices = profile.find("ProvisionedDevices");
        devices != profile.end() && devices->is_array() && !devices->empty()) {
        bool getTaskAllow = false;
        if (auto entitlements = profile.find("Entitlements"); entitlements != profile.end() && entitlements->is_object()) {
            if (auto allow = entitlements->find("get-task-allow"); allow != entitlements->end()) getTaskAllow = isTrue(*allow);
        }
        // A non-empty device list yields 2 when Entitlements.get-task-allow reads as true, and 3
        // when it is false or missing.
        return getTaskAllow ? 2 : 3;
    }
    return 4;
}

bool QvlUtil::isSimulator() {
    // Linux has no simulator; a test harness that imitates one sets the simulator's variable.
    return std::getenv("SIMULATOR_DEVICE_NAME") != nullptr;
}

bool QvlUtil::isProductionBuild() {
    // The override decides alone, skipping both the profile and the log line.
    if (auto forced = PlatformSettings::shared().productionBuildOverride()) return *forced;
    const unsigned mode = applicationReleaseMode();
    QvlLogger::postLogLevelMessage(5, "Application distribution mode is " + std::to_string(mode));
    // Only modes 2 and 3, the profiles with a device list, make the build non-production.
    return mode == 0 || mode == 1 || mode == 4 || mode == 5;
}

std::string QvlUtil::sfcodeWithClientSuppliedConfigSfcodeDefaultSfcode(const Value& clientSupplied,
                                                                       const Value& configSfcode,
                                                                       const Value& defaultSfcode) {
    // Every non-production build gets "cert" whatever the inputs. Otherwise the config value beats
    // the client-supplied one, which beats the default chain.
    if (!isProductionBuild()) return "cert";
    if (!isNullOrEmpty(configSfcode)) return configSfcode.get<std::string>();
    if (!isNullOrEmpty(clientSupplied)) return clientSupplied.get<std::string>();
    // The fallback evaluates isProductionBuild a second time, so the mode is logged twice on this
    // path.
    return defaultSfcodeWithConfigDefault(defaultSfcode);
}

std::string QvlUtil::defaultSfcodeWithConfigDefault(const Value& configDefault) {
    if (!isProductionBuild()) return "cert";
    if (!isNullOrEmpty(configDefault)) return configDefault.get<std::string>();
    // "sdk" is used when the build is production and no configured default is given.
    return "sdk";
}

std::string QvlUtil::integrationTypeSuffixFromAppInfoDict(const Value& appInfo) {
    // The result is always one of "h", "w", "r" or "n". A non-object, a missing or non-string
    // "inttype", or any other text gives "n".
    if (!appInfo.is_object()) return "n";
    auto it = appInfo.find("inttype");
    if (it == appInfo.end() || !it->is_string()) return "n";
    const std::string lowered = text::toLowerAscii(it->get_ref<const std::string&>());
    // The comparison is made after lower-casing, so "H" yields "h".
    if (lowered == "h" || lowered == "w" || lowered == "r") return lowered;
    return "n";
}

} // namespace quorvel
