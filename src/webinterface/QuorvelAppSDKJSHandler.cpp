// QuorvelAppSDKJSHandler: the page message protocol. One message at a time (under the
// handler's lock): decode and clean it, check the owner, then create, drive, ask or destroy
// the instance of the message's player id, answering into the page or the event emitter.
#include "quorvel/QuorvelAppSDKJSHandler.h"

#include "foundation/QvlLogger.h"
#include "foundation/QvlUtil.h"
#include "platform/Executor.h"
#include "platform/JsonBounds.h"
#include "platform/MainQueue.h"
#include "platform/Text.h"
#include "quorvel/QuorvelEventTracker.h"
#include "quorvel/QuorvelKestro.h"
#include "webinterface/QvlClassRegistry.h"
#include "webinterface/QvlInvocation.h"
#include "webinterface/QvlJSHandlerAccessors.h"
#include "webinterface/QvlJSReply.h"
#include "webinterface/QvlJSLogText.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace quorvel {

// Out of line so that these interfaces' type information and virtual tables are made once,
// inside the library, in every build (sanitizer builds otherwise emit and export them where used).
QuorvelWebView::~QuorvelWebView() = default;
QuorvelObject::~QuorvelObject() = default;

namespace {

constexpr const char* kMessageName = "QuorvelSDKMsg";
constexpr const char* kOwner = "QuorvelAppSDKJSHandler";
constexpr const char* kPrefix = "QuorvelAppSDKJSHandler: ";
constexpr const char* kEmitterClassName = "RCTEventEmitter";
constexpr const char* kEmitterMethod = "sendEventWithName:body:";

constexpr unsigned kInfo = 2;
constexpr unsigned kError = 3;

enum GGEvent : int {
    kUnknownEvent = 0,
    kOptOutStatus = 1,
    kDemographicId = 2,
    kOptOutURL = 3,
    kMeterVersion = 4,
    kLoadMetadata = 5,
    kSendID3 = 6,
    kSetPlayheadPosition = 7,
    kStop = 8,
    kEnd = 9,
    kStaticStart = 10,
    kUpdateOTT = 11,
    kFlush = 12,
};

int ggEventCode(const std::string& lowerCaseName) {
    static const auto& events = *new std::unordered_map<std::string, int>{   // never destroyed: read at exit
        {"optoutstatus", kOptOutStatus}, {"demographicid", kDemographicId}, {"optouturl", kOptOutURL},
        {"meterversion", kMeterVersion}, {"loadmetadata", kLoadMetadata}, {"sendid3", kSendID3},
        {"setplayheadposition", kSetPlayheadPosition}, {"stop", kStop}, {"end", kEnd},
        {"staticstart", kStaticStart}, {"updateott", kUpdateOTT}, {"flush", kFlush},
    };
    auto it = events.find(lowerCaseName);
    return it == events.end() ? kUnknownEvent : it->second;
}

/// App-info keys a page may send under an older name.
Value mapData(const Value& appInfo) {
    static const auto& mapping = *new std::map<std::string, std::string>{   // never destroyed: read at exit
        {"apid", "appid"}, {"zub_sdkdebug", "zub_devdebug"}};
    Value mapped = Value::object();
    for (auto it = appInfo.begin(); it != appInfo.end(); ++it) {
        auto renamed = mapping.find(it.key());
        mapped[renamed == mapping.end() ? it.key() : renamed->second] = it.value();
    }
    return mapped;
}

std::string pointerText(const void* pointer) { return text::format("%p", pointer); }

/// A position from the page: a number or numeric text, as a 64-bit integer (saturated).
/// Nothing for a value that holds no position at all (null, which is what JSON.stringify
/// makes of NaN and which the cleaned message holds as empty text, an object or an array):
/// reading it as 0 would be a jump back to the start.
std::optional<int64_t> positionValue(const Value& value) {
    if (value.is_string()) {
        const std::string& position = value.get_ref<const std::string&>();
        if (text::trimBlanksView(position).empty()) return std::nullopt;
        return text::integerValue(position);
    }
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number_integer()) {
        if (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return std::numeric_limits<int64_t>::max();
        return value.get<int64_t>();
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (std::isnan(d)) return std::nullopt;
        if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
        if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
        return static_cast<int64_t>(d);
    }
    return std::nullopt;
}

} // namespace

