#include "engine/QvlSessionRecorder.h"

#include "foundation/QvlWorkerContext.h"
#include "foundation/QvlCache.h"
#include "foundation/QvlDispatchSafe.h"
#include "foundation/QvlErrorReporter.h"
#include "foundation/QvlLogger.h"
#include "foundation/QvlUtil.h"
#include "platform/Clock.h"
#include "platform/LogText.h"
#include "platform/RunLoopThread.h"
#include "platform/SerialQueue.h"
#include "platform/Text.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <span>
#include <utility>

namespace quorvel {

namespace {

constexpr const char* kQueueLabel = "com.quorvelkestro.sessionDataProcessingQueue";

// The most of a recorded command that its replay line carries: the logger's bound for a
// message, less room for the line's other fields.
constexpr size_t kLoggedRecordBytes = logtext::kMaxMessageBytes - logtext::kMaxValueBytes;

std::string describeRecord(const Value& record) {
    return record.is_discarded() ? text::describeMissing() : text::describe(record);
}

/// A play or metadata record as an object: objects as they are, texts parsed as JSON.
/// Null with the parse failure in `error` when the record cannot be read.
Value dictionaryFromRecord(const Value& record, std::string& error) {
    if (record.is_object()) return record;
    if (record.is_string()) {
        Value parsed = text::parseJson(record.get<std::string>());
        if (!parsed.is_discarded() && parsed.is_object()) return parsed;
        error = parsed.is_discarded() ? "invalid JSON text" : "JSON text is not an object";
        return nullptr;
    }
    error = "unexpected record type";
    return nullptr;
}

std::string rowText(const Value& row, const char* key) {
    auto it = row.find(key);
    if (it == row.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

} // namespace

std::shared_ptr<QvlSessionRecorder> QvlSessionRecorder::create(const std::weak_ptr<QvlWorkerContext>& worker,
                                                               int64_t sizeLimit,
                                                               const std::weak_ptr<QvlSessionRecorderDelegate>& delegate) {
    return std::shared_ptr<QvlSessionRecorder>(new QvlSessionRecorder(worker, sizeLimit, delegate));
}

QvlSessionRecorder::QvlSessionRecorder(const std::weak_ptr<QvlWorkerContext>& worker, int64_t sizeLimit,
                                       const std::weak_ptr<QvlSessionRecorderDelegate>& delegate)
    : worker_(worker), sizeLimit_(sizeLimit < 1 ? kDefaultSizeLimit : sizeLimit), delegate_(delegate) {
    sessionDataProcessingQueue_ = dispatch_queue_create_safe(kQueueLabel);
    if (auto context = worker.lock()) {
        errorReporter_ = context->errorReporter();
        logger_ = context->logger();
        meterDatabase_ = context->meterDatabase();
        dataCacheQueue_ = context->dataCacheQueue();
    }
}

QvlSessionRecorder::~QvlSessionRecorder() {
    try {
        cleanup();
    } catch (...) {
        // Nothing may leave a destructor.
    }
}

// --- accessors ------------------------------------------------------------------------------

std::shared_ptr<QvlSessionRecorderDelegate> QvlSessionRecorder::delegate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return delegate_.lock();
}

std::shared_ptr<SerialQueue> QvlSessionRecorder::processingQueue() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sessionDataProcessingQueue_;
}

std::shared_ptr<SerialQueue> QvlSessionRecorder::dataCacheQueue() const { return dataCacheQueue_.lock(); }
std::shared_ptr<QvlCache> QvlSessionRecorder::meterDatabase() const { return meterDatabase_.lock(); }
std::shared_ptr<QvlErrorReporter> QvlSessionRecorder::errorReporter() const { return errorReporter_.lock(); }

void QvlSessionRecorder::log(unsigned level, const std::string& message) const {
    if (auto logger = logger_.lock()) logger->logWithLevelMessage(level, message);
}

bool QvlSessionRecorder::logs(unsigned level) const {
    auto logger = logger_.lock();
    return logger && logger->logsLevel(level);
}

bool QvlSessionRecorder::delegateReady() {
    // Without an engine nothing can take a replayed command.
    auto d = delegate();
    return d && d->isReadyToProcess();
}

// --- size -------------------------------------------------------------------------------

int64_t QvlSessionRecorder::sessionSize() {
    auto database = meterDatabase();
    auto queue = dataCacheQueue();
    if (!database || !queue) return 0;
    int64_t size = 0;
    dispatch_sync_safe(errorReporter(), queue, [&] { size = database->getRowCountOfTable(QvlCache::kTableSession); });
    return size;
}

std::optional<int64_t> QvlSessionRecorder::knownSessionSize() const {
    auto database = meterDatabase();
    return database ? database->knownSessionRowCount() : std::nullopt;
}

bool QvlSessionRecorder::isEmpty() {
    // Asked for every command: a table the store knows to be empty needs no trip to the
    // file. The known size is never below the true one, so only "empty" is taken from it;
    // any other answer is counted on the cache queue, behind the work queued there. A row
    // waiting to be written is a recorded command: the table is not empty, so that a command
    // after it is recorded behind it rather than run before it. Read before the known size:
    // a write raises that before it lowers this.
    if (unwrittenRows() > 0) return false;
    const auto known = knownSessionSize();
    if (known && *known == 0) return true;
    return sessionSize() < 1;
}

bool QvlSessionRecorder::isFull() {
    // The count is read without the recorder's lock: it waits for the cache queue. Rows
    // waiting to be written count as the rows they will be.
    const int64_t unwritten = unwrittenRows();
    const auto known = knownSessionSize();
    if (known && sizeLimit_ > *known + unwritten) return false;
    // The exact count: every row recorded before it had its write queued ahead of it, so the
    // rows still waiting once it is read are those recorded since.
    if (sizeLimit_ > sessionSize() + unwrittenRows()) return false;
    log(5, "Max session size (" + std::to_string(sizeLimit_) + " records) is reached");
    return true;
}

bool QvlSessionRecorder::contentIsPlaying() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return contentIsPlayingInSession_.load();
}

