/*
 * Measures application launches. Static handlers, registered once when the library loads, turn the
 * application's life-cycle notifications into session changes on one process-wide launch record
 * held behind a mutex. Starting a new session makes a delayed ping and asks the master processor
 * to store the pings that wait. Each processor reads its app id and replace flag from the engine
 * at initialisation and registers with the registry. The master processor, on its own queue, takes
 * all delayed pings, keeps the newest within the keychain limit and age, writes each as a ping
 * row, returns failed ones to the record and requests an upload.
 */
#include "processing/QvlAppLaunchDataProcess.h"

#include "configuration/QvlConfigManager.h"
#include "foundation/QvlWorkerContext.h"
#include "foundation/QvlDispatchSafe.h"
#include "foundation/QvlKeychainStorage.h"
#include "foundation/QvlLogger.h"
#include "foundation/QvlMappingDictionary.h"
#include "foundation/QvlUtil.h"
#include "platform/Application.h"
#include "platform/NotificationCenter.h"
#include "platform/SerialQueue.h"
#include "platform/Text.h"
#include "processing/QvlAppLaunchDataProcessManager.h"
#include "processing/QvlAppLaunchNotifications.h"

#include <algorithm>
#include <cinttypes>
#include <exception>

namespace quorvel {

namespace {

void broadcast(unsigned level, const std::string& message) { QvlLogger::postLogLevelMessage(level, message); }

// The process-wide launch state. Never destroyed: notifications may arrive while static
// destructors run.
struct LaunchState {
    // Guards only `record`; `continued` is atomic and is read and written without it.
    std::mutex mutex;
    std::shared_ptr<QvlAppLaunch> record;
    // Set by startSessionIfNeeded to whether it continued the previous session, and cleared at
    // every launch; isNewLaunchSession reports its negation.
    std::atomic<bool> continued{false};
};
LaunchState& launchState() {
    static auto* state = new LaunchState();
    return *state;
}

/// Runs one life-cycle handler; a failure is written as the handler's line, never thrown to the poster.
template <typename Handler>
void guarded(const char* name, Handler handler) {
    try {
        handler();
    } catch (...) {
        broadcast(3, std::string("catching Exception in ") + name);
    }
}

// Null when there is no registry, no stored master app id, or no live processor for it; callers
// then skip their master step.
std::shared_ptr<QvlAppLaunchDataProcess> masterProcess() {
    auto manager = QvlAppLaunchDataProcessManager::sharedInstance();
    return manager ? manager->sharedMasterProcess() : nullptr;
}

// The launch logic observes the application from the moment the library is loaded.
[[maybe_unused]] const bool kObservingApplication = (QvlAppLaunchDataProcess::registerForApplicationEvents(), true);

} // namespace

// --- the processor --------------------------------------------------------------------------------

std::shared_ptr<QvlAppLaunchDataProcess> QvlAppLaunchDataProcess::create(const std::shared_ptr<QvlWorkerContext>& worker,
                                                                         int64_t pid) {
    auto processor = finishCreation(std::shared_ptr<QvlAppLaunchDataProcess>(new QvlAppLaunchDataProcess()), worker, pid);
    if (!processor) return nullptr;
    // Registered once it is whole; the master (possibly this one) then sends what waits.
    if (auto manager = QvlAppLaunchDataProcessManager::sharedInstance()) {
        // addLProcess files the processor under its sdkInstance and chooses the master app id
        // again, so the lookup below may already return this processor.
        manager->addLProcess(processor);
        if (auto master = manager->sharedMasterProcess()) master->storePingsToSend();
    }
    return processor;
}

bool QvlAppLaunchDataProcess::initWithWorkerWithPid(const std::shared_ptr<QvlWorkerContext>& worker, int64_t pid) {
    if (!QvlBaseDataProcessor::initWithWorkerWithPid(worker, pid)) return false;
    // The engine's identity and configuration do not change while this processor lives.
    appId_ = text::scalarText(globalValue("zub_appid"));
    const auto invalidate = globalValue("zub_invalidatemaster");
    // Only a string that reads as true sets the flag; a missing value or a JSON boolean or number
    // leaves it false.
    isInvalidateMasterAppId_ = invalidate && invalidate->is_string() && text::boolValue(invalidate->get<std::string>());
    // Held weakly, so the processor does not keep its owning instance alive; the registry matches
    // its entry by this identity.
    sdkInstance_ = worker->sdkInstanceIdentity();
    return true;
}

QvlAppLaunchDataProcess::~QvlAppLaunchDataProcess() {
    try {
        // During destruction no weak reference to this object can be locked any more, so the
        // registry already sees this processor's slot as empty; the pointer itself is not used.
        if (auto manager = QvlAppLaunchDataProcessManager::sharedInstance()) manager->removeLProcess(this);
    } catch (...) {
        // A release must not throw; the registry chooses again at its next change.
    }
}

std::vector<QvlAppLaunchPing> QvlAppLaunchDataProcess::limitedArrayOfSortedPings(const std::vector<QvlAppLaunchPing>& sorted) {
    // Assumes ascending order: find_if stops at the first ping inside the window and everything
    // after it is kept. Example: now 1,000,000 gives oldest 136,000; pings at 100,000, 140,000 and
    // 900,000 keep the last two.
    const double oldest = QvlUtil::timeNowInSecondsFloor() - kMaxPingAge;
    auto first = std::find_if(sorted.begin(), sorted.end(),
                              [oldest](const QvlAppLaunchPing& ping) { return ping.createdTimestamp >= oldest; });
    return std::vector<QvlAppLaunchPing>(first, sorted.end());
}

std::vector<QvlAppLaunchPing> QvlAppLaunchDataProcess::sortedArrayOfPingsWithLimitForAppLaunch(
    std::vector<QvlAppLaunchPing> pings) const {
    auto engine = worker();
    auto keychain = engine ? engine->keychainStorage() : nullptr;
    const int64_t limit = keychain ? text::integerValue(keychain->launchPingLimit()) : 0;
    if (limit < 1) return {};
    // Stable, so pings created in the same second keep the order in which they were taken.
    std::stable_sort(pings.begin(), pings.end(), [](const QvlAppLaunchPing& a, const QvlAppLaunchPing& b) {
        return a.createdTimestamp < b.createdTimestamp;
    });
    // Keeps the newest `limit` pings: seven pings with a limit of 5 lose their first two, the
    // oldest. The cast is sound because limit is at least 1 here.
    if (pings.size() > static_cast<uint64_t>(limit)) pings.erase(pings.begin(), pings.end() - limit);
    // The age cut runs after the count cut, so fewer than `limit` pings may remain.
    return limitedArrayOfSortedPings(pings);
}

void QvlAppLaunchDataProcess::storePingsToSend() {
    std::weak_ptr<QvlBaseDataProcessor> weakSelf = weak_from_this();
    // Only a weak reference enters the task: a processor released before the queue reaches it does
    // nothing. The static cast holds because the reference came from this object.
    dispatch_async_safe(errorReporter(), dataProcessQueue(), [weakSelf] {
        if (auto self = std::static_pointer_cast<QvlAppLaunchDataProcess>(weakSelf.lock())) self->storePingsToSendOnQueue();
    });
}

Value QvlAppLaunchDataProcess::pingDictionaryFor(const QvlAppLaunchPing& ping) const {
    auto configManager = config();
    // Without a configuration, or when the tag settings are not an object, an empty object is
    // mapped instead.
    const Value tag = configManager ? configManager->tagInfoForProcessorWithIndex(static_cast<size_t>(processorId())) : Value();
    auto variables = QvlMappingDictionary::create(errorReporter(), tag.is_object() ? tag : Value::object(), globalCmsMap());
    Value dictionary = variables ? variables->getDictionary() : Value::object();
    if (!dictionary.is_object()) dictionary = Value::object();
    // The creation time in whole seconds, as text; it fills both the view-time offset and the
    // create time.
    const std::string created = text::format("%lld", static_cast<long long>(ping.createdTimestamp));
    // The launch values are written after the mapped variables, so they replace any of the same
    // name.
    dictionary["zub_appcrash"] = ping.isCrashed ? "1" : "0";
    dictionary["zub_segmenttimespent"] = text::format("%d", ping.duration);
    dictionary["zub_viewtimeoffset"] = created;
    dictionary["zub_createtime"] = created;
    return withoutNestedValues(dictionary, true);
}

void QvlAppLaunchDataProcess::storePingsToSendOnQueue() {
    auto engine = worker();
    auto keychain = engine ? engine->keychainStorage() : nullptr;
    // Nothing is taken while the app is disabled, before a master app id is stored, or before the
    // configuration is ready; the pings wait in the record.
    if (!keychain || keychain->appDisable() || keychain->launchProcessorMasterAppId().empty()) return;
    auto configManager = config();
    if (!configManager || !configManager->configReady()) return;
    auto record = sharedAppLaunch();
    if (!record) return;

    // Taken in one step: a ping the host's thread appends meanwhile waits for the next turn.
    const auto selected = sortedArrayOfPingsWithLimitForAppLaunch(record->takeAllPings());
    std::vector<QvlAppLaunchPing> unwritten;
    for (const auto& ping : selected) {
        if (auto l = logger()) {
            l->logWithLevelFormat(5, "Store Ping: duration %d is crashed %d", ping.duration, ping.isCrashed ? 1 : 0);
        }
        // A ping whose row could not be written is kept for the next turn, not lost.
        if (createPingForDictionaryWithResult(pingDictionaryFor(ping), ping.createdTimestamp) == QvlPingStoreResult::NotWritten) {
            unwritten.push_back(ping);
        }
    }
    // Only failed writes go back; pings left out by the limit or age are not returned.
    record->returnPings(unwritten);
    if (!selected.empty()) requestUpload();
}

// --- the class side -----------------------------------------------------------------------------

void QvlAppLaunchDataProcess::registerForApplicationEvents() {
    static std::once_flag once;
    // call_once keeps a repeated call, including the one made at library load, from adding a
    // second set of observers.
    std::call_once(once, [] {
        auto& center = NotificationCenter::shared();
        // Held for the life of the process.
        static auto* tokens = new std::vector<ObserverToken>();
        tokens->push_back(center.addObserver(kApplicationDidFinishLaunchingNotification, nullptr,
                                             [](const Notification&) { processLaunchEvent(); }));
        tokens->push_back(center.addObserver(kApplicationDidEnterBackgroundNotification, nullptr,
                                             [](const Notification&) { processBackgroundEvent(); }));
        tokens->push_back(center.addObserver(kApplicationWillEnterForegroundNotification, nullptr,
                                             [](const Notification&) { processForegroundEvent(); }));
        tokens->push_back(center.addObserver(kApplicationWillTerminateNotification, nullptr,
                                             [](const Notification&) { processTerminationEvent(); }));
    });
}

std::shared_ptr<QvlAppLaunch> QvlAppLaunchDataProcess::sharedAppLaunch() {
    auto& state = launchState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.record;
}

void QvlAppLaunchDataProcess::setSharedAppLaunch(std::shared_ptr<QvlAppLaunch> record) {
    auto& state = launchState();
    std::shared_ptr<QvlAppLaunch> previous;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        // Letting `previous` go only after the lock is released keeps the old record's destructor
        // from running while the mutex, which sharedAppLaunch also takes, is held.
        previous = std::exchange(state.record, std::move(record));
    }
    // The previous record ends outside the lock.
}

