/*
 * Builds the text payload of a button-event ping: the event's prefix, the arrival time in whole
 * milliseconds and the last playhead, joined by the delimiter. The mute and jump events append
 * their own fields after that base payload.
 */
#include "processing/QvlButtonEvent.h"

#include <cmath>
#include <limits>

namespace quorvel {

namespace {

/// Seconds to whole milliseconds, truncated; out-of-range times saturate instead of overflowing.
int64_t millisecondsOf(double seconds) {
    const double ms = std::trunc(seconds * 1000.0);
    // Only NaN compares unequal to itself, so a NaN time becomes 0.
    if (!(ms == ms)) return 0;
    // 9.2e18 lies just below the int64 maximum (about 9.22e18), so the cast below stays in range.
    if (ms >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (ms <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(ms);
}

} // namespace

QvlButtonEvent::QvlButtonEvent(const std::optional<std::string>& paramDelimeter, int64_t lastPlayhead, double arrivalTime)
    : arrivalTime_(arrivalTime), lastPlayhead_(lastPlayhead), paramDelimeter_(paramDelimeter.value_or(kDefaultParamDelimeter)) {}

std::string QvlButtonEvent::pingPayload() const {
    // Example: arrival time 1.5 s gives "1500".
    return prefix() + paramDelimeter_ + std::to_string(millisecondsOf(arrivalTime_)) + paramDelimeter_ +
           std::to_string(lastPlayhead_);
}

std::string QvlButtonEventMute::pingPayload() const {
    return QvlButtonEvent::pingPayload() + paramDelimeter() + (mute_ ? "1" : "0");
}

std::string QvlButtonEventJump::pingPayload() const {
    return QvlButtonEvent::pingPayload() + paramDelimeter() + std::to_string(beforePlayhead_) + paramDelimeter() +
           std::to_string(value_);
}

} // namespace quorvel
