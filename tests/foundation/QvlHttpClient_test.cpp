/*
 * Tests QvlHttpClient's synchronous requests against local HTTP and HTTPS test servers.
 * syncRequestWithHttpMethod builds a request with requestForHttpMethod and sends it on the
 * caller's thread or on a pool thread. It answers through out-pointers: return code 0 and the HTTP
 * status when an answer arrives, and -1 with the status left untouched when none does. Requests
 * that cannot be built are reported to the worker's error reporter as code 8, and transport
 * failures as code 9. The worker also supplies the logger and a work gate; closing that gate, like
 * the cancel notification, stops further sends. The last tests run in child processes to check
 * what a request that is running, starting or queued meets when the process exits.
 */
#include "foundation/QvlHttpClient.h"

#include "foundation/QvlWorkerContext.h"
#include "foundation/QvlErrorReporter.h"
#include "foundation/QvlLogger.h"
#include "foundation/QvlWorkGate.h"
#include "platform/Executor.h"
#include "platform/NotificationCenter.h"
#include "platform/Semaphore.h"
#include "platform/SerialQueue.h"
#include "platform/JsonBounds.h"
#include "LocalHttpServer.h"
#include "PeakMemory.h"
#include "TestSupport.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace quorvel;
using quorvel::testing::LocalHttpServer;
using quorvel::testing::LocalHttpsServer;
using quorvel::testing::PeakGrowth;
using quorvel::testing::secondsSince;
using quorvel::testing::waitUntil;
using quorvel::testing::RecordedRequest;
using quorvel::testing::ServerResponse;

namespace {

using Line = std::pair<unsigned, std::string>;
using ErrorReport = std::pair<int, std::string>;

// Keeps every (level, message) pair under a mutex, because a transfer on a pool thread may log
// while the test thread reads; lines() returns a copy.
class RecordingLogger : public QvlLogger {
public:
    // The level is set to 5, the level of the most detailed lines the tests look for; failures are
    // checked at level 3.
    RecordingLogger() { setLogLevel(5); }
    void logWithLevelMessage(unsigned level, const std::string& message) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.emplace_back(level, message);
    }
    std::vector<Line> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    bool has(const Line& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    }

private:
    std::mutex mutex_;
    std::vector<Line> lines_;
};

// Records (code, message) pairs and the method names of exceptions instead of collecting them;
// clear() empties only the error list, not the exception names.
class RecordingReporter : public QvlErrorReporter {
public:
    explicit RecordingReporter(const std::shared_ptr<QvlLogger>& logger) : QvlErrorReporter(logger) {}
    // The base holds the logger weakly, so this returns null once the logger is released.
    std::shared_ptr<QvlLogger> logger() const override { return logger_.lock(); }
    void reportErrorWithCodeMessage(int code, const std::string& message) override {
        std::lock_guard<std::mutex> lock(mutex_);
        errors_.emplace_back(code, message);
    }
    void reportExceptionInMethod(const std::exception*, const std::string& method) override {
        std::lock_guard<std::mutex> lock(mutex_);
        exceptions_.push_back(method);
    }
    std::vector<ErrorReport> errors() {
        std::lock_guard<std::mutex> lock(mutex_);
        return errors_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        errors_.clear();
    }
    size_t exceptionCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return exceptions_.size();
    }

private:
    std::mutex mutex_;
    std::vector<ErrorReport> errors_;
    std::vector<std::string> exceptions_;
};

// Supplies the client with its logger, reporter and work gate; its address is also the sender that
// cancel notifications are matched against.
class FakeWorker : public QvlWorkerContext {
public:
    std::shared_ptr<QvlLogger> logger() const override { return logger_; }
    std::shared_ptr<QvlErrorReporter> errorReporter() const override { return reporter_; }
    std::shared_ptr<QvlWorkGate> workGate() const override { return gate_; }
    std::shared_ptr<QvlLogger> logger_;
    std::shared_ptr<QvlErrorReporter> reporter_;
    // Each worker gets its own gate, which stays open until a test closes it, as the start of a
    // shutdown does.
    std::shared_ptr<QvlWorkGate> gate_ = QvlWorkGate::create();
};

// What a timeout reports, and also what a request refused after a cancel reports: these two
// reports, in this order.
const std::vector<ErrorReport> kTimeoutReports{{9, "No Response received"}, {9, "HttpClient received nil response"}};
// The code follows this prefix as a decimal number; the tests expect 7 for a refused connection
// and 42 for a cancelled transfer.
const std::string kFailedWithCode = "HttpClient failed to send request with error code ";

struct Result {
    std::optional<std::string> body;
    // Both fields start at 12345 so a test can tell an untouched out-value from one the client
    // wrote; every failure leaves status at 12345.
    int64_t retCode = 12345;   // sentinel: not written
    int64_t status = 12345;
};

/// Sets the process-wide extra CA for one scope.
class TrustedCAScope {
public:
    explicit TrustedCAScope(const std::string& path) { QvlHttpClient::setAdditionalTrustedCAFile(path); }
    ~TrustedCAScope() { QvlHttpClient::setAdditionalTrustedCAFile(std::nullopt); }
};

// Every test runs twice: with the transfer on a pool thread, and on the caller's thread (the
// default); the rules are the same.
class QvlHttpClientTest : public quorvel::testing::KestroTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        // The worker is wired up before the client is made, so the client sees this logger and
        // reporter from its first request on.
        worker_->logger_ = logger_;
        worker_->reporter_ = reporter_;
        client_ = makeClient(worker_);
        ASSERT_TRUE(client_);
    }

    std::shared_ptr<QvlHttpClient> makeClient(const std::weak_ptr<QvlWorkerContext>& worker) const {
        auto client = QvlHttpClient::create(worker);
        // true runs the transfer on the caller's thread and false on a pool thread; create may
        // return null, so the call is guarded.
        if (client) client->setPerformsOnCallerThread(GetParam());
        return client;
    }

    Result get(const std::string& pathAndQuery, double timeout = 5.0, const Value& agent = nullptr) {
        Result r;
        // Both out-pointers are always passed, so the status is logged and written whenever an
        // answer arrives.
        r.body = client_->syncRequestWithHttpMethod("GET", server_.url(pathAndQuery), "", agent, timeout, &r.retCode, &r.status);
        return r;
    }

    LocalHttpServer server_;   // declared first: outlives the client and its connections
    std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
    std::shared_ptr<RecordingReporter> reporter_ = std::make_shared<RecordingReporter>(logger_);
    // The client receives this worker as a weak pointer, so the fixture's shared_ptr is what keeps
    // it alive during the test.
    std::shared_ptr<FakeWorker> worker_ = std::make_shared<FakeWorker>();
    std::shared_ptr<QvlHttpClient> client_;
};

// --- building requests -----------------------------------------------------------------

