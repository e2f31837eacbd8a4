// The engine's command entries and processing operations: app-disable drops, input checks,
// arrival times, run-or-record, automatic stops, the pause timeout, session restore, and the
// replay of recorded commands.
#include "engine/QvlApiWorker.h"

#include "platform/QvlApplicationState.h"
#include "foundation/QvlDispatchSafe.h"
#include "foundation/QvlErrorReporter.h"
#include "foundation/QvlGlobalsStorage.h"
#include "foundation/QvlKeychainStorage.h"
#include "foundation/QvlLogger.h"
#include "foundation/QvlUtil.h"
#include "platform/NotificationCenter.h"
#include "platform/SerialQueue.h"
#include "platform/Text.h"
#include "upload/QvlDataTransfer.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace quorvel {

namespace {

// Host commands enter here and either run at once or are written to the session recorder for later
// replay. Each entry takes its arrival time from now(), and the process operations then use that
// time instead of their own. Replay hands each row back to processRecordWithTypeTimestamp under
// the same numeric type it was recorded with (3 ID3, 4 end, 5 playhead, 6 metadata, 7 start, 8
// stop, 9 OTT, 11 mute, 12 opt-out). The pause timestamp global, contentStatus_ (1 after a stop, 2
// after an end) and restoreSession_ are shared by all the operations. Together they decide when a
// session is ended by timeout and then handed on again.
constexpr const char* kAdTypes = "preroll,midroll,postroll,ad";

/// The "type" of a metadata dictionary: non-empty text, else "".
std::string metadataType(const Value& metadata) {
    // Anything other than an object, a missing key or a non-string "type" gives "", which every
    // metadata predicate below treats as no type.
    if (!metadata.is_object()) return {};
    auto it = metadata.find("type");
    if (it == metadata.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

/// A dictionary value as text ("" when absent or not scalar).
std::string entryText(const Value& dictionary, const char* key) {
    if (!dictionary.is_object()) return {};
    auto it = dictionary.find(key);
    if (it == dictionary.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    // Numbers and booleans are turned into text so that an "assetid" sent as 42 and one sent as
    // "42" can be compared as text.
    if (it->is_number() || it->is_boolean()) return text::describe(*it);
    return {};
}

/// The channel name of a play: "zub_channelname" when the dictionary holds that key, else
/// "channelname"; nullopt when absent.
std::optional<Value> channelName(const Value& play) {
    if (!play.is_object()) return std::nullopt;
    // The prefixed key wins even when its value is null, and the unprefixed key is then not
    // consulted.
    if (auto it = play.find("zub_channelname"); it != play.end()) return *it;
    if (auto it = play.find("channelname"); it != play.end()) return *it;
    return std::nullopt;
}

// Recorded rows keep scalars as text. This turns a row back into that text, and arrays or objects
// become "".
std::string recordText(const Value& record) {
    if (record.is_string()) return record.get<std::string>();
    if (record.is_number() || record.is_boolean()) return text::describe(record);
    return {};
}

/// As printf's "%f" (six decimals, "inf", "nan"), without its locale and format parsing: this
/// runs for every playhead.
std::string formatSeconds(double seconds) {
    char buffer[400];   // the longest fixed-point double with six decimals fits
    // Fixed notation with six decimals, so 12.5 becomes "12.500000". The largest double has 309
    // integer digits, which with sign, point and decimals still fits in 400 bytes. On failure the
    // result is "".
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed, 6);
    if (written.ec != std::errc()) return {};
    return std::string(buffer, written.ptr);
}

double now() { return QvlUtil::timeNowInSecondsAccurate(); }

} // namespace

// --- run-or-record ----------------------------------------------------------------------------

bool QvlApiWorker::isReadyToProcess() {
    auto manager = config();
    // Ready only when a configuration manager exists, it reports its configuration ready, and the
    // processors are flagged ready.
    return manager && manager->configReady() && processorsReady_.load();
}

bool QvlApiWorker::canProcessCommand() {
    if (!isReadyToProcess()) return false;
    auto recorder = sessionRecorder();
    // A non-empty recorder means earlier commands are still waiting, so a new one must queue
    // behind them to keep their order. With no recorder this is false, and recordCommand then
    // drops the command.
    return recorder && recorder->isEmpty();
}

void QvlApiWorker::recordCommand(const Value& record, int type, bool startReplay) {
    auto recorder = sessionRecorder();
    if (!recorder) return;
    recorder->addRecord(record, type);
    // A command that found the engine not ready may be written just after the configuration
    // came and its replay found the table empty and ended: asked again once the row is in,
    // readiness starts the replay, so the row does not wait for the host's next call (a stop,
    // an end or an OTT status start none of their own). A replay under way is left as it is.
    if (startReplay || isReadyToProcess()) recorder->startProcessing();
}

// The request is built and run at once, so the upload is queued on the transfer queue right now.
void QvlApiWorker::scheduleUpload() { uploadRequest()(); }

std::function<void()> QvlApiWorker::uploadRequest() {
    // Weak references only, so a closure kept by a processor fan-out never keeps the transfer,
    // reporter or queue alive after the engine is gone.
    std::weak_ptr<QvlDataTransfer> weakTransfer = dataTransfer();
    std::weak_ptr<QvlErrorReporter> weakReporter = errorReporter();
    std::weak_ptr<SerialQueue> weakQueue = dataTransferQueue();
    return [weakTransfer, weakReporter, weakQueue] {
        auto queue = weakQueue.lock();
        if (!queue) return;   // gone with its engine
        dispatch_async_safe(weakReporter.lock(), queue, [weakTransfer] {
            // uploadData runs later on the transfer queue, and only if the transfer object still
            // exists then.
            if (auto transfer = weakTransfer.lock()) transfer->uploadData();
        });
    };
}

// --- command entries --------------------------------------------------------------------------

void QvlApiWorker::sendID3(const std::string& tag) {
    runEntry("sendID3", [&] {
        if (appDisableApi()) return;
        const double arrivalTime = now();
        // Invalidating the pause timeout can end the session and start recording its restore. This
        // may leave the recorder non-empty, so readiness is checked again before processing and
        // the tag is recorded instead when the check fails.
        if (canProcessCommand()) {
            invalidatePauseTimeoutAndRestartSession(arrivalTime);
            if (canProcessCommand()) {
                processID3WithArrivalTime(tag, arrivalTime);
                return;
            }
        }
        recordCommand(Value(tag), 3, true);
    });
}

void QvlApiWorker::playheadPosition(int64_t position) {
    runEntry("playheadPosition", [&] {
        if (appDisableApi()) return;
        // Negative positions are rejected before the stop flag is cleared, so they leave no trace
        // in the engine's state.
        if (position < 0) {
            const char* message = "A negative playhead position was sent and will be ignored";
            log(2, message);
            reportError(15, message);
            return;
        }
        // A position means playback resumed, so a following start or metadata may trigger an
        // automatic stop again.
        isStopTriggerred_.store(false);
        const double arrivalTime = now();
        if (canProcessCommand()) {
            invalidatePauseTimeoutAndRestartSession(arrivalTime);
            if (canProcessCommand()) {
                processPlayheadPositionWithArrivalTime(position, arrivalTime);
                return;
            }
        }
        recordCommand(Value(std::to_string(position)), 5, true);
    });
}

void QvlApiWorker::sessionStart(const Value& playInfo) {
    runEntry("sessionStart", [&] {
        if (appDisableApi()) return;
        // Non-object play info is treated as an empty object, so a start is always processed or
        // recorded.
        const Value cleaned = filterParametersInDict(playInfo.is_object() ? playInfo : Value::object());
        // Starting again without a stop after metadata first stops the old stretch with type 0.
        // That call sets isStopTriggerred_ and runs or records before the start, keeping the
        // order.
        if (!isStopTriggerred_.load() && prevMetadata()) {
            log(5, "Auto-stop is being called");
            sessionStopForType(0);
        }
        const double arrivalTime = now();
        if (canProcessCommand()) {
            processStartWithArrivalTime(cleaned, arrivalTime);
        } else {
            recordCommand(cleaned, 7, true);
        }
    });
}

void QvlApiWorker::loadMetadata(const Value& metadata) {
    runEntry("loadMetadata", [&] {
        if (appDisableApi()) return;
        if (!metadata.is_object()) return;
        // Static metadata arriving while the application is in the background is dropped before
        // any state changes.
        if (isStaticMetadataInfo(metadata) && QvlApplicationState::isBackgroundState()) {
            log(2, "Ignoring static metadata in background state");
            return;
        }
        Value copy = metadata;
        // A supported type is lowercased, so "Preroll" becomes "preroll". Any other type,
        // including a missing one, is rewritten to "content".
        if (isSupportedMetadataType(copy)) {
            copy["type"] = text::toLowerAscii(metadataType(copy));
        } else {
            log(2, "Parameter type has incorrect value. Using default type content");
            copy["type"] = "content";
        }
        const Value cleaned = filterParametersInDict(copy);
        // Only non-static metadata takes part in automatic stops and becomes prevMetadata_; static
        // metadata leaves both untouched.
        if (!isStaticMetadataInfo(cleaned)) {
            if (auto previous = prevMetadata(); previous && !isStopTriggerred_.load()) {
                autoStopForMetadata(*previous, cleaned);
            }
            isStopTriggerred_.store(false);
            setOptional(&QvlApiWorker::prevMetadata_, cleaned);
        }
        const double arrivalTime = now();
        if (canProcessCommand()) {
            invalidatePauseTimeoutAndRestartSession(arrivalTime);
            if (canProcessCommand()) {
                processMetadataWithArrivalTime(cleaned, arrivalTime);
                return;
            }
        }
        recordCommand(cleaned, 6, true);
    });
}

void QvlApiWorker::autoStopForMetadata(const Value& previous, const Value& metadata) {
    const bool previousAd = isAdMetadataInfo(previous);
    const bool previousContent = isContentMetadataInfo(previous);
    const bool newAd = isAdMetadataInfo(metadata);
    const bool newContent = isContentMetadataInfo(metadata);
    // A stretch closes with type 1 when ad and content alternate or one ad follows another.
    // Content following content falls through to the asset check.
    if ((previousAd && newContent) || (newAd && previousContent) || (previousAd && newAd)) {
        sessionStopForType(1);
        log(5, "Auto-stop is being called: A/C or C/A or A/A switch");
        return;
    }
    const std::string previousAsset = entryText(previous, "assetid");
    const std::string newAsset = entryText(metadata, "assetid");
    // Only when both asset ids are present and differ, so content "a1" then "a2" stops with type
    // 2. A missing id on either side never stops.
    if (!previousAsset.empty() && !newAsset.empty() && previousAsset != newAsset) {
        sessionStopForType(2);
        log(5, "Auto-stop is being called: Asset Id change");
    }
}

void QvlApiWorker::updateOTT(const Value& ottInfo) {
    runEntry("updateOTT", [&] {
        // Unlike the other entries, the shape is checked before the app-disable check. A
        // non-object is dropped whether or not the API is disabled.
        if (!ottInfo.is_object()) return;
        if (appDisableApi()) return;
        if (canProcessCommand()) {
            processOTTWithArrivalTime(ottInfo, now());
        } else {
            // Recorded without starting a replay; the row waits for readiness or another command
            // to start one.
            recordCommand(ottInfo, 9, false);
        }
    });
}

void QvlApiWorker::muteChanged() {
    runEntry("muteChanged", [&] {
        const bool muted = QvlUtil::systemVolume() == 0.0;
        // The stored state follows the system volume even while the API is disabled. Only a real
        // change while enabled is sent on, and a volume of exactly 0.0 counts as muted.
        const bool previous = mute_.exchange(muted);
        if (appDisableApi() || previous == muted) return;
        logFormat(2, "Mute changed: %d", muted ? 1 : 0);
        if (canProcessCommand()) {
            processMuteChangedWithArrivalTime(muted, now());
        } else {
            recordCommand(Value(muted ? "1" : "0"), 11, false);
        }
    });
}

void QvlApiWorker::sessionStopForType(uint32_t stopType) {
    runEntry("sessionStopForType", [&] {
        // Stops and ends skip the app-disable check and always mark that a stop happened. Later
        // metadata or starts then do not auto-stop the same stretch again.
        isStopTriggerred_.store(true);
        logFormat(2, "Stop. Type: %d", static_cast<int>(stopType));
        if (canProcessCommand()) {
            processStopForTypeWithArrivalTime(stopType, now());
        } else {
            recordCommand(Value(std::to_string(stopType)), 8, false);
        }
    });
}

void QvlApiWorker::sessionEnd() {
    runEntry("sessionEnd", [&] {
        isStopTriggerred_.store(true);
        if (canProcessCommand()) {
            processSessionEndWithArrivalTimeInternalCall(now(), false);
        } else {
            recordCommand(Value("end"), 4, false);
        }
    });
}

void QvlApiWorker::userOptOut(bool optOut) {
    runEntry("userOptOut", [&] {
        // The change is observed and runs handleUserOptOut, on this thread for this engine.
        OwnSettingWrite own(this);
        // Without a keychain nothing is written; a failed write is reported.
        auto keychain = keychainStorage();
        if (keychain && !keychain->setUserOptOut(optOut)) reportSettingNotStored();
    });
}

void QvlApiWorker::handleUserOptOut() {
    runEntry("handleUserOptOut", [&] {
        if (appDisableApi()) return;
        auto keychain = keychainStorage();
        // A missing keychain reads as "false".
        const std::string value = keychain && keychain->userOptOut() ? "true" : "false";
        if (canProcessCommand()) {
            processUserOptoutWithArrivalTime(value, now());
        } else {
            recordCommand(Value(value), 12, true);
        }
    });
}

// --- processing operations --------------------------------------------------------------------

void QvlApiWorker::processID3WithArrivalTime(const std::string& tag, double arrivalTime) {
    // When the entry has already invalidated the timeout, the pause timestamp is "0" and this
    // second call does nothing.
    invalidatePauseTimeoutAndRestartSession(arrivalTime);
    contentStatus_.store(0);
    restorePreviousSessionWithArrivalTime(arrivalTime);
    // Each tag stamps the pause time with its arrival. The next command measures its gap from
    // here: with a 1800 s limit, a tag at 1000 and the next at 2900 give a gap of 1900, which ends
    // the session.
    startPauseTimeout(arrivalTime);
    const std::string guid = QvlUtil::sessionUAID();
    log(5, "KXBM session id base updated: " + guid);
    fanOut([tag, guid, arrivalTime](QvlDataProcessor& processor) {
        processor.processID3WithKxbmGuidAndArrivalTime(tag, guid, arrivalTime);
    }, false);
}

void QvlApiWorker::processPlayheadPositionWithArrivalTime(int64_t position, double arrivalTime) {
    invalidatePauseTimeoutAndRestartSession(arrivalTime);
    // Positions are ignored with no start yet, or after an end that was not undone by a timeout
    // restart.
    if (!startInfo() || contentStatus_.load() == 2) {
        log(2, "playheadPosition ignored: startInfo is empty (app needs invoke play method)");
        return;
    }
    contentStatus_.store(0);
    restorePreviousSessionWithArrivalTime(arrivalTime);
    startPauseTimeout(arrivalTime);
    fanOut([position, arrivalTime](QvlDataProcessor& processor) {
        processor.processPlayheadPositionWithArrivalTime(position, arrivalTime);
    }, false);
}

void QvlApiWorker::processStartWithArrivalTime(const Value& playInfo, double arrivalTime) {
    // The plain variant is used here: a timeout end is not handed on, since this start replaces
    // the session anyway.
    invalidatePauseTimeout(arrivalTime);
    auto store = globals();
    QvlUtil::validateSpecialCharsForValuesInDictWithCmsMapErrorLogger(
        playInfo, store ? store->globalCmsMap() : Value::object(), logger());
    if (auto previous = startInfo()) {
        const auto oldName = channelName(*previous);
        const auto newName = channelName(playInfo);
        // A change is logged also when either play lacks a channel name.
        if (!newName || !oldName || *newName != *oldName) log(2, "Detected channel Change");
    }
    setOptional(&QvlApiWorker::startInfo_, playInfo);
    pingTimestamp_.store(QvlUtil::timeNowInSecondsFloor());
    contentStatus_.store(0);
    noPlayAfterEnd_.store(false);
    // Clearing the flag also makes the recorder clean its session metadata. It stops
    // restorePreviousSessionWithArrivalTime and the restore branch of
    // processMetadataWithArrivalTime from replaying the start again.
    setRestoreSession(false);
    fanOut([playInfo, arrivalTime](QvlDataProcessor& processor) {
        processor.processStartWithArrivalTime(playInfo, arrivalTime);
    }, false);
}

void QvlApiWorker::processMetadataWithArrivalTime(const Value& metadata, double arrivalTime) {
    auto store = globals();
    QvlUtil::validateSpecialCharsForValuesInDictWithCmsMapErrorLogger(
        metadata, store ? store->globalCmsMap() : Value::object(), logger());
    const bool isContent = isContentMetadataInfo(metadata);
    // After the host ended the session, resending the same content asset is ignored. A different
    // asset clears startInfo_, so positions are ignored until a new start.
    if (isContent && noPlayAfterEnd_.load()) {
        if (auto current = metadataInfo()) {
            // The same content sent again after an end is ignored.
            if (current->value("assetid", Value()) == metadata.value("assetid", Value())) return;
            setOptional(&QvlApiWorker::startInfo_, std::nullopt);
        }
    }
    const bool isStatic = isStaticMetadataInfo(metadata);
    // Static metadata does not reset the content status, so after an end positions stay ignored.
    if (!isStatic) contentStatus_.store(0);
    invalidatePauseTimeoutAndRestartSession(arrivalTime);
    if (isContent) {
        std::lock_guard<std::mutex> lock(valuesMutex_);
        metadataInfo_ = metadata;
        // New content drops the current ad, so a later restore does not replay an ad from the
        // previous stretch.
        adMetadataInfo_.reset();
    } else if (isAdMetadataInfo(metadata)) {
        setOptional(&QvlApiWorker::adMetadataInfo_, metadata);
    }
    if (restoreSession_.load() && !isStatic) {
        // processStartWithArrivalTime clears restoreSession_. Because of that, the nested metadata
        // call below skips this branch and the recursion ends after one level.
        if (auto play = startInfo()) processStartWithArrivalTime(*play, arrivalTime);
        const auto content = metadataInfo();
        const auto ad = adMetadataInfo();
        // Only when an ad is being handed on: content is resent first, then the ad is fanned out
        // below. For content metadata the ad was just reset, so nothing is resent.
        if (content && ad) {
            processMetadataWithArrivalTime(*content, arrivalTime);
            // The content handed on first clears the ad, which is still the one playing.
            setOptional(&QvlApiWorker::adMetadataInfo_, ad);
        }
        // Needed when there was no start to replay, which would otherwise have cleared the flag.
        setRestoreSession(false);
    }
    const std::string guid = QvlUtil::sessionUAID();
    log(5, "KJM base session id updated: " + guid);
    fanOut([metadata, guid, arrivalTime](QvlDataProcessor& processor) {
        processor.processMetadataWithKjmGuidAndArrivalTime(metadata, guid, arrivalTime);
    }, false);
}

void QvlApiWorker::processOTTWithArrivalTime(const Value& ottInfo, double arrivalTime) {
    if (ottInfo.is_null()) {
        setOptional(&QvlApiWorker::ottDeviceStatus_, std::nullopt);
    } else {
        setOptional(&QvlApiWorker::ottDeviceStatus_, ottInfo);
    }
    fanOut([ottInfo, arrivalTime](QvlDataProcessor& processor) {
        processor.processOTTWithArrivalTime(ottInfo, arrivalTime);
    }, false);
}

void QvlApiWorker::processMuteChangedWithArrivalTime(bool muted, double arrivalTime) {
    fanOut([muted, arrivalTime](QvlDataProcessor& processor) {
        processor.processMuteChangedWithArrivalTime(muted, arrivalTime);
    }, false);
}

void QvlApiWorker::processStopForTypeWithArrivalTime(uint32_t stopType, double arrivalTime) {
    invalidatePauseTimeoutAndRestartSession(arrivalTime);
    // The stop stamps the pause time, so a long gap before the next command ends the session by
    // timeout.
    startPauseTimeout(arrivalTime);
    // The pass starts once the processors have taken the stop, and with it every command
    // queued before it (positions given at once are still on their way): the pings that close
    // the stretch are in the store when the pass lists it.
    fanOut([stopType, arrivalTime](QvlDataProcessor& processor) {
        processor.processStopForTypeWithArrivalTime(stopType, arrivalTime);
    }, false, uploadRequest());
    // Set after the fan-out, and a configuration refresh put off during playback runs now.
    contentStatus_.store(1);
    if (deferredConfigRefreshNeeded_.exchange(false)) performConfigRefresh();
}

void QvlApiWorker::processSessionEndWithArrivalTimeInternalCall(double arrivalTime, bool internalCall) {
    // An ended session leaves no pause time, so later commands cannot end it a second time by
    // timeout.
    stopPauseTimeout();
    NotificationCenter::shared().post(kCancelDataProcessRequestNotification, identity());
    fanOut([arrivalTime, internalCall](QvlDataProcessor& processor) {
        processor.processEndWithArrivalTimeInternalCall(arrivalTime, internalCall);
    }, true, uploadRequest());
    contentStatus_.store(2);
    // The refresh is taken with exchange, so it runs once even if a stop and an end both see the
    // flag.
    if (deferredConfigRefreshNeeded_.exchange(false)) {
        log(5, "Deferred config refresh is needed. Refresh config after end.");
        // Only a session the engine ended itself is handed on again; one the host ended stays
        // ended.
        if (internalCall) setRestoreSession(true);
        if (auto manager = config()) manager->refreshConfig();
    }
    // Only a host end blocks resending the same content; an end caused by timeout does not.
    if (!internalCall) noPlayAfterEnd_.store(true);
}

void QvlApiWorker::processUserOptoutWithArrivalTime(const std::string& value, double arrivalTime) {
    log(5, "processUserOptout value: " + value);
    // "false" is stored as an empty global; any other text, such as "true", is stored as given.
    setGlobal("zub_useroptout", value == "false" ? std::string() : value);
}

// --- pause timeout ----------------------------------------------------------------------------

void QvlApiWorker::startPauseTimeout(double arrivalTime) { setGlobal("zub_pausetimestamp", formatSeconds(arrivalTime)); }

void QvlApiWorker::stopPauseTimeout() { setGlobal("zub_pausetimestamp", "0"); }

// The limit is a number or numeric text from the "zub_pausetimeout" global. Missing, other kinds,
// unreadable, non-finite or non-positive values give kDefaultPauseTimeout: " 90 " gives 90, "90s"
// gives 90 by strtod, and "0" or "abc" give the default.
double QvlApiWorker::pauseTimeoutLimit() const {
    const auto value = globalValue("zub_pausetimeout");
    if (!value) return kDefaultPauseTimeout;
    double limit = 0;
    if (value->is_number()) {
        limit = value->get<double>();
    } else if (value->is_string()) {
        // Empty or unreadable text is no limit of 0 (which would end every paused session).
        const std::string trimmed = text::trimWhitespaceAndNewlines(value->get<std::string>());
        if (trimmed.empty()) return kDefaultPauseTimeout;
        char* end = nullptr;
        limit = std::strtod(trimmed.c_str(), &end);
        if (end == trimmed.c_str()) return kDefaultPauseTimeout;
    } else {
        return kDefaultPauseTimeout;
    }
    if (!std::isfinite(limit) || limit <= 0) return kDefaultPauseTimeout;
    return limit;
}

void QvlApiWorker::invalidatePauseTimeout(double arrivalTime) {
    double pausedAt = 0;
    {
        // Read and clear together, so two queues never both end the same session.
        std::lock_guard<std::mutex> lock(engineMutex_);
        pausedAt = text::doubleValue(globalText("zub_pausetimestamp"));
        stopPauseTimeout();
    }
    // A stopped timeout ("0"), empty or unreadable text, or NaN all fail this test, so no session
    // is ended.
    if (!(pausedAt > 0)) return;
    // The session ends only when the gap reaches the limit. It is ended as an internal call, so a
    // deferred configuration refresh marks it for restore.
    if (arrivalTime - pausedAt >= pauseTimeoutLimit()) {
        log(5, "Session is ended by timeout");
        processSessionEndWithArrivalTimeInternalCall(arrivalTime, true);
    }
}

void QvlApiWorker::invalidatePauseTimeoutAndRestartSession(double arrivalTime) {
    // The status is read before invalidation, so an end caused by the timeout can be told apart
    // from one that was already there.
    const uint32_t status = contentStatus_.load();
    invalidatePauseTimeout(arrivalTime);
    // Only a transition into 2 here is undone. For example, status 0 becomes 2 on timeout, goes
    // back to 0, and the restore flag is set so the next processing step re-sends the start and
    // metadata.
    if (status != 2 && contentStatus_.load() == 2) {
        setRestoreSession(true);
        contentStatus_.store(status);
    }
}

// --- session restore --------------------------------------------------------------------------

void QvlApiWorker::setRestoreSession(bool restore) {
    // Setting the same value again does nothing, so repeated clears do not clean the recorder
    // twice.
    if (restoreSession_.exchange(restore) == restore) return;
    auto recorder = sessionRecorder();
    if (!recorder) return;
    if (!restore) {
        recorder->cleanSessionMetadata();
    } else if (recorder->isEmpty()) {
        // A restore starts recording with the current play, content and ad only when the recorder
        // holds nothing else.
        recorder->startRecordingWithPlayInfo(startInfo(), metadataInfo(), adMetadataInfo());
    }
}

void QvlApiWorker::restorePreviousSessionWithArrivalTime(double arrivalTime) {
    // Nothing is restored when no restore is pending or the session is ended.
    if (!restoreSession_.load() || contentStatus_.load() == 2) return;
    const auto play = startInfo();
    const auto content = metadataInfo();
    const auto ad = adMetadataInfo();
    log(5, "Last session will be restored with startInfo: " + (play ? text::dumpJson(*play) : "(null)") +
               " contentMetadata: " + (content ? text::dumpJson(*content) : "(null)") +
               ", adMetadata: " + (ad ? text::dumpJson(*ad) : "(null)"));
    // Start first: it clears restoreSession_, so the metadata calls below do not restore again.
    // Content goes before the ad because content resets the stored ad and the ad then stores it
    // back.
    if (play) processStartWithArrivalTime(*play, arrivalTime);
    if (content) processMetadataWithArrivalTime(*content, arrivalTime);
    if (ad) processMetadataWithArrivalTime(*ad, arrivalTime);
    setRestoreSession(false);
}

void QvlApiWorker::sessionIsResumedOrStartedWithPassedMetadata() {
    // Called when the recorder has resumed or started the session from its saved metadata, so no
    // restore is left to do here.
    log(5, "Session is restored by SessionRecorder");
    setRestoreSession(false);
}

// --- metadata predicates and cleaning ---------------------------------------------------------

bool QvlApiWorker::isContentMetadataInfo(const Value& metadata) {
    const std::string type = metadataType(metadata);
    if (type.empty()) return false;
    const auto list = globalValue("zub_contenttype");
    // The list comes from the "zub_contenttype" global, defaulting to "content,radio". A global
    // that is not text gives an empty list, and then no type counts as content.
    return QvlUtil::matchesWordInString(type, list ? (list->is_string() ? list->get<std::string>() : std::string())
                                                   : std::string("content,radio"));
}

bool QvlApiWorker::isAdMetadataInfo(const Value& metadata) {
    const std::string type = metadataType(metadata);
    // The ad list is fixed and cannot be changed by a global.
    return !type.empty() && QvlUtil::matchesWordInString(type, kAdTypes);
}

bool QvlApiWorker::isStaticMetadataInfo(const Value& metadata) {
    const std::string type = metadataType(metadata);
    if (type.empty()) return false;
    const auto list = globalValue("zub_statictype");
    // The list comes from the "zub_statictype" global, defaulting to "static,text". A non-text
    // global means nothing is static.
    return QvlUtil::matchesWordInString(type, list ? (list->is_string() ? list->get<std::string>() : std::string())
                                                   : std::string("static,text"));
}

bool QvlApiWorker::isSupportedMetadataType(const Value& metadata) const {
    // The predicates are non-const members; the cast lets this const check call them.
    auto self = const_cast<QvlApiWorker*>(this);
    return self->isContentMetadataInfo(metadata) || self->isAdMetadataInfo(metadata) ||
           self->isStaticMetadataInfo(metadata);
}

Value QvlApiWorker::filterParametersInDict(const Value& dictionary) const {
    if (!dictionary.is_object()) return dictionary;
    static const char* const kWatched[] = {"longitude", "latitude", "clientid", "vcid", "subbrand", "admodel"};
    bool any = false;
    for (const char* key : kWatched) any = any || dictionary.contains(key);
    // Without any watched key the dictionary is returned unchanged and not copied.
    if (!any) return dictionary;

    Value copy = dictionary;
    if (copy.contains("longitude") || copy.contains("latitude")) {
        log(2, "Quorvel SDK does not need any location parameters, these parameters will be ignored");
        copy.erase("longitude");
        copy.erase("latitude");
    }
    for (const char* key : {"vcid", "clientid", "subbrand"}) {
        auto it = copy.find(key);
        // Only empty text is removed; an empty number or other value for these keys stays.
        if (it != copy.end() && it->is_string() && it->get<std::string>().empty()) copy.erase(it);
    }
    if (auto it = copy.find("admodel"); it != copy.end()) {
        const bool valid = it->is_string() && (it->get<std::string>() == "0" || it->get<std::string>() == "1" ||
                                               it->get<std::string>() == "2");
        // Only the strings "0", "1" and "2" survive. The number 1, "3" or null all become "0".
        if (!valid) *it = "0";
    }
    return copy;
}

// --- replay -----------------------------------------------------------------------------------

void QvlApiWorker::processRecordWithTypeTimestamp(const Value& record, int type, double timestamp) {
    runEntry("processRecordWithTypeTimestamp", [&] {
        // Null and discarded rows are skipped for every type, including end (4), whose text is
        // never read.
        if (record.is_null() || record.is_discarded()) return;
        switch (type) {
        case 3:
            processID3WithArrivalTime(recordText(record), timestamp);
            break;
        case 4:
            processSessionEndWithArrivalTimeInternalCall(timestamp, false);
            break;
        case 5:
            // Positions were recorded as decimal text, so "120" is read back as 120.
            processPlayheadPositionWithArrivalTime(text::integerValue(recordText(record)), timestamp);
            break;
        case 6:
            if (record.is_object()) processMetadataWithArrivalTime(record, timestamp);
            break;
        case 7:
            if (record.is_object()) processStartWithArrivalTime(record, timestamp);
            break;
        case 8:
            // Stop types were recorded as text and are read back with intValue, so "2" replays as
            // stop type 2.
            processStopForTypeWithArrivalTime(static_cast<uint32_t>(text::intValue(recordText(record))), timestamp);
            break;
        case 9:
            if (record.is_object()) processOTTWithArrivalTime(record, timestamp);
            break;
        case 11:
            // Mute was recorded as "1" or "0"; any non-zero integer replays as muted.
            processMuteChangedWithArrivalTime(text::integerValue(recordText(record)) != 0, timestamp);
            break;
        case 12:
            processUserOptoutWithArrivalTime(recordText(record), timestamp);
            break;
        // Unknown types are ignored, so a row recorded under an unhandled code is dropped silently
        // on replay.
        default:   // 10 and anything else: nothing
            break;
        }
    });
}

} // namespace quorvel
