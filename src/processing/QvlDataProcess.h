#pragma once
// The default segment-ping processor: tqz, ypx, kwd and every product without a class of
// its own, and the base of the ID3, KJM video and hbq processors. It owns one ID3 tag state
// whose view pattern counts the host's playheads (timer "zub_cmsoffset"), turns the
// pattern's pending segment pings into stored pings, follows content, ad, asset-id and
// station changes, looks stations up, and makes the metadata pings of ypx and kwd.
//
// Threads: every operation runs on the processor's `dataProcessQueue`. A station lookup's
// answer arrives on another thread; it is handed back to that queue before it touches the
// processor (see performStationRequestWithId).
#include "processing/QvlBaseDataProcessor.h"
#include "processing/QvlID3Tag.h"
#include "upload/QvlDataProcessRequest.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

class QvlDataProcess : public QvlBaseDataProcessor {
public:
    /// The most pending pings one preparation hands out.
    static constexpr int kMaxPingsPerPreparation = 100;
    /// `lastContentPlayhead` when no content playhead was seen.
    static constexpr int64_t kNoContentPlayhead = std::numeric_limits<int64_t>::min();

    /// Handles a lookup's outcome on the processor's queue.
    using StationResultHandler = std::function<void(const std::shared_ptr<QvlDataProcessRequest>& request,
                                                    const std::optional<Value>& result,
                                                    const std::optional<QvlDataProcessRequestError>& error)>;

    /// initWithWorker:withPid:. Null without an engine or without tag settings for `pid`.
    static std::shared_ptr<QvlDataProcess> create(const std::shared_ptr<QvlWorkerContext>& worker, int64_t pid);
    ~QvlDataProcess() override;

    // --- the processor interface -----------------------------------------------------------
    void processStartWithArrivalTime(const Value& playInfo, double arrivalTime) override;
    void processMetadataWithKjmGuidAndArrivalTime(const Value& metadata, const std::string& kjmGuid,
                                                  double arrivalTime) override;
    void processPlayheadPositionWithArrivalTime(int64_t position, double arrivalTime) override;
    void processOTTWithArrivalTime(const Value& ottInfo, double arrivalTime) override;
    void processStopForTypeWithArrivalTime(uint32_t stopType, double arrivalTime) override;
    void processEndWithArrivalTimeInternalCall(double arrivalTime, bool internalCall) override;
    void processShutdownWithArrivalTimeForceUpload(double arrivalTime, bool forceUpload) override;
    /// The hbq product asks the station service at each new asset id.
    bool waitsForLookups() const override;

    // --- hooks (the subclasses refine them) --------------------------------------------------
    /// Refuses static-page metadata; other types as the base decides.
    virtual bool validateInputMetadata(const Value& metadata, uint32_t contentType);
    /// The base's "onloadmetadata" rules; a disabled tqz, hbq or kjmvideo processor then
    /// restarts its station, segment prefix and ping count.
    virtual void applyOnMetadataDetectedFilterLogic();
    /// Hands out up to 100 pending segment pings and stores them; true when at least one
    /// reached ping creation.
    bool preparePingToSend(double arrivalTime, bool immediately) override;
    /// Closes the open segment and stores its pings (cadences interval, episode and daypart);
    /// with `upload`, asks for an upload pass when a ping was made.
    virtual void flushPendingWithArrivalTime(double arrivalTime, bool upload);
    /// A new tag state, view pattern and station (except in daypart sessions).
    void restartProcessor() override;
    /// The "onassetidchanged" and "oncomplete" rules; false when they disable the processor.
    bool applyOnAssetIdChangeFilter() override;

    // --- own operations -----------------------------------------------------------------------
    /// Creates the ID3 tag state and its view pattern from the tag settings.
    void newPatternObject();
    /// The "zub_servicefilter" rules under "stn" over the tag settings, the CMS dictionary and
    /// the lookup's result become the CMS dictionary.
    void updateStationIdWithDictionary(const Value& result);
    /// Looks the station up for `assetId`; waits (at most 30 s) for the first outcome. An
    /// outcome is applied on the processor's queue: at once when it arrived during the wait,
    /// else by a task posted there.
    void performStationRequestWithId(const std::string& assetId);
    /// pausePattern: / resumePattern: (a negative time changes nothing).
    void pausePattern(double arrivalTime);
    void resumePattern(double arrivalTime);
    /// True when the processor's budget of pings for the asset is spent.
    bool isPingBudgetSpent() const;

