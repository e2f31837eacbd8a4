// host-player: a media player in miniature that measures one episode with a mid-roll ad in it,
// using only the installed public headers. The configuration document is the sample of the
// host guide ("The configuration document"), read from config.json beside this file; so that
// it runs anywhere, the player serves that document and a collector on 127.0.0.1 itself (a
// real host uses the measurement provider's servers and skips that part) and points the
// document's templates at the collector.
//
// Exit status 0 when the collector shows the ad measured as an ad: the kjmvideo ad tag's pings
// say "ac=ad", the tqz and kjmvideo content tags count the content's seconds without the ad's,
// and the kjmvideo content tag reports the ad and its seconds. A document without
// "zub_clientcmsmap" fails here: the processors then measure the ad as content.
//   host-player [configuration document]
#include <quorvel/QuorvelKestro.h>
#include <quorvel/QuorvelPlatform.h>
#include <quorvel/QuorvelVersion.h>

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using quorvel::QuorvelKestro;
using quorvel::QuorvelPlatform;
using quorvel::Value;
using namespace std::chrono_literals;

// "P" (production) or "T" (test) and a GUID in upper case: the app id the provider issues.
constexpr const char* kAppId = "PB0A1C2D3-E4F5-4607-8899-AABBCCDDEEFF";
// The episode: 20 s of content, a 30-s mid-roll ad, then 25 s more of content.
constexpr int kContentBeforeAd = 20;
constexpr int kAdSeconds = 30;
constexpr int kEpisodeSeconds = 45;
// The collection host the sample document's templates name.
constexpr const char* kSampleCollectionHost = "collect.example";

#ifdef HOST_PLAYER_DEFAULT_CONFIG
constexpr const char* kDefaultConfig = HOST_PLAYER_DEFAULT_CONFIG;
#else
constexpr const char* kDefaultConfig = "";
#endif

/// The sample document, its templates pointed at the loopback collector over plain HTTP.
std::optional<std::string> servedDocument(const std::string& path, const std::string& collectorHost) {
    std::ifstream file(path);
    if (!file) return std::nullopt;
    std::stringstream text;
    text << file.rdbuf();
    Value document = Value::parse(text.str(), nullptr, false);
    if (!document.is_object() || !document.contains("zub_globals")) return std::nullopt;
    Value& globals = document["zub_globals"];
    globals["zub_prefprotocol"] = "http";
    for (Value& url : globals["zub_tagmap"]["zub_url"]) {
        std::string templateText = url.get<std::string>();
        if (const auto at = templateText.find(kSampleCollectionHost); at != std::string::npos) {
            templateText.replace(at, std::string(kSampleCollectionHost).size(), collectorHost);
        }
        url = templateText;
    }
    return document.dump();
}

/// What the collector received, and a way to wait for it.
class Collector {
public:
    using Ping = std::map<std::string, std::string>;

    void add(Ping ping) {
        std::lock_guard<std::mutex> lock(mutex_);
        pings_.push_back(std::move(ping));
        changed_.notify_all();
    }
    /// Waits until `done` holds for the pings received so far, at most `limit`.
    template <typename Predicate>
    bool waitFor(std::chrono::seconds limit, Predicate done) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return done(pings_); });
    }
    std::vector<Ping> pings() {
        std::lock_guard<std::mutex> lock(mutex_);
        return pings_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Ping> pings_;
};

/// The pings of one tag: a product and its cadence.
std::vector<Collector::Ping> pingsOf(const std::vector<Collector::Ping>& pings, const std::string& product,
                                     const std::string& cadence) {
    std::vector<Collector::Ping> found;
    for (const auto& ping : pings) {
        if (ping.at("prd") == product && ping.at("cad") == cadence) found.push_back(ping);
    }
    return found;
}

int sumOf(const std::vector<Collector::Ping>& pings, const std::string& key) {
    int sum = 0;
    for (const auto& ping : pings) sum += std::atoi(ping.at(key).c_str());
    return sum;
}

/// The three tags have sent what the episode makes of them once the tqz tag has counted the
/// content's seconds and each kjmvideo tag has sent a ping.
bool episodeArrived(const std::vector<Collector::Ping>& pings) {
    return sumOf(pingsOf(pings, "tqz", "interval"), "du") >= kEpisodeSeconds &&
           !pingsOf(pings, "kjmvideo", "streamduration").empty() &&
           sumOf(pingsOf(pings, "kjmvideo", "interval"), "du") >= kEpisodeSeconds;
}

