// The event tracker's state machine: what each checked event does in each player state.
// The first condition of a state that holds applies; the calls are made in the order shown.
#include "engine/QvlEventTrackerStateMachine.h"

#include "engine/QvlEventTrackerSupport.h"
#include "platform/Text.h"

namespace quorvel {

namespace {

using namespace eventtracker;

/// The stored content with every entry of the new content added (new values win).
Value merged(const Value& stored, const Value& fresh) {
    // A stored value that is not a dictionary (null when nothing is stored) makes the merge start
    // from an empty object, so the result is always a dictionary. Fresh keys overwrite stored
    // ones: stored {title:A, length:30} merged with fresh {title:B} gives {title:B, length:30}.
    Value result = stored.is_object() ? stored : Value::object();
    if (fresh.is_object())
        for (auto it = fresh.begin(); it != fresh.end(); ++it) result[it.key()] = it.value();
    return result;
}

// Reads metadata.content from the event. The result is null when either level is missing or is not
// a dictionary, so the handlers treat absent content and malformed content alike.
Value newContentOf(const Value& eventData) { return dictOf(dictOf(eventData, "metadata"), "content"); }

} // namespace

// Opens a new session with an empty play dictionary. The handlers call it before loading metadata
// whenever the previous session was ended or a different asset begins.
void QvlEventTrackerStateMachine::playEmpty() { target_.play(Value::object()); }

// Only a non-empty string is forwarded. textOf returns "" for a value that is not text, so such a
// position counts as absent here.
void QvlEventTrackerStateMachine::playheadIfGiven(const Value& eventData) {
    const std::string position = textOf(eventData, "playheadposition");
    if (!position.empty()) target_.playheadPosition(text::integerValue(position));
}

void QvlEventTrackerStateMachine::id3IfGiven(const Value& eventData) {
    const std::string tag = textOf(eventData, "id3data");
    if (!tag.empty()) target_.sendID3(tag);
}

// When both are present, the playhead is always sent before the ID3 tag.
void QvlEventTrackerStateMachine::positionsIfGiven(const Value& eventData) {
    playheadIfGiven(eventData);
    id3IfGiven(eventData);
}

void QvlEventTrackerStateMachine::handlePlayheadContentWithEventDict(const Value& eventData) {
    // A content playhead with neither a position nor a tag returns before the switch, so the state
    // and the stored metadata stay as they were.
    if (textOf(eventData, "playheadposition").empty() && textOf(eventData, "id3data").empty()) {
        log(2, "PlayheadPosition and id3Data are missing");
        return;
    }
    const Value fresh = newContentOf(eventData);
    const Value& stored = contentMetadata_;
    // This holds only when both the event's content and the stored content are empty or missing,
    // as in a stream carried by ID3 tags alone.
    const bool noContentAtAll = !hasEntries(fresh) && !hasEntries(stored);
    const bool sameContent = sameDictionary(fresh, stored);
    const std::string freshId = assetId(fresh);
    const std::string storedId = assetId(stored);
    // Both ids must be non-empty. A missing id on either side never counts as a different asset,
    // so such events fall through to the merge row.
    const bool differentAssets = !freshId.empty() && !storedId.empty() && freshId != storedId;
    const bool storedPostroll = isPostroll(adMetadata_);
    // next is stored as contentMetadata_ after the switch. Some rows replace it first: with null
    // to keep "no content", or with the merged dictionary.
    Value next = fresh;

    // Used when a new asset replaces the stored one: open a new session, load the fresh metadata,
    // then send the playhead and tag.
    auto startNewContent = [&] {
        playEmpty();
        target_.loadMetadata(fresh);
        positionsIfGiven(eventData);
    };

    // Every handled state ends in the content state with the ad metadata cleared. An unknown state
    // returns from the default case before that shared tail and changes nothing.
    switch (currentState_) {
    case kIdle:
    case kCompleted:
        playEmpty();
        // From idle or completed the session is always reopened, but empty content metadata is not
        // loaded.
        if (hasEntries(fresh)) target_.loadMetadata(fresh);
        positionsIfGiven(eventData);
        log(5, std::string("(playhead,type=content,state=") + stateName(currentState_) +
                   " -> newState=content) started new content");
        break;
    case kContent:
    case kPaused: {
        // The rows of a paused player differ in two calls only; both log as content.
        const bool paused = currentState_ == kPaused;
        if (noContentAtAll) {
            id3IfGiven(eventData);
            // Storing null keeps "no content" recorded, so the next event without content takes
            // this row again.
            next = Value();
            log(5, paused ? "(playhead,type=content,state=content) no new and previous content metadata, resume sending "
                            "id3 tag for content"
                          : "(playhead,type=content,state=content) no new and previous content metadata, keep sending "
                            "playheads and id3 tags for content");
        } else if (sameContent) {
            // Only a paused player reloads the same metadata, which resumes the session that
            // handlePause stopped. A playing player just keeps sending positions.
            if (paused) target_.loadMetadata(fresh);
            positionsIfGiven(eventData);
            log(5, paused ? "(playhead,type=content,state=content) same content metadata, resume sending playheads and "
                            "id3 tags for content"
                          : "(playhead,type=content,state=content) same content metadata, keep sending playheads and id3 "
                            "tags for content");
        } else if (differentAssets) {
            startNewContent();
            log(5, "(playhead,type=content,state=content) different content assetId, started new content");
        } else {
            // Same or missing asset id with other fields changed. A paused player loads the merged
            // dictionary whenever it has entries, to resume. A playing one loads it only if the
            // merge changed something: fresh {title:B} on stored {title:B} changes nothing, so
            // nothing is loaded.
            next = merged(stored, fresh);
            if (paused ? hasEntries(next) : !sameDictionary(next, stored)) target_.loadMetadata(next);
            positionsIfGiven(eventData);
            log(5, "(playhead,type=content,state=content) new metadata is different, merge dictionaries and update "
                   "metadata if needed");
        }
        break;
    }
    case kAd:
        // In an ad with no content asset id, the merged metadata may be loaded and only the tag is
        // sent, never a playhead.
        if (freshId.empty()) {
            next = merged(stored, fresh);
            if (!sameDictionary(next, stored)) target_.loadMetadata(next);
            id3IfGiven(eventData);
            log(5, "(playhead,type=content,state=ad) previous state ad, no content assetId, process pure KXBM call and "
                   "change state to content");
        } else if (sameContent) {
            // When the stored ad was a postroll, adTail ended the session before loading it, so a
            // new play is needed before content can load again. After a preroll or midroll the
            // session continues.
            if (storedPostroll) playEmpty();
            target_.loadMetadata(fresh);
            positionsIfGiven(eventData);
            log(5, "(playhead,type=content,state=ad -> newState=content) same content metadata, ad started for content");
        } else if (freshId != storedId) {
            // The session of a preroll or midroll is ended here. After a postroll it was already
            // ended when the postroll began.
            if (!storedPostroll) target_.end();
            startNewContent();
            log(5, "(playhead,type=content,state=ad -> newState=content) new content metadata, new content assetId, "
                   "started new content after ad");
        } else {
            // Same asset id, but other content fields differ from the stored ones.
            if (storedPostroll) playEmpty();
            target_.loadMetadata(fresh);
            positionsIfGiven(eventData);
            log(5, "(playhead,type=content,state=ad -> newState=content) new content metadata, same content assetId, "
                   "updated content metadata after ad");
        }
        break;
    default:
        return;
    }
    // Clearing the ad metadata means the next ad playhead compares against null, so its sameAd is
    // false.
    contentMetadata_ = next;
    adMetadata_ = Value();
    currentState_ = kContent;
}

void QvlEventTrackerStateMachine::handlePlayheadAdWithEventDict(const Value& eventData) {
    // Content, ad and at least one of position or tag are required. A missing asset id is only
    // logged and does not stop the handler.
    const Value freshContent = newContentOf(eventData);
    Value freshAd = dictOf(dictOf(eventData, "metadata"), "ad");
    if (!hasEntries(freshContent)) {
        log(2, "Content metadata is missing");
        return;
    }
    if (!hasEntries(freshAd)) {
        log(2, "Ad metadata is missing");
        return;
    }
    if (textOf(eventData, "playheadposition").empty() && textOf(eventData, "id3data").empty()) {
        log(2, "PlayheadPosition and id3Data are missing");
        return;
    }
    if (assetId(freshContent).empty()) log(2, "Content assetId is missing in metadata");
    if (assetId(freshAd).empty()) log(2, "Ad assetId is missing in metadata");
    // The stored ad carries the adStop count. After one adStop, the same ad arrives with
    // zub_adstop "1" against a stored "0", so sameAd is false and the ad is loaded again.
    freshAd["zub_adstop"] = std::to_string(adStopCounter_);

    const bool sameContent = sameDictionary(freshContent, contentMetadata_);
    const bool sameAd = sameDictionary(freshAd, adMetadata_);
    // Two contents that both lack an assetid compare as the same asset, because both ids are "".
    const bool sameAsset = assetId(freshContent) == assetId(contentMetadata_);
    const bool storedPostroll = isPostroll(adMetadata_);
    const bool freshPostroll = isPostroll(freshAd);

    // LC, "end if postroll" and LA, then PH and ID: the tail every row shares.
    auto loadContent = [&] { target_.loadMetadata(freshContent); };
    auto loadAdAndPositions = [&] {
        target_.loadMetadata(freshAd);
        positionsIfGiven(eventData);
    };
    // The order is: content when asked for, end when the new ad is a postroll, then the ad and the
    // positions. Because of this end, other rows skip end when the stored ad was a postroll.
    auto adTail = [&](bool withContent) {
        if (withContent) loadContent();
        if (freshPostroll) target_.end();
        loadAdAndPositions();
    };

    // Every handled state ends in the ad state with both dictionaries stored. An unknown state
    // returns and changes nothing.
    switch (currentState_) {
    case kIdle:
        playEmpty();
        adTail(true);
        log(5, "(playhead,type=ad,state=idle -> newState=ad) started preroll for new content");
        break;
    case kContent:
    case kPaused: {
        // A pause (of content or of an ad) resumes into the ad as content does.
        const bool paused = currentState_ == kPaused;
        const std::string row = paused ? "(playhead,type=ad,state=paused -> newState=ad) "
                                       : "(playhead,type=ad,state=content -> newState=ad) ";
        // The content session is not ended before the ad; the ad is loaded into the session that
        // is already open.
        if (sameContent) {
            adTail(false);
            log(5, row + (paused ? "same content metadata, resumed ad from pause "
                                 : "same content metadata, ad interrupted content"));
        } else if (sameAsset) {
            adTail(true);
            log(5, row + (paused ? "new content metadata, same content assetId, resumed ad for updated content"
                                 : "new content metadata, same content assetId, ad started for updated content"));
        } else {
            // A new asset opens a new session; the previous content is not ended first.
            playEmpty();
            adTail(true);
            log(5, row + (paused ? "new content metadata, new content assetId, new content is started with preroll"
                                 : "new content metadata, new content assetId, new content started with preroll"));
        }
        break;
    }
    case kAd:
        // Identical content and ad, including the adStop count: only positions are sent.
        if (sameContent && sameAd) {
            positionsIfGiven(eventData);
            log(5, "(playhead,type=ad,state=ad) same content metadata, same ad metadata, keep sending playheads");
        } else if (sameContent) {
            // From a postroll to another ad type, the ended session is reopened and the content
            // reloaded first. From another type to a postroll, the session is ended first.
            // Otherwise the ad loads into the current session.
            if (storedPostroll && !freshPostroll) {
                playEmpty();
                loadContent();
            } else if (!storedPostroll && freshPostroll) {
                target_.end();
            }
            loadAdAndPositions();
            log(5, "(playhead,type=ad,state=ad) same content metadata, new ad metadata, new ad started for the same "
                   "content");
        } else if (sameAsset) {
            if (storedPostroll) playEmpty();
            adTail(true);
            log(5, "(playhead,type=ad,state=ad) new content metadata, same content assetId, new ad started for updated "
                   "content");
        } else {
            // A stored postroll has already ended its session, so end is called only for other ad
            // types.
            if (!storedPostroll) target_.end();
            playEmpty();
            adTail(true);
            log(5, "(playhead,type=ad,state=ad) new content metadata, new content assetId, new content started with "
                   "preroll");
        }
        break;
    case kCompleted:
        // After completion, different content starts a preroll on a new session.
        if (!sameContent) {
            playEmpty();
            adTail(true);
            log(5, "(playhead,type=ad,state=completed -> newState=ad) new content metadata preroll is started for new "
                   "content");
        } else {
            // A postroll loads straight away, because complete already ended the session. Any
            // other ad type first reopens the session and reloads the content.
            if (!freshPostroll) {
                playEmpty();
                loadContent();
            }
            loadAdAndPositions();
            log(5, "(playhead,type=ad,state=completed -> newState=postrollAd) same content metadata, postroll is started "
                   "for the same content");
        }
        break;
    default:
        return;
    }
    contentMetadata_ = freshContent;
    adMetadata_ = freshAd;
    currentState_ = kAd;
}

// Static metadata is loaded without changing the state or the stored content and ad metadata.
void QvlEventTrackerStateMachine::handlePlayheadStaticWithEventDict(const Value& eventData) {
    const Value staticMetadata = dictOf(dictOf(eventData, "metadata"), "static");
    if (!staticMetadata.is_object()) {
        log(2, "Static metadata is missing");
        return;
    }
    target_.loadMetadata(staticMetadata);
    log(5, std::string("(playhead,type=static,state=") + stateName(currentState_) + ") static view");
}

// Pausing content or a non-postroll ad stops the session and moves to paused. Pausing a postroll
// moves to completed, so a later ad with the same content takes the completed row. In idle, paused
// or completed a pause is only logged.
void QvlEventTrackerStateMachine::handlePause() {
    const std::string state = stateName(currentState_);
    if (currentState_ == kContent) {
        target_.stop();
        currentState_ = kPaused;
        log(5, "(pause,state=content -> newState=paused) content is paused");
    } else if (currentState_ == kAd && isPostroll(adMetadata_)) {
        target_.stop();
        currentState_ = kCompleted;
        log(5, "(pause,state=ad -> newState=completed) postroll is paused");
    } else if (currentState_ == kAd) {
        target_.stop();
        currentState_ = kPaused;
        log(5, "(pause,state=ad -> newState=paused) ad is paused");
    } else {
        log(5, "(pause,state=" + state + ") ignoring pause event");
    }
}

// Only content, ad or paused ends the session. In idle or completed a complete is only logged, so
// repeated completes call end once.
void QvlEventTrackerStateMachine::handleComplete() {
    const std::string state = stateName(currentState_);
    if (currentState_ == kContent || currentState_ == kAd || currentState_ == kPaused) {
        target_.end();
        currentState_ = kCompleted;
        log(5, "(complete,state=" + state + " -> newState=completed) completed the current content");
    } else {
        log(5, "(complete,state=" + state + ") ignoring complete event");
    }
}

// The counter grows in every state, even when the event is ignored, and the new count goes into
// the zub_adstop of later ad metadata.
void QvlEventTrackerStateMachine::handleAdStop() {
    const std::string state = stateName(currentState_);
    if (currentState_ == kAd && isPostroll(adMetadata_)) {
        target_.stop();
        currentState_ = kCompleted;
        log(5, "(adStop,state=" + state + " -> newState=completed) postroll is completed");
    } else if (currentState_ == kAd) {
        target_.stop();
        currentState_ = kPaused;
        log(5, "(adStop,state=" + state + " -> newState=paused) ad is completed");
    } else {
        log(5, "(adStop,state=" + state + ") ignoring adStop event");
    }
    ++adStopCounter_;
}

} // namespace quorvel
