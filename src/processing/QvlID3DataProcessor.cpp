/*
 * Validates tags for the id3, tqzid3 and lxbm products and loads them into the ID3 tag state, on
 * top of the default segment-ping processor. A new session or a CID change flushes pending pings
 * first; then FD and PC, in that order, run their filters, TSV lookups and offset bookkeeping.
 * Plain id3 packs tags into "<seconds>,<tag>" lists, written as raw ID3 rows when a list would
 * outgrow a ping or a TSV value arrives. tqzid3 and lxbm make segment pings, and lxbm interval
 * sessions carry the collected tags inside them. TSV answers are shared through the request
 * manager and merged via the "tsv" service filter.
 */
#include "processing/QvlID3DataProcessor.h"

#include "configuration/QvlConfigManager.h"
#include "foundation/QvlWorkerContext.h"
#include "foundation/QvlCache.h"
#include "foundation/QvlDispatchSafe.h"
#include "foundation/QvlErrorReporter.h"
#include "foundation/QvlLogger.h"
#include "foundation/QvlMappingDictionary.h"
#include "foundation/QvlUtil.h"
#include "platform/Text.h"
#include "upload/QvlDataProcessRequestManager.h"
#include "upload/QvlTSVRequest.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

namespace quorvel {

namespace {

constexpr const char* kNegativeArrivalTime = "ArrivalTime cannot be negative";
constexpr const char* kPcOffset = "zub_pcoffset";
constexpr const char* kFdOffset = "zub_fdoffset";
constexpr int kWhichFd = 0;
constexpr int kWhichPc = 1;
constexpr unsigned kLevelInfo = 2;
constexpr unsigned kLevelError = 3;
constexpr unsigned kLevelWarn = 4;
constexpr unsigned kLevelDebug = 5;


/// One entry of a tag list: "<whole seconds>,<tag>".
std::string tagEntry(double arrivalTime, const std::string& tag) {
    // Example: arrival 12.0 with tag T gives "12,T". collectTagForPings later reads the seconds
    // back from before the first comma.
    return std::to_string(QvlUtil::wholeSeconds(arrivalTime)) + "," + tag;
}

// An overflow can only happen when both operands share a sign, so the sign of b picks the bound;
// e.g. INT64_MAX plus 5 gives INT64_MAX.
int64_t saturatedSum(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return sum;
}

} // namespace

// --- creation ---------------------------------------------------------------------------------

std::shared_ptr<QvlID3DataProcessor> QvlID3DataProcessor::create(const std::shared_ptr<QvlWorkerContext>& worker,
                                                                 int64_t pid) {
    return finishCreation(std::shared_ptr<QvlID3DataProcessor>(new QvlID3DataProcessor()), worker, pid);
}

bool QvlID3DataProcessor::initWithWorkerWithPid(const std::shared_ptr<QvlWorkerContext>& worker, int64_t pid) {
    if (!QvlDataProcess::initWithWorkerWithPid(worker, pid)) return false;
    // Both CMS CIDs hold the null CID until a tag sets them.
    id3FirstTs_ = 0;
    id3sequence_ = 0;
    setId3TagsString(std::string());
    lastId3Tag_.reset();
    const std::string nullCid = effectiveNullCid();
    setCms("zub_fdcid", Value(nullCid));
    setCms("zub_pccid", Value(nullCid));

    // -1 marks a missing tag value, and only then does the global zub_maxlength count. A global
    // value below 1 falls back to kDefaultMaxTpLength, while a tag value such as 0 is kept as it
    // is.
    const int64_t tagLength = getTagConfigIntValue("zub_maxlength", -1);
    int64_t length = tagLength;
    if (tagLength == -1) {
        length = text::integerValue(text::scalarText(globalValue("zub_maxlength")));
        if (length < 1) length = kDefaultMaxTpLength;
    }
    // Clamping keeps a 64-bit setting from wrapping the int field; e.g. 5000000000 becomes
    // INT_MAX.
    maxTpLength_ = static_cast<int>(std::clamp<int64_t>(length, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));

    const std::string delimiter = text::scalarText(globalValue("zub_id3delimiter"));
    // An empty or missing global delimiter gives the URI-encoded "|".
    id3Delimiter_ = delimiter.empty() ? QvlUtil::uriEncodedString("|") : delimiter;

    setRequiredMetadataParams({"admodel"});
    // The processor stores this handler, so a strong capture would keep the processor alive
    // through its own field. A processor that is already gone ignores the answer.
    std::weak_ptr<QvlBaseDataProcessor> weakSelf = weak_from_this();
    handleTSVBlock_ = [weakSelf](const std::shared_ptr<QvlDataProcessRequest>& request, const std::optional<Value>& result,
                                 const std::optional<QvlDataProcessRequestError>& error) {
        auto self = std::static_pointer_cast<QvlID3DataProcessor>(weakSelf.lock());
        if (self) self->handleTSVResult(request, result, error);
    };
    return true;
}

void QvlID3DataProcessor::setDefaultTimerValue() {
    QvlBaseDataProcessor::setDefaultTimerValue();
    const uint32_t type = processorType();
    // tqzid3 and lxbm fall back to the FD offset timer when the base defaults leave none; plain
    // id3 keeps the base's choice.
    if ((type == kProductTypeTqzID3 || type == kProductTypeLxbm) && zubTimer().empty()) setZubTimer(kFdOffset);
}

// --- small readers ------------------------------------------------------------------------------

std::string QvlID3DataProcessor::effectiveNullCid() const {
    // The tag state's null CID wins. Before the tag state exists, cidNull is used, or kQvlNullCID
    // when cidNull is empty.
    if (const auto tag = pId3Tag()) return tag->nullCID();
    return cidNull().empty() ? std::string(kQvlNullCID) : cidNull();
}

std::string QvlID3DataProcessor::cmsText(const std::string& key) const {
    auto cms = cmsInfoDict();
    return cms ? text::scalarText(cms->objectForKey(key)) : std::string();
}

std::optional<std::string> QvlID3DataProcessor::cmsOptionalText(const std::string& key) const {
    auto cms = cmsInfoDict();
    // Unlike cmsText, a missing or JSON-null entry gives nullopt rather than "", so callers can
    // tell an absent TSV flag from an empty one.
    const auto value = cms ? cms->objectForKey(key) : std::nullopt;
    if (!value || value->is_null()) return std::nullopt;
    return text::scalarText(*value);
}

void QvlID3DataProcessor::setCms(const std::string& key, const Value& value) {
    if (auto cms = cmsInfoDict()) cms->setObjectForKey(value, key);
}

bool QvlID3DataProcessor::rtvodIsFd() const {
    // An FD rtvod needs both a non-empty zub_rtvod and a true zub_fdrtvod.
    if (cmsText("zub_rtvod").empty()) return false;
    return text::boolValue(cmsText("zub_fdrtvod"));
}

bool QvlID3DataProcessor::collectsTagsForPings() const {
    // Only lxbm in interval sessions collects tags into its pings and reports a viewability type.
    return processorType() == kProductTypeLxbm && inSessionType() == kSessionTypeInterval;
}

void QvlID3DataProcessor::setId3TagsString(std::string v) {
    id3TagsString_ = std::move(v);
    // A list given whole is one entry: its tags' boundaries are unknown.
    id3TagEntrySizes_.clear();
    if (id3TagsString_.empty()) {
        id3FirstTag_.clear();
    } else {
        id3TagEntrySizes_.push_back(id3TagsString_.size());
    }
}

// --- start and metadata -------------------------------------------------------------------------

void QvlID3DataProcessor::processStartWithArrivalTime(const Value& playInfo, double arrivalTime) {
    // A negative arrival time drops the call before any state changes.
    if (arrivalTime < 0) {
        log(kLevelWarn, kNegativeArrivalTime);
        return;
    }
    const Value newChannel = text::member(playInfo, "channelname");
    // Only the collecting processor warns about a missing channel, at info level; the start still
    // goes on.
    if (collectsTagsForPings() && QvlUtil::isNullOrEmpty(newChannel)) {
        if (auto l = logger()) l->logWithLevelFormat(kLevelInfo, "Parameter %s should not be empty or null", "channelname");
    }
    // Without a stored play info dictionary, nothing is compared or flushed.
    if (playInfoDict().is_object()) {
        const Value previous = text::member(playInfoDict(), "zub_channelname");
        // Null and empty channels count alike. The flush happens when only one side has a channel
        // or the texts differ; e.g. "A" to "" flushes, while "" to null does not.
        const bool hasNew = !QvlUtil::isNullOrEmpty(newChannel);
        const bool hadPrevious = !QvlUtil::isNullOrEmpty(previous);
        // The pings of the previous channel leave before the channel changes.
        if (hasNew != hadPrevious || (hasNew && text::scalarText(newChannel) != text::scalarText(previous))) {
            flushPendingWithArrivalTime(arrivalTime, true);
        }
    }
    // The base start runs after the flush, so the flushed pings leave under the previous channel.
    QvlDataProcess::processStartWithArrivalTime(playInfo, arrivalTime);
    auto cms = cmsInfoDict();
    const Value& play = playInfoDict();
    if (!cms || !play.is_object()) return;
    // Non-null play-info entries are set into the CMS dictionary after the base start; null
    // entries leave the CMS value untouched.
    for (auto it = play.begin(); it != play.end(); ++it) {
        if (!it.value().is_null()) cms->setObjectForKey(it.value(), it.key());
    }
}

bool QvlID3DataProcessor::validateInputMetadata(const Value& metadata, uint32_t contentType) {
    // lxbm ignores ad metadata entirely; id3 and tqzid3 go through the default processor's checks.
    if (contentType == kContentTypeAd && processorType() == kProductTypeLxbm) {
        if (auto l = logger()) {
            l->logWithLevelFormat(kLevelDebug, "PID : (%i, %s, %s) Metadata for ad, skip it.", processorId(),
                                  tagText("zub_product").c_str(), tagText("zub_cadence").c_str());
        }
        return false;
    }
    return QvlDataProcess::validateInputMetadata(metadata, contentType);
}

void QvlID3DataProcessor::processMetadataWithKjmGuidAndArrivalTime(const Value& metadata, const std::string&,
                                                                   double arrivalTime) {
    if (arrivalTime < 0) {
        log(kLevelWarn, kNegativeArrivalTime);
        return;
    }
    if (!validateInputMetadata(metadata, defineContentTypeFromMetadata(metadata))) return;
    const uint32_t type = processorType();

    auto mapped = QvlMappingDictionary::create(errorReporter(), metadata.is_object() ? metadata : Value::object(),
                                               globalCmsMap());
    if (!mapped) return;
    // The global XOR seed is put into the mapped metadata before the CMS dictionary is built from
    // it.
    mapped->setObjectForKey(globalValue("zub_xorseed"), std::string("zub_xorseed"));
    configureActiveContentAndVidType(*mapped);
    const std::string activeContent = text::scalarText(mapped->objectForKey(std::string("zub_ac")));
    const std::string assetId = text::scalarText(mapped->objectForKey(std::string("zub_assetid")));

    bool assetChanged = false;
    // Only tqzid3 tracks asset changes here, and only for non-ad content, so an ad break inside
    // one asset is not a change. E.g. ("content","A"), then ("ad",...), then ("content","A") never
    // flushes.
    if (type == kProductTypeTqzID3 && activeContent != "ad" &&
        (activeContent != previousNonAdActiveContent() || assetId != previousNonAdAssetId())) {
        setPreviousNonAdActiveContent(activeContent);
        setPreviousNonAdAssetId(assetId);
        // The pings of the previous asset leave with its own variables, before they change.
        flushPendingWithArrivalTime(arrivalTime, true);
        resetMetadataInfo();
        assetChanged = true;
    }

    configureCMSInfoDictionary(*mapped);
    // The view pattern source follows the new metadata's zub_tagpresence.
    setViewPatternSource(text::intValue(cmsText("zub_tagpresence")));
    applyOnMetadataDetectedFilterLogic();

    // Station handling is for tqzid3 only, and it stops once the metadata filter has disabled the
    // processor.
    if (type != kProductTypeTqzID3 || disableFlag()) return;
    if (auto cms = cmsInfoDict()) {
        // A non-null default station id replaces zub_stationid before the asset-id rules read the
        // dictionary.
        const auto stationDefault = cms->objectForKey(std::string("zub_stationiddefault"));
        if (stationDefault && !stationDefault->is_null()) cms->setObjectForKey(stationDefault, std::string("zub_stationid"));
    }
    // When the asset-id rules return false, nothing is restarted.
    if (!applyOnAssetIdChangeFilter()) return;
    const std::string cmsAssetId = cmsText("zub_assetid");
    // A disabled processor restarts its station and count under the CMS asset id. An enabled one
    // restarts only on an asset change, keyed by the null CID when the timer is an FD or PC
    // offset, and by the asset id otherwise.
    if (disableFlag()) {
        resetStationAndCount(cmsAssetId);
    } else if (assetChanged) {
        const auto tag = pId3Tag();
        const bool cidTimer = zubTimer() == kPcOffset || zubTimer() == kFdOffset;
        resetStationAndCount(cidTimer && tag ? tag->nullCID() : cmsAssetId);
    }
}

// --- tags ---------------------------------------------------------------------------------------

void QvlID3DataProcessor::processID3WithKxbmGuidAndArrivalTime(const std::string& id3, const std::string& kxbmGuid,
                                                               double arrivalTime) {
    if (arrivalTime < 0) {
        log(kLevelWarn, kNegativeArrivalTime);
        return;
    }
    // The guid becomes the session id at a new session, so tags without one are dropped at debug
    // level.
    if (kxbmGuid.empty()) {
        log(kLevelDebug, "KXBM guid cannot be nil or empty");
        return;
    }
    auto tag = pId3Tag();
    if (!tag) {
        log(kLevelInfo, "ID3 tag cannot be nil");
        return;
    }
    const uint32_t type = processorType();
    const auto validated = tag->validateId3Tag(id3);
    // Invalid tags stop here: tqzid3 and lxbm report error 3, while plain id3 drops them silently.
    if (!validated) {
        if (type != kProductTypeID3) {
            if (auto reporter = errorReporter()) {
                reporter->reportErrorWithCodeMessage(3, "ID3 processing stopped for this processor. Invalid ID3 tag");
            }
        }
        return;
    }
    const std::string& current = *validated;
    // Remembered so that processEnd can tell whether a tag was seen since the last end or restart.
    lastId3Tag_ = current;

    // A new session flushes pending pings first, so they leave under the old session. Outside
    // daypart sessions it then replaces the tag state and forgets the shared TSV data.
    const bool newSession = tag->isNewSessionNeededForID3Tag(current, rtvodIsFd());
    if (newSession) {
        flushPendingWithArrivalTime(arrivalTime, true);
        if (inSessionType() != kSessionTypeDaypart) {
            newPatternObject();
            auto engine = worker();
            if (auto manager = engine ? engine->dataProcessRequestManager() : nullptr) manager->resetTsvData();
        }
        id3sequence_ = 0;
        setSessionId(kxbmGuid);
        if (auto l = logger()) {
            l->logWithLevelFormat(kLevelDebug, "New session (%s), PID=%d (KXBM)", sessionId().c_str(), static_cast<int>(type));
        }
        if (auto engine = worker()) engine->newSessionStartedForProcessor(shared_from_this());
        // newPatternObject replaced the tag state, so it is read again; the old pointer would load
        // the tag into the discarded state.
        tag = pId3Tag();
        if (!tag) return;
    } else if (tag->isSessionCidChangedForTimer(zubTimer(), current)) {
        flushPendingWithArrivalTime(arrivalTime, true);
    }

    tag->loadID3Tag(current, type == kProductTypeTqzID3 || type == kProductTypeLxbm);
    // For plain id3, a disabled processor enters this block on each tag, so without onsendid3
    // rules it is re-enabled here. With rules, the filter decides, and a disabled result ends the
    // tag's handling.
    if (tag->isSessionCidChanged() || (type == kProductTypeID3 && disableFlag())) {
        if (tag->isSessionFdCidChanged()) setCms("zub_fdcid", Value(tag->sessionFdCid()));
        if (tag->isSessionPcCidChanged()) setCms("zub_pccid", Value(tag->sessionPcCid()));
        if (auto l = logger()) {
            l->logWithLevelFormat(kLevelDebug, "PID : (%i) PC_Cid=%s, FD_Cid=%s, %i, %i", processorId(),
                                  tag->sessionPcCid().c_str(), tag->sessionFdCid().c_str(),
                                  tag->isSessionPcCidChanged() ? 1 : 0, tag->isSessionFdCidChanged() ? 1 : 0);
        }
        const auto rules = globalValue("onsendid3");
        if (rules && !rules->is_null()) {
            applyId3Filter();
            if (disableFlag()) return;
        } else if (type == kProductTypeID3) {
            setDisableFlag(false);
        }
    }

    setViewPatternSource(text::intValue(cmsText("zub_tagpresence")));
    if (auto l = logger()) {
        l->logWithLevelFormat(kLevelDebug, "Pid(%d): TSVal: %s PC offset: %s; FD offset: %s; arrival time: %f;  TagPresence:%d",
                              processorId(), cmsOptionalText("zub_tsvflag").value_or(text::describeMissing()).c_str(),
                              tag->pcTimeOffset().c_str(), tag->fdTimeOffset().c_str(), arrivalTime, viewPatternSource());
    }
    // A disabled processor keeps the tag loaded but makes no TSV lookup, offset or ping.
    if (disableFlag()) return;

    std::optional<std::string> tsvValue;
    // Info tags skip CID bookkeeping and offsets; plain id3 still lists them, and the other
    // products still prepare pings.
    if (!tag->isInfoTag()) {
        // Segment prefix, zub_at and ping count restart with each new session or timer CID change;
        // e.g. a new FD CID under the FD timer zeroes the count.
        if (newSession || tag->isTimerCidChanged(zubTimer())) {
            setSegmentPrefix(tagText("zub_segmentprefix"));
            const Value at = text::member(tagConfigDefaultDict(), "zub_at");
            if (!at.is_null()) setCms("zub_at", at);
            setCurrentPingCount(0);
        }
        // FD runs before PC, because the PC pass sends a TSV lookup only when no usable FD CID is
        // known or rtvod is FD. Either pass can disable the processor before the next one runs.
        for (const int which : {kWhichFd, kWhichPc}) {
            processCidChange(which, arrivalTime, &tsvValue);
            if (disableFlag()) return;
            calculateCidTimeAndOffset(which, arrivalTime);
        }
        tag = pId3Tag();
        if (!tag) return;
        // Tags are collected only while the timer's newest CID is a real one; tags under the null
        // CID stay out of pings.
        if (collectsTagsForPings()) {
            const std::string& newestTimerCid = zubTimer() == kPcOffset ? tag->newestPcCid() : tag->newestFdCid();
            if (newestTimerCid != tag->nullCID()) collectTagForPings(tagEntry(arrivalTime, current), current);
        }
    }

    // Plain id3 makes no segment pings. The tag goes into the raw list with the TSV value captured
    // by processCidChange, which is nullopt when no lookup was made.
    if (type == kProductTypeID3) {
        updateId3TagsStringWithTsvValue(tsvValue, arrivalTime);
        return;
    }
    // A spent ping budget stops preparation except in daypart sessions, and the upload waits while
    // pings are delayed.
    if (isPingBudgetSpent() && inSessionType() != kSessionTypeDaypart) return;
    if (preparePingToSend(arrivalTime, false) && !delayedPings()) requestUpload();
}

void QvlID3DataProcessor::processCidChange(int which, double arrivalTime, std::optional<std::string>* tsvValue) {
    // A null out pointer turns the call into a no-op.
    if (!tsvValue) return;
    const auto tag = pId3Tag();
    if (!tag) return;
    const bool changed = which == kWhichFd ? tag->isSessionFdCidChanged() : tag->isSessionPcCidChanged();
    if (changed) {
        // Once this pass's CID changed, the CMS CIDs take the tag's newest values rather than the
        // session ones.
        setCms("zub_breakout", Value(tag->breakout()));
        setCms("zub_fdcid", Value(tag->newestFdCid()));
        setCms("zub_pccid", Value(tag->newestPcCid()));
        if (tag->isTimerCidChanged(zubTimer())) {
            // The cid-changed and oncomplete rules run only when the CID the timer follows
            // changed.
            applyCidChangedFilter(which);
            if (disableFlag()) return;
        }
        const std::string& nullCid = tag->nullCID();
        // An FD CID is known when the session FD CID is set and neither it nor the newest FD CID
        // is the null CID.
        const bool fdKnown = !tag->sessionFdCid().empty() && tag->sessionFdCid() != nullCid && tag->newestFdCid() != nullCid;
        // An FD change sends a TSV lookup. A PC change sends one only without a known FD CID or
        // when rtvod is FD; otherwise the stored TSV answer is compared below.
        if (which == kWhichFd || !fdKnown || rtvodIsFd()) {
            *tsvValue = cmsOptionalText("zub_tsvflag");
            // The flag handed back was read before this overwrite and before the lookup, so raw
            // rows close the earlier tags under the flag they were seen with.
            const Value tagTsv = text::member(tagConfigDefaultDict(), "zub_tsvflag");
            if (!tagTsv.is_null()) setCms("zub_tsvflag", tagTsv);
            // The rtvod values are cleared before the lookup, which may apply its answer before it
            // returns.
            setCms("zub_rtvod", Value(""));
            setCms("zub_fdrtvod", Value(""));
            // runLookup can block for up to 30 s and apply the answer before returning, so the
            // disable check below already sees that answer.
            performTSVRequestWithID3(tag->fullID3Tag());
            if (auto cms = cmsInfoDict(); cms && chkDisable(cms->objectForKey(std::string("zub_disabled")))) {
                if (auto l = logger()) {
                    l->logWithLevelFormat(kLevelDebug, "PID : (%i, %s, %s) Disabled on FD CID changed and after send TSV",
                                          processorId(), tagText("zub_product").c_str(), cadence().c_str());
                }
            }
            return;
        }
    }

    // A TSV answer another tag (or processor) received is taken over when it differs.
    auto engine = worker();
    auto manager = engine ? engine->dataProcessRequestManager() : nullptr;
    const auto stored = manager ? manager->tsvDict() : std::nullopt;
    if (!stored) return;
    // The first of the three keys that differs from the stored answer triggers one full copy; e.g.
    // equal TSV flags but a different zub_rtvod still copy.
    for (const char* key : {"zub_tsvflag", "zub_rtvod", "zub_fdrtvod"}) {
        const Value mine = cmsInfoDict() ? cmsInfoDict()->objectForKey(std::string(key)).value_or(Value()) : Value();
        if (mine == text::member(*stored, key)) continue;
        if (auto l = logger()) {
            l->logWithLevelFormat(kLevelDebug, "Pid(%d): Copy TSV = %s", processorId(),
                                  text::describe(text::member(*stored, "zub_tsvflag")).c_str());
        }
        updateTSVWithDictionary(*stored);
        return;
    }
}

void QvlID3DataProcessor::calculateCidTimeAndOffset(int which, double arrivalTime) {
    const auto tag = pId3Tag();
    if (!tag) return;
    const char* timerName = which == kWhichFd ? kFdOffset : kPcOffset;
    if (zubTimer() != timerName) return;
    // Only the pass that matches the timer records an offset.
    const int64_t offset = text::integerValue(which == kWhichFd ? tag->fdTimeOffset() : tag->pcTimeOffset());
    std::string timecode = cmsText(which == kWhichFd ? "zub_fdtimecode" : "zub_pctimecode");
    // PC falls back to the FD timecode when it has none.
    if (which == kWhichPc && timecode.empty()) timecode = cmsText("zub_fdtimecode");
    int64_t position = offset;
    // With the daypart cadence the timecode is added to the offset, saturating; e.g. offset 30
    // with timecode 3600 gives 3630. Other cadences use the offset alone.
    if (cadence() == "daypart" && !timecode.empty()) position = saturatedSum(position, text::integerValue(timecode));
    // addOffset gets both the adjusted and the raw position; a true result means it appended,
    // which is logged.
    if (tag->addOffset(adjustPosition(position), position, arrivalTime)) {
        if (auto l = logger()) l->logWithLevelFormat(kLevelDebug, "KXBM: append %s tag %s", timerName, tag->fullID3Tag().c_str());
    }
}

// --- filters ------------------------------------------------------------------------------------

void QvlID3DataProcessor::applyId3Filter() {
    auto cms = cmsInfoDict();
    // The filters see the tag defaults with the CMS dictionary on top, so CMS entries win for
    // shared keys.
    Value input = overlaid(tagConfigDefaultDict(), cms ? cms->getDictionary() : Value::object());
    const std::string acBefore = text::describe(text::member(input, "zub_ac"));
    const std::string vidBefore = text::describe(text::member(input, "zub_vidtype"));
    const uint32_t type = processorType();
    // id3 and lxbm are filtered as content whatever their values. tqzid3 gets "content" only for a
    // missing or null zub_ac or zub_vidtype.
    const bool alwaysContent = type == kProductTypeID3 || type == kProductTypeLxbm;
    for (const char* key : {"zub_ac", "zub_vidtype"}) {
        if (alwaysContent || text::member(input, key).is_null()) input[key] = "content";
    }
    const int pid = processorId();
    const std::string product = text::describe(text::member(input, "zub_product"));
    const std::string cadenceText = text::describe(text::member(input, "zub_cadence"));
    if (auto l = logger()) {
        l->logWithLevelFormat(kLevelDebug, "PID : (%i, %s, %s) acTmp=%s, vidTmp=%s", pid, product.c_str(),
                              cadenceText.c_str(), acBefore.c_str(), vidBefore.c_str());
    }
    // The CMS dictionary is replaced by a fresh one that holds only the filter output, so entries
    // the rules do not produce are gone.
    auto fresh = QvlMappingDictionary::create(errorReporter());
    // If the fresh dictionary cannot be made, the CMS dictionary stays as it was.
    if (!fresh) return;
    const auto rules = globalValue("onsendid3");
    if (rules && !rules->is_null()) {
        const Value filtered = QvlUtil::checkFilters(*rules, input, nullCidOption(), true);
        if (filtered.is_object()) fresh->setDictionary(filtered);
    }
    fresh->setMappingWithDictionary(globalCmsMap());
    setCmsInfoDict(fresh);
    const bool disabled = chkDisable(fresh->objectForKey(std::string("zub_disabled")));
    if (auto l = logger()) {
        l->logWithLevelFormat(kLevelDebug, disabled ? "PID : (%i, %s, %s) Disabled on ID3 detected" : "PID : (%i, %s, %s) Enabled on ID3 detected",
                              pid, product.c_str(), cadenceText.c_str());
    }
}

void QvlID3DataProcessor::applyCidChangedFilter(int which) {
    auto cms = cmsInfoDict();
    if (!cms) return;
    const char* label = which == kWhichFd ? "FD" : "PC";
    const std::string product = tagText("zub_product");
    Value current = cms->getDictionary();

    const auto cidRules = globalValue(which == kWhichFd ? "onid3fdcidchanged" : "onid3pccidchanged");
    if (cidRules && !cidRules->is_null()) {
        // The CID rules and then the oncomplete rules filter the current CMS entries in turn.
        current = QvlUtil::checkFilters(*cidRules, current, nullCidOption(), true);
        const Value disabled = text::member(current, "zub_disabled");
        // A disabled result is stored at once, and the oncomplete rules are skipped.
        if (chkDisable(disabled.is_null() ? std::nullopt : std::optional<Value>(disabled))) {
            if (auto l = logger()) {
                l->logWithLevelFormat(kLevelDebug, "PID : (%i, %s, %s) Disabled on %s CID changed", processorId(),
                                      product.c_str(), cadence().c_str(), label);
            }
            cms->setDictionary(current);
            return;
        }
    }
    const auto completeRules = globalValue("oncomplete");
    if (!completeRules || completeRules->is_null()) return;
    current = QvlUtil::checkFilters(*completeRules, current, nullCidOption(), true);
    cms->setDictionary(current);
    if (chkDisable(cms->objectForKey(std::string("zub_disabled")))) {
        if (auto l = logger()) {
            l->logWithLevelFormat(kLevelDebug, "PID : (%i, %s, %s) Disabled on %s CID changed and onComplete", processorId(),
                                  product.c_str(), cadence().c_str(), label);
        }
    }
}

// --- TSV lookups --------------------------------------------------------------------------------

void QvlID3DataProcessor::performTSVRequestWithID3(const std::string& id3) {
    auto request = QvlTSVRequest::create();
    // The lookup carries the tag it was made for and a snapshot of the CMS dictionary.
    request->setRawID3(id3);
    request->setWorker(worker());
    auto cms = cmsInfoDict();
    request->setContentMetadata(cms ? cms->getDictionary() : Value::object());

    const auto tag = pId3Tag();
    const bool pcTimer = zubTimer() == kPcOffset;
    const std::string cid = tag ? (pcTimer ? tag->sessionPcCid() : tag->sessionFdCid()) : std::string();
    const std::string offset = tag ? (pcTimer ? tag->pcTimeOffset() : tag->fdTimeOffset()) : std::string();
    // The timer's session CID and offset only label the log lines.
    const std::string subject = text::format(pcTimer ? "Pid(%d): PC CID: %s; Offset: %s " : "Pid(%d): FD CID: %s; Offset: %s ",
                                             processorId(), cid.c_str(), offset.c_str());
    log(kLevelDebug, subject + ". Wait for Timer TSV ");
    // Replaces any lookup in flight. The answer reaches applyLookupOutcome on this queue, either
    // within the wait or later.
    runLookup(request, subject + ". Received for Timer TSV");
}

void QvlID3DataProcessor::applyLookupOutcome(const LookupOutcome& outcome) {
    // TSV answers go to the TSV handler; any other request, such as a station lookup, goes to the
    // default processor.
    if (!std::dynamic_pointer_cast<QvlTSVRequest>(outcome.request)) {
        QvlDataProcess::applyLookupOutcome(outcome);
        return;
    }
    if (handleTSVBlock_) handleTSVBlock_(outcome.request, outcome.result, outcome.error);
}

void QvlID3DataProcessor::handleTSVResult(const std::shared_ptr<QvlDataProcessRequest>& request,
                                          const std::optional<Value>& result,
                                          const std::optional<QvlDataProcessRequestError>& error) {
    auto tsv = std::dynamic_pointer_cast<QvlTSVRequest>(request);
    if (!tsv) return;
    auto engine = worker();
    auto manager = engine ? engine->dataProcessRequestManager() : nullptr;
    const int pid = processorId();
    auto l = logger();

    // An answer counts only when no error comes with it. It is stored in the request manager
    // together with its tag, along with a non-empty rtvod, and then merged.
    if (result && !error) {
        if (manager) manager->setTsvDictWithId3(*result, tsv->rawID3());
        if (l) {
            l->logWithLevelFormat(kLevelDebug, "%s Pid(%d): Received TSV = %s", tsv->description().c_str(), pid,
                                  text::describe(text::member(*result, "zub_tsvflag")).c_str());
        }
        const std::string rtvod = text::scalarText(text::member(*result, "zub_rtvod"));
        if (!rtvod.empty()) {
            if (manager) manager->setRtvod(rtvod);
            if (l) l->logWithLevelFormat(kLevelDebug, "%s Pid(%d): Received RTVOD = %s", tsv->description().c_str(), pid, rtvod.c_str());
        }
        updateTSVWithDictionary(*result);
        return;
    }
    // ErrorAlreadyDone reuses the manager's stored answer when one exists, and ErrorIncompleteUrl
    // forgets it; other errors change nothing.
    const int64_t code = error ? error->code : 0;
    if (code == QvlDataProcessRequest::ErrorAlreadyDone) {
        const auto stored = manager ? manager->tsvDict() : std::nullopt;
        if (!stored) return;
        updateTSVWithDictionary(*stored);
        if (l) {
            l->logWithLevelFormat(kLevelDebug, "%s Pid(%d): Copy TSV = %s", tsv->description().c_str(), pid,
                                  text::describe(text::member(*stored, "zub_tsvflag")).c_str());
        }
    } else if (code == QvlDataProcessRequest::ErrorIncompleteUrl) {
        if (manager) manager->setTsvDictWithId3(std::nullopt, std::nullopt);
    }
}

// TSV answers go through the "zub_servicefilter" rules under "tsv", as station answers go under
// "stn".
void QvlID3DataProcessor::updateTSVWithDictionary(const Value& result) { applyServiceFilter("tsv", result); }

void QvlID3DataProcessor::applyOnPingCreateLogicWithImmediately(bool immediately) {
    // The TSV lookup for the current full tag is repeated only in one case. It needs non-immediate
    // ping creation on a collecting processor with zub_rtvodenabled true, and only while the
    // manager holds no rtvod.
    if (immediately || !collectsTagsForPings()) return;
    const std::string enabled = cmsText("zub_rtvodenabled");
    if (enabled.empty() || !text::boolValue(enabled)) return;
    auto engine = worker();
    auto manager = engine ? engine->dataProcessRequestManager() : nullptr;
    if (manager && manager->rtvod()) return;
    const auto tag = pId3Tag();
    if (tag && !tag->fullID3Tag().empty()) performTSVRequestWithID3(tag->fullID3Tag());
}

// --- pings and raw records ----------------------------------------------------------------------

std::string QvlID3DataProcessor::id3DataText(const std::optional<std::string>& tsvValue) const {
    // Example: sequence 3, clock source "c", flag "1" and list "12,A" give "3:c:1:12,A"; a missing
    // flag writes kUnknownTsv.
    return std::to_string(id3sequence_) + ":" + text::scalarText(globalValue("zub_clocksrc")) + ":" +
           tsvValue.value_or(kUnknownTsv) + ":" + id3TagsString_;
}

bool QvlID3DataProcessor::fitsInPing(const std::string& list) const {
    // The length counts UTF-16 units of the URL and the list, plus kUrlReserve. E.g. a 400-unit
    // URL and a 1500-unit list fit a limit of 2000 only when the reserve is at most 100.
    const int64_t length = static_cast<int64_t>(text::utf16Length(url())) + static_cast<int64_t>(text::utf16Length(list)) + kUrlReserve;
    return length <= maxTpLength_;
}

void QvlID3DataProcessor::openTagList(const std::string& entry, const std::string& tag) {
    id3TagsString_ = entry;
    // The sizes hold one length per entry, delimiters excluded; the trimming in collectTagForPings
    // relies on them.
    id3TagEntrySizes_.assign(1, entry.size());
    id3FirstTag_ = tag;
}

void QvlID3DataProcessor::appendTagEntry(const std::string& entry) {
    id3TagsString_ += id3Delimiter_;
    id3TagsString_ += entry;
    id3TagEntrySizes_.push_back(entry.size());
}

void QvlID3DataProcessor::collectTagForPings(const std::string& entry, const std::string& tag) {
    // The next ping takes the whole list, however long: the ping length limit is the raw
    // records' alone.
    if (id3TagsString_.empty()) {
        openTagList(entry, tag);
        return;
    }
    appendTagEntry(entry);
    // A list within kMaxCollectedTagsBytes drops nothing.
    if (id3TagsString_.size() <= kMaxCollectedTagsBytes) return;
    // No ping took the list for hours: the oldest tags give way to the newest.
    // The entries to drop are measured first and cut in one erase: the list is megabytes long.
    size_t dropped = 0;
    size_t cut = 0;
    int64_t firstDropped = 0;
    int64_t lastDropped = 0;
    // At least one entry is kept, so a single oversized entry stays whole.
    while (id3TagsString_.size() - cut > kMaxCollectedTagsBytes && id3TagEntrySizes_.size() > 1) {
        const std::string_view entry = std::string_view(id3TagsString_).substr(cut, id3TagEntrySizes_.front());
        // The arrival seconds are read back from before the entry's comma, for the log only.
        const int64_t seconds = text::integerValue(entry.substr(0, entry.find(',')));
        if (dropped == 0) firstDropped = seconds;
        lastDropped = seconds;
        // Each dropped entry takes the delimiter after it; e.g. with a 3-byte delimiter, dropping
        // "10,A" cuts 7 bytes.
        cut = std::min(id3TagsString_.size(), cut + entry.size() + id3Delimiter_.size());
        id3TagEntrySizes_.pop_front();
        ++dropped;
    }
    if (dropped == 0) return;
    id3TagsString_.erase(0, cut);
    const size_t comma = id3TagsString_.find(',');
    // The new first entry gives the first tag, the text after its comma; with no comma in that
    // entry the first tag is empty.
    id3FirstTag_ = comma < id3TagEntrySizes_.front() ? id3TagsString_.substr(comma + 1, id3TagEntrySizes_.front() - comma - 1)
                                                     : std::string();
    // A tag arrives every 2 s for as long as no ping takes the list: the first drop of such an
    // outage is logged, and its count once a ping takes the list again.
    const bool firstOfOutage = droppedTags_ == 0;
    if (firstOfOutage) firstDroppedArrival_ = firstDropped;
    lastDroppedArrival_ = lastDropped;
    droppedTags_ += dropped;
    if (!firstOfOutage) return;
    if (auto l = logger()) {
        l->logWithLevelFormat(kLevelError,
                              "Pid(%d): no ping took the ID3 tags; the oldest are dropped (the first of arrival %lld s) to "
                              "keep %zu tags within %zu bytes, until a ping takes them",
                              processorId(), static_cast<long long>(firstDropped), id3TagEntrySizes_.size(),
                              kMaxCollectedTagsBytes);
    }
}

void QvlID3DataProcessor::reportDroppedTags() {
    // Nothing is logged when no tag was dropped. After the report the count restarts, so the next
    // drop begins a new outage.
    if (droppedTags_ == 0) return;
    if (auto l = logger()) {
        l->logWithLevelFormat(kLevelError,
                              "Pid(%d): a ping took the ID3 tags again; %llu oldest were dropped (arrival %lld s to %lld s)",
                              processorId(), static_cast<unsigned long long>(droppedTags_),
                              static_cast<long long>(firstDroppedArrival_), static_cast<long long>(lastDroppedArrival_));
    }
    droppedTags_ = 0;
}

bool QvlID3DataProcessor::createPingForDictionary(const Value& dictionary, double arrivalTime) {
    if (arrivalTime < 0) return false;
    Value ping = dictionary.is_object() ? dictionary : Value::object();
    if (collectsTagsForPings()) {
        // A collecting processor sends zub_id3data even when it is empty. A non-empty list is
        // consumed here, advancing the sequence, before the base ping creation runs.
        if (id3TagsString_.empty()) {
            ping["zub_id3data"] = "";
        } else {
            ping["zub_id3data"] = id3DataText(cmsOptionalText("zub_tsvflag"));
            ++id3sequence_;
            setId3TagsString(std::string());
            reportDroppedTags();
        }
    }
    const bool created = QvlDataProcess::createPingForDictionary(ping, arrivalTime);
    // The first duration ping made in force mode ends force mode.
    if (const auto tag = pId3Tag(); tag && isDurationPingFromDictionary(ping) && tag->enableForcePingMode()) {
        tag->setEnableForcePingMode(false);
    }
    return created;
}

void QvlID3DataProcessor::updateId3TagsStringWithTsvValue(std::optional<std::string> tsvValue, double arrivalTime) {
    const auto tag = pId3Tag();
    const std::string full = tag ? tag->fullID3Tag() : std::string();
    const std::string entry = tagEntry(arrivalTime, full);
    // listOpen and tsvGiven record the state before tsvValue is filled in below.
    const bool listOpen = !id3TagsString_.empty();
    const bool tsvGiven = tsvValue.has_value();
    const std::string candidate = listOpen ? id3TagsString_ + id3Delimiter_ + entry : entry;
    // A new list starts its first-tag time at this arrival.
    if (!listOpen) id3FirstTs_ = arrivalTime;
    // A row closed without a lookup takes the current CMS flag.
    if (!tsvValue && listOpen) tsvValue = cmsOptionalText("zub_tsvflag");
    // The tag joins the list when no lookup was made for it, or no list is open, and the result
    // fits a ping. Otherwise the open list becomes a row and the tag starts a new list. E.g. a
    // lookup at a CID change closes the old tags under the flag captured before that lookup.
    if ((!tsvGiven || !listOpen) && fitsInPing(candidate)) {
        if (listOpen) {
            appendTagEntry(entry);
        } else {
            openTagList(entry, full);
        }
        return;
    }
    // With no list open this writes nothing, but the upload is still requested, and the tag starts
    // a list even when it alone is too long.
    cacheID3RawString(tsvValue);
    if (!delayedPings()) requestUpload();
    id3FirstTs_ = arrivalTime;
    openTagList(entry, full);
}

bool QvlID3DataProcessor::cacheID3RawString(const std::optional<std::string>& tsvValue) {
    // An empty list or a missing engine writes nothing and still reports success.
    if (id3TagsString_.empty()) return true;
    auto engine = worker();
    if (!engine) return true;

    const std::string clock = text::scalarText(globalValue("zub_clocksrc"));
    const std::string tsv = tsvValue.value_or(kUnknownTsv);
    const std::string data = id3DataText(tsvValue);
    // The record is labelled with the CIDs of the tags it holds (its first tag), whatever the
    // CMS dictionary says by now: a CID change writes the old tags under the old CIDs.
    const auto tag = pId3Tag();
    const std::string nullCid = effectiveNullCid();
    const std::vector<std::string> fields = QvlID3Tag::splitFields(id3FirstTag_);
    // A field that lies outside the first tag, or is empty, gives the null CID. Without a tag
    // state, indices 1 (PC) and 2 (FD) are used.
    auto field = [&](int index) {
        return index >= 0 && static_cast<size_t>(index) < fields.size() && !fields[index].empty() ? fields[index] : nullCid;
    };
    const std::string pcCid = field(tag ? tag->idxFieldPcCid() : 1);
    const std::string fdCid = field(tag ? tag->idxFieldFdCid() : 2);

    if (auto l = logger()) {
        l->logWithLevelFormat(kLevelDebug, "Create ping %s-%s-%s pid(%d) sessTypeId(%d) clock(%s) tsv(%s) pc-cid(%s) fd-cid(%s)",
                              cadence().c_str(), cmsDescription("zub_product").c_str(), zubTimer().c_str(), processorId(),
                              static_cast<int>(inSessionType()), clock.c_str(), tsv.c_str(), pcCid.c_str(), fdCid.c_str());
    }

    auto cms = cmsInfoDict();
    Value record = cms ? cms->getDictionary() : Value::object();
    if (!record.is_object()) record = Value::object();
    // The record's CIDs override the CMS ones, and sequence, clock source, first-tag time, session
    // and data are added.
    record["zub_fdcid"] = fdCid;
    record["zub_pccid"] = pcCid;
    record["zub_id3seq"] = std::to_string(id3sequence_);
    record["zub_id3clocksrc"] = clock;
    record["zub_id3firstts"] = std::to_string(QvlUtil::wholeSeconds(id3FirstTs_));
    if (!sessionId().empty()) record["zub_sessionid"] = sessionId();
    record["zub_id3data"] = data;

    // The device id is refreshed before addUserFields fills in the user fields and returns the
    // device id for the row.
    engine->refreshDeviceIdAndFireUAIDPings(true);
    const std::string deviceId = addUserFields(record, *engine);

    auto configManager = config();
    // The configured request method, or GET without a configuration, is combined with the record's
    // zub_prefrequestmethod.
    const std::string method = QvlUtil::httpMethodWithRequestMethodPrefMethod(
        configManager ? configManager->requestMethod() : std::string("GET"),
        text::scalarText(text::member(record, "zub_prefrequestmethod")));
    // The tags reach the row only as JSON the library writes itself.
    const std::string message = text::dumpJson(record);
    const double firstTs = id3FirstTs_;
    const int pid = processorId();
    bool written = false;
    auto database = meterDatabase();
    if (database) {
        // The insert runs synchronously on the cache queue, so the by-reference captures stay
        // valid. A ping made before the app was disabled is not written.
        dispatch_sync_safe(errorReporter(), dataCacheQueue(), [&] {
            if (pingMadeBeforeAppDisable()) return;
            written = database->insertRecord(message, QvlCache::kMessageTypeID3, QvlCache::kTableUpload, firstTs, pid, method,
                                             deviceId);
        });
    }
    if (written) log(kLevelInfo, "Ping created for " + cmsDescription("zub_product") + "-" + cadence() + " " + cmsDescription("zub_vidtype"));

    // The list is cleared, the first-tag time zeroed and the sequence advanced whether or not a
    // row was written.
    setId3TagsString(std::string());
    id3FirstTs_ = 0;
    ++id3sequence_;
    return true;
}

// --- flushing, stop, end, restart ---------------------------------------------------------------

void QvlID3DataProcessor::flushPendingWithArrivalTime(double arrivalTime, bool upload) {
    if (arrivalTime < 0) return;
    const uint32_t type = processorType();
    // tqzid3 and lxbm flush segment pings, and plain id3 turns its open list into a row with the
    // current TSV flag; other types do nothing.
    if (type == kProductTypeTqzID3 || type == kProductTypeLxbm) {
        QvlDataProcess::flushPendingWithArrivalTime(arrivalTime, upload);
        return;
    }
    if (type != kProductTypeID3) return;
    cacheID3RawString(cmsOptionalText("zub_tsvflag"));
    if (upload) requestUpload();
}

void QvlID3DataProcessor::processStopForTypeWithArrivalTime(uint32_t stopType, double arrivalTime) {
    if (arrivalTime < 0) return;
    // Only a new play (0) and a stop by the host (3) flush; an ad/content switch or an asset id
    // change keeps the pending data.
    if (stopType == 0 || stopType == 3) flushPendingWithArrivalTime(arrivalTime, true);
}

void QvlID3DataProcessor::processEndWithArrivalTimeInternalCall(double arrivalTime, bool) {
    // Force mode covers only the end's flush, and only for a collecting processor that saw a tag
    // since the last end or restart.
    if (auto tag = pId3Tag()) tag->setEnableForcePingMode(lastId3Tag_.has_value() && collectsTagsForPings());
    if (arrivalTime >= 0) {
        applyOnEndDetectedFilterLogic();
        flushPendingWithArrivalTime(arrivalTime, true);
    }
    // Force mode is cleared even for a negative arrival time, when no flush ran.
    if (auto tag = pId3Tag()) tag->setEnableForcePingMode(false);
    lastId3Tag_.reset();
}

void QvlID3DataProcessor::restartProcessor() {
    QvlDataProcess::restartProcessor();
    lastId3Tag_.reset();
    auto engine = worker();
    if (auto manager = engine ? engine->dataProcessRequestManager() : nullptr) manager->resetTsvData();
    // The CMS dictionary restarts from the tag defaults, dropping filter and TSV results; if it
    // cannot be made, the old one stays.
    if (auto fresh = QvlMappingDictionary::create(errorReporter(), tagConfigDefaultDict(), globalCmsMap())) setCmsInfoDict(fresh);
}

// --- viewability --------------------------------------------------------------------------------

std::optional<std::string> QvlID3DataProcessor::viewabilityType() const {
    // Only collecting processors report a viewability type, and only under an FD or PC offset
    // timer.
    if (!collectsTagsForPings()) return std::nullopt;
    if (zubTimer() == kFdOffset) return std::string("kxbmFd");
    if (zubTimer() == kPcOffset) return std::string("kxbmPc");
    return std::nullopt;
}

Value QvlID3DataProcessor::additionalViewabilityParameters() const {
    // Both parameters carry the same minimum interval threshold.
    return Value{{"ffThreshold", minIntervalThreshold()}, {"tickOffset", minIntervalThreshold()}};
}

bool QvlID3DataProcessor::shouldRequestVATimeSeriesToCacheForPlayhead(int64_t playhead) const {
    // A request is granted once the playhead has moved at least two thirds of the refresh count
    // since the last grant. E.g. with a count of 60, a move of 40 qualifies (60 >= 60) and 39 does
    // not (58.5).
    const double distance = std::fabs(static_cast<double>(lastUpdateTickPlayhead_) - static_cast<double>(playhead));
    if (distance * 1.5 < static_cast<double>(maxVATimeSeriesCacheRefreshIntervalCount())) return false;
    // Only a granted request moves the reference playhead, which is a mutable field because the
    // method is const.
    lastUpdateTickPlayhead_ = playhead;
    return true;
}

} // namespace quorvel
