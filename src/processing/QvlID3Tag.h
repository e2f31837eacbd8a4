#pragma once
// Reads the measurement ID3 tags a stream carries: validates them, keeps the session's
// content identifiers (CIDs), decides when a tag starts a new session or changes a CID,
// and owns the view pattern the tag offsets feed (for daypart sessions, one pattern per
// station). Confined to the owning processor's serial queue: no locks.
#include "processing/QvlViewPattern.h"
#include "quorvel/QuorvelPlatform.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

class QvlLogger;

/// Length in UTF-16 units that every valid tag has (longer tags are cut to it).
inline constexpr int kQvlID3TagLength = 249;
/// The host name of the measuring service that every measurement tag contains.
inline constexpr const char* kQvlID3TagId = "www.quorvel.com";
/// Content id that carries no identifier.
inline constexpr const char* kQvlNullCID = "X100zdCIGeIlgZnkYj6UvQ==";
inline constexpr const char* kQvlDefaultBreakout = "77";
/// Stations a daypart table holds unless the configuration says otherwise, and the most it
/// may hold.
inline constexpr int kQvlDefaultDaypartsNumber = 10;
inline constexpr int kQvlMaxDaypartsNumber = 100;

class QvlID3Tag : public std::enable_shared_from_this<QvlID3Tag> {
public:
    /// `nullCID`, `breakout` and `selTim` (the timer name: "zub_pcoffset", "zub_fdoffset" or
    /// "zub_cmsoffset") replace the defaults when given.
    QvlID3Tag(int segmentSize, int slotSize, int winSlotSize, const std::optional<std::string>& nullCID,
              const std::optional<std::string>& breakout, int sendQualifier, unsigned sessionType, bool creditPause,
              int minThreshold, int maxThreshold, const std::optional<std::string>& selTim, int maxPings,
              int shortFormat, int defaultSegmentNumber, std::weak_ptr<QvlLogger> logger,
              std::weak_ptr<QvlViewPatternDelegate> viewPatternDelegate, std::string tagId = kQvlID3TagId);

    // Field indexes. An index outside 0 .. kQvlID3TagLength / 2 (no tag can have that many
    // fields) is refused with a log and the index is kept.
    void setIdxFieldTagId(int index);
    void setIdxFieldPcCid(int index);
    void setIdxFieldFdCid(int index);
    void setIdxFieldPdu(int index);
    void setIdxFieldPcOffset(int index);
    void setIdxFieldFdOffset(int index);
    void setIdxFieldBreakout(int index);
    /// The remap of the configuration's "zub_id3map": every non-empty text value, read as a
    /// number, sets the index of its field ("zub_nwebaddress", "zub_pccid", "zub_fdcid",
    /// "zub_watermark", "zub_pcoffset", "zub_fdoffset", "zub_breakout").
    void applyId3Map(const Value& id3map);

    /// Rebuilds the station table (session type 4 only). Below 1 the default of 10 is used,
    /// above kQvlMaxDaypartsNumber that limit.
    void setMaxDaypartsNumber(int number);

    /// The tag to use (cut to 249 UTF-16 units when longer), or nothing when it is invalid.
    std::optional<std::string> validateId3Tag(const std::string& tag);
    /// Takes a validated tag's fields into the session state.
    void loadID3Tag(const std::string& tag, bool logWatermarkTag);
    bool isNewSessionNeededForID3Tag(const std::string& tag, bool rtvodIsFd) const;
    bool isSessionCidChangedForTimer(const std::string& timer, const std::string& tag) const;
    /// Station change; in session type 4 switches between the patterns of the station table.
    void setStationId(const std::string& stationId);
    bool isTimerCidChanged(const std::string& timer) const;
    /// False without a view pattern, else the pattern's addCurrentPosition.
    bool addOffset(int64_t offset, int64_t realPos, double arrivalTime);
    /// The timer ping: -1 for another timer, without the out-parameters or before a pattern
    /// exists; else the session CIDs and breakout and the pattern's hand-out.
    int timerPingWithParamsFlag(char16_t flag, bool shortPingState, bool immediately,
                                const std::optional<std::string>& zubTimer, std::string* pcCid, std::string* fdCid,
                                std::string* breakout, std::string* pattern, std::optional<std::string>* station,
                                int* segment, int64_t* timerPing, int* segmentPlaybackTime, int* sessionPlaybackTime);

    bool isSessionCidChanged() const { return isSessionPcCidChanged_ || isSessionFdCidChanged_; }
    int sessionTotalViewedSeconds() const;
    bool enableForcePingMode() const;
    void setEnableForcePingMode(bool enable);

