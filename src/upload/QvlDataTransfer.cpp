// The uploader's life, timers and passes. The row sender is in QvlDataTransferRowSender.cpp,
// the paced pending pass in QvlDataTransferPending.cpp, the guarded deletion in
// QvlDataTransferStore.cpp.
#include "upload/QvlDataTransfer.h"

#include "configuration/QvlConfigManager.h"
#include "foundation/QvlWorkerContext.h"
#include "foundation/QvlCache.h"
#include "foundation/QvlDispatchSafe.h"
#include "foundation/QvlErrorReporter.h"
#include "foundation/QvlGlobalsStorage.h"
#include "foundation/QvlHttpClient.h"
#include "foundation/QvlKeychainStorage.h"
#include "foundation/QvlLogger.h"
#include "foundation/QvlWorkGate.h"
#include "platform/JsonBounds.h"
#include "platform/RunLoopThread.h"
#include "platform/SerialQueue.h"
#include "platform/Text.h"

#include <algorithm>
#include <cstdarg>

namespace quorvel {

namespace {

std::string rowText(const Value& row, const char* key) {
    if (!row.is_object()) return {};
    auto it = row.find(key);
    if (it == row.end()) return {};
    return it->is_string() ? it->get<std::string>() : text::describe(*it);
}

} // namespace

// --- creation and teardown -----------------------------------------------------------------

std::shared_ptr<QvlDataTransfer> QvlDataTransfer::create(const std::shared_ptr<QvlWorkerContext>& worker) {
    if (!worker) return nullptr;
    std::shared_ptr<QvlDataTransfer> transfer(new QvlDataTransfer(worker));
    transfer->initialize();
    return transfer;
}

void QvlDataTransfer::initialize() {
    auto worker = worker_.lock();
    if (!worker) return;
    uploadCache_ = worker->meterDatabase();
    dataCacheQueue_ = worker->dataCacheQueue();
    dataTransferQueue_ = worker->dataTransferQueue();
    logger_ = worker->logger();
    errorReporter_ = worker->errorReporter();
    workGate_ = worker->workGate();

    {
        std::lock_guard<std::mutex> lock(timerMutex_);
        timerUpload_.reset();
    }
    postToWorkerThread(&QvlDataTransfer::startUploadTimer);

    uploading_ = false;
    stopUploadingFlag_ = false;
    dbWriteError_ = true;   // the first row of the first pass runs the write probe

    std::weak_ptr<QvlDataTransfer> weak = weak_from_this();
    std::lock_guard<std::mutex> lock(stateMutex_);
    failedPendingPings_.clear();
    handledPendingPings_.clear();
    sentButNotDeletedPings_.clear();
    processPendingCachedRow_ = [weak](const Value& row, uint32_t tableType) -> int32_t {
        auto self = weak.lock();
        return self ? self->processPendingRow(row, tableType) : kRowFailed;
    };
    processCachedRow_ = [weak](const Value& row, uint32_t tableType) -> int32_t {
        auto self = weak.lock();
        return self ? self->sendCachedRow(row, tableType) : kRowFailed;
    };
}

QvlDataTransfer::~QvlDataTransfer() {
    // A timer outliving its uploader would only wake the worker thread for nothing.
    std::shared_ptr<Timer> timer;
    {
        std::lock_guard<std::mutex> lock(timerMutex_);
        timer.swap(timerUpload_);
    }
    if (timer) timer->invalidate();
    try {
        if (auto target = logger_.lock()) target->logWithLevelMessage(5, "Exiting Data Transfer");
    } catch (...) {
        // Nothing may leave a destructor.
    }
}

// --- timers ----------------------------------------------------------------------------------

void QvlDataTransfer::postToWorkerThread(void (QvlDataTransfer::*step)()) {
    auto worker = worker_.lock();
    auto thread = worker ? worker->workerThread() : nullptr;
    if (!thread) return;
    std::weak_ptr<QvlDataTransfer> weak = weak_from_this();
    auto reporter = errorReporter_;
    thread->post([weak, step, reporter] {
        auto self = weak.lock();
        if (!self) return;
        qvl_run_catching(reporter.lock(), "QvlDataTransfer timer", [&] { ((*self).*step)(); });
    });
}

std::optional<int32_t> QvlDataTransfer::integerGlobal(const char* key) const {
    auto worker = worker_.lock();
    auto globals = worker ? worker->globals() : nullptr;
    if (!globals) return std::nullopt;
    const auto value = globals->objectForKey(std::string(key));
    if (!value || value->is_discarded()) return std::nullopt;
    if (value->is_string()) return text::intValue(value->get_ref<const std::string&>());
    if (value->is_number() || value->is_boolean()) return text::intValue(text::describe(*value));
    return 0;
}

void QvlDataTransfer::startUploadTimer() {
    auto worker = worker_.lock();
    auto thread = worker ? worker->workerThread() : nullptr;
    // Read before taking the timer lock: the globals answer from their own queue.
    const auto configured = integerGlobal("zub_sendtimer");
    std::shared_ptr<Timer> old;
    {
        std::lock_guard<std::mutex> lock(timerMutex_);
        old.swap(timerUpload_);
    }
    if (old) {
        log(5, "Invalidate Old Send Timer");
        if (old->isValid()) old->invalidate();
    }
    double interval = kDefaultSendTimerInterval;
    if (configured) {
        if (*configured < 1) return;
        interval = *configured;
    }
    if (!thread) return;
    logFormat(5, "Start Send Timer: %d", static_cast<int>(interval));
    auto timer = scheduleUploadTimer(thread, interval);
    std::lock_guard<std::mutex> lock(timerMutex_);
    if (timerUpload_) timerUpload_->invalidate();
    timerUpload_ = std::move(timer);
}

void QvlDataTransfer::startUploadTimerForRetry() {
    auto worker = worker_.lock();
    auto thread = worker ? worker->workerThread() : nullptr;
    if (timerUpload() || !thread) return;
    double interval = kDefaultSendTimerInterval;
    if (const auto configured = integerGlobal("zub_sendtimer"); configured && *configured >= 1) interval = *configured;
    std::lock_guard<std::mutex> lock(timerMutex_);
    if (timerUpload_) return;
    logFormat(5, "Start Retry Upload Timer: %d", static_cast<int>(interval));
    timerUpload_ = scheduleUploadTimer(thread, interval);
}

std::shared_ptr<Timer> QvlDataTransfer::scheduleUploadTimer(const std::shared_ptr<RunLoopThread>& thread,
                                                            double interval) {
    std::weak_ptr<QvlDataTransfer> weak = weak_from_this();
    return thread->scheduleTimer(interval, true, [weak] {
        if (auto self = weak.lock()) self->uploadTimerEvent();
    });
}

void QvlDataTransfer::stopUploadTimer() {
    log(5, "Invalidate Send Timer");
    std::shared_ptr<Timer> timer;
    {
        std::lock_guard<std::mutex> lock(timerMutex_);
        timer.swap(timerUpload_);
    }
    if (timer && timer->isValid()) timer->invalidate();
}

void QvlDataTransfer::handleConfigRetryCompleted() {
    postToWorkerThread(&QvlDataTransfer::startUploadTimer);
}

void QvlDataTransfer::uploadTimerEvent() {
    std::weak_ptr<QvlDataTransfer> weak = weak_from_this();
    dispatch_async_safe(errorReporter(), dataTransferQueue(), [weak] {
        auto self = weak.lock();
        if (!self || self->uploading_) return;
        self->uploading_ = true;
        // The engine's current uploader does the pass.
        auto worker = self->worker_.lock();
        auto uploader = worker ? worker->dataTransfer() : nullptr;
        try {
            if (uploader) uploader->uploadData();
        } catch (...) {
            self->uploading_ = false;
            throw;
        }
        self->uploading_ = false;
    });
}

std::shared_ptr<Timer> QvlDataTransfer::timerUpload() const {
    std::lock_guard<std::mutex> lock(timerMutex_);
    return timerUpload_;
}

// --- passes ----------------------------------------------------------------------------------

void QvlDataTransfer::stopUploading() {
    stopUploadingFlag_ = true;
}

bool QvlDataTransfer::appDisabled() const {
    auto worker = worker_.lock();
    auto keychain = worker ? worker->keychainStorage() : nullptr;
    return keychain && keychain->appDisable();
}

void QvlDataTransfer::uploadData() {
    qvl_run_catching(errorReporter(), "uploadData", [this] {
        const QvlWorkGate::Pass pass = QvlWorkGate::enter(workGate_, "uploadData");
        if (!pass || stopUploadingFlag_) return;
        auto worker = worker_.lock();
        if (!worker) return;

        if (appDisabled()) {
            log(5, "Meter is disabled.");
            auto cache = uploadCache();
            dispatch_sync_safe(errorReporter(), dataCacheQueue(), [&] {
                if (cache) cache->deleteEveryPing();
            });
            return;
        }

        auto config = worker->config();
        const bool ready = config && config->configReady();
        if (!worker->isOnline() || !ready) {
            postToWorkerThread(&QvlDataTransfer::startUploadTimerForRetry);
            if (ready) moveOfflineRecordsFromTableForMsgType(QvlCache::kTableUpload, QvlCache::kAnyMessageType);
            return;
        }

        if (!settleDeliveredRows()) return;
        if (!isPendingPingsProcessing_) {
            auto rows = fetchRows(QvlCache::kTablePending, 1, QvlCache::kAnyMessageType, {});
            if (rows && !rows->empty()) {
                isPendingPingsProcessing_ = true;
                log(5, "Started pending ping processing");
                if (auto step = processPendingCachedRow()) step(rows->front(), QvlCache::kTablePending);
            }
        }
        processRecordsFromTable(QvlCache::kTableUpload);
    });
}

void QvlDataTransfer::uploadErrors() {
    qvl_run_catching(errorReporter(), "uploadErrors", [this] {
        const QvlWorkGate::Pass pass = QvlWorkGate::enter(workGate_, "uploadErrors");
        if (!pass || stopUploadingFlag_ || appDisabled()) return;
        auto worker = worker_.lock();
        if (!worker) return;
        if (worker->isOnline()) {
            if (!settleDeliveredRows()) return;
            if (!isPendingPingsProcessing_) processRecordsFromTableForMsgType(QvlCache::kTablePending, kMessageTypeError);
            processRecordsFromTableForMsgType(QvlCache::kTableUpload, kMessageTypeError);
        } else {
            moveOfflineRecordsFromTableForMsgType(QvlCache::kTableUpload, kMessageTypeError);
        }
    });
}

void QvlDataTransfer::processRecordsFromTable(uint32_t tableType) {
    processRecordsFromTableForMsgType(tableType, QvlCache::kAnyMessageType);
}

void QvlDataTransfer::processRecordsFromTableForMsgType(uint32_t tableType, int messageType) {
    // Rows are listed and sent a page at a time, oldest first, so that a long backlog never
    // sits in memory at once. The rows handled in this pass that are still stored (a failed
    // ping that stays, a deletion that did not take) are left out of every later page; the
    // others are gone from the table, and their ids leave the list after each page.
    std::vector<std::string> excluded;
    for (;;) {
        if (!settleDeliveredRows()) return;
        const auto rows = fetchRows(tableType, kRowsPerPage, messageType, excluded);

        if (rows && rows->empty()) {
            if (const auto interval = integerGlobal("zub_sendtimer"); interval && *interval == 0) {
                postToWorkerThread(&QvlDataTransfer::stopUploadTimer);
            }
        }
        if (!rows || rows->empty()) return;

        const auto sendRow = processCachedRow();
        bool emptied = false;
        for (size_t index = 0; index < rows->size(); ++index) {
            const Value& row = (*rows)[index];
            if (stopUploadingFlag_) {
                logFormat(5, "Stop uploading, move %u pings to pending", static_cast<unsigned>(rows->size() - index));
                return;
            }
            // The network may have gone since the pass began: every row would only fail
            // after its time-out, and arrive late or twice.
            if (!networkReachable()) {
                logFormat(5, "Network is not reachable, upload pass stopped before %u pings",
                          static_cast<unsigned>(rows->size() - index));
                waitForNetwork(tableType, messageType);
                return;
            }
            if (!isDummyTableWritable()) {
                log(3, "DB error dummy table during ping processing");
                return;
            }
            deleteSentButNotDeletedPings();
            if (!hasSentButNotDeletedPings()) {
                if (sendRow) sendRow(row, tableType);
                // An app disable emptied the store since the page was read: the rest of the
                // page went with it (this row, if the sender sent it, was on its way at the
                // disable). The store is listed again, as it is now, so that pings made after
                // an enabling still go in this pass; the ids left out so far were of rows that
                // are gone, and new rows may have taken them.
                if (rowEmptiedSinceRead(row)) {
                    emptied = true;
                    break;
                }
                // Failed rows wait for the next pass; a handled row is left out as well, so
                // that no row is tried twice in one pass whatever became of its deletion.
                excluded.push_back(rowText(row, QvlCache::kRowIdKey));
            }
            if (hasSentButNotDeletedPings()) {
                log(3, "DB error during ping processing");
                return;
            }
            dbWriteError_ = false;
        }
        if (emptied) {
            excluded.clear();
            continue;
        }
        // A short page held every row the table had when it was listed, as one listing of the
        // whole table would: the pass is done. A row stored since then comes with an upload
        // request of its own.
        if (rows->size() < kRowsPerPage) return;
        if (auto stored = storedRowIds(tableType, excluded)) excluded = std::move(*stored);
    }
}

void QvlDataTransfer::moveOfflineRecordsFromTableForMsgType(uint32_t tableType, int messageType) {
    const auto rows = fetchRows(tableType, 0, messageType, {});
    const size_t count = rows ? rows->size() : 0;
    if (count > 0) {
        // A delivered row that still waits for its deletion stays where its entry says it is.
        const auto waiting = sentButNotDeletedIdsForTable(tableType);
        std::vector<std::string> ids;
        for (const auto& row : *rows) {
            std::string id = rowText(row, QvlCache::kRowIdKey);
            if (std::find(waiting.begin(), waiting.end(), id) == waiting.end()) ids.push_back(std::move(id));
        }
        if (!ids.empty()) moveRowsToPending(tableType, ids);
    }
    logFormat(5, "Processed offline %u records", static_cast<unsigned>(count));
}

bool QvlDataTransfer::networkReachable() const {
    auto worker = worker_.lock();
    return worker && worker->isOnline();
}

void QvlDataTransfer::waitForNetwork(uint32_t tableType, int messageType) {
    // As a pass that finds the device offline: a retry timer, and the upload rows wait in
    // the pending table.
    postToWorkerThread(&QvlDataTransfer::startUploadTimerForRetry);
    auto worker = worker_.lock();
    auto config = worker ? worker->config() : nullptr;
    if (tableType == QvlCache::kTableUpload && config && config->configReady()) {
        moveOfflineRecordsFromTableForMsgType(tableType, messageType);
    }
}

bool QvlDataTransfer::settleDeliveredRows() {
    if (!hasSentButNotDeletedPings()) return true;
    if (!isDummyTableWritable()) {
        log(3, "DB error dummy table during ping processing");
        return false;
    }
    deleteSentButNotDeletedPings();
    if (hasSentButNotDeletedPings()) {
        log(3, "DB error during ping processing");
        return false;
    }
    return true;
}

void QvlDataTransfer::deleteSentButNotDeletedPings() {
    std::lock_guard<std::recursive_mutex> guard(storeLock_);
    for (;;) {
        SentRow first;
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            if (sentButNotDeletedPings_.empty()) return;
            first = sentButNotDeletedPings_.front();
        }
        bool deleted = false;
        dispatch_sync_safe(errorReporter(), dataCacheQueue(), [&] { deleted = deleteRowGuarded(first); });
        if (!deleted) {
            const std::string message = "SQL: deleteRowOfTable: " + std::to_string(first.tableType);
            reportError(13, message);
            log(3, message);
            return;
        }
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (!sentButNotDeletedPings_.empty()) sentButNotDeletedPings_.erase(sentButNotDeletedPings_.begin());
    }
}