// -------------------------------------------------------------------------------------------

class QuorvelAppSDKJSHandler::Impl {
public:
    explicit Impl(bool isTrackEvent) : isTrackEvent_(isTrackEvent), logger_(QvlLogger::create()) {
        logger_->setLogLevel(kError);
    }
    ~Impl() {
        log(kInfo, std::string(kPrefix) + "Destroying QuorvelAppSDKJSHandler");
        {
            std::map<std::string, Instance> released;
            {
                std::lock_guard<std::recursive_mutex> lock(mutex_);
                released.swap(qvlSDKs_);
            }
            releaseTogether(released);
        }
        // Its lines are written before the handler is gone: nothing of it is left to run later.
        logger_->waitForQueuedLines();
    }

    /// Where replies go: a web view, an event emitter, or nowhere.
    struct Emitter {
        std::shared_ptr<QuorvelWebView> webView;
        std::shared_ptr<QuorvelObject> object;
    };

    void receiveFromWebView(const std::string& name, const Value& body, const std::shared_ptr<QuorvelWebView>& webView);
    void receiveFromEmitter(const std::shared_ptr<QuorvelObject>& emitter, const Value& message);

private:
    /// One of the two, as the handler's mode says.
    struct Instance {
        std::shared_ptr<QuorvelKestro> kestro;
        std::shared_ptr<QuorvelEventTracker> tracker;
        explicit operator bool() const { return kestro || tracker; }
    };

    /// Threads that release a handler's instances at the same time, the releasing thread
    /// among them; with more instances than that, each thread takes the next one left.
    static constexpr size_t kReleasingThreads = 128;
    /// Lets go of the instances (the handler held their only references) and returns once
    /// every release has returned.
    static void releaseTogether(std::map<std::string, Instance>& instances) noexcept;

    void didReceiveScriptMessageFromEmitter(const Value& message, const Emitter& emitter);
    void dispatch(const Value& message, const Emitter& emitter);
    void handleInitActionWithPayload(const Value& payload, const std::string& playerId, const Emitter& emitter);
    void handleGGData(const Value& data, const std::string& playerId, const Emitter& emitter);
    void handleTEData(const Value& data, const std::string& playerId, const Emitter& emitter);
    /// The live instance of the player, or an empty one (logged as not created).
    Instance instanceForPlayerId(const std::string& playerId);
    void handleTimeoutForPlayerId(const std::string& playerId);
    void handleOptout(const std::optional<std::string>& optOut, const Instance& instance);
    std::optional<std::string> integrationTypeFromPayload(const Value& payload);
    /// Codes 1 to 4: the value the instance answers with, as reply text.
    std::string valueForEvent(int code, const Instance& instance);
    void postMessage(const Emitter& emitter, const std::string& action, const std::string& playerId,
                     const std::optional<Value>& payload);

    std::string className() const { return isTrackEvent_ ? "QuorvelEventTracker" : "QuorvelKestro"; }
    void log(unsigned level, const std::string& message) const { logger_->logWithLevelMessage(level, message); }

    const bool isTrackEvent_;
    const std::shared_ptr<QvlLogger> logger_;
    std::recursive_mutex mutex_;   // one message at a time; a reply may re-enter from the page
    std::map<std::string, Instance> qvlSDKs_;
};

