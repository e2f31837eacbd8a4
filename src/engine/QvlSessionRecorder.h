#pragma once
// Records the commands that the engine cannot hand to its processors yet (no configuration,
// no processors, or earlier commands still waiting) as rows of the ping store's "session"
// table, and replays them later in arrival order with the time at which they were recorded:
// at most 15 rows a tick, one tick a second after the previous one ended, from the engine's
// worker thread. It also keeps the last play and metadata, so that a dropped table or a
// restored session starts again from a complete play.
//
// Recording does not wait for the store: a recorded command joins the rows waiting to be
// written, and one task on the engine's cache queue writes all that are waiting then in one
// transaction. A burst of commands (a catch-up of positions right after the creation) is so
// written in a few commits instead of one opening and commit of the file per command, and
// the engine's command thread does not wait for the file at each of them. Rows are written in
// the order they were recorded, and every task queued on the cache queue after a record sees
// its row; a row waiting to be written counts for the table's size and emptiness.
//
// Threads: addRecord runs on the engine's command thread (and may run on any thread); the
// writes and every other table access run on the engine's cache queue, the reads and deletions
// synchronously; a replay tick runs synchronously on the recorder's own queue, entered from
// the worker thread, and so the delegate's replayed processing runs there too.
#include "foundation/QvlCache.h"
#include "quorvel/QuorvelPlatform.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

class QvlWorkerContext;
class QvlErrorReporter;
class QvlLogger;
class SerialQueue;
class Timer;

/// Implemented by the engine; held weakly by the recorder.
class QvlSessionRecorderDelegate {
public:
    virtual ~QvlSessionRecorderDelegate() = default;
    /// Configuration and processors are ready to take commands.
    virtual bool isReadyToProcess() = 0;
    virtual bool isContentMetadataInfo(const Value& metadata) = 0;
    virtual bool isAdMetadataInfo(const Value& metadata) = 0;
    virtual bool isStaticMetadataInfo(const Value& metadata) = 0;
    /// Runs one replayed command (type 3 to 12) with the time it was recorded at. Play,
    /// metadata and OTT records (6, 7, 9) come as cleaned objects, the others as text.
    virtual void processRecordWithTypeTimestamp(const Value& record, int type, double timestamp) = 0;
    /// The saved play and metadata were put in front of the recorded commands.
    virtual void sessionIsResumedOrStartedWithPassedMetadata() = 0;
};

class QvlSessionRecorder : public std::enable_shared_from_this<QvlSessionRecorder> {
public:
    static constexpr int64_t kDefaultSizeLimit = 30000;
    static constexpr uint64_t kRowsPerTick = 15;
    static constexpr double kTickInterval = 1.0;
    /// The replay before a shutdown deletes the rows it replayed in batches of this many.
    static constexpr size_t kRowsPerDeletionBeforeShutdown = 128;
    /// The replay before a shutdown reads pages of at most this many rows and this many bytes
    /// of recorded commands (a page holds at least one row): small commands (positions) come
    /// many to a read of the store, large ones (metadata) no more in bytes than a tick's page of
    /// 15 metadata of 900 KiB.
    static constexpr uint64_t kRowsPerPageBeforeShutdown = 60;
    static constexpr size_t kBytesPerPageBeforeShutdown = 14u << 20;
    /// Recorded rows waiting to be written go into the store in transactions of at most this
    /// many rows and bytes (a transaction holds at least one row): a long burst is still
    /// committed in steps, so the store's log is checkpointed along the way.
    static constexpr size_t kRowsPerWrite = 1024;
    static constexpr size_t kBytesPerWrite = 8u << 20;

    // Recorded command types.
    static constexpr int kTypeID3 = 3;
    static constexpr int kTypeEnd = 4;
    static constexpr int kTypePlayhead = 5;
    static constexpr int kTypeMetadata = 6;
    static constexpr int kTypePlay = 7;
    static constexpr int kTypeStop = 8;
    static constexpr int kTypeOTT = 9;
    static constexpr int kTypeMute = 11;
    static constexpr int kTypeOptOut = 12;

    /// initWithWorker:sizeLimit:delegate: — the worker gives the ping store, its cache queue,
    /// the worker thread, the logger and the error reporter (all held weakly). A limit below
    /// 1 means 30000.
    static std::shared_ptr<QvlSessionRecorder> create(const std::weak_ptr<QvlWorkerContext>& worker, int64_t sizeLimit,
                                                      const std::weak_ptr<QvlSessionRecorderDelegate>& delegate);
    ~QvlSessionRecorder();
    QvlSessionRecorder(const QvlSessionRecorder&) = delete;
    QvlSessionRecorder& operator=(const QvlSessionRecorder&) = delete;

    /// Records one command: `record` is an object or a text (null counts as absent).
    void addRecord(const Value& record, int type);

    /// Starts the replay ticks on the worker thread unless they run or replay is switched off.
    void startProcessing();
    /// Cancels the scheduled tick.
    void stopProcessing();
    /// Replays every row still recorded at once, without the pacing, while the engine is ready:
    /// called just before the engine shuts down, as the table is emptied at the next start and
    /// rows left now would be measurement lost. Waits until done.
    void replayRemainingBeforeShutdown();
    /// Switches replay off (and stops it) or on again.
    void deprecateProcessing(bool deprecated);

    /// Empties the table: in the background when `async`, else before returning.
    void cleanSessionAsync(bool async);
    /// Saves the play and metadata to put in front of the next recorded command.
    void startRecordingWithPlayInfo(const std::optional<Value>& playInfo, const std::optional<Value>& contentMetadata,
                                    const std::optional<Value>& adMetadata);
    void cleanSessionMetadata();

