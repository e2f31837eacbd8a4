// QuorvelWebKitView: a WebKitGTK web view as the page a QuorvelAppSDKJSHandler answers into.
// Messages arrive through the user content manager's "script-message-with-reply-received"
// signal on the GTK main thread and are handed to the handler on a thread of the attachment's
// own, one after another: creating or releasing an instance (which may wait for an upload in
// flight) never holds up the host's user interface. Each message is answered through its own
// reply, which reaches only the page that sent it. Work asked for on another thread is queued
// to the default main context, since WebKit may only be used there. Releasing the attachment
// waits for its message thread, running the GTK main context meanwhile when released there.
#include "quorvel/webkit/QuorvelWebKitView.h"

#include "WebKitMainThread.h"
#include "WebKitMessageReply.h"
#include "WebKitMessageThread.h"
#include "WebKitPageViews.h"

#include <webkit2/webkit2.h>

#include <thread>
#include <utility>

namespace quorvel {

using webkit::complete;
using webkit::Completion;
using webkit::kMessageName;
using webkit::onMainThread;
using webkit::valueOf;

namespace {

constexpr const char* kSignalPrefix = "script-message-with-reply-received::";

void evaluateIn(WebKitWebView* view, const std::string& script, Completion completion) {
    auto* pending = new Completion(std::move(completion));
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Completion> completion(static_cast<Completion*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            const std::string errorText = error ? (error->message ? error->message : "JavaScript error") : "";
            const Value resultValue = value ? valueOf(value) : Value();
            if (value) g_object_unref(value);
            if (error) g_error_free(error);
            complete(*completion, resultValue, errorText);
        },
        pending);
}

} // namespace

// -------------------------------------------------------------------------------------------

class QuorvelWebKitView::Impl {
public:
    ~Impl() {
        disconnect();
        g_weak_ref_clear(&view_);
    }

    void disconnect() {
        if (!manager_) return;
        if (signalId_ != 0) g_signal_handler_disconnect(manager_, signalId_);
        webkit_user_content_manager_unregister_script_message_handler(manager_, kMessageName);
        if (deliveryScript_) {
            webkit_user_content_manager_remove_script(manager_, deliveryScript_);
            webkit_user_script_unref(deliveryScript_);
        }
        g_object_unref(manager_);
        manager_ = nullptr;
        // The page's word on the replies on their way can no longer come.
        pages_->documents().stopListening();
        pages_->stop();
        deliveryScript_ = nullptr;
        signalId_ = 0;
    }

    /// The view while it lives (a new reference), else null.
    WebKitWebView* view() { return static_cast<WebKitWebView*>(g_weak_ref_get(&view_)); }

    /// Queues a message for the handler (GTK main thread). Once the handler has been let go
    /// of, the reply is released here, which answers the page with undefined. The reply keeps
    /// the message's JavaScript context, in which WebKit expects the answer, and the document
    /// that posted it. A notice of the delivery script (a document hidden or shown again, a
    /// reply posted or not) is taken here and answered with undefined.
    void receive(JSCValue* body, WebKitScriptMessageReply* reply) {
        if (!messages_) return;
        const std::string key = documentKeyOf(body);
        if (!key.empty()) {
            if (jsc_value_object_has_property(body, "message")) {
                JSCValue* message = jsc_value_object_get_property(body, "message");
                std::shared_ptr<webkit::PageDocument> document = pages_->documents().document(key);
                pages_->heardFrom(*document);
                queue(message, reply, std::move(document));
                g_object_unref(message);
                return;
            }
            if (jsc_value_object_has_property(body, "hidden")) {
                pages_->documents().hidden(key);
                return;
            }
            if (jsc_value_object_has_property(body, "shown")) {
                pages_->documents().shown(key);
                return;
            }
            if (jsc_value_object_has_property(body, "reply")) {
                JSCValue* number = jsc_value_object_get_property(body, "reply");
                JSCValue* delivered = jsc_value_object_get_property(body, "delivered");
                const double value = jsc_value_is_number(number) ? jsc_value_to_double(number) : -1;
                if (value >= 1 && value <= 9007199254740992.0)
                    pages_->documents().outcome(key, static_cast<uint64_t>(value), jsc_value_to_boolean(delivered));
                g_object_unref(number);
                g_object_unref(delivered);
                return;
            }
        }
        queue(body, reply, nullptr);   // a page without the delivery script: its message as it is
    }

