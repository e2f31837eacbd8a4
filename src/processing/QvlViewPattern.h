#pragma once
// The segment and slot accumulator behind every segment ping. It turns a stream of
// positions (playheads or ID3 offsets, in seconds) into pending segment pings that its
// owner takes one by one. It knows nothing of URLs or storage. Confined to the owner's
// serial processor queue: no locks.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

class QvlLogger;
class QvlViewPattern;

/// The owner of a view pattern. Every operation is optional (empty by default); the
/// pattern calls them synchronously on the owner's queue.
class QvlViewPatternDelegate {
public:
    virtual ~QvlViewPatternDelegate() = 0;
    virtual void didSessionStartedForViewPattern(QvlViewPattern& viewPattern) {}
    virtual void didAddedPlayheadWithValue(int64_t value, QvlViewPattern& viewPattern, double arrivalTime) {}
    virtual void didDetectRewindWithValue(int64_t value, QvlViewPattern& viewPattern, double arrivalTime) {}
    virtual void didDetectForwardWithValue(int64_t value, QvlViewPattern& viewPattern, double arrivalTime) {}
    virtual void didDetectZeroDurationSegmentForViewPattern(QvlViewPattern& viewPattern) {}
};
inline QvlViewPatternDelegate::~QvlViewPatternDelegate() = default;

/// State of the open segment.
struct QvlViewSegment {
    QvlViewSegment() = default;
    /// Both per-slot lists start empty with room for `capacity` entries; the first
    /// segment start fills them.
    explicit QvlViewSegment(int capacity);

    int segmentNumber = -1;               // 1-based; -1: no segment open
    int slotNumber = 0;                   // slot of the last position added, 0-based
    double segLastOffsetTimestamp = 0.0;  // wall time of the last position; 0.0: timing not started
    int64_t segLastOffset = 0;            // last position added
    int64_t segRealTimer = 0;             // last real position added
    std::vector<int> numberOfSecondsViewedPerSlot;
    std::vector<bool> slotsCredited;      // credited in an earlier ping of this segment
    int segmentsViewedTotal = 0;
    int sessionsViewedTotal = 0;
};

/// One pending (or already handed-out) segment ping.
struct QvlPingInfo {
    QvlPingInfo() = default;
    explicit QvlPingInfo(int capacity);

    bool sent = false;
    int segmentNumber = 0;
    int segmentsViewedTotal = 0;   // seconds viewed since the previous ping node
    int sessionsViewedTotal = 0;   // seconds viewed in the session so far
    int64_t pingTimer = 0;         // the segment's real timer when the ping was made
    std::vector<int> numberOfSecondsViewedPerSlot;   // seconds newly credited by this ping, 0 elsewhere
    std::optional<std::string> stationId;
};

class QvlViewPattern : public std::enable_shared_from_this<QvlViewPattern> {
public:
    /// Session types: 0 impression, 1 episode, 2 interval / streamduration, 3 any other
    /// cadence, 4 daypart, 5 modcadence.
    QvlViewPattern(int segmentSize, int slotSize, int winSlotSize, int sendQualifier, unsigned sessionType,
                   bool creditPause, int minThreshold, int maxThreshold, int maxPings, int shortFormat,
                   int defaultSegmentNumber, std::weak_ptr<QvlLogger> logger,
                   std::weak_ptr<QvlViewPatternDelegate> delegate);

    /// Adds one observation: `position` numbers segments and slots, `realPosition` measures
    /// elapsed viewing. False only for a negative position.
    bool addCurrentPosition(int64_t position, int64_t realPosition, double arrivalTime);

    /// Hands out the oldest unsent ping. `segment`, `timer`, `segmentPlaybackTime` and
    /// `sessionPlaybackTime` are required (-1 without them); `pattern` and `station` may be
    /// null. Returns -1 when nothing is handed out, else the number of credited slots (with
    /// none: 1 in session type 0, 0 otherwise).
    int pingWithParamsFlag(char16_t flag, bool shortPingState, bool immediately, std::string* pattern,
                           std::optional<std::string>* station, int* segment, int64_t* timer,
                           int* segmentPlaybackTime, int* sessionPlaybackTime);

    /// Starts a new session when the station changes; an absent station is ignored.
    void setStationId(const std::optional<std::string>& stationId);
    /// The reset owners call on a station change: closes the segment and empties the ping list.
    void resetOnStationChange();

    /// The open segment's last wall-clock time (seconds since 1970; 0.0 restarts timing).
    double lastViewTime() const { return currentViewSegment_.segLastOffsetTimestamp; }
    void setLastViewTime(double lastViewTime) { currentViewSegment_.segLastOffsetTimestamp = lastViewTime; }

    /// Appends a ping node if one is due: (false, false) slot ping, (true, false) segment-end
    /// ping, (false, true) qualifier ping.
    void createPing(bool segmentEnd, bool credit);

