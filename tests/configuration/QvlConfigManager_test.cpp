/*
 * Exercises QvlConfigManager against a local HTTP server, a manual clock and a fake engine,
 * checking what it requests, how it treats each kind of answer, when it retries and what it
 * caches. The fixture points the platform settings at the server, builds a FakeEngine and a
 * recording delegate, and creates a manager whose device user agent has already arrived. A typical
 * test serves a response for the configuration path, calls refreshConfig, and waits until the
 * delegate has heard a given number of results. Only then does it check status, readiness, the
 * retry timer and counter, the cache and the reports. Retry timers fire only when the test
 * advances the manual clock. The flush and settle helpers let work set off by the clock reach the
 * server before requests are counted.
 */
#include "configuration/QvlConfigManager.h"
#include "configuration/QvlDeviceUserAgentProvider.h"
#include "configuration/QvlResponseCache.h"
#include "foundation/QvlHttpClient.h"
#include "platform/JsonBounds.h"
#include "platform/NotificationCenter.h"
#include "platform/PlatformSettings.h"
#include "platform/Text.h"

#include "ConfigTestSupport.h"
#include "LocalHttpServer.h"
#include "PeakMemory.h"
#include "TestSupport.h"
#include "platform/MainQueue.h"

#include <atomic>
#include <thread>

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// The device user agent put into the platform settings; the request test expects it back unchanged
// in the X-Device-User-Agent header.
constexpr const char* kWebUserAgent = "Mozilla/5.0 (TestDevice) AppleWebKit/605.1.15";

/// A small valid document; `extraGlobals` are added to its globals.
std::string minimalDocument(const Value& extraGlobals = Value::object(), const std::string& marker = "m") {
    // Globals hold a marker and a tag map from three keys to one-element lists; the single tag
    // gives "0" for each of those keys. Tests read "zub_marker" back from the engine's globals to
    // tell which document, cached or fresh, was applied.
    Value doc = {
        {"zub_globals",
         {{"zub_marker", marker},
          {"zub_tagmap",
           {{"zub_product", {"tqz"}}, {"zub_cadence", {"episode"}}, {"zub_url", {"https://c.example.test/p?a=1"}}}}}},
        {"zub_tags", Value::array({Value{{"zub_product", "0"}, {"zub_cadence", "0"}, {"zub_url", "0"}}})},
    };
    // Keys of `extraGlobals` are written into "zub_globals" and replace keys of the same name. For
    // example, {"zub_caturl", ...} adds an event URL, and the tests show that this keeps the
    // document out of the cache.
    for (auto it = extraGlobals.begin(); it != extraGlobals.end(); ++it) doc["zub_globals"][it.key()] = it.value();
    return text::dumpJson(doc);
}

class QvlConfigManagerTest : public KestroTest {
protected:
    // Every setting is in place before createManager, because the manager is built from them: the
    // server's base URL, a production build, an advertising identifier with tracking allowed, and
    // the device user agent.
    void SetUp() override {
        auto& settings = PlatformSettings::shared();
        settings.setConfigurationBaseURL(server_.baseURL());
        settings.setProductionBuildOverride(true);
        settings.setAdvertisingIdentifier("6D92078A-8246-4BA4-AE5B-76104861E7DC", true);
        settings.setDeviceUserAgent(std::string(kWebUserAgent));
        worker_ = FakeEngine::create(configEngineParts());
        delegate_ = std::make_shared<RecordingConfigDelegate>();
        createManager();
    }
    // The config queue is drained before the manager is released so its pending work finishes, and
    // again afterwards so work queued while it was destroyed also runs. Only then are the engine
    // and the server stopped.
    void TearDown() override {
        worker_->configQueue_->sync([] {});
        manager_.reset();
        worker_->configQueue_->sync([] {});
        worker_->stop();
        server_.stop();
    }

    /// A new manager with no cached document and no reported errors; the count of results so far.
    size_t freshManagerWithoutCache() {
        QvlResponseCache::sharedInstance()->setCachedResponse(nullptr, QvlResponseCache::TypeConfig, kTestAppId,
                                                              kTestBuildVersion);
        createManager();
        worker_->reporter_->clear();
        return delegate_->count();
    }

    // The old manager is released before the new one is made, so two never run at once. Creation
    // fetches the device user agent asynchronously, and each test expects it to be present
    // already.
    void createManager() {
        manager_.reset();
        manager_ = QvlConfigManager::create(worker_, delegate_);
        ASSERT_TRUE(manager_);
        ASSERT_TRUE(waitUntil([&] { return manager_->devUserAgent().has_value(); }));
        // The user agent is stored before it is announced, both on the main queue: let the
        // announcement finish so that no test observes it.
        MainQueue::drain();
    }

