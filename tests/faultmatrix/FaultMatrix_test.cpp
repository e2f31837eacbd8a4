// The fault matrix: real host processes (kestro_fault_host, linked with libkestro) against a
// local configuration server and collector, with faults injected from outside: kill -9 during
// uploads, clean releases during uploads, a collector that refuses, hangs or drops, damaged
// ping stores, deeply nested stored settings, a data directory that cannot be written and a
// full disk. What counts is what the collector accepted: every ping once, and never a lost one.
#include "FaultHost.h"

#include "DamagedFiles.h"
#include "LocalHttpServer.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

using namespace quorvel::faultmatrix;
using namespace quorvel::testing;

namespace {

namespace stdfs = std::filesystem;

constexpr const char* kAppId = "PFA0C7D1A-2B3F-4C8D-9E6A-0F1B2C3D4E5F";

/// One impression ping ("ypx") per content metadata, carrying the asset id as "aid".
std::string configurationDocument(const std::string& collectionHost) {
    return impressionConfigurationDocument("http", "http://" + collectionHost + "/ping?aid=|!zub_assetid!|&tag=|!(zub_ypxtag)!|");
}

/// The process that sent a request, as the fault host names it at the end of its user agent
/// ("pid/<process id>"); -1 when the request names none.
pid_t senderOf(const RecordedRequest& request) {
    const std::string agent = request.header("User-Agent");
    const auto at = agent.rfind("pid/");
    if (at == std::string::npos) return -1;
    const pid_t pid = static_cast<pid_t>(std::atol(agent.c_str() + at + 4));
    return pid > 0 ? pid : -1;
}

/// The collector: answers as the test says and counts the pings it accepted, by asset id.
class Collector {
public:
    enum class Mode { Accept, Refuse, Drop, Hang };

    explicit Collector(LocalHttpServer& server) : server_(server) {
        server.setDefaultHandler([this](const RecordedRequest& request) {
            // Only the impression pings count; identifier and error pings pass.
            const std::string aid = request.queryParameter("aid");
            if (aid.empty()) return ServerResponse::ok();
            const pid_t sender = senderOf(request);
            std::lock_guard<std::mutex> lock(mutex_);
            ++attempts_[aid];
            if (sender > 0 && refusedSenders_.count(sender)) return ServerResponse::withStatus(500);
            switch (mode_) {
            case Mode::Refuse: return ServerResponse::withStatus(500);
            case Mode::Drop: return ServerResponse::dropped();
            case Mode::Hang:   // answered 200 once released
                noteAcceptedLocked(aid, sender, request);
                return ServerResponse::hanging();
            case Mode::Accept: break;
            }
            noteAcceptedLocked(aid, sender, request);
            return ServerResponse::ok("", "image/gif").withDelay(delaySeconds_);
        });
    }
    void setMode(Mode mode) {
        std::lock_guard<std::mutex> lock(mutex_);
        mode_ = mode;
    }
    /// Every request of this process is refused from now on, whatever the mode. A process
    /// killed while the collector refuses may have a request on its way that the collector
    /// reads only after the test switched it to accepting (the server's thread had not run
    /// yet): the process sent it to a refusing collector and never hears of the answer, and
    /// the store it left sends that ping again. Counted, that copy would be a duplicate that
    /// no process made.
    void refuseEveryRequestOf(pid_t pid) {
        std::lock_guard<std::mutex> lock(mutex_);
        refusedSenders_.insert(pid);
    }
    /// Answers to accepted pings come this late (a collector answering within 100 ms).
    void setDelay(double seconds) {
        std::lock_guard<std::mutex> lock(mutex_);
        delaySeconds_ = seconds;
    }
    std::map<std::string, int> accepted() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return accepted_;
    }
    size_t attemptsWithPrefix(const std::string& prefix) const {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (const auto& [aid, count] : attempts_) n += aid.rfind(prefix, 0) == 0 ? count : 0;
        return n;
    }
    size_t acceptedWithPrefix(const std::string& prefix) const {
        size_t n = 0;
        for (const auto& [aid, count] : accepted()) n += aid.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }
    bool acceptedAll(const std::vector<std::string>& ids) const {
        const auto got = accepted();
        for (const auto& id : ids)
            if (got.find(id) == got.end()) return false;
        return true;
    }
    /// Pings accepted more than once, in all (of those whose asset id starts with `prefix`).
    int duplicates(const std::string& prefix = "") const {
        int n = 0;
        for (const auto& [aid, count] : accepted()) n += aid.rfind(prefix, 0) == 0 ? count - 1 : 0;
        return n;
    }
    /// The processes whose pings (those whose asset id starts with `prefix`) were accepted.
    std::set<pid_t> sendersWithPrefix(const std::string& prefix) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::set<pid_t> out;
        for (const auto& [aid, copies] : copies_) {
            if (aid.rfind(prefix, 0) != 0) continue;
            for (const Copy& copy : copies) out.insert(copy.sender);
        }
        return out;
    }
    /// The copies of every ping accepted more than once (of those whose asset id starts with
    /// `prefix`): the process that sent each, when it sent it (the ping's "rnd", milliseconds
    /// since 1970) and when the collector read it.
    std::string describeDuplicates(const std::string& prefix = "") const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string out;
        for (const auto& [aid, copies] : copies_) {
            if (copies.size() < 2 || aid.rfind(prefix, 0) != 0) continue;
            out += "\n  " + aid + ":";
            for (const Copy& copy : copies) {
                char line[160];
                std::snprintf(line, sizeof line, " [pid %d, sent %s, read %.3f]", static_cast<int>(copy.sender),
                              copy.sentMs.c_str(), copy.readSeconds);
                out += line;
            }
        }
        return out;
    }

