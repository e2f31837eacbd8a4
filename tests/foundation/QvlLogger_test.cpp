/*
 * Exercises QvlLogger through its public calls, comparing what reaches the console sink and the
 * weekday log file under the documents directory with exact expected text. The fixture swaps the
 * static console sink in SetUp and restores it in TearDown, and makeLogger builds each logger with
 * a level, player id, instance number and app id. Each test logs, then calls waitFor on the
 * logger's serial error log queue before reading lines or files, because writing happens on that
 * queue. The console sink, the manual clock and the free-disk override in PlatformSettings are
 * process-wide, so tests set them explicitly and reset per row.
 */
#include "foundation/QvlLogger.h"
#include "foundation/QvlUtil.h"
#include "platform/LogBroadcast.h"
#include "platform/LogText.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/PlatformSettings.h"
#include "platform/Semaphore.h"
#include "platform/SerialQueue.h"
#include "TestSupport.h"

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace quorvel;
using quorvel::testing::KestroTest;
using quorvel::testing::ManualClockScope;

namespace {

// Tests that compare exact text pin the clock to this value, so both the console prefix
// "[1700000000]" and QvlUtil::formattedDate(kNow) are fixed.
constexpr double kNow = 1700000000.75;   // fraction is cut off in the console prefix
constexpr uint64_t kMiB = 1024 * 1024;

// Reads in binary so that newline and carriage-return checks see the raw bytes; a missing file
// gives an empty string, because the failed stream yields no characters.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads at most the given number of bytes and trims to gcount when the file is shorter, so a
// header check need not load a file of many MiB.
std::string readHead(const std::string& path, size_t bytes) {
    std::ifstream in(path, std::ios::binary);
    std::string head(bytes, '\0');
    in.read(head.data(), static_cast<std::streamsize>(bytes));
    head.resize(static_cast<size_t>(in.gcount()));
    return head;
}

// Counts entries of /proc/self/fd, which include "." and ".." and the directory's own descriptor;
// callers only compare two counts, so these fixed extras cancel. Returns 0 when the directory
// cannot be opened.
int openDescriptorCount() {
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir)) ++count;
        ::closedir(dir);
    }
    return count;
}

// Records console lines under a mutex because the sink may run on a logger's queue thread while
// the test thread reads or clears the list.
class QvlLoggerTest : public KestroTest {
protected:
    // The console sink is static, so this one sink receives the lines of every logger created
    // during the test.
    void SetUp() override {
        QvlLogger::setConsoleSink([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
        });
    }
    // Drops the static sink so no later logger calls back into a fixture that no longer exists.
    void TearDown() override { QvlLogger::setConsoleSink(nullptr); }

    // Returns a copy taken under the lock, so callers can iterate while the sink keeps appending.
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    void clearLines() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }
    bool sawLineContaining(const std::string& text) {
        for (const auto& line : lines())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    // An empty synchronous block on the serial queue returns only after all work queued earlier on
    // that queue has run.
    static void waitFor(const std::shared_ptr<QvlLogger>& logger) { logger->errorLogQueue()->sync([] {}); }

    // The defaults (empty player id, instance -1, empty app id) give a tag with no suffix and the
    // shared file directly under documents.
    std::shared_ptr<QvlLogger> makeLogger(unsigned level, const std::string& playerId = "", int64_t instanceId = -1,
                                          const std::string& appId = "") {
        auto logger = QvlLogger::create();
        logger->setLogLevel(level);
        logger->setPlayerId(playerId);
        logger->setInstanceId(instanceId);
        logger->setAppId(appId);
        return logger;
    }
    // Mirrors the file path the tests expect. Example: instance 3 with an app id gives
    // documents/<appId>/ErrorLogReport-3-<weekday>.txt; instance -1 without an app id gives
    // documents/ErrorLogReport-<weekday>.txt.
    std::string logFilePath(int64_t instanceId = -1, const std::string& appId = "") const {
        std::string dir = dataRoot_.documents() + (appId.empty() ? "" : "/" + appId);
        return dir + "/ErrorLogReport-" + (instanceId >= 0 ? std::to_string(instanceId) + "-" : "") + QvlUtil::weekDay() + ".txt";
    }
    // First line of every freshly started file; tests check that a file begins with it using
    // rfind(header, 0) == 0.
    static std::string creationHeader() {
        return "[" + QvlUtil::formattedDate(Clock::shared()->nowSeconds()) + "] Created on " + QvlUtil::createdDate() + ".\n";
    }

    std::mutex mutex_;
    std::vector<std::string> lines_;
};

} // namespace