    void queue(JSCValue* message, WebKitScriptMessageReply* reply, std::shared_ptr<webkit::PageDocument> document) {
        WebKitWebView* attached = view();
        auto page = webkit::MessageReply::create(reply, message, attached, std::move(document));
        if (attached) g_object_unref(attached);
        messages_->post(valueOf(message), std::move(page));
    }

    /// The key of the document that posted `body` when the delivery script sent it, else empty.
    static std::string documentKeyOf(JSCValue* body) {
        if (!body || !jsc_value_is_object(body) || jsc_value_is_array(body)) return {};
        if (!jsc_value_object_has_property(body, "kestroDocument")) return {};
        JSCValue* key = jsc_value_object_get_property(body, "kestroDocument");
        std::string text = jsc_value_is_string(key) ? webkit::textOf(key) : std::string();
        g_object_unref(key);
        return text;
    }

    /// The host's release: no more messages, and the handler's work ends before it returns.
    /// On the GTK main thread, that thread's main context runs while it waits: the handler's
    /// work may wait for it (the library's main queue run there by the host's executor, a log
    /// sink that shows lines in a window), and a plain wait there would never end.
    static void release(const std::shared_ptr<Impl>& impl) {
        const bool onGtkThread = std::this_thread::get_id() == impl->gtkThread_;
        if (onGtkThread) impl->disconnect();
        else onMainThread([impl] { impl->disconnect(); });
        if (!impl->messages_) return;
        GMainContext* context = g_main_context_default();
        // Only the thread that can own the context may run it: not while another one does.
        const bool runContext = onGtkThread && g_main_context_acquire(context);
        if (runContext) {
            impl->messages_->finish([context] { return g_main_context_iteration(context, FALSE) != FALSE; });
            g_main_context_release(context);
        } else {
            impl->messages_->finish();
        }
    }

    GWeakRef view_;
    WebKitUserContentManager* manager_ = nullptr;
    WebKitUserScript* deliveryScript_ = nullptr;
    gulong signalId_ = 0;
    std::thread::id gtkThread_;   // the thread that attached: the GTK main thread
    std::unique_ptr<webkit::MessageThread> messages_;   // holds the handler
    // The views of the manager and the documents that post from them; GTK main thread only.
    std::shared_ptr<webkit::PageViews> pages_ = webkit::PageViews::create();
};

QuorvelWebKitView::QuorvelWebKitView() : impl_(std::make_shared<Impl>()) { g_weak_ref_init(&impl_->view_, nullptr); }

QuorvelWebKitView::~QuorvelWebKitView() {
    try {
        Impl::release(impl_);
    } catch (...) {
    }
}

