// kestro_fault_host: a host application in miniature for the fault-matrix test. It uses only
// the public API of libkestro: it points the library at the test's configuration server and
// collector, creates its measurement instances (one unless INSTANCES says more) and then obeys
// commands read line by line from its standard input:
//
//   pings PREFIX N   one play, then N content metadata with the asset ids PREFIX-0 .. PREFIX-(N-1)
//                    (each makes one impression ping) on the instance created last; answers
//                    "MADE PREFIX N"
//   release          lets go of the instance (which shuts down) and exits with status 0
//
// It reports on standard output, one line each: "CREATED" (or "CREATE_FAILED"), every status
// event ("EVENT <code>") and status error ("ERROR <code>") the delegate receives, and
// "RELEASED". The test kills it at will. Its device user agent, sent with every ping, ends in
// "pid/<process id>", so that the collector can tell which process sent a request.
//
//   kestro_fault_host DATA_DIR CONFIG_BASE_URL COLLECTION_DOMAIN APP_ID [INSTANCES [PAGE]]
//
// With PAGE ("ggPM" or "trackEvent") the host is a web page's host instead: its INSTANCES are
// the players "player-0" .. of one page handler of that type, made and driven by page
// messages (their log level DEBUG), and it answers "CREATED" once the handler replied to every
// init. Then "pings PREFIX N" gives every player N content metadata (asset ids
// PREFIX-<player>-<n>), and two more commands release the handler:
//
//   release          lets go of the handler and exits with status 0 at once
//   release-stay     lets go of the handler, removes DATA_DIR and stays until "exit" (or the end
//                    of its input), then exits with status 0
//
// Both answer "RELEASED <seconds the release took>" when the handler's release returns, and
// every library log line that reaches the host's log sink after that, until the process ends,
// as "AFTER_RELEASE <line>". A release that returned with work of its instance still running
// (on a machine too starved for its bounded waits) says so in its log; such lines are answered
// as "OVERRAN <line>".
//
// KESTRO_FAULT_HOST_CA_FILE, when set, names a PEM file of an authority trusted besides the
// system's (a local TLS collector).
#include "quorvel/QuorvelAppSDKJSHandler.h"
#include "quorvel/QuorvelKestro.h"
#include "quorvel/QuorvelPlatform.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

std::mutex& outputMutex() {
    static auto* mutex = new std::mutex();   // never destroyed: the log sink may print during the exit
    return *mutex;
}

void say(const std::string& line) {
    std::lock_guard<std::mutex> lock(outputMutex());
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

class Delegate : public quorvel::QuorvelKestroDelegate {
public:
    void quorvelKestroEventOccurred(quorvel::QuorvelKestro*, const quorvel::Value& event) override {
        say("EVENT " + event.value("EventStatus", std::string("?")));
    }
    void quorvelKestroErrorOccurred(quorvel::QuorvelKestro*, const quorvel::Value& error) override {
        const auto status = error.find("ErrorStatus");
        const bool hasCode = status != error.end() && status->is_object() && status->contains("code");
        say("ERROR " + (hasCode ? (*status)["code"].dump() : std::string("?")));
    }
};

// --- a web page's host ------------------------------------------------------------------------

// Set once the handler's release has returned; read by the log sink until the process ends.
std::atomic<bool> handlerReleased{false};

/// The page the handler answers into: counts the init replies that say a player was made.
class Page : public quorvel::QuorvelWebView {
public:
    void evaluateJavaScript(const std::string& script,
                            std::function<void(const quorvel::Value&, const std::string&)> completion) override {
        if (script.find("\"action\":\"init-") != std::string::npos && script.find("\"result\":\"true\"") != std::string::npos)
            ++made_;
        if (completion) completion(quorvel::Value(), "");
    }
    int made() const { return made_.load(); }

private:
    std::atomic<int> made_{0};
};

/// Reads the test's commands from stdin: for each "pings <prefix> <count>", `makePings(prefix,
/// count)`; returns the first command among `ends`, or "" at the end of the input. Other
/// commands are ignored.
std::string readCommands(const std::vector<std::string>& ends,
                         const std::function<void(const std::string& prefix, int count)>& makePings) {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "pings") {
            std::string prefix;
            int count = 0;
            words >> prefix >> count;
            makePings(prefix, count);
            say("MADE " + prefix + " " + std::to_string(count));
        } else if (std::find(ends.begin(), ends.end(), command) != ends.end()) {
            return command;
        }
    }
    return "";
}

std::string pageMessage(const std::string& action, const quorvel::Value& payload) {
    return quorvel::Value{{"owner", "QuorvelAppSDKJSHandler"}, {"action", action}, {"payload", payload}}.dump();
}