TEST_F(QvlLoggerTest, LevelTableDecidesWhichMessagesAreWrittenAndWhetherAFileIsUsed) {
    ManualClockScope clock(kNow);
    struct Row {
        unsigned loggerLevel;
        std::set<unsigned> written;   // message levels 0..6 that reach the console
        bool file;
    };
    // Logger level L writes message levels 1 through L; message levels 0 and 6 are never written.
    // Level 1 writes to the console only; from level 2 a file is also used.
    const std::vector<Row> table = {
        {0, {}, false},
        {1, {1}, false},
        {2, {1, 2}, true},
        {3, {1, 2, 3}, true},
        {4, {1, 2, 3, 4}, true},   // WARN also writes ERROR lines
        {5, {1, 2, 3, 4, 5}, true},
    };
    // Indexed by message level; index 0 is never read because message level 0 is never written.
    const char* names[] = {"", "INFO", "INFO", "ERROR", "WARN", "DEBUG"};
    for (const auto& row : table) {
        SCOPED_TRACE("logger level " + std::to_string(row.loggerLevel));
        // Removing the documents tree between rows makes each row's file check depend on that
        // row's logger alone.
        std::filesystem::remove_all(dataRoot_.documents());
        clearLines();
        auto logger = makeLogger(row.loggerLevel);
        // Also logs the out-of-range levels 0 and 6, which must produce nothing.
        for (unsigned m = 0; m <= 6; ++m) logger->logWithLevelMessage(m, "message " + std::to_string(m));
        waitFor(logger);

        std::vector<std::string> expected;
        for (unsigned m : row.written)
            expected.push_back("[1700000000] [" + std::string(names[m]) + "] [QuorvelAPPSDK] message " + std::to_string(m));
        EXPECT_EQ(lines(), expected);

        const std::string path = logFilePath();
        EXPECT_EQ(std::filesystem::exists(path), row.file);
        if (row.file) {
            std::string contents = readAll(path);
            std::string want = creationHeader();
            for (unsigned m : row.written)
                want += "[1700000000] [" + QvlUtil::formattedDate(kNow) + "] [" + names[m] + "] [QuorvelAPPSDK] message " +
                        std::to_string(m) + "\n";
            EXPECT_EQ(contents, want);
        }
        // enabled() follows the same split as the file column: true exactly when the level is at
        // least 2.
        EXPECT_EQ(logger->enabled(), row.loggerLevel >= 2);
    }
}

TEST_F(QvlLoggerTest, LineFormsFollowPlayerIdThenInstanceNumber) {
    ManualClockScope clock(kNow);
    struct Row {
        std::string playerId;
        int64_t instanceId;
        std::string line;
    };
    // A player id takes the place of the instance number when both are set; instance 0 is shown,
    // so only a negative number leaves the tag bare.
    const std::vector<Row> table = {
        {"", -1, "[ERROR] [QuorvelAPPSDK] hello"},
        {"", 0, "[ERROR] [QuorvelAPPSDK:0] hello"},
        {"", 12, "[ERROR] [QuorvelAPPSDK:12] hello"},
        {"player-7", -1, "[ERROR] [QuorvelAPPSDK:player-7] hello"},
        {"player-7", 3, "[ERROR] [QuorvelAPPSDK:player-7] hello"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.line);
        clearLines();
        auto logger = makeLogger(5, row.playerId, row.instanceId);
        EXPECT_EQ(logger->formatedMessageWithLogLevel(std::string("hello"), 3), row.line);
        // Without a message there is no formatted line at all.
        EXPECT_EQ(logger->formatedMessageWithLogLevel(std::nullopt, 3), std::nullopt);
        logger->logWithLevelMessage(3, "hello");
        waitFor(logger);
        // The console line is the formatted message preceded by "[<whole seconds>] ".
        EXPECT_EQ(lines(), std::vector<std::string>{"[1700000000] " + row.line});
    }
}

