#pragma once
// The host's user defaults: one JSON object in <Library>/Preferences/<bundle id>.json,
// replaced atomically on every write. Thread-safe within the process. A file larger than
// bounds::kMaxSettingsFileBytes is damaged (removed, with a log line); a change that would
// make it larger is not stored (logged).
#include <nlohmann/json.hpp>
#include <string>

namespace quorvel {

class UserDefaults {
public:
    static nlohmann::json objectForKey(const std::string& key);   // null when absent
    static void setObjectForKey(const std::string& key, const nlohmann::json& value);  // null removes
    static void removeObjectForKey(const std::string& key);
    static std::string filePath();
};

} // namespace quorvel