TEST_P(QvlHttpClientTest, GetUrlCarriesTheMessageAsQueryAndDefaultHeaders) {
    // For GET the message becomes the query after '?', the body stays empty, and the text/plain
    // and gzip headers are set by default; with an empty message the URL is left as given.
    auto withQuery = client_->requestForHttpMethod("GET", "http://h.example/p", "a=1&b=2", nullptr, 5);
    ASSERT_TRUE(withQuery);
    EXPECT_EQ(withQuery->url, "http://h.example/p?a=1&b=2");
    EXPECT_EQ(withQuery->header("content-type"), "text/plain");
    EXPECT_EQ(withQuery->header("Accept"), "text/plain");
    EXPECT_EQ(withQuery->header("Accept-Encoding"), "gzip");
    EXPECT_TRUE(withQuery->body.empty());
    EXPECT_EQ(withQuery->timeout, 5);

    auto plain = client_->requestForHttpMethod("GET", "http://h.example/p", "", nullptr, 5);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->url, "http://h.example/p");

    // The transport frames the message itself: a caller's framing headers are dropped.
    auto framed = client_->requestForHttpMethod("GET", "http://h.example/p", "",
                                                Value{{"Content-Length", "5"}, {"transfer-encoding", "chunked"}}, 5);
    ASSERT_TRUE(framed);
    EXPECT_FALSE(framed->header("Content-Length"));
    EXPECT_FALSE(framed->header("Transfer-Encoding"));
    // Dropping the framing headers is silent: nothing reaches the reporter.
    EXPECT_TRUE(reporter_->errors().empty());
}

TEST_P(QvlHttpClientTest, PostPutsTheMessageInTheBodyWithItsByteCount) {
    // "k=v&name=Zo" is 11 bytes and the last character takes two, so Content-Length must be 13,
    // replacing the caller's "1", even though the text has 12 characters.
    const std::string message = "k=v&name=Zo\xC3\xAB";   // 13 bytes, 12 characters
    auto request = client_->requestForHttpMethod("POST", "http://h.example/p", message,
                                                 Value{{"Content-Type", "application/json"}, {"Content-Length", "1"}}, 2);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->url, "http://h.example/p");
    EXPECT_EQ(request->body, message);
    EXPECT_EQ(request->header("Content-Length"), "13");
    EXPECT_EQ(request->header("Content-Type"), "application/json");   // the caller's replaces the default
    // A POST gets no default Accept header, and its default Content-Type,
    // application/x-www-form-urlencoded, gives way to the caller's.
    EXPECT_FALSE(request->header("Accept"));
}

// Every case fails before any connection is made: the body is empty, both out-values keep 777, and
// exactly two code-8 reports arrive, the specific cause first and the generic "Cannot create URL
// request" second.
TEST_P(QvlHttpClientTest, RequestsThatCannotBeBuiltReportErrorEight) {
    struct Case {
        const char* name;
        std::string method;
        Value host;
        double timeout;
        std::string firstMessage;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The method must match exactly, so "get" fails as PUT does; a host that is null, empty or not
    // a string counts as empty; a space or a line break makes the URL unbuildable; and a zero or
    // NaN time-out makes the request itself fail.
    const std::vector<Case> cases{
        {"put", "PUT", "http://h.example/", 5, "Incorrect request method"},
        {"lower-case get", "get", "http://h.example/", 5, "Incorrect request method"},
        {"null host", "GET", nullptr, 5, "Empty host"},
        {"empty host", "GET", "", 5, "Empty host"},
        {"number host", "GET", 42, 5, "Empty host"},
        {"space in URL", "GET", "http://h.exa mple/", 5, "Cannot create NSURL object"},
        {"line break in URL", "GET", "http://h.example/\r\nX: y", 5, "Cannot create NSURL object"},
        {"zero time-out", "GET", "http://h.example/", 0, "Cannot create NSURLRequest"},
        {"NaN time-out", "POST", "http://h.example/", nan, "Cannot create NSURLRequest"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reporter_->clear();
        int64_t ret = 777, status = 777;
        auto body = client_->syncRequestWithHttpMethod(c.method, c.host, "a=1", nullptr, c.timeout, &ret, &status);
        EXPECT_FALSE(body);
        EXPECT_EQ(ret, 777);
        EXPECT_EQ(status, 777);
        EXPECT_EQ(reporter_->errors(), (std::vector<ErrorReport>{{8, c.firstMessage}, {8, "Cannot create URL request"}}));
    }
    // The server saw nothing from any of the nine cases.
    EXPECT_EQ(server_.requestCount(), 0u);
}

// --- answers ----------------------------------------------------------------------------

TEST_P(QvlHttpClientTest, StatusCodesAndBodiesAreReturnedWithReturnCodeZero) {
    // Error statuses are answers too: 400, 404, 500 and 503 return their bodies with return code 0
    // and no report, and each status is logged at level 5.
    const std::vector<std::pair<int, std::string>> cases{
        {200, "fine"}, {201, "created"}, {204, ""}, {400, "bad"}, {404, "not here"}, {500, "broken"}, {503, ""}};
    for (const auto& [status, body] : cases) {
        SCOPED_TRACE(status);
        reporter_->clear();
        const std::string path = "/status/" + std::to_string(status);
        server_.setResponse(path, ServerResponse::withStatus(status, body));
        Result r = get(path);
        ASSERT_TRUE(r.body);
        EXPECT_EQ(*r.body, body);
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.retCode, 0);
        EXPECT_TRUE(reporter_->errors().empty());
        EXPECT_TRUE(logger_->has({5, "QvlHttpClient request returned with statusCode: " + std::to_string(status)}));
    }
}

// An empty answer is an engaged optional holding "", which a caller can tell apart from the empty
// optional of a failure.
TEST_P(QvlHttpClientTest, AnEmptyBodyIsABodyNotAFailure) {
    server_.setResponse("/empty", ServerResponse::ok(""));
    Result r = get("/empty");
    ASSERT_TRUE(r.body);
    EXPECT_TRUE(r.body->empty());
    EXPECT_EQ(r.retCode, 0);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(reporter_->errors().empty());
}

// Without a status pointer the client logs no status line at all.
TEST_P(QvlHttpClientTest, StatusIsNotAskedForWhenNoPointerIsGiven) {
    server_.setResponse("/x", ServerResponse::ok("x"));
    auto body = client_->syncRequestWithHttpMethod("GET", server_.url("/x"), "", nullptr, 5);
    EXPECT_EQ(body, "x");
    for (const auto& line : logger_->lines()) EXPECT_EQ(line.second.find("statusCode"), std::string::npos);
}

TEST_P(QvlHttpClientTest, GetSendsQueryAndHeadersToTheServer) {
    server_.setResponse("/conf/app.json", ServerResponse::ok("{}", "application/json"));
    int64_t ret = -5;
    // The number 7 in the header map is sent as the text "7", and the percent signs in User-Agent
    // go out unchanged.
    auto body = client_->syncRequestWithHttpMethod("GET", server_.url("/conf/app.json"), "devid=abc&osver=12.1",
                                                   Value{{"User-Agent", "%%%id-1%%%"}, {"X-Number", 7}}, 5, &ret);
    EXPECT_EQ(body, "{}");
    EXPECT_EQ(ret, 0);
    ASSERT_EQ(server_.requestCount(), 1u);
    RecordedRequest seen = *server_.lastRequest();
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.path, "/conf/app.json");
    EXPECT_EQ(seen.query, "devid=abc&osver=12.1");
    EXPECT_EQ(seen.queryParameter("osver"), "12.1");
    EXPECT_EQ(seen.header("User-Agent"), "%%%id-1%%%");
    EXPECT_EQ(seen.header("X-Number"), "7");
    EXPECT_EQ(seen.header("Content-Type"), "text/plain");
    EXPECT_EQ(seen.header("Accept"), "text/plain");
    EXPECT_EQ(seen.header("Accept-Encoding"), "gzip");
    EXPECT_TRUE(seen.body.empty());
    // The logged URL is the full one, with the message appended as its query.
    EXPECT_TRUE(logger_->has({5, "Sending Message : GET : " + server_.url("/conf/app.json?devid=abc&osver=12.1")}));
}

