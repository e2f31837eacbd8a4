/*
 * Turns player input (start, playheads, metadata, OTT, stop, end, shutdown) into pings for one
 * processor. Start and metadata are mapped through the CMS map; metadata also tracks the current
 * non-ad asset, pauses or resumes the pattern, runs the filter chains and then acts by product
 * type: a station lookup, a direct ping, or a station and count reset. Playheads feed the shared
 * tag object pId3Tag_, and preparePingToSend asks it for pings and builds each one from the CMS
 * dictionary. Station lookups finish on another thread; their outcomes wait in an inbox and are
 * applied on the processor's queue. The in-flight request is guarded by requestMutex_.
 */
#include "processing/QvlDataProcess.h"

#include "configuration/QvlConfigManager.h"
#include "foundation/QvlWorkerContext.h"
#include "foundation/QvlDispatchSafe.h"
#include "foundation/QvlErrorReporter.h"
#include "foundation/QvlGlobalsStorage.h"
#include "foundation/QvlLogger.h"
#include "foundation/QvlMappingDictionary.h"
#include "foundation/QvlUrlParser.h"
#include "foundation/QvlUtil.h"
#include "platform/SerialQueue.h"
#include "platform/Text.h"
#include "upload/QvlDataProcessRequestManager.h"
#include "upload/QvlDataTransfer.h"
#include "upload/QvlStationRequest.h"

#include <curl/curl.h>

#include <algorithm>
#include <cinttypes>
#include <limits>
#include <utility>

