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
//   kestro_fault_host DATA_DIR CONFIG_BASE_URL COLLECTION_DOMAIN APP_ID [INSTANCES]
//
// KESTRO_FAULT_HOST_CA_FILE, when set, names a PEM file of an authority trusted besides the
// system's (a local TLS collector).
#include "quorvel/QuorvelKestro.h"
#include "quorvel/QuorvelPlatform.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

std::mutex& outputMutex() {
    static std::mutex mutex;
    return mutex;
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

} // namespace

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: %s DATA_DIR CONFIG_BASE_URL COLLECTION_DOMAIN APP_ID [INSTANCES]\n", argv[0]);
        return 2;
    }
    const int instances = argc == 6 ? std::max(1, std::atoi(argv[5])) : 1;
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

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "pings") {
            std::string prefix;
            int count = 0;
            words >> prefix >> count;
            kestro->play(quorvel::Value{{"channelname", "faultmatrix"}});
            for (int i = 0; i < count; ++i) {
                kestro->loadMetadata(quorvel::Value{{"type", "content"},
                                                    {"assetid", prefix + "-" + std::to_string(i)},
                                                    {"ypxtag", "https://ads.example.test/t"}});
            }
            say("MADE " + prefix + " " + std::to_string(count));
        } else if (command == "release") {
            break;
        }
    }
    kestro.reset();
    all.clear();
    say("RELEASED");
    return 0;
}