void QvlSessionRecorder::setContentIsPlaying(bool playing) {
    std::lock_guard<std::mutex> lock(mutex_);
    contentIsPlayingInSession_.store(playing);
}

// --- recording ------------------------------------------------------------------------

void QvlSessionRecorder::addRecord(const Value& record, int type) {
    // Described only for a log that writes it: a record can be a metadata of a megabyte.
    if (logs(5)) log(5, "SessionRecorder addRecord: " + describeRecord(record));
    if (record.is_null() || record.is_discarded()) {
        log(5, "Record data cannot be nil");
        return;
    }
    std::string message;
    if (record.is_object()) {
        message = text::dumpJson(record);
    } else if (record.is_string()) {
        message = record.get<std::string>();
    } else {
        log(5, "Incorrect record type");
        return;
    }

    // Readiness first: past the limit, the exact count waits for the rows queued for writing,
    // which a ready engine (whose recorded calls may pass the limit) has no use for.
    if (!delegateReady() && isFull()) {
        log(5, "Session max size is reached, drop the table");
        cleanSessionAsync(false);
        invokeSessionInfo_.store(true);
    }

    switch (type) {
        case kTypeID3:
        case kTypePlayhead:
            if (contentIsPlaying() && invokeSessionInfo_.load()) insertSessionStartMetadataInfo();
            insertRecord(message, type);
            break;
        case kTypeEnd:
            setContentIsPlaying(false);
            insertRecord(message, type);
            break;
        case kTypeMetadata: {
            std::string error;
            Value metadata = dictionaryFromRecord(record, error);
            if (!metadata.is_object()) {
                log(1, "Failed to parse JSON with error: " + error);
                return;
            }
            auto d = delegate();
            const bool content = d && d->isContentMetadataInfo(metadata);
            const bool ad = !content && d && d->isAdMetadataInfo(metadata);
            const bool isStatic = d && d->isStaticMetadataInfo(metadata);
            bool playSaved = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (content) {
                    metadataInfo_ = metadata;
                    adMetadataInfo_.reset();
                } else if (ad) {
                    adMetadataInfo_ = metadata;
                }
                if (!isStatic) contentIsPlayingInSession_.store(true);
                playSaved = startInfo_.has_value();
            }
            // The saved play carries this metadata in; without a saved play the row itself
            // is recorded, so the metadata is never lost.
            if (!isStatic && invokeSessionInfo_.load() && playSaved) {
                insertSessionStartMetadataInfo();
            } else {
                insertRecord(message, type);
            }
            break;
        }
        case kTypePlay: {
            std::string error;
            Value play = dictionaryFromRecord(record, error);
            if (!play.is_object()) {
                log(1, "Failed to parse JSON with error: " + error);
                return;
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                startInfo_ = play;
                contentIsPlayingInSession_.store(true);
            }
            invokeSessionInfo_.store(false);
            insertRecord(message, type);
            break;
        }
        case kTypeStop:
        case kTypeOTT:
        case kTypeMute:
        case kTypeOptOut:
            insertRecord(message, type);
            break;
        default:
            break;
    }
}