private:
    struct Copy {
        pid_t sender;
        std::string sentMs;
        double readSeconds;
    };
    void noteAcceptedLocked(const std::string& aid, pid_t sender, const RecordedRequest& request) {
        ++accepted_[aid];
        copies_[aid].push_back({sender, request.queryParameter("rnd"), request.arrivalWallSeconds});
    }

    LocalHttpServer& server_;
    mutable std::mutex mutex_;
    Mode mode_ = Mode::Accept;
    double delaySeconds_ = 0;
    std::map<std::string, int> attempts_;
    std::map<std::string, int> accepted_;
    std::map<std::string, std::vector<Copy>> copies_;
    std::set<pid_t> refusedSenders_;
};

std::vector<std::string> ids(const std::string& prefix, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(prefix + "-" + std::to_string(i));
    return out;
}

/// A nesting of `depth` arrays, as text.
std::string deepJson(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

class FaultMatrixTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* base = std::getenv("KESTRO_TEST_TMP");
        const stdfs::path root = base && *base ? stdfs::path(base) : stdfs::temp_directory_path();
        static std::atomic<int> counter{0};
        rootDir_ = (root / ("faultmatrix-" + std::to_string(::getpid()) + "-" + std::to_string(counter++))).string();
        dataDir_ = rootDir_;
        stdfs::remove_all(rootDir_);
        stdfs::create_directories(rootDir_);
        config_.setResponse(std::string("/conf/") + kAppId + ".json",
                            ServerResponse::ok(configurationDocument(collectorServer_.hostAndPort()), "application/json"));
    }
    void TearDown() override {
        collectorServer_.stop();
        config_.stop();
        std::error_code ec;
        stdfs::remove_all(rootDir_, ec);
    }

    /// A host with `instances` instances (its pings are made on the last one).
    std::unique_ptr<FaultHost> startHost(int instances = 1) {
        std::vector<std::string> arguments{dataDir_, config_.baseURL(), collectorServer_.hostAndPort(), kAppId};
        if (instances != 1) arguments.push_back(std::to_string(instances));
        auto host = std::make_unique<FaultHost>(KESTRO_FAULT_HOST, arguments);
        EXPECT_TRUE(host->started());
        return host;
    }
    /// A host whose configuration is ready (status event 2001).
    std::unique_ptr<FaultHost> readyHost() {
        auto host = startHost();
        EXPECT_TRUE(host->waitForLine("EVENT 2001")) << describe(*host);
        return host;
    }

    std::string appDirectory() const { return dataDir_ + "/Library/" + kAppId; }
    std::string storePath() const { return appDirectory() + "/QvlKestro-0.sql"; }

    /// Asset ids of the pings waiting in the hosts' stores (read beside the running hosts).
    std::set<std::string> storedIds() const {
        std::set<std::string> out;
        for (const char* folder : {"", "/old"}) {
            std::error_code ec;
            for (stdfs::directory_iterator it(appDirectory() + folder, ec), end; !ec && it != end; it.increment(ec)) {
                if (it->path().extension() == ".sql") addStoredIds(it->path().string(), out);
            }
        }
        return out;
    }
    static void addStoredIds(const std::string& path, std::set<std::string>& out) {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(db, 2000);
            sqlite3_stmt* stmt = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT msg FROM upload UNION ALL SELECT msg FROM pending", -1, &stmt, nullptr) ==
                SQLITE_OK) {
                while (sqlite3_step(stmt) == SQLITE_ROW) {
                    const std::string msg = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
                    const auto at = msg.find("aid=");
                    if (at == std::string::npos) continue;
                    const auto end = msg.find('&', at);
                    out.insert(msg.substr(at + 4, end == std::string::npos ? std::string::npos : end - at - 4));
                }
            }
            sqlite3_finalize(stmt);
        }
        sqlite3_close_v2(db);
    }
    /// Every ping is either stored or accepted: none can be lost by what happens next.
    bool accountedFor(const std::vector<std::string>& wanted) const {
        const auto stored = storedIds();
        const auto accepted = collector_.accepted();
        for (const auto& id : wanted)
            if (!stored.count(id) && !accepted.count(id)) return false;
        return true;
    }
    static std::string describe(const FaultHost& host) {
        std::string out = "host printed:";
        for (const auto& line : host.lines()) out += " [" + line + "]";
        return out;
    }
    /// Runs a host until it has sent every ping of `wanted`, then releases it.
    void drainWithNewHost(const std::vector<std::string>& wanted, double seconds = 30.0) {
        auto host = readyHost();
        EXPECT_TRUE(waitUntil([&] { return collector_.acceptedAll(wanted); }, seconds)) << describe(*host);
        EXPECT_EQ(host->release(), 0) << describe(*host);
    }

    std::string rootDir_;
    std::string dataDir_;
    LocalHttpServer config_;
    LocalHttpServer collectorServer_;
    Collector collector_{collectorServer_};
};

} // namespace

