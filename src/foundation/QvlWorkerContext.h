#pragma once
// What the parts of an instance reach through their engine. The engine (QvlApiWorker)
// implements it; parts hold it weakly and check every lock(). Tests give a small fake that
// returns only what the part under test needs; everything defaults to "none".
#include "quorvel/QuorvelPlatform.h"

#include <cstdint>
#include <memory>

namespace quorvel {

class QvlLogger;
class QvlErrorReporter;
class QvlApiStatusManager;
class QvlKeychainStorage;
class QvlCache;
class QvlGlobalsStorage;
class QvlDeviceIdAccess;
class QvlStorage;
class RunLoopThread;
class SerialQueue;
class QvlConfigManager;
class QvlViewabilityTracker;
class QvlDataProcessRequestManager;
class QvlDataTransfer;
class QvlDataProcessor;
class QvlWorkGate;

class QvlWorkerContext {
public:
    virtual ~QvlWorkerContext() = default;

    virtual std::shared_ptr<QvlLogger> logger() const { return nullptr; }
    virtual std::shared_ptr<QvlErrorReporter> errorReporter() const { return nullptr; }
    virtual std::shared_ptr<QvlApiStatusManager> apiStatusManager() const { return nullptr; }
    virtual std::shared_ptr<QvlKeychainStorage> keychainStorage() const { return nullptr; }
    virtual std::shared_ptr<QvlCache> meterDatabase() const { return nullptr; }
    virtual std::shared_ptr<QvlGlobalsStorage> globals() const { return nullptr; }
    virtual std::shared_ptr<QvlDeviceIdAccess> deviceIdAccess() const { return nullptr; }
    virtual std::shared_ptr<QvlStorage> storage() const { return nullptr; }
    virtual std::shared_ptr<RunLoopThread> workerThread() const { return nullptr; }

    virtual std::shared_ptr<SerialQueue> dataTransferQueue() const { return nullptr; }
    virtual std::shared_ptr<SerialQueue> dataCacheQueue() const { return nullptr; }
    virtual std::shared_ptr<SerialQueue> dataConfigQueue() const { return nullptr; }
    virtual std::shared_ptr<SerialQueue> dataGetTsvQueue() const { return nullptr; }
    virtual std::shared_ptr<SerialQueue> dataProcessingQueue() const { return nullptr; }

    /// The gate the engine's network work and the work that starts more work pass (see
    /// QvlWorkGate): closed when the engine's shutdown begins. None by default (nothing closes).
    virtual std::shared_ptr<QvlWorkGate> workGate() const { return nullptr; }

    virtual Value appInfoDict() const { return Value::object(); }
    virtual bool isOnline() const { return true; }
    virtual int64_t instanceId() const { return 0; }
    /// The public instance that owns the engine, by identity (the app-launch registry's key);
    /// none by default.
    virtual std::shared_ptr<const void> sdkInstanceIdentity() const { return nullptr; }

    // Narrow hooks into parts that are built later (configuration, uploader).
    /// The configuration's error-report interval in seconds (3600 by default).
    virtual double configLogReportInterval() const { return 3600; }
    /// Asks the uploader to send stored error pings (called on the transfer queue).
    virtual void uploadErrors() {}

    // Configuration cycle.
    /// The engine's configuration manager (`config`).
    virtual std::shared_ptr<QvlConfigManager> config() const { return nullptr; }
    /// The viewability tracker; none while viewability measurement is off.
    virtual std::shared_ptr<QvlViewabilityTracker> viewabilityTracker() const { return nullptr; }
    /// Renews the device-id globals ("zub_deviceid", "zub_quid"); with `fire`, also tells the
    /// user-session tracker. Called from several queues.
    virtual void refreshDeviceIdAndFireUAIDPings(bool fire) {}
    /// Reschedules the engine's long configuration retry (after a cached configuration was used).
    virtual void restartConfigRetryTimer() {}

    // Lookups.
    /// The engine's lookup-result holder (`dataProcessRequestManager`); none by default.
    virtual std::shared_ptr<QvlDataProcessRequestManager> dataProcessRequestManager() const { return nullptr; }

    // Processors.
    /// The engine's uploader (`dataTransfer`); processors ask it for a pass on the transfer queue.
    virtual std::shared_ptr<QvlDataTransfer> dataTransfer() const { return nullptr; }
    /// A processor started a new viewing session (the user-session tracker is told).
    virtual void newSessionStartedForProcessor(const std::shared_ptr<QvlDataProcessor>& processor) {}
    /// True when the processors on `processorQueue` have not yet had the last app disable: the
    /// ping being stored comes from a call handed to them before it, and is not stored. Asked
    /// on the cache queue, in the store's order. False by default.
    virtual bool pingMadeBeforeAppDisable(const std::shared_ptr<SerialQueue>& processorQueue) const { return false; }
};

} // namespace quorvel
