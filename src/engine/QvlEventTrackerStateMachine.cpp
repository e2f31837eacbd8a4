// The event tracker: vocabulary, the checks of an event dictionary and the hand-out of a
// checked event to its handler. The handlers themselves are in QvlEventTrackerHandlers.cpp.
#include "engine/QvlEventTrackerStateMachine.h"

#include "engine/QvlEventTrackerSupport.h"
#include "foundation/QvlUtil.h"
#include "platform/JsonBounds.h"
#include "platform/Text.h"

#include <array>
#include <optional>

namespace quorvel {

namespace {

using namespace eventtracker;

// Each table's index order matches the matching enum in the header. A key missing from kParams is
// only logged during validation.
constexpr std::array<const char*, 9> kParams = {"event",  "type",   "metadata", "playheadposition", "id3data",
                                                "ottdata", "optout", "buffering", "buttonevent"};
constexpr std::array<const char*, 4> kEvents = {"playhead", "pause", "complete", "adstop"};
constexpr std::array<const char*, 3> kTypes = {"content", "ad", "static"};
constexpr std::array<const char*, 3> kAdTypes = {"preroll", "midroll", "postroll"};
constexpr std::array<const char*, 5> kStates = {"idle", "content", "ad", "paused", "completed"};
// Types a content metadata dictionary may not carry.
constexpr std::array<const char*, 5> kNotContentTypes = {"preroll", "midroll", "postroll", "static", "ad"};

// An out-of-range key gives "" instead of reading past the table: stateName(7) returns "".
template <size_t N>
const char* nameAt(const std::array<const char*, N>& table, unsigned key) {
    return key < N ? table[key] : "";
}

/// The key of a name in a table, ignoring case.
template <size_t N>
std::optional<unsigned> keyOf(const std::array<const char*, N>& table, const std::string& name) {
    // A linear, case-insensitive search where the first match wins: "PlayHead" gives 0.
    for (unsigned key = 0; key < N; ++key)
        if (text::equalsIgnoreCase(table[key], name)) return key;
    return std::nullopt;
}

} // namespace

const char* QvlEventTrackerStateMachine::paramName(unsigned key) { return nameAt(kParams, key); }
const char* QvlEventTrackerStateMachine::eventName(unsigned key) { return nameAt(kEvents, key); }
const char* QvlEventTrackerStateMachine::typeName(unsigned key) { return nameAt(kTypes, key); }
const char* QvlEventTrackerStateMachine::adTypeName(unsigned key) { return nameAt(kAdTypes, key); }
const char* QvlEventTrackerStateMachine::stateName(unsigned key) { return nameAt(kStates, key); }

// The getters lock the same mutex as trackEvent, so they never see an event half applied. Each
// returns a copy.
unsigned QvlEventTrackerStateMachine::currentState() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return currentState_;
}
Value QvlEventTrackerStateMachine::contentMetadata() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return contentMetadata_;
}
Value QvlEventTrackerStateMachine::adMetadata() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return adMetadata_;
}
int64_t QvlEventTrackerStateMachine::adStopCounter() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return adStopCounter_;
}

// Every message gets the tracker prefix before it reaches the target's log.
void QvlEventTrackerStateMachine::log(unsigned level, const std::string& message) {
    target_.log(level, kLogPrefix + message);
}

// Steps in order: bounds, null and type checks, cleaning, validation, opt-out, recording, OTT,
// then the event itself.
void QvlEventTrackerStateMachine::trackEvent(const Value& event) {
    // Serialised: the state machine's fields change as a unit per event. Nothing the target
    // does calls back into the tracker, so holding the lock across its calls cannot deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    // Bounded before anything walks, copies or prints it.
    const bounds::Verdict verdict = bounds::check(event);
    if (verdict != bounds::Verdict::Within) {
        // An event beyond the bounds is recorded as null, so the oversized input is neither stored
        // nor printed.
        target_.recordEvent(Value(), "trackEvent");
        log(1, "Input is refused: it is " + bounds::describe(verdict));
        return;
    }
    if (event.is_null() || event.is_discarded()) {
        target_.recordEvent(event, "trackEvent");
        log(2, "TrackEvent parameter cannot be nil");
        return;
    }
    if (!event.is_object()) {
        target_.recordEvent(event, "trackEvent");
        log(2, "TrackEvent call requires NSDictionary object as a parameter");
        return;
    }
    log(2, "TrackEvent: " + text::dumpJson(event) + " ");

    // The checks and handlers read this cleaned copy, while recordEvent below receives the event
    // as the host passed it.
    const Value eventData = QvlUtil::dictionaryWithStringForNumbersForDict(QvlUtil::clearItem(event));
    const unsigned mask = validateEventData(eventData);
    // A rejected result carries no other bit, so a rejected event is recorded and nothing else
    // happens.
    if (mask & kHandleOptOut) handleOptOutURL(textOf(eventData, "optout"));
    // Recorded once an opt-out the event carries holds, as the instance records its own
    // userOptOut: the event log decides as it makes a record whether it may carry the device
    // id, and a record made before the stored choice would carry it, even when posted after
    // a later opt-in. Nothing else the tracker does makes a record, so the order of the event
    // log is the same either way.
    target_.recordEvent(event, "trackEvent");
    // OTT data is applied before the event's handler runs.
    if (mask & kHandleOtt) handleOttUpdate(eventData["ottdata"]);
    if (mask & kHandleEvent) handleEvent(eventData);
}

