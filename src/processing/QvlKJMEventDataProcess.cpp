/*
 * Records player button events for one content processor from the calls it receives. Each handler
 * weighs the call against the last timestamp and the play, pause and stop flags: play and resume
 * are kept as delayed timestamps and recorded when a content playhead arrives, and a pause is
 * recorded when the gap since the previous call passes the time-out. Playhead and stop handlers
 * bump an activity counter and re-arm a one-shot timer on the worker thread, whose firing hops
 * back to the processor queue and reports a pause only if the counter has not moved since.
 * Recorded events pass a supported-type filter and accumulate until cleared.
 */
#include "processing/QvlKJMEventDataProcess.h"

#include "foundation/QvlWorkerContext.h"
#include "foundation/QvlDispatchSafe.h"
#include "foundation/QvlGlobalsStorage.h"
#include "foundation/QvlLogger.h"
#include "platform/RunLoopThread.h"
#include "platform/SerialQueue.h"
#include "platform/Text.h"

#include <algorithm>

namespace quorvel {

namespace {

constexpr unsigned kLevelDebug = 5;

/// The global as text; nullopt when missing or null.
std::optional<std::string> globalText(const std::shared_ptr<QvlWorkerContext>& worker, const std::string& key) {
    auto globals = worker ? worker->globals() : nullptr;
    const auto value = globals ? globals->objectForKey(key) : std::nullopt;
    // A null global counts as missing, so the default applies; any other value is turned into
    // text.
    if (!value || value->is_null()) return std::nullopt;
    return text::scalarText(*value);
}

} // namespace

std::shared_ptr<QvlKJMEventDataProcess> QvlKJMEventDataProcess::create(const std::shared_ptr<QvlWorkerContext>& worker,
                                                                       const std::shared_ptr<SerialQueue>& processQueue) {
    // Both are required; the object keeps each of them only weakly.
    if (!worker || !processQueue) return nullptr;
    auto events = std::shared_ptr<QvlKJMEventDataProcess>(new QvlKJMEventDataProcess());
    events->worker_ = worker;
    events->dataProcessQueue_ = processQueue;
    // The configuration fills these globals in; without them the usual texts apply.
    events->buttonEventDelimeter_ = globalText(worker, "zub_eventdatadelimiter").value_or("~");
    events->buttonEventParamDelimeter_ =
        globalText(worker, "zub_eventdataparameterdelimiter").value_or(QvlButtonEvent::kDefaultParamDelimeter);
    // Defaults to 15 seconds; a value of zero or less leaves the inactivity timer off.
    events->pauseEventTimeoutPlayhead_ = text::integerValue(globalText(worker, "zub_pauseeventtimeoutplayhead").value_or("15"));
    return events;
}

QvlKJMEventDataProcess::~QvlKJMEventDataProcess() {
    // Nobody else holds this object any more, so the worker thread is not inside it.
    if (inactivityTimer_) inactivityTimer_->invalidate();
}

// --- recording --------------------------------------------------------------------------------

template <class Event>
std::unique_ptr<Event> QvlKJMEventDataProcess::makeEvent(double arrivalTime) const {
    // Every event carries the parameter delimiter, the current lastPlayhead_ and the given time;
    // callers adjust it afterwards, as the ad-only play does.
    return std::make_unique<Event>(buttonEventParamDelimeter_, lastPlayhead_, arrivalTime);
}

void QvlKJMEventDataProcess::addButtonEvent(std::unique_ptr<QvlButtonEvent> event) {
    if (!event) return;
    // supportedEvents_ starts empty, so nothing is recorded until setSupportedEvents lists the
    // types.
    if (std::find(supportedEvents_.begin(), supportedEvents_.end(), event->typeString()) == supportedEvents_.end()) return;
    auto engine = worker_.lock();
    if (auto logger = engine ? engine->logger() : nullptr) logger->logWithLevelMessage(kLevelDebug, "Added event " + event->pingPayload());
    collectedButtonEvents_.push_back(std::move(event));
}

std::string QvlKJMEventDataProcess::collectedButtonEventsString() const {
    // Example: payloads "a", "b", "c" with "~" join to "a~b~c"; no events give an empty string.
    std::string joined;
    for (size_t i = 0; i < collectedButtonEvents_.size(); ++i) {
        if (i > 0) joined += buttonEventDelimeter_;
        joined += collectedButtonEvents_[i]->pingPayload();
    }
    return joined;
}

void QvlKJMEventDataProcess::reportPlayIfNeeded() {
    // Needs a pending start time and no play yet; recording it drops any pending resume and clears
    // the pause flag.
    if (playDelayedTs_ <= 0 || playReported_) return;
    addButtonEvent(makeEvent<QvlButtonEventPlay>(playDelayedTs_));
    playReported_ = true;
    resumeDelayedTs_ = 0;
    pauseReported_ = false;
}

void QvlKJMEventDataProcess::reportStopIfNeeded() {
    // One stop per play cycle; stopReported_ is cleared only when metadata starts a new cycle.
    if (stopReported_) return;
    // Only ads were seen: the content still counts as played, from position 0.
    if (playDelayedTs_ > 0 && adDetected_ && !playReported_) {
        auto play = makeEvent<QvlButtonEventPlay>(playDelayedTs_);
        play->setLastPlayhead(0);
        addButtonEvent(std::move(play));
        playReported_ = true;
        resumeDelayedTs_ = 0;
        pauseReported_ = false;
    }
    if (!playReported_) return;
    // Stamped with the last call's time; clearing playReported_ lets a later cycle report play
    // again.
    addButtonEvent(makeEvent<QvlButtonEventStop>(lastTimestamp_));
    stopReported_ = true;
    playReported_ = false;
}

void QvlKJMEventDataProcess::reportPauseIfNeededWithArrivalTime(double arrivalTime) {
    // The pause belongs to the last call only: a later call has moved `lastTimestamp`.
    if (pauseReported_ || !playReported_ || lastTimestamp_ != arrivalTime) return;
    addButtonEvent(makeEvent<QvlButtonEventPause>(arrivalTime));
    pauseReported_ = true;
}

void QvlKJMEventDataProcess::reportResumeIfNeeded() {
    // A resume follows only a recorded pause.
    if (resumeDelayedTs_ <= 0 || !pauseReported_) return;
    addButtonEvent(makeEvent<QvlButtonEventResume>(resumeDelayedTs_));
    pauseReported_ = false;
    resumeDelayedTs_ = 0;
}

bool QvlKJMEventDataProcess::pausedLongerThanTimeout(double arrivalTime, bool inclusive) const {
    // No previous call means no gap. Example: last 100, time-out 15, arrival 115: a gap of 15
    // counts only when inclusive (stop and end), not for metadata or playheads.
    if (lastTimestamp_ <= 0) return false;
    const double gap = arrivalTime - lastTimestamp_;
    const auto timeout = static_cast<double>(pauseEventTimeoutPlayhead_);
    return inclusive ? gap >= timeout : gap > timeout;
}

// --- handlers ---------------------------------------------------------------------------------

void QvlKJMEventDataProcess::handleMetadataEventWithNewAssetId(const std::string& newAssetId,
                                                               const std::optional<std::string>& prevAssetId,
                                                               uint32_t newContentType, uint32_t prevContentType,
                                                               double arrivalTime) {
    // Code 0 is content. The first matching branch wins.
    const bool newIsContent = newContentType == 0;
    const bool otherAsset = !prevAssetId || *prevAssetId != newAssetId;
    bool afresh = false;
    if (!prevAssetId && newIsContent) {
        afresh = true;
    } else if (newIsContent && otherAsset && !stopReported_) {
        reportStopIfNeeded();
    } else if (newIsContent && stopReported_) {
        afresh = true;
    } else if (pausedLongerThanTimeout(arrivalTime, false)) {
        // An ad, or the same content not yet stopped, after a long silence.
        reportPauseIfNeededWithArrivalTime(lastTimestamp_);
        resumeDelayedTs_ = arrivalTime;
    } else if (prevContentType == 0 && newIsContent && stopLastTimestamp_ != 0 && !otherAsset) {
        // The host stopped and now loads the same content again.
        reportPauseIfNeededWithArrivalTime(stopLastTimestamp_);
        resumeDelayedTs_ = arrivalTime;
    } else if (pauseReported_) {
        resumeDelayedTs_ = arrivalTime;
    }
    // A new cycle: play pending at this time from position 0, with every flag cleared.
    if (afresh) {
        lastPlayhead_ = 0;
        playDelayedTs_ = arrivalTime;
        pauseReported_ = false;
        stopReported_ = false;
        adDetected_ = false;
        resumeDelayedTs_ = 0;
    }
    // Every metadata clears the remembered stop and becomes the new reference time.
    stopLastTimestamp_ = 0;
    lastTimestamp_ = arrivalTime;
}

void QvlKJMEventDataProcess::handlePlayheadPositionEventWithPlayhead(int64_t playhead, uint32_t contentType,
                                                                     double arrivalTime) {
    // A preceding content stop counts as a pause at the stop's time, with the resume pending from
    // now.
    if (stopLastTimestamp_ != 0) {
        reportPauseIfNeededWithArrivalTime(stopLastTimestamp_);
        resumeDelayedTs_ = arrivalTime;
    } else if (pausedLongerThanTimeout(arrivalTime, false)) {
        reportPauseIfNeededWithArrivalTime(lastTimestamp_);
        resumeDelayedTs_ = arrivalTime;
    }
    // Resume goes first because reportPlayIfNeeded drops a pending resume; the reverse order would
    // lose it.
    if (contentType == 0) {
        lastPlayhead_ = playhead;
        reportResumeIfNeeded();
        reportPlayIfNeeded();
    } else if (contentType >= 1 && contentType <= 4) {
        adDetected_ = true;
    }
    stopLastTimestamp_ = 0;
    lastTimestamp_ = arrivalTime;
    // Every playhead re-arms the timer, so silence after it can become a pause.
    noteActivityAndRestartTimer(arrivalTime);
}

void QvlKJMEventDataProcess::handleStopEventWithContentType(uint32_t contentType, double arrivalTime) {
    // The gap here counts when it equals the time-out.
    if (pausedLongerThanTimeout(arrivalTime, true)) reportPauseIfNeededWithArrivalTime(lastTimestamp_);
    // Only content stops are remembered for pause inference.
    if (contentType == 0) stopLastTimestamp_ = arrivalTime;
    lastTimestamp_ = arrivalTime;
    // Once stop has been recorded there is nothing left to pause, so the timer stops; otherwise it
    // re-arms.
    if (stopReported_) {
        noteActivityAndStopTimer();
    } else {
        noteActivityAndRestartTimer(arrivalTime);
    }
}

void QvlKJMEventDataProcess::handleEndEventWithArrivalTime(double arrivalTime) {
    // lastTimestamp_ is set to the end time first, so the stop carries it; zeroing it afterwards
    // turns off gap checks until the next call.
    if (pausedLongerThanTimeout(arrivalTime, true)) reportPauseIfNeededWithArrivalTime(lastTimestamp_);
    lastTimestamp_ = arrivalTime;
    reportStopIfNeeded();
    stopLastTimestamp_ = 0;
    lastTimestamp_ = 0;
    pauseReported_ = false;
    noteActivityAndStopTimer();
}

void QvlKJMEventDataProcess::handleShutdownEventWithArrivalTime(double) {
    // Shutdown records no event.
    noteActivityAndStopTimer();
    lastTimestamp_ = 0;
}

void QvlKJMEventDataProcess::handleMuteEventWithValue(bool muted, double arrivalTime) {
    auto event = makeEvent<QvlButtonEventMute>(arrivalTime);
    event->setMute(muted);
    addButtonEvent(std::move(event));
}

void QvlKJMEventDataProcess::handleForwardEventWithValue(int64_t value, double arrivalTime) {
    auto event = makeEvent<QvlButtonEventForward>(arrivalTime);
    event->setValue(value);
    // The position before the skip: playhead 50, forward 10 gives 40; a rewind of 10 gives 60.
    event->setBeforePlayhead(lastPlayhead_ - value);
    addButtonEvent(std::move(event));
}

void QvlKJMEventDataProcess::handleRewindEventWithValue(int64_t value, double arrivalTime) {
    auto event = makeEvent<QvlButtonEventRewind>(arrivalTime);
    event->setValue(value);
    event->setBeforePlayhead(lastPlayhead_ + value);
    addButtonEvent(std::move(event));
}

// --- inactivity timer -------------------------------------------------------------------------

void QvlKJMEventDataProcess::noteActivityAndRestartTimer(double arrivalTime) {
    // Bumped on the processor queue before posting; the captured value identifies this arming.
    const uint64_t activity = ++activity_;
    auto engine = worker_.lock();
    auto thread = engine ? engine->workerThread() : nullptr;
    // Without a thread the counter has still moved, so any older firing reports nothing.
    if (!thread) return;
    std::weak_ptr<QvlKJMEventDataProcess> weakSelf = weak_from_this();
    thread->post([weakSelf, arrivalTime, activity, queue = dataProcessQueue_] {
        if (auto self = weakSelf.lock()) self->restartInactivityTimerWithArrivalTime(arrivalTime, activity, queue);
    });
}

void QvlKJMEventDataProcess::noteActivityAndStopTimer() {
    ++activity_;
    auto engine = worker_.lock();
    auto thread = engine ? engine->workerThread() : nullptr;
    if (!thread) return;
    std::weak_ptr<QvlKJMEventDataProcess> weakSelf = weak_from_this();
    thread->post([weakSelf] {
        if (auto self = weakSelf.lock()) self->stopInactivityTimer();
    });
}

void QvlKJMEventDataProcess::restartInactivityTimerWithArrivalTime(double, uint64_t activity,
                                                                   std::weak_ptr<SerialQueue> queue) {
    // Invalidating first keeps at most one timer running.
    if (inactivityTimer_) inactivityTimer_->invalidate();
    inactivityTimer_.reset();
    if (pauseEventTimeoutPlayhead_ <= 0) return;
    auto engine = worker_.lock();
    auto thread = engine ? engine->workerThread() : nullptr;
    if (!thread) return;
    std::weak_ptr<QvlKJMEventDataProcess> weakSelf = weak_from_this();
    std::weak_ptr<QvlErrorReporter> weakReporter = engine->errorReporter();
    // The firing reads nothing of this object: what it needs was captured here, and the
    // pause itself is decided on the processor's queue.
    inactivityTimer_ = thread->scheduleTimer(static_cast<double>(pauseEventTimeoutPlayhead_), false,
                                             [weakSelf, weakReporter, queue, activity] {
                                                 auto target = queue.lock();
                                                 // With the queue or the object gone, nothing is
                                                 // dispatched.
                                                 if (!target || weakSelf.expired()) return;
                                                 dispatch_async_safe(weakReporter.lock(), target, [weakSelf, activity] {
                                                     if (auto self = weakSelf.lock()) self->inactivityTimerFired(activity);
                                                 });
                                             });
}

void QvlKJMEventDataProcess::stopInactivityTimer() {
    if (inactivityTimer_) inactivityTimer_->invalidate();
    inactivityTimer_.reset();
}

void QvlKJMEventDataProcess::inactivityTimerFired(uint64_t activity) {
    // A call after the one that armed this timer has restarted or stopped it already.
    if (activity != activity_) return;
    // Passing lastTimestamp_ satisfies the time check, so only a reported play and no earlier
    // pause decide.
    reportPauseIfNeededWithArrivalTime(lastTimestamp_);
}

} // namespace quorvel