    // --- fields ---------------------------------------------------------------------------
    bool contentPlaybackEnded() const { return contentPlaybackEnded_; }
    void setContentPlaybackEnded(bool v) { contentPlaybackEnded_ = v; }
    bool pausePattern() const { return pausePattern_; }
    void setPausePattern(bool v) { pausePattern_ = v; }
    int32_t viewPatternSource() const { return viewPatternSource_; }
    void setViewPatternSource(int32_t v) { viewPatternSource_ = v; }
    const std::shared_ptr<QvlID3Tag>& pId3Tag() const { return pId3Tag_; }
    void setPId3Tag(std::shared_ptr<QvlID3Tag> v) { pId3Tag_ = std::move(v); }
    uint64_t content() const { return content_; }
    void setContent(uint64_t v) { content_ = v; }
    int64_t lastContentPlayhead() const { return lastContentPlayhead_; }
    void setLastContentPlayhead(int64_t v) { lastContentPlayhead_ = v; }
    const std::string& previousNonAdActiveContent() const { return previousNonAdActiveContent_; }
    void setPreviousNonAdActiveContent(std::string v) { previousNonAdActiveContent_ = std::move(v); }
    const std::string& previousNonAdAssetId() const { return previousNonAdAssetId_; }
    void setPreviousNonAdAssetId(std::string v) { previousNonAdAssetId_ = std::move(v); }
    std::shared_ptr<QvlDataProcessRequest> currentDataProcessRequest() const;
    const StationResultHandler& handleStationBlock() const { return handleStationBlock_; }
    void setHandleStationBlock(StationResultHandler v) { handleStationBlock_ = std::move(v); }

protected:
    QvlDataProcess() = default;
    bool initWithWorkerWithPid(const std::shared_ptr<QvlWorkerContext>& worker, int64_t pid) override;

    /// The station handler: the answer is stored in the lookup manager and merged into the
    /// CMS dictionary; error 0 reuses the stored answer, error 3 forgets it.
    void handleStationResult(const std::shared_ptr<QvlDataProcessRequest>& request, const std::optional<Value>& result,
                             const std::optional<QvlDataProcessRequestError>& error);
    /// Station of the tag state, segment prefix and ping count restart (asset id `assetId`).
    void resetStationAndCount(const std::string& assetId);
    struct LookupOutcome {
        std::shared_ptr<QvlDataProcessRequest> request;
        std::optional<Value> result;
        std::optional<QvlDataProcessRequestError> error;
    };
    /// Starts `request` in place of the lookup in flight (which is canceled) and waits (at most
    /// 30 s) for its first outcome. Outcomes are applied on this processor's queue through
    /// applyLookupOutcome: at once when they arrived during the wait, else by a task posted
    /// there. `receivedLine` is logged at DEBUG when an outcome arrives.
    void runLookup(const std::shared_ptr<QvlDataProcessRequest>& request, const std::string& receivedLine);
    /// Hands a lookup's outcome to its handler (here: the station handler).
    virtual void applyLookupOutcome(const LookupOutcome& outcome);
    /// Applies the lookup outcomes that arrived for this processor, in arrival order.
    void drainLookupResults();
    /// The "zub_servicefilter" rules under `service` over the tag settings, the CMS dictionary
    /// and a lookup's result become the CMS dictionary.
    void applyServiceFilter(const char* service, const Value& result);
    /// `cidNull` as the filter rules take it: none when empty.
    std::optional<std::string> nullCidOption() const;
    /// `base` (an object, else empty) with the entries of `overlay` (an object) on top.
    static Value overlaid(const Value& base, Value overlay);
    /// "Create ping ..." or "Ignore ping ..." for a metadata ping.
    void logMetadataPing(bool created);

private:
    /// Lookup outcomes waiting for the processor's queue. Shared with the lookups' callbacks,
    /// so that those never hold (and never release) the processor on the lookup's thread.
    struct LookupInbox {
        std::mutex mutex;
        std::vector<LookupOutcome> outcomes;
    };

    bool contentPlaybackEnded_ = false;
    bool pausePattern_ = true;
    int32_t viewPatternSource_ = 0;
    std::shared_ptr<QvlID3Tag> pId3Tag_;
    uint64_t content_ = 0;
    int64_t lastContentPlayhead_ = kNoContentPlayhead;
    std::string previousNonAdActiveContent_;
    std::string previousNonAdAssetId_;
    // Written on the processor's queue; read by the destructor, which may run elsewhere.
    mutable std::mutex requestMutex_;
    std::shared_ptr<QvlDataProcessRequest> currentDataProcessRequest_;
    StationResultHandler handleStationBlock_;
    const std::shared_ptr<LookupInbox> lookupInbox_ = std::make_shared<LookupInbox>();
};

} // namespace quorvel