/// The player's delegate: status events and errors arrive on the library's main queue.
class PlayerDelegate : public quorvel::QuorvelKestroDelegate {
public:
    void quorvelKestroEventOccurred(QuorvelKestro*, const Value& event) override {
        const std::string status = event.value("EventStatus", "");
        std::printf("status event %s: %s\n", status.c_str(), event.value("Event Description", "").c_str());
        if (status == "2001") {
            std::lock_guard<std::mutex> lock(mutex_);
            configured_ = true;
            changed_.notify_all();
        }
    }
    void quorvelKestroErrorOccurred(QuorvelKestro*, const Value& error) override {
        std::printf("status error: %s\n", error.dump().c_str());
    }
    bool waitForConfiguration(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return configured_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool configured_ = false;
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

/// One episode: play, the content, a mid-roll ad inside it, the rest of the content, the end.
void playEpisode(QuorvelKestro& kestro) {
    const Value content = {{"type", "content"},     {"assetid", "EP-0001"},   {"program", "Stories"},
                           {"title", "Pilot"},      {"length", std::to_string(kEpisodeSeconds)},
                           {"isfullepisode", "y"},  {"airdate", "20240101 20:00:00"}, {"adloadtype", "2"}};
    const Value midroll = {{"type", "midroll"}, {"assetid", "AD-42"}, {"title", "Mid-roll"},
                           {"length", std::to_string(kAdSeconds)}};
    kestro.play(Value{{"channelname", "host-player"}});
    kestro.loadMetadata(content);
    for (int second = 0; second <= kContentBeforeAd; ++second) kestro.playheadPosition(second);
    kestro.loadMetadata(midroll);   // positions of the ad are the ad's own
    for (int second = 0; second <= kAdSeconds; ++second) kestro.playheadPosition(second);
    kestro.loadMetadata(content);   // the content again, where it stopped
    for (int second = kContentBeforeAd; second <= kEpisodeSeconds; ++second) kestro.playheadPosition(second);
    kestro.end();
}

/// What the collector must show when the ad was measured as an ad; one line per check that fails.
std::vector<std::string> adMeasurementProblems(const std::vector<Collector::Ping>& pings) {
    std::vector<std::string> problems;
    const auto tqz = pingsOf(pings, "tqz", "interval");
    const auto kjmContent = pingsOf(pings, "kjmvideo", "interval");
    const auto kjmAd = pingsOf(pings, "kjmvideo", "streamduration");
    if (kjmAd.empty()) problems.push_back("the kjmvideo ad tag sent no ping");
    for (const auto& ping : kjmAd) {
        if (ping.at("ac") != "ad") problems.push_back("a kjmvideo ad tag ping says ac=" + ping.at("ac") + ", not ac=ad");
    }
    for (const auto& ping : tqz) {
        if (ping.at("ac") != "content") problems.push_back("a tqz ping says ac=" + ping.at("ac"));
    }
    if (sumOf(tqz, "du") != kEpisodeSeconds) {
        problems.push_back("tqz counted " + std::to_string(sumOf(tqz, "du")) + " s of content, not " +
                           std::to_string(kEpisodeSeconds));
    }
    if (sumOf(kjmContent, "du") != kEpisodeSeconds) {
        problems.push_back("the kjmvideo content tag counted " + std::to_string(sumOf(kjmContent, "du")) +
                           " s of content, not " + std::to_string(kEpisodeSeconds));
    }
    if (sumOf(kjmContent, "ads") != 1 || sumOf(kjmContent, "adsec") != kAdSeconds) {
        problems.push_back("the kjmvideo content tag reported " + std::to_string(sumOf(kjmContent, "ads")) +
                           " ads of " + std::to_string(sumOf(kjmContent, "adsec")) + " s, not 1 of " +
                           std::to_string(kAdSeconds));
    }
    return problems;
}

} // namespace

int main(int argc, char** argv) {
    std::printf("host-player with Kestro %s\n", KESTRO_VERSION_STRING);
    const std::string configPath = argc > 1 ? argv[1] : kDefaultConfig;
    if (configPath.empty()) {
        std::fprintf(stderr, "usage: host-player <configuration document>\n");
        return 2;
    }

    // The provider's servers, here on loopback.
    Collector collector;
    LoopbackServer collectorServer;
    collectorServer.server().Get("/cgi-bin/gn", [&](const httplib::Request& request, httplib::Response& response) {
        Collector::Ping ping;
        for (const char* key : {"prd", "cad", "aid", "ac", "seg", "du", "tsv", "ads", "adsec"}) {
            ping[key] = request.get_param_value(key);
        }
        std::printf("collector <- %s %s aid=%s ac=%s seg=%s du=%s tsv=%s ads=%s adsec=%s\n", ping["prd"].c_str(),
                    ping["cad"].c_str(), ping["aid"].c_str(), ping["ac"].c_str(), ping["seg"].c_str(),
                    ping["du"].c_str(), ping["tsv"].c_str(), ping["ads"].c_str(), ping["adsec"].c_str());
        collector.add(std::move(ping));
        response.status = 200;
    });
    const std::string collectorHost = "127.0.0.1:" + std::to_string(collectorServer.start());
    const auto document = servedDocument(configPath, collectorHost);
    if (!document) {
        std::fprintf(stderr, "cannot read the configuration document %s\n", configPath.c_str());
        return 2;
    }
    LoopbackServer config;
    config.server().Get("/conf/" + std::string(kAppId) + ".json", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(*document, "application/json");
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
        if (!delegate->waitForConfiguration(20s)) std::fprintf(stderr, "no configuration yet; the calls are kept\n");

        playEpisode(*kestro);
        // The calls are measured at 15 a second behind the library's replay, and the end's
        // upload pass sends the pings: ample time within the bound.
        if (!collector.waitFor(60s, episodeArrived)) std::fprintf(stderr, "the episode's pings did not all arrive\n");
        // Letting go of the instance shuts it down before reset() returns.
        kestro.reset();
    }
    for (const auto& problem : adMeasurementProblems(collector.pings())) {
        std::fprintf(stderr, "host-player: %s\n", problem.c_str());
        status = 1;
    }
    if (status == 0) std::printf("the mid-roll was measured as an ad\n");

    std::error_code ignored;
    std::filesystem::remove_all(dataDirectory, ignored);
    return status;
}
