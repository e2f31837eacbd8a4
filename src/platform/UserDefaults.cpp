#include "platform/UserDefaults.h"

#include "platform/FileSystem.h"
#include "platform/PlatformSettings.h"

#include <mutex>

namespace quorvel {

namespace {
std::mutex& defaultsMutex() { static auto* m = new std::mutex(); return *m; }

nlohmann::json loadLocked() {
    auto text = fs::readFile(UserDefaults::filePath());
    if (!text) return nlohmann::json::object();
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    return parsed.is_object() ? parsed : nlohmann::json::object();
}
} // namespace

std::string UserDefaults::filePath() {
    auto& settings = PlatformSettings::shared();
    return settings.libraryDirectory() + "/Preferences/" + settings.bundleInfo().bundleId + ".json";
}

nlohmann::json UserDefaults::objectForKey(const std::string& key) {
    std::lock_guard<std::mutex> lock(defaultsMutex());
    auto all = loadLocked();
    auto it = all.find(key);
    return it == all.end() ? nlohmann::json() : *it;
}

void UserDefaults::setObjectForKey(const std::string& key, const nlohmann::json& value) {
    std::lock_guard<std::mutex> lock(defaultsMutex());
    auto all = loadLocked();
    if (value.is_null()) {
        if (!all.contains(key)) return;
        all.erase(key);
    } else {
        all[key] = value;
    }
    const std::string path = filePath();
    fs::createDirectories(path.substr(0, path.find_last_of('/')));
    fs::writeFileAtomically(path, all.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

void UserDefaults::removeObjectForKey(const std::string& key) { setObjectForKey(key, nullptr); }

} // namespace quorvel
