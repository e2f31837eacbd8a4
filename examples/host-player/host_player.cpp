// host-player: a media player in miniature that measures one episode with Kestro, using only
// the installed public headers. So that it runs anywhere, it starts its own configuration
// server and collector on 127.0.0.1 (a real host uses the measurement provider's servers and
// skips that part). Exit status 0 when the collector has received the episode's three
// segment pings.
#include <quorvel/QuorvelKestro.h>
#include <quorvel/QuorvelPlatform.h>
#include <quorvel/QuorvelVersion.h>

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

using quorvel::QuorvelKestro;
using quorvel::QuorvelPlatform;
using quorvel::Value;
using namespace std::chrono_literals;

// "P" (production) or "T" (test) and a GUID in upper case: the app id the provider issues.
constexpr const char* kAppId = "PB0A1C2D3-E4F5-4607-8899-AABBCCDDEEFF";
constexpr int kEpisodeSeconds = 45;
constexpr int kExpectedPings = 3;   // segments of 20 s: two full ones and the rest at the end

/// The configuration document the provider's server would hand out for the app id: one
/// "tqz" tag measuring content in segments of 20 s (two slots of 10 s, each credited after
/// 5 s of viewing), sending its pings to the collector at once.
Value configurationDocument(const std::string& collectorHost) {
    const std::string url = "|!zub_prefprotocol!|://" + collectorHost +
                            "/cgi-bin/gn?prd=tqz&ci=|!zub_clientid!|&aid=|!zub_assetid!|&seg=|!zub_currseg!|"
                            "&sts=|!zub_segmenttimespent!|&st=|!zub_sendtime!|";
    const Value enable = {{"tagvar", {{"name", "zub_product"}, {"value", "tqz"}}},
                          {"cond", {"zub_product"}},
                          {"is", {{"type", "+"}, {"value", "tqz"}}},
                          {"then", {{"zub_disabled", "false"}}}};
    return {{"zub_globals",
             {{"zub_prefprotocol", "http"},
              {"zub_requestmethod", "GET"},
              {"zub_sendtimer", "1"},
              {"zub_clientid", "host-player"},
              {"zub_eventfilter", {{"onloadmetadata", Value::array({enable})}}},
              {"zub_tagmap", {{"zub_product", {"tqz"}}, {"zub_cadence", {"interval"}}, {"zub_url", {url}}}}}},
            {"zub_tags", Value::array({{{"zub_product", "0"},
                                        {"zub_cadence", "0"},
                                        {"zub_url", "0"},
                                        {"zub_timer", "zub_cmsoffset"},
                                        {"zub_segmentlength", "2"},
                                        {"zub_segmentvalue", "10"},
                                        {"zub_creditvalue", "5"},
                                        {"zub_creditflag", "1"}}})}};
}

/// Counts what arrives and lets the player wait for it.
class Waiter {
public:
    void add() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    bool waitFor(int count, std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return count_ >= count; });
    }
    int count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

/// The player's delegate: status events and errors arrive on the library's main queue.
class PlayerDelegate : public quorvel::QuorvelKestroDelegate {
public:
    void quorvelKestroEventOccurred(QuorvelKestro*, const Value& event) override {
        const std::string status = event.value("EventStatus", "");
        std::printf("status event %s: %s\n", status.c_str(), event.value("Event Description", "").c_str());
        if (status == "2001") ready.add();   // configured: measurement runs
    }
    void quorvelKestroErrorOccurred(QuorvelKestro*, const Value& error) override {
        std::printf("status error: %s\n", error.dump().c_str());
    }
    Waiter ready;
};

/// A loopback HTTP server on its own thread.
class LoopbackServer {
public:
    int start() {
        const int port = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        return port;
    }
    ~LoopbackServer() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    httplib::Server& server() { return server_; }

private:
    httplib::Server server_;
    std::thread thread_;
};

} // namespace

int main() {
    std::printf("host-player with Kestro %s\n", KESTRO_VERSION_STRING);

    // The provider's servers, here on loopback.
    Waiter pings;
    LoopbackServer collector;
    collector.server().Get("/cgi-bin/gn", [&](const httplib::Request& request, httplib::Response& response) {
        const std::string product = request.get_param_value("prd");
        if (product == "tqz") {
            std::printf("collector <- tqz seg=%s sts=%s\n", request.get_param_value("seg").c_str(),
                        request.get_param_value("sts").c_str());
            pings.add();
        } else {
            std::printf("collector <- %s\n", product.empty() ? "(other)" : product.c_str());   // identifier pings
        }
        response.status = 200;
    });
    const std::string collectorHost = "127.0.0.1:" + std::to_string(collector.start());
    const std::string document = configurationDocument(collectorHost).dump();
    LoopbackServer config;
    config.server().Get("/conf/" + std::string(kAppId) + ".json", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(document, "application/json");
    });
    const std::string configBase = "http://127.0.0.1:" + std::to_string(config.start());

    // Platform set-up, before the first instance: where files go, who the app is, where the
    // servers are, and where the library's log lines go.
    char dataTemplate[] = "/tmp/host-player-XXXXXX";
    const char* dataDirectory = mkdtemp(dataTemplate);
    if (!dataDirectory) return 1;
    QuorvelPlatform::setDataDirectory(dataDirectory);
    QuorvelPlatform::setBundleInfo("com.example.hostplayer", "Host Player", "1.0");
    QuorvelPlatform::setConfigurationBaseURL(configBase);
    QuorvelPlatform::setCollectionDomain(collectorHost);
    QuorvelPlatform::setLogSink([](unsigned level, const std::string& line) {
        if (level == 3 || level == 4) std::fprintf(stderr, "kestro: %s\n", line.c_str());
    });

    int status = 0;
    {
        auto delegate = std::make_shared<PlayerDelegate>();
        std::shared_ptr<QuorvelKestro> kestro =
            QuorvelKestro::create(Value{{"appid", kAppId}, {"sfcode", "lab"}}, delegate);
        if (!kestro) {
            std::fprintf(stderr, "the app info was refused\n");
            return 1;
        }
        if (!delegate->ready.waitFor(1, 20s)) std::fprintf(stderr, "no configuration yet; the calls are kept\n");

        // One episode: play, its metadata, a playhead every second, then its end.
        kestro->play(Value{{"channelname", "host-player"}});
        kestro->loadMetadata(Value{{"assetid", "EP-0001"}, {"type", "content"}, {"title", "Pilot"},
                                   {"length", std::to_string(kEpisodeSeconds)}});
        for (int second = 0; second <= kEpisodeSeconds; ++second) kestro->playheadPosition(second);
        kestro->end();

        if (!pings.waitFor(kExpectedPings, 30s)) {
            std::fprintf(stderr, "the collector received %d of %d pings\n", pings.count(), kExpectedPings);
            status = 1;
        }
        // Letting go of the instance shuts it down before reset() returns.
        kestro.reset();
    }
    std::printf("collector received %d tqz pings\n", pings.count());

    std::error_code ignored;
    std::filesystem::remove_all(dataDirectory, ignored);
    return status;
}
