#pragma once
// The uploader of one engine: sends the stored pings to the collection hosts, oldest first,
// from the engine's transfer queue, and deletes each one the collector accepts. Offline, the
// upload rows wait in the pending table; online, the pending rows go one at a time, paced,
// beside the normal pass. A repeating send timer on the worker thread starts passes.
//
// Threads: passes, the row sender and the pending steps run on the transfer queue only;
// every store access is a synchronous hop onto the cache queue; timers live on the worker
// thread. The flags, the timer handle and the two lists may be read from any thread.
// Virtual, so tests of other parts can watch what the engine asks of it.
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
class QvlCache;
class QvlErrorReporter;
class QvlHttpClient;
class QvlLogger;
class QvlWorkGate;
class RunLoopThread;
class SerialQueue;
class Timer;

class QvlDataTransfer : public std::enable_shared_from_this<QvlDataTransfer> {
public:
    /// Send timer interval when "zub_sendtimer" is absent, and of every retry timer that
    /// has no positive interval of its own.
    static constexpr double kDefaultSendTimerInterval = 90.0;
    /// Time-out of one ping request.
    static constexpr double kPingRequestTimeout = 60.0;
    /// Pause between two pending rows when "zub_pendingpingsdelay" is absent.
    static constexpr int kDefaultPendingPingsDelay = 1;
    /// Message type of error pings.
    static constexpr int kMessageTypeError = 10;
    /// Rows listed and sent at a time by a pass.
    static constexpr uint64_t kRowsPerPage = 256;

    /// Row sender results.
    static constexpr int32_t kRowSent = 1;
    static constexpr int32_t kRowNotSentDeleted = 0;
    static constexpr int32_t kRowFailed = -1;

    /// Takes a row dictionary and a table type; yields one of the row sender results.
    using RowHandler = std::function<int32_t(const Value& row, uint32_t tableType)>;

    /// initWithWorker:. Null without a worker. Starts the send timer on the worker thread.
    static std::shared_ptr<QvlDataTransfer> create(const std::shared_ptr<QvlWorkerContext>& worker);
    virtual ~QvlDataTransfer();
    QvlDataTransfer(const QvlDataTransfer&) = delete;
    QvlDataTransfer& operator=(const QvlDataTransfer&) = delete;

    // --- what the engine, the processors and the error reporter call ---------------------
    /// One upload pass (called on the transfer queue).
    virtual void uploadData();
    /// One pass over the stored error pings (called on the transfer queue).
    virtual void uploadErrors();
    /// No further row is sent for the life of the uploader.
    virtual void stopUploading();
    /// Ends the ping requests still running (the engine's teardown, once its bounded wait
    /// for the transfer queue is over). True when a request was running.
    bool cancelRequestsInFlight();
    /// Drops the send or retry timer (called on the worker thread).
    virtual void stopUploadTimer();
    /// A configuration fetch completed: the send timer is started again.
    virtual void handleConfigRetryCompleted();

    // --- timers (worker thread) ----------------------------------------------------------
    void startUploadTimer();
    void startUploadTimerForRetry();
    /// Posts a pass to the transfer queue unless a timer-started pass runs.
    void uploadTimerEvent();

    // --- passes (transfer queue) ---------------------------------------------------------
    void processRecordsFromTable(uint32_t tableType);
    /// The batch loop; `messageType` -1 means any type.
    void processRecordsFromTableForMsgType(uint32_t tableType, int messageType);
    void moveOfflineRecordsFromTableForMsgType(uint32_t tableType, int messageType);
    /// Retries the deletions of rows that were delivered but could not be deleted.
    void deleteSentButNotDeletedPings();
    /// Write probe on the "dummy" table, run only while `dbWriteError` is set.
    bool isDummyTableWritable();

    // --- the row sender and the pending step (transfer queue) ----------------------------
    RowHandler processCachedRow() const;
    RowHandler processPendingCachedRow() const;

    // --- state ---------------------------------------------------------------------------
    std::shared_ptr<QvlWorkerContext> worker() const { return worker_.lock(); }
    bool uploading() const { return uploading_.load(); }
    bool isPendingPingsProcessing() const { return isPendingPingsProcessing_.load(); }
    bool stopUploadingFlag() const { return stopUploadingFlag_.load(); }
    bool dbWriteError() const { return dbWriteError_.load(); }
    std::shared_ptr<Timer> timerUpload() const;
    /// Row ids of the pending rows that failed during the current paced pass.
    std::vector<std::string> failedPendingPings() const;
    /// Rows delivered but not deleted: [{"<RowId>": text, "table": number}].
    Value sentButNotDeletedPings() const;
    /// Created on first use, then kept (one client per uploader, connections reused).
    std::shared_ptr<QvlHttpClient> httpClient();

protected:
    explicit QvlDataTransfer(std::weak_ptr<QvlWorkerContext> worker) : worker_(std::move(worker)) {}

private:
    /// A delivered row whose deletion is still due. The content travels with the id so that
    /// a later deletion never removes another row that received the same id meanwhile.
    struct SentRow {
        std::string rowId;
        uint32_t tableType = 0;
        std::string msg;
        int64_t type = 0;
        int64_t timestamp = 0;
        int64_t processor = 0;
    };

