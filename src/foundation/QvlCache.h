#pragma once
// The ping store: one SQLite file per app id and instance ("QvlKestro-<instance>.sql" in the
// app-id directory) with the tables "upload", "session", "pending" and "dummy". Rows are handed
// out as objects of text values under the six column names plus "<RowId>", which callers pass
// back to delete or move rows. Every operation opens the file, works and closes it again; a
// store is used only on its engine's cache queue, so it takes no lock for its operations. An
// idle connection kept open beside them spares each operation rebuilding the log's index.
#include "platform/FileLock.h"
#include "quorvel/QuorvelPlatform.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace quorvel {

namespace cachesql {
class Statement;
}
class QvlErrorReporter;
class QvlLogger;

class QvlCache : public std::enable_shared_from_this<QvlCache> {
public:
    // Table types every caller passes.
    static constexpr unsigned kTableUpload = 0;
    static constexpr unsigned kTableSession = 1;
    static constexpr unsigned kTablePending = 2;
    static constexpr unsigned kTableDummy = 3;

    // Keys of a row dictionary.
    static constexpr const char* kMsgKey = "msg";
    static constexpr const char* kTypeKey = "type";
    static constexpr const char* kTimestampKey = "timestamp";
    static constexpr const char* kProcessorKey = "processor";
    static constexpr const char* kRequestTypeKey = "requesttype";
    static constexpr const char* kUserAgentKey = "useragent";
    static constexpr const char* kRowIdKey = "<RowId>";

    /// Message type of raw ID3 records: exempt from every row limit.
    static constexpr int kMessageTypeID3 = 3;
    /// Message type argument of a select meaning "any type".
    static constexpr int kAnyMessageType = -1;

    /// Null when the app id or instance id is missing or the database cannot be opened.
    /// The reporter is held weakly; it receives error code 13 and its logger the log lines.
    static std::shared_ptr<QvlCache> create(const std::shared_ptr<QvlErrorReporter>& errorReporter,
                                            const std::optional<std::string>& appId,
                                            const std::optional<std::string>& instanceId);
    virtual ~QvlCache();

    QvlCache(const QvlCache&) = delete;
    QvlCache& operator=(const QvlCache&) = delete;

    const std::string& appId() const { return appId_; }
    const std::string& instanceId() const { return instanceId_; }

    /// `<Library>/<appId>/QvlKestro-<instanceId>.sql`; null when either id is missing or the
    /// directory cannot be had.
    static std::optional<std::string> databasePathForInstanceId(const std::optional<std::string>& instanceId,
                                                                const std::optional<std::string>& appId,
                                                                const std::shared_ptr<QvlLogger>& logger);

