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
    // back); only messages to this handler go out with the document's key and have their reply
    // posted to the window. `window` stands for whatever document the frame shows when the
    // reply arrives, so the posting itself checks, in the same run of script, that the frame
    // still shows this document and that the document has not been hidden since it asked.
    const std::string handler = "window.webkit.messageHandlers['" + messageName + "']";
    return R"JS((function () {
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && )JS" + handler + R"JS(;
  if (!handler) return;
  var prototype = Object.getPrototypeOf(handler);
  var post = prototype.postMessage;
  if (typeof post !== 'function' || post.kestroReplies) return;
  var ownDocument = document;
  var words = new Uint32Array(4);
  try { crypto.getRandomValues(words); } catch (e) { for (var w = 0; w < 4; ++w) words[w] = Math.random() * 4294967296; }
  var key = '';
  for (var i = 0; i < 4; ++i) key += ('0000000' + words[i].toString(16)).slice(-8);
  // Where the search of a view for its documents finds this one (see pageViewSearchScript).
  try { Object.defineProperty(prototype, 'kestroDocument', { value: key }); } catch (e) {}
  var hidden = 0;
  var shown = true;
  var tell = function (notice) {
    notice.kestroDocument = key;
    try {
      var told = post.call(handler, notice);
      if (told && typeof told.then === 'function') told.then(null, function () {});
    } catch (e) {}
  };
  window.addEventListener('pagehide', function () { hidden += 1; shown = false; tell({ hidden: true }); }, true);
  window.addEventListener('pageshow', function (event) {
    if (event.persisted) { shown = true; tell({ shown: true }); }
  }, true);
  var ownWindow = function () {
    try {
      var view = ownDocument.defaultView;
      return view && view.document === ownDocument ? view : null;
    } catch (e) {
      return null;   // the frame shows a document of another origin
    }
  };
  var postAndDeliver = function (message) {
    if (this !== handler || arguments.length === 0) return post.apply(this, arguments);
    var askedWhileHidden = hidden;
    var answer = post.call(this, { kestroDocument: key, message: message });
    if (answer && typeof answer.then === 'function') {
      answer.then(function (reply) {
        if (!reply || typeof reply !== 'object' || typeof reply.text !== 'string') return;
        var view = shown && hidden === askedWhileHidden ? ownWindow() : null;
        if (view) view.postMessage(reply.text, '*');
        tell({ reply: reply.reply, delivered: !!view });
      }, function () {});
    }
    return undefined;
  };
  Object.defineProperty(postAndDeliver, 'kestroReplies', { value: true });
  prototype.postMessage = postAndDeliver;
})();)JS";
}

// --- documents ---------------------------------------------------------------------------

namespace {

constexpr const char* kNotHeard = "The attachment was released before the page said whether it received the reply";
/// Above this many documents, those with nothing on their way are forgotten.
constexpr size_t kDocumentsKept = 64;

void completeAll(std::map<uint64_t, Completion>& awaiting, const char* error) {
    std::map<uint64_t, Completion> completing;
    completing.swap(awaiting);
    for (auto& entry : completing) complete(entry.second, Value(), error);
}

} // namespace

std::shared_ptr<PageDocument> PageDocuments::document(const std::string& key) {
    auto found = documents_.find(key);
    if (found != documents_.end()) return found->second;
    auto made = std::make_shared<PageDocument>();
    made->heard = listening_;
    if (!listening_) return made;
    if (documents_.size() >= kDocumentsKept) {
        // A document forgotten here has no message in flight: it starts afresh if it posts again.
        for (auto it = documents_.begin(); it != documents_.end();) {
            if (it->second.use_count() == 1 && it->second->awaiting.empty()) it = documents_.erase(it);
            else ++it;
        }
    }
    documents_.emplace(key, made);
    return made;
}

void PageDocuments::hidden(const std::string& key) {
    auto found = documents_.find(key);
    if (found == documents_.end()) return;   // nothing of it on its way
    std::shared_ptr<PageDocument> document = found->second;
    document->hidden += 1;
    document->shown = false;
    completeAll(document->awaiting, kReplyDropped);
}

void PageDocuments::shown(const std::string& key) {
    auto found = documents_.find(key);
    if (found != documents_.end()) found->second->shown = true;
}

void PageDocuments::outcome(const std::string& key, uint64_t reply, bool delivered) {
    auto found = documents_.find(key);
    if (found == documents_.end()) return;
    std::shared_ptr<PageDocument> document = found->second;
    auto waiting = document->awaiting.find(reply);
    if (waiting == document->awaiting.end()) return;   // already completed (the document was hidden)
    Completion completion = std::move(waiting->second);
    document->awaiting.erase(waiting);
    complete(completion, Value(), delivered ? "" : kReplyDropped);
}

