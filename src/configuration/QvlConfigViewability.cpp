// The viewability scripts a ready configuration names ("zub_tavourl", "zub_omidurl"),
// fetched or taken from the response cache after every successful configuration.
#include "configuration/QvlConfigManager.h"
#include "configuration/QvlResponseCache.h"
#include "foundation/QvlApiStatusManager.h"
#include "foundation/QvlViewabilityTracker.h"
#include "foundation/QvlWorkerContext.h"
#include "foundation/QvlGlobalsStorage.h"
#include "foundation/QvlHttpClient.h"
#include "foundation/QvlUrlParser.h"
#include "foundation/QvlUtil.h"
#include "platform/JsonBounds.h"
#include "platform/Text.h"

#include <curl/curl.h>

namespace quorvel {

namespace {

constexpr unsigned kLevelInfo = 2;
constexpr unsigned kLevelError = 3;
constexpr unsigned kLevelDebug = 5;

// Reads one string member of the globals. A non-object, a missing key or a non-string value all
// give empty text, which callers treat as unset; for example, {"zub_appid": 42} gives "".
std::string textOf(const Value& globals, const char* key) {
    auto it = globals.is_object() ? globals.find(key) : globals.end();
    if (!globals.is_object() || it == globals.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

bool isValidUrl(const std::string& url) {
    // An embedded NUL would make c_str() cut the text short, so libcurl would check a different
    // string than the one that gets requested.
    if (url.empty() || url.find('\0') != std::string::npos) return false;
    // The URL is accepted only if libcurl's URL API parses it as a whole URL. A failed handle
    // allocation counts as invalid, and once made the handle is released before returning.
    CURLU* handle = curl_url();
    if (!handle) return false;
    const bool valid = curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    curl_url_cleanup(handle);
    return valid;
}

} // namespace

// Reads the two script URL templates and the two version strings, fills the templates through the
// URL parser, then takes each script from the cache or the server. The status becomes
// NotConfigured when anything is missing. Otherwise it becomes Loading and then LoadFinished, even
// if neither script arrived. With useCache false both scripts come from the server.
void QvlConfigManager::loadViewabilityScripts(bool useCache) {
    std::string tavoUrl;
    std::string omidUrl;
    std::optional<std::string> viVersion;
    std::optional<std::string> omidVersion;
    Value globals = Value::object();
    std::shared_ptr<QvlLogger> logger;
    {
        // The worker is held only inside this block, so the network work below does not keep it
        // alive. A gone worker ends the call without changing the status.
        auto worker = worker_.lock();
        if (!worker) return;
        // Without globals storage the dictionary stays empty, both URLs read as empty, and the
        // call ends as not configured.
        if (auto storage = worker->globals()) globals = storage->globalsDict();
        tavoUrl = textOf(globals, "zub_tavourl");
        omidUrl = textOf(globals, "zub_omidurl");
        if (auto tracker = worker->viewabilityTracker()) {
            viVersion = tracker->viVersion();
            omidVersion = tracker->omidVersion();
        }
        logger = worker->logger();
    }
    // All four values are required. For example, a tracker with no omid version gives
    // NotConfigured even when both URLs are set.
    if (tavoUrl.empty() || omidUrl.empty() || QvlUtil::isNullOrEmpty(viVersion) || QvlUtil::isNullOrEmpty(omidVersion)) {
        setViewabilityStatus(ViewabilityNotConfigured);
        return;
    }

    setViewabilityStatus(ViewabilityLoading);
    QvlUrlParser parser(logger);
    parser.setDictionary(globals);
    // zub_prefprotocol defaults to "https" when the globals give no value for it.
    if (parser.valueForKey("zub_prefprotocol").empty()) parser.setValueForKey(Value("https"), Value("zub_prefprotocol"));
    // The versions are added on top of the globals, so the templates can use zub_viversion and
    // zub_omidsdkversion.
    parser.addDictionary(Value{{"zub_viversion", *viVersion}, {"zub_omidsdkversion", *omidVersion}});
    log(kLevelInfo, "MVT: defined versions: viVersion: " + *viVersion + "; omSDKVersion: " + *omidVersion);

    bool tavoComplete = false;
    bool omidComplete = false;
    const std::string tavo = parser.parseWithResult(tavoUrl, &tavoComplete);
    const std::string omid = parser.parseWithResult(omidUrl, &omidComplete);
    // Both parses must report complete and both results must pass isValidUrl. One bad template
    // therefore skips both scripts, yet the status still ends as LoadFinished.
    if (tavoComplete && omidComplete && isValidUrl(tavo) && isValidUrl(omid)) {
        // The Vi script is handled first, then the OMID script. A failure of the first does not
        // stop the second.
        const std::pair<int32_t, std::string> scripts[] = {{QvlResponseCache::TypeViJsSource, tavo},
                                                           {QvlResponseCache::TypeOmidJsSource, omid}};
        for (const auto& [type, url] : scripts) {
            // These are reset for each script. A request that never ran leaves the status at 0,
            // which handleJsLibResponse rejects because it is not 200.
            int64_t status = 0;
            int64_t age = 0;
            auto source = retrieveViewabilityJsFileWithType(type, url, &status, &age, useCache);
            handleJsLibResponse(source, type, status, age);
        }
    }
    setViewabilityStatus(ViewabilityLoadFinished);
}

// Returns the cached script when useCache is set and the entry is younger than
// configRefreshInterval(), reporting status 200 and the entry's age. Otherwise it fetches from the
// server and reports age 0. A server body that is not valid UTF-8 becomes nullopt. The out
// pointers may be null.
std::optional<std::string> QvlConfigManager::retrieveViewabilityJsFileWithType(int32_t type,
                                                                               const std::optional<std::string>& url,
                                                                               int64_t* responseStatusCode,
                                                                               int64_t* age, bool useCache) {
    const std::string number = std::to_string(type);
    log(kLevelDebug, "Retrieve Viewability Viewability Js file " + number + " file from cache or server");
    if (useCache) {
        Value globals = Value::object();
        if (auto worker = worker_.lock()) {
            if (auto storage = worker->globals()) globals = storage->globalsDict();
        }
        // The cache key uses zub_appid and zub_bldv. If either is empty the cache returns nothing
        // and the script comes from the server.
        auto cached = QvlResponseCache::sharedInstance()->getCachedResponseWithType(type, textOf(globals, "zub_appid"),
                                                                                    textOf(globals, "zub_bldv"));
        if (cached) {
            const int64_t cachedAge = cached->age();
            log(kLevelDebug, "Cached js library source " + number + " is available, age: " + std::to_string(cachedAge) +
                                 " seconds");
            // For example, with an interval of 3600 an entry aged 3599 seconds is used, while one
            // aged 3600 is fetched again.
            if (cachedAge < configRefreshInterval()) {
                log(kLevelDebug, "Js library source " + number + " is retrieved from the cache");
                if (responseStatusCode) *responseStatusCode = 200;
                if (age) *age = cachedAge;
                return cached->response();
            }
        }
    } else {
        log(kLevelDebug, "Force refresh Js library source from the server, because config has been refreshed");
    }

    log(kLevelDebug, "Request Js library source " + number + " from server");
    auto data = getJsLibraryFromServer(url, responseStatusCode);
    // A failed fetch leaves age as the caller set it, and the status as getJsLibraryFromServer
    // left it.
    if (!data) return std::nullopt;
    // Age 0 marks a fresh download, which handleJsLibResponse then stores in the cache.
    if (age) *age = 0;
    if (!text::isValidUtf8(*data)) return std::nullopt;
    return data;
}

std::optional<std::string> QvlConfigManager::getJsLibraryFromServer(const std::optional<std::string>& url,
                                                                    int64_t* statusCode) {
    // Returns nullopt without a URL, when cancelled, without a worker, when offline (recording
    // error code 1001 with the API status manager), or when the request's return code is not 0.
    if (!url || cancelled()) return std::nullopt;
    {
        auto worker = worker_.lock();
        if (!worker) return std::nullopt;
        if (!worker->isOnline()) {
            if (auto status = worker->apiStatusManager()) status->setLastErrorForCode(1001);
            log(kLevelDebug, "getJsLibraryFromServer: No Network connection.");
            return std::nullopt;
        }
    }
    log(kLevelDebug, "Sending Js library source request");
    auto client = QvlHttpClient::create(worker_);
    if (!client) return std::nullopt;
    // The body limit reuses the configuration size bound.
    client->setResponseBodyLimit(bounds::kMaxConfigurationBytes, QvlHttpClient::OversizedBody::Refuse);
    int64_t returnCode = -1;
    int64_t status = 0;
    auto body = client->syncRequestWithHttpMethod("GET", Value(*url), "", Value(), kScriptTimeout, &returnCode, &status);
    // The status is written before the return code is checked, so the caller sees the server's
    // status even for a failed request.
    if (statusCode) *statusCode = status;
    if (returnCode != 0) {
        log(kLevelError, "Failed to get Js lib source response");
        return std::nullopt;
    }
    return body;
}

// A response is accepted only with status 200 and a non-empty body. It is stored only when age is
// 0; a cache hit that is under one second old also has age 0 and is written again.
// loadViewabilityScripts ignores the return value.
bool QvlConfigManager::handleJsLibResponse(const std::optional<std::string>& source, int32_t type, int64_t responseCode,
                                           int64_t age) {
    log(kLevelDebug, "handleJsLibResponse");
    const std::string number = std::to_string(type);
    const bool hasBody = source && !source->empty();
    if (responseCode != 200) {
        log(kLevelInfo, "Js source file is not received " + number);
        return false;
    }
    if (!hasBody) {
        log(kLevelDebug, "Received Empty Js source file " + number);
        return false;
    }
    if (age == 0) {
        log(kLevelDebug, "Store new js file " + number + " in persistent storage");
        Value globals = Value::object();
        if (auto worker = worker_.lock()) {
            if (auto storage = worker->globals()) globals = storage->globalsDict();
        }
        // The new entry is stamped with the current time. An empty zub_appid or zub_bldv makes
        // setCachedResponse do nothing.
        QvlResponseCache::sharedInstance()->setCachedResponse(QvlCachedResponse::create(*source, type), type,
                                                              textOf(globals, "zub_appid"), textOf(globals, "zub_bldv"));
    }
    // A copy taken from the cache is not stored again.
    return true;
}

} // namespace quorvel
