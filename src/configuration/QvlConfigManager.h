#pragma once
// The configuration of one engine: where the document comes from (response cache or the
// configuration host), the request, the classification of the answer, the retry policy on
// the engine's worker thread, and what the rest of the engine reads from the parsed
// document (readiness, per-processor tag settings, request method, intervals).
//
// Threads: the fetch chain, parsing and retry decisions run on the engine's configuration
// queue; retry timers live on the worker thread; the user-agent provider on the main queue.
// Every value below may be read from any queue.
#include "quorvel/QuorvelPlatform.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

class QvlWorkerContext;
class QvlKeychainStorage;
class QvlDeviceUserAgentProvider;
class SerialQueue;
class Timer;
class QvlCachedResponse;

/// Told after every fetch attempt, on the configuration queue (the engine).
class QvlConfigManagerDelegate {
public:
    virtual ~QvlConfigManagerDelegate() = default;
    /// `result` is true when a configuration is ready.
    virtual void obtainConfigCompletedWithResult(bool result) = 0;
};

class QvlConfigManager : public std::enable_shared_from_this<QvlConfigManager> {
public:
    // Retry policy.
    static constexpr int32_t kMaxShortRetries = 5;
    static constexpr double kShortRetryInterval = 5.0;
    static constexpr double kLongRetryInterval = 21600.0;
    // Request time-outs: the first attempt of a cycle, then every retry; the viewability scripts.
    static constexpr double kFirstAttemptTimeout = 5.0;
    static constexpr double kRetryTimeout = 60.0;
    static constexpr double kScriptTimeout = 60.0;
    // Defaults restored by setConfigDefault.
    static constexpr int64_t kDefaultLogReportInterval = 3600;
    static constexpr int64_t kDefaultConfigRefreshInterval = 86400;

    /// The request path and query, expanded over the global variables.
    static constexpr const char* kConfigUrlTemplate =
        "/conf/|!zub_appid!|.json?devtypid=|!zub_devtypeid!|&devid=|![zub_deviceId]!|&devname=|!(zub_devname)!|"
        "&osver=|!(zub_osversion)!|&sysname=|!(zub_sysname)!|&bid=|!zub_bundleID!|";

    /// `configStatus` values.
    enum : uint32_t {
        ConfigStatusNotReceived = 0,
        ConfigStatusEmpty = 1,
        ConfigStatusParsed = 2,
        ConfigStatusParseFailed = 3,
        ConfigStatusRequestError = 4,
    };
    /// `viewabilityStatus` values.
    enum : uint32_t {
        ViewabilityUndecided = 0,
        ViewabilityNotConfigured = 1,
        ViewabilityLoading = 2,
        ViewabilityLoadFinished = 3,
    };

    /// initWithWorker:delegate:. Null without a worker. Starts reading the device user agent
    /// on the main queue; does not fetch (the engine calls refreshConfig when the user agent
    /// is known).
    static std::shared_ptr<QvlConfigManager> create(const std::shared_ptr<QvlWorkerContext>& worker,
                                                    std::weak_ptr<QvlConfigManagerDelegate> delegate);
    ~QvlConfigManager();
    QvlConfigManager(const QvlConfigManager&) = delete;
    QvlConfigManager& operator=(const QvlConfigManager&) = delete;

    // --- what the engine calls ---------------------------------------------------------
    /// configReady := false, then obtainConfig.
    void refreshConfig();
    /// Posts the fetch chain to the configuration queue.
    void obtainConfig();
    void handleAppDisabled(bool disabled);
    /// The global variables overlaid with tag `index`, scalar values only; null out of range.
    Value tagInfoForProcessorWithIndex(size_t index) const;
    /// The "zub_product" text of tagInfoForProcessorWithIndex(index), empty where that has no
    /// text there, without building the merged dictionary (the uploader asks for every row).
    std::string productOfProcessorWithIndex(size_t index) const;
    /// Ends all retrying for the life of the manager.
    void stopConfigRetryTimer();
    /// Stores the web view's user agent and announces it to the engine
    /// ("NotificationNameConfigManagerDeviceUserAgentReady", object: the engine's
    /// QvlWorkerContext pointer).
    void setDevUserAgent(const std::optional<std::string>& userAgent);
    /// logReportInterval 3600, configRefreshInterval 86400, requestMethod "GET", configReady false.
    void setConfigDefault();

    // --- the steps of a fetch, in calling order (configuration queue) --------------------
    /// The document text from the cache (when `useCache` and young enough) or the server.
    std::optional<std::string> retrieveConfigCached(bool useCache, int64_t* responseStatusCode, int64_t* age,
                                                    bool* obtainedFromCache);
    /// The full request URL; `result` (may be null) is false when the expansion was incomplete.
    std::string buildConfigRequestUrlWithResult(bool* result);
    /// The body, or nullopt (cancelled, offline, transport failure). `statusCode` receives the
    /// HTTP status when an answer arrived.
    std::optional<std::string> getConfigFromServer(const std::optional<std::string>& url, int64_t* statusCode);
    /// Classifies the answer into `configStatus`, parses it, stores a fresh one in the cache.
    bool handleConfigResponse(const std::optional<std::string>& text, int64_t responseCode, int64_t age);
    /// Turns the document into the engine's state (see QvlConfigDocument).
    bool parseConfigFile(const std::optional<std::string>& text, int64_t age);
    void runRetryTimers();
    /// Both run on the worker thread.
    void startShortConfigRetryTimer();
    void startLongConfigRetryTimer();
    /// The time-out of the next configuration request: 5 s for the first attempt of a cycle, else 60 s.
    double configRequestTimeout() const;

