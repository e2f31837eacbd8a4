#pragma once
// The page that posted one message, as the page the handler answers into. WebKitGTK does not
// say which view a script message came from, but it hands each message a reply that reaches
// the very page (and frame) that sent it: the handler's answer goes back that way, so a view
// sharing the user content manager never receives another view's replies.
#include "quorvel/QuorvelAppSDKJSHandler.h"

#include <glib-object.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _JSCContext JSCContext;
typedef struct _JSCValue JSCValue;

namespace quorvel::webkit {

/// Installed in every page of the user content manager (and in the attached view's page of the
/// moment): once the reply to a message arrives, the page receives it as a window message,
/// just as an evaluated `window.postMessage` script would deliver it.
std::string replyDeliveryScript(const std::string& messageName);

/// The reply to one message. WebKit turns the value a reply returns into the page's value in
/// a JavaScript context of its own (one virtual machine, which it replaces after 10 s without
/// use), not in the value's: a text made in any other virtual machine gets registered in
/// WebKit's table of unique strings and is then freed by its own machine's garbage collector
/// without leaving that table, which corrupts WebKit's allocator a few hundred replies later.
/// So the answer is made in WebKit's context: the one the message arrived in, which WebKit
/// has just used and cannot have replaced for some seconds, else the one a script evaluated
/// in the attached view comes back in.
class MessageReply : public QuorvelWebView, public std::enable_shared_from_this<MessageReply> {
public:
    /// WebKit keeps its context at least 10 s after its last use; the message's arrival is one.
    static constexpr std::chrono::milliseconds kMessageContextCurrentFor{5000};

    /// Takes a reference on `reply` and on the context of `body`; `view` (may be null) is asked
    /// for WebKit's context when the answer comes later than kMessageContextCurrentFor. Make on
    /// the GTK main thread; usable and releasable on any.
    static std::shared_ptr<MessageReply> create(WebKitScriptMessageReply* reply, JSCValue* body, WebKitWebView* view);
    ~MessageReply() override;

    /// The handler's reply script (`window.postMessage(<text>, '*');`) is run in a bare
    /// JavaScript context of this process, and the text it posts is the reply to the message.
    /// The first script answers; later ones complete with an error.
    void evaluateJavaScript(const std::string& script,
                            std::function<void(const Value& result, const std::string& error)> completion) override;

private:
    MessageReply() = default;
    /// Answers with `text` made in `context` (WebKit's own, current one).
    void answerIn(JSCContext* context, const std::string& text);

    // Made, used and released on the GTK main thread only (the weak reference on any).
    WebKitScriptMessageReply* reply_ = nullptr;
    JSCContext* messageContext_ = nullptr;
    std::chrono::steady_clock::time_point received_;
    GWeakRef view_;
    bool answered_ = false;
};

} // namespace quorvel::webkit
