/*
 * Exercises the error reporter inside a fake engine that has a worker thread, cache and transfer
 * queues, a status manager, a keychain and a manual clock. Reports made through
 * reportErrorWithCodeMessage, reportErrorWithCodeFormat or reportExceptionInMethod reach the
 * reporter's error collection only after its queue has run them, so each test drains that queue
 * before reading. processShutdown, or the one-shot timer that startReporting arms from
 * logReportInterval, packs the collected lines into error-ping URLs, stores each one as a row of
 * table 0 and empties the collection. The times in the lines are the manual clock's seconds.
 */
#include "foundation/QvlApiStatusManager.h"
#include "foundation/QvlCache.h"
#include "foundation/QvlErrorCollection.h"
#include "foundation/QvlErrorReporter.h"
#include "foundation/QvlGlobalsStorage.h"
#include "foundation/QvlLogger.h"
#include "foundation/QvlKeychainStorage.h"
#include "platform/PlatformSettings.h"
#include "platform/RunLoopThread.h"
#include "platform/Text.h"
#include "FakeEngine.h"
#include "RecordingDoubles.h"
#include "TestSupport.h"

#include <sqlite3.h>

#include <cwchar>

using namespace quorvel;
using quorvel::testing::FakeEngine;
using quorvel::testing::FakeEngineParts;
using quorvel::testing::RecordingLogger;
using quorvel::testing::waitUntil;

namespace {

// Put into both the globals and the ping store; each ping URL must close its message with ",c13_"
// followed by this id, and the insert-refusal test uses it to find the cache database.
constexpr const char* kAppId = "PA1B2C3D4-E5F6-0718-293A-4B5C6D7E8F90";

// The shared fake engine, but with the library's own logger and error reporter: the
// reporter under test is the one the other parts report to.
class ReporterEngine : public FakeEngine {
public:
    std::shared_ptr<QvlLogger> logger() const override { return libraryLogger; }
    std::shared_ptr<QvlErrorReporter> errorReporter() const override { return libraryReporter; }

    std::shared_ptr<RecordingLogger> libraryLogger;
    std::shared_ptr<QvlErrorReporter> libraryReporter;

protected:
    // shared_from_this only works on an engine already owned by a shared_ptr, which SetUp ensures
    // by creating it with make_shared before calling build.
    void buildDiagnostics() override {
        // The tests read this logger back through count(message, level), for example the
        // stored-ping announcement at level 2.
        libraryLogger = std::make_shared<RecordingLogger>(5);
        libraryReporter = QvlErrorReporter::create(shared_from_this());
    }
};

class QvlErrorReporterTest : public quorvel::testing::KestroTest {
protected:
    void SetUp() override {
        FakeEngineParts parts;
        parts.workerThread = true;
        // The worker shares the fixture's manual clock, so report times and the reporting timer
        // move only when a test sets or advances it.
        parts.workerClock = clock_.shared();
        parts.cacheQueue = true;
        parts.transferQueue = true;
        parts.statusManager = true;
        parts.keychain = true;
        parts.globals = {{"zub_appid", kAppId}, {"zub_sfcode", "cert"}};
        parts.pingStoreAppId = kAppId;
        worker_ = std::make_shared<ReporterEngine>();
        worker_->build(parts);
        // Each test talks to the reporter that the engine itself created, not to a separate
        // instance.
        reporter_ = worker_->libraryReporter;
    }
    // Stopping the worker thread keeps a pending timer or posted task from running after the
    // fixture is gone.
    void TearDown() override { worker_->thread_->stop(); }
    // An empty sync block returns only after every task queued earlier on the reporter's queue has
    // run, so earlier reports are in the collection by then.
    void drainReporter() { reporter_->errorReporterQueue()->sync([] {}); }
    // Table 0 holds the stored error pings as upload rows; each row carries the ping URL under
    // "msg" together with its type, processor and request type.
    Value errorRows() { return Value(worker_->storedRows(0)); }