bool QvlSessionRecorder::insertRecord(const std::string& message, int type) {
    auto database = meterDatabase();
    auto queue = dataCacheQueue();
    if (!database || !queue) return false;
    bool queueWrite = false;
    {
        std::lock_guard<std::mutex> lock(unwritten_->mutex);
        // Timed under the lock that orders the rows, so that rows recorded on two threads at
        // once are listed by time in the order they are written.
        const double arrivalTime = Clock::shared()->nowSeconds();
        unwritten_->rows.push_back(
            QvlCache::Record{message, type, arrivalTime, type, std::string("GET"), std::string()});
        unwritten_->count.fetch_add(1);
        queueWrite = !std::exchange(unwritten_->writeQueued, true);
    }
    if (!queueWrite) return true;   // the queued write, not started yet, takes this row too
    std::shared_ptr<UnwrittenRows> unwritten = unwritten_;
    std::weak_ptr<QvlCache> weakDatabase = database;
    dispatch_async_safe(errorReporter(), queue, [unwritten, weakDatabase] {
        writeUnwrittenRows(unwritten, weakDatabase.lock());
    });
    return true;
}

void QvlSessionRecorder::writeUnwrittenRows(const std::shared_ptr<UnwrittenRows>& unwritten,
                                            const std::shared_ptr<QvlCache>& database) {
    std::vector<QvlCache::Record> rows;
    {
        std::lock_guard<std::mutex> lock(unwritten->mutex);
        rows.swap(unwritten->rows);
        unwritten->writeQueued = false;   // a row recorded from now on queues a write of its own
    }
    // Counted down however the writes end (a row whose write failed is given up, as before).
    const auto taken = static_cast<int64_t>(rows.size());
    const std::unique_ptr<std::atomic<int64_t>, std::function<void(std::atomic<int64_t>*)>> countDown(
        &unwritten->count, [taken](std::atomic<int64_t>* count) { count->fetch_sub(taken); });
    if (!database) return;
    size_t begin = 0;
    while (begin < rows.size()) {
        size_t end = begin;
        size_t bytes = 0;
        while (end < rows.size() && end - begin < kRowsPerWrite &&
               (end == begin || bytes + rows[end].message.size() <= kBytesPerWrite)) {
            bytes += rows[end].message.size();
            ++end;
        }
        database->insertRecords(QvlCache::kTableSession, std::span<const QvlCache::Record>(rows).subspan(begin, end - begin));
        begin = end;
    }
}

