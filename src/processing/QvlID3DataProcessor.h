#pragma once
// Measures streams by the ID3 tags the host passes (products id3, tqzid3 and lxbm), not by
// playheads. Each tag is validated, may start a new session or change the session's CIDs,
// passes the configured ID3 filter rules, may ask the TSV service about itself, and feeds
// its offsets to the view pattern. tqzid3 and lxbm then make segment pings (lxbm's carry the
// tags collected meanwhile); id3 collects the raw tags into ID3 records, stored as rows of
// message type 3 whose ping URL the uploader builds when it sends them.
//
// Threads: every operation runs on the processor's `dataProcessQueue`; TSV answers are
// handed back to that queue before they touch the processor (see QvlDataProcess::runLookup).
#include "processing/QvlDataProcess.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace quorvel {

class QvlID3DataProcessor : public QvlDataProcess {
public:
    /// `maxTpLength` when neither the tag nor the globals give one.
    static constexpr int kDefaultMaxTpLength = 1800;
    /// Room kept in a raw record's URL for what the uploader adds at sending.
    static constexpr int kUrlReserve = 50;
    /// The TSV value of a record or of lxbm ID3 data when none is known.
    static constexpr const char* kUnknownTsv = "99";
    /// The most the tag list of lxbm pings holds, in bytes: some 16,000 tags, nine hours of a
    /// tag every 2 s. Every segment's ping takes the whole list, so only a list no ping takes
    /// for hours (a spent ping budget) reaches it; its oldest tags then give way: the first drop
    /// is logged, and how many went once a ping takes the list again.
    static constexpr size_t kMaxCollectedTagsBytes = 4 * 1024 * 1024;

    using TSVResultHandler = StationResultHandler;

    /// initWithWorker:withPid:. Null without an engine or without tag settings for `pid`.
    static std::shared_ptr<QvlID3DataProcessor> create(const std::shared_ptr<QvlWorkerContext>& worker, int64_t pid);

    // --- the processor interface -----------------------------------------------------------
    void processStartWithArrivalTime(const Value& playInfo, double arrivalTime) override;
    void processMetadataWithKjmGuidAndArrivalTime(const Value& metadata, const std::string& kjmGuid,
                                                  double arrivalTime) override;
    /// Tags, not playheads, measure here.
    void processPlayheadPositionWithArrivalTime(int64_t, double) override {}
    /// A new CID asks the TSV service.
    bool waitsForLookups() const override { return true; }
    void processID3WithKxbmGuidAndArrivalTime(const std::string& id3, const std::string& kxbmGuid,
                                              double arrivalTime) override;
    /// Only a new play (0) and a stop by the host (3) close the open segment or record.
    void processStopForTypeWithArrivalTime(uint32_t stopType, double arrivalTime) override;
    void processEndWithArrivalTimeInternalCall(double arrivalTime, bool internalCall) override;

    // --- hooks ------------------------------------------------------------------------------
    /// Refuses ad metadata for lxbm; otherwise as the default processor decides.
    bool validateInputMetadata(const Value& metadata, uint32_t contentType) override;
    /// lxbm interval pings carry the collected tags as "zub_id3data".
    bool createPingForDictionary(const Value& dictionary, double arrivalTime) override;
    /// An lxbm interval processor that should know the RTVOD value and does not asks the TSV
    /// service before a (not immediate) ping.
    void applyOnPingCreateLogicWithImmediately(bool immediately) override;
    /// tqzid3 and lxbm: the open segment; id3: the open raw record.
    void flushPendingWithArrivalTime(double arrivalTime, bool upload) override;
    /// tqzid3 and lxbm without a timer measure the FD offsets.
    void setDefaultTimerValue() override;
    void restartProcessor() override;
    bool shouldRequestVATimeSeriesToCacheForPlayhead(int64_t playhead) const override;
    std::optional<std::string> viewabilityType() const override;
    Value additionalViewabilityParameters() const override;

    // --- own operations -----------------------------------------------------------------------
    /// A changed session CID (`which`: 0 FD, 1 PC): CMS CIDs, the CID-changed rules and a TSV
    /// lookup, or the stored TSV answer reused. `tsvValue` receives the TSV flag that held
    /// before a lookup; nothing happens without it.
    void processCidChange(int which, double arrivalTime, std::optional<std::string>* tsvValue);
    /// Feeds the tag's FD (0) or PC (1) offset to the view pattern when that is the timer.
    void calculateCidTimeAndOffset(int which, double arrivalTime);
    /// The "onsendid3" rules over the tag settings and the CMS dictionary.
    void applyId3Filter();
    /// The "onid3fdcidchanged" (0) or "onid3pccidchanged" (1) rules, then "oncomplete".
    void applyCidChangedFilter(int which);
    /// Asks the TSV service about `id3` (waits at most 30 s for the first outcome).
    void performTSVRequestWithID3(const std::string& id3);
    /// Adds the last tag to the open raw list, or writes the list first when the tag would
    /// make its URL too long or a TSV value arrived.
    void updateId3TagsStringWithTsvValue(std::optional<std::string> tsvValue, double arrivalTime);
    /// Writes the open raw list as one ID3 record (nothing when none is open); always true.
    bool cacheID3RawString(const std::optional<std::string>& tsvValue);
    /// The "zub_servicefilter" rules under "tsv" over the tag settings, the CMS dictionary and
    /// the TSV answer become the CMS dictionary.
    void updateTSVWithDictionary(const Value& result);