    quorvel::testing::ManualClockScope clock_;
    std::shared_ptr<ReporterEngine> worker_;
    std::shared_ptr<QvlErrorReporter> reporter_;
};

} // namespace

// Codes 0, 19, -1 and 100 lie outside one to eighteen and are dropped, so only code 18 is counted;
// rfind at position 0 checks that the line starts with the prefix.
TEST_F(QvlErrorReporterTest, CodesOutsideOneToEighteenAreIgnored) {
    for (int code : {0, 19, -1, 100}) reporter_->reportErrorWithCodeMessage(code, "ignored");
    reporter_->reportErrorWithCodeMessage(18, "kept");
    drainReporter();
    EXPECT_EQ(reporter_->errorCollection()->numberOfErrorsCollected(), 1);
    auto lines = reporter_->errorCollection()->stringsForCollection();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("code=18,count=1,", 0), 0u);
}

TEST_F(QvlErrorReporterTest, KeepsCountLastMessageAndLastThreeTimes) {
    clock_.clock().set(10);
    // The clock starts at 10 and moves 10 after each drained report, so the four reports carry
    // times 10, 20, 30 and 40; the line keeps the newest three, newest first, and only the last
    // message.
    for (int i = 1; i <= 4; ++i) {
        reporter_->reportErrorWithCodeMessage(9, "message " + std::to_string(i));
        drainReporter();
        clock_.clock().advance(10);
    }
    auto lines = reporter_->errorCollection()->stringsForCollection();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "code=9,count=4,t1=40,t2=30,t3=20,msg=message 4");
}

TEST_F(QvlErrorReporterTest, TimesAreNotCutTo32Bits) {
    // 5000000000 is past both 2147483647 and 4294967296, so a time cut to 32 bits, signed or
    // unsigned, would print a different number; the unused second and third times print as 0.
    clock_.clock().set(5000000000.0);  // beyond 2038
    reporter_->reportErrorWithCodeMessage(4, "late");
    drainReporter();
    EXPECT_EQ(reporter_->errorCollection()->stringsForCollection()[0], "code=4,count=1,t1=5000000000,t2=0,t3=0,msg=late");
}

// The report lines packed into one error ping's URL (the message is its first query value).
std::vector<std::string> linesOfErrorPing(const std::string& url) {
    const std::string start = "message=";
    const size_t from = url.find(start);
    // The message runs from just after "message=" to the ",c13_" before the app id; a URL that
    // lacks either marker, or has them in the wrong order, yields no lines.
    const size_t to = url.find(",c13_");
    if (from == std::string::npos || to == std::string::npos || to < from) return {};
    const std::string message = quorvel::testing::percentDecoded(url.substr(from + start.size(), to - from - start.size()));
    std::vector<std::string> lines;
    size_t begin = 0;
    // Lines are joined by '|': "a|b|c" gives a, b and c, and a message without a bar comes back as
    // a single line.
    for (size_t bar = message.find('|'); bar != std::string::npos; bar = message.find('|', begin)) {
        lines.push_back(message.substr(begin, bar - begin));
        begin = bar + 1;
    }
    lines.push_back(message.substr(begin));
    return lines;
}