bool QvlDataTransfer::isDummyTableWritable() {
    std::lock_guard<std::recursive_mutex> guard(storeLock_);
    if (!dbWriteError_) return true;
    bool failed = false;
    auto cache = uploadCache();
    bool ran = false;
    dispatch_sync_safe(errorReporter(), dataCacheQueue(), [&] {
        ran = true;
        if (!cache) {
            failed = true;
            return;
        }
        if (!cache->initDummyTable()) {
            failed = true;
            reportError(13, "Dummy init");
            log(3, "SQL: Dummy init");
        }
        if (!cache->insertRecord(std::string("dummy string"), kMessageTypeError, QvlCache::kTableDummy, 0.0, 0,
                                 std::nullopt, std::string("dummy string"))) {
            failed = true;
            reportError(13, "Dummy insertRecord");
            log(3, "SQL: Dummy insertRecord");
        }
        if (!failed && !cache->deleteRowsOfTable(QvlCache::kTableDummy)) {
            failed = true;
            reportError(13, "Dummy deleteRowsOfTable");
            log(3, "SQL: Dummy deleteRowsOfTable");
        }
    });
    return ran && !failed;
}

// --- lists ------------------------------------------------------------------------------------

QvlDataTransfer::SentRow QvlDataTransfer::sentRowFromRow(const Value& row, uint32_t tableType) {
    SentRow sent;
    sent.rowId = rowText(row, QvlCache::kRowIdKey);
    sent.tableType = tableType;
    sent.msg = rowText(row, QvlCache::kMsgKey);
    sent.type = text::integerValue(rowText(row, QvlCache::kTypeKey));
    sent.timestamp = text::integerValue(rowText(row, QvlCache::kTimestampKey));
    sent.processor = text::integerValue(rowText(row, QvlCache::kProcessorKey));
    return sent;
}

