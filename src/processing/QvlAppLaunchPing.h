#pragma once
// One closed usage session of the application, waiting to become a launch ping: how long it
// lasted and whether it ended in a crash.
#include "quorvel/QuorvelPlatform.h"

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel {

class QvlAppLaunchPing {
public:
    bool isCrashed = false;
    int32_t duration = 0;            // seconds, 0 to 86400
    double createdTimestamp = 0;     // whole seconds since 1970

    /// "PingData duration:%d isCrashed:%d createdTimestamp:%.0f".
    std::string description() const;

    /// The stored form: {"duration", "isCrashed", "created"}.
    Value archive() const;
    /// A stored ping, or nullopt with the reason when the value is damaged or foreign (wrong
    /// types, a duration outside a day, a creation time outside the calendar). An entry may
    /// name its class, as older records do: "QvlAppLaunchPing" or the older "QvlAppLanchPing".
    static std::optional<QvlAppLaunchPing> unarchive(const Value& stored, std::string* reason);
};

} // namespace quorvel
