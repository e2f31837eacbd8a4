// web-page-host: a GTK application with a web view whose page measures a short session with
// Kestro over the page message protocol, using only the installed headers (the library's
// and WebKitGTK's). The page (page.html, given as the first argument) creates a player, sends
// its metadata and playheads, asks two values, and ends the player with "timeout".
//
// So that it runs anywhere, the host starts its own configuration server and collector on
// 127.0.0.1 (a real host uses the measurement provider's servers and skips that part). The
// "user" leaves the page once the collector has the session's pings. Exit status 0 when the
// collector received the three segment pings and the page saw every reply it expected.
//
//   c++ -std=c++20 web_page_host.cpp $(pkg-config --cflags --libs kestro-webkit) -lcpp-httplib -o web-page-host
//   xvfb-run -a ./web-page-host page.html
#include <quorvel/QuorvelAppSDKJSHandler.h>
#include <quorvel/QuorvelPlatform.h>
#include <quorvel/QuorvelVersion.h>
#include <quorvel/webkit/QuorvelWebKitView.h>

#include <gtk/gtk.h>
#include <httplib.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace {

using quorvel::QuorvelPlatform;
using quorvel::Value;

// The app id the page's "init" names (the provider issues it); the page holds the same.
constexpr const char* kAppId = "PC0FFEE00-1234-4321-ABCD-0123456789AB";
constexpr int kExpectedPings = 3;   // 45 s of content in segments of 20 s
constexpr unsigned kTimeLimitSeconds = 120;

/// The provider's configuration for the app id: one "tqz" tag that counts playheads in
/// segments of 20 s (two slots of 10 s, each credited after 5 s of viewing), enabled for
/// content by the metadata filter, and sending at once.
std::string configurationDocument(const std::string& collectorHost) {
    const Value enableContent = {{"tagvar", {{"name", "zub_product"}, {"value", "tqz"}}},
                                 {"cond", {"zub_ac"}},
                                 {"is", {{"type", "+"}, {"value", "content"}}},
                                 {"then", {{"zub_disabled", "false"}}},
                                 {"else", {{"zub_disabled", "true"}}}};
    const Value document = {
        {"zub_globals",
         {{"zub_prefprotocol", "http"},
          {"zub_sendtimer", "1"},
          {"zub_clientid", "web-page-host"},
          {"zub_eventfilter", {{"onloadmetadata", Value::array({enableContent})}}},
          {"zub_tagmap",
           {{"zub_product", {"tqz"}},
            {"zub_cadence", {"interval"}},
            {"zub_url", {"|!zub_prefprotocol!|://" + collectorHost +
                         "/cgi-bin/gn?prd=tqz&ci=|!zub_clientid!|&aid=|!(zub_assetid)!|&seg=|!zub_currseg!|"
                         "&sts=|!zub_segmenttimespent!|&st=|!zub_sendtime!|"}}}}}},
        {"zub_tags", Value::array({{{"zub_product", "0"},
                                    {"zub_cadence", "0"},
                                    {"zub_url", "0"},
                                    {"zub_timer", "zub_cmsoffset"},
                                    {"zub_segmentlength", "2"},
                                    {"zub_segmentvalue", "10"},
                                    {"zub_creditvalue", "5"},
                                    {"zub_creditflag", "1"}}})}};
    return document.dump();
}

/// An HTTP server on 127.0.0.1, on its own thread.
class LocalServer {
public:
    std::string start() {
        const int port = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        return "127.0.0.1:" + std::to_string(port);
    }
    ~LocalServer() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    httplib::Server& server() { return server_; }

private:
    httplib::Server server_;
    std::thread thread_;
};

/// What the run has seen; the GTK main loop reads it, the collector's thread counts pings.
struct Run {
    std::atomic<int> pings{0};
    bool pageReady = false;    // the page drove its session and got its replies
    bool pageLeft = false;     // the host told the page that the user leaves
    bool pageDone = false;     // the page ended its player
    bool pageOk = false;
    bool timedOut = false;
    std::shared_ptr<quorvel::QuorvelWebKitView> attachment;
    GMainLoop* loop = nullptr;
};

/// The page reports its progress to the host through a message handler of the host's own.
void onPageReport(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* run = static_cast<Run*>(data);
    char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    const Value report = Value::parse(text ? text : "", nullptr, false);
    g_free(text);
    const std::string kind = report.is_object() ? report.value("kind", "") : "";
    const Value note = kind == "note" ? report.value("data", Value()) : Value();
    if (note.is_string()) {
        std::printf("page: %s\n", note.get<std::string>().c_str());
    } else {
        std::printf("page: %s\n", report.is_discarded() ? "(unreadable report)" : report.dump().c_str());
    }
    // Out before the library's lines on standard error that a note announces.
    std::fflush(stdout);
    if (kind == "ready") run->pageReady = true;
    if (kind == "done" || kind == "failed") {
        run->pageDone = true;
        run->pageOk = kind == "done";
        g_main_loop_quit(run->loop);
    }
}