TEST_F(FaultMatrixTest, KillDuringUploadLosesNoPingAndDuplicatesAtMostOnePerKill) {
    constexpr int kKills = 10;
    constexpr int kPingsPerRound = 6;
    collector_.setDelay(0.03);   // an upload pass takes a while: the kill finds it running
    std::vector<std::string> all;
    for (int round = 0; round < kKills; ++round) {
        SCOPED_TRACE(round);
        const std::string prefix = "k" + std::to_string(round);
        const auto made = ids(prefix, kPingsPerRound);
        all.insert(all.end(), made.begin(), made.end());
        auto host = readyHost();
        host->send("pings " + prefix + " " + std::to_string(kPingsPerRound));
        // Killed once every ping of the round is stored or sent, while its uploads go on.
        ASSERT_TRUE(waitUntil([&] { return accountedFor(made) && collector_.acceptedWithPrefix(prefix + "-") >= 1; }, 30.0))
            << describe(*host);
        host->kill();
    }
    drainWithNewHost(all);
    const auto accepted = collector_.accepted();
    for (const auto& id : all) ASSERT_TRUE(accepted.count(id)) << id << " lost";
    // A kill can cut off the one request in flight after the collector took it: that ping
    // comes again, at most one per kill.
    EXPECT_LE(collector_.duplicates(), kKills);
    std::printf("[ fault matrix ] %d kills, %zu pings, %d duplicates\n", kKills, all.size(), collector_.duplicates());
}

