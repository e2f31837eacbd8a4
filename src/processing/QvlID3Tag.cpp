/*
 * Validates the measurement ID3 tags a stream carries, splits them at "/" into fields found at
 * configurable indexes, and keeps the session's PC and FD CIDs, breakout and offsets from the
 * latest tag. A caller validates a tag with validateId3Tag, then loadID3Tag takes its fields in.
 * loadID3Tag may call setStationId for the CID the target timer measures, which resets or switches
 * the view pattern that addOffset and timerPingWithParamsFlag then use. In session type 4 a table
 * of patterns keeps one station each and reuses the least recently viewed one when full; other
 * types keep a single pattern. applyId3Map remaps field indexes and raises idxFieldMax_, the
 * number of fields every tag must have.
 */
#include "processing/QvlID3Tag.h"

#include "foundation/QvlLogger.h"
#include "platform/Text.h"

#include <algorithm>
#include <string_view>

namespace quorvel {

namespace {

// Levels passed to the logger; a message is shown only when the logger's level is at least this
// value (see isLogging).
constexpr unsigned kLevelInfo = 2;
constexpr unsigned kLevelWarn = 4;
constexpr unsigned kLevelDebug = 5;

constexpr const char* kFieldSeparator = "/";
constexpr const char* kTimerPcOffset = "zub_pcoffset";
constexpr const char* kTimerFdOffset = "zub_fdoffset";
// Fields are non-empty and separated by one character, so a valid tag has at most this many.
constexpr int kMaxFieldIndex = kQvlID3TagLength / 2;

} // namespace

QvlID3Tag::QvlID3Tag(int segmentSize, int slotSize, int winSlotSize, const std::optional<std::string>& nullCID,
                     const std::optional<std::string>& breakout, int sendQualifier, unsigned sessionType,
                     bool creditPause, int minThreshold, int maxThreshold, const std::optional<std::string>& selTim,
                     int maxPings, int shortFormat, int defaultSegmentNumber, std::weak_ptr<QvlLogger> logger,
                     std::weak_ptr<QvlViewPatternDelegate> viewPatternDelegate, std::string tagId)
    : tagId_(std::move(tagId)),
      creditPause_(creditPause),
      segmentSize_(segmentSize),
      slotSize_(slotSize),
      winSlotSize_(winSlotSize),
      sendQualifier_(sendQualifier),
      minThreshold_(minThreshold),
      maxThreshold_(maxThreshold),
      maxPingsNumber_(maxPings),
      shortPingFormatValue_(shortFormat),
      defaultSegmentNumber_(defaultSegmentNumber),
      sessionType_(sessionType),
      logger_(std::move(logger)),
      viewPatternDelegate_(std::move(viewPatternDelegate)) {
    if (nullCID) nullCID_ = *nullCID;
    if (selTim) targetTimer_ = *selTim;
    if (breakout) breakout_ = *breakout;
    // Type 4 gets a table of maxDaypartsNumber_ patterns, 10 unless changed later, with
    // viewPattern_ pointing at the first; every other type gets one pattern.
    if (sessionType_ != 4) {
        viewPattern_ = newViewPattern();
    } else {
        buildDayParts(maxDaypartsNumber_);
    }
}

// Every pattern shares the tag's settings, logger and delegate; its station is set later by
// setStationId.
std::shared_ptr<QvlViewPattern> QvlID3Tag::newViewPattern() const {
    return std::make_shared<QvlViewPattern>(segmentSize_, slotSize_, winSlotSize_, sendQualifier_, sessionType_,
                                            creditPause_, minThreshold_, maxThreshold_, maxPingsNumber_,
                                            shortPingFormatValue_, defaultSegmentNumber_, logger_,
                                            viewPatternDelegate_);
}

void QvlID3Tag::buildDayParts(int number) {
    // Rebuilding replaces every pattern, so the stations and viewing state of the old table are
    // dropped. A number of 0 or less leaves the table empty and viewPattern_ null, so addOffset
    // then returns false.
    dayParts_.clear();
    dayParts_.reserve(static_cast<size_t>(number > 0 ? number : 0));
    for (int i = 0; i < number; ++i) dayParts_.push_back(newViewPattern());
    viewPattern_ = dayParts_.empty() ? nullptr : dayParts_.front();
}

void QvlID3Tag::setMaxDaypartsNumber(int number) {
    if (sessionType_ != 4) return;
    // The number comes from the configuration: an empty table would leave no pattern, a
    // huge one would exhaust memory.
    if (number < 1 || number > kQvlMaxDaypartsNumber) {
        // For example, 0 becomes 10 and 500 becomes 100.
        const int used = number < 1 ? kQvlDefaultDaypartsNumber : kQvlMaxDaypartsNumber;
        log(kLevelWarn, "ID3: max station " + std::to_string(number) + " out of range (1 to " +
                            std::to_string(kQvlMaxDaypartsNumber) + "), using " + std::to_string(used));
        number = used;
    }
    maxDaypartsNumber_ = number;
    buildDayParts(number);
    log(kLevelDebug, "ID3: max station: " + std::to_string(number));
}

// ---- field indexes -------------------------------------------------------------------------

bool QvlID3Tag::setFieldIndex(int& field, int index, const char* name) {
    // Example: moving the PC CID to index 3 leaves idxFieldMax_ at 7, but index 9 raises it to 10,
    // so tags then need ten fields. idxFieldMax_ only grows: moving an index back down does not
    // lower it.
    if (index < 0 || index > kMaxFieldIndex) {
        log(kLevelWarn, std::string("ID3: field index ") + std::to_string(index) + " for " + name +
                            " out of range (0 to " + std::to_string(kMaxFieldIndex) + "), keeping " +
                            std::to_string(field));
        return false;
    }
    field = index;
    if (index >= idxFieldMax_) idxFieldMax_ = index + 1;
    return true;
}

// Each setter ignores setFieldIndex's result, so a refused index is only logged.
void QvlID3Tag::setIdxFieldTagId(int index) { setFieldIndex(idxFieldTagId_, index, "tag id"); }
void QvlID3Tag::setIdxFieldPcCid(int index) { setFieldIndex(idxFieldPcCid_, index, "PC CID"); }
void QvlID3Tag::setIdxFieldFdCid(int index) { setFieldIndex(idxFieldFdCid_, index, "FD CID"); }
void QvlID3Tag::setIdxFieldPdu(int index) { setFieldIndex(idxFieldPdu_, index, "watermark"); }
void QvlID3Tag::setIdxFieldPcOffset(int index) { setFieldIndex(idxFieldPcOffset_, index, "PC offset"); }
void QvlID3Tag::setIdxFieldFdOffset(int index) { setFieldIndex(idxFieldFdOffset_, index, "FD offset"); }
void QvlID3Tag::setIdxFieldBreakout(int index) { setFieldIndex(idxFieldBreakout_, index, "breakout"); }

void QvlID3Tag::applyId3Map(const Value& id3map) {
    // A map that is not an object changes nothing. Keys absent from the map, and keys whose value
    // is not text or is empty, keep their current index.
    if (!id3map.is_object()) return;
    struct Entry {
        const char* key;
        void (QvlID3Tag::*setter)(int);
    };
    static constexpr Entry kEntries[] = {
        {"zub_nwebaddress", &QvlID3Tag::setIdxFieldTagId}, {"zub_pccid", &QvlID3Tag::setIdxFieldPcCid},
        {"zub_fdcid", &QvlID3Tag::setIdxFieldFdCid},       {"zub_watermark", &QvlID3Tag::setIdxFieldPdu},
        {"zub_pcoffset", &QvlID3Tag::setIdxFieldPcOffset}, {"zub_fdoffset", &QvlID3Tag::setIdxFieldFdOffset},
        {"zub_breakout", &QvlID3Tag::setIdxFieldBreakout},
    };
    for (const auto& entry : kEntries) {
        auto it = id3map.find(entry.key);
        if (it == id3map.end() || !it->is_string()) continue;
        const auto& value = it->get_ref<const std::string&>();
        if (value.empty()) continue;
        (this->*entry.setter)(text::intValue(value));
    }
}

// ---- tags ----------------------------------------------------------------------------------

std::vector<std::string> QvlID3Tag::splitFields(const std::string& tag) {
    // Empty fields are kept, as between two separators or at either end.
    std::vector<std::string> fields;
    // Example: "a//b/" gives "a", "", "b", "", and an empty tag gives one empty field. Moving past
    // the cut by 1 relies on the separator being one character.
    size_t start = 0;
    while (true) {
        const size_t cut = tag.find(kFieldSeparator, start);
        if (cut == std::string::npos) {
            fields.emplace_back(tag.substr(start));
            break;
        }
        fields.emplace_back(tag.substr(start, cut - start));
        start = cut + 1;
    }
    return fields;
}

std::optional<std::string> QvlID3Tag::validateId3Tag(const std::string& tag) {
    // Length is counted in UTF-16 units, not bytes, so tags with multibyte characters are measured
    // as the platform counts them.
    const size_t length = text::utf16Length(tag);
    // An empty tag id is found nowhere, as on the platform the behaviour comes from.
    const bool hasTagId = !tagId_.empty() && tag.find(tagId_) != std::string::npos;
    // A tag shorter than 249 units is refused, so every tag that passes is exactly 249 units once
    // it has been cut.
    if (length < static_cast<size_t>(kQvlID3TagLength) || !hasTagId) {
        log(kLevelInfo, "Invalid Quorvel ID3 Tag: " + tag + ". Should have (" + tagId_ + ") and have at least (" +
                            std::to_string(kQvlID3TagLength) + ") characters");
        return std::nullopt;
    }
    std::string kept = tag;
    if (length > static_cast<size_t>(kQvlID3TagLength)) {
        log(kLevelInfo, "ID3 tag character should not exceeded " + std::to_string(kQvlID3TagLength) +
                            ". Trimming characters to " + std::to_string(kQvlID3TagLength));
        // Cut by UTF-16 units without splitting a surrogate pair.
        kept = text::utf16Substring(tag, 0, static_cast<size_t>(kQvlID3TagLength));
    }
    const auto fields = splitFields(kept);
    if (fields.size() < static_cast<size_t>(idxFieldMax_)) {
        log(kLevelInfo, "Incomplete Quorvel ID3 Tag [" + tag + "]. It should have (" + std::to_string(idxFieldMax_) +
                            ") fields separated by (" + kFieldSeparator + ")");
        return std::nullopt;
    }
    // Every field must be non-empty, including fields beyond idxFieldMax_.
    if (std::any_of(fields.begin(), fields.end(), [](const std::string& f) { return f.empty(); })) {
        log(kLevelInfo, "Incomplete Quorvel ID3 Tag: " + tag);
        if (isLogging(kLevelDebug)) log(kLevelDebug, "Tokens: " + text::dumpJson(Value(fields)));
        return std::nullopt;
    }
    return kept;
}

void QvlID3Tag::loadID3Tag(const std::string& tag, bool logWatermarkTag) {
    const auto fields = splitFields(tag);
    // Only validated tags are expected; anything shorter must not be read past its end.
    if (fields.size() < static_cast<size_t>(idxFieldMax_)) {
        log(kLevelInfo, "Incomplete Quorvel ID3 Tag [" + tag + "]. It should have (" + std::to_string(idxFieldMax_) +
                            ") fields separated by (" + kFieldSeparator + ")");
        return;
    }
    // Holds a reference to this tag while setStationId calls into patterns. The pointer is null
    // when the tag is not owned by a shared_ptr.
    const auto keepAlive = weak_from_this().lock();
    fullID3Tag_ = tag;
    quorvelUrl_ = fields[idxFieldTagId_];
    watermarkTag_ = fields[idxFieldPdu_];
    pcTimeOffset_ = fields[idxFieldPcOffset_];
    fdTimeOffset_ = fields[idxFieldFdOffset_];
    const std::string pc = fields[idxFieldPcCid_];
    const std::string fd = fields[idxFieldFdCid_];

    // An info tag updates only the full tag, URL, watermark and offsets. The session CIDs,
    // breakout and the change flags keep the values from the last non-info tag.
    if (pc == nullCID_ && fd == nullCID_) {
        if (logWatermarkTag) log(kLevelDebug, "Info Tag: " + watermarkTag_);
        isInfoTag_ = true;
        return;
    }
    isInfoTag_ = false;
    // Reset on every non-info tag, so the flags describe only this tag's change.
    isSessionPcCidChanged_ = false;
    isSessionFdCidChanged_ = false;
    newestPcCid_ = pc;
    // A null PC CID leaves the session PC CID as it was, while newestPcCid_ still takes the null
    // value. Example: session PC "A" and a tag with a null PC keep "A".
    if (pc != nullCID_) {
        isSessionPcCidChanged_ = sessionPcCid_ != pc;
        sessionPcCid_ = pc;
        // The station follows whichever CID the target timer measures. Any other timer, such as
        // "zub_cmsoffset", never calls setStationId here.
        if (targetTimer_ == kTimerPcOffset) setStationId(pc);
    }
    newestFdCid_ = fd;
    if (fd != nullCID_) {
        isSessionFdCidChanged_ = sessionFdCid_ != fd;
        sessionFdCid_ = fd;
        if (targetTimer_ == kTimerFdOffset) setStationId(fd);
    }
    breakout_ = fields[idxFieldBreakout_];
}

bool QvlID3Tag::isNewSessionNeededForID3Tag(const std::string& tag, bool rtvodIsFd) const {
    const auto fields = splitFields(tag);
    // Only the CID indexes are bounds-checked, so this also answers for unvalidated tags; when
    // there are too few fields, no session starts.
    if (fields.size() <= static_cast<size_t>(std::max(idxFieldPcCid_, idxFieldFdCid_))) return false;
    const std::string& pc = fields[idxFieldPcCid_];
    const std::string& fd = fields[idxFieldFdCid_];
    const bool pcChange = pc != nullCID_ && pc != sessionPcCid_;
    // With a null FD, only a changed non-null PC starts a session. With an unchanged or null PC,
    // any FD other than the session's does, including the first tag, when the session FD is still
    // empty.
    if (fd == nullCID_) return pcChange;
    if (!pcChange) return fd != sessionFdCid_;
    if (fd != sessionFdCid_) return true;
    // PC changed and FD unchanged: a session starts when no real FD is held yet. Otherwise
    // rtvodIsFd decides. Example: session "P1"/"F1" and tag "P2"/"F1" start a new session only
    // when rtvodIsFd is true.
    if (sessionFdCid_.empty() || sessionFdCid_ == nullCID_) return true;
    return rtvodIsFd;
}

bool QvlID3Tag::isSessionCidChangedForTimer(const std::string& timer, const std::string& tag) const {
    const auto fields = splitFields(tag);
    if (fields.size() <= static_cast<size_t>(std::max(idxFieldPcCid_, idxFieldFdCid_))) return false;
    if (timer == kTimerPcOffset) {
        const std::string& pc = fields[idxFieldPcCid_];
        return pc != nullCID_ && pc != sessionPcCid_;
    }
    if (timer == kTimerFdOffset) {
        const std::string& fd = fields[idxFieldFdCid_];
        return fd != nullCID_ && fd != sessionFdCid_;
    }
    // Timers other than the two offset timers never report a CID change.
    return false;
}

// ---- stations ------------------------------------------------------------------------------

void QvlID3Tag::setStationId(const std::string& stationId) {
    // Written even when unchanged, so isTimerCidChanged reflects the latest call.
    isNewTimerCid_ = stationId != sessionTimerCid_;
    if (!isNewTimerCid_) return;
    const auto keepAlive = weak_from_this().lock();
    sessionTimerCid_ = stationId;

    if (sessionType_ != 4) {
        // Outside type 4, the single pattern is reset and relabelled; without a pattern only the
        // CID is stored.
        if (auto pattern = viewPattern_) {
            pattern->resetOnStationChange();
            pattern->setStationId(stationId);
        }
        return;
    }

    // Bounded by both the table size and maxDaypartsNumber_, so only the active stations are
    // searched.
    const size_t count = std::min(dayParts_.size(), static_cast<size_t>(std::max(maxDaypartsNumber_, 0)));
    if (count == 0) return;
    auto stationOf = [](const std::shared_ptr<QvlViewPattern>& p) { return p->stationId().value_or(std::string()); };
    for (size_t i = 0; i < count; ++i) {
        if (stationOf(dayParts_[i]) == stationId) {
            // Back to a known station: timing restarts, the time spent away is not credited.
            viewPattern_ = dayParts_[i];
            viewPattern_->setLastViewTime(0.0);
            return;
        }
    }
    for (size_t i = 0; i < count; ++i) {
        // A pattern with no station has never been used since the table was built, so it needs no
        // reset.
        if (stationOf(dayParts_[i]).empty()) {
            auto pattern = dayParts_[i];
            viewPattern_ = pattern;
            pattern->setStationId(stationId);
            return;
        }
    }
    // The table is full: the pattern with the smallest lastViewTime is reset and reused, and ties
    // go to the lowest index. Example: view times 50, 20 and 20 reuse index 1.
    size_t oldest = 0;
    for (size_t i = 1; i < count; ++i) {
        if (dayParts_[i]->lastViewTime() < dayParts_[oldest]->lastViewTime()) oldest = i;
    }
    auto pattern = dayParts_[oldest];
    viewPattern_ = pattern;
    pattern->resetOnStationChange();
    pattern->setStationId(stationId);
}

bool QvlID3Tag::isTimerCidChanged(const std::string& timer) const {
    // With no target timer set, no CID change is ever reported.
    return !targetTimer_.empty() && targetTimer_ == timer && isNewTimerCid_;
}

// ---- view pattern ----------------------------------------------------------------------------

bool QvlID3Tag::addOffset(int64_t offset, int64_t realPos, double arrivalTime) {
    auto pattern = viewPattern_;
    if (!pattern) return false;
    const auto keepAlive = weak_from_this().lock();
    return pattern->addCurrentPosition(offset, realPos, arrivalTime);
}

int QvlID3Tag::timerPingWithParamsFlag(char16_t flag, bool shortPingState, bool immediately,
                                       const std::optional<std::string>& zubTimer, std::string* pcCid,
                                       std::string* fdCid, std::string* breakout, std::string* pattern,
                                       std::optional<std::string>* station, int* segment, int64_t* timerPing,
                                       int* segmentPlaybackTime, int* sessionPlaybackTime) {
    // Example: with target timer "zub_pcoffset", a request for "zub_fdoffset" returns -1 and
    // leaves every out-parameter untouched.
    if (!zubTimer || targetTimer_.empty() || *zubTimer != targetTimer_) {
        if (isLogging(kLevelDebug)) {
            log(kLevelDebug, "Str Target Timer issue " + targetTimer_ + "  " +
                                 (zubTimer ? *zubTimer : std::string(text::describeMissing())));
        }
        return -1;
    }
    auto current = viewPattern_;
    // Only these three pointers are written here; the other out-parameters are passed to the
    // pattern as given. The session CIDs, not the newest ones, go out, so a null CID in the latest
    // tag does not blank them.
    if (!pcCid || !fdCid || !breakout || !current) return -1;
    const auto keepAlive = weak_from_this().lock();
    *pcCid = sessionPcCid_;
    *fdCid = sessionFdCid_;
    *breakout = breakout_;
    return current->pingWithParamsFlag(flag, shortPingState, immediately, pattern, station, segment, timerPing,
                                       segmentPlaybackTime, sessionPlaybackTime);
}

// These three delegate to the current pattern. In type 4 that is only the station last selected;
// without a pattern they give 0, give false, or do nothing.
int QvlID3Tag::sessionTotalViewedSeconds() const {
    return viewPattern_ ? viewPattern_->sessionTotalViewedSeconds() : 0;
}

bool QvlID3Tag::enableForcePingMode() const {
    return viewPattern_ ? viewPattern_->enableForcePingMode() : false;
}

void QvlID3Tag::setEnableForcePingMode(bool enable) {
    if (viewPattern_) viewPattern_->setEnableForcePingMode(enable);
}

// ---- log -------------------------------------------------------------------------------------

bool QvlID3Tag::isLogging(unsigned level) const {
    // Lets callers skip building costly messages, such as the JSON field dump. An expired logger
    // counts as not logging, and log then drops the message.
    auto logger = logger_.lock();
    return logger && logger->logLevel() >= level;
}

void QvlID3Tag::log(unsigned level, const std::string& message) const {
    if (auto logger = logger_.lock()) logger->logWithLevelMessage(level, message);
}

} // namespace quorvel
