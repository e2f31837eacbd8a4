/*
 * Exercises the response cache and its cached entries against a manual clock and a per-test data
 * directory. It stores and reads back through memory and through files, and checks the seven-day
 * lifetime of type 0 against types 1 and 2, which have no age limit. It shows that damaged,
 * oversized, expired or refused data reads as no entry. Each test gets its own app id from the
 * fixture, so tests never share a directory, and helpers build the expected path
 * library/appId/Prefix_version.txt or forge files behind the cache's back. BroadcastLines captures
 * logger output so tests can wait for given lines, and the last test drives the shared instance
 * from several threads.
 */
#include "configuration/QvlResponseCache.h"

#include "PeakMemory.h"
#include "TestSupport.h"
#include "foundation/QvlLogger.h"
#include "platform/FileSystem.h"
#include "platform/JsonBounds.h"
#include "platform/Text.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace quorvel {
namespace {

using testing::KestroTest;
using testing::ManualClockScope;
using testing::PeakGrowth;
using testing::waitUntil;

// The .75 fraction shows that entries stamp whole seconds: a response created now is stamped
// 1700000000.0, and its age at this clock is 0, not 0.75.
constexpr double kStart = 1700000000.75;
// 604800 seconds; an entry exactly this old is still valid, one second older is not.
constexpr int64_t kSevenDays = 7 * 86400;

/// Keeps the lines the cache broadcasts (written by a live logger at level 5) for the scope.
class BroadcastLines {
public:
    // logger_ is created by its member initializer before this body runs, so it exists when the
    // level is raised; the sink is installed before the level goes up.
    BroadcastLines() {
        // The sink captures this and appends under mutex_, so seen() can count lines while logging
        // goes on.
        QvlLogger::setConsoleSink([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
        });
        logger_->setLogLevel(5);
    }
    // Lowers the level and cleans up the logger before clearing the sink, which captures this, so
    // the sink is gone before the members it writes to are destroyed.
    ~BroadcastLines() {
        logger_->setLogLevel(0);
        logger_->cleanup();
        QvlLogger::setConsoleSink(nullptr);
    }
    // Polls through waitUntil, counting lines that contain text anywhere, and succeeds once at
    // least times lines match, so lines that arrive late still count; with times = 2 a single
    // matching line is not enough.
    bool seen(const std::string& text, size_t times = 1) {
        return waitUntil([&] {
            std::lock_guard<std::mutex> lock(mutex_);
            size_t n = 0;
            for (const auto& line : lines_) n += line.find(text) != std::string::npos;
            return n >= times;
        });
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::shared_ptr<QvlLogger> logger_ = QvlLogger::create();
};

class QvlResponseCacheTest : public KestroTest {
protected:
    QvlResponseCacheTest() {
        // The static counter persists across fixture instances, so each test in the run gets a
        // distinct prefix such as P3- before its name, and no two tests share a cache directory.
        static std::atomic<int> counter{0};
        appId_ = "P" + std::to_string(counter++) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // A '/' in the test name would add a directory level to every path, and the cache refuses
        // such app ids (see the "../outside" case), so it becomes '_'.
        for (char& c : appId_) {
            if (c == '/') c = '_';
        }
    }

    // Mirrors the layout the cache is expected to write, for example Config_7.2.0on.txt under the
    // library directory and the app id; tests inspect or forge files through it.
    std::string filePath(const std::string& prefix, const std::string& version) const {
        return dataRoot_.library() + "/" + appId_ + "/" + prefix + "_" + version + ".txt";
    }
    std::string configPath() const { return filePath("Config", version_); }

    // An ASSERT_* failure inside a void helper returns only from the helper; the calling test
    // keeps running.
    void writeRaw(const std::string& path, const std::string& text) {
        ASSERT_TRUE(fs::createDirectories(std::filesystem::path(path).parent_path().string()));
        ASSERT_TRUE(fs::writeFileAtomically(path, text));
    }