TEST_F(FaultMatrixTest, CleanReleaseDuringUploadSendsNoPingTwice) {
    // KESTRO_FAULT_RELEASES=30 measures the 30 releases of the target; CI runs fewer.
    const char* configured = std::getenv("KESTRO_FAULT_RELEASES");
    const int releases = configured ? std::max(1, std::atoi(configured)) : 5;
    constexpr int kPingsPerRound = 6;
    collector_.setDelay(0.08);   // the collector answers within 100 ms
    std::vector<std::string> all;
    int releasedMidUpload = 0;
    for (int round = 0; round < releases; ++round) {
        SCOPED_TRACE(round);
        const std::string prefix = "c" + std::to_string(round);
        const auto made = ids(prefix, kPingsPerRound);
        all.insert(all.end(), made.begin(), made.end());
        auto host = readyHost();
        host->send("pings " + prefix + " " + std::to_string(kPingsPerRound));
        // Released once every ping is stored (calls still waiting for their replay are not
        // pings yet), while its uploads go on.
        ASSERT_TRUE(waitUntil([&] { return accountedFor(made) && collector_.attemptsWithPrefix(prefix + "-") >= 1; }, 30.0))
            << describe(*host);
        releasedMidUpload += collector_.acceptedWithPrefix(prefix + "-") < kPingsPerRound ? 1 : 0;
        EXPECT_EQ(host->release(), 0) << describe(*host);
        EXPECT_EQ(host->count("RELEASED"), 1u);
    }
    drainWithNewHost(all);
    for (const auto& id : all) EXPECT_TRUE(collector_.accepted().count(id)) << id << " lost";
    EXPECT_EQ(collector_.duplicates(), 0);
    std::printf("[ fault matrix ] %d clean releases (%d during an upload), %zu pings, %d duplicates\n", releases,
                releasedMidUpload, all.size(), collector_.duplicates());
}

TEST_F(FaultMatrixTest, ACollectorThatRefusesHangsOrDropsGetsEveryPingOnceWhenItRecovers) {
    struct Case {
        const char* name;
        Collector::Mode mode;
    };
    const Case cases[] = {
        {"refuse", Collector::Mode::Refuse},
        {"drop", Collector::Mode::Drop},
        {"hang", Collector::Mode::Hang},
    };
    auto host = readyHost();
    std::vector<std::string> all;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string prefix = c.name;
        const auto made = ids(prefix, 3);
        all.insert(all.end(), made.begin(), made.end());
        collector_.setMode(c.mode);
        host->send("pings " + prefix + " 3");
        ASSERT_TRUE(waitUntil([&] { return collector_.attemptsWithPrefix(prefix + "-") >= 1; }, 30.0)) << describe(*host);
        if (c.mode != Collector::Mode::Hang) {
            // Nothing was taken: every ping waits in the store.
            EXPECT_TRUE(waitUntil([&] { return accountedFor(made); }, 20.0));
            EXPECT_EQ(collector_.acceptedWithPrefix(prefix + "-"), 0u);
        }
        collector_.setMode(Collector::Mode::Accept);
        collectorServer_.releaseHanging();
        EXPECT_TRUE(waitUntil([&] { return collector_.acceptedAll(made); }, 30.0)) << describe(*host);
    }
    EXPECT_EQ(host->release(), 0) << describe(*host);
    EXPECT_EQ(collector_.duplicates(), 0);
}