    // --- viewability scripts (after a ready configuration) -------------------------------
    void loadViewabilityScripts(bool useCache);
    std::optional<std::string> retrieveViewabilityJsFileWithType(int32_t type, const std::optional<std::string>& url,
                                                                 int64_t* responseStatusCode, int64_t* age,
                                                                 bool useCache);
    std::optional<std::string> getJsLibraryFromServer(const std::optional<std::string>& url, int64_t* statusCode);
    bool handleJsLibResponse(const std::optional<std::string>& text, int32_t type, int64_t responseCode, int64_t age);

    // --- observing configReady -----------------------------------------------------------
    /// Called after every set of configReady with the new and the previous value (equal
    /// when the set changed nothing), on the setting thread and outside every lock.
    using ConfigReadyObserver = std::function<void(bool newValue, bool oldValue)>;
    /// The registration lasts as long as the returned handle.
    [[nodiscard]] std::shared_ptr<void> addConfigReadyObserver(ConfigReadyObserver observer);

    // --- values ------------------------------------------------------------------------
    bool configReady() const { return configReady_.load(); }
    void setConfigReady(bool ready);
    bool cancelled() const { return cancelled_.load(); }
    void setCancelled(bool cancelled) { cancelled_.store(cancelled); }
    bool removeTimerFlag() const { return removeTimerFlag_.load(); }
    uint32_t configStatus() const { return configStatus_.load(); }
    void setConfigStatus(uint32_t status) { configStatus_.store(status); }
    uint32_t viewabilityStatus() const { return viewabilityStatus_.load(); }
    void setViewabilityStatus(uint32_t status) { viewabilityStatus_.store(status); }
    int32_t configRetryCounter() const { return configRetryCounter_.load(); }
    void setConfigRetryCounter(int32_t counter) { configRetryCounter_.store(counter); }
    int64_t logReportInterval() const { return logReportInterval_.load(); }
    void setLogReportInterval(int64_t seconds) { logReportInterval_.store(seconds); }
    int64_t configRefreshInterval() const { return configRefreshInterval_.load(); }
    void setConfigRefreshInterval(int64_t seconds) { configRefreshInterval_.store(seconds); }
    std::string requestMethod() const;
    void setRequestMethod(const std::string& method);
    std::shared_ptr<QvlConfigManagerDelegate> delegate() const;
    void setDelegate(std::weak_ptr<QvlConfigManagerDelegate> delegate);
    std::shared_ptr<QvlWorkerContext> worker() const { return worker_.lock(); }
    std::shared_ptr<QvlKeychainStorage> keychainStorage() const { return keychainStorage_.lock(); }
    std::shared_ptr<SerialQueue> dataConfigQueue() const { return dataConfigQueue_.lock(); }
    std::shared_ptr<Timer> configRetryTimer() const;
    std::optional<std::string> devUserAgent() const;
    std::shared_ptr<QvlDeviceUserAgentProvider> deviceUserAgentProvider() const;
    /// Copy of the merged tag dictionaries (a JSON array), in document order.
    Value tagsArray() const;
    void setTagsArray(const Value& tags);
    size_t totalProcessors() const;
    /// The global "zub_useragent", or empty text.
    std::string deviceUserAgent() const;

private:
    QvlConfigManager(const std::shared_ptr<QvlWorkerContext>& worker, std::weak_ptr<QvlConfigManagerDelegate> delegate);
    void startUserAgentProvider();
    void runFetchChain();
    void scheduleRetryTimer(double interval, bool shortRetry);
    void postToWorkerThread(void (QvlConfigManager::*step)());
    std::shared_ptr<QvlCachedResponse> cachedConfig() const;
    void log(unsigned level, const std::string& message) const;
    void reportError(int code, const std::string& message) const;

    std::atomic<bool> configReady_{false};
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> removeTimerFlag_{false};
    std::atomic<uint32_t> configStatus_{ConfigStatusNotReceived};
    std::atomic<uint32_t> viewabilityStatus_{ViewabilityUndecided};
    std::atomic<int32_t> configRetryCounter_{0};
    std::atomic<int64_t> logReportInterval_{kDefaultLogReportInterval};
    std::atomic<int64_t> configRefreshInterval_{kDefaultConfigRefreshInterval};

    mutable std::mutex mutex_;   // the fields below up to tagsArray_
    std::string requestMethod_ = "GET";
    std::weak_ptr<QvlConfigManagerDelegate> delegate_;
    std::optional<std::string> devUserAgent_;
    std::shared_ptr<QvlDeviceUserAgentProvider> deviceUserAgentProvider_;
    Value tagsArray_ = Value::array();

    // Held while a retry timer is replaced, so that a stop and a start never interleave.
    mutable std::mutex timerMutex_;
    std::shared_ptr<Timer> configRetryTimer_;

    mutable std::mutex observersMutex_;
    std::vector<std::weak_ptr<ConfigReadyObserver>> configReadyObservers_;

    const std::weak_ptr<QvlWorkerContext> worker_;
    const std::weak_ptr<QvlKeychainStorage> keychainStorage_;
    const std::weak_ptr<SerialQueue> dataConfigQueue_;
};

} // namespace quorvel
