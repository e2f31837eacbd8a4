// Lookups against a real local service, with a manual clock for the spacing of the tries.
#include "FakeEngine.h"
#include "LocalHttpServer.h"
#include "TestSupport.h"

#include "configuration/QvlConfigManager.h"
#include "foundation/QvlGlobalsStorage.h"
#include "foundation/QvlHttpClient.h"
#include "platform/Executor.h"
#include "platform/JsonBounds.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoopThread.h"
#include "platform/SerialQueue.h"
#include "upload/QvlDataProcessRequest.h"
#include "upload/QvlDataProcessRequestManager.h"
#include "upload/QvlStationRequest.h"
#include "upload/QvlTSVRequest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::testing {
namespace {

// Runs TSV and station lookups end to end against a local HTTP server, under a manual clock scope,
// so the 35-second spacing between tries and the caller's 30-second wait are stepped rather than
// slept through. Each test builds a request from a fake engine whose globals hold URL templates,
// and runs performRequestWithCallback on a Caller thread or on the test thread. Every callback is
// recorded into a shared Deliveries list along with the thread that delivered it. Assertions then
// compare those deliveries with the server's recorded requests, the engine's reporter and logger,
// and the request manager's remembered values. The quarter second in kStart shows where times are
// cut to whole seconds, for example ct=1700000000.
constexpr double kStart = 1700000000.25;
constexpr const char* kUserAgent = "Mozilla/5.0 (TestPhone) Kestro/1.0";
// Raw ID3 value sent in the id3 query parameter; the tests only compare it as an opaque string.
constexpr const char* kRawId3 = "www.kestro.com/X100zdCIGeIlgZnkYj6UvQ==/AbCdEfGh/00000";

// One callback invocation: the request it concerns, at most an answer and at most an error, and
// the thread it ran on so tests can tell synchronous deliveries from queued ones.
struct Delivery {
    std::shared_ptr<QvlDataProcessRequest> request;
    std::optional<Value> response;
    std::optional<QvlDataProcessRequestError> error;
    // Compared with std::this_thread::get_id() to prove a cancel notice delivers on the posting
    // thread.
    std::thread::id thread;
};

// What the callbacks received. Shared with the callbacks, so it outlives every caller.
class Deliveries {
public:
    // Optional hook run on the delivering thread before the item is stored, so anything it does is
    // finished by the time count() can see the new item.
    std::function<void(const Delivery&)> onDelivery;

    void add(Delivery delivery) {
        // Called outside the lock, so the hook may itself call count() or at() without deadlocking
        // on mutex_.
        if (onDelivery) onDelivery(delivery);
        std::lock_guard<std::mutex> lock(mutex_);
        items_.push_back(std::move(delivery));
    }
    size_t count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.size();
    }
    // Returns a copy taken under the lock; at() on the vector throws std::out_of_range if fewer
    // items were delivered.
    Delivery at(size_t index) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.at(index);
    }
    // Polls count() through waitUntil; the 5 s default is real time, not the manual clock.
    bool waitFor(size_t n, double seconds = 5.0) const {
        return waitUntil([&] { return count() >= n; }, seconds);
    }

private:
    mutable std::mutex mutex_;
    std::vector<Delivery> items_;
};

// The callback captures the shared_ptr by value, so the Deliveries list stays alive for late
// deliveries that arrive after the test's own handle or the Caller is gone.
QvlDataProcessRequest::Callback recordInto(const std::shared_ptr<Deliveries>& deliveries) {
    return [deliveries](const std::shared_ptr<QvlDataProcessRequest>& request, const std::optional<Value>& response,
                        const std::optional<QvlDataProcessRequestError>& error) {
        deliveries->add(Delivery{request, response, error, std::this_thread::get_id()});
    };
}

// A processor's queue blocked in performRequestWithCallback.
class Caller {
public:
    // The thread starts inside the initializer list; returned_ is declared before thread_, so it
    // is already initialized when the thread body can store into it.
    Caller(std::shared_ptr<QvlDataProcessRequest> request, QvlDataProcessRequest::Callback callback)
        : thread_([this, request = std::move(request), callback = std::move(callback)]() mutable {
              // Blocks until the request's first outcome or the caller's wait limit, as a
              // processor's queue would.
              request->performRequestWithCallback(std::move(callback));
              returned_.store(true);
          }) {}
    // Joining here means leaving a Caller's scope waits for performRequestWithCallback to return,
    // which several tests use as a synchronization point.
    ~Caller() {
        if (thread_.joinable()) thread_.join();
    }
    bool returned() const { return returned_.load(); }
    bool waitReturned(double seconds = 5.0) const { return waitUntil([&] { return returned(); }, seconds); }

private:
    std::atomic<bool> returned_{false};
    std::thread thread_;
};

// Builds the error the lookups are expected to report, with the given code in a fixed domain;
// std::optional form so it compares directly with Delivery::error and request->error().
std::optional<QvlDataProcessRequestError> lookupError(int64_t code) {
    return QvlDataProcessRequestError{"KestroApplicationErrors", code};
}

// std::stoll throws if the parameter is missing (empty string) or not numeric, failing the test
// loudly instead of comparing a wrong number.
long long integerParameter(const RecordedRequest& request, const std::string& name) {
    return std::stoll(request.queryParameter(name));
}