TEST_F(FaultMatrixTest, ADamagedStoreIsReplacedAndPingsFlow) {
    struct Case {
        const char* name;
        bool interior;
    };
    for (const Case c : {Case{"header", false}, Case{"interior", true}}) {
        SCOPED_TRACE(c.name);
        stdfs::create_directories(stdfs::path(storePath()).parent_path());
        for (const char* suffix : {"", "-journal"}) stdfs::remove(storePath() + suffix);
        std::vector<std::string> old;
        if (c.interior) {
            // A store left by an earlier run, whose interior is then damaged.
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open(storePath().c_str(), &db), SQLITE_OK);
            std::string sql = "BEGIN;";
            for (const char* table : {"upload", "session", "pending"}) {
                sql += std::string("CREATE TABLE ") + table +
                       " ('msg' TEXT, 'type' INT, 'timestamp' BIGINT, 'processor' INT, 'requesttype' TEXT, 'useragent' TEXT);";
            }
            const long now = static_cast<long>(std::time(nullptr));
            for (int i = 0; i < 150; ++i) {
                const std::string id = std::string("old-") + c.name + "-" + std::to_string(i);
                old.push_back(id);
                sql += "INSERT INTO upload VALUES ('" + collectorServer_.url("/ping?aid=" + id + "&tag=" + std::string(100, 'x')) +
                       "', 0, " + std::to_string(now) + ", 0, 'GET', '');";
            }
            sql += "COMMIT;";
            ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(db);
            ASSERT_GT(damageDatabasePageHolding(storePath(), "aid=old-interior-75&"), 1);
        } else {
            std::ofstream(storePath(), std::ios::binary) << std::string(8192, 'x');
        }
        const auto made = ids(std::string("new-") + c.name, 5);
        auto host = readyHost();
        host->send(std::string("pings new-") + c.name + " 5");
        EXPECT_TRUE(waitUntil([&] { return collector_.acceptedAll(made); }, 30.0)) << describe(*host);
        if (c.interior) {
            // All but the damaged page's rows arrive.
            EXPECT_TRUE(waitUntil([&] { return collector_.acceptedWithPrefix("old-interior-") >= 120; }, 30.0))
                << collector_.acceptedWithPrefix("old-interior-");
        }
        EXPECT_EQ(host->release(), 0) << describe(*host);
    }
    EXPECT_EQ(collector_.duplicates(), 0);
}

TEST_F(FaultMatrixTest, ADamagedStoreSetAsideWhenAHostDiedIsSentAtTheNextStart) {
    // The host died while it replaced a damaged store: the damaged file was set aside, its
    // rows not yet copied into the new file.
    constexpr int kPings = 30;
    stdfs::create_directories(stdfs::path(storePath()).parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((storePath() + ".damaged").c_str(), &db), SQLITE_OK);
    std::string sql = "BEGIN;";
    for (const char* table : {"upload", "session", "pending"}) {
        sql += std::string("CREATE TABLE ") + table +
               " ('msg' TEXT, 'type' INT, 'timestamp' BIGINT, 'processor' INT, 'requesttype' TEXT, 'useragent' TEXT);";
    }
    const long now = static_cast<long>(std::time(nullptr));
    const auto aside = ids("aside", kPings);
    for (const auto& id : aside) {
        sql += "INSERT INTO pending VALUES ('" + collectorServer_.url("/ping?aid=" + id) + "', 0, " +
               std::to_string(now) + ", 0, 'GET', '');";
    }
    sql += "COMMIT;";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    auto host = readyHost();
    EXPECT_TRUE(waitUntil([&] { return collector_.acceptedAll(aside); }, 30.0)) << describe(*host);
    EXPECT_FALSE(stdfs::exists(storePath() + ".damaged"));
    EXPECT_EQ(host->release(), 0) << describe(*host);
    EXPECT_EQ(collector_.duplicates(), 0);
    std::printf("[ fault matrix ] set-aside store of a dead host: %zu of %d pings sent\n",
                collector_.acceptedWithPrefix("aside-"), kPings);
}

