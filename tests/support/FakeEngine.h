#pragma once
// The engine as its parts see it (QvlWorkerContext), assembled from real parts. A test names
// the parts its subject reaches; everything else stays "none", as in the engine's defaults,
// so a part cannot lean on something its test did not give it. Diagnostics go to recording
// doubles, and the engine's callbacks are counted.
#include "RecordingDoubles.h"

#include "foundation/QvlWorkGate.h"
#include "foundation/QvlWorkerContext.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {
class Clock;
class QvlConfigManagerDelegate;
} // namespace quorvel

namespace quorvel::testing {

/// What a FakeEngine is built with. The logger, the error reporter and the global variables
/// always exist; every other part only when asked for.
struct FakeEngineParts {
    /// Level of the recording logger (none: as the logger starts).
    std::optional<unsigned> logLevel;
    bool workerThread = false;
    /// Clock of the worker thread (none: the thread's default).
    std::shared_ptr<Clock> workerClock;
    bool configQueue = false;
    bool cacheQueue = false;
    bool transferQueue = false;
    bool tsvQueue = false;
    bool statusManager = false;
    bool keychain = false;
    /// Written into the global variables one key at a time.
    Value globals = Value::object();
    /// A ping store (instance "0") of this app id in the data root; none when empty.
    std::string pingStoreAppId;
    /// A configuration manager on this engine, with this delegate (kept alive by the engine).
    bool configManager = false;
    std::shared_ptr<QvlConfigManagerDelegate> configDelegate;
    /// A lookup-result holder on this engine.
    bool requestManager = false;
    /// What appInfoDict() returns.
    Value appInfo = Value::object();
    /// When set, each device-id refresh stores this "zub_deviceid" in the globals, as the engine does.
    std::optional<std::string> refreshedDeviceId;
};

class FakeEngine : public QvlWorkerContext, public std::enable_shared_from_this<FakeEngine> {
public:
    /// A built engine.
    static std::shared_ptr<FakeEngine> create(const FakeEngineParts& parts);
    /// Builds the parts; once, on an engine already owned by a shared pointer.
    void build(const FakeEngineParts& parts);
    /// Stops the worker thread.
    void stop();

    /// The sender of the engine's notifications as parts compare it.
    const void* identity() const { return static_cast<const QvlWorkerContext*>(this); }
    void setGlobal(const std::string& key, const Value& value);
    /// The rows of a ping-store table, oldest first (read on the cache queue).
    std::vector<Value> storedRows(unsigned table);
    void setDataTransfer(std::shared_ptr<QvlDataTransfer> transfer);
    /// Processor ids of newSessionStartedForProcessor, in call order (-1 for none).
    std::vector<int32_t> newSessionPids() const;

    std::shared_ptr<QvlLogger> logger() const override { return logger_; }
    std::shared_ptr<QvlErrorReporter> errorReporter() const override { return reporter_; }
    std::shared_ptr<QvlApiStatusManager> apiStatusManager() const override { return status_; }
    std::shared_ptr<QvlKeychainStorage> keychainStorage() const override { return keychain_; }
    std::shared_ptr<QvlCache> meterDatabase() const override { return cache_; }
    std::shared_ptr<QvlGlobalsStorage> globals() const override { return globals_; }
    std::shared_ptr<RunLoopThread> workerThread() const override { return thread_; }
    std::shared_ptr<SerialQueue> dataTransferQueue() const override { return transferQueue_; }
    std::shared_ptr<SerialQueue> dataCacheQueue() const override { return cacheQueue_; }
    std::shared_ptr<SerialQueue> dataConfigQueue() const override { return configQueue_; }
    std::shared_ptr<SerialQueue> dataGetTsvQueue() const override { return tsvQueue_; }
    std::shared_ptr<QvlWorkGate> workGate() const override { return workGate_; }
    Value appInfoDict() const override { return parts_.appInfo; }
    bool isOnline() const override { return online.load(); }
    double configLogReportInterval() const override { return logReportInterval.load(); }
    void uploadErrors() override { ++errorUploads; }
    std::shared_ptr<QvlConfigManager> config() const override { return config_; }
    std::shared_ptr<QvlViewabilityTracker> viewabilityTracker() const override { return tracker; }
    void refreshDeviceIdAndFireUAIDPings(bool fire) override;
    void restartConfigRetryTimer() override { ++retryTimerRestarts; }
    std::shared_ptr<QvlDataProcessRequestManager> dataProcessRequestManager() const override { return requestManager_; }
    std::shared_ptr<QvlDataTransfer> dataTransfer() const override;
    void newSessionStartedForProcessor(const std::shared_ptr<QvlDataProcessor>& processor) override;

    // What the test sets and reads.
    std::atomic<bool> online{true};
    std::atomic<double> logReportInterval{3600};
    std::atomic<int> deviceIdRefreshes{0};
    /// Device-id refreshes that asked for the user-session pings.
    std::atomic<int> uaidPingFirings{0};
    std::atomic<int> retryTimerRestarts{0};
    std::atomic<int> errorUploads{0};
    std::shared_ptr<QvlViewabilityTracker> tracker;

    // The parts; null where not built.
    std::shared_ptr<RecordingLogger> logger_;
    std::shared_ptr<RecordingReporter> reporter_;
    std::shared_ptr<RunLoopThread> thread_;
    std::shared_ptr<SerialQueue> configQueue_, cacheQueue_, transferQueue_, tsvQueue_;
    /// Open unless a test closes it, as the engine's shutdown does.
    std::shared_ptr<QvlWorkGate> workGate_ = QvlWorkGate::create();
    std::shared_ptr<QvlApiStatusManager> status_;
    std::shared_ptr<QvlKeychainStorage> keychain_;
    std::shared_ptr<QvlGlobalsStorage> globals_;
    std::shared_ptr<QvlCache> cache_;
    std::shared_ptr<QvlConfigManager> config_;
    std::shared_ptr<QvlDataProcessRequestManager> requestManager_;

protected:
    /// Makes the logger and the error reporter the other parts report to (through
    /// errorReporter()). A test of the library's own diagnostics overrides this together with
    /// logger() and errorReporter().
    virtual void buildDiagnostics();

private:
    FakeEngineParts parts_;
    mutable std::mutex mutex_;
    std::shared_ptr<QvlDataTransfer> dataTransfer_;
    std::vector<int32_t> newSessionPids_;
};

} // namespace quorvel::testing
