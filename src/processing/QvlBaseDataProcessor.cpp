/*
 * Turns one tag configuration, chosen by its pid, into a measuring processor, and turns that
 * processor's measurements into stored ping rows. initWithWorkerWithPid must succeed before
 * anything else runs: it reads the tag settings into limits, thresholds and prefixes, and builds
 * the CMS dictionary from the tag defaults. That dictionary then takes in OTT values, metadata and
 * the results of global filter rules, and later pings read their values from it. View-pattern
 * callbacks reach the session and viewability code here. A ping is a dictionary that gains
 * viewability figures and user fields, becomes a URL through a parser and is written synchronously
 * on the cache queue; the upload then runs asynchronously on the transfer queue. The worker,
 * config and database are held weakly, so every step first checks that they still exist, and
 * sharedMutex_ guards the process queue and the delegate.
 */
#include "processing/QvlBaseDataProcessor.h"

#include "configuration/QvlConfigManager.h"
#include "foundation/QvlViewabilityTracker.h"
#include "foundation/QvlWorkerContext.h"
#include "foundation/QvlCache.h"
#include "foundation/QvlDeviceIdAccess.h"
#include "foundation/QvlDispatchSafe.h"
#include "foundation/QvlErrorReporter.h"
#include "foundation/QvlGlobalsStorage.h"
#include "foundation/QvlLogger.h"
#include "foundation/QvlMappingDictionary.h"
#include "foundation/QvlUtil.h"
#include "platform/Text.h"
#include "upload/QvlDataTransfer.h"

#include <curl/curl.h>

#include <cinttypes>
#include <limits>
#include <utility>

