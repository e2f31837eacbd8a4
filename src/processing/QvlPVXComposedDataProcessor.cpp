/*
 * Presents a set of member processors to the engine as one processor. Every process call on the
 * composition goes to its QvlMethodsForwarder. The forwarder copies the content and ad lists under
 * its mutex, then makes the same call on each content member and then on each ad member, outside
 * the lock, catching and reporting any member's exception. Members join through addDataProcessor,
 * which sorts them by composedMemberKind and gives them the composition's data process queue.
 * Until initWithWorkerWithPid has built the forwarder, every call on the composition does nothing,
 * addDataProcessor ignores its argument and contentDataProcessForAdDataProcess returns null.
 */
#include "processing/QvlPVXComposedDataProcessor.h"

#include "foundation/QvlWorkerContext.h"
#include "foundation/QvlDispatchSafe.h"
#include "foundation/QvlErrorReporter.h"

#include <utility>

namespace quorvel {

// --- forwarder ----------------------------------------------------------------------------------

QvlMethodsForwarder::QvlMethodsForwarder(std::weak_ptr<QvlErrorReporter> errorReporter)
    : errorReporter_(std::move(errorReporter)) {}

// Returns a copy taken under the lock, so a caller can walk the list while another thread appends.
std::vector<std::shared_ptr<QvlBaseDataProcessor>> QvlMethodsForwarder::videoContentDataProcessors() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return videoContentDataProcessors_;
}

// Same snapshot rule as the content list; contentDataProcessForAdDataProcess relies on it to
// search without holding the mutex.
std::vector<std::shared_ptr<QvlBaseDataProcessor>> QvlMethodsForwarder::adDataProcessors() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return adDataProcessors_;
}

// Null is dropped before locking, so the lists never hold null; forward dereferences every member
// without a check. Appending the same processor twice gives it each call twice.
void QvlMethodsForwarder::appendVideoContentDataProcessor(std::shared_ptr<QvlBaseDataProcessor> processor) {
    if (!processor) return;
    std::lock_guard<std::mutex> lock(mutex_);
    videoContentDataProcessors_.push_back(std::move(processor));
}

// Same null rule as the content list; order of appending is the order in which ad members receive
// calls.
void QvlMethodsForwarder::appendAdDataProcessor(std::shared_ptr<QvlBaseDataProcessor> processor) {
    if (!processor) return;
    std::lock_guard<std::mutex> lock(mutex_);
    adDataProcessors_.push_back(std::move(processor));
}

// `method` is only the name reported when a member throws; `call` receives each member by
// reference and runs synchronously, so the reference captures in the callers stay valid for the
// whole pass.
template <class Call>
void QvlMethodsForwarder::forward(const char* method, const Call& call) {
    // Content first, then ads; the lists are copied so no lock is held while members run.
    std::vector<std::shared_ptr<QvlBaseDataProcessor>> members;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Building one combined snapshot fixes the order for the whole pass: a member appended by
        // another thread during the loop receives only later calls.
        members = videoContentDataProcessors_;
        members.insert(members.end(), adDataProcessors_.begin(), adDataProcessors_.end());
    }
    // The reporter is locked once per forwarded call rather than once per member.
    const auto reporter = errorReporter_.lock();
    for (const auto& member : members) {
        // Each member is isolated as the engine isolates processors: one that throws does
        // not keep the call from the members after it.
        qvl_run_catching(reporter, method, [&] { call(*member); });
    }
}

// Each of these wrappers only packs its arguments into a lambda; adding a processor call means
// adding a wrapper here and an override on the composition that forwards to it.
void QvlMethodsForwarder::processStartWithArrivalTime(const Value& playInfo, double arrivalTime) {
    forward("processStart:withArrivalTime:",
            [&](QvlBaseDataProcessor& p) { p.processStartWithArrivalTime(playInfo, arrivalTime); });
}

void QvlMethodsForwarder::processMetadataWithKjmGuidAndArrivalTime(const Value& metadata, const std::string& kjmGuid,
                                                                   double arrivalTime) {
    forward("processMetadata:withKjmGuid:andArrivalTime:",
            [&](QvlBaseDataProcessor& p) { p.processMetadataWithKjmGuidAndArrivalTime(metadata, kjmGuid, arrivalTime); });
}