TEST_P(QvlHttpClientTest, PostSendsBodyAndHeadersToTheServer) {
    server_.setResponse("/cgi-bin/log", ServerResponse::ok("ok"));
    const std::string message = "event=play&title=Caf\xC3\xA9";
    auto body = client_->syncRequestWithHttpMethod("POST", server_.url("/cgi-bin/log"), message,
                                                   Value{{"X-Device-User-Agent", "Mozilla/5.0 (Kestro)"}}, 5);
    EXPECT_EQ(body, "ok");
    ASSERT_EQ(server_.requestCount(), 1u);
    RecordedRequest seen = *server_.lastRequest();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.path, "/cgi-bin/log");
    EXPECT_EQ(seen.query, "");
    EXPECT_EQ(seen.body, message);
    EXPECT_EQ(seen.header("Content-Length"), std::to_string(message.size()));
    EXPECT_EQ(seen.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(seen.header("X-Device-User-Agent"), "Mozilla/5.0 (Kestro)");
    EXPECT_FALSE(seen.hasHeader("Expect"));
    // For POST the log line adds " : BODY : " and the message after the bare URL.
    EXPECT_TRUE(logger_->has({5, "Sending Message : POST : " + server_.url("/cgi-bin/log") + " : BODY : " + message}));
}

TEST_P(QvlHttpClientTest, LargePostBodyIsSentWhole) {
    // 256 KiB, 262144 bytes, must arrive at the server byte for byte; a path with no response set
    // is answered with an empty body.
    const std::string message(256 * 1024, 'p');
    auto body = client_->syncRequestWithHttpMethod("POST", server_.url("/big"), message, nullptr, 5);
    EXPECT_EQ(body, "");
    ASSERT_EQ(server_.requestCount(), 1u);
    EXPECT_EQ(server_.lastRequest()->body, message);
}

TEST_P(QvlHttpClientTest, CompressedAnswersAreDecoded) {
    std::string text;
    // 2000 lines of 7 to 10 characters, 18890 in all; the client asks for gzip and must hand back
    // exactly the text the server serves.
    for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + "\n";
    server_.setResponse("/long", ServerResponse::ok(text));
    Result r = get("/long");
    ASSERT_TRUE(r.body);
    EXPECT_EQ(*r.body, text);
}

// --- bodies held to a limit -----------------------------------------------------------------

