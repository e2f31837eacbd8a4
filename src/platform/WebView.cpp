/*
 * Creates web views through a factory the host may install, and falls back to a headless view that
 * has no browser engine. The base class keeps the navigation delegate and the script message
 * handlers as weak pointers under mutex_, and delivers script messages on the main queue. The
 * headless view follows a browser's asynchronous navigation: a load returns an id at once, a
 * main-queue task asks the delegate for a policy, and a further task stores the page and reports
 * success or cancellation. Its JavaScript evaluation answers only a getDeviceUserAgent call on a
 * bridge the loaded page appears to define.
 */
#include "platform/WebView.h"

#include "platform/MainQueue.h"
#include "platform/PlatformSettings.h"
#include "platform/Text.h"

#include <atomic>
#include <regex>

namespace quorvel {

namespace {

std::mutex& factoryMutex() {
    static std::mutex m;
    return m;
}

WebView::Factory& factorySlot() {
    static WebView::Factory factory;
    return factory;
}

// Device facts go into an HTTP header later: keep printable ASCII only.
std::string headerSafe(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // Only bytes 0x20 to 0x7E are kept; control characters, DEL and every byte of a multibyte
    // UTF-8 character are dropped, so a model "Café" becomes "Caf".
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f) out.push_back(static_cast<char>(c));
    }
    return text::trimWhitespaceAndNewlines(out);
}

} // namespace

// --- WebView ----------------------------------------------------------------------------

WebView::~WebView() = default;

std::shared_ptr<WebView> WebView::create() {
    Factory factory;
    {
        std::lock_guard<std::mutex> lock(factoryMutex());
        // The factory is copied under the lock and called without it, so a factory that itself
        // calls setFactory or create cannot deadlock on this non-recursive mutex.
        factory = factorySlot();
    }
    if (factory) {
        try {
            // A factory that returns null is treated like one that throws: the headless view is
            // used.
            if (auto view = factory()) return view;
        } catch (...) {
            // A failing host factory falls back to the headless view.
        }
    }
    return HeadlessWebView::create();
}

void WebView::setFactory(Factory factory) {
    std::lock_guard<std::mutex> lock(factoryMutex());
    factorySlot() = std::move(factory);
}

WebNavigationId WebView::nextNavigationId() {
    // Ids start at 1 and increase across all views in the process.
    static std::atomic<WebNavigationId> next{1};
    return next.fetch_add(1);
}

void WebView::setNavigationDelegate(std::weak_ptr<WebViewNavigationDelegate> delegate) {
    std::lock_guard<std::mutex> lock(mutex_);
    navigationDelegate_ = std::move(delegate);
}

std::shared_ptr<WebViewNavigationDelegate> WebView::navigationDelegate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return navigationDelegate_.lock();
}

void WebView::addScriptMessageHandler(std::weak_ptr<ScriptMessageHandler> handler, const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    messageHandlers_[name] = std::move(handler);
}

void WebView::removeScriptMessageHandlerForName(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    messageHandlers_.erase(name);
}

void WebView::postScriptMessage(const std::string& name, const Value& body) {
    std::weak_ptr<ScriptMessageHandler> weakHandler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = messageHandlers_.find(name);
        if (it == messageHandlers_.end()) return;
        // Only the weak handler is copied out, and the lock is released before any handler code
        // runs.
        weakHandler = it->second;
    }
    std::weak_ptr<WebView> weakSelf = weak_from_this();
    // Delivery is always a later main-queue task that holds copies of the name and body. A handler
    // released before then is skipped, and the view is passed on weakly and may already be gone.
    MainQueue::queue()->async([weakHandler, weakSelf, name, body] {
        auto handler = weakHandler.lock();
        if (!handler) return;
        try {
            handler->userContentControllerDidReceiveScriptMessage(ScriptMessage{name, body, weakSelf});
        } catch (...) {
            // A handler's failure stays with the handler.
        }
    });
}

// --- HeadlessWebView --------------------------------------------------------------------

std::shared_ptr<HeadlessWebView> HeadlessWebView::create() {
    return std::shared_ptr<HeadlessWebView>(new HeadlessWebView());
}

std::string HeadlessWebView::userAgent() {
    auto host = PlatformSettings::shared().deviceUserAgent();
    // A non-empty user agent from the host wins; an absent or empty one falls through to the built
    // one.
    if (host && !host->empty()) return *host;
    return defaultUserAgent();
}

std::string HeadlessWebView::defaultUserAgent() {
    const DeviceFacts facts = PlatformSettings::shared().deviceFacts();
    std::string system = headerSafe(facts.systemName);
    std::string model = headerSafe(facts.model);
    const std::string version = headerSafe(facts.systemVersion);
    if (system.empty()) system = "Linux";
    if (model.empty()) model = "Unknown";
    // Without any device facts this gives "Mozilla/5.0 (X11; Linux Unknown) AppleWebKit/605.1.15
    // (KHTML, like Gecko) Linux"; a system version "6.1" would add "/6.1".
    std::string ua = "Mozilla/5.0 (X11; " + system + " " + model + ") AppleWebKit/605.1.15 (KHTML, like Gecko) " + system;
    if (!version.empty()) ua += "/" + version;
    return ua;
}