// Twelve lines whose messages grow by 40 characters per code, from 190 to 630, are collected and
// then flushed by processShutdown into as many pings as the length limit requires.
TEST_F(QvlErrorReporterTest, ErrorPingsArePackedUnderTheLengthLimitAndStored) {
    // Lines of different lengths, so that a ping cannot come out right by accident.
    for (int code = 1; code <= 12; ++code) reporter_->reportErrorWithCodeMessage(code, std::string(150 + 40 * code, 'x'));
    drainReporter();
    const auto expectedLines = reporter_->errorCollection()->stringsForCollection();
    reporter_->processShutdown();
    Value rows = errorRows();
    ASSERT_TRUE(rows.is_array());
    // The per-ping budget: the maximum length (1800) less the template's own length.
    const long budget = 1800 - static_cast<long>(text::utf16Length(reporter_->errorURLString()));
    std::vector<std::string> packed;
    std::vector<std::vector<std::string>> pings;
    for (const auto& row : rows) pings.push_back(linesOfErrorPing(row["msg"].get<std::string>()));
    // The messages alone add up to 150·12 + 40·78 = 4920 characters, so with a budget under 1800
    // at least three pings are needed.
    ASSERT_GE(pings.size(), 3u);
    for (size_t i = 0; i < pings.size(); ++i) {
        long length = 0;
        // A ping's length is the sum of its lines' UTF-16 lengths, leaving out the '|' separators.
        for (const auto& line : pings[i]) length += static_cast<long>(text::utf16Length(line));
        // Within the budget, separators not counted...
        EXPECT_LE(length, budget) << "ping " << i;
        // ...and full: the next ping's first line would not have fitted.
        if (i + 1 < pings.size()) {
            EXPECT_GT(length + static_cast<long>(text::utf16Length(pings[i + 1].front())), budget) << "ping " << i;
        }
        // Joining the lines of every ping in row order must give back the collection's lines
        // exactly.
        packed.insert(packed.end(), pings[i].begin(), pings[i].end());
    }
    // Every line exactly once, in code order.
    EXPECT_EQ(packed, expectedLines);
    for (const auto& row : rows) {
        // Every stored ping is a row of type 10 with processor 100, sent by GET.
        EXPECT_EQ(row["type"], "10");
        EXPECT_EQ(row["processor"], "100");
        EXPECT_EQ(row["requesttype"], "GET");
        const std::string url = row["msg"];
        EXPECT_EQ(url.rfind("https://secure-cert.", 0), 0u) << url;
        // The first line, percent-encoded, starts with "code=" right after the message parameter.
        EXPECT_NE(url.find("/cgi-bin/error?message=code%3D"), std::string::npos) << url;
        EXPECT_NE(url.find(std::string(",c13_") + kAppId), std::string::npos) << url;
    }
    // The shutdown flush empties the collection once its lines are stored.
    EXPECT_EQ(reporter_->errorCollection()->numberOfErrorsCollected(), 0);
    // The upload runs on the transfer side, so the test waits for it; several stored rows lead to
    // exactly one upload.
    EXPECT_TRUE(waitUntil([&] { return worker_->errorUploads.load() == 1; }));
}

// The announcement is logged at level 2 after the first ping's row is stored; once a trigger makes
// every insert fail, the second ping adds neither a row nor a second announcement.
TEST_F(QvlErrorReporterTest, StoredIsAnnouncedOnlyWhenTheInsertSucceeded) {
    const std::string announcement = "Error Ping is created and saved to Upload";
    reporter_->reportErrorWithCodeMessage(4, "first");
    drainReporter();
    reporter_->processShutdown();
    ASSERT_EQ(errorRows().size(), 1u);
    EXPECT_EQ(worker_->libraryLogger->count(announcement, 2), 1u);

    // Another connection makes the store refuse every new upload row.
    auto path = QvlCache::databasePathForInstanceId(std::string("0"), std::string(kAppId), nullptr);
    ASSERT_TRUE(path);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path->c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TRIGGER refuse BEFORE INSERT ON upload BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // The trigger belongs to the database schema, so it stays in force for the cache's own
    // connection after this one closes.
    sqlite3_close(db);
    reporter_->reportErrorWithCodeMessage(4, "second");
    drainReporter();
    reporter_->processShutdown();
    EXPECT_EQ(errorRows().size(), 1u);
    EXPECT_EQ(worker_->libraryLogger->count(announcement, 2), 1u);
}