void QuorvelAppSDKJSHandler::Impl::releaseTogether(std::map<std::string, Instance>& instances) noexcept {
    // A release returns once its instance has shut down, and it waits up to a bound for an
    // upload still on its way: one after another, a page with many players waiting on a slow
    // collector would take that bound once per player. Released at the same time, on threads
    // of their own, they take it about once. Each release is the instance's own, whole: the
    // calls queued before it reach the engine first, its lines are written, its store is let
    // go, and this returns only after the last of them, so nothing of a released instance
    // runs once the handler is gone.
    // Whatever is left in `instances` (all of them when no thread could be had) the caller
    // releases in turn.
    struct Left {
        std::mutex mutex;
        std::vector<Instance> instances;
    };
    /// Every thread made is waited for, whatever happens meanwhile.
    struct Threads {
        std::vector<std::thread> made;
        void joinAll() noexcept {
            for (auto& thread : made) {
                if (!thread.joinable()) continue;
                try {
                    thread.join();
                } catch (...) {
                    thread.detach();   // cannot be (a thread of ours, not this one); never std::terminate
                }
            }
        }
        ~Threads() { joinAll(); }
    };
    try {
        // On the main queue a release only queues its shutdown and returns; and a delegate call
        // this thread is in, which a release on another thread would wait for, could never end.
        if (instances.size() <= 1 || MainQueue::queue()->isCurrent()) return;
        auto left = std::make_shared<Left>();
        left->instances.reserve(instances.size());
        for (auto& entry : instances) left->instances.push_back(std::move(entry.second));
        instances.clear();
        const auto releaseTheRest = [left]() noexcept {
            try {
                for (;;) {
                    Instance next;
                    {
                        std::lock_guard<std::mutex> lock(left->mutex);
                        if (left->instances.empty()) return;
                        next = std::move(left->instances.back());
                        left->instances.pop_back();
                    }
                    next = Instance{};   // the release
                }
            } catch (...) {
                // Nothing may leave a release; the instances still left go with `left`.
            }
        };
        Threads threads;
        try {
            const size_t wanted = std::min(left->instances.size(), kReleasingThreads) - 1;
            threads.made.reserve(wanted);
            for (size_t i = 0; i < wanted; ++i) threads.made.emplace_back(releaseTheRest);
        } catch (...) {
            // Fewer threads than wanted (none, at worst): those made, and this one, take the rest.
        }
        releaseTheRest();
        // The pool may run other work in this thread's place while it waits for the others.
        Executor::BlockingScope blocked;
        threads.joinAll();
    } catch (...) {
        // What no thread took is released in turn: here (with `left`) or by the caller.
    }
}

void QuorvelAppSDKJSHandler::Impl::receiveFromWebView(const std::string& name, const Value& body,
                                                      const std::shared_ptr<QuorvelWebView>& webView) {
    log(kInfo, std::string(kPrefix) + "didReceiveScriptMessage: " + js::textForLog(name) + " with body: " + js::describeForLog(body) +
                   " from: " + (webView ? "<QuorvelWebView: " + pointerText(webView.get()) + ">" : text::describeMissing()));
    if (name != kMessageName) {
        log(kError, std::string(kPrefix) + "unknown JS message: " + js::textForLog(name));
        return;
    }
    didReceiveScriptMessageFromEmitter(body, Emitter{webView, nullptr});
}

void QuorvelAppSDKJSHandler::Impl::receiveFromEmitter(const std::shared_ptr<QuorvelObject>& emitter, const Value& message) {
    const std::string emitterText =
        emitter ? "<" + emitter->className() + ": " + pointerText(emitter.get()) + ">" : text::describeMissing();
    log(kInfo, std::string(kPrefix) + "didReceiveScriptMessage: " + js::describeForLog(message) + " from: " + emitterText);
    if (emitter && !QvlClassRegistry::isKindOfClass(*emitter, kEmitterClassName)) {
        log(kError, std::string(kPrefix) + "unknown JS emitter: " + emitterText);
        return;
    }
    didReceiveScriptMessageFromEmitter(message, Emitter{nullptr, emitter});
}

void QuorvelAppSDKJSHandler::Impl::didReceiveScriptMessageFromEmitter(const Value& message, const Emitter& emitter) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!message.is_string()) {
        log(kError, std::string(kPrefix) + "Type of message should be a string but it's: " + js::describeForLog(message));
        return;
    }
    const std::string& messageText = message.get_ref<const std::string&>();
    auto decodingFailed = [&](const std::string& error) {
        log(kError, std::string(kPrefix) + "JSON serialization message: " + js::describeForLog(message) + " error: " + error);
    };
    if (messageText.size() > kMaxMessageLength) {
        decodingFailed("The message is longer than " + std::to_string(kMaxMessageLength) + " bytes.");
        return;
    }
    if (!bounds::jsonTextWithinDepth(messageText)) {
        decodingFailed("The message is " + bounds::describe(bounds::Verdict::TooDeep) + ".");
        return;
    }
    const Value decoded = text::parseJson(messageText);
    if (decoded.is_discarded()) {
        decodingFailed(QvlUtil::JSONParseErrorText(messageText));
        return;
    }
    try {
        dispatch(QvlUtil::clearItem(decoded), emitter);
    } catch (const QvlJSHandlerError& thrown) {
        log(kError, thrown.text());
    } catch (const std::exception& exception) {
        decodingFailed(exception.what());
    } catch (...) {
        decodingFailed("unknown exception");
    }
}