void QvlMethodsForwarder::processPlayheadPositionWithArrivalTime(int64_t position, double arrivalTime) {
    forward("processPlayheadPosition:withArrivalTime:",
            [&](QvlBaseDataProcessor& p) { p.processPlayheadPositionWithArrivalTime(position, arrivalTime); });
}

void QvlMethodsForwarder::processID3WithKxbmGuidAndArrivalTime(const std::string& id3, const std::string& kxbmGuid,
                                                               double arrivalTime) {
    forward("processID3:withKxbmGuid:andArrivalTime:",
            [&](QvlBaseDataProcessor& p) { p.processID3WithKxbmGuidAndArrivalTime(id3, kxbmGuid, arrivalTime); });
}

void QvlMethodsForwarder::processStopForTypeWithArrivalTime(uint32_t stopType, double arrivalTime) {
    forward("processStopForType:withArrivalTime:",
            [&](QvlBaseDataProcessor& p) { p.processStopForTypeWithArrivalTime(stopType, arrivalTime); });
}

void QvlMethodsForwarder::processEndWithArrivalTimeInternalCall(double arrivalTime, bool internalCall) {
    forward("processEndWithArrivalTime:internalCall:",
            [&](QvlBaseDataProcessor& p) { p.processEndWithArrivalTimeInternalCall(arrivalTime, internalCall); });
}

void QvlMethodsForwarder::processShutdownWithArrivalTimeForceUpload(double arrivalTime, bool forceUpload) {
    forward("processShutdownWithArrivalTime:forceUpload:",
            [&](QvlBaseDataProcessor& p) { p.processShutdownWithArrivalTimeForceUpload(arrivalTime, forceUpload); });
}

void QvlMethodsForwarder::processOTTWithArrivalTime(const Value& ottInfo, double arrivalTime) {
    forward("processOTT:withArrivalTime:",
            [&](QvlBaseDataProcessor& p) { p.processOTTWithArrivalTime(ottInfo, arrivalTime); });
}

void QvlMethodsForwarder::processMuteChangedWithArrivalTime(bool muted, double arrivalTime) {
    forward("processMuteChanged:withArrivalTime:",
            [&](QvlBaseDataProcessor& p) { p.processMuteChangedWithArrivalTime(muted, arrivalTime); });
}

// --- composition --------------------------------------------------------------------------------

std::shared_ptr<QvlPVXComposedDataProcessor> QvlPVXComposedDataProcessor::create(
    const std::shared_ptr<QvlWorkerContext>& worker, int64_t pid) {
    // The constructor is protected, so this is the way to get a composition; finishCreation
    // receives the worker and pid for initialisation.
    return finishCreation(std::shared_ptr<QvlPVXComposedDataProcessor>(new QvlPVXComposedDataProcessor()), worker, pid);
}

bool QvlPVXComposedDataProcessor::initWithWorkerWithPid(const std::shared_ptr<QvlWorkerContext>& worker, int64_t pid) {
    // When the base setup fails no forwarder is made, which leaves the composition inert as
    // described above.
    if (!QvlBaseDataProcessor::initWithWorkerWithPid(worker, pid)) return false;
    // The forwarder holds the worker's error reporter weakly, so it does not keep the reporter
    // alive.
    methodsForwarder_ = std::make_shared<QvlMethodsForwarder>(worker->errorReporter());
    return true;
}

void QvlPVXComposedDataProcessor::addDataProcessor(const std::shared_ptr<QvlBaseDataProcessor>& processor) {
    // Null, an uninitialised composition and the composition itself are refused; adding itself
    // would make each forwarded call re-enter the composition and recurse without end.
    if (!processor || !methodsForwarder_ || processor.get() == this) return;
    // The member's kind alone picks its list; a None member is neither given the queue nor kept.
    switch (processor->composedMemberKind()) {
    case QvlComposedMemberKind::Ad:
        // The queue is set before the member becomes visible in a list, so it already has the
        // composition's queue when it receives its first forwarded call.
        processor->setDataProcessQueue(dataProcessQueue());
        methodsForwarder_->appendAdDataProcessor(processor);
        break;
    case QvlComposedMemberKind::Content:
        processor->setDataProcessQueue(dataProcessQueue());
        methodsForwarder_->appendVideoContentDataProcessor(processor);
        break;
    case QvlComposedMemberKind::None:
        break;
    }
}

