// The event logger against a real local endpoint: events wait for the configuration (60 at
// most), each one is posted once the template is known, a configuration without a template
// switches the logger off for good, and an endpoint that hangs holds back a bounded number
// and a bounded size of them.
#include "FakeEngine.h"
#include "LocalHttpServer.h"
#include "PeakMemory.h"
#include "TestSupport.h"

#include "configuration/QvlConfigManager.h"
#include "foundation/QvlGlobalsStorage.h"
#include "foundation/QvlKeychainStorage.h"
#include "platform/JsonBounds.h"
#include "platform/PlatformSettings.h"
#include "platform/Executor.h"
#include "upload/QvlCATLogger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::testing {
namespace {

constexpr const char* kIdfa = "6D92078A-8246-4BA4-AE5B-76104861E7DC";

class Owner : public QvlCATLoggerEventOwner {};

Value record(const std::string& type, const std::string& data = "") {
    return {{"zub_eventtype", type}, {"zub_param1", data}, {"zub_param2", ""}, {"zub_instid", "0"}};
}

class QvlCATLoggerTest : public KestroTest {
protected:
    void SetUp() override {
        PlatformSettings::shared().setAdvertisingIdentifier(kIdfa, true);
        PlatformSettings::shared().setDeviceUserAgent(std::string("Mozilla/5.0 (CatTest)"));
        server_.setResponse("/cat", ServerResponse::ok("ignored"));
        FakeEngineParts parts;
        parts.keychain = true;
        parts.configManager = true;
        parts.globals = {{"zub_appid", "PA1B2C3D4-E5F6-0718-293A-4B5C6D7E8F90"},
                         {"zub_deviceid", "device-hash"},
                         {"zub_useragent", "Mozilla/5.0 (CatTest)"}};
        engine_ = FakeEngine::create(parts);
        owner_ = std::make_shared<Owner>();
        logger_ = QvlCATLogger::create(engine_, owner_);
        ASSERT_TRUE(logger_);
    }
    void TearDown() override {
        logger_.reset();
        engine_->stop();
        server_.stop();
    }

    std::string pattern() const {
        return server_.url("/cat") +
               "?type=|!zub_eventtype!|&data=|![(zub_param1)]!|&inst=|!zub_instid!|&optout=|![zub_useroptout]!|"
               "&dev=|![zub_deviceid]!|&quid=|![zub_quid]!|&sent=|!zub_sendtime!|&app=|!zub_appid!|";
    }
    void log(const Value& event) { logger_->logEventFromEventOwner(event, owner_); }
    std::vector<RecordedRequest> posts() const { return server_.requestsForPath("/cat"); }

    LocalHttpServer server_;
    std::shared_ptr<FakeEngine> engine_;
    std::shared_ptr<Owner> owner_;
    std::shared_ptr<QvlCATLogger> logger_;
};

TEST_F(QvlCATLoggerTest, EventsWaitForTheTemplateThenEachIsPostedOnce) {
    log(record("play", "{}"));
    log(record("stop"));
    logger_->logEventFromEventOwner(record("end"), std::make_shared<Owner>());   // another owner
    logger_->logEventFromEventOwner(record("end"), nullptr);
    log(Value::object());                                                         // empty
    log(Value("not a dictionary"));
    logger_->drain();
    EXPECT_EQ(logger_->pendingEventCount(), 2u);
    EXPECT_TRUE(posts().empty());

    logger_->setCatURLPattern(pattern());
    ASSERT_TRUE(server_.waitForRequests(2, 10.0));
    logger_->drain();
    const auto sent = posts();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].header("User-Agent"), "Mozilla/5.0 (CatTest)");
    EXPECT_NE(sent[0].body.find("type=play&data=%7B%7D&inst=0&optout=&dev=device-hash&quid=device-hash&sent="),
              std::string::npos)
        << sent[0].body;
    EXPECT_NE(sent[0].body.find("&app=PA1B2C3D4-E5F6-0718-293A-4B5C6D7E8F90"), std::string::npos);
    EXPECT_NE(sent[1].body.find("type=stop"), std::string::npos);
    EXPECT_EQ(logger_->pendingEventCount(), 0u);

    // Enabled: each event goes out as it comes.
    log(record("trackEvent", R"({"event":"pause"})"));
    ASSERT_TRUE(server_.waitForRequests(3, 10.0));
    EXPECT_NE(posts()[2].body.find("type=trackEvent&data=%7B%22event%22%3A%22pause%22%7D"), std::string::npos);
}