std::shared_ptr<QuorvelWebKitView> QuorvelWebKitView::attach(WebKitWebView* webView,
                                                             std::shared_ptr<QuorvelAppSDKJSHandler> handler) noexcept {
    try {
        if (!webView || !WEBKIT_IS_WEB_VIEW(webView) || !handler) return nullptr;
        WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(webView);
        if (!manager || !webkit_user_content_manager_register_script_message_handler_with_reply(manager, kMessageName, nullptr))
            return nullptr;

        std::shared_ptr<QuorvelWebKitView> attachment(new QuorvelWebKitView());
        Impl& impl = *attachment->impl_;
        g_weak_ref_set(&impl.view_, webView);
        impl.manager_ = WEBKIT_USER_CONTENT_MANAGER(g_object_ref(manager));
        impl.gtkThread_ = std::this_thread::get_id();
        impl.messages_ = std::make_unique<webkit::MessageThread>(std::move(handler));

        // Every page loaded from now on delivers its replies; so does the page shown now.
        const std::string delivery = webkit::replyDeliveryScript(kMessageName);
        impl.deliveryScript_ = webkit_user_script_new(delivery.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(manager, impl.deliveryScript_);
        webkit_web_view_evaluate_javascript(webView, delivery.c_str(), static_cast<gssize>(delivery.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
        // A page that goes with its view never says so: the views are watched instead.
        impl.pages_->start(manager, webView);

        // The signal holds the attachment weakly: the host's reference decides its life.
        auto* weakSelf = new std::weak_ptr<Impl>(attachment->impl_);
        const std::string signal = std::string(kSignalPrefix) + kMessageName;
        impl.signalId_ = g_signal_connect_data(
            manager, signal.c_str(),
            G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* body, WebKitScriptMessageReply* reply, gpointer data) -> gboolean {
                try {
                    if (auto self = static_cast<std::weak_ptr<Impl>*>(data)->lock()) self->receive(body, reply);
                } catch (...) {
                    // Nothing may leave a GLib callback; the message goes unanswered.
                }
                return TRUE;   // the reply is ours (answered, or released unanswered)
            }),
            weakSelf, [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<Impl>*>(data); }, GConnectFlags(0));
        return attachment;
    } catch (...) {
        return nullptr;
    }
}

void QuorvelWebKitView::detach() noexcept {
    try {
        std::shared_ptr<Impl> impl = impl_;
        onMainThread([impl] { impl->disconnect(); });
        if (impl->messages_) impl->messages_->releaseHandler();
    } catch (...) {
    }
}

void QuorvelWebKitView::evaluateJavaScript(const std::string& script, Completion completion) noexcept {
    try {
        std::weak_ptr<Impl> weakImpl = impl_;
        onMainThread([weakImpl, script, completion = std::move(completion)]() mutable {
            auto impl = weakImpl.lock();
            WebKitWebView* view = impl ? impl->view() : nullptr;
            if (!view) {
                complete(completion, Value(), "The web view is gone");
                return;
            }
            evaluateIn(view, script, std::move(completion));
            g_object_unref(view);
        });
    } catch (...) {
    }
}

// --- device user agent ------------------------------------------------------------------------

namespace {

constexpr const char* kUserAgentScript = "navigator.userAgent";

void readUserAgent(WebKitWebView* view, std::function<void(const std::string&)> done) {
    // A view without a page yet cannot run the script: its settings hold the same text.
    const gchar* configured = webkit_settings_get_user_agent(webkit_web_view_get_settings(view));
    const std::string fallback = configured ? configured : "";
    evaluateIn(view, kUserAgentScript, [done = std::move(done), fallback](const Value& result, const std::string&) {
        std::string userAgent = result.is_string() ? result.get<std::string>() : std::string();
        if (userAgent.empty()) userAgent = fallback;
        if (!userAgent.empty()) QuorvelPlatform::setDeviceUserAgent(userAgent);
        if (done) done(userAgent);
    });
}

/// A hidden view that loads an empty page, reads the user agent once it has loaded, and
/// releases itself.
struct HiddenUserAgentView {
    WebKitWebView* view = nullptr;
    std::function<void(const std::string&)> done;
    gulong loadSignal = 0;
};

} // namespace

void QuorvelWebKitView::adoptDeviceUserAgent(WebKitWebView* webView, std::function<void(const std::string&)> done) noexcept {
    try {
        if (webView) {
            readUserAgent(webView, std::move(done));
            return;
        }
        auto* hidden = new HiddenUserAgentView();
        hidden->view = WEBKIT_WEB_VIEW(g_object_ref_sink(webkit_web_view_new()));
        hidden->done = std::move(done);
        hidden->loadSignal = g_signal_connect(
            hidden->view, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                if (event != WEBKIT_LOAD_FINISHED) return;
                auto* state = static_cast<HiddenUserAgentView*>(data);
                g_signal_handler_disconnect(view, state->loadSignal);
                readUserAgent(view, [state](const std::string& userAgent) {
                    try {
                        if (state->done) state->done(userAgent);
                    } catch (...) {
                    }
                    g_object_unref(state->view);
                    delete state;
                });
            }),
            hidden);
        webkit_web_view_load_html(hidden->view, "<!DOCTYPE html><html><body></body></html>", nullptr);
    } catch (...) {
    }
}

} // namespace quorvel
