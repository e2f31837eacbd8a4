#pragma once
// What the event tracker's state machine drives: the calls of the measurement instance it
// wraps, the tracker's own event-log records and its log lines. The public tracker forwards
// these to its QuorvelKestro; tests put a recorder here.
#include "quorvel/QuorvelPlatform.h"

#include <cstdint>
#include <string>

namespace quorvel {

class QvlEventTrackerTarget {
public:
    virtual ~QvlEventTrackerTarget() = default;

    // The wrapped instance's calls.
    virtual void play(const Value& playInfo) = 0;
    virtual void loadMetadata(const Value& metadata) = 0;
    virtual void playheadPosition(int64_t position) = 0;
    virtual void sendID3(const std::string& tag) = 0;
    virtual void updateOTT(const Value& ottInfo) = 0;
    virtual void stop() = 0;
    virtual void end() = 0;
    virtual bool userOptOut(const std::string& optOut) = 0;

    /// An event-log record with the tracker as events owner.
    virtual void recordEvent(const Value& data, const std::string& eventType) = 0;
    /// A line through the wrapped instance's logger (the tracker's prefix is already on it).
    virtual void log(unsigned level, const std::string& message) = 0;
};

} // namespace quorvel
