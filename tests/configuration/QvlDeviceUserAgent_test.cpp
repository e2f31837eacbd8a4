/*
 * Tests how the device's browser user agent is obtained: a provider loads a bridge page into a web
 * view and runs a script, which answers with JSON text carrying "zub_useragent". They also cover
 * the bridge that builds JavaScript commands and escapes their arguments, and the holder that owns
 * the web view, allows one load at a time and refuses "net-bridge:" navigations. A FakeWebView
 * installed through WebView::setFactory decides how loads and scripts end, and answers on the main
 * queue. Outcome records how often a completion ran, on which thread, and with what value. Tests
 * without a fake use the default headless view.
 */
#include "configuration/QvlDeviceUserAgentBridge.h"
#include "configuration/QvlDeviceUserAgentProvider.h"
#include "configuration/QvlJSBridge.h"
#include "configuration/QvlWebKitDeviceUserAgentProvider.h"
#include "configuration/QvlWebViewHolder.h"

#include "TestSupport.h"
#include "foundation/QvlWorkerContext.h"
#include "foundation/QvlErrorReporter.h"
#include "foundation/QvlLogger.h"
#include "platform/MainQueue.h"
#include "platform/PlatformSettings.h"
#include "platform/Semaphore.h"
#include "platform/Text.h"
#include "platform/WebView.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {
namespace {

using testing::KestroTest;
using testing::waitUntil;

// --- doubles ------------------------------------------------------------------------------

class RecordingErrorReporter : public QvlErrorReporter {
public:
    // Counts every error and exception report instead of handling it.
    explicit RecordingErrorReporter(std::weak_ptr<QvlLogger> logger) : QvlErrorReporter(std::move(logger)) {}
    void reportErrorWithCodeMessage(int code, const std::string& message) override { ++reports; }
    void reportExceptionInMethod(const std::exception*, const std::string& method) override { ++reports; }
    std::atomic<int> reports{0};
};

// A minimal engine context offering only a logger, at level 5, and the counting reporter.
class FakeWorker : public QvlWorkerContext {
public:
    FakeWorker() : logger_(QvlLogger::create()) {
        logger_->setLogLevel(5);
        reporter_ = std::make_shared<RecordingErrorReporter>(logger_);
    }
    std::shared_ptr<QvlLogger> logger() const override { return logger_; }
    std::shared_ptr<QvlErrorReporter> errorReporter() const override { return reporter_; }

    std::shared_ptr<QvlLogger> logger_;
    std::shared_ptr<RecordingErrorReporter> reporter_;
};

// A web view whose loads and scripts behave as a test tells them to.
class FakeWebView : public WebView {
public:
    // Finish and Fail end a load through the navigation delegate on the main queue. Never leaves
    // it pending until finishPendingLoad. Refuse returns navigation 0 and never calls back.
    // Scripts answer with `answer_`, fail with a ReferenceError, or never answer.
    enum class Load { Finish, Fail, Never, Refuse };
    enum class Script { Answer, Fail, Never };

    FakeWebView(Load load, Script script, Value answer = Value())
        : load_(load), script_(script), answer_(std::move(answer)) {}

    WebNavigationId loadHTMLString(const std::string& html, const std::optional<std::string>&) override {
        return startLoad();
    }
    WebNavigationId loadRequest(const std::string&) override { return startLoad(); }

