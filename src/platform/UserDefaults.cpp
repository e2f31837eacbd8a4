#include "platform/UserDefaults.h"

#include "platform/FileSystem.h"
#include "platform/JsonBounds.h"
#include "platform/LogBroadcast.h"
#include "platform/PlatformSettings.h"
#include "platform/Text.h"

#include <mutex>

namespace quorvel {

namespace {
std::mutex& defaultsMutex() { static auto* m = new std::mutex(); return *m; }

// The stored object. A damaged file (unreadable, or nested too deep or too large to be read
// safely) is removed, so that it cannot fail every start, and `damaged` says so to be reported
// once the lock is released.
nlohmann::json loadLocked(bool& damaged) {
    auto read = fs::readFileAtMost(UserDefaults::filePath(), bounds::kMaxSettingsFileBytes);
    if (!read.content && !read.tooLarge) return nlohmann::json::object();
    if (read.content) {
        auto parsed = text::parseJson(*read.content);
        if (parsed.is_object()) return parsed;
    }
    fs::removeFile(UserDefaults::filePath());
    damaged = true;
    return nlohmann::json::object();
}

// A change that would make the file too large to be read again is not written: the file
// keeps what it held, and `refused` says so to be reported once the lock is released.
void writeLocked(const nlohmann::json& all, bool& refused) {
    const std::string path = UserDefaults::filePath();
    const std::string content = text::dumpJson(all, 2);
    if (content.size() > bounds::kMaxSettingsFileBytes) {
        refused = true;
        return;
    }
    fs::createDirectories(path.substr(0, path.find_last_of('/')));
    fs::writeFileAtomically(path, content);
}

void report(bool damaged, bool refused) {
    if (damaged) broadcastDamagedFile("User defaults file", UserDefaults::filePath());
    if (refused) {
        broadcastLog(3, "User defaults file would be larger than " + std::to_string(bounds::kMaxSettingsFileBytes) +
                            " bytes: the change is not stored");
    }
}
} // namespace

std::string UserDefaults::filePath() {
    auto& settings = PlatformSettings::shared();
    return settings.libraryDirectory() + "/Preferences/" + settings.bundleInfo().bundleId + ".json";
}

nlohmann::json UserDefaults::objectForKey(const std::string& key) {
    bool damaged = false;
    nlohmann::json result;
    {
        std::lock_guard<std::mutex> lock(defaultsMutex());
        auto all = loadLocked(damaged);
        auto it = all.find(key);
        if (it != all.end()) result = *it;
    }
    report(damaged, false);
    return result;
}

void UserDefaults::setObjectForKey(const std::string& key, const nlohmann::json& value) {
    bool damaged = false;
    bool refused = false;
    {
        std::lock_guard<std::mutex> lock(defaultsMutex());
        auto all = loadLocked(damaged);
        if (value.is_null()) {
            if (all.contains(key)) {
                all.erase(key);
                writeLocked(all, refused);
            }
        } else {
            all[key] = value;
            writeLocked(all, refused);
        }
    }
    report(damaged, refused);
}

void UserDefaults::removeObjectForKey(const std::string& key) { setObjectForKey(key, nullptr); }

} // namespace quorvel