void QvlAppLaunchDataProcess::processLaunchEvent() {
    guarded("processLaunchEvent", [] {
        auto record = QvlAppLaunch::instantiate();
        // The new record is installed first, so the session checks below read this launch's
        // record.
        setSharedAppLaunch(record);
        if (Application::state() != ApplicationState::Background) {
            broadcast(5, "App Duration: processLaunchEvent (foreground)");
            startSessionIfNeeded();
            record->setIsBackground(false);
        } else {
            broadcast(5, "App Duration: processLaunchEvent (background)");
            record->setIsBackground(true);
        }
        // Cleared whichever branch ran, overriding what startSessionIfNeeded stored, so every
        // launch counts as a new launch session.
        launchState().continued.store(false);
        NotificationCenter::shared().post(kNewLaunchSessionStartedNotification);
    });
}

void QvlAppLaunchDataProcess::processBackgroundEvent() {
    guarded("processBackgroundEvent", [] {
        broadcast(5, "App Duration: processBackgroundEvent");
        pauseSession();
        if (auto record = sharedAppLaunch()) record->setIsBackground(true);
    });
}

void QvlAppLaunchDataProcess::processForegroundEvent() {
    guarded("processForegroundEvent", [] {
        broadcast(5, "App Duration: processForegroundEvent");
        startSessionIfNeeded();
        if (auto record = sharedAppLaunch()) record->setIsBackground(false);
        // Posted only when startSessionIfNeeded above started a new session rather than continuing
        // one.
        if (isNewLaunchSession()) NotificationCenter::shared().post(kNewLaunchSessionStartedNotification);
    });
}

