#pragma once
// The page that posted one message, as the page the handler answers into. WebKitGTK does not
// say which view a script message came from, but it hands each message a reply that reaches
// the very page (and frame) that sent it: the handler's answer goes back that way, so a view
// sharing the user content manager never receives another view's replies.
#include "quorvel/QuorvelAppSDKJSHandler.h"

#include <functional>
#include <memory>
#include <string>

typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;

namespace quorvel::webkit {

/// Installed in every page of the user content manager (and in the attached view's page of the
/// moment): once the reply to a message arrives, the page receives it as a window message,
/// just as an evaluated `window.postMessage` script would deliver it.
std::string replyDeliveryScript(const std::string& messageName);

class MessageReply : public QuorvelWebView, public std::enable_shared_from_this<MessageReply> {
public:
    /// Takes a reference on `reply`. Make on the GTK main thread; usable and releasable on any.
    static std::shared_ptr<MessageReply> create(WebKitScriptMessageReply* reply);
    ~MessageReply() override;

    /// The handler's reply script (`window.postMessage(<text>, '*');`) is run in a bare
    /// JavaScript context of this process, and the text it posts is the reply to the message.
    /// The first script answers; later ones complete with an error.
    void evaluateJavaScript(const std::string& script,
                            std::function<void(const Value& result, const std::string& error)> completion) override;

private:
    explicit MessageReply(WebKitScriptMessageReply* reply) : reply_(reply) {}
    WebKitScriptMessageReply* reply_;
    bool answered_ = false;   // touched on the GTK main thread only
};

} // namespace quorvel::webkit