// An answer past the client's limit stops the transfer at once and fails as a broken download
// does; at or below the limit it arrives whole. A compressed answer counts by what it decodes to.
TEST_P(QvlHttpClientTest, BodiesAboveTheLimitAreRefusedWhileTheyArrive) {
    constexpr size_t kMiB = PeakGrowth::kMiB;
    struct Case {
        const char* name;
        size_t limit;   // 0: the client's default
        ServerResponse::GeneratedBody body;
        bool refused;
    };
    // The first case sits exactly at the limit, framed by "{" and "}", and passes whole, while one
    // byte more fails; the last case is sent chunked, so no announced length helps and the limit
    // must apply to bytes as they are decoded.
    const std::vector<Case> cases = {
        {"at the default limit", 0, {bounds::kMaxInputBytes, "{", 'a', "}", false}, false},
        {"one byte past the default limit", 0, {bounds::kMaxInputBytes + 1, "", 'b', "", false}, true},
        {"far past the default limit", 0, {256 * kMiB, "", 'c', "", false}, true},
        {"far past a chosen limit", 4 * kMiB, {256 * kMiB, "", 'd', "", false}, true},
        {"decoding to far past the limit", 4 * kMiB, {256 * kMiB, "", 'e', "", true}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reporter_->clear();
        auto client = makeClient(worker_);
        // The limit in force for this case, which the failure log line must name.
        const size_t limit = c.limit ? c.limit : bounds::kMaxInputBytes;
        if (c.limit) client->setResponseBodyLimit(c.limit, QvlHttpClient::OversizedBody::Refuse);
        // The server's counters are cumulative, so they are read before the request and each case
        // looks only at the difference.
        const size_t endedBefore = server_.generatedBodiesEnded();
        const size_t sentBefore = server_.generatedBytesSent();
        server_.setResponse("/big", [&] {
            auto r = ServerResponse::large(c.body.bytes, c.body.head, c.body.fill, c.body.tail);
            r.generated->chunked = c.body.chunked;
            return r;
        }());
        PeakGrowth peak;
        Result r;
        // 12345 shows whether the byte count was written; a refused body sets it to 0.
        uint64_t bytes = 12345;
        r.body = client->syncRequestWithHttpMethod("GET", server_.url("/big"), "", nullptr, 30, &r.retCode, &r.status, &bytes);
        const size_t grown = peak.bytes();
        // The sent count is final only once the server has ended the body, so the test waits for
        // that before reading it.
        ASSERT_TRUE(waitUntil([&] { return server_.generatedBodiesEnded() > endedBefore; }, 30.0));
        const size_t sent = server_.generatedBytesSent() - sentBefore;
        if (!c.refused) {
            ASSERT_TRUE(r.body);
            EXPECT_EQ(r.body->size(), c.body.bytes);
            EXPECT_EQ(bytes, c.body.bytes);
            EXPECT_EQ(r.retCode, 0);
            EXPECT_EQ(r.status, 200);
            EXPECT_TRUE(reporter_->errors().empty());
            continue;
        }
        EXPECT_FALSE(r.body);
        // A refused body is a transport failure: return code -1, status untouched, a zero byte
        // count, and one code-9 report carrying kBodyTooLargeErrorCode.
        EXPECT_EQ(r.retCode, -1);
        EXPECT_EQ(r.status, 12345);
        EXPECT_EQ(bytes, 0u);
        EXPECT_EQ(reporter_->errors(),
                  (std::vector<ErrorReport>{{9, kFailedWithCode + std::to_string(QvlHttpClient::kBodyTooLargeErrorCode)}}));
        EXPECT_TRUE(logger_->has({3, "QvlHttpClient syncRequest failed with error: the answer's body is larger than " +
                                         std::to_string(limit) + " bytes"}));
        // Reading stopped near the limit: the rest was never sent, let alone kept.
        if (c.body.bytes > 64 * kMiB) {
            // For the 256 MiB bodies fewer than 64 MiB may leave the server; for a 4 MiB limit the
            // memory bound below is max(28 MiB, 128 MiB), that is 128 MiB, half of what keeping
            // the whole body would take.
            EXPECT_LT(sent, c.body.bytes / 4) << sent;
        }
        // What is read up to the limit, with room for what a sanitizer adds to it (ThreadSanitizer
        // takes a 4-MiB reader past 40 MiB); a body far past the limit would need its whole size.
        EXPECT_LT(grown, std::max(3 * limit + 16 * kMiB, c.body.bytes / 2)) << grown;
    }
}

// The collector's answer: read to its end (the request succeeds), only its start kept, its
// whole length told; a cancel in the middle of a long one still ends the request at once.
TEST_P(QvlHttpClientTest, KeepStartReadsTheWholeBodyAndKeepsOnlyItsStart) {
    constexpr size_t kMiB = PeakGrowth::kMiB;
    // With KeepStart an answer is read to its end, its first 4096 bytes are kept, and its total
    // length is reported.
    client_->setResponseBodyLimit(4096, QvlHttpClient::OversizedBody::KeepStart);
    server_.setResponse("/short", ServerResponse::ok("short answer"));
    Result r;
    uint64_t bytes = 0;
    r.body = client_->syncRequestWithHttpMethod("GET", server_.url("/short"), "", nullptr, 5, &r.retCode, &r.status, &bytes);
    EXPECT_EQ(r.body, "short answer");
    // "short answer" is 12 bytes, under the limit, so it comes back whole and the count is 12.
    EXPECT_EQ(bytes, 12u);

    server_.setResponse("/long", ServerResponse::large(256 * kMiB, "start:", 'y'));
    PeakGrowth peak;
    r.body = client_->syncRequestWithHttpMethod("GET", server_.url("/long"), "", nullptr, 30, &r.retCode, &r.status, &bytes);
    // Reading 256 MiB while memory grows by less than 32 MiB shows the rest was discarded as it
    // arrived.
    EXPECT_LT(peak.bytes(), 32 * kMiB) << peak.bytes();
    ASSERT_TRUE(r.body);
    // The kept start is the 6-byte "start:" plus 4090 fill bytes, 4096 in all, while the count
    // reports all 268435456 bytes.
    EXPECT_EQ(*r.body, "start:" + std::string(4096 - 6, 'y'));
    EXPECT_EQ(bytes, 256 * kMiB);
    EXPECT_EQ(r.retCode, 0);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(reporter_->errors().empty());

    // Long enough to outlast the test unless the cancel ends it.
    server_.setResponse("/endless", ServerResponse::large(size_t{1} << 40));
    const size_t sentBefore = server_.generatedBytesSent();
    auto pending = std::async(std::launch::async, [this] { return get("/endless", 60.0); });
    // The cancel is posted only after 16 MiB have gone out, so it lands in the middle of the
    // transfer.
    ASSERT_TRUE(waitUntil([&] { return server_.generatedBytesSent() > sentBefore + 16 * kMiB; }, 30.0));
    const auto start = std::chrono::steady_clock::now();
    // Posting with this worker's address as the sender addresses only the clients made for it.
    NotificationCenter::shared().post(kCancelHTTPRequestNotification, worker_.get());
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_LT(secondsSince(start), 10.0);
    // A cancelled transfer returns no body, even under KeepStart.
    EXPECT_FALSE(pending.get().body);
}

TEST_P(QvlHttpClientTest, LineBreaksInHeaderValuesCannotInjectHeaders) {
    // Values containing CR, LF or NUL keep their text with those characters removed; names
    // containing a space or a line break drop the whole header.
    const Value agent{{"User-Agent", "agent\r\nX-Injected: yes"},
                      {"X-Lf", "a\nb"},
                      {"X-Nul", std::string("be\0fore", 7)},
                      {"Bad Name", "v"},
                      {"X-Evil\r\nX-Other", "v"}};
    auto request = client_->requestForHttpMethod("GET", server_.url("/h"), "", agent, 5);
    ASSERT_TRUE(request);
    // The CR LF is already gone in the built request, so "X-Injected: yes" is part of the value,
    // not a header of its own.
    EXPECT_EQ(request->header("User-Agent"), "agentX-Injected: yes");
    EXPECT_FALSE(request->header("Bad Name"));

    Result r = get("/h", 5, agent);
    ASSERT_TRUE(r.body);
    RecordedRequest seen = *server_.lastRequest();
    EXPECT_EQ(seen.header("User-Agent"), "agentX-Injected: yes");
    EXPECT_EQ(seen.header("X-Lf"), "ab");
    EXPECT_EQ(seen.header("X-Nul"), "before");
    EXPECT_FALSE(seen.hasHeader("X-Injected"));
    EXPECT_FALSE(seen.hasHeader("X-Other"));
    EXPECT_FALSE(seen.hasHeader("Bad Name"));
}

TEST_P(QvlHttpClientTest, ConnectionIsReusedBetweenRequests) {
    ASSERT_TRUE(get("/one").body);
    ASSERT_TRUE(get("/two").body);
    auto seen = server_.requests();
    ASSERT_EQ(seen.size(), 2u);
    // The same client port for both requests means they shared one TCP connection.
    EXPECT_EQ(seen[0].remotePort, seen[1].remotePort);
}

TEST_P(QvlHttpClientTest, RedirectsAreFollowed) {
    for (int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        server_.clearRequests();
        const std::string from = "/old/" + std::to_string(status);
        // 302 points at an absolute URL and the others at the relative path "/new", so both forms
        // are followed, and the first request's query does not stop the redirect.
        server_.setResponse(from, ServerResponse::redirect(status == 302 ? server_.url("/new") : "/new", status));
        server_.setResponse("/new", ServerResponse::ok("moved here"));
        Result r = get(from + "?a=1");
        EXPECT_EQ(r.body, "moved here");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.retCode, 0);
        auto seen = server_.requests();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[1].path, "/new");
    }
}

