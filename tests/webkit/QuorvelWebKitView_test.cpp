// A real page in a real WebKitGTK web view drives measurement, as a GTK host would set it up:
// only the public headers and libraries, a handler attached with QuorvelWebKitView, a small
// JavaScript player driver in the page that posts to "QuorvelSDKMsg" and reports every reply
// it receives back to the test, a local configuration server and a local collector.
#include "quorvel/QuorvelAppSDKJSHandler.h"
#include "quorvel/QuorvelPlatform.h"
#include "quorvel/webkit/QuorvelWebKitView.h"

#include "LocalHttpServer.h"
#include "SegmentConfiguration.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel {
namespace {

using testing::LocalHttpServer;
using testing::ServerResponse;
using testing::segmentConfigurationDocument;

constexpr const char* kIdfa = "6D92078A-8246-4BA4-AE5B-76104861E7DC";
// Generous bounds: a loaded machine may take long to start WebKit's processes.
constexpr double kPageSeconds = 120;
constexpr double kPingSeconds = 60;

/// Runs the GTK main loop until the condition holds or the time is up.
bool pumpUntil(const std::function<bool()>& condition, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

/// Runs a GLib main loop, as a host does, until the condition holds or the time is up: it
/// wakes for each message and reply, where pumpUntil() sleeps between idle turns.
bool runMainLoopUntil(const std::function<bool()>& condition, double seconds) {
    struct Wait {
        const std::function<bool()>& condition;
        std::chrono::steady_clock::time_point deadline;
        GMainLoop* loop;
    } wait{condition,
           std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds)),
           g_main_loop_new(nullptr, FALSE)};
    const guint check = g_timeout_add(2, +[](gpointer data) -> gboolean {
        auto* w = static_cast<Wait*>(data);
        if (w->condition() || std::chrono::steady_clock::now() > w->deadline) g_main_loop_quit(w->loop);
        return G_SOURCE_CONTINUE;
    }, &wait);
    g_main_loop_run(wait.loop);
    g_source_remove(check);
    g_main_loop_unref(wait.loop);
    return condition();
}

// Every page's way to tell the test what happens (through the test's "testReport" handler).
constexpr const char* kReportScript = R"(const report = (kind, data) =>
  window.webkit.messageHandlers.testReport.postMessage(JSON.stringify({kind: kind, data: data}));
)";
// A page's report of each window message it receives, with its own `me` (generation, origin).
constexpr const char* kReportRepliesScript = R"(window.addEventListener('message', (event) =>
  report('reply', Object.assign({data: String(event.data), fromItself: event.source === window}, me)));
)";

/// The page: plays a plan of messages, waiting for the reply a step names, holding where the
/// test has to look before it goes on (`resume()`), and reports every window message.
std::string driverPage(const Value& plan) {
    std::string planText = plan.dump();
    for (size_t at = planText.find("</"); at != std::string::npos; at = planText.find("</", at + 3))
        planText.replace(at, 2, "<\\/");   // the plan sits inside a script element
    return R"(<!DOCTYPE html><html><head><meta charset="utf-8"></head><body><script>
const plan = )" + planText + R"(;
)" + std::string(kReportScript) + R"(const waiting = {};
let resumeHold = null;
window.resume = () => { if (resumeHold) { const go = resumeHold; resumeHold = null; go(); } };
window.addEventListener('message', (event) => {
  report('reply', event.data);
  let action = null;
  try { action = JSON.parse(event.data).action; } catch (e) { report('unparsable', String(event.data)); }
  const answered = waiting[action];
  if (answered) { delete waiting[action]; answered(); }
});
async function run() {
  for (const step of plan) {
    if (step.hold) {
      await new Promise((go) => { resumeHold = go; report('hold', step.hold); });
      continue;
    }
    const answered = step.waitFor ? new Promise((go) => { waiting[step.waitFor] = go; }) : null;
    window.webkit.messageHandlers.QuorvelSDKMsg.postMessage(JSON.stringify(step.message));
    if (answered) await answered;
  }
  report('done', navigator.userAgent);
}
run().catch((e) => report('error', String(e)));
</script></body></html>)";
}

/// A page that posts the given JavaScript expressions (each a message text) in turn and
/// reports, with its name, every window message it receives.
std::string postingPage(const std::string& name, const std::vector<std::string>& messageExpressions) {
    std::string posts;
    for (const auto& expression : messageExpressions)
        posts += "window.webkit.messageHandlers.QuorvelSDKMsg.postMessage(" + expression + ");\n";
    return R"(<!DOCTYPE html><html><head><meta charset="utf-8"></head><body><script>
window.addEventListener('message', (event) => window.webkit.messageHandlers.testReport.postMessage(
  JSON.stringify({kind: 'reply', view: ')" + name + R"(', data: event.data})));
)" + posts + R"(window.webkit.messageHandlers.testReport.postMessage(JSON.stringify({kind: 'posted', view: ')" + name + R"('}));
</script></body></html>)";
}

/// Page message text as a JavaScript expression.
std::string messageExpression(const std::string& action, const Value& payload) {
    return "JSON.stringify(" + Value{{"owner", "QuorvelAppSDKJSHandler"}, {"action", action}, {"payload", payload}}.dump() + ")";
}

Value step(const std::string& action, const Value& payload, const std::string& waitFor = "") {
    Value s = {{"message", {{"owner", "QuorvelAppSDKJSHandler"}, {"action", action}, {"payload", payload}}}};
    if (!waitFor.empty()) s["waitFor"] = waitFor;
    return s;
}