// The collector's answer to an event is never looked at: a long one is read and dropped as it
// arrives, without a failure and without memory.
TEST_F(QvlCATLoggerTest, ALongAnswerIsDroppedAsItArrives) {
    // A first post with a short answer sets up what any post needs (threads, the connection, a
    // sanitizer's shadow of them: about 20 MB under ThreadSanitizer): the long answer's peak
    // is measured from there. Its size is read within the post's time-out (5 s) by a
    // sanitizer build on a loaded machine as well.
    constexpr size_t kWarmUpBytes = PeakGrowth::kMiB;
    constexpr size_t kAnswerBytes = 32 * PeakGrowth::kMiB;
    server_.setResponse("/cat", ServerResponse::large(kWarmUpBytes));
    logger_->setCatURLPattern(pattern());
    log(record("load"));
    ASSERT_TRUE(waitUntil([&] { return server_.generatedBodiesEnded() >= 1; }, 20.0));
    logger_->drain();
    server_.setResponse("/cat", ServerResponse::large(kAnswerBytes));
    PeakGrowth peak;
    log(record("play"));
    ASSERT_TRUE(server_.waitForRequests(2, 10.0));
    ASSERT_TRUE(waitUntil([&] { return server_.generatedBodiesEnded() >= 2; }, 20.0));
    logger_->drain();
    EXPECT_EQ(server_.generatedBytesSent(), kWarmUpBytes + kAnswerBytes);
    EXPECT_LT(peak.bytes(), kAnswerBytes / 2) << peak.bytes();
    EXPECT_EQ(engine_->reporter_->countOf(9), 0u);
}

TEST_F(QvlCATLoggerTest, TheSixtyFirstWaitingEventEmptiesTheListFirst) {
    for (int i = 1; i <= 60; ++i) log(record("playheadPosition", std::to_string(i)));
    logger_->drain();
    EXPECT_EQ(logger_->pendingEventCount(), 60u);
    log(record("playheadPosition", "61"));
    logger_->drain();
    EXPECT_EQ(logger_->pendingEventCount(), 1u);
    logger_->setCatURLPattern(pattern());
    ASSERT_TRUE(server_.waitForRequests(1, 10.0));
    logger_->drain();
    ASSERT_EQ(posts().size(), 1u);
    EXPECT_NE(posts()[0].body.find("data=61&"), std::string::npos);
}

TEST_F(QvlCATLoggerTest, AConfigurationWithoutTemplateSwitchesTheLoggerOffForGood) {
    log(record("play"));
    logger_->setCatURLPattern("");
    logger_->drain();
    EXPECT_TRUE(logger_->isDestroyed());
    EXPECT_EQ(logger_->eventOwner(), nullptr);
    EXPECT_EQ(logger_->pendingEventCount(), 0u);
    logger_->setCatURLPattern(pattern());   // too late: off stays off
    log(record("stop"));
    logger_->drain();
    EXPECT_FALSE(logger_->isEnabled());
    EXPECT_FALSE(server_.waitForRequests(1, 0.3));
}

