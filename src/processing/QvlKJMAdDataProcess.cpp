/*
 * Drives the ad member of a video-and-ad composition. Start and metadata calls fill the
 * processor's CMS store, each accepted ad playhead feeds a view pattern that is made on first use
 * and then flushes pending pings, and stop, end and shutdown flush at once. Metadata compares the
 * ad item's index, stop counter and asset id with the previous item to decide whether old info is
 * reset and whether the credit flags restart. preparePingToSend pulls slots from the pattern and
 * merges them with the CMS info into each ping, while valueForMissedKey fills template variables
 * ending in "_ad" or "_content" as the ping is built.
 */
#include "processing/QvlKJMAdDataProcess.h"

#include "foundation/QvlLogger.h"
#include "foundation/QvlMappingDictionary.h"
#include "foundation/QvlUrlParser.h"
#include "foundation/QvlUtil.h"
#include "platform/Text.h"
#include "processing/QvlKJMVideoDataProcess.h"
#include "processing/QvlPVXComposedDataProcessor.h"

namespace quorvel {

namespace {

// Logged by start, metadata, playhead and ping preparation when an arrival time is below zero;
// stop, end and shutdown drop such times without logging.
constexpr const char* kNegativeArrivalTime = "ArrivalTime cannot be negative";
// Levels handed to log and logWithLevelFormat.
constexpr unsigned kLevelInfo = 2;
constexpr unsigned kLevelWarn = 4;
constexpr unsigned kLevelDebug = 5;

/// `key` without `suffix` when it ends in it.
std::optional<std::string> withoutSuffix(const std::string& key, const std::string& suffix) {
    // The size check comes first so that key.size() - suffix.size() cannot wrap around. Example:
    // "zub_assetid_ad" (14 chars) with "_ad" compares from index 11, matches, and yields
    // "zub_assetid"; a key equal to the suffix yields an empty but present string.
    if (key.size() < suffix.size() || key.compare(key.size() - suffix.size(), suffix.size(), suffix) != 0) return std::nullopt;
    return key.substr(0, key.size() - suffix.size());
}

} // namespace

std::shared_ptr<QvlKJMAdDataProcess> QvlKJMAdDataProcess::create(const std::shared_ptr<QvlWorkerContext>& worker, int64_t pid) {
    // The constructor is protected, so the object is built with new and handed to finishCreation,
    // which per the header yields null without an engine or tag settings for pid.
    return finishCreation(std::shared_ptr<QvlKJMAdDataProcess>(new QvlKJMAdDataProcess()), worker, pid);
}

bool QvlKJMAdDataProcess::initWithWorkerWithPid(const std::shared_ptr<QvlWorkerContext>& worker, int64_t pid) {
    if (!QvlBaseDataProcessor::initWithWorkerWithPid(worker, pid)) return false;
    // Names the metadata keys the base processor demands of this processor's input.
    setRequiredMetadataParams({"type", "assetid"});
    return true;
}

// shared_from_this needs the object to be owned by a shared_ptr already, so this must not run from
// the constructor. The delegate is weak, so the pattern does not keep this processor alive.
std::shared_ptr<QvlViewPattern> QvlKJMAdDataProcess::instantiateViewPattern() {
    // This processor hears the pattern: its session starts and playhead ticks.
    return newViewPatternWithDelegate(std::weak_ptr<QvlViewPatternDelegate>(
        std::static_pointer_cast<QvlViewPatternDelegate>(shared_from_this())));
}

const std::shared_ptr<QvlViewPattern>& QvlKJMAdDataProcess::adViewPattern() {
    // A null result stays null and is retried on the next read, which is why every caller checks
    // the pattern.
    if (!adViewPattern_) adViewPattern_ = instantiateViewPattern();
    return adViewPattern_;
}

std::shared_ptr<QvlMappingDictionary> QvlKJMAdDataProcess::configureInputCmsMappingDictionary(const Value& dictionary) {
    // Non-object input is swapped for an empty object, so the store is always built over a
    // dictionary, together with the global CMS map.
    return QvlMappingDictionary::create(errorReporter(), dictionary.is_object() ? dictionary : Value::object(), globalCmsMap());
}

void QvlKJMAdDataProcess::setStationId(const std::string& stationId) {
    const auto& pattern = adViewPattern();
    if (!pattern) return;
    // Runs for every accepted ad metadata, with the CMS asset id or an empty text. The reset
    // precedes the new id.
    pattern->resetOnStationChange();
    pattern->setStationId(stationId);
}

// --- start and metadata -------------------------------------------------------------------------

void QvlKJMAdDataProcess::processStartWithArrivalTime(const Value& playInfo, double arrivalTime) {
    if (arrivalTime < 0) {
        log(kLevelWarn, kNegativeArrivalTime);
        return;
    }
    if (!playInfo.is_object()) {
        log(kLevelDebug, "Input metadata dictionary cannot be nil");
        return;
    }
    auto store = configureInputCmsMappingDictionary(playInfo);
    if (!store) return;
    // The seed global rides along in the play info; each ping also sets it again explicitly.
    store->setObjectForKey(globalValue("zub_xorseed"), std::string("zub_xorseed"));
    setPlayInfoDict(store->getDictionary());
}

bool QvlKJMAdDataProcess::validateInputMetadata(const Value& metadata, uint32_t contentType) {
    // Content returns true and static pages false, each with a debug line; every other type, ads
    // included, takes the base rule.
    if (contentType == kContentTypeContent || contentType == kContentTypeStatic) {
        if (auto l = logger()) {
            l->logWithLevelFormat(kLevelDebug,
                                  contentType == kContentTypeContent ? "PID : (%i, %s, %s) Metadata for content, passing."
                                                                     : "PID : (%i, %s, %s) Metadata for static page, skip it.",
                                  processorId(), tagText("zub_product").c_str(), tagText("zub_cadence").c_str());
        }
        return contentType == kContentTypeContent;
    }
    return QvlBaseDataProcessor::validateInputMetadata(metadata, contentType);
}

void QvlKJMAdDataProcess::processMetadataWithKjmGuidAndArrivalTime(const Value& metadata, const std::string& kjmGuid,
                                                                   double arrivalTime) {
    if (arrivalTime < 0) {
        log(kLevelWarn, kNegativeArrivalTime);
        return;
    }
    if (!metadata.is_object()) {
        log(kLevelInfo, "Metadata cannot be nil");
        return;
    }
    if (kjmGuid.empty()) {
        log(kLevelDebug, "KJM guid cannot be nil or empty");
        return;
    }
    // The type is derived before validation, and base processing runs only for metadata that
    // passes.
    const uint32_t contentType = defineContentTypeFromMetadata(metadata);
    if (!validateInputMetadata(metadata, contentType)) return;
    QvlBaseDataProcessor::processMetadataWithKjmGuidAndArrivalTime(metadata, kjmGuid, arrivalTime);

    auto store = configureInputCmsMappingDictionary(metadata);
    if (!store) return;
    const QvlAdItemIdentity item = QvlAdItemIdentity::of(*store);
    // Example: previous index "1", new index "2" means a new item and a reset, whatever the asset
    // ids.
    const bool itemCountersChanged = item.index != prevAdItem_.index || item.stopCounter != prevAdItem_.stopCounter;
    bool reset = itemCountersChanged;
    // With unchanged counters, an ad still resets when its asset id differs from the one in the
    // CMS info, read before the new metadata is configured into it.
    if (contentType == kContentTypeAd && !reset) {
        auto cms = cmsInfoDict();
        const auto current = cms ? QvlAdItemIdentity::presentText(*cms, "zub_assetid") : std::nullopt;
        reset = item.assetId != current;
    }
    // Resetting before the configure steps keeps the previous item's info out of the new one.
    if (reset) resetMetadataInfo();

    configureActiveContentAndVidType(*store);
    configureCMSInfoDictionary(*store);
    applyOnMetadataDetectedFilterLogic();
    // The filter logic may disable the processor; then content_, the station and the credit flags
    // keep their old values.
    if (disableFlag()) return;

    // processPlayheadPositionWithArrivalTime accepts positions only while this holds the ad type.
    content_ = contentType;
    if (contentType == kContentTypeAd) {
        auto cms = cmsInfoDict();
        setStationId(cms ? text::scalarText(cms->objectForKey(std::string("zub_assetid"))) : std::string());
        // Asked outside any ping, the content processor answers with its session id.
        const auto contentSession = valueForMissedKey(nullptr, "zub_sessionid_content");
        if (cms && contentSession) cms->setObjectForKey(Value(*contentSession), std::string("zub_sessionid_content"));
        // Compared with prevAdItem_ before it is overwritten below, so repeated metadata for the
        // same item keeps the credit already earned.
        if (itemCountersChanged || item.assetId != prevAdItem_.assetId) {
            adIsPlaying_ = false;
            adCredit_ = false;
            adItemCredit_ = false;
        }
        prevAdItem_ = item;
    } else if (contentType == kContentTypeContent) {
        // An empty identity means the next ad item is compared against nothing remembered.
        prevAdItem_ = {};
        adIsPlaying_ = false;
        adCredit_ = false;
        adItemCredit_ = false;
    }
}

// --- playheads, stop, end, shutdown -----------------------------------------------------------

void QvlKJMAdDataProcess::processPlayheadPositionWithArrivalTime(int64_t position, double arrivalTime) {
    if (arrivalTime < 0) {
        log(kLevelWarn, kNegativeArrivalTime);
        return;
    }
    // Positions outside ad content are ignored.
    if (content_ != kContentTypeAd) return;
    const auto pattern = adViewPattern();
    // Both the adjusted and the raw position go to the pattern; when it refuses the position, no
    // credit is given and nothing is flushed.
    if (!pattern || !pattern->addCurrentPosition(adjustPosition(position), position, arrivalTime)) return;
    // adCredit_ rises only on the first accepted position of an item, which makes zub_count_ad "1"
    // on one ping; adItemCredit_ rises on every accepted position.
    if (!adIsPlaying_) {
        adCredit_ = true;
        adIsPlaying_ = true;
    }
    adItemCredit_ = true;
    flushPendingWithArrivalTime(arrivalTime, false);
}

void QvlKJMAdDataProcess::processStopForTypeWithArrivalTime(uint32_t, double arrivalTime) {
    // The stop type is not used; a negative time is dropped without a log line.
    if (arrivalTime >= 0) flushPendingWithArrivalTime(arrivalTime, true);
}

void QvlKJMAdDataProcess::processEndWithArrivalTimeInternalCall(double arrivalTime, bool) {
    if (arrivalTime >= 0) flushPendingWithArrivalTime(arrivalTime, true);
}

void QvlKJMAdDataProcess::processShutdownWithArrivalTimeForceUpload(double arrivalTime, bool) {
    if (arrivalTime >= 0) flushPendingWithArrivalTime(arrivalTime, true);
}

void QvlKJMAdDataProcess::flushPendingWithArrivalTime(double arrivalTime, bool immediately) {
    const auto pattern = adViewPattern();
    // Force mode covers only the base flush and is switched off afterwards. adItemCredit_ is
    // cleared per built ping, so a later flush forces only after a fresh accepted position.
    if (pattern && adItemCredit_) pattern->setEnableForcePingMode(true);
    QvlBaseDataProcessor::flushPendingWithArrivalTime(arrivalTime, immediately);
    if (pattern) pattern->setEnableForcePingMode(false);
}

// --- ad pings ---------------------------------------------------------------------------------

bool QvlKJMAdDataProcess::preparePingToSend(double arrivalTime, bool immediately) {
    if (arrivalTime < 0) {
        log(kLevelWarn, kNegativeArrivalTime);
        return false;
    }
    const auto flag = creditFlagCharacter();
    if (!flag) {
        // A missing or empty flag: there is no character to mark credited slots with.
        log(kLevelWarn, "Credit flag could not be nil");
        return false;
    }
    const auto pattern = adViewPattern();
    if (!pattern) return false;
    // An empty cidNull is passed to the filter check as no value.
    const std::optional<std::string> cid = cidNull().empty() ? std::nullopt : std::optional<std::string>(cidNull());
    bool made = false;

    // At most 100 passes, each asking the pattern for one ping.
    for (int pass = 0; pass < kMaxPingsPerPreparation; ++pass) {
        std::string slots;
        std::optional<std::string> station;
        int segment = 0, segmentSeconds = 0, sessionSeconds = 0;
        int64_t timer = 0;
        // A negative result ends the loop. Zero skips the pass outside interval sessions; in
        // interval sessions zero still builds a ping, but without the filter rerun below.
        const int result = pattern->pingWithParamsFlag(*flag, segmentPrefix() == shortPingPrefix(), immediately, &slots,
                                                       &station, &segment, &timer, &segmentSeconds, &sessionSeconds);
        if (result < 0) break;
        if (inSessionType() != kSessionTypeInterval && result == 0) continue;

        auto cms = cmsInfoDict();
        if (!cms) break;
        if (inSessionType() == kSessionTypeInterval && result > 0) {
            // Tag defaults are overlaid by the current CMS entries (CMS wins on shared keys), then
            // filtered with the onviewwon global.
            Value input = tagConfigDefaultDict().is_object() ? tagConfigDefaultDict() : Value::object();
            const Value current = cms->getDictionary();
            for (auto it = current.begin(); it != current.end(); ++it) input[it.key()] = it.value();
            cms->setDictionary(QvlUtil::checkFilters(globalValue("onviewwon").value_or(Value()), input, cid, true));
        }
        // This may replace the CMS dictionary, so it is fetched again below.
        zubVariablesWithTimer(timer);
        cms = cmsInfoDict();
        if (!cms) break;
        if (unifiedEnabled()) cms->setObjectForKey(Value(adCredit_ ? "1" : "0"), std::string("zub_viewcount"));

        Value ping = cms->getDictionary();
        if (!ping.is_object()) ping = Value::object();
        // These keys override any CMS entries of the same names.
        ping["zub_xorseed"] = text::scalarText(globalValue("zub_xorseed"));
        ping["zub_currseg"] = std::to_string(segment);
        ping["zub_segmenttimespent"] = std::to_string(segmentSeconds);
        ping["zub_timespentviewing"] = std::to_string(sessionSeconds);
        ping["zub_segmentprefix"] = segmentPrefix();
        ping["zub_duration"] = slots;
        ping["zub_count_ad"] = adCredit_ ? "1" : "0";
        // The item's start is reported once, on this ping.
        adCredit_ = false;
        adItemCredit_ = false;
        // Nested values are stripped before creation.
        const bool created = createPingForDictionary(withoutNestedValues(ping, true), arrivalTime);
        logSegmentPing(created, station.value_or(std::string()), slots, segmentSeconds, sessionSeconds);
        // Set even when creation failed: the result reports that a ping reached creation.
        made = true;
    }
    return made;
}

// --- template variables -----------------------------------------------------------------------

std::optional<std::string> QvlKJMAdDataProcess::urlParserValueForMissedKey(QvlUrlParser& parser, const std::string& key) {
    return valueForMissedKey(&parser, key);
}

std::optional<std::string> QvlKJMAdDataProcess::valueForMissedKey(QvlUrlParser* parser, const std::string& key) {
    // Answers only for the current ping's parser; a null parser gets past this check only while no
    // ping parser exists.
    if (parser != pingUrlParser().get()) return std::nullopt;
    // Example: "zub_assetid_ad" is answered by the parser's value for "zub_assetid".
    if (const auto name = withoutSuffix(key, "_ad")) {
        if (!parser) return std::nullopt;
        return parser->valueForKey(*name);
    }
    // Keys with neither suffix get no answer.
    if (!withoutSuffix(key, "_content")) return std::nullopt;
    // The content processor is held weakly and looked up through the composer when the cached one
    // has expired or was never found; storing a null result just means the lookup is repeated next
    // time.
    auto content = contentDelegate_.lock();
    if (!content) {
        auto composer = composerDelegate_.lock();
        content = std::dynamic_pointer_cast<QvlKJMVideoDataProcess>(
            composer ? composer->contentDataProcessForAdDataProcess(this) : nullptr);
        contentDelegate_ = content;
    }
    // The full key, "_content" included, goes to the content processor.
    return content ? content->valueForContentKey(key) : std::nullopt;
}

} // namespace quorvel
