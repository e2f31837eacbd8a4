// QuorvelKestro: creation, validation and numbering of an instance, the public calls on its
// commands queue, and the application life cycle of all live instances.
#include "quorvel/QuorvelKestro.h"

#include "engine/QuorvelKestroInternal.h"
#include "foundation/QvlApiStatusManager.h"
#include "engine/QvlApiWorker.h"
#include "foundation/QvlCache.h"
#include "foundation/QvlDeviceIdAccess.h"
#include "foundation/QvlDispatchSafe.h"
#include "foundation/QvlErrorReporter.h"
#include "foundation/QvlGlobalsStorage.h"
#include "foundation/QvlKeychainStorage.h"
#include "foundation/QvlLogger.h"
#include "foundation/QvlStorage.h"
#include "foundation/QvlUtil.h"
#include "platform/Application.h"
#include "platform/FileLock.h"
#include "platform/MainQueue.h"
#include "platform/Memory.h"
#include "platform/NotificationCenter.h"
#include "platform/PlatformSettings.h"
#include "platform/SerialQueue.h"
#include "platform/Text.h"
#include "platform/UserDefaults.h"
#include "processing/QvlAppLaunchDataProcessManager.h"
#include "upload/QvlCATLogger.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace quorvel {

namespace {

constexpr const char* kInitMethod = "initWithAppInfo:apiType:delegate:catLoggerEventsOwner:";
constexpr const char* kInvalidObjectMessage = "Object of unexpected type is passed";
constexpr long kInvalidBackgroundTask = -1;
// Stores of other processes tried before an instance numbers itself as if alone: far more
// processes than any application runs at once.
constexpr int64_t kMaxStoresHeldElsewhere = 1024;

std::mutex& creationHookMutex() {
    static auto* mutex = new std::mutex();
    return *mutex;
}
std::function<void(const std::string&)>& creationHook() {
    static auto* hook = new std::function<void(const std::string&)>();
    return *hook;
}
void runCreationHook(const std::string& step) {
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard<std::mutex> lock(creationHookMutex());
        hook = creationHook();
    }
    if (hook) hook(step);
}

std::string boolText(bool value) { return value ? "true" : "false"; }
std::string flagText(bool value) { return value ? "1" : "0"; }

/// Text of a call's data for the event log and the log lines.
std::string dataText(const Value& data) {
    if (data.is_null() || data.is_discarded()) return "";
    if (data.is_string()) return data.get<std::string>();
    return text::dumpJson(data);
}

std::string describeOptional(const std::optional<std::string>& value) {
    return value ? *value : text::describeMissing();
}

/// The text value of a key in a cleaned dictionary ("" when missing or not text).
std::string textOf(const Value& dict, const char* key) {
    if (!dict.is_object()) return "";
    auto it = dict.find(key);
    if (it == dict.end() || !it->is_string()) return "";
    return it->get<std::string>();
}

bool hasKey(const Value& dict, const char* key) { return dict.is_object() && dict.contains(key); }

/// A host's input as the queued work holds it. It is bounded (nesting depth and size) on the
/// caller's thread before it is copied: a refused input is never copied, walked or logged.
struct HostInput {
    explicit HostInput(const Value& input) : verdict(bounds::check(input)) {
        if (verdict == bounds::Verdict::Within) value = input;
    }
    bool refused() const { return verdict != bounds::Verdict::Within; }
    bounds::Verdict verdict;
    Value value;
};

} // namespace

// -------------------------------------------------------------------------------------------
// The instance's state. It is also the instance's events owner and its status manager's
// delegate, so that neither internal interface shows in the public header. It lives apart
// from the host's object so that queued work may keep it while the host lets go.

class QvlKestroState : public QvlCATLoggerEventOwner,
                       public QvlApiStatusManagerDelegate,
                       public std::enable_shared_from_this<QvlKestroState> {
public:
    // --- creation (under the creation lock) ---
    bool initialize(const std::shared_ptr<QuorvelKestro>& owner, const Value& appInfo, uint32_t apiType,
                    std::weak_ptr<QuorvelKestroDelegate> delegate, const std::shared_ptr<QvlCATLoggerEventOwner>& eventsOwner);
    bool validateAppInfo(const Value& appInfo);
    void rememberAppId();
    void numberInstance();
    void handleCheckAliveNotification(const Notification& notification);
    void answerAliveWithIdentifier(int64_t identifier);
    void reportCreationException(const std::exception* exception);
    /// The host has let go of its last reference: queued calls run, then the engine shuts
    /// down, before this returns; from inside one of the instance's own callbacks (on the
    /// main queue) the shutdown is queued instead, as what it waits for may need that queue.
    void release(std::shared_ptr<QuorvelKestro> keepAlive);
    bool isReleased() {
        std::lock_guard<std::mutex> lock(deliveryMutex_);
        return released_;
    }
    void destroy();

    // --- engine ---
    std::shared_ptr<QvlApiWorker> worker();
    std::shared_ptr<QvlApiWorker> storedWorker() const;
    std::shared_ptr<QvlErrorReporter> reporter() const;
    /// Runs the work; a throw is reported to the engine's reporter, looked up only then, so
    /// a call that does not fail costs the caller no engine lookup (nor a wrapper around the work).
    template <class Work>
    bool runCatching(const char* method, Work&& work) const {
        try {
            work();
            return true;
        } catch (const std::exception& e) {
            reportException(&e, method);
        } catch (...) {
            reportException(nullptr, method);
        }
        return false;
    }
    void reportException(const std::exception* exception, const char* method) const;
    /// True when this call shut the engine down.
    bool shutdownEngine();
    /// After a low-disk shutdown: once writes succeed again, a new engine (asked at every
    /// public call on the commands queue; nothing polls).
    void resumeAfterLowDiskSpaceIfWritable();

    // --- public calls ---
    void logCATData(const Value& data, const std::string& eventType, const std::shared_ptr<QvlCATLoggerEventOwner>& owner);
    void logSelf(const Value& data, const std::string& eventType) { logCATData(data, eventType, shared_from_this()); }
    void log(unsigned level, const std::string& message) const {
        if (logger_) logger_->logWithLevelMessage(level, message);
    }
    void reportError(int code, const std::string& message);
    /// True (after the refusal's log line) when the input broke the bounds.
    bool refuseInput(const HostInput& input) const {
        if (!input.refused()) return false;
        QvlUtil::logRefusedInputWithErrorLogger(input.verdict, logger_);
        return true;
    }
    bool validateOTTInfo(const Value& ottInfo);
    bool reportOttStatusUpdate(const Value& ottInfo);
    std::string apiTypeSuffix() const { return apiType_ != 0 ? "o" : "t"; }
    std::string integrationTypeSuffix() const { return QvlUtil::integrationTypeSuffixFromAppInfoDict(meterAppInfo_); }

    /// Runs a public call's work, `work(QvlKestroState*)`, on the commands queue without
    /// waiting. The host's thread pays for one task and nothing more: the task holds the state
    /// by plain pointer, its arguments inside (small ones need no allocation at all), and no
    /// reference count the commands queue also touches is changed. That is safe because a
    /// public call is made on a live instance, and the instance hands its own reference to
    /// the state to the end of the commands queue when it goes (~QvlKestroInstance): the state
    /// outlives every task its public calls queued. Only for the public calls.
    template <class Work>
    void async(Work work) {
        if (!commandsQueue_) return;
        commandsQueue_->async([state = this, work = std::move(work)] {
            state->runCatching("dispatch_async_safe", [&] {
                state->resumeAfterLowDiskSpaceIfWritable();
                work(state);
            });
        });
    }
    /// Runs a public call's work on the commands queue and waits for it.
    void sync(const char* method, const std::function<void()>& work);
    /// The instance goes: the state's last reference from it is dropped on the commands
    /// queue, behind every task queued by the public calls.
    void retireBehindQueuedCalls(const std::shared_ptr<QvlKestroState>& self);

    // --- life cycle ---
    void handleBackground();
    void handleForeground();
    void handleTermination();
    void handleLowDiskSpace(std::optional<int64_t> detectedAt);

    // --- QvlApiStatusManagerDelegate ---
    bool apiStatusManagerHandlesEvents() const override { return delegate_.lock() != nullptr; }
    bool apiStatusManagerHandlesErrors() const override { return delegate_.lock() != nullptr; }
    void apiStatusManagerEventOccurred(const Value& event) override {
        if (auto d = delegate_.lock()) {
            Delivery delivery(*this);
            d->quorvelKestroEventOccurred(delivery.instance(), event);
        }
    }
    void apiStatusManagerErrorOccurred(const Value& error) override {
        if (auto d = delegate_.lock()) {
            Delivery delivery(*this);
            d->quorvelKestroErrorOccurred(delivery.instance(), error);
        }
    }

    /// One delegate call: it shows the host its instance only while the host holds it (not
    /// after a failed creation, nor once released), and a release waits for it to finish.
    class Delivery {
    public:
        explicit Delivery(QvlKestroState& state) : state_(state) {
            std::lock_guard<std::mutex> lock(state_.deliveryMutex_);
            if (state_.creationFailed_.load() || state_.released_) return;
            instance_ = state_.owner_.lock();
            if (!instance_) return;
            ++state_.deliveries_;
            state_.deliveryThread_ = std::this_thread::get_id();
        }
        ~Delivery() {
            if (!instance_) return;
            std::lock_guard<std::mutex> lock(state_.deliveryMutex_);
            --state_.deliveries_;
            state_.deliveryDone_.notify_all();
        }
        Delivery(const Delivery&) = delete;
        Delivery& operator=(const Delivery&) = delete;
        QuorvelKestro* instance() const { return instance_.get(); }

    private:
        QvlKestroState& state_;
        std::shared_ptr<QuorvelKestro> instance_;
    };
    std::string apiStatusManagerApiTypeSuffix() const override { return apiTypeSuffix(); }
    std::string apiStatusManagerIntegrationTypeSuffix() const override { return integrationTypeSuffix(); }

    // Set during creation, read-only afterwards.
    std::weak_ptr<QuorvelKestro> owner_;
    std::weak_ptr<QvlCATLoggerEventOwner> catLoggerEventsOwner_;
    std::weak_ptr<QuorvelKestroDelegate> delegate_;
    std::shared_ptr<QvlLogger> logger_;
    std::shared_ptr<QvlApiStatusManager> apiStatusManager_;
    std::shared_ptr<QvlStorage> storage_;
    std::shared_ptr<SerialQueue> commandsQueue_;
    Value meterAppInfo_;   // null until validated
    std::string appId_;
    uint32_t apiType_ = 1;
    std::atomic<int64_t> identifier_{0};
    ObserverToken checkAliveToken_;
    // This process's claim on the store of the instance number, held until the engine has
    // shut down for good.
    std::unique_ptr<fs::FileLock> storeClaim_;

    // Answers of the numbering exchange (written by the answering instances on the creating thread).
    std::mutex otherInstancesMutex_;
    std::set<int64_t> otherInstances_;

    std::atomic<bool> validSession_{false};
    std::atomic<bool> workerIsBeingDestroyed_{false};
    std::atomic<bool> shutDownForLowDiskSpace_{false};
    // No other instance of the app id lived in the process at its creation: it parked the
    // stores of ended instances, and its engine merges them.
    std::atomic<bool> firstOfAppId_{false};
    std::atomic<int64_t> resumedAt_{0};   // monotonic stamp of the last resume
    std::atomic<bool> destroyed_{false};
    std::atomic<bool> storeLetGo_{false};   // the engine has shut down: nothing writes the store
    std::atomic<bool> creationFailed_{false};

    // Delegate calls in flight, which a release waits for (the main queue runs one at a time).
    std::mutex deliveryMutex_;
    std::condition_variable deliveryDone_;
    bool released_ = false;
    int deliveries_ = 0;
    std::thread::id deliveryThread_;

    // The engine: one creator at a time (creation may take a while), and a short lock for
    // reading the stored engine from any thread.
    std::mutex workerCreationMutex_;
    mutable std::mutex workerMutex_;
    std::shared_ptr<QvlApiWorker> worker_;

    std::mutex ottMutex_;
    std::optional<Value> ottDeviceStatus_;

    // Set once, just before the release, by a wrapper that is this instance's delegate.
    std::shared_ptr<void> keptWithState_;
};