    // --- rows and queries --------------------------------------------------------------
    /// True when the row was written. A missing request type or user agent is stored as NULL.
    bool insertRecord(const std::optional<std::string>& message, int type, unsigned tableType, double arrivalTime,
                      int processorId, const std::optional<std::string>& requestType,
                      const std::optional<std::string>& userAgent);
    /// A row for insertRecords.
    struct Record {
        std::string message;
        int type = 0;
        double arrivalTime = 0;
        int processorId = 0;
        std::optional<std::string> requestType;
        std::optional<std::string> userAgent;
    };
    /// Writes the rows in one transaction, in the order given (their row ids follow it): one
    /// opening of the file and one commit for all of them, where insertRecord costs both per
    /// row. A row without a message, or one that cannot be bound, is left out as insertRecord
    /// refuses it; a failure of the transaction writes none. The rows written, or 0.
    size_t insertRecords(unsigned tableType, std::span<const Record> records);
    /// Rows by time (then by row id), `limit` 0 = all, `messageType` -1 = any; rows whose id is
    /// in `exceptRowIds` are left out. With `maxMessageBytes` above 0, the rows also stop before
    /// the one that would carry their messages past that many bytes (the first row is always
    /// taken): a caller that reads large rows in pages bounds what a page holds in memory.
    /// Null on failure, an unknown table or an invalid row id.
    std::optional<std::vector<Value>> getRowsSortedByTimeFromTableWithLimitForMessageTypeExceptRowIDs(
        unsigned tableType, uint64_t limit, int messageType, const std::vector<std::string>& exceptRowIds,
        uint64_t maxMessageBytes = 0);
    std::optional<std::vector<Value>> getRowsSortedByTimeFromTableWithLimitExceptRowIDs(
        unsigned tableType, uint64_t limit, const std::vector<std::string>& exceptRowIds,
        uint64_t maxMessageBytes = 0);
    std::optional<std::vector<Value>> getRowsSortedByTimeFromTableWithLimit(unsigned tableType, uint64_t limit);
    /// The ids among `rowIds` whose rows are still in the table, in the order given; null on
    /// a failure, an unknown table or an invalid row id.
    std::optional<std::vector<std::string>> storedRowIds(unsigned tableType, const std::vector<std::string>& rowIds);
    /// 0 on any failure.
    uint32_t getRowCountOfTable(unsigned tableType);
    bool deleteRowsOfTable(unsigned tableType);
    /// What an app disable leaves of the store: the upload, session and pending tables
    /// emptied, in this order. Counted (before the tables are touched), so that a reader that
    /// keeps rows in memory can tell a row that such an emptying took since it was read.
    void deleteEveryPing();
    /// The app-disable emptyings this store has had (deleteEveryPing). A reader notes it on
    /// the cache queue with its rows; any thread may read it.
    uint64_t pingEmptyings() const { return pingEmptyings_.load(); }
    /// The number of rows of the "session" table as the statements of this store left it, so
    /// that the command path can tell an empty table without opening the file. Empty while
    /// not known: before the table was first counted, after a damaged file was replaced and
    /// after a bulk move or clean-up touched the table. Never below the true number while
    /// known (deletions are noted after they ran). Any thread may read it.
    std::optional<int64_t> knownSessionRowCount() const;
    /// True when the statement ran (also when no such row existed); an invalid row id is refused.
    bool deleteRowOfTable(unsigned tableType, const std::optional<std::string>& rowId);
    /// Deletes the rows of these ids in one statement, so a batch costs one opening of the
    /// file. True when it ran (also for ids without a row, and for none); an invalid id is
    /// refused and nothing is deleted.
    bool deleteRowsOfTableAtRows(unsigned tableType, const std::vector<std::string>& rowIds);
    /// Deletes the row only where its id still holds this content: the store reuses the id of
    /// its newest row once that row is gone, so a late deletion by id alone could remove
    /// another row. The columns compare the way they are read into a row. True when the
    /// statement ran (also when no row matched).
    bool deleteRowOfTableWithContent(unsigned tableType, const std::string& rowId, const std::string& msg,
                                     int64_t type, int64_t timestamp, int64_t processor);