int64_t QvlSessionRecorder::unwrittenRows() const { return unwritten_->count.load(); }

void QvlSessionRecorder::insertSessionStartMetadataInfo() {
    if (!invokeSessionInfo_.load()) return;
    std::optional<Value> play, metadata, adMetadata;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        play = startInfo_;
        metadata = metadataInfo_;
        adMetadata = adMetadataInfo_;
    }
    if (!play) return;
    log(5, "Insert start info in session table: " + describeRecord(*play));
    insertRecord(text::dumpJson(*play), kTypePlay);
    if (metadata) {
        log(5, "Insert metadata in session table: " + describeRecord(*metadata));
        insertRecord(text::dumpJson(*metadata), kTypeMetadata);
    }
    if (adMetadata) {
        log(5, "Insert ad metadata in session table: " + describeRecord(*adMetadata));
        insertRecord(text::dumpJson(*adMetadata), kTypeMetadata);
    }
    invokeSessionInfo_.store(false);
    if (auto d = delegate()) d->sessionIsResumedOrStartedWithPassedMetadata();
}

void QvlSessionRecorder::startRecordingWithPlayInfo(const std::optional<Value>& playInfo,
                                                    const std::optional<Value>& contentMetadata,
                                                    const std::optional<Value>& adMetadata) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        startInfo_ = playInfo;
        metadataInfo_ = contentMetadata;
        adMetadataInfo_ = adMetadata;
    }
    invokeSessionInfo_.store(true);
}

void QvlSessionRecorder::cleanSessionMetadata() {
    if (!invokeSessionInfo_.load()) return;
    log(5, "SessionRecorder clean session metadata");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        startInfo_.reset();
        metadataInfo_.reset();
        adMetadataInfo_.reset();
    }
    invokeSessionInfo_.store(false);
}

void QvlSessionRecorder::cleanSessionAsync(bool async) {
    log(5, std::string("cleanSessionAsync: ") + (async ? "1" : "0"));
    auto queue = dataCacheQueue();
    auto database = meterDatabase();
    if (!queue || !database) return;
    auto work = [database] { database->deleteRowsOfTable(QvlCache::kTableSession); };
    if (async) {
        dispatch_async_safe(errorReporter(), queue, work);
    } else {
        dispatch_sync_safe(errorReporter(), queue, work);
    }
}

// --- replay ---------------------------------------------------------------------------

void QvlSessionRecorder::startProcessing() {
    log(5, "startProcessing");
    uint64_t generation = 0;
    {
        // Claimed here, not on the worker thread, so two callers cannot start two chains.
        std::lock_guard<std::mutex> lock(tickMutex_);
        if (processingDeprecated_.load() || cleanedUp_.load()) return;
        if (processingInprogress_.load()) {
            startAskedDuringTick_ = true;
            return;
        }
        processingInprogress_.store(true);
        generation = ++tickGeneration_;
    }
    auto context = worker_.lock();
    auto thread = context ? context->workerThread() : nullptr;
    if (!thread) {
        std::lock_guard<std::mutex> lock(tickMutex_);
        if (generation == tickGeneration_) processingInprogress_.store(false);
        return;
    }
    std::weak_ptr<QvlSessionRecorder> weakSelf = weak_from_this();
    thread->post([weakSelf, generation] {
        if (auto self = weakSelf.lock()) {
            qvl_run_catching(self->errorReporter(), "continueProcessingStoredSessionData",
                             [&] { self->continueProcessingStoredSessionData(generation); });
        }
    });
}