    std::string appId_;
    // Used by every test that doesn't name its own build version; configPath() is the type 0 file
    // for it.
    const std::string version_ = "7.2.0on";
};

TEST_F(QvlResponseCacheTest, StoresAndReadsBackWithTheAgeOfItsOwnTimestamp) {
    ManualClockScope clock(kStart);
    auto cache = QvlResponseCache::create();
    auto entry = QvlCachedResponse::create(R"({"zub_globals":{}})", 0);
    EXPECT_EQ(entry->timestamp(), 1700000000.0);   // whole seconds
    EXPECT_EQ(entry->age(), 0);
    cache->setCachedResponse(entry, 0, appId_, version_);

    // The file holds the archive as JSON.
    auto text = fs::readFile(configPath());
    ASSERT_TRUE(text);
    Value archive = text::parseJson(*text);
    ASSERT_TRUE(archive.is_object());
    EXPECT_EQ(archive["timestamp"].get<double>(), 1700000000.0);
    EXPECT_EQ(archive["response"], R"({"zub_globals":{}})");
    EXPECT_EQ(archive["type"], 0);

    // The clock reaches 1700000125.75; against the stamp 1700000000 that is 125.75 seconds,
    // reported as 125.
    clock.clock().advance(125);
    auto again = cache->getCachedResponseWithType(0, appId_, version_);
    ASSERT_TRUE(again);
    EXPECT_EQ(again.get(), entry.get());   // from memory
    EXPECT_EQ(again->age(), 125);

    // A new process finds the file, keeps the entry in memory and reports its own age.
    auto restarted = QvlResponseCache::create();
    auto restored = restarted->getCachedResponseWithType(0, appId_, version_);
    ASSERT_TRUE(restored);
    // A different object proves the entry was decoded from disk; the last lookup shows the decoded
    // entry is then held in memory.
    EXPECT_NE(restored.get(), entry.get());
    EXPECT_EQ(restored->response(), R"({"zub_globals":{}})");
    EXPECT_EQ(restored->timestamp(), 1700000000.0);
    EXPECT_EQ(restored->age(), 125);
    EXPECT_EQ(restarted->getCachedResponseWithType(0, appId_, version_).get(), restored.get());
}

TEST_F(QvlResponseCacheTest, ConfigurationIsValidForSevenDaysInMemoryAndAfterARestart) {
    struct Case {
        int64_t elapsed;
        bool valid;
    };
    // Elapsed times straddle the boundary: 604799 and 604800 seconds stay valid, 604801 and
    // 1814400 do not.
    const Case cases[] = {{0, true}, {kSevenDays - 1, true}, {kSevenDays, true}, {kSevenDays + 1, false}, {kSevenDays * 3, false}};
    // With restart a fresh cache object has to decode the file; without it the writer's own memory
    // entry answers.
    for (bool restart : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(c.elapsed) + (restart ? " after restart" : " in memory"));
            // Each case restarts the clock at kStart and rewrites the file, so cases don't depend
            // on each other even though they share appId_ and one path.
            ManualClockScope clock(kStart);
            auto cache = QvlResponseCache::create();
            cache->setCachedResponse(QvlCachedResponse::create("config", 0), 0, appId_, version_);
            clock.clock().advance(static_cast<double>(c.elapsed));
            auto reader = restart ? QvlResponseCache::create() : cache;
            auto entry = reader->getCachedResponseWithType(0, appId_, version_);
            EXPECT_EQ(static_cast<bool>(entry), c.valid);
            EXPECT_EQ(fs::exists(configPath()), c.valid);   // an expired entry takes its file along
            if (entry) {
                EXPECT_EQ(entry->age(), c.elapsed);
            }
            // And it stays gone, also for the other cache object.
            if (!c.valid) {
                // In the restart case the writer still holds the entry in memory; it must drop it
                // because the entry has expired or its file is gone.
                EXPECT_FALSE(cache->getCachedResponseWithType(0, appId_, version_));
            }
        }
    }
}