    // For example "/conf/" + kTestAppId + ".json"; serve and configRequests both use this path
    // only.
    static std::string confPath() { return std::string("/conf/") + kTestAppId + ".json"; }
    void serve(ServerResponse response) { server_.setResponse(confPath(), std::move(response)); }
    size_t configRequests() const { return server_.requestsForPath(confPath()).size(); }
    // Generous: a document of megabytes is read and parsed on a busy machine under a sanitizer.
    bool waitForResults(size_t count) { return waitUntil([&] { return delegate_->count() >= count; }, 60.0); }
    // Posting an empty task and waiting for it returns after the work queued ahead of it on the
    // worker thread has had its turn.
    void flushWorkerThread() { worker_->thread_->postAndWait([] {}); }
    void flushConfigQueue() { worker_->configQueue_->sync([] {}); }
    /// Lets whatever a clock advance set off reach the server (or not).
    void settle() {
        // Used before checking that nothing more happened: the short sleep gives a request set off
        // by the clock time to be sent, and the two flushes let its handling finish.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        flushWorkerThread();
        flushConfigQueue();
    }
    // The worker thread is flushed first because retry timers are started there. No timer, or one
    // no longer valid, reads as 0, which is the value the cases use for "no retry".
    double pendingTimerInterval() {
        flushWorkerThread();
        auto timer = manager_->configRetryTimer();
        return timer && timer->isValid() ? timer->interval() : 0;
    }
    // Cache entries are keyed by type, app id and build version; TypeConfig holds the downloaded
    // document.
    std::shared_ptr<QvlCachedResponse> cachedConfig() {
        return QvlResponseCache::sharedInstance()->getCachedResponseWithType(QvlResponseCache::TypeConfig, kTestAppId,
                                                                             kTestBuildVersion);
    }
    void storeCachedConfig(const std::string& document) {
        QvlResponseCache::sharedInstance()->setCachedResponse(
            QvlCachedResponse::create(document, QvlResponseCache::TypeConfig), QvlResponseCache::TypeConfig, kTestAppId,
            kTestBuildVersion);
    }

    // Members are destroyed in reverse order, so the manager goes first and the manual clock last,
    // outliving everything that reads it.
    ManualClockScope clock_;
    LocalHttpServer server_;
    std::shared_ptr<FakeEngine> worker_;
    std::shared_ptr<RecordingConfigDelegate> delegate_;
    std::shared_ptr<QvlConfigManager> manager_;
};

} // namespace

TEST_F(QvlConfigManagerTest, RequestCarriesPathQueryAndHeaders) {
    const std::string document = readConfigTestData("config_full.json");
    serve(ServerResponse::ok(document, "application/json"));
    // Only the first attempt uses kFirstAttemptTimeout; the retry test shows later attempts using
    // kRetryTimeout.
    EXPECT_EQ(manager_->configRequestTimeout(), QvlConfigManager::kFirstAttemptTimeout);
    manager_->refreshConfig();
    ASSERT_TRUE(waitForResults(1));

    const auto requests = server_.requestsForPath(confPath());
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.queryParameter("devtypid"), "iPhone14,2");
    EXPECT_EQ(request.queryParameter("devid"), kTestDeviceId);
    EXPECT_EQ(request.queryParameter("devname"), "Test Phone");
    EXPECT_EQ(request.queryParameter("osver"), "17.1");
    EXPECT_EQ(request.queryParameter("sysname"), "iOS");
    EXPECT_EQ(request.queryParameter("bid"), "com.example.player");
    // The space in the device name must be sent as %20, not as '+'.
    EXPECT_NE(request.query.find("devname=Test%20Phone"), std::string::npos);
    // The User-Agent header carries the device id between two "%%%" markers, not a browser string.
    EXPECT_EQ(request.header("User-Agent"), std::string("%%%") + kTestDeviceId + "%%%");
    EXPECT_EQ(request.header("X-Device-User-Agent"), kWebUserAgent);
    // The device id is refreshed at least once before the request is built.
    EXPECT_GE(worker_->deviceIdRefreshes.load(), 1);

    EXPECT_EQ(delegate_->results(), std::vector<bool>{true});
    EXPECT_TRUE(manager_->configReady());
    EXPECT_EQ(manager_->configStatus(), QvlConfigManager::ConfigStatusParsed);
    EXPECT_EQ(manager_->configRetryCounter(), 0);
    // Six processors come from the tags of config_full.json, and the request method "POST" from
    // the same document.
    EXPECT_EQ(manager_->totalProcessors(), 6u);
    EXPECT_EQ(manager_->requestMethod(), "POST");
    // No viewability tracker: the scripts are not configured (decided after the delegate heard).
    flushConfigQueue();
    EXPECT_EQ(manager_->viewabilityStatus(), QvlConfigManager::ViewabilityNotConfigured);
    // A fresh download is kept for later launches.
    auto cached = cachedConfig();
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->response(), document);
    // A successful download leaves no retry timer running.
    EXPECT_EQ(pendingTimerInterval(), 0);
}