TEST_P(QvlHttpClientTest, RedirectToANonHttpSchemeIsRefused) {
    // A redirect to a file: URL fails like a transport error: -1, status untouched, and one report
    // with the failure prefix.
    server_.setResponse("/to-file", ServerResponse::redirect("file:///etc/hostname"));
    Result r = get("/to-file");
    EXPECT_FALSE(r.body);
    EXPECT_EQ(r.retCode, -1);
    EXPECT_EQ(r.status, 12345);
    auto errors = reporter_->errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].second.rfind(kFailedWithCode, 0), 0u);

    reporter_->clear();
    // A file: URL requested directly also fails, with a single report.
    auto body = client_->syncRequestWithHttpMethod("GET", "file:///etc/hostname", "", nullptr, 1);
    EXPECT_FALSE(body);
    ASSERT_EQ(reporter_->errors().size(), 1u);
}

// --- failures ---------------------------------------------------------------------------

TEST_P(QvlHttpClientTest, SlowServerRunsIntoTwiceTheTimeout) {
    // The server waits 3 s; with a 0.3 s time-out the call gives up after about 0.6 s, twice the
    // time-out, which the 0.55 to 2.0 s window allows.
    server_.setResponse("/slow", ServerResponse::ok("too late").withDelay(3.0));
    const auto start = std::chrono::steady_clock::now();
    Result r = get("/slow", 0.3);
    const double waited = secondsSince(start);
    EXPECT_GE(waited, 0.55);
    EXPECT_LT(waited, 2.0);
    EXPECT_FALSE(r.body);
    EXPECT_EQ(r.retCode, -1);
    EXPECT_EQ(r.status, 12345);
    EXPECT_EQ(reporter_->errors(), kTimeoutReports);
    EXPECT_TRUE(logger_->has({3, "No Response"}));
    EXPECT_TRUE(logger_->has({3, "QvlHttpClient syncRequest received nil response"}));
}

// The caller stops waiting while the transfer goes on; what the transfer finds later must
// not land in the caller's (by then reused) stack.
Result __attribute__((noinline)) abandonedRequest(QvlHttpClient& client, const std::string& url) {
    // noinline gives this call a stack frame of its own, which the test overwrites after the call
    // returns; the 0.1 s time-out ends the wait at about 0.2 s, well before the server answers at
    // 0.35 s.
    Result r;
    int64_t ret = 12345, status = 12345;
    r.body = client.syncRequestWithHttpMethod("GET", url, "", nullptr, 0.1, &ret, &status);
    r.retCode = ret;
    r.status = status;
    return r;
}

TEST_P(QvlHttpClientTest, ALateAnswerNeverReachesACallerThatHasReturned) {
    server_.setResponse("/late", ServerResponse::ok("late answer").withDelay(0.35));
    server_.setResponse("/next", ServerResponse::ok("next"));
    Result r = abandonedRequest(*client_, server_.url("/late"));
    EXPECT_FALSE(r.body);
    EXPECT_EQ(r.retCode, -1);
    EXPECT_EQ(r.status, 12345);
    // Scribble over the stack the abandoned call used while the server answers.
    for (int i = 0; i < 30; ++i) {
        // Thirty passes of 15 ms, about 450 ms in all, cover the moment the late answer arrives.
        volatile char scratch[4096];
        for (size_t j = 0; j < sizeof(scratch); j += 64) scratch[j] = static_cast<char>(i);
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    // A later request on the same client still gets its own answer.
    Result next = get("/next");
    EXPECT_EQ(next.body, "next");
    EXPECT_EQ(next.retCode, 0);
    EXPECT_EQ(next.status, 200);
}

TEST_P(QvlHttpClientTest, DroppedConnectionIsAFailedRequest) {
    server_.setResponse("/drop", ServerResponse::dropped());
    Result r = get("/drop");
    EXPECT_FALSE(r.body);
    EXPECT_EQ(r.retCode, -1);
    EXPECT_EQ(r.status, 12345);
    auto errors = reporter_->errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].first, 9);
    EXPECT_EQ(errors[0].second.rfind(kFailedWithCode, 0), 0u) << errors[0].second;
    // Any level-3 line that starts with the failure prefix counts; the wording of the error after
    // it is not checked.
    bool logged = false;
    for (const auto& line : logger_->lines()) {
        logged |= line.first == 3 && line.second.rfind("QvlHttpClient syncRequest failed with error: ", 0) == 0;
    }
    EXPECT_TRUE(logged);

    server_.setResponse("/after", ServerResponse::ok("fine"));
    // The client can still be used after the dropped connection.
    EXPECT_EQ(get("/after").body, "fine");
}

TEST_P(QvlHttpClientTest, RefusedConnectionIsAFailedRequest) {
    int port;
    {
        // The server closes at the end of its scope, so nothing listens on the port it had.
        LocalHttpServer gone;
        port = gone.port();
    }
    int64_t ret = 0;
    auto body = client_->syncRequestWithHttpMethod("GET", "http://127.0.0.1:" + std::to_string(port) + "/", "", nullptr, 2, &ret);
    EXPECT_FALSE(body);
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(reporter_->errors(), (std::vector<ErrorReport>{{9, kFailedWithCode + "7"}}));
}

// --- cancel -----------------------------------------------------------------------------

TEST_P(QvlHttpClientTest, CancelNotificationEndsATransferInFlight) {
    // The server holds the request open; hangingCount reaching 1 shows the request has arrived
    // before the cancel is posted.
    server_.setResponse("/hang", ServerResponse::hanging());
    const auto start = std::chrono::steady_clock::now();
    auto pending = std::async(std::launch::async, [this] { return get("/hang", 10.0); });
    ASSERT_TRUE(quorvel::testing::waitUntil([&] { return server_.hangingCount() == 1; }));
    NotificationCenter::shared().post(kCancelHTTPRequestNotification, worker_.get());
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    Result r = pending.get();
    EXPECT_LT(secondsSince(start), 3.0);
    EXPECT_FALSE(r.body);
    EXPECT_EQ(r.retCode, -1);
    EXPECT_EQ(r.status, 12345);
    // A cancelled transfer is reported as a failure with code 42.
    EXPECT_EQ(reporter_->errors(), (std::vector<ErrorReport>{{9, kFailedWithCode + "42"}}));
    EXPECT_TRUE(logger_->has({5, "QvlHttpClient cancel request"}));
    // After the cancel the client no longer has a session.
    EXPECT_FALSE(client_->hasSession());

    // From now on nothing is sent and nothing awaited.
    reporter_->clear();
    const auto again = std::chrono::steady_clock::now();
    // Later requests return at once, within 0.5 s, without reaching the server, and report as a
    // timeout does.
    Result later = get("/other", 5.0);
    EXPECT_LT(secondsSince(again), 0.5);
    EXPECT_FALSE(later.body);
    EXPECT_EQ(later.retCode, -1);
    EXPECT_EQ(reporter_->errors(), kTimeoutReports);
    EXPECT_EQ(server_.requestCount(), 1u);
    // The held connection is released so the server can finish.
    server_.releaseHanging();
}