// The keychain's template has slots for the message, zub_deviceid, zub_quid and zub_useroptout,
// and only the tail after the message is checked: both ids are filled only in the allowed case,
// and in every other case they stay empty while the opt-out slot says true.
TEST_F(QvlErrorReporterTest, ATemplateGetsTheDeviceIdOnlyWhilePingsMayCarryItAndSaysWhenItIsHeldBack) {
    worker_->keychain_->setErrorURL(
        std::string("https://err.example.test/e?m=|!(zub_errormessage)!|&d=|![zub_deviceid]!|&q=|![zub_quid]!|&u=|![zub_useroptout]!|"));
    worker_->setGlobal("zub_deviceid", Value("DEVID1"));
    worker_->setGlobal("zub_quid", Value("DEVID1"));
    const struct {
        const char* name;
        bool tracking;
        const char* optOutVariable;
        bool storedOptOut;
        const char* expected;
    } cases[] = {
        {"allowed", true, "", false, "&d=DEVID1&q=DEVID1&u="},
        // Stored by userOptOut, its recorded command not yet replayed into the variable: the
        // ping that holds the id back says so all the same.
        {"stored opt-out", true, "", true, "&d=&q=&u=true"},
        {"opt-out variable", true, "true", false, "&d=&q=&u=true"},
        {"ad tracking off", false, "", false, "&d=&q=&u=true"},
    };
    for (const auto& c : cases) {
        // Each case sets the advertising identifier with its tracking flag, the stored opt-out and
        // the zub_useroptout variable before reporting, so those settings decide the case's single
        // ping.
        PlatformSettings::shared().setAdvertisingIdentifier("6D92078A-8246-4BA4-AE5B-76104861E7DC", c.tracking);
        worker_->keychain_->setUserOptOut(c.storedOptOut);
        worker_->setGlobal("zub_useroptout", Value(c.optOutVariable));
        reporter_->reportErrorWithCodeMessage(4, c.name);
        drainReporter();
        reporter_->processShutdown();
        const Value rows = errorRows();
        ASSERT_EQ(rows.size(), 1u) << c.name;
        const std::string url = rows[0]["msg"];
        const std::string expected = c.expected;
        // An ends-with check: the URL must close with the case's expected tail.
        EXPECT_TRUE(url.size() >= expected.size() && url.compare(url.size() - expected.size(), expected.size(), expected) == 0)
            << c.name << ": " << url;
        // Clearing the table on the cache queue after each check keeps the next case's expected
        // row count of 1 about its own ping.
        worker_->cacheQueue_->sync([&] { worker_->cache_->deleteRowsOfTable(0); });
    }
}

// With an empty collection processShutdown stores nothing; syncing the transfer queue lets any
// upload it might have queued run before the counter is read.
TEST_F(QvlErrorReporterTest, NoErrorsMeansNoPingAndNoUpload) {
    reporter_->processShutdown();
    EXPECT_TRUE(errorRows().empty());
    worker_->transferQueue_->sync([] {});
    EXPECT_EQ(worker_->errorUploads.load(), 0);
}

TEST_F(QvlErrorReporterTest, MaxLengthFromGlobalsOnlyWhenPositive) {
    // A tiny limit makes the template longer than the maximum: all lines go into one ping.
    worker_->globals_->setObjectForKey(Value("50"), std::string("zub_maxlength"));
    for (int code = 1; code <= 5; ++code) reporter_->reportErrorWithCodeMessage(code, std::string(300, 'y'));
    drainReporter();
    reporter_->processShutdown();
    EXPECT_EQ(errorRows().size(), 1u);
    // "0", "-5" and "abc" are not positive numbers, so the default limit applies: eight lines of
    // over 300 characters, more than 2400 in all, exceed the 1800 maximum and need at least two
    // pings.
    for (const char* ignored : {"0", "-5", "abc"}) {
        worker_->globals_->setObjectForKey(Value(ignored), std::string("zub_maxlength"));
        for (int code = 1; code <= 8; ++code) reporter_->reportErrorWithCodeMessage(code, std::string(300, 'z'));
        drainReporter();
        // Rows from the earlier flush are removed first, so the count covers only this iteration's
        // pings.
        worker_->cacheQueue_->sync([&] { worker_->cache_->deleteRowsOfTable(0); });
        reporter_->processShutdown();
        EXPECT_GE(errorRows().size(), 2u) << ignored;
    }
}