TEST_F(FaultMatrixTest, DeeplyNestedStoredSettingsAreDiscardedAndTheHostStarts) {
    // Stored files nested 50,000 deep (user defaults and the keychain item) once crashed every
    // start; they are damaged files now, discarded with a log line.
    const std::string library = dataDir_ + "/Library";
    stdfs::create_directories(library + "/Preferences");
    stdfs::create_directories(library + "/Keychain");
    std::ofstream(library + "/Preferences/net.example.faulthost.json") << deepJson(50000);
    std::ofstream(library + "/Keychain/QuorvelID3Meter.json") << deepJson(50000);
    const auto made = ids("deep", 3);
    auto host = readyHost();
    host->send("pings deep 3");
    EXPECT_TRUE(waitUntil([&] { return collector_.acceptedAll(made); }, 30.0)) << describe(*host);
    EXPECT_EQ(host->release(), 0) << describe(*host);
}

TEST_F(FaultMatrixTest, ADataDirectoryThatCannotBeWrittenIsReportedToTheHost) {
    // A file where the Library folder belongs: nothing can be created under it, root or not.
    std::ofstream(dataDir_ + "/Library") << "in the way";
    auto host = startHost();
    ASSERT_TRUE(host->waitForLine("CREATED")) << describe(*host);
    // Once at creation, and once more in place of the ready event when the configuration came.
    EXPECT_TRUE(host->waitForLine("ERROR 1002", 20.0, 2)) << describe(*host);
    host->send("pings never 2");
    EXPECT_TRUE(host->waitForLine("MADE never 2"));
    EXPECT_EQ(host->release(), 0) << describe(*host);
    EXPECT_EQ(host->count("EVENT 2001"), 0u);
    EXPECT_EQ(collector_.attemptsWithPrefix("never-"), 0u);
}

TEST_F(FaultMatrixTest, AStoreThatStopsTakingWritesIsReportedAtTheNextPingAndAgainWhenItTakesThem) {
    // No configuration arrives meanwhile (it is refreshed once a day): the pings themselves
    // find the change.
    auto host = readyHost();
    host->send("pings before 2");
    ASSERT_TRUE(waitUntil([&] { return collector_.acceptedAll(ids("before", 2)); }, 30.0)) << describe(*host);

    // Something else where the store's file belongs: nothing can open or make it there. The
    // host may make the file again between the removal and the directory (an upload pass
    // opens the store), so this is tried until the directory stands.
    ASSERT_TRUE(waitUntil([&] {
        std::error_code ignored;
        for (const char* suffix : {"", "-wal", "-shm"}) stdfs::remove(storePath() + suffix, ignored);
        stdfs::create_directories(storePath(), ignored);
        return stdfs::is_directory(storePath(), ignored);
    }, 30.0)) << describe(*host);
    host->send("pings broken 2");
    EXPECT_TRUE(host->waitForLine("ERROR 1002", 30.0)) << describe(*host);

    stdfs::remove(storePath());
    host->send("pings after 3");
    EXPECT_TRUE(host->waitForLine("EVENT 2001", 30.0, 2)) << describe(*host);
    EXPECT_TRUE(waitUntil([&] { return collector_.acceptedAll(ids("after", 3)); }, 30.0)) << describe(*host);
    EXPECT_EQ(host->release(), 0) << describe(*host);
    EXPECT_EQ(host->count("ERROR 1002"), 1u);
    EXPECT_EQ(collector_.duplicates(), 0);
}