    const std::string& fullID3Tag() const { return fullID3Tag_; }
    const std::string& quorvelUrl() const { return quorvelUrl_; }
    const std::string& watermarkTag() const { return watermarkTag_; }
    const std::string& pcTimeOffset() const { return pcTimeOffset_; }
    const std::string& fdTimeOffset() const { return fdTimeOffset_; }
    const std::string& sessionPcCid() const { return sessionPcCid_; }
    const std::string& sessionFdCid() const { return sessionFdCid_; }
    const std::string& newestPcCid() const { return newestPcCid_; }
    const std::string& newestFdCid() const { return newestFdCid_; }
    const std::string& sessionTimerCid() const { return sessionTimerCid_; }
    const std::string& breakout() const { return breakout_; }
    const std::string& nullCID() const { return nullCID_; }
    const std::string& tagId() const { return tagId_; }
    const std::string& targetTimer() const { return targetTimer_; }
    bool isInfoTag() const { return isInfoTag_; }
    bool isSessionPcCidChanged() const { return isSessionPcCidChanged_; }
    bool isSessionFdCidChanged() const { return isSessionFdCidChanged_; }
    bool isNewTimerCid() const { return isNewTimerCid_; }
    bool creditPause() const { return creditPause_; }
    int maxDaypartsNumber() const { return maxDaypartsNumber_; }
    int idxFieldTagId() const { return idxFieldTagId_; }
    int idxFieldPcCid() const { return idxFieldPcCid_; }
    int idxFieldFdCid() const { return idxFieldFdCid_; }
    int idxFieldPdu() const { return idxFieldPdu_; }
    int idxFieldPcOffset() const { return idxFieldPcOffset_; }
    int idxFieldFdOffset() const { return idxFieldFdOffset_; }
    int idxFieldBreakout() const { return idxFieldBreakout_; }
    int idxFieldMax() const { return idxFieldMax_; }
    int segmentSize() const { return segmentSize_; }
    int slotSize() const { return slotSize_; }
    int winSlotSize() const { return winSlotSize_; }
    int sendQualifier() const { return sendQualifier_; }
    int minThreshold() const { return minThreshold_; }
    int maxThreshold() const { return maxThreshold_; }
    int maxPingsNumber() const { return maxPingsNumber_; }
    int shortPingFormatValue() const { return shortPingFormatValue_; }
    int defaultSegmentNumber() const { return defaultSegmentNumber_; }
    unsigned sessionType() const { return sessionType_; }
    const std::shared_ptr<QvlViewPattern>& viewPattern() const { return viewPattern_; }
    const std::vector<std::shared_ptr<QvlViewPattern>>& dayParts() const { return dayParts_; }
    std::weak_ptr<QvlLogger> logger() const { return logger_; }
    std::weak_ptr<QvlViewPatternDelegate> viewPatternDelegate() const { return viewPatternDelegate_; }

    /// The fields of a tag between its "/" separators; empty fields are kept.
    static std::vector<std::string> splitFields(const std::string& tag);

private:
    std::shared_ptr<QvlViewPattern> newViewPattern() const;
    void buildDayParts(int number);
    bool setFieldIndex(int& field, int index, const char* name);
    void log(unsigned level, const std::string& message) const;
    bool isLogging(unsigned level) const;

    std::string fullID3Tag_;
    std::string quorvelUrl_;
    std::string watermarkTag_;
    std::string pcTimeOffset_;
    std::string fdTimeOffset_;
    std::string sessionPcCid_;
    std::string sessionFdCid_;
    std::string newestPcCid_;
    std::string newestFdCid_;
    std::string sessionTimerCid_;
    std::string breakout_ = kQvlDefaultBreakout;
    std::string nullCID_ = kQvlNullCID;
    std::string tagId_;
    std::string targetTimer_;
    bool isInfoTag_ = false;
    bool isSessionPcCidChanged_ = false;
    bool isSessionFdCidChanged_ = false;
    bool isNewTimerCid_ = false;
    bool creditPause_ = false;
    int maxDaypartsNumber_ = kQvlDefaultDaypartsNumber;
    int idxFieldTagId_ = 0;
    int idxFieldPcCid_ = 1;
    int idxFieldFdCid_ = 2;
    int idxFieldPdu_ = 3;
    int idxFieldPcOffset_ = 4;
    int idxFieldFdOffset_ = 5;
    int idxFieldBreakout_ = 6;
    int idxFieldMax_ = 7;
    int segmentSize_ = 0;
    int slotSize_ = 0;
    int winSlotSize_ = 0;
    int sendQualifier_ = 0;
    int minThreshold_ = 0;
    int maxThreshold_ = 0;
    int maxPingsNumber_ = 0;
    int shortPingFormatValue_ = 0;
    int defaultSegmentNumber_ = 0;
    unsigned sessionType_ = 0;
    std::shared_ptr<QvlViewPattern> viewPattern_;
    std::vector<std::shared_ptr<QvlViewPattern>> dayParts_;
    std::weak_ptr<QvlLogger> logger_;
    std::weak_ptr<QvlViewPatternDelegate> viewPatternDelegate_;
};

} // namespace quorvel
