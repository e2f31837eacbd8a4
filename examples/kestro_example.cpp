// A small walk through the library's foundation: pings are expanded from a URL template,
// kept in the per-instance SQLite store, sent to a collector on 127.0.0.1 and deleted once
// the collector has accepted them.
#include "engine/QvlWorkerContext.h"
#include "foundation/QvlCache.h"
#include "foundation/QvlErrorReporter.h"
#include "foundation/QvlHttpClient.h"
#include "foundation/QvlLogger.h"
#include "foundation/QvlUrlParser.h"
#include "platform/PlatformSettings.h"

#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <unistd.h>

using namespace quorvel;

namespace {

constexpr const char* kAppId = "PA1B2C3D4-E5F6-0718-293A-4B5C6D7E8F90";

// The foundation objects take this engine as their context and ask it for a logger and an error
// reporter. reporter_ starts empty and is set just after the engine exists, because
// QvlErrorReporter::create needs the engine itself.
class ExampleEngine : public QvlWorkerContext, public std::enable_shared_from_this<ExampleEngine> {
public:
    std::shared_ptr<QvlLogger> logger() const override { return logger_; }
    std::shared_ptr<QvlErrorReporter> errorReporter() const override { return reporter_; }
    std::shared_ptr<QvlLogger> logger_ = QvlLogger::create();
    std::shared_ptr<QvlErrorReporter> reporter_;
};

} // namespace

int main() {
    // The process id makes the data root unique per run, so two runs at once never share a store;
    // it is removed before exit.
    const auto dataRoot = std::filesystem::temp_directory_path() / ("kestro-example-" + std::to_string(getpid()));
    // The data root is set before the store is created below.
    PlatformSettings::shared().setDataRoot(dataRoot.string());

    // The collector: accepts every ping and prints it.
    httplib::Server collector;
    // Atomic because the handler increments it on the server thread while main reads it.
    std::atomic<int> received{0};
    collector.Get("/cgi-bin/gn", [&](const httplib::Request& request, httplib::Response& response) {
        std::printf("  collector <- %s?%s\n", request.path.c_str(),
                    request.target.substr(request.target.find('?') + 1).c_str());
        ++received;
        response.status = 200;
        response.set_content("", "text/plain");
    });
    // A free port is picked here and reaches the templates through zub_host.
    const int port = collector.bind_to_any_port("127.0.0.1");
    std::thread server([&] { collector.listen_after_bind(); });

    auto engine = std::make_shared<ExampleEngine>();
    engine->reporter_ = QvlErrorReporter::create(engine);
    auto store = QvlCache::create(engine->reporter_, std::string(kAppId), std::string("0"));
    auto http = QvlHttpClient::create(engine);

    QvlUrlParser parser(engine->logger_);
    parser.setDictionary({{"zub_host", "127.0.0.1:" + std::to_string(port)},
                          {"zub_appid", kAppId},
                          {"zub_assetid", "episode 42"}});
    const std::string templ = "http://|!zub_host!|/cgi-bin/gn?prd=dcr&ci=|!zub_appid!|&c2=|!(zub_assetid)!|&seg=|!zub_seg!|";

    std::printf("Storing 5 segment pings in %s\n", dataRoot.c_str());
    for (int segment = 1; segment <= 5; ++segment) {
        // Only zub_seg changes per pass, so the five stored URLs differ just in seg=1 to seg=5.
        parser.setValueForKey(Value(std::to_string(segment)), Value("zub_seg"));
        bool complete = false;
        const std::string url = parser.parseWithResult(templ, &complete);
        // Each row's time is one second later than the one before, so the time-sorted read below
        // returns segment 1 first.
        store->insertRecord(url, 0, QvlCache::kTableUpload, 1700000000.0 + segment, 0, std::string("GET"), std::string(""));
    }
    std::printf("Stored: %u\nUploading oldest first:\n", store->getRowCountOfTable(QvlCache::kTableUpload));

    // If the read fails, value_or yields an empty list and nothing is uploaded.
    for (const Value& row : store->getRowsSortedByTimeFromTableWithLimit(QvlCache::kTableUpload, 0).value_or(std::vector<Value>{})) {
        int64_t status = 0, retCode = -1;
        const std::string url = row.value("msg", "");
        const auto split = url.find('?');
        http->syncRequestWithHttpMethod("GET", Value(url.substr(0, split)), url.substr(split + 1), Value(), 5.0, &retCode, &status);
        // A row is deleted only when the request completed (retCode 0) with a 2xx status; any
        // other outcome leaves it in the store.
        if (retCode == 0 && status >= 200 && status < 300) {
            store->deleteRowOfTable(QvlCache::kTableUpload, row.value("<RowId>", ""));
        }
    }
    std::printf("Collector received %d pings; left in the store: %u\n", received.load(),
                store->getRowCountOfTable(QvlCache::kTableUpload));

    // stop() makes listen_after_bind return; without it, join would block forever.
    collector.stop();
    server.join();
    std::error_code ec;
    std::filesystem::remove_all(dataRoot, ec);
    // Exit status 0 only when the collector received all five pings.
    return received.load() == 5 ? 0 : 1;
}