namespace quorvel {

namespace {

constexpr const char* kNegativeArrivalTime = "ArrivalTime cannot be negative";
// Timer names compared with zubTimer(): only the cmsoffset timer takes playheads into the pattern,
// while pcoffset and fdoffset choose which cid field gets the station text.
constexpr const char* kCmsOffset = "zub_cmsoffset";
constexpr const char* kPcOffset = "zub_pcoffset";
constexpr const char* kFdOffset = "zub_fdoffset";
constexpr unsigned kLevelInfo = 2;
constexpr unsigned kLevelWarn = 4;
constexpr unsigned kLevelDebug = 5;

/// The entry as the filter results give it to `chkDisable`: none when missing or null.
std::optional<Value> entryOf(const Value& dictionary, const std::string& key) {
    Value value = text::member(dictionary, key);
    // A null entry and a missing entry come back the same way, so chkDisable cannot tell them
    // apart.
    if (value.is_null()) return std::nullopt;
    return value;
}

/// A value read as a 32-bit number: text with the platform's lenient reading.
int32_t intOf(const std::optional<Value>& value) {
    // Example: true reads 1 and false reads 0. A number is turned into text first and read by the
    // same lenient rule as strings; any other kind reads 0.
    if (!value) return 0;
    if (value->is_string()) return text::intValue(value->get_ref<const std::string&>());
    if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
    if (value->is_number()) return text::intValue(text::describe(*value));
    return 0;
}

// Discarded values, which the JSON library produces on a failed parse, count as absent just like
// missing or null ones.
bool isPresent(const std::optional<Value>& value) { return value && !value->is_null() && !value->is_discarded(); }

/// An absolute URL (scheme and host) that a ping can be sent to.
bool isValidUrl(const std::string& url) {
    if (url.empty()) return false;
    CURLU* handle = curl_url();
    if (!handle) return false;
    // With no flags, libcurl accepts only a full URL with a scheme, so text without a scheme fails
    // here.
    bool valid = curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    if (valid) {
        char* host = nullptr;
        // A URL can parse and still have no host, for example a file path, so the host must also
        // be non-empty.
        valid = curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host;
        curl_free(host);
    }
    // The handle is freed on both the valid and the invalid path.
    curl_url_cleanup(handle);
    return valid;
}

} // namespace

// --- creation and release ---------------------------------------------------------------------

std::shared_ptr<QvlDataProcess> QvlDataProcess::create(const std::shared_ptr<QvlWorkerContext>& worker, int64_t pid) {
    // The processor must be owned by a shared_ptr before it is initialized, because initialization
    // takes weak_from_this and newPatternObject takes shared_from_this.
    return finishCreation(std::shared_ptr<QvlDataProcess>(new QvlDataProcess()), worker, pid);
}

bool QvlDataProcess::initWithWorkerWithPid(const std::shared_ptr<QvlWorkerContext>& worker, int64_t pid) {
    if (!QvlBaseDataProcessor::initWithWorkerWithPid(worker, pid)) return false;
    // A new processor starts paused, so playheads are dropped until non-ad metadata resumes the
    // pattern.
    pausePattern_ = true;
    contentPlaybackEnded_ = false;
    const uint32_t type = processorType();
    // Ypx and Kwd processors require a "type" entry in their metadata.
    if (type == kProductTypeYpx || type == kProductTypeKwd) setRequiredMetadataParams({"type"});
    if (auto globals = worker->globals()) globals->setObjectForKey(Value("false"), std::string("zub_islive"));
    if (!pId3Tag_) newPatternObject();

    // The stored station block holds only a weak reference, so the processor does not keep itself
    // alive through its own member.
    std::weak_ptr<QvlBaseDataProcessor> weakSelf = weak_from_this();
    handleStationBlock_ = [weakSelf](const std::shared_ptr<QvlDataProcessRequest>& request, const std::optional<Value>& result,
                                     const std::optional<QvlDataProcessRequestError>& error) {
        // The weak reference has the base type; the object behind it is this QvlDataProcess, so a
        // static cast is enough.
        auto self = std::static_pointer_cast<QvlDataProcess>(weakSelf.lock());
        if (self) self->handleStationResult(request, result, error);
    };
    return true;
}

QvlDataProcess::~QvlDataProcess() {
    log(kLevelDebug, "Exiting Data Processor");
    // The tag goes first, before any request is cancelled.
    pId3Tag_.reset();
    std::shared_ptr<QvlDataProcessRequest> inFlight;
    {
        std::lock_guard<std::mutex> lock(requestMutex_);
        inFlight = std::move(currentDataProcessRequest_);
    }
    if (inFlight) inFlight->cancel();
}

std::shared_ptr<QvlDataProcessRequest> QvlDataProcess::currentDataProcessRequest() const {
    // Returns a copy of the shared pointer, taken under the lock, so the caller keeps the request
    // alive even if runLookup replaces it.
    std::lock_guard<std::mutex> lock(requestMutex_);
    return currentDataProcessRequest_;
}

void QvlDataProcess::newPatternObject() {
    auto l = logger();
    // Two configured numbers: their product must not overflow (the pattern limits the size).
    const int64_t segmentSize = static_cast<int64_t>(segmentLength()) * static_cast<int64_t>(segmentBaseDuration());
    const int segment = static_cast<int>(std::clamp<int64_t>(segmentSize, std::numeric_limits<int32_t>::min(),
                                                             std::numeric_limits<int32_t>::max()));
    // Empty configured strings reach the tag as absent optionals, not as empty text.
    auto given = [](const std::string& value) { return value.empty() ? std::nullopt : std::optional<std::string>(value); };
    auto tag = std::make_shared<QvlID3Tag>(
        segment, segmentBaseDuration(), creditValue(), given(cidNull()), given(defaultBreakout()), sendQualifier(),
        inSessionType(), processorType() == kProductTypeLxbm, minIntervalThreshold(), maxIntervalThreshold(),
        given(zubTimer()), maxPingCount(), shortPingFormatValue(), defaultSegmentNumber(), std::weak_ptr<QvlLogger>(l),
        std::weak_ptr<QvlViewPatternDelegate>(std::static_pointer_cast<QvlViewPatternDelegate>(shared_from_this())));
    // A missing id3 map is passed on as a null value.
    tag->applyId3Map(globalValue("zub_id3map").value_or(Value()));
    const auto channels = globalValue("zub_chnlcountthrshld");
    const std::string channelText = channels && channels->is_string() ? channels->get<std::string>() : std::string();
    // A threshold that is missing, non-text or empty uses the default; otherwise the text is read
    // leniently, so "12" gives 12.
    tag->setMaxDaypartsNumber(channelText.empty() ? kQvlDefaultDaypartsNumber : text::intValue(channelText));
    // The member is set only after the tag is fully configured.
    pId3Tag_ = std::move(tag);
}

// --- start ------------------------------------------------------------------------------------

void QvlDataProcess::processStartWithArrivalTime(const Value& playInfo, double arrivalTime) {
    // Every timed entry point rejects a negative arrival time before it changes any state.
    if (arrivalTime < 0) {
        log(kLevelWarn, kNegativeArrivalTime);
        return;
    }
    // A start after content ended rebuilds the pattern and clears the station data. Daypart
    // sessions skip that rebuild and keep their tag.
    if (contentPlaybackEnded_) restartProcessor();
    QvlBaseDataProcessor::processStartWithArrivalTime(playInfo, arrivalTime);
    // Covers the case where the tag was never built or was dropped before this start.
    if (!pId3Tag_) newPatternObject();

    // Play info that is not an object is mapped as an empty object.
    const Value play = playInfo.is_object() ? playInfo : Value::object();
    auto mapped = QvlMappingDictionary::create(errorReporter(), play, globalCmsMap());
    // When mapping fails, the unmapped play info is stored as it is and nothing more is done.
    if (!mapped) {
        setPlayInfoDict(play);
        return;
    }
    mapped->setObjectForKey(globalValue("zub_xorseed"), std::string("zub_xorseed"));
    const auto mediaUrl = mapped->objectForKey(std::string("mediaurl"));
    // An empty media URL is replaced by the global default; when that is also missing or empty,
    // the entry becomes empty text.
    if (!mediaUrl || QvlUtil::isNullOrEmpty(*mediaUrl)) {
        const auto fallback = globalValue("zub_mediaurldefault");
        mapped->setObjectForKey(fallback && !QvlUtil::isNullOrEmpty(*fallback) ? *fallback : Value(""),
                                std::string("mediaurl"));
    }
    setPlayInfoDict(mapped->getDictionary());
}

void QvlDataProcess::restartProcessor() {
    // Daypart sessions keep their pattern and station data across content ends.
    if (inSessionType() == kSessionTypeDaypart) return;
    pId3Tag_.reset();
    newPatternObject();
    auto engine = worker();
    if (auto manager = engine ? engine->dataProcessRequestManager() : nullptr) manager->resetStationData();
    // Clearing the asset id makes the next non-ad metadata count as a new asset, unless its asset
    // id is also empty and its active content matches the one kept.
    previousNonAdAssetId_.clear();
}

// --- playheads --------------------------------------------------------------------------------

bool QvlDataProcess::isPingBudgetSpent() const {
    // A negative budget means no limit. The count can pass the budget (one preparation may
    // hand out several pings), so a spent budget is "reached or passed", not "equal".
    return maxPingCount() >= 0 && currentPingCount() >= maxPingCount();
}

void QvlDataProcess::processPlayheadPositionWithArrivalTime(int64_t position, double arrivalTime) {
    if (arrivalTime < 0) {
        log(kLevelWarn, kNegativeArrivalTime);
        return;
    }
    // Only cmsoffset processors that are enabled and have a tag take playheads.
    if (zubTimer() != kCmsOffset || disableFlag() || !pId3Tag_) return;
    // A daypart session keeps taking playheads after the ping budget is spent; other sessions
    // stop.
    if (isPingBudgetSpent() && inSessionType() != kSessionTypeDaypart) return;
    // Paused while ads play, and from creation until non-ad metadata arrives.
    if (pausePattern_) return;

    if (auto l = logger()) {
        l->logWithLevelFormat(kLevelDebug, "Pid(%d): playhead: %" PRId64 "; arrival time: %f", processorId(), position,
                              arrivalTime);
    }
    const int64_t adjusted = adjustPosition(position);
    // adjustPosition may return a negative value; such a playhead is dropped with an info log.
    if (adjusted < 0) {
        log(kLevelInfo,
            "Invalid playhead. Playhead should be UTC in case of LiveStream. Playhead cannot be negative.");
        return;
    }
    // The tag state may be replaced while the pattern calls back: keep this one alive.
    const auto tag = pId3Tag_;
    // When the tag does not take the offset, no ping is prepared.
    if (!tag->addOffset(adjusted, position, arrivalTime)) return;
    // The raw position is kept as the last content playhead, not the adjusted one.
    if (content_ == kContentTypeContent) lastContentPlayhead_ = position;
    // An upload is requested only when at least one ping was made and pings are not delayed.
    if (preparePingToSend(arrivalTime, false) && !delayedPings()) requestUpload();
}

void QvlDataProcess::pausePattern(double arrivalTime) {
    // A negative arrival time leaves the pause state unchanged; the same holds for resumePattern.
    if (arrivalTime >= 0) pausePattern_ = true;
}

void QvlDataProcess::resumePattern(double arrivalTime) {
    if (arrivalTime >= 0) pausePattern_ = false;
}

// --- metadata ---------------------------------------------------------------------------------

bool QvlDataProcess::validateInputMetadata(const Value& metadata, uint32_t contentType) {
    // Static-page metadata is rejected before the base checks run.
    if (contentType == kContentTypeStatic) {
        logWithPid(kLevelDebug, "Metadata for static page, skip it.");
        return false;
    }
    return QvlBaseDataProcessor::validateInputMetadata(metadata, contentType);
}

void QvlDataProcess::processMetadataWithKjmGuidAndArrivalTime(const Value& metadata, const std::string& kjmGuid,
                                                              double arrivalTime) {
    if (arrivalTime < 0) {
        log(kLevelWarn, kNegativeArrivalTime);
        return;
    }
    const uint32_t type = processorType();
    const uint32_t contentType = defineContentTypeFromMetadata(metadata);
    // Hbq and KjmVideo processors skip validation entirely, including the static-page check.
    if (type != kProductTypeHbq && type != kProductTypeKjmVideo && !validateInputMetadata(metadata, contentType)) return;

    QvlBaseDataProcessor::processMetadataWithKjmGuidAndArrivalTime(metadata, kjmGuid, arrivalTime);
    // The content type is recorded even if mapping fails further down.
    content_ = contentType;
    if (contentType == kContentTypeContent) {
        contentPlaybackEnded_ = false;
        // New content clears the ended flag, so the next start does not restart the processor, and
        // it forgets the previous content playhead.
        lastContentPlayhead_ = kNoContentPlayhead;
    }

    const Value input = metadata.is_object() ? metadata : Value::object();
    auto mapped = QvlMappingDictionary::create(errorReporter(), input, globalCmsMap());
    // When mapping fails, nothing below runs.
    if (!mapped) return;
    mapped->setObjectForKey(globalValue("zub_xorseed"), std::string("zub_xorseed"));
    configureActiveContentAndVidType(*mapped);
    const std::string activeContent = text::scalarText(mapped->objectForKey(std::string("zub_ac")));

    bool assetChanged = false;
    if (activeContent == "ad") {
        // For Tqz, Hbq and KjmVideo, ad metadata only pauses the pattern; other types go on to
        // process the ad metadata.
        if (type == kProductTypeTqz || type == kProductTypeHbq || type == kProductTypeKjmVideo) {
            pausePattern(arrivalTime);
            return;
        }
    } else {
        const std::string assetId = text::scalarText(mapped->objectForKey(std::string("zub_assetid")));
        // The same active content and asset only resume the pattern, with no flush and no reset.
        if (activeContent == previousNonAdActiveContent_ && assetId == previousNonAdAssetId_) {
            resumePattern(arrivalTime);
        } else {
            assetChanged = true;
            previousNonAdActiveContent_ = activeContent;
            previousNonAdAssetId_ = assetId;
            resumePattern(arrivalTime);
            // The pings of the previous asset leave with its own variables, before they change.
            if (type == kProductTypeTqzID3 || zubTimer() == kCmsOffset) flushPendingWithArrivalTime(arrivalTime, true);
            // The metadata state is reset only after the pings of the previous asset have been
            // flushed.
            resetMetadataInfo();
        }
    }

    auto cms = cmsInfoDict();
    if (!cms) return;
    // Cleared first, so that if configuration brings no new tag, the Ypx case below sees empty
    // text and not the previous metadata's tag.
    cms->setObjectForKey(Value(""), std::string("zub_ypxtag"));
    configureCMSInfoDictionary(*mapped);
    // Fetched again because configuration may replace the dictionary.
    cms = cmsInfoDict();
    if (!cms) return;
    cms->setObjectForKey(Value("0"), std::string("zub_davstate"));
    const Value davty = text::member(tagConfigDefaultDict(), "zub_davty");
    if (!davty.is_null()) cms->setObjectForKey(davty, std::string("zub_davty"));
    // Read leniently, so "1", true and 1 all give 1.
    viewPatternSource_ = intOf(cms->objectForKey(std::string("zub_tagpresence")));
    applyOnMetadataDetectedFilterLogic();

    // A filter that disabled the processor ends metadata handling here.
    if (disableFlag()) return;
    if (assetChanged) {
        if (auto current = cmsInfoDict()) {
            const auto stationDefault = current->objectForKey(std::string("zub_stationiddefault"));
            // On a new asset the default station id replaces zub_stationid, but only when the
            // default is present.
            if (isPresent(stationDefault)) current->setObjectForKey(stationDefault, std::string("zub_stationid"));
        }
        // The asset-change filters can disable the processor, in which case the per-type handling
        // below is skipped.
        if (!applyOnAssetIdChangeFilter()) return;
    }

    cms = cmsInfoDict();
    if (!cms) return;
    switch (type) {
    case kProductTypeTqz:
    case kProductTypeTqzID3:
    case kProductTypeHbq:
    case kProductTypeKjmVideo: {
        const std::string assetId = text::scalarText(cms->objectForKey(std::string("zub_assetid")));
        if (disableFlag()) {
            // A disabled processor falls back to the asset id as station id and resets the prefix
            // and the ping count.
            resetStationAndCount(assetId);
            return;
        }
        if (assetChanged) {
            if (type == kProductTypeHbq) {
                // runLookup drains the inbox before it returns, so an outcome that has already
                // arrived is applied before zub_disabled is checked below.
                performStationRequestWithId(assetId);
                auto current = cmsInfoDict();
                if (current && chkDisable(current->objectForKey(std::string("zub_disabled")))) {
                    resetStationAndCount(assetId);
                    if (auto l = logger()) {
                        l->logWithLevelFormat(kLevelDebug, "PID : (%i, %s, %s) Disabled on asset id changed and stn Filter",
                                              processorId(), tagText("zub_product").c_str(), cadence().c_str());
                    }
                    return;
                }
            }
            if (const auto tag = pId3Tag_) {
                const bool cidTimer = zubTimer() == kPcOffset || zubTimer() == kFdOffset;
                // The pcoffset and fdoffset timers use the tag's null cid as station id; other
                // timers use the asset id.
                tag->setStationId(cidTimer ? tag->nullCID() : assetId);
            }
            setSegmentPrefix(tagText("zub_segmentprefix"));
            // A new asset gets a fresh ping budget.
            setCurrentPingCount(0);
        }
        break;
    }
    case kProductTypeYpx: {
        if (disableFlag()) return;
        std::string ypxTag = text::scalarText(cms->objectForKey(std::string("zub_ypxtag")));
        if (!ypxTag.empty() && !isValidUrl(ypxTag)) {
            const std::string message = "Incorrect ypxTag provided: " + ypxTag;
            log(kLevelInfo, message);
            // The bad tag is reported, then cleared, so no ping is made for it.
            if (auto reporter = errorReporter()) reporter->reportErrorWithCodeMessage(2, message);
            ypxTag.clear();
        }
        if (!ypxTag.empty()) logMetadataPing(createPingForDictionary(cms->getDictionary(), arrivalTime));
        // Ypx pauses after every metadata, so its playheads never make pings.
        pausePattern(arrivalTime);
        break;
    }
    case kProductTypeKwd: {
        // zub_c3 is "st,a" for ad content and empty otherwise.
        cms->setObjectForKey(Value(activeContent == "ad" ? "st,a" : ""), std::string("zub_c3"));
        Value ping = cms->getDictionary();
        QvlUrlParser parser(logger());
        parser.setDictionary(ping);
        // The wuf data goes only into this ping's copy, not into the CMS dictionary.
        ping["zub_wufdata"] = parser.processWufData();
        logMetadataPing(createPingForDictionary(ping, arrivalTime));
        break;
    }
    default:
        break;
    }
    if (!delayedPings()) requestUpload();
}

void QvlDataProcess::logMetadataPing(bool created) {
    auto l = logger();
    if (!l) return;
    l->logWithLevelFormat(kLevelDebug, created ? "Create ping %s-%s-%s pid(%d) sessTypeId(%d)" : "Ignore ping %s-%s-%s pid(%d) sessTypeId(%d)",
                          cadence().c_str(), cmsDescription("zub_product").c_str(), zubTimer().c_str(), processorId(),
                          static_cast<int>(inSessionType()));
}

void QvlDataProcess::resetStationAndCount(const std::string& assetId) {
    // Shared by every disabled path: the station id becomes the asset id, the prefix is taken from
    // the tag setting, and the ping count drops to zero.
    if (const auto tag = pId3Tag_) tag->setStationId(assetId);
    setSegmentPrefix(tagText("zub_segmentprefix"));
    setCurrentPingCount(0);
}

// --- filter hooks -----------------------------------------------------------------------------

void QvlDataProcess::applyOnMetadataDetectedFilterLogic() {
    QvlBaseDataProcessor::applyOnMetadataDetectedFilterLogic();
    const uint32_t type = processorType();
    // Only Tqz, Hbq and KjmVideo processors that the base filters disabled are reset; TqzID3 is
    // not.
    if (!disableFlag() || (type != kProductTypeTqz && type != kProductTypeHbq && type != kProductTypeKjmVideo)) return;
    auto cms = cmsInfoDict();
    // Without a CMS dictionary, the station id is reset to empty text.
    resetStationAndCount(cms ? text::scalarText(cms->objectForKey(std::string("zub_assetid"))) : std::string());
}

bool QvlDataProcess::applyOnAssetIdChangeFilter() {
    auto cms = cmsInfoDict();
    // Without a CMS dictionary there is nothing to filter, so the change passes.
    if (!cms) return true;
    const std::optional<std::string> cid = nullCidOption();
    const std::string product = tagText("zub_product");
    Value current = cms->getDictionary();

    const auto assetRules = globalValue("onassetidchanged");
    if (isPresent(assetRules)) {
        // The two chains run in order; oncomplete sees the output of onassetidchanged.
        current = QvlUtil::checkFilters(*assetRules, current, cid, true);
        // entryOf turns a missing or null zub_disabled into an absent value before chkDisable
        // reads it.
        if (chkDisable(entryOf(current, "zub_disabled"))) {
            resetStationAndCount(text::scalarText(cms->objectForKey(std::string("zub_assetid"))));
            cms->setDictionary(current);
            if (auto l = logger()) {
                l->logWithLevelFormat(kLevelDebug, "PID : (%i, %s, %s) Disabled on asset id changed", processorId(),
                                      product.c_str(), cadence().c_str());
            }
            return false;
        }
    }

    const auto completeRules = globalValue("oncomplete");
    if (isPresent(completeRules)) {
        current = QvlUtil::checkFilters(*completeRules, current, cid, true);
        // Stored before the disabled check, so the filtered dictionary is kept even when it
        // disables the processor.
        cms->setDictionary(current);
        if (chkDisable(entryOf(current, "zub_disabled"))) {
            resetStationAndCount(text::scalarText(cms->objectForKey(std::string("zub_assetid"))));
            if (auto l = logger()) {
                l->logWithLevelFormat(kLevelDebug, "PID : (%i, %s, %s) Disabled on asset id changed and onComplete",
                                      processorId(), product.c_str(), cadence().c_str());
            }
            return false;
        }
    }
    return true;
}

void QvlDataProcess::processOTTWithArrivalTime(const Value& ottInfo, double arrivalTime) {
    // A negative arrival time skips the filter and the flush, but the base still receives the OTT
    // info.
    if (arrivalTime >= 0) {
        const auto rules = globalValue("onottdetected");
        auto cms = cmsInfoDict();
        if (isPresent(rules) && cms) {
            const std::optional<std::string> cid = nullCidOption();
            cms->setDictionary(QvlUtil::checkFilters(*rules, cms->getDictionary(), cid, true));
        }
        // Pending pings leave with the OTT-filtered variables and are uploaded right away.
        flushPendingWithArrivalTime(arrivalTime, true);
    }
    QvlBaseDataProcessor::processOTTWithArrivalTime(ottInfo, arrivalTime);
}

// --- station lookup ---------------------------------------------------------------------------

bool QvlDataProcess::waitsForLookups() const { return processorType() == kProductTypeHbq; }

void QvlDataProcess::performStationRequestWithId(const std::string& assetId) {
    auto engine = worker();
    auto request = QvlStationRequest::create();
    request->setAssetId(assetId);
    request->setWorker(engine);
    auto cms = cmsInfoDict();
    // The request gets a copy of the CMS dictionary, or an empty object when there is none.
    request->setContentMetadata(cms ? cms->getDictionary() : Value::object());

    const int pid = processorId();
    if (auto l = logger()) l->logWithLevelFormat(kLevelDebug, "Pid(%d): Asset ID: %s. Wait for Station ID", pid, assetId.c_str());
    // The received-line text is built now, so the callback logs this request's pid and asset id.
    runLookup(request, text::format("Pid(%d): Asset ID: %s. Recv for Station ID", pid, assetId.c_str()));
}

void QvlDataProcess::runLookup(const std::shared_ptr<QvlDataProcessRequest>& request, const std::string& receivedLine) {
    std::shared_ptr<QvlDataProcessRequest> previous;
    {
        std::lock_guard<std::mutex> lock(requestMutex_);
        // Only the newest lookup stays current; the one it replaces is cancelled after the lock is
        // released.
        previous = std::exchange(currentDataProcessRequest_, request);
    }
    if (previous) previous->cancel();

    // The outcome arrives on the lookup's thread. It waits in the inbox and is applied on this
    // processor's queue only: right after the wait below when it came in time, else by the
    // task posted here.
    std::weak_ptr<QvlBaseDataProcessor> weakSelf = weak_from_this();
    std::weak_ptr<QvlLogger> weakLogger = logger();
    std::weak_ptr<QvlErrorReporter> weakReporter = errorReporter();
    // The processor, logger and reporter are captured as weak references, so a pending lookup does
    // not keep them alive.
    request->performRequestWithCallback([weakSelf, weakLogger, weakReporter, inbox = lookupInbox_,
                                         queue = dataProcessQueue(), receivedLine](
                                            const std::shared_ptr<QvlDataProcessRequest>& finished,
                                            const std::optional<Value>& result,
                                            const std::optional<QvlDataProcessRequestError>& error) {
        if (auto l = weakLogger.lock()) l->logWithLevelMessage(kLevelDebug, receivedLine);
        {
            std::lock_guard<std::mutex> lock(inbox->mutex);
            // Outcomes are queued in order of arrival; several can wait until the next drain.
            inbox->outcomes.push_back(LookupOutcome{finished, result, error});
        }
        // Each outcome posts its own drain; a drain that finds the inbox already empty does
        // nothing.
        dispatch_async_safe(weakReporter.lock(), queue, [weakSelf] {
            if (auto self = std::static_pointer_cast<QvlDataProcess>(weakSelf.lock())) self->drainLookupResults();
        });
    });
    // Applies at once any outcome that arrived while the request was being started.
    drainLookupResults();
}

void QvlDataProcess::drainLookupResults() {
    std::vector<LookupOutcome> outcomes;
    {
        std::lock_guard<std::mutex> lock(lookupInbox_->mutex);
        // The outcomes are swapped out under the lock and applied after it is released, so a
        // callback pushing a new outcome is not held up while handlers run.
        outcomes.swap(lookupInbox_->outcomes);
    }
    for (const auto& outcome : outcomes) applyLookupOutcome(outcome);
}

void QvlDataProcess::applyLookupOutcome(const LookupOutcome& outcome) {
    // The block set in initialization forwards to handleStationResult only while the processor is
    // alive.
    if (handleStationBlock_) handleStationBlock_(outcome.request, outcome.result, outcome.error);
}

void QvlDataProcess::handleStationResult(const std::shared_ptr<QvlDataProcessRequest>& request,
                                         const std::optional<Value>& result,
                                         const std::optional<QvlDataProcessRequestError>& error) {
    // Outcomes of requests other than station lookups are ignored.
    auto station = std::dynamic_pointer_cast<QvlStationRequest>(request);
    if (!station) return;
    auto engine = worker();
    auto manager = engine ? engine->dataProcessRequestManager() : nullptr;
    const int pid = processorId();

    if (result && !error) {
        // A successful result is stored by asset id and then applied through the "stn" service
        // filter.
        if (manager) manager->setStnDictWithStationId(*result, station->assetId());
        if (auto l = logger()) {
            const Value stationId = text::member(*result, "zub_stationid");
            l->logWithLevelFormat(kLevelDebug, "%s Pid(%d): Received station in JSON string = %s",
                                  station->description().c_str(), pid,
                                  (stationId.is_null() ? std::string(text::describeMissing()) : text::describe(stationId)).c_str());
        }
        updateStationIdWithDictionary(*result);
        return;
    }
    // With neither a result nor an error, the code is 0 and nothing is done.
    const int64_t code = error ? error->code : 0;
    if (code == QvlDataProcessRequest::ErrorAlreadyDone) {
        // When the lookup was already done, the stored station data is applied again; nothing
        // happens if none is stored.
        const auto stored = manager ? manager->stnDict() : std::nullopt;
        if (!stored) return;
        updateStationIdWithDictionary(*stored);
        if (auto l = logger()) {
            const Value stationId = text::member(*stored, "zub_stationid");
            l->logWithLevelFormat(kLevelDebug, "%s Pid(%d):Copy Station ID = %s", station->description().c_str(), pid,
                                  (stationId.is_null() ? std::string(text::describeMissing()) : text::describe(stationId)).c_str());
        }
    } else if (code == QvlDataProcessRequest::ErrorIncompleteUrl) {
        // An incomplete URL clears the stored station data.
        if (manager) manager->setStnDictWithStationId(std::nullopt, std::nullopt);
    }
}

void QvlDataProcess::updateStationIdWithDictionary(const Value& result) { applyServiceFilter("stn", result); }

void QvlDataProcess::applyServiceFilter(const char* service, const Value& result) {
    auto cms = cmsInfoDict();
    if (!cms) return;
    // Later layers win. Example: defaults {a:1,b:1}, CMS {b:2} and result {b:3,c:3} give
    // {a:1,b:3,c:3}.
    const Value merged = overlaid(overlaid(tagConfigDefaultDict(), cms->getDictionary()), result);
    const Value serviceFilter = globalValue("zub_servicefilter").value_or(Value());
    // The rules are the service's entry in zub_servicefilter, so each service has its own filter.
    cms->setDictionary(QvlUtil::checkFilters(text::member(serviceFilter, service), merged, nullCidOption(), true));
}

std::optional<std::string> QvlDataProcess::nullCidOption() const {
    // An empty null cid is passed to the filters as absent.
    return cidNull().empty() ? std::nullopt : std::optional<std::string>(cidNull());
}

Value QvlDataProcess::overlaid(const Value& base, Value overlay) {
    // An overlay that is not an object is ignored: the result is the base, or an empty object when
    // the base is not an object either.
    if (!overlay.is_object()) return base.is_object() ? base : Value::object();
    // The overlay's entries win: the base only fills the names the overlay lacks.
    if (base.is_object()) {
        // emplace never replaces an existing key, which is what lets the overlay win.
        for (auto it = base.begin(); it != base.end(); ++it) overlay.emplace(it.key(), it.value());
    }
    return overlay;
}

// --- ping preparation -------------------------------------------------------------------------

bool QvlDataProcess::preparePingToSend(double arrivalTime, bool immediately) {
    if (arrivalTime < 0) {
        log(kLevelWarn, kNegativeArrivalTime);
        return false;
    }
    // The local copy keeps this tag alive even if pId3Tag_ is replaced while pings are built.
    const auto tag = pId3Tag_;
    const auto flag = creditFlagCharacter();
    // Without a tag or a credit flag, no ping can be made.
    if (!tag || !flag) return false;
    const std::optional<std::string> timer = zubTimer();
    bool made = false;

    // One call can make up to kMaxPingsPerPreparation pings. Skipped attempts still count toward
    // that limit.
    for (int attempt = 0; attempt < kMaxPingsPerPreparation; ++attempt) {
        std::string pcCid, fdCid, breakout, pattern;
        std::optional<std::string> station;
        int segment = 0, segmentSeconds = 0, sessionSeconds = 0;
        int64_t pingTimer = 0;
        // The tag is told it is in the short-ping state when the current prefix equals the
        // short-ping prefix.
        const bool shortPingState = segmentPrefix() == shortPingPrefix();
        const int result = tag->timerPingWithParamsFlag(*flag, shortPingState, immediately, timer, &pcCid, &fdCid, &breakout,
                                                        &pattern, &station, &segment, &pingTimer, &segmentSeconds,
                                                        &sessionSeconds);
        // A negative result ends the preparation. A zero result makes a ping only in interval
        // sessions.
        if (result < 0) break;
        if (inSessionType() != kSessionTypeInterval && result == 0) continue;

        auto cms = cmsInfoDict();
        if (!cms) break;
        // In interval sessions a positive result runs the onviewwon filter over the defaults and
        // the CMS dictionary, and the segment prefix is taken from its output.
        if (inSessionType() == kSessionTypeInterval && result > 0) {
            const std::optional<std::string> cid = nullCidOption();
            Value won = QvlUtil::checkFilters(globalValue("onviewwon").value_or(Value()),
                                              overlaid(tagConfigDefaultDict(), cms->getDictionary()), cid, true);
            std::string prefix = text::scalarText(text::member(won, "zub_segmentprefix"));
            cms->setDictionary(std::move(won));
            setSegmentPrefix(std::move(prefix));
        }

        // The count goes up before the ping is built, so the first ping after a reset sees 1.
        setCurrentPingCount(currentPingCount() + 1);
        zubVariablesWithTimer(pingTimer);
        cms = cmsInfoDict();
        if (!cms) break;
        if (unifiedEnabled()) {
            // With unified pings, zub_viewcount is "1" only on the first ping after a count reset.
            cms->setObjectForKey(Value(currentPingCount() == 1 ? "1" : "0"), std::string("zub_viewcount"));
        }
        applyOnPingCreateLogicWithImmediately(immediately);
        // Fetched again because the ping-create filters may replace the dictionary.
        cms = cmsInfoDict();
        if (!cms) break;

        const std::string stationText = station.value_or(std::string());
        Value ping = cms->getDictionary();
        if (!ping.is_object()) ping = Value::object();
        // The station text goes into the fd or pc cid field for fdoffset or pcoffset timers;
        // otherwise the tag's own cids are used.
        ping["zub_fdcid"] = zubTimer() == kFdOffset ? stationText : fdCid;
        ping["zub_pccid"] = zubTimer() == kPcOffset ? stationText : pcCid;
        ping["zub_currseg"] = std::to_string(segment);
        ping["zub_segmenttimespent"] = std::to_string(segmentSeconds);
        ping["zub_timespentviewing"] = std::to_string(sessionSeconds);
        ping["zub_segmentprefix"] = segmentPrefix();
        ping["zub_duration"] = pattern;
        ping["zub_breakout"] = breakout;
        ping["zub_tagpresence"] = std::to_string(viewPatternSource_);
        ping["zub_xorseed"] = text::scalarText(globalValue("zub_xorseed"));

        const bool created = createPingForDictionary(withoutNestedValues(std::move(ping), true), arrivalTime);
        // The result is true if any of the pings was created.
        made = made || created;
        logSegmentPing(created, stationText, pattern, segmentSeconds, sessionSeconds);
    }
    return made;
}

// --- flushing, stop, end, shutdown ------------------------------------------------------------

void QvlDataProcess::flushPendingWithArrivalTime(double arrivalTime, bool upload) {
    // Nothing is flushed once the budget is spent, and nothing is flushed for a negative time.
    if (arrivalTime < 0 || isPingBudgetSpent()) return;
    auto configManager = config();
    // Pings are flushed only when the configuration is ready and the cadence is interval, episode
    // or daypart.
    if (!configManager || !configManager->configReady()) return;
    const std::string& cadenceName = cadence();
    if (cadenceName != "interval" && cadenceName != "episode" && cadenceName != "daypart") return;
    // Flushed pings are asked for with immediately set, and an upload is requested only when the
    // caller asks for one.
    if (preparePingToSend(arrivalTime, true) && upload) requestUpload();
}

// The stop type is not used; a stop always flushes and uploads.
void QvlDataProcess::processStopForTypeWithArrivalTime(uint32_t, double arrivalTime) {
    if (arrivalTime < 0) return;
    flushPendingWithArrivalTime(arrivalTime, true);
}

void QvlDataProcess::processEndWithArrivalTimeInternalCall(double arrivalTime, bool) {
    if (arrivalTime < 0) return;
    applyOnEndDetectedFilterLogic();
    flushPendingWithArrivalTime(arrivalTime, true);
    // Marked ended only after the flush, so the next start restarts the processor.
    contentPlaybackEnded_ = true;
}

void QvlDataProcess::processShutdownWithArrivalTimeForceUpload(double arrivalTime, bool forceUpload) {
    if (arrivalTime < 0) return;
    // On shutdown, an upload is requested only when forceUpload is set.
    flushPendingWithArrivalTime(arrivalTime, forceUpload);
}

} // namespace quorvel