unsigned QvlEventTrackerStateMachine::validateEventData(const Value& eventData) {
    // The result is either kRejected alone or some combination of the three handle bits; kRejected
    // is never combined with them.
    if (!eventData.is_object() || eventData.empty()) {
        log(2, "TrackEvent ignored. Event data cannot be empty");
        return kRejected;
    }
    // Unknown keys are logged, but they do not cause a rejection.
    for (auto it = eventData.begin(); it != eventData.end(); ++it)
        if (!keyOf(kParams, it.key())) log(2, "Unknown parameter in eventData: " + it.key());

    const bool optOutPresent = !textOf(eventData, "optout").empty();
    const bool ottPresent = hasEntries(dictOf(eventData, "ottdata"));

    const std::string event = textOf(eventData, "event");
    if (event.empty()) {
        // Without an event, only a lone optout or a lone ottdata key is accepted: {optout:"x"}
        // gives kHandleOptOut, while {optout, ottdata} together is rejected.
        if (optOutPresent && eventData.size() == 1) return kHandleOptOut;
        if (ottPresent && eventData.size() == 1) return kHandleOtt;
        log(2, "TrackEvent ignored. Missing parameter event");
        return kRejected;
    }
    const auto eventKey = keyOf(kEvents, event);
    if (!eventKey) {
        log(2, "TrackEvent ignored. Parameter event has incorrect value");
        return kRejected;
    }

    // Only a playhead gets the default type. For other events a missing or unknown type stays as
    // it is, and keyOf gives nullopt.
    std::string type = textOf(eventData, "type");
    if (*eventKey == kPlayhead) {
        if (!eventData.contains("type")) {
            log(2, "Parameter type does not exist. Using default type content");
            type = kTypes[kTypeContent];
        } else if (!keyOf(kTypes, type)) {
            log(2, "Parameter type has incorrect value. Using default type content");
            type = kTypes[kTypeContent];
        }
    }
    const auto typeKey = keyOf(kTypes, type);

    // An empty typeKey never equals kTypeStatic, so a complete event without a type passes this
    // check.
    if (*eventKey == kComplete && typeKey == kTypeStatic) {
        log(2, "TrackEvent ignored. Complete event with type static is not accepted");
        return kRejected;
    }

    if (*eventKey == kPlayhead) {
        const Value metadata = dictOf(eventData, "metadata");
        const Value content = dictOf(metadata, "content");
        // A content playhead needs either a content assetid or an ID3 tag.
        if (typeKey == kTypeContent && textOf(content, "assetid").empty() && textOf(eventData, "id3data").empty()) {
            log(2, "For pure KXBM stream id3Data should be non-blank");
            return kRejected;
        }
        // The content-type check also applies to ad playheads, since only static ones skip it.
        if (typeKey != kTypeStatic && content.is_object()) {
            const std::string contentType = textOf(content, "type");
            if (!contentType.empty() && keyOf(kNotContentTypes, contentType)) {
                log(2, "TrackEvent ignored. Parameter type for content metadata has incorrect value: " + contentType);
                return kRejected;
            }
        }
        if (typeKey == kTypeAd) {
            const Value ad = dictOf(metadata, "ad");
            if (!ad.is_object()) {
                log(2, "TrackEvent ignored. Parameter ad metadata does not exist");
                return kRejected;
            }
            const std::string adType = textOf(ad, "type");
            // The ad type must be preroll, midroll or postroll, compared without case.
            if (adType.empty() || !keyOf(kAdTypes, adType)) {
                log(2, "TrackEvent ignored. Parameter type for ad metadata has incorrect value: " + describeText(ad, "type"));
                return kRejected;
            }
        }
        if (typeKey == kTypeStatic) {
            const Value staticMetadata = dictOf(metadata, "static");
            if (!staticMetadata.is_object()) {
                log(2, "TrackEvent ignored. Parameter static metadata does not exist");
                return kRejected;
            }
            const std::string staticType = textOf(staticMetadata, "type");
            if (staticType.empty() || !text::equalsIgnoreCase(staticType, kTypes[kTypeStatic])) {
                log(2, "TrackEvent ignored. Parameter type for static metadata has incorrect value: " +
                           describeText(staticMetadata, "type"));
                return kRejected;
            }
        }
    }
    // An event can also carry opt-out and OTT data, and all three bits may be set together.
    return kHandleEvent | (optOutPresent ? kHandleOptOut : 0) | (ottPresent ? kHandleOtt : 0);
}

void QvlEventTrackerStateMachine::handleEvent(const Value& eventData) {
    // Validation replaced an unknown playhead type only in its own local copy, so the value_or
    // fallback sends such a playhead to the content handler here as well.
    const unsigned event = keyOf(kEvents, text::toLowerAscii(textOf(eventData, "event"))).value_or(kPlayhead);
    const unsigned type = keyOf(kTypes, text::toLowerAscii(textOf(eventData, "type"))).value_or(kTypeContent);
    switch (event) {
    case kPlayhead:
        if (type == kTypeAd) handlePlayheadAdWithEventDict(eventData);
        else if (type == kTypeStatic) handlePlayheadStaticWithEventDict(eventData);
        else handlePlayheadContentWithEventDict(eventData);
        break;
    case kPause: handlePause(); break;
    case kComplete: handleComplete(); break;
    case kAdStop: handleAdStop(); break;
    default: break;
    }
}

// The result of userOptOut is discarded; the event goes on to be recorded either way.
void QvlEventTrackerStateMachine::handleOptOutURL(const std::string& optOut) { (void)target_.userOptOut(optOut); }

void QvlEventTrackerStateMachine::handleOttUpdate(const Value& ottData) { target_.updateOTT(ottData); }

} // namespace quorvel
