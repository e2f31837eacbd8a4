#include "platform/UserDefaults.h"

#include "platform/FileSystem.h"
#include "platform/LogBroadcast.h"
#include "platform/PlatformSettings.h"
#include "platform/Text.h"

#include <mutex>

namespace quorvel {

namespace {
std::mutex& defaultsMutex() { static auto* m = new std::mutex(); return *m; }

// The stored object. A damaged file (unreadable, or nested too deep to be read safely) is
// removed, so that it cannot fail every start, and `damaged` says so to be reported once the
// lock is released.
nlohmann::json loadLocked(bool& damaged) {
    auto content = fs::readFile(UserDefaults::filePath());
    if (!content) return nlohmann::json::object();
    auto parsed = text::parseJson(*content);
    if (parsed.is_object()) return parsed;
    fs::removeFile(UserDefaults::filePath());
    damaged = true;
    return nlohmann::json::object();
}

void writeLocked(const nlohmann::json& all) {
    const std::string path = UserDefaults::filePath();
    fs::createDirectories(path.substr(0, path.find_last_of('/')));
    fs::writeFileAtomically(path, text::dumpJson(all, 2));
}

void reportIfDamaged(bool damaged) {
    if (damaged) broadcastDamagedFile("User defaults file", UserDefaults::filePath());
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
    reportIfDamaged(damaged);
    return result;
}

void UserDefaults::setObjectForKey(const std::string& key, const nlohmann::json& value) {
    bool damaged = false;
    {
        std::lock_guard<std::mutex> lock(defaultsMutex());
        auto all = loadLocked(damaged);
        if (value.is_null()) {
            if (all.contains(key)) {
                all.erase(key);
                writeLocked(all);
            }
        } else {
            all[key] = value;
            writeLocked(all);
        }
    }
    reportIfDamaged(damaged);
}

void UserDefaults::removeObjectForKey(const std::string& key) { setObjectForKey(key, nullptr); }

} // namespace quorvel