TEST_F(QvlConfigManagerTest, DeviceIdIsWithheldWithoutTrackingOrAfterOptOut) {
    // Every download fails, which is enough here: only the outgoing requests are inspected.
    serve(ServerResponse::withStatus(500));
    struct Case {
        const char* name;
        bool tracking;
        bool optedOut;
    };
    // The id is sent only when tracking is allowed and the user has not opted out; each case
    // changes one of the two.
    const Case cases[] = {{"tracking off", false, false}, {"opted out", true, true}, {"allowed", true, false}};
    size_t expectedRequests = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PlatformSettings::shared().setAdvertisingIdentifier("6D92078A-8246-4BA4-AE5B-76104861E7DC", c.tracking);
        worker_->keychain_->setUserOptOut(c.optedOut);
        manager_->refreshConfig();
        // Each refresh sends exactly one request, so the expected total grows by one per case.
        ASSERT_TRUE(server_.waitForRequestsToPath(confPath(), ++expectedRequests));
        const auto request = server_.requestsForPath(confPath()).back();
        const bool allowed = c.tracking && !c.optedOut;
        // An empty header value is sent as "User-Agent:"; the recording server drops empty values.
        EXPECT_EQ(request.header("User-Agent"), allowed ? std::string("%%%") + kTestDeviceId + "%%%" : "");
        // When withheld, "devid" is still in the query, with an empty value.
        EXPECT_TRUE(request.hasQueryParameter("devid"));
        EXPECT_EQ(request.queryParameter("devid"), allowed ? kTestDeviceId : "");
        // Waiting for this case's result keeps its late callback from landing in the next case.
        ASSERT_TRUE(waitForResults(expectedRequests));
    }
}

