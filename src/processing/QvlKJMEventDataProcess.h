#pragma once
// The player events of one KJM content processor. It turns the processor's metadata,
// playhead, stop, end, mute, forward and rewind calls into a list of button events (play,
// pause, resume, stop, mute, rewind, forward) that the processor puts into each ping it
// stores. A pause has no call of its own: it is inferred from a gap longer than the pause
// time-out between two calls, or from an inactivity timer on the engine's worker thread.
//
// Threads: the handlers run on the queue on which the content processor receives its calls
// (for a member of a video-and-ad composition: the composition's queue), and so does the
// timer's pause report. The timer itself lives on the worker thread and only posts there; it
// holds this object weakly, and a firing reports a pause only when no handler ran after the
// call that armed it.
#include "processing/QvlButtonEvent.h"
#include "quorvel/QuorvelPlatform.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

class QvlWorkerContext;
class SerialQueue;
class Timer;

class QvlKJMEventDataProcess : public std::enable_shared_from_this<QvlKJMEventDataProcess> {
public:
    /// initWithWorker:processQueue:. Null unless both are given.
    static std::shared_ptr<QvlKJMEventDataProcess> create(const std::shared_ptr<QvlWorkerContext>& worker,
                                                          const std::shared_ptr<SerialQueue>& processQueue);
    /// Invalidates a running inactivity timer: it must not outlive the events it reports to.
    ~QvlKJMEventDataProcess();

    QvlKJMEventDataProcess(const QvlKJMEventDataProcess&) = delete;
    QvlKJMEventDataProcess& operator=(const QvlKJMEventDataProcess&) = delete;

    // --- handlers (content-type codes: 0 content, 4 ad) ---------------------------------------
    /// `prevAssetId` is absent before the first content.
    void handleMetadataEventWithNewAssetId(const std::string& newAssetId, const std::optional<std::string>& prevAssetId,
                                           uint32_t newContentType, uint32_t prevContentType, double arrivalTime);
    void handlePlayheadPositionEventWithPlayhead(int64_t playhead, uint32_t contentType, double arrivalTime);
    void handleStopEventWithContentType(uint32_t contentType, double arrivalTime);
    void handleEndEventWithArrivalTime(double arrivalTime);
    void handleForwardEventWithValue(int64_t value, double arrivalTime);
    void handleRewindEventWithValue(int64_t value, double arrivalTime);
    void handleShutdownEventWithArrivalTime(double arrivalTime);
    void handleMuteEventWithValue(bool muted, double arrivalTime);

    /// The payloads of the recorded events, oldest first, joined by the event delimiter.
    std::string collectedButtonEventsString() const;
    void clearButtonEvents() { collectedButtonEvents_.clear(); }

    // --- internal steps, named so that tests can point at them -----------------------------------
    void reportPlayIfNeeded();
    void reportStopIfNeeded();
    void reportPauseIfNeededWithArrivalTime(double arrivalTime);
    void reportResumeIfNeeded();
    /// Records the event when its type is one of `supportedEvents`.
    void addButtonEvent(std::unique_ptr<QvlButtonEvent> event);

    // --- fields ---------------------------------------------------------------------------------
    bool playReported() const { return playReported_; }
    bool pauseReported() const { return pauseReported_; }
    bool stopReported() const { return stopReported_; }
    bool adDetected() const { return adDetected_; }
    const std::vector<std::string>& supportedEvents() const { return supportedEvents_; }
    void setSupportedEvents(std::vector<std::string> v) { supportedEvents_ = std::move(v); }
    double playDelayedTs() const { return playDelayedTs_; }
    double resumeDelayedTs() const { return resumeDelayedTs_; }
    double lastTimestamp() const { return lastTimestamp_; }
    double stopLastTimestamp() const { return stopLastTimestamp_; }
    int64_t lastPlayhead() const { return lastPlayhead_; }
    const std::vector<std::unique_ptr<QvlButtonEvent>>& collectedButtonEvents() const { return collectedButtonEvents_; }
    const std::string& buttonEventDelimeter() const { return buttonEventDelimeter_; }
    const std::string& buttonEventParamDelimeter() const { return buttonEventParamDelimeter_; }
    int64_t pauseEventTimeoutPlayhead() const { return pauseEventTimeoutPlayhead_; }
    std::shared_ptr<SerialQueue> dataProcessQueue() const { return dataProcessQueue_.lock(); }
    /// The queue the owner's calls arrive on (a composition hands its own to its members).
    void setDataProcessQueue(const std::shared_ptr<SerialQueue>& queue) { dataProcessQueue_ = queue; }

private:
    QvlKJMEventDataProcess() = default;

    /// Every handler that moves the timer counts as activity; a firing armed before the
    /// latest activity reports nothing.
    void noteActivityAndRestartTimer(double arrivalTime);
    void noteActivityAndStopTimer();
    // On the worker thread.
    void restartInactivityTimerWithArrivalTime(double arrivalTime, uint64_t activity, std::weak_ptr<SerialQueue> queue);
    void stopInactivityTimer();
    // On the processor's queue.
    void inactivityTimerFired(uint64_t activity);
    bool pausedLongerThanTimeout(double arrivalTime, bool inclusive) const;
    template <class Event>
    std::unique_ptr<Event> makeEvent(double arrivalTime) const;

    bool playReported_ = false;
    bool pauseReported_ = false;
    bool stopReported_ = false;
    bool adDetected_ = false;
    std::vector<std::string> supportedEvents_;
    std::weak_ptr<QvlWorkerContext> worker_;
    double playDelayedTs_ = 0;
    double resumeDelayedTs_ = 0;
    double lastTimestamp_ = 0;
    double stopLastTimestamp_ = 0;
    int64_t lastPlayhead_ = 0;
    std::vector<std::unique_ptr<QvlButtonEvent>> collectedButtonEvents_;
    std::string buttonEventDelimeter_ = "~";
    std::string buttonEventParamDelimeter_ = QvlButtonEvent::kDefaultParamDelimeter;
    int64_t pauseEventTimeoutPlayhead_ = 15;
    std::weak_ptr<SerialQueue> dataProcessQueue_;
    /// Handlers that moved the timer so far (processor queue only).
    uint64_t activity_ = 0;
    /// The running one-shot timer (worker thread only, and the destructor).
    std::shared_ptr<Timer> inactivityTimer_;
};

} // namespace quorvel
