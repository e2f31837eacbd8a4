/*
 * Shared helpers for the benchmark figures: temporary directories, a loopback HTTP server that
 * stands in for the configuration and collection hosts, a generated configuration document, scopes
 * that point the shared PlatformSettings at these, creation and draining of ready instances,
 * min/median/max spread counters, and readings of process memory and context switches.
 * DataRootScope and HostPlatformScope write the process-wide PlatformSettings when constructed and
 * clear those settings when destroyed. makeReadyInstance and makeReadyInstances wait for each
 * engine to accept commands and then call drainInstance, so start-up work has finished before a
 * benchmark measures anything.
 */
#include "BenchSupport.h"

#include "engine/QuorvelKestroInternal.h"
#include "engine/QvlApiWorker.h"
#include "foundation/QvlCache.h"
#include "platform/MainQueue.h"
#include "platform/PlatformSettings.h"
#include "platform/SerialQueue.h"
#include "platform/Text.h"
#include "processing/QvlDataProcessor.h"

#include "StoredRows.h"

#include <httplib.h>

#include <dlfcn.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace quorvel::bench {

namespace {
std::atomic<bool> gSmoke{false};
// Feeds nextAppId; fetch_add gives each caller its own number even when called from several
// threads.
std::atomic<int> gAppIdCounter{0};
constexpr const char* kIdfa = "6D92078A-8246-4BA4-AE5B-76104861E7DC";
} // namespace

bool smoke() { return gSmoke.load(); }
void setSmoke(bool on) { gSmoke = on; }

// --- temporary directories ----------------------------------------------------------------

TempDir::TempDir(const std::string& prefix) {
    // An unset or empty TMPDIR falls back to /tmp, so the prefix "kestro-bench-data" becomes a
    // pattern like "/tmp/kestro-bench-data-XXXXXX".
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable, null-terminated
    // buffer rather than the string's own storage; if it fails, path_ stays empty.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data())) path_ = buffer.data();
}

TempDir::~TempDir() {
    // An empty path means the directory was never created, so there is nothing to remove; the
    // error_code overload keeps remove_all from throwing inside a destructor.
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// dir_ is constructed before the body runs, so the directory exists when it becomes the data root;
// the destructor body clears the root before dir_ itself is removed.
DataRootScope::DataRootScope() : dir_("kestro-bench-data") { PlatformSettings::shared().setDataRoot(dir_.path()); }

DataRootScope::~DataRootScope() { PlatformSettings::shared().setDataRoot(""); }

// --- local server -------------------------------------------------------------------------

LocalServer::LocalServer(int keepAliveSeconds, int workerThreads) : server_(std::make_unique<httplib::Server>()) {
    // Zero or a negative count keeps httplib's default task queue.
    if (workerThreads > 0) {
        const auto threads = static_cast<size_t>(workerThreads);
        server_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    }
    // One connection carries every request of a client (the uploader reuses its connection).
    server_->set_keep_alive_max_count(1u << 30);
    // keepAliveSeconds is how long an idle client connection is kept open.
    server_->set_keep_alive_timeout(keepAliveSeconds);
    auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        // rfind with position 0 is a prefix test, so any path under /conf/ gets the configuration
        // document. The delay is slept before the lock is taken, so delayed requests do not queue
        // behind one another on the mutex; an empty document is answered with 404.
        if (request.path.rfind("/conf/", 0) == 0) {
            ++configRequests_;
            const double delay = configDelaySeconds_.load();
            if (delay > 0) std::this_thread::sleep_for(std::chrono::duration<double>(delay));
            std::lock_guard<std::mutex> lock(mutex_);
            response.status = config_.empty() ? 404 : 200;
            response.set_content(config_, "application/json");
            return;
        }
        // Only the ping path is counted and delayed; every request, counted or not, gets an empty
        // 200.
        if (request.path == "/cgi-bin/gn") {
            ++pings_;
            const double delay = pingDelaySeconds_.load();
            if (delay > 0) std::this_thread::sleep_for(std::chrono::duration<double>(delay));
        }
        response.status = 200;
        response.set_content("", "text/plain");
    };
    // The ".*" pattern routes every path, for both GET and POST, to the same handler.
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    // Binding to any port on the loopback address picks a free port, which hostAndPort then
    // reports; listening runs on its own thread, and the constructor waits up to 5 seconds for the
    // server to run.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    waitFor([this] { return server_->is_running(); }, 5.0);
}