// As a GTK host does: the library's main queue runs on the GTK main loop (the fixture's
// tear-down puts the default executor back).
void runMainQueueOnGtkMainLoop() {
    QuorvelPlatform::setMainQueueExecutor([](std::function<void()> work) {
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            new std::function<void()>(std::move(work)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    });
}

class WebKitPageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display (run under xvfb-run)"; }

    void SetUp() override {
        const char* base = std::getenv("KESTRO_TEST_TMP");
        std::filesystem::path root = base ? base : std::filesystem::temp_directory_path().string();
        std::filesystem::create_directories(root);
        std::string pattern = (root / "webkit-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dataDirectory_ = pattern;
        QuorvelPlatform::setDataDirectory(dataDirectory_);
        QuorvelPlatform::setAdvertisingIdentifier(kIdfa, true);
        QuorvelPlatform::setNetworkReachable(true);
        QuorvelPlatform::setConfigurationBaseURL(config_.baseURL());
        QuorvelPlatform::setCollectionDomain(collector_.hostAndPort());

        window_ = gtk_offscreen_window_new();
        view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        gtk_window_set_default_size(GTK_WINDOW(window_), 640, 480);
        gtk_widget_show_all(window_);

        WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view_);
        ASSERT_TRUE(webkit_user_content_manager_register_script_message_handler(manager, "testReport"));
        g_signal_connect(manager, "script-message-received::testReport",
                         G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
                             char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
                             static_cast<WebKitPageTest*>(data)->reports_.push_back(Value::parse(text, nullptr, false));
                             g_free(text);
                         }),
                         this);
    }

    void TearDown() override {
        releaseHeldLines();
        attachment_.reset();
        pumpUntil([] { return false; }, 0.2);   // work queued for the main loop runs before it stops being pumped
        QuorvelPlatform::setMainQueueExecutor(nullptr);
        QuorvelPlatform::setLogSink(nullptr);
        for (auto* dialog : heldDialogs_) webkit_script_dialog_unref(dialog);
        if (window_) gtk_widget_destroy(window_);
        if (secondWindow_) gtk_widget_destroy(secondWindow_);
        if (popupWindow_) gtk_widget_destroy(popupWindow_);
        pumpUntil([] { return false; }, 0.2);   // lets WebKit finish with the view
        config_.stop();
        collector_.stop();
        std::error_code ignored;
        std::filesystem::remove_all(dataDirectory_, ignored);
    }

    void serveConfiguration(const std::string& appId) {
        config_.setResponse("/conf/" + appId + ".json",
                            ServerResponse::ok(segmentConfigurationDocument(collector_.hostAndPort(), Value{{"zub_sendtimer", "1"}}), "application/json"));
    }

    /// Loads the page, plays its plan up to the hold, waits for the session's pings at the
    /// collector, then lets the page finish.
    void playPage(const Value& plan, const std::string& assetId) {
        webkit_web_view_load_html(view_, driverPage(plan).c_str(), "http://127.0.0.1/");
        ASSERT_TRUE(pumpUntil([&] { return hasReport("hold") || hasReport("error"); }, kPageSeconds)) << reportText();
        ASSERT_FALSE(hasReport("error")) << reportText();
        ASSERT_TRUE(pumpUntil([&] { return pingsFor(assetId) >= 2; }, kPingSeconds))
            << "pings: " << pingsFor(assetId) << ", configuration requests: " << config_.requestCount();
        bool resumed = false;
        attachment_->evaluateJavaScript("resume(); 'resumed'", [&](const Value& result, const std::string& error) {
            EXPECT_EQ(result, "resumed");
            EXPECT_EQ(error, "");
            resumed = true;
        });
        ASSERT_TRUE(pumpUntil([&] { return resumed && hasReport("done"); }, kPageSeconds)) << reportText();
    }

    void playMeasurementSession(const std::string& appId, const std::string& asset);

    bool hasReport(const std::string& kind) const {
        for (const auto& r : reports_)
            if (r.is_object() && r.value("kind", "") == kind) return true;
        return false;
    }
    /// The replies the page received, decoded as the page decodes them.
    std::vector<Value> replies() const {
        std::vector<Value> out;
        for (const auto& r : reports_)
            if (r.is_object() && r.value("kind", "") == "reply") out.push_back(Value::parse(r.value("data", ""), nullptr, false));
        return out;
    }
    std::string reportText() const { return Value(reports_).dump(); }
    /// The replies a view named by a posting page received, decoded.
    std::vector<Value> repliesTo(const std::string& view) const {
        std::vector<Value> out;
        for (const auto& r : reports_)
            if (r.is_object() && r.value("kind", "") == "reply" && r.value("view", "") == view)
                out.push_back(Value::parse(r.value("data", ""), nullptr, false));
        return out;
    }
    size_t reportCount(const std::string& kind) const {
        return static_cast<size_t>(std::count_if(reports_.begin(), reports_.end(), [&](const Value& r) {
            return r.is_object() && r.value("kind", "") == kind;
        }));
    }

    /// Captures the library's log lines like captureLogLines(), and holds the caller of each line
    /// that contains `part` until releaseHeldLines() (or the test's end): a host's log sink that
    /// is slow to write an instance's lines makes that instance's release wait for them.
    void captureLogLinesHolding(const std::string& part) {
        {
            std::lock_guard<std::mutex> lock(holdMutex_);
            holding_ = true;
        }
        QuorvelPlatform::setLogSink([this, part](unsigned, const std::string& line) {
            {
                std::lock_guard<std::mutex> lock(logMutex_);
                logLines_.push_back(line);
            }
            if (line.find(part) == std::string::npos) return;
            std::unique_lock<std::mutex> lock(holdMutex_);
            holdChanged_.wait_for(lock, std::chrono::seconds(120), [this] { return !holding_; });
        });
    }
    void releaseHeldLines() {
        {
            std::lock_guard<std::mutex> lock(holdMutex_);
            holding_ = false;
        }
        holdChanged_.notify_all();
    }

    /// Captures the library's log lines from here on (until the test ends).
    void captureLogLines() {
        QuorvelPlatform::setLogSink([this](unsigned, const std::string& line) {
            std::lock_guard<std::mutex> lock(logMutex_);
            logLines_.push_back(line);
        });
    }
    std::vector<std::string> logLinesContaining(const std::string& part) {
        std::lock_guard<std::mutex> lock(logMutex_);
        std::vector<std::string> out;
        for (const auto& line : logLines_)
            if (line.find(part) != std::string::npos) out.push_back(line);
        return out;
    }
    /// The text of every log file under the data directory.
    std::string logFileText() const {
        std::string text;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dataDirectory_)) {
            if (entry.path().filename().string().rfind("ErrorLogReport-", 0) != 0) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            text += std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return text;
    }

    /// A second view on the first view's user content manager, in a window of its own.
    WebKitWebView* secondViewSharingTheManager() {
        secondWindow_ = gtk_offscreen_window_new();
        auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager",
                                                  webkit_web_view_get_user_content_manager(view_), nullptr));
        gtk_container_add(GTK_CONTAINER(secondWindow_), GTK_WIDGET(view));
        gtk_widget_show_all(secondWindow_);
        return view;
    }

    size_t pingsFor(const std::string& assetId) const {
        size_t n = 0;
        for (const auto& request : collector_.requestsForPath(testing::kSegmentPingPath)) n += request.queryParameter("aid") == assetId ? 1 : 0;
        return n;
    }

    /// Opens the popups a page asks for as a browser does: a view related to the opener (it
    /// shares its user content manager) in a window of its own, which the page's
    /// `window.close()` destroys.
    void openPopupsInWindows() {
        webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(view_), TRUE);
        g_signal_connect(view_, "create", G_CALLBACK(+[](WebKitWebView* opener, WebKitNavigationAction*, gpointer data) -> GtkWidget* {
            auto* self = static_cast<WebKitPageTest*>(data);
            if (self->popupWindow_) return nullptr;   // one at a time
            GtkWidget* popup = webkit_web_view_new_with_related_view(opener);
            self->popupWindow_ = gtk_offscreen_window_new();
            gtk_container_add(GTK_CONTAINER(self->popupWindow_), popup);
            gtk_widget_show_all(self->popupWindow_);
            g_signal_connect(popup, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                auto* self = static_cast<WebKitPageTest*>(data);
                if (!self->popupWindow_) return;
                gtk_widget_destroy(self->popupWindow_);
                self->popupWindow_ = nullptr;
                ++self->popupsClosed_;
            }), self);
            return popup;
        }), this);
    }

    /// Keeps every script dialog of the view open, as a host that has not answered it yet: the
    /// page's script waits in `alert()` and reads none of its window messages meanwhile.
    void holdScriptDialogs() {
        g_signal_connect(view_, "script-dialog", G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) -> gboolean {
            static_cast<WebKitPageTest*>(data)->heldDialogs_.push_back(webkit_script_dialog_ref(dialog));
            return TRUE;
        }), this);
    }

    /// The handler's lines for the replies to one player's demographic id asks.
    std::vector<std::string> askLinesOf(const std::string& player) {
        std::vector<std::string> out;
        for (const auto& line : logLinesContaining("evaluateJavaScript: "))
            if (line.find("demographicid") != std::string::npos && line.find(player) != std::string::npos)
                out.push_back(line);
        return out;
    }
    static size_t droppedAmong(const std::vector<std::string>& lines) {
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("the reply is dropped") != std::string::npos;
        }));
    }
    /// The reports of one kind from the page of one name.
    size_t reportsFrom(const std::string& kind, const std::string& page) const {
        return static_cast<size_t>(std::count_if(reports_.begin(), reports_.end(), [&](const Value& r) {
            return r.is_object() && r.value("kind", "") == kind && r.contains("data") && r["data"].is_object() &&
                   r["data"].value("page", "") == page;
        }));
    }

    LocalHttpServer config_;
    LocalHttpServer collector_;
    std::string dataDirectory_;
    GtkWidget* window_ = nullptr;
    GtkWidget* secondWindow_ = nullptr;
    GtkWidget* popupWindow_ = nullptr;
    int popupsClosed_ = 0;
    std::vector<WebKitScriptDialog*> heldDialogs_;
    WebKitWebView* view_ = nullptr;
    std::shared_ptr<QuorvelWebKitView> attachment_;
    std::vector<Value> reports_;
    std::mutex logMutex_;
    std::vector<std::string> logLines_;
    std::mutex holdMutex_;
    std::condition_variable holdChanged_;
    bool holding_ = false;

    /// How the asking page goes while its asks are on their way.
    enum class Leaving { Reload, ToAnotherOrigin, FrameRemoved };
    struct Departure {
        Leaving leaving;   // location.reload(), to a page of another origin, or (asking from a frame) the frame removed
        bool pageCache;    // the view keeps left pages in its back-forward cache
        int slowPlayers;   // players released before the asks, each with a slow log sink
    };
    void askThenLeave(const Departure& departure);

    /// How the asking page goes with its view, while the handler still has its asks to answer.
    enum class Going { ViewDestroyed, WebProcessEnded };
    void askThenGoWithTheView(Going going, bool searchedBeforeItGoes);
};

TEST_F(WebKitPageTest, DeviceUserAgentComesFromARealWebView) {
    std::string userAgent;
    bool done = false;
    QuorvelWebKitView::adoptDeviceUserAgent(nullptr, [&](const std::string& ua) {
        userAgent = ua;
        done = true;
    });
    ASSERT_TRUE(pumpUntil([&] { return done; }, kPageSeconds));
    EXPECT_NE(userAgent.find("AppleWebKit"), std::string::npos) << userAgent;

    // The host's own view, before it has loaded anything, gives the same text.
    std::string fromHostView;
    QuorvelWebKitView::adoptDeviceUserAgent(view_, [&](const std::string& ua) { fromHostView = ua; });
    ASSERT_TRUE(pumpUntil([&] { return !fromHostView.empty(); }, kPageSeconds));
    EXPECT_EQ(fromHostView, userAgent);

    // The configuration request of a new instance carries it.
    constexpr const char* kAppId = "PUA000000-A1B2-4C3D-8E9F-0123456789AB";
    serveConfiguration(kAppId);
    auto handler = QuorvelAppSDKJSHandler::create("ggPM");
    attachment_ = QuorvelWebKitView::attach(view_, handler);
    ASSERT_TRUE(attachment_);
    EXPECT_FALSE(QuorvelWebKitView::attach(view_, handler)) << "the name is taken on this view";
    const Value plan = Value::array({step("init", {{"id", "ua"}, {"iosid", kAppId}, {"data", {{"ggParams", {{"sfcode", "lab"}}}}}}, "init-ggPM"),
                                     Value{{"hold", "configuration"}}});
    webkit_web_view_load_html(view_, driverPage(plan).c_str(), "http://127.0.0.1/");
    ASSERT_TRUE(pumpUntil([&] { return hasReport("hold"); }, kPageSeconds)) << reportText();
    ASSERT_TRUE(config_.waitForRequests(1, kPingSeconds));
    EXPECT_EQ(config_.requests()[0].header("X-Device-User-Agent"), userAgent);
}