/// The public object with the instance's state. Every QuorvelKestro is one of these, as only
/// create() makes them.
class QvlKestroInstance final : public QuorvelKestro {
public:
    QvlKestroInstance() : impl_(std::make_shared<QvlKestroState>()) {}
    ~QvlKestroInstance();
    const std::shared_ptr<QvlKestroState> impl_;
};

const std::shared_ptr<QvlKestroState>& stateOf(const QuorvelKestro& kestro) {
    return static_cast<const QvlKestroInstance&>(kestro).impl_;
}

/// The host's references share one count of their own, apart from the library's (the list of
/// live instances, queued work, the engine's back reference): when the host's last reference
/// goes, the instance is released there and then, on the host's thread, whichever of the
/// library's threads happens to hold the object at that moment.
class QvlHostRelease {
public:
    explicit QvlHostRelease(std::shared_ptr<QuorvelKestro> object) : object_(std::move(object)) {}
    void operator()(QuorvelKestro*) noexcept {
        auto object = std::move(object_);
        if (!object) return;
        try {
            stateOf(*object)->release(object);
        } catch (...) {
            // Nothing may leave a release.
        }
    }

private:
    std::shared_ptr<QuorvelKestro> object_;
};


// -------------------------------------------------------------------------------------------
// The class-wide part: the list of live instances, the numbering requests in flight and the
// application notifications. Made on first use and never destroyed, so that notifications
// posted while static objects are destroyed find it.

namespace {

class KestroRegistrar {
public:
    using Answer = std::function<void(int64_t)>;

    static KestroRegistrar& shared() {
        static KestroRegistrar* registrar = new KestroRegistrar();
        return *registrar;
    }

    void addInstance(const std::shared_ptr<QuorvelKestro>& instance) {
        std::lock_guard<std::mutex> lock(mutex_);
        pruneLocked();
        instances_.push_back(instance);
    }

    std::set<long> numbersInUse(const std::string& appId) {
        std::vector<std::weak_ptr<QuorvelKestro>> copy;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            copy = instances_;
        }
        std::set<long> numbers;
        for (const auto& weak : copy) {
            auto instance = weak.lock();
            if (!instance) continue;
            const auto& state = stateOf(*instance);
            if (state->appId_ == appId && !state->storeLetGo_.load())
                numbers.insert(static_cast<long>(state->identifier_.load()));
        }
        return numbers;
    }

