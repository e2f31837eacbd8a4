#pragma once
// The event-driven way to measure a player: the host hands over one event dictionary per
// player event and the tracker turns it into the play, metadata, playhead, stop and end calls
// of a measurement instance it owns. No call throws. Status events and errors reach the
// host's delegate on the main queue.
#include "quorvel/QuorvelPlatform.h"

#include <memory>
#include <optional>
#include <string>

namespace quorvel {

class QuorvelEventTracker;

/// The host's optional callbacks, called on the main queue with the tracker that reports
/// (null when the report belongs to a creation that failed, and when it is delivered after the
/// host released the tracker: a release's 2002 always, and any report still waiting for the
/// main queue at the release, 2001 included).
class QuorvelEventTrackerDelegate {
public:
    virtual ~QuorvelEventTrackerDelegate();
    /// A status event: {"EventStatus": "2001", "Event Description": "...", "TimeStamp": seconds}.
    virtual void quorvelEventTrackerEventOccurred(QuorvelEventTracker*, const Value&) {}
    /// A status error: {"ErrorStatus": {"domain", "code", "userInfo"}, "TimeStamp": seconds}.
    virtual void quorvelEventTrackerErrorOccurred(QuorvelEventTracker*, const Value&) {}
};

class QuorvelEventTracker {
public:
    /// `appInfo` as for QuorvelKestro::create; nullptr when the app info is refused or the
    /// measurement instance cannot be made. The delegate is held weakly.
    static std::shared_ptr<QuorvelEventTracker> create(const Value& appInfo,
                                                       std::weak_ptr<QuorvelEventTrackerDelegate> delegate = {}) noexcept;
    ~QuorvelEventTracker();
    QuorvelEventTracker(const QuorvelEventTracker&) = delete;
    QuorvelEventTracker& operator=(const QuorvelEventTracker&) = delete;

    /// One player event, e.g. {"event": "playhead", "type": "content", "playheadPosition": 10,
    /// "metadata": {"content": {...}, "ad": {...}, "static": {...}}}, or {"event": "pause"},
    /// "complete", "adStop"; "optout" and "ottData" are forwarded too. Calls from several
    /// threads are taken one at a time.
    void trackEvent(const Value& event) noexcept;

    // Forwarded to the measurement instance.
    bool optOutStatus() noexcept;
    void setAppDisableApi(bool disable) noexcept;
    bool appDisableApi() noexcept;
    void setDebug(bool debug) noexcept;
    bool debug() noexcept;
    std::optional<std::string> quorvelId() noexcept;
    std::optional<std::string> demographicId() noexcept;
    std::optional<std::string> optOutURL() noexcept;
    std::string meterVersion() noexcept;
    /// The last status event, null when none.
    Value lastEventDict() noexcept;
    /// The last status error, null when none.
    Value lastErrorDict() noexcept;

private:
    class Impl;
    QuorvelEventTracker() noexcept;

    std::shared_ptr<Impl> impl_;
};

} // namespace quorvel