TEST_F(FaultMatrixTest, AfterAFullDiskMeasurementResumesOnceThereIsSpace) {
    if (::geteuid() != 0) GTEST_SKIP() << "a full disk needs a small tmpfs, which only root can mount";
    const std::string mountPoint = dataDir_ + "/small";
    stdfs::create_directories(mountPoint);
    if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=8m") != 0)
        GTEST_SKIP() << "could not mount a tmpfs of 8 MiB (" << std::strerror(errno) << ")";
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{mountPoint};
    dataDir_ = mountPoint;   // the host's data live on the small disk
    auto host = readyHost();
    host->send("pings before 3");
    // Sent and gone from the store: a sent ping whose row is still there when the disk fills
    // cannot be deleted, and rightly comes again later.
    ASSERT_TRUE(waitUntil([&] {
        const auto stored = storedIds();
        const auto before = ids("before", 3);
        return collector_.acceptedAll(before) &&
               std::none_of(before.begin(), before.end(), [&](const std::string& id) { return stored.count(id) > 0; });
    }, 30.0)) << describe(*host);

    // Fill the disk: the next pings cannot be stored, and the engine shuts down.
    const std::string filler = mountPoint + "/filler";
    {
        std::ofstream out(filler, std::ios::binary);
        const std::string block(64 * 1024, '\0');
        while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
        }
    }
    host->send("pings full 3");
    EXPECT_TRUE(host->waitForLine("EVENT 2002", 30.0)) << describe(*host);

    // Space again: the next call brings the engine back, without a trip to the background.
    stdfs::remove(filler);
    host->send("pings after 3");
    EXPECT_TRUE(host->waitForLine("EVENT 2001", 30.0, 2)) << describe(*host);
    EXPECT_TRUE(waitUntil([&] { return collector_.acceptedAll(ids("after", 3)); }, 30.0)) << describe(*host);
    EXPECT_EQ(host->release(), 0) << describe(*host);
    EXPECT_EQ(collector_.duplicates(), 0);
}

TEST_F(FaultMatrixTest, TwoProcessesOnOneDataDirectorySendEveryPingOnce) {
    // An application started twice (two windows, a service and its UI) shares its data
    // directory: each process keeps its pings in a store no other process uses.
    constexpr int kPings = 30;
    struct Case {
        const char* name;
        bool refuseFirst;
    };
    collector_.setDelay(0.03);   // uploads take a while, so the two processes' passes overlap
    for (const Case c : {Case{"accepting", false}, Case{"refusing", true}}) {
        SCOPED_TRACE(c.name);
        collector_.setMode(c.refuseFirst ? Collector::Mode::Refuse : Collector::Mode::Accept);
        const std::string prefix = c.name;
        const auto madeA = ids(prefix + "-a", kPings);
        const auto madeB = ids(prefix + "-b", kPings);
        std::vector<std::string> all = madeA;
        all.insert(all.end(), madeB.begin(), madeB.end());
        auto first = readyHost();
        auto second = readyHost();
        first->send("pings " + prefix + "-a " + std::to_string(kPings));
        second->send("pings " + prefix + "-b " + std::to_string(kPings));
        if (c.refuseFirst) {
            // Both processes tried, were refused, and keep every ping.
            ASSERT_TRUE(waitUntil([&] {
                return collector_.attemptsWithPrefix(prefix + "-a-") >= 1 &&
                       collector_.attemptsWithPrefix(prefix + "-b-") >= 1 && accountedFor(all);
            }, 30.0)) << describe(*first) << " / " << describe(*second);
            collector_.setMode(Collector::Mode::Accept);
        }
        EXPECT_TRUE(waitUntil([&] { return collector_.acceptedAll(all); }, 60.0))
            << describe(*first) << " / " << describe(*second);
        EXPECT_EQ(first->release(), 0) << describe(*first);
        EXPECT_EQ(second->release(), 0) << describe(*second);
        EXPECT_EQ(collector_.duplicates(prefix + "-"), 0);
        std::printf("[ fault matrix ] two processes, collector %s: %zu pings, %d duplicates\n", c.name, all.size(),
                    collector_.duplicates(prefix + "-"));
    }
}