TEST_F(QvlCATLoggerTest, AHangingEndpointHoldsBackTheNewestEventsOnlyAndSaysSoOncePerOutage) {
    EXPECT_EQ(logger_->maxWaitingEvents(), QvlCATLogger::kMaxWaitingEvents);
    // A small bound, reached within a few sends (the real one takes minutes to fill and send).
    constexpr size_t kBound = 40;
    constexpr size_t kTotal = kBound + 25;
    logger_ = QvlCATLogger::create(engine_, owner_, kBound);
    const std::string dropLine = "Event log endpoint does not keep up";
    logger_->setCatURLPattern(pattern());
    for (size_t outage = 1; outage <= 2; ++outage) {
        SCOPED_TRACE("outage " + std::to_string(outage));
        server_.clearRequests();
        server_.setResponse("/cat", ServerResponse::hanging());
        const uint64_t droppedBefore = logger_->droppedEventCount();
        // The first send is held by the endpoint; the host goes on logging meanwhile.
        log(record("playheadPosition", "1"));
        ASSERT_TRUE(waitUntil([&] { return server_.hangingCount() == 1; }, 30.0));
        for (size_t i = 2; i <= kTotal; ++i) log(record("playheadPosition", std::to_string(i)));
        EXPECT_LE(logger_->waitingEventCount(), kBound);
        const uint64_t dropped = logger_->droppedEventCount() - droppedBefore;
        // A send that timed out (2 s) while the host logged lets one more event through.
        EXPECT_GE(dropped, 1u);
        EXPECT_LE(dropped, kTotal - kBound);

        // The endpoint answers again: everything still held goes out, in order.
        server_.setResponse("/cat", ServerResponse::ok("ignored"));
        server_.releaseHanging();
        ASSERT_TRUE(server_.waitForRequestsToPath("/cat", kTotal - dropped, 60.0));
        ASSERT_TRUE(waitUntil([&] { return logger_->waitingEventCount() == 0; }, 60.0));
        logger_->drain();
        std::vector<size_t> sent;
        for (const auto& post : posts()) sent.push_back(std::stoul(post.body.substr(post.body.find("&data=") + 6)));
        ASSERT_EQ(sent.size(), kTotal - dropped);
        // What went is the events sent before the list was full and the newest ones: the
        // dropped ones are the oldest that waited, one run.
        size_t gaps = 0;
        for (size_t i = 1; i < sent.size(); ++i) {
            ASSERT_LT(sent[i - 1], sent[i]);
            if (sent[i] != sent[i - 1] + 1) {
                ++gaps;
                EXPECT_EQ(sent[i] - sent[i - 1] - 1, dropped);
            }
        }
        EXPECT_EQ(gaps, 1u);
        EXPECT_EQ(sent.front(), 1u);
        EXPECT_EQ(sent.back(), kTotal);

        size_t dropLines = 0;
        for (const auto& [level, message] : engine_->logger_->lines()) {
            if (message.rfind(dropLine, 0) == 0) {
                EXPECT_EQ(level, 3u);
                ++dropLines;
            }
        }
        EXPECT_EQ(dropLines, outage);   // caught up in between: the second outage is logged again
    }
}

// Events as large as a call accepts, while the endpoint hangs: the waiting list keeps the
// newest few megabytes of them, not a count of them, and the process's peak shows that the
// rest is not held. The dropping is logged once; what was kept goes out once it answers.
TEST_F(QvlCATLoggerTest, AHangingEndpointHoldsBackAFewMegabytesOfLargeEventsAtMost) {
    // A gibibyte of events, all of which a bound of 2,000 events would keep: far more than
    // what a sanitizer adds to the peak (AddressSanitizer's quarantine of freed memory alone
    // grows to 256 MiB).
    constexpr size_t kCalls = 1024;
    const Value large = record("loadMetadata", std::string(bounds::kMaxInputBytes, 'x'));
    const size_t keepingThemAll = kCalls * bounds::kMaxInputBytes;
    server_.setResponse("/cat", ServerResponse::hanging());
    logger_->setCatURLPattern(pattern());
    log(record("loadMetadata", "0"));
    ASSERT_TRUE(waitUntil([&] { return server_.hangingCount() == 1; }, 30.0));

    PeakGrowth peak;
    size_t mostWaitingBytes = 0;
    for (size_t i = 0; i < kCalls; ++i) {
        log(large);
        mostWaitingBytes = std::max(mostWaitingBytes, logger_->waitingBytes());
    }
    const size_t growth = peak.bytes();
    RecordProperty("peak_growth_mib", peak.mebibytes());
    RecordProperty("most_waiting_bytes", std::to_string(mostWaitingBytes));
    EXPECT_LE(mostWaitingBytes, QvlCATLogger::kMaxWaitingBytes);
    EXPECT_GE(mostWaitingBytes, QvlCATLogger::kMaxWaitingBytes / 2);   // the newest few are kept
    EXPECT_LT(growth, keepingThemAll / 2) << growth;
    const uint64_t dropped = logger_->droppedEventCount();
    EXPECT_GE(dropped, kCalls / 2);

    // The endpoint answers again: each event that was not dropped is posted once.
    server_.setResponse("/cat", ServerResponse::ok("ignored"));
    server_.releaseHanging();
    ASSERT_TRUE(server_.waitForRequestsToPath("/cat", kCalls + 1 - dropped, 60.0));
    ASSERT_TRUE(waitUntil([&] { return logger_->waitingEventCount() == 0; }, 60.0));
    logger_->drain();
    EXPECT_EQ(logger_->waitingBytes(), 0u);
    EXPECT_EQ(posts().size(), kCalls + 1 - dropped);
    size_t dropLines = 0;
    for (const auto& [level, message] : engine_->logger_->lines())
        if (message.rfind("Event log endpoint does not keep up", 0) == 0) ++dropLines;
    EXPECT_EQ(dropLines, 1u);
}

