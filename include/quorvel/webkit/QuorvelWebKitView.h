#pragma once
// The WebKitGTK side of the page message handler (library kestro-webkit, over
// webkit2gtk-4.1). A GTK host attaches a handler to its web view:
//
//   auto handler = quorvel::QuorvelAppSDKJSHandler::create("ggPM");
//   auto attachment = quorvel::QuorvelWebKitView::attach(webView, handler);   // keep it
//
// Pages then post JSON text with
//   window.webkit.messageHandlers.QuorvelSDKMsg.postMessage(JSON.stringify(message));
// and receive the handler's replies as `message` events of their window.
//
// Which page gets a reply: the one that sent the message, always. WebKitGTK does not say which
// view a message comes from, and every view that shares the attached view's user content
// manager (a second view made with it, a popup the page opens) posts to the same handler. So
// each message is answered through its own reply, which WebKit delivers to the page, and the
// frame within it, that posted the message; a script the attachment adds to the pages of the
// manager posts it to that frame's window. A view sharing the manager therefore drives the
// handler too, and never sees another view's replies. Attach before the page loads: a page
// loaded earlier in another view of the manager gets its replies only after it reloads.
// A reply reaches the document that asked only while it still shows in its frame: once that
// document has been hidden (reloaded, navigated away, put into the back-forward cache, its
// frame removed), the replies to what it asked before are dropped, with the handler's reply
// line saying so, and never reach the page its frame shows next. So are the replies to a
// document that went with its view (the view destroyed, a popup closed, the view's web process
// ended): the attachment watches the views of the manager that load pages, and finds which
// view each document that posts shows in. A document in a frame of another origin cannot be
// found there: when its view goes, its replies are dropped only if no frame of another origin
// shows in the views left, else they wait for the attachment's release as before.
//
// Threads: WebKit is used on the GTK main thread only (the thread that runs the default main
// context; calls from other threads are passed to it). The handler runs on a thread of the
// attachment's own, one message after another in the order they were posted, so that creating
// an instance, or releasing one when its page ends it (which may wait up to a second for an
// upload in flight), never holds up the GTK main loop. No call throws.
//
// Release: releasing the attachment (its last reference, on the GTK main thread) stops its
// messages and waits for its message thread: the messages the page had posted before are
// handled, then the attachment lets go of the handler there, which releases the page's
// instances when it was the handler's last reference (each as an instance release does, with
// its wait of up to 1 s for an upload). Once the release returns, nothing of the handler runs
// any more: a host may then remove its data directory. While it waits, the GTK main thread
// runs its default main context (as gtk_dialog_run does), so that work of the handler that
// waits for that thread finishes; other sources of the context may run meanwhile. The wait is
// bounded: a queued message not started within 5 s of the release is dropped, with a GLib
// warning (log domain "kestro-webkit") that counts them; past 60 s the release returns and the
// thread finishes alone, with a warning. A host that keeps a reference to the handler itself
// keeps its instances: they are released with that reference's last release.
#include "quorvel/QuorvelAppSDKJSHandler.h"

#include <functional>
#include <memory>
#include <string>

typedef struct _WebKitWebView WebKitWebView;

namespace quorvel {

class QuorvelWebKitView : public QuorvelWebView {
public:
    /// Registers the script message handler "QuorvelSDKMsg" on the view's user content
    /// manager and hands each message body to `handler` on the attachment's message thread;
    /// each reply goes to the page that sent the message. The view is not kept alive by the
    /// attachment; the handler is, until the release. nullptr when the view or the handler is
    /// missing, or the name is already registered on that user content manager. Call on the
    /// GTK main thread.
    static std::shared_ptr<QuorvelWebKitView> attach(WebKitWebView* webView,
                                                     std::shared_ptr<QuorvelAppSDKJSHandler> handler) noexcept;
    /// Unregisters the message handler (also done when the attachment is released). Later
    /// messages are not delivered; those already queued are still handled, then the message
    /// thread lets go of the handler. Does not wait: the release does.
    void detach() noexcept;
    /// The release (see "Release" above). Release on the GTK main thread, the thread that
    /// attached; released on another thread it waits without running the main context, and
    /// messages the page posts until the GTK main thread has unregistered the handler go
    /// unanswered.
    ~QuorvelWebKitView() override;
    QuorvelWebKitView(const QuorvelWebKitView&) = delete;
    QuorvelWebKitView& operator=(const QuorvelWebKitView&) = delete;

    /// Evaluates a script in the attached view (the handler's replies do not come this way);
    /// the completion runs on the GTK main thread
    /// with the script's value (JSON types) or an error text.
    void evaluateJavaScript(const std::string& script,
                            std::function<void(const Value& result, const std::string& error)> completion) noexcept override;

    /// Reads `navigator.userAgent` in a real web view and makes it the library's device user
    /// agent (`QuorvelPlatform::setDeviceUserAgent`), so that the configuration request and
    /// the uploads carry the engine's own user agent. With a null view a hidden one is made
    /// for the purpose. `done` receives the text (empty when none could be read). Call on
    /// the GTK main thread, before creating instances.
    static void adoptDeviceUserAgent(WebKitWebView* webView,
                                     std::function<void(const std::string& userAgent)> done = {}) noexcept;

private:
    QuorvelWebKitView();
    class Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace quorvel
