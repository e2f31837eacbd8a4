// The paced pass over the pending table: one row per step, the next step posted to the
// transfer queue after "zub_pendingpingsdelay" seconds.
#include "upload/QvlDataTransfer.h"

#include "foundation/QvlWorkerContext.h"
#include "foundation/QvlCache.h"
#include "foundation/QvlDispatchSafe.h"
#include "foundation/QvlWorkGate.h"
#include "platform/RunLoopThread.h"
#include "platform/SerialQueue.h"
#include "platform/Text.h"

namespace quorvel {

void QvlDataTransfer::stopPendingProcessing() {
    isPendingPingsProcessing_ = false;
    std::lock_guard<std::mutex> lock(stateMutex_);
    failedPendingPings_.clear();
    handledPendingPings_.clear();
}

int32_t QvlDataTransfer::processPendingRow(const Value& row, uint32_t tableType) {
    try {
        return processPendingRowStep(row, tableType);
    } catch (...) {
        // A step that ends abnormally still ends the pass, so that a later one can start.
        stopPendingProcessing();
        throw;
    }
}

int32_t QvlDataTransfer::processPendingRowStep(const Value& row, uint32_t tableType) {
    const QvlWorkGate::Pass pass = QvlWorkGate::enter(workGate_, "pendingStep");
    if (appDisabled()) {
        stopPendingProcessing();
        return kRowFailed;
    }
    // A stopped uploader sends nothing more, paced or not; nor does one whose engine shuts down.
    if (!pass || stopUploadingFlag_) {
        stopPendingProcessing();
        log(5, "Stop uploading, pending ping processing ended");
        return kRowNotSentDeleted;
    }
    // Offline the row would only fail after its time-out; the pass resumes with the next
    // upload pass once the network is back.
    if (!networkReachable()) {
        stopPendingProcessing();
        log(5, "Network is not reachable, pending ping processing ended");
        postToWorkerThread(&QvlDataTransfer::startUploadTimerForRetry);
        return kRowNotSentDeleted;
    }
    if (!isDummyTableWritable()) {
        stopPendingProcessing();
        log(3, "DB error dummy table during pending ping processing");
        return kRowNotSentDeleted;
    }
    deleteSentButNotDeletedPings();
    log(5, "Process pending ping");
    if (!hasSentButNotDeletedPings()) {
        const auto sendRow = processCachedRow();
        const int32_t result = sendRow ? sendRow(row, tableType) : kRowFailed;
        const Value& id = row.is_object() && row.contains(QvlCache::kRowIdKey) ? row[QvlCache::kRowIdKey] : Value();
        const std::string rowId = id.is_string() ? id.get<std::string>() : text::describe(id);
        if (result == kRowFailed) addFailedPendingPing(rowId);
        // No row comes twice in one pending pass, whatever became of its deletion.
        std::lock_guard<std::mutex> lock(stateMutex_);
        handledPendingPings_.push_back(rowId);
    }
    // An app disable emptied the store since the row was read (carried across the step's
    // delay, the row sender sent nothing; or on its way at the disable): the ids this pass
    // handled are of rows that are gone. The pass ends, and the next upload pass lists what
    // the pending table holds now.
    if (rowEmptiedSinceRead(row)) {
        stopPendingProcessing();
        log(5, "Store emptied for an app disable, pending ping processing ended");
        return kRowNotSentDeleted;
    }
    if (hasSentButNotDeletedPings()) {
        stopPendingProcessing();
        log(3, "DB error during pending ping processing");
        return kRowNotSentDeleted;
    }
    dbWriteError_ = false;

    std::vector<std::string> except;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        except = failedPendingPings_;
        except.insert(except.end(), handledPendingPings_.begin(), handledPendingPings_.end());
    }
    const auto rows = fetchRows(tableType, 1, QvlCache::kAnyMessageType, except);
    if (!rows || rows->empty()) {
        stopPendingProcessing();
        log(5, "Finished pending ping processing");
        return kRowNotSentDeleted;
    }

    log(5, "Scheduled next pending ping processing");
    const auto configured = integerGlobal("zub_pendingpingsdelay");
    const double delay = configured ? static_cast<double>(*configured) : static_cast<double>(kDefaultPendingPingsDelay);
    auto queue = dataTransferQueue();
    if (!queue) {
        stopPendingProcessing();
        return kRowNotSentDeleted;
    }
    std::weak_ptr<QvlDataTransfer> weak = weak_from_this();
    std::weak_ptr<QvlErrorReporter> reporter = errorReporter_;
    std::weak_ptr<SerialQueue> weakQueue = queue;
    Value next = rows->front();
    auto step = [weak, reporter, next = std::move(next), tableType] {
        auto self = weak.lock();
        if (!self) return;
        qvl_run_catching(reporter.lock(), "processPendingCachedRow", [&] {
            if (auto handler = self->processPendingCachedRow()) handler(next, tableType);
        });
    };
    // The delay runs on the engine's worker thread, on the engine's clock, like its other timers.
    auto worker = worker_.lock();
    auto thread = worker ? worker->workerThread() : nullptr;
    if (thread && thread->isRunning()) {
        thread->scheduleTimer(delay, false, [weakQueue, step = std::move(step)]() mutable {
            if (auto target = weakQueue.lock()) target->async(std::move(step));
        });
    } else {
        queue->asyncAfter(delay, std::move(step));
    }
    return kRowNotSentDeleted;
}

} // namespace quorvel