/// Polls on the GTK thread: once the collector has the pings and the page is ready, the user
/// "leaves the page", which ends the player.
gboolean checkProgress(gpointer data) {
    auto* run = static_cast<Run*>(data);
    if (!run->pageLeft && run->pageReady && run->pings.load() >= kExpectedPings && run->attachment) {
        run->pageLeft = true;
        run->attachment->evaluateJavaScript("leavePage(); 'leaving'", [](const Value&, const std::string& error) {
            if (!error.empty()) std::fprintf(stderr, "leavePage failed: %s\n", error.c_str());
        });
    }
    return G_SOURCE_CONTINUE;
}

gboolean timeUp(gpointer data) {
    std::fprintf(stderr, "no result within %u s\n", kTimeLimitSeconds);
    auto* run = static_cast<Run*>(data);
    run->timedOut = true;
    g_main_loop_quit(run->loop);
    return G_SOURCE_REMOVE;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s page.html\n", argv[0]);
        return 2;
    }
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "no display (run under xvfb-run)\n");
        return 1;
    }
    std::printf("web-page-host with Kestro %s\n", KESTRO_VERSION_STRING);
    Run run;

    // The provider's servers, here on loopback.
    LocalServer collector;
    collector.server().Get("/cgi-bin/gn", [&run](const httplib::Request& request, httplib::Response& response) {
        if (request.get_param_value("prd") == "tqz") {
            std::printf("collector <- tqz aid=%s seg=%s sts=%s\n", request.get_param_value("aid").c_str(),
                        request.get_param_value("seg").c_str(), request.get_param_value("sts").c_str());
            ++run.pings;
        }
        response.status = 200;
    });
    const std::string collectorHost = collector.start();
    const std::string document = configurationDocument(collectorHost);
    LocalServer config;
    config.server().Get("/conf/" + std::string(kAppId) + ".json", [&document](const httplib::Request&, httplib::Response& response) {
        response.set_content(document, "application/json");
    });
    const std::string configBase = "http://" + config.start();

    // Platform set-up, before the page can create an instance. The library's main queue runs
    // on the GTK main loop, the thread on which the page's messages arrive.
    char dataTemplate[] = "/tmp/web-page-host-XXXXXX";
    const char* dataDirectory = mkdtemp(dataTemplate);
    if (!dataDirectory) return 1;
    QuorvelPlatform::setDataDirectory(dataDirectory);
    QuorvelPlatform::setBundleInfo("com.example.webpagehost", "Web Page Host", "1.0");
    QuorvelPlatform::setConfigurationBaseURL(configBase);
    QuorvelPlatform::setCollectionDomain(collectorHost);
    QuorvelPlatform::setLogSink([](unsigned level, const std::string& line) {
        if (level == 3 || level == 4) std::fprintf(stderr, "kestro: %s\n", line.c_str());
    });
    QuorvelPlatform::setMainQueueExecutor([](std::function<void()> work) {
        auto* task = new std::function<void()>(std::move(work));
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer p) -> gboolean {
                (*static_cast<std::function<void()>*>(p))();
                return G_SOURCE_REMOVE;
            },
            task, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    });

    // The window, its web view, the handler the page talks to, and the host's own report
    // channel. One handler per view, attached before the page loads.
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 640, 480);
    WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    quorvel::QuorvelWebKitView::adoptDeviceUserAgent(view);
    run.attachment = quorvel::QuorvelWebKitView::attach(view, quorvel::QuorvelAppSDKJSHandler::create("ggPM"));
    if (!run.attachment) {
        std::fprintf(stderr, "could not attach the page message handler\n");
        return 1;
    }
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
    webkit_user_content_manager_register_script_message_handler(manager, "hostReport");
    g_signal_connect(manager, "script-message-received::hostReport", G_CALLBACK(onPageReport), &run);

    std::error_code pathError;
    const std::string pagePath = std::filesystem::absolute(argv[1], pathError).string();
    gchar* pageUri = g_filename_to_uri(pagePath.c_str(), nullptr, nullptr);
    if (!pageUri) return 1;
    webkit_web_view_load_uri(view, pageUri);
    g_free(pageUri);

    run.loop = g_main_loop_new(nullptr, FALSE);
    const guint poll = g_timeout_add(100, checkProgress, &run);
    const guint limit = g_timeout_add_seconds(kTimeLimitSeconds, timeUp, &run);
    g_main_loop_run(run.loop);
    g_source_remove(poll);
    if (!run.timedOut) g_source_remove(limit);

    // Let go of the attachment first, on the GTK thread: its release waits until the page's
    // last messages (its "timeout") are handled and the handler has released the page's
    // instances, so nothing writes to the data directory afterwards. Then the view; then hand
    // the library its own main queue back before the loop stops turning; then remove the data.
    run.attachment.reset();
    gtk_widget_destroy(window);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    QuorvelPlatform::setMainQueueExecutor(nullptr);
    g_main_loop_unref(run.loop);

    const int pings = run.pings.load();
    std::printf("collector received %d tqz pings; the page %s\n", pings,
                run.pageOk ? "saw every reply it expected" : "did not finish");
    std::error_code ignored;
    std::filesystem::remove_all(dataDirectory, ignored);
    return pings >= kExpectedPings && run.pageOk ? 0 : 1;
}
