#pragma once
// What the benchmarks share: the tiny-size switch of the CI smoke run, temporary data roots,
// local HTTP servers on 127.0.0.1 (configuration host and collector), a realistic
// configuration document, ready public instances, and a small engine for the uploader.
#include "quorvel/QuorvelKestro.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace quorvel {
class QvlApiWorker;
}

namespace quorvel::bench {

/// True in the CI smoke run (`--kestro_smoke`): every figure runs once on a tiny size.
bool smoke();
void setSmoke(bool on);
/// The full size, or the tiny one in the smoke run.
inline int64_t sized(int64_t full, int64_t tiny) { return smoke() ? tiny : full; }
inline double sizedSeconds(double full, double tiny) { return smoke() ? tiny : full; }
/// Real time since `start`, in seconds.
inline double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// A fresh directory under $TMPDIR (or /tmp), removed with everything in it at the end.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "kestro-bench");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

/// Points the platform's data root at a fresh temporary directory for the scope.
class DataRootScope {
public:
    DataRootScope();
    ~DataRootScope();
    const std::string& path() const { return dir_.path(); }

private:
    TempDir dir_;
};

/// An HTTP server on 127.0.0.1 with an ephemeral port, answering from its own threads.
/// Paths under "/conf/" get the configuration document; everything else is accepted (200,
/// empty body), and the measurement pings ("/cgi-bin/gn") are counted.
class LocalServer {
public:
    /// A kept-alive connection is polled by the server's thread about every 10 ms: where that
    /// would be counted (idle figure), keep `keepAliveSeconds` short. Each kept-alive connection
    /// holds one of the server's threads (`workerThreads`, 0 for cpp-httplib's default of 8 on
    /// this machine): a client that finds them all taken waits for one to be let go.
    explicit LocalServer(int keepAliveSeconds = 30, int workerThreads = 0);
    ~LocalServer();
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    std::string hostAndPort() const;
    std::string baseURL() const { return "http://" + hostAndPort(); }
    void setConfigDocument(std::string document);
    /// Answers configuration requests this much later (the calls of a new instance are then
    /// recorded until it comes).
    void setConfigDelay(double seconds) { configDelaySeconds_ = seconds; }
    /// Answers measurement pings this much later (counted as they come): an upload is then
    /// on its way that long.
    void setPingDelay(double seconds) { pingDelaySeconds_ = seconds; }
    uint64_t pings() const { return pings_.load(); }
    uint64_t configRequests() const { return configRequests_.load(); }
    void resetCounts() {
        pings_ = 0;
        configRequests_ = 0;
    }

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::string config_;
    std::atomic<uint64_t> pings_{0};
    std::atomic<uint64_t> configRequests_{0};
    std::atomic<double> configDelaySeconds_{0};
    std::atomic<double> pingDelaySeconds_{0};
};

/// The ping URL template of the measurement tags: a realistic segment ping with thirty
/// variables. Optional parts ("[...]") so that a variable the processor does not set never
/// turns a ping into an incomplete one.
std::string segmentPingTemplate(const std::string& collectorHostAndPort);

/// A configuration document in the shape of a production one (globals, event filter, tag map,
/// defaults) with `processors` tags of the product "tqz" and the cadence "interval", counting
/// the host's playheads ("zub_cmsoffset"), segments of `slotsPerSegment` slots of 60 s.
std::string configDocument(const std::string& collectorHostAndPort, int processors, int slotsPerSegment = 1);

/// Platform settings of a measured host: the servers, device facts and identifiers. Restores
/// the defaults when destroyed.
class HostPlatformScope {
public:
    explicit HostPlatformScope(const LocalServer& server) : HostPlatformScope(server.hostAndPort()) {}
    /// The same for a server of another process.
    explicit HostPlatformScope(const std::string& serverHostAndPort);
    ~HostPlatformScope();
};

/// App ids of the benchmarks: unique per call, in the accepted shape.
std::string nextAppId();

/// Creates a public instance and waits until its configuration and processors are ready.
/// Null when it could not be made or did not get ready within `seconds`.
std::shared_ptr<QuorvelKestro> makeReadyInstance(const std::string& appId, double seconds = 15.0);
/// Creates `count` instances of one app id at once and waits until all are ready (their
/// start-up overlaps). Empty when one could not be made or did not get ready.
std::vector<std::shared_ptr<QuorvelKestro>> makeReadyInstances(const std::string& appId, int count,
                                                               double seconds = 15.0);
/// The instance's engine (internal view).
std::shared_ptr<QvlApiWorker> engineOf(const std::shared_ptr<QuorvelKestro>& kestro);
/// Waits until the work queued so far on the commands queue, the processing queue and every
/// processor queue (twice round, for hand-offs) and the cache queue has run.
void drainInstance(const std::shared_ptr<QuorvelKestro>& kestro);
/// Rows in the instance's upload table (read on its cache queue).
uint32_t storedPings(const std::shared_ptr<QuorvelKestro>& kestro);
/// Pings still to be delivered: rows of the upload and the pending tables (UINT32_MAX when
/// the instance has no store).
uint32_t pingsWaiting(const std::shared_ptr<QuorvelKestro>& kestro);
/// Metadata that starts a content session.
Value contentMetadata(const std::string& assetId);
/// Releases the instances (their engines shut down) and lets the main queue settle.
void releaseInstances(std::vector<std::shared_ptr<QuorvelKestro>>& instances);

/// Polls `condition` every `pollSeconds` until it holds or `seconds` pass (real time).
bool waitFor(const std::function<bool()>& condition, double seconds, double pollSeconds = 0.0005);

/// Resident memory of the process in bytes (/proc/self/statm).
uint64_t residentBytes();
/// Voluntary + involuntary context switches of the whole process so far (all threads, also
/// those that have ended).
uint64_t contextSwitches();

/// Heap in use in bytes (`mallinfo2`: small blocks in use plus mmapped large blocks).
uint64_t heapInUseBytes();

/// The highest heap in use above the level at its start, sampled every millisecond on a
/// thread of its own until stop(). A spike shorter than the interval can be missed, which the
/// paged work it watches (each page held while its rows are sent) does not have.
class HeapPeakSampler {
public:
    HeapPeakSampler();
    ~HeapPeakSampler();
    HeapPeakSampler(const HeapPeakSampler&) = delete;
    HeapPeakSampler& operator=(const HeapPeakSampler&) = delete;
    /// Stops sampling; the peak added, in bytes (0 when the heap never grew).
    uint64_t stop();

private:
    const uint64_t start_;
    std::atomic<uint64_t> peak_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

/// Path of the loaded libkestro shared object.
std::string kestroLibraryPath();

/// The metrics side of a benchmark: counters that the results table reads.
inline void setCounter(benchmark::State& state, const char* name, double value) {
    state.counters[name] = benchmark::Counter(value);
}

/// Smallest, median and largest of a figure's rounds (NaN when there were none).
struct Spread {
    double min, median, max;
};
Spread spreadOf(std::vector<double> rounds);
/// Records the rounds of a figure so that the results table can show their spread: the
/// counters `name` (the median), `name`_min, `name`_median and `name`_max. The table reads
/// them with `withSpread` (BenchResults.cpp) as "median (min–max)".
void setSpreadCounters(benchmark::State& state, const std::string& name, const std::vector<double>& rounds);

} // namespace quorvel::bench