WebNavigationId HeadlessWebView::loadHTMLString(const std::string& html, const std::optional<std::string>& baseURL) {
    // An absent or empty base URL navigates to about:blank, with the HTML as the page.
    return startNavigation(baseURL && !baseURL->empty() ? *baseURL : "about:blank", html);
}

WebNavigationId HeadlessWebView::loadRequest(const std::string& url) {
    // Only the empty page can be loaded without a browser engine.
    return startNavigation(url, "");
}

WebNavigationId HeadlessWebView::startNavigation(const std::string& url, const std::string& page) {
    // The id is returned before any delegate call, so callers can match it to the later finish or
    // failure callback.
    const WebNavigationId navigation = nextNavigationId();
    std::weak_ptr<WebView> weakSelf = weak_from_this();
    // Like a browser, the outcome is reported later, never from inside the load call.
    MainQueue::queue()->async([weakSelf, navigation, url, page] {
        auto self = std::static_pointer_cast<HeadlessWebView>(weakSelf.lock());
        if (!self) return;
        // finish always posts another main-queue task, so the outcome arrives on the main queue
        // even when the delegate calls the decision handler from another thread or from within its
        // own call. The page is stored only on Allow, before the delegate hears of the finish, so
        // currentPage already returns it then.
        auto finish = [weakSelf, navigation, page](WebNavigationActionPolicy policy) {
            MainQueue::queue()->async([weakSelf, navigation, page, policy] {
                auto view = std::static_pointer_cast<HeadlessWebView>(weakSelf.lock());
                if (!view) return;
                auto delegate = view->navigationDelegate();
                if (policy == WebNavigationActionPolicy::Allow) {
                    {
                        std::lock_guard<std::mutex> lock(view->stateMutex_);
                        view->page_ = page;
                    }
                    if (delegate) delegate->webViewDidFinishNavigation(view, navigation);
                } else if (delegate) {
                    delegate->webViewDidFailNavigationWithError(view, navigation, std::string("Navigation cancelled"));
                }
            });
        };
        auto delegate = self->navigationDelegate();
        // Without a delegate every navigation is allowed.
        if (!delegate) {
            finish(WebNavigationActionPolicy::Allow);
            return;
        }
        // The decision handler counts once, whenever and wherever the delegate calls it.
        auto decided = std::make_shared<std::atomic<bool>>(false);
        delegate->webViewDecidePolicyForNavigationActionDecisionHandler(
            self, WebNavigationAction{url}, [decided, finish](WebNavigationActionPolicy policy) {
                if (decided->exchange(true)) return;
                finish(policy);
            });
    });
    return navigation;
}

void HeadlessWebView::evaluateJavaScript(const std::string& script, ScriptCompletion completion) {
    std::weak_ptr<WebView> weakSelf = weak_from_this();
    MainQueue::queue()->async([weakSelf, script, completion = std::move(completion)] {
        auto self = std::static_pointer_cast<HeadlessWebView>(weakSelf.lock());
        Value result;   // null
        std::optional<std::string> error;
        if (!self) {
            error = "The web view is gone";
        } else {
            // The character tables are prepared before the pattern is first compiled. The pattern
            // matches an identifier followed by .getDeviceUserAgent and an opening parenthesis, so
            // "bridge.getDeviceUserAgent()" captures "bridge".
            text::prepareRegexCharacterTables();
            static const std::regex& call = *new std::regex(R"(([A-Za-z_$][A-Za-z0-9_$]*)\.getDeviceUserAgent\s*\()");  // never destroyed: read from pool threads at exit
            std::smatch match;
            if (std::regex_search(script, match, call)) {
                const std::string bridge = match[1].str();
                const std::string page = self->currentPage();
                // The call counts as defined only when the current page's text mentions the
                // captured name, the function name and navigator.userAgent; the page itself is
                // never run.
                const bool defined = page.find(bridge) != std::string::npos &&
                                     page.find("getDeviceUserAgent") != std::string::npos &&
                                     page.find("navigator.userAgent") != std::string::npos;
                if (defined) {
                    const std::string ua = userAgent();
                    // The page's function returns null for an empty user agent.
                    if (!ua.empty()) result = text::dumpJson(Value{{"zub_useragent", ua}});
                } else {
                    error = "ReferenceError: Can't find variable: " + bridge;
                }
            }
        }
        // A script without the call completes with a null result and no error. The completion runs
        // on the main queue even when the view is gone.
        if (completion) completion(result, error);
    });
}

// The view pointer is only stored and returned, never dereferenced here.
void HeadlessWebView::addToView(void* view) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    superview_ = view;
}

void HeadlessWebView::removeFromSuperview() {
    std::lock_guard<std::mutex> lock(stateMutex_);
    superview_ = nullptr;
}

void* HeadlessWebView::superview() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return superview_;
}

std::string HeadlessWebView::currentPage() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return page_;
}

} // namespace quorvel
