// The page message handler's release with many players, each with an upload held by a collector
// that never answers: the players are released together, so the handler's release takes about
// one release's wait for an upload, not one per player; and each release is whole when the
// handler's returns: the calls the page made just before reached the engines, their lines were
// written, the engines are gone, and nothing of them logs or sends afterwards.
#include "quorvel/QuorvelAppSDKJSHandler.h"

#include "JSHandlerTestSupport.h"

#include "engine/QvlApiWorker.h"
#include "foundation/QvlLogger.h"

#include "LoopbackInstanceTest.h"
#include "SegmentConfiguration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace quorvel::testing {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr const char* kAppId = "PHREL0000-A1B2-4C3D-8E9F-0123456789AB";
// More players than a release's bounds (about 2 s at most each) fit into the limit below one
// after another.
constexpr int kPlayers = 10;
// A request already on its way when the release returned may still be read a moment later.
constexpr auto kArrivalGrace = std::chrono::milliseconds(300);

/// Every console line of every logger, with the moment it was written.
class TimedConsoleLines {
public:
    TimedConsoleLines() {
        QvlLogger::setConsoleSink([state = state_](const std::string& line) {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->lines.emplace_back(SteadyClock::now(), line);
        });
    }
    ~TimedConsoleLines() { QvlLogger::setConsoleSink(nullptr); }
    size_t count(const std::string& part) const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        size_t n = 0;
        for (const auto& [at, line] : state_->lines) n += line.find(part) != std::string::npos ? 1 : 0;
        return n;
    }
    std::vector<std::string> after(SteadyClock::time_point moment) const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        std::vector<std::string> out;
        for (const auto& [at, line] : state_->lines)
            if (at > moment) out.push_back(line);
        return out;
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<std::pair<SteadyClock::time_point, std::string>> lines;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

struct Mode {
    const char* apiType;   // as the host creates the handler
    const char* action;    // of the page's event messages
};
void PrintTo(const Mode& mode, std::ostream* out) { *out << mode.apiType; }

class JSHandlerReleaseTest : public LoopbackInstanceTest, public ::testing::WithParamInterface<Mode> {
protected:
    void SetUp() override {
        serveConfiguration(kAppId, segmentConfigurationDocument(collectorServer_.hostAndPort(), {{"zub_sendtimer", "1"}}),
                           "JSHandlerRelease");
        collectorServer_.setDefaultResponse(ServerResponse::hanging());
        handler_ = QuorvelAppSDKJSHandler::create(GetParam().apiType);
        ASSERT_TRUE(handler_);
    }
    void TearDown() override {
        handler_.reset();
        stopServers();
    }

    static std::string player(int i) { return "player-" + std::to_string(i); }
    void send(const std::string& action, const Value& payload) {
        handler_->userContentControllerDidReceiveScriptMessage("QuorvelSDKMsg", jstest::pageMessage(action, payload), page_);
    }
    /// A position of the player's content, as the handler's mode takes it.
    void position(int i, int64_t at) {
        const bool tracker = std::string(GetParam().action) == "trackEvent";
        const Value content = {{"type", "content"}, {"assetid", "HREL-" + std::to_string(i)}, {"title", "Release"}};
        const Value data = tracker ? Value{{"event", "playhead"},
                                           {"param1", {{"event", "playhead"}, {"type", "content"}, {"playheadPosition", at},
                                                       {"metadata", {{"content", content}}}}}}
                                   : Value{{"event", "setPlayheadPosition"}, {"param1", at}};
        send(GetParam().action, Value{{"id", player(i)}, {"data", data}});
    }
    void event(int i, const std::string& name, const Value& param1) {
        send(GetParam().action, Value{{"id", player(i)}, {"data", {{"event", name}, {"param1", param1}}}});
    }

    std::shared_ptr<jstest::RecordingWebView> page_ = std::make_shared<jstest::RecordingWebView>();
    std::shared_ptr<QuorvelAppSDKJSHandler> handler_;
};

TEST_P(JSHandlerReleaseTest, PlayersWithUploadsHeldAreReleasedTogetherAndLeaveNothingRunning) {
    TimedConsoleLines console;
    const bool tracker = std::string(GetParam().action) == "trackEvent";
    std::vector<std::weak_ptr<QvlApiWorker>> engines;
    for (int i = 0; i < kPlayers; ++i) {
        send("init", Value{{"id", player(i)},
                           {"iosid", kAppId},
                           {"data", {{"ggParams", {{"sfcode", "lab"}, {"zub_sdkdebug", "INFO"}}}}}});
        const auto live = QuorvelKestroInternal::instances();
        ASSERT_EQ(live.size(), static_cast<size_t>(i + 1));
        ASSERT_TRUE(waitUntil([&] { return takesCalls(live.back()); }, 60.0)) << player(i);
        engines.push_back(engineOf(live.back()));
    }
    // Each player plays a content past its first segments and pauses: its pings go to the
    // collector, which holds the first of each.
    for (int i = 0; i < kPlayers; ++i) {
        if (!tracker) event(i, "loadMetadata", Value{{"type", "content"}, {"assetid", "HREL-" + std::to_string(i)}, {"title", "Release"}});
        for (int64_t at = 0; at <= 45; ++at) position(i, at);
        if (tracker) event(i, "flush", nullptr);
        else event(i, "stop", nullptr);
    }
    ASSERT_TRUE(waitUntil([&] { return collectorServer_.hangingCount() >= static_cast<size_t>(kPlayers); }, 60.0))
        << collectorServer_.hangingCount() << " uploads held";

    // The page's last calls, queued when the host lets go of the handler.
    for (int i = 0; i < kPlayers; ++i) position(i, 4242);
    const auto began = SteadyClock::now();
    handler_.reset();
    const auto returned = SteadyClock::now();
    const double seconds = secondsBetween(began, returned);
    std::printf("the release of %d players with an upload held each took %.2f s\n", kPlayers, seconds);
    // About one release's wait for its upload (1 s) and cancel; one after another they took
    // at least 1 s each.
    EXPECT_LT(seconds, 0.5 * kPlayers);

    // Every release was whole when the handler's returned.
    EXPECT_EQ(console.count("playheadPosition: 4242"), static_cast<size_t>(kPlayers)) << "the last calls reached the engines";
    EXPECT_EQ(console.count("Destroying SDK instance"), static_cast<size_t>(kPlayers));
    EXPECT_TRUE(QuorvelKestroInternal::instances().empty());
    for (const auto& engine : engines) EXPECT_TRUE(engine.expired()) << "an engine outlives the release";

    // Longer than a release waits for an upload and its cancel: nothing of the players logs or
    // sends any more.
    const auto sentLate = [&] {
        size_t late = 0;
        for (const auto& request : collectorServer_.requests()) late += request.arrival > returned + kArrivalGrace ? 1 : 0;
        for (const auto& request : configServer_.requests()) late += request.arrival > returned + kArrivalGrace ? 1 : 0;
        return late;
    };
    EXPECT_FALSE(waitUntil([&] { return !console.after(returned).empty() || sentLate() > 0; }, 2.0));
    for (const auto& line : console.after(returned)) ADD_FAILURE() << "a log line after the release: " << line;
    EXPECT_EQ(sentLate(), 0u);
}

INSTANTIATE_TEST_SUITE_P(BothModes, JSHandlerReleaseTest,
                         ::testing::Values(Mode{"ggPM", "ggPM"}, Mode{"trackEvent", "trackEvent"}),
                         [](const ::testing::TestParamInfo<Mode>& info) { return std::string(info.param.action); });

} // namespace
} // namespace quorvel::testing
