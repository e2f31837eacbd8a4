/*
 * Measures content for the video product and extends each ping it creates with three things: ad
 * counters, a live flag and player button events. A lazily built ad view pattern counts the ad
 * time seen within content; processAdPingImmediately drains it into adDuration_, and
 * createPingForDictionary reports and resets those counters on duration pings. Every player event
 * is also forwarded to the event processor, whose collected button events are attached to, and
 * cleared with, every ping. When the metadata switches to different content, the previous content
 * is flushed with force ping mode on. valueForContentKey answers "<name>_content" template
 * variables from the last ping, the session, the live flag or a content metadata snapshot.
 */
#include "processing/QvlKJMVideoDataProcess.h"

#include "foundation/QvlWorkerContext.h"
#include "foundation/QvlErrorReporter.h"
#include "foundation/QvlLogger.h"
#include "foundation/QvlMappingDictionary.h"
#include "foundation/QvlUtil.h"
#include "platform/Text.h"

#include <algorithm>

namespace quorvel {

namespace {

constexpr const char* kNegativeArrivalTime = "ArrivalTime cannot be negative";
constexpr const char* kContentSuffix = "_content";
// Log levels passed to log and logWithLevelFormat.
constexpr unsigned kLevelInfo = 2;
constexpr unsigned kLevelWarn = 4;
constexpr unsigned kLevelDebug = 5;
/// A content position above one day of seconds is a UTC time: the content is live.
constexpr int64_t kLivePlayheadThreshold = 86400;

/// "a, b ,c" -> {"a", "b", "c"}.
std::vector<std::string> eventNames(const std::string& list) {
    // Every space is removed, even inside a name: "a b,c" gives {"ab", "c"}.
    std::string compact = list;
    compact.erase(std::remove(compact.begin(), compact.end(), ' '), compact.end());
    std::vector<std::string> names;
    size_t start = 0;
    for (;;) {
        const size_t comma = compact.find(',', start);
        // Empty pieces are kept: "a,,b" gives {"a", "", "b"}, and a trailing comma adds a final
        // "".
        names.push_back(compact.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return names;
}

} // namespace

std::shared_ptr<QvlKJMVideoDataProcess> QvlKJMVideoDataProcess::create(const std::shared_ptr<QvlWorkerContext>& worker,
                                                                       int64_t pid) {
    return finishCreation(std::shared_ptr<QvlKJMVideoDataProcess>(new QvlKJMVideoDataProcess()), worker, pid);
}

bool QvlKJMVideoDataProcess::initWithWorkerWithPid(const std::shared_ptr<QvlWorkerContext>& worker, int64_t pid) {
    if (!QvlDataProcess::initWithWorkerWithPid(worker, pid)) return false;
    // The event processor shares this processor's queue; if it cannot be made, initialisation
    // fails.
    eventDataProcessor_ = QvlKJMEventDataProcess::create(worker, dataProcessQueue());
    if (!eventDataProcessor_) return false;

    // The tag defaults are overlaid with the current CMS entries, so the CMS value wins on a
    // shared key.
    Value settings = tagConfigDefaultDict().is_object() ? tagConfigDefaultDict() : Value::object();
    if (auto cms = cmsInfoDict()) {
        const Value current = cms->getDictionary();
        for (auto it = current.begin(); it != current.end(); ++it) settings[it.key()] = it.value();
    }
    const Value enabled = text::member(settings, "zub_eventdataenabled");
    const Value events = text::member(settings, "zub_eventdataevents");
    // Button events are limited only when the enabled setting is a true-valued string and the
    // event list is a non-empty string; otherwise setSupportedEvents is not called.
    if (enabled.is_string() && text::boolValue(enabled.get<std::string>()) && events.is_string() &&
        !events.get<std::string>().empty()) {
        eventDataProcessor_->setSupportedEvents(eventNames(events.get<std::string>()));
    }
    setRequiredMetadataParams({"type", "assetid", "isfullepisode", "program", "title", "length", "airdate", "adloadtype"});
    return true;
}

void QvlKJMVideoDataProcess::setDataProcessQueue(std::shared_ptr<SerialQueue> queue) {
    // The timer's pause must be serialised with the handlers: it goes where the calls arrive.
    if (eventDataProcessor_) eventDataProcessor_->setDataProcessQueue(queue);
    // The event processor gets a copy first, because the move below leaves queue empty.
    QvlDataProcess::setDataProcessQueue(std::move(queue));
}

std::shared_ptr<QvlViewPattern> QvlKJMVideoDataProcess::instantiateViewPattern() {
    // No delegate: the ad time within content starts no session and feeds no viewability.
    return newViewPatternWithDelegate({});
}

const std::shared_ptr<QvlViewPattern>& QvlKJMVideoDataProcess::adViewPattern() {
    // Made on first use, through instantiateViewPattern, so an override decides the pattern.
    if (!adViewPattern_) adViewPattern_ = instantiateViewPattern();
    return adViewPattern_;
}

std::optional<std::string> QvlKJMVideoDataProcess::viewabilityType() const {
    // Only the interval session type reports viewability.
    if (inSessionType() != kSessionTypeInterval) return std::nullopt;
    return std::string("kjmVideo");
}

Value QvlKJMVideoDataProcess::additionalViewabilityParameters() const {
    // Other session types get a null value, not an empty object.
    if (inSessionType() != kSessionTypeInterval) return nullptr;
    return tickOffsetViewabilityParameters();
}

// --- metadata ---------------------------------------------------------------------------------

bool QvlKJMVideoDataProcess::validateInputMetadata(const Value& metadata, uint32_t contentType) {
    const bool empty = !metadata.is_object() || metadata.empty();
    if (empty && !requiredMetadataParams().empty()) {
        log(kLevelInfo, "Metadata is empty, but mandatory parameters exist. Metadata call is ignored");
        return false;
    }
    auto l = logger();
    const int pid = processorId();
    const std::string product = tagText("zub_product");
    const std::string cadenceName = tagText("zub_cadence");
    // Ad metadata passes without key checks; unknown and static types are refused; every other
    // type falls through to the content checks.
    switch (contentType) {
    case kContentTypeAd:
        if (l) l->logWithLevelFormat(kLevelDebug, "PID : (%i, %s, %s) Metadata for ad, passing.", pid, product.c_str(), cadenceName.c_str());
        return true;
    case kContentTypeUnknown:
        log(kLevelDebug, "Parameter type has incorrect value. Metadata of passed type is ignored");
        return false;
    case kContentTypeStatic:
        if (l) {
            l->logWithLevelFormat(kLevelDebug, "PID : (%i, %s, %s) Metadata for static page, skip it.", pid, product.c_str(),
                                  cadenceName.c_str());
        }
        return false;
    default:
        break;
    }
    // For the impression session type, content is accepted without checking keys or length.
    if (inSessionType() == kSessionTypeImpression) return true;
    logMissedRequiredParams(requiredMetadataParams(), metadata);
    const std::string length = text::scalarText(text::member(metadata, "length"));
    // A non-numeric length such as "12m" is only logged; the metadata is still accepted.
    if (!length.empty() && !QvlUtil::isNumeric(length) && l) {
        l->logWithLevelFormat(kLevelInfo, "Invalid length provided in metadata. Length should be numeric value: %s %s", "length",
                              length.c_str());
    }
    return true;
}

bool QvlKJMVideoDataProcess::nothingSeen() const {
    const auto& tag = pId3Tag();
    const int viewed = tag ? tag->sessionTotalViewedSeconds() : 0;
    return !adItemCredit_ && viewed < 1 && lastContentPlayhead() < 0;
}

void QvlKJMVideoDataProcess::setContentForceMode(bool on) {
    if (const auto& tag = pId3Tag()) tag->setEnableForcePingMode(on);
}

void QvlKJMVideoDataProcess::processMetadataWithKjmGuidAndArrivalTime(const Value& metadata, const std::string& kjmGuid,
                                                                      double arrivalTime) {
    // Negative times are refused before validation, so nothing is logged about the metadata.
    if (arrivalTime < 0) {
        log(kLevelWarn, kNegativeArrivalTime);
        return;
    }
    const uint32_t contentType = defineContentTypeFromMetadata(metadata);
    if (!validateInputMetadata(metadata, contentType)) return;
    if (kjmGuid.empty()) {
        log(kLevelDebug, "KJM guid cannot be nil or empty");
        return;
    }
    auto store = QvlMappingDictionary::create(errorReporter(), metadata.is_object() ? metadata : Value::object(), globalCmsMap());
    if (!store) return;
    configureActiveContentAndVidType(*store);
    const std::string assetId = text::scalarText(store->objectForKey(std::string("zub_assetid")));
    const std::string activeContent = text::scalarText(store->objectForKey(std::string("zub_ac")));
    // Taken before base processing replaces it, so the event processor sees the previous type.
    const auto previousType = static_cast<uint32_t>(content());

    // The ad time seen so far is added up before anything changes.
    processAdPingImmediately(true);

    if (activeContent != "ad") {
        const bool hadContent = !previousNonAdActiveContent().empty();
        // For example, after content with asset "A", metadata for asset "B" (or another active
        // content) is new content; the very first content never is.
        const bool newContent =
            hadContent && (previousNonAdActiveContent() != activeContent || previousNonAdAssetId() != assetId);
        if (newContent) {
            if (!contentPlaybackEnded()) {
                // The event processor is told here, before the flush, and again below on every
                // metadata call.
                eventDataProcessor_->handleMetadataEventWithNewAssetId(assetId, lastContentAssetId_, contentType, previousType,
                                                                       arrivalTime);
                // The previous content leaves with a ping of its own, unless nothing of it was seen.
                if (!nothingSeen()) {
                    // Force mode is on only around the flush, so the leaving content's ping goes
                    // out, and then it is switched back off.
                    setContentForceMode(true);
                    applyOnEndDetectedFilterLogic();
                    flushPendingWithArrivalTime(arrivalTime, true);
                    setContentForceMode(false);
                }
                // Button events of the old content must not reach the new content's pings.
                eventDataProcessor_->clearButtonEvents();
            }
            // Ad counters restart for the new content even when its playback had ended.
            adDuration_ = 0;
            adCount_ = 0;
        }
    }
    eventDataProcessor_->handleMetadataEventWithNewAssetId(assetId, lastContentAssetId_, contentType, previousType, arrivalTime);
    // The long-ad warning can fire once again under the new metadata.
    longAdReported_ = false;

    // Runs after the flush, so the flush above worked on the state from before this metadata.
    QvlDataProcess::processMetadataWithKjmGuidAndArrivalTime(metadata, kjmGuid, arrivalTime);
    auto cms = cmsInfoDict();
    if (cms) cms->setObjectForKey(Value("false"), std::string("zub_islive"));

    // content() now reflects the metadata just processed.
    if (content() == kContentTypeAd) {
        setStationId(assetId);
        const QvlAdItemIdentity item = QvlAdItemIdentity::of(*store);
        // A different ad item clears adIsPlaying_, so its first accepted playhead increments
        // adCount_.
        if (item != prevAdItem_) {
            adIsPlaying_ = false;
            adItemCredit_ = false;
        }
        prevAdItem_ = item;
    } else if (content() == kContentTypeContent) {
        // The snapshot feeds the "_content" answers in valueForContentKey.
        contentMetadata_ = cms ? cms->getDictionary() : Value::object();
        lastContentAssetId_ = assetId;
        adIsPlaying_ = false;
        adItemCredit_ = false;
        prevAdItem_ = {};
    }
}

void QvlKJMVideoDataProcess::setStationId(const std::string& stationId) {
    const auto& pattern = adViewPattern();
    if (!pattern) return;
    // The pattern's session is reset before the new station id is set.
    pattern->resetOnStationChange();
    pattern->setStationId(stationId);
}

void QvlKJMVideoDataProcess::resetMetadataInfo() {
    QvlDataProcess::resetMetadataInfo();
    // The live flag is forgotten until the next content playhead.
    contentLive_.reset();
}

// --- playheads --------------------------------------------------------------------------------

void QvlKJMVideoDataProcess::processPlayheadPositionWithArrivalTime(int64_t position, double arrivalTime) {
    if (arrivalTime < 0) {
        log(kLevelWarn, kNegativeArrivalTime);
        return;
    }
    // The event processor sees every playhead, ad or not.
    eventDataProcessor_->handlePlayheadPositionEventWithPlayhead(position, static_cast<uint32_t>(content()), arrivalTime);

    if (content() == kContentTypeAd) {
        const auto pattern = adViewPattern();
        // A missing pattern or a refused position returns here, so base playhead processing is
        // skipped for that ad playhead.
        if (!pattern || !pattern->addCurrentPosition(adjustPosition(position), position, arrivalTime)) return;
        // adCount_ grows once per ad item: two ad items with several playheads each give 2.
        if (!adIsPlaying_) {
            ++adCount_;
            adIsPlaying_ = true;
        }
        adItemCredit_ = true;
        // Warns once per metadata call when the pattern's viewed seconds exceed kLongAdSeconds
        // (300).
        if (!longAdReported_ && pattern->sessionTotalViewedSeconds() > kLongAdSeconds) {
            const std::string message = text::format(
                "Ad is playing for more than (%d) seconds. Please ensure, the SDK is integrated properly.", kLongAdSeconds);
            log(kLevelWarn, message);
            if (auto reporter = errorReporter()) reporter->reportErrorWithCodeMessage(16, message);
            longAdReported_ = true;
        }
        processAdPingImmediately(false);
    }
    // For example, position 90000 is above 86400 and gives "true"; 3600 gives "false".
    if (content() == kContentTypeContent) contentLive_ = position > kLivePlayheadThreshold ? "true" : "false";
    QvlDataProcess::processPlayheadPositionWithArrivalTime(position, arrivalTime);
}

bool QvlKJMVideoDataProcess::processAdPingImmediately(bool immediately) {
    const auto flag = creditFlagCharacter();
    if (!flag) {
        // A missing or empty flag: there is no character to mark credited slots with.
        log(kLevelWarn, "Credit flag could not be nil");
        return false;
    }
    const auto pattern = adViewPattern();
    if (!pattern) return false;
    bool handedOut = false;
    // At most kMaxPingsPerPreparation pings per call; the first negative result stops the loop.
    for (int pass = 0; pass < kMaxPingsPerPreparation; ++pass) {
        int segment = 0, segmentSeconds = 0, sessionSeconds = 0;
        int64_t timer = 0;
        const int result = pattern->pingWithParamsFlag(*flag, segmentPrefix() == shortPingPrefix(), immediately, nullptr, nullptr,
                                                       &segment, &timer, &segmentSeconds, &sessionSeconds);
        if (result < 0) break;
        // For example, pings of 10 and 5 seconds add 15 to adDuration_.
        adDuration_ += segmentSeconds;
        handedOut = true;
    }
    return handedOut;
}

// --- stop, end, shutdown, mute, jumps ---------------------------------------------------------

void QvlKJMVideoDataProcess::processStopForTypeWithArrivalTime(uint32_t stopType, double arrivalTime) {
    if (arrivalTime < 0) return;
    // Once content playback has ended, pending ad time is drained; outside content, credited ad
    // time turns force mode on, and this path does not turn it off.
    if (contentPlaybackEnded()) {
        processAdPingImmediately(true);
        if (content() != kContentTypeContent && adItemCredit_) setContentForceMode(true);
    }
    // Clears the ad pattern's last view time before the base stop.
    if (const auto pattern = adViewPattern()) pattern->setLastViewTime(0.0);
    QvlDataProcess::processStopForTypeWithArrivalTime(stopType, arrivalTime);
    eventDataProcessor_->handleStopEventWithContentType(static_cast<uint32_t>(content()), arrivalTime);
}

void QvlKJMVideoDataProcess::processEndWithArrivalTimeInternalCall(double arrivalTime, bool internalCall) {
    if (arrivalTime < 0) return;
    eventDataProcessor_->handleEndEventWithArrivalTime(arrivalTime);
    bool force = false;
    // Force is on when ad pings were handed out. After playback ended, it follows the ad credit.
    // Otherwise it is on unless no content second and no content playhead were seen, in which case
    // it follows the ad credit.
    if (processAdPingImmediately(true)) {
        force = true;
    } else if (contentPlaybackEnded()) {
        force = adItemCredit_;
    } else {
        const auto& tag = pId3Tag();
        const bool noContentSeen = (tag ? tag->sessionTotalViewedSeconds() : 0) < 1 && lastContentPlayhead() < 0;
        force = noContentSeen ? adItemCredit_ : true;
    }
    // Force mode is set only for the duration of the base end processing.
    setContentForceMode(force);
    QvlDataProcess::processEndWithArrivalTimeInternalCall(arrivalTime, internalCall);
    setContentForceMode(false);
    eventDataProcessor_->clearButtonEvents();
}

void QvlKJMVideoDataProcess::processShutdownWithArrivalTimeForceUpload(double arrivalTime, bool forceUpload) {
    if (arrivalTime < 0) return;
    eventDataProcessor_->handleShutdownEventWithArrivalTime(arrivalTime);
    // forceUpload also decides whether ad pings are handed out immediately.
    processAdPingImmediately(forceUpload);
    QvlDataProcess::processShutdownWithArrivalTimeForceUpload(arrivalTime, forceUpload);
}

void QvlKJMVideoDataProcess::processMuteChangedWithArrivalTime(bool muted, double arrivalTime) {
    if (arrivalTime < 0) {
        log(kLevelWarn, kNegativeArrivalTime);
        return;
    }
    // Mute changes only reach the event processor; the base processor is not called.
    eventDataProcessor_->handleMuteEventWithValue(muted, arrivalTime);
}

void QvlKJMVideoDataProcess::processForwardWithValue(int64_t value, double arrivalTime) {
    QvlDataProcess::processForwardWithValue(value, arrivalTime);
    eventDataProcessor_->handleForwardEventWithValue(value, arrivalTime);
}

void QvlKJMVideoDataProcess::processRewindWithValue(int64_t value, double arrivalTime) {
    QvlDataProcess::processRewindWithValue(value, arrivalTime);
    eventDataProcessor_->handleRewindEventWithValue(value, arrivalTime);
}

// --- pings and template variables -------------------------------------------------------------

bool QvlKJMVideoDataProcess::createPingForDictionary(const Value& dictionary, double arrivalTime) {
    Value ping = dictionary.is_object() ? dictionary : Value::object();
    const bool durationPing = isDurationPingFromDictionary(dictionary);
    // Non-duration pings carry "0" for both counters; a duration ping with adCount_ 2 and
    // adDuration_ 35 carries "2" and "35".
    ping["zub_count_ad"] = durationPing ? std::to_string(adCount_) : std::string("0");
    ping["zub_segmenttimespent_ad"] = durationPing ? std::to_string(adDuration_) : std::string("0");
    ping["zub_islive"] = contentLive_.value_or("false");
    // Button events are attached to, and cleared with, every ping, duration or not.
    ping["zub_eventdata_content"] = eventDataProcessor_->collectedButtonEventsString();
    eventDataProcessor_->clearButtonEvents();

    const bool created = QvlDataProcess::createPingForDictionary(ping, arrivalTime);
    // Counters and credit reset after a duration ping, whether or not the base created it.
    if (durationPing) {
        // The ad counters were reported: they start again for the next duration ping.
        const auto& tag = pId3Tag();
        if (tag && tag->enableForcePingMode()) tag->setEnableForcePingMode(false);
        adCount_ = 0;
        adDuration_ = 0;
        adItemCredit_ = false;
    }
    return created;
}

std::optional<std::string> QvlKJMVideoDataProcess::urlParserValueForMissedKey(QvlUrlParser&, const std::string& key) {
    return valueForContentKey(key);
}

std::optional<std::string> QvlKJMVideoDataProcess::valueForContentKey(const std::string& key) {
    // For example, "zub_title_content" looks up "zub_title".
    if (!key.ends_with(kContentSuffix)) return std::nullopt;
    const std::string name = key.substr(0, key.size() - std::char_traits<char>::length(kContentSuffix));
    // The ping being built is searched first, then the session id, then the live flag, then the
    // content metadata snapshot.
    const Value& building = lastPingDictionary();
    if (building.is_object()) {
        auto it = building.find(name);
        if (it != building.end()) return text::scalarText(*it);
    }
    if (name == "zub_sessionid") return sessionId();
    if (name == "zub_islive") {
        // Reading the live flag stores "false" when none was set yet.
        if (!contentLive_) contentLive_ = "false";
        return contentLive_;
    }
    auto it = contentMetadata_.find(name);
    if (it == contentMetadata_.end()) return std::nullopt;
    return text::scalarText(*it);
}

} // namespace quorvel
