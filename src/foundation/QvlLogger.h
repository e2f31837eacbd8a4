#pragma once
// The library's diagnostic lines: console and per-weekday files under Documents.
// Levels: 0 off, 1 and 2 "INFO", 3 "ERROR", 4 "WARN", 5 "DEBUG"; a message of level m is
// written when the logger's level is at least m.
#include "platform/LogBroadcast.h"
#include "platform/NotificationCenter.h"
#include "quorvel/QuorvelPlatform.h"

#include <functional>
#include <optional>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace quorvel {

class SerialQueue;

inline constexpr const char* kLowDiskSpaceNotification = "LowDiskSpace";

/// The low-disk notice reaches the instances through the main queue, some time after the disk
/// was found full. Its user info carries when that was (a monotonic stamp), so that an instance
/// which has resumed since can tell a stale notice from a new one.
Value lowDiskSpaceNoticeInfo();
/// The stamp of a notice, or none for a notice posted without one (which counts as current).
std::optional<int64_t> lowDiskSpaceDetectedAt(const Value& userInfo);
/// The same monotonic clock, for the moment an instance resumes.
int64_t lowDiskSpaceStampNow();

class QvlLogger : public std::enable_shared_from_this<QvlLogger> {
public:
    /// How long a release waits for its last lines at most: a log sink returns quickly.
    static constexpr double kQueuedLinesWait = 2.0;

    static std::shared_ptr<QvlLogger> create();
    virtual ~QvlLogger();

    bool enabled() const;
    void cleanup();
    /// Waits until the lines queued so far are written (to the console or sink, and the file),
    /// at most `seconds`: a release that returns leaves no line behind to recreate a removed
    /// data directory, and a sink held up (by the very thread that waits) only delays it.
    /// False when the time ran out.
    bool waitForQueuedLines(double seconds = kQueuedLinesWait);
    uint64_t maxFileSize() const;
    std::optional<std::string> formatedMessageWithLogLevel(const std::optional<std::string>& message, unsigned level) const;
    /// Whether a line of this level is written at the current level: a caller whose line is
    /// costly to build (a whole ping URL, a formatted SQL message) asks before building it.
    virtual bool logsLevel(unsigned level) const;
    /// Main entry; returns at once, the line is written on the log queue. A line below the
    /// current level is dropped here, before it is queued.
    virtual void logWithLevelMessage(unsigned level, const std::string& message);
    /// printf-style convenience.
    void logWithLevelFormat(unsigned level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    bool appendToLogFile(const std::string& text);
    void postLowDiskSpaceNotification();

    unsigned logLevel() const;
    void setLogLevel(unsigned level);
    std::string playerId() const;
    void setPlayerId(const std::string& playerId);
    int64_t instanceId() const;
    void setInstanceId(int64_t instanceId);
    std::string appId() const;
    void setAppId(const std::string& appId);
    bool fileLoggingEnabled() const;
    void setFileLoggingEnabled(bool enabled);
    std::shared_ptr<SerialQueue> errorLogQueue() const { return errorLogQueue_; }

    static unsigned logLevelFromDevDebugFlag(const Value& flag);
    static std::string nameForLogLevel(unsigned level);
    /// Broadcast for parts without a logger: every live logger writes the line.
    static void postLogLevelMessage(unsigned level, const std::string& message);
    /// This logger no longer writes the lines broadcast to every live logger: its instance
    /// has been released, though reports still waiting for the main queue keep it a while.
    void stopHearingBroadcasts();

    /// Where console lines go: the host's log sink (with the line's level) or, by default,
    /// standard error. Null restores the default.
    using LogSink = std::function<void(unsigned level, const std::string& line)>;
    static void setLogSink(LogSink sink);
    /// The same without the level (tests capture lines here).
    using ConsoleSink = std::function<void(const std::string& line)>;
    static void setConsoleSink(ConsoleSink sink);
    /// Writes one console line of the given level ("[seconds] " is put in front).
    static void writeConsoleLine(unsigned level, const std::string& line);
    /// The same for a message, formatted as a logger of no instance formats its lines
    /// ("[ERROR] [QuorvelAPPSDK] <message>").
    static void writeConsoleMessage(unsigned level, const std::string& message);

protected:
    QvlLogger();

private:
    /// The fields one line is written with, read together so that a setter running on
    /// another thread cannot mix old and new values within one line.
    struct Snapshot {
        unsigned level = 1;
        bool fileLoggingEnabled = true;
        std::string playerId;
        int64_t instanceId = -1;
        std::string appId;
    };
    Snapshot snapshot() const;
    static std::string formatLine(const Snapshot& snap, const std::string& message, unsigned level);
    static uint64_t maxFileSizeForLevel(unsigned level);
    bool appendToLogFileWithSnapshot(const Snapshot& snap, const std::string& text);
    void scheduleLowDiskSpaceNotification();
    static void writeConsole(unsigned level, const std::string& text);

    void writeLine(unsigned level, const std::string& message);
    void handleLogMessageNotification(const Notification& note);

    mutable std::mutex mutex_;   // guards the text fields and every setter; level and flags are atomic for lock-free reads
    std::atomic<bool> fileLoggingEnabled_{true};
    std::atomic<unsigned> logLevel_{1};
    std::string playerId_;
    std::atomic<int64_t> instanceId_{-1};
    std::string appId_;
    std::shared_ptr<SerialQueue> errorLogQueue_;
    ObserverToken logObserver_;
};

} // namespace quorvel