TEST_F(QvlLoggerTest, FormatEntryBuildsTheText) {
    auto logger = makeLogger(2);
    // Format and arguments are taken printf-style.
    logger->logWithLevelFormat(2, "%s has %d items", "cart", 3);
    waitFor(logger);
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_NE(lines()[0].find("[INFO] [QuorvelAPPSDK] cart has 3 items"), std::string::npos);
}

TEST_F(QvlLoggerTest, FormatThatCannotBeBuiltIsNotedOnTheConsoleInstead) {
    auto logger = makeLogger(2);
    // A wide character the C locale cannot convert makes the C library refuse the format.
    logger->logWithLevelFormat(2, "lost %lc", static_cast<wint_t>(0x100));
    // A null format pointer is reported as "no format"; the two notes appear in the order the
    // calls were made.
    const char* none = nullptr;
    logger->logWithLevelFormat(2, none);
    waitFor(logger);
    ASSERT_EQ(lines().size(), 2u);
    EXPECT_NE(lines()[0].find("Could not create log message from format: invalid format"), std::string::npos) << lines()[0];
    EXPECT_NE(lines()[1].find("Could not create log message from format: no format"), std::string::npos) << lines()[1];
}

TEST(QvlLoggerStatic, LogLevelFromDevDebugFlagTable) {
    // Level names match regardless of case; any other text, a leading space, null, a number or an
    // array all give level 0.
    const std::vector<std::pair<Value, unsigned>> table = {
        {"Debug", 5}, {"DEBUG", 5}, {"debug", 5}, {"INFO", 2}, {"info", 2}, {"Error", 3}, {"warn", 4},
        {"WARN", 4},  {"verbose", 0}, {"", 0},    {" debug", 0}, {nullptr, 0}, {5, 0},    {Value::array(), 0},
    };
    for (const auto& [flag, level] : table) EXPECT_EQ(QvlLogger::logLevelFromDevDebugFlag(flag), level) << flag.dump();
}

TEST(QvlLoggerStatic, NamesAndFileCaps) {
    // Levels 1 and 2 share the name INFO.
    const std::vector<std::pair<unsigned, std::string>> names = {{1, "INFO"}, {2, "INFO"}, {3, "ERROR"}, {4, "WARN"}, {5, "DEBUG"}};
    for (const auto& [level, name] : names) EXPECT_EQ(QvlLogger::nameForLogLevel(level), name);
    auto logger = QvlLogger::create();
    for (unsigned level = 0; level <= 5; ++level) {
        logger->setLogLevel(level);
        // 52428800 is 50 * kMiB and 2097152 is 2 * kMiB; only level 5 gets the larger cap.
        EXPECT_EQ(logger->maxFileSize(), level == 5 ? 52428800u : 2097152u);
    }
}

TEST_F(QvlLoggerTest, FileIsCreatedPerWeekdayUnderDocumentsAndAppId) {
    ManualClockScope clock(kNow);
    const std::string appId = "PABCDEF12-3456-7890-ABCD-EF1234567890";
    auto numbered = makeLogger(2, "", 3, appId);
    auto plain = makeLogger(2);
    numbered->logWithLevelMessage(2, "first");
    plain->logWithLevelMessage(2, "second");
    // Waits on each logger before reading, since each one's writes must be finished first.
    waitFor(numbered);
    waitFor(plain);

    // File lines carry the whole-second stamp and then the formatted date; console lines carry
    // only the stamp.
    const std::string prefix = "[1700000000] [" + QvlUtil::formattedDate(kNow) + "] ";
    EXPECT_EQ(readAll(logFilePath(3, appId)), creationHeader() + prefix + "[INFO] [QuorvelAPPSDK:3] first\n");
    EXPECT_EQ(readAll(logFilePath(-1)), creationHeader() + prefix + "[INFO] [QuorvelAPPSDK] second\n");

    // A second line the same day is appended, not restarted.
    numbered->logWithLevelMessage(2, "again");
    waitFor(numbered);
    EXPECT_EQ(readAll(logFilePath(3, appId)),
              creationHeader() + prefix + "[INFO] [QuorvelAPPSDK:3] first\n" + prefix + "[INFO] [QuorvelAPPSDK:3] again\n");
}