    // Every script is recorded, answered or not, so tests can count and compare them.
    void evaluateJavaScript(const std::string& script, ScriptCompletion completion) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            scripts_.push_back(script);
        }
        if (script_ == Script::Never) {
            std::lock_guard<std::mutex> lock(mutex_);
            // The completion is kept but never called, as a page that hangs would do.
            unanswered_.push_back(std::move(completion));
            return;
        }
        // Copied so the queued task does not read the view's members later.
        const Value answer = answer_;
        const bool fail = script_ == Script::Fail;
        MainQueue::queue()->async([completion, answer, fail] {
            if (fail) {
                completion(Value(), std::string("ReferenceError: Can't find variable: DeviceUserAgentBridge"));
            } else {
                completion(answer, std::nullopt);
            }
        });
    }

    /// Ends a load left pending with `Load::Never`.
    void finishPendingLoad(bool success) {
        // Taking the id and resetting it to 0 means a second call finishes navigation 0.
        const WebNavigationId navigation = pending_.exchange(0);
        // The queued task holds the view, so it is still alive when the delegate is called.
        auto self = shared_from_this();
        MainQueue::queue()->async([self, navigation, success] {
            auto delegate = self->navigationDelegate();
            // With no navigation delegate left, nobody is told.
            if (!delegate) return;
            if (success) {
                delegate->webViewDidFinishNavigation(self, navigation);
            } else {
                delegate->webViewDidFailNavigationWithError(self, navigation, std::string("failed"));
            }
        });
    }

    std::vector<std::string> scripts() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return scripts_;
    }
    std::atomic<int> loads{0};

private:
    WebNavigationId startLoad() {
        ++loads;
        // Navigation id 0 stands for a load the view refused.
        if (load_ == Load::Refuse) return 0;
        const WebNavigationId navigation = nextNavigationId();
        if (load_ == Load::Never) {
            pending_ = navigation;
            return navigation;
        }
        auto self = shared_from_this();
        const bool finish = load_ == Load::Finish;
        MainQueue::queue()->async([self, navigation, finish] {
            auto delegate = self->navigationDelegate();
            if (!delegate) return;
            if (finish) {
                delegate->webViewDidFinishNavigation(self, navigation);
            } else {
                delegate->webViewDidFailNavigationWithError(self, navigation, std::string("The network connection was lost."));
            }
        });
        return navigation;
    }

    const Load load_;
    const Script script_;
    const Value answer_;
    mutable std::mutex mutex_;
    std::vector<std::string> scripts_;
    std::vector<ScriptCompletion> unanswered_;
    std::atomic<WebNavigationId> pending_{0};
};

// One fetch's outcome.
struct Outcome {
    std::mutex mutex;
    int calls = 0;
    bool onMainQueue = false;
    std::optional<std::string> userAgent;

    QvlDeviceUserAgentProvider::Completion completion() {
        return [this](const std::optional<std::string>& ua) {
            std::lock_guard<std::mutex> lock(mutex);
            ++calls;
            onMainQueue = MainQueue::isMainThread();
            userAgent = ua;
        };
    }
    bool done() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls > 0;
    }
};

class DeviceUserAgentTest : public KestroTest {
protected:
    // The factory is reset so later tests get the default web view, and the main queue is drained
    // so no task of this test runs during the next one.
    ~DeviceUserAgentTest() override {
        WebView::setFactory(nullptr);
        MainQueue::drain();
    }

    // The factory hands out this same view every time, so a test can inspect what the code under
    // test did to it.
    std::shared_ptr<FakeWebView> attach(FakeWebView::Load load, FakeWebView::Script script, Value answer = Value()) {
        auto view = std::make_shared<FakeWebView>(load, script, std::move(answer));
        WebView::setFactory([view] { return view; });
        return view;
    }

    // Created on the main queue, as the configuration manager does.
    std::shared_ptr<QvlWebKitDeviceUserAgentProvider> makeProvider(double timeout) {
        std::shared_ptr<QvlWebKitDeviceUserAgentProvider> provider;
        MainQueue::queue()->sync([&] { provider = QvlWebKitDeviceUserAgentProvider::create(worker_, timeout); });
        return provider;
    }

    // The fetch is queued, not awaited; callers wait for outcome.done().
    void fetchOnMainQueue(const std::shared_ptr<QvlWebKitDeviceUserAgentProvider>& provider, Outcome& outcome) {
        MainQueue::queue()->async([provider, &outcome] { provider->fetchDeviceUserAgentWithCompletion(outcome.completion()); });
    }

    std::shared_ptr<FakeWorker> worker_ = std::make_shared<FakeWorker>();
};

// --- the provider ---------------------------------------------------------------------------