/// A measurement session in the page: init, content, playheads 0 to 45, the opt-out status,
/// stop, end, then a timeout and a new init for the same player.
void WebKitPageTest::playMeasurementSession(const std::string& appId, const std::string& asset) {
    serveConfiguration(appId);
    attachment_ = QuorvelWebKitView::attach(view_, QuorvelAppSDKJSHandler::create("ggPM"));
    ASSERT_TRUE(attachment_);

    // A player id that would end a quoted script, break its line, or run as code if the reply
    // were pasted into the script unescaped.
    const std::string player = "p'1\"\\</script>\n\r\xE2\x80\xA8\xE2\x80\xA9 '); "
                               "window.webkit.messageHandlers.testReport.postMessage('{\"kind\":\"injected\"}'); ('";
    const Value init = {{"id", player}, {"iosid", appId}, {"inttype", "HybridWebview"},
                        {"data", {{"ggParams", {{"sfcode", "lab"}, {"optout", "false"}}}}}};
    auto event = [&](const std::string& name, const std::optional<Value>& param1 = {}) {
        Value data = {{"event", name}};
        if (param1) data["param1"] = *param1;
        return Value{{"id", player}, {"data", data}};
    };
    Value plan = Value::array({step("init", init, "init-ggPM"),
                               step("ggPM", event("loadMetadata", Value{{"type", "content"}, {"assetid", asset}, {"title", "Web"}}))});
    for (int position = 0; position <= 45; ++position) plan.push_back(step("ggPM", event("setPlayheadPosition", position)));
    plan.push_back(step("ggPM", event("optOutStatus"), "optoutstatus"));
    plan.push_back(step("ggPM", event("stop")));
    plan.push_back(step("ggPM", event("end")));
    plan.push_back(Value{{"hold", "pings"}});
    plan.push_back(step("timeout", Value{{"id", player}}));
    plan.push_back(step("init", init, "init-ggPM"));   // the id is free again after the timeout

    playPage(plan, asset);
    EXPECT_FALSE(hasReport("injected")) << reportText();
    EXPECT_FALSE(hasReport("unparsable")) << reportText();
    const auto received = replies();
    ASSERT_EQ(received.size(), 3u) << reportText();
    const Value expected[] = {
        {{"action", "init-ggPM"}, {"payload", {{"id", player}, {"platform", "ios"}, {"result", "true"}}}},
        {{"action", "optoutstatus"}, {"payload", {{"id", player}, {"platform", "ios"}, {"value", "0"}}}},
        {{"action", "init-ggPM"}, {"payload", {{"id", player}, {"platform", "ios"}, {"result", "true"}}}},
    };
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(received[i], expected[i]) << i;
    // (The identifier pings of the instance share the path.)
    for (const auto& ping : collector_.requestsForPath(testing::kSegmentPingPath)) {
        if (ping.queryParameter("prd") == "tqz") {
            EXPECT_EQ(ping.queryParameter("ci"), "us-800251");
        }
    }
}

TEST_F(WebKitPageTest, APagePlaysASessionAndReceivesEveryReplyIntact) {
    playMeasurementSession("PWEB00000-A1B2-4C3D-8E9F-0123456789AB", "WEB-ASSET-1");
}

TEST_F(WebKitPageTest, TheLibrarysMainQueueCanRunOnTheGtkMainLoop) {
    runMainQueueOnGtkMainLoop();
    playMeasurementSession("PGTK00000-A1B2-4C3D-8E9F-0123456789AB", "WEB-ASSET-3");
}

TEST_F(WebKitPageTest, TheSamePageDrivesAnEventTracker) {
    constexpr const char* kAppId = "PTRK00000-A1B2-4C3D-8E9F-0123456789AB";
    constexpr const char* kAsset = "WEB-ASSET-2";
    serveConfiguration(kAppId);
    attachment_ = QuorvelWebKitView::attach(view_, QuorvelAppSDKJSHandler::create("trackEvent"));
    ASSERT_TRUE(attachment_);

    const std::string player = "tracker-1";
    auto data = [&](const std::string& name, const Value& param1) {
        return Value{{"id", player}, {"data", {{"event", name}, {"param1", param1}}}};
    };
    const Value content = {{"type", "content"}, {"assetid", kAsset}, {"title", "Tracked"}};
    Value plan = Value::array({step("init", {{"id", player}, {"iosid", kAppId}, {"data", {{"ggParams", R"({"sfcode": "lab"})"}}}},
                                    "init-trackEvent")});
    for (int position = 0; position <= 45; ++position)
        plan.push_back(step("trackEvent", data("playhead", Value{{"event", "playhead"}, {"type", "content"},
                                                                  {"playheadPosition", position},
                                                                  {"metadata", {{"content", content}}}})));
    plan.push_back(step("trackEvent", data("flush", nullptr)));
    plan.push_back(step("trackEvent", data("complete", Value{{"event", "complete"}})));
    plan.push_back(step("trackEvent", data("optOutStatus", nullptr), "optoutstatus"));
    plan.push_back(Value{{"hold", "pings"}});
    plan.push_back(step("timeout", Value{{"id", player}}));

    playPage(plan, kAsset);
    const auto received = replies();
    ASSERT_EQ(received.size(), 2u) << reportText();
    EXPECT_EQ(received[0], (Value{{"action", "init-trackEvent"}, {"payload", {{"id", player}, {"platform", "ios"}, {"result", "true"}}}}));
    EXPECT_EQ(received[1], (Value{{"action", "optoutstatus"}, {"payload", {{"id", player}, {"platform", "ios"}, {"value", "0"}}}}));
}


TEST_F(WebKitPageTest, RepliesGoOnlyToTheViewThatSentTheMessage) {
    constexpr const char* kAppId = "PTWO00000-A1B2-4C3D-8E9F-0123456789AB";
    serveConfiguration(kAppId);
    auto handler = QuorvelAppSDKJSHandler::create("ggPM");
    attachment_ = QuorvelWebKitView::attach(view_, handler);
    ASSERT_TRUE(attachment_);
    WebKitWebView* second = secondViewSharingTheManager();
    EXPECT_FALSE(QuorvelWebKitView::attach(second, handler)) << "the name is taken on the shared manager";

    auto init = [&](const std::string& id) {
        return messageExpression("init", {{"id", id}, {"iosid", kAppId}, {"data", {{"ggParams", {{"sfcode", "lab"}}}}}});
    };
    auto ask = [&](const std::string& id) { return messageExpression("ggPM", {{"id", id}, {"data", {{"event", "meterVersion"}}}}); };
    // Two origins, one manager: each page creates its player and asks for a value.
    webkit_web_view_load_html(view_, postingPage("first", {init("first-player"), ask("first-player")}).c_str(), "http://127.0.0.1/");
    webkit_web_view_load_html(second, postingPage("second", {init("second-player"), ask("second-player")}).c_str(),
                              "http://localhost/");
    ASSERT_TRUE(pumpUntil([&] { return reportCount("reply") >= 4; }, kPageSeconds)) << reportText();
    pumpUntil([] { return false; }, 0.3);   // a misrouted fifth reply would show here

    for (const std::string view : {"first", "second"}) {
        SCOPED_TRACE(view);
        const auto received = repliesTo(view);
        ASSERT_EQ(received.size(), 2u) << reportText();
        EXPECT_EQ(received[0], (Value{{"action", "init-ggPM"}, {"payload", {{"id", view + "-player"}, {"platform", "ios"}, {"result", "true"}}}}));
        EXPECT_EQ(received[1]["action"], "meterversion");
        EXPECT_EQ(received[1]["payload"]["id"], view + "-player");
    }
}