TEST_F(QvlLoggerTest, FileFromThePreviousWeekIsRestarted) {
    ManualClockScope clock(kNow);
    // The directory must exist before a stale file can be placed at the log path.
    ASSERT_TRUE(std::filesystem::create_directories(dataRoot_.documents()));
    {
        std::ofstream old(logFilePath());
        // A file whose header is from long ago must be discarded on the first write: its old line
        // is gone and it starts with today's header.
        old << "[01/01/2000 00:00:00:000] Created on 2000-01-01.\nold line\n";
    }
    auto logger = makeLogger(2);
    logger->logWithLevelMessage(2, "new line");
    waitFor(logger);
    std::string contents = readAll(logFilePath());
    EXPECT_EQ(contents.find("old line"), std::string::npos);
    EXPECT_EQ(contents.rfind(creationHeader(), 0), 0u) << contents;
    EXPECT_NE(contents.find("new line"), std::string::npos);

    // Same weekday a week later: the file starts afresh again.
    clock.clock().advance(7 * 86400);
    logger->logWithLevelMessage(2, "next week");
    waitFor(logger);
    contents = readAll(logFilePath());
    EXPECT_EQ(contents.find("new line"), std::string::npos);
    EXPECT_EQ(contents.rfind(creationHeader(), 0), 0u) << contents;
    EXPECT_NE(contents.find("next week"), std::string::npos);
}

TEST_F(QvlLoggerTest, SizeCapsRefuseGrowthPastTwoOrFiftyMiB) {
    ManualClockScope clock(kNow);
    struct Row {
        uint64_t size;
        unsigned level;
        bool accepted;
    };
    const std::vector<Row> table = {
        {2 * kMiB, 4, true},        // at the cap one more line still goes in
        {2 * kMiB + 1, 4, false},
        {2 * kMiB + 1, 2, false},
        {2 * kMiB + 1, 5, true},    // debug level has the larger cap
        {50 * kMiB, 5, true},
        {50 * kMiB + 1, 5, false},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(std::to_string(row.size) + " at level " + std::to_string(row.level));
        std::filesystem::remove_all(dataRoot_.documents());
        // The logger seeds at level 2; the level is changed afterwards, so the cap applied is the
        // one in force at write time.
        auto logger = makeLogger(2);
        logger->logWithLevelMessage(2, "seed");   // creates today's file with its header
        waitFor(logger);
        const std::string path = logFilePath();
        // Truncating upward pads the file with zero bytes after the header, so the header stays at
        // the start, as the last check confirms.
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(row.size)), 0);
        clearLines();

        logger->setLogLevel(row.level);
        logger->logWithLevelMessage(2, "line");
        waitFor(logger);
        const uint64_t after = std::filesystem::file_size(path);
        // A line counts as accepted when the file grew. Example: at exactly 2 MiB and level 4 it
        // grows; one byte more and the console shows the refusal note instead, with the same
        // wording even for the 50 MiB cap.
        EXPECT_EQ(after > row.size, row.accepted);
        EXPECT_EQ(sawLineContaining("Error log file size is more than 2 MB"), !row.accepted);
        EXPECT_EQ(readHead(path, 200).rfind(creationHeader(), 0), 0u);
    }
}

