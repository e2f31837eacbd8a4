#pragma once
// The web view the library reads the device user agent with, and through which a page sends
// script messages. A host that has a real browser engine attaches one with
// `WebView::setFactory`; without one the library uses `HeadlessWebView`, which runs no
// JavaScript but answers the user-agent bridge with the host's (or a built) user agent.
//
// Threading: create a web view, load pages and evaluate scripts on `MainQueue::queue()`.
// Implementations report navigation outcomes and script results later on the main queue
// (never from inside the call that started them), and deliver script messages there too.
#include "quorvel/QuorvelPlatform.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorvel {

class WebView;

/// Identifies one page load; 0 means "no navigation" (a load that did not start).
using WebNavigationId = uint64_t;

enum class WebNavigationActionPolicy { Cancel = 0, Allow = 1 };

struct WebNavigationAction {
    std::string url;   // as requested, percent escapes included
};

/// Told about the loads of a web view; held weakly by the web view.
class WebViewNavigationDelegate {
public:
    virtual ~WebViewNavigationDelegate() = default;
    using DecisionHandler = std::function<void(WebNavigationActionPolicy)>;
    virtual void webViewDecidePolicyForNavigationActionDecisionHandler(const std::shared_ptr<WebView>& webView,
                                                                       const WebNavigationAction& action,
                                                                       DecisionHandler decisionHandler) = 0;
    virtual void webViewDidFinishNavigation(const std::shared_ptr<WebView>& webView, WebNavigationId navigation) = 0;
    virtual void webViewDidFailNavigationWithError(const std::shared_ptr<WebView>& webView, WebNavigationId navigation,
                                                   const std::optional<std::string>& error) = 0;
};

/// A message that a page posted to a named handler.
struct ScriptMessage {
    std::string name;
    Value body;
    std::weak_ptr<WebView> webView;   // where it came from; replies are evaluated there
};

/// Receives the page's script messages; held weakly by the web view.
class ScriptMessageHandler {
public:
    virtual ~ScriptMessageHandler() = default;
    virtual void userContentControllerDidReceiveScriptMessage(const ScriptMessage& message) = 0;
};

class WebView : public std::enable_shared_from_this<WebView> {
public:
    /// `result` is the script's value (a text, number, boolean, object, array or null);
    /// `error` is set when the script failed.
    using ScriptCompletion = std::function<void(const Value& result, const std::optional<std::string>& error)>;
    using Factory = std::function<std::shared_ptr<WebView>()>;

    virtual ~WebView();

    /// A new web view from the host's factory, or a `HeadlessWebView` when there is none
    /// (or it gives nothing). Call on the main queue.
    static std::shared_ptr<WebView> create();
    /// Installs the host's factory; an empty one restores the headless default.
    static void setFactory(Factory factory);

    // Presentation (a hidden web view: zero frame, transparent, no user interaction).
    // Views are the host's own objects, passed as opaque handles.
    virtual void setFrame(double x, double y, double width, double height) {}
    virtual void setOpaque(bool opaque) {}
    virtual void setBackgroundColorClear() {}
    virtual void setUserInteractionEnabled(bool enabled) {}
    virtual void addToView(void* view) {}
    virtual void sendToBack() {}
    virtual void removeFromSuperview() {}

    void setNavigationDelegate(std::weak_ptr<WebViewNavigationDelegate> delegate);
    std::shared_ptr<WebViewNavigationDelegate> navigationDelegate() const;

    /// Starts loading an HTML text; the outcome goes to the navigation delegate.
    virtual WebNavigationId loadHTMLString(const std::string& html, const std::optional<std::string>& baseURL) = 0;
    /// Starts loading a URL ("about:blank" empties the page).
    virtual WebNavigationId loadRequest(const std::string& url) = 0;
    /// Evaluates a script in the loaded page; the completion runs on the main queue.
    virtual void evaluateJavaScript(const std::string& script, ScriptCompletion completion) = 0;

    // Script messages from the page.
    void addScriptMessageHandler(std::weak_ptr<ScriptMessageHandler> handler, const std::string& name);
    void removeScriptMessageHandlerForName(const std::string& name);
    /// A message the page posted (`window.webkit.messageHandlers.<name>.postMessage(body)`):
    /// delivered on the main queue to the handler registered under `name`, if any.
    void postScriptMessage(const std::string& name, const Value& body);

protected:
    WebView() = default;
    static WebNavigationId nextNavigationId();

private:
    mutable std::mutex mutex_;
    std::weak_ptr<WebViewNavigationDelegate> navigationDelegate_;
    std::map<std::string, std::weak_ptr<ScriptMessageHandler>> messageHandlers_;
};

/// The Linux default: keeps the page it was given, runs no JavaScript, and answers a call
/// of `<bridge>.getDeviceUserAgent()` on a page that defines that bridge with the JSON text
/// {"zub_useragent": <user agent>}. Any other script yields null.
class HeadlessWebView : public WebView {
public:
    static std::shared_ptr<HeadlessWebView> create();

    /// The host's value (`PlatformSettings::deviceUserAgent()`), else `defaultUserAgent()`.
    static std::string userAgent();
    /// Built from the device facts, e.g.
    /// "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Linux/6.1.0".
    static std::string defaultUserAgent();

    WebNavigationId loadHTMLString(const std::string& html, const std::optional<std::string>& baseURL) override;
    WebNavigationId loadRequest(const std::string& url) override;
    void evaluateJavaScript(const std::string& script, ScriptCompletion completion) override;

    void addToView(void* view) override;
    void removeFromSuperview() override;
    /// The view it was added to (null when none).
    void* superview() const;
    /// The page currently shown (empty before the first load finished).
    std::string currentPage() const;

private:
    HeadlessWebView() = default;
    WebNavigationId startNavigation(const std::string& url, const std::string& page);

    mutable std::mutex stateMutex_;
    std::string page_;
    void* superview_ = nullptr;
};

} // namespace quorvel