namespace quorvel {

namespace {

// Logged at level 4 by each entry point that rejects a negative arrival time before changing any
// state.
constexpr const char* kNegativeArrivalTime = "ArrivalTime cannot be negative";
// The content and static lists are the defaults used when the matching global is missing or empty;
// each list is matched word by word against the metadata's type.
constexpr const char* kDefaultContentTypes = "content,radio";
constexpr const char* kDefaultStaticTypes = "static,text";
// The ad list cannot be configured, and it is checked only after the content and static lists have
// failed to match.
constexpr const char* kAdTypes = "preroll,midroll,postroll,ad";

// Clamps rather than wraps, so an oversized tag setting becomes the int32 limit: 3000000000 gives
// 2147483647, and -3000000000 gives -2147483648.
int32_t saturate32(int64_t value) {
    if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

/// A scalar read as a number: text with the platform's lenient reading, numbers and booleans as they are.
double numberOf(const Value& value) {
    if (value.is_string()) return text::doubleValue(value.get<std::string>());
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    if (value.is_number()) return value.get<double>();
    // Null, objects and arrays all read as 0.
    return 0.0;
}

// Reads like numberOf, but every path ends inside int64_t. An unsigned value above the int64
// maximum clamps to that maximum. A float is truncated toward zero, so 1.9 gives 1 and -1.9 gives
// -1.
int64_t integerOf(const Value& value) {
    if (value.is_string()) return text::integerValue(value.get<std::string>());
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number_integer()) return value.get<int64_t>();
    if (value.is_number_unsigned()) {
        const uint64_t v = value.get<uint64_t>();
        return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                             : static_cast<int64_t>(v);
    }
    if (value.is_number_float()) {
        const double v = value.get<double>();
        // Only NaN compares unequal to itself, and it reads as 0.
        if (!(v == v)) return 0;
        // The ±9.2e18 bounds sit just inside ±2^63 (about 9.223e18), so the cast on the last line
        // only ever sees a value it can represent.
        if (v >= 9.2e18) return std::numeric_limits<int64_t>::max();
        if (v <= -9.2e18) return std::numeric_limits<int64_t>::min();
        return static_cast<int64_t>(v);
    }
    return 0;
}

// Text goes through the platform's boolean reading; any number other than zero, 0.5 included, is
// true; everything else is false.
bool boolOf(const Value& value) {
    if (value.is_string()) return text::boolValue(value.get<std::string>());
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return numberOf(value) != 0.0;
    return false;
}

/// A stored ping URL must be one the uploader can send.
bool isParsableUrl(const std::string& url) {
    // A null handle counts as not parsable. The handle is freed before the result is returned,
    // whatever that result is.
    CURLU* handle = curl_url();
    if (!handle) return false;
    const bool valid = curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    curl_url_cleanup(handle);
    return valid;
}

} // namespace

// --- creation ---------------------------------------------------------------------------------

std::shared_ptr<QvlBaseDataProcessor> QvlBaseDataProcessor::create(const std::shared_ptr<QvlWorkerContext>& worker,
                                                                   int64_t pid) {
    return finishCreation(std::shared_ptr<QvlBaseDataProcessor>(new QvlBaseDataProcessor()), worker, pid);
}

QvlBaseDataProcessor::~QvlBaseDataProcessor() = default;

bool QvlBaseDataProcessor::initWithWorkerWithPid(const std::shared_ptr<QvlWorkerContext>& worker, int64_t pid) {
    // Every failure path returns before any member is assigned.
    if (!worker) return false;
    // A pid without tag settings has nothing to measure: no processor is made for it.
    if (pid < 0 || pid > std::numeric_limits<int32_t>::max()) return false;
    auto configManager = worker->config();
    Value tag = configManager ? configManager->tagInfoForProcessorWithIndex(static_cast<size_t>(pid)) : Value();
    if (!tag.is_object()) return false;

    processorId_.store(static_cast<int32_t>(pid));
    worker_ = worker;
    config_ = configManager;
    meterDatabase_ = worker->meterDatabase();
    // The processor starts disabled. chkDisable changes this only when a filtered dictionary
    // carries a usable zub_disabled value.
    disableFlag_ = true;
    {
        // The label carries the pid, so pid 3 gets the queue
        // "com.quorvelkestro.dataProcessQueuePid3". The queue is assigned under sharedMutex_
        // because dataProcessQueue() reads it under the same lock.
        const std::string label = "com.quorvelkestro.dataProcessQueuePid" + std::to_string(pid);
        std::lock_guard<std::mutex> lock(sharedMutex_);
        dataProcessQueue_ = dispatch_queue_create_safe(label.c_str());
    }
    // The cache and transfer queues are the worker's own, shared with any other processor that
    // reads them from the same worker.
    dataCacheQueue_ = worker->dataCacheQueue();
    dataTransferQueue_ = worker->dataTransferQueue();
    tagConfigDefaultDict_ = std::move(tag);
    // The CMS dictionary starts as the tag settings, mapped through the global CMS map.
    cmsInfoDict_ = QvlMappingDictionary::create(worker->errorReporter(), tagConfigDefaultDict_, globalCmsMap());
    processorType_.store(processorTypeForProduct(text::member(tagConfigDefaultDict_, "zub_product")));
    cadence_ = tagText("zub_cadence");
    // The timer has to be known before minIntervalThreshold_ is chosen below.
    setDefaultTimerValue();

    // Defaults apply only when the key is absent or not a scalar. Segment length 5 and base value
    // 60 give the 300-second segment size built in newViewPatternWithDelegate.
    creditValue_ = saturate32(getTagConfigIntValue("zub_creditvalue", 30));
    segmentLength_ = saturate32(getTagConfigIntValue("zub_segmentlength", 5));
    segmentBaseDuration_ = saturate32(getTagConfigIntValue("zub_segmentvalue", 60));
    defaultSegmentNumber_ = saturate32(getTagConfigIntValue("zub_currseg", 0));
    creditFlag_ = tagText("zub_creditflag");
    segmentPrefix_ = tagText("zub_segmentprefix");
    // Prefix "D" makes short pings use "S"; any other prefix, the empty one included, is reused
    // unchanged. isDurationPingFromDictionary treats exactly these two letters as duration pings.
    shortPingPrefix_ = segmentPrefix_ == "D" ? std::string("S") : segmentPrefix_;
    url_ = tagText("zub_url");
    maxIntervalThreshold_ = saturate32(getTagConfigIntValue("zub_intrvlthrshld", 90));
    // The gap setting follows the timer. With "zub_cmsoffset" it reads zub_cmsintrvlgp (default
    // 2); with any other timer it reads zub_id3intrvlgp (default 15).
    minIntervalThreshold_ = zubTimer_ == "zub_cmsoffset" ? saturate32(getTagConfigIntValue("zub_cmsintrvlgp", 2))
                                                         : saturate32(getTagConfigIntValue("zub_id3intrvlgp", 15));
    // The global is in minutes; none (or nothing usable) means five minutes.
    const double bgMinutes = numberOf(globalValue("zub_bgtimeout").value_or(Value()));
    // For example, zub_bgtimeout "10" gives 600 seconds; "0", a negative number or text that reads
    // as 0 falls back to the default.
    backgroundThreshold_ = bgMinutes > 0 ? bgMinutes * 60.0 : kDefaultBackgroundThreshold;
    // The default of -1 goes unchanged into every view pattern this processor makes.
    maxPingCount_ = saturate32(getTagConfigIntValue("zub_maxpingcount", -1));
    currentPingCount_ = 0;
    unifiedEnabled_ = getTagConfigIntValue("zub_unifiedenabled", 0) != 0;
    shortPingFormatValue_ = saturate32(getTagConfigIntValue("zub_unqualsegmentvalue", 0));
    cidNull_ = tagText("zub_cidnull");
    defaultBreakout_ = tagText("zub_breakout");
    // Unlike the settings above, this one is read with integerOf, so an absent entry gives 0 and
    // no default applies.
    sendQualifier_ = saturate32(integerOf(text::member(tagConfigDefaultDict_, "zub_sendqual")));
    const auto sendTimer = globalValue("zub_sendtimer");
    // Pings are delayed unless zub_sendtimer exists, is not null and reads as at most 0. A missing
    // timer or "30" gives true; "0" gives false.
    delayedPings_ = !(sendTimer && !sendTimer->is_null() && numberOf(*sendTimer) <= 0);
    // This uses the raw cadence value, so a cadence that is not text gives kSessionTypeOther,
    // while cadence_ above holds its text form.
    inSessionType_ = sessionTypeForCadence(text::member(tagConfigDefaultDict_, "zub_cadence"));
    maxVATimeSeriesCacheRefreshIntervalCount_ = kDefaultMaxVATimeSeriesCacheRefreshIntervalCount;
    return true;
}

// An exact, case-sensitive match against ten names; "ID3" or any value that is not text gives
// kProductTypeOther.
uint32_t QvlBaseDataProcessor::processorTypeForProduct(const Value& product) {
    if (!product.is_string()) return kProductTypeOther;
    const std::string& key = product.get_ref<const std::string&>();
    static const std::pair<const char*, uint32_t> kProducts[] = {
        {"id3", kProductTypeID3},       {"tqz", kProductTypeTqz},       {"kjmvideo", kProductTypeKjmVideo},
        {"kjmstatic", kProductTypeKjmStatic}, {"tqzid3", kProductTypeTqzID3}, {"hbq", kProductTypeHbq},
        {"lxbm", kProductTypeLxbm},     {"ypx", kProductTypeYpx},       {"kwd", kProductTypeKwd},
        {"qmovideo", kProductTypeQmoVideo},
    };
    for (const auto& [name, type] : kProducts) {
        if (key == name) return type;
    }
    return kProductTypeOther;
}

uint32_t QvlBaseDataProcessor::sessionTypeForCadence(const Value& cadence) {
    if (!cadence.is_string()) return kSessionTypeOther;
    const std::string& key = cadence.get_ref<const std::string&>();
    // Both cadences share the interval session type, although logPingWithDuration still tells them
    // apart through cadence_.
    if (key == "interval" || key == "streamduration") return kSessionTypeInterval;
    if (key == "impression") return kSessionTypeImpression;
    if (key == "episode") return kSessionTypeEpisode;
    if (key == "daypart") return kSessionTypeDaypart;
    if (key == "modcadence") return kSessionTypeModCadence;
    return kSessionTypeOther;
}

// --- engine facts -----------------------------------------------------------------------------

std::shared_ptr<SerialQueue> QvlBaseDataProcessor::dataProcessQueue() const {
    // Returned under the lock because setDataProcessQueue may swap the queue from another thread.
    std::lock_guard<std::mutex> lock(sharedMutex_);
    return dataProcessQueue_;
}

void QvlBaseDataProcessor::setDataProcessQueue(std::shared_ptr<SerialQueue> queue) {
    std::lock_guard<std::mutex> lock(sharedMutex_);
    dataProcessQueue_ = std::move(queue);
}

void QvlBaseDataProcessor::setDelegate(std::weak_ptr<QvlBaseDataProcessorDelegate> delegate) {
    std::lock_guard<std::mutex> lock(sharedMutex_);
    delegate_ = std::move(delegate);
}

// The delegate is held weakly, so this returns null once the listener is gone, and callers check
// before using it.
std::shared_ptr<QvlBaseDataProcessorDelegate> QvlBaseDataProcessor::delegate() const {
    std::lock_guard<std::mutex> lock(sharedMutex_);
    return delegate_.lock();
}

std::shared_ptr<QvlLogger> QvlBaseDataProcessor::logger() const {
    // Once the worker is gone this is null, and every log helper in this file does nothing.
    auto engine = worker_.lock();
    return engine ? engine->logger() : nullptr;
}

std::shared_ptr<QvlErrorReporter> QvlBaseDataProcessor::errorReporter() const {
    auto engine = worker_.lock();
    return engine ? engine->errorReporter() : nullptr;
}

// nullopt comes back when the worker or its globals are gone; otherwise the store's own answer is
// passed on.
std::optional<Value> QvlBaseDataProcessor::globalValue(const std::string& key) const {
    auto engine = worker_.lock();
    if (!engine) return std::nullopt;
    auto globals = engine->globals();
    if (!globals) return std::nullopt;
    return globals->objectForKey(key);
}

Value QvlBaseDataProcessor::globalCmsMap() const {
    auto engine = worker_.lock();
    auto globals = engine ? engine->globals() : nullptr;
    // An empty object stands in for the map when there are no globals, so mapping dictionaries are
    // still given an object.
    return globals ? globals->globalCmsMap() : Value::object();
}

std::string QvlBaseDataProcessor::tagText(const std::string& key) const {
    return text::scalarText(text::member(tagConfigDefaultDict_, key));
}

std::string QvlBaseDataProcessor::cmsDescription(const std::string& key) const {
    auto value = cmsInfoDict_ ? cmsInfoDict_->objectForKey(key) : std::nullopt;
    // A missing dictionary and a missing key both give the platform's placeholder text for a
    // missing value.
    return value ? text::describe(*value) : std::string(text::describeMissing());
}

// Builds the dictionary only when none exists. It is filled from playInfoDict_ alone, without the
// tag defaults that resetMetadataInfo uses.
void QvlBaseDataProcessor::ensureCmsInfoDict() {
    if (cmsInfoDict_) return;
    cmsInfoDict_ = QvlMappingDictionary::create(errorReporter());
    if (!cmsInfoDict_ || !playInfoDict_.is_object()) return;
    for (auto it = playInfoDict_.begin(); it != playInfoDict_.end(); ++it) {
        cmsInfoDict_->setObjectForKey(it.value(), it.key());
    }
}

void QvlBaseDataProcessor::log(unsigned level, const std::string& message) const {
    if (auto l = logger()) l->logWithLevelMessage(level, message);
}

void QvlBaseDataProcessor::logWithPid(unsigned level, const std::string& text) const {
    if (auto l = logger()) {
        // Prefixes the message with pid, product and cadence, the same pattern that
        // logMissedRequiredParams and applyOnMetadataDetectedFilterLogic write by hand.
        l->logWithLevelFormat(level, "PID : (%i, %s, %s) %s", static_cast<int>(processorId()), tagText("zub_product").c_str(),
                              tagText("zub_cadence").c_str(), text.c_str());
    }
}

std::optional<char16_t> QvlBaseDataProcessor::creditFlagCharacter() const {
    // Converted to UTF-16 so that the answer is the first code unit: "Y" gives u'Y', and an empty
    // flag gives nullopt.
    const std::u16string units = text::toUtf16(creditFlag_);
    if (units.empty()) return std::nullopt;
    return units.front();
}

std::shared_ptr<QvlViewPattern> QvlBaseDataProcessor::newViewPatternWithDelegate(
    std::weak_ptr<QvlViewPatternDelegate> delegate) const {
    // Two configured numbers: their product must not overflow (the pattern limits the size).
    const int64_t segmentSize = static_cast<int64_t>(segmentLength_) * static_cast<int64_t>(segmentBaseDuration_);
    // Each call builds a new, independent pattern from the settings read at initialisation; the
    // limits do not change afterwards.
    return std::make_shared<QvlViewPattern>(saturate32(segmentSize), segmentBaseDuration_, creditValue_, sendQualifier_,
                                            inSessionType_, false, minIntervalThreshold_, maxIntervalThreshold_,
                                            maxPingCount_, shortPingFormatValue_, defaultSegmentNumber_, logger(),
                                            std::move(delegate));
}

// Writes a level-5 line for every segment decision. Only created pings pass their segment seconds
// on to logPingWithDuration.
void QvlBaseDataProcessor::logSegmentPing(bool created, const std::string& station, const std::string& pattern,
                                          int segmentSeconds, int sessionSeconds) {
    if (auto l = logger()) {
        l->logWithLevelFormat(5,
                              created ? "Create ping %s-%s-%s pid(%d) sessTypeId(%d) Asset (%s) (%s-%s); du(%d, %d)"
                                      : "Ignore ping %s-%s-%s pid(%d) sessTypeId(%d) Asset (%s) (%s-%s); du(%d, %d)",
                              cadence_.c_str(), cmsDescription("zub_product").c_str(), zubTimer_.c_str(), processorId(),
                              static_cast<int>(inSessionType_), station.c_str(), segmentPrefix_.c_str(), pattern.c_str(),
                              segmentSeconds, sessionSeconds);
    }
    if (created) logPingWithDuration(segmentSeconds);
}

Value QvlBaseDataProcessor::tickOffsetViewabilityParameters() const {
    // A missing or unreadable global reads as 0, and both parameters always carry the same offset.
    const int64_t offset = integerOf(globalValue("zub_vitickoffset").value_or(Value()));
    return Value{{"ffThreshold", offset}, {"tickOffset", offset}};
}

// --- the processor interface --------------------------------------------------------------------

void QvlBaseDataProcessor::processStartWithArrivalTime(const Value& playInfo, double arrivalTime) {
    if (arrivalTime < 0) {
        log(4, kNegativeArrivalTime);
        return;
    }
    // The base class only refreshes the start time; playInfo is not read here.
    updateStartTime();
}

void QvlBaseDataProcessor::processMetadataWithKjmGuidAndArrivalTime(const Value& metadata, const std::string& kjmGuid,
                                                                    double arrivalTime) {
    if (arrivalTime < 0) {
        log(4, kNegativeArrivalTime);
        return;
    }
    updateStartTime();
    // The guid waits here. It becomes sessionId_ only when the view pattern reports a new session.
    sessionIdPending_ = kjmGuid;
}

void QvlBaseDataProcessor::processOTTWithArrivalTime(const Value& ottInfo, double arrivalTime) {
    if (arrivalTime < 0) {
        log(4, kNegativeArrivalTime);
        return;
    }
    // Without an object to apply or a CMS dictionary to apply it to, the call changes nothing,
    // ottDict_ included.
    if (!ottInfo.is_object() || !cmsInfoDict_) return;
    // The previous OTT values leave the CMS dictionary before the new ones arrive.
    if (ottDict_.is_object()) {
        // Old keys are set to "" rather than removed. A key the new OTT values lack therefore
        // stays in the dictionary, empty.
        for (auto it = ottDict_.begin(); it != ottDict_.end(); ++it) cmsInfoDict_->setObjectForKey(Value(""), it.key());
    }
    auto mapped = QvlMappingDictionary::create(errorReporter(), ottInfo, globalCmsMap());
    // If a mapping dictionary cannot be made, the raw input is kept unmapped.
    ottDict_ = mapped ? mapped->getDictionary() : ottInfo;
    for (auto it = ottDict_.begin(); it != ottDict_.end(); ++it) {
        // Null entries are skipped, so they leave the blanked or other value in place.
        if (!it.value().is_null()) cmsInfoDict_->setObjectForKey(it.value(), it.key());
    }
}

std::optional<std::string> QvlBaseDataProcessor::urlParserValueForMissedKey(QvlUrlParser&, const std::string&) {
    // The base processor supplies no value for any missed key.
    return std::nullopt;
}

// --- view-pattern delegate ----------------------------------------------------------------------

void QvlBaseDataProcessor::didSessionStartedForViewPattern(QvlViewPattern&) {
    const uint32_t type = processorType();
    // These three product types return here, without adopting the pending session id or telling
    // the worker about a new session.
    if (type == kProductTypeID3 || type == kProductTypeTqzID3 || type == kProductTypeLxbm) return;
    sessionId_ = sessionIdPending_;
    if (auto l = logger()) {
        l->logWithLevelFormat(5, "New session (%s), PID=%d (non KXBM)", sessionId_.c_str(), static_cast<int>(type));
    }
    // shared_from_this requires this processor to be owned by a shared_ptr, which create provides.
    if (auto engine = worker_.lock()) engine->newSessionStartedForProcessor(shared_from_this());
}

void QvlBaseDataProcessor::didAddedPlayheadWithValue(int64_t value, QvlViewPattern&,
                                                                                 double arrivalTime) {
    // The view-pattern callbacks ignore which pattern called and forward only the value and the
    // arrival time.
    processAddedPlayheadWithValue(value, arrivalTime);
}

void QvlBaseDataProcessor::didDetectRewindWithValue(int64_t value, QvlViewPattern&,
                                                                                double arrivalTime) {
    processRewindWithValue(value, arrivalTime);
}

void QvlBaseDataProcessor::didDetectForwardWithValue(int64_t value, QvlViewPattern&,
                                                                                 double arrivalTime) {
    processForwardWithValue(value, arrivalTime);
}

// A zero-length segment clears this type's viewability measurements.
void QvlBaseDataProcessor::didDetectZeroDurationSegmentForViewPattern(QvlViewPattern&) { processZeroDurationSegment(); }

// --- storing pings ------------------------------------------------------------------------------

bool QvlBaseDataProcessor::createPingForDictionary(const Value& dictionary, double arrivalTime) {
    // The result reports only whether the arrival time was accepted, not whether the ping was
    // stored.
    if (arrivalTime < 0) return false;
    createPingForDictionaryWithResult(dictionary, arrivalTime);
    return true;
}

QvlPingStoreResult QvlBaseDataProcessor::createPingForDictionaryWithResult(const Value& dictionary, double arrivalTime) {
    if (arrivalTime < 0) return QvlPingStoreResult::Refused;
    // Input that is not an object becomes an empty ping.
    Value ping = dictionary.is_object() ? dictionary : Value::object();
    // Viewability figures overwrite ping keys of the same name. Reading them also resets the
    // tracker's measurements (see viewabilityDictionary).
    if (viewabilityType()) {
        const Value figures = viewabilityDictionary();
        if (figures.is_object()) {
            for (auto it = figures.begin(); it != figures.end(); ++it) ping[it.key()] = it.value();
        }
    }
    // Kept (for the missed-key answers) while the ping is stored, and stored from there.
    lastPingDictionary_ = std::move(ping);
    const int64_t pid = processorId();
    // The processor's queue waits for the row, so the ping is stored before the next call.
    QvlPingStoreResult result = QvlPingStoreResult::NotWritten;
    // Capturing result by reference depends on dispatch_sync_safe waiting for the block to finish.
    dispatch_sync_safe(errorReporter(), dataCacheQueue_, [this, &result, arrivalTime, pid] {
        if (pingMadeBeforeAppDisable()) {
            result = QvlPingStoreResult::Refused;
            return;
        }
        result = storePingForUploadWithDict(lastPingDictionary_, 0, arrivalTime, pid);
    });
    // Cleared so that a missed-key callback arriving later cannot see this ping.
    lastPingDictionary_ = nullptr;
    return result;
}

// When device ids are not allowed, the device id and quid are empty and opt-out is forced to
// "true". zub_limitad is "0" when ad tracking is enabled and "1" otherwise. The returned id is the
// one written with the database row.
std::string QvlBaseDataProcessor::addUserFields(Value& ping, const QvlWorkerContext& engine) const {
    // The stored opt-out flag counts as well: it is set before the variable follows.
    const bool allowed = QvlDeviceIdAccess::deviceIdAllowed(engine);
    const std::string deviceId = allowed ? text::scalarText(globalValue("zub_deviceid")) : std::string();
    ping["zub_usersessionid"] = text::scalarText(globalValue("zub_usersessionid"));
    ping["zub_useroptout"] = allowed ? text::scalarText(globalValue("zub_useroptout")) : std::string("true");
    ping["zub_limitad"] = QvlDeviceIdAccess::isAdTrackingEnabled() ? "0" : "1";
    ping["zub_deviceid"] = deviceId;
    ping["zub_quid"] = deviceId;
    return deviceId;
}

bool QvlBaseDataProcessor::pingMadeBeforeAppDisable() const {
    auto engine = worker_.lock();
    // A call handed to this processor before the disable, run only now (it waited for a
    // lookup, say): the disable's emptying has run, or comes next in the store's order, and
    // an enabling since does not make the ping one measured after it.
    if (!engine || !engine->pingMadeBeforeAppDisable(dataProcessQueue())) return false;
    // Logged at level 5; the caller reports Refused.
    log(5, "Ping of a call made before the app was disabled is not stored");
    return true;
}

QvlPingStoreResult QvlBaseDataProcessor::storePingForUploadWithDict(const Value& dictionary, int32_t messageType,
                                                                    double arrivalTime, int64_t processorId) {
    // This repeats the caller's check because the method can also be called directly.
    if (arrivalTime < 0) return QvlPingStoreResult::Refused;
    auto engine = worker_.lock();
    if (!engine) return QvlPingStoreResult::NotWritten;

    // The parser holds the logger and this processor only weakly.
    auto parser = std::make_shared<QvlUrlParser>(std::weak_ptr<QvlLogger>(engine->logger()),
                                                 std::weak_ptr<QvlUrlParserDelegate>(weak_from_this()));
    // The parser is reachable (for the missed-key callbacks) only while this ping is built.
    pingUrlParser_ = parser;
    // The destructor clears pingUrlParser_ on every return path below, the early refusals
    // included.
    struct ParserScope {
        std::weak_ptr<QvlUrlParser>& slot;
        ~ParserScope() { slot.reset(); }
    } parserScope{pingUrlParser_};

    // Runs before addUserFields reads zub_deviceid, so the user fields read the globals only after
    // this call has returned.
    engine->refreshDeviceIdAndFireUAIDPings(true);

    Value ping = dictionary.is_object() ? dictionary : Value::object();
    // The start time is written as plain integer text, so 12345 becomes "12345".
    ping["zub_pingstarttimeutc"] = text::format("%" PRId64, startTime_);
    ping["zub_sessionid"] = sessionId_;
    const std::string deviceId = addUserFields(ping, *engine);

    bool result = false;
    const auto url = QvlUtil::preparePingUrlWithUrlParser(parser.get(), ping, static_cast<long>(processorId), engine,
                                                          arrivalTime, &result);
    // Both the URL and the parser's success flag are needed; either one missing refuses the ping
    // without a row.
    if (!url || !result) return QvlPingStoreResult::Refused;
    if (!isParsableUrl(*url)) {
        log(5, "Ping cannot be created for URL: " + *url);
        return QvlPingStoreResult::Refused;
    }

    auto configManager = config_.lock();
    // The request method comes from the config's method (GET when the config is gone) together
    // with the ping's own zub_prefrequestmethod.
    const std::string method = QvlUtil::httpMethodWithRequestMethodPrefMethod(
        configManager ? configManager->requestMethod() : std::string("GET"), text::scalarText(text::member(ping, "zub_prefrequestmethod")));
    auto database = meterDatabase_.lock();
    if (!database) return QvlPingStoreResult::NotWritten;
    // The pid is clamped to int for the row, so it can never wrap.
    const int storedPid = saturate32(processorId);
    // Only a row that really was written counts as a stored ping.
    if (!database->insertRecord(*url, messageType, QvlCache::kTableUpload, arrivalTime, storedPid, method, deviceId)) {
        return QvlPingStoreResult::NotWritten;
    }

    log(2, "Ping created for " + cmsDescription("zub_product") + "-" + cadence_ + " " + cmsDescription("zub_vidtype"));
    // The listener hears only about written rows and learns nothing but the product type.
    if (auto listener = delegate()) listener->pingStoredForUpload(processorType());
    return QvlPingStoreResult::Stored;
}

void QvlBaseDataProcessor::flushPendingWithArrivalTime(double arrivalTime, bool immediately) {
    // An upload is requested only when preparePingToSend reports something to send.
    if (preparePingToSend(arrivalTime, immediately)) requestUpload();
}

void QvlBaseDataProcessor::requestUpload() {
    auto engine = worker_.lock();
    if (!engine) return;
    // The queued block holds the worker weakly, so a pending upload does not keep the worker alive
    // and does nothing once it is gone.
    std::weak_ptr<QvlWorkerContext> weakEngine = engine;
    dispatch_async_safe(engine->errorReporter(), dataTransferQueue_, [weakEngine] {
        auto strongEngine = weakEngine.lock();
        if (!strongEngine) return;
        if (auto uploader = strongEngine->dataTransfer()) uploader->uploadData();
    });
}

// Drops every object and array value, so {"a":1,"b":[2]} becomes {"a":1}. Input that is not an
// object gives an empty object. erase hands back the next position, so no entry is skipped.
Value QvlBaseDataProcessor::withoutNestedValues(Value dictionary, bool logRemoved) const {
    Value out = dictionary.is_object() ? std::move(dictionary) : Value::object();
    for (auto it = out.begin(); it != out.end();) {
        if (it.value().is_object() || it.value().is_array()) {
            // When asked, only the removed key's name is logged, at level 5.
            if (logRemoved) log(5, it.key());
            it = out.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

// --- tag settings -------------------------------------------------------------------------------

int64_t QvlBaseDataProcessor::getTagConfigIntValue(const std::string& key, int64_t defaultValue) const {
    // An empty key gives the default without a lookup.
    if (key.empty()) return defaultValue;
    const Value value = text::member(tagConfigDefaultDict_, key);
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        // "TRUE" gives 1 and "0" gives 0; any other text goes through integerValue, so "45" gives
        // 45. Text that is present never falls back to the default.
        if (text::equalsIgnoreCase(text, "true") || text == "1") return 1;
        if (text::equalsIgnoreCase(text, "false") || text == "0") return 0;
        return text::integerValue(text);
    }
    // 2.7 gives 2 and true gives 1; null, objects and arrays give the default.
    if (value.is_number() || value.is_boolean()) return integerOf(value);
    return defaultValue;
}

void QvlBaseDataProcessor::setDefaultTimerValue() {
    const Value timer = text::member(tagConfigDefaultDict_, "zub_timer");
    // A timer that is not text becomes empty, which calculatePosition answers with -1.
    zubTimer_ = timer.is_string() ? timer.get<std::string>() : std::string();
}

// --- positions and time variables ---------------------------------------------------------------

int64_t QvlBaseDataProcessor::calculatePosition(int64_t position, const std::string& offsetName) {
    // Without a timer the position is -1. The CMS offset wraps into one day, so 90000 gives 3600;
    // C++ remainder keeps the sign, so -10 stays -10. Any other timer keeps the position
    // unchanged.
    if (offsetName.empty()) return -1;
    if (offsetName == "zub_cmsoffset") return position % 86400;
    return position;
}

int64_t QvlBaseDataProcessor::adjustPosition(int64_t position) {
    ensureCmsInfoDict();
    return calculatePosition(position, zubTimer_);
}

// Returns 1 when the parser calculated the time variables and 0 otherwise, including when no CMS
// dictionary can be made.
int32_t QvlBaseDataProcessor::zubVariablesWithTimer(int64_t position) {
    ensureCmsInfoDict();
    if (!cmsInfoDict_) return 0;
    const std::optional<std::string> cid = cidNull_.empty() ? std::nullopt : std::optional<std::string>(cidNull_);

    // Runs once per HBQ processor. When the position is past zub_weekendutc and the flag is not
    // yet set, the onweekendutc filters replace the dictionary with their result over the tag
    // settings overlaid by the current entries. A missing weekend global reads as 0, so any
    // positive position qualifies.
    if (processorType() == kProductTypeHbq) {
        const int64_t weekendUtc = integerOf(globalValue("zub_weekendutc").value_or(Value()));
        if (weekendUtc < position && text::scalarText(cmsInfoDict_->objectForKey("onweekendflag")) != "true") {
            Value input = tagConfigDefaultDict_.is_object() ? tagConfigDefaultDict_ : Value::object();
            const Value current = cmsInfoDict_->getDictionary();
            for (auto it = current.begin(); it != current.end(); ++it) input[it.key()] = it.value();
            const Value rules = globalValue("onweekendutc").value_or(Value());
            cmsInfoDict_->setDictionary(QvlUtil::checkFilters(rules, input, cid, true));
            // The flag is stored as the text "true", so later calls skip this block.
            cmsInfoDict_->setObjectForKey(Value("true"), std::string("onweekendflag"));
        }
    }

    auto engine = worker_.lock();
    auto globals = engine ? engine->globals() : nullptr;
    QvlUrlParser parser(engine ? engine->logger() : nullptr);
    // The calculation reads and writes a handful of variables: the parser gets those (the
    // metadata's entry over the global one), not copies of both whole stores.
    Value inputs = Value::object();
    for (const char* name : QvlUrlParser::kCalculatedVariables) {
        const std::string key(name);
        std::optional<Value> value = cmsInfoDict_->objectForKey(key);
        if (!value && globals) value = globals->objectForKey(key);
        if (value) inputs[key] = std::move(*value);
    }
    parser.setDictionary(std::move(inputs));
    const bool calculated = parser.calculateVariableOffsetName(position, Value(zubTimer_));
    // The mapping is reset to the global CMS map before the calculated values are written back.
    cmsInfoDict_->setMappingWithDictionary(globalCmsMap());
    // The five time variables are overwritten with the parser's values, whether or not the
    // calculation succeeded.
    for (const char* key : {"zub_wmday", "zub_wmdayqhr", "zub_weekqhr", "zub_localday", "zub_dayqhr"}) {
        cmsInfoDict_->setObjectForKey(Value(parser.valueForKey(key)), std::string(key));
    }
    return calculated ? 1 : 0;
}

void QvlBaseDataProcessor::updateStartTime() {
    const double now = QvlUtil::timeNowInSecondsAccurate();
    // Truncated to whole seconds, so 12345.8 gives 12345.
    startTime_ = integerOf(Value(now));
}

// --- metadata -----------------------------------------------------------------------------------

bool QvlBaseDataProcessor::chkDisable(const std::optional<Value>& value) {
    // Only a present value that is neither null nor discarded changes the flag; otherwise the last
    // decision stands and is returned.
    if (value && !value->is_null() && !value->is_discarded()) disableFlag_ = boolOf(*value);
    return disableFlag_;
}

uint32_t QvlBaseDataProcessor::defineContentTypeFromMetadata(const Value& metadata) const {
    // An empty or blank type counts as content. Otherwise the content list, the static list and
    // the ad list are tried in that order, and the first match wins: "midroll" is an ad unless a
    // configured list claims it first.
    const std::string type = text::trimWhitespaceAndNewlines(text::scalarText(text::member(metadata, "type")));
    if (type.empty()) return kContentTypeContent;
    const std::optional<Value> contentTypes = globalValue("zub_contenttype");
    // A global that is present but empty still falls back to the default list.
    const std::string contentList =
        contentTypes && !QvlUtil::isNullOrEmpty(*contentTypes) ? text::scalarText(*contentTypes) : std::string(kDefaultContentTypes);
    if (QvlUtil::matchesWordInString(type, contentList)) return kContentTypeContent;
    const std::optional<Value> staticTypes = globalValue("zub_statictype");
    const std::string staticList =
        staticTypes && !QvlUtil::isNullOrEmpty(*staticTypes) ? text::scalarText(*staticTypes) : std::string(kDefaultStaticTypes);
    if (QvlUtil::matchesWordInString(type, staticList)) return kContentTypeStatic;
    if (QvlUtil::matchesWordInString(type, kAdTypes)) return kContentTypeAd;
    return kContentTypeUnknown;
}

void QvlBaseDataProcessor::configureActiveContentAndVidType(QvlMappingDictionary& metadata) const {
    std::string vidType = text::trimWhitespaceAndNewlines(text::scalarText(metadata.objectForKey("zub_vidtype")));
    if (vidType.empty()) {
        // An empty vidtype sets both "type" and zub_vidtype to "content", so the content type
        // below is derived from that value.
        metadata.setObjectForKey(Value("content"), std::string("type"));
        vidType = "content";
    }
    metadata.setObjectForKey(Value(vidType), std::string("zub_vidtype"));
    const uint32_t contentType = defineContentTypeFromMetadata(metadata.getDictionary());
    // Unknown content is reported as "content" here, since only ad and static get their own
    // labels.
    const char* active = contentType == kContentTypeAd ? "ad" : contentType == kContentTypeStatic ? "static" : "content";
    metadata.setObjectForKey(Value(active), std::string("zub_ac"));
}

void QvlBaseDataProcessor::configureCMSInfoDictionary(QvlMappingDictionary& metadata) {
    const std::string adLoadType = text::scalarText(metadata.objectForKey("adloadtype"));
    std::string resolved;
    // "1" and "linear" give "1", and "2" and "dynamic" give "2"; anything else takes the tag's
    // adloadtype, or "2" when the tag has none.
    if (QvlUtil::matchesWordInString(adLoadType, "1,linear")) {
        resolved = "1";
    } else if (QvlUtil::matchesWordInString(adLoadType, "2,dynamic")) {
        resolved = "2";
    } else {
        const std::string tagAdLoadType = tagText("zub_adloadtype");
        resolved = tagAdLoadType.empty() ? std::string("2") : tagAdLoadType;
    }
    metadata.setObjectForKey(Value(resolved), std::string("adloadtype"));

    static const std::pair<const char*, const char*> kSegments[] = {
        {"sega", "zub_segmenta"}, {"segb", "zub_segmentb"}, {"segc", "zub_segmentc"}};
    for (const auto& [key, tagKey] : kSegments) {
        const auto value = metadata.objectForKey(std::string(key));
        // Only keys that are present with empty text get a fallback: the tag's segment setting, or
        // "NA". Absent keys stay absent.
        if (!value || !text::scalarText(*value).empty()) continue;
        const std::string fallback = tagText(tagKey);
        metadata.setObjectForKey(Value(fallback.empty() ? std::string("NA") : fallback), std::string(key));
    }

    ensureCmsInfoDict();
    if (!cmsInfoDict_) return;
    const Value entries = metadata.getDictionary();
    // Metadata entries overwrite CMS entries of the same name.
    for (auto it = entries.begin(); it != entries.end(); ++it) cmsInfoDict_->setObjectForKey(it.value(), it.key());
}

void QvlBaseDataProcessor::applyOnMetadataDetectedFilterLogic() {
    const auto rules = globalValue("onloadmetadata");
    // Without rules the dictionary and the disable flag stay as they are.
    if (!rules || rules->is_null()) return;
    const int pid = processorId();
    const std::string product = tagText("zub_product");
    if (auto l = logger()) {
        l->logWithLevelFormat(5, "PID : (%i, %s, %s) acTmp=%s, vidTmp=%s", pid, product.c_str(), cadence_.c_str(),
                              cmsDescription("zub_ac").c_str(), cmsDescription("zub_vidtype").c_str());
    }
    // The filters see the tag settings overlaid by the current CMS entries.
    Value input = tagConfigDefaultDict_.is_object() ? tagConfigDefaultDict_ : Value::object();
    if (cmsInfoDict_) {
        const Value current = cmsInfoDict_->getDictionary();
        for (auto it = current.begin(); it != current.end(); ++it) input[it.key()] = it.value();
    }
    auto fresh = QvlMappingDictionary::create(errorReporter());
    // If no new dictionary can be made, the old one and the disable flag are kept.
    if (!fresh) return;
    cmsInfoDict_ = fresh;
    const std::optional<std::string> cid = cidNull_.empty() ? std::nullopt : std::optional<std::string>(cidNull_);
    const Value filtered = QvlUtil::checkFilters(*rules, input, cid, true);
    // A filter result that is not an object leaves the new dictionary empty, apart from its
    // mapping.
    if (filtered.is_object()) cmsInfoDict_->setDictionary(filtered);
    cmsInfoDict_->setMappingWithDictionary(globalCmsMap());
    // The disable flag is re-read from the filtered dictionary; when zub_disabled is absent or
    // null, the previous decision carries over.
    const bool disabled = chkDisable(cmsInfoDict_->objectForKey("zub_disabled"));
    if (auto l = logger()) {
        l->logWithLevelFormat(5, disabled ? "PID : (%i, %s, %s) Disabled on metadata detected"
                                          : "PID : (%i, %s, %s) Enabled on metadata detected",
                              pid, product.c_str(), cadence_.c_str());
    }
}

void QvlBaseDataProcessor::applyOnEndDetectedFilterLogic() {
    const auto rules = globalValue("onenddetected");
    if (!rules || rules->is_null() || !cmsInfoDict_) return;
    const std::optional<std::string> cid = cidNull_.empty() ? std::nullopt : std::optional<std::string>(cidNull_);
    // Unlike the metadata filter, this one sees only the current CMS entries, without the tag
    // settings.
    const Value filtered = QvlUtil::checkFilters(*rules, cmsInfoDict_->getDictionary(), cid, true);
    if (filtered.is_object()) cmsInfoDict_->setDictionary(filtered);
}

void QvlBaseDataProcessor::resetMetadataInfo() {
    // The rebuild goes tag defaults first, then play info, then OTT values, with later sources
    // winning; null entries are skipped.
    auto fresh = QvlMappingDictionary::create(errorReporter(), tagConfigDefaultDict_, globalCmsMap());
    if (!fresh) return;
    cmsInfoDict_ = fresh;
    for (const Value* source : {&playInfoDict_, &ottDict_}) {
        if (!source->is_object()) continue;
        for (auto it = source->begin(); it != source->end(); ++it) {
            if (!it.value().is_null()) cmsInfoDict_->setObjectForKey(it.value(), it.key());
        }
    }
}

bool QvlBaseDataProcessor::validateInputMetadata(const Value& metadata, uint32_t contentType) {
    const bool empty = !metadata.is_object() || metadata.empty();
    // Empty metadata is rejected only when mandatory parameters are configured.
    if (empty && !requiredMetadataParams_.empty()) {
        log(2, "Metadata is empty, but mandatory parameters exist. Metadata call is ignored");
        return false;
    }
    // An unknown type is rejected even when the metadata is not empty.
    if (contentType == kContentTypeUnknown) {
        log(5, "Parameter type has incorrect value. Metadata of passed type is ignored.");
        return false;
    }
    // Missing mandatory values are logged, but the call is still accepted.
    logMissedRequiredParams(requiredMetadataParams_, metadata);
    return true;
}

bool QvlBaseDataProcessor::isMetadataCallAccepted(const Value& metadata, const std::string& kjmGuid, double arrivalTime) {
    if (arrivalTime < 0) {
        log(4, kNegativeArrivalTime);
        return false;
    }
    // The checks run in order: arrival time, then metadata, then guid. A call failing several
    // checks logs only the first.
    if (!validateInputMetadata(metadata, defineContentTypeFromMetadata(metadata))) return false;
    if (kjmGuid.empty()) {
        log(5, "KJM guid cannot be nil or empty");
        return false;
    }
    return true;
}

void QvlBaseDataProcessor::logMissedRequiredParams(const std::vector<std::string>& keys, const Value& dictionary) {
    // Nothing is logged for empty metadata, which validateInputMetadata has already dealt with.
    if (!dictionary.is_object() || dictionary.empty()) return;
    auto l = logger();
    if (!l) return;
    const std::string product = tagText("zub_product");
    const std::string cadence = tagText("zub_cadence");
    for (const auto& key : keys) {
        const Value value = text::member(dictionary, key);
        // Only a null or absent value or empty text counts as missing; 0 and false do not.
        const bool missing = value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
        if (!missing) continue;
        l->logWithLevelFormat(2,
                              "PID : (%i, %s, %s): Invalid value provided in input data. SDK will continue measurement, "
                              "but input should not be empty or null: %s",
                              static_cast<int>(processorId()), product.c_str(), cadence.c_str(), key.c_str());
    }
}

void QvlBaseDataProcessor::logPingWithDuration(int32_t seconds) {
    std::string line;
    // Interval pings are logged only for content (zub_ac "content"); streamduration pings are
    // logged whatever the content. Durations under 1 second log nothing.
    if (cadence_ == "interval" && text::scalarText(cmsInfoDict_ ? cmsInfoDict_->objectForKey("zub_ac") : std::nullopt) == "content" &&
        seconds >= 1) {
        line = text::format("Video content has been viewed for %d seconds", seconds);
    } else if (cadence_ == "streamduration" && seconds >= 1) {
        line = text::format("Ad content has been viewed for %d seconds", seconds);
    }
    if (line.empty()) return;
    log(2, line + " (" + cmsDescription("zub_product") + ", " + cadence_ + ")");
}

bool QvlBaseDataProcessor::isDurationPingFromDictionary(const Value& dictionary) {
    const Value prefix = text::member(dictionary, "zub_segmentprefix");
    // A prefix that is not text is never a duration ping.
    return prefix.is_string() && (prefix.get_ref<const std::string&>() == "D" || prefix.get_ref<const std::string&>() == "S");
}

// --- viewability --------------------------------------------------------------------------------

void QvlBaseDataProcessor::processAddedPlayheadWithValue(int64_t value, double arrivalTime) {
    const auto type = viewabilityType();
    // Without a viewability type, a playhead neither updates the tracker nor counts toward a cache
    // refresh.
    if (!type) return;
    auto engine = worker_.lock();
    auto tracker = engine ? engine->viewabilityTracker() : nullptr;
    if (tracker) {
        tracker->updateTickWithType(*type, value, static_cast<float>(QvlUtil::systemVolume()),
                                    additionalViewabilityParameters());
    }
    // Each playhead marks the series as stale and counts one tick toward the next cache refresh.
    shouldRequestTimeSeriesAgain_ = true;
    ++vaTimeSeriesCacheRefreshIntervalCounter_;
    // With a maximum count of 10, the tenth playhead since the last refresh caches the series and
    // resets the counter to 0.
    if (shouldRequestVATimeSeriesToCacheForPlayhead(value)) {
        resetVATimeSeriesCacheRefreshIntervalCounter();
        if (auto l = logger()) {
            l->logWithLevelFormat(5, "MVT: requestVATimeSeriesToCacheFor(type: %s, ph: %lld)", type->c_str(),
                                  static_cast<long long>(value));
        }
        requestVATimeSeriesToCache();
    }
}

void QvlBaseDataProcessor::processZeroDurationSegment() {
    const auto type = viewabilityType();
    if (!type) return;
    log(5, "MVT: processZeroDurationSegmentFor(type: " + *type + ")");
    auto engine = worker_.lock();
    if (auto tracker = engine ? engine->viewabilityTracker() : nullptr) tracker->resetMeasurementsForType(*type);
}

bool QvlBaseDataProcessor::shouldRequestVATimeSeriesToCacheForPlayhead(int64_t) const {
    // The playhead is ignored; only the tick counter decides.
    return vaTimeSeriesCacheRefreshIntervalCounter_ >= maxVATimeSeriesCacheRefreshIntervalCount_;
}

void QvlBaseDataProcessor::resetVATimeSeriesCacheRefreshIntervalCounter() { vaTimeSeriesCacheRefreshIntervalCounter_ = 0; }

void QvlBaseDataProcessor::requestVATimeSeriesToCache() {
    const auto type = viewabilityType();
    if (!type) return;
    auto engine = worker_.lock();
    auto tracker = engine ? engine->viewabilityTracker() : nullptr;
    // The flag is cleared so that timeSeries serves this cache until the next playhead.
    vaTimeSeriesCache_ = tracker ? tracker->timeSeriesForType(*type) : Value();
    shouldRequestTimeSeriesAgain_ = false;
}

Value QvlBaseDataProcessor::timeSeries() {
    auto configManager = config_.lock();
    // Returns null until the viewability configuration has finished loading.
    if (!configManager || configManager->viewabilityStatus() != QvlConfigManager::ViewabilityLoadFinished) return nullptr;
    const auto type = viewabilityType();
    if (type && shouldRequestTimeSeriesAgain_) {
        auto engine = worker_.lock();
        auto tracker = engine ? engine->viewabilityTracker() : nullptr;
        Value fresh = tracker ? tracker->timeSeriesForType(*type) : Value();
        // A null or discarded fresh series falls back to the cached one.
        if (!fresh.is_null() && !fresh.is_discarded()) return fresh;
    }
    return vaTimeSeriesCache_;
}

Value QvlBaseDataProcessor::viewabilityDictionary() {
    const Value series = timeSeries();
    // A missing or empty series gives an empty object, which merges nothing into a ping.
    if (!series.is_object() || series.empty()) return Value::object();
    const auto type = viewabilityType();
    auto engine = worker_.lock();
    auto tracker = engine ? engine->viewabilityTracker() : nullptr;
    // Reading the series consumes it: the measurements are reset and the cache is emptied, so each
    // series goes into only one ping.
    if (tracker && type) tracker->resetMeasurementsForType(*type);
    shouldRequestTimeSeriesAgain_ = true;
    vaTimeSeriesCache_ = Value::object();
    log(5, "Processor: timeSeriesFor(type: " + type.value_or(text::describeMissing()) + ") -> " + text::dumpJson(series));

    // Each series is dumped as JSON and URI-encoded; a missing series gives empty text.
    auto encoded = [&series](const char* key) {
        auto it = series.find(key);
        return it == series.end() ? std::string() : QvlUtil::uriEncodedString(text::dumpJson(*it));
    };
    // The screen size is written without decimals, so 1920.0 by 1080.0 gives "1920x1080" before
    // encoding.
    const auto [width, height] = QvlUtil::screenSize();
    return Value{
        {"zub_vsdata", encoded("videoSeries")},
        {"zub_audata", encoded("audioSeries")},
        {"zub_winsize", encoded("viewportSeries")},
        {"zub_vidsize", encoded("playerSizeSeries")},
        {"zub_scrnsize", QvlUtil::uriEncodedString(text::format("%.0fx%.0f", width, height))},
    };
}

} // namespace quorvel