TEST_F(QvlResponseCacheTest, FileNamesFollowTypePrefixAndBuildVersion) {
    struct Case {
        int32_t type;
        const char* prefix;
        bool fileOnly;
    };
    // Type 0 is kept in memory as well as on disk, types 1 and 2 are read from their files only.
    const Case cases[] = {{0, "Config", false}, {1, "ViJsSource", true}, {2, "OmidJsSource", true}};
    ManualClockScope clock(kStart);
    auto cache = QvlResponseCache::create();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        EXPECT_EQ(QvlCachedResponse::cacheResponsePrefixFor(c.type), std::string(c.prefix));
        EXPECT_EQ(QvlCachedResponse::cacheResponseInFileOnlyFor(c.type), c.fileOnly);
        cache->setCachedResponse(QvlCachedResponse::create(std::string("v1 of ") + c.prefix, c.type), c.type, appId_, "1.0on");
        EXPECT_TRUE(fs::exists(filePath(c.prefix, "1.0on")));
        EXPECT_FALSE(fs::exists(filePath(c.prefix, "2.0on")));

        // Replace the file behind the cache's back: file-only types read it every time,
        // the configuration answers from memory.
        auto replaced = QvlCachedResponse::create(std::string("v2 of ") + c.prefix, c.type);
        // The replacement archive is stamped now, so it decodes and is valid; only where the cache
        // looks decides which text comes back.
        writeRaw(filePath(c.prefix, "1.0on"), text::dumpJson(replaced->encodeWithCoder()));
        auto entry = cache->getCachedResponseWithType(c.type, appId_, "1.0on");
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->response(), std::string(c.fileOnly ? "v2 of " : "v1 of ") + c.prefix);

        // A new build version has its own file; the old one stays.
        EXPECT_FALSE(cache->getCachedResponseWithType(c.type, appId_, "2.0on"));
        cache->setCachedResponse(QvlCachedResponse::create("new build", c.type), c.type, appId_, "2.0on");
        EXPECT_TRUE(fs::exists(filePath(c.prefix, "2.0on")));
        EXPECT_TRUE(fs::exists(filePath(c.prefix, "1.0on")));
        EXPECT_EQ(cache->getCachedResponseWithType(c.type, appId_, "2.0on")->response(), "new build");
    }

    // Scripts never expire; the configuration does.
    clock.clock().advance(400.0 * 86400);
    EXPECT_FALSE(cache->getCachedResponseWithType(0, appId_, "1.0on"));
    EXPECT_TRUE(cache->getCachedResponseWithType(1, appId_, "1.0on"));
    EXPECT_TRUE(cache->getCachedResponseWithType(2, appId_, "1.0on"));
}

TEST_F(QvlResponseCacheTest, DamagedFilesReadAsNoEntryAndAreRemoved) {
    ManualClockScope clock(kStart);
    struct Case {
        std::string contents;
        bool removed;   // damaged (or expired); an entry stamped ahead waits for the clock
    };
    // Every case must read as no entry. Most are removed as damaged: not an object, cut short,
    // missing or mistyped fields, a zero stamp, empty text, an archive of another type, a type too
    // large for int32_t, or a stamp far in the past. A stamp in the future, 1e300 or one day
    // ahead, is not usable yet but stays on disk.
    const Case cases[] = {
        {"", true},
        {"garbage \xff\xfe", true},
        {"{\"timestamp\": 1700000000, \"response\": \"x\"", true},   // cut short
        {"[]", true},
        {"{}", true},
        {"\"just text\"", true},
        {R"({"timestamp": 0, "response": "x", "type": 0})", true},
        {R"({"timestamp": 1700000000, "response": "", "type": 0})", true},
        {R"({"timestamp": "1700000000", "response": "x", "type": 0})", true},
        {R"({"timestamp": 1700000000, "response": 42, "type": 0})", true},
        {R"({"timestamp": 1700000000, "response": "x", "type": "0"})", true},
        {R"({"timestamp": 1700000000, "response": "x", "type": 1})", true},            // another type's archive
        {R"({"timestamp": 1700000000, "response": "x", "type": 99999999999})", true},
        {R"({"timestamp": 1e300, "response": "x", "type": 0})", false},
        {R"({"timestamp": -1e300, "response": "x", "type": 0})", true},
        {R"({"timestamp": 1700086400, "response": "x", "type": 0})", false},           // stamped a day ahead
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contents);
        writeRaw(configPath(), c.contents);
        auto cache = QvlResponseCache::create();
        // A new cache object per case forces the lookup to read the forged file rather than
        // memory.
        EXPECT_FALSE(cache->getCachedResponseWithType(0, appId_, version_));
        EXPECT_EQ(fs::exists(configPath()), !c.removed);
        // The next download replaces it.
        cache->setCachedResponse(QvlCachedResponse::create("fresh", 0), 0, appId_, version_);
        auto entry = QvlResponseCache::create()->getCachedResponseWithType(0, appId_, version_);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->response(), "fresh");
    }
}