bool QvlDataTransfer::hasSentButNotDeletedPings() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return !sentButNotDeletedPings_.empty();
}

void QvlDataTransfer::addSentButNotDeletedPing(SentRow row) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    sentButNotDeletedPings_.push_back(std::move(row));
}

std::vector<std::string> QvlDataTransfer::sentButNotDeletedIdsForTable(uint32_t tableType) const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    std::vector<std::string> ids;
    for (const auto& row : sentButNotDeletedPings_) {
        if (row.tableType == tableType) ids.push_back(row.rowId);
    }
    return ids;
}

Value QvlDataTransfer::sentButNotDeletedPings() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    Value list = Value::array();
    for (const auto& row : sentButNotDeletedPings_) {
        list.push_back(Value{{QvlCache::kRowIdKey, row.rowId}, {"table", row.tableType}});
    }
    return list;
}

void QvlDataTransfer::addFailedPendingPing(const std::string& rowId) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    failedPendingPings_.push_back(rowId);
}

std::vector<std::string> QvlDataTransfer::failedPendingPings() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return failedPendingPings_;
}

QvlDataTransfer::RowHandler QvlDataTransfer::processCachedRow() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return processCachedRow_;
}

QvlDataTransfer::RowHandler QvlDataTransfer::processPendingCachedRow() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return processPendingCachedRow_;
}