class LookupTest : public KestroTest {
protected:
    // The clock scope is created first, so the engine and every request see the manual time kStart
    // from the start.
    void SetUp() override {
        clock_ = std::make_unique<ManualClockScope>(kStart);
        FakeEngineParts parts;
        parts.workerThread = true;
        parts.tsvQueue = true;
        parts.configManager = true;
        parts.requestManager = true;
        worker_ = FakeEngine::create(parts);
        // Without a ready configuration every lookup ends at once with error 1 (see
        // NoConfigurationOrOfflineAnswerAtOnce).
        worker_->config_->setConfigReady(true);
        worker_->setGlobal("zub_useragent", kUserAgent);
        // Both templates point at the local server; placeholders are filled from request metadata,
        // the ID3 value or asset id, and the creation time.
        worker_->setGlobal("zub_tsvurl", server_.url("/tsv?id3=|!(zub_id3raw)!|&ct=|!zub_createtime!|&m=|!zub_custom!|"));
        worker_->setGlobal("zub_stationurl", server_.url("/station?sid=|!(zub_assetid)!|&ct=|!zub_createtime!|"));
        deliveries_ = std::make_shared<Deliveries>();
    }
    void TearDown() override {
        // Ends whatever a failed test left running before the parts go away.
        NotificationCenter::shared().post(kCancelDataProcessRequestNotification, worker_->identity());
        // A try held by a hanging reply would otherwise keep the lookup queue busy, and the drain
        // below would not return.
        server_.releaseHanging();
        // Waits for every lookup posted to the queue, including station lookups, which run on the
        // same tsvQueue_.
        drainLookupQueue();
        // Stopping comes last so no queued lookup still touches the engine's parts.
        worker_->stop();
    }

    std::shared_ptr<QvlTSVRequest> tsvRequest(const std::string& rawId3 = kRawId3) {
        auto request = QvlTSVRequest::create();
        request->setWorker(worker_);
        // Supplies zub_custom for the m=|!zub_custom!| placeholder of the default TSV template;
        // the expected value is "meta".
        request->setContentMetadata(Value{{"zub_custom", "meta"}});
        request->setRawID3(rawId3);
        return request;
    }
    // The asset id fills the sid placeholder unless the metadata carries its own zub_assetid (see
    // StationUrlTakesTheMetadataAssetIdOverTheAskedOne).
    std::shared_ptr<QvlStationRequest> stationRequest(const std::string& assetId, const Value& metadata = Value::object()) {
        auto request = QvlStationRequest::create();
        request->setWorker(worker_);
        request->setContentMetadata(metadata);
        request->setAssetId(assetId);
        return request;
    }
    /// The recorded request is held by its hang (a release before that would miss it).
    bool waitHanging() {
        return waitUntil([&] { return server_.hangingCount() >= 1; });
    }
    void postCancel(const void* sender) {
        NotificationCenter::shared().post(kCancelDataProcessRequestNotification, sender);
    }
    /// Returns once every lookup posted so far has ended.
    void drainLookupQueue() { worker_->tsvQueue_->sync([] {}); }
    /// True when nothing more is delivered within a short real-time window.
    bool staysAt(size_t count) {
        // Real time, not the manual clock: a delivery that arrives later than 100 ms is not caught
        // here.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return deliveries_->count() == count;
    }

    LocalHttpServer server_;
    // Held in a unique_ptr so SetUp can build it before the engine and the tests can reach clock()
    // to set or advance time.
    std::unique_ptr<ManualClockScope> clock_;
    std::shared_ptr<FakeEngine> worker_;
    std::shared_ptr<Deliveries> deliveries_;
};

// --- answers --------------------------------------------------------------------------------

TEST_F(LookupTest, GoodJsonAnswerOnTheFirstTryIsDeliveredOnceAndCleaned) {
    // Padded, upper-case key and padded value: the expected answer shows keys trimmed and
    // lower-cased and the value only trimmed, so "Yes" keeps its case.
    server_.setResponse("/tsv", ServerResponse::ok(R"({" ZUB_TSVFLAG ":" Yes ","zub_rtvod":"R1","n":5})",
                                                   "application/json"));
    auto request = tsvRequest();
    {
        // The scope block joins the Caller before the assertions, so the single delivery has
        // already been recorded.
        Caller caller(request, recordInto(deliveries_));
        ASSERT_TRUE(caller.waitReturned());
    }
    ASSERT_EQ(deliveries_->count(), 1u);
    const Delivery delivery = deliveries_->at(0);
    EXPECT_EQ(delivery.request, request);
    ASSERT_TRUE(delivery.response.has_value());
    EXPECT_EQ(*delivery.response, (Value{{"zub_tsvflag", "Yes"}, {"zub_rtvod", "R1"}, {"n", 5}}));
    EXPECT_FALSE(delivery.error.has_value());
    // The request keeps the answer it delivered, and a success leaves no error behind.
    EXPECT_EQ(request->responseDictionary(), delivery.response);
    EXPECT_FALSE(request->error().has_value());

    ASSERT_EQ(server_.requestCount(), 1u);
    const RecordedRequest sent = *server_.lastRequest();
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.path, "/tsv");
    EXPECT_EQ(sent.queryParameter("id3"), kRawId3);
    EXPECT_EQ(sent.queryParameter("m"), "meta");
    // ct is the creation time cut to whole seconds: 1700000000.25 gives 1700000000.
    EXPECT_EQ(integerParameter(sent, "ct"), 1700000000);
    EXPECT_EQ(sent.header("User-Agent"), kUserAgent);

    // The value is noted as asked for; the answer itself is the caller's to store.
    EXPECT_EQ(worker_->requestManager_->id3Requested(), std::optional<std::string>(kRawId3));
    // The request manager notes the ID3 value as asked for, but stores no answer itself; storing
    // is left to the callback (see LookupMemoryTest).
    EXPECT_FALSE(worker_->requestManager_->tsvDict().has_value());
    // One firing of the fake engine's uaid ping counter for one successful lookup.
    EXPECT_EQ(worker_->uaidPingFirings.load(), 1);
    EXPECT_TRUE(worker_->logger_->contains(request->description() + ": Try fetch #0", 5));
    EXPECT_TRUE(worker_->reporter_->reports().empty());
    // Drained first, then watched for 100 ms, to show no second delivery follows a success.
    drainLookupQueue();
    EXPECT_TRUE(staysAt(1));
}