    // --- start-up merging, limits, files (QvlCacheMaintenance.cpp) ------------------------
    /// Claims the store file of an instance number for this process, through the lock file
    /// "<store>.lock" beside it: a process uses, parks and merges only the stores it claimed,
    /// so that two processes of one application never share one (each would send its pings).
    /// Held until the claim is destroyed, and dropped by the system when the process dies.
    /// Null when the claim is not taken (`outcome` tells whether another one holds it).
    static std::unique_ptr<fs::FileLock> claimStoreFile(const std::optional<std::string>& instanceId,
                                                        const std::optional<std::string>& appId,
                                                        const std::shared_ptr<QvlLogger>& logger,
                                                        fs::FileLock::Outcome& outcome);
    /// Parks the database files of the other instances of the app id in the sub-directory
    /// "old" (the files of instance `ownNumber` and of the numbers in `inUse`, instances of this
    /// process that may hold no claim, stay); a file that another live claim holds stays
    /// where it is. A damaged file that a replacement cut short left set aside
    /// ("<store>.damaged") is first salvaged into its store, as the store's own start would,
    /// so that it goes with it. Run when the first instance of an app id in the process starts,
    /// and when a live instance takes over the stores left behind. False when the files were
    /// left where they are because another process had its turn past the wait (a lock file
    /// that cannot be opened leaves them where they are too, logged, but is no such turn).
    /// Without `waitForTurn`, a turn that anyone holds (another process, or a merge of this
    /// one) is not waited for: false, the files stay where they are.
    static bool renameDatabaseFilesForAppId(const std::optional<std::string>& appId,
                                            const std::shared_ptr<QvlLogger>& logger,
                                            long ownNumber = 0, const std::set<long>& inUse = {},
                                            bool waitForTurn = true);
    /// Runs the deletion it is given (of one store's files) only while the app disable that
    /// its caller acted on still holds, and says whether it ran; an empty deletion only asks.
    /// The engine makes it (QvlApiWorker::removalWhileAppDisabled): an enabling that begins
    /// meanwhile waits for the deletion, and once it has begun nothing is deleted any more.
    using WhileAppDisabled = std::function<bool(const std::function<void()>& deletion)>;
    /// While the app is disabled: parks the stores of the app id that no live instance holds
    /// (as renameDatabaseFilesForAppId, with no own number) and deletes every parked file
    /// unmerged, so that none of their pings, all made before the disable, is sent after it.
    /// Nothing is parked or deleted once `whileDisabled` says the disable is over: a store
    /// then may hold pings made after the enabling (an instance released since), and parked
    /// files wait for the next merge. False when another process's turn left them where
    /// they are; without `waitForTurn`, also when anyone holds the turn now.
    static bool removeStoresLeftOver(const std::optional<std::string>& appId, const std::shared_ptr<QvlLogger>& logger,
                                     const std::set<long>& inUse, const WhileAppDisabled& whileDisabled,
                                     bool waitForTurn = true);
    /// While the app is disabled: deletes the store of instance `instanceId`, which its
    /// instance has just let go, where it is, without the turn to park stores: claimed again
    /// for the deletion, so that nobody parks or opens it meanwhile. A set-aside file of a
    /// replacement cut short goes with it. False when another claim holds the store (a new
    /// instance numbered so, or a parking that moves it: each empties it while the app is
    /// disabled) or `whileDisabled` says the disable is over.
    static bool removeReleasedStore(const std::optional<std::string>& instanceId, const std::optional<std::string>& appId,
                                    const std::shared_ptr<QvlLogger>& logger, const WhileAppDisabled& whileDisabled);
    /// What a merge of the parked files did: the rows it copied into "pending", and whether
    /// parked files were left for a later turn (another process parked or merged past the
    /// wait, or a file could not be merged now), and whether that was for another process's
    /// turn, which passes by itself and is worth asking for again soon.
    struct MergeOutcome {
        int64_t rowsCopied = 0;
        bool leftForLater = false;
        bool turnHeldElsewhere = false;
    };
    /// Merges the parked files into "pending": every ID3 record and the oldest `limit` other
    /// rows of each file (a limit below 1 means no limit); a file is deleted once merged.
    /// Parking and merging in every process of the application take turns through the lock
    /// file "old.lock" in the app-id directory.
    /// Without `waitForTurn`, a turn that anyone holds is not waited for: the files are left
    /// for later, as for another process's turn.
    MergeOutcome processDataFromOtherDatabasesWithLimit(int limit, bool waitForTurn = true);
    /// Moves this file's "upload" rows to "pending" (ID3 records in full, the oldest `limit`
    /// others) in one transaction, then applies the pending limit.
    void collectPendingPingsWithLimit(int limit);
    /// Copies and deletes the rows in one transaction; applies the pending limit when the
    /// destination is "pending". False for equal tables, no ids, an invalid id or a failure.
    bool moveRowsFromTable(unsigned fromTableType, unsigned toTableType, const std::vector<std::string>& rowIds,
                           int pendingLimit);
    /// Keeps the oldest `limit` non-ID3 rows of "pending"; a limit below 1 does nothing.
    /// Returns the rows dropped, and logs their number at WARN when `logDropped`.
    int64_t applyPendingDataLimit(int limit, bool openDb, bool logDropped = true);
    void applyOfflineDataLimit(int limit);
    /// Deletes the rows older than ten days before `curTime` (seconds since 1970).
    void deleteOldRecords(unsigned tableType, double curTime);
    void checkLowDiskSpaceAndSendNotificationIfNeeded();
    /// Posts "LowDiskSpace" with the store as the object.
    void postLowDiskSpaceNotification();
    /// Write probe: creates the "dummy" table on a connection of its own.
    bool initDummyTable();
    /// Whether the file takes writes now: a row goes into the "dummy" table and out again.
    /// The answer is the store's known state, without a call of the handler below.
    bool isWritable();
    /// Called on the cache queue when the store is found to stop taking writes (a write
    /// failed with free disk space, and the write probe failed too) and when a write succeeds
    /// again after that; a full disk has its own signal. Set once, before the store is shared.
    void setWriteStateHandler(std::function<void(bool writable)> handler);

