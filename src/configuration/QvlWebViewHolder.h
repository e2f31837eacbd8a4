#pragma once
// Owns the hidden web view that pages and scripts run in, one page load at a time, and
// hands script results back as JSON values. All web-view work runs on the main queue.
#include "platform/WebView.h"
#include "quorvel/QuorvelPlatform.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorvel {

class QvlLogger;
class QvlErrorReporter;

class QvlWebViewHolder : public WebViewNavigationDelegate, public std::enable_shared_from_this<QvlWebViewHolder> {
public:
    using LoadCompletion = std::function<void(bool success)>;
    /// `result` is the script's text result parsed as JSON (null when none).
    using ScriptCompletion = std::function<void(const Value& result, const std::optional<std::string>& error)>;

    /// Creates the holder and its web view (on the main queue; from any thread).
    static std::shared_ptr<QvlWebViewHolder> create(std::weak_ptr<QvlLogger> logger,
                                                    std::weak_ptr<QvlErrorReporter> errorReporter);
    ~QvlWebViewHolder() override;

    void initWebView();
    std::shared_ptr<WebView> webView() const;

    /// Loads the page; the completion gets YES when it finished loading, NO when it failed
    /// or another load is still active (the other load is left alone).
    void prepareWebViewWithHTMLPage(const std::string& html, LoadCompletion completion);
    /// Loads "about:blank", with the same rules.
    void removeEnvironmentWithCompletion(LoadCompletion completion);
    /// Evaluates the script and waits at most 0.2 s for its JSON result (null when none).
    /// Gives null at once on the main queue, which would have to run the script itself.
    Value resultForJavaScript(const std::string& script);
    /// Evaluates the script on the main queue; the completion runs on the main queue.
    void executeJavaScript(const std::string& script, ScriptCompletion completion);
    void addWebViewToView(void* view);
    void removeWebViewFromTheSuperview();

    /// The load in progress, 0 when idle.
    WebNavigationId activeNavigation() const;

    // WebViewNavigationDelegate
    void webViewDecidePolicyForNavigationActionDecisionHandler(const std::shared_ptr<WebView>& webView,
                                                               const WebNavigationAction& action,
                                                               DecisionHandler decisionHandler) override;
    void webViewDidFinishNavigation(const std::shared_ptr<WebView>& webView, WebNavigationId navigation) override;
    void webViewDidFailNavigationWithError(const std::shared_ptr<WebView>& webView, WebNavigationId navigation,
                                           const std::optional<std::string>& error) override;

private:
    QvlWebViewHolder(std::weak_ptr<QvlLogger> logger, std::weak_ptr<QvlErrorReporter> errorReporter);
    void loadWithCompletion(const std::function<WebNavigationId(WebView&)>& load, LoadCompletion completion);
    void finishActiveNavigation(bool success);
    void log(unsigned level, const std::string& message) const;
    static Value parseScriptResult(const Value& result);

    mutable std::mutex mutex_;
    std::shared_ptr<WebView> wkWebView_;
    std::weak_ptr<QvlLogger> logger_;
    std::weak_ptr<QvlErrorReporter> errorReporter_;
    LoadCompletion completion_;
    WebNavigationId activeNavigation_ = 0;
};

} // namespace quorvel
