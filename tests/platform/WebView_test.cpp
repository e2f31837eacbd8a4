/*
 * Tests the headless web view and the web view factory: navigation decisions and outcomes reported
 * to a delegate, script evaluation that answers only the user-agent bridge, the default user agent
 * built from device facts, script messages routed by handler name, and a factory the host can
 * replace. The recording delegate, handler and script outcome store what they receive under their
 * own mutex and note whether the callback ran on the main thread. Tests start loads inside
 * `MainQueue::queue()->sync`, poll the recorders with `waitUntil`, and drain the main queue before
 * making exact checks.
 */
#include "platform/WebView.h"

#include "TestSupport.h"
#include "platform/MainQueue.h"
#include "platform/PlatformSettings.h"
#include "platform/Text.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

namespace quorvel {
namespace {

using testing::KestroTest;
using testing::waitUntil;

// Answers every navigation decision with the policy fixed at construction and records the asked
// URLs, the finished and failed navigation ids and the last error. The fields are public and
// guarded by `mutex`, so tests lock it before reading because callbacks may land on another
// thread.
class RecordingDelegate : public WebViewNavigationDelegate {
public:
    explicit RecordingDelegate(WebNavigationActionPolicy policy) : policy_(policy) {}

    // The URL is recorded before answering, so the test can check that exactly one decision was
    // asked for. With the Cancel case the test expects a failure carrying an error, which shows
    // that only the first answer, the case's policy, is honoured.
    void webViewDecidePolicyForNavigationActionDecisionHandler(const std::shared_ptr<WebView>&,
                                                               const WebNavigationAction& action,
                                                               DecisionHandler decisionHandler) override {
        std::lock_guard<std::mutex> lock(mutex);
        urls.push_back(action.url);
        decisionHandler(policy_);
        decisionHandler(WebNavigationActionPolicy::Allow);   // a second answer does not count
    }
    void webViewDidFinishNavigation(const std::shared_ptr<WebView>&, WebNavigationId navigation) override {
        std::lock_guard<std::mutex> lock(mutex);
        finished.push_back(navigation);
        // Overwritten on each finish; the test reads it after checking that exactly one finish
        // arrived.
        onMain = MainQueue::isMainThread();
    }
    void webViewDidFailNavigationWithError(const std::shared_ptr<WebView>&, WebNavigationId navigation,
                                           const std::optional<std::string>& error) override {
        std::lock_guard<std::mutex> lock(mutex);
        failed.push_back(navigation);
        lastError = error;
    }

    std::mutex mutex;
    std::vector<std::string> urls;
    std::vector<WebNavigationId> finished;
    std::vector<WebNavigationId> failed;
    std::optional<std::string> lastError;
    bool onMain = false;

private:
    const WebNavigationActionPolicy policy_;
};

// The outcome of one `evaluateJavaScript` call. The callback from `completion()` captures `this`,
// so the object must outlive the evaluation. `wait()` returns whatever `waitUntil` returns, so it
// is false when `done` never became true.
struct ScriptOutcome {
    std::mutex mutex;
    bool done = false;
    bool onMain = false;
    Value result;
    std::optional<std::string> error;