TEST_F(QvlLoggerTest, AppendReportsMissingPlaceAndDisabledFileLogging) {
    auto logger = makeLogger(2);
    // An empty string is refused, while a direct append writes the text as given.
    EXPECT_FALSE(logger->appendToLogFile(""));
    EXPECT_TRUE(logger->appendToLogFile("direct\n"));
    EXPECT_NE(readAll(logFilePath()).find("direct\n"), std::string::npos);

    // With file logging off, append returns false and writes nothing.
    logger->setFileLoggingEnabled(false);
    EXPECT_FALSE(logger->appendToLogFile("off\n"));
    EXPECT_EQ(readAll(logFilePath()).find("off"), std::string::npos);
    logger->setFileLoggingEnabled(true);

    // Documents is a plain file: no log file can be made; the console says so.
    std::filesystem::remove_all(dataRoot_.documents());
    { std::ofstream blocker(dataRoot_.documents()); }
    clearLines();
    EXPECT_FALSE(logger->appendToLogFile("nowhere\n"));
    EXPECT_TRUE(sawLineContaining("[WARN] [QuorvelAPPSDK] Failed to create error log file."));
    logger->logWithLevelMessage(2, "console still works");
    waitFor(logger);
    EXPECT_TRUE(sawLineContaining("[INFO] [QuorvelAPPSDK] console still works"));
}

TEST_F(QvlLoggerTest, WriteFailureIsReportedAndLowDiskSpaceGoesToTheMainQueue) {
    ASSERT_TRUE(std::filesystem::create_directories(dataRoot_.documents()));
    // Every write to /dev/full fails, like a full disk.
    std::filesystem::create_symlink("/dev/full", logFilePath());
    struct Row {
        unsigned long long freeBytes;
        bool lowDisk;
    };
    // The low-disk notification depends on the overridden free space: 1024 bytes posts it once; 10
    // GiB posts nothing.
    for (const Row row : {Row{1024, true}, Row{10ull * 1024 * kMiB, false}}) {
        SCOPED_TRACE(row.freeBytes);
        PlatformSettings::shared().setFreeDiskOverride(row.freeBytes);
        auto logger = makeLogger(2);
        std::atomic<int> posted{0};
        std::atomic<bool> onMain{false};
        // Observes only notifications sent by this logger and records whether the handler ran on
        // the main thread.
        auto token = NotificationCenter::shared().addObserver(kLowDiskSpaceNotification, logger.get(), [&](const Notification&) {
            onMain = MainQueue::isMainThread();
            ++posted;
        });
        clearLines();
        logger->logWithLevelMessage(2, "cannot be stored");
        waitFor(logger);
        // Runs the work queued for the main queue so that a posted notification is delivered
        // before the counts are checked.
        MainQueue::drain();
        EXPECT_TRUE(sawLineContaining("[WARN] [QuorvelAPPSDK] Could not write the entry into QvlLogger: "));
        EXPECT_TRUE(sawLineContaining("cannot be stored"));   // the console line came first
        EXPECT_EQ(posted.load(), row.lowDisk ? 1 : 0);
        if (row.lowDisk) {
            EXPECT_TRUE(onMain.load());
        }
    }
}

TEST_F(QvlLoggerTest, LogFileIsClosedOnEveryPath) {
    auto logger = makeLogger(2);
    logger->logWithLevelMessage(2, "warm up");   // first-time allocations out of the count
    waitFor(logger);
    const std::string path = logFilePath();
    // Ample free space keeps the failing-write pass below independent of the machine's real disk.
    PlatformSettings::shared().setFreeDiskOverride(10ull * 1024 * kMiB);

    // Logs 25 lines on one path and compares descriptor counts; a descriptor left open per line
    // would show as a difference of 25.
    const auto repeat = [&](const char* what) {
        const int before = openDescriptorCount();
        for (int i = 0; i < 25; ++i) logger->logWithLevelMessage(2, what);
        waitFor(logger);
        EXPECT_EQ(openDescriptorCount(), before) << what;
    };
    repeat("written");
    // At 3 MiB the file is over the 2 MiB cap of level 2, so the next pass goes through the
    // refusal path.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(3 * kMiB)), 0);
    clearLines();
    repeat("too big");
    EXPECT_TRUE(sawLineContaining("Error log file size is more than 2 MB"));
    std::filesystem::remove(path);
    // The third pass goes through the failing-write path.
    std::filesystem::create_symlink("/dev/full", path);
    clearLines();
    repeat("failing");
    EXPECT_TRUE(sawLineContaining("Could not write the entry into QvlLogger"));
}