void QvlSessionRecorder::continueProcessingStoredSessionData(uint64_t generation) {
    const bool ready = delegateReady();
    if (!ready) log(5, "Can't start processing session data, not ready");
    std::lock_guard<std::mutex> lock(tickMutex_);
    if (generation != tickGeneration_ || cleanedUp_.load()) return;   // stopped meanwhile
    if (!ready) {
        processingInprogress_.store(false);
        ++tickGeneration_;
        return;
    }
    auto context = worker_.lock();
    auto thread = context ? context->workerThread() : nullptr;
    if (!thread) {
        processingInprogress_.store(false);
        ++tickGeneration_;
        return;
    }
    processingInprogress_.store(true);
    if (tickTimer_) tickTimer_->invalidate();
    std::weak_ptr<QvlSessionRecorder> weakSelf = weak_from_this();
    tickTimer_ = thread->scheduleTimer(kTickInterval, false, [weakSelf, generation] {
        if (auto self = weakSelf.lock()) self->processStoredSessionData(generation);
    });
}

void QvlSessionRecorder::processStoredSessionData(uint64_t generation) {
    {
        std::lock_guard<std::mutex> lock(tickMutex_);
        if (generation != tickGeneration_ || cleanedUp_.load()) return;
    }
    auto queue = processingQueue();
    if (!queue) return;
    bool finished = false;
    dispatch_sync_safe(errorReporter(), queue, [&] {
        try {
            processStoredSessionDataOnQueue(generation);
            finished = true;
        } catch (const std::exception& e) {
            stopProcessing();
            if (auto reporter = errorReporter()) reporter->reportExceptionInMethod(&e, "processStoredSessionData");
        } catch (...) {
            stopProcessing();
            if (auto reporter = errorReporter()) reporter->reportExceptionInMethod(nullptr, "processStoredSessionData");
        }
    });
    if (!finished) {
        // The queue was gone or the tick failed: the chain ends here.
        std::lock_guard<std::mutex> lock(tickMutex_);
        if (generation == tickGeneration_) {
            processingInprogress_.store(false);
            ++tickGeneration_;
        }
    }
}

void QvlSessionRecorder::processStoredSessionDataOnQueue(uint64_t generation) {
    log(5, "processStoredSessionData");
    {
        std::lock_guard<std::mutex> lock(tickMutex_);
        startAskedDuringTick_ = false;
    }
    const int64_t size = sessionSize();
    if (size < 1) {
        log(5, "No rows in session table");
        endChainAfterEmptyTick(generation);
        return;
    }
    const std::optional<std::vector<Value>> rows = nextRows(size);
    if (!rows || rows->empty()) {
        endChainAfterEmptyTick(generation);
        return;
    }
    for (const Value& row : *rows) {
        bool current = false;
        {
            std::lock_guard<std::mutex> lock(tickMutex_);
            current = generation == tickGeneration_ && !cleanedUp_.load();
        }
        if (!current || !delegateReady()) {
            log(5, "Config is not obtained. Restart timer when new config is received");
            stopProcessing();
            return;
        }
        replayRow(row);
    }
    continueProcessingStoredSessionData(generation);
}

void QvlSessionRecorder::endChainAfterEmptyTick(uint64_t generation) {
    bool goOn = false;
    {
        // Decided and stopped under one lock: a start asked in between is not lost.
        std::lock_guard<std::mutex> lock(tickMutex_);
        goOn = startAskedDuringTick_ && generation == tickGeneration_;
        if (goOn) startAskedDuringTick_ = false;
        else stopProcessingLocked();
    }
    if (!goOn) {
        log(5, "stopProcessing");   // as stopProcessing() logs it
        return;
    }
    // A command recorded after the count: one more tick, a second from now, replays it.
    continueProcessingStoredSessionData(generation);
}

std::optional<std::vector<Value>> QvlSessionRecorder::nextRows(int64_t size, const std::vector<std::string>& except,
                                                               uint64_t cap, uint64_t maxBytes) {
    auto database = meterDatabase();
    auto cacheQueue = dataCacheQueue();
    std::optional<std::vector<Value>> rows;
    if (!database || !cacheQueue || size < 1) return rows;
    const uint64_t limit = std::min<uint64_t>(static_cast<uint64_t>(size), cap);
    dispatch_sync_safe(errorReporter(), cacheQueue, [&] {
        rows = except.empty() && maxBytes == 0
                   ? database->getRowsSortedByTimeFromTableWithLimit(QvlCache::kTableSession, limit)
                   : database->getRowsSortedByTimeFromTableWithLimitExceptRowIDs(QvlCache::kTableSession, limit, except,
                                                                                  maxBytes);
    });
    return rows;
}