TEST_F(WebKitPageTest, PageTextIsReadWhole) {
    constexpr const char* kAppId = "PTXT00000-A1B2-4C3D-8E9F-0123456789AB";
    serveConfiguration(kAppId);
    captureLogLines();
    attachment_ = QuorvelWebKitView::attach(view_, QuorvelAppSDKJSHandler::create("ggPM"));
    ASSERT_TRUE(attachment_);
    const auto initText = [&](const std::string& id) {
        return Value{{"owner", "QuorvelAppSDKJSHandler"}, {"action", "init"},
                     {"payload", {{"id", id}, {"iosid", kAppId}, {"data", {{"ggParams", {{"sfcode", "lab"}}}}}}}}.dump();
    };
    std::string lone = initText("LONE");
    lone.replace(lone.find("LONE"), 4, "lone\\uD800surrogate");
    // Posted as they are (not through JSON.stringify): a NUL after a whole message, which cut
    // there would read as a valid init; a lone surrogate inside an id, which cut there would
    // leave no JSON at all.
    const std::string page = postingPage("page", {"'" + initText("after-nul") + "\\u0000 and more'", "'" + lone + "'"});
    webkit_web_view_load_html(view_, page.c_str(), "http://127.0.0.1/");
    ASSERT_TRUE(pumpUntil([&] { return reportCount("reply") >= 1 && !logLinesContaining("JSON serialization").empty(); },
                          kPageSeconds))
        << reportText();
    pumpUntil([] { return false; }, 0.3);
    const auto received = replies();
    ASSERT_EQ(received.size(), 1u) << reportText();
    EXPECT_EQ(received[0], (Value{{"action", "init-ggPM"},
                                  {"payload", {{"id", "lone\xEF\xBF\xBDsurrogate"}, {"platform", "ios"}, {"result", "true"}}}}));
    const auto refused = logLinesContaining("JSON serialization message: ");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused[0].find("after-nul"), std::string::npos) << refused[0];
    EXPECT_NE(refused[0].find("\\x00 and more error: The data holds a NUL character at byte "), std::string::npos) << refused[0];
}

TEST_F(WebKitPageTest, APageCannotForgeOrFloodLogLines) {
    captureLogLines();
    attachment_ = QuorvelWebKitView::attach(view_, QuorvelAppSDKJSHandler::create("ggPM"));
    ASSERT_TRUE(attachment_);
    const std::string forged = "x\n[1700000000] [ERROR] [QuorvelAPPSDK] QuorvelAppSDKJSHandler: Forged line";
    const std::string page = postingPage(
        "page", {messageExpression("ggPM", {{"id", forged}, {"data", {{"event", "stop"}}}}),
                 // A 1-MiB id: the message passes the handler's size limit and is refused, described.
                 "JSON.stringify({owner: 'QuorvelAppSDKJSHandler', action: 'ggPM', payload: {id: 'i'.repeat(1048576), data: {event: 'stop'}}})"});
    webkit_web_view_load_html(view_, page.c_str(), "http://127.0.0.1/");
    ASSERT_TRUE(pumpUntil([&] { return !logLinesContaining("longer than").empty() && logFileText().find("longer than") != std::string::npos; },
                          kPageSeconds))
        << reportText();

    // The page's text shows (in the received message and in the error), but never as a line.
    ASSERT_EQ(logLinesContaining("Forged line").size(), 2u);
    for (const auto& line : logLinesContaining("")) {
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line.substr(0, 300);
        EXPECT_NE(line.rfind("[1700000000]", 0), 0u) << line.substr(0, 300);
    }
    EXPECT_EQ(logLinesContaining("instance not created: x\\n[1700000000] [ERROR]").size(), 1u);
    const std::string file = logFileText();
    EXPECT_EQ(file.find("\n[1700000000]"), std::string::npos) << "a line of the page's own in the log file";
    size_t forgedInFile = 0;
    for (size_t at = file.find("Forged line"); at != std::string::npos; at = file.find("Forged line", at + 1)) ++forgedInFile;
    EXPECT_EQ(forgedInFile, 2u);
    size_t longest = 0;
    for (const auto& line : logLinesContaining("")) longest = std::max(longest, line.size());
    EXPECT_LT(longest, 80u * 1024) << "a bounded line for a 1-MiB id";
    EXPECT_LT(file.size(), 200u * 1024);
}

/// A page that polls values: it creates a player, then asks for a value over and over, each
/// ask after the reply to the one before, as a page that shows a value does; then a player
/// whose id fills nearly the whole message, whose replies are each about 1 MB of text. Every
/// reply makes a JavaScript value in the host process and hands it to WebKit: this is the
/// path that runs thousands of times in a page's life.
TEST_F(WebKitPageTest, APageAsksForValuesOverAndOverAndTheHostStaysWhole) {
    constexpr const char* kAppId = "PPOL00000-A1B2-4C3D-8E9F-0123456789AB";
    constexpr int kSmallAsks = 1500;
    constexpr int kLargeAsks = 20;
    constexpr int kLargeIdLength = 1040000;   // the message stays under the handler's 1-MiB limit
    serveConfiguration(kAppId);
    attachment_ = QuorvelWebKitView::attach(view_, QuorvelAppSDKJSHandler::create("ggPM"));
    ASSERT_TRUE(attachment_);

    const std::string page = R"(<!DOCTYPE html><html><head><meta charset="utf-8"></head><body><script>
)" + std::string(kReportScript) + R"(let waiting = null;
window.addEventListener('message', (event) => {
  if (event.source !== window || !waiting) return;
  const go = waiting; waiting = null; go(event.data);
});
const ask = (action, payload) => new Promise((go) => {
  waiting = go;
  window.webkit.messageHandlers.QuorvelSDKMsg.postMessage(
      JSON.stringify({owner: 'QuorvelAppSDKJSHandler', action: action, payload: payload}));
});
const init = (id) => ask('init', {id: id, iosid: ')" + std::string(kAppId) + R"(', data: {ggParams: {sfcode: 'lab'}}});
async function poll(id, times) {
  let answered = 0;
  for (let i = 0; i < times; ++i) {
    const reply = JSON.parse(await ask('ggPM', {id: id, data: {event: 'meterVersion'}}));
    if (reply.action !== 'meterversion' || reply.payload.id !== id || !reply.payload.value)
      throw new Error('ask ' + i + ': ' + JSON.stringify(reply).slice(0, 200));
    ++answered;
  }
  return answered;
}
async function run() {
  const small = 'poller';
  if (JSON.parse(await init(small)).payload.result !== 'true') throw new Error('init ' + small);
  const smallAnswered = await poll(small, )" + std::to_string(kSmallAsks) + R"();
  const large = 'L'.repeat()" + std::to_string(kLargeIdLength) + R"();
  if (JSON.parse(await init(large)).payload.result !== 'true') throw new Error('init of the large id');
  const largeAnswered = await poll(large, )" + std::to_string(kLargeAsks) + R"();
  report('done', {small: smallAnswered, large: largeAnswered});
}
run().catch((e) => report('error', String(e)));
</script></body></html>)";
    webkit_web_view_load_html(view_, page.c_str(), "http://127.0.0.1/");
    const auto start = std::chrono::steady_clock::now();
    // About 5 s alone even in a sanitizer build, but each large ask takes seconds there on a
    // loaded machine.
    ASSERT_TRUE(runMainLoopUntil([&] { return hasReport("done") || hasReport("error"); }, 3 * kPageSeconds))
        << reportText();
    std::printf("%d asks and %d large asks answered in %.1f s\n", kSmallAsks, kLargeAsks,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    ASSERT_TRUE(hasReport("done")) << reportText();
    for (const auto& r : reports_) {
        if (r.is_object() && r.value("kind", "") == "done") {
            EXPECT_EQ(r["data"], (Value{{"small", kSmallAsks}, {"large", kLargeAsks}}));
        }
    }
}