void QuorvelAppSDKJSHandler::Impl::dispatch(const Value& message, const Emitter& emitter) {
    const std::string owner = QvlJSHandlerAccessors::jsOwner(message);
    if (owner != kOwner) {
        log(kError, std::string(kPrefix) + "Unknown owner: " + js::textForLog(owner));
        return;
    }
    const std::string action = QvlJSHandlerAccessors::jsAction(message);
    const std::string lowerAction = text::toLowerAscii(action);
    if (lowerAction == "init") {
        const Value payload = QvlJSHandlerAccessors::jsPayload(message);
        handleInitActionWithPayload(payload, QvlJSHandlerAccessors::jsPlayerId(payload), emitter);
    } else if (lowerAction == "ggpm" && !isTrackEvent_) {
        const Value payload = QvlJSHandlerAccessors::jsPayload(message);
        const Value data = QvlJSHandlerAccessors::jsData(payload);
        handleGGData(data, QvlJSHandlerAccessors::jsPlayerId(payload), emitter);
    } else if (lowerAction == "trackevent" && isTrackEvent_) {
        const Value payload = QvlJSHandlerAccessors::jsPayload(message);
        const Value data = QvlJSHandlerAccessors::jsData(payload);
        handleTEData(data, QvlJSHandlerAccessors::jsPlayerId(payload), emitter);
    } else if (lowerAction == "timeout") {
        handleTimeoutForPlayerId(QvlJSHandlerAccessors::jsPlayerId(QvlJSHandlerAccessors::jsPayload(message)));
    } else {
        log(kError, std::string(kPrefix) + "Unknown action: " + js::textForLog(action));
    }
}

void QuorvelAppSDKJSHandler::Impl::handleInitActionWithPayload(const Value& payload, const std::string& playerId,
                                                               const Emitter& emitter) {
    log(kInfo, std::string(kPrefix) + "handleInitAction payload: " + js::describeForLog(payload));
    bool created = false;
    try {
        const std::string appId = QvlJSHandlerAccessors::jsIosId(payload);
        const Value data = QvlJSHandlerAccessors::jsData(payload);
        Value appInfo = mapData(QvlJSHandlerAccessors::jsGgParams(data));
        appInfo["zub_playerid"] = playerId;
        appInfo["appid"] = appId;
        if (auto integrationType = integrationTypeFromPayload(payload)) appInfo["inttype"] = *integrationType;

        if (qvlSDKs_.count(playerId)) {
            log(kError, std::string(kPrefix) + className() + " instance already created: " + js::textForLog(playerId));
        } else {
            Instance instance;
            if (isTrackEvent_) instance.tracker = QuorvelEventTracker::create(appInfo);
            else instance.kestro = QuorvelKestro::create(appInfo);
            if (instance) {
                qvlSDKs_[playerId] = instance;
                created = true;
                log(kInfo, std::string(kPrefix) + "Created instance: " + js::textForLog(playerId));
                handleOptout(QvlJSHandlerAccessors::jsOptout(appInfo), instance);
            } else {
                log(kError, std::string(kPrefix) + "Failure to create " + className() + " instance: " + js::textForLog(playerId));
            }
        }
    } catch (const QvlJSHandlerError& thrown) {
        log(kError, thrown.text());
    }
    postMessage(emitter, isTrackEvent_ ? "init-trackEvent" : "init-ggPM", playerId,
                Value{{"result", created ? "true" : "false"}});
}

std::optional<std::string> QuorvelAppSDKJSHandler::Impl::integrationTypeFromPayload(const Value& payload) {
    const Value type = text::member(payload, "inttype");
    if (!type.is_string()) return std::nullopt;
    const std::string& name = type.get_ref<const std::string&>();
    if (name == "HybridWebview") return std::string("h");
    if (name == "ReactWebview") return std::string("w");
    log(kError, std::string(kPrefix) + "Invalid integration type passed by BSDK: " + js::textForLog(name));
    return std::nullopt;
}