TEST_F(QvlLoggerTest, BroadcastIsWrittenByEveryLiveLoggerAtItsOwnLevel) {
    auto a = makeLogger(2, "A");
    auto b = makeLogger(5, "B");
    auto quiet = makeLogger(1, "Q");
    {
        // This logger is destroyed before the broadcast, so a line from it would show the
        // broadcast reaching a dead logger.
        auto gone = makeLogger(5, "GONE");
    }
    // A level-2 broadcast is written by A and B but not by Q, whose level is 1.
    QvlLogger::postLogLevelMessage(2, "to everyone");
    for (auto& logger : {a, b, quiet}) waitFor(logger);
    std::set<std::string> got;
    // Drops the "[seconds] " prefix and uses a set, since the order between loggers is not fixed.
    for (const auto& line : lines()) got.insert(line.substr(line.find(' ') + 1));
    EXPECT_EQ(got, (std::set<std::string>{"[INFO] [QuorvelAPPSDK:A] to everyone", "[INFO] [QuorvelAPPSDK:B] to everyone"}));
    // A and B have no instance number, so both write into this same shared file.
    EXPECT_NE(readAll(logFilePath()).find("[INFO] [QuorvelAPPSDK:A] to everyone"), std::string::npos);

    // A level given as text is read as an integer.
    clearLines();
    // The level arrives as the text "5"; only B, at level 5, writes the DEBUG line.
    NotificationCenter::shared().post(kLogMessageNotification, nullptr, Value{{kLogLevelKey, "5"}, {kLogMessageKey, "debug text"}});
    for (auto& logger : {a, b, quiet}) waitFor(logger);
    EXPECT_EQ(lines().size(), 1u);
    EXPECT_TRUE(sawLineContaining("[DEBUG] [QuorvelAPPSDK:B] debug text"));
}

TEST_F(QvlLoggerTest, LoggersSharingAFileDoNotRestartItUnderEachOther) {
    // Loggers without an instance number share one file; the first lines of a new day
    // from several of them must all survive the file's restart.
    ManualClockScope clock(kNow);
    // Repeated rounds give the race between six loggers several chances to show; the loop stops at
    // the first failure to avoid a flood of messages.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        std::filesystem::remove_all(dataRoot_.documents());
        std::vector<std::shared_ptr<QvlLogger>> loggers;
        // Distinct player ids but no instance number, so all six share one path.
        for (int i = 0; i < 6; ++i) loggers.push_back(makeLogger(2, "L" + std::to_string(i)));
        for (auto& logger : loggers) logger->logWithLevelMessage(2, "first");
        for (auto& logger : loggers) waitFor(logger);
        const std::string contents = readAll(logFilePath());
        EXPECT_EQ(contents.rfind(creationHeader(), 0), 0u) << contents;
        for (int i = 0; i < 6; ++i)
            EXPECT_NE(contents.find("[QuorvelAPPSDK:L" + std::to_string(i) + "] first"), std::string::npos) << contents;
        if (::testing::Test::HasFailure()) break;
    }
}

TEST_F(QvlLoggerTest, CleanupSaysGoodbyeOnlyAtDebugLevel) {
    for (unsigned level : {2u, 5u}) {
        clearLines();
        auto logger = makeLogger(level);
        logger->cleanup();
        // Checked without waitFor, so the goodbye line must reach the sink before cleanup returns.
        EXPECT_EQ(sawLineContaining("[DEBUG] [QuorvelAPPSDK] Error logger is destroyed"), level == 5);
    }
}