TEST_F(LookupTest, EveryTryAppendsSendTimeAndRndToTheTemplateQuery) {
    struct Case {
        double now;
        const char* expected;
    };
    // rnd is the time in milliseconds and sendTime the whole seconds: 1700000123.75 gives
    // sendTime=1700000123 and rnd=1700000123750; the space in "x y" is sent as %20.
    const Case cases[] = {
        {1700000000.25, "a=1&b=x%20y&sendTime=1700000000&rnd=1700000000250"},
        {1700000123.75, "a=1&b=x%20y&sendTime=1700000123&rnd=1700000123750"},
        {1800000000.0, "a=1&b=x%20y&sendTime=1800000000&rnd=1800000000000"},
    };
    // The template's own query (a=1&b=...) is kept and sendTime and rnd are appended after it.
    worker_->setGlobal("zub_tsvurl", server_.url("/q?a=1&b=|!(zub_custom)!|"));
    server_.setResponse("/q", ServerResponse::ok("{}", "application/json"));
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        clock_->clock().set(c.now);
        auto request = tsvRequest("id3-" + std::to_string(n++));
        request->setContentMetadata(Value{{"zub_custom", "x y"}});
        { Caller caller(request, recordInto(deliveries_)); }
        ASSERT_TRUE(deliveries_->waitFor(static_cast<size_t>(n)));
        EXPECT_EQ(server_.lastRequest()->query, c.expected);
        // An empty JSON object is still an answer.
        EXPECT_EQ(deliveries_->at(n - 1).response, std::optional<Value>(Value::object()));
    }
}

