#include "WebKitMessageReply.h"

#include "WebKitMainThread.h"

#include <webkit2/webkit2.h>

#include <utility>

namespace quorvel::webkit {

namespace {

/// One machine for the reply contexts, made and used on the GTK main thread only.
JSCVirtualMachine* replyMachine() {
    static JSCVirtualMachine* machine = jsc_virtual_machine_new();   // lives as long as the process
    return machine;
}

/// The single text `script` posts through `window.postMessage`, or an error text.
bool postedText(const std::string& script, std::string& text, std::string& error, JSCContext*& context) {
    context = jsc_context_new_with_virtual_machine(replyMachine());
    g_object_unref(jsc_context_evaluate(
        context, "var posted = []; var window = { postMessage: function (message) { posted.push(message); } };", -1));
    g_object_unref(jsc_context_evaluate(context, script.c_str(), static_cast<gssize>(script.size())));
    if (JSCException* exception = jsc_context_get_exception(context)) {
        const char* message = jsc_exception_get_message(exception);
        error = message ? message : "JavaScript error";
        return false;
    }
    JSCValue* posted = jsc_context_get_value(context, "posted");
    JSCValue* count = jsc_value_object_get_property(posted, "length");
    const bool single = jsc_value_to_int32(count) == 1;
    g_object_unref(count);
    JSCValue* first = single ? jsc_value_object_get_property_at_index(posted, 0) : nullptr;
    g_object_unref(posted);
    if (!first || !jsc_value_is_string(first)) {
        if (first) g_object_unref(first);
        error = "The script posts no single text";
        return false;
    }
    text = textOf(first);
    g_object_unref(first);
    return true;
}

} // namespace

std::string replyDeliveryScript(const std::string& messageName) {
    // The page's own code keeps calling postMessage exactly as before (and gets undefined
    // back); only messages to this handler have their reply posted to the window.
    const std::string handler = "window.webkit.messageHandlers['" + messageName + "']";
    return R"JS((function () {
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && )JS" + handler + R"JS(;
  if (!handler) return;
  var prototype = Object.getPrototypeOf(handler);
  var post = prototype.postMessage;
  if (typeof post !== 'function' || post.kestroReplies) return;
  var postAndDeliver = function (message) {
    var answer = post.apply(this, arguments);
    if (this !== )JS" + handler + R"JS() return answer;
    if (answer && typeof answer.then === 'function') {
      answer.then(function (text) { if (typeof text === 'string') window.postMessage(text, '*'); }, function () {});
    }
    return undefined;
  };
  Object.defineProperty(postAndDeliver, 'kestroReplies', { value: true });
  prototype.postMessage = postAndDeliver;
})();)JS";
}

std::shared_ptr<MessageReply> MessageReply::create(WebKitScriptMessageReply* reply) {
    return std::shared_ptr<MessageReply>(new MessageReply(webkit_script_message_reply_ref(reply)));
}

MessageReply::~MessageReply() {
    // An unanswered message is answered with undefined when its reply is released, which WebKit
    // allows on the GTK main thread only.
    WebKitScriptMessageReply* reply = reply_;
    onMainThread([reply] { webkit_script_message_reply_unref(reply); });
}

void MessageReply::evaluateJavaScript(const std::string& script,
                                      std::function<void(const Value& result, const std::string& error)> completion) {
    auto self = shared_from_this();
    onMainThread([self, script, completion = std::move(completion)] {
        std::string text;
        std::string error;
        JSCContext* context = nullptr;
        if (self->answered_) {
            error = "The message has been answered";
        } else if (postedText(script, text, error, context)) {
            GBytes* bytes = g_bytes_new(text.data(), text.size());
            JSCValue* answer = jsc_value_new_string_from_bytes(context, bytes);
            webkit_script_message_reply_return_value(self->reply_, answer);
            g_object_unref(answer);
            g_bytes_unref(bytes);
            self->answered_ = true;
        }
        if (context) g_object_unref(context);
        if (completion) {
            try {
                completion(Value(), error);
            } catch (...) {
                // The caller's completion may not throw into GLib.
            }
        }
    });
}

} // namespace quorvel::webkit