int runPage(const std::string& dataDirectory, const std::string& appId, int players, const std::string& type) {
    const bool tracker = type == "trackEvent";
    auto playerId = [](int player) { return "player-" + std::to_string(player); };
    auto handler = quorvel::QuorvelAppSDKJSHandler::create(type);
    auto page = std::make_shared<Page>();
    auto post = [&](const std::string& message) { handler->userContentControllerDidReceiveScriptMessage("QuorvelSDKMsg", message, page); };
    for (int player = 0; player < players; ++player) {
        post(pageMessage("init", quorvel::Value{{"id", playerId(player)}, {"iosid", appId},
                                                {"data", {{"ggParams", {{"sfcode", "lab"}, {"zub_sdkdebug", "DEBUG"}}}}}}));
    }
    if (page->made() != players) {
        say("CREATE_FAILED");
        return 3;
    }
    say("CREATED");

    const std::string end = readCommands({"release", "release-stay"}, [&](const std::string& prefix, int count) {
        for (int player = 0; player < players; ++player) {
            for (int i = 0; i < count; ++i) {
                const quorvel::Value content{{"type", "content"},
                                             {"assetid", prefix + "-" + std::to_string(player) + "-" + std::to_string(i)},
                                             {"ypxtag", "https://ads.example.test/t"}};
                const quorvel::Value data =
                    tracker ? quorvel::Value{{"event", "playhead"},
                                             {"param1", {{"event", "playhead"}, {"type", "content"}, {"playheadPosition", i},
                                                         {"metadata", {{"content", content}}}}}}
                            : quorvel::Value{{"event", "loadMetadata"}, {"param1", content}};
                post(pageMessage(tracker ? "trackEvent" : "ggPM", quorvel::Value{{"id", playerId(player)}, {"data", data}}));
            }
        }
    });
    const bool stay = end == "release-stay";
    const auto began = std::chrono::steady_clock::now();
    handler.reset();   // its last reference: the players' instances are released
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    handlerReleased.store(true);
    char took[32];
    std::snprintf(took, sizeof(took), "%.2f", seconds);
    say(std::string("RELEASED ") + took);
    if (stay) {
        // As a host does next: its data directory goes, then it lives on a while.
        std::error_code ignored;
        std::filesystem::remove_all(dataDirectory, ignored);
        say("REMOVED");
        std::string line;
        while (std::getline(std::cin, line) && line != "exit") {
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 5 || argc > 7) {
        std::fprintf(stderr, "usage: %s DATA_DIR CONFIG_BASE_URL COLLECTION_DOMAIN APP_ID [INSTANCES [PAGE]]\n", argv[0]);
        return 2;
    }
    const int instances = argc >= 6 ? std::max(1, std::atoi(argv[5])) : 1;
    using quorvel::QuorvelPlatform;
    QuorvelPlatform::setDataDirectory(argv[1]);
    QuorvelPlatform::setBundleInfo("net.example.faulthost", "Fault Host", "1.0");
    QuorvelPlatform::setConfigurationBaseURL(argv[2]);
    QuorvelPlatform::setCollectionDomain(argv[3]);
    QuorvelPlatform::setAdvertisingIdentifier("6D92078A-8246-4BA4-AE5B-76104861E7DC", true);
    QuorvelPlatform::setDeviceUserAgent("Mozilla/5.0 (X11; Linux x86_64) KestroFaultHost/1.0 pid/" +
                                        std::to_string(::getpid()));
    QuorvelPlatform::setNetworkReachable(true);
    if (const char* authority = std::getenv("KESTRO_FAULT_HOST_CA_FILE"); authority && *authority)
        QuorvelPlatform::setAdditionalTrustedCAFile(authority);

    if (argc == 7) {
        // The library's lines reach this sink from any thread, up to the process's end.
        QuorvelPlatform::setLogSink([](unsigned, const std::string& line) {
            const bool overran = line.find("tasks of the instance still run") != std::string::npos;
            if (!handlerReleased.load() && !overran) return;
            std::string flat = line;
            std::replace(flat.begin(), flat.end(), '\n', ' ');
            say((overran ? "OVERRAN " : "AFTER_RELEASE ") + flat);
        });
        return runPage(argv[1], argv[4], instances, argv[6]);
    }

    auto delegate = std::make_shared<Delegate>();
    // Each instance takes the lowest store number that no instance here and no other process holds.
    std::vector<std::shared_ptr<quorvel::QuorvelKestro>> all;
    for (int i = 0; i < instances; ++i) {
        auto made = quorvel::QuorvelKestro::create(quorvel::Value{{"appid", argv[4]}, {"sfcode", "lab"}}, delegate);
        if (!made) {
            say("CREATE_FAILED");
            return 3;
        }
        all.push_back(std::move(made));
    }
    auto kestro = all.back();
    say("CREATED");

    readCommands({"release"}, [&](const std::string& prefix, int count) {
        kestro->play(quorvel::Value{{"channelname", "faultmatrix"}});
        for (int i = 0; i < count; ++i) {
            kestro->loadMetadata(quorvel::Value{{"type", "content"},
                                                {"assetid", prefix + "-" + std::to_string(i)},
                                                {"ypxtag", "https://ads.example.test/t"}});
        }
    });
    kestro.reset();
    all.clear();
    say("RELEASED");
    return 0;
}