TEST_F(QvlConfigManagerTest, AnswersGiveTheirStatusAndRetryPolicy) {
    struct Case {
        const char* name;
        ServerResponse response;
        uint32_t status;
        bool ready;
        double timer;   // interval of the retry timer started, 0 for none
        const char* report;
    };
    // Going by the other tests, status 2 is ConfigStatusParsed and 0 is ConfigStatusNotReceived.
    // Empty body: not ready, no retry. A document refused by the server, unparsable text, status
    // 500 and a dropped connection: a short retry each.
    const Case cases[] = {
        {"parsed", ServerResponse::ok(minimalDocument()), 2, true, 0, nullptr},
        {"empty body", ServerResponse::ok(""), 1, false, 0, "Received Empty Config file"},
        {"refused by the server", ServerResponse::ok(minimalDocument(Value{{"zub_requesterror", "Unknown app id"}})), 3,
         false, 5, nullptr},
        {"not JSON", ServerResponse::ok("<html>oops</html>"), 3, false, 5, "Config parsing failed"},
        {"status 500", ServerResponse::withStatus(500, minimalDocument()), 0, false, 5, "Config file is not received"},
        {"no answer", ServerResponse::dropped(), 0, false, 5, "Config file is not received"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no cached document, so a failure cannot be covered by a stored
        // copy.
        const size_t before = freshManagerWithoutCache();
        serve(c.response);
        manager_->refreshConfig();
        ASSERT_TRUE(waitForResults(before + 1));
        EXPECT_EQ(delegate_->results().back(), c.ready);
        EXPECT_EQ(manager_->configReady(), c.ready);
        EXPECT_EQ(manager_->configStatus(), c.status);
        EXPECT_EQ(pendingTimerInterval(), c.timer);
        // The counter is 1 exactly when this single failure started a short retry, and 0
        // otherwise.
        EXPECT_EQ(manager_->configRetryCounter(), c.timer == QvlConfigManager::kShortRetryInterval ? 1 : 0);
        if (c.report) {
            // The report may come under either of two codes, so either one passes.
            EXPECT_TRUE(worker_->reporter_->has(4, c.report) || worker_->reporter_->has(5, c.report));
        }
    }
}

// A document is read up to its limit and no further: one byte more is a failed download (the
// transfer stops there, nothing is parsed or cached, the short retry follows), however large
// the document the server offers.
TEST_F(QvlConfigManagerTest, DocumentsAboveTheLimitAreFailedDownloads) {
    // With `ready` true the document is expected to be parsed and cached; with false, the failure
    // path below applies.
    struct Case {
        const char* name;
        size_t bytes;
        bool ready;
    };
    // Trailing blanks keep the document valid JSON at any length.
    const Case cases[] = {
        {"at the limit", bounds::kMaxConfigurationBytes, true},
        {"one byte past the limit", bounds::kMaxConfigurationBytes + 1, false},
        {"256 MiB", 256 * PeakGrowth::kMiB, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = freshManagerWithoutCache();
        // The minimal document is padded with spaces to exactly `bytes` bytes and served as JSON.
        serve(ServerResponse::large(c.bytes, minimalDocument(), ' ', "", "application/json"));
        // Memory growth is measured from here, so only the download and its handling count.
        PeakGrowth peak;
        manager_->refreshConfig();
        ASSERT_TRUE(waitForResults(before + 1));
        EXPECT_EQ(manager_->configReady(), c.ready);
        if (c.ready) {
            ASSERT_TRUE(cachedConfig());
            // The cached copy has the full length, padding included: the limit itself is accepted.
            EXPECT_EQ(cachedConfig()->response().size(), c.bytes);
            continue;
        }
        // Even with 256 MiB offered, growth stays below 64 MiB, so the body is not read far past
        // the limit.
        EXPECT_LT(peak.bytes(), 64 * PeakGrowth::kMiB) << peak.bytes();
        EXPECT_EQ(manager_->configStatus(), QvlConfigManager::ConfigStatusNotReceived);
        EXPECT_TRUE(worker_->logger_->contains("Failed to get config response", 3));
        // The HTTP client's own error code for an oversized body is reported under code 9.
        EXPECT_TRUE(worker_->reporter_->has(9, "HttpClient failed to send request with error code " +
                                                   std::to_string(QvlHttpClient::kBodyTooLargeErrorCode)));
        EXPECT_TRUE(worker_->reporter_->has(4, "Config file is not received"));
        EXPECT_EQ(pendingTimerInterval(), QvlConfigManager::kShortRetryInterval);
        EXPECT_FALSE(cachedConfig());
    }
}

TEST_F(QvlConfigManagerTest, KnownRequestErrorSendsFailuresToTheLongTimer) {
    // The first document copies an empty "zub_requesterror" into the globals (and is not
    // cached, because it logs events).
    serve(ServerResponse::ok(minimalDocument(Value{{"zub_requesterror", ""}, {"zub_caturl", "https://cat.example.test/e"}})));
    manager_->refreshConfig();
    ASSERT_TRUE(waitForResults(1));
    ASSERT_TRUE(manager_->configReady());
    EXPECT_FALSE(cachedConfig());

    // Once a document has carried "zub_requesterror", even an empty one, a failure to parse is a
    // request error. That sends the manager straight to the long timer and leaves the counter at
    // 0.
    serve(ServerResponse::ok("{\"broken\": "));
    manager_->refreshConfig();
    ASSERT_TRUE(waitForResults(2));
    EXPECT_EQ(manager_->configStatus(), QvlConfigManager::ConfigStatusRequestError);
    EXPECT_EQ(pendingTimerInterval(), QvlConfigManager::kLongRetryInterval);
    EXPECT_EQ(manager_->configRetryCounter(), 0);
}

TEST_F(QvlConfigManagerTest, FiveShortRetriesThenTheLongTimer) {
    serve(ServerResponse::withStatus(500));
    manager_->refreshConfig();
    // Six attempts are the first request and five short retries; the sixth failure switches to the
    // long timer.
    for (int attempt = 1; attempt <= 6; ++attempt) {
        SCOPED_TRACE(attempt);
        ASSERT_TRUE(server_.waitForRequestsToPath(confPath(), static_cast<size_t>(attempt)));
        ASSERT_TRUE(waitForResults(static_cast<size_t>(attempt)));
        if (attempt <= 5) {
            EXPECT_EQ(pendingTimerInterval(), QvlConfigManager::kShortRetryInterval);
            EXPECT_EQ(manager_->configRetryCounter(), attempt);
            EXPECT_EQ(manager_->configRequestTimeout(), QvlConfigManager::kRetryTimeout);
            // Moving the manual clock forward fires the short timer, which sends the next attempt.
            clock_.clock().advance(QvlConfigManager::kShortRetryInterval);
        } else {
            EXPECT_EQ(pendingTimerInterval(), QvlConfigManager::kLongRetryInterval);
            // The counter stops at 5; the sixth failure does not raise it.
            EXPECT_EQ(manager_->configRetryCounter(), 5);
        }
    }
    // One report is made for each of the six failed attempts.
    EXPECT_EQ(worker_->reporter_->countOf(4), 6u);

    // Nothing more until the long interval has passed.
    clock_.clock().advance(QvlConfigManager::kShortRetryInterval);
    settle();
    EXPECT_EQ(configRequests(), 6u);
    // Together with the advance above, exactly kLongRetryInterval has now passed since the long
    // timer started.
    clock_.clock().advance(QvlConfigManager::kLongRetryInterval - QvlConfigManager::kShortRetryInterval);
    ASSERT_TRUE(server_.waitForRequestsToPath(confPath(), 7));
    ASSERT_TRUE(waitForResults(7));
    // Every further failure goes straight back to the long timer.
    EXPECT_EQ(pendingTimerInterval(), QvlConfigManager::kLongRetryInterval);
    EXPECT_EQ(manager_->configRetryCounter(), 5);
    // With no cached copy, the retry timer is never restarted; compare the next test, where a
    // cached copy is taken.
    EXPECT_EQ(worker_->retryTimerRestarts.load(), 0);
}

TEST_F(QvlConfigManagerTest, CachedCopyIsUsedAfterFiveFailedRetries) {
    storeCachedConfig(minimalDocument(Value::object(), "cached"));
    clock_.clock().advance(3 * 86400.0);   // too old to be used at once, young enough to be kept
    serve(ServerResponse::withStatus(503));
    manager_->refreshConfig();
    // The first five failures report false and retry. The sixth does not start the long timer: the
    // cached copy is applied instead.
    for (int attempt = 1; attempt <= 6; ++attempt) {
        SCOPED_TRACE(attempt);
        ASSERT_TRUE(server_.waitForRequestsToPath(confPath(), static_cast<size_t>(attempt)));
        ASSERT_TRUE(waitForResults(static_cast<size_t>(attempt)));
        if (attempt <= 5) {
            EXPECT_FALSE(delegate_->results().back());
            EXPECT_EQ(pendingTimerInterval(), QvlConfigManager::kShortRetryInterval);
            clock_.clock().advance(QvlConfigManager::kShortRetryInterval);
        }
    }
    EXPECT_TRUE(delegate_->results().back());
    EXPECT_TRUE(manager_->configReady());
    // The cached minimal document has one tag, hence one processor.
    EXPECT_EQ(manager_->totalProcessors(), 1u);
    EXPECT_EQ(worker_->globals_->objectForKey(std::string("zub_marker")).value_or(Value()), "cached");
    EXPECT_EQ(worker_->retryTimerRestarts.load(), 1);
    EXPECT_TRUE(worker_->logger_->contains(
        "Valid cached config is used after 5 unsuccessful attemps to receive or parse config file", 5));
    // Once the cached copy is in use, no timer is left running.
    EXPECT_EQ(pendingTimerInterval(), 0);
}

TEST_F(QvlConfigManagerTest, CacheIsUsedOnlyWhileYoungerThanTheRefreshInterval) {
    const double start = clock_.clock().nowSeconds();
    storeCachedConfig(minimalDocument(Value::object(), "cached"));
    serve(ServerResponse::ok(minimalDocument(Value::object(), "fresh")));

    // The log line below shows an age of 86399 seconds, so the refresh interval here is 86400 s
    // and this copy is one second short of it.
    clock_.clock().advance(QvlConfigManager::kDefaultConfigRefreshInterval - 1);
    manager_->refreshConfig();
    ASSERT_TRUE(waitForResults(1));
    EXPECT_TRUE(manager_->configReady());
    EXPECT_EQ(manager_->configStatus(), QvlConfigManager::ConfigStatusParsed);
    EXPECT_EQ(configRequests(), 0u);
    EXPECT_EQ(worker_->globals_->objectForKey(std::string("zub_marker")).value_or(Value()), "cached");
    EXPECT_TRUE(worker_->logger_->contains("Cached config is available, age: 86399 seconds", 5));
    EXPECT_TRUE(worker_->logger_->contains("Config file is retrieved from the Cache", 5));
    // A copy from the cache is not written back.
    ASSERT_TRUE(cachedConfig());
    // The timestamp is still `start`: the copy was read but not written back.
    EXPECT_EQ(cachedConfig()->timestamp(), start);

    clock_.clock().advance(1);   // age == interval: asked from the server
    manager_->refreshConfig();
    ASSERT_TRUE(waitForResults(2));
    EXPECT_EQ(configRequests(), 1u);
    EXPECT_EQ(worker_->globals_->objectForKey(std::string("zub_marker")).value_or(Value()), "fresh");
    ASSERT_TRUE(cachedConfig());
    // The fresh download replaces the cached copy, stamped one full interval after `start`.
    EXPECT_EQ(cachedConfig()->timestamp(), start + QvlConfigManager::kDefaultConfigRefreshInterval);
}

TEST_F(QvlConfigManagerTest, EventLoggingDocumentIsNotCached) {
    // A document with "zub_caturl" is applied but not cached.
    serve(ServerResponse::ok(minimalDocument(Value{{"zub_caturl", "https://cat.example.test/e?x=1"}})));
    manager_->refreshConfig();
    ASSERT_TRUE(waitForResults(1));
    EXPECT_TRUE(manager_->configReady());
    EXPECT_FALSE(cachedConfig());
}

TEST_F(QvlConfigManagerTest, AppDisabledAnswersReadyWithoutRequest) {
    serve(ServerResponse::ok(minimalDocument()));
    // With the app disabled, the delegate is told true at once, yet nothing is requested and the
    // configuration is not ready.
    worker_->keychain_->setAppDisable(true);
    manager_->refreshConfig();
    ASSERT_TRUE(waitForResults(1));
    // Work queued after the delegate heard runs before readiness is checked.
    flushConfigQueue();
    EXPECT_EQ(delegate_->results(), std::vector<bool>{true});
    EXPECT_EQ(server_.requestCount(), 0u);
    EXPECT_FALSE(manager_->configReady());
}

TEST_F(QvlConfigManagerTest, HandleAppDisabledDropsTheConfigurationAndTellsTheServer) {
    serve(ServerResponse::ok(minimalDocument()));
    manager_->refreshConfig();
    ASSERT_TRUE(waitForResults(1));
    ASSERT_TRUE(manager_->configReady());
    ASSERT_TRUE(cachedConfig());

    worker_->keychain_->setAppDisable(true);
    // Readiness and the cached copy are dropped before the call returns. A second request follows,
    // after which the keychain records that the disable was sent.
    manager_->handleAppDisabled(true);
    EXPECT_FALSE(manager_->configReady());
    EXPECT_FALSE(cachedConfig());
    ASSERT_TRUE(server_.waitForRequestsToPath(confPath(), 2));
    EXPECT_TRUE(waitUntil([&] { return worker_->keychain_->appDisableSent(); }));
    flushConfigQueue();
    EXPECT_EQ(delegate_->count(), 1u);   // the retrieval alone reports nothing
    EXPECT_FALSE(manager_->configReady());

    worker_->keychain_->setAppDisable(false);
    // Re-enabling downloads again (the third request) and gives the delegate a second, successful
    // result.
    manager_->handleAppDisabled(false);
    ASSERT_TRUE(waitForResults(2));
    EXPECT_TRUE(manager_->configReady());
    EXPECT_EQ(configRequests(), 3u);
}

TEST_F(QvlConfigManagerTest, OfflineSetsHostErrorAndRetries) {
    serve(ServerResponse::ok(minimalDocument()));
    // Offline: no request leaves, error 1001 is recorded as the host error, and a short retry is
    // started.
    worker_->online = false;
    manager_->refreshConfig();
    ASSERT_TRUE(waitForResults(1));
    EXPECT_FALSE(delegate_->results().back());
    EXPECT_EQ(server_.requestCount(), 0u);
    EXPECT_EQ(worker_->status_->lastError()["ErrorStatus"]["code"], 1001);
    EXPECT_EQ(manager_->configStatus(), QvlConfigManager::ConfigStatusNotReceived);
    EXPECT_EQ(pendingTimerInterval(), QvlConfigManager::kShortRetryInterval);

    // Back online, the retry gets the configuration.
    worker_->online = true;
    // The retry fires with the engine back online, succeeds and resets the counter to 0.
    clock_.clock().advance(QvlConfigManager::kShortRetryInterval);
    ASSERT_TRUE(waitForResults(2));
    EXPECT_TRUE(manager_->configReady());
    EXPECT_EQ(manager_->configRetryCounter(), 0);
}

TEST_F(QvlConfigManagerTest, CancelledManagerSendsNothing) {
    serve(ServerResponse::ok(minimalDocument()));
    // A cancelled manager answers false and sends no request.
    manager_->setCancelled(true);
    manager_->refreshConfig();
    ASSERT_TRUE(waitForResults(1));
    EXPECT_FALSE(delegate_->results().back());
    EXPECT_EQ(server_.requestCount(), 0u);
}

TEST_F(QvlConfigManagerTest, IncompleteUrlIsReportedAndStillRequested) {
    // An empty device type makes the URL incomplete, which is reported under code 7 but still
    // requested.
    worker_->globals_->setObjectForKey(Value(""), std::string("zub_devtypeid"));
    serve(ServerResponse::ok(minimalDocument()));
    bool complete = true;
    const std::string url = manager_->buildConfigRequestUrlWithResult(&complete);
    EXPECT_FALSE(complete);
    // rfind(prefix, 0) == 0 is a prefix check: "devtypid" is empty and "devid" follows it
    // directly.
    EXPECT_EQ(url.rfind(server_.baseURL() + confPath() + "?devtypid=&devid=", 0), 0u) << url;
    EXPECT_TRUE(worker_->reporter_->has(7, "Incomplete config URL"));
    manager_->refreshConfig();
    ASSERT_TRUE(waitForResults(1));
    EXPECT_TRUE(manager_->configReady());
    EXPECT_EQ(configRequests(), 1u);
}

TEST_F(QvlConfigManagerTest, StartingARetryTimerReplacesThePendingOne) {
    serve(ServerResponse::withStatus(500));
    // Timers are started on the worker thread, as the manager does, and the call waits for them.
    worker_->thread_->postAndWait([&] { manager_->startShortConfigRetryTimer(); });
    auto first = manager_->configRetryTimer();
    ASSERT_TRUE(first && first->isValid());
    worker_->thread_->postAndWait([&] { manager_->startShortConfigRetryTimer(); });
    auto second = manager_->configRetryTimer();
    ASSERT_TRUE(second && second->isValid());
    // Each start invalidates the pending timer and puts a new one in its place; each short start
    // also raises the counter, which reaches 2.
    EXPECT_NE(first, second);
    EXPECT_FALSE(first->isValid());
    EXPECT_EQ(manager_->configRetryCounter(), 2);
    // A long timer replaces a short one in the same way.
    worker_->thread_->postAndWait([&] { manager_->startLongConfigRetryTimer(); });
    EXPECT_FALSE(second->isValid());

    // Only the last timer fires: one request.
    clock_.clock().advance(QvlConfigManager::kLongRetryInterval);
    ASSERT_TRUE(server_.waitForRequestsToPath(confPath(), 1));
    ASSERT_TRUE(waitForResults(1));
    settle();
    EXPECT_EQ(configRequests(), 1u);
}

TEST_F(QvlConfigManagerTest, StopConfigRetryTimerEndsRetrying) {
    serve(ServerResponse::withStatus(500));
    manager_->refreshConfig();
    ASSERT_TRUE(waitForResults(1));
    ASSERT_EQ(pendingTimerInterval(), QvlConfigManager::kShortRetryInterval);
    auto timer = manager_->configRetryTimer();

    // Stopping invalidates the timer, clears it and sets removeTimerFlag; from then on no timer is
    // started, whether by a failure or by an explicit start.
    manager_->stopConfigRetryTimer();
    EXPECT_TRUE(manager_->removeTimerFlag());
    EXPECT_FALSE(manager_->configRetryTimer());
    EXPECT_FALSE(timer->isValid());
    clock_.clock().advance(QvlConfigManager::kShortRetryInterval);
    settle();
    EXPECT_EQ(configRequests(), 1u);

    // Later failures start no timer either.
    manager_->obtainConfig();
    ASSERT_TRUE(waitForResults(2));
    EXPECT_EQ(pendingTimerInterval(), 0);
    worker_->thread_->postAndWait([&] { manager_->startLongConfigRetryTimer(); });
    EXPECT_FALSE(manager_->configRetryTimer());
}

TEST_F(QvlConfigManagerTest, NoRetryFiresAfterTheManagerIsGone) {
    serve(ServerResponse::withStatus(500));
    manager_->refreshConfig();
    ASSERT_TRUE(waitForResults(1));
    ASSERT_EQ(pendingTimerInterval(), QvlConfigManager::kShortRetryInterval);
    auto timer = manager_->configRetryTimer();
    // Work queued for this result runs before the manager is released.
    flushConfigQueue();
    std::weak_ptr<QvlConfigManager> weak = manager_;
    manager_.reset();
    // The last reference may be dropped on another thread, so expiry is awaited.
    ASSERT_TRUE(waitUntil([&] { return weak.expired(); }));
    // The manager's timer was invalidated when it was destroyed, so advancing the clock sends
    // nothing and the delegate hears nothing more.
    EXPECT_FALSE(timer->isValid());
    clock_.clock().advance(QvlConfigManager::kShortRetryInterval);
    settle();
    EXPECT_EQ(configRequests(), 1u);
    EXPECT_EQ(delegate_->count(), 1u);
}

TEST_F(QvlConfigManagerTest, ConfigReadyObserversAndReadsFromOtherThreads) {
    std::mutex mutex;
    std::vector<std::pair<bool, bool>> seen;
    // The observer is called with (new value, old value), from whichever thread changes it, hence
    // the mutex.
    auto token = manager_->addConfigReadyObserver([&](bool newValue, bool oldValue) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.emplace_back(newValue, oldValue);
    });
    // Not cached: every refresh goes to the server.
    serve(ServerResponse::ok(minimalDocument(Value{{"zub_caturl", "https://cat.example.test/e"}})));

    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    // Three threads call every getter in a loop while refreshes change the configuration
    // underneath them.
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                (void)manager_->configReady();
                (void)manager_->totalProcessors();
                (void)manager_->tagsArray();
                (void)manager_->tagInfoForProcessorWithIndex(0);
                (void)manager_->requestMethod();
                (void)manager_->devUserAgent();
                (void)manager_->deviceUserAgent();
            }
        });
    }
    for (size_t cycle = 1; cycle <= 4; ++cycle) {
        manager_->refreshConfig();
        ASSERT_TRUE(waitForResults(cycle));
    }
    stop = true;
    for (auto& reader : readers) reader.join();

    {
        std::lock_guard<std::mutex> lock(mutex);
        // Each refresh notifies twice, first false and then true: eight for four refreshes. The
        // very first notification is (false, false), sent although the value did not change.
        ASSERT_EQ(seen.size(), 8u);
        EXPECT_EQ(seen[0], std::make_pair(false, false));
        EXPECT_EQ(seen[1], std::make_pair(true, false));
        EXPECT_EQ(seen[2], std::make_pair(false, true));
        EXPECT_EQ(seen[3], std::make_pair(true, false));
    }
    // Releasing the token removes the observer, so a fifth refresh adds nothing.
    token.reset();
    manager_->refreshConfig();
    ASSERT_TRUE(waitForResults(5));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(seen.size(), 8u);
}