void QvlAppLaunchDataProcess::processTerminationEvent() {
    guarded("processTerminationEvent", [] {
        broadcast(5, "App Duration: processTerminationEvent");
        broadcast(2, "Application is terminated");
        endSession();
    });
}

void QvlAppLaunchDataProcess::processCrashEvent() { broadcast(2, "Detected crash"); }

bool QvlAppLaunchDataProcess::isNewLaunchSession() { return !launchState().continued.load(); }

bool QvlAppLaunchDataProcess::isBackgroundState() {
    auto record = sharedAppLaunch();
    return record && record->isBackground();
}

void QvlAppLaunchDataProcess::startSessionIfNeeded() {
    const bool required = isNewSessionRequired();
    if (required) {
        startSession();
    } else {
        continueSession();
    }
    // Stored after the call, so a new session leaves `continued` false and isNewLaunchSession
    // true.
    launchState().continued.store(!required);
}

void QvlAppLaunchDataProcess::startSession() {
    auto record = sharedAppLaunch();
    if (!record) return;
    // The ping is created before resetSession, while the record still holds the session being
    // closed; the master is asked to store it right away.
    record->createPing();
    if (auto master = masterProcess()) master->storePingsToSend();
    resetSession();
}

void QvlAppLaunchDataProcess::resetSession() {
    if (auto record = sharedAppLaunch()) record->resetSession(QvlAppLaunch::uptimeNow());
}