    void initialize();

    // QvlDataTransferRowSender.cpp
    int32_t sendCachedRow(const Value& row, uint32_t tableType);
    // QvlDataTransferPending.cpp
    int32_t processPendingRow(const Value& row, uint32_t tableType);
    int32_t processPendingRowStep(const Value& row, uint32_t tableType);
    void stopPendingProcessing();
    // QvlDataTransferStore.cpp: deletes the row only where its id still holds its content.
    bool deleteRowGuarded(const SentRow& row);

    /// Before rows are listed: retries the deletions still due (behind the write probe), so
    /// that no delivered row can be listed again. False (logged) while one still fails.
    bool settleDeliveredRows();
    /// Asked again before every row: the reachability may change during a pass.
    bool networkReachable() const;
    /// Ends a pass that lost the network the way a pass that starts offline does.
    void waitForNetwork(uint32_t tableType, int messageType);
    static SentRow sentRowFromRow(const Value& row, uint32_t tableType);
    bool hasSentButNotDeletedPings() const;
    void addSentButNotDeletedPing(SentRow row);
    /// Row ids of the table that wait for their deletion: no pass may list or move them.
    std::vector<std::string> sentButNotDeletedIdsForTable(uint32_t tableType) const;
    void addFailedPendingPing(const std::string& rowId);

    /// The ids among `rowIds` still stored in the table (null when the store failed).
    std::optional<std::vector<std::string>> storedRowIds(uint32_t tableType, const std::vector<std::string>& rowIds);
    /// The rows listed, each noting under kReadAtEmptyingsKey the store's app-disable
    /// emptyings at the listing.
    std::optional<std::vector<Value>> fetchRows(uint32_t tableType, uint64_t limit, int messageType,
                                                const std::vector<std::string>& exceptRowIds);
    /// Whether an app-disable emptying of the store came after the row was listed: the row is
    /// gone then, and was made before that disable. False for a row without the note.
    bool rowEmptiedSinceRead(const Value& row) const;
    static constexpr const char* kReadAtEmptyingsKey = "<ReadAtEmptyings>";
    bool moveRowsToPending(uint32_t fromTableType, const std::vector<std::string>& rowIds);
    int pendingPingsLimit() const;
    /// A global read as an integer; nullopt when absent.
    std::optional<int32_t> integerGlobal(const char* key) const;
    void postToWorkerThread(void (QvlDataTransfer::*step)());
    std::shared_ptr<Timer> scheduleUploadTimer(const std::shared_ptr<RunLoopThread>& thread, double interval);
    bool appDisabled() const;

    std::shared_ptr<QvlCache> uploadCache() const;
    std::shared_ptr<SerialQueue> dataCacheQueue() const;
    std::shared_ptr<SerialQueue> dataTransferQueue() const;
    std::shared_ptr<QvlErrorReporter> errorReporter() const;
    std::shared_ptr<QvlLogger> logger() const;
    void log(unsigned level, const std::string& message) const;
    void logFormat(unsigned level, const char* format, ...) const __attribute__((format(printf, 3, 4)));
    void reportError(int code, const std::string& message) const;

    const std::weak_ptr<QvlWorkerContext> worker_;
    std::weak_ptr<QvlCache> uploadCache_;
    std::weak_ptr<SerialQueue> dataCacheQueue_;
    std::weak_ptr<SerialQueue> dataTransferQueue_;
    std::weak_ptr<QvlLogger> logger_;
    std::weak_ptr<QvlErrorReporter> errorReporter_;
    // The engine's: a pass or a pending step starts only through it, and holds it while it runs.
    std::shared_ptr<QvlWorkGate> workGate_;

    std::atomic<bool> uploading_{false};
    std::atomic<bool> isPendingPingsProcessing_{false};
    std::atomic<bool> stopUploadingFlag_{false};
    std::atomic<bool> dbWriteError_{true};

    mutable std::mutex timerMutex_;
    std::shared_ptr<Timer> timerUpload_;

    // Held by the deletion retry and the write probe around their store hops; nothing on
    // the cache queue takes it.
    std::recursive_mutex storeLock_;

    mutable std::mutex stateMutex_;   // the two lists, the callables, the client
    std::vector<std::string> failedPendingPings_;
    std::vector<std::string> handledPendingPings_;   // every row of the current pending pass
    std::vector<SentRow> sentButNotDeletedPings_;
    RowHandler processCachedRow_;
    RowHandler processPendingCachedRow_;
    std::shared_ptr<QvlHttpClient> httpClient_;
};

} // namespace quorvel
