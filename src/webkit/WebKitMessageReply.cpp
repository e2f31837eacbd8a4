#include "WebKitMessageReply.h"

#include "WebKitMainThread.h"

#include <webkit2/webkit2.h>

#include <utility>

namespace quorvel::webkit {

namespace {

/// One machine for the contexts that run the handler's reply scripts, made and used on the GTK
/// main thread only. Only the text a script posts leaves it, copied: no value made here is
/// ever handed to WebKit (see MessageReply).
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

std::shared_ptr<MessageReply> MessageReply::create(WebKitScriptMessageReply* reply, JSCValue* body, WebKitWebView* view) {
    std::shared_ptr<MessageReply> made(new MessageReply());
    made->reply_ = webkit_script_message_reply_ref(reply);
    JSCContext* context = body ? jsc_value_get_context(body) : nullptr;
    made->messageContext_ = context ? JSC_CONTEXT(g_object_ref(context)) : nullptr;
    made->received_ = std::chrono::steady_clock::now();
    g_weak_ref_init(&made->view_, view);
    return made;
}

MessageReply::~MessageReply() {
    g_weak_ref_clear(&view_);
    // An unanswered message is answered with undefined when its reply is released, which WebKit
    // allows on the GTK main thread only; WebKit's context goes there too.
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* context = messageContext_;
    onMainThread([reply, context] {
        webkit_script_message_reply_unref(reply);
        if (context) g_object_unref(context);
    });
}

void MessageReply::answerIn(JSCContext* context, const std::string& text) {
    GBytes* bytes = g_bytes_new(text.data(), text.size());
    JSCValue* answer = jsc_value_new_string_from_bytes(context, bytes);
    webkit_script_message_reply_return_value(reply_, answer);
    g_object_unref(answer);
    g_bytes_unref(bytes);
}

void MessageReply::evaluateJavaScript(const std::string& script,
                                      std::function<void(const Value& result, const std::string& error)> completion) {
    auto self = shared_from_this();
    onMainThread([self, script, completion = std::move(completion)]() mutable {
        std::string text;
        std::string error;
        JSCContext* scriptContext = nullptr;
        const bool posted = !self->answered_ && postedText(script, text, error, scriptContext);
        if (scriptContext) g_object_unref(scriptContext);
        if (self->answered_) error = "The message has been answered";
        if (!posted) {
            complete(completion, Value(), error);
            return;
        }
        self->answered_ = true;
        const bool messageContextCurrent =
            self->messageContext_ && std::chrono::steady_clock::now() - self->received_ < kMessageContextCurrentFor;
        if (messageContextCurrent) {
            self->answerIn(self->messageContext_, text);
            complete(completion, Value(), "");
            return;
        }
        // WebKit may have replaced the context the message came in: a value it evaluates comes
        // back in the one it uses now.
        auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&self->view_));
        if (!view) {
            complete(completion, Value(), "The web view is gone: the message is answered with undefined");
            return;
        }
        struct Late {
            std::shared_ptr<MessageReply> reply;
            std::string text;
            Completion completion;
        };
        auto* late = new Late{self, std::move(text), std::move(completion)};
        webkit_web_view_evaluate_javascript(
            view, "0", -1, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Late> late(static_cast<Late*>(data));
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
                if (!value) {
                    complete(late->completion, Value(), "WebKit's context could not be had: the message is answered with undefined");
                    return;
                }
                late->reply->answerIn(jsc_value_get_context(value), late->text);
                g_object_unref(value);
                complete(late->completion, Value(), "");
            },
            late);
        g_object_unref(view);
    });
}

} // namespace quorvel::webkit