    std::vector<std::shared_ptr<QuorvelKestro>> liveInstances() {
        std::vector<std::weak_ptr<QuorvelKestro>> copy;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pruneLocked();
            copy = instances_;
        }
        std::vector<std::shared_ptr<QuorvelKestro>> live;
        for (const auto& weak : copy) {
            auto instance = weak.lock();
            // One the host has released is shutting down, or gone: it no longer counts.
            if (instance && !stateOf(*instance)->isReleased()) live.push_back(std::move(instance));
        }
        return live;
    }

    // App ids whose left stores wait for an engine of theirs to take them over: stores a
    // release let go, and stores another process's turn kept from being parked or merged.
    void markStoresLeft(const std::string& appId) {
        std::lock_guard<std::mutex> lock(mutex_);
        storesLeft_.insert(appId);
    }
    bool takeStoresLeft(const std::string& appId) {
        std::lock_guard<std::mutex> lock(mutex_);
        return storesLeft_.erase(appId) > 0;
    }

    /// A configured engine takes over what is left of its app id from now on, and at once
    /// what is marked. It registers and looks at the mark in one step, and a hand-over marks
    /// before it looks at the registered engines, so one of the two always sees the other,
    /// whatever the order: also for an engine configured before its instance is listed.
    /// An engine whose shutdown has begun is not listed: its configuration may end during the
    /// shutdown, after the shutdown took it off the list, and listed again it would be handed
    /// stores it can no longer take. The shutdown marks itself before it takes the engine
    /// off, and that is looked at under the lock here, so the engine is never left listed.
    void engineTakesOverStores(const std::string& appId, const std::shared_ptr<QvlApiWorker>& engine) {
        bool marked = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (engine->shutdownBegun()) return;
            auto& engines = takers_[appId];
            std::erase_if(engines, [](const std::weak_ptr<QvlApiWorker>& weak) { return weak.expired(); });
            const bool listed = std::any_of(engines.begin(), engines.end(),
                                            [&](const std::weak_ptr<QvlApiWorker>& weak) { return sameOwner(weak, engine); });
            if (!listed) engines.push_back(engine);
            marked = storesLeft_.erase(appId) > 0;
        }
        if (marked && !engine->takeOverLeftStores()) handOverStoresLeft(appId, engine);
    }
    /// The engine shuts down: it takes nothing over any more. Stores still marked (its own
    /// take-over gave up and waited for a retry it will not make) go to another engine.
    void engineTakesOverStoresNoMore(const std::string& appId, const std::weak_ptr<QvlApiWorker>& engine) {
        bool marked = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto found = takers_.find(appId);
            if (found != takers_.end()) {
                std::erase_if(found->second, [&engine](const std::weak_ptr<QvlApiWorker>& weak) {
                    return weak.expired() || sameOwner(weak, engine);
                });
            }
            marked = storesLeft_.count(appId) > 0;
        }
        if (marked) handOverStoresLeft(appId, engine);
    }

    /// Stores are left (a release let its store go, or an engine that gave up shuts down): a
    /// configured engine of a live instance of the app id takes them over now, so that they
    /// can be sent at once. Without one, the mark waits for the next engine configured.
    /// The stores never go back to `giver`, nor to an engine whose shutdown has begun; an
    /// engine that turns out unable to take them passes them to the next candidate here, in
    /// this loop: a hand-over never calls itself again, so no engine can bounce the stores
    /// back and forth without end.
    void handOverStoresLeft(const std::string& appId, const std::weak_ptr<QvlApiWorker>& giver) {
        std::vector<std::weak_ptr<QvlApiWorker>> candidates;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            storesLeft_.insert(appId);
            auto found = takers_.find(appId);
            if (found != takers_.end()) candidates = found->second;
        }
        // Looked at without the lock: an engine or instance whose last reference goes here
        // shuts down, which comes back to this registrar.
        for (const auto& weak : candidates) {
            if (sameOwner(weak, giver)) continue;   // an empty giver matches no engine
            auto engine = weak.lock();
            if (!engine || !engine->processorsReady() || engine->shutdownBegun()) continue;
            // A released instance is shutting down: its store is let go next.
            if (auto instance = engine->sdkInstance(); instance && stateOf(*instance)->isReleased()) continue;
            if (!takeStoresLeft(appId)) return;   // another engine took them meanwhile
            if (engine->takeOverLeftStores()) return;
            // Its shutdown began meanwhile: marked again, for the next candidate or engine.
            markStoresLeft(appId);
        }
    }

    // Numbering requests in flight. Only a registered sender is answered, so the object of
    // a check-alive notification is never trusted blindly.
    void beginNumbering(const void* requester, Answer answer) {
        std::lock_guard<std::mutex> lock(mutex_);
        numbering_.emplace_back(requester, std::move(answer));
    }
    void endNumbering(const void* requester) {
        std::lock_guard<std::mutex> lock(mutex_);
        numbering_.erase(std::remove_if(numbering_.begin(), numbering_.end(),
                                        [requester](const auto& entry) { return entry.first == requester; }),
                         numbering_.end());
    }
    void answer(const void* requester, int64_t identifier) {
        Answer target;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const auto& [object, callback] : numbering_)
                if (object == requester) target = callback;
        }
        if (target) target(identifier);
    }

private:
    KestroRegistrar() {
        auto& center = NotificationCenter::shared();
        background_ = center.addObserver(kApplicationDidEnterBackgroundNotification, nullptr,
                                          [this](const Notification&) { processBackgroundEvent(); });
        foreground_ = center.addObserver(kApplicationWillEnterForegroundNotification, nullptr,
                                          [this](const Notification&) { processForegroundEvent(); });
        termination_ = center.addObserver(kApplicationWillTerminateNotification, nullptr,
                                           [this](const Notification&) { processTerminationEvent(); });
        lowDisk_ = center.addObserver(kLowDiskSpaceNotification, nullptr,
                                      [this](const Notification& note) { processLowDiskSpace(note); });
    }

    // Compared without taking a reference: an engine's last reference must never go while the
    // registrar's lock is held, as its shutdown comes back here.
    template <class A, class B>
    static bool sameOwner(const A& a, const B& b) {
        return !a.owner_before(b) && !b.owner_before(a);
    }

    void pruneLocked() {
        instances_.erase(std::remove_if(instances_.begin(), instances_.end(),
                                        [](const std::weak_ptr<QuorvelKestro>& weak) { return weak.expired(); }),
                         instances_.end());
    }

    template <typename Handler>
    void forEachInstance(Handler handler) {
        for (const auto& instance : liveInstances()) {
            try {
                handler(*instance);
            } catch (...) {
                // One instance's failure may not keep the others from hearing the event.
            }
        }
    }

    void processBackgroundEvent() { forEachInstance(QuorvelKestroInternal::handleBackground); }

    void processForegroundEvent() {
        // Only a return from the background state counts: observers of will-enter-foreground
        // still see that state, and a notice in any other state is no return at all.
        if (Application::state() != ApplicationState::Background) return;
        forEachInstance(QuorvelKestroInternal::handleForeground);
    }

    void processTerminationEvent() { forEachInstance(QuorvelKestroInternal::handleTermination); }
    void processLowDiskSpace(const Notification& note) {
        const std::optional<int64_t> detectedAt = lowDiskSpaceDetectedAt(note.userInfo);
        forEachInstance([detectedAt](QuorvelKestro& kestro) { QuorvelKestroInternal::handleLowDiskSpace(kestro, detectedAt); });
    }

    std::mutex mutex_;
    std::vector<std::weak_ptr<QuorvelKestro>> instances_;
    std::vector<std::pair<const void*, Answer>> numbering_;
    std::set<std::string> storesLeft_;
    std::map<std::string, std::vector<std::weak_ptr<QvlApiWorker>>> takers_;
    ObserverToken background_;
    ObserverToken foreground_;
    ObserverToken termination_;
    ObserverToken lowDisk_;
};

} // namespace

// -------------------------------------------------------------------------------------------
// Creation

QuorvelKestro::QuorvelKestro() noexcept = default;
QuorvelKestro::~QuorvelKestro() = default;

QvlKestroInstance::~QvlKestroInstance() {
    try {
        impl_->destroy();
        // What the engine held (inputs, pings, lookups) is free now: give it back to the
        // system, so that the host's resident size falls back from its peak.
        memory::returnFreedMemoryToSystem();
        // Tasks of the public calls hold the state by plain pointer.
        impl_->retireBehindQueuedCalls(impl_);
    } catch (...) {
        // Nothing may leave a destructor.
    }
}

std::shared_ptr<QuorvelKestro> QuorvelKestro::create(const Value& appInfo,
                                                     std::weak_ptr<QuorvelKestroDelegate> delegate) noexcept {
    try {
        std::lock_guard<std::recursive_mutex> lock(Application::creationLock());
        return QuorvelKestroInternal::create(appInfo, 1, std::move(delegate), nullptr);
    } catch (...) {
        return nullptr;
    }
}

std::shared_ptr<QuorvelKestro> QuorvelKestroInternal::create(const Value& appInfo, uint32_t apiType,
                                                            std::weak_ptr<QuorvelKestroDelegate> delegate,
                                                            const std::shared_ptr<QvlCATLoggerEventOwner>& catLoggerEventsOwner) {
    std::lock_guard<std::recursive_mutex> lock(Application::creationLock());
    std::shared_ptr<QuorvelKestro> kestro;
    std::shared_ptr<QvlKestroState> impl;
    try {
        // The library's own reference; the host gets a reference of its own count.
        std::shared_ptr<QuorvelKestro> object = std::make_shared<QvlKestroInstance>();
        impl = stateOf(*object);
        kestro = std::shared_ptr<QuorvelKestro>(object.get(), QvlHostRelease(object));
        if (impl->initialize(object, appInfo, apiType, std::move(delegate), catLoggerEventsOwner)) return kestro;
    } catch (const std::exception& e) {
        if (impl) impl->reportCreationException(&e);
    } catch (...) {
        if (impl) impl->reportCreationException(nullptr);
    }
    if (impl) {
        impl->creationFailed_.store(true);
        // Status errors of the refusal are delivered on the main queue after the instance
        // has gone: keep the state that forwards them until they have been delivered (queued
        // behind them even when this creation runs on the main queue).
        dispatch_async_safe(nullptr, MainQueue::queue(), [impl] {});
    }
    try {
        kestro.reset();   // the half-built instance stops observing and shuts its engine down
    } catch (...) {
    }
    return nullptr;
}