TEST_P(QvlHttpClientTest, ACancelCanLetTheRequestAlreadySentFinish) {
    // The uploader's client: a ping that left before the shutdown gets its answer, so that
    // its row can go; nothing is sent after the cancel.
    client_->setLetsSentRequestsFinishOnCancel(true);
    // With this option, the request already at the server keeps running after the cancel and still
    // gets its answer, while no new request is sent.
    server_.setResponse("/hang", ServerResponse::hanging());
    auto pending = std::async(std::launch::async, [this] { return get("/hang", 10.0); });
    ASSERT_TRUE(quorvel::testing::waitUntil([&] { return server_.hangingCount() == 1; }));
    NotificationCenter::shared().post(kCancelHTTPRequestNotification, worker_.get());
    EXPECT_TRUE(logger_->has({5, "QvlHttpClient cancel request"}));
    EXPECT_FALSE(client_->hasSession());
    // 200 ms after the cancel the request is still waiting.
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    // The path is given an answer before the held request is released, so the release ends it with
    // status 200 and "taken".
    server_.setResponse("/hang", ServerResponse::ok("taken"));
    server_.releaseHanging();
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    Result r = pending.get();
    ASSERT_TRUE(r.body);
    EXPECT_EQ(r.retCode, 0);
    EXPECT_EQ(r.status, 200);

    // Later requests are not sent.
    EXPECT_FALSE(get("/later").body);
    // The request made after the cancel failed without reaching the server, which still counts
    // only one request.
    EXPECT_EQ(server_.requestCount(), 1u);

    // Cancelling everything ends a request that is still running after all.
    auto again = makeClient(worker_);
    // A second client with the same option: the notification leaves its request running, and
    // cancelAllRequests ends it.
    again->setLetsSentRequestsFinishOnCancel(true);
    server_.setResponse("/hang2", ServerResponse::hanging());
    auto running = std::async(std::launch::async, [&] {
        int64_t ret = 0;
        return again->syncRequestWithHttpMethod("GET", server_.url("/hang2"), "", nullptr, 10.0, &ret);
    });
    ASSERT_TRUE(quorvel::testing::waitUntil([&] { return server_.hangingCount() == 1; }));
    NotificationCenter::shared().post(kCancelHTTPRequestNotification, worker_.get());
    EXPECT_EQ(running.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    again->cancelAllRequests();
    ASSERT_EQ(running.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    EXPECT_FALSE(running.get());
    server_.releaseHanging();
}

TEST_P(QvlHttpClientTest, CancelConcernsOnlyThisEnginesClients) {
    FakeWorker otherEngine;
    // A notification from another worker leaves this client's session and requests alone.
    NotificationCenter::shared().post(kCancelHTTPRequestNotification, &otherEngine);
    EXPECT_TRUE(client_->hasSession());
    EXPECT_EQ(get("/still").retCode, 0);
    EXPECT_FALSE(logger_->has({5, "QvlHttpClient cancel request"}));

    // A notification without a sender concerns every client.
    NotificationCenter::shared().post(kCancelHTTPRequestNotification, nullptr);
    // After a cancel with no sender, the client has no session and sends nothing.
    EXPECT_FALSE(client_->hasSession());
    EXPECT_FALSE(get("/gone").body);
    EXPECT_EQ(server_.requestCount(), 1u);
}

// --- the engine's work gate (closed when its shutdown begins) --------------------------

TEST_P(QvlHttpClientTest, NothingIsSentOnceTheEnginesGateIsClosed) {
    // A client made before the shutdown began, and one made after (it missed the cancel): the
    // first request of either after the close never reaches the server, and is not reported.
    auto before = makeClient(worker_);
    // Closing the gate marks the start of shutdown for every client of this worker, whether made
    // before or after.
    worker_->gate_->close();
    auto after = makeClient(worker_);
    // A client made after the close starts without a session.
    EXPECT_FALSE(after->hasSession());
    for (auto* client : {client_.get(), before.get(), after.get()}) {
        int64_t ret = 12345;
        EXPECT_FALSE(client->syncRequestWithHttpMethod("GET", server_.url("/late"), "", nullptr, 5.0, &ret));
        EXPECT_EQ(ret, -1);
    }
    EXPECT_EQ(server_.requestCount(), 0u);
    EXPECT_TRUE(reporter_->errors().empty());
    // The refusal is logged at level 5 rather than reported.
    EXPECT_TRUE(logger_->has({5, "QvlHttpClient request not sent: the instance is shutting down"}));
}

TEST_P(QvlHttpClientTest, AClientMadeForAnEngineThatIsGoneNeverSends) {
    // A task that outlived its engine makes a client for it: there is no gate to ask, and the
    // engine's release has returned, so nothing may be sent. A client made for no engine at
    // all (the library's own tools) still sends.
    std::weak_ptr<QvlWorkerContext> gone;
    {
        // The engine dies at the end of this scope, leaving gone expired; both gone and an empty
        // weak_ptr are expired, yet the client must tell an engine that existed from no engine at
        // all.
        auto engine = std::make_shared<FakeWorker>();
        gone = engine;
    }
    auto orphan = makeClient(gone);
    EXPECT_FALSE(orphan->hasSession());
    int64_t ret = 12345;
    EXPECT_FALSE(orphan->syncRequestWithHttpMethod("GET", server_.url("/late"), "", nullptr, 5.0, &ret));
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(server_.requestCount(), 0u);
    auto unowned = makeClient(std::weak_ptr<QvlWorkerContext>{});
    EXPECT_TRUE(unowned->hasSession());
}

TEST_P(QvlHttpClientTest, ARequestInFlightHoldsTheGateUntilItsCancelEndsIt) {
    // The uploader's client lets a request already sent go on at the first cancel; the
    // shutdown waits for it through the gate, and its cancel of everything ends it.
    client_->setLetsSentRequestsFinishOnCancel(true);
    server_.setResponse("/hang", ServerResponse::hanging());
    auto pending = std::async(std::launch::async, [this] { return get("/hang", 10.0); });
    ASSERT_TRUE(quorvel::testing::waitUntil([&] { return server_.hangingCount() == 1; }));
    worker_->gate_->close();
    NotificationCenter::shared().post(kCancelHTTPRequestNotification, worker_.get());
    // The request in flight holds the gate once, so waitUntilIdle fails within 0.1 s while it
    // runs.
    EXPECT_EQ(worker_->gate_->held(), 1);
    EXPECT_FALSE(worker_->gate_->waitUntilIdle(0.1));
    // cancelAllRequests ends the held request, which releases the gate and lets the idle wait
    // succeed.
    client_->cancelAllRequests();
    EXPECT_TRUE(worker_->gate_->waitUntilIdle(5.0));
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(pending.get().body);
    server_.releaseHanging();
    EXPECT_EQ(server_.requestCount(), 1u);
}

TEST_P(QvlHttpClientTest, ReleasingTheClientDuringATransferIsSafe) {
    server_.setResponse("/hang", ServerResponse::hanging());
    {
        // The client and its abandoned request's caller are gone by the end of this scope, while
        // the server still holds the request.
        auto client = makeClient(worker_);
        auto abandoned = abandonedRequest(*client, server_.url("/hang"));
        EXPECT_FALSE(abandoned.body);
    }
    server_.releaseHanging();
    // A further request on the fixture's client still completes afterwards.
    EXPECT_EQ(get("/fine").retCode, 0);
}

TEST_P(QvlHttpClientTest, ClientWithoutEngineStillWorks) {
    auto orphan = makeClient(std::weak_ptr<QvlWorkerContext>());
    ASSERT_TRUE(orphan);
    server_.setResponse("/o", ServerResponse::ok("o"));
    EXPECT_EQ(orphan->syncRequestWithHttpMethod("GET", server_.url("/o"), "", nullptr, 5), "o");
    // Without an engine the method check still applies: PUT is refused.
    EXPECT_FALSE(orphan->syncRequestWithHttpMethod("PUT", server_.url("/o"), "", nullptr, 5));
}

// --- TLS --------------------------------------------------------------------------------

TEST_P(QvlHttpClientTest, HttpsToALocalServerTrustedThroughTheExtraAuthority) {
    // An HTTPS server whose certificate chains to a local test authority.
    LocalHttpsServer tls;
    tls.setResponse("/secure", ServerResponse::ok("secret"));
    {
        // Unknown authority: refused.
        int64_t ret = 0;
        // Before that authority is added, the connection fails with return code -1.
        auto body = client_->syncRequestWithHttpMethod("GET", tls.url("/secure"), "", nullptr, 5, &ret);
        EXPECT_FALSE(body);
        EXPECT_EQ(ret, -1);
    }
    // The scope adds the server's CA file for the rest of the test.
    TrustedCAScope trust(tls.caCertificatePath());
    EXPECT_EQ(QvlHttpClient::additionalTrustedCAFile(), tls.caCertificatePath());
    reporter_->clear();
    // A new client is made for the trusted request after the CA file is set.
    auto fresh = makeClient(worker_);
    int64_t ret = -5, status = 0;
    auto body = fresh->syncRequestWithHttpMethod("POST", tls.url("/secure"), "a=b", nullptr, 5, &ret, &status);
    EXPECT_EQ(body, "secret");
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(reporter_->errors().empty());
    ASSERT_EQ(tls.requestCount(), 1u);
    EXPECT_EQ(tls.lastRequest()->body, "a=b");
}

// The parameter true names the caller's-thread run and false the pool-thread run.
INSTANTIATE_TEST_SUITE_P(Transfers, QvlHttpClientTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "OnTheCallersThread" : "OnAPoolThread";
                         });

// --- the process's exit ------------------------------------------------------------------

std::atomic<bool> gTransferEndedBeforeTheExit{false};

/// In a child process: a transfer that no answer will end is on its way when the process
/// exits. The check below is registered before the library's own exit handler (the client is
/// made after it), so it runs after it, and just before the TLS library's clean-up would.
void exitWithATransferRunning() {
    // The handler waits up to a second for the detached thread to see its request end, prints the
    // verdict the test matches, and leaves with _Exit so that no later handler runs.
    std::atexit([] {
        const bool ended = quorvel::testing::waitUntil([] { return gTransferEndedBeforeTheExit.load(); }, 1.0);
        std::fprintf(stderr, ended ? "the transfer had ended\n" : "a transfer still ran\n");
        std::_Exit(ended ? 0 : 1);
    });
    auto* server = new LocalHttpServer();   // left to the exit, as the transfer is
    server->setResponse("/hang", ServerResponse::hanging());
    // A client made for no engine, which sends as the library's own tools do.
    auto client = QvlHttpClient::create(std::weak_ptr<QvlWorkerContext>{});
    const std::string url = server->url("/hang");
    std::thread([client, url] {
        int64_t ret = 0;
        (void)client->syncRequestWithHttpMethod("GET", url, "", nullptr, 60.0, &ret);
        gTransferEndedBeforeTheExit.store(true);
    }).detach();
    // Exit code 2 marks a setup in which the request never reached the server.
    if (!quorvel::testing::waitUntil([server] { return server->hangingCount() == 1; }, 30.0)) std::_Exit(2);
    // exit runs the atexit handlers in reverse order of registration, so the library's handler
    // runs before the check above.
    std::exit(0);
}

TEST(QvlHttpClientExitTest, ATransferStillRunningWhenTheProcessExitsIsCancelledBeforeTheTlsCleanUp) {
    // A host that exits without releasing, or whose release's bounded wait ran out on a
    // starved machine: the transfer must not meet the TLS library's freed state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style makes the child re-run the test binary for this test alone, instead of
    // forking a process that already has threads.
    EXPECT_EXIT(exitWithATransferRunning(), ::testing::ExitedWithCode(0), "the transfer had ended");
}

std::atomic<bool> gExitBegun{false};
std::atomic<bool> gLateRequestAnswered{false};
std::atomic<int64_t> gLateRequestCode{0};

/// In a child process: a request starts once the library's exit handler has run (an upload
/// pass going on to its next row, say). Curl and the TLS library are being torn down by
/// then: the request is answered as cancelled and never sent.
void exitWhileARequestStarts() {
    // Static so that the captureless handler can reach the server.
    static LocalHttpServer* server = nullptr;
    // Registered before the library's handler (the first request below makes that one), so
    // it runs after it.
    std::atexit([] {
        gExitBegun.store(true);
        const bool answered = quorvel::testing::waitUntil([] { return gLateRequestAnswered.load(); }, 30.0);
        const size_t sent = server->requestsForPath("/late").size();
        std::fprintf(stderr, "answered %d, code %lld, sent %zu\n", answered ? 1 : 0,
                     static_cast<long long>(gLateRequestCode.load()), sent);
        // The child passes only when the late request got an answer, never reached the server, and
        // ended with a nonzero code.
        std::_Exit(answered && sent == 0 && gLateRequestCode.load() != 0 ? 0 : 1);
    });
    server = new LocalHttpServer();   // left to the exit
    server->setResponse("/warm", ServerResponse::ok("warm"));
    server->setResponse("/late", ServerResponse::ok("late"));
    auto client = QvlHttpClient::create(std::weak_ptr<QvlWorkerContext>{});
    int64_t warm = -1;
    (void)client->syncRequestWithHttpMethod("GET", server->url("/warm"), "", nullptr, 30.0, &warm);
    // The warm-up request must succeed, or the child exits with code 2.
    if (warm != 0) std::_Exit(2);
    const std::string url = server->url("/late");
    std::thread([client, url] {
        // The thread starts its request only once the handler above has begun, which is after the
        // library's own handler.
        if (!quorvel::testing::waitUntil([] { return gExitBegun.load(); }, 30.0)) return;
        int64_t ret = 0;
        (void)client->syncRequestWithHttpMethod("GET", url, "", nullptr, 30.0, &ret);
        gLateRequestCode.store(ret);
        gLateRequestAnswered.store(true);
    }).detach();
    std::exit(0);
}

TEST(QvlHttpClientExitTest, ARequestThatStartsOnceTheExitHasBegunIsCancelledUnsent) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The code itself is not pinned by the pattern; the handler already requires it to be nonzero.
    EXPECT_EXIT(exitWhileARequestStarts(), ::testing::ExitedWithCode(0), "answered 1, code [0-9-]+, sent 0");
}