TEST_F(QvlCATLoggerTest, SwitchingOffWhileAnotherThreadLogsIsSafe) {
    // The host's thread logs while the logger's queue switches it off and lets go of the
    // engine: the engine is read under the logger's lock (ThreadSanitizer checks the rest).
    for (int round = 0; round < 40; ++round) {
        auto logger = QvlCATLogger::create(engine_, owner_);
        ASSERT_TRUE(logger);
        std::atomic<bool> stop{false};
        std::thread host([&] {
            while (!stop.load()) logger->logEventFromEventOwner(record("playheadPosition", "1"), owner_);
        });
        logger->setCatURLPattern("");
        ASSERT_TRUE(waitUntil([&] { return logger->isDestroyed(); }));
        stop = true;
        host.join();
        logger->drain();
        EXPECT_EQ(logger->pendingEventCount(), 0u);
    }
}

TEST_F(QvlCATLoggerTest, ManyLoggersFedFromManyThreadsPostEveryRecordOnce) {
    // More loggers than the pool runs at once, each fed from several threads: every record of
    // every one of them is posted once.
    constexpr int kLoggers = 12;
    constexpr int kThreads = 6;
    constexpr int kRecordsPerThread = 10;
    std::vector<std::shared_ptr<QvlCATLogger>> loggers;
    for (int i = 0; i < kLoggers; ++i) {
        loggers.push_back(QvlCATLogger::create(engine_, owner_));
        ASSERT_TRUE(loggers.back());
        loggers.back()->setCatURLPattern(pattern());
    }
    std::vector<std::thread> hosts;
    for (int t = 0; t < kThreads; ++t) {
        hosts.emplace_back([&, t] {
            for (int r = 0; r < kRecordsPerThread; ++r)
                for (int i = 0; i < kLoggers; ++i)
                    loggers[i]->logEventFromEventOwner(record("playheadPosition", std::to_string(t * 1000 + r)), owner_);
        });
    }
    for (auto& host : hosts) host.join();
    constexpr size_t kTotal = static_cast<size_t>(kLoggers) * kThreads * kRecordsPerThread;
    ASSERT_TRUE(server_.waitForRequestsToPath("/cat", kTotal, 60.0)) << posts().size();
    for (auto& logger : loggers) logger->drain();
    EXPECT_EQ(posts().size(), kTotal);
    for (auto& logger : loggers) EXPECT_EQ(logger->droppedEventCount(), 0u);
}