bool QvlKestroState::initialize(const std::shared_ptr<QuorvelKestro>& owner, const Value& appInfo, uint32_t apiType,
                                     std::weak_ptr<QuorvelKestroDelegate> delegate,
                                     const std::shared_ptr<QvlCATLoggerEventOwner>& eventsOwner) {
    owner_ = owner;
    if (eventsOwner) {
        catLoggerEventsOwner_ = eventsOwner;
    } else {
        catLoggerEventsOwner_ = std::static_pointer_cast<QvlCATLoggerEventOwner>(shared_from_this());
    }
    workerIsBeingDestroyed_.store(false);
    logger_ = QvlLogger::create();

    const std::string candidatePlayerId = QvlUtil::generatePlayerIdUID();

    if (appInfo.is_null() || appInfo.is_discarded()) {
        log(1, "Failed to initialize. AppInfo could not be empty");
        return false;
    }
    if (!QvlUtil::isObjectTypeValidWithErrorLogger(appInfo, logger_)) return false;

    delegate_ = std::move(delegate);
    apiStatusManager_ = QvlApiStatusManager::create(std::weak_ptr<QvlApiStatusManagerDelegate>(shared_from_this()));

    Value cleaned = QvlUtil::dictionaryWithStringValuesOnly(QvlUtil::dictionaryFromInputObjectWithErrorLogger(appInfo, logger_));
    if (!cleaned.is_object()) cleaned = Value::object();

    if (!cleaned.empty()) {
        logger_->setLogLevel(QvlLogger::logLevelFromDevDebugFlag(cleaned.contains("zub_devdebug") ? cleaned["zub_devdebug"]
                                                                                                   : Value()));
        const std::string playerId = textOf(cleaned, "zub_playerid");
        if (!playerId.empty()) logger_->setPlayerId(playerId);
    }

    if (!validateAppInfo(cleaned)) return false;

    Value info = cleaned;
    info["appname"] = QvlUtil::applicationName();
    if (logger_->playerId().empty()) {
        logger_->setPlayerId(candidatePlayerId);
        info["zub_playerid"] = candidatePlayerId;
    }
    meterAppInfo_ = info;
    apiType_ = apiType;
    appId_ = textOf(info, "appid");

    rememberAppId();
    numberInstance();
    runCreationHook("numbered");

    log(2, "Created instance with UID: " + candidatePlayerId + ", PlayerId: " + logger_->playerId());
    log(2, "initWithAppInfo " + dataText(appInfo));

    storage_ = std::make_shared<QvlStorage>();

    // Answering starts only after the own request, so an instance never counts itself.
    std::weak_ptr<QvlKestroState> weakSelf = shared_from_this();
    checkAliveToken_ = NotificationCenter::shared().addObserver(
        QuorvelKestroInternal::kCheckAliveNotificationPrefix + appId_, nullptr, [weakSelf](const Notification& n) {
            if (auto self = weakSelf.lock()) self->handleCheckAliveNotification(n);
        });

    bool noOtherInstance = false;
    {
        std::lock_guard<std::mutex> lock(otherInstancesMutex_);
        noOtherInstance = otherInstances_.empty();
    }
    // The first instance of the app id in this process, whatever its number: another process
    // may hold the lower numbers for as long as it runs (a service beside its user interface),
    // and the stores of ended processes must not wait for it to end. Only stores that no
    // live process holds are parked.
    firstOfAppId_.store(noOtherInstance);
    if (noOtherInstance) {
        // Files that a turn kept from being parked are taken over at the next configuration
        // of an engine of the app id in this process. The host's thread never waits for the
        // turn: a merge (of a store that a release handed over, say) holds it for as long as
        // it copies rows, and every creation of the process would queue behind this one.
        if (!QvlCache::renameDatabaseFilesForAppId(appId_, logger_, static_cast<long>(identifier_.load()), {},
                                                   /*waitForTurn=*/false))
            KestroRegistrar::shared().markStoresLeft(appId_);
        UserDefaults::setObjectForKey(QuorvelKestroInternal::kDataProcessingRequiredKeyPrefix + appId_, true);
    }

    // The launch registry knows the instance before its engine exists: the engine may build
    // its processors from a configuration answered during creation, and an app-launch
    // processor whose instance the registry does not know would leave the instance undecided
    // for good, with no launch measured in the process. A creation that fails past this point
    // leaves an entry whose instance has gone, which the registry skips.
    if (auto registry = QvlAppLaunchDataProcessManager::sharedInstance()) registry->addSdkInstance(owner);

    auto engine = worker();
    if (!engine) {
        log(5, "InitWithAppInfo call Failed");
        return false;
    }
    runCreationHook("engine");
    log(5, "InitWithAppInfo call Successful with identifier: " + std::to_string(identifier_.load()));
    std::string masterAppId;
    if (auto keychain = engine->keychainStorage()) masterAppId = keychain->launchProcessorMasterAppId();
    log(2, "Instance created with a master appId: " + masterAppId);

    // The queue exists before the instance is listed: a life-cycle notification posted on
    // another thread reaches every listed instance at once and queues its work there.
    commandsQueue_ = dispatch_queue_create_safe(QuorvelKestroInternal::kCommandsQueueLabel);

    KestroRegistrar::shared().addInstance(owner);

    reportOttStatusUpdate(Value{{"ottstatus", "0"}});
    return true;
}

bool QvlKestroState::validateAppInfo(const Value& appInfo) {
    if (!appInfo.is_object() || appInfo.empty()) {
        creationFailed_.store(true);
        if (apiStatusManager_) apiStatusManager_->setLastErrorForCode(1004);
        log(1, "Failed to initialize. AppInfo could not be empty");
        return false;
    }
    const Value appId = appInfo.contains("appid") ? appInfo["appid"] : Value();
    if (!QvlUtil::isAppIdValid(appId)) {
        creationFailed_.store(true);
        if (apiStatusManager_) apiStatusManager_->setLastErrorForCode(1007);
        log(2, "Failed to initialize. AppId validation failed. Incorrect appid is provided: " +
                   (appId.is_null() ? std::string(text::describeMissing()) : text::describe(appId)));
        return false;
    }
    if (QvlUtil::isProductionBuild() && textOf(appInfo, "sfcode").empty()) {
        log(2, "Invalid value provided. Input should not be empty or null: sfcode");
    }
    return true;
}

void QvlKestroState::rememberAppId() {
    const Value used = UserDefaults::objectForKey(QuorvelKestroInternal::kAppIdsUsedKey);
    if (used.is_array()) {
        if (std::find(used.begin(), used.end(), Value(appId_)) != used.end()) return;
        Value updated = used;
        updated.push_back(appId_);
        UserDefaults::setObjectForKey(QuorvelKestroInternal::kAppIdsUsedKey, updated);
    } else {
        UserDefaults::setObjectForKey(QuorvelKestroInternal::kAppIdsUsedKey, Value::array({appId_}));
    }
}

void QvlKestroState::numberInstance() {
    {
        std::lock_guard<std::mutex> lock(otherInstancesMutex_);
        otherInstances_.clear();
    }
    auto& registrar = KestroRegistrar::shared();
    registrar.beginNumbering(this, [this](int64_t identifier) { answerAliveWithIdentifier(identifier); });
    try {
        // Synchronous: every live instance of the app id has answered when post returns.
        NotificationCenter::shared().post(QuorvelKestroInternal::kCheckAliveNotificationPrefix + appId_, this);
    } catch (...) {
        registrar.endNumbering(this);
        throw;
    }
    registrar.endNumbering(this);

    std::set<int64_t> taken;
    {
        std::lock_guard<std::mutex> lock(otherInstancesMutex_);
        taken = otherInstances_;
    }
    int64_t number = 0;
    while (taken.count(number)) ++number;
    // The number's store must also be free of every other process of the application (an
    // application started twice shares its data directory): the first number that neither a
    // live instance here nor another process holds.
    const int64_t firstFree = number;
    for (int64_t tried = 0;; ++number) {
        if (taken.count(number)) continue;
        fs::FileLock::Outcome outcome;
        storeClaim_ = QvlCache::claimStoreFile(std::to_string(number), appId_, logger_, outcome);
        if (storeClaim_) break;
        // Without a lock file (no folder that takes files) no store can be made either.
        if (outcome != fs::FileLock::Outcome::HeldElsewhere) break;
        log(5, "The store of number " + std::to_string(number) + " is in use by another process");
        if (++tried >= kMaxStoresHeldElsewhere) {
            log(3, "Every store tried is in use by another process; using number " + std::to_string(firstFree));
            number = firstFree;
            break;
        }
    }
    identifier_.store(number);
    logger_->setInstanceId(number);
    logger_->setAppId(appId_);
}

void QvlKestroState::handleCheckAliveNotification(const Notification& notification) {
    if (notification.object == this) return;
    KestroRegistrar::shared().answer(notification.object, identifier_.load());
}

void QvlKestroState::answerAliveWithIdentifier(int64_t identifier) {
    std::lock_guard<std::mutex> lock(otherInstancesMutex_);
    otherInstances_.insert(identifier);
}

