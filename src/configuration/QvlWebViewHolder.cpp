/*
 * Keeps one hidden, zero-size web view and runs page loads and scripts in it on the main queue.
 * mutex_ guards the web view, the pending load completion and the active navigation id. A load
 * takes the slot only when the id is 0 and records its id once the load call returns. The
 * navigation delegate callbacks then hand the outcome to the stored completion and reset the id to
 * 0. Scripts either answer asynchronously on the main queue or, off the main thread, are waited
 * for briefly. Their text results are parsed as JSON.
 */
#include "configuration/QvlWebViewHolder.h"

#include "foundation/QvlDispatchSafe.h"
#include "foundation/QvlErrorReporter.h"
#include "foundation/QvlLogger.h"
#include "foundation/QvlUtil.h"
#include "platform/MainQueue.h"
#include "platform/Semaphore.h"
#include "platform/Text.h"

#include <limits>

namespace quorvel {

namespace {

constexpr unsigned kLevelError = 3;
constexpr unsigned kLevelDebug = 5;

// Marks a load that has been asked for but whose navigation id is not known yet, so that an
// outcome reported while the load call runs is not lost.
constexpr WebNavigationId kStartingNavigation = std::numeric_limits<WebNavigationId>::max();

// Value of one hex digit in either case, -1 for anything else; 'B' gives 11, 'g' gives -1.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent escapes removed; nullopt for a malformed escape or text that is not UTF-8.
std::optional<std::string> removingPercentEncoding(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // A '%' needs two more characters: "%4" at the end, or "%zz", makes the whole text nullopt
        // rather than keeping the escape.
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hexDigit(text[i + 1]);
        const int low = hexDigit(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        // For example, "%2D" becomes 2*16+13 = 45, the '-' byte, and the index skips the two
        // digits.
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    // Escapes can produce any byte, so the decoded text is checked as a whole.
    if (!text::isValidUtf8(out)) return std::nullopt;
    return out;
}

} // namespace

std::shared_ptr<QvlWebViewHolder> QvlWebViewHolder::create(std::weak_ptr<QvlLogger> logger,
                                                           std::weak_ptr<QvlErrorReporter> errorReporter) {
    std::shared_ptr<QvlWebViewHolder> holder(new QvlWebViewHolder(std::move(logger), std::move(errorReporter)));
    holder->initWebView();
    return holder;
}

QvlWebViewHolder::QvlWebViewHolder(std::weak_ptr<QvlLogger> logger, std::weak_ptr<QvlErrorReporter> errorReporter)
    : logger_(std::move(logger)), errorReporter_(std::move(errorReporter)) {}

QvlWebViewHolder::~QvlWebViewHolder() = default;

void QvlWebViewHolder::log(unsigned level, const std::string& message) const {
    if (auto logger = logger_.lock()) logger->logWithLevelMessage(level, message);
}

// A view that fails to be created, or whose creation throws, leaves wkWebView_ null. Every later
// load then reports false, and every script reports no result.
void QvlWebViewHolder::initWebView() {
    std::shared_ptr<WebView> view;
    std::weak_ptr<QvlWebViewHolder> weakSelf = weak_from_this();
    // A web view is made on the main queue (inline when already there).
    dispatch_sync_safe_main_queue_with_check(errorReporter_.lock(), [&view, weakSelf] {
        try {
            view = WebView::create();
            if (!view) return;
            view->setFrame(0, 0, 0, 0);
            view->setOpaque(false);
            view->setBackgroundColorClear();
            view->setUserInteractionEnabled(false);
            view->setNavigationDelegate(weakSelf);
        } catch (...) {
            view.reset();
        }
    });
    std::lock_guard<std::mutex> lock(mutex_);
    wkWebView_ = std::move(view);
}

std::shared_ptr<WebView> QvlWebViewHolder::webView() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return wkWebView_;
}

WebNavigationId QvlWebViewHolder::activeNavigation() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // While a load call is still running, its id is not known yet, and the marker reads as 0 here.
    return activeNavigation_ == kStartingNavigation ? 0 : activeNavigation_;
}