// Loggers whose endpoint is slower than their records come (each post waits 1 s, a record
// every 0.25 s) or hangs never empty their queues. A logger beside them whose endpoint answers
// at once posts its record at once: no logger's records wait for another logger's endpoint.
TEST_F(QvlCATLoggerTest, ALoggerWithAQuickEndpointPostsAtOnceBesideLoggersBusyAtASlowOne) {
    const struct {
        const char* name;
        int busyLoggers;
        ServerResponse busyEndpoint;
        // With a few busy loggers the pool has threads to spare; with many, each post that
        // hangs stops counting against the pool after a moment, and the last of them started
        // holds a thread until then.
        double bound;
        size_t requestsWhenBusy;
    } cases[] = {
        {"four loggers at an endpoint answering in 1 s", 4, ServerResponse::ok().withDelay(1.0), 2.0, 8},
        {"forty loggers at an endpoint that hangs", 40, ServerResponse::hanging(), 2.0 + 2 * Executor::kLongWaitSeconds, 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LocalHttpServer slow(c.busyLoggers + 8);   // a thread for each busy logger's connection
        slow.setResponse("/slow", c.busyEndpoint);
        const std::string slowPattern = slow.url("/slow") + "?type=|!zub_eventtype!|&data=|![(zub_param1)]!|";
        std::vector<std::shared_ptr<QvlCATLogger>> busy;
        for (int i = 0; i < c.busyLoggers; ++i) {
            busy.push_back(QvlCATLogger::create(engine_, owner_));
            ASSERT_TRUE(busy.back());
            busy.back()->setCatURLPattern(slowPattern);
        }
        // The busy loggers' host logs a call every 0.25 s on each, as a playing host would.
        std::atomic<bool> feeding{true};
        std::thread feeder([&] {
            for (int call = 0; feeding.load(); ++call) {
                for (auto& logger : busy) logger->logEventFromEventOwner(record("playheadPosition", std::to_string(call)), owner_);
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
            }
        });
        // Every busy logger is posting, with more records waiting behind each post: a second
        // post each at the slow endpoint, every logger's post held at the hanging one.
        ASSERT_TRUE(slow.waitForRequestsToPath("/slow", c.requestsWhenBusy, 60.0)) << slow.requestsForPath("/slow").size();

        logger_->setCatURLPattern(pattern());
        server_.clearRequests();
        const auto logged = std::chrono::steady_clock::now();
        log(record("stop", "quick"));
        const bool posted = server_.waitForRequestsToPath("/cat", 1, 30.0);
        const double delay = secondsSince(logged);
        feeding = false;
        feeder.join();
        RecordProperty(std::string("quick_post_ms: ") + c.name, static_cast<int>(delay * 1000));
        EXPECT_TRUE(posted);
        EXPECT_LT(delay, c.bound);
        slow.stop();   // ends the busy loggers' posts, so that they go quickly
        busy.clear();
    }
}

TEST_F(QvlCATLoggerTest, ATemplateWithoutQueryOrWithAMissingValueSendsNothing) {
    for (const std::string& templ : {server_.url("/cat"), pattern() + "&x=|!zub_notset!|"}) {
        SCOPED_TRACE(templ);
        log(record("play"));
        log(record("stop"));
        logger_->setCatURLPattern(templ);
        logger_->drain();
        EXPECT_EQ(logger_->pendingEventCount(), 0u);
        EXPECT_FALSE(logger_->isDestroyed());
    }
    EXPECT_FALSE(server_.waitForRequests(1, 0.3));
}

TEST_F(QvlCATLoggerTest, WithoutAdTrackingTheDeviceIsNotNamed) {
    PlatformSettings::shared().setAdvertisingIdentifier(kIdfa, false);
    logger_->setCatURLPattern(pattern());
    log(record("play"));
    ASSERT_TRUE(server_.waitForRequests(1, 10.0));
    EXPECT_NE(posts()[0].body.find("optout=true&dev=&quid=&"), std::string::npos) << posts()[0].body;
}

TEST_F(QvlCATLoggerTest, ARecordCarriesTheDeviceIdOnlyWhenTheEngineAllowsItAsItIsPosted) {
    // Each record is logged while the id is allowed and posted once the case's choice holds:
    // a record that waited past an opt-out must not carry the id, nor have it in its data
    // (a value call's answer, or a host's text naming it in either case).
    const struct {
        const char* name;
        bool storedOptOut;          // stored by userOptOut at once
        const char* optOutVariable; // follows when the recorded opt-out is replayed
        const char* user;
        const char* valueCall;
        const char* hostData;
    } cases[] = {
        {"allowed", false, "", "&optout=&dev=device-hash&quid=device-hash&", "data=device-hash&",
         "data=%7B%22note%22%3A%22DEVICE-HASH%20seen%22%7D&"},
        {"stored opt-out", true, "", "&optout=true&dev=&quid=&", "data=&", "data=%7B%22note%22%3A%22%20seen%22%7D&"},
        {"opt-out variable", false, "true", "&optout=true&dev=&quid=&", "data=&", "data=%7B%22note%22%3A%22%20seen%22%7D&"},
    };
    for (const auto& c : cases) {
        server_.clearRequests();
        engine_->keychain_->setUserOptOut(false);
        engine_->setGlobal("zub_useroptout", Value(""));
        logger_ = QvlCATLogger::create(engine_, owner_);
        log(record("demographicId", "device-hash"));
        log(record("loadMetadata", R"({"note":"DEVICE-HASH seen"})"));
        logger_->drain();
        engine_->keychain_->setUserOptOut(c.storedOptOut);
        engine_->setGlobal("zub_useroptout", Value(c.optOutVariable));
        logger_->setCatURLPattern(pattern());
        ASSERT_TRUE(server_.waitForRequests(2, 10.0)) << c.name;
        logger_->drain();
        const auto sent = posts();
        ASSERT_EQ(sent.size(), 2u) << c.name;
        EXPECT_NE(sent[0].body.find(std::string("type=demographicId&") + c.valueCall), std::string::npos)
            << c.name << ": " << sent[0].body;
        EXPECT_NE(sent[1].body.find(std::string("type=loadMetadata&") + c.hostData), std::string::npos)
            << c.name << ": " << sent[1].body;
        for (const auto& post : sent) EXPECT_NE(post.body.find(c.user), std::string::npos) << c.name << ": " << post.body;
    }
}

TEST_F(QvlCATLoggerTest, ARecordMadeWhileTheIdIsHeldBackNeverCarriesItEvenWhenPostedAfterTheOptIn) {
    // Records made while the id is held back wait (for the template, or behind an endpoint
    // that hangs) until the user has opted back in: posted then, they still do not carry it,
    // nor have it in their data; a record made after the opt-in does.
    const struct {
        const char* name;
        bool storedOptOut;
        const char* optOutVariable;
        bool adTracking;
    } heldBack[] = {
        {"stored opt-out", true, "", true},
        {"opt-out variable", false, "true", true},
        {"no ad tracking", false, "", false},
    };
    for (const bool behindHangingEndpoint : {false, true}) {
        for (const auto& c : heldBack) {
            const std::string name = std::string(c.name) + (behindHangingEndpoint ? ", behind a hanging endpoint" : ", before the template");
            SCOPED_TRACE(name);
            server_.clearRequests();
            server_.setResponse("/cat", ServerResponse::ok("ignored"));
            engine_->keychain_->setUserOptOut(false);
            engine_->setGlobal("zub_useroptout", Value(""));
            PlatformSettings::shared().setAdvertisingIdentifier(kIdfa, true);
            logger_ = QvlCATLogger::create(engine_, owner_);
            if (behindHangingEndpoint) {
                // A record made while the id is allowed holds the logger's queue at the endpoint.
                server_.setResponse("/cat", ServerResponse::hanging());
                logger_->setCatURLPattern(pattern());
                log(record("play"));
                ASSERT_TRUE(waitUntil([&] { return server_.hangingCount() == 1; }, 30.0));
            }
            engine_->keychain_->setUserOptOut(c.storedOptOut);
            engine_->setGlobal("zub_useroptout", Value(c.optOutVariable));
            PlatformSettings::shared().setAdvertisingIdentifier(kIdfa, c.adTracking);
            log(record("demographicId", "device-hash"));
            log(record("loadMetadata", R"({"note":"DEVICE-HASH seen"})"));
            // The opt-in: the id is allowed again before either record is posted.
            engine_->keychain_->setUserOptOut(false);
            engine_->setGlobal("zub_useroptout", Value(""));
            PlatformSettings::shared().setAdvertisingIdentifier(kIdfa, true);
            log(record("optOutStatus", "false"));
            if (behindHangingEndpoint) {
                server_.setResponse("/cat", ServerResponse::ok("ignored"));
                server_.releaseHanging();
            } else {
                logger_->setCatURLPattern(pattern());
            }
            const size_t expected = behindHangingEndpoint ? 4 : 3;
            ASSERT_TRUE(server_.waitForRequestsToPath("/cat", expected, 30.0));
            logger_->drain();
            const auto sent = posts();
            ASSERT_EQ(sent.size(), expected);
            const size_t first = behindHangingEndpoint ? 1 : 0;
            EXPECT_NE(sent[first].body.find("type=demographicId&data=&"), std::string::npos) << sent[first].body;
            EXPECT_NE(sent[first + 1].body.find("type=loadMetadata&data=%7B%22note%22%3A%22%20seen%22%7D&"), std::string::npos)
                << sent[first + 1].body;
            for (size_t i = first; i < first + 2; ++i)
                EXPECT_NE(sent[i].body.find("&optout=true&dev=&quid=&"), std::string::npos) << sent[i].body;
            EXPECT_NE(sent[first + 2].body.find("type=optOutStatus&data=false&inst=0&optout=&dev=device-hash&quid=device-hash&"),
                      std::string::npos)
                << sent[first + 2].body;
        }
    }
    PlatformSettings::shared().setAdvertisingIdentifier(kIdfa, true);
}

TEST_F(QvlCATLoggerTest, EventsBetweenTheReadyFlagAndTheTemplateAreKept) {
    // The engine sets the configuration's ready flag before it hands over "zub_caturl": an
    // event in between waits for the template instead of switching the logger off.
    engine_->config()->setConfigReady(true);
    log(record("play"));
    logger_->drain();
    EXPECT_FALSE(logger_->isDestroyed());
    EXPECT_EQ(logger_->pendingEventCount(), 1u);
    logger_->setCatURLPattern(pattern());
    ASSERT_TRUE(server_.waitForRequests(1, 10.0));
    EXPECT_NE(posts()[0].body.find("type=play"), std::string::npos);
}

} // namespace
} // namespace quorvel::testing