TEST_F(WebKitPageTest, ATimeoutWhileAnUploadHangsDoesNotStallTheGtkMainLoop) {
    constexpr const char* kAppId = "PSTL00000-A1B2-4C3D-8E9F-0123456789AB";
    constexpr const char* kAsset = "WEB-ASSET-STALL";
    serveConfiguration(kAppId);
    collector_.setDefaultResponse(ServerResponse::hanging());
    attachment_ = QuorvelWebKitView::attach(view_, QuorvelAppSDKJSHandler::create("ggPM"));
    ASSERT_TRUE(attachment_);

    const std::string player = "stall-1";
    const Value init = {{"id", player}, {"iosid", kAppId}, {"data", {{"ggParams", {{"sfcode", "lab"}}}}}};
    auto event = [&](const std::string& name, const Value& param1) {
        return Value{{"id", player}, {"data", {{"event", name}, {"param1", param1}}}};
    };
    Value plan = Value::array({step("init", init, "init-ggPM"),
                               step("ggPM", event("loadMetadata", Value{{"type", "content"}, {"assetid", kAsset}, {"title", "Stall"}}))});
    for (int position = 0; position <= 45; ++position) plan.push_back(step("ggPM", event("setPlayheadPosition", position)));
    plan.push_back(step("ggPM", event("stop", nullptr)));
    plan.push_back(Value{{"hold", "upload"}});
    plan.push_back(step("timeout", Value{{"id", player}}));
    plan.push_back(step("init", init, "init-ggPM"));   // answered once the release is complete

    webkit_web_view_load_html(view_, driverPage(plan).c_str(), "http://127.0.0.1/");
    ASSERT_TRUE(pumpUntil([&] { return hasReport("hold"); }, kPageSeconds)) << reportText();
    ASSERT_TRUE(pumpUntil([&] { return collector_.hangingCount() >= 1; }, kPingSeconds)) << "no upload in flight";

    // A 5-ms tick on the GTK main loop records the longest gap between its runs.
    struct Tick {
        std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
        double longestMs = 0;
    } tick;
    const guint source = g_timeout_add(5, +[](gpointer data) -> gboolean {
        auto* t = static_cast<Tick*>(data);
        const auto now = std::chrono::steady_clock::now();
        t->longestMs = std::max(t->longestMs, std::chrono::duration<double, std::milli>(now - t->last).count());
        t->last = now;
        return G_SOURCE_CONTINUE;
    }, &tick);
    attachment_->evaluateJavaScript("resume(); 'resumed'", {});
    const bool done = pumpUntil([&] { return hasReport("done"); }, kPageSeconds);
    g_source_remove(source);
    ASSERT_TRUE(done) << reportText();
    ASSERT_EQ(replies().size(), 2u) << reportText();
    std::printf("longest gap of the GTK main loop during the timeout: %.1f ms\n", tick.longestMs);
    EXPECT_LT(tick.longestMs, 500.0);
    collector_.stop();   // lets the new instance go without a hanging upload
}

TEST_F(WebKitPageTest, ReleasingTheAttachmentHandlesTheQueuedMessagesAndLeavesNothingRunning) {
    constexpr const char* kAppId = "PREL00000-A1B2-4C3D-8E9F-0123456789AB";
    serveConfiguration(kAppId);
    collector_.setDefaultResponse(ServerResponse::hanging());   // a release waits up to 1 s for the upload
    runMainQueueOnGtkMainLoop();
    captureLogLines();
    auto handler = QuorvelAppSDKJSHandler::create("ggPM");
    const std::weak_ptr<QuorvelAppSDKJSHandler> handlerLeft = handler;
    attachment_ = QuorvelWebKitView::attach(view_, std::move(handler));
    ASSERT_TRUE(attachment_);

    auto init = [&](const std::string& id) {
        return Value{{"id", id}, {"iosid", kAppId}, {"data", {{"ggParams", {{"sfcode", "lab"}, {"zub_sdkdebug", "INFO"}}}}}};
    };
    auto event = [&](const std::string& id, const std::string& name, const Value& param1) {
        return Value{{"id", id}, {"data", {{"event", name}, {"param1", param1}}}};
    };
    auto content = [](const std::string& asset) { return Value{{"type", "content"}, {"assetid", asset}, {"title", "Release"}}; };
    Value plan = Value::array({step("init", init("first"), "init-ggPM"), step("ggPM", event("first", "loadMetadata", content("REL-1")))});
    for (int position = 0; position <= 45; ++position) plan.push_back(step("ggPM", event("first", "setPlayheadPosition", position)));
    plan.push_back(step("ggPM", event("first", "stop", nullptr)));
    plan.push_back(Value{{"hold", "upload"}});
    // Posted at once: the first player's release waits for its upload in flight, and the
    // messages behind it are still queued when the host lets go of the attachment.
    plan.push_back(step("timeout", Value{{"id", "first"}}));
    plan.push_back(step("init", init("second")));   // its reply is made during the release
    plan.push_back(step("ggPM", event("second", "loadMetadata", content("REL-2"))));
    for (int position = 100; position <= 110; ++position) plan.push_back(step("ggPM", event("second", "setPlayheadPosition", position)));

    webkit_web_view_load_html(view_, driverPage(plan).c_str(), "http://127.0.0.1/");
    ASSERT_TRUE(pumpUntil([&] { return hasReport("hold"); }, kPageSeconds)) << reportText();
    ASSERT_TRUE(pumpUntil([&] { return collector_.hangingCount() >= 1; }, kPingSeconds)) << "no upload in flight";
    attachment_->evaluateJavaScript("resume(); 'resumed'", {});
    ASSERT_TRUE(pumpUntil([&] { return hasReport("done"); }, kPageSeconds)) << reportText();

    const auto destroyed = [&] { return logLinesContaining("Destroying SDK instance").size(); };
    const size_t destroyedBefore = destroyed();
    const auto releaseStart = std::chrono::steady_clock::now();
    attachment_.reset();
    const double releaseMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - releaseStart).count();
    std::printf("release of the attachment: %.0f ms (instances destroyed before it: %zu)\n", releaseMs, destroyedBefore);

    // Every message posted before the release was handled, and the handler and both players'
    // instances (the second made by a message queued at the release) are released.
    EXPECT_TRUE(handlerLeft.expired()) << "the handler outlives the release";
    EXPECT_EQ(destroyed(), 2u);
    EXPECT_EQ(logLinesContaining("playheadPosition: 110").size(), 1u) << "the second player's last message";
    EXPECT_LT(releaseMs, 30000.0);

    // The host removes its data directory: nothing of the handler writes there or logs afterwards.
    std::error_code removeError;
    std::filesystem::remove_all(dataDirectory_, removeError);
    ASSERT_FALSE(removeError) << removeError.message();
    const size_t linesAtRemoval = logLinesContaining("").size();
    pumpUntil([] { return false; }, 1.5);   // longer than a release's wait for an upload
    EXPECT_FALSE(std::filesystem::exists(dataDirectory_)) << "something wrote to the data directory after the release";
    const auto linesNow = logLinesContaining("");
    for (size_t i = linesAtRemoval; i < linesNow.size(); ++i) ADD_FAILURE() << "a log line after the release: " << linesNow[i];
    // The reply the handler made on its way out still reaches the page.
    EXPECT_TRUE(pumpUntil([&] { return replies().size() >= 2; }, kPageSeconds)) << reportText();
    collector_.stop();
}

TEST_F(WebKitPageTest, ReleasingTheAttachmentOfAPageWithManyPlayersWaitingOnASilentCollectorWaitsOnce) {
    constexpr const char* kAppId = "PMNY00000-A1B2-4C3D-8E9F-0123456789AB";
    constexpr int kPlayers = 40;
    // A collector that reads every player's upload and answers none.
    LocalHttpServer silent(2 * kPlayers);
    silent.setDefaultResponse(ServerResponse::hanging());
    QuorvelPlatform::setCollectionDomain(silent.hostAndPort());
    config_.setResponse("/conf/" + std::string(kAppId) + ".json",
                        ServerResponse::ok(segmentConfigurationDocument(silent.hostAndPort(), Value{{"zub_sendtimer", "1"}}), "application/json"));
    runMainQueueOnGtkMainLoop();
    captureLogLines();
    attachment_ = QuorvelWebKitView::attach(view_, QuorvelAppSDKJSHandler::create("ggPM"));
    ASSERT_TRUE(attachment_);

    // Every player plays past its first segments and stops: each has pings to upload.
    Value plan = Value::array();
    for (int i = 0; i < kPlayers; ++i) {
        const std::string id = "many-" + std::to_string(i);
        auto event = [&](const std::string& name, const Value& param1) {
            return Value{{"id", id}, {"data", {{"event", name}, {"param1", param1}}}};
        };
        plan.push_back(step("init", Value{{"id", id}, {"iosid", kAppId}, {"data", {{"ggParams", {{"sfcode", "lab"}, {"zub_sdkdebug", "INFO"}}}}}},
                            "init-ggPM"));
        plan.push_back(step("ggPM", event("loadMetadata", Value{{"type", "content"}, {"assetid", "MANY-" + std::to_string(i)}, {"title", "Many"}})));
        for (int position = 0; position <= 45; ++position) plan.push_back(step("ggPM", event("setPlayheadPosition", position)));
        plan.push_back(step("ggPM", event("stop", nullptr)));
    }
    webkit_web_view_load_html(view_, driverPage(plan).c_str(), "http://127.0.0.1/");
    ASSERT_TRUE(pumpUntil([&] { return hasReport("done") || hasReport("error"); }, 3 * kPageSeconds)) << reportText();
    ASSERT_FALSE(hasReport("error")) << reportText();
    // A dozen uploads held, more than the limit below lets a second each take one after another.
    ASSERT_TRUE(pumpUntil([&] { return silent.hangingCount() >= 12; }, kPingSeconds)) << silent.hangingCount() << " uploads held";

    const auto releaseStart = std::chrono::steady_clock::now();
    attachment_.reset();
    const double releaseMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - releaseStart).count();
    std::printf("release of the attachment of %d players with uploads held: %.0f ms\n", kPlayers, releaseMs);
    // About one release's wait for its upload: one after another they took a second each.
    EXPECT_LT(releaseMs, 10000.0);
    EXPECT_EQ(logLinesContaining("Destroying SDK instance").size(), static_cast<size_t>(kPlayers));

    // The host removes its data directory: nothing of the players writes there or logs afterwards.
    const auto returned = std::chrono::steady_clock::now();
    std::error_code removeError;
    std::filesystem::remove_all(dataDirectory_, removeError);
    ASSERT_FALSE(removeError) << removeError.message();
    const size_t linesAtRemoval = logLinesContaining("").size();
    pumpUntil([] { return false; }, 3.0);   // longer than a release's wait for an upload and its cancel
    EXPECT_FALSE(std::filesystem::exists(dataDirectory_)) << "something wrote to the data directory after the release";
    const auto linesNow = logLinesContaining("");
    for (size_t i = linesAtRemoval; i < linesNow.size(); ++i) ADD_FAILURE() << "a log line after the release: " << linesNow[i];
    // A request already sent when the release returned may be read a moment later; none may
    // start after it.
    for (const LocalHttpServer* server : std::vector<const LocalHttpServer*>{&silent, &config_}) {
        for (const auto& request : server->requests())
            EXPECT_LT(request.arrival, returned + std::chrono::milliseconds(300)) << "a request after the release: " << request.target;
    }
    silent.stop();
}

