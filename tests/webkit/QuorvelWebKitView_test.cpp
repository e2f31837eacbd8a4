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

#include <chrono>
#include <cstdlib>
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

/// The page: plays a plan of messages, waiting for the reply a step names, holding where the
/// test has to look before it goes on (`resume()`), and reports every window message.
std::string driverPage(const Value& plan) {
    std::string planText = plan.dump();
    for (size_t at = planText.find("</"); at != std::string::npos; at = planText.find("</", at + 3))
        planText.replace(at, 2, "<\\/");   // the plan sits inside a script element
    return R"(<!DOCTYPE html><html><head><meta charset="utf-8"></head><body><script>
const plan = )" + planText + R"(;
const report = (kind, data) =>
  window.webkit.messageHandlers.testReport.postMessage(JSON.stringify({kind: kind, data: data}));
const waiting = {};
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

Value step(const std::string& action, const Value& payload, const std::string& waitFor = "") {
    Value s = {{"message", {{"owner", "QuorvelAppSDKJSHandler"}, {"action", action}, {"payload", payload}}}};
    if (!waitFor.empty()) s["waitFor"] = waitFor;
    return s;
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
        attachment_.reset();
        pumpUntil([] { return false; }, 0.2);   // work queued for the main loop runs before it stops being pumped
        QuorvelPlatform::setMainQueueExecutor(nullptr);
        if (window_) gtk_widget_destroy(window_);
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

    size_t pingsFor(const std::string& assetId) const {
        size_t n = 0;
        for (const auto& request : collector_.requestsForPath(testing::kSegmentPingPath)) n += request.queryParameter("aid") == assetId ? 1 : 0;
        return n;
    }

    LocalHttpServer config_;
    LocalHttpServer collector_;
    std::string dataDirectory_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::shared_ptr<QuorvelWebKitView> attachment_;
    std::vector<Value> reports_;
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
    QuorvelPlatform::setMainQueueExecutor([](std::function<void()> work) {
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            new std::function<void()>(std::move(work)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    });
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

} // namespace
} // namespace quorvel