std::vector<std::string> PageDocuments::unplaced() const {
    std::vector<std::string> keys;
    for (const auto& entry : documents_)
        if (entry.second->view == 0) keys.push_back(entry.first);
    return keys;
}

void PageDocuments::placed(const std::vector<std::string>& keys, uint64_t view) {
    for (const auto& key : keys) {
        auto found = documents_.find(key);
        if (found != documents_.end()) found->second->view = view;
    }
}

void PageDocuments::viewGone(uint64_t view) {
    for (auto it = documents_.begin(); it != documents_.end();) {
        auto next = std::next(it);
        if (it->second->view == view) gone(it);
        it = next;
    }
}

void PageDocuments::goneUnless(const std::vector<std::string>& candidates, const std::set<std::string>& alive) {
    for (const auto& key : candidates) {
        if (alive.count(key)) continue;
        auto found = documents_.find(key);
        if (found != documents_.end() && found->second->view == 0) gone(found);
    }
}

void PageDocuments::gone(std::unordered_map<std::string, std::shared_ptr<PageDocument>>::iterator document) {
    // Forgotten here: a later message under the key comes from a document that lives, and its
    // replies go out again. The replies on their way keep the gone one and are dropped.
    std::shared_ptr<PageDocument> left = std::move(document->second);
    documents_.erase(document);
    left->gone = true;
    left->shown = false;
    completeAll(left->awaiting, kReplyDropped);
}

void PageDocuments::stopListening() {
    listening_ = false;
    std::unordered_map<std::string, std::shared_ptr<PageDocument>> documents;
    documents.swap(documents_);
    for (auto& entry : documents) {
        entry.second->heard = false;
        completeAll(entry.second->awaiting, kNotHeard);
    }
}

// --- reply -------------------------------------------------------------------------------

std::shared_ptr<MessageReply> MessageReply::create(WebKitScriptMessageReply* reply, JSCValue* body, WebKitWebView* view,
                                                   std::shared_ptr<PageDocument> document) {
    std::shared_ptr<MessageReply> made(new MessageReply());
    made->reply_ = webkit_script_message_reply_ref(reply);
    JSCContext* context = body ? jsc_value_get_context(body) : nullptr;
    made->messageContext_ = context ? JSC_CONTEXT(g_object_ref(context)) : nullptr;
    made->received_ = std::chrono::steady_clock::now();
    g_weak_ref_init(&made->view_, view);
    if (document) {
        // A message posted while its document was being hidden is answered only if the
        // document shows again (see documentGone).
        made->hiddenAtReceipt_ = document->hidden;
        made->document_ = std::move(document);
    }
    return made;
}

MessageReply::~MessageReply() {
    g_weak_ref_clear(&view_);
    // An unanswered message is answered with undefined when its reply is released, which WebKit
    // allows on the GTK main thread only; WebKit's context goes there too.
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* context = messageContext_;
    onMainThread([reply, context, document = std::move(document_)]() mutable {
        webkit_script_message_reply_unref(reply);
        if (context) g_object_unref(context);
        document.reset();   // its fields are the GTK main thread's
    });
}

bool MessageReply::documentGone() const {
    return document_ && (document_->gone || document_->hidden != hiddenAtReceipt_ || !document_->shown);
}

void MessageReply::answerIn(JSCContext* context, const std::string& text, Completion completion) {
    if (documentGone()) {
        // Left unanswered: the reply is released with undefined, which the page ignores.
        complete(completion, Value(), kReplyDropped);
        return;
    }
    GBytes* bytes = g_bytes_new(text.data(), text.size());
    JSCValue* textValue = jsc_value_new_string_from_bytes(context, bytes);
    g_bytes_unref(bytes);
    if (!document_) {
        webkit_script_message_reply_return_value(reply_, textValue);
        g_object_unref(textValue);
        complete(completion, Value(), "");
        return;
    }
    // The delivery script posts the text and says, with the reply's number, whether it did.
    const uint64_t number = ++document_->lastReply;
    JSCValue* answer = jsc_value_new_object(context, nullptr, nullptr);
    JSCValue* numberValue = jsc_value_new_number(context, static_cast<double>(number));
    jsc_value_object_set_property(answer, "reply", numberValue);
    jsc_value_object_set_property(answer, "text", textValue);
    webkit_script_message_reply_return_value(reply_, answer);
    g_object_unref(numberValue);
    g_object_unref(textValue);
    g_object_unref(answer);
    if (document_->heard) document_->awaiting.emplace(number, std::move(completion));
    else complete(completion, Value(), "");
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
            self->answerIn(self->messageContext_, text, std::move(completion));
            return;
        }
        if (self->documentGone()) {
            complete(completion, Value(), kReplyDropped);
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
                late->reply->answerIn(jsc_value_get_context(value), late->text, std::move(late->completion));
                g_object_unref(value);
            },
            late);
        g_object_unref(view);
    });
}

} // namespace quorvel::webkit
