#pragma once
// The configuration document and how it becomes the engine's state: global template
// variables, persisted keychain settings, the manager's intervals and request method, the
// server-environment code, event filter rules, session and EMM URLs, the user agent, and one
// merged settings dictionary per measurement tag.
//
// The document: {"zub_globals": {..., "zub_tagmap": {"zub_cadence": [...], "zub_product":
// [...], "zub_url": [...], "zub_defaults": {...}}, ...}, "zub_tags": [{...}, ...]}, cleaned
// before use (keys trimmed and lower-cased, texts trimmed, "zub_" texts lower-cased).
//
// One document object serves one parse, on the configuration queue.
#include "quorvel/QuorvelPlatform.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quorvel {

class QvlConfigManager;
class QvlWorkerContext;
class QvlLogger;
class QvlErrorReporter;
class QvlGlobalsStorage;
class QvlKeychainStorage;

class QvlConfigDocument {
public:
    /// The user agent when neither the web view nor the document gives one.
    static constexpr const char* kDefaultUserAgentTemplate =
        "QVLDK (|!zub_osversion!|,|!zub_devtypeid!| Build/|!zub_sdkver!|) |!zub_appid!|/|!zub_appver!|";
    /// The opt-out parameter every ping URL carries (except the qmovideo product's).
    static constexpr const char* kOptOutParameter = "&uoo=|![zub_useroptout]!|";
    static constexpr const char* kDefaultViewabilityThresholds = "[0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0]";
    /// Stands for a missing content id.
    static constexpr const char* kNullCid = "X100zdCIGeIlgZnkYj6UvQ==";

    /// `manager` receives the intervals, request method and tags; `worker` (may be null)
    /// gives globals, keychain, logger and error reporter.
    QvlConfigDocument(QvlConfigManager& manager, const std::shared_ptr<QvlWorkerContext>& worker);

    /// parseConfigFile:cacheAge:. True when the document was usable and listed tags.
    bool parseConfigFile(const std::optional<std::string>& text, int64_t age);

    /// One merged tag dictionary, or nullopt when an index is bad.
    std::optional<Value> parseTagDictionary(const Value& tag, const Value& tagMapDefaults, const Value& cadenceArray,
                                            const Value& productArray, const Value& urlArray, const Value& globalDict,
                                            const Value& customExtensions);
    /// The persisted settings carried by `zub_globals`.
    void updateKeychainValuesWithDict(const Value& globals);
    /// Fills the global variables that neither the document nor the host supplied.
    void updateGlobalDefaultsValues();
    /// Stores each filter rule of `zub_globals.zub_eventfilter` under its event name.
    void updateEventFilterWithDict(const Value& globals);

    // --- pure pieces of the parse ----------------------------------------------------
    /// "oncmsdetected" -> "onloadmetadata", "onid3detected" -> "onsendid3"; others as they are.
    static std::string eventFilterNameForKey(const std::string& key);
    /// Appends the opt-out parameter, or puts it in place of an existing "&uoo" pair.
    static std::string urlWithOptOutParameter(const std::string& url);
    /// Replaces each "|![key]!|" (any letter case) of the listed keys with the key's value.
    static std::string substituteCustomExtensionKeys(const std::string& url, const Value& keys,
                                                     const Value& resolvedGlobals);
    /// The URL table with the custom extensions substituted.
    static Value urlTableWithCustomExtensions(const Value& urls, const Value& customExtension,
                                              const Value& resolvedGlobals);
    /// The session URL template used when the configuration gives none.
    static std::string defaultSessionUrlTemplate();

private:
    void log(unsigned level, const std::string& message) const;
    void reportError(int code, const std::string& message) const;
    std::optional<Value> global(const std::string& key) const;
    void setGlobal(const std::string& key, const Value& value) const;
    /// The resolved server-environment code, stored under "zub_sfcode" and "sfcode".
    std::string resolveSfcode(const Value& configSfcode, const Value& defaultSfcode, const Value& resolvedGlobalsSubdomain);
    void checkDebugSfcode(const std::string& sfcode, const Value& tagDefaults);
    void updateEmmUrl(const std::string& sfcode, const Value& tagDefaults);
    void updateSessionUrl(const Value& tagDefaults);
    void updateUserAgent();

    QvlConfigManager& manager_;
    std::shared_ptr<QvlWorkerContext> worker_;
    std::shared_ptr<QvlLogger> logger_;
    std::shared_ptr<QvlErrorReporter> errorReporter_;
    std::shared_ptr<QvlGlobalsStorage> globals_;
    std::shared_ptr<QvlKeychainStorage> keychain_;
};

} // namespace quorvel
