/*
 * Turns a configuration JSON text into engine state, spread across the globals storage, the
 * keychain storage and the manager. The constructor takes the logger, error reporter, globals and
 * keychain from the worker, and every helper checks its service first, so a null worker makes most
 * steps do nothing. parseConfigFile decodes and cleans the text, then checks for `zub_globals` and
 * `zub_tags`. It then writes, in this order: keychain settings, copied globals, global defaults,
 * event filters, manager intervals, the resolved sfcode, EMM and session URLs, and one merged
 * dictionary per tag from parseTagDictionary. The user agent comes last, so its template sees
 * every global written before it.
 */
#include "configuration/QvlConfigDocument.h"

#include "configuration/QvlConfigManager.h"
#include "foundation/QvlWorkerContext.h"
#include "foundation/QvlErrorReporter.h"
#include "foundation/QvlGlobalsStorage.h"
#include "foundation/QvlKeychainStorage.h"
#include "foundation/QvlLogger.h"
#include "foundation/QvlUrlParser.h"
#include "foundation/QvlUtil.h"
#include "platform/PlatformSettings.h"
#include "platform/Text.h"

#include <limits>
#include <vector>

namespace quorvel {

namespace {

constexpr unsigned kLevelInfo = 2;
constexpr unsigned kLevelError = 3;
constexpr unsigned kLevelDebug = 5;

// The same text is both logged and reported with code 5, so the log and the error report match.
constexpr const char* kParsingFailed = "Config parsing failed";

// Returns a pointer into `object`, valid only while that value lives unchanged; nullptr when
// `object` is not an object or lacks the key.
const Value* member(const Value& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

/// The member's text; nullopt when it is absent or not a text.
std::optional<std::string> textMember(const Value& object, const char* key) {
    // A number member yields nullopt rather than its text form, so {"zub_errloginterval": 5} is
    // ignored where "5" would be used.
    const Value* value = member(object, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// An empty text counts as absent, so "" never overrides anything.
bool hasText(const std::optional<std::string>& value) { return value && !value->empty(); }

// Only strings, numbers and booleans pass; overlays and product names use it to skip nested
// objects, arrays and nulls.
bool isScalar(const Value& value) {
    return !value.is_null() && !value.is_object() && !value.is_array() && !value.is_discarded();
}

/// What a placeholder is replaced with: texts as they are, numbers and booleans in their
/// usual text form, anything else as nothing.
std::string substitutionText(const Value* value) {
    // Example: 3 becomes "3", true becomes "true", while null, a missing member or an object all
    // become "", which erases the placeholder.
    if (!value) return {};
    if (value->is_string()) return value->get<std::string>();
    if (value->is_number() || value->is_boolean()) return text::describe(*value);
    return {};
}

/// Replaces every occurrence of `needle` (ASCII case ignored) with `replacement`; the
/// inserted text is not searched again.
std::string replaceAllIgnoringCase(const std::string& haystack, const std::string& needle,
                                   const std::string& replacement) {
    // An empty needle would match at the same position forever without advancing, so the text is
    // returned unchanged.
    if (needle.empty()) return haystack;
    // Match positions in the lowered copy are used as indexes into the original text, so this
    // relies on lower-casing keeping every byte in place. Example: "a|![Id]!|b" with needle
    // "|![id]!|" and replacement "7" gives "a7b".
    const std::string loweredHaystack = text::toLowerAscii(haystack);
    const std::string loweredNeedle = text::toLowerAscii(needle);
    std::string out;
    size_t from = 0;
    while (true) {
        const size_t at = loweredHaystack.find(loweredNeedle, from);
        if (at == std::string::npos) break;
        out.append(haystack, from, at - from);
        out += replacement;
        // The search resumes after the match in the original text, so a replacement that contains
        // the needle is not expanded again.
        from = at + needle.size();
    }
    out.append(haystack, from, std::string::npos);
    return out;
}

/// A list given either by the global variables or by the tag defaults (arrays only).
Value listFromGlobalsOrDefaults(const std::optional<Value>& global, const Value& tagDefaults, const char* key) {
    // A global list wins only when it is an array; otherwise the tag defaults are used, and null
    // comes back when neither is an array, which callers test with is_array.
    if (global && global->is_array()) return *global;
    if (const Value* fromDefaults = member(tagDefaults, key); fromDefaults && fromDefaults->is_array()) return *fromDefaults;
    return nullptr;
}

} // namespace

// With a null worker all four service pointers stay null, and log, reportError, global and
// setGlobal quietly do nothing.
QvlConfigDocument::QvlConfigDocument(QvlConfigManager& manager, const std::shared_ptr<QvlWorkerContext>& worker)
    : manager_(manager), worker_(worker) {
    if (worker_) {
        logger_ = worker_->logger();
        errorReporter_ = worker_->errorReporter();
        globals_ = worker_->globals();
        keychain_ = worker_->keychainStorage();
    }
}

void QvlConfigDocument::log(unsigned level, const std::string& message) const {
    if (logger_) logger_->logWithLevelMessage(level, message);
}

void QvlConfigDocument::reportError(int code, const std::string& message) const {
    if (errorReporter_) errorReporter_->reportErrorWithCodeMessage(code, message);
}

std::optional<Value> QvlConfigDocument::global(const std::string& key) const {
    if (!globals_) return std::nullopt;
    return globals_->objectForKey(key);
}

void QvlConfigDocument::setGlobal(const std::string& key, const Value& value) const {
    if (globals_) globals_->setObjectForKey(value, key);
}

// --- the parse -------------------------------------------------------------------------

bool QvlConfigDocument::parseConfigFile(const std::optional<std::string>& configText, int64_t age) {
    // A missing text resets the manager to its default configuration. Unreadable text below does
    // not reset it; it only reports the error.
    log(kLevelDebug, "Parse config file");
    if (!configText) {
        manager_.setConfigDefault();
        return false;
    }

    Value decoded = text::parseJson(*configText);
    // Anything other than a decoded object becomes null, which then fails the object check.
    // clearItem normalizes keys and texts as described in the header.
    Value document = (!decoded.is_discarded() && decoded.is_object()) ? QvlUtil::clearItem(decoded) : Value();
    // Fewer than two members cannot hold both `zub_globals` and `zub_tags`; their types are
    // checked separately below.
    if (!document.is_object() || document.size() < 2) {
        log(kLevelError, kParsingFailed);
        reportError(5, kParsingFailed);
        return false;
    }
    // Without an engine there is nothing to configure.
    if (!globals_) return false;

    const Value* globalsMember = member(document, "zub_globals");
    const Value* tagsMember = member(document, "zub_tags");
    if (!globalsMember || !globalsMember->is_object() || !tagsMember || !tagsMember->is_array()) return false;
    const Value configGlobals = *globalsMember;
    const Value tags = *tagsMember;

    // The server refuses this app: change nothing.
    if (auto requestError = textMember(configGlobals, "zub_requesterror"); hasText(requestError)) {
        log(kLevelInfo, *requestError);
        return false;
    }

    // The document may raise the log level, never lower it.
    if (logger_) {
        const Value* devDebug = member(configGlobals, "zub_devdebug");
        // A missing flag is passed as null, and the logger maps it to a level. The level is
        // applied only when it is higher than the current one.
        const unsigned level = QvlLogger::logLevelFromDevDebugFlag(devDebug ? *devDebug : Value());
        if (level > logger_->logLevel()) logger_->setLogLevel(level);
    }

    // Runs before the globals are copied in, so an error-URL template is expanded against the
    // globals already stored, not against this document's values.
    updateKeychainValuesWithDict(configGlobals);

    // The device ids and the resolved server-environment code are the engine's own.
    for (auto it = configGlobals.begin(); it != configGlobals.end(); ++it) {
        // The resolved sfcode is written below, once the client, config and default codes have
        // been combined.
        if (it.key() == "zub_quid" || it.key() == "zub_deviceid" || it.key() == "zub_sfcode") continue;
        setGlobal(it.key(), it.value());
    }

    const Value* sfcodeMember = member(configGlobals, "zub_sfcode");
    const Value* defaultSfcodeMember = member(configGlobals, "zub_defaultsfcode");
    // Copied because the tag defaults may stand in for them when the globals leave them null or
    // empty.
    Value configSfcode = sfcodeMember ? *sfcodeMember : Value();
    Value defaultSfcode = defaultSfcodeMember ? *defaultSfcodeMember : Value();

    // Runs after the copy, so defaults only fill what the document and the host left absent or
    // empty.
    updateGlobalDefaultsValues();
    updateEventFilterWithDict(configGlobals);

    // Read back from the globals, so the host's own value counts when the document gives none.
    // Anything other than GET or POST, in any case, leaves the manager's method as it was.
    if (auto method = global("zub_requestmethod"); method && method->is_string()) {
        const std::string upper = text::toUpperAscii(method->get_ref<const std::string&>());
        if (upper == "GET" || upper == "POST") manager_.setRequestMethod(upper);
    }

    // Minutes are converted to seconds and clamped instead of overflowing. Example: "5" gives 300,
    // and a value above max/60 gives INT64_MAX. Zero or negative values leave the interval
    // unchanged.
    if (auto minutes = textMember(configGlobals, "zub_errloginterval"); hasText(minutes)) {
        const int64_t value = text::integerValue(*minutes);
        if (value > 0) {
            const int64_t limit = std::numeric_limits<int64_t>::max() / 60;
            manager_.setLogReportInterval(value > limit ? std::numeric_limits<int64_t>::max() : value * 60);
        }
    }

    if (auto seconds = textMember(configGlobals, "zub_configrefreshinterval"); hasText(seconds)) {
        const int64_t value = text::integerValue(*seconds);
        // Example: "600" sets 600 seconds, while "0" or "-1" fall back to
        // kDefaultConfigRefreshInterval.
        manager_.setConfigRefreshInterval(value >= 1 ? value : QvlConfigManager::kDefaultConfigRefreshInterval);
    }

    // Stays null unless the document gives an object or an array; with null, the URL table is
    // returned unchanged.
    Value customExtension;
    if (const Value* extension = member(configGlobals, "zub_customextension");
        extension && (extension->is_object() || extension->is_array())) {
        customExtension = *extension;
    }

    // Written even when absent, as "", so a value from an earlier document does not survive.
    setGlobal("zub_caturl", textMember(configGlobals, "zub_caturl").value_or(""));

    // The tag map and the defaults of every tag.
    Value tagMap = Value::object();
    if (const Value* map = member(configGlobals, "zub_tagmap"); map && map->is_object()) tagMap = *map;
    // A missing or non-array list becomes an empty array, so any index a tag names into it is then
    // out of range.
    auto arrayOf = [&tagMap](const char* key) {
        const Value* value = member(tagMap, key);
        return value && value->is_array() ? *value : Value::array();
    };
    const Value cadenceArray = arrayOf("zub_cadence");
    const Value productArray = arrayOf("zub_product");
    const Value urlArray = arrayOf("zub_url");
    Value tagDefaults = Value::object();
    if (const Value* defaults = member(tagMap, "zub_defaults"); defaults && defaults->is_object()) {
        tagDefaults = *defaults;
        // Only text-typed values reach the keychain here.
        if (keychain_) {
            if (const Value* tsvFlag = member(tagDefaults, "zub_tsvflag"); tsvFlag && tsvFlag->is_string()) {
                keychain_->setTsvFlag(tsvFlag->get<std::string>());
            }
            if (const Value* maxLength = member(tagDefaults, "zub_maxlength"); maxLength && maxLength->is_string()) {
                keychain_->setMaxMsgLength(maxLength->get<std::string>());
            }
        }
        // The "0" default is added only when the tag map has a defaults object.
        if (!member(tagDefaults, "zub_tagpresence")) tagDefaults["zub_tagpresence"] = "0";
        if (QvlUtil::isNullOrEmpty(configSfcode)) {
            const Value* fromDefaults = member(tagDefaults, "zub_sfcode");
            configSfcode = fromDefaults ? *fromDefaults : Value();
        }
        if (QvlUtil::isNullOrEmpty(defaultSfcode)) {
            const Value* fromDefaults = member(tagDefaults, "zub_defaultsfcode");
            defaultSfcode = fromDefaults ? *fromDefaults : Value();
        }
        // Removed after being read, so tags do not take this unresolved code from the defaults
        // overlay; the resolved code reaches them through the globals overlay.
        tagDefaults.erase("zub_sfcode");
    }

    const std::optional<Value> clientSfcode = global("sfcode");
    // The host's "sfcode" global, the config code and the default code are combined by QvlUtil,
    // and the result is stored under both key spellings.
    const std::string sfcode =
        QvlUtil::sfcodeWithClientSuppliedConfigSfcodeDefaultSfcode(clientSfcode.value_or(Value()), configSfcode, defaultSfcode);
    setGlobal("zub_sfcode", sfcode);
    setGlobal("sfcode", sfcode);

    // Holds only the document's globals plus the resolved code, not the defaults filled in above;
    // tags and URL substitution read from this.
    Value resolvedGlobals = configGlobals;
    resolvedGlobals["zub_sfcode"] = sfcode;
    resolvedGlobals["sfcode"] = sfcode;

    // Where the pings will go, for whoever reads the log.
    if (worker_) {
        const Value appInfo = worker_->appInfoDict();
        if (appInfo.is_object() && !appInfo.empty()) {
            log(kLevelDebug, "Client supplied params during initialization: " + text::dumpJson(appInfo));
        }
    }
    const std::optional<std::string> subdomain = textMember(resolvedGlobals, "subdomain");
    log(kLevelDebug, "Subdomain param from config: " + (hasText(subdomain) ? *subdomain : std::string("NA")));
    if (QvlUtil::isProductionBuild()) {
        log(kLevelDebug, "Production build detected");
    } else {
        log(kLevelDebug, "Debug build detected, debug sfcode: cert");
    }
    const auto textOrNA = [](const Value& value) {
        return QvlUtil::isNullOrEmpty(value) ? std::string("NA") : value.get<std::string>();
    };
    // Everything from here to the checks below only logs where the pings go; it changes no state.
    log(kLevelDebug, "DOG provided sfcode in config: " + textOrNA(configSfcode));
    log(kLevelDebug, "Client supplied sfcode in init: " + textOrNA(clientSfcode.value_or(Value())));
    log(kLevelDebug, "SDK default sfcode: " + QvlUtil::defaultSfcodeWithConfigDefault(defaultSfcode));
    log(kLevelDebug, "SDK will send data pings to resolved sfcode: " + (hasText(subdomain) ? *subdomain : sfcode));

    // All three need the resolved sfcode or the cleaned tag defaults, so they run after
    // resolution.
    checkDebugSfcode(sfcode, tagDefaults);
    updateEmmUrl(sfcode, tagDefaults);
    updateSessionUrl(tagDefaults);

    // Built once and indexed by position, so a tag's "zub_url" index keeps pointing at the same
    // entry after substitution.
    const Value urlTable = urlTableWithCustomExtensions(urlArray, customExtension, resolvedGlobals);

    Value merged = Value::array();
    for (const Value& tag : tags) {
        std::optional<Value> result;
        if (tag.is_object()) {
            result = parseTagDictionary(tag, tagDefaults, cadenceArray, productArray, urlTable, resolvedGlobals,
                                        customExtension);
        }
        // One bad tag aborts the whole parse with error 5. setTagsArray has not run yet, so the
        // manager keeps its previous tags.
        if (!result) {
            reportError(5, kParsingFailed);
            return false;
        }
        merged.push_back(std::move(*result));
    }

    // Stored before the empty check, so a document with no tags still stores [] before the reset
    // below.
    manager_.setTagsArray(merged);
    // Distinct product names in first-seen order. Example: "dtvr", "dcr", "dtvr" gives "Products
    // enabled: dtvr, dcr".
    std::vector<std::string> products;
    for (const Value& tag : merged) {
        const Value* product = member(tag, "zub_product");
        if (!product || !isScalar(*product)) continue;
        const std::string name = text::describe(*product);
        bool known = false;
        for (const auto& existing : products) known = known || existing == name;
        if (!known) products.push_back(name);
    }
    if (products.empty()) {
        log(kLevelInfo, "There are no products enabled");
    } else {
        std::string joined;
        for (const auto& name : products) joined += (joined.empty() ? "" : ", ") + name;
        log(kLevelInfo, "Products enabled: " + joined);
    }

    // With no tags the manager falls back to its defaults, and the CMS map and user agent are not
    // updated.
    if (merged.empty()) {
        manager_.setConfigDefault();
        return false;
    }

    if (const Value* cmsMap = member(resolvedGlobals, "zub_clientcmsmap"); cmsMap && cmsMap->is_object()) {
        // The CMS map is stored with its values lower-cased, matching the key and text cleaning
        // already applied to the document.
        globals_->setGlobalCmsMap(QvlUtil::clearItemLowercaseDictValues(*cmsMap, true));
    }

    // Last, so a template placeholder can use any global set during this parse.
    updateUserAgent();
    (void)age;
    return true;
}

// --- keychain settings --------------------------------------------------------------------

void QvlConfigDocument::updateKeychainValuesWithDict(const Value& configGlobals) {
    if (!keychain_) return;

    if (auto flag = textMember(configGlobals, "zub_sdkencdevidflag"); hasText(flag)) {
        keychain_->setEncryptDevId(text::boolValue(*flag));
    }

    // Compared as numbers, so "0300" against a stored "300" causes no rewrite. A missing or empty
    // value always resets the limit to "300".
    if (auto limit = textMember(configGlobals, "zub_offlinepingslimit"); hasText(limit)) {
        if (text::integerValue(*limit) != text::integerValue(keychain_->pendingPingsLimit())) {
            keychain_->setPendingPingsLimit(*limit);
        }
    } else {
        keychain_->setPendingPingsLimit(std::string("300"));
    }

    // The session limit must be above zero, but the launch limit only needs to be zero or more; so
    // "0" falls back to "30000" for the session but is kept for launches.
    const auto sessionLimit = textMember(configGlobals, "zub_sessionsizelimit");
    keychain_->setSessionSizeLimit(hasText(sessionLimit) && text::integerValue(*sessionLimit) > 0 ? *sessionLimit
                                                                                                 : std::string("30000"));

    const auto launchLimit = textMember(configGlobals, "zub_launchpinglimit");
    keychain_->setLaunchPingLimit(hasText(launchLimit) && text::integerValue(*launchLimit) >= 0 ? *launchLimit
                                                                                               : std::string("200"));

    const auto optOutLat = textMember(configGlobals, "zub_useropturl_lat");
    const auto optOut = textMember(configGlobals, "zub_useropturl");
    // The `_lat` URL takes precedence. When neither is given, the stored opt-out URL is left as it
    // was.
    if (hasText(optOutLat)) {
        keychain_->setUserOptOutURL(*optOutLat);
    } else if (hasText(optOut)) {
        keychain_->setUserOptOutURL(*optOut);
    }

    if (auto pvx = textMember(configGlobals, "zub_useropturl_pvx"); hasText(pvx)) keychain_->setUserOptOutURLPVX(*pvx);

    if (auto errorUrl = textMember(configGlobals, "zub_errorurl"); hasText(errorUrl)) {
        // A '?' marks a finished URL that is stored as given. Without one the text is a template,
        // expanded once now against the stored globals; the completeness flag is not checked, so
        // missing variables leave gaps.
        if (errorUrl->find('?') == std::string::npos) {
            // A template: expanded now, and kept even when a variable was missing.
            QvlUrlParser parser(logger_);
            parser.setDictionary(globals_ ? globals_->globalsDict() : Value::object());
            bool complete = false;
            keychain_->setErrorURL(parser.parseWithResult(*errorUrl, &complete));
        } else {
            keychain_->setErrorURL(*errorUrl);
        }
    }
}

// --- defaults of the global variables ------------------------------------------------------

void QvlConfigDocument::updateGlobalDefaultsValues() {
    if (!globals_) return;
    // isAbsent only fills keys that are missing entirely, so an empty delimiter the document gave
    // is kept. isEmpty also replaces null and empty values.
    const auto isAbsent = [this](const char* key) { return !global(key).has_value(); };
    const auto isEmpty = [this](const char* key) {
        const auto value = global(key);
        return !value || QvlUtil::isNullOrEmpty(*value);
    };
    // Assumes a non-empty value is a text, since get<std::string> is applied to it directly.
    const auto nonEmptyText = [this](const char* key) -> std::optional<std::string> {
        const auto value = global(key);
        if (!value || QvlUtil::isNullOrEmpty(*value)) return std::nullopt;
        return value->get<std::string>();
    };

    if (isAbsent("zub_eventdatadelimiter")) setGlobal("zub_eventdatadelimiter", "~");
    if (isAbsent("zub_eventdataparameterdelimiter")) setGlobal("zub_eventdataparameterdelimiter", ":");
    if (isEmpty("zub_pauseeventtimeoutplayhead")) setGlobal("zub_pauseeventtimeoutplayhead", "15");
    if (isEmpty("zub_pauseeventtimeoutid3")) setGlobal("zub_pauseeventtimeoutid3", "30");
    if (isEmpty("zub_stationiddefault")) {
        // The default station id copies the current station id when there is one, else the literal
        // "defaultStationId".
        setGlobal("zub_stationiddefault", nonEmptyText("zub_stationid").value_or("defaultStationId"));
    }
    // Refreshed on every parse whenever a media URL is present, overwriting any earlier default.
    if (auto mediaUrl = nonEmptyText("zub_mediaurl")) setGlobal("zub_mediaurldefault", *mediaUrl);
    {
        const auto refresh = nonEmptyText("zub_uaidrefreshtime");
        // Zero, negative or missing refresh times become one day, 86400 seconds.
        if (!refresh || text::integerValue(*refresh) <= 0) setGlobal("zub_uaidrefreshtime", "86400");
    }
    for (const char* key : {"zub_viewability", "zub_authreshold"}) {
        const auto value = global(key);
        // A value failing the number-array check is replaced by the default thresholds, stored as
        // a JSON text rather than an array.
        if (!value || !QvlUtil::isArrayConsistsOfObjectsOnlyOfTheClass(*value, "number")) {
            setGlobal(key, kDefaultViewabilityThresholds);
        }
    }
    if (isEmpty("zub_vitickoffset")) setGlobal("zub_vitickoffset", "3");
    if (isEmpty("zub_vwrefreshinterval")) setGlobal("zub_vwrefreshinterval", "1000");
    if (isEmpty("zub_cidnull")) setGlobal("zub_cidnull", kNullCid);
    if (isEmpty("zub_tsvflag")) setGlobal("zub_tsvflag", "99");
    if (isEmpty("zub_clientid")) setGlobal("zub_clientid", "NA");
    if (isEmpty("zub_kwdid")) setGlobal("zub_kwdid", "NA");
    if (isEmpty("zub_nmspc")) setGlobal("zub_nmspc", "ZUBCMB");
}

// --- event filter -----------------------------------------------------------------------------

std::string QvlConfigDocument::eventFilterNameForKey(const std::string& key) {
    // Whole-word matches; the key is escaped inside matchesWordInString, never a pattern itself.
    if (QvlUtil::matchesWordInString(key, "onloadmetadata,oncmsdetected")) return "onloadmetadata";
    // Checks run in order and the first match wins. Example: "oncmsdetected" maps to
    // "onloadmetadata", "onid3detected" to "onsendid3", and "onpause" is returned unchanged.
    if (QvlUtil::matchesWordInString(key, "onsendid3,onid3detected")) return "onsendid3";
    if (QvlUtil::matchesWordInString(key, "onplay")) return "onplay";
    return key;
}

void QvlConfigDocument::updateEventFilterWithDict(const Value& configGlobals) {
    const Value* filter = member(configGlobals, "zub_eventfilter");
    if (!filter || !filter->is_object()) return;
    // Each rule is stored as a global under its event name. When two keys map to the same name,
    // the one iterated later overwrites the other.
    for (auto it = filter->begin(); it != filter->end(); ++it) setGlobal(eventFilterNameForKey(it.key()), it.value());
}

// --- server-environment code, EMM, session and user agent -------------------------------------

void QvlConfigDocument::checkDebugSfcode(const std::string& sfcode, const Value& tagDefaults) {
    // A missing list falls back to ["cert"]. Only production builds log and report error 17; debug
    // builds may use these codes freely.
    Value list = listFromGlobalsOrDefaults(global("zub_debugsfcodelist"), tagDefaults, "zub_debugsfcodelist");
    if (!list.is_array()) list = Value::array({"cert"});
    if (QvlUtil::caseInsensitiveExistsObjectInArray(Value(sfcode), list) && QvlUtil::isProductionBuild()) {
        const std::string message = "Error. SDK sending data pings with debug sfcode for production build: " + sfcode;
        log(kLevelInfo, message);
        reportError(17, message);
    }
}

void QvlConfigDocument::updateEmmUrl(const std::string& sfcode, const Value& tagDefaults) {
    const Value list = listFromGlobalsOrDefaults(global("zub_emmsfcodelist"), tagDefaults, "zub_emmsfcodelist");
    const auto emmUrl = textMember(tagDefaults, "zub_emmurl_app");
    // The EMM URL is set only when the sfcode is in the EMM list and the defaults give a URL.
    // Otherwise it is cleared to "", so an earlier URL does not remain.
    if (list.is_array() && QvlUtil::caseInsensitiveExistsObjectInArray(Value(sfcode), list) && hasText(emmUrl)) {
        setGlobal("zub_emmurl_app", *emmUrl);
    } else {
        setGlobal("zub_emmurl_app", "");
    }
}

std::string QvlConfigDocument::defaultSessionUrlTemplate() {
    // A template, not a URL: the |!name!| and |![name]!| placeholders are left for expansion
    // later. Only the collection host part comes from PlatformSettings.
    return "|!zub_prefprotocol!|://" + PlatformSettings::shared().collectionHostTemplate() +
           "/cgi-bin/gn?prd=session&c9=devid,|![zub_deviceid]!|&c13=asid,|!zub_appid!|"
           "&sessionId=|![(zub_usersessionid)]!|&c16=sdkv,|!zub_sdkver!|&uoo=|![zub_useroptout]!|&retry=|![zub_retry]!|";
}

void QvlConfigDocument::updateSessionUrl(const Value& tagDefaults) {
    const auto sessionUrl = textMember(tagDefaults, "zub_sessionurl");
    setGlobal("zub_sessionurl", hasText(sessionUrl) ? *sessionUrl : defaultSessionUrlTemplate());
}

void QvlConfigDocument::updateUserAgent() {
    // A user agent already known to the manager wins outright, and no template is expanded.
    if (auto known = manager_.devUserAgent(); hasText(known)) {
        setGlobal("zub_useragent", *known);
        return;
    }
    const auto configured = global("zub_useragent");
    const std::string templ = configured && !QvlUtil::isNullOrEmpty(*configured) ? configured->get<std::string>()
                                                                                 : std::string(kDefaultUserAgentTemplate);
    QvlUrlParser parser(logger_);
    // globals_ is used without a null check, which holds only because parseConfigFile returns
    // early when it is null.
    parser.setDictionary(globals_->globalsDict());
    bool complete = false;
    setGlobal("zub_useragent", parser.parseWithResult(templ, &complete));
}

// --- URLs -------------------------------------------------------------------------------------

std::string QvlConfigDocument::substituteCustomExtensionKeys(const std::string& url, const Value& keys,
                                                             const Value& resolvedGlobals) {
    // A key may match its exact name or its lower-cased form, since cleaning lower-cases document
    // keys. Example: keys ["Gender"], globals {"gender": "f"} and "x=|![GENDER]!|" give "x=f". A
    // key with no value empties its placeholder.
    if (!keys.is_array()) return url;
    std::string out = url;
    for (const Value& key : keys) {
        if (!key.is_string() || key.get_ref<const std::string&>().empty()) continue;
        const std::string& name = key.get_ref<const std::string&>();
        const Value* value = member(resolvedGlobals, name.c_str());
        if (!value) value = member(resolvedGlobals, text::toLowerAscii(name).c_str());
        out = replaceAllIgnoringCase(out, "|![" + name + "]!|", substitutionText(value));
    }
    return out;
}

Value QvlConfigDocument::urlTableWithCustomExtensions(const Value& urls, const Value& customExtension,
                                                      const Value& resolvedGlobals) {
    // In object form, keys are table indexes as text ("0", "1", ...), and only those entries are
    // substituted. In array form, the same key list applies to every entry. Non-text entries are
    // left alone.
    Value table = urls.is_array() ? urls : Value::array();
    if (!customExtension.is_object() && !customExtension.is_array()) return table;
    for (size_t i = 0; i < table.size(); ++i) {
        Value keys = customExtension;
        if (customExtension.is_object()) {
            auto it = customExtension.find(std::to_string(i));
            if (it == customExtension.end()) continue;
            keys = *it;
        }
        if (!table[i].is_string()) continue;
        table[i] = substituteCustomExtensionKeys(table[i].get<std::string>(), keys, resolvedGlobals);
    }
    return table;
}

std::string QvlConfigDocument::urlWithOptOutParameter(const std::string& url) {
    static constexpr std::string_view marker = "&uoo";
    // Example: "a?x=1&uoo=5&y=2" gives "a?x=1" + kOptOutParameter + "&y=2", and "a?x=1" just gets
    // the parameter appended. An empty URL stays empty.
    if (url.empty()) return url;
    const size_t at = url.find(marker);
    if (at == std::string::npos) return url + kOptOutParameter;
    const size_t next = url.find('&', at + 1);
    std::string out = url.substr(0, at) + kOptOutParameter;
    if (next != std::string::npos) out += url.substr(next);
    return out;
}

// --- one tag --------------------------------------------------------------------------------

std::optional<Value> QvlConfigDocument::parseTagDictionary(const Value& tag, const Value& tagMapDefaults,
                                                           const Value& cadenceArray, const Value& productArray,
                                                           const Value& urlArray, const Value& globalDict,
                                                           const Value& customExtensions) {
    if (!tag.is_object()) return std::nullopt;
    // Overlays run in order, each overwriting the last: tag map defaults, the tag's own defaults,
    // the tag's scalars again so they beat both defaults, then the globals, which beat the tag.
    // Only scalar values are copied. Example: defaults {"zub_adloadtype": "1"} with tag
    // {"zub_adloadtype": "2"} gives "2" unless the globals hold that key.
    Value result = tag;
    const auto overlay = [&result](const Value* source) {
        if (!source || !source->is_object()) return;
        for (auto it = source->begin(); it != source->end(); ++it) {
            if (isScalar(it.value())) result[it.key()] = it.value();
        }
    };
    overlay(&tagMapDefaults);
    overlay(member(tag, "zub_defaults"));
    overlay(&tag);
    overlay(&globalDict);

    // A tag names its cadence, product and URL by their index in the tag map.
    const auto select = [&](const char* key, const Value& table, const char* what) -> bool {
        // The index is read from the tag itself, not from the merged result, so an index supplied
        // only by defaults or globals is left unresolved. Example: "1" with three cadences picks
        // the second; "3" fails as out of range.
        const auto own = textMember(tag, key);
        if (!hasText(own)) return true;
        const auto index = QvlUtil::numberFromString(*own);
        if (!index) {
            log(kLevelError, std::string(what) + " index string is not a number: " + *own);
            return false;
        }
        const size_t count = table.is_array() ? table.size() : 0;
        if (*index < 0 || static_cast<uint64_t>(*index) >= count) {
            log(kLevelError, std::string(what) + " index is out of range: " + std::to_string(*index) + " of " +
                                 std::to_string(count));
            return false;
        }
        result[key] = table[static_cast<size_t>(*index)];
        return true;
    };
    if (!select("zub_cadence", cadenceArray, "Cadence")) return std::nullopt;
    if (!select("zub_product", productArray, "Product")) return std::nullopt;

    if (const auto ownUrl = textMember(tag, "zub_url"); hasText(ownUrl)) {
        // Numeric text picks a table entry. Any other text is a literal URL, substituted only when
        // the extensions are an array, because the object form is keyed by table index.
        if (const auto index = QvlUtil::numberFromString(*ownUrl)) {
            const size_t count = urlArray.is_array() ? urlArray.size() : 0;
            if (*index < 0 || static_cast<uint64_t>(*index) >= count) {
                log(kLevelError,
                    "URL index is out of range: " + std::to_string(*index) + " of " + std::to_string(count));
                return std::nullopt;
            }
            result["zub_url"] = urlArray[static_cast<size_t>(*index)];
        } else {
            result["zub_url"] = customExtensions.is_array()
                                    ? substituteCustomExtensionKeys(*ownUrl, customExtensions, globalDict)
                                    : *ownUrl;
        }
    }

    const Value* product = member(result, "zub_product");
    // The product is compared after select, so the test is against the table's product name, not
    // the tag's index.
    const bool isQmovideo = product && product->is_string() && product->get_ref<const std::string&>() == "qmovideo";
    if (!isQmovideo) {
        if (const Value* url = member(result, "zub_url"); url && url->is_string()) {
            result["zub_url"] = urlWithOptOutParameter(url->get<std::string>());
        }
    }

    // A missing or empty load type becomes "2", and the linear flag below becomes "0".
    if (const Value* loadType = member(result, "zub_adloadtype"); !loadType || QvlUtil::isNullOrEmpty(*loadType)) {
        result["zub_adloadtype"] = "2";
    }
    if (const Value* linear = member(result, "zub_linearadloadflag"); !linear || QvlUtil::isNullOrEmpty(*linear)) {
        result["zub_linearadloadflag"] = "0";
    }
    return result;
}

} // namespace quorvel
