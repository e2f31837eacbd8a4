#pragma once
// The root of every measurement processor. It reads the processor's tag settings once at
// creation, keeps the processor's variable store (the CMS dictionary) and offers what all
// products share: turning a ping dictionary into a stored ping row, content-type
// classification, metadata checks, the filter-rule hooks, the time variables and the
// viewability figures. Its process operations are hooks the product classes override.
//
// Threads: every operation runs on the processor's `dataProcessQueue` (for a member of a
// video-and-ad composition: the composition's queue). Only the facts the engine reads
// (type, pid, queue, delegate) may be touched from another queue.
#include "foundation/QvlUrlParser.h"
#include "processing/QvlDataProcessor.h"
#include "processing/QvlViewPattern.h"
#include "quorvel/QuorvelPlatform.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

class QvlWorkerContext;
class QvlConfigManager;
class QvlCache;
class QvlMappingDictionary;
class QvlLogger;
class QvlErrorReporter;
class SerialQueue;

/// Product types (`processorType`), by the tag's "zub_product".
enum : uint32_t {
    kProductTypeID3 = 0,        // "id3"
    kProductTypeTqz = 1,        // "tqz"
    kProductTypeTqzID3 = 2,     // "tqzid3"
    kProductTypeLxbm = 3,       // "lxbm"
    kProductTypeYpx = 4,        // "ypx"
    kProductTypeKwd = 5,        // "kwd"
    kProductTypeHbq = 6,        // "hbq"
    kProductTypeKjmVideo = 7,   // "kjmvideo"
    kProductTypeKjmStatic = 8,  // "kjmstatic"
    kProductTypeQmoVideo = 9,   // "qmovideo"
    kProductTypeOther = 10,     // anything else
};

/// Session types (`inSessionType`), by the tag's "zub_cadence".
enum : uint32_t {
    kSessionTypeImpression = 0,   // "impression"
    kSessionTypeEpisode = 1,      // "episode"
    kSessionTypeInterval = 2,     // "interval", "streamduration"
    kSessionTypeOther = 3,        // any other cadence
    kSessionTypeDaypart = 4,      // "daypart"
    kSessionTypeModCadence = 5,   // "modcadence"
};

/// Content-type codes of a metadata dictionary (`defineContentTypeFromMetadata`).
enum : uint32_t {
    kContentTypeContent = 0,
    kContentTypeAd = 4,
    kContentTypeStatic = 5,
    kContentTypeUnknown = 6,
};

/// What became of a ping handed to the store.
enum class QvlPingStoreResult {
    Stored,       // a row was written
    Refused,      // nothing to store: negative time, a filter or the template refused it
    NotWritten,   // the ping was good but no row could be written (no store, a failed write)
};

/// Which list of a video-and-ad composition a processor joins: the KJM content processor
/// (and its subclasses) says Content, the KJM ad processor (and its subclasses) Ad.
enum class QvlComposedMemberKind { None, Content, Ad };