void QvlKestroState::reportCreationException(const std::exception* exception) {
    creationFailed_.store(true);
    // Only an engine that exists already hears of it: none is built just to report.
    if (auto r = reporter()) {
        try {
            r->reportExceptionInMethod(exception, kInitMethod);
        } catch (...) {
        }
    }
}

void QvlKestroState::release(std::shared_ptr<QuorvelKestro> keepAlive) {
    const bool onMainQueue = MainQueue::queue()->isCurrent();
    {
        std::unique_lock<std::mutex> lock(deliveryMutex_);
        if (released_) return;
        released_ = true;
        // A delegate call in flight finishes first, unless it is the one releasing.
        const auto self = std::this_thread::get_id();
        deliveryDone_.wait(lock, [&] { return deliveries_ == 0 || (onMainQueue && deliveryThread_ == self); });
    }
    if (commandsQueue_ && onMainQueue) {
        auto state = shared_from_this();
        commandsQueue_->async([state, keepAlive] { state->destroy(); });
        return;
    }
    // Calls queued before the release reach the engine before it shuts down.
    if (commandsQueue_) commandsQueue_->sync([] {});
    destroy();
}

void QvlKestroState::destroy() {
    if (destroyed_.exchange(true)) return;
    // No process-wide lock is held while the engine shuts down, or every other release and
    // creation of the process would wait for this one's upload wait in turn. Until the
    // shutdown is over the instance still answers with its number and holds its store's
    // claim, so a new instance takes neither the number nor the store meanwhile.
    log(2, "Destroying SDK instance");
    std::shared_ptr<QvlApiWorker> engine;
    {
        std::lock_guard<std::mutex> creation(workerCreationMutex_);
        std::lock_guard<std::mutex> stored(workerMutex_);
        engine = std::move(worker_);
    }
    auto settings = engine ? engine->keychainStorage() : nullptr;
    if (engine) engine->sessionShutdown();
    engine.reset();
    checkAliveToken_.reset();
    const bool heldStore = storeClaim_ != nullptr;
    storeLetGo_.store(true);
    storeClaim_.reset();   // the store may now be taken, or parked, by another instance
    // While the app is disabled the store kept no ping worth sending (all were made before
    // the disable): it goes, with any other that no instance holds. The setting is read as
    // stored now, after the store was let go: a disable stored later finds the store free,
    // and the disabling engine removes it with the others. An enabling that begins meanwhile
    // keeps them (asked for before the setting is read).
    // The host's thread never waits for the turn to park stores, which a merge holds as long
    // as it copies rows (and another process as long as it likes): the store is deleted where
    // it is, and the others only when the turn is free; a parked one waits for its taker,
    // which empties it while the app is disabled.
    auto whileDisabled = QvlApiWorker::removalWhileAppDisabled();
    if (heldStore && settings && settings->appDisableAsStored()) {
        QvlCache::removeReleasedStore(std::to_string(identifier_.load()), appId_, logger_, whileDisabled);
        QvlCache::removeStoresLeftOver(appId_, logger_, KestroRegistrar::shared().numbersInUse(appId_), whileDisabled,
                                       /*waitForTurn=*/false);
    } else if (heldStore && !appId_.empty()) {
        // An instance of the app id created meanwhile took another number: what this shutdown
        // kept in the store (a ping whose answer had not come, those behind it) is taken over
        // by a live instance of the app id now, not at some later creation or launch.
        KestroRegistrar::shared().handOverStoresLeft(appId_, {});
    }
    {
        std::lock_guard<std::mutex> ott(ottMutex_);
        ottDeviceStatus_.reset();
    }
    // The shutdown's own lines reach the console and the log file before the release returns:
    // a host may remove its data directory next, and a line written later would bring it back.
    // Reports still waiting for the host's main loop keep this state (their delegate) a while:
    // its logger writes no more of the lines broadcast to the live instances meanwhile.
    if (logger_) {
        logger_->stopHearingBroadcasts();
        logger_->waitForQueuedLines();
    }
}

// -------------------------------------------------------------------------------------------
// Engine

std::shared_ptr<QvlApiWorker> QvlKestroState::worker() {
    if (workerIsBeingDestroyed_.load() || destroyed_.load()) return nullptr;
    std::lock_guard<std::mutex> creation(workerCreationMutex_);
    {
        std::lock_guard<std::mutex> lock(workerMutex_);
        if (worker_) return worker_;
    }
    if (workerIsBeingDestroyed_.load() || destroyed_.load() || !meterAppInfo_.is_object()) return nullptr;
    // The engine knows its instance from the start: its processors may be built before
    // create() returns, and the app-launch processor registers under the instance.
    auto engine = QvlApiWorker::create(meterAppInfo_, apiType_, std::to_string(identifier_.load()), logger_,
                                       apiStatusManager_, storage_, catLoggerEventsOwner_, owner_);
    if (!engine) return nullptr;
    std::lock_guard<std::mutex> lock(workerMutex_);
    worker_ = engine;
    return engine;
}

std::shared_ptr<QvlApiWorker> QvlKestroState::storedWorker() const {
    std::lock_guard<std::mutex> lock(workerMutex_);
    return worker_;
}

std::shared_ptr<QvlErrorReporter> QvlKestroState::reporter() const {
    auto engine = storedWorker();
    return engine ? engine->errorReporter() : nullptr;
}

bool QvlKestroState::shutdownEngine() {
    std::shared_ptr<QvlApiWorker> engine;
    {
        std::lock_guard<std::mutex> creation(workerCreationMutex_);
        std::lock_guard<std::mutex> lock(workerMutex_);
        if (!worker_ || workerIsBeingDestroyed_.load()) return false;
        workerIsBeingDestroyed_.store(true);
        engine = worker_;
    }
    engine->sessionShutdown();
    std::lock_guard<std::mutex> lock(workerMutex_);
    if (worker_ == engine) worker_.reset();
    return true;
}

void QvlKestroState::resumeAfterLowDiskSpaceIfWritable() {
    if (!shutDownForLowDiskSpace_.load() || destroyed_.load()) return;
    // A host that never goes to the background (a television, a desktop) would otherwise
    // stay unmeasured for good.
    if (!QvlUtil::isAppIdDirectoryWritableWithErrorLogger(appId_, logger_)) return;
    shutDownForLowDiskSpace_.store(false);
    resumedAt_.store(lowDiskSpaceStampNow());
    log(2, "Disk space is available again, measurement resumes");
    workerIsBeingDestroyed_.store(false);
    if (logger_) logger_->setFileLoggingEnabled(true);
    worker();
}

// -------------------------------------------------------------------------------------------
// Helpers of the public calls

void QvlKestroState::logCATData(const Value& data, const std::string& eventType,
                                     const std::shared_ptr<QvlCATLoggerEventOwner>& owner) {
    if (eventType.empty() || !owner) return;
    auto engine = storedWorker();
    if (!engine) return;
    auto catLogger = engine->catLogger();
    if (!catLogger || catLogger->eventOwner() != owner) return;
    const Value record = {{"zub_eventtype", eventType},
                          {"zub_param1", dataText(data)},
                          {"zub_param2", ""},
                          {"zub_instid", std::to_string(identifier_.load())}};
    catLogger->logEventFromEventOwner(record, owner);
}

void QvlKestroState::reportError(int code, const std::string& message) {
    auto engine = worker();
    if (!engine) return;
    if (auto r = engine->errorReporter()) r->reportErrorWithCodeMessage(code, message);
}

void QvlKestroState::reportException(const std::exception* exception, const char* method) const {
    if (auto r = reporter()) r->reportExceptionInMethod(exception, method);
}

void QvlKestroState::retireBehindQueuedCalls(const std::shared_ptr<QvlKestroState>& self) {
    if (!commandsQueue_) return;
    // Held on the heap so that a hand-off that fails (out of memory) keeps the state for good
    // rather than freeing it under the queued tasks.
    auto* keep = new std::shared_ptr<QvlKestroState>(self);
    commandsQueue_->async([keep] { delete keep; });
}

void QvlKestroState::sync(const char* method, const std::function<void()>& work) {
    dispatch_sync_safe(reporter(), commandsQueue_, [&] {
        resumeAfterLowDiskSpaceIfWritable();
        work();
    });
}

