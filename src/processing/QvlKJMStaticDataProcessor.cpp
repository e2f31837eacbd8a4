/*
 * Keeps one ping per distinct static page. Each metadata call is validated and mapped into a fresh
 * CMS dictionary built from the tag defaults, and the filter logic runs on it. The raw metadata is
 * then compared with the copy kept in the worker's storage under a per-processor key. A page that
 * differs is stored and, for the impression session type, stored as a ping with an upload request.
 * If that ping is not written, the earlier copy is put back. A launch-session notification,
 * observed from init on, deletes the stored copy so the next page counts again.
 */
#include "processing/QvlKJMStaticDataProcessor.h"

#include "foundation/QvlWorkerContext.h"
#include "foundation/QvlLogger.h"
#include "foundation/QvlMappingDictionary.h"
#include "foundation/QvlStorage.h"
#include "platform/Text.h"
#include "processing/QvlAppLaunchNotifications.h"

namespace quorvel {

std::shared_ptr<QvlKJMStaticDataProcessor> QvlKJMStaticDataProcessor::create(const std::shared_ptr<QvlWorkerContext>& worker,
                                                                             int64_t pid) {
    return finishCreation(std::shared_ptr<QvlKJMStaticDataProcessor>(new QvlKJMStaticDataProcessor()), worker, pid);
}

bool QvlKJMStaticDataProcessor::initWithWorkerWithPid(const std::shared_ptr<QvlWorkerContext>& worker, int64_t pid) {
    // When base initialisation fails, no observer is registered and no required parameters are
    // set.
    if (!QvlBaseDataProcessor::initWithWorkerWithPid(worker, pid)) return false;
    // The handler holds the processor weakly: the token (released with the processor) ends it.
    std::weak_ptr<QvlBaseDataProcessor> weakSelf = weak_from_this();
    // The token lives in the processor's field, so the handler only runs while the processor
    // exists.
    launchSessionObserver_ = NotificationCenter::shared().addObserver(
        kNewLaunchSessionStartedNotification, nullptr, [weakSelf](const Notification&) {
            // The cast is valid because weakSelf was taken from this very object.
            if (auto self = std::static_pointer_cast<QvlKJMStaticDataProcessor>(weakSelf.lock())) self->removeStoredMetadata();
        });
    setRequiredMetadataParams({"type", "section"});
    return true;
}

// For example, processorId 7 gives "KJM_METADATA7", so each processor remembers its own page.
std::string QvlKJMStaticDataProcessor::staticMetadataKey() const { return "KJM_METADATA" + std::to_string(processorId()); }

bool QvlKJMStaticDataProcessor::validateInputMetadata(const Value& metadata, uint32_t contentType) {
    if (!metadata.is_object() || metadata.empty()) {
        log(2, "Metadata is empty, but mandatory parameters exist. Metadata call is ignored");
        return false;
    }
    // A missing or null type yields empty text and is refused like an empty one.
    if (text::scalarText(text::member(metadata, "type")).empty()) {
        log(2, "Parameter type should not be empty or null");
        return false;
    }
    // The type check runs first, so a typeless non-static call is logged; a typed non-static one
    // is refused silently.
    if (contentType != kContentTypeStatic) return false;
    // Missing required keys are only logged; the call is still accepted.
    logMissedRequiredParams(requiredMetadataParams(), metadata);
    return true;
}

void QvlKJMStaticDataProcessor::processMetadataWithKjmGuidAndArrivalTime(const Value& metadata, const std::string& kjmGuid,
                                                                         double arrivalTime) {
    if (!isMetadataCallAccepted(metadata, kjmGuid, arrivalTime)) return;
    QvlBaseDataProcessor::processMetadataWithKjmGuidAndArrivalTime(metadata, kjmGuid, arrivalTime);
    // The CMS dictionary restarts from the tag defaults on every call, so no value of an earlier
    // page is carried over.
    auto fresh = QvlMappingDictionary::create(errorReporter(), tagConfigDefaultDict(), globalCmsMap());
    if (!fresh) return;
    setCmsInfoDict(fresh);
    auto store = QvlMappingDictionary::create(errorReporter(), metadata, globalCmsMap());
    if (!store) return;
    configureCMSInfoDictionary(*store);
    applyOnMetadataDetectedFilterLogic();
    // When the filter logic leaves the disable flag set, the page is neither remembered nor
    // pinged.
    if (disableFlag()) return;

    auto engine = worker();
    auto storage = engine ? engine->storage() : nullptr;
    if (!storage) return;
    const std::string key = staticMetadataKey();
    // The page as the host gave it, before mapping, is what "the same page" means.
    const Value previous = storage->valueFromStorageForKey(key);
    // A page sent twice unchanged logs once and creates no second ping.
    if (previous == metadata) {
        log(5, "Static ping should not be generated");
        return;
    }
    // The new page is stored before the ping attempt, so a non-impression session type still
    // remembers it.
    storage->setValueToStorageForKey(metadata, key);
    if (inSessionType() == kSessionTypeImpression &&
        storePingsToSendWithArrivalTime(arrivalTime) == QvlPingStoreResult::NotWritten) {
        // The page's ping was lost on the way to the store: the page counts again when shown again.
        storage->setValueToStorageForKey(previous, key);
    }
}

QvlPingStoreResult QvlKJMStaticDataProcessor::storePingsToSendWithArrivalTime(double arrivalTime) {
    auto cms = cmsInfoDict();
    const QvlPingStoreResult result =
        createPingForDictionaryWithResult(withoutNestedValues(cms ? cms->getDictionary() : Value::object(), false), arrivalTime);
    // The upload is requested whatever the store result was.
    requestUpload();
    return result;
}

void QvlKJMStaticDataProcessor::removeStoredMetadata() {
    log(5, "New launch session is started");
    auto engine = worker();
    // Without a worker or storage there is nothing to forget.
    if (auto storage = engine ? engine->storage() : nullptr) storage->removeValueFromStorageForKey(staticMetadataKey());
}

} // namespace quorvel