    /// Table name of a table type, null for a type without a table.
    static std::optional<std::string> tableNameFromTableType(unsigned tableType);
    /// A row id as callers hand it back: unsigned decimal text (as written into "<RowId>").
    static std::optional<int64_t> rowIdFromText(const std::string& text);

    /// Makes the pending limit use the row-id subquery instead of DELETE ... LIMIT (tests of
    /// builds without that clause); null restores the run-time check.
    static void setDeleteLimitClauseAvailableForTesting(std::optional<bool> available);
    /// How long a parking or merge waits for another's turn (nullopt: the usual 2 s).
    static void setParkingTurnWaitForTesting(std::optional<int> milliseconds);

    /// The engine lets the store go (on the cache queue, after its last task): from then on
    /// nothing opens the file, so that a store another instance parks or takes over meanwhile
    /// is never made again under its old name by a late task (an upload's answer, a take-over).
    /// Those tasks leave their rows where they are.
    void letGo();
    bool isLetGo() const { return letGo_.load(); }

protected:
    QvlCache(std::weak_ptr<QvlErrorReporter> errorReporter, std::string appId, std::string instanceId);
    /// Runs the initialisation once and closes the connection; false when it failed.
    bool finishCreation();
    /// Detaches the merged file (a seam for tests of a failing detach).
    virtual int detachOtherDatabase(sqlite3* db);

private:
    // connection per operation
    bool openDatabase();
    void closeDatabase();
    sqlite3* initializeDatabase();
    int configureDatabase(sqlite3* db);
    int configureTable(unsigned tableType, sqlite3* db);
    int isTableExistAndValid(const std::string& table, sqlite3* db, bool& valid);
    int dropTable(const std::string& table, sqlite3* db);
    int createTable(const std::string& table, sqlite3* db);
    /// Indexes the tables that are listed oldest first by their time, so that a page of a
    /// large backlog is read in order instead of sorting the whole table each time.
    int createTimeIndexes(sqlite3* db);
    std::optional<std::string> databasePath();

    // the kept connection (see QvlCache.cpp)
    /// Opens the idle connection on the store's file, unless one is open.
    void keepFileOpen(const std::string& path);
    /// Closes it: before the file is set aside, created anew or deleted, and at the end.
    void releaseFile();

