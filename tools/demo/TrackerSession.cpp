#include "TrackerSession.h"

#include "DemoServers.h"

#include "quorvel/QuorvelEventTracker.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kestro_demo {

namespace {

using nlohmann::json;

// A 10 s pre-roll, then 2 minutes of content with a pause half way. The pre-roll is paced so
// that the content's metadata before and after it arrive more than a second apart.
constexpr int kAdSeconds = 10;
constexpr int kContentSeconds = 120;
constexpr double kAdPositionsPerSecond = 5;
constexpr double kContentPositionsPerSecond = 100;
// Longer than a second: the content metadata after the pause must be stamped in another second
// than the one before it, or the collector could not tell the two impressions apart.
constexpr auto kPauseLength = std::chrono::milliseconds(1100);

/// Passes the tracker's status reports to the demo's display and notes the configuration.
class TrackerStatus : public quorvel::QuorvelEventTrackerDelegate {
public:
    explicit TrackerStatus(std::shared_ptr<quorvel::QuorvelKestroDelegate> display) : display_(std::move(display)) {}

    void quorvelEventTrackerEventOccurred(quorvel::QuorvelEventTracker*, const quorvel::Value& event) override {
        display_->quorvelKestroEventOccurred(nullptr, event);
        if (!event.is_object() || event.value("EventStatus", json()) != "2001") return;
        std::lock_guard<std::mutex> lock(mutex_);
        configured_ = true;
        changed_.notify_all();
    }
    void quorvelEventTrackerErrorOccurred(quorvel::QuorvelEventTracker*, const quorvel::Value& error) override {
        display_->quorvelKestroErrorOccurred(nullptr, error);
    }
    bool waitForConfiguration(double limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::duration<double>(limit), [this] { return configured_; });
    }

private:
    std::shared_ptr<quorvel::QuorvelKestroDelegate> display_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool configured_ = false;
};


} // namespace

TrackerSessionFacts runTrackerSession(const json& appInfo, const std::shared_ptr<quorvel::QuorvelKestroDelegate>& display,
                                      Terminal& terminal, double configurationWait, double uploadWait,
                                      const std::function<bool()>& nothingRecorded,
                                      const std::function<bool()>& storeEmpty) {
    TrackerSessionFacts facts;
    auto status = std::make_shared<TrackerStatus>(display);
    auto tracker = quorvel::QuorvelEventTracker::create(appInfo, status);
    if (!tracker) return facts;
    facts.created = true;
    terminal.line("  meter version " + tracker->meterVersion());
    facts.configured = status->waitForConfiguration(configurationWait);
    if (!facts.configured) return facts;
    if (!waitFor(configurationWait, nothingRecorded)) terminal.line("  recorded calls were still waiting");

    const json content = {{"type", "content"},          {"assetid", "KD-EP-0002"},
                          {"program", "Kestro Demo"},   {"title", "Episode 2: The Tracker"},
                          {"length", std::to_string(kContentSeconds)}, {"category", "Documentary"},
                          {"isfullepisode", "y"},       {"adloadtype", "2"}};
    const json preroll = {{"type", "preroll"}, {"assetid", "KD-AD-0043"}, {"title", "Tracker pre-roll"},
                          {"length", std::to_string(kAdSeconds)}};
    const double start = secondsSinceStart();
    const int total = kAdSeconds + 1 + kContentSeconds + 2;   // the pause's position is given twice
    int positions = 0;
    auto send = [&](const json& event) {
        tracker->trackEvent(event);
        ++facts.events;
    };
    auto line = [&terminal](const std::string& text) {
        terminal.line(timeStamp(secondsSinceStart()) + "  host event: " + text);
    };
    auto paced = [&](int from, int to, double perSecond, const char* type, const json& metadata) {
        const auto begin = std::chrono::steady_clock::now();
        for (int position = from; position <= to; ++position) {
            send({{"event", "playhead"}, {"type", type}, {"playheadPosition", position}, {"metadata", metadata}});
            ++positions;
            terminal.progress("playback", std::string("tracker ") + type + " " + std::to_string(position) + "/" +
                                              std::to_string(to) + " s",
                              static_cast<double>(positions) / total);
            std::this_thread::sleep_until(begin + std::chrono::duration<double>((position - from + 1) / perSecond));
        }
    };

    line("playhead type ad (pre-roll " + preroll["assetid"].get<std::string>() + ")");
    paced(0, kAdSeconds, kAdPositionsPerSecond, "ad", {{"content", content}, {"ad", preroll}});
    line("adStop");
    send({{"event", "adStop"}});
    line("playhead type content (" + content["assetid"].get<std::string>() + ")");
    // Playback resumes at the position where it paused: the first position after a pause
    // counts nothing, so resuming one further on would lose a second.
    constexpr int kPauseAt = kContentSeconds / 2;
    paced(0, kPauseAt, kContentPositionsPerSecond, "content", {{"content", content}});
    line("pause at " + std::to_string(kPauseAt) + " s");
    send({{"event", "pause"}});
    // The pause counts from when the instance took the event (a call that waits for its queue),
    // not from when the host sent it: on a busy machine the queue may lag behind.
    (void)tracker->lastEventDict();
    std::this_thread::sleep_for(kPauseLength);
    line("playback resumes at " + std::to_string(kPauseAt) + " s");
    paced(kPauseAt, kContentSeconds, kContentPositionsPerSecond, "content", {{"content", content}});
    terminal.endProgress();
    line("complete");
    send({{"event", "complete"}});
    facts.wallSeconds = secondsSinceStart() - start;

    // A call that waits for the commands queue: every event above has been handed on.
    (void)tracker->lastEventDict();
    facts.uploaded = waitFor(uploadWait, storeEmpty);
    terminal.line(facts.uploaded ? "  the ping store is empty again" : "  the ping store still holds rows");
    tracker.reset();
    return facts;
}

} // namespace kestro_demo