// One failure of each kind, then a success. Transport failures and oversized bodies expect code 4,
// a body that is not UTF-8 expects 5, and anything that is not a JSON object expects 6. Each
// failure expects one report under code 11.
TEST_F(LookupTest, FailedTryThenSuccessOnTheNextTry35SecondsLater) {
    struct Case {
        const char* name;
        ServerResponse failure;
        int64_t code;
        const char* report;
    };
    // The oversized case sends kMaxLookupAnswerBytes + 1 bytes, one over the bound, with a JSON
    // object shape, so only the size can cause the failure.
    const Case cases[] = {
        {"status 500", ServerResponse::withStatus(500, R"({"zub_tsvflag":"no"})"), 4, "DataProcessRequest failed"},
        {"status 404", ServerResponse::withStatus(404), 4, "DataProcessRequest failed"},
        {"dropped", ServerResponse::dropped(), 4, "DataProcessRequest failed"},
        {"larger than the limit",
         ServerResponse::large(bounds::kMaxLookupAnswerBytes + 1, R"({"zub_tsvflag":")", 'x', R"("})", "application/json"),
         4, "DataProcessRequest failed"},
        {"not UTF-8", ServerResponse::ok("{\"a\":\"\xff\xfe\"}"), 5, "DataProcessRequest failed with empty response"},
        {"not JSON", ServerResponse::ok("<html>busy</html>"), 6, "DataProcessRequest response parsing failed"},
        {"empty body", ServerResponse::ok(""), 6, "DataProcessRequest response parsing failed"},
        {"JSON array", ServerResponse::ok("[1,2]"), 6, "DataProcessRequest response parsing failed"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_.clearRequests();
        auto deliveries = std::make_shared<Deliveries>();
        // Counts served replies for this case only; the handler closes over it by reference, and
        // it outlives the handler's use because the loop waits for both tries.
        std::atomic<int> served{0};
        server_.setHandler("/tsv", [&](const RecordedRequest&) {
            // The first try gets the case's failure and every later try gets a good answer.
            return served++ == 0 ? c.failure : ServerResponse::ok(R"({"zub_tsvflag":"yes"})", "application/json");
        });
        // Taken before the request starts so the retry's sendTime can be checked as start + 35.
        const double start = clock_->clock().nowSeconds();
        const size_t reportsBefore = worker_->reporter_->count(11, c.report);
        auto request = tsvRequest("id3-" + std::to_string(n++));
        Caller caller(request, recordInto(deliveries));

        // The caller returns at the first failed try; the try is not delivered.
        ASSERT_TRUE(server_.waitForRequests(1));
        ASSERT_TRUE(caller.waitReturned());
        EXPECT_EQ(request->error(), lookupError(c.code));
        EXPECT_EQ(deliveries->count(), 0u);
        EXPECT_EQ(worker_->reporter_->count(11, c.report), reportsBefore + 1);

        // The retry waits on the manual clock; without this advance the second try never starts.
        clock_->clock().advance(35);
        ASSERT_TRUE(deliveries->waitFor(1));
        ASSERT_EQ(server_.requestCount(), 2u);
        // With the first try at 1700000000.25, the retry's sendTime is 1700000035.
        EXPECT_EQ(integerParameter(server_.requests()[1], "sendTime"), static_cast<long long>(start + 35));
        EXPECT_EQ(deliveries->at(0).response, std::optional<Value>(Value{{"zub_tsvflag", "yes"}}));
        EXPECT_FALSE(deliveries->at(0).error.has_value());
        EXPECT_FALSE(request->error().has_value());
        // After the drain there is still exactly one delivery: the failed first try was never
        // delivered.
        drainLookupQueue();
        EXPECT_EQ(deliveries->count(), 1u);
    }
}

// Six tries in all; the failed tries are only reported, and only the last one's error reaches the
// callback.
TEST_F(LookupTest, SixFailuresGiveOneFinalErrorAndTheTriesStart35SecondsApart) {
    server_.setResponse("/station", ServerResponse::withStatus(503));
    auto request = stationRequest("WXYZ-FM");
    Caller caller(request, recordInto(deliveries_));
    for (size_t k = 0; k < 6; ++k) {
        ASSERT_TRUE(server_.waitForRequests(k + 1)) << "try " << k;
        // Try k starts 35·k seconds after the first: 1700000000, 1700000035, ..., 1700000175.
        EXPECT_EQ(integerParameter(server_.requests()[k], "sendTime"), 1700000000 + 35 * static_cast<long long>(k));
        if (k < 5) {
            // Nothing is delivered before the last try.
            EXPECT_EQ(deliveries_->count(), 0u);
            clock_->clock().advance(35);
        }
    }
    ASSERT_TRUE(deliveries_->waitFor(1));
    EXPECT_EQ(deliveries_->at(0).error, lookupError(4));
    // The final error carries code 4 and no answer.
    EXPECT_FALSE(deliveries_->at(0).response.has_value());
    // The caller returns right after the delivery, on its own thread.
    EXPECT_TRUE(caller.waitReturned(20.0));
    // One report per failed try, under the station code.
    EXPECT_EQ(worker_->reporter_->count(12, "DataProcessRequest failed"), 6u);
    // Six reports, all of them the station failures, so nothing else is reported.
    EXPECT_EQ(worker_->reporter_->reports().size(), 6u);
    EXPECT_TRUE(worker_->logger_->contains(request->description() + ": Try fetch #5", 5));
    // The level 2 fetching-error line is written for the failures; the level 5 line marks the
    // sixth try (#5, counting from zero).
    EXPECT_TRUE(worker_->logger_->contains(request->description() + ": fetching error - DataProcess request failed", 2));

    drainLookupQueue();
    // Well past another 35 s step: a seventh try would have started by now if the limit were not
    // six.
    clock_->clock().advance(200);
    EXPECT_TRUE(staysAt(1));
    EXPECT_EQ(server_.requestCount(), 6u);
}

// --- cancel ---------------------------------------------------------------------------------

TEST_F(LookupTest, CancelByNotificationWhileATryIsInFlightDeliversOnlyTheCancel) {
    // A good answer held back by the server until releaseHanging, so a cancel can arrive while the
    // try is in flight.
    ServerResponse late = ServerResponse::ok(R"({"zub_tsvflag":"yes"})", "application/json");
    late.hang = true;
    server_.setResponse("/tsv", late);
    auto request = tsvRequest();
    Caller caller(request, recordInto(deliveries_));
    ASSERT_TRUE(server_.waitForRequests(1));
    ASSERT_TRUE(waitHanging());

    // Another engine's notice concerns other lookups.
    int otherEngine = 0;
    // The notice's object is compared with the engine identity; any other object, here a local
    // int's address, is ignored.
    postCancel(&otherEngine);
    EXPECT_TRUE(staysAt(0));
    EXPECT_FALSE(caller.returned());
    EXPECT_FALSE(request->isCanceled());

    // The engine's own identity cancels its lookups, and the callback runs before post returns.
    postCancel(worker_->identity());
    ASSERT_EQ(deliveries_->count(), 1u);   // delivered synchronously, on the posting thread
    EXPECT_EQ(deliveries_->at(0).thread, std::this_thread::get_id());
    EXPECT_EQ(deliveries_->at(0).error, lookupError(8));
    EXPECT_FALSE(deliveries_->at(0).response.has_value());
    EXPECT_TRUE(request->isCanceled());
    ASSERT_TRUE(caller.waitReturned());

    // The answer that arrives afterwards changes nothing.
    server_.releaseHanging();
    // The released answer is processed on the lookup queue; after the drain it has left no answer
    // on the request and no second delivery.
    drainLookupQueue();
    EXPECT_EQ(deliveries_->count(), 1u);
    EXPECT_FALSE(request->responseDictionary().has_value());
    EXPECT_EQ(request->error(), lookupError(8));
    EXPECT_EQ(worker_->reporter_->count(11, "DataProcessRequest canceled"), 1u);
    EXPECT_TRUE(worker_->logger_->contains(request->description() + ": cancel", 5));
    // A canceled lookup schedules no further try, so advancing past the spacing sends nothing.
    clock_->clock().advance(35);
    EXPECT_TRUE(staysAt(1));
    EXPECT_EQ(server_.requestCount(), 1u);
}

// The cancel lands in the 35 s pause after a failed try, when the caller has already returned
// without a delivery.
TEST_F(LookupTest, CancelDuringTheWaitBetweenTriesEndsTheWaitAtOnce) {
    server_.setResponse("/tsv", ServerResponse::withStatus(500));
    auto request = tsvRequest();
    Caller caller(request, recordInto(deliveries_));
    ASSERT_TRUE(server_.waitForRequests(1));
    ASSERT_TRUE(caller.waitReturned());
    // Without an object the notice ends every lookup.
    postCancel(nullptr);
    ASSERT_EQ(deliveries_->count(), 1u);
    EXPECT_EQ(deliveries_->at(0).error, lookupError(8));

    // Real time measured around the drain: the cancel must end the pause itself, not leave the
    // queue sleeping until the manual clock moves.
    const auto before = std::chrono::steady_clock::now();
    drainLookupQueue();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
    clock_->clock().advance(35);
    EXPECT_TRUE(staysAt(1));
    EXPECT_EQ(server_.requestCount(), 1u);
}

// Unlike the notice, request->cancel() in this test delivers nothing at once; the cancel error
// arrives when the held reply is processed.
TEST_F(LookupTest, DirectCancelWinsOverTheAnswerOfTheTryInFlight) {
    ServerResponse late = ServerResponse::ok(R"({"zub_tsvflag":"yes"})", "application/json");
    late.hang = true;
    server_.setResponse("/tsv", late);
    auto request = tsvRequest();
    Caller caller(request, recordInto(deliveries_));
    ASSERT_TRUE(server_.waitForRequests(1));
    ASSERT_TRUE(waitHanging());
    // Called from the test thread while the try is blocked in the server's hang.
    request->cancel();
    EXPECT_EQ(deliveries_->count(), 0u);
    server_.releaseHanging();
    // The answer that was held back is discarded in favour of the cancel error, code 8.
    ASSERT_TRUE(deliveries_->waitFor(1));
    EXPECT_EQ(deliveries_->at(0).error, lookupError(8));
    EXPECT_FALSE(deliveries_->at(0).response.has_value());
    drainLookupQueue();
    EXPECT_TRUE(staysAt(1));
}

// Canceled before it starts: the callback still receives code 8, and nothing is sent or noted.
TEST_F(LookupTest, RequestCanceledBeforeItStartsAsksNothing) {
    auto request = tsvRequest();
    // Called on the test thread, so no Caller is needed; the delivery may still come from the
    // queue, hence waitFor.
    request->cancel();
    request->performRequestWithCallback(recordInto(deliveries_));
    ASSERT_TRUE(deliveries_->waitFor(1));
    EXPECT_EQ(deliveries_->at(0).error, lookupError(8));
    drainLookupQueue();
    EXPECT_EQ(server_.requestCount(), 0u);
    EXPECT_FALSE(worker_->requestManager_->id3Requested().has_value());

    // Canceled by the engine's notice before the caller runs it: delivered to the caller at once.
    auto second = tsvRequest();
    // Posted before second is started, yet second still ends as canceled, on the test thread and
    // synchronously.
    postCancel(worker_->identity());
    auto seconds = std::make_shared<Deliveries>();
    second->performRequestWithCallback(recordInto(seconds));
    ASSERT_EQ(seconds->count(), 1u);
    EXPECT_EQ(seconds->at(0).error, lookupError(8));
    EXPECT_EQ(seconds->at(0).thread, std::this_thread::get_id());
    EXPECT_EQ(server_.requestCount(), 0u);
}

TEST_F(LookupTest, ALookupMadeOnceTheEngineShutsDownAsksNothing) {
    // Made after the shutdown's cancel went out (it missed it): the engine's closed gate keeps
    // it from starting, and it ends as canceled instead of trying, and waiting, on its own.
    worker_->workGate_->close();
    // Built after the gate was closed, so it never saw a cancel notice; the closed gate alone must
    // stop it.
    auto request = tsvRequest();
    request->performRequestWithCallback(recordInto(deliveries_));
    ASSERT_TRUE(deliveries_->waitFor(1));
    EXPECT_EQ(deliveries_->at(0).error, lookupError(8));
    drainLookupQueue();
    EXPECT_TRUE(staysAt(1));
    EXPECT_EQ(server_.requestCount(), 0u);
}

// --- refusals -------------------------------------------------------------------------------

TEST_F(LookupTest, IncompleteTemplatesAnswerError3AtOnce) {
    // Each template is refused before anything is sent: no query part, a placeholder with no
    // value, or no template global at all.
    struct Case {
        const char* name;
        std::optional<std::string> templ;
    };
    const Case cases[] = {
        {"no question mark", server_.url("/tsv/|!(zub_id3raw)!|")},
        {"missing variable", server_.url("/tsv?x=|!zub_nosuchvalue!|")},
        {"no template", std::nullopt},
    };
    server_.setDefaultResponse(ServerResponse::ok("{}", "application/json"));
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty Value stands for the missing global.
        worker_->setGlobal("zub_tsvurl", c.templ ? Value(*c.templ) : Value());
        auto deliveries = std::make_shared<Deliveries>();
        auto request = tsvRequest("id3-" + std::to_string(n++));
        {
            // Returns without the clock moving: the caller is not left waiting.
            Caller caller(request, recordInto(deliveries));
            ASSERT_TRUE(caller.waitReturned());
        }
        ASSERT_EQ(deliveries->count(), 1u);
        EXPECT_EQ(deliveries->at(0).error, lookupError(3));
        // The count grows by one per case, so each refused template is reported once under code 7.
        EXPECT_EQ(worker_->reporter_->count(7, "Incomplete ping for DataProcessRequest"), static_cast<size_t>(n));
        EXPECT_TRUE(worker_->logger_->contains(
            request->description() + ": incomplete DataProcessRequest ping: " + request->url(), 3));
    }
    EXPECT_EQ(server_.requestCount(), 0u);
    // A refused template does not mark the value as asked for.
    EXPECT_FALSE(worker_->requestManager_->id3Requested().has_value());
}

