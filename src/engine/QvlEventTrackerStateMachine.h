#pragma once
// The event tracker's logic: checks each event dictionary against the fixed vocabulary,
// forwards opt-out and OTT data, and runs the player-state machine (idle, content, ad, paused,
// completed) that turns events into calls on the wrapped measurement instance.
#include "engine/QvlEventTrackerTarget.h"
#include "quorvel/QuorvelPlatform.h"

#include <cstdint>
#include <mutex>
#include <string>

namespace quorvel {

class QvlEventTrackerStateMachine {
public:
    enum State : unsigned { kIdle = 0, kContent = 1, kAd = 2, kPaused = 3, kCompleted = 4 };
    enum Event : unsigned { kPlayhead = 0, kPause = 1, kComplete = 2, kAdStop = 3 };
    enum Type : unsigned { kTypeContent = 0, kTypeAd = 1, kTypeStatic = 2 };
    // Bits of the validation result.
    static constexpr unsigned kRejected = 1;
    static constexpr unsigned kHandleEvent = 2;
    static constexpr unsigned kHandleOptOut = 4;
    static constexpr unsigned kHandleOtt = 8;

    static constexpr const char* kLogPrefix = "[QuorvelET] ";

    /// The target must outlive the state machine.
    explicit QvlEventTrackerStateMachine(QvlEventTrackerTarget& target) : target_(target) {}

    /// trackEvent: one host event. Calls from several threads are taken one at a time. An event
    /// beyond the input bounds (platform/JsonBounds.h) is refused before it is walked.
    void trackEvent(const Value& event);

    /// validateEventData: on a cleaned dictionary; a bit mask of the k* bits above.
    unsigned validateEventData(const Value& eventData);

    // The vocabulary tables (names marked lower-case in the tables are stored so).
    static const char* paramName(unsigned key);
    static const char* eventName(unsigned key);
    static const char* typeName(unsigned key);
    static const char* adTypeName(unsigned key);
    static const char* stateName(unsigned key);

    // State, for tests and the page interface.
    unsigned currentState() const;
    Value contentMetadata() const;
    Value adMetadata() const;
    int64_t adStopCounter() const;

private:
    void handleEvent(const Value& eventData);
    void handleOptOutURL(const std::string& optOut);
    void handleOttUpdate(const Value& ottData);
    void handlePlayheadContentWithEventDict(const Value& eventData);
    void handlePlayheadAdWithEventDict(const Value& eventData);
    void handlePlayheadStaticWithEventDict(const Value& eventData);
    void handlePause();
    void handleComplete();
    void handleAdStop();

    // The calls on the wrapped instance as the handler tables name them.
    void playEmpty();
    void playheadIfGiven(const Value& eventData);   // PH
    void id3IfGiven(const Value& eventData);        // ID
    void positionsIfGiven(const Value& eventData);  // PH; ID
    void log(unsigned level, const std::string& message);

    QvlEventTrackerTarget& target_;
    // One event at a time: the handlers read and write the fields below as a unit.
    mutable std::mutex mutex_;
    unsigned currentState_ = kIdle;
    Value contentMetadata_;   // null: none stored
    Value adMetadata_;        // null: none stored
    int64_t adStopCounter_ = 0;
};

} // namespace quorvel
