/*
 * Keeps the process-wide registry: entries in instance-creation order, each with a weak instance,
 * a slot kind and a weak processor. Every change of a slot, and every processor's end, chooses the
 * master again: the first deciding entry gives the candidate, and its app id is written to the
 * keychain when none is stored or the candidate asks to replace it. sharedMasterProcess reads the
 * stored id back and finds the live processor carrying it. Entries are copied under the mutex and
 * walked outside it, and the keychain is written with the lock released.
 */
#include "processing/QvlAppLaunchDataProcessManager.h"

#include "foundation/QvlKeychainStorage.h"
#include "foundation/QvlLogger.h"
#include "processing/QvlAppLaunchDataProcess.h"
#include "processing/QvlAppLaunchNotifications.h"

#include <algorithm>

namespace quorvel {

namespace {

constexpr const char* kNoMasterProcessor = "Master instance does not have KJM static processor enable";

// Both owner_before checks false means one control block: any shared_ptr that shares the
// instance's ownership matches, and an expired weak_ptr still compares by the block it had.
bool sameOwner(const std::weak_ptr<const void>& a, const std::shared_ptr<const void>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

} // namespace

std::shared_ptr<QvlAppLaunchDataProcessManager> QvlAppLaunchDataProcessManager::sharedInstance() {
    // Made once and never destroyed: engines may reach it while static destructors run.
    static auto* shared = new std::shared_ptr<QvlAppLaunchDataProcessManager>(create());
    return *shared;
}

std::shared_ptr<QvlAppLaunchDataProcessManager> QvlAppLaunchDataProcessManager::create() {
    auto manager = std::shared_ptr<QvlAppLaunchDataProcessManager>(new QvlAppLaunchDataProcessManager());
    // Started only after the shared_ptr owns the manager, since start needs weak_from_this.
    manager->start();
    return manager;
}

void QvlAppLaunchDataProcessManager::start() {
    keychainStorage_ = QvlKeychainStorage::create();
    std::weak_ptr<QvlAppLaunchDataProcessManager> weakSelf = weak_from_this();
    // The observer captures the manager weakly, so it does not keep the manager alive and does
    // nothing once the manager is gone.
    resetObserver_ = NotificationCenter::shared().addObserver(kResetMasterIdNotification, nullptr, [weakSelf](const Notification&) {
        if (auto self = weakSelf.lock()) self->resetMasterId();
    });
}

QvlAppLaunchDataProcessManager::~QvlAppLaunchDataProcessManager() = default;

void QvlAppLaunchDataProcessManager::resetMasterId() {
    // An empty id means no master; one is stored again at the next choice, which this call does
    // not trigger.
    if (keychainStorage_) keychainStorage_->setLaunchProcessorMasterAppId(std::string());
}

// --- the two lists ------------------------------------------------------------------------------

void QvlAppLaunchDataProcessManager::addSdkInstance(const std::shared_ptr<const void>& instance) {
    if (!instance) return;
    std::lock_guard<std::mutex> lock(mutex_);
    compactLocked();
    // There is no duplicate check: a second call for the same instance adds another entry, and
    // lookups find the first. A new undecided entry holds back only the processors of later
    // instances.
    entries_.push_back(Entry{instance, SlotKind::Undecided, {}});
}

void QvlAppLaunchDataProcessManager::addLProcess(const std::shared_ptr<QvlAppLaunchDataProcess>& processor) {
    if (!processor) return;
    // If the processor's instance has already ended its identity locks to null, no entry is found,
    // and the miss is logged.
    setLProcessObjectForInstance(SlotKind::Processor, processor, processor->sdkInstance());
}

void QvlAppLaunchDataProcessManager::removeLProcessForInstance(const std::shared_ptr<const void>& instance) {
    setLProcessObjectForInstance(SlotKind::None, nullptr, instance);
}

void QvlAppLaunchDataProcessManager::undefineLProcessForInstance(const std::shared_ptr<const void>& instance) {
    setLProcessObjectForInstance(SlotKind::Undecided, nullptr, instance);
}

void QvlAppLaunchDataProcessManager::removeLProcess(const QvlAppLaunchDataProcess*) {
    // The slot holds the processor weakly: it is empty once the processor ends.
    {
        std::lock_guard<std::mutex> lock(mutex_);
        compactLocked();
    }
    resolveMasterAppId();
}

void QvlAppLaunchDataProcessManager::setLProcessObjectForInstance(SlotKind kind,
                                                                  const std::shared_ptr<QvlAppLaunchDataProcess>& processor,
                                                                  const std::shared_ptr<const void>& instance) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A miss is logged and returns before the master is chosen again.
        const auto index = indexLocked(instance);
        if (!index) {
            QvlLogger::postLogLevelMessage(3, "setLProcessObject: object not found");
            return;
        }
        entries_[*index].kind = kind;
        entries_[*index].processor = processor;
    }
    // Chosen outside the lock: resolveMasterAppId takes the lock itself through snapshot and then
    // writes the keychain.
    resolveMasterAppId();
}

