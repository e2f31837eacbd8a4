/*
 * Turns playhead positions into viewing pings. The content day is cut into segments and each
 * segment into slots that count seconds viewed. addCurrentPosition compares each real position
 * with the last one: normal play credits every second in between through addOneSecond, while a
 * rewind or a forward jump is reported to the delegate. Crossing into another segment or filling a
 * slot makes createPing build a QvlPingInfo from the current segment into pingList_.
 * pingWithParamsFlag hands out the oldest unsent ping as a pattern of one character per slot.
 * Delegate and logger are held weakly, and methods that call the delegate first take a strong
 * reference to this object.
 */
#include "processing/QvlViewPattern.h"

#include "foundation/QvlLogger.h"
#include "platform/Clock.h"

#include "platform/Text.h"

#include <cmath>
#include <limits>

namespace quorvel {

namespace {

constexpr unsigned kLevelInfo = 2;
constexpr unsigned kLevelDebug = 5;

constexpr int kSecondsPerDay = 86400;
// Used when a configured size is below 1.
constexpr int kDefaultSegmentSize = 300;
constexpr int kDefaultSlotSize = 60;
// Longest stretch counted second by second from one position to the next. Anything
// longer is no plausible viewing and is taken as a forward jump, so a far-off real
// position cannot keep the queue busy for ages.
constexpr int64_t kMaxNormalPlaySpan = kSecondsPerDay;

// 0 gives 300, 100000 gives 86400, 600 stays 600.
int sanitizedSegmentSize(int segmentSize) {
    if (segmentSize < 1) return kDefaultSegmentSize;
    // Numbering restarts every day of positions; a longer segment would leave no segment
    // in a day (and a division by zero).
    if (segmentSize > kSecondsPerDay) return kSecondsPerDay;
    return segmentSize;
}

// With a segment of 300, slot 0 gives 60 and slot 500 gives 300.
int sanitizedSlotSize(int slotSize, int segmentSize) {
    if (slotSize < 1) return kDefaultSlotSize;
    // A slot larger than its segment would leave the segment without slots.
    if (slotSize > segmentSize) return segmentSize;
    return slotSize;
}

/// A segment that is no multiple of the slot size ends in a shorter slot, so that every
/// second of the segment has a slot of its own.
int slotsFor(int segmentSize, int slotSize) {
    // Ceiling division: segment 300 with slot 70 gives 5 slots, the last covering seconds 280 to
    // 299.
    return (segmentSize + slotSize - 1) / slotSize;
}

// On overflow the result sticks at the end the sum was heading for; INT64_MAX + 1 gives INT64_MAX.
int64_t saturatedAdd(int64_t a, int64_t b) {
    int64_t out;
    if (__builtin_add_overflow(a, b, &out)) {
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return out;
}

// Subtracting a negative that overflows gives the maximum, a positive the minimum.
int64_t saturatedSub(int64_t a, int64_t b) {
    int64_t out;
    if (__builtin_sub_overflow(a, b, &out)) {
        return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return out;
}

// Remainder with the divisor's sign: -5 mod 300 gives 295, so positions before zero still land in
// a valid slot.
int64_t floorMod(int64_t a, int64_t n) {
    int64_t r = a % n;
    return r < 0 ? r + n : r;
}

// Rounds toward minus infinity: -5 / 300 gives -1 rather than 0.
int64_t floorDiv(int64_t a, int64_t n) {
    int64_t q = a / n;
    return (a % n != 0 && a < 0) ? q - 1 : q;
}

/// Whole seconds between two wall times; a non-finite or absurd difference is clamped.
int64_t wholeSeconds(double seconds) {
    // NaN counts as no time passed.
    if (std::isnan(seconds)) return 0;
    // The limit lies below INT64_MAX, so the casts below are always defined.
    constexpr double kLimit = 9.0e18;
    if (seconds >= kLimit) return static_cast<int64_t>(kLimit);
    if (seconds <= -kLimit) return -static_cast<int64_t>(kLimit);
    return static_cast<int64_t>(seconds);   // truncation toward zero
}

} // namespace

QvlViewSegment::QvlViewSegment(int capacity) {
    if (capacity > 0) {
        // Only capacity is reserved; the vectors are sized when a segment starts.
        numberOfSecondsViewedPerSlot.reserve(static_cast<size_t>(capacity));
        slotsCredited.reserve(static_cast<size_t>(capacity));
    }
}

QvlPingInfo::QvlPingInfo(int capacity) {
    if (capacity > 0) numberOfSecondsViewedPerSlot.reserve(static_cast<size_t>(capacity));
}

QvlViewPattern::QvlViewPattern(int segmentSize, int slotSize, int winSlotSize, int sendQualifier,
                               unsigned sessionType, bool creditPause, int minThreshold, int maxThreshold,
                               int maxPings, int shortFormat, int defaultSegmentNumber,
                               std::weak_ptr<QvlLogger> logger, std::weak_ptr<QvlViewPatternDelegate> delegate)
    : winSlotSize_(winSlotSize),
      sendQualifier_(sendQualifier),
      sessionType_(sessionType),
      creditPause_(creditPause),
      minThreshold_(minThreshold),
      maxThreshold_(maxThreshold),
      maxPingsNumber_(maxPings),
      shortPingFormatValue_(shortFormat),
      defaultSegmentNumber_(defaultSegmentNumber),
      delegate_(std::move(delegate)),
      logger_(std::move(logger)) {
    // Qualifier mode from the start when a send qualifier is set or the session type is 4.
    createQualifierFlag_ = sendQualifier > 0 || sessionType == 4;
    // The segment size is settled first because the slot size is clamped against it.
    segmentSize_ = sanitizedSegmentSize(segmentSize);
    slotSize_ = sanitizedSlotSize(slotSize, segmentSize_);
    slotsInSegment_ = slotsFor(segmentSize_, slotSize_);
    currentViewSegment_ = QvlViewSegment(slotsInSegment_);
    // -1 marks that no segment has started; the first accepted position starts one.
    currentViewSegment_.segmentNumber = -1;
}

void QvlViewPattern::setSegmentSize(int segmentSize) {
    // The current segment's vectors keep their old size until the next segment starts; hasSlot
    // guards every index meanwhile.
    segmentSize_ = sanitizedSegmentSize(segmentSize);
    slotSize_ = sanitizedSlotSize(slotSize_, segmentSize_);
    slotsInSegment_ = slotsFor(segmentSize_, slotSize_);
}

void QvlViewPattern::setSlotSize(int slotSize) {
    slotSize_ = sanitizedSlotSize(slotSize, segmentSize_);
    slotsInSegment_ = slotsFor(segmentSize_, slotSize_);
}

// ---- numbering -------------------------------------------------------------------------

int QvlViewPattern::segmentNumberForPosition(int64_t position) const {
    // A segment of 300 gives 288 segments a day.
    const int64_t segmentsPerDay = kSecondsPerDay / segmentSize_;   // at least 1
    // Segments are numbered from 1 and restart each day: with segment 300, position 600 is segment
    // 3 and position 86400 is segment 1 again.
    return static_cast<int>(floorMod(floorDiv(position, segmentSize_), segmentsPerDay)) + 1;
}

int QvlViewPattern::slotNumberForPosition(int64_t position) const {
    const int slot = static_cast<int>(floorMod(position, segmentSize_) / slotSize_);
    return slot < slotsInSegment_ ? slot : slotsInSegment_ - 1;
}

bool QvlViewPattern::hasSlot(int slot) const {
    // Both vectors are checked because after a size change they may be shorter than
    // slotsInSegment_ suggests.
    return slot >= 0 && static_cast<size_t>(slot) < currentViewSegment_.numberOfSecondsViewedPerSlot.size() &&
           static_cast<size_t>(slot) < currentViewSegment_.slotsCredited.size();
}

// [60, 0, 12] gives "60:0:12".
std::string QvlViewPattern::listViewPattern(const std::vector<int>& list) {
    std::string out;
    for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out += ':';
        out += std::to_string(list[i]);
    }
    return out;
}

bool QvlViewPattern::isFastForwardForContentLapse(int64_t contentLapse, int64_t timeLapse) const {
    if (contentLapse <= minThreshold_) return false;
    // With timeLapse 20 the limit is ceil(30) = 30, so a contentLapse of 31 (above minThreshold_)
    // counts as fast forward.
    if (static_cast<double>(contentLapse) > std::ceil(static_cast<double>(timeLapse) * 1.5)) return true;
    // A maxThreshold_ below 1 switches the absolute limit off.
    if (maxThreshold_ < 1) return false;
    return contentLapse > maxThreshold_;
}

// ---- segments ----------------------------------------------------------------------------

void QvlViewPattern::newViewSegmentWithNumber(int segmentNumber, int64_t offset, double offsetTimestamp,
                                              int64_t realPosition) {
    auto& seg = currentViewSegment_;
    // Fresh zeroed counters sized by the current slot count.
    seg.numberOfSecondsViewedPerSlot.assign(static_cast<size_t>(slotsInSegment_), 0);
    seg.slotsCredited.assign(static_cast<size_t>(slotsInSegment_), false);
    updateSegmentNumber(segmentNumber, offset, offsetTimestamp, realPosition);
    seg.segmentsViewedTotal = 0;
    // The segment records the session total at the moment it starts.
    seg.sessionsViewedTotal = sessionTotalViewedSeconds_;
    if (!createQualifierFlag_) {
        // The qualifier flag is only turned on here, never off; newPingNode clears it.
        createQualifierFlag_ = sessionType_ == 4 || (sendQualifier_ >= 1 && sessionType_ == 1);
    }
    // Session type 4 drops pending pings at each new segment.
    if (sessionType_ == 4) pingList_.clear();
}

void QvlViewPattern::updateSegmentNumber(int segmentNumber, int64_t lastOffset, double lastOffsetTimestamp,
                                         int64_t realPosition) {
    auto& seg = currentViewSegment_;
    seg.segmentNumber = segmentNumber;
    seg.slotNumber = slotNumberForPosition(lastOffset);
    seg.segLastOffsetTimestamp = lastOffsetTimestamp;
    seg.segLastOffset = lastOffset;
    seg.segRealTimer = realPosition;
}

// ---- positions ---------------------------------------------------------------------------

bool QvlViewPattern::addCurrentPosition(int64_t position, int64_t realPosition, double arrivalTime) {
    // Negative positions are refused without any notice.
    if (position < 0) return false;
    // The delegate may drop its last reference to us while we call it.
    const auto keepAlive = weak_from_this().lock();
    auto& seg = currentViewSegment_;
    const int number = segmentNumberForPosition(position);
    const double timeNow = now();
    // These sessions count no seconds: each position simply makes a ping.
    const bool countsNoSeconds = sessionType_ == 0 || sessionType_ == 3 || enableForcePingMode_;

    if (seg.segmentNumber < 0) {
        newViewSegmentWithNumber(number, position, timeNow, realPosition);
        notifyDidAddedPlayheadWithValue(realPosition, arrivalTime);
        if (countsNoSeconds) createPing(false, false);
        return true;
    }
    if (countsNoSeconds) {
        updateSegmentNumber(number, position, timeNow, realPosition);
        createPing(false, false);
        return true;
    }
    // A zero timestamp marks timing stopped (see pingWithParamsFlag): the position is recorded
    // without counting the gap.
    if (seg.segLastOffsetTimestamp == 0.0) {
        updateSegmentNumber(number, position, timeNow, realPosition);
        notifyDidAddedPlayheadWithValue(realPosition, arrivalTime);
        return true;
    }
    // Once the ping limit is reached, positions are ignored entirely (except for type 4), and the
    // last offset is not moved.
    if (maxPingsNumber_ > 0 && pingList_.size() >= static_cast<size_t>(maxPingsNumber_) && sessionType_ != 4) {
        return true;
    }

    // Wide arithmetic: real positions come from the host and may be anywhere.
    const __int128 difference = static_cast<__int128>(realPosition) - seg.segRealTimer;
    int64_t contentLapse;
    if (difference < 0) {
        // A real position that went back (a day, or past midnight) gives a lapse within one day.
        contentLapse = static_cast<int64_t>(((difference % kSecondsPerDay) + kSecondsPerDay) % kSecondsPerDay);
    } else {
        contentLapse = difference > std::numeric_limits<int64_t>::max() ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(difference);
    }
    // Wall time since the last recorded position, in whole seconds.
    const int64_t timeLapse = wholeSeconds(timeNow - seg.segLastOffsetTimestamp);
    if (isLogging(kLevelDebug)) {
        log(kLevelDebug, text::format("View pattern: offset (%lld, %lld) time (%f, %f) segment(%d, %d) contentLapse (%lld).",
                                static_cast<long long>(position), static_cast<long long>(seg.segLastOffset), timeNow,
                                seg.segLastOffsetTimestamp, number, seg.segmentNumber,
                                static_cast<long long>(contentLapse)));
    }

    // Normal play: last real 100 and new 105 within plausible time counts seconds 101 to 105,
    // offsets advancing by the same amount.
    if (seg.segRealTimer <= realPosition && difference <= kMaxNormalPlaySpan &&
        !isFastForwardForContentLapse(contentLapse, timeLapse)) {
        // Normal play: every second between the two real positions is viewed.
        const int64_t startReal = seg.segRealTimer;
        const int64_t startOffset = seg.segLastOffset;
        const int64_t span = static_cast<int64_t>(difference);
        for (int64_t k = 1; k <= span; ++k) {
            addOneSecond(saturatedAdd(startOffset, k), startReal + k);
        }
        notifyDidAddedPlayheadWithValue(realPosition, arrivalTime);
        return true;
    }

    // A jump back from 500 to 400 reports a rewind of 100; any other failure of the normal-play
    // test is reported as a forward jump.
    if (seg.segRealTimer > realPosition) {
        const int64_t rewind = saturatedSub(seg.segRealTimer, realPosition);
        log(kLevelInfo, text::format("Detected Rewind: %lld", static_cast<long long>(rewind)));
        notifyDidAddedPlayheadWithValue(realPosition, arrivalTime);
        notifyDidDetectRewindWithValue(rewind, arrivalTime);
    } else {
        const int64_t forward = saturatedSub(realPosition, seg.segRealTimer);
        log(kLevelInfo, text::format("Detected Forward: %lld", static_cast<long long>(forward)));
        notifyDidAddedPlayheadWithValue(realPosition, arrivalTime);
        notifyDidDetectForwardWithValue(forward, arrivalTime);
    }

    // A jump into another segment closes the current one with a segment-end ping.
    if (number != seg.segmentNumber) {
        createPing(true, false);
        newViewSegmentWithNumber(number, position, timeNow, realPosition);
        return true;
    }
    if (sessionType_ != 4) {
        // Within the same segment the slot landed in is handled as addOneSecond handles a newly
        // entered slot.
        const int slot = slotNumberForPosition(position);
        if (hasSlot(slot)) {
            if (seg.slotsCredited[slot]) {
                seg.numberOfSecondsViewedPerSlot[slot] = 0;
                seg.slotsCredited[slot] = false;
            } else if (seg.numberOfSecondsViewedPerSlot[slot] >= slotSize_) {
                createPing(false, false);
            }
        }
    }
    // The new position and time become the base for the next lapse.
    updateSegmentNumber(number, position, timeNow, realPosition);
    return true;
}

void QvlViewPattern::addOneSecond(int64_t position, int64_t realPosition) {
    auto& seg = currentViewSegment_;
    // Without a started segment or its counters nothing is counted, not even the totals.
    if (seg.segmentNumber < 0 || seg.numberOfSecondsViewedPerSlot.empty() || seg.slotsCredited.empty()) return;

    // Both totals count every second, including one that ends the segment.
    ++sessionTotalViewedSeconds_;
    ++segmentTotalViewedSeconds_;
    const int number = segmentNumberForPosition(position);
    const int slot = slotNumberForPosition(position);
    const int lastSlot = seg.slotNumber;
    const double timeNow = now();
    auto logSlots = [&]() {
        if (!isLogging(kLevelDebug)) return;
        log(kLevelDebug, text::format("Seg View pattern: type(%u), seg(%d) pattern %s.", sessionType_, seg.segmentNumber,
                                listViewPattern(seg.numberOfSecondsViewedPerSlot).c_str()));
    };

    if (number != seg.segmentNumber) {
        // The second crossed into another segment: it belongs to the segment it began in.
        if (hasSlot(lastSlot)) seg.numberOfSecondsViewedPerSlot[lastSlot] += 1;
        logSlots();
        createPing(true, false);
        newViewSegmentWithNumber(number, position, timeNow, realPosition);
        return;
    }

    // On entering a slot: a credited slot is cleared for new counting, an already full one
    // triggers a ping.
    if (slot != lastSlot && hasSlot(slot)) {
        if (seg.slotsCredited[slot]) {
            seg.numberOfSecondsViewedPerSlot[slot] = 0;
            seg.slotsCredited[slot] = false;
        } else if (seg.numberOfSecondsViewedPerSlot[slot] >= slotSize_) {
            createPing(false, false);
        }
    }

    seg.segLastOffset = position;
    seg.segRealTimer = realPosition;
    seg.segLastOffsetTimestamp = timeNow;
    // The second goes to the slot it began in; only then does the current slot move on.
    if (hasSlot(lastSlot)) seg.numberOfSecondsViewedPerSlot[lastSlot] += 1;
    seg.slotNumber = slot;
    logSlots();

    // Qualifier check: with winSlotSize_ 30 and sendQualifier_ 2, once two slots reach 30 seconds
    // a crediting ping is made. This branch returns whether or not it pings.
    if (createQualifierFlag_ && hasSlot(lastSlot) && seg.numberOfSecondsViewedPerSlot[lastSlot] >= winSlotSize_) {
        int count = 0;
        for (size_t i = 0; i < seg.numberOfSecondsViewedPerSlot.size() && count < sendQualifier_; ++i) {
            if (seg.numberOfSecondsViewedPerSlot[i] >= winSlotSize_) ++count;
        }
        if (count >= sendQualifier_) createPing(false, true);
        return;
    }
    if (sessionType_ == 4) return;
    // A slot that has reached slotSize_ either restarts at 1 when already credited or makes a
    // ping.
    if (!hasSlot(slot) || seg.numberOfSecondsViewedPerSlot[slot] < slotSize_) return;
    if (seg.slotsCredited[slot]) {
        seg.slotsCredited[slot] = false;
        seg.numberOfSecondsViewedPerSlot[slot] = 1;
    } else {
        createPing(false, false);
    }
}

// ---- pings -------------------------------------------------------------------------------

void QvlViewPattern::createPing(bool segmentEnd, bool credit) {
    // At the limit the ping is dropped without notice.
    if (maxPingsNumber_ > 0 && pingList_.size() >= static_cast<size_t>(maxPingsNumber_)) return;
    if (auto node = newPingNode(segmentEnd, credit)) pingList_.push_back(std::move(*node));
}

std::optional<QvlPingInfo> QvlViewPattern::newPingNode(bool segmentEnd, bool credit) {
    auto& seg = currentViewSegment_;
    if (!enableForcePingMode_) {
        // Without force mode, no segment gives no ping, and a segment with no seconds (except for
        // type 0) gives none either.
        if (seg.segmentNumber < 0) return std::nullopt;
        if (segmentTotalViewedSeconds_ < 1 && sessionType_ != 0) {
            // The zero-duration notice goes out only while timing runs and pauses are not
            // credited.
            if (seg.segLastOffsetTimestamp != 0.0 && !creditPause_) notifyDidDetectZeroDurationSegment();
            return std::nullopt;
        }
    }

    // Holds only the slots that win for the first time; every other slot reads 0 in the ping.
    std::vector<int> scratch(static_cast<size_t>(slotsInSegment_ > 0 ? slotsInSegment_ : 0), 0);
    int newlyCredited = 0;
    for (int i = 0; i < slotsInSegment_; ++i) {
        if (!hasSlot(i)) continue;
        const bool winner = seg.numberOfSecondsViewedPerSlot[i] >= winSlotSize_;
        if (winner && !seg.slotsCredited[i]) {
            ++newlyCredited;
            scratch[i] = seg.numberOfSecondsViewedPerSlot[i];
        }
        // Crediting pings and type 4 keep the seconds and mark winners credited; other pings clear
        // every slot.
        if (credit || sessionType_ == 4) {
            seg.slotsCredited[i] = winner;
        } else {
            seg.numberOfSecondsViewedPerSlot[i] = 0;
            seg.slotsCredited[i] = false;
        }
    }

    // In qualifier mode with sendQualifier_ 2, one newly won slot does not qualify; otherwise one
    // is enough.
    const bool qualifies = createQualifierFlag_ ? newlyCredited >= sendQualifier_ : newlyCredited >= 1;
    if (!qualifies) {
        // Types 1 and 4 give no ping and undo all credits; type 2 gives one only at a segment end
        // or in force mode; other types make a ping even with no winners.
        if (sessionType_ == 1 || sessionType_ == 4) {
            seg.slotsCredited.assign(seg.slotsCredited.size(), false);
            return std::nullopt;
        }
        if (sessionType_ == 2 && !segmentEnd && !enableForcePingMode_) return std::nullopt;
    }

    QvlPingInfo node(slotsInSegment_);
    node.sent = false;
    node.pingTimer = seg.segRealTimer;
    node.segmentNumber = seg.segmentNumber < 0 ? defaultSegmentNumber_ : seg.segmentNumber;
    node.stationId = stationId_;
    node.segmentsViewedTotal = segmentTotalViewedSeconds_;
    node.sessionsViewedTotal = sessionTotalViewedSeconds_;
    // The segment total restarts with each ping; the session total keeps running.
    segmentTotalViewedSeconds_ = 0;
    node.numberOfSecondsViewedPerSlot = std::move(scratch);

    if (isLogging(kLevelDebug)) {
        log(kLevelDebug, text::format("New Ping (%u): asset (%s) segment (%d) sec(%s) du (%d, %d).", sessionType_,
                                stationId_ ? stationId_->c_str() : "(null)", node.segmentNumber,
                                listViewPattern(seg.numberOfSecondsViewedPerSlot).c_str(), node.segmentsViewedTotal,
                                node.sessionsViewedTotal));
    }
    // Any newly credited slot ends qualifier mode.
    if (newlyCredited > 0) createQualifierFlag_ = false;
    return node;
}

int QvlViewPattern::pingWithParamsFlag(char16_t flag, bool shortPingState, bool immediately, std::string* pattern,
                                       std::optional<std::string>* station, int* segment, int64_t* timer,
                                       int* segmentPlaybackTime, int* sessionPlaybackTime) {
    // Missing output pointers give -1 before anything changes.
    if (!segment || !timer || !segmentPlaybackTime || !sessionPlaybackTime) {
        log(kLevelDebug, "Segment / PingTimer / segPlayTime / SessPlayTime Empty");
        return -1;
    }
    const auto keepAlive = weak_from_this().lock();
    *segment = 0;
    *segmentPlaybackTime = 0;
    *sessionPlaybackTime = 0;
    // The outputs are cleared first, so a -1 below leaves them zero and the pattern empty.
    if (pattern) pattern->clear();

    // An immediate request first closes the current segment into a ping.
    if (immediately) {
        if (sessionType_ != 4) createPing(true, false);
        // Timing restarts at the next position.
        if (sessionType_ != 4 && !creditPause_) currentViewSegment_.segLastOffsetTimestamp = 0.0;
    }

    // Pings are handed out oldest first.
    auto it = pingList_.begin();
    while (it != pingList_.end() && it->sent) ++it;
    // A ping without a station id is not handed out and stays unsent in the list.
    if (it == pingList_.end() || !it->stationId) return -1;

    std::u16string text;
    text.reserve(it->numberOfSecondsViewedPerSlot.size());
    int flags = 0;
    // With winSlotSize_ 30, flag 'A' and slots [45, 0, 30] the pattern is "A0A" with 2 flags.
    for (int seconds : it->numberOfSecondsViewedPerSlot) {
        if (seconds >= winSlotSize_) {
            text += flag;
            ++flags;
        } else {
            text += u'0';
        }
    }
    std::string patternText = text::fromUtf16(text);
    // Short format with no winning slots: 47 seconds viewed and shortPingFormatValue_ 10 round up
    // to "50".
    if (flags == 0 && shortPingState && sessionType_ == 2 && shortPingFormatValue_ > 0) {
        int64_t seconds = it->segmentsViewedTotal;
        const int64_t remainder = seconds % shortPingFormatValue_;
        if (remainder > 0) seconds += shortPingFormatValue_ - remainder;
        patternText = std::to_string(seconds);
    }

    if (pattern) *pattern = std::move(patternText);
    *timer = it->pingTimer;
    *segment = it->segmentNumber;
    *segmentPlaybackTime = it->segmentsViewedTotal;
    *sessionPlaybackTime = it->sessionsViewedTotal;
    if (station) *station = it->stationId;
    it->sent = true;
    // Without a ping limit nothing counts the handed-out pings; keeping them would only grow the list.
    if (maxPingsNumber_ <= 0) pingList_.erase(it);

    // Handing out any ping ends force mode.
    enableForcePingMode_ = false;
    if (flags > 0) return flags;
    // With no winning slot, type 0 still reports 1, other types 0.
    return sessionType_ == 0 ? 1 : 0;
}

// ---- session -----------------------------------------------------------------------------

void QvlViewPattern::setStationId(const std::optional<std::string>& stationId) {
    if (!stationId) return;
    // The same station again changes nothing.
    if (*stationId == stationId_.value_or(std::string())) return;
    const auto keepAlive = weak_from_this().lock();
    // The delegate hears of the new session before the session total is reset.
    notifyDidSessionStarted();
    sessionTotalViewedSeconds_ = 0;
    stationId_ = stationId;
}

void QvlViewPattern::resetOnStationChange() {
    const auto keepAlive = weak_from_this().lock();
    // Segments are numbered from 1, so any started segment is closed with a segment-end ping.
    if (currentViewSegment_.segmentNumber > 0) createPing(true, false);
    // Here qualifier mode depends only on the send qualifier, not on the session type.
    createQualifierFlag_ = sendQualifier_ > 0;
    currentViewSegment_.segmentNumber = -1;
    segmentTotalViewedSeconds_ = 0;
    pingList_.clear();
}

// ---- delegate and log --------------------------------------------------------------------

void QvlViewPattern::notifyDidSessionStarted() {
    // A delegate that is gone is skipped; the same holds for every notify method below.
    if (auto delegate = delegate_.lock()) delegate->didSessionStartedForViewPattern(*this);
}

void QvlViewPattern::notifyDidAddedPlayheadWithValue(int64_t value, double arrivalTime) {
    if (auto delegate = delegate_.lock()) delegate->didAddedPlayheadWithValue(value, *this, arrivalTime);
}

void QvlViewPattern::notifyDidDetectRewindWithValue(int64_t value, double arrivalTime) {
    if (auto delegate = delegate_.lock()) delegate->didDetectRewindWithValue(value, *this, arrivalTime);
}

void QvlViewPattern::notifyDidDetectForwardWithValue(int64_t value, double arrivalTime) {
    if (auto delegate = delegate_.lock()) delegate->didDetectForwardWithValue(value, *this, arrivalTime);
}

void QvlViewPattern::notifyDidDetectZeroDurationSegment() {
    if (auto delegate = delegate_.lock()) delegate->didDetectZeroDurationSegmentForViewPattern(*this);
}

bool QvlViewPattern::isLogging(unsigned level) const {
    auto logger = logger_.lock();
    // Logging is on when the logger's level is at least the one asked for.
    return logger && logger->logLevel() >= level;
}

void QvlViewPattern::log(unsigned level, const std::string& message) const {
    if (auto logger = logger_.lock()) logger->logWithLevelMessage(level, message);
}

double QvlViewPattern::now() const {
    // Wall time in seconds from the shared clock; timestamps and time lapses are all measured with
    // it.
    return Clock::shared()->nowSeconds();
}

} // namespace quorvel