    WebView::ScriptCompletion completion() {
        return [this](const Value& r, const std::optional<std::string>& e) {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
            onMain = MainQueue::isMainThread();
            result = r;
            error = e;
        };
    }
    bool wait() {
        return waitUntil([this] {
            std::lock_guard<std::mutex> lock(mutex);
            return done;
        });
    }
};

using WebViewTest = KestroTest;

// The page that defines the bridge object; the headless view answers `kBridgeCall` only while this
// page is current.
const char* kBridgePage = "<script type=\"text/javascript\">var DeviceUserAgentBridge = {getDeviceUserAgent: function() "
                          "{return JSON.stringify({\"zub_useragent\": navigator.userAgent});}};</script>";
const char* kBridgeCall = "if (DeviceUserAgentBridge !== undefined) {DeviceUserAgentBridge.getDeviceUserAgent();}";

// Runs once per policy. Allow must finish with the same id on the main thread and make the page
// current; Cancel must fail with an error and leave the current page empty.
TEST_F(WebViewTest, HeadlessLoadsReportTheirOutcomeLaterOnTheMainQueue) {
    struct Case {
        WebNavigationActionPolicy policy;
        bool finishes;
    };
    for (const Case c : {Case{WebNavigationActionPolicy::Allow, true}, Case{WebNavigationActionPolicy::Cancel, false}}) {
        auto view = HeadlessWebView::create();
        auto delegate = std::make_shared<RecordingDelegate>(c.policy);
        view->setNavigationDelegate(delegate);
        WebNavigationId navigation = 0;
        MainQueue::queue()->sync([&] {
            navigation = view->loadHTMLString(kBridgePage, std::nullopt);
            // Not from inside the load call.
            std::lock_guard<std::mutex> lock(delegate->mutex);
            EXPECT_TRUE(delegate->finished.empty() && delegate->failed.empty());
        });
        // The id starts at zero, so a nonzero value shows that `loadHTMLString` returned an id for
        // the load.
        EXPECT_NE(navigation, 0u);
        ASSERT_TRUE(waitUntil([&] {
            std::lock_guard<std::mutex> lock(delegate->mutex);
            return !delegate->finished.empty() || !delegate->failed.empty();
        }));
        // Draining after the first outcome lets any further queued callbacks run, so the
        // exact-vector checks below would catch a second outcome.
        MainQueue::drain();
        std::lock_guard<std::mutex> lock(delegate->mutex);
        EXPECT_EQ(delegate->urls, std::vector<std::string>{"about:blank"});
        if (c.finishes) {
            EXPECT_EQ(delegate->finished, std::vector<WebNavigationId>{navigation});
            EXPECT_TRUE(delegate->onMain);
            EXPECT_EQ(view->currentPage(), kBridgePage);
        } else {
            EXPECT_EQ(delegate->failed, std::vector<WebNavigationId>{navigation});
            EXPECT_TRUE(delegate->lastError.has_value());
            EXPECT_EQ(view->currentPage(), "");
        }
    }
}

TEST_F(WebViewTest, HeadlessAnswersTheUserAgentBridgeOnlyOnItsPage) {
    // The bridge must report this host-set user agent, as the JSON check further down expects.
    PlatformSettings::shared().setDeviceUserAgent(std::string("Host/1.0"));
    auto view = HeadlessWebView::create();

    ScriptOutcome before;   // no page yet: the bridge object does not exist
    view->evaluateJavaScript(kBridgeCall, before.completion());
    ASSERT_TRUE(before.wait());
    EXPECT_TRUE(before.result.is_null());
    // Without the page the call ends with a null result and this error text.
    EXPECT_EQ(before.error, "ReferenceError: Can't find variable: DeviceUserAgentBridge");

    // Loading is asynchronous, so the test waits until the page is current before calling the
    // bridge.
    MainQueue::queue()->sync([&] { view->loadHTMLString(kBridgePage, std::string("dummyURL")); });
    ASSERT_TRUE(waitUntil([&] { return view->currentPage() == kBridgePage; }));

    ScriptOutcome after;
    view->evaluateJavaScript(kBridgeCall, after.completion());
    ASSERT_TRUE(after.wait());
    EXPECT_TRUE(after.onMain);
    EXPECT_FALSE(after.error);
    ASSERT_TRUE(after.result.is_string());
    // The result is a JSON string; it is parsed and compared as a `Value`, so spacing and key
    // order in the text do not matter.
    EXPECT_EQ(text::parseJson(after.result.get<std::string>()), (Value{{"zub_useragent", "Host/1.0"}}));

    ScriptOutcome other;   // no JavaScript engine: other scripts give null
    view->evaluateJavaScript("window.postMessage('{}', '*');", other.completion());
    ASSERT_TRUE(other.wait());
    EXPECT_TRUE(other.result.is_null());
    EXPECT_FALSE(other.error);

    // Loading `about:blank` clears the current page, which is awaited because the load completes
    // later.
    MainQueue::queue()->sync([&] { view->loadRequest("about:blank"); });
    ASSERT_TRUE(waitUntil([&] { return view->currentPage().empty(); }));
}

// Each case sets only the system name, version and model. Full facts give "Linux x86_64" and the
// suffix "Linux/6.1.0-13-amd64". Empty facts give the model "Unknown" and a bare "Linux" with no
// version. Control characters are dropped, so "Li\r\nnux", "1\n" and "arm\x01" become "Linux", "1"
// and "arm". `userAgent()` equals the default until a device user agent is set; after that it
// returns the set string.
TEST_F(WebViewTest, DefaultUserAgentIsBuiltFromCleanDeviceFacts) {
    // Starts from the current facts, so every other field keeps its value.
    DeviceFacts facts = PlatformSettings::shared().deviceFacts();
    struct Case {
        std::string system, version, model, expected;
    };
    const Case cases[] = {
        {"Linux", "6.1.0-13-amd64", "x86_64",
         "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Linux/6.1.0-13-amd64"},
        {"", "", "", "Mozilla/5.0 (X11; Linux Unknown) AppleWebKit/605.1.15 (KHTML, like Gecko) Linux"},
        {"Li\r\nnux", "1\n", "arm\x01", "Mozilla/5.0 (X11; Linux arm) AppleWebKit/605.1.15 (KHTML, like Gecko) Linux/1"},
    };
    for (const auto& c : cases) {
        facts.systemName = c.system;
        facts.systemVersion = c.version;
        facts.model = c.model;
        PlatformSettings::shared().setDeviceFacts(facts);
        EXPECT_EQ(HeadlessWebView::defaultUserAgent(), c.expected);
        EXPECT_EQ(HeadlessWebView::userAgent(), c.expected);
    }
    PlatformSettings::shared().setDeviceUserAgent(std::string("Host UA"));
    EXPECT_EQ(HeadlessWebView::userAgent(), "Host UA");
}

// Records each script message it receives and whether delivery happened on the main thread. It
// uses the same locking rule as `RecordingDelegate`.
class RecordingHandler : public ScriptMessageHandler {
public:
    void userContentControllerDidReceiveScriptMessage(const ScriptMessage& message) override {
        std::lock_guard<std::mutex> lock(mutex);
        messages.push_back(message);
        onMain = MainQueue::isMainThread();
    }
    std::mutex mutex;
    std::vector<ScriptMessage> messages;
    bool onMain = false;
};

// Delivery goes only to the handler registered under the message's name and happens on the main
// queue, so the queue is drained before reading. The message carries its name, its body and a weak
// reference back to the posting view.
TEST_F(WebViewTest, ScriptMessagesReachTheHandlerRegisteredUnderTheirName) {
    auto view = HeadlessWebView::create();
    auto handler = std::make_shared<RecordingHandler>();
    view->addScriptMessageHandler(handler, "QuorvelSDKMsg");
    view->postScriptMessage("QuorvelSDKMsg", Value{{"action", "init"}});
    // No handler is registered as "Other", so this message reaches nobody.
    view->postScriptMessage("Other", Value("dropped"));
    MainQueue::drain();
    {
        std::lock_guard<std::mutex> lock(handler->mutex);
        ASSERT_EQ(handler->messages.size(), 1u);
        EXPECT_EQ(handler->messages[0].name, "QuorvelSDKMsg");
        EXPECT_EQ(handler->messages[0].body, (Value{{"action", "init"}}));
        EXPECT_EQ(handler->messages[0].webView.lock(), view);
        EXPECT_TRUE(handler->onMain);
    }
    view->removeScriptMessageHandlerForName("QuorvelSDKMsg");
    view->postScriptMessage("QuorvelSDKMsg", Value("late"));
    // A handler that went away is skipped.
    auto gone = std::make_shared<RecordingHandler>();
    view->addScriptMessageHandler(gone, "Gone");
    gone.reset();
    view->postScriptMessage("Gone", Value("late"));
    MainQueue::drain();
    std::lock_guard<std::mutex> lock(handler->mutex);
    // Still one message: neither the post after removal nor the post to the released handler
    // reached `handler`.
    EXPECT_EQ(handler->messages.size(), 1u);
}

// `WebView::create` calls the installed factory. Passing `nullptr` brings back the built-in
// creation, which gives a view other than `mine`.
TEST_F(WebViewTest, TheHostsFactoryProvidesTheWebView) {
    auto mine = HeadlessWebView::create();
    // Counts factory calls, so the test can check that one `create()` made exactly one call.
    std::atomic<int> made{0};
    WebView::setFactory([&]() -> std::shared_ptr<WebView> {
        ++made;
        return mine;
    });
    EXPECT_EQ(WebView::create(), mine);
    EXPECT_EQ(made.load(), 1);
    WebView::setFactory(nullptr);
    EXPECT_NE(WebView::create(), mine);
}

} // namespace
} // namespace quorvel