bool QvlKestroState::validateOTTInfo(const Value& ottInfo) {
    if (!ottInfo.is_object() || ottInfo.empty()) {
        log(2, "OTT data cannot be empty. Ignoring OTT update");
        return false;
    }
    if (!hasKey(ottInfo, "ottstatus")) {
        log(2, "Mandatory param ottStatus missing in the ott metadata: " + dataText(ottInfo));
        return false;
    }
    const Value& status = ottInfo["ottstatus"];
    const bool one = status.is_string() && status.get<std::string>() == "1";
    const bool zero = status.is_string() && status.get<std::string>() == "0";
    if (!one && !zero) {
        log(2, "Invalid ottStatus (" + text::describe(status) + ") provided in the metadata. It should be 1 or 0.");
        return false;
    }
    if (one) {
        if (!hasKey(ottInfo, "otttype")) {
            log(2, "ottType key is missing in the provided ott metadata: " + dataText(ottInfo));
        } else if (QvlUtil::isNullOrEmpty(ottInfo["otttype"])) {
            log(2, "ottType value is empty in the provided ott metadata: " + dataText(ottInfo));
        }
    }
    return true;
}

bool QvlKestroState::reportOttStatusUpdate(const Value& ottInfo) {
    const std::string newStatus = textOf(ottInfo, "ottstatus");
    const std::string newType = textOf(ottInfo, "otttype");
    const bool newOn = text::boolValue(newStatus);
    const Value toStore = newOn ? ottInfo : Value{{"ottstatus", "0"}};
    {
        std::lock_guard<std::mutex> lock(ottMutex_);
        bool change = !ottDeviceStatus_.has_value();
        if (!change) {
            const bool oldOn = text::boolValue(textOf(*ottDeviceStatus_, "ottstatus"));
            const std::string oldType = textOf(*ottDeviceStatus_, "otttype");
            change = newOn != oldOn || (newOn && oldOn && newType != oldType);
        }
        if (!change) return false;
        ottDeviceStatus_ = toStore;
    }
    if (auto engine = worker()) engine->updateOTT(toStore);
    log(2, "Reporting OTT status update: " + dataText(toStore));
    return true;
}

// -------------------------------------------------------------------------------------------
// Life cycle

void QvlKestroState::handleBackground() {
    log(2, "Application becomes inactive");
    auto task = std::make_shared<std::atomic<long>>(kInvalidBackgroundTask);
    task->store(Application::beginBackgroundTask([task] {
        const long id = task->exchange(kInvalidBackgroundTask);
        if (id != kInvalidBackgroundTask) Application::endBackgroundTask(id);
    }));
    auto self = shared_from_this();
    dispatch_async_safe_finally(
        reporter(), commandsQueue_,
        [self] {
            auto engine = self->storedWorker();
            if (!engine) return;
            auto globals = engine->globals();
            const auto mode = globals ? globals->objectForKey(std::string("zub_backgroundmode")) : std::nullopt;
            const std::string value = mode && !mode->is_null() ? text::describe(*mode) : "";
            if (!value.empty() && !text::boolValue(value)) self->shutdownEngine();
        },
        [task] {
            // The grant is needed only until the decision has been carried out.
            const long id = task->exchange(kInvalidBackgroundTask);
            if (id != kInvalidBackgroundTask) Application::endBackgroundTask(id);
        });
}

void QvlKestroState::handleForeground() {
    auto self = shared_from_this();
    dispatch_async_safe(reporter(), commandsQueue_, [self] {
        self->log(2, "Application becomes active");
        if (self->shutDownForLowDiskSpace_.exchange(false)) self->resumedAt_.store(lowDiskSpaceStampNow());
        self->workerIsBeingDestroyed_.store(false);
        if (self->logger_) self->logger_->setFileLoggingEnabled(true);
        const bool hadEngine = self->storedWorker() != nullptr;
        auto engine = self->worker();
        if (hadEngine && engine) engine->sessionForeground();
    });
}

void QvlKestroState::handleTermination() {
    auto self = shared_from_this();
    dispatch_sync_safe(reporter(), commandsQueue_, [self] {
        self->log(2, "Application is about to be terminated");
        self->shutdownEngine();
    });
}

void QvlKestroState::handleLowDiskSpace(std::optional<int64_t> detectedAt) {
    auto self = shared_from_this();
    dispatch_async_safe(reporter(), commandsQueue_, [self, detectedAt] {
        // A notice of a full disk found before the instance last resumed is old news: the
        // resume checked that writes succeed again.
        if (detectedAt && *detectedAt < self->resumedAt_.load()) {
            self->log(5, "Low disk space notification predates the last resume; ignored");
            return;
        }
        self->log(2, "Low disk space notification received");
        if (self->logger_) self->logger_->setFileLoggingEnabled(false);
        if (self->shutdownEngine()) self->shutDownForLowDiskSpace_.store(true);
    });
}

void QuorvelKestroInternal::handleBackground(QuorvelKestro& kestro) { stateOf(kestro)->handleBackground(); }
void QuorvelKestroInternal::handleForeground(QuorvelKestro& kestro) { stateOf(kestro)->handleForeground(); }
void QuorvelKestroInternal::handleTermination(QuorvelKestro& kestro) { stateOf(kestro)->handleTermination(); }
void QuorvelKestroInternal::handleLowDiskSpace(QuorvelKestro& kestro, std::optional<int64_t> detectedAt) {
    stateOf(kestro)->handleLowDiskSpace(detectedAt);
}

// -------------------------------------------------------------------------------------------
// Public calls

void QuorvelKestro::play(const Value& playInfo) noexcept {
    const auto& impl_ = stateOf(*this);
    impl_->runCatching("play:", [&] {
        impl_->async([input = HostInput(playInfo)](QvlKestroState* impl) {
            const Value& playInfo = input.value;
            impl->logSelf(playInfo, "play");
            impl->log(2, "play: " + dataText(playInfo));
            if (impl->refuseInput(input) || !QvlUtil::isObjectTypeValidWithErrorLogger(playInfo, impl->logger_)) {
                impl->reportError(1, kInvalidObjectMessage);
                return;
            }
            Value dict = QvlUtil::dictionaryWithStringValuesOnly(
                QvlUtil::dictionaryFromInputObjectWithErrorLogger(playInfo, impl->logger_));
            if (auto engine = impl->worker()) engine->sessionStart(dict);
        });
    });
}

void QuorvelKestro::loadMetadata(const Value& metadata) noexcept {
    const auto& impl_ = stateOf(*this);
    impl_->runCatching("loadMetadata:", [&] {
        impl_->async([input = HostInput(metadata)](QvlKestroState* impl) {
            const Value& metadata = input.value;
            impl->validSession_.store(false);
            impl->logSelf(metadata, "loadMetadata");
            impl->log(2, "loadMetadata: " + dataText(metadata) + " ");
            if (impl->refuseInput(input)) {
                impl->reportError(2, kInvalidObjectMessage);
                return;
            }
            // Only a dictionary or its JSON text opens a session.
            if (!metadata.is_object() && !metadata.is_string()) {
                QvlUtil::isObjectTypeValidWithErrorLogger(metadata, impl->logger_);
                impl->reportError(2, kInvalidObjectMessage);
                return;
            }
            impl->validSession_.store(true);
            Value dict = QvlUtil::dictionaryWithStringValuesOnly(
                QvlUtil::dictionaryFromInputObjectWithErrorLogger(metadata, impl->logger_));
            if (auto engine = impl->worker()) engine->loadMetadata(dict);
        });
    });
}

void QuorvelKestro::playheadPosition(int64_t position) noexcept {
    const auto& impl_ = stateOf(*this);
    impl_->runCatching("playheadPosition:", [&] {
        impl_->async([position](QvlKestroState* impl) {
            auto engine = impl->storedWorker();
            if (!engine) return;   // shut down: nothing at all
            impl->logSelf(std::to_string(position), "playheadPosition");
            impl->log(2, "playheadPosition: " + std::to_string(position));
            if (!impl->validSession_.load()) {
                impl->log(2, "playheadPosition is ignored as proper metadata was not passed");
                return;
            }
            engine->playheadPosition(position);
        });
    });
}

void QuorvelKestro::sendID3(const Value& tag) noexcept {
    const auto& impl_ = stateOf(*this);
    impl_->runCatching("sendID3:", [&] {
        impl_->async([input = HostInput(tag)](QvlKestroState* impl) {
            const Value& tag = input.value;
            auto engine = impl->storedWorker();
            if (!engine) return;   // shut down: nothing at all
            impl->logSelf(tag, "sendID3");
            impl->log(2, "sendID3 " + (tag.is_null() ? std::string(text::describeMissing()) : dataText(tag)));
            if (impl->refuseInput(input)) {
                impl->reportError(3, "ID3 tag is refused: it is " + bounds::describe(input.verdict));
                return;
            }
            if (!tag.is_string()) {
                impl->reportError(3, "ID3 tag cannot be nil");
                impl->log(2, "Invalid value provided in data. Input should not be empty or null");
                return;
            }
            engine->sendID3(tag.get<std::string>());
        });
    });
}