TEST_F(QvlResponseCacheTest, StoringNothingRemovesMemoryEntryAndFile) {
    ManualClockScope clock(kStart);
    auto cache = QvlResponseCache::create();
    cache->setCachedResponse(QvlCachedResponse::create("config", 0), 0, appId_, version_);
    cache->setCachedResponse(QvlCachedResponse::create("script", 1), 1, appId_, version_);
    // nullptr for a type removes that type's memory entry and its file.
    cache->setCachedResponse(nullptr, 0, appId_, version_);
    EXPECT_FALSE(fs::exists(configPath()));
    EXPECT_FALSE(cache->getCachedResponseWithType(0, appId_, version_));
    // Only that type goes.
    EXPECT_TRUE(cache->getCachedResponseWithType(1, appId_, version_));
    // Removing what is not there is harmless.
    cache->setCachedResponse(nullptr, 0, appId_, version_);
}

TEST_F(QvlResponseCacheTest, AMemoryEntryWhoseFileWasDeletedIsDropped) {
    ManualClockScope clock(kStart);
    auto cache = QvlResponseCache::create();
    cache->setCachedResponse(QvlCachedResponse::create("config", 0), 0, appId_, version_);
    // Deletes the file behind the cache's back while the memory entry remains.
    ASSERT_TRUE(std::filesystem::remove(configPath()));
    EXPECT_FALSE(cache->getCachedResponseWithType(0, appId_, version_));
    // The repeat shows the entry was dropped from memory, not merely hidden for one lookup.
    EXPECT_FALSE(cache->getCachedResponseWithType(0, appId_, version_));
}

TEST_F(QvlResponseCacheTest, RefusedKeysReadNothingAndWriteNothing) {
    ManualClockScope clock(kStart);
    auto cache = QvlResponseCache::create();
    struct Case {
        int32_t type;
        std::string appId;
        std::string version;
    };
    // Empty app ids or versions, types other than 0, 1 and 2, and ids or versions that would leave
    // the app directory or hold a NUL; the three-argument string keeps the NUL that a plain
    // literal would cut off.
    const Case cases[] = {
        {0, "", version_}, {0, appId_, ""}, {0, "", ""},
        {3, appId_, version_}, {-1, appId_, version_},        // unknown types
        {0, appId_, "../../escape"}, {0, appId_, std::string("7\0x", 3)},
        {0, "../outside", version_},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.appId + " / " + c.version + " / " + std::to_string(c.type));
        cache->setCachedResponse(QvlCachedResponse::create("x", c.type), c.type, c.appId, c.version);
        EXPECT_FALSE(cache->getCachedResponseWithType(c.type, c.appId, c.version));
    }
    // An entry of another type than the one named is refused too.
    cache->setCachedResponse(QvlCachedResponse::create("x", 1), 0, appId_, version_);
    EXPECT_FALSE(cache->getCachedResponseWithType(0, appId_, version_));

    std::vector<std::string> files;
    std::error_code ec;
    // Walks the whole data root; if it doesn't exist, the error_code form yields the end iterator
    // and files stays empty.
    for (auto it = std::filesystem::recursive_directory_iterator(dataRoot_.path(), ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file()) files.push_back(it->path().string());
    }
    // The streamed message is built only when the expectation fails, so front() is never called on
    // an empty vector.
    EXPECT_TRUE(files.empty()) << files.front();
}