std::shared_ptr<QvlHttpClient> QvlDataTransfer::httpClient() {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (!httpClient_) {
        httpClient_ = QvlHttpClient::create(worker_);
        // A ping on its way at shutdown may reach the collector: cancelling it then would
        // leave its row to be sent again at the next start. It gets the teardown's bounded
        // wait to finish instead (cancelRequestsInFlight ends it after that).
        if (httpClient_) httpClient_->setLetsSentRequestsFinishOnCancel(true);
        // Of the collector's answer only the status and the start of the body (for the log
        // line) are read: the rest is dropped as it arrives, however long it is.
        if (httpClient_) {
            httpClient_->setResponseBodyLimit(bounds::kMaxKeptCollectorAnswerBytes,
                                              QvlHttpClient::OversizedBody::KeepStart);
        }
        // Its requests run on the transfer queue's thread, the client's default: the pings go
        // one at a time from that queue, which waits for each anyway.
    }
    return httpClient_;
}

bool QvlDataTransfer::cancelRequestsInFlight() {
    std::shared_ptr<QvlHttpClient> client;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        client = httpClient_;
    }
    return client && client->cancelAllRequests();
}

// --- store hops --------------------------------------------------------------------------------

std::optional<std::vector<Value>> QvlDataTransfer::fetchRows(uint32_t tableType, uint64_t limit, int messageType,
                                                             const std::vector<std::string>& exceptRowIds) {
    std::optional<std::vector<Value>> rows;
    auto cache = uploadCache();
    if (!cache) return rows;
    dispatch_sync_safe(errorReporter(), dataCacheQueue(), [&] {
        rows = cache->getRowsSortedByTimeFromTableWithLimitForMessageTypeExceptRowIDs(tableType, limit, messageType,
                                                                                       exceptRowIds);
        // Noted in the same hop as the reading: an emptying either took these rows before they
        // were read, or counts as coming after it.
        if (!rows) return;
        const uint64_t emptyings = cache->pingEmptyings();
        for (auto& row : *rows) {
            if (row.is_object()) row[kReadAtEmptyingsKey] = emptyings;
        }
    });
    return rows;
}