// --- a page that leaves with asks on their way -----------------------------------------------

/// The asking page: creates the player "asker" (and the slow players, then ends them), asks for
/// its demographic id many times and leaves at once, asking again while it is being hidden.
/// Every page it becomes (a reload: its next generation; `landing`: a page of another origin)
/// reports each window message it receives, and asks for the meter version itself.
std::string askingPage(const std::string& appId, int asks, int asksWhileLeaving, int slowPlayers, const std::string& leave) {
    const Value settings = {{"appId", appId}, {"asks", asks}, {"asksWhileLeaving", asksWhileLeaving},
                            {"slowPlayers", slowPlayers}, {"leave", leave}};
    return R"(<!DOCTYPE html><html><head><meta charset="utf-8"></head><body><script>
const settings = )" + settings.dump() + R"(;
)" + std::string(kReportScript) + R"(const generation = Number(sessionStorage.getItem('generation') || '0') + 1;
sessionStorage.setItem('generation', String(generation));
const me = {generation: generation, origin: location.origin};
)" + std::string(kReportRepliesScript) + R"(const post = (action, payload) => window.webkit.messageHandlers.QuorvelSDKMsg.postMessage(
  JSON.stringify({owner: 'QuorvelAppSDKJSHandler', action: action, payload: payload}));
const answered = (action, id) => new Promise((go) => window.addEventListener('message', function listen(event) {
  let reply = null;
  try { reply = JSON.parse(event.data); } catch (e) { return; }
  if (reply.action === action && reply.payload.id === id) { window.removeEventListener('message', listen); go(reply); }
}));
const init = (id, params) => {
  const done = answered('init-ggPM', id);
  post('init', {id: id, iosid: settings.appId, data: {ggParams: params}});
  return done;
};
const ask = () => post('ggPM', {id: 'asker', data: {event: 'demographicId'}});
async function run() {
  await init('asker', {sfcode: 'lab'});
  for (let i = 0; i < settings.slowPlayers; ++i) await init('slow-' + i, {sfcode: 'lab', zub_sdkdebug: 'INFO'});
  for (let i = 0; i < settings.slowPlayers; ++i) post('timeout', {id: 'slow-' + i});
  for (let i = 0; i < settings.asks; ++i) ask();
  window.addEventListener('pagehide', () => { for (let i = 0; i < settings.asksWhileLeaving; ++i) ask(); });
  report('leaving', me);
  if (settings.leave === 'reload') location.reload();
  else if (settings.leave === 'remove-frame') { parent.askOnItsOwn(); frameElement.remove(); }
  else location.href = settings.leave;
}
report('loaded', me);
if (generation === 1) run().catch((e) => report('error', String(e)));
else post('ggPM', {id: 'asker', data: {event: 'meterVersion'}});
</script></body></html>)";
}

/// The page that holds the asking page in a frame of its own, until the frame removes itself.
std::string framingPage() {
    return R"(<!DOCTYPE html><html><head><meta charset="utf-8"></head><body><script>
)" + std::string(kReportScript) + R"(const me = {generation: 0, origin: location.origin};
)" + std::string(kReportRepliesScript) + R"(window.askOnItsOwn = () => window.webkit.messageHandlers.QuorvelSDKMsg.postMessage(JSON.stringify(
  {owner: 'QuorvelAppSDKJSHandler', action: 'ggPM', payload: {id: 'asker', data: {event: 'meterVersion'}}}));
</script><iframe src="/ask.html"></iframe></body></html>)";
}

std::string landingPage() {
    return R"(<!DOCTYPE html><html><head><meta charset="utf-8"></head><body><script>
)" + std::string(kReportScript) + R"(const me = {generation: 0, origin: location.origin};
)" + std::string(kReportRepliesScript) + R"(report('loaded', me);
window.webkit.messageHandlers.QuorvelSDKMsg.postMessage(JSON.stringify(
  {owner: 'QuorvelAppSDKJSHandler', action: 'ggPM', payload: {id: 'asker', data: {event: 'meterVersion'}}}));
</script></body></html>)";
}