LocalServer::~LocalServer() {
    // stop must come before join, because listen_after_bind only returns once the server is
    // stopped.
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string LocalServer::hostAndPort() const { return "127.0.0.1:" + std::to_string(port_); }

void LocalServer::setConfigDocument(std::string document) {
    // The handler reads config_ from server threads under the same mutex, so a swap never races a
    // request.
    std::lock_guard<std::mutex> lock(mutex_);
    config_ = std::move(document);
}

// --- configuration --------------------------------------------------------------------------

std::string segmentPingTemplate(const std::string& collectorHostAndPort) {
    return "http://" + collectorHostAndPort +
           "/cgi-bin/gn?prd=tqz&ci=|![zub_clientid]!|&ch=|![zub_stationid]!|&asn=|![(zub_assetid)]!|"
           "&tl=|![(zub_title)]!|&prog=|![(zub_program)]!|&c3=|![zub_c3]!|&seg=|![zub_currseg]!|"
           "&dur=|![zub_duration]!|&sp=|![zub_segmentprefix]!|&st=|![zub_segmenttimespent]!|"
           "&tv=|![zub_timespentviewing]!|&bo=|![zub_breakout]!|&tp=|![zub_tagpresence]!|&fd=|![zub_fdcid]!|"
           "&pc=|![zub_pccid]!|&wd=|![zub_wmday]!|&wq=|![zub_wmdayqhr]!|&dq=|![zub_dayqhr]!|"
           "&ld=|![zub_localday]!|&wkq=|![zub_weekqhr]!|&uid=|![{zub_deviceid}]!|&sid=|![zub_usersessionid]!|"
           "&appid=|!zub_appid!|&sdk=|![zub_sdkversion]!|&os=|![(zub_osversion)]!|&ct=|![zub_createtime]!|"
           "&at=|![zub_arrivaltime]!|&dt=|![zub_devtime]!|&tz=|![(zub_devtimezone)]!|&rnd=|!zub_sendtime!|";
}

std::string configDocument(const std::string& collectorHostAndPort, int processors, int slotsPerSegment) {
    const Value enableOnContent = Value::array({Value{
        {"tagvar", {{"name", "type"}, {"value", "content"}}},
        {"cond", Value::array({"type"})},
        {"is", {{"type", "+"}, {"value", "content"}}},
        {"then", {{"zub_disabled", "false"}}},
        {"else", {{"zub_disabled", "true"}}},
    }});
    Value tags = Value::array();
    for (int i = 0; i < processors; ++i) {
        // One tag per processor, each with tagid "tag<i>"; processors = 2 gives tag0 and tag1,
        // both with zub_segmentlength set to slotsPerSegment.
        tags.push_back(Value{{"zub_product", "1"},
                             {"zub_cadence", "2"},
                             {"zub_url", "0"},
                             {"zub_timer", "zub_cmsoffset"},
                             {"zub_creditflag", "1"},
                             {"zub_segmentlength", std::to_string(slotsPerSegment)},
                             {"zub_segmentvalue", "60"},
                             {"zub_creditvalue", "30"},
                             {"zub_clientid", "us-800251"},
                             {"zub_tagid", "tag" + std::to_string(i)}});
    }
    // The error URL and the single ping URL template both point at the given host and port, so
    // every request the instances make reaches the local server.
    const Value doc = {
        {"zub_globals",
         {{"zub_offlinepingslimit", "500"},
          {"zub_sessionsizelimit", "20000"},
          {"zub_errorurl", "http://" + collectorHostAndPort + "/cgi-bin/error/|!zub_appid!|"},
          {"zub_errloginterval", "60"},
          {"zub_configrefreshinterval", "86400"},
          {"zub_requestmethod", "get"},
          {"zub_sfcode", "us"},
          {"zub_prefprotocol", "http"},
          {"zub_sendtimer", "90"},
          {"zub_caturl", ""},
          {"zub_stationid", "WXYZ-FM"},
          {"zub_clientcmsmap", {{"program", "zub_program"}, {"title", "zub_title"}}},
          {"zub_eventfilter", {{"oncmsdetected", enableOnContent}}},
          {"zub_tagmap",
           {{"zub_cadence", Value::array({"impression", "episode", "interval", "streamduration", "daypart"})},
            {"zub_product", Value::array({"id3", "tqz", "tqzid3", "lxbm", "ypx", "kwd", "hbq"})},
            {"zub_url", Value::array({segmentPingTemplate(collectorHostAndPort)})},
            {"zub_defaults",
             {{"zub_tsvflag", "88"}, {"zub_maxlength", "2000"}, {"zub_sfcode", "lab"}, {"zub_sessionurl", ""}}}}}}},
        {"zub_tags", tags},
    };
    return text::dumpJson(doc);
}

HostPlatformScope::HostPlatformScope(const std::string& serverHostAndPort) {
    auto& settings = PlatformSettings::shared();
    settings.setConfigurationBaseURL("http://" + serverHostAndPort);
    settings.setCollectionDomain(serverHostAndPort);
    settings.setAdvertisingIdentifier(kIdfa, true);
    settings.setDeviceUserAgent(std::string("Mozilla/5.0 (Linux; KestroBench) AppleWebKit/605.1.15"));
    settings.setNetworkReachableOverride(true);
}

HostPlatformScope::~HostPlatformScope() {
    auto& settings = PlatformSettings::shared();
    settings.setConfigurationBaseURL("");
    settings.setCollectionDomain("");
    settings.setDeviceUserAgent(std::nullopt);
    settings.setNetworkReachableOverride(std::nullopt);
}

std::string nextAppId() {
    char buffer[64];
    // The modulo keeps the suffix to six digits: the 8th call gets "...4B5C6D000007", and after
    // 1,000,000 calls the ids repeat.
    std::snprintf(buffer, sizeof buffer, "PB1E2C3D4-E5F6-0718-293A-4B5C6D%06d", gAppIdCounter.fetch_add(1) % 1000000);
    return buffer;
}

// --- instances ------------------------------------------------------------------------------

bool waitFor(const std::function<bool()>& condition, double seconds, double pollSeconds) {
    // The condition is checked before the deadline, so it is tried at least once even when seconds
    // is 0, and the call returns true as soon as it holds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::duration<double>(pollSeconds));
    }
    return true;
}

