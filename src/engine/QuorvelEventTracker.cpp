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

#include <deque>
#include <exception>
#include <functional>
#include <mutex>

namespace quorvel {

// Out of line so that the delegate's type information and virtual table are made once, inside
// the library, in every build (sanitizer builds otherwise emit and export them where used).
QuorvelEventTrackerDelegate::~QuorvelEventTrackerDelegate() = default;

namespace {
/// The API type of the measurement instance a tracker wraps.
constexpr uint32_t kTrackerApiType = 0;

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
    void recordData(bool data, const std::string& eventType) {
        if (kestro_)
            QuorvelKestroInternal::logBoolCATDataForEventTypeFromEventsOwner(*kestro_, data, eventType, shared_from_this());
    }
    void recordData(const std::optional<std::string>& data, const std::string& eventType) {
        recordEvent(data ? Value(*data) : Value(), eventType);
    }
    void recordData(const std::string& data, const std::string& eventType) { recordEvent(Value(data), eventType); }
    void recordData(const Value& data, const std::string& eventType) { recordEvent(data, eventType); }

    /// A value getter: the wrapped instance's same-named call, then a record of the tracker's
    /// own with the result as data.
    template <typename Result, typename Call>
    Result forward(const char* name, Call call) noexcept {
        Result result{};
        runCatching(name, [&] {
            result = call(*kestro_);
            recordData(result, name);
        });
        return result;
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
    void quorvelKestroEventOccurred(QuorvelKestro*, const Value& event) override { deliver(Report{false, event}); }
    void quorvelKestroErrorOccurred(QuorvelKestro*, const Value& error) override { deliver(Report{true, error}); }

    /// Creation is decided: reports held back meanwhile go out on the main queue, in order,
    /// with the tracker when it was made and with none when it was refused.
    void creationFinished(const std::shared_ptr<QuorvelEventTracker>& tracker) {
        {
            std::lock_guard<std::mutex> lock(reportsMutex_);
            owner_ = tracker;
            creating_ = false;
        }
        // The task also keeps this state alive until the refusal's reports have been delivered.
        dispatch_async_safe(nullptr, MainQueue::queue(), [self = shared_from_this()] { self->flushHeldReports(); });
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

    struct Report {
        bool error = false;
        Value value;
    };

    /// A report of the wrapped instance (on the main queue). While the creation is undecided
    /// it is not yet known which tracker to show the host: it waits, as do the reports after
    /// it until the waiting ones are out.
    void deliver(Report report) {
        {
            std::lock_guard<std::mutex> lock(reportsMutex_);
            if (creating_ || !heldReports_.empty()) {
                heldReports_.push_back(std::move(report));
                return;
            }
        }
        forward(report);
    }

    void flushHeldReports() {
        for (;;) {
            Report report;
            {
                std::lock_guard<std::mutex> lock(reportsMutex_);
                if (heldReports_.empty()) return;
                report = std::move(heldReports_.front());
                heldReports_.pop_front();
            }
            forward(report);
        }
    }

    void forward(const Report& report) {
        auto delegate = delegate_.lock();
        if (!delegate) return;
        std::shared_ptr<QuorvelEventTracker> tracker;
        {
            std::lock_guard<std::mutex> lock(reportsMutex_);
            tracker = owner_.lock();
        }
        if (report.error) {
            delegate->quorvelEventTrackerErrorOccurred(tracker.get(), report.value);
        } else {
            delegate->quorvelEventTrackerEventOccurred(tracker.get(), report.value);
        }
    }

    std::mutex reportsMutex_;   // guards the fields below
    bool creating_ = true;
    std::weak_ptr<QuorvelEventTracker> owner_;   // the tracker once made; none when refused
    std::deque<Report> heldReports_;
};

QuorvelEventTracker::QuorvelEventTracker() noexcept = default;

QuorvelEventTracker::~QuorvelEventTracker() {
    try {
        // The tracker's state is the wrapped instance's delegate, and the shutdown's 2002
        // reaches the host through it (with no tracker, as this one is gone). Released with the
        // state, the instance would find no delegate to report to: the instance's own state
        // keeps it instead, until its last report has been delivered on the main queue.
        std::shared_ptr<Impl> impl = std::move(impl_);
        if (impl) {
            std::shared_ptr<QuorvelKestro> kestro = std::move(impl->kestro_);
            if (kestro) {
                QuorvelKestroInternal::keepWithState(*kestro, std::move(impl));
                kestro.reset();   // shuts its engine down
            }
        }
        impl.reset();
    } catch (...) {
        // Nothing may leave a destructor.
    }
}

std::shared_ptr<QuorvelEventTracker> QuorvelEventTracker::create(const Value& appInfo,
                                                                 std::weak_ptr<QuorvelEventTrackerDelegate> delegate) noexcept {
    std::shared_ptr<Impl> impl;
    try {
        std::shared_ptr<QuorvelEventTracker> tracker(new QuorvelEventTracker());
        impl = std::make_shared<Impl>();
        tracker->impl_ = impl;
        impl->delegate_ = std::move(delegate);
        impl->kestro_ = QuorvelKestroInternal::create(appInfo, kTrackerApiType, std::weak_ptr<QuorvelKestroDelegate>(impl), impl);
        if (!impl->kestro_) {
            impl->creationFinished(nullptr);
            return nullptr;
        }
        impl->creationFinished(tracker);
        return tracker;
    } catch (...) {
    }
    try {
        if (impl) impl->creationFinished(nullptr);
    } catch (...) {
    }
    return nullptr;
}

void QuorvelEventTracker::trackEvent(const Value& event) noexcept {
    impl_->runCatching("trackEvent:", [&] { impl_->machine_.trackEvent(event); });
}

bool QuorvelEventTracker::optOutStatus() noexcept {
    return impl_->forward<bool>("optOutStatus", [](QuorvelKestro& k) { return k.optOutStatus(); });
}

void QuorvelEventTracker::setAppDisableApi(bool disable) noexcept {
    impl_->runCatching("setAppDisableApi:", [&] {
        impl_->kestro_->setAppDisableApi(disable);
        impl_->recordData(disable, "setAppDisableApi");
    });
}

bool QuorvelEventTracker::appDisableApi() noexcept {
    return impl_->forward<bool>("appDisableApi", [](QuorvelKestro& k) { return k.appDisableApi(); });
}

void QuorvelEventTracker::setDebug(bool debug) noexcept {
    impl_->runCatching("setDebug:", [&] {
        impl_->kestro_->setDebug(debug);
        impl_->recordData(debug, "setDebug");
    });
}

bool QuorvelEventTracker::debug() noexcept {
    return impl_->forward<bool>("debug", [](QuorvelKestro& k) { return k.debug(); });
}

std::optional<std::string> QuorvelEventTracker::quorvelId() noexcept {
    // An alias, as on the instance: the call it stands for makes its record ("demographicId"),
    // then the alias its own.
    std::optional<std::string> result;
    impl_->runCatching("quorvelId", [&] {
        result = demographicId();
        impl_->recordData(result, "quorvelId");
    });
    return result;
}

std::optional<std::string> QuorvelEventTracker::demographicId() noexcept {
    return impl_->forward<std::optional<std::string>>("demographicId", [](QuorvelKestro& k) { return k.demographicId(); });
}

std::optional<std::string> QuorvelEventTracker::optOutURL() noexcept {
    return impl_->forward<std::optional<std::string>>("optOutURL", [](QuorvelKestro& k) { return k.optOutURL(); });
}

std::string QuorvelEventTracker::meterVersion() noexcept {
    return impl_->forward<std::string>("meterVersion", [](QuorvelKestro& k) { return k.meterVersion(); });
}

Value QuorvelEventTracker::lastEventDict() noexcept {
    return impl_->forward<Value>("lastEventDict", [](QuorvelKestro& k) { return k.lastEventDict(); });
}

Value QuorvelEventTracker::lastErrorDict() noexcept {
    return impl_->forward<Value>("lastErrorDict", [](QuorvelKestro& k) { return k.lastErrorDict(); });
}

} // namespace quorvel