bool QvlDataTransfer::rowEmptiedSinceRead(const Value& row) const {
    if (!row.is_object()) return false;
    const auto it = row.find(kReadAtEmptyingsKey);
    if (it == row.end() || !it->is_number_unsigned()) return false;
    auto cache = uploadCache();
    return cache && cache->pingEmptyings() != it->get<uint64_t>();
}

std::optional<std::vector<std::string>> QvlDataTransfer::storedRowIds(uint32_t tableType,
                                                                      const std::vector<std::string>& rowIds) {
    std::optional<std::vector<std::string>> stored;
    auto cache = uploadCache();
    if (!cache) return stored;
    dispatch_sync_safe(errorReporter(), dataCacheQueue(), [&] { stored = cache->storedRowIds(tableType, rowIds); });
    return stored;
}

bool QvlDataTransfer::moveRowsToPending(uint32_t fromTableType, const std::vector<std::string>& rowIds) {
    bool moved = false;
    auto cache = uploadCache();
    if (!cache) return false;
    const int limit = pendingPingsLimit();
    dispatch_sync_safe(errorReporter(), dataCacheQueue(), [&] {
        moved = cache->moveRowsFromTable(fromTableType, QvlCache::kTablePending, rowIds, limit);
    });
    return moved;
}

int QvlDataTransfer::pendingPingsLimit() const {
    auto worker = worker_.lock();
    auto keychain = worker ? worker->keychainStorage() : nullptr;
    return keychain ? text::intValue(keychain->pendingPingsLimit()) : 0;
}