std::atomic<int64_t> gExitCalledAtMs{0};
std::atomic<bool> gQueuedRequestAnswered{false};

// Steady milliseconds, unaffected by changes to the wall clock, for timing the exit handlers.
int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/// In a child process: a request handed to the pool from a thread outside it waits there,
/// every pool thread being held by other work, when the process exits. It never started: the
/// exit cancels it at once, and neither waits for it nor sends it.
void exitWithARequestQueuedOnTheBusyPool() {
    static LocalHttpServer* server = nullptr;
    // Registered before the library's handler (the client below makes that one), so it runs
    // after it.
    std::atexit([] {
        // Time from the exit call to this handler, that is, how long the handlers before it took.
        const double waited = static_cast<double>(steadyMs() - gExitCalledAtMs.load()) / 1000.0;
        const bool answered = quorvel::testing::waitUntil([] { return gQueuedRequestAnswered.load(); }, 10.0);
        const size_t sent = server->requestsForPath("/never").size();
        std::fprintf(stderr, "exit handlers took %.1f s, answered %d, sent %zu\n", waited, answered ? 1 : 0, sent);
        // Under 10 s shows the exit did not wait out the request's 60 s time-out.
        std::_Exit(waited < 10.0 && answered && sent == 0 ? 0 : 1);
    });
    server = new LocalHttpServer();   // left to the exit
    server->setResponse("/never", ServerResponse::ok("sent"));
    auto client = QvlHttpClient::create(std::weak_ptr<QvlWorkerContext>{});
    // Pool mode, so the request has to wait for a free pool thread.
    client->setPerformsOnCallerThread(false);
    // Every thread the pool runs tasks on waits, outside any blocking scope, for good.
    static std::atomic<int> holding{0};
    // One endless task per running thread leaves none free for the request.
    for (int i = 0; i < Executor::kMaxRunningThreads; ++i) {
        Executor::submit([] {
            ++holding;
            for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
        });
    }
    if (!quorvel::testing::waitUntil([] { return holding.load() == Executor::kMaxRunningThreads; }, 30.0)) std::_Exit(2);
    const std::string url = server->url("/never");
    static std::atomic<bool> asked{false};
    std::thread([client, url] {
        // asked is set just before the call, so the wait below only shows that the thread has
        // reached it.
        asked.store(true);
        int64_t ret = 0;
        (void)client->syncRequestWithHttpMethod("GET", url, "", nullptr, 60.0, &ret);
        gQueuedRequestAnswered.store(true);
    }).detach();
    if (!quorvel::testing::waitUntil([] { return asked.load(); }, 30.0)) std::_Exit(3);
    // The request is handed to the pool once its caller has built it. Should the exit come
    // first, the request is refused unsent, which passes too; the pause makes the queued
    // request the case that runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    gExitCalledAtMs.store(steadyMs());
    std::exit(0);
}

