/*
 * Measures the qmovideo product straight from host playheads, with no view pattern. Metadata is
 * mapped through the global CMS map into the CMS info dictionary. Ad content disables the
 * processor, and a change of content type or asset id restarts the ping count and the metadata
 * info. Each accepted playhead writes zub_currpos and, depending on the session type, may store
 * one ping through storePingToSendWithArrivalTime. createPingForDictionary adds the random number,
 * the device identifiers and the device type before handing the ping to the base. pingIsSent_
 * limits each attempt to one stored ping, and initialPlayhead_ suppresses the loop ping on the
 * first playhead after a restart.
 */
#include "processing/QvlQmoDataProcessor.h"

#include "foundation/QvlWorkerContext.h"
#include "foundation/QvlDeviceIdAccess.h"
#include "foundation/QvlLogger.h"
#include "foundation/QvlMappingDictionary.h"
#include "foundation/QvlUtil.h"
#include "platform/Text.h"

#include <cinttypes>

namespace quorvel {

namespace {

constexpr const char* kNegativeArrivalTime = "ArrivalTime cannot be negative";
constexpr const char* kOptOut = "optout";
// Playheads above one day are taken as UTC times and refused; the same value folds accepted
// positions into one day.
constexpr int64_t kSecondsPerDay = 86400;

} // namespace

std::shared_ptr<QvlQmoDataProcessor> QvlQmoDataProcessor::create(const std::shared_ptr<QvlWorkerContext>& worker,
                                                                 int64_t pid) {
    return finishCreation(std::shared_ptr<QvlQmoDataProcessor>(new QvlQmoDataProcessor()), worker, pid);
}

bool QvlQmoDataProcessor::initWithWorkerWithPid(const std::shared_ptr<QvlWorkerContext>& worker, int64_t pid) {
    if (!QvlBaseDataProcessor::initWithWorkerWithPid(worker, pid)) return false;
    // These keys are handed to the base as the metadata that must be present.
    setRequiredMetadataParams({"type", "assetid", "isfullepisode", "program", "title", "length", "airdate", "adloadtype",
                               "tvstationid", "programid"});
    // Every qmovideo ping is uploaded at once, whatever the send timer says.
    setDelayedPings(false);
    // Starting false lets the first playhead store a ping.
    pingIsSent_ = false;
    return true;
}

void QvlQmoDataProcessor::processStartWithArrivalTime(const Value& playInfo, double arrivalTime) {
    // A negative arrival time is logged at level 4 and the whole start is dropped, base start
    // included.
    if (arrivalTime < 0) {
        log(4, kNegativeArrivalTime);
        return;
    }
    // A play info that is not an object is mapped as an empty object; if no mapping dictionary can
    // be made the play info dictionary becomes empty.
    auto mapped = QvlMappingDictionary::create(errorReporter(), playInfo.is_object() ? playInfo : Value::object(),
                                               globalCmsMap());
    setPlayInfoDict(mapped ? mapped->getDictionary() : Value::object());
    // The mapped dictionary is in place before the base start runs.
    QvlBaseDataProcessor::processStartWithArrivalTime(playInfo, arrivalTime);
}

bool QvlQmoDataProcessor::validateInputMetadata(const Value& metadata, uint32_t contentType) {
    // Static pages are refused before any base rule runs, with only a debug note.
    if (contentType == kContentTypeStatic) {
        logWithPid(5, "Metadata for static page, skip it.");
        return false;
    }
    if (!QvlBaseDataProcessor::validateInputMetadata(metadata, contentType)) return false;
    const std::string length = text::scalarText(text::member(metadata, "length"));
    // A non-numeric length is only logged and the metadata is still accepted; "12a" logs, an empty
    // length passes silently.
    if (!length.empty() && !QvlUtil::isNumeric(length)) {
        log(2, "Invalid length provided in metadata. Length should be numeric value: length " + length);
    }
    return true;
}

void QvlQmoDataProcessor::restartContentCounting() {
    setCurrentPingCount(0);
    pingIsSent_ = false;
    // With initialPlayhead_ set, the next modcadence playhead sends no loop ping even at a whole
    // minute.
    initialPlayhead_ = true;
}

void QvlQmoDataProcessor::processMetadataWithKjmGuidAndArrivalTime(const Value& metadata, const std::string& kjmGuid,
                                                                   double arrivalTime) {
    // A refused call changes nothing: the base metadata step and all CMS handling are skipped.
    if (!isMetadataCallAccepted(metadata, kjmGuid, arrivalTime)) return;
    QvlBaseDataProcessor::processMetadataWithKjmGuidAndArrivalTime(metadata, kjmGuid, arrivalTime);
    auto store = QvlMappingDictionary::create(errorReporter(), metadata.is_object() ? metadata : Value::object(),
                                              globalCmsMap());
    if (!store) return;
    // This runs first because zub_ac, read next, is taken from the store after it.
    configureActiveContentAndVidType(*store);
    const std::string activeContent = text::scalarText(store->objectForKey(std::string("zub_ac")));

    // Ad content disables the processor and returns before the content tracking, so the previous
    // type and asset stay as they were.
    if (activeContent == "ad") {
        ensureCmsInfoDict();
        if (auto cms = cmsInfoDict()) cms->setObjectForKey(Value("true"), std::string("zub_disabled"));
        setDisableFlag(true);
        if (auto l = logger()) {
            l->logWithLevelFormat(5, "PID : (%i, %s, %s) Disabled on metadata detected", processorId(),
                                  cmsDescription("zub_product").c_str(), cadence().c_str());
        }
        return;
    }

    const std::string assetId = text::scalarText(store->objectForKey(std::string("zub_assetid")));
    // Either value differing restarts counting; first metadata with "content" and asset "A1"
    // against the empty initial values resets, a repeat of the same pair does not.
    if (activeContent != previousContentType_ || assetId != previousAssetId_) {
        previousContentType_ = activeContent;
        previousAssetId_ = assetId;
        restartContentCounting();
        // The reset happens before the new store is written into the CMS dictionary below.
        resetMetadataInfo();
    }
    configureCMSInfoDictionary(*store);
    applyOnMetadataDetectedFilterLogic();
    auto cms = cmsInfoDict();
    // Resumed content restarts the ping count even for the same asset, unless the filter logic
    // just disabled the processor.
    if (!disableFlag() && cms && text::boolValue(text::scalarText(cms->objectForKey(std::string("iscontentresumed"))))) {
        restartContentCounting();
    }
}

int64_t QvlQmoDataProcessor::cmsIntegerOrMinusOne(const std::string& key) const {
    auto cms = cmsInfoDict();
    const std::string value = cms ? text::scalarText(cms->objectForKey(key)) : std::string();
    // No CMS dictionary or an empty value gives -1; "120" gives 120.
    return value.empty() ? -1 : text::integerValue(value);
}

void QvlQmoDataProcessor::processPlayheadPositionWithArrivalTime(int64_t position, double arrivalTime) {
    if (arrivalTime < 0) {
        log(4, kNegativeArrivalTime);
        return;
    }
    // A disabled processor ignores playheads without logging.
    if (disableFlag()) return;
    // Exactly 86400 is still accepted and becomes position 0 below; 86401 is refused.
    if (position > kSecondsPerDay) {
        log(5, "UTC playhead positions are not supported by QMO");
        return;
    }
    if (auto l = logger()) {
        l->logWithLevelFormat(5, "Pid(%d): playhead: %" PRId64 "; arrival time: %f", processorId(), position, arrivalTime);
    }
    const int64_t currentPosition = position % kSecondsPerDay;
    ensureCmsInfoDict();
    auto cms = cmsInfoDict();
    if (!cms) return;
    // In impression sessions a jump from a position above 1 to one below 2 (say 300 to 0) counts
    // as the content starting again.
    if (inSessionType() == kSessionTypeImpression) {
        // The content started again: the ping limit counts afresh.
        const auto previous = cms->objectForKey(std::string("zub_currpos"));
        if (previous && !previous->is_null() && text::integerValue(text::scalarText(*previous)) > 1 && currentPosition < 2) {
            setCurrentPingCount(0);
        }
    }
    // The position is stored before the ping limit check, so zub_currpos follows the playhead even
    // after the limit is reached.
    cms->setObjectForKey(Value(text::format("%" PRId64, currentPosition)), std::string("zub_currpos"));

    if (currentPingCount() == maxPingCount()) return;
    const int64_t length = cmsIntegerOrMinusOne("zub_length");
    // Clearing the flag lets each playhead store at most one ping of its own.
    pingIsSent_ = false;
    if (inSessionType() == kSessionTypeImpression) {
        storePingToSendWithArrivalTime(arrivalTime);
    } else if (inSessionType() == kSessionTypeModCadence) {
        // Loop pings at 60, 120, 180…; never at 0, never at the content length (that one is left
        // for the ended ping) and never on the first playhead after a restart.
        if (currentPosition != length && currentPosition % 60 == 0 && currentPosition >= 1 && !initialPlayhead_) {
            cms->setObjectForKey(Value("loop"), std::string("zub_qmoevent"));
            storePingToSendWithArrivalTime(arrivalTime);
        }
    }
    // Only a playhead that reaches here clears the flag; early returns above leave it set.
    initialPlayhead_ = false;
}

void QvlQmoDataProcessor::processEndWithArrivalTimeInternalCall(double arrivalTime, bool internalCall) {
    // Only a host end (not an internal one) in a modcadence session can send the ended ping.
    if (arrivalTime < 0 || internalCall || inSessionType() != kSessionTypeModCadence) return;
    const int64_t length = cmsIntegerOrMinusOne("zub_length");
    const int64_t position = cmsIntegerOrMinusOne("zub_currpos");
    // With length 600 a stored position of 600 sends "ended", 590 does not; a missing length or
    // position reads as -1 and sends nothing.
    if (position < length || length < 1 || position < 1) return;
    if (auto cms = cmsInfoDict()) cms->setObjectForKey(Value("ended"), std::string("zub_qmoevent"));
    // If a ping was already stored since the last playhead, pingIsSent_ makes this call store
    // nothing.
    storePingToSendWithArrivalTime(arrivalTime);
}

void QvlQmoDataProcessor::storePingToSendWithArrivalTime(double arrivalTime) {
    if (pingIsSent_) return;
    // The count rises even when creating the ping fails.
    setCurrentPingCount(currentPingCount() + 1);
    auto cms = cmsInfoDict();
    pingIsSent_ = createPingForDictionary(cms ? cms->getDictionary() : Value::object(), arrivalTime);
    // Upload is requested only for a ping that was stored and only while delayed pings are off, as
    // init sets them.
    if (pingIsSent_ && !delayedPings()) requestUpload();
}

bool QvlQmoDataProcessor::createPingForDictionary(const Value& dictionary, double arrivalTime) {
    // The ping is a copy, so the values added below never enter the CMS dictionary.
    Value ping = dictionary.is_object() ? dictionary : Value::object();
    ping["zub_random"] = QvlUtil::randomDigitStringWithLength(9);
    // An impression ping at position 1 reports position 0.
    if (inSessionType() == kSessionTypeImpression && ping.contains("zub_currpos") &&
        text::integerValue(text::scalarText(ping["zub_currpos"])) == 1) {
        ping["zub_currpos"] = "0";
    }
    // The identifiers travel only while the user allows ad tracking and has not opted out
    // (the stored flag included, which is set before the variable follows).
    auto engine = worker();
    if (engine && QvlDeviceIdAccess::deviceIdAllowed(*engine)) {
        const std::string encryptSetting = text::scalarText(globalValue("zub_encryptdevid"));
        // An empty setting means encrypt; otherwise its boolean value decides.
        const bool encrypt = encryptSetting.empty() || text::boolValue(encryptSetting);
        auto source = engine->deviceIdAccess();
        // No identifier source, or no identifier from it, gives an empty uid.
        ping["zub_uid"] = source ? source->deviceIdWithEncryption(encrypt).value_or(std::string()) : std::string();
        ping["zub_qmoidfa"] = QvlDeviceIdAccess::idfa();
    } else {
        ping["zub_uid"] = kOptOut;
        ping["zub_qmoidfa"] = kOptOut;
    }
    ping["zub_qmodevicetypeid"] = "0002";
    return QvlBaseDataProcessor::createPingForDictionary(ping, arrivalTime);
}

} // namespace quorvel