// --- engine parts --------------------------------------------------------------------------------

std::shared_ptr<QvlCache> QvlDataTransfer::uploadCache() const {
    if (auto cache = uploadCache_.lock()) return cache;
    auto worker = worker_.lock();
    return worker ? worker->meterDatabase() : nullptr;
}

std::shared_ptr<SerialQueue> QvlDataTransfer::dataCacheQueue() const {
    if (auto queue = dataCacheQueue_.lock()) return queue;
    auto worker = worker_.lock();
    return worker ? worker->dataCacheQueue() : nullptr;
}

std::shared_ptr<SerialQueue> QvlDataTransfer::dataTransferQueue() const {
    if (auto queue = dataTransferQueue_.lock()) return queue;
    auto worker = worker_.lock();
    return worker ? worker->dataTransferQueue() : nullptr;
}

std::shared_ptr<QvlErrorReporter> QvlDataTransfer::errorReporter() const {
    if (auto reporter = errorReporter_.lock()) return reporter;
    auto worker = worker_.lock();
    return worker ? worker->errorReporter() : nullptr;
}

std::shared_ptr<QvlLogger> QvlDataTransfer::logger() const {
    if (auto target = logger_.lock()) return target;
    auto worker = worker_.lock();
    return worker ? worker->logger() : nullptr;
}

void QvlDataTransfer::log(unsigned level, const std::string& message) const {
    if (auto target = logger()) target->logWithLevelMessage(level, message);
}

void QvlDataTransfer::logFormat(unsigned level, const char* format, ...) const {
    auto target = logger();
    if (!target) return;
    va_list args;
    va_start(args, format);
    const std::string message = text::vformat(format, args);
    va_end(args);
    target->logWithLevelMessage(level, message);
}

void QvlDataTransfer::reportError(int code, const std::string& message) const {
    if (auto reporter = errorReporter()) reporter->reportErrorWithCodeMessage(code, message);
}

} // namespace quorvel