void WebKitPageTest::askThenLeave(const Departure& departure) {
    constexpr const char* kAppId = "PLVE00000-A1B2-4C3D-8E9F-0123456789AB";
    const int asks = departure.slowPlayers > 0 ? 30 : 300;
    constexpr int kAsksWhileLeaving = 20;
    serveConfiguration(kAppId);
    LocalHttpServer askingSite;
    LocalHttpServer otherSite;   // another port of 127.0.0.1: another origin
    const bool reload = departure.leaving == Leaving::Reload;
    const bool framed = departure.leaving == Leaving::FrameRemoved;
    const std::string leave = reload ? "reload" : framed ? "remove-frame" : otherSite.url("/landing.html");
    askingSite.setResponse("/ask.html", ServerResponse::ok(askingPage(kAppId, asks, kAsksWhileLeaving, departure.slowPlayers, leave),
                                                           "text/html; charset=utf-8"));
    askingSite.setResponse("/framing.html", ServerResponse::ok(framingPage(), "text/html; charset=utf-8"));
    otherSite.setResponse("/landing.html", ServerResponse::ok(landingPage(), "text/html; charset=utf-8"));
    webkit_settings_set_enable_page_cache(webkit_web_view_get_settings(view_), departure.pageCache);
    if (departure.slowPlayers > 0) captureLogLinesHolding("QuorvelAPPSDK:slow-");
    else captureLogLines();
    attachment_ = QuorvelWebKitView::attach(view_, QuorvelAppSDKJSHandler::create("ggPM"));
    ASSERT_TRUE(attachment_);

    const std::string askingOrigin = askingSite.baseURL();
    // The page that receives the replies now: the next generation of a reloaded page, the page
    // of the other origin, or the page that held the removed frame.
    const std::string arrivalOrigin = departure.leaving == Leaving::ToAnotherOrigin ? otherSite.baseURL() : askingOrigin;
    const int arrivalGeneration = reload ? 2 : 0;
    const auto isArrival = [&](const Value& data) {
        return data.value("origin", "") == arrivalOrigin && data.value("generation", -1) == arrivalGeneration;
    };
    const auto arrivalReplies = [&] {
        std::vector<Value> out;
        for (const auto& r : reports_)
            if (r.is_object() && r.value("kind", "") == "reply" && isArrival(r["data"])) out.push_back(r["data"]);
        return out;
    };
    // Each ask ends in one line of the handler's: its reply posted, or dropped.
    const auto askLines = [&] {
        std::vector<std::string> out;
        for (const auto& line : logLinesContaining("evaluateJavaScript: "))
            if (line.find("demographicid") != std::string::npos) out.push_back(line);
        return out;
    };
    const auto start = std::chrono::steady_clock::now();
    webkit_web_view_load_uri(view_, askingSite.url(framed ? "/framing.html" : "/ask.html").c_str());
    ASSERT_TRUE(pumpUntil([&] { return askLines().size() >= static_cast<size_t>(asks + kAsksWhileLeaving) && !arrivalReplies().empty(); },
                          kPageSeconds))
        << "ask lines: " << askLines().size() << " " << reportText().substr(0, 2000);
    releaseHeldLines();
    pumpUntil([] { return false; }, 0.3);   // a reply on its way to the new page would show here
    ASSERT_FALSE(hasReport("error")) << reportText().substr(0, 2000);
    ASSERT_TRUE(hasReport("leaving")) << reportText().substr(0, 2000);

    // The page the view shows now receives its own reply, and nothing meant for the page before.
    const auto arrived = arrivalReplies();
    ASSERT_EQ(arrived.size(), 1u) << Value(arrived).dump().substr(0, 2000);
    const Value own = Value::parse(arrived[0].value("data", ""), nullptr, false);
    EXPECT_EQ(own["action"], "meterversion") << arrived[0];
    EXPECT_EQ(own["payload"]["id"], "asker");
    EXPECT_EQ(arrived[0]["fromItself"], true);
    size_t delivered = 0;
    for (const auto& r : reports_) {
        if (!r.is_object() || r.value("kind", "") != "reply" || isArrival(r["data"])) continue;
        // The rest reached the asking page itself, while it was still shown.
        EXPECT_EQ(r["data"].value("origin", ""), askingOrigin) << r;
        EXPECT_EQ(r["data"].value("generation", -1), 1) << r;
        EXPECT_EQ(r["data"]["fromItself"], true) << r;
        if (r["data"].value("data", "").find("demographicid") != std::string::npos) ++delivered;
    }

    // Every ask has its line: the reply posted into the asking page, or dropped.
    const auto lines = askLines();
    EXPECT_EQ(lines.size(), static_cast<size_t>(asks + kAsksWhileLeaving));
    size_t dropped = 0;
    for (const auto& line : lines) dropped += line.find("the reply is dropped") != std::string::npos ? 1 : 0;
    std::printf("%d asks and %d while leaving: %zu posted into the asking page, %zu dropped (%.1f s)\n", asks,
                kAsksWhileLeaving, delivered, dropped,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // A reply posted while the asking page was still shown reached it, or went with it: its
    // message event may still wait in the page's queue when the page goes (on a loaded
    // machine, many do). Never more than were posted, and none elsewhere (above).
    EXPECT_LE(delivered, lines.size() - dropped);
    EXPECT_GE(dropped, static_cast<size_t>(kAsksWhileLeaving)) << "the asks made while the page was being hidden";
    if (departure.slowPlayers > 0) {
        // Answered long after the page had gone (later than the message's context is used).
        EXPECT_EQ(delivered, 0u);
        EXPECT_EQ(dropped, lines.size());
    }
}

TEST_F(WebKitPageTest, AReloadWithAsksOnTheirWayGivesTheNewPageNoneOfTheirReplies) {
    askThenLeave({.leaving = Leaving::Reload, .pageCache = true, .slowPlayers = 0});
}

TEST_F(WebKitPageTest, APageOfAnotherOriginReceivesNoneOfTheRepliesToThePageBefore) {
    for (const bool pageCache : {false, true}) {
        SCOPED_TRACE(pageCache ? "with the back-forward cache" : "without the back-forward cache");
        reports_.clear();
        {
            std::lock_guard<std::mutex> lock(logMutex_);
            logLines_.clear();
        }
        askThenLeave({.leaving = Leaving::ToAnotherOrigin, .pageCache = pageCache, .slowPlayers = 0});
        attachment_.reset();
        if (HasFatalFailure()) return;
    }
}

TEST_F(WebKitPageTest, ALateAnswerAfterAReloadIsDroppedWithALogLine) {
    askThenLeave({.leaving = Leaving::Reload, .pageCache = true, .slowPlayers = 4});
}

TEST_F(WebKitPageTest, ALateAnswerAfterANavigationToAnotherOriginIsDroppedWithALogLine) {
    askThenLeave({.leaving = Leaving::ToAnotherOrigin, .pageCache = false, .slowPlayers = 4});
}

TEST_F(WebKitPageTest, TheRepliesToAFrameThatIsRemovedReachNoOtherFrame) {
    askThenLeave({.leaving = Leaving::FrameRemoved, .pageCache = true, .slowPlayers = 0});
}

TEST_F(WebKitPageTest, ALateAnswerToAFrameThatIsRemovedIsDroppedWithALogLine) {
    askThenLeave({.leaving = Leaving::FrameRemoved, .pageCache = true, .slowPlayers = 4});
}

// --- a page that goes with its view ---------------------------------------------------------

/// A page that asks and then goes, its view with it. It creates its player and the slow
/// players, asks for its demographic id `answeredAsks` times, ends the slow players (each
/// release waits for its log lines, which the test holds: the handler's thread waits there),
/// asks `heldAsks` times more behind them, says so ("asked"), and then, as `then` says, waits
/// in an `alert()` the host keeps open (it reads no reply any more), or closes its window (a
/// popup). With `holdAfterInit` it waits, once its player's init has been answered, until the
/// test calls `window.resume()` (evaluated in the view after the search the page's first
/// message started: the attachment has found the page in its view by then); without, it posts
/// all at once, the `alert()` included, and that search waits behind it. An opener opens
/// `popup` first. `window.askAgain()` asks for the meter version.
std::string goingPage(const Value& settings) {
    return R"(<!DOCTYPE html><html><head><meta charset="utf-8"></head><body><script>
const settings = )" + settings.dump() + R"(;
)" + std::string(kReportScript) + R"(const me = {generation: 0, origin: location.origin, page: settings.page};
)" + std::string(kReportRepliesScript) + R"(const post = (action, payload) => window.webkit.messageHandlers.QuorvelSDKMsg.postMessage(
  JSON.stringify({owner: 'QuorvelAppSDKJSHandler', action: action, payload: payload}));
const init = (id, params) => post('init', {id: id, iosid: settings.appId, data: {ggParams: params}});
const initAnswered = (id) => new Promise((go) => window.addEventListener('message', function listen(event) {
  let reply = null;
  try { reply = JSON.parse(event.data); } catch (e) { return; }
  if (reply.action === 'init-ggPM' && reply.payload.id === id) { window.removeEventListener('message', listen); go(reply); }
}));
const ask = () => post('ggPM', {id: settings.player, data: {event: 'demographicId'}});
window.askAgain = () => post('ggPM', {id: settings.player, data: {event: 'meterVersion'}});
const slow = (i) => 'slow-' + settings.player + '-' + i;
async function run() {
  if (settings.holdAfterInit) {
    const answered = initAnswered(settings.player);
    init(settings.player, {sfcode: 'lab'});
    await answered;
    await new Promise((go) => { window.resume = go; report('hold', me); });
  } else {
    init(settings.player, {sfcode: 'lab'});
  }
  for (let i = 0; i < settings.slowPlayers; ++i) init(slow(i), {sfcode: 'lab', zub_sdkdebug: 'INFO'});
  for (let i = 0; i < settings.answeredAsks; ++i) ask();
  for (let i = 0; i < settings.slowPlayers; ++i) post('timeout', {id: slow(i)});
  for (let i = 0; i < settings.heldAsks; ++i) ask();
  report('asked', me);
  if (settings.then === 'alert') alert('held');
  else if (settings.then === 'close') window.close();
}
report('loaded', me);
if (settings.popup) window.open(settings.popup);
if (settings.player) run().catch((e) => report('error', String(e)));
</script></body></html>)";
}

Value goingSettings(const std::string& appId, const std::string& page, const std::string& player) {
    return {{"appId", appId}, {"page", page}, {"player", player}, {"holdAfterInit", false}, {"slowPlayers", 0},
            {"answeredAsks", 0}, {"heldAsks", 0}, {"then", ""}, {"popup", ""}};
}

constexpr int kAnsweredAsks = 20;
constexpr int kHeldAsks = 30;
constexpr int kSlowPlayers = 4;

