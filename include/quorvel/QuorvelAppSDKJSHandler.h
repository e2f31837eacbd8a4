#pragma once
// JavaScript in a web page (or a cross-platform host's event emitter) drives measurement
// through one handler: the page creates instances by player id, sends them events, asks for
// values and destroys them, and the handler answers into the page.
//
// A page posts JSON text to the handler named "QuorvelSDKMsg":
//   window.webkit.messageHandlers.QuorvelSDKMsg.postMessage(JSON.stringify(
//       {owner: "QuorvelAppSDKJSHandler", action: "init", payload: {id: "player1", iosid: "P...", data: {...}}}));
// and receives the replies as `message` events of its window (`event.data` is JSON text).
//
// No call throws; whatever goes wrong is logged on the handler's own logger.
#include "quorvel/QuorvelPlatform.h"

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quorvel {

/// The key of the player id in page messages and replies.
inline constexpr const char* kJSParamPlayerId = "id";

/// A page the handler answers into. `completion` may be called on any thread, once.
class QuorvelWebView {
public:
    virtual ~QuorvelWebView();
    virtual void evaluateJavaScript(const std::string& script,
                                    std::function<void(const Value& result, const std::string& error)> completion) = 0;
};

/// An object of a class registered with `QuorvelClassRegistry`, so that the library can call
/// its methods by name without linking against it (a cross-platform host's event emitter is
/// one: a class named "RCTEventEmitter", or a subclass, with "sendEventWithName:body:").
class QuorvelObject {
public:
    virtual ~QuorvelObject();
    /// The name of the registered class this object is an instance of.
    virtual std::string className() const = 0;
};

/// The classes whose methods can be looked up and called by name. A method's name is its
/// selector ("sendEventWithName:body:"): it takes one argument per colon. Arguments and
/// results are `std::any` (texts arrive as `std::string`, objects as
/// `std::shared_ptr<QuorvelObject>`).
class QuorvelClassRegistry {
public:
    using Arguments = std::vector<std::any>;
    using InstanceMethod = std::function<std::any(QuorvelObject& self, const Arguments& arguments)>;
    using ClassMethod = std::function<std::any(const Arguments& arguments)>;

    struct ClassDescription {
        std::string name;
        /// Empty for a root class; the parent's methods are inherited.
        std::string superclassName;
        std::map<std::string, InstanceMethod> instanceMethods;
        /// "alloc" here makes objects of the class (returns a `std::shared_ptr<QuorvelObject>`).
        std::map<std::string, ClassMethod> classMethods;
    };

    /// Registers (or replaces) a class; false when the name is empty or names its own parent.
    static bool registerClass(ClassDescription description) noexcept;
    static void unregisterClass(const std::string& name) noexcept;
    static bool classExists(const std::string& name) noexcept;
    /// True when the object's class is `className` or derives from it.
    static bool isKindOfClass(const QuorvelObject& object, const std::string& className) noexcept;
};

/// The handler owns the instances its pages create. Its release (the last reference going)
/// releases them all at the same time and returns once each has shut down, so that nothing of
/// them runs afterwards: their waits for uploads still on their way overlap, and the release
/// takes about one such wait however many players the page has.
class QuorvelAppSDKJSHandler {
public:
    /// "trackEvent" (in any case) drives `QuorvelEventTracker` instances with "trackEvent"
    /// messages; any other value drives `QuorvelKestro` instances with "ggPM" messages.
    static std::shared_ptr<QuorvelAppSDKJSHandler> create(const Value& apiType) noexcept;
    ~QuorvelAppSDKJSHandler();
    QuorvelAppSDKJSHandler(const QuorvelAppSDKJSHandler&) = delete;
    QuorvelAppSDKJSHandler& operator=(const QuorvelAppSDKJSHandler&) = delete;

    /// A message a page posted to a named script message handler; only "QuorvelSDKMsg" is
    /// handled. The body is the JSON text the page posted. Replies are evaluated in `webView`.
    void userContentControllerDidReceiveScriptMessage(const std::string& messageName, const Value& body,
                                                      const std::shared_ptr<QuorvelWebView>& webView) noexcept;
    /// A message (JSON text) from a cross-platform host's event emitter, an object of the
    /// registered class "RCTEventEmitter" or of a subclass; replies go to its
    /// "sendEventWithName:body:". A null emitter is accepted and gets no replies.
    void jsEventEmitterDidReceiveScriptMessage(const std::shared_ptr<QuorvelObject>& emitter,
                                               const Value& message) noexcept;

    /// Messages larger than this (in bytes of JSON text) are refused unread.
    static constexpr size_t kMaxMessageLength = 1024 * 1024;

private:
    QuorvelAppSDKJSHandler();
    class Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace quorvel
