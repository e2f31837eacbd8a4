/*
 * Adds to the default processor the hbq rules that force a last ping out when content changes or
 * ends. At metadata, the new active content and asset id are mapped and compared with the last
 * non-ad pair before the default handling runs. On a change, the previous content's pending ping
 * is flushed in force mode with its own variables. At end, force mode is set for the default end
 * only in interval sessions, and a duration ping made in force mode switches force mode off.
 */
#include "processing/QvlHbqDataProcessor.h"

#include "foundation/QvlMappingDictionary.h"
#include "platform/Text.h"

namespace quorvel {

std::shared_ptr<QvlHbqDataProcessor> QvlHbqDataProcessor::create(const std::shared_ptr<QvlWorkerContext>& worker,
                                                                 int64_t pid) {
    return finishCreation(std::shared_ptr<QvlHbqDataProcessor>(new QvlHbqDataProcessor()), worker, pid);
}

bool QvlHbqDataProcessor::initWithWorkerWithPid(const std::shared_ptr<QvlWorkerContext>& worker, int64_t pid) {
    if (!QvlDataProcess::initWithWorkerWithPid(worker, pid)) return false;
    setRequiredMetadataParams({"type", "assetid", "stationtype", "provider"});
    return true;
}

bool QvlHbqDataProcessor::validateInputMetadata(const Value& metadata, uint32_t contentType) {
    // Ad metadata is accepted without the default processor's checks.
    if (contentType == kContentTypeAd) {
        logWithPid(5, "Metadata for ad, passing.");
        return true;
    }
    return QvlDataProcess::validateInputMetadata(metadata, contentType);
}

bool QvlHbqDataProcessor::wasPreviousContentSeen() const {
    const auto& tag = pId3Tag();
    // Seen means at least one viewed second in the tag state, or any content playhead. The field
    // holds the negative kNoContentPlayhead until a playhead arrives, so e.g. 0 s viewed with
    // playhead 0 still counts as seen.
    return (tag && tag->sessionTotalViewedSeconds() >= 1) || lastContentPlayhead() >= 0;
}

void QvlHbqDataProcessor::setForcePingMode(bool enabled) {
    if (const auto& tag = pId3Tag()) tag->setEnableForcePingMode(enabled);
}

void QvlHbqDataProcessor::processMetadataWithKjmGuidAndArrivalTime(const Value& metadata, const std::string& kjmGuid,
                                                                   double arrivalTime) {
    // Refused metadata returns before anything else, including the default handling. The mapping
    // below only reads the new active content and asset id; the raw metadata still goes to the
    // default handling at the end.
    if (!validateInputMetadata(metadata, defineContentTypeFromMetadata(metadata))) return;
    auto mapped = QvlMappingDictionary::create(errorReporter(), metadata.is_object() ? metadata : Value::object(),
                                               globalCmsMap());
    if (mapped) {
        configureActiveContentAndVidType(*mapped);
        const std::string activeContent = text::scalarText(mapped->objectForKey(std::string("zub_ac")));
        const std::string assetId = text::scalarText(mapped->objectForKey(std::string("zub_assetid")));
        const bool changed = activeContent != previousNonAdActiveContent() || assetId != previousNonAdAssetId();
        // A previous content exists once non-ad metadata was taken (its active content is set then).
        const bool previousExists = !previousNonAdActiveContent().empty();
        // Example: the previous non-ad pair ("content", "A") and a new pair ("content", "B") with
        // 5 s viewed force out A's ping. An "ad" pair, an ended content or nothing seen yet skips
        // the flush.
        if (activeContent != "ad" && changed && previousExists && !contentPlaybackEnded() && wasPreviousContentSeen()) {
            // The previous content's last ping leaves with its own variables, before they change.
            setForcePingMode(true);
            applyOnEndDetectedFilterLogic();
            flushPendingWithArrivalTime(arrivalTime, true);
            // Force mode is cleared here even when no duration ping switched it off.
            setForcePingMode(false);
        }
    }
    QvlDataProcess::processMetadataWithKjmGuidAndArrivalTime(metadata, kjmGuid, arrivalTime);
}

void QvlHbqDataProcessor::processEndWithArrivalTimeInternalCall(double arrivalTime, bool internalCall) {
    // Force is set only when the content has not ended, the session is interval and something was
    // seen. Otherwise force mode is explicitly cleared before the default end runs.
    const bool force = !contentPlaybackEnded() && inSessionType() == kSessionTypeInterval && wasPreviousContentSeen();
    setForcePingMode(force);
    QvlDataProcess::processEndWithArrivalTimeInternalCall(arrivalTime, internalCall);
    setForcePingMode(false);
}

bool QvlHbqDataProcessor::createPingForDictionary(const Value& dictionary, double arrivalTime) {
    const bool created = QvlDataProcess::createPingForDictionary(dictionary, arrivalTime);
    const auto& tag = pId3Tag();
    // Clearing force mode after the first duration ping stops it from forcing the pings that
    // follow.
    if (isDurationPingFromDictionary(dictionary) && tag && tag->enableForcePingMode()) tag->setEnableForcePingMode(false);
    return created;
}

} // namespace quorvel
