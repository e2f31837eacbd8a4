#pragma once
// One player button event of a KJM content processor (play, pause, resume, stop, mute,
// rewind, forward) and its text in a ping: "<prefix><d><arrival ms><d><playhead>", with the
// kinds that carry more appending "<d><value>" parts.
#include <cstdint>
#include <optional>
#include <string>

namespace quorvel {

class QvlButtonEvent {
public:
    static constexpr const char* kDefaultParamDelimeter = ":";

    /// Delimiter ":", arrival time 0.0, playhead 0.
    QvlButtonEvent() = default;
    /// A missing delimiter keeps ":".
    QvlButtonEvent(const std::optional<std::string>& paramDelimeter, int64_t lastPlayhead, double arrivalTime);
    virtual ~QvlButtonEvent() = default;

    /// The event type name that the tag setting "zub_eventdataevents" lists.
    virtual std::string typeString() const { return "other"; }
    virtual std::string prefix() const { return {}; }
    /// The event's text in a ping.
    virtual std::string pingPayload() const;

    double arrivalTime() const { return arrivalTime_; }
    void setArrivalTime(double v) { arrivalTime_ = v; }
    int64_t lastPlayhead() const { return lastPlayhead_; }
    void setLastPlayhead(int64_t v) { lastPlayhead_ = v; }
    const std::string& paramDelimeter() const { return paramDelimeter_; }
    void setParamDelimeter(std::string v) { paramDelimeter_ = std::move(v); }

private:
    double arrivalTime_ = 0.0;
    int64_t lastPlayhead_ = 0;
    std::string paramDelimeter_ = kDefaultParamDelimeter;
};

class QvlButtonEventPlay : public QvlButtonEvent {
public:
    using QvlButtonEvent::QvlButtonEvent;
    std::string typeString() const override { return "play"; }
    std::string prefix() const override { return "PL"; }
};

class QvlButtonEventPause : public QvlButtonEvent {
public:
    using QvlButtonEvent::QvlButtonEvent;
    std::string typeString() const override { return "pause"; }
    std::string prefix() const override { return "PU"; }
};

class QvlButtonEventResume : public QvlButtonEvent {
public:
    using QvlButtonEvent::QvlButtonEvent;
    std::string typeString() const override { return "resume"; }
    std::string prefix() const override { return "RE"; }
};

class QvlButtonEventStop : public QvlButtonEvent {
public:
    using QvlButtonEvent::QvlButtonEvent;
    std::string typeString() const override { return "stop"; }
    std::string prefix() const override { return "ST"; }
};

class QvlButtonEventMute : public QvlButtonEvent {
public:
    using QvlButtonEvent::QvlButtonEvent;
    std::string typeString() const override { return "mute"; }
    std::string prefix() const override { return "MU"; }
    /// The base payload, then 1 (muted) or 0.
    std::string pingPayload() const override;

    bool mute() const { return mute_; }
    void setMute(bool v) { mute_ = v; }

private:
    bool mute_ = false;
};

/// A rewind or forward of `value` seconds; `beforePlayhead` is the position before the jump.
class QvlButtonEventJump : public QvlButtonEvent {
public:
    using QvlButtonEvent::QvlButtonEvent;
    /// The base payload, then the playhead before the jump and the jump.
    std::string pingPayload() const override;

    int64_t value() const { return value_; }
    void setValue(int64_t v) { value_ = v; }
    int64_t beforePlayhead() const { return beforePlayhead_; }
    void setBeforePlayhead(int64_t v) { beforePlayhead_ = v; }

private:
    int64_t value_ = 0;
    int64_t beforePlayhead_ = 0;
};

class QvlButtonEventRewind : public QvlButtonEventJump {
public:
    using QvlButtonEventJump::QvlButtonEventJump;
    std::string typeString() const override { return "rewind"; }
    std::string prefix() const override { return "RW"; }
};

class QvlButtonEventForward : public QvlButtonEventJump {
public:
    using QvlButtonEventJump::QvlButtonEventJump;
    std::string typeString() const override { return "forward"; }
    std::string prefix() const override { return "FW"; }
};

} // namespace quorvel