TEST_F(QvlLoggerTest, WaitingForQueuedLinesIsBoundedWhenTheSinkIsHeldUp) {
    auto logger = makeLogger(2);
    // A sink held up until the test lets it go (as one waiting for the very thread that waits).
    auto gate = std::make_shared<Semaphore>(0);
    QvlLogger::setConsoleSink([this, gate](const std::string& line) {
        if (line.find("held") != std::string::npos) gate->waitFor(60);
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
    });
    logger->logWithLevelMessage(2, "held");
    // A 0.05-second wait gives up and returns false while the sink is still blocked.
    EXPECT_FALSE(logger->waitForQueuedLines(0.05));
    gate->signal();
    logger->logWithLevelMessage(2, "after");
    // Once released, a long wait returns true, and every line queued before it has been written.
    EXPECT_TRUE(logger->waitForQueuedLines(60));
    EXPECT_TRUE(sawLineContaining("held"));
    EXPECT_TRUE(sawLineContaining("after")) << "every line queued before the wait is written when it returns";
}

TEST_F(QvlLoggerTest, SettingsChangedFromAnotherThreadWhileLinesAreWritten) {
    auto logger = makeLogger(2, "p0", 0, "PABCDEF12-3456-7890-ABCD-EF1234567890");
    std::atomic<bool> stop{false};
    // Cycles levels 2 to 5, so INFO lines are always written; instance numbers 0 to 4 are single
    // digits; file logging is switched off on every seventh step without touching the console.
    std::thread changer([&] {
        for (int i = 0; !stop; ++i) {
            logger->setLogLevel(2 + i % 4);
            logger->setPlayerId(i % 3 == 0 ? "" : "p" + std::to_string(i));
            logger->setInstanceId(i % 5);
            logger->setFileLoggingEnabled(i % 7 != 0);
            logger->setAppId(i % 2 ? "PABCDEF12-3456-7890-ABCD-EF1234567890" : "TABCDEF12-3456-7890-ABCD-EF1234567890");
            std::this_thread::yield();
        }
    });
    std::thread writer([&] {
        for (int i = 0; i < 400; ++i) {
            logger->logWithLevelMessage(2, "line " + std::to_string(i));
            (void)logger->formatedMessageWithLogLevel(std::string("probe"), 3);
        }
    });
    // Waits for the queue, stops the changer, then waits again for any work the last setter calls
    // queued.
    writer.join();
    waitFor(logger);
    stop = true;
    changer.join();
    waitFor(logger);

    // Accepts a bare tag, a player id "p<n>" or a one-digit instance, matching the values the
    // changer can set.
    const std::regex form(R"(\[\d+\] \[INFO\] \[QuorvelAPPSDK(:(p\d+|\d))?\] line \d+)");
    const auto got = lines();
    EXPECT_EQ(got.size(), 400u);
    for (const auto& line : got) EXPECT_TRUE(std::regex_match(line, form)) << line;
}

TEST_F(QvlLoggerTest, AValueFromOutsideNeverStartsALineOfItsOwn) {
    ManualClockScope clock(kNow);
    // A page's id that tries to look like a second, more alarming line; also as the player id.
    const std::string forged = "p1\n[1700000000] [ERROR] [QuorvelAPPSDK] forged\r\n";
    auto logger = makeLogger(3);
    auto named = makeLogger(3, forged);
    logger->logWithLevelMessage(3, "Unknown owner: " + forged);
    QvlLogger::postLogLevelMessage(3, "broadcast " + forged);
    broadcastLog(3, "platform " + forged);
    named->logWithLevelMessage(3, "named");
    waitFor(logger);
    waitFor(named);

    // The newline and carriage return appear as backslash escapes, so the value stays inside its
    // own line.
    const std::string escaped = "p1\\n[1700000000] [ERROR] [QuorvelAPPSDK] forged\\r\\n";
    // Each logger writes the two broadcasts too.
    const auto got = lines();
    // Each logger writes its own line plus both broadcasts: 1 + 1 + 2 + 2 = 6.
    EXPECT_EQ(got.size(), 6u);
    for (const auto& line : got) EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    EXPECT_TRUE(sawLineContaining("[ERROR] [QuorvelAPPSDK] Unknown owner: " + escaped));
    EXPECT_TRUE(sawLineContaining("[ERROR] [QuorvelAPPSDK] broadcast " + escaped));
    EXPECT_TRUE(sawLineContaining("[ERROR] [QuorvelAPPSDK] platform " + escaped));
    EXPECT_TRUE(sawLineContaining("[ERROR] [QuorvelAPPSDK:" + escaped + "] named"));

    // The shared file holds one line per line written: its header and the six.
    const std::string contents = readAll(logFilePath());
    // Seven newlines: the header plus the six lines, since both loggers share the file.
    EXPECT_EQ(std::count(contents.begin(), contents.end(), '\n'), 7);
    EXPECT_EQ(contents.find("\r"), std::string::npos);
}