// A single reportExceptionInMethod call counts as one code-14 error whose message names the
// method, and it also sets the status manager's last error code to 1008.
TEST_F(QvlErrorReporterTest, ExceptionBecomesStatus1008AndCode14) {
    std::runtime_error boom("boom");
    reporter_->reportExceptionInMethod(&boom, "play:");
    drainReporter();
    EXPECT_EQ(reporter_->errorCollection()->countForCode(14), 1);
    EXPECT_EQ(reporter_->errorCollection()->itemForCode(14).message.value_or(""), "Catched exception in play:");
    Value lastError = worker_->status_->lastError();
    EXPECT_EQ(lastError[kQvlErrorStatusKey]["code"], 1008);
}

TEST_F(QvlErrorReporterTest, FormattedReportBuildsTheMessage) {
    // The format and its arguments are expanded printf-style before the message is stored under
    // code 9.
    reporter_->reportErrorWithCodeFormat(9, "%s failed %d times", "upload", 3);
    drainReporter();
    EXPECT_EQ(reporter_->errorCollection()->itemForCode(9).message.value_or(""), "upload failed 3 times");
}

TEST_F(QvlErrorReporterTest, FormatThatCannotBeBuiltIsReportedAsCaughtException) {
    // A wide character the C locale cannot convert makes the C library refuse the format.
    reporter_->reportErrorWithCodeFormat(9, "lost %lc", static_cast<wint_t>(0x100));
    drainReporter();
    // Code 9 stays at zero: the format that failed is recorded as a code-14 exception naming
    // reportErrorWithCode:format:, with the same 1008 status a reported exception gets.
    EXPECT_EQ(reporter_->errorCollection()->countForCode(9), 0);
    EXPECT_EQ(reporter_->errorCollection()->countForCode(14), 1);
    EXPECT_EQ(reporter_->errorCollection()->itemForCode(14).message.value_or(""),
              "Catched exception in reportErrorWithCode:format:");
    EXPECT_EQ(worker_->status_->lastError()[kQvlErrorStatusKey]["code"], 1008);
}

TEST_F(QvlErrorReporterTest, TimerTurnsCountsIntoPingsAndReschedules) {
    // With a 60-second interval, the first error is collected before startReporting arms the
    // timer.
    worker_->logReportInterval = 60;
    reporter_->reportErrorWithCodeMessage(9, "first");
    drainReporter();
    reporter_->startReporting();
    // An empty task run on the worker thread makes sure the timer is armed before the clock is
    // moved past it.
    worker_->thread_->postAndWait([] {});
    clock_.clock().advance(60);
    EXPECT_TRUE(waitUntil([&] { return errorRows().size() == 1; }));
    reporter_->reportErrorWithCodeMessage(9, "second");
    drainReporter();
    // The next one-shot timer was scheduled after the firing.
    EXPECT_TRUE(waitUntil([&] {
        // The clock is advanced on every poll, so the rescheduled timer fires on whichever pass
        // reaches its due time; a second row shows it was armed again after the first firing.
        clock_.clock().advance(60);
        return errorRows().size() == 2;
    }));
}

TEST_F(QvlErrorReporterTest, ZeroIntervalStartsNoTimer) {
    // With an interval of 0, startReporting arms nothing, so 100000 seconds later the table is
    // still empty and the error leaves only through processShutdown.
    worker_->logReportInterval = 0;
    reporter_->reportErrorWithCodeMessage(9, "only at shutdown");
    drainReporter();
    reporter_->startReporting();
    worker_->thread_->postAndWait([] {});
    clock_.clock().advance(100000);
    worker_->thread_->postAndWait([] {});
    // Draining both the worker thread and the reporter queue rules out a ping still on its way
    // when the table is read.
    reporter_->errorReporterQueue()->sync([] {});
    EXPECT_TRUE(errorRows().empty());
    reporter_->processShutdown();
    EXPECT_EQ(errorRows().size(), 1u);
}