    // Internal steps, public so that owners and tests can point at them.
    std::optional<QvlPingInfo> newPingNode(bool segmentEnd, bool credit);
    void newViewSegmentWithNumber(int segmentNumber, int64_t offset, double offsetTimestamp, int64_t realPosition);
    void updateSegmentNumber(int segmentNumber, int64_t lastOffset, double lastOffsetTimestamp, int64_t realPosition);
    void addOneSecond(int64_t position, int64_t realPosition);
    bool isFastForwardForContentLapse(int64_t contentLapse, int64_t timeLapse) const;
    int segmentNumberForPosition(int64_t position) const;
    int slotNumberForPosition(int64_t position) const;
    /// Numbers joined with ":"; an empty list gives empty text.
    static std::string listViewPattern(const std::vector<int>& list);

    void notifyDidSessionStarted();
    void notifyDidAddedPlayheadWithValue(int64_t value, double arrivalTime);
    void notifyDidDetectRewindWithValue(int64_t value, double arrivalTime);
    void notifyDidDetectForwardWithValue(int64_t value, double arrivalTime);
    void notifyDidDetectZeroDurationSegment();

    // Fields. Segment and slot sizes keep the creation rules when set again: a segment of
    // 1 to 86400 seconds, a slot of 1 second up to the segment, and a last, shorter slot when
    // the segment is no multiple of the slot size.
    int segmentSize() const { return segmentSize_; }
    void setSegmentSize(int segmentSize);
    int slotSize() const { return slotSize_; }
    void setSlotSize(int slotSize);
    int slotsInSegment() const { return slotsInSegment_; }
    int winSlotSize() const { return winSlotSize_; }
    void setWinSlotSize(int v) { winSlotSize_ = v; }
    int sendQualifier() const { return sendQualifier_; }
    void setSendQualifier(int v) { sendQualifier_ = v; }
    bool createQualifierFlag() const { return createQualifierFlag_; }
    void setCreateQualifierFlag(bool v) { createQualifierFlag_ = v; }
    unsigned sessionType() const { return sessionType_; }
    void setSessionType(unsigned v) { sessionType_ = v; }
    bool creditPause() const { return creditPause_; }
    void setCreditPause(bool v) { creditPause_ = v; }
    int minThreshold() const { return minThreshold_; }
    void setMinThreshold(int v) { minThreshold_ = v; }
    int maxThreshold() const { return maxThreshold_; }
    void setMaxThreshold(int v) { maxThreshold_ = v; }
    int maxPingsNumber() const { return maxPingsNumber_; }
    void setMaxPingsNumber(int v) { maxPingsNumber_ = v; }
    int shortPingFormatValue() const { return shortPingFormatValue_; }
    void setShortPingFormatValue(int v) { shortPingFormatValue_ = v; }
    int defaultSegmentNumber() const { return defaultSegmentNumber_; }
    void setDefaultSegmentNumber(int v) { defaultSegmentNumber_ = v; }
    bool enableForcePingMode() const { return enableForcePingMode_; }
    void setEnableForcePingMode(bool v) { enableForcePingMode_ = v; }
    int sessionTotalViewedSeconds() const { return sessionTotalViewedSeconds_; }
    void setSessionTotalViewedSeconds(int v) { sessionTotalViewedSeconds_ = v; }
    int segmentTotalViewedSeconds() const { return segmentTotalViewedSeconds_; }
    void setSegmentTotalViewedSeconds(int v) { segmentTotalViewedSeconds_ = v; }
    const std::optional<std::string>& stationId() const { return stationId_; }
    const QvlViewSegment& currentViewSegment() const { return currentViewSegment_; }
    void setCurrentViewSegment(QvlViewSegment segment) { currentViewSegment_ = std::move(segment); }
    const std::vector<QvlPingInfo>& pingList() const { return pingList_; }
    void setPingList(std::vector<QvlPingInfo> list) { pingList_ = std::move(list); }
    std::weak_ptr<QvlViewPatternDelegate> delegate() const { return delegate_; }
    void setDelegate(std::weak_ptr<QvlViewPatternDelegate> delegate) { delegate_ = std::move(delegate); }
    std::weak_ptr<QvlLogger> logger() const { return logger_; }
    void setLogger(std::weak_ptr<QvlLogger> logger) { logger_ = std::move(logger); }

private:
    bool hasSlot(int slot) const;
    bool isLogging(unsigned level) const;
    void log(unsigned level, const std::string& message) const;
    double now() const;

    int segmentSize_ = 300;
    int slotSize_ = 60;
    int slotsInSegment_ = 5;
    int winSlotSize_ = 0;
    int sendQualifier_ = 0;
    bool createQualifierFlag_ = false;
    unsigned sessionType_ = 0;
    bool creditPause_ = false;
    int minThreshold_ = 0;
    int maxThreshold_ = 0;
    int maxPingsNumber_ = 0;
    int shortPingFormatValue_ = 0;
    int defaultSegmentNumber_ = 0;
    bool enableForcePingMode_ = false;
    int sessionTotalViewedSeconds_ = 0;
    int segmentTotalViewedSeconds_ = 0;
    std::optional<std::string> stationId_;
    QvlViewSegment currentViewSegment_;
    std::vector<QvlPingInfo> pingList_;
    std::weak_ptr<QvlViewPatternDelegate> delegate_;
    std::weak_ptr<QvlLogger> logger_;
};

} // namespace quorvel