    // --- fields ---------------------------------------------------------------------------
    int maxTpLength() const { return maxTpLength_; }
    void setMaxTpLength(int v) { maxTpLength_ = v; }
    int id3sequence() const { return id3sequence_; }
    void setId3sequence(int v) { id3sequence_ = v; }
    double id3FirstTs() const { return id3FirstTs_; }
    void setId3FirstTs(double v) { id3FirstTs_ = v; }
    const std::optional<std::string>& lastId3Tag() const { return lastId3Tag_; }
    void setLastId3Tag(std::optional<std::string> v) { lastId3Tag_ = std::move(v); }
    /// The open list of tags ("<seconds>,<tag>" entries joined by `id3Delimiter`); empty when none.
    const std::string& id3TagsString() const { return id3TagsString_; }
    void setId3TagsString(std::string v);
    const std::string& id3Delimiter() const { return id3Delimiter_; }
    void setId3Delimiter(std::string v) { id3Delimiter_ = std::move(v); }
    const TSVResultHandler& handleTSVBlock() const { return handleTSVBlock_; }
    void setHandleTSVBlock(TSVResultHandler v) { handleTSVBlock_ = std::move(v); }
    int64_t lastUpdateTickPlayhead() const { return lastUpdateTickPlayhead_; }

protected:
    QvlID3DataProcessor() = default;
    bool initWithWorkerWithPid(const std::shared_ptr<QvlWorkerContext>& worker, int64_t pid) override;
    void applyLookupOutcome(const LookupOutcome& outcome) override;

private:
    /// The TSV handler: the answer is stored in the lookup manager and merged into the CMS
    /// dictionary; error 0 reuses the stored answer, error 3 forgets it.
    void handleTSVResult(const std::shared_ptr<QvlDataProcessRequest>& request, const std::optional<Value>& result,
                         const std::optional<QvlDataProcessRequestError>& error);
    /// "zub_fdrtvod" read as a boolean when the CMS dictionary holds an RTVOD value.
    bool rtvodIsFd() const;
    /// lxbm measured in interval sessions: the product whose pings carry the tags.
    bool collectsTagsForPings() const;
    /// The null CID of the tag state (the tag setting, else the default).
    std::string effectiveNullCid() const;
    /// "<sequence>:<clock>:<tsv>:<list>", the ID3 data of a record or an lxbm ping.
    std::string id3DataText(const std::optional<std::string>& tsvValue) const;
    /// Starts the open list with `entry` (`tag` is its tag).
    void openTagList(const std::string& entry, const std::string& tag);
    /// Adds `entry` to the open list, after the delimiter.
    void appendTagEntry(const std::string& entry);
    /// Adds a tag to the list the next lxbm ping takes, keeping the list within
    /// `kMaxCollectedTagsBytes` by dropping its oldest tags.
    void collectTagForPings(const std::string& entry, const std::string& tag);
    /// Logs how many tags the list's bound dropped since a ping last took it, if any.
    void reportDroppedTags();
    /// True when a raw record's URL from the template with `list` stays within `maxTpLength`.
    bool fitsInPing(const std::string& list) const;
    std::string cmsText(const std::string& key) const;
    std::optional<std::string> cmsOptionalText(const std::string& key) const;
    void setCms(const std::string& key, const Value& value);

    int maxTpLength_ = kDefaultMaxTpLength;
    int id3sequence_ = 0;
    double id3FirstTs_ = 0;
    std::optional<std::string> lastId3Tag_;
    std::string id3TagsString_;
    /// The sizes of the open list's entries in bytes, oldest first (the delimiter may occur in
    /// a tag, so the list is not split at it).
    std::deque<size_t> id3TagEntrySizes_;
    /// The first tag of the open list: the record takes its CIDs from it.
    std::string id3FirstTag_;
    std::string id3Delimiter_;
    /// Tags the list's bound dropped since a ping last took the list, and their arrival seconds.
    uint64_t droppedTags_ = 0;
    int64_t firstDroppedArrival_ = 0;
    int64_t lastDroppedArrival_ = 0;
    TSVResultHandler handleTSVBlock_;
    mutable int64_t lastUpdateTickPlayhead_ = 0;
};

} // namespace quorvel