std::optional<size_t> QvlAppLaunchDataProcessManager::getIdxForInstance(const std::shared_ptr<const void>& instance) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return indexLocked(instance);
}

std::optional<size_t> QvlAppLaunchDataProcessManager::indexLocked(const std::shared_ptr<const void>& instance) const {
    if (!instance) return std::nullopt;
    // A linear scan in creation order; the first entry with the same owner wins.
    for (size_t i = 0; i < entries_.size(); ++i) {
        if (sameOwner(entries_[i].instance, instance)) return i;
    }
    return std::nullopt;
}

size_t QvlAppLaunchDataProcessManager::entryCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

void QvlAppLaunchDataProcessManager::compactLocked() {
    // An entry whose instance ended and whose slot holds no live processor can never be
    // named again nor give a candidate: it behaves as an empty slot, which the walk skips.
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [](const Entry& entry) {
                                      // An entry stays while its instance lives or while its slot
                                      // holds a live processor; compaction shifts the positions of
                                      // later entries.
                                      return entry.instance.expired() &&
                                             (entry.kind != SlotKind::Processor || entry.processor.expired());
                                  }),
                   entries_.end());
}

// --- the master ---------------------------------------------------------------------------------

std::vector<QvlAppLaunchDataProcessManager::Entry> QvlAppLaunchDataProcessManager::snapshot() const {
    // Only weak references leave the lock: a processor released by a caller ends (and comes
    // back to the registry) outside it.
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
}

// Example: [None, Undecided with a live instance, Processor] gives none; once that undecided
// instance ends, the third entry's processor is returned.
std::shared_ptr<QvlAppLaunchDataProcess> QvlAppLaunchDataProcessManager::firstCandidate(const std::vector<Entry>& entries) {
    for (const auto& entry : entries) {
        switch (entry.kind) {
        case SlotKind::Processor:
            if (auto processor = entry.processor.lock()) return processor;
            break;   // the processor ended: an empty slot
        case SlotKind::Undecided:
            if (!entry.instance.expired()) return nullptr;   // an earlier instance still decides
            break;
        case SlotKind::None:
            break;
        }
    }
    return nullptr;
}

std::shared_ptr<QvlAppLaunchDataProcess> QvlAppLaunchDataProcessManager::getFirstKJMStaticEnabled() const {
    return firstCandidate(snapshot());
}

void QvlAppLaunchDataProcessManager::resolveMasterAppId() {
    if (!keychainStorage_) return;
    std::shared_ptr<QvlAppLaunchDataProcess> candidate = getFirstKJMStaticEnabled();
    if (!candidate) return;
    const std::string master = keychainStorage_->launchProcessorMasterAppId();
    const std::string& appId = candidate->appId();
    // Example: stored "A" and a candidate "B" with its replace flag set stores "B"; without the
    // flag "A" stays; a candidate "A" writes nothing.
    const bool replace = master.empty() || (master != appId && candidate->isInvalidateMasterAppId());
    // Written outside the registry's lock: the change is announced to every keychain storage.
    if (replace) keychainStorage_->setLaunchProcessorMasterAppId(appId);
}

std::shared_ptr<QvlAppLaunchDataProcess> QvlAppLaunchDataProcessManager::sharedMasterProcess() {
    const std::string master = keychainStorage_ ? keychainStorage_->launchProcessorMasterAppId() : std::string();
    if (master.empty()) return nullptr;
    const std::vector<Entry> entries = snapshot();
    // A master is returned only while a candidate exists; then any live processor with the stored
    // app id qualifies, not only the candidate.
    if (firstCandidate(entries)) {
        for (const auto& entry : entries) {
            if (entry.kind != SlotKind::Processor) continue;
            auto processor = entry.processor.lock();
            if (processor && processor->appId() == master) return processor;
        }
    }
    // Reached with no candidate or no live processor for the stored app id.
    QvlLogger::postLogLevelMessage(3, kNoMasterProcessor);
    return nullptr;
}

} // namespace quorvel