TEST_F(FaultMatrixTest, TheStoreOfAKilledProcessIsTakenOverBesideALiveOne) {
    // A kill -9 leaves no claim behind: the next process takes the dead one's store and sends
    // its pings, and leaves the store of the process still running alone.
    constexpr int kPings = 20;
    collector_.setDelay(0.03);
    collector_.setMode(Collector::Mode::Refuse);
    const auto madeA = ids("killed", kPings);
    const auto madeB = ids("alive", kPings);
    std::vector<std::string> all = madeA;
    all.insert(all.end(), madeB.begin(), madeB.end());
    auto killed = readyHost();
    auto alive = readyHost();
    killed->send("pings killed " + std::to_string(kPings));
    alive->send("pings alive " + std::to_string(kPings));
    ASSERT_TRUE(waitUntil([&] {
        return collector_.attemptsWithPrefix("killed-") >= 1 && collector_.attemptsWithPrefix("alive-") >= 1 &&
               accountedFor(all);
    }, 30.0)) << describe(*killed) << " / " << describe(*alive);
    // Its requests still on their way are refused as the ones before them.
    collector_.refuseEveryRequestOf(killed->pid());
    killed->kill();
    auto next = readyHost();
    collector_.setMode(Collector::Mode::Accept);
    EXPECT_TRUE(waitUntil([&] { return collector_.acceptedAll(all); }, 60.0))
        << describe(*alive) << " / " << describe(*next);
    EXPECT_EQ(alive->release(), 0) << describe(*alive);
    EXPECT_EQ(next->release(), 0) << describe(*next);
    EXPECT_EQ(collector_.duplicates(), 0) << "killed pid " << killed->pid() << ":" << collector_.describeDuplicates();
    std::printf("[ fault matrix ] a killed process beside a live one: %zu pings, %d duplicates\n", all.size(),
                collector_.duplicates());
}

TEST_F(FaultMatrixTest, TheStoresOfAKilledProcessAreSentWhileAnotherHoldsStoreZero) {
    // A long-running process (a service) holds store 0 for the whole test. Another one (its
    // user interface) is killed with pings in a store above the number that the next process
    // takes: the newcomers, alone or two at once, send them once, while the service runs on.
    constexpr int kPings = 20;
    struct Case {
        const char* name;
        int killedInstances;   // its pings are in the store of the last one
        int newcomers;
    };
    const Case cases[] = {{"one newcomer", 2, 1}, {"two newcomers at once", 3, 2}};
    collector_.setDelay(0.03);
    auto service = readyHost();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string prefix = std::string("killed") + std::to_string(c.newcomers);
        const auto made = ids(prefix, kPings);
        collector_.setMode(Collector::Mode::Refuse);
        auto killed = startHost(c.killedInstances);
        ASSERT_TRUE(killed->waitForLine("EVENT 2001", 20.0, static_cast<size_t>(c.killedInstances))) << describe(*killed);
        killed->send("pings " + prefix + " " + std::to_string(kPings));
        ASSERT_TRUE(waitUntil([&] { return collector_.attemptsWithPrefix(prefix + "-") >= 1 && accountedFor(made); }, 30.0))
            << describe(*killed);
        // Its requests still on their way are refused as the ones before them.
        collector_.refuseEveryRequestOf(killed->pid());
        killed->kill();
        collector_.setMode(Collector::Mode::Accept);

        std::vector<std::unique_ptr<FaultHost>> newcomers;
        for (int i = 0; i < c.newcomers; ++i) newcomers.push_back(startHost());
        const auto started = std::chrono::steady_clock::now();
        EXPECT_TRUE(waitUntil([&] { return collector_.acceptedAll(made); }, 60.0))
            << collector_.acceptedWithPrefix(prefix + "-") << " of " << kPings << " arrived; " << describe(*newcomers[0]);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        EXPECT_TRUE(service->running());
        for (auto& newcomer : newcomers) EXPECT_EQ(newcomer->release(), 0) << describe(*newcomer);
        EXPECT_EQ(collector_.duplicates(prefix + "-"), 0)
            << "killed pid " << killed->pid() << ":" << collector_.describeDuplicates(prefix + "-");
        // The killed process's pings lay in one store, which one process at a time may use.
        EXPECT_EQ(collector_.sendersWithPrefix(prefix + "-").size(), 1u);
        std::printf("[ fault matrix ] killed process beside the holder of store 0, %s: %zu of %d pings arrived "
                    "(%.1f s after the start), %d duplicates\n",
                    c.name, collector_.acceptedWithPrefix(prefix + "-"), kPings, seconds,
                    collector_.duplicates(prefix + "-"));
    }
    EXPECT_EQ(service->release(), 0) << describe(*service);
}