void QuorvelAppSDKJSHandler::Impl::handleOptout(const std::optional<std::string>& optOut, const Instance& instance) {
    if (!optOut) return;
    log(kInfo, std::string(kPrefix) + "Set optout: " + *optOut);
    if (instance.tracker) instance.tracker->trackEvent(Value{{"optout", *optOut}});
    else if (instance.kestro) instance.kestro->userOptOut(*optOut);
}

std::string QuorvelAppSDKJSHandler::Impl::valueForEvent(int code, const Instance& instance) {
    // An instance without a demographic id or opt-out URL answers with empty text.
    auto orEmpty = [](const std::optional<std::string>& value) { return value.value_or(std::string()); };
    auto answer = [&](auto& source) -> std::string {
        switch (code) {
        case kOptOutStatus: return source.optOutStatus() ? "1" : "0";
        case kDemographicId: return orEmpty(source.demographicId());
        case kOptOutURL: return orEmpty(source.optOutURL());
        default: return source.meterVersion();
        }
    };
    return instance.tracker ? answer(*instance.tracker) : answer(*instance.kestro);
}

QuorvelAppSDKJSHandler::Impl::Instance QuorvelAppSDKJSHandler::Impl::instanceForPlayerId(const std::string& playerId) {
    auto found = qvlSDKs_.find(playerId);
    if (found != qvlSDKs_.end() && found->second) return found->second;
    log(kError, std::string(kPrefix) + className() + " instance not created: " + js::textForLog(playerId));
    return {};
}

void QuorvelAppSDKJSHandler::Impl::handleGGData(const Value& data, const std::string& playerId, const Emitter& emitter) {
    const Instance instance = instanceForPlayerId(playerId);
    if (!instance.kestro) return;
    QuorvelKestro& kestro = *instance.kestro;
    try {
        const Value param1 = text::member(data, "param1");
        const std::string event = text::toLowerAscii(QvlJSHandlerAccessors::jsEvent(data));
        const int code = ggEventCode(event);
        switch (code) {
        case kOptOutStatus:
        case kDemographicId:
        case kOptOutURL:
        case kMeterVersion:
            postMessage(emitter, event, playerId, Value{{"value", valueForEvent(code, instance)}});
            break;
        case kLoadMetadata:
            if (param1.is_object() && text::member(param1, "type") == "content") kestro.play(Value::object());
            kestro.loadMetadata(param1);
            break;
        case kSendID3:
            if (param1.is_string()) {
                kestro.sendID3(param1);
            } else {
                log(kError, std::string(kPrefix) + "Type of data in call " + js::textForLog(event) +
                                " should be a string but it's: " + js::describeForLog(param1));
            }
            break;
        case kSetPlayheadPosition:
            if (const auto position = positionValue(param1)) {
                kestro.playheadPosition(*position);
            } else {
                log(kError, std::string(kPrefix) + "Type of data in call " + js::textForLog(event) +
                                " should be a number but it's: " +
                                (param1.is_string() ? std::string("(null or empty text)") : js::describeForLog(param1)));
            }
            break;
        case kStop:
        case kFlush: kestro.stop(); break;
        case kEnd: kestro.end(); break;
        case kStaticStart: kestro.loadMetadata(param1); break;
        case kUpdateOTT: kestro.updateOTT(param1); break;
        default: log(kError, std::string(kPrefix) + "QuorvelKestro unknown event: " + js::textForLog(event)); break;
        }
    } catch (const QvlJSHandlerError& thrown) {
        log(kError, std::string(kPrefix) + "QuorvelKestro " + thrown.text());
    }
}

void QuorvelAppSDKJSHandler::Impl::handleTEData(const Value& data, const std::string& playerId, const Emitter& emitter) {
    const Instance instance = instanceForPlayerId(playerId);
    if (!instance.tracker) return;
    try {
        const Value param1 = text::member(data, "param1");
        const std::string event = text::toLowerAscii(QvlJSHandlerAccessors::jsEvent(data));
        const int code = ggEventCode(event);
        switch (code) {
        case kOptOutStatus:
        case kDemographicId:
        case kOptOutURL:
        case kMeterVersion:
            postMessage(emitter, event, playerId, Value{{"value", valueForEvent(code, instance)}});
            break;
        case kFlush: instance.tracker->trackEvent(Value{{"event", "pause"}}); break;
        default: instance.tracker->trackEvent(param1); break;
        }
    } catch (const QvlJSHandlerError& thrown) {
        log(kError, std::string(kPrefix) + "QuorvelEventTracker " + thrown.text());
    }
}