TEST_F(QvlConfigManagerTest, DeviceUserAgentIsAnnouncedToTheEngine) {
    std::mutex mutex;
    std::vector<Value> infos;
    // Notes are filtered by sender, and the sender is the engine as a QvlWorkerContext pointer.
    auto token = NotificationCenter::shared().addObserver(
        NotificationNameConfigManagerDeviceUserAgentReady, static_cast<const void*>(static_cast<QvlWorkerContext*>(worker_.get())),
        [&](const Notification& note) {
            std::lock_guard<std::mutex> lock(mutex);
            infos.push_back(note.userInfo);
        });
    // Both notes are checked without waiting. A value is announced as {"zub_useragent": value},
    // and nullopt as a null user info that also clears the stored value.
    manager_->setDevUserAgent(std::string("UA/1"));
    manager_->setDevUserAgent(std::nullopt);
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[0], (Value{{"zub_useragent", "UA/1"}}));
    EXPECT_TRUE(infos[1].is_null());
    EXPECT_FALSE(manager_->devUserAgent());
}

TEST_F(QvlConfigManagerTest, ViewabilityScriptsAreFetchedAndCached) {
    // With a tracker present, the configuration's script URLs are downloaded.
    worker_->tracker = std::make_shared<FakeViewabilityTracker>();
    server_.setResponse("/vi/2.1/tavo.js", ServerResponse::ok("var tavo = 1;"));
    server_.setResponse("/omid/1.3.4/omid.js", ServerResponse::ok("var omid = 1;"));
    // The "|!zub_viversion!|" and "|!zub_omidsdkversion!|" placeholders are replaced by versions
    // before download; the served paths expect 2.1 and 1.3.4.
    serve(ServerResponse::ok(minimalDocument(Value{{"zub_tavourl", server_.url("/vi/|!zub_viversion!|/tavo.js")},
                                                   {"zub_omidurl", server_.url("/omid/|!zub_omidsdkversion!|/omid.js")}})));
    manager_->refreshConfig();
    ASSERT_TRUE(waitForResults(1));
    ASSERT_TRUE(waitUntil([&] { return manager_->viewabilityStatus() == QvlConfigManager::ViewabilityLoadFinished; }));
    EXPECT_EQ(server_.requestsForPath("/vi/2.1/tavo.js").size(), 1u);
    EXPECT_EQ(server_.requestsForPath("/omid/1.3.4/omid.js").size(), 1u);
    auto cache = QvlResponseCache::sharedInstance();
    auto tavo = cache->getCachedResponseWithType(QvlResponseCache::TypeViJsSource, kTestAppId, kTestBuildVersion);
    auto omid = cache->getCachedResponseWithType(QvlResponseCache::TypeOmidJsSource, kTestAppId, kTestBuildVersion);
    ASSERT_TRUE(tavo && omid);
    EXPECT_EQ(tavo->response(), "var tavo = 1;");
    EXPECT_EQ(omid->response(), "var omid = 1;");

    // A configuration from the cache takes the scripts from the cache as well.
    clock_.clock().advance(60);
    manager_->refreshConfig();
    ASSERT_TRUE(waitForResults(2));
    flushConfigQueue();
    EXPECT_EQ(manager_->viewabilityStatus(), QvlConfigManager::ViewabilityLoadFinished);
    EXPECT_EQ(configRequests(), 1u);
    EXPECT_EQ(server_.requestsForPath("/vi/2.1/tavo.js").size(), 1u);
}