void QvlWebViewHolder::prepareWebViewWithHTMLPage(const std::string& html, LoadCompletion completion) {
    // Systems before 9.0 needed a base URL for an inline page.
    const std::optional<std::string> baseURL =
        QvlUtil::isOSAtLeastVersion(9, 0, 0) ? std::nullopt : std::optional<std::string>("dummyURL");
    loadWithCompletion([html, baseURL](WebView& view) { return view.loadHTMLString(html, baseURL); },
                       std::move(completion));
}

void QvlWebViewHolder::removeEnvironmentWithCompletion(LoadCompletion completion) {
    loadWithCompletion([](WebView& view) { return view.loadRequest("about:blank"); }, std::move(completion));
}

void QvlWebViewHolder::loadWithCompletion(const std::function<WebNavigationId(WebView&)>& load,
                                          LoadCompletion completion) {
    bool ran = false;
    // When the dispatch does not run this block, ran stays false and the caller is still told
    // false.
    dispatch_sync_safe_main_queue_with_check(errorReporter_.lock(), [&] {
        ran = true;
        std::shared_ptr<WebView> view;
        bool busy = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (activeNavigation_ != 0) {
                busy = true;
            } else if (wkWebView_) {
                view = wkWebView_;
                // The completion is stored before the load is called. A finish or failure reported
                // during the load call then finds the starting marker, takes this completion and
                // clears the slot.
                completion_ = completion;
                activeNavigation_ = kStartingNavigation;
            }
        }
        // A busy slot leaves the other load and its completion untouched. Only this caller gets
        // false.
        if (busy || !view) {
            if (completion) completion(false);
            return;
        }
        WebNavigationId navigation = 0;
        try {
            navigation = load(*view);
        } catch (...) {
            navigation = 0;
        }
        LoadCompletion refused;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // If the marker is gone, the outcome already arrived during the load call and the
            // completion has run, so nothing is changed.
            if (activeNavigation_ == kStartingNavigation) {
                if (navigation == 0) {
                    // The load did not start: no outcome will ever come for it.
                    refused = std::move(completion_);
                    completion_ = nullptr;
                    activeNavigation_ = 0;
                } else {
                    activeNavigation_ = navigation;
                }
            }
        }
        // Runs outside the lock, because mutex_ is not recursive and a completion that starts
        // another load would otherwise deadlock.
        if (refused) refused(false);
    });
    if (!ran && completion) completion(false);
}

void QvlWebViewHolder::finishActiveNavigation(bool success) {
    LoadCompletion completion;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Outcomes arriving while idle are ignored. Any finish or failure ends the active load,
        // whatever navigation id it reports.
        if (activeNavigation_ == 0) return;
        completion = std::move(completion_);
        completion_ = nullptr;
        activeNavigation_ = 0;
    }
    if (completion) completion(success);
}

void QvlWebViewHolder::webViewDecidePolicyForNavigationActionDecisionHandler(const std::shared_ptr<WebView>& webView,
                                                                             const WebNavigationAction& action,
                                                                             DecisionHandler decisionHandler) {
    const auto decoded = removingPercentEncoding(action.url);
    // Calls from the page arrive as navigations to "net-bridge:" URLs; they are logged and
    // cancelled so the view never leaves the page. Everything else is allowed, including URLs that
    // fail to decode.
    if (decoded && text::startsWith(*decoded, "net-bridge:")) {
        log(kLevelDebug, "QvlWebViewHolder: javasriptSideCall() -> " + *decoded);
        if (decisionHandler) decisionHandler(WebNavigationActionPolicy::Cancel);
        return;
    }
    if (decisionHandler) decisionHandler(WebNavigationActionPolicy::Allow);
}

void QvlWebViewHolder::webViewDidFinishNavigation(const std::shared_ptr<WebView>& webView, WebNavigationId navigation) {
    finishActiveNavigation(true);
}

void QvlWebViewHolder::webViewDidFailNavigationWithError(const std::shared_ptr<WebView>& webView,
                                                         WebNavigationId navigation,
                                                         const std::optional<std::string>& error) {
    if (error) log(kLevelError, "QvlWebViewHolder: Error: " + *error);
    finishActiveNavigation(false);
}