    // damaged files (QvlCacheRecovery.cpp)
    /// Notes the result of a statement on this store's file: SQLITE_CORRUPT and SQLITE_NOTADB
    /// mean the file is damaged, and it is replaced when the operation closes it.
    int checked(int rc);
    /// Replaces the file if a statement of the operation found it damaged.
    void replaceFileIfDamaged();
    /// Sets the damaged file aside, creates the store's file anew with its tables, copies
    /// over the rows that can still be read (keeping their ids) and deletes the damaged file.
    /// Reported as error 13. Yields the open connection to the new file, or null.
    sqlite3* replaceDamagedFile(const std::string& path, int rc);
    /// Copies the rows of the damaged file that can be read into the new file; their number.
    int64_t salvageRows(sqlite3* db, const std::string& damagedPath);
    /// At creation: salvages a damaged file that a replacement cut short left set aside,
    /// copying its readable rows into "pending", then deletes it.
    void salvageLeftoverDamagedFile(sqlite3* db);
    /// Copies the readable "upload" and "pending" rows of a set-aside damaged file into
    /// "pending" of `db`, its store, in one transaction, leaving out every row that the store
    /// holds already: each row of the store's "upload" and "pending" with the same six values
    /// stands for one row of the damaged file, whatever its table and row id now. The number
    /// of rows copied, or null when nothing was committed.
    static std::optional<int64_t> salvageSetAsideRows(sqlite3* db, const std::string& damagedPath);
    /// Parking: salvages the set-aside damaged file of another instance's store into that
    /// store (made when missing) and deletes it. False when it is left as it was.
    static bool salvageSetAsideFileOfStore(const std::string& storePath, const std::shared_ptr<QvlLogger>& logger);
    /// Writes one row read from a damaged file (column 0 its row id, then the six columns)
    /// into the table of that name; the number of rows written.
    using SalvagedRowWriter = std::function<int64_t(const std::string& table, sqlite3_stmt* row)>;
    /// Hands every row of the tables that can be read in the damaged file to `write`, in one
    /// transaction on `db`; the number of rows written, or null when nothing was committed.
    /// `wholeOrNothing`: a scan that could not start for a passing reason (no descriptors,
    /// busy) commits nothing.
    static std::optional<int64_t> copyReadableRows(sqlite3* db, const std::string& damagedPath,
                                                   std::initializer_list<unsigned> tableTypes, bool wholeOrNothing,
                                                   const SalvagedRowWriter& write);
    /// Counts the files replaced, so that an operation that met the damage runs once more
    /// on the new file.
    uint64_t fileReplacements() const { return fileReplacements_; }

    // one attempt of the operations that are run again on a replaced file
    bool insertRecordOnce(const std::optional<std::string>& message, int type, const std::string& table,
                          double arrivalTime, int processorId, const std::optional<std::string>& requestType,
                          const std::optional<std::string>& userAgent);
    size_t insertRecordsOnce(const std::string& table, const std::vector<const Record*>& records);
    /// Runs `insertOnce` (the rows it wrote, or 0) while the store is marked as inserting, once
    /// more into the file that replaced a damaged one, and notes the outcome of the write.
    size_t insertWithRetry(unsigned tableType, const std::function<size_t()>& insertOnce);
    /// Binds one row's values to the insert statement of both; a value that cannot be bound
    /// is logged and reported, and the row is not to be written (false).
    bool bindInsertedRow(sqlite3_stmt* stmt, const std::string& sql, const std::optional<std::string>& message, int type,
                         double arrivalTime, int processorId, const std::optional<std::string>& requestType,
                         const std::optional<std::string>& userAgent);
    std::optional<std::vector<Value>> selectRowsOnce(const std::string& table, uint64_t limit, int messageType,
                                                     const std::vector<std::string>& exceptRowIds,
                                                     const std::string& excluded, uint64_t maxMessageBytes);
    void collectPendingPingsOnce(int limit);
    /// Both row deletions: checks, one attempt, and one more on a file that replaced a
    /// damaged one. With `msg`, only a row of that content goes.
    bool deleteRowChecked(unsigned tableType, const std::optional<std::string>& rowId, const std::string* msg,
                          int64_t type, int64_t timestamp, int64_t processor);
    /// A delete, tried once more on the file that replaced a damaged one, then noted as a
    /// write that failed or succeeded.
    template <class Once>
    bool deleteOnReplacementToo(Once once);
    /// A delete refused before it reached the file (an unknown table, a bad row id): false,
    /// after the low-disk check every failed write makes.
    bool refuseDelete();
    /// Runs a prepared delete: the rows it removed, or the failure logged and reported.
    int stepDelete(cachesql::Statement& stmt, const std::string& sql, int64_t& removed);
    bool deleteRowOnce(const std::string& table, int64_t rowId, const std::string* msg, int64_t type,
                       int64_t timestamp, int64_t processor);
    /// One attempt of deleteRowsOfTableAtRows; `idList` is the JSON list of validated ids.
    bool deleteRowsOnce(const std::string& table, unsigned tableType, const std::string& idList);