void QuorvelKestro::updateOTT(const Value& ottInfo) noexcept {
    const auto& impl_ = stateOf(*this);
    impl_->runCatching("updateOTT:", [&] {
        impl_->async([input = HostInput(ottInfo)](QvlKestroState* impl) {
            const Value& ottInfo = input.value;
            impl->logSelf(ottInfo, "updateOTT");
            impl->log(2, "updateOTT: " + dataText(ottInfo) + " ");
            if (impl->refuseInput(input) || !QvlUtil::isObjectTypeValidWithErrorLogger(ottInfo, impl->logger_)) return;
            Value dict = QvlUtil::dictionaryWithStringValuesOnly(
                QvlUtil::dictionaryFromInputObjectWithErrorLogger(ottInfo, impl->logger_));
            if (dict.is_object() && impl->validateOTTInfo(dict)) impl->reportOttStatusUpdate(dict);
        });
    });
}

void QuorvelKestro::stop() noexcept {
    const auto& impl_ = stateOf(*this);
    impl_->runCatching("stop", [&] {
        impl_->async([](QvlKestroState* impl) {
            auto engine = impl->storedWorker();
            if (!engine) return;
            impl->logSelf("", "stop");
            impl->log(2, "stop");
            engine->sessionStopForType(3);
        });
    });
}

void QuorvelKestro::end() noexcept {
    const auto& impl_ = stateOf(*this);
    impl_->runCatching("end", [&] {
        impl_->async([](QvlKestroState* impl) {
            auto engine = impl->storedWorker();
            if (!engine) return;
            impl->logSelf("", "end");
            impl->log(2, "end");
            impl->validSession_.store(false);
            engine->sessionEnd();
        });
    });
}

void QuorvelKestro::setAppDisableApi(bool disable) noexcept {
    const auto& impl_ = stateOf(*this);
    impl_->runCatching("setAppDisableApi:", [&] {
        impl_->async([disable](QvlKestroState* impl) {
            impl->logSelf(boolText(disable), "setAppDisableApi");
            impl->log(2, "setAppDisableApi " + flagText(disable) + " ");
            if (auto engine = impl->worker()) engine->setAppDisableApi(disable);
        });
    });
}

bool QuorvelKestro::appDisableApi() noexcept {
    const auto& impl_ = stateOf(*this);
    bool result = false;
    impl_->runCatching("appDisableApi", [&] {
        impl_->sync("appDisableApi", [&] {
            auto engine = impl_->worker();
            result = engine && engine->appDisableApi();
            impl_->logSelf(boolText(result), "appDisableApi");
            impl_->log(2, "appDisableApi " + flagText(result) + " ");
        });
    });
    return result;
}

bool QuorvelKestro::userOptOut(const std::string& optOut) noexcept {
    const auto& impl_ = stateOf(*this);
    bool result = false;
    impl_->runCatching("userOptOut:", [&] {
        auto impl = impl_;
        impl->sync("userOptOut:", [&] {
            // Text above the limit of every call is refused before it is copied into the
            // event log or a log line; it is an invalid value like any other.
            const auto verdict = bounds::checkText(optOut);
            const bool refused = verdict != bounds::Verdict::Within;
            static const std::string kNone;
            const std::string& text = refused ? kNone : optOut;
            impl->log(2, "userOptOut " + text + " ");
            if (refused) QvlUtil::logRefusedInputWithErrorLogger(verdict, impl->logger_);
            auto apply = [&] {
                auto engine = impl->worker();
                auto keychain = engine ? engine->keychainStorage() : nullptr;
                const bool isOptOut = optOut == QuorvelKestroInternal::kOptOutValue;
                const bool isOptIn = optOut == QuorvelKestroInternal::kOptInValue;
                if (!isOptOut && !isOptIn) {
                    impl->log(2, "Invalid value provided for userOptOut");
                    return;
                }
                if (!keychain) {
                    // Nothing could apply the change: it is not reported as made.
                    impl->log(2, "Meter is not ready. Unable to change userOptOut");
                    return;
                }
                const bool optedOut = keychain->userOptOut();
                if (isOptOut && optedOut) {
                    impl->log(2, "User has been already opted out. Nothing to do");
                    return;
                }
                if (isOptIn && !optedOut) {
                    impl->log(2, "User has been already opted in. Nothing to do");
                    return;
                }
                result = true;
                // Stored before the answer, here on the commands queue: from the moment the
                // host hears "true", every ping made reads the stored flag (a hand-off to run
                // after this call let pings made meanwhile on other queues carry the device id).
                engine->userOptOut(isOptOut);
            };
            apply();
            // Recorded once the choice is stored: the event log decides as it makes a record,
            // and again as it posts it, whether it may carry the device id, and the record of an
            // opt-out made before the flag that holds it back would carry the id.
            impl->logSelf(text, "userOptOut");
        });
    });
    return result;
}

bool QuorvelKestro::optOutStatus() noexcept {
    const auto& impl_ = stateOf(*this);
    bool result = false;
    impl_->runCatching("optOutStatus", [&] {
        impl_->sync("optOutStatus", [&] {
            auto engine = impl_->storedWorker();
            auto keychain = engine ? engine->keychainStorage() : nullptr;
            if (!engine) {
                // No engine (shut down, or not yet made): the user's choice still stands in
                // the stored settings, and a user who opted out stays opted out.
                impl_->log(2, "Meter is not ready. optoutStatus is read from the stored settings");
                keychain = QvlKeychainStorage::create();
            }
            result = (keychain && keychain->userOptOut()) || !QvlDeviceIdAccess::isAdTrackingEnabled();
            if (engine) impl_->logSelf(boolText(result), "optOutStatus");
            impl_->log(2, "optOutStatus " + flagText(result));
        });
    });
    return result;
}

std::optional<std::string> QuorvelKestro::optOutURL() noexcept {
    const auto& impl_ = stateOf(*this);
    std::optional<std::string> result;
    impl_->runCatching("optOutURL", [&] {
        impl_->sync("optOutURL", [&] {
            auto engine = impl_->worker();
            const std::string url = engine ? text::toLowerAscii(engine->optOutURLString()) : "";
            if (!url.empty()) result = url;
            impl_->logSelf(url, "optOutURL");
            if (url.empty()) {
                impl_->log(5, "Cannot retrieve optOutURLString");
            } else {
                impl_->log(2, "optOutURL " + url);
            }
        });
    });
    return result;
}

std::optional<std::string> QuorvelKestro::demographicId() noexcept {
    const auto& impl_ = stateOf(*this);
    std::optional<std::string> result;
    impl_->runCatching("demographicId", [&] {
        impl_->sync("demographicId", [&] {
            auto engine = impl_->worker();
            auto access = engine ? engine->deviceIdAccess() : nullptr;
            if (access) result = access->deviceIdWithEncryption(true);
            impl_->logSelf(result ? Value(*result) : Value(), "demographicId");
            impl_->log(2, "demographicId " + describeOptional(result));
        });
    });
    return result;
}

Value QuorvelKestro::lastEventDict() noexcept {
    const auto& impl_ = stateOf(*this);
    Value result;
    impl_->runCatching("lastEventDict", [&] {
        impl_->sync("lastEventDict", [&] {
            if (!QuorvelKestroInternal::notSupported() && impl_->apiStatusManager_)
                result = impl_->apiStatusManager_->lastEvent();
            impl_->logSelf(result, "lastEventDict");
            impl_->log(2, "lastEventDict " + (result.is_null() ? std::string(text::describeMissing()) : dataText(result)));
        });
    });
    return result;
}

Value QuorvelKestro::lastErrorDict() noexcept {
    const auto& impl_ = stateOf(*this);
    Value result;
    impl_->runCatching("lastErrorDict", [&] {
        impl_->sync("lastErrorDict", [&] {
            if (!QuorvelKestroInternal::notSupported() && impl_->apiStatusManager_)
                result = impl_->apiStatusManager_->lastError();
            impl_->logSelf(result, "lastErrorDict");
            impl_->log(2, "lastErrorDict " + (result.is_null() ? std::string(text::describeMissing()) : dataText(result)));
        });
    });
    return result;
}