std::optional<std::string> QvlSessionRecorder::replayRowLeavingIt(const Value& row) {
    std::optional<std::string> rowId;
    try {
        rowId = processSessionRecord(row);
    } catch (const std::exception& e) {
        // A row that cannot be replayed is dropped, or it would block every later tick.
        rowId = rowText(row, QvlCache::kRowIdKey);
        if (auto reporter = errorReporter()) reporter->reportExceptionInMethod(&e, "processSessionRecord:");
    } catch (...) {
        rowId = rowText(row, QvlCache::kRowIdKey);
        if (auto reporter = errorReporter()) reporter->reportExceptionInMethod(nullptr, "processSessionRecord:");
    }
    if (rowId && rowId->empty()) rowId.reset();
    return rowId;
}

void QvlSessionRecorder::replayRow(const Value& row) {
    if (const auto rowId = replayRowLeavingIt(row)) deleteRow(*rowId);
}

void QvlSessionRecorder::replayRemainingBeforeShutdown() {
    stopProcessing();
    auto queue = processingQueue();
    if (!queue || cleanedUp_.load()) return;
    dispatch_sync_safe(errorReporter(), queue, [&] {
        // Bounded in case a replayed command records again: by what the table holds now,
        // which passes the size limit when commands were recorded while the engine was ready
        // (each of them is replayed too), or by the limit.
        const int64_t recorded = sessionSize();
        int64_t budget = std::max<int64_t>({recorded, sizeLimit_, 0}) + static_cast<int64_t>(kRowsPerTick);
        // Rows replayed and not yet deleted (or whose deletion failed): left out of the next
        // pages, so that none is replayed twice.
        std::vector<std::string> replayed;
        size_t undeleted = 0;   // the first rows of `replayed`, whose deletion failed
        const auto deleteReplayed = [&] {
            if (replayed.size() == undeleted) return;
            const std::vector<std::string> batch(replayed.begin() + static_cast<std::ptrdiff_t>(undeleted),
                                                 replayed.end());
            if (deleteRows(batch)) replayed.resize(undeleted);
            else undeleted = replayed.size();
        };
        // Pages are read through the table's time index: reading one costs its own rows, not
        // a pass over every recorded command. Each page is a trip to the store's queue, which
        // is most of what replaying a small command costs: small commands (positions) are read
        // four times as many to a page as a tick reads. The store bounds each page by its bytes
        // as it reads it, whatever the page before held, so that a page of large commands
        // (metadata) holds no more in memory than a tick's.
        while (budget > 0 && !cleanedUp_.load() && delegateReady()) {
            const std::optional<std::vector<Value>> rows =
                nextRows(static_cast<int64_t>(kRowsPerPageBeforeShutdown), replayed, kRowsPerPageBeforeShutdown,
                         kBytesPerPageBeforeShutdown);
            if (!rows || rows->empty()) break;
            log(5, "Replaying " + std::to_string(rows->size()) + " recorded commands before shutdown");
            bool stopped = false;
            for (const Value& row : *rows) {
                if (!delegateReady()) {
                    stopped = true;   // the rest stay, as at a tick
                    break;
                }
                if (const auto rowId = replayRowLeavingIt(row)) replayed.push_back(*rowId);
            }
            if (stopped) break;
            budget -= static_cast<int64_t>(rows->size());
            // Replayed rows leave the table in batches: each deletion opens the store once and
            // commits once. A large command frees hundreds of pages, which SQLite overwrites
            // when it deletes (as Debian builds it), and a commit that long checkpoints the
            // log with a flush: once per batch instead of once per large command.
            if (replayed.size() - undeleted >= kRowsPerDeletionBeforeShutdown) deleteReplayed();
        }
        deleteReplayed();
    });
}