void QvlAppLaunchDataProcess::continueSession() {
    if (auto record = sharedAppLaunch()) record->continueSession(QvlAppLaunch::uptimeNow());
}

void QvlAppLaunchDataProcess::pauseSession() {
    if (auto record = sharedAppLaunch()) record->pauseSession(QvlAppLaunch::uptimeNow());
}

void QvlAppLaunchDataProcess::endSession() {
    auto record = sharedAppLaunch();
    // A background record was already paused by processBackgroundEvent, so only a foreground one
    // is paused here.
    if (record && !record->isBackground()) record->pauseSession(QvlAppLaunch::uptimeNow());
}

bool QvlAppLaunchDataProcess::isNewSessionRequired() {
    auto record = sharedAppLaunch();
    if (!record) return false;
    const uint64_t termination = record->terminationTime();
    const uint64_t launch = record->launchTime();
    bool required = false;
    // A restored record whose termination time is not after its launch decides on the crash flag
    // alone.
    if (termination <= launch && record->isRestored()) {
        required = record->isCrashed();
    } else {
        // Unsigned: an uptime below the termination (the device restarted) gives a huge gap.
        const uint64_t gap = QvlAppLaunch::uptimeNow() - termination;
        auto master = masterProcess();
        // Without a master processor only the gap cap and the crash flag decide.
        const bool overThreshold =
            master && static_cast<double>(static_cast<int64_t>(gap)) > master->backgroundThreshold();
        required = gap > kMaxSessionGap || overThreshold || record->isCrashed();
    }
    broadcast(2, text::format("Detected Launch. Duration %lld seconds", static_cast<long long>(termination - launch)));
    broadcast(5, text::format("Last launchTime = %lld, terminationTime = %lld", static_cast<long long>(launch),
                              static_cast<long long>(termination)));
    return required;
}

} // namespace quorvel