TEST(QvlHttpClientExitTest, TheExitDoesNotWaitForARequestThatNeverStarted) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern is searched for in the child's stderr, which the handler writes to.
    EXPECT_EXIT(exitWithARequestQueuedOnTheBusyPool(), ::testing::ExitedWithCode(0), "answered 1, sent 0");
}

class QvlHttpClientPoolTest : public quorvel::testing::KestroTest, public ::testing::WithParamInterface<bool> {};

TEST_P(QvlHttpClientPoolTest, ARequestFromAPoolThreadCompletesWhileEveryOtherPoolThreadIsBlocked) {
    // Every pool thread but the requester's waits on the gate: a transfer that needed a pool
    // thread of its own would find none (the pool's bound) and run into its time-out.
    LocalHttpServer server;
    server.setResponse("/busy", ServerResponse::ok("answer"));
    auto worker = std::make_shared<FakeWorker>();
    worker->logger_ = std::make_shared<RecordingLogger>();
    worker->reporter_ = std::make_shared<RecordingReporter>(worker->logger_);
    auto client = QvlHttpClient::create(worker);
    ASSERT_TRUE(client);
    client->setPerformsOnCallerThread(GetParam());

    // The semaphore starts at 0, so each blocked task waits for a signal of its own.
    Semaphore gate(0);
    std::atomic<int> blocked{0};
    std::vector<std::shared_ptr<SerialQueue>> queues;
    // One queue fewer than the pool's thread bound, each blocked on the semaphore, leaves a single
    // thread for the requester.
    for (int i = 0; i + 1 < Executor::kMaxThreads; ++i) {
        queues.push_back(SerialQueue::create("blocked" + std::to_string(i)));
        queues.back()->async([&] {
            ++blocked;
            gate.wait();
        });
    }
    ASSERT_TRUE(quorvel::testing::waitUntil([&] { return blocked.load() == Executor::kMaxThreads - 1; }, 20.0));

    auto requester = SerialQueue::create("requester");
    std::optional<std::string> body;
    int64_t retCode = -2;
    std::atomic<bool> done{false};
    requester->async([&] {
        // This call runs on a pool thread and must complete without needing another thread.
        body = client->syncRequestWithHttpMethod("GET", server.url("/busy"), "", nullptr, 5.0, &retCode);
        done = true;
    });
    EXPECT_TRUE(quorvel::testing::waitUntil([&] { return done.load(); }, 20.0));
    // One signal per blocked queue frees every pool thread.
    for (size_t i = 0; i < queues.size(); ++i) gate.signal();
    // Syncing every queue makes sure no task that captures these locals by reference is still
    // running when the test returns.
    requester->sync([] {});
    for (auto& queue : queues) queue->sync([] {});
    EXPECT_EQ(body, std::optional<std::string>("answer"));
    EXPECT_EQ(retCode, 0);
    // The pool never ran more threads than its bound.
    EXPECT_LE(Executor::peakThreads(), Executor::kMaxThreads);
}

INSTANTIATE_TEST_SUITE_P(Transfers, QvlHttpClientPoolTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "OnTheCallersThread" : "PoolThreadAsked";
                         });

} // namespace