std::optional<std::string> QvlSessionRecorder::processSessionRecord(const Value& row) {
    const std::string message = rowText(row, QvlCache::kMsgKey);
    const std::string timestamp = rowText(row, QvlCache::kTimestampKey);
    const std::string typeText = rowText(row, QvlCache::kTypeKey);
    const std::string rowId = rowText(row, QvlCache::kRowIdKey);
    if (message.empty() || timestamp.empty() || typeText.empty()) {
        if (rowId.empty()) return std::nullopt;
        return rowId;
    }
    // A line for a log that writes it, the command cut to what a line holds (a metadata can be
    // a megabyte, which the logger would cut anyway) so that the time, type and row id stay.
    if (logs(5)) {
        log(5, "Record from session table: " + logtext::bounded(message, kLoggedRecordBytes) + ", " + timestamp + ", " +
                   typeText + ", " + rowId);
    }
    const double time = text::doubleValue(timestamp);
    const int type = static_cast<int>(text::integerValue(typeText));
    Value record;
    if (type == kTypeMetadata || type == kTypePlay || type == kTypeOTT) {
        Value parsed = text::parseJson(message);
        if (parsed.is_discarded() || !parsed.is_object()) {
            // Not a dictionary any more: nothing the engine could run; the row goes.
            log(5, "Record from session table is not a dictionary: " + message);
            return rowId.empty() ? std::nullopt : std::optional<std::string>(rowId);
        }
        record = QvlUtil::clearItem(parsed);
    } else {
        record = message;
    }
    if (auto d = delegate()) d->processRecordWithTypeTimestamp(record, type, time);
    if (rowId.empty()) return std::nullopt;
    return rowId;
}

bool QvlSessionRecorder::deleteRows(const std::vector<std::string>& rowIds) {
    if (rowIds.empty()) return true;
    auto database = meterDatabase();
    auto queue = dataCacheQueue();
    if (!database || !queue) return false;
    bool deleted = false;
    dispatch_sync_safe(errorReporter(), queue,
                       [&] { deleted = database->deleteRowsOfTableAtRows(QvlCache::kTableSession, rowIds); });
    return deleted;
}

bool QvlSessionRecorder::deleteRow(const std::string& rowId) {
    auto database = meterDatabase();
    auto queue = dataCacheQueue();
    if (!database || !queue) return false;
    bool deleted = false;
    dispatch_sync_safe(errorReporter(), queue,
                       [&] { deleted = database->deleteRowOfTable(QvlCache::kTableSession, rowId); });
    return deleted;
}

void QvlSessionRecorder::stopProcessing() {
    log(5, "stopProcessing");
    std::lock_guard<std::mutex> lock(tickMutex_);
    stopProcessingLocked();
}

void QvlSessionRecorder::stopProcessingLocked() {
    // A new generation makes a tick of the old chain that is already running end quietly.
    ++tickGeneration_;
    if (tickTimer_) {
        tickTimer_->invalidate();
        tickTimer_.reset();
    }
    processingInprogress_.store(false);
}

void QvlSessionRecorder::deprecateProcessing(bool deprecated) {
    log(5, std::string("SessionRecorder deprecateProcessing: ") + (deprecated ? "1" : "0"));
    processingDeprecated_.store(deprecated);
    if (deprecated) stopProcessing();
}

void QvlSessionRecorder::cleanup() {
    {
        std::lock_guard<std::mutex> lock(tickMutex_);
        cleanedUp_.store(true);
    }
    stopProcessing();
    std::lock_guard<std::mutex> lock(mutex_);
    sessionDataProcessingQueue_.reset();
    delegate_.reset();
}

} // namespace quorvel