std::shared_ptr<QvlApiWorker> engineOf(const std::shared_ptr<QuorvelKestro>& kestro) {
    // A null instance gives a null worker instead of being dereferenced.
    return kestro ? QuorvelKestroInternal::storedWorker(*kestro) : nullptr;
}

// Returns null if creation fails, the instance has no worker, or the worker cannot take commands
// within the given seconds.
std::shared_ptr<QuorvelKestro> makeReadyInstance(const std::string& appId, double seconds) {
    auto kestro = QuorvelKestro::create(Value{{"appid", appId}, {"sfcode", "lab"}});
    if (!kestro) return nullptr;
    auto engine = engineOf(kestro);
    if (!engine || !waitFor([&] { return engine->canProcessCommand(); }, seconds)) return nullptr;
    drainInstance(kestro);
    return kestro;
}

// All instances are created first and then awaited together, so their start-ups overlap; any
// failure releases those already made and returns an empty vector.
std::vector<std::shared_ptr<QuorvelKestro>> makeReadyInstances(const std::string& appId, int count, double seconds) {
    std::vector<std::shared_ptr<QuorvelKestro>> instances;
    for (int i = 0; i < count; ++i) {
        auto kestro = QuorvelKestro::create(Value{{"appid", appId}, {"sfcode", "lab"}});
        if (!kestro || !engineOf(kestro)) {
            releaseInstances(instances);
            return {};
        }
        instances.push_back(std::move(kestro));
    }
    const bool ready = waitFor(
        [&] {
            // engineOf cannot be null here, because creation already rejected instances without a
            // worker.
            for (const auto& kestro : instances)
                if (!engineOf(kestro)->canProcessCommand()) return false;
            return true;
        },
        seconds);
    if (!ready) {
        releaseInstances(instances);
        return {};
    }
    for (const auto& kestro : instances) drainInstance(kestro);
    return instances;
}

void drainInstance(const std::shared_ptr<QuorvelKestro>& kestro) {
    if (!kestro) return;
    // The commands queue is drained first, then an empty block is run synchronously on each work
    // queue; sync with an empty block returns only after everything queued before it has run.
    QuorvelKestroInternal::drainCommandsQueue(*kestro);
    auto engine = engineOf(kestro);
    if (!engine) return;
    // The pass runs twice so that work one queue posts to a queue already passed in the same round
    // is also waited for.
    for (int round = 0; round < 2; ++round) {
        if (auto queue = engine->dataProcessingQueue()) queue->sync([] {});
        for (auto& processor : engine->processors())
            if (auto queue = processor->dataProcessQueue()) queue->sync([] {});
        if (auto queue = engine->dataCacheQueue()) queue->sync([] {});
    }
}

