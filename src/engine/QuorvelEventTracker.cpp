// QuorvelEventTracker: owns a measurement instance of api type 0, hands each host event to the
// state machine, forwards the value getters and passes the instance's status reports on to the
// host with the tracker in place of the instance.
#include "quorvel/QuorvelEventTracker.h"

#include "engine/QuorvelKestroInternal.h"
#include "engine/QvlApiWorker.h"
#include "engine/QvlEventTrackerStateMachine.h"
#include "engine/QvlEventTrackerTarget.h"
#include "foundation/QvlDispatchSafe.h"
#include "foundation/QvlErrorReporter.h"
#include "foundation/QvlLogger.h"
#include "platform/MainQueue.h"
#include "quorvel/QuorvelKestro.h"
#include "upload/QvlCATLogger.h"

#include <exception>
#include <functional>
#include <mutex>

namespace quorvel {

namespace {
/// The API type of the measurement instance a tracker wraps.
constexpr uint32_t kTrackerApiType = 0;

Value optionalValue(const std::optional<std::string>& text) { return text ? Value(*text) : Value(); }
} // namespace

// The tracker's state. It is the wrapped instance's delegate and events owner, and the state
// machine's target, so that none of these internal roles shows in the public header.
class QuorvelEventTracker::Impl : public QvlCATLoggerEventOwner,
                                  public QuorvelKestroDelegate,
                                  public QvlEventTrackerTarget,
                                  public std::enable_shared_from_this<QuorvelEventTracker::Impl> {
public:
    Impl() : machine_(*this) {}

    /// Runs the work; a throw is reported to the wrapped engine's error reporter.
    void runCatching(const char* method, const std::function<void()>& work) noexcept {
        try {
            work();
            return;
        } catch (const std::exception& e) {
            report(&e, method);
        } catch (...) {
            report(nullptr, method);
        }
    }

    /// logCATData:forEventType:fromEventsOwner: with the tracker as owner.
    void recordEvent(const Value& data, const std::string& eventType) override {
        if (kestro_) QuorvelKestroInternal::logCATDataForEventTypeFromEventsOwner(*kestro_, data, eventType, shared_from_this());
    }
    void recordBool(bool data, const std::string& eventType) {
        if (kestro_)
            QuorvelKestroInternal::logBoolCATDataForEventTypeFromEventsOwner(*kestro_, data, eventType, shared_from_this());
    }

    // --- QvlEventTrackerTarget: the wrapped instance's calls ---
    void play(const Value& playInfo) override { kestro_->play(playInfo); }
    void loadMetadata(const Value& metadata) override { kestro_->loadMetadata(metadata); }
    void playheadPosition(int64_t position) override { kestro_->playheadPosition(position); }
    void sendID3(const std::string& tag) override { kestro_->sendID3(tag); }
    void updateOTT(const Value& ottInfo) override { kestro_->updateOTT(ottInfo); }
    void stop() override { kestro_->stop(); }
    void end() override { kestro_->end(); }
    bool userOptOut(const std::string& optOut) override { return kestro_->userOptOut(optOut); }
    void log(unsigned level, const std::string& message) override {
        if (auto logger = QuorvelKestroInternal::logger(*kestro_)) logger->logWithLevelMessage(level, message);
    }

    // --- QuorvelKestroDelegate: the wrapped instance's reports, on the main queue ---
    void quorvelKestroEventOccurred(QuorvelKestro*, const Value& event) override {
        auto delegate = delegate_.lock();
        if (!delegate) return;
        auto tracker = owner();
        delegate->quorvelEventTrackerEventOccurred(tracker.get(), event);
    }
    void quorvelKestroErrorOccurred(QuorvelKestro*, const Value& error) override {
        auto delegate = delegate_.lock();
        if (!delegate) return;
        auto tracker = owner();
        delegate->quorvelEventTrackerErrorOccurred(tracker.get(), error);
    }

    /// The tracker the host may be shown: none until its creation has succeeded.
    std::shared_ptr<QuorvelEventTracker> owner() const {
        std::lock_guard<std::mutex> lock(ownerMutex_);
        return owner_.lock();
    }
    void setOwner(const std::shared_ptr<QuorvelEventTracker>& tracker) {
        std::lock_guard<std::mutex> lock(ownerMutex_);
        owner_ = tracker;
    }

    // Set during creation, read-only afterwards.
    std::shared_ptr<QuorvelKestro> kestro_;
    std::weak_ptr<QuorvelEventTrackerDelegate> delegate_;
    QvlEventTrackerStateMachine machine_;

private:
    void report(const std::exception* exception, const char* method) noexcept {
        try {
            auto engine = kestro_ ? QuorvelKestroInternal::storedWorker(*kestro_) : nullptr;
            if (auto reporter = engine ? engine->errorReporter() : nullptr) reporter->reportExceptionInMethod(exception, method);
        } catch (...) {
        }
    }

    mutable std::mutex ownerMutex_;
    std::weak_ptr<QuorvelEventTracker> owner_;
};

QuorvelEventTracker::QuorvelEventTracker() noexcept = default;

QuorvelEventTracker::~QuorvelEventTracker() {
    try {
        impl_.reset();   // the wrapped instance goes with it and shuts its engine down
    } catch (...) {
        // Nothing may leave a destructor.
    }
}

std::shared_ptr<QuorvelEventTracker> QuorvelEventTracker::create(const Value& appInfo,
                                                                 std::weak_ptr<QuorvelEventTrackerDelegate> delegate) noexcept {
    try {
        std::shared_ptr<QuorvelEventTracker> tracker(new QuorvelEventTracker());
        auto impl = std::make_shared<Impl>();
        tracker->impl_ = impl;
        impl->delegate_ = std::move(delegate);
        impl->kestro_ = QuorvelKestroInternal::create(appInfo, kTrackerApiType, std::weak_ptr<QuorvelKestroDelegate>(impl), impl);
        if (!impl->kestro_) {
            // The refusal's status errors reach the host on the main queue after this returns:
            // keep the forwarding state until they have been delivered (queued behind them).
            dispatch_async_safe(nullptr, MainQueue::queue(), [impl] {});
            return nullptr;
        }
        impl->setOwner(tracker);
        return tracker;
    } catch (...) {
        return nullptr;
    }
}

void QuorvelEventTracker::trackEvent(const Value& event) noexcept {
    impl_->runCatching("trackEvent:", [&] { impl_->machine_.trackEvent(event); });
}

bool QuorvelEventTracker::optOutStatus() noexcept {
    bool result = false;
    impl_->runCatching("optOutStatus", [&] {
        result = impl_->kestro_->optOutStatus();
        impl_->recordBool(result, "optOutStatus");
    });
    return result;
}

void QuorvelEventTracker::setAppDisableApi(bool disable) noexcept {
    impl_->runCatching("setAppDisableApi:", [&] {
        impl_->kestro_->setAppDisableApi(disable);
        impl_->recordBool(disable, "setAppDisableApi");
    });
}

bool QuorvelEventTracker::appDisableApi() noexcept {
    bool result = false;
    impl_->runCatching("appDisableApi", [&] {
        result = impl_->kestro_->appDisableApi();
        impl_->recordBool(result, "appDisableApi");
    });
    return result;
}

void QuorvelEventTracker::setDebug(bool debug) noexcept {
    impl_->runCatching("setDebug:", [&] {
        impl_->kestro_->setDebug(debug);
        impl_->recordBool(debug, "setDebug");
    });
}

bool QuorvelEventTracker::debug() noexcept {
    bool result = false;
    impl_->runCatching("debug", [&] {
        result = impl_->kestro_->debug();
        impl_->recordBool(result, "debug");
    });
    return result;
}

std::optional<std::string> QuorvelEventTracker::quorvelId() noexcept {
    std::optional<std::string> result;
    impl_->runCatching("quorvelId", [&] {
        result = impl_->kestro_->demographicId();
        impl_->recordEvent(optionalValue(result), "quorvelId");
    });
    return result;
}

std::optional<std::string> QuorvelEventTracker::demographicId() noexcept {
    std::optional<std::string> result;
    impl_->runCatching("demographicId", [&] {
        result = impl_->kestro_->demographicId();
        impl_->recordEvent(optionalValue(result), "demographicId");
    });
    return result;
}

std::optional<std::string> QuorvelEventTracker::optOutURL() noexcept {
    std::optional<std::string> result;
    impl_->runCatching("optOutURL", [&] {
        result = impl_->kestro_->optOutURL();
        impl_->recordEvent(optionalValue(result), "optOutURL");
    });
    return result;
}

std::string QuorvelEventTracker::meterVersion() noexcept {
    std::string result;
    impl_->runCatching("meterVersion", [&] {
        result = impl_->kestro_->meterVersion();
        impl_->recordEvent(result, "meterVersion");
    });
    return result;
}

Value QuorvelEventTracker::lastEventDict() noexcept {
    Value result;
    impl_->runCatching("lastEventDict", [&] {
        result = impl_->kestro_->lastEventDict();
        impl_->recordEvent(result, "lastEventDict");
    });
    return result;
}

Value QuorvelEventTracker::lastErrorDict() noexcept {
    Value result;
    impl_->runCatching("lastErrorDict", [&] {
        result = impl_->kestro_->lastErrorDict();
        impl_->recordEvent(result, "lastErrorDict");
    });
    return result;
}

} // namespace quorvel