std::string QuorvelKestro::meterVersion() noexcept {
    const auto& impl_ = stateOf(*this);
    std::string result;
    impl_->runCatching("meterVersion", [&] {
        if (QuorvelKestroInternal::notSupported()) {
            impl_->logSelf(Value(), "meterVersion");
            return;
        }
        result = QvlUtil::buildVersion() + impl_->apiTypeSuffix() + impl_->integrationTypeSuffix();
        impl_->logSelf(result, "meterVersion");
        impl_->log(2, "meterVersion " + result);
    });
    return result;
}

void QuorvelKestro::setDebug(bool debug) noexcept {
    const auto& impl_ = stateOf(*this);
    impl_->runCatching("setDebug:", [&] {
        impl_->logSelf(boolText(debug), "setDebug");
        impl_->log(2, "setDebug " + flagText(debug) + " ");
        if (impl_->logger_) impl_->logger_->setLogLevel(debug ? 2 : 0);
    });
}

bool QuorvelKestro::debug() noexcept {
    const auto& impl_ = stateOf(*this);
    bool result = false;
    impl_->runCatching("debug", [&] {
        result = impl_->logger_ && impl_->logger_->logLevel() == 2;
        impl_->logSelf(boolText(result), "debug");
        impl_->log(2, "debug " + flagText(result) + " ");
    });
    return result;
}

std::optional<std::string> QuorvelKestro::quorvelId() noexcept {
    const auto& impl_ = stateOf(*this);
    std::optional<std::string> result;
    impl_->runCatching("quorvelId", [&] {
        result = demographicId();
        impl_->logSelf(result ? Value(*result) : Value(), "quorvelId");
    });
    return result;
}

std::optional<std::string> QuorvelKestro::getQuorvelId() noexcept {
    const auto& impl_ = stateOf(*this);
    std::optional<std::string> result;
    impl_->runCatching("getQuorvelId", [&] {
        result = quorvelId();
        impl_->logSelf(result ? Value(*result) : Value(), "getQuorvelId");
    });
    return result;
}

std::optional<std::string> QuorvelKestro::optOutURLString() noexcept {
    const auto& impl_ = stateOf(*this);
    std::optional<std::string> result;
    impl_->runCatching("optOutURLString", [&] {
        result = optOutURL();
        impl_->logSelf(result ? Value(*result) : Value(), "optOutURLString");
    });
    return result;
}

std::string QuorvelKestro::getMeterVersion() noexcept {
    const auto& impl_ = stateOf(*this);
    std::string result;
    impl_->runCatching("getMeterVersion", [&] {
        result = meterVersion();
        impl_->logSelf(result, "getMeterVersion");
    });
    return result;
}

Value QuorvelKestro::getLastEventDict() noexcept {
    const auto& impl_ = stateOf(*this);
    Value result;
    impl_->runCatching("getLastEventDict", [&] {
        result = lastEventDict();
        impl_->logSelf(result, "getLastEventDict");
    });
    return result;
}

Value QuorvelKestro::getLastErrorDict() noexcept {
    const auto& impl_ = stateOf(*this);
    Value result;
    impl_->runCatching("getLastErrorDict", [&] {
        result = lastErrorDict();
        impl_->logSelf(result, "getLastErrorDict");
    });
    return result;
}

// -------------------------------------------------------------------------------------------
// Internal access

void QuorvelKestroInternal::logCATDataForEventTypeFromEventsOwner(QuorvelKestro& kestro, const Value& data,
                                                                 const std::string& eventType,
                                                                 const std::shared_ptr<QvlCATLoggerEventOwner>& owner) {
    stateOf(kestro)->logCATData(data, eventType, owner);
}

void QuorvelKestroInternal::logBoolCATDataForEventTypeFromEventsOwner(QuorvelKestro& kestro, bool data,
                                                                     const std::string& eventType,
                                                                     const std::shared_ptr<QvlCATLoggerEventOwner>& owner) {
    stateOf(kestro)->logCATData(boolText(data), eventType, owner);
}

std::shared_ptr<QvlCATLoggerEventOwner> QuorvelKestroInternal::selfEventsOwner(QuorvelKestro& kestro) {
    return stateOf(kestro);
}
int64_t QuorvelKestroInternal::identifier(const QuorvelKestro& kestro) { return stateOf(kestro)->identifier_.load(); }
bool QuorvelKestroInternal::firstOfAppIdInProcess(const QuorvelKestro& kestro) {
    return stateOf(kestro)->firstOfAppId_.load();
}
std::string QuorvelKestroInternal::appId(const QuorvelKestro& kestro) { return stateOf(kestro)->appId_; }
uint32_t QuorvelKestroInternal::apiType(const QuorvelKestro& kestro) { return stateOf(kestro)->apiType_; }
Value QuorvelKestroInternal::meterAppInfo(const QuorvelKestro& kestro) { return stateOf(kestro)->meterAppInfo_; }
std::string QuorvelKestroInternal::apiTypeSuffix(const QuorvelKestro& kestro) { return stateOf(kestro)->apiTypeSuffix(); }
std::string QuorvelKestroInternal::integrationTypeSuffix(const QuorvelKestro& kestro) {
    return stateOf(kestro)->integrationTypeSuffix();
}
std::shared_ptr<QvlLogger> QuorvelKestroInternal::logger(const QuorvelKestro& kestro) { return stateOf(kestro)->logger_; }
bool QuorvelKestroInternal::validSession(const QuorvelKestro& kestro) { return stateOf(kestro)->validSession_.load(); }
bool QuorvelKestroInternal::workerIsBeingDestroyed(const QuorvelKestro& kestro) {
    return stateOf(kestro)->workerIsBeingDestroyed_.load();
}
std::shared_ptr<QvlApiWorker> QuorvelKestroInternal::worker(QuorvelKestro& kestro) { return stateOf(kestro)->worker(); }
std::shared_ptr<QvlApiWorker> QuorvelKestroInternal::storedWorker(const QuorvelKestro& kestro) {
    return stateOf(kestro)->storedWorker();
}
void QuorvelKestroInternal::drainCommandsQueue(QuorvelKestro& kestro) {
    if (stateOf(kestro)->commandsQueue_) stateOf(kestro)->commandsQueue_->sync([] {});
}
std::shared_ptr<SerialQueue> QuorvelKestroInternal::commandsQueue(const QuorvelKestro& kestro) {
    return stateOf(kestro)->commandsQueue_;
}
void QuorvelKestroInternal::keepWithState(QuorvelKestro& kestro, std::shared_ptr<void> object) {
    stateOf(kestro)->keptWithState_ = std::move(object);
}

void QuorvelKestroInternal::setCreationHookForTesting(std::function<void(const std::string& step)> hook) {
    std::lock_guard<std::mutex> lock(creationHookMutex());
    creationHook() = std::move(hook);
}

void QuorvelKestroInternal::leaveStoresForLaterTurn(const std::string& appId) {
    KestroRegistrar::shared().markStoresLeft(appId);
}
void QuorvelKestroInternal::handOverStoresLeft(const std::string& appId, const std::weak_ptr<QvlApiWorker>& giver) {
    KestroRegistrar::shared().handOverStoresLeft(appId, giver);
}
void QuorvelKestroInternal::engineTakesOverStores(const std::string& appId, const std::shared_ptr<QvlApiWorker>& engine) {
    if (engine && !appId.empty()) KestroRegistrar::shared().engineTakesOverStores(appId, engine);
}
void QuorvelKestroInternal::engineTakesOverStoresNoMore(const std::string& appId, const std::weak_ptr<QvlApiWorker>& engine) {
    if (!appId.empty()) KestroRegistrar::shared().engineTakesOverStoresNoMore(appId, engine);
}
bool QuorvelKestroInternal::takeLeftStores(const std::string& appId) {
    return KestroRegistrar::shared().takeStoresLeft(appId);
}

std::set<long> QuorvelKestroInternal::liveNumbers(const std::string& appId) {
    return KestroRegistrar::shared().numbersInUse(appId);
}

std::vector<std::shared_ptr<QuorvelKestro>> QuorvelKestroInternal::instances() {
    return KestroRegistrar::shared().liveInstances();
}

bool QuorvelKestroInternal::notSupported() {
    // The version test belongs to iOS; other systems number their versions differently.
    const DeviceFacts facts = PlatformSettings::shared().deviceFacts();
    const std::string name = text::toLowerAscii(facts.systemName);
    if (name != "ios" && name != "iphone os" && name != "ipados") return false;
    if (text::integerValue(facts.systemVersion) >= 8) return false;
    QvlLogger::writeConsoleLine(3, "[QuorvelAPPSDK] Failed to initialize, because iOS version of this device is not supported");
    return true;
}

} // namespace quorvel