Value QvlWebViewHolder::parseScriptResult(const Value& result) {
    // Only a text result is JSON to parse; anything else carries no answer.
    if (!result.is_string()) return Value();
    Value parsed = QvlUtil::JSONObjectFromString(result.get<std::string>());
    // Text that is not valid JSON gives a null value, the same as no result.
    if (parsed.is_discarded()) return Value();
    return parsed;
}

void QvlWebViewHolder::executeJavaScript(const std::string& script, ScriptCompletion completion) {
    std::weak_ptr<QvlWebViewHolder> weakSelf = weak_from_this();
    auto reporter = errorReporter_.lock();
    dispatch_async_safe_main_queue_with_check(reporter, [weakSelf, script, completion] {
        auto self = weakSelf.lock();
        auto view = self ? self->webView() : nullptr;
        if (!view) {
            // Without a holder or web view the caller still gets its answer.
            if (completion) completion(Value(), std::string("There is no web view to run the script"));
            return;
        }
        auto answer = [weakSelf, completion](const Value& result, const std::optional<std::string>& error) {
            auto holder = weakSelf.lock();
            if (!holder) {
                // An error from the web view is kept; only when there is none does the caller get
                // the fixed message.
                if (completion) completion(Value(), error ? error : std::optional<std::string>("The web view holder is gone"));
                return;
            }
            if (error) holder->log(kLevelError, "QvlWebViewHolder: Error: " + *error);
            if (completion) completion(parseScriptResult(result), error);
        };
        view->evaluateJavaScript(script, [answer](const Value& result, const std::optional<std::string>& error) {
            // Completions belong on the main queue, whatever thread the web view answers on.
            if (MainQueue::isMainThread()) {
                answer(result, error);
            } else {
                MainQueue::queue()->async([answer, result, error] { answer(result, error); });
            }
        });
    });
}

Value QvlWebViewHolder::resultForJavaScript(const std::string& script) {
    // The script's answer arrives on the main queue: waiting there would only block it.
    if (MainQueue::isMainThread()) return Value();
    struct Shared {
        std::mutex mutex;
        Value result;
        Semaphore done{0};
    };
    // Held by shared pointer, so an answer arriving after the 0.2 s wait gave up still writes into
    // live memory. The mutex orders that write against the read below.
    auto shared = std::make_shared<Shared>();
    std::weak_ptr<QvlWebViewHolder> weakSelf = weak_from_this();
    dispatch_async_safe_main_queue_with_check(errorReporter_.lock(), [weakSelf, script, shared] {
        auto self = weakSelf.lock();
        auto view = self ? self->webView() : nullptr;
        if (!view) {
            // With no holder or view, the waiter is released at once and reads a null result.
            shared->done.signal();
            return;
        }
        view->evaluateJavaScript(script, [shared](const Value& result, const std::optional<std::string>&) {
            {
                std::lock_guard<std::mutex> lock(shared->mutex);
                shared->result = parseScriptResult(result);
            }
            shared->done.signal();
        });
    });
    // A timeout returns null even if the script answers later.
    if (!shared->done.waitFor(0.2)) return Value();
    std::lock_guard<std::mutex> lock(shared->mutex);
    return shared->result;
}

void QvlWebViewHolder::addWebViewToView(void* view) {
    auto webView = this->webView();
    if (!webView) return;
    // Synchronous, so the web view is attached, behind its new siblings, before this returns.
    dispatch_sync_safe_main_queue_with_check(errorReporter_.lock(), [webView, view] {
        webView->addToView(view);
        webView->sendToBack();
    });
}

void QvlWebViewHolder::removeWebViewFromTheSuperview() {
    auto webView = this->webView();
    if (!webView) return;
    // Asynchronous: the view may still be in its superview when this returns.
    dispatch_async_safe_main_queue_with_check(errorReporter_.lock(), [webView] { webView->removeFromSuperview(); });
}

} // namespace quorvel