std::shared_ptr<QvlBaseDataProcessor> QvlPVXComposedDataProcessor::contentDataProcessForAdDataProcess(
    const QvlBaseDataProcessor* adProcessor) {
    // Null, or no forwarder yet, gives null without searching.
    if (!adProcessor || !methodsForwarder_) return nullptr;
    bool member = false;
    // Membership is by object identity: only the exact ad object held in the ad list counts, not
    // an equal one.
    for (const auto& ad : methodsForwarder_->adDataProcessors()) {
        if (ad.get() == adProcessor) {
            member = true;
            break;
        }
    }
    // An ad processor that belongs to another composition (or none) gets null, even when a
    // suitable content member exists.
    if (!member) return nullptr;
    for (const auto& content : methodsForwarder_->videoContentDataProcessors()) {
        // The first content member in list order with an interval session wins; for contents [A
        // impression, B interval, C interval] the answer is B.
        if (content->inSessionType() == kSessionTypeInterval) return content;
    }
    return nullptr;
}

void QvlPVXComposedDataProcessor::processStartWithArrivalTime(const Value& playInfo, double arrivalTime) {
    // The base implementation is not called, so the composition's own base state is left untouched
    // by every process call.
    if (methodsForwarder_) methodsForwarder_->processStartWithArrivalTime(playInfo, arrivalTime);
}

void QvlPVXComposedDataProcessor::processMetadataWithKjmGuidAndArrivalTime(const Value& metadata,
                                                                           const std::string& kjmGuid,
                                                                           double arrivalTime) {
    if (methodsForwarder_) methodsForwarder_->processMetadataWithKjmGuidAndArrivalTime(metadata, kjmGuid, arrivalTime);
}

void QvlPVXComposedDataProcessor::processPlayheadPositionWithArrivalTime(int64_t position, double arrivalTime) {
    if (methodsForwarder_) methodsForwarder_->processPlayheadPositionWithArrivalTime(position, arrivalTime);
}

void QvlPVXComposedDataProcessor::processID3WithKxbmGuidAndArrivalTime(const std::string& id3,
                                                                       const std::string& kxbmGuid,
                                                                       double arrivalTime) {
    if (methodsForwarder_) methodsForwarder_->processID3WithKxbmGuidAndArrivalTime(id3, kxbmGuid, arrivalTime);
}

void QvlPVXComposedDataProcessor::processStopForTypeWithArrivalTime(uint32_t stopType, double arrivalTime) {
    if (methodsForwarder_) methodsForwarder_->processStopForTypeWithArrivalTime(stopType, arrivalTime);
}

void QvlPVXComposedDataProcessor::processEndWithArrivalTimeInternalCall(double arrivalTime, bool internalCall) {
    if (methodsForwarder_) methodsForwarder_->processEndWithArrivalTimeInternalCall(arrivalTime, internalCall);
}

void QvlPVXComposedDataProcessor::processShutdownWithArrivalTimeForceUpload(double arrivalTime, bool forceUpload) {
    if (methodsForwarder_) methodsForwarder_->processShutdownWithArrivalTimeForceUpload(arrivalTime, forceUpload);
}

void QvlPVXComposedDataProcessor::processOTTWithArrivalTime(const Value& ottInfo, double arrivalTime) {
    if (methodsForwarder_) methodsForwarder_->processOTTWithArrivalTime(ottInfo, arrivalTime);
}

void QvlPVXComposedDataProcessor::processMuteChangedWithArrivalTime(bool muted, double arrivalTime) {
    if (methodsForwarder_) methodsForwarder_->processMuteChangedWithArrivalTime(muted, arrivalTime);
}

} // namespace quorvel