    // the known size of the session table
    /// Adds `delta` rows to the known size of the session table when `tableType` is that
    /// table, the size is known and no file replacement happened since `replacementsBefore`.
    void noteSessionRows(unsigned tableType, int64_t delta, uint64_t replacementsBefore);
    void setKnownSessionRows(unsigned tableType, int64_t rows, uint64_t replacementsBefore);
    void forgetSessionRows(unsigned tableType);

    // maintenance helpers
    bool validRowIds(const std::vector<std::string>& rowIds, std::string& jsonList);
    int deletePendingBeyondLimit(int64_t count);
    /// Rows of the table (of the open connection) that are not ID3 records; 0 when unreadable.
    /// `ownFile`: a damaged-file answer marks this store's file for replacement.
    int64_t countRowsOtherThanID3(const char* table, bool ownFile);
    void logPendingPingsDropped(int64_t dropped, int limit) const;
    enum class MergeResult { Merged, Unmergeable, Kept };
    /// `copied` grows by the rows copied when the merge lands.
    MergeResult mergeAttachedDatabase(int limit, int64_t& copied);

    // whether the store takes writes (QvlCacheMaintenance.cpp)
    /// After a write that failed on the file: the low-disk check, and with free space the
    /// write probe, which tells whether the store stopped taking writes. `insert`: the write
    /// was an insert, whose error report stands for the refusal's failed inserts.
    void noteFailedWrite(bool insert = false);
    /// After a write that succeeded.
    void noteSucceededWrite() {
        if (!probing_ && writeState_.load() == WriteState::Refused) setWriteState(WriteState::Taken, true);
    }
    enum class WriteState { Unknown, Taken, Refused };
    void setWriteState(WriteState state, bool tellHandler);

    // diagnostics
    std::shared_ptr<QvlLogger> logger() const;
    void log(unsigned level, const char* format, ...) const __attribute__((format(printf, 3, 4)));
    void reportError(const char* message) const;
    void logInvalidTableType(unsigned tableType) const;

    std::string instanceId_;
    std::string appId_;
    std::weak_ptr<QvlErrorReporter> errorReporter_;
    sqlite3* db_ = nullptr;
    // Created and destroyed off the cache queue, so the kept connection has a lock of its own.
    std::mutex keeperMutex_;
    sqlite3* keeper_ = nullptr;
    std::optional<std::string> databasePath_;
    int damagedCode_ = 0;   // SQLITE_OK until a statement finds the file damaged
    uint64_t fileReplacements_ = 0;
    bool timeIndexesPresent_ = false;   // asked once: files of earlier versions lack them
    std::atomic<int64_t> sessionRows_{-1};   // -1: not known
    std::atomic<WriteState> writeState_{WriteState::Unknown};
    bool probing_ = false;   // the write probe runs (cache queue only)
    std::atomic<bool> letGo_{false};
    std::atomic<uint64_t> pingEmptyings_{0};   // written on the cache queue only
    bool inserting_ = false;   // an insert runs (cache queue only)
    // Error 13 of a failed insert was reported in the present refusal of writes (cache queue only).
    mutable bool refusalReported_ = false;
    std::function<void(bool)> writeStateHandler_;
};

} // namespace quorvel