TEST_F(QvlResponseCacheTest, CachedResponseValidityTable) {
    ManualClockScope clock(kStart);
    struct Case {
        const char* name;
        Value archive;
        double advance;
        bool decodes;
        bool valid;
    };
    // initWithCoder decides decodes and valid() decides valid: a negative stamp or an unknown type
    // decodes yet is not valid, while a zero stamp or empty text does not decode at all. The
    // script stamped at second 1 stays valid because type 2 has no age limit.
    const Case cases[] = {
        {"fresh config", {{"timestamp", 1700000000.0}, {"response", "x"}, {"type", 0}}, 0, true, true},
        {"7 days", {{"timestamp", 1700000000.0}, {"response", "x"}, {"type", 0}}, kSevenDays, true, true},
        {"7 days + 1", {{"timestamp", 1700000000.0}, {"response", "x"}, {"type", 0}}, kSevenDays + 1, true, false},
        {"negative timestamp", {{"timestamp", -5.0}, {"response", "x"}, {"type", 0}}, 0, true, false},
        {"old script", {{"timestamp", 1.0}, {"response", "x"}, {"type", 2}}, 0, true, true},
        {"unknown type", {{"timestamp", 1700000000.0}, {"response", "x"}, {"type", 7}}, 0, true, false},
        {"zero timestamp", {{"timestamp", 0}, {"response", "x"}, {"type", 0}}, 0, false, false},
        {"empty text", {{"timestamp", 1700000000.0}, {"response", ""}, {"type", 1}}, 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // set rather than advance keeps cases independent; for "7 days + 1" the clock reads
        // 1700604801.75, so the age is 604801 seconds, one over the limit.
        clock.clock().set(kStart + c.advance);
        auto entry = QvlCachedResponse::initWithCoder(c.archive);
        ASSERT_EQ(static_cast<bool>(entry), c.decodes);
        if (!entry) continue;
        EXPECT_EQ(entry->valid(), c.valid);
        // A decoded entry must encode back to exactly the archive it came from.
        EXPECT_EQ(entry->encodeWithCoder(), c.archive);
    }
}

TEST_F(QvlResponseCacheTest, BroadcastsWhatItDoes) {
    ManualClockScope clock(kStart);
    BroadcastLines broadcast;
    auto seen = [&](const std::string& text) { return broadcast.seen(text); };
    auto cache = QvlResponseCache::create();
    cache->setCachedResponse(QvlCachedResponse::create("x", 0), 0, appId_, version_);
    // Expected messages are matched as substrings of the captured console lines.
    EXPECT_TRUE(seen("Cached Config for appid(" + appId_ + "), sdkVersion(" + version_ + ") is updated."));
    clock.clock().advance(kSevenDays + 1);
    EXPECT_FALSE(cache->getCachedResponseWithType(0, appId_, version_));
    EXPECT_TRUE(seen("Cached Config for appid(" + appId_ + "), sdkVersion(" + version_ + ") is not valid. Remove it."));
    EXPECT_TRUE(seen("Cached Config for appid(" + appId_ + "), sdkVersion(" + version_ + ") is removed."));
    writeRaw(configPath(), "garbage");
    EXPECT_FALSE(cache->getCachedResponseWithType(0, appId_, version_));
    // The garbage file yields two lines: the caught exception and the error naming the discarded
    // path.
    EXPECT_TRUE(seen("catching Exception in restoreCachedResponseFromFileWithType:"));
    EXPECT_TRUE(seen("[ERROR] [QuorvelAPPSDK] Cached response file is damaged and discarded: " + configPath()));
    writeRaw(configPath(), "{}");
    EXPECT_FALSE(cache->getCachedResponseWithType(0, appId_, version_));
    // The garbage file and the empty object both log the damaged message, so it must now appear
    // twice.
    EXPECT_TRUE(broadcast.seen("is damaged and discarded: " + configPath(), 2));
}

// A file larger than any entry the cache writes is damaged: it is not read, and it goes, with a
// log line. An entry too large to be read back is not written (and an older file of it goes).
TEST_F(QvlResponseCacheTest, FilesAndEntriesPastTheSizeLimitAreDiscarded) {
    ManualClockScope clock(kStart);
    BroadcastLines broadcast;
    constexpr size_t kLimit = bounds::kMaxResponseCacheFileBytes;

    // Exactly at the limit it is an entry like any other.
    const std::string archive = text::dumpJson(QvlCachedResponse::create("doc", 0)->encodeWithCoder());
    // Pads the archive with trailing spaces to exactly kLimit bytes; whitespace after the JSON
    // value still parses.
    writeRaw(configPath(), archive + std::string(kLimit - archive.size(), ' '));
    auto atLimit = QvlResponseCache::create()->getCachedResponseWithType(0, appId_, version_);
    ASSERT_TRUE(atLimit);
    EXPECT_EQ(atLimit->response(), "doc");

    // A file of 200 MiB (sparse: it costs no disk) is never read.
    writeRaw(configPath(), archive);
    // Extending the file leaves a hole, so the 200 MiB cost no disk but would cost memory if the
    // file were read.
    std::filesystem::resize_file(configPath(), 200 * 1024 * 1024);
    PeakGrowth peak;
    EXPECT_FALSE(QvlResponseCache::create()->getCachedResponseWithType(0, appId_, version_));
    // Memory growth under 16 MiB shows the size is checked before any contents are read.
    EXPECT_LT(peak.bytes(), 16 * PeakGrowth::kMiB);
    EXPECT_FALSE(fs::exists(configPath()));
    EXPECT_TRUE(broadcast.seen("catching Exception in restoreCachedResponseFromFileWithType:larger than " +
                               std::to_string(kLimit) + " bytes, damaged and discarded: " + configPath()));

    const std::string scriptPath = filePath("ViJsSource", version_);
    auto cache = QvlResponseCache::create();
    cache->setCachedResponse(QvlCachedResponse::create("var small = 1;", 1), 1, appId_, version_);
    ASSERT_TRUE(fs::exists(scriptPath));
    cache->setCachedResponse(QvlCachedResponse::create(std::string(kLimit / 4, '\x01'), 1), 1, appId_, version_);
    EXPECT_FALSE(fs::exists(scriptPath));
    EXPECT_FALSE(cache->getCachedResponseWithType(1, appId_, version_));
    EXPECT_TRUE(broadcast.seen("catching Exception in saveCachedFile:the entry is larger than " + std::to_string(kLimit) +
                               " bytes and is not kept: " + scriptPath));
}

TEST_F(QvlResponseCacheTest, EnginesUseTheSharedCacheAtOnce) {
    // sharedInstance returns the same object on each call, so all threads below contend on one
    // cache.
    auto cache = QvlResponseCache::sharedInstance();
    EXPECT_EQ(cache.get(), QvlResponseCache::sharedInstance().get());
    constexpr int kThreads = 6;
    constexpr int kRounds = 30;
    const std::string common = appId_ + "-common";
    std::vector<std::thread> threads;
    std::atomic<int> badReads{0};
    for (int t = 0; t < kThreads; ++t) {
        // Each thread owns its app id, so a read right after its own write must return that text;
        // any other result counts as a bad read.
        threads.emplace_back([&, t] {
            const std::string own = appId_ + "-" + std::to_string(t);
            for (int i = 0; i < kRounds; ++i) {
                // Rounds cycle through types 0, 1 and 2, covering the memory-backed and the
                // file-only paths.
                const int32_t type = i % 3;
                const std::string text = "t" + std::to_string(t) + "-" + std::to_string(i);
                cache->setCachedResponse(QvlCachedResponse::create(text, type), type, own, version_);
                auto mine = cache->getCachedResponseWithType(type, own, version_);
                if (!mine || mine->response() != text) ++badReads;
                // Everyone writes, reads and removes the same key too.
                if (i % 5 == 0) {
                    cache->setCachedResponse(nullptr, 0, common, version_);
                } else {
                    cache->setCachedResponse(QvlCachedResponse::create(text, 0), 0, common, version_);
                }
                // The common key may be absent because another thread may just have removed it,
                // but if present it must hold a whole text from some thread, which starts with
                // 't'.
                if (auto shared = cache->getCachedResponseWithType(0, common, version_)) {
                    if (shared->response().empty() || shared->response()[0] != 't') ++badReads;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(badReads.load(), 0);
    // Fresh cache objects read from disk only; rounds 27 to 29 leave one file per type for each
    // thread, written by that thread alone.
    for (int t = 0; t < kThreads; ++t) {
        const std::string own = appId_ + "-" + std::to_string(t);
        for (int32_t type = 0; type < 3; ++type) {
            auto entry = QvlResponseCache::create()->getCachedResponseWithType(type, own, version_);
            ASSERT_TRUE(entry);
            EXPECT_EQ(text::startsWith(entry->response(), "t" + std::to_string(t) + "-"), true);
        }
    }
}

} // namespace
} // namespace quorvel