void QuorvelAppSDKJSHandler::Impl::handleTimeoutForPlayerId(const std::string& playerId) {
    log(kInfo, std::string(kPrefix) + "Destroying instance: " + js::textForLog(playerId) + " due to timeout action");
    auto found = qvlSDKs_.find(playerId);
    if (found == qvlSDKs_.end()) {
        log(kError, std::string(kPrefix) + className() + " instance not created: " + js::textForLog(playerId));
        return;
    }
    qvlSDKs_.erase(found);
}

void QuorvelAppSDKJSHandler::Impl::postMessage(const Emitter& emitter, const std::string& action,
                                               const std::string& playerId, const std::optional<Value>& payload) {
    const std::string reply = QvlJSReply::replyJSONText(playerId, payload);
    if (emitter.object && QvlClassRegistry::isKindOfClass(*emitter.object, kEmitterClassName)) {
        const std::string name = kMessageName;
        const std::string body = QvlJSReply::emitterBody(action, reply);
        auto invocation = QvlInstanceMethodInvocation::create(emitter.object, kEmitterMethod);
        if (!invocation) {
            // Saying "invoked" for a call that never happened would hide a lost reply.
            log(kError, std::string(kPrefix) + "could not invoke " + kEmitterMethod + " on <" +
                            emitter.object->className() + ": " + pointerText(emitter.object.get()) + ">");
            return;
        }
        invocation->setArgument(name, 0);
        invocation->setArgument(body, 1);
        invocation->invoke();
        log(kInfo, std::string(kPrefix) + "invoked " + kEmitterMethod + "(" + name + ", " + js::describeForLog(body) + ")");
        return;
    }
    if (!emitter.webView) return;   // a null emitter's replies go nowhere
    const std::string script = QvlJSReply::webViewScript(action, reply);
    std::weak_ptr<QvlLogger> weakLogger = logger_;
    emitter.webView->evaluateJavaScript(script, [weakLogger, script](const Value& result, const std::string& error) {
        if (auto logger = weakLogger.lock()) {
            logger->logWithLevelMessage(kInfo, std::string(kPrefix) + "evaluateJavaScript: " + js::describeForLog(script) + "\n" +
                                                   js::describeForLog(result) + "\n" +
                                                   (error.empty() ? std::string(text::describeMissing()) : error));
        }
    });
}

// --- public class ---------------------------------------------------------------------------

QuorvelAppSDKJSHandler::QuorvelAppSDKJSHandler() = default;

QuorvelAppSDKJSHandler::~QuorvelAppSDKJSHandler() = default;

std::shared_ptr<QuorvelAppSDKJSHandler> QuorvelAppSDKJSHandler::create(const Value& apiType) noexcept {
    try {
        const bool isTrackEvent = apiType.is_string() && text::toLowerAscii(apiType.get<std::string>()) == "trackevent";
        std::shared_ptr<QuorvelAppSDKJSHandler> handler(new QuorvelAppSDKJSHandler());
        handler->impl_ = std::make_unique<Impl>(isTrackEvent);
        return handler;
    } catch (...) {
        return nullptr;
    }
}

void QuorvelAppSDKJSHandler::userContentControllerDidReceiveScriptMessage(const std::string& messageName, const Value& body,
                                                                          const std::shared_ptr<QuorvelWebView>& webView) noexcept {
    try {
        impl_->receiveFromWebView(messageName, body, webView);
    } catch (...) {
        // Nothing reaches the page's host; the message is dropped.
    }
}

void QuorvelAppSDKJSHandler::jsEventEmitterDidReceiveScriptMessage(const std::shared_ptr<QuorvelObject>& emitter,
                                                                   const Value& message) noexcept {
    try {
        impl_->receiveFromEmitter(emitter, message);
    } catch (...) {
        // Nothing reaches the emitter's host; the message is dropped.
    }
}

} // namespace quorvel