TEST_F(DeviceUserAgentTest, DefaultWebViewAnswersWithTheHostsOrTheBuiltUserAgent) {
    // The built user agent is made from these facts: "Mozilla/5.0 (X11; TestOS aarch64)
    // AppleWebKit/605.1.15 (KHTML, like Gecko) TestOS/3.2.1".
    DeviceFacts facts = PlatformSettings::shared().deviceFacts();
    facts.systemName = "TestOS";
    facts.systemVersion = "3.2.1";
    facts.model = "aarch64";
    PlatformSettings::shared().setDeviceFacts(facts);

    struct Case {
        std::optional<std::string> host;
        std::string expected;
    };
    // A non-empty host user agent is returned as it is; nullopt or an empty string gives the built
    // one instead.
    const Case cases[] = {
        {std::string("Mozilla/5.0 (Host Browser) Kestro/1"), "Mozilla/5.0 (Host Browser) Kestro/1"},
        {std::nullopt, "Mozilla/5.0 (X11; TestOS aarch64) AppleWebKit/605.1.15 (KHTML, like Gecko) TestOS/3.2.1"},
        {std::string(""), "Mozilla/5.0 (X11; TestOS aarch64) AppleWebKit/605.1.15 (KHTML, like Gecko) TestOS/3.2.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        PlatformSettings::shared().setDeviceUserAgent(c.host);
        auto provider = makeProvider(0.1);
        Outcome outcome;
        fetchOnMainQueue(provider, outcome);
        ASSERT_TRUE(waitUntil([&] { return outcome.done(); }));
        // Let the time-out pass: the answer was the only one.
        Semaphore passed;
        MainQueue::queue()->asyncAfter(0.15, [&passed] { passed.signal(); });
        ASSERT_TRUE(passed.waitFor(5));
        std::lock_guard<std::mutex> lock(outcome.mutex);
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_TRUE(outcome.onMainQueue);
        EXPECT_EQ(outcome.userAgent, c.expected);
    }
}

TEST_F(DeviceUserAgentTest, ProviderCompletesWhenTheWebViewNeverAnswers) {
    struct Case {
        const char* name;
        FakeWebView::Load load;
        FakeWebView::Script script;
    };
    // Whether the load or the script hangs, the 0.05 s time-out completes the fetch once, on the
    // main queue, with no user agent.
    const Case cases[] = {
        {"load never ends", FakeWebView::Load::Never, FakeWebView::Script::Never},
        {"script never answers", FakeWebView::Load::Finish, FakeWebView::Script::Never},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto view = attach(c.load, c.script);
        auto provider = makeProvider(0.05);
        Outcome outcome;
        fetchOnMainQueue(provider, outcome);
        ASSERT_TRUE(waitUntil([&] { return outcome.done(); }, 5));
        std::lock_guard<std::mutex> lock(outcome.mutex);
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_TRUE(outcome.onMainQueue);
        EXPECT_FALSE(outcome.userAgent);
    }
}

TEST_F(DeviceUserAgentTest, ProviderCompletesAtOnceWhenTheWebViewFails) {
    struct Case {
        const char* name;
        FakeWebView::Load load;
        FakeWebView::Script script;
        Value answer;
        std::optional<std::string> expected;
        size_t scripts;
    };
    // Even when the load fails or is refused, the script is still run exactly once, and a valid
    // answer from it is used.
    const Case cases[] = {
        {"load and script fail", FakeWebView::Load::Fail, FakeWebView::Script::Fail, Value(), std::nullopt, 1},
        {"load refused", FakeWebView::Load::Refuse, FakeWebView::Script::Fail, Value(), std::nullopt, 1},
        // A failed load still leads to the script call, whose answer counts.
        {"load fails, script answers", FakeWebView::Load::Fail, FakeWebView::Script::Answer,
         Value(R"({"zub_useragent":"UA/2"})"), std::string("UA/2"), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto view = attach(c.load, c.script, c.answer);
        // With 60 s the time-out cannot be what completes these fetches.
        auto provider = makeProvider(60);   // far beyond the test: the failure itself completes
        Outcome outcome;
        fetchOnMainQueue(provider, outcome);
        ASSERT_TRUE(waitUntil([&] { return outcome.done(); }, 5));
        std::lock_guard<std::mutex> lock(outcome.mutex);
        EXPECT_EQ(outcome.userAgent, c.expected);
        ASSERT_EQ(view->scripts().size(), c.scripts);
        EXPECT_EQ(view->scripts().front(),
                  "if (DeviceUserAgentBridge !== undefined) {DeviceUserAgentBridge.getDeviceUserAgent();}");
    }
}

TEST_F(DeviceUserAgentTest, OnlyANonEmptyTextMemberIsAUserAgent) {
    struct Case {
        Value answer;
        std::optional<std::string> expected;
    };
    // Only a text answer that parses as a JSON object with a non-empty text "zub_useragent"
    // counts. Null, other members, arrays, bad JSON, a JSON object given as a value, and numbers
    // all give nullopt.
    const Case cases[] = {
        {Value(R"js({"zub_useragent":"Mozilla/5.0 (Page)"})js"), std::string("Mozilla/5.0 (Page)")},
        {Value(), std::nullopt},                                   // the page returned null
        {Value("null"), std::nullopt},
        {Value(R"({"zub_useragent":""})"), std::nullopt},
        {Value(R"({"zub_useragent":5})"), std::nullopt},
        {Value(R"({"other":"x"})"), std::nullopt},
        {Value(R"(["zub_useragent"])"), std::nullopt},
        {Value("{not json"), std::nullopt},
        {Value{{"zub_useragent", "object, not text"}}, std::nullopt},   // only text results are parsed
        {Value(42), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(text::dumpJson(c.answer));
        attach(FakeWebView::Load::Finish, FakeWebView::Script::Answer, c.answer);
        auto provider = makeProvider(60);
        Outcome outcome;
        fetchOnMainQueue(provider, outcome);
        ASSERT_TRUE(waitUntil([&] { return outcome.done(); }, 5));
        std::lock_guard<std::mutex> lock(outcome.mutex);
        EXPECT_EQ(outcome.userAgent, c.expected);
    }
}

TEST_F(DeviceUserAgentTest, ProviderGoneBeforeTheAnswerStillCompletes) {
    attach(FakeWebView::Load::Never, FakeWebView::Script::Never);
    auto provider = makeProvider(0.05);
    Outcome outcome;
    // The fetch starts synchronously, and the provider is released while the page still hangs; the
    // time-out completes the fetch anyway.
    MainQueue::queue()->sync([&] { provider->fetchDeviceUserAgentWithCompletion(outcome.completion()); });
    provider.reset();
    ASSERT_TRUE(waitUntil([&] { return outcome.done(); }, 5));
    std::lock_guard<std::mutex> lock(outcome.mutex);
    EXPECT_FALSE(outcome.userAgent);
}

TEST_F(DeviceUserAgentTest, ProviderWorksWithoutAWorkerAndIgnoresAMissingCompletion) {
    std::shared_ptr<QvlWebKitDeviceUserAgentProvider> provider;
    // A null worker is accepted, and a bridge exists straight after creation.
    MainQueue::queue()->sync([&] { provider = QvlWebKitDeviceUserAgentProvider::create(nullptr, 0.05); });
    ASSERT_TRUE(provider->deviceUserAgentBridge());
    // A null completion is ignored without effect on later fetches.
    provider->fetchDeviceUserAgentWithCompletion(nullptr);
    Outcome outcome;
    fetchOnMainQueue(provider, outcome);
    ASSERT_TRUE(waitUntil([&] { return outcome.done(); }, 5));
    std::lock_guard<std::mutex> lock(outcome.mutex);
    // No factory is set, so the default headless view answers with its own user agent.
    EXPECT_EQ(outcome.userAgent, HeadlessWebView::userAgent());
}

TEST_F(DeviceUserAgentTest, NotificationNameIsExact) {
    // The notification's name is the same text as its identifier.
    EXPECT_STREQ(NotificationNameConfigManagerDeviceUserAgentReady, "NotificationNameConfigManagerDeviceUserAgentReady");
}

// --- bridge ---------------------------------------------------------------------------------

TEST_F(DeviceUserAgentTest, BridgeBuildsCommandsAndArguments) {
    auto holder = QvlWebViewHolder::create(worker_->logger_, worker_->reporter_);
    auto bridge = QvlDeviceUserAgentBridge::create(holder, worker_->logger_, worker_->reporter_);
    EXPECT_EQ(bridge->name(), "DeviceUserAgentBridge");
    // Commands take the form "if (<name> !== undefined) {<name>.<method>(<arguments>);}"; an empty
    // method name gives no command.
    EXPECT_EQ(bridge->commandWithArgument(std::nullopt, "getDeviceUserAgent"),
              "if (DeviceUserAgentBridge !== undefined) {DeviceUserAgentBridge.getDeviceUserAgent();}");
    EXPECT_EQ(bridge->commandWithArgument(std::string("'a',1"), "f"),
              "if (DeviceUserAgentBridge !== undefined) {DeviceUserAgentBridge.f('a',1);}");
    EXPECT_EQ(bridge->commandWithArgument(std::string("x"), ""), std::nullopt);

    struct Case {
        Value argument;
        std::string expected;
    };
    const Case cases[] = {
        {"text", "'text'"},
        {"it's", R"('it\'s')"},
        {"a\\b", R"('a\\b')"},
        {"line\nend\r", R"('line\nend\r')"},
        {"</script>", R"('\x3C/script>')"},
        {"\xE2\x80\xA8", R"('\u2028')"},
        {std::string("\x01", 1), R"('\x01')"},
        {5, "5"},
        {2.5, "2.5"},
        {true, "1"},
        {Value(), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(bridge->prepareArgument(c.argument), c.expected) << text::dumpJson(c.argument);
    // Arguments are joined by commas with no spaces; an empty array, or a value that is not an
    // array, gives "".
    EXPECT_EQ(bridge->prepareArguments(Value::array({"a", 1, "b'"})), R"('a',1,'b\'')");
    EXPECT_EQ(bridge->prepareArguments(Value::array()), "");
    EXPECT_EQ(bridge->prepareArguments(Value("not a list")), "");

    // The base bridge has no page object.
    auto base = QvlJSBridge::create(holder, worker_->logger_, worker_->reporter_);
    EXPECT_EQ(base->name(), "");
    // With an empty name, the command is still built, around the empty name.
    EXPECT_EQ(base->commandWithArgument(std::nullopt, "f"), "if ( !== undefined) {.f();}");
}

TEST_F(DeviceUserAgentTest, BridgePageDefinesTheBridgeObject) {
    const std::string& page = QvlDeviceUserAgentBridge::htmlPage();
    for (const char* part : {"<script type=\"text/javascript\">", "DeviceUserAgentBridge", "getDeviceUserAgent",
                             "navigator.userAgent", "return null;", "JSON.stringify({\"zub_useragent\": userAgent})",
                             "</script>"}) {
        EXPECT_NE(page.find(part), std::string::npos) << part;
    }
    // Lines are separated by a blank and a line feed.
    size_t lines = 0;
    // Each line feed must follow a blank, and there must be more than five lines.
    for (size_t pos = page.find('\n'); pos != std::string::npos; pos = page.find('\n', pos + 1)) {
        ++lines;
        EXPECT_EQ(page[pos - 1], ' ');
    }
    EXPECT_GT(lines, 5u);
    // The first and last "<script" are at the same place, so the page has one script element.
    EXPECT_EQ(page.find("<script"), page.rfind("<script"));   // one script element
}

TEST_F(DeviceUserAgentTest, BridgeCompletesWithNoPageOrHolder) {
    // Without a holder, both preparing and fetching complete before the call returns: false, and
    // no user agent.
    auto bridge = QvlDeviceUserAgentBridge::create(nullptr, worker_->logger_, worker_->reporter_);
    std::optional<bool> loaded;
    bridge->prepareEnvironmentWithHTMLPage(QvlDeviceUserAgentBridge::htmlPage(), [&](bool ok) { loaded = ok; });
    EXPECT_EQ(loaded, false);
    Outcome outcome;
    bridge->fetchDeviceUserAgentWithCompletion(outcome.completion());
    EXPECT_TRUE(outcome.done());
    EXPECT_FALSE(outcome.userAgent);

    auto holder = QvlWebViewHolder::create(worker_->logger_, worker_->reporter_);
    auto withHolder = QvlDeviceUserAgentBridge::create(holder, worker_->logger_, worker_->reporter_);
    loaded.reset();
    // An empty page also fails at once, even with a holder.
    withHolder->prepareEnvironmentWithHTMLPage("", [&](bool ok) { loaded = ok; });
    EXPECT_EQ(loaded, false);
}

// --- holder ---------------------------------------------------------------------------------

TEST_F(DeviceUserAgentTest, ASecondLoadWhileOneIsActiveFailsAtOnceAndLeavesTheFirstAlone) {
    auto view = attach(FakeWebView::Load::Never, FakeWebView::Script::Never);
    auto holder = QvlWebViewHolder::create(worker_->logger_, worker_->reporter_);
    ASSERT_EQ(holder->webView(), view);

    std::atomic<int> firstCalls{0};
    std::atomic<bool> firstResult{false};
    holder->prepareWebViewWithHTMLPage("<html>1</html>", [&](bool ok) {
        firstResult = ok;
        ++firstCalls;
    });
    // A nonzero active navigation marks the first load as still pending.
    const WebNavigationId active = holder->activeNavigation();
    EXPECT_NE(active, 0u);

    std::optional<bool> second;
    // While a load is active, a second page load and a blank-page removal both answer false at
    // once and never reach the view, which still counts one load.
    holder->prepareWebViewWithHTMLPage("<html>2</html>", [&](bool ok) { second = ok; });
    EXPECT_EQ(second, false);   // at once, on the caller's side of the call
    std::optional<bool> blank;
    holder->removeEnvironmentWithCompletion([&](bool ok) { blank = ok; });
    EXPECT_EQ(blank, false);
    EXPECT_EQ(holder->activeNavigation(), active);
    EXPECT_EQ(view->loads.load(), 1);

    // Finishing the first load calls its completion with true and clears the active navigation to
    // 0.
    view->finishPendingLoad(true);
    ASSERT_TRUE(waitUntil([&] { return firstCalls.load() == 1; }));
    EXPECT_TRUE(firstResult.load());
    EXPECT_EQ(holder->activeNavigation(), 0u);

    // Idle again: the next load runs.
    std::atomic<bool> thirdDone{false};
    // Removal loads a page of its own, the second load, and its completion runs even though that
    // load fails.
    holder->removeEnvironmentWithCompletion([&](bool) { thirdDone = true; });
    EXPECT_EQ(view->loads.load(), 2);
    view->finishPendingLoad(false);
    EXPECT_TRUE(waitUntil([&] { return thirdDone.load(); }));
}

TEST_F(DeviceUserAgentTest, NavigationToTheNetBridgeSchemeIsRefused) {
    auto holder = QvlWebViewHolder::create(worker_->logger_, worker_->reporter_);
    struct Case {
        std::string url;
        WebNavigationActionPolicy policy;
    };
    // The URL is percent-decoded before its start is compared with "net-bridge:", so the escaped
    // form is cancelled too. The scheme only counts at the very start, and a malformed escape
    // decodes to nothing and is allowed.
    const Case cases[] = {
        {"net-bridge:call", WebNavigationActionPolicy::Cancel},
        {"net%2Dbridge:%7B%22a%22%7D", WebNavigationActionPolicy::Cancel},
        {"https://example.com/net-bridge:", WebNavigationActionPolicy::Allow},
        {"about:blank", WebNavigationActionPolicy::Allow},
        {"net%2Dbridge%zz", WebNavigationActionPolicy::Allow},   // malformed escapes decode to nothing
        {"", WebNavigationActionPolicy::Allow},
    };
    for (const auto& c : cases) {
        std::optional<WebNavigationActionPolicy> decided;
        holder->webViewDecidePolicyForNavigationActionDecisionHandler(holder->webView(), WebNavigationAction{c.url},
                                                                      [&](WebNavigationActionPolicy p) { decided = p; });
        EXPECT_EQ(decided, c.policy) << c.url;
    }
    // A missing decision handler is harmless.
    holder->webViewDecidePolicyForNavigationActionDecisionHandler(holder->webView(), WebNavigationAction{"net-bridge:x"},
                                                                  nullptr);
}

TEST_F(DeviceUserAgentTest, ScriptsAnswerOnTheMainQueueEvenWhenTheHolderIsGone) {
    // This test uses no fake, so the headless view answers with this host user agent.
    PlatformSettings::shared().setDeviceUserAgent(std::string("UA/host"));
    auto holder = QvlWebViewHolder::create(worker_->logger_, worker_->reporter_);
    std::atomic<bool> loaded{false};
    holder->prepareWebViewWithHTMLPage(QvlDeviceUserAgentBridge::htmlPage(), [&](bool ok) { loaded = ok; });
    ASSERT_TRUE(waitUntil([&] { return loaded.load(); }));

    // Synchronous form: from a thread other than the main queue it waits for the answer, at
    // most 0.2 s; on a busy machine the answer may come later than that, so ask until it comes.
    Value result;
    // The synchronous call can give null when the answer is late, so it is repeated until an
    // answer arrives.
    ASSERT_TRUE(waitUntil([&] {
        result = holder->resultForJavaScript("DeviceUserAgentBridge.getDeviceUserAgent()");
        return !result.is_null();
    }));
    EXPECT_EQ(result, (Value{{"zub_useragent", "UA/host"}}));
    Value onMain = Value("unset");
    // Called on the main queue, it returns null instead of waiting there for its own answer.
    MainQueue::queue()->sync([&] { onMain = holder->resultForJavaScript("DeviceUserAgentBridge.getDeviceUserAgent()"); });
    EXPECT_TRUE(onMain.is_null());

    // Holder released before the script ran: the caller is still answered.
    Semaphore release;
    // Blocking the main queue keeps the script from running until after the holder is released
    // below.
    MainQueue::queue()->async([&release] { release.wait(); });
    std::mutex mutex;
    std::optional<std::string> error;
    bool answered = false;
    bool onMainQueue = false;
    holder->executeJavaScript("DeviceUserAgentBridge.getDeviceUserAgent()",
                              [&](const Value& value, const std::optional<std::string>& e) {
                                  std::lock_guard<std::mutex> lock(mutex);
                                  answered = true;
                                  onMainQueue = MainQueue::isMainThread();
                                  error = e;
                              });
    holder.reset();
    release.signal();
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return answered;
    }));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(onMainQueue);
    // The caller is answered on the main queue, with an error, though the holder is gone.
    EXPECT_TRUE(error.has_value());
}

TEST_F(DeviceUserAgentTest, HolderSetsUpAHiddenWebViewAndMovesItBetweenViews) {
    auto holder = QvlWebViewHolder::create(worker_->logger_, worker_->reporter_);
    auto headless = std::dynamic_pointer_cast<HeadlessWebView>(holder->webView());
    ASSERT_TRUE(headless);
    // The holder makes itself the view's navigation delegate, which is how load results reach it.
    EXPECT_EQ(headless->navigationDelegate(), holder);
    int parent = 0;
    // Any pointer serves as the parent view; only its address is compared.
    holder->addWebViewToView(&parent);
    EXPECT_EQ(headless->superview(), &parent);
    holder->removeWebViewFromTheSuperview();
    // Removal from the parent happens on the main queue, so it is drained before checking.
    MainQueue::drain();
    EXPECT_EQ(headless->superview(), nullptr);
}

TEST_F(DeviceUserAgentTest, AFactoryThatGivesNothingFallsBackToTheHeadlessWebView) {
    // A factory that returns null, or one that throws, still yields a headless view.
    WebView::setFactory([]() -> std::shared_ptr<WebView> { return nullptr; });
    EXPECT_TRUE(std::dynamic_pointer_cast<HeadlessWebView>(WebView::create()));
    WebView::setFactory([]() -> std::shared_ptr<WebView> { throw std::runtime_error("no engine"); });
    EXPECT_TRUE(std::dynamic_pointer_cast<HeadlessWebView>(WebView::create()));
}

} // namespace
} // namespace quorvel