void WebKitPageTest::askThenGoWithTheView(Going going, bool searchedBeforeItGoes) {
    constexpr const char* kAppId = "PGNE00000-A1B2-4C3D-8E9F-0123456789AB";
    serveConfiguration(kAppId);
    LocalHttpServer site;
    Value settings = goingSettings(kAppId, "asking", "asker");
    settings["holdAfterInit"] = searchedBeforeItGoes;
    settings["slowPlayers"] = kSlowPlayers;
    settings["answeredAsks"] = kAnsweredAsks;
    settings["heldAsks"] = kHeldAsks;
    settings["then"] = "alert";
    site.setResponse("/ask.html", ServerResponse::ok(goingPage(settings), "text/html; charset=utf-8"));
    site.setResponse("/again.html", ServerResponse::ok(goingPage(goingSettings(kAppId, "again", "")), "text/html; charset=utf-8"));
    captureLogLinesHolding("QuorvelAPPSDK:slow-");
    holdScriptDialogs();
    attachment_ = QuorvelWebKitView::attach(view_, QuorvelAppSDKJSHandler::create("ggPM"));
    ASSERT_TRUE(attachment_);

    webkit_web_view_load_uri(view_, site.url("/ask.html").c_str());
    if (searchedBeforeItGoes) {
        ASSERT_TRUE(pumpUntil([&] { return reportCount("hold") == 1; }, kPageSeconds)) << reportText();
        attachment_->evaluateJavaScript("resume(); 'resumed'", {});
    }
    // The page waits in its alert, and the handler in the first slow player's release, with the
    // last asks behind it.
    ASSERT_TRUE(pumpUntil([&] { return reportCount("asked") == 1 && !heldDialogs_.empty(); }, kPageSeconds)) << reportText();
    ASSERT_TRUE(pumpUntil([&] { return !logLinesContaining("Destroying instance: slow-asker-0 due to timeout action").empty(); },
                          kPageSeconds));
    const auto goneAt = std::chrono::steady_clock::now();
    if (going == Going::ViewDestroyed) {
        gtk_widget_destroy(window_);
        window_ = nullptr;
    } else {
        webkit_web_view_terminate_web_process(view_);
    }
    releaseHeldLines();

    // Every ask has its line, and none waits for the attachment's release: the page read none
    // of the replies, and went without saying so.
    const size_t asks = kAnsweredAsks + kHeldAsks;
    ASSERT_TRUE(pumpUntil([&] { return askLinesOf("asker").size() >= asks; }, kPageSeconds))
        << "ask lines: " << askLinesOf("asker").size() << " of " << asks;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - goneAt).count();
    const auto lines = askLinesOf("asker");
    std::printf("%zu asks: %zu dropped as gone within %.2f s of the page's going\n", lines.size(), droppedAmong(lines), seconds);
    EXPECT_EQ(lines.size(), asks);
    EXPECT_EQ(droppedAmong(lines), asks);
    for (const auto& r : reports_) {
        if (r.value("kind", "") != "reply") continue;
        EXPECT_EQ(r["data"].value("data", "").find("demographicid"), std::string::npos) << r;
    }

    if (going == Going::WebProcessEnded) {
        // The view lives on: the page it loads next is answered.
        webkit_web_view_load_uri(view_, site.url("/again.html").c_str());
        ASSERT_TRUE(pumpUntil([&] { return reportsFrom("loaded", "again") == 1; }, kPageSeconds)) << reportText();
        // (The player of that id lives on in the handler: the page asks it without an init.)
        attachment_->evaluateJavaScript("settings.player = 'asker'; askAgain(); 'asked'", {});
        ASSERT_TRUE(pumpUntil([&] { return reportsFrom("reply", "again") >= 1; }, kPageSeconds)) << reportText();
    }
}

TEST_F(WebKitPageTest, TheRepliesToAPageWhoseViewIsDestroyedAreDroppedWithALogLine) {
    askThenGoWithTheView(Going::ViewDestroyed, true);
}

TEST_F(WebKitPageTest, TheRepliesToAPageWhoseViewIsDestroyedBeforeItIsFoundThereAreDroppedWithALogLine) {
    askThenGoWithTheView(Going::ViewDestroyed, false);
}

TEST_F(WebKitPageTest, TheRepliesToAPageWhoseWebProcessEndsAreDroppedWithALogLine) {
    askThenGoWithTheView(Going::WebProcessEnded, true);
}

TEST_F(WebKitPageTest, TheRepliesToAPopupThatClosesAreDroppedWithALogLineAndItsOpenerIsStillAnswered) {
    constexpr const char* kAppId = "PPOP00000-A1B2-4C3D-8E9F-0123456789AB";
    serveConfiguration(kAppId);
    LocalHttpServer site;
    Value opener = goingSettings(kAppId, "opener", "opener");
    opener["popup"] = "/popup.html";
    Value popup = goingSettings(kAppId, "popup", "popper");
    popup["slowPlayers"] = kSlowPlayers;
    popup["answeredAsks"] = kAnsweredAsks;
    popup["heldAsks"] = kHeldAsks;
    popup["then"] = "close";
    site.setResponse("/opener.html", ServerResponse::ok(goingPage(opener), "text/html; charset=utf-8"));
    site.setResponse("/popup.html", ServerResponse::ok(goingPage(popup), "text/html; charset=utf-8"));
    captureLogLinesHolding("QuorvelAPPSDK:slow-");
    openPopupsInWindows();
    attachment_ = QuorvelWebKitView::attach(view_, QuorvelAppSDKJSHandler::create("ggPM"));
    ASSERT_TRUE(attachment_);

    webkit_web_view_load_uri(view_, site.url("/opener.html").c_str());
    ASSERT_TRUE(pumpUntil([&] { return reportsFrom("asked", "popup") == 1 && popupsClosed_ == 1; }, kPageSeconds))
        << reportText().substr(0, 2000);
    ASSERT_TRUE(pumpUntil([&] { return !logLinesContaining("Destroying instance: slow-popper-0 due to timeout action").empty(); },
                          kPageSeconds));
    const auto closedAt = std::chrono::steady_clock::now();
    releaseHeldLines();

    const size_t asks = kAnsweredAsks + kHeldAsks;
    ASSERT_TRUE(pumpUntil([&] { return askLinesOf("popper").size() >= asks; }, kPageSeconds))
        << "ask lines: " << askLinesOf("popper").size() << " of " << asks;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - closedAt).count();
    const auto lines = askLinesOf("popper");
    const size_t delivered = reportsFrom("reply", "popup");
    std::printf("%zu asks of a popup that closed: %zu posted into it, %zu dropped as gone within %.2f s of its close\n",
                lines.size(), delivered, droppedAmong(lines), seconds);
    EXPECT_EQ(lines.size(), asks);
    // Those answered while it was still open may have reached it; the rest were answered after.
    EXPECT_GE(droppedAmong(lines), static_cast<size_t>(kHeldAsks));
    EXPECT_LE(delivered, 1 + lines.size() - droppedAmong(lines));   // (its init's reply too)

    // The opener lives on and is answered as before.
    attachment_->evaluateJavaScript("askAgain(); 'asked'", {});
    ASSERT_TRUE(pumpUntil([&] { return reportsFrom("reply", "opener") >= 2; }, kPageSeconds)) << reportText().substr(0, 2000);
}

TEST_F(WebKitPageTest, AFrameOfAnotherOriginKeepsItsRepliesWhenAnotherViewIsDestroyed) {
    // The attachment cannot search a frame of another origin: when a view goes, a document it
    // has not found is not taken for gone while such a frame shows anywhere.
    constexpr const char* kAppId = "PXOR00000-A1B2-4C3D-8E9F-0123456789AB";
    serveConfiguration(kAppId);
    LocalHttpServer site;
    LocalHttpServer otherSite;   // another port of 127.0.0.1: another origin
    Value framed = goingSettings(kAppId, "framed", "framed");
    framed["slowPlayers"] = kSlowPlayers;
    framed["heldAsks"] = kHeldAsks;
    site.setResponse("/framing.html", ServerResponse::ok("<!DOCTYPE html><html><body><iframe src=\"" + otherSite.url("/framed.html") +
                                                             "\"></iframe></body></html>",
                                                         "text/html; charset=utf-8"));
    otherSite.setResponse("/framed.html", ServerResponse::ok(goingPage(framed), "text/html; charset=utf-8"));
    site.setResponse("/second.html", ServerResponse::ok(goingPage(goingSettings(kAppId, "second", "")), "text/html; charset=utf-8"));
    captureLogLinesHolding("QuorvelAPPSDK:slow-");
    attachment_ = QuorvelWebKitView::attach(view_, QuorvelAppSDKJSHandler::create("ggPM"));
    ASSERT_TRUE(attachment_);
    WebKitWebView* second = secondViewSharingTheManager();
    webkit_web_view_load_uri(second, site.url("/second.html").c_str());
    ASSERT_TRUE(pumpUntil([&] { return reportsFrom("loaded", "second") == 1; }, kPageSeconds)) << reportText();

    webkit_web_view_load_uri(view_, site.url("/framing.html").c_str());
    ASSERT_TRUE(pumpUntil([&] { return reportsFrom("asked", "framed") == 1; }, kPageSeconds)) << reportText();
    ASSERT_TRUE(pumpUntil([&] { return !logLinesContaining("Destroying instance: slow-framed-0 due to timeout action").empty(); },
                          kPageSeconds));
    gtk_widget_destroy(secondWindow_);
    secondWindow_ = nullptr;
    // The search of the views the loss starts comes back before the scripts evaluated after it
    // (two: it may follow one under way).
    for (int i = 0; i < 2; ++i) {
        bool evaluated = false;
        attachment_->evaluateJavaScript("0", [&](const Value&, const std::string&) { evaluated = true; });
        ASSERT_TRUE(pumpUntil([&] { return evaluated; }, kPageSeconds));
    }
    releaseHeldLines();

    ASSERT_TRUE(pumpUntil([&] { return reportsFrom("reply", "framed") >= 1 + static_cast<size_t>(kHeldAsks); }, kPageSeconds))
        << "replies in the frame: " << reportsFrom("reply", "framed");
    ASSERT_TRUE(pumpUntil([&] { return askLinesOf("framed").size() >= static_cast<size_t>(kHeldAsks); }, kPageSeconds));
    EXPECT_EQ(droppedAmong(askLinesOf("framed")), 0u);
}

} // namespace
} // namespace quorvel