    bool isEmpty();
    bool isFull();
    int64_t sessionSize();
    bool contentIsPlaying() const;
    void setContentIsPlaying(bool playing);
    int64_t sizeLimit() const { return sizeLimit_; }
    bool processingInprogress() const { return processingInprogress_.load(); }
    bool processingDeprecated() const { return processingDeprecated_.load(); }
    bool invokeSessionInfo() const { return invokeSessionInfo_.load(); }

    /// Stops the replay and lets go of the queue and the delegate; nothing runs afterwards.
    void cleanup();

private:
    QvlSessionRecorder(const std::weak_ptr<QvlWorkerContext>& worker, int64_t sizeLimit,
                       const std::weak_ptr<QvlSessionRecorderDelegate>& delegate);

    bool delegateReady();
    /// The store's known size of the session table, read without touching the file.
    std::optional<int64_t> knownSessionSize() const;
    /// Records one row: it joins the rows waiting to be written and is written by a task on
    /// the cache queue (queued now unless one is queued that has not started). Returns at
    /// once; false when there is no store or queue to write it to. Any thread.
    bool insertRecord(const std::string& message, int type);
    /// The rows recorded and not yet written (or given up).
    int64_t unwrittenRows() const;
    void insertSessionStartMetadataInfo();
    void continueProcessingStoredSessionData(uint64_t generation);
    void processStoredSessionData(uint64_t generation);
    void processStoredSessionDataOnQueue(uint64_t generation);
    /// The oldest rows, at most `size` and at most `cap` (a tick's), leaving out `except`;
    /// with `maxBytes` above 0, also no more rows than fit in that many bytes of commands (at
    /// least one).
    std::optional<std::vector<Value>> nextRows(int64_t size, const std::vector<std::string>& except = {},
                                               uint64_t cap = kRowsPerTick, uint64_t maxBytes = 0);
    /// Replays one row and deletes it.
    void replayRow(const Value& row);
    /// Replays one row and gives the id to delete (a row that failed is given too), or none.
    std::optional<std::string> replayRowLeavingIt(const Value& row);
    std::optional<std::string> processSessionRecord(const Value& row);
    bool deleteRow(const std::string& rowId);
    bool deleteRows(const std::vector<std::string>& rowIds);
    void stopProcessingLocked();
    /// Ends the chain after a tick that found nothing to replay, unless a start was asked for
    /// while the tick ran.
    void endChainAfterEmptyTick(uint64_t generation);

    std::shared_ptr<QvlSessionRecorderDelegate> delegate() const;
    std::shared_ptr<SerialQueue> processingQueue() const;
    std::shared_ptr<SerialQueue> dataCacheQueue() const;
    std::shared_ptr<QvlCache> meterDatabase() const;
    std::shared_ptr<QvlErrorReporter> errorReporter() const;
    void log(unsigned level, const std::string& message) const;
    /// Whether a line of this level is written: a costly line is built only then.
    bool logs(unsigned level) const;

    std::atomic<bool> invokeSessionInfo_{false};
    std::atomic<bool> contentIsPlayingInSession_{false};
    std::atomic<bool> processingInprogress_{false};
    std::atomic<bool> processingDeprecated_{false};
    std::atomic<bool> cleanedUp_{false};

    std::weak_ptr<QvlWorkerContext> worker_;
    std::weak_ptr<SerialQueue> dataCacheQueue_;
    std::weak_ptr<QvlErrorReporter> errorReporter_;
    std::weak_ptr<QvlLogger> logger_;
    std::weak_ptr<QvlCache> meterDatabase_;
    const int64_t sizeLimit_;

    // The rows recorded and not yet written, shared with the write task queued for them (which
    // may outlive the recorder, as a synchronous write would have run to its end).
    struct UnwrittenRows {
        std::mutex mutex;
        std::vector<QvlCache::Record> rows;   // in the order recorded
        bool writeQueued = false;             // a write task is queued and has not taken the rows
        // Rows recorded and not yet written or given up: lowered only after their write has
        // raised the store's known size, so that the two together never miss a row.
        std::atomic<int64_t> count{0};
    };
    /// On the cache queue: writes every row waiting then, oldest first.
    static void writeUnwrittenRows(const std::shared_ptr<UnwrittenRows>& unwritten,
                                   const std::shared_ptr<QvlCache>& database);
    const std::shared_ptr<UnwrittenRows> unwritten_ = std::make_shared<UnwrittenRows>();

    // The recorder's own lock: delegate, queue, saved dictionaries, size tests and the
    // playing flag. Never held while calling the delegate or waiting for a queue.
    mutable std::mutex mutex_;
    std::weak_ptr<QvlSessionRecorderDelegate> delegate_;
    std::shared_ptr<SerialQueue> sessionDataProcessingQueue_;
    std::optional<Value> startInfo_;
    std::optional<Value> metadataInfo_;
    std::optional<Value> adMetadataInfo_;

    // The one tick chain: its timer and a generation number that each stop raises, so a
    // tick of an earlier chain that was already running cannot schedule another.
    mutable std::mutex tickMutex_;
    std::shared_ptr<Timer> tickTimer_;
    uint64_t tickGeneration_ = 0;
    // A start asked for while a tick runs: a tick that found the table empty goes on instead
    // of ending, since the row of that start may have come after the tick counted the rows.
    bool startAskedDuringTick_ = false;
};

} // namespace quorvel
