// QuorvelWebKitView: a WebKitGTK web view as the page a QuorvelAppSDKJSHandler answers into.
// Messages arrive through the user content manager's "script-message-received" signal on the
// GTK main thread; replies go through webkit_web_view_evaluate_javascript. Work asked for on
// another thread is queued to the default main context, since WebKit may only be used there.
#include "quorvel/webkit/QuorvelWebKitView.h"

#include <webkit2/webkit2.h>

#include <utility>

namespace quorvel {

namespace {

constexpr const char* kMessageName = "QuorvelSDKMsg";
constexpr const char* kSignal = "script-message-received::QuorvelSDKMsg";

/// A JavaScript value as the library's value: texts, numbers, booleans and null as they are,
/// objects and arrays through their JSON text; undefined and anything without JSON is null.
Value valueOf(JSCValue* value) {
    if (!value || jsc_value_is_undefined(value) || jsc_value_is_null(value)) return nullptr;
    if (jsc_value_is_string(value)) {
        char* text = jsc_value_to_string(value);
        Value result = text ? Value(std::string(text)) : Value();
        g_free(text);
        return result;
    }
    char* json = jsc_value_to_json(value, 0);
    Value result = json ? Value::parse(json, nullptr, false) : Value();
    g_free(json);
    return result.is_discarded() ? Value() : result;
}

/// Runs `work` on the GTK main thread: at once when already there, else from its main loop.
void onMainThread(std::function<void()> work) {
    if (g_main_context_is_owner(g_main_context_default())) {
        work();
        return;
    }
    auto* pending = new std::function<void()>(std::move(work));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            try {
                (*static_cast<std::function<void()>*>(data))();
            } catch (...) {
                // Nothing may leave a GLib callback.
            }
            return G_SOURCE_REMOVE;
        },
        pending, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

using Completion = std::function<void(const Value&, const std::string&)>;

void complete(const Completion& completion, const Value& result, const std::string& error) {
    if (!completion) return;
    try {
        completion(result, error);
    } catch (...) {
        // The caller's completion may not throw into GLib.
    }
}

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
        g_object_unref(manager_);
        manager_ = nullptr;
        signalId_ = 0;
    }

    /// The view while it lives (a new reference), else null.
    WebKitWebView* view() { return static_cast<WebKitWebView*>(g_weak_ref_get(&view_)); }

    GWeakRef view_;
    WebKitUserContentManager* manager_ = nullptr;
    gulong signalId_ = 0;
    std::shared_ptr<QuorvelAppSDKJSHandler> handler_;
};

QuorvelWebKitView::QuorvelWebKitView() : impl_(std::make_shared<Impl>()) { g_weak_ref_init(&impl_->view_, nullptr); }

QuorvelWebKitView::~QuorvelWebKitView() = default;

std::shared_ptr<QuorvelWebKitView> QuorvelWebKitView::attach(WebKitWebView* webView,
                                                             std::shared_ptr<QuorvelAppSDKJSHandler> handler) noexcept {
    try {
        if (!webView || !WEBKIT_IS_WEB_VIEW(webView) || !handler) return nullptr;
        WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(webView);
        if (!manager || !webkit_user_content_manager_register_script_message_handler(manager, kMessageName)) return nullptr;

        std::shared_ptr<QuorvelWebKitView> attachment(new QuorvelWebKitView());
        Impl& impl = *attachment->impl_;
        g_weak_ref_set(&impl.view_, webView);
        impl.manager_ = WEBKIT_USER_CONTENT_MANAGER(g_object_ref(manager));
        impl.handler_ = std::move(handler);

        // The signal holds the attachment weakly: the host's reference decides its life.
        auto* weakSelf = new std::weak_ptr<QuorvelWebKitView>(attachment);
        impl.signalId_ = g_signal_connect_data(
            manager, kSignal,
            G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer data) {
                try {
                    auto self = static_cast<std::weak_ptr<QuorvelWebKitView>*>(data)->lock();
                    if (!self || !self->impl_->handler_) return;
                    const Value body = valueOf(webkit_javascript_result_get_js_value(message));
                    auto handler = self->impl_->handler_;
                    handler->userContentControllerDidReceiveScriptMessage(kMessageName, body, self);
                } catch (...) {
                    // Nothing may leave a GLib callback.
                }
            }),
            weakSelf, [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<QuorvelWebKitView>*>(data); },
            GConnectFlags(0));
        return attachment;
    } catch (...) {
        return nullptr;
    }
}

void QuorvelWebKitView::detach() noexcept {
    try {
        std::shared_ptr<Impl> impl = impl_;
        onMainThread([impl] {
            impl->disconnect();
            impl->handler_.reset();
        });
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