// Both checks happen before a try: configuration not ready gives code 1, logged at level 3;
// offline gives code 2, logged at level 2.
TEST_F(LookupTest, NoConfigurationOrOfflineAnswerAtOnce) {
    struct Case {
        const char* name;
        bool configReady;
        bool online;
        int64_t code;
        unsigned level;
        const char* line;
    };
    const Case cases[] = {
        {"config not ready", false, true, 1, 3, ": fetching error: config is not ready"},
        {"offline", true, false, 2, 2, ": fetching error: offline"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case sets both flags, so one case's offline state does not carry into the next.
        worker_->config_->setConfigReady(c.configReady);
        worker_->online.store(c.online);
        auto deliveries = std::make_shared<Deliveries>();
        auto request = tsvRequest();
        {
            Caller caller(request, recordInto(deliveries));
            ASSERT_TRUE(caller.waitReturned());
        }
        ASSERT_EQ(deliveries->count(), 1u);
        EXPECT_EQ(deliveries->at(0).error, lookupError(c.code));
        EXPECT_TRUE(worker_->logger_->contains(request->description() + c.line, c.level));
    }
    EXPECT_EQ(server_.requestCount(), 0u);
    EXPECT_TRUE(worker_->reporter_->reports().empty());
}

// No worker means no callback at all, not even an error; staysAt(0) watches for 100 ms.
TEST_F(LookupTest, WithoutAWorkerNothingHappens) {
    auto request = QvlTSVRequest::create();
    request->setRawID3(kRawId3);
    request->performRequestWithCallback(recordInto(deliveries_));
    EXPECT_TRUE(staysAt(0));
    EXPECT_EQ(server_.requestCount(), 0u);
}

// Removes the lookup queue only around the call, then restores it so TearDown can drain it.
TEST_F(LookupTest, WithoutALookupQueueTheCallerStillGetsOneAnswer) {
    auto queue = worker_->tsvQueue_;
    worker_->tsvQueue_ = nullptr;
    auto request = tsvRequest();
    request->performRequestWithCallback(recordInto(deliveries_));
    // The delivery was already recorded synchronously by the time the queue is restored, and
    // carries code 4.
    worker_->tsvQueue_ = queue;
    ASSERT_EQ(deliveries_->count(), 1u);
    EXPECT_EQ(deliveries_->at(0).error, lookupError(4));
    // Started once: a second start is ignored.
    request->performRequestWithCallback(recordInto(deliveries_));
    EXPECT_TRUE(staysAt(1));
    EXPECT_EQ(server_.requestCount(), 0u);
}

// --- the caller's wait ----------------------------------------------------------------------

TEST_F(LookupTest, CallerWaitsAtMost30SecondsAndTheLateAnswerStillArrivesByCallback) {
    // The reply hangs so the only thing that can end the caller's wait is the manual clock.
    ServerResponse late = ServerResponse::ok(R"({"zub_tsvflag":"late"})", "application/json");
    late.hang = true;
    server_.setResponse("/tsv", late);
    auto request = tsvRequest();
    {
        Caller caller(request, recordInto(deliveries_));
        ASSERT_TRUE(server_.waitForRequests(1));
        ASSERT_TRUE(waitHanging());
        // At 29 s the caller is still waiting; the 100 ms real sleep gives it time to return if it
        // wrongly would.
        clock_->clock().advance(29);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(caller.returned());
        // 30.5 s in total, past the 30 s limit, so the caller returns with nothing delivered.
        clock_->clock().advance(1.5);
        ASSERT_TRUE(caller.waitReturned());
    }
    // The caller's return carries no callback; the answer comes later by callback once the server
    // releases it.
    EXPECT_EQ(deliveries_->count(), 0u);
    server_.releaseHanging();
    ASSERT_TRUE(deliveries_->waitFor(1));
    EXPECT_EQ(deliveries_->at(0).response, std::optional<Value>(Value{{"zub_tsvflag", "late"}}));
}

// Processors of more engines than the shared pool has threads ask at once, each waiting on a
// pool thread for its own engine's lookup: the lookups may not wait for a thread behind their
// waiting callers. Each caller gets its first outcome well before its 30 s; the rest of a
// lookup still follows on the lookup queue, and a cancel still ends a caller's wait at once.
TEST_F(LookupTest, CallersHoldingEveryPoolThreadStillGetTheirLookupsOutcomes) {
    // More callers than the shared executor has threads, each blocking one while it waits.
    constexpr int kManyCallers = Executor::kMaxThreads + 8;
    // Far below the caller's 30 s, far above what a loaded sanitizer build needs.
    constexpr double kOutcomeBound = 15.0;
    enum Service { Answers, FailsOnceThenAnswers, HangsUntilCanceled };
    const ServerResponse answer = ServerResponse::ok(R"({"zub_stationid":"S-9"})", "application/json");
    for (Service service : {Answers, FailsOnceThenAnswers, HangsUntilCanceled}) {
        SCOPED_TRACE(service);
        server_.releaseHanging();
        server_.clearRequests();
        server_.setResponse("/station", service == Answers                ? answer
                                        : service == FailsOnceThenAnswers ? ServerResponse::withStatus(500)
                                                                          : ServerResponse::hanging());
        // A pause between two tries holds a thread of the pool: more failing lookups than it
        // has threads would take them all for 35 s.
        const int kCallers = service == FailsOnceThenAnswers ? Executor::kMaxRunningThreads + 4 : kManyCallers;
        // One per simulated processor: its own engine, serial queue, request and delivery list;
        // returned is set from the queue once performRequestWithCallback returns.
        struct Processor {
            std::shared_ptr<FakeEngine> engine;
            std::shared_ptr<SerialQueue> queue;
            std::shared_ptr<QvlStationRequest> request;
            // Each processor gets its own Deliveries so counts are per caller.
            std::shared_ptr<Deliveries> deliveries = std::make_shared<Deliveries>();
            std::atomic<bool> returned{false};
        };
        std::vector<std::unique_ptr<Processor>> processors;
        for (int i = 0; i < kCallers; ++i) {
            auto processor = std::make_unique<Processor>();
            FakeEngineParts parts;
            parts.workerThread = true;
            parts.tsvQueue = true;
            parts.configManager = true;
            parts.requestManager = true;
            processor->engine = FakeEngine::create(parts);
            processor->engine->config_->setConfigReady(true);
            processor->engine->setGlobal("zub_stationurl", server_.url("/station?sid=|!(zub_assetid)!|"));
            // Each caller runs on its own serial queue, so all of them can be blocked at once.
            processor->queue = SerialQueue::create("com.quorvelkestro.processor" + std::to_string(i));
            processor->request = QvlStationRequest::create();
            processor->request->setWorker(processor->engine);
            processor->request->setAssetId("STN-" + std::to_string(i));
            processors.push_back(std::move(processor));
        }
        for (auto& processor : processors) {
            Processor* p = processor.get();
            // The raw pointer stays valid because processors owns each Processor until the end of
            // the loop body, after every queue has been synced.
            p->queue->async([p] {
                p->request->performRequestWithCallback(recordInto(p->deliveries));
                p->returned = true;
            });
        }
        auto allReturned = [&] {
            return std::all_of(processors.begin(), processors.end(), [](const auto& p) { return p->returned.load(); });
        };
        if (service == HangsUntilCanceled) {
            // Waits until at least one reply is hanging before cancelling, so the cancel meets
            // work in progress.
            ASSERT_TRUE(waitUntil([&] { return server_.hangingCount() >= 1; }, kOutcomeBound));
            // Each engine has its own identity, so each needs its own notice.
            for (auto& p : processors) postCancel(p->engine->identity());
        }
        // Each caller returns with its first outcome (a failed try wakes it without one).
        EXPECT_TRUE(waitUntil(allReturned, kOutcomeBound));
        // Every caller's first try failed once; then the answer is switched to good and the clock
        // moves to the retries.
        if (service == FailsOnceThenAnswers) {
            EXPECT_EQ(server_.requestsForPath("/station").size(), static_cast<size_t>(kCallers));
            // The next tries start 35 s after the first ones, on the lookup queues.
            server_.setResponse("/station", answer);
            clock_->clock().advance(35);
        }
        for (auto& p : processors) {
            ASSERT_TRUE(p->deliveries->waitFor(1, kOutcomeBound));
            const Delivery outcome = p->deliveries->at(0);
            if (service == HangsUntilCanceled) {
                EXPECT_EQ(outcome.error, lookupError(8));
            } else {
                EXPECT_EQ(outcome.response, std::optional<Value>(Value{{"zub_stationid", "S-9"}}));
                EXPECT_FALSE(outcome.error.has_value());
            }
        }
        if (service != HangsUntilCanceled) {
            // One request per caller, or two when the first try failed.
            EXPECT_EQ(server_.requestsForPath("/station").size(),
                      static_cast<size_t>(service == FailsOnceThenAnswers ? 2 * kCallers : kCallers));
        }
        // A second cancel and a sync per processor queue so no caller is still blocked before the
        // engines are stopped.
        for (auto& p : processors) {
            postCancel(p->engine->identity());
            p->queue->sync([] {});
        }
        // Requests still waiting for one of the server's threads would hang in their turn.
        server_.setResponse("/station", answer);
        // Releasing after the switch to a good answer, so requests still queued at the server are
        // not held in turn.
        server_.releaseHanging();
        for (auto& p : processors) {
            // Draining each engine's lookup queue before checking confirms no extra delivery
            // arrived late.
            p->engine->tsvQueue_->sync([] {});
            EXPECT_EQ(p->deliveries->count(), 1u);
            p->engine->stop();
        }
    }
}

// --- station template -----------------------------------------------------------------------

TEST_F(LookupTest, StationUrlTakesTheMetadataAssetIdOverTheAskedOne) {
    // Without zub_assetid in the metadata the asked id "A1" is sent; with it, "M9" is sent.
    struct Case {
        Value metadata;
        const char* sent;
    };
    const Case cases[] = {
        {Value::object(), "A1"},
        {Value{{"zub_assetid", "M9"}}, "M9"},
    };
    server_.setResponse("/station", ServerResponse::ok(R"({"zub_stationid":"1234"})", "application/json"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        // Cleared each pass so "A1" is not refused as already asked for.
        worker_->requestManager_->resetStationData();
        auto deliveries = std::make_shared<Deliveries>();
        auto request = stationRequest("A1", c.metadata);
        { Caller caller(request, recordInto(deliveries)); }
        ASSERT_TRUE(deliveries->waitFor(1));
        EXPECT_EQ(server_.lastRequest()->queryParameter("sid"), c.sent);
        // What is noted as asked for is always the id given to setAssetId, even when the
        // metadata's id was sent.
        EXPECT_EQ(worker_->requestManager_->stationIdRequested(), std::optional<std::string>("A1"));
    }
}

// --- the lookup-result holder -----------------------------------------------------------------

struct Kind {
    // One row per lookup kind, so the same memory test runs against TSV and station requests.
    const char* name;
    const char* path;
    std::function<std::shared_ptr<QvlDataProcessRequest>(LookupTest*, const std::string&)> make;
    // What the processors' callbacks do with an answer.
    std::function<void(QvlDataProcessRequestManager&, const Value&, const std::string&)> store;
    std::function<void(QvlDataProcessRequestManager&)> reset;
};

// Public wrappers around the fixture's protected helpers, so the non-member lambdas in Kind can
// build requests through a cast this pointer.
class LookupMemoryTest : public LookupTest {
public:
    std::shared_ptr<QvlDataProcessRequest> makeTsv(const std::string& value) { return tsvRequest(value); }
    std::shared_ptr<QvlDataProcessRequest> makeStation(const std::string& value) { return stationRequest(value); }
};

// The manager remembers stored answers (reused as code 0 with no request) and failed values
// (refused as code 7) until its data for that kind is reset.
TEST_F(LookupMemoryTest, TheSameValueIsNotAskedTwiceUntilReset) {
    const Kind kinds[] = {
        {"tsv", "/tsv", [](LookupTest* t, const std::string& v) { return static_cast<LookupMemoryTest*>(t)->makeTsv(v); },
         [](QvlDataProcessRequestManager& m, const Value& r, const std::string& v) { m.setTsvDictWithId3(r, v); },
         [](QvlDataProcessRequestManager& m) { m.resetTsvData(); }},
        {"station", "/station",
         [](LookupTest* t, const std::string& v) { return static_cast<LookupMemoryTest*>(t)->makeStation(v); },
         [](QvlDataProcessRequestManager& m, const Value& r, const std::string& v) { m.setStnDictWithStationId(r, v); },
         [](QvlDataProcessRequestManager& m) { m.resetStationData(); }},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        server_.clearRequests();
        server_.setResponse(kind.path, ServerResponse::ok(R"({"zub_value":"v1"})", "application/json"));
        auto manager = worker_->requestManager_;
        auto run = [&](const std::string& value) {
            auto deliveries = std::make_shared<Deliveries>();
            // Stores a successful answer from the delivering thread before the delivery is
            // recorded, so the next run already sees it.
            deliveries->onDelivery = [&](const Delivery& d) {
                if (d.response && !d.error) kind.store(*manager, *d.response, value);
            };
            { Caller caller(kind.make(this, value), recordInto(deliveries)); }
            EXPECT_TRUE(deliveries->waitFor(1));
            drainLookupQueue();
            EXPECT_EQ(deliveries->count(), 1u);
            // Returns an empty Delivery if nothing arrived, so the expectations fail instead of
            // at() throwing.
            return deliveries->count() ? deliveries->at(0) : Delivery{};
        };

        EXPECT_FALSE(run("value-1").error.has_value());
        EXPECT_EQ(server_.requestCount(), 1u);
        // Stored: asked again, the stored answer is reused (error 0) without a request.
        EXPECT_EQ(run("value-1").error, lookupError(0));
        EXPECT_EQ(server_.requestCount(), 1u);
        // Another value is asked for.
        EXPECT_FALSE(run("value-2").error.has_value());
        EXPECT_EQ(server_.requestCount(), 2u);

        // A value whose lookup failed is not asked again (error 7) ...
        server_.setResponse(kind.path, ServerResponse::withStatus(500));
        {
            // A failing lookup for value-3; after the first failed try the caller has returned and
            // the notice ends the pending retry.
            auto deliveries = std::make_shared<Deliveries>();
            Caller caller(kind.make(this, "value-3"), recordInto(deliveries));
            ASSERT_TRUE(server_.waitForRequests(3));
            ASSERT_TRUE(caller.waitReturned());
            // Without this cancel the lookup would keep retrying every 35 s and occupy the queue.
            postCancel(worker_->identity());
            ASSERT_TRUE(deliveries->waitFor(1));
            drainLookupQueue();
        }
        // Still three requests: value-3 is refused without asking the server.
        EXPECT_EQ(run("value-3").error, lookupError(7));
        EXPECT_EQ(server_.requestCount(), 3u);

        // ... until the data is reset.
        kind.reset(*manager);
        // After the reset both value-3 and the earlier stored value-1 are asked for again, giving
        // five requests.
        server_.setResponse(kind.path, ServerResponse::ok(R"({"zub_value":"v3"})", "application/json"));
        EXPECT_FALSE(run("value-3").error.has_value());
        EXPECT_FALSE(run("value-1").error.has_value());
        EXPECT_EQ(server_.requestCount(), 5u);
    }
}

// Checks the manager on its own: creation needs a worker, each reset clears only its kind, and
// comparisons are exact.
TEST(QvlDataProcessRequestManagerTest, ResetClearsOnlyItsOwnKindOfData) {
    // A null worker yields no manager.
    EXPECT_EQ(QvlDataProcessRequestManager::create(nullptr), nullptr);
    auto worker = std::make_shared<QvlWorkerContext>();
    auto manager = QvlDataProcessRequestManager::create(worker);
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(manager->worker(), worker);
    auto fill = [&] {
        manager->setTsvDictWithId3(Value{{"zub_tsvflag", "1"}}, std::string("id3"));
        manager->setId3Requested(std::string("id3"));
        manager->setRtvod(std::string("rt"));
        manager->setStnDictWithStationId(Value{{"zub_stationid", "9"}}, std::string("st"));
        manager->setStationIdRequested(std::string("st"));
    };
    fill();
    EXPECT_TRUE(manager->hasTsvDictForId3(std::string("id3")));
    // A missing ID3 value never matches a stored one.
    EXPECT_FALSE(manager->hasTsvDictForId3(std::nullopt));
    EXPECT_TRUE(manager->hasStnDictForStationId(std::string("st")));
    EXPECT_TRUE(manager->isId3Requested(std::string("id3")));
    // Comparison is case-sensitive: "ST" does not match the stored "st".
    EXPECT_FALSE(manager->isStationIdRequested(std::string("ST")));   // exact comparison

    manager->resetTsvData();
    EXPECT_FALSE(manager->tsvDict());
    EXPECT_FALSE(manager->tsvDictId3());
    EXPECT_FALSE(manager->id3Requested());
    // rtvod counts as TSV data and is cleared with it.
    EXPECT_FALSE(manager->rtvod());
    EXPECT_EQ(manager->stnDict(), std::optional<Value>(Value{{"zub_stationid", "9"}}));
    EXPECT_EQ(manager->stnDictStationId(), std::optional<std::string>("st"));
    EXPECT_EQ(manager->stationIdRequested(), std::optional<std::string>("st"));

    fill();
    // fill() first restores the TSV data cleared above, so the station reset can be seen leaving
    // it in place.
    manager->resetStationData();
    EXPECT_FALSE(manager->stnDict());
    EXPECT_FALSE(manager->stnDictStationId());
    EXPECT_FALSE(manager->stationIdRequested());
    EXPECT_EQ(manager->tsvDictId3(), std::optional<std::string>("id3"));
    EXPECT_EQ(manager->rtvod(), std::optional<std::string>("rt"));
    // A missing value equals nothing, not even a missing one.
    manager->resetTsvData();
    // After the TSV reset nothing is requested, yet a missing value still does not match that
    // missing request.
    EXPECT_FALSE(manager->isId3Requested(std::nullopt));
}

} // namespace
} // namespace quorvel::testing