class QvlBaseDataProcessor : public QvlDataProcessor,
                             public QvlUrlParserDelegate,
                             public QvlViewPatternDelegate,
                             public std::enable_shared_from_this<QvlBaseDataProcessor> {
public:
    static constexpr int64_t kDefaultMaxVATimeSeriesCacheRefreshIntervalCount = 10;
    static constexpr double kDefaultBackgroundThreshold = 300.0;

    /// initWithWorker:withPid:. Null without an engine, or when the engine's configuration
    /// has no tag settings for `pid`.
    static std::shared_ptr<QvlBaseDataProcessor> create(const std::shared_ptr<QvlWorkerContext>& worker, int64_t pid);
    ~QvlBaseDataProcessor() override;

    QvlBaseDataProcessor(const QvlBaseDataProcessor&) = delete;
    QvlBaseDataProcessor& operator=(const QvlBaseDataProcessor&) = delete;

    /// Exact, case-sensitive product key to product type; not a text, or unknown: 10.
    static uint32_t processorTypeForProduct(const Value& product);
    /// Exact cadence to session type; not a text, or unknown: 3.
    static uint32_t sessionTypeForCadence(const Value& cadence);

    /// The composition list this processor joins (none for the base processor).
    virtual QvlComposedMemberKind composedMemberKind() const { return QvlComposedMemberKind::None; }

    // --- the processor interface (QvlDataProcessor) -------------------------------------------
    std::shared_ptr<SerialQueue> dataProcessQueue() const override;
    uint32_t processorType() const override { return processorType_.load(); }
    int32_t processorId() const override { return processorId_.load(); }
    void setDelegate(std::weak_ptr<QvlBaseDataProcessorDelegate> delegate) override;
    std::shared_ptr<QvlBaseDataProcessorDelegate> delegate() const;

    void processStartWithArrivalTime(const Value& playInfo, double arrivalTime) override;
    void processMetadataWithKjmGuidAndArrivalTime(const Value& metadata, const std::string& kjmGuid,
                                                  double arrivalTime) override;
    void processOTTWithArrivalTime(const Value& ottInfo, double arrivalTime) override;

    // --- hooks the products override ----------------------------------------------------------
    /// preparePingToSend:immediately: true when a ping is ready for upload.
    virtual bool preparePingToSend(double arrivalTime, bool immediately) { return false; }
    virtual void applyOnPingCreateLogicWithImmediately(bool immediately) {}
    virtual bool applyOnAssetIdChangeFilter() { return true; }
    virtual void restartProcessor() {}
    virtual void processForwardWithValue(int64_t value, double arrivalTime) {}
    virtual void processRewindWithValue(int64_t value, double arrivalTime) {}
    /// urlParser:valueForMissedKey: (QvlUrlParserDelegate): the base knows no variable.
    std::optional<std::string> urlParserValueForMissedKey(QvlUrlParser& parser, const std::string& key) override;
    /// The viewability type; none: the processor takes no part in viewability.
    virtual std::optional<std::string> viewabilityType() const { return std::nullopt; }
    virtual Value additionalViewabilityParameters() const { return nullptr; }

    // --- view-pattern delegate (QvlViewPatternDelegate) -----------------------------------------
    void didSessionStartedForViewPattern(QvlViewPattern& viewPattern) override;
    void didAddedPlayheadWithValue(int64_t value, QvlViewPattern& viewPattern,
                                                               double arrivalTime) override;
    void didDetectRewindWithValue(int64_t value, QvlViewPattern& viewPattern,
                                                              double arrivalTime) override;
    void didDetectForwardWithValue(int64_t value, QvlViewPattern& viewPattern,
                                                               double arrivalTime) override;
    void didDetectZeroDurationSegmentForViewPattern(QvlViewPattern& viewPattern) override;

    // --- services for the products ------------------------------------------------------------
    /// Stores the ping synchronously on the engine's cache queue. False only for a negative
    /// arrival time; true whether or not a row was stored (a filter may drop the ping).
    virtual bool createPingForDictionary(const Value& dictionary, double arrivalTime);
    /// The same store, telling what became of the ping: a caller that must not lose it (a
    /// launch ping) keeps a ping whose row could not be written.
    QvlPingStoreResult createPingForDictionaryWithResult(const Value& dictionary, double arrivalTime);
    /// True while this processor's queue has not yet had the last app disable told to its
    /// engine: the ping being stored comes from a call handed over before it, and is not
    /// stored. Asked on the cache queue, in the store's order.
    bool pingMadeBeforeAppDisable() const;
    /// storePingForUploadWithDict:messageType:arrivalTime:processorId: (runs on the cache queue).
    QvlPingStoreResult storePingForUploadWithDict(const Value& dictionary, int32_t messageType, double arrivalTime,
                                                  int64_t processorId);
    /// When `preparePingToSend` says so, asks the uploader for a pass on the transfer queue.
    void flushPendingWithArrivalTime(double arrivalTime, bool immediately);
    /// A tag setting as an integer: "true"/"1" 1, "false"/"0" 0 (any case), other text its
    /// leading integer (0 for no number), a number its value; missing or anything else: the default.
    int64_t getTagConfigIntValue(const std::string& key, int64_t defaultValue) const;
    /// The position for the processor's timer (`zubTimer`).
    int64_t adjustPosition(int64_t position);
    /// -1 for an empty offset name, the position modulo 86400 for "zub_cmsoffset", else the position.
    static int64_t calculatePosition(int64_t position, const std::string& offsetName);
    /// Updates the time-slot variables of the CMS dictionary for the position; 1 when set, else 0.
    int32_t zubVariablesWithTimer(int64_t position);
    /// A value that is not missing (nor null) sets `disableFlag` to its boolean value; returns `disableFlag`.
    bool chkDisable(const std::optional<Value>& value);
    uint32_t defineContentTypeFromMetadata(const Value& metadata) const;
    void configureActiveContentAndVidType(QvlMappingDictionary& metadata) const;
    void configureCMSInfoDictionary(QvlMappingDictionary& metadata);
    void applyOnMetadataDetectedFilterLogic();
    void applyOnEndDetectedFilterLogic();
    virtual void resetMetadataInfo();
    void updateStartTime();
    /// A timer name that is not text, or missing, becomes empty text.
    virtual void setDefaultTimerValue();
    virtual bool validateInputMetadata(const Value& metadata, uint32_t contentType);
    /// The common gate of a metadata call: a time that is not negative, metadata the product
    /// accepts (`validateInputMetadata`) and a guid; each refusal is logged.
    bool isMetadataCallAccepted(const Value& metadata, const std::string& kjmGuid, double arrivalTime);
    void logMissedRequiredParams(const std::vector<std::string>& keys, const Value& dictionary);
    void logPingWithDuration(int32_t seconds);
    static bool isDurationPingFromDictionary(const Value& dictionary);

    // --- viewability --------------------------------------------------------------------------
    void processAddedPlayheadWithValue(int64_t value, double arrivalTime);
    void processZeroDurationSegment();
    virtual bool shouldRequestVATimeSeriesToCacheForPlayhead(int64_t playhead) const;
    void resetVATimeSeriesCacheRefreshIntervalCounter();
    void requestVATimeSeriesToCache();
    /// The viewability time series; null unless the configuration's viewability is loaded.
    Value timeSeries();
    /// The five viewability variables of a ping; empty without a series.
    Value viewabilityDictionary();

    // --- properties -----------------------------------------------------------------------------
    bool delayedPings() const { return delayedPings_; }
    void setDelayedPings(bool v) { delayedPings_ = v; }
    bool unifiedEnabled() const { return unifiedEnabled_; }
    void setUnifiedEnabled(bool v) { unifiedEnabled_ = v; }
    bool disableFlag() const { return disableFlag_; }
    void setDisableFlag(bool v) { disableFlag_ = v; }
    bool shouldRequestTimeSeriesAgain() const { return shouldRequestTimeSeriesAgain_; }
    void setShouldRequestTimeSeriesAgain(bool v) { shouldRequestTimeSeriesAgain_ = v; }
    void setProcessorType(uint32_t v) { processorType_.store(v); }
    void setProcessorId(int32_t v) { processorId_.store(v); }
    uint32_t inSessionType() const { return inSessionType_; }
    void setInSessionType(uint32_t v) { inSessionType_ = v; }
    int32_t maxPingCount() const { return maxPingCount_; }
    void setMaxPingCount(int32_t v) { maxPingCount_ = v; }
    int32_t currentPingCount() const { return currentPingCount_; }
    void setCurrentPingCount(int32_t v) { currentPingCount_ = v; }
    int32_t segmentLength() const { return segmentLength_; }
    void setSegmentLength(int32_t v) { segmentLength_ = v; }
    int32_t segmentBaseDuration() const { return segmentBaseDuration_; }
    void setSegmentBaseDuration(int32_t v) { segmentBaseDuration_ = v; }
    int32_t creditValue() const { return creditValue_; }
    void setCreditValue(int32_t v) { creditValue_ = v; }
    int32_t sendQualifier() const { return sendQualifier_; }
    void setSendQualifier(int32_t v) { sendQualifier_ = v; }
    int32_t minIntervalThreshold() const { return minIntervalThreshold_; }
    void setMinIntervalThreshold(int32_t v) { minIntervalThreshold_ = v; }
    int32_t maxIntervalThreshold() const { return maxIntervalThreshold_; }
    void setMaxIntervalThreshold(int32_t v) { maxIntervalThreshold_ = v; }
    int32_t shortPingFormatValue() const { return shortPingFormatValue_; }
    void setShortPingFormatValue(int32_t v) { shortPingFormatValue_ = v; }
    int32_t defaultSegmentNumber() const { return defaultSegmentNumber_; }
    void setDefaultSegmentNumber(int32_t v) { defaultSegmentNumber_ = v; }
    /// A member of a composition receives its calls on the composition's queue; a processor
    /// that posts work for itself later follows the queue it is given.
    virtual void setDataProcessQueue(std::shared_ptr<SerialQueue> queue);
    const std::vector<std::string>& requiredMetadataParams() const { return requiredMetadataParams_; }
    void setRequiredMetadataParams(std::vector<std::string> v) { requiredMetadataParams_ = std::move(v); }
    /// The ping dictionary while it is being stored; null otherwise.
    const Value& lastPingDictionary() const { return lastPingDictionary_; }
    void setLastPingDictionary(Value v) { lastPingDictionary_ = std::move(v); }
    std::shared_ptr<SerialQueue> dataTransferQueue() const { return dataTransferQueue_; }
    void setDataTransferQueue(std::shared_ptr<SerialQueue> v) { dataTransferQueue_ = std::move(v); }
    std::shared_ptr<SerialQueue> dataCacheQueue() const { return dataCacheQueue_; }
    void setDataCacheQueue(std::shared_ptr<SerialQueue> v) { dataCacheQueue_ = std::move(v); }
    std::shared_ptr<QvlConfigManager> config() const { return config_.lock(); }
    void setConfig(std::weak_ptr<QvlConfigManager> v) { config_ = std::move(v); }
    std::shared_ptr<QvlWorkerContext> worker() const { return worker_.lock(); }
    void setWorker(std::weak_ptr<QvlWorkerContext> v) { worker_ = std::move(v); }
    std::shared_ptr<QvlCache> meterDatabase() const { return meterDatabase_.lock(); }
    void setMeterDatabase(std::weak_ptr<QvlCache> v) { meterDatabase_ = std::move(v); }
    const std::string& url() const { return url_; }
    void setUrl(std::string v) { url_ = std::move(v); }
    const Value& tagConfigDefaultDict() const { return tagConfigDefaultDict_; }
    void setTagConfigDefaultDict(Value v) { tagConfigDefaultDict_ = std::move(v); }
    std::shared_ptr<QvlMappingDictionary> cmsInfoDict() const { return cmsInfoDict_; }
    void setCmsInfoDict(std::shared_ptr<QvlMappingDictionary> v) { cmsInfoDict_ = std::move(v); }
    const Value& playInfoDict() const { return playInfoDict_; }
    void setPlayInfoDict(Value v) { playInfoDict_ = std::move(v); }
    const Value& ottDict() const { return ottDict_; }
    void setOttDict(Value v) { ottDict_ = std::move(v); }
    const std::string& cadence() const { return cadence_; }
    void setCadence(std::string v) { cadence_ = std::move(v); }
    double backgroundThreshold() const { return backgroundThreshold_; }
    void setBackgroundThreshold(double v) { backgroundThreshold_ = v; }
    int64_t startTime() const { return startTime_; }
    void setStartTime(int64_t v) { startTime_ = v; }
    const std::string& sessionId() const { return sessionId_; }
    void setSessionId(std::string v) { sessionId_ = std::move(v); }
    const std::string& sessionIdPending() const { return sessionIdPending_; }
    void setSessionIdPending(std::string v) { sessionIdPending_ = std::move(v); }
    /// The parser of the ping being stored; null at all other times.
    std::shared_ptr<QvlUrlParser> pingUrlParser() const { return pingUrlParser_.lock(); }
    const std::string& zubTimer() const { return zubTimer_; }
    void setZubTimer(std::string v) { zubTimer_ = std::move(v); }
    const std::string& defaultBreakout() const { return defaultBreakout_; }
    void setDefaultBreakout(std::string v) { defaultBreakout_ = std::move(v); }
    const std::string& creditFlag() const { return creditFlag_; }
    void setCreditFlag(std::string v) { creditFlag_ = std::move(v); }
    const std::string& segmentPrefix() const { return segmentPrefix_; }
    void setSegmentPrefix(std::string v) { segmentPrefix_ = std::move(v); }
    const std::string& shortPingPrefix() const { return shortPingPrefix_; }
    void setShortPingPrefix(std::string v) { shortPingPrefix_ = std::move(v); }
    const std::string& cidNull() const { return cidNull_; }
    void setCidNull(std::string v) { cidNull_ = std::move(v); }
    const Value& vaTimeSeriesCache() const { return vaTimeSeriesCache_; }
    void setVaTimeSeriesCache(Value v) { vaTimeSeriesCache_ = std::move(v); }
    int64_t vaTimeSeriesCacheRefreshIntervalCounter() const { return vaTimeSeriesCacheRefreshIntervalCounter_; }
    void setVaTimeSeriesCacheRefreshIntervalCounter(int64_t v) { vaTimeSeriesCacheRefreshIntervalCounter_ = v; }
    int64_t maxVATimeSeriesCacheRefreshIntervalCount() const { return maxVATimeSeriesCacheRefreshIntervalCount_; }
    void setMaxVATimeSeriesCacheRefreshIntervalCount(int64_t v) { maxVATimeSeriesCacheRefreshIntervalCount_ = v; }

protected:
    QvlBaseDataProcessor() = default;

    /// initWithWorker:withPid: on a fresh object; subclasses extend it and call it first.
    /// False without an engine or without tag settings for the pid.
    virtual bool initWithWorkerWithPid(const std::shared_ptr<QvlWorkerContext>& worker, int64_t pid);

    /// The usual creation of a processor class: construct, then initWithWorkerWithPid.
    template <class T>
    static std::shared_ptr<T> finishCreation(std::shared_ptr<T> processor, const std::shared_ptr<QvlWorkerContext>& worker,
                                             int64_t pid) {
        if (!processor || !static_cast<QvlBaseDataProcessor&>(*processor).initWithWorkerWithPid(worker, pid)) return nullptr;
        return processor;
    }

    // Engine parts, looked up through the weak engine on each use.
    std::shared_ptr<QvlLogger> logger() const;
    std::shared_ptr<QvlErrorReporter> errorReporter() const;
    /// The global variable, or nullopt (no engine, no globals, no such variable).
    std::optional<Value> globalValue(const std::string& key) const;
    /// The user's fields of a ping or ID3 record: the session identifier, the opt-out, the
    /// ad-tracking limit and the device id, which it carries only while the engine allows it.
    /// Returns that device id (empty when held back).
    std::string addUserFields(Value& ping, const QvlWorkerContext& engine) const;
    Value globalCmsMap() const;
    /// The tag setting as text: a text as it is, another scalar described, missing or null: empty.
    std::string tagText(const std::string& key) const;
    /// The CMS dictionary's value as text ("(null)" when missing), for log lines.
    std::string cmsDescription(const std::string& key) const;
    /// Asks the engine's uploader for a pass on the transfer queue.
    void requestUpload();
    /// The dictionary without the entries whose value is a dictionary or a list: they cannot
    /// travel in a URL. With `logRemoved`, each removed key is logged at level 5.
    Value withoutNestedValues(Value dictionary, bool logRemoved) const;
    /// Makes the CMS dictionary when there is none: empty, then the play dictionary copied in.
    void ensureCmsInfoDict();
    void log(unsigned level, const std::string& message) const;
    /// "PID : (pid, product, cadence) text", with the tag's product and cadence.
    void logWithPid(unsigned level, const std::string& text) const;
    /// The video and ad viewability parameters: "ffThreshold" and "tickOffset", both the
    /// integer value of the global "zub_vitickoffset".
    Value tickOffsetViewabilityParameters() const;
    /// The first character of `creditFlag`, which marks a credited slot in a view pattern;
    /// none for a missing or empty flag.
    std::optional<char16_t> creditFlagCharacter() const;
    /// A view pattern shaped by the tag settings (segments of `segmentLength` slots of
    /// `segmentBaseDuration` seconds, ...), without credit pause, told to `delegate`.
    std::shared_ptr<QvlViewPattern> newViewPatternWithDelegate(std::weak_ptr<QvlViewPatternDelegate> delegate) const;
    /// "Create ping ..." (then the viewing time line) or "Ignore ping ..." for a segment ping.
    void logSegmentPing(bool created, const std::string& station, const std::string& pattern, int segmentSeconds,
                        int sessionSeconds);

private:
    bool delayedPings_ = true;
    bool unifiedEnabled_ = false;
    bool disableFlag_ = true;
    bool shouldRequestTimeSeriesAgain_ = false;
    std::atomic<uint32_t> processorType_{kProductTypeOther};
    std::atomic<int32_t> processorId_{0};
    uint32_t inSessionType_ = kSessionTypeOther;
    int32_t maxPingCount_ = -1;
    int32_t currentPingCount_ = 0;
    int32_t segmentLength_ = 5;
    int32_t segmentBaseDuration_ = 60;
    int32_t creditValue_ = 30;
    int32_t sendQualifier_ = 0;
    int32_t minIntervalThreshold_ = 15;
    int32_t maxIntervalThreshold_ = 90;
    int32_t shortPingFormatValue_ = 0;
    int32_t defaultSegmentNumber_ = 0;

    mutable std::mutex sharedMutex_;   // the queue and the delegate, which the engine touches
    std::shared_ptr<SerialQueue> dataProcessQueue_;
    std::weak_ptr<QvlBaseDataProcessorDelegate> delegate_;

    std::vector<std::string> requiredMetadataParams_;
    Value lastPingDictionary_ = nullptr;
    std::shared_ptr<SerialQueue> dataTransferQueue_;
    std::shared_ptr<SerialQueue> dataCacheQueue_;
    std::weak_ptr<QvlConfigManager> config_;
    std::weak_ptr<QvlWorkerContext> worker_;
    std::weak_ptr<QvlCache> meterDatabase_;
    std::string url_;
    Value tagConfigDefaultDict_ = Value::object();
    std::shared_ptr<QvlMappingDictionary> cmsInfoDict_;
    Value playInfoDict_ = nullptr;
    Value ottDict_ = nullptr;
    std::string cadence_;
    double backgroundThreshold_ = kDefaultBackgroundThreshold;
    int64_t startTime_ = 0;
    std::string sessionId_;
    std::string sessionIdPending_;
    std::weak_ptr<QvlUrlParser> pingUrlParser_;
    std::string zubTimer_;
    std::string defaultBreakout_;
    std::string creditFlag_;
    std::string segmentPrefix_;
    std::string shortPingPrefix_;
    std::string cidNull_;
    Value vaTimeSeriesCache_ = nullptr;
    int64_t vaTimeSeriesCacheRefreshIntervalCounter_ = 0;
    int64_t maxVATimeSeriesCacheRefreshIntervalCount_ = kDefaultMaxVATimeSeriesCacheRefreshIntervalCount;
};

} // namespace quorvel
