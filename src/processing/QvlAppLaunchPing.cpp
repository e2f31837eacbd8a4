/*
 * Turns a delayed launch ping into a dictionary Value and back, and into a line of text. unarchive
 * checks each field's presence, type and range, refusing with an optional reason rather than
 * repairing a bad entry.
 */
#include "processing/QvlAppLaunchPing.h"

#include "platform/Text.h"

#include <cmath>

namespace quorvel {

namespace {
constexpr int64_t kSecondsPerDay = 86400;
/// The last second of the year 9999: a creation time beyond it is no time at all.
constexpr double kLatestTimestamp = 253402300799.0;
} // namespace

std::string QvlAppLaunchPing::description() const {
    // %.0f prints the creation time without a fraction.
    return text::format("PingData duration:%d isCrashed:%d createdTimestamp:%.0f", duration, isCrashed ? 1 : 0,
                        createdTimestamp);
}

Value QvlAppLaunchPing::archive() const {
    // The keys are the ones unarchive reads back.
    return Value{{"duration", duration}, {"isCrashed", isCrashed}, {"created", createdTimestamp}};
}

std::optional<QvlAppLaunchPing> QvlAppLaunchPing::unarchive(const Value& stored, std::string* reason) {
    auto refuse = [reason](const char* why) -> std::optional<QvlAppLaunchPing> {
        // A null reason pointer simply receives no message.
        if (reason) *reason = why;
        return std::nullopt;
    };
    if (!stored.is_object()) return refuse("a delayed ping is not a dictionary");
    // The class name is optional; when present it must be a string equal to one of the two
    // accepted names.
    if (auto it = stored.find("$class"); it != stored.end()) {
        if (!it->is_string() || (*it != "QvlAppLaunchPing" && *it != "QvlAppLanchPing")) return refuse("a delayed ping of another class");
    }
    QvlAppLaunchPing ping;
    const auto duration = stored.find("duration");
    if (duration == stored.end() || !duration->is_number_integer()) return refuse("a delayed ping without a duration");
    const int64_t seconds = duration->get<int64_t>();
    // Whole seconds from 0 to one day inclusive: 86,400 is accepted, 86,401 refused.
    if (seconds < 0 || seconds > kSecondsPerDay) return refuse("a delayed ping's duration is out of range");
    ping.duration = static_cast<int32_t>(seconds);
    const auto crashed = stored.find("isCrashed");
    // A missing crash flag keeps the ping's default.
    if (crashed != stored.end()) {
        if (!crashed->is_boolean()) return refuse("a delayed ping's crash flag is not a boolean");
        ping.isCrashed = crashed->get<bool>();
    }
    const auto created = stored.find("created");
    // Any number is accepted here, integer or not.
    if (created == stored.end() || !created->is_number()) return refuse("a delayed ping without a creation time");
    const double timestamp = created->get<double>();
    if (!std::isfinite(timestamp) || timestamp < 0 || timestamp > kLatestTimestamp) {
        return refuse("a delayed ping's creation time is out of range");
    }
    // Floored to whole seconds: 1234.7 is stored as 1234.
    ping.createdTimestamp = std::floor(timestamp);
    return ping;
}

} // namespace quorvel