uint32_t storedPings(const std::shared_ptr<QuorvelKestro>& kestro) {
    const uint32_t rows = quorvel::testing::storedRows(kestro, {QvlCache::kTableUpload});
    // UINT32_MAX from storedRows is reported as 0 pings here.
    return rows == UINT32_MAX ? 0 : rows;
}

uint32_t pingsWaiting(const std::shared_ptr<QuorvelKestro>& kestro) {
    // Counts the rows of both the upload and pending tables together.
    return quorvel::testing::storedRows(kestro, {QvlCache::kTableUpload, QvlCache::kTablePending});
}

Value contentMetadata(const std::string& assetId) {
    return Value{{"type", "content"},
                 {"assetid", assetId},
                 {"program", "Evening News"},
                 {"title", "Episode " + assetId},
                 {"length", "3600"},
                 {"isfullepisode", "y"},
                 {"adloadtype", "2"}};
}

void releaseInstances(std::vector<std::shared_ptr<QuorvelKestro>>& instances) {
    // Clearing drops this vector's references; draining the main queue then runs whatever work is
    // still posted there.
    instances.clear();
    MainQueue::drain();
}

// --- run-to-run spread ----------------------------------------------------------------------

Spread spreadOf(std::vector<double> rounds) {
    // The vector is taken by value, so sorting does not touch the caller's data; no rounds gives
    // NaN for all three values.
    if (rounds.empty()) return {NAN, NAN, NAN};
    std::sort(rounds.begin(), rounds.end());
    const size_t middle = rounds.size() / 2;
    // Odd count: {3, 1, 2} sorts to {1, 2, 3}, median 2. Even count: {4, 1, 3, 2} gives (2 + 3) /
    // 2 = 2.5.
    const double median = rounds.size() % 2 ? rounds[middle] : (rounds[middle - 1] + rounds[middle]) / 2.0;
    return {rounds.front(), median, rounds.back()};
}

void setSpreadCounters(benchmark::State& state, const std::string& name, const std::vector<double>& rounds) {
    const Spread spread = spreadOf(rounds);
    // The bare name also carries the median, so the plain counter matches name_median.
    state.counters[name] = benchmark::Counter(spread.median);
    state.counters[name + "_min"] = benchmark::Counter(spread.min);
    state.counters[name + "_median"] = benchmark::Counter(spread.median);
    state.counters[name + "_max"] = benchmark::Counter(spread.max);
}

// --- process facts --------------------------------------------------------------------------

uint64_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    uint64_t size = 0, resident = 0;
    // The second field of statm is the resident size in pages; if the file cannot be read,
    // resident stays 0 and so does the result.
    statm >> size >> resident;
    return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

uint64_t contextSwitches() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    // Voluntary and involuntary switches are summed into one count.
    return static_cast<uint64_t>(usage.ru_nvcsw) + static_cast<uint64_t>(usage.ru_nivcsw);
}

uint64_t heapInUseBytes() {
    const struct mallinfo2 info = mallinfo2();
    // uordblks is the bytes in use in malloc's arenas and hblkhd the bytes in separately mapped
    // blocks; together they are the live heap.
    return static_cast<uint64_t>(info.uordblks + info.hblkhd);
}

HeapPeakSampler::HeapPeakSampler() : start_(heapInUseBytes()), peak_(start_) {
    // The sampler reads the heap about once per millisecond, so a peak shorter than that can fall
    // between samples.
    thread_ = std::thread([this] {
        while (running_.load()) {
            const uint64_t now = heapInUseBytes();
            if (now > peak_.load()) peak_ = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
}

HeapPeakSampler::~HeapPeakSampler() { stop(); }

uint64_t HeapPeakSampler::stop() {
    // exchange makes a second stop (for example from the destructor) skip the join; a final
    // reading after the join catches growth since the last sample.
    if (running_.exchange(false) && thread_.joinable()) thread_.join();
    const uint64_t now = heapInUseBytes();
    if (now > peak_.load()) peak_ = now;
    // The result is growth over the starting heap: a start of 10 MB and a peak of 14 MB returns 4
    // MB.
    return peak_.load() - start_;
}

std::string kestroLibraryPath() {
    // The library a host links: the benchmarks themselves run on the internal build of the
    // same objects, which exports everything.
    std::error_code ec;
    // canonical resolves symlinks to the real file; if it fails, for example because the file is
    // missing, the configured path is returned as it is.
    const auto path = std::filesystem::canonical(KESTRO_PUBLIC_LIBRARY, ec);
    return ec ? std::string(KESTRO_PUBLIC_LIBRARY) : path.string();
}

} // namespace quorvel::bench