TEST_F(QvlLoggerTest, AHugeValueMakesABoundedLineWithItsSizeNoted) {
    ManualClockScope clock(kNow);
    // A 1 MiB value used both as the player id and inside the message.
    const std::string huge(1024 * 1024, 'i');
    auto logger = makeLogger(5, huge);
    const std::string message = "QuorvelAppSDKJSHandler: QuorvelKestro instance not created: " + huge;
    logger->logWithLevelMessage(3, message);
    waitFor(logger);
    const auto got = lines();
    ASSERT_EQ(got.size(), 1u);
    // The whole console line stays within kMaxLineBytes plus a small allowance for the prefix.
    EXPECT_LE(got[0].size(), logtext::kMaxLineBytes + 32);
    // The cut player id notes its original size, 1048576 bytes.
    EXPECT_NE(got[0].find("... (cut from 1048576 bytes)] "), std::string::npos) << "the player id, cut";
    EXPECT_NE(got[0].find("instance not created: iiii"), std::string::npos);
    // The message is cut separately and notes its own full size.
    EXPECT_NE(got[0].find("... (cut from " + std::to_string(message.size()) + " bytes)"), std::string::npos) << "the message, cut";
    // The file holds only the header and one bounded line.
    EXPECT_LE(std::filesystem::file_size(logFilePath()), creationHeader().size() + logtext::kMaxLineBytes + 64);
}

TEST_F(QvlLoggerTest, HugeLinesDoNotCarryTheFileFarPastItsCap) {
    // A body of several MiB logged at DEBUG once took a file far past its cap in one line.
    struct Row {
        unsigned level;
        uint64_t cap;
    };
    // Level 2 uses the 2 MiB cap and level 5 the 50 MiB cap.
    for (const Row row : {Row{2, 2 * kMiB}, Row{5, 50 * kMiB}}) {
        SCOPED_TRACE("level " + std::to_string(row.level));
        std::filesystem::remove_all(dataRoot_.documents());
        auto logger = makeLogger(row.level);
        logger->logWithLevelMessage(2, "seed");
        waitFor(logger);
        const std::string path = logFilePath();
        // Leaving the file 100 bytes under the cap lets the first large line in.
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(row.cap - 100)), 0);

        clearLines();
        const std::string body(8 * kMiB, 'b');
        // Three 8 MiB lines and then a short one; only the first is expected in the file.
        for (int i = 0; i < 3; ++i) logger->logWithLevelMessage(2, "Response body: " + body);
        logger->logWithLevelMessage(2, "a short line after them");
        waitFor(logger);
        // The file was below its cap, so the first line is written whole, bounded, and takes
        // the file past the cap; nothing after it is written, however short.
        const uint64_t size = std::filesystem::file_size(path);
        EXPECT_LE(size, row.cap + logtext::kMaxLineBytes + 64);
        EXPECT_GT(size, row.cap);
        std::ifstream in(path, std::ios::binary);
        // Reads only what was added after the earlier end of the file.
        in.seekg(static_cast<std::streamoff>(row.cap - 100));
        const std::string added((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(added.size(), size - (row.cap - 100));
        EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1) << "one line past the cap, no more";
        EXPECT_NE(added.find("Response body: bbbb"), std::string::npos);
        EXPECT_EQ(added.find("a short line after them"), std::string::npos);
        size_t refusals = 0;
        for (const auto& line : lines()) refusals += line.find("Error log file size is more than 2 MB") != std::string::npos;
        // Two large lines and the short one are refused: three notes in all.
        EXPECT_EQ(refusals, 3u) << "each line after the one that passed the cap is refused";
    }
}
