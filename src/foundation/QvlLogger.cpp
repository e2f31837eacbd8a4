#include "foundation/QvlLogger.h"

#include "foundation/QvlDispatchSafe.h"
#include "foundation/QvlUtil.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "platform/LogText.h"
#include "platform/MainQueue.h"
#include "platform/PlatformSettings.h"
#include "platform/Semaphore.h"
#include "platform/SerialQueue.h"
#include "platform/Text.h"

#include <chrono>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace quorvel {

namespace {

constexpr uint64_t kSmallLogFileCap = 2097152;   // 2 MiB
constexpr uint64_t kDebugLogFileCap = 52428800;  // 50 MiB, at level 5
constexpr size_t kCreationProbeBytes = 80;

// Sender identity of broadcast lines (stands for the logger class).
const char kLoggerClassTag = 0;

std::mutex& consoleSinkMutex() {
    static auto* m = new std::mutex();
    return *m;
}
std::shared_ptr<const QvlLogger::LogSink>& consoleSinkSlot() {
    static auto* slot = new std::shared_ptr<const QvlLogger::LogSink>();
    return *slot;
}

long long wholeSeconds(double seconds) { return static_cast<long long>(seconds); }

std::string consoleText(double now, const std::string& line) {
    return "[" + std::to_string(wholeSeconds(now)) + "] " + line;
}

/// Closes the descriptor on every path out of a write.
class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int fd) : fd_(fd) {}
    ~FileHandle() { reset(); }
    FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileHandle& operator=(FileHandle&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

[[noreturn]] void throwErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

void writeAll(int fd, const std::string& data) {
    size_t written = 0;
    while (written < data.size()) {
        ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno("write");
        }
        if (n == 0) throw std::runtime_error("write: no progress");
        written += static_cast<size_t>(n);
    }
}

int openReadWrite(const std::string& path, int extraFlags) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | extraFlags, fs::kPrivateFileMode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

} // namespace

// --- creation -------------------------------------------------------------------------

QvlLogger::QvlLogger() : errorLogQueue_(dispatch_queue_create_safe("com.quorvelkestro.errorLogQueue")) {}

std::shared_ptr<QvlLogger> QvlLogger::create() {
    // The platform facts the log files need are read here, on the creating thread: read first
    // on the log queue, they could be set up (with digests) while the process exits and the
    // crypto library is already gone, which crashed a host that exited right after a line.
    (void)PlatformSettings::shared();
    std::shared_ptr<QvlLogger> logger(new QvlLogger());
    std::weak_ptr<QvlLogger> weak = logger;
    logger->logObserver_ = NotificationCenter::shared().addObserver(
        kLogMessageNotification, nullptr, [weak](const Notification& note) {
            if (auto self = weak.lock()) self->handleLogMessageNotification(note);
        });
    return logger;
}

QvlLogger::~QvlLogger() { logObserver_.reset(); }

void QvlLogger::stopHearingBroadcasts() {
    ObserverToken observer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        observer = std::move(logObserver_);
    }
    observer.reset();   // waits for a line being handed over right now, outside the lock
}

// --- properties -----------------------------------------------------------------------

bool QvlLogger::enabled() const {
    const unsigned level = logLevel_.load();
    return level != 0 && level != 1;
}

unsigned QvlLogger::logLevel() const { return logLevel_.load(); }
void QvlLogger::setLogLevel(unsigned level) {
    std::lock_guard<std::mutex> lock(mutex_);
    logLevel_.store(level);
}
std::string QvlLogger::playerId() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return playerId_;
}
void QvlLogger::setPlayerId(const std::string& playerId) {
    std::lock_guard<std::mutex> lock(mutex_);
    playerId_ = playerId;
}
int64_t QvlLogger::instanceId() const { return instanceId_.load(); }
void QvlLogger::setInstanceId(int64_t instanceId) {
    std::lock_guard<std::mutex> lock(mutex_);
    instanceId_.store(instanceId);
}
std::string QvlLogger::appId() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return appId_;
}
void QvlLogger::setAppId(const std::string& appId) {
    std::lock_guard<std::mutex> lock(mutex_);
    appId_ = appId;
}
bool QvlLogger::fileLoggingEnabled() const { return fileLoggingEnabled_.load(); }
void QvlLogger::setFileLoggingEnabled(bool enabled) {
    std::lock_guard<std::mutex> lock(mutex_);
    fileLoggingEnabled_.store(enabled);
}

QvlLogger::Snapshot QvlLogger::snapshot() const {
    // Setters take the same lock, so the fields belong together.
    std::lock_guard<std::mutex> lock(mutex_);
    Snapshot snap;
    snap.level = logLevel_.load();
    snap.fileLoggingEnabled = fileLoggingEnabled_.load();
    snap.playerId = playerId_;
    snap.instanceId = instanceId_.load();
    snap.appId = appId_;
    return snap;
}

// --- levels ---------------------------------------------------------------------------

std::string QvlLogger::nameForLogLevel(unsigned level) {
    switch (level) {
    case 1:
    case 2: return "INFO";
    case 3: return "ERROR";
    case 4: return "WARN";
    case 5: return "DEBUG";
    default: return "";
    }
}

unsigned QvlLogger::logLevelFromDevDebugFlag(const Value& flag) {
    if (QvlUtil::isNullOrEmpty(flag) || !flag.is_string()) return 0;
    const std::string wanted = text::toLowerAscii(flag.get_ref<const std::string&>());
    for (unsigned level = 2; level <= 5; ++level) {
        if (wanted == text::toLowerAscii(nameForLogLevel(level))) return level;
    }
    return 0;
}

uint64_t QvlLogger::maxFileSizeForLevel(unsigned level) { return level == 5 ? kDebugLogFileCap : kSmallLogFileCap; }
uint64_t QvlLogger::maxFileSize() const { return maxFileSizeForLevel(logLevel()); }

// --- formatting -----------------------------------------------------------------------

std::string QvlLogger::formatLine(const Snapshot& snap, const std::string& message, unsigned level) {
    const std::string name = nameForLogLevel(level);
    // The player id comes from the host or a page: it is bounded like any value from outside.
    if (!snap.playerId.empty())
        return "[" + name + "] [QuorvelAPPSDK:" + logtext::bounded(snap.playerId, logtext::kMaxValueBytes) + "] " + message;
    if (snap.instanceId >= 0) return "[" + name + "] [QuorvelAPPSDK:" + std::to_string(snap.instanceId) + "] " + message;
    return "[" + name + "] [QuorvelAPPSDK] " + message;
}

std::optional<std::string> QvlLogger::formatedMessageWithLogLevel(const std::optional<std::string>& message, unsigned level) const {
    if (!message) return std::nullopt;
    return formatLine(snapshot(), *message, level);
}

// --- console --------------------------------------------------------------------------

void QvlLogger::setLogSink(LogSink sink) {
    std::shared_ptr<const LogSink> next = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
    std::lock_guard<std::mutex> lock(consoleSinkMutex());
    consoleSinkSlot() = std::move(next);
}

void QvlLogger::setConsoleSink(ConsoleSink sink) {
    if (!sink) {
        setLogSink(nullptr);
        return;
    }
    setLogSink([sink = std::move(sink)](unsigned, const std::string& line) { sink(line); });
}

void QvlLogger::writeConsoleLine(unsigned level, const std::string& line) {
    writeConsole(level, consoleText(Clock::shared()->nowSeconds(), logtext::bounded(line, logtext::kMaxLineBytes)));
}

void QvlLogger::writeConsoleMessage(unsigned level, const std::string& message) {
    writeConsoleLine(level, formatLine(Snapshot{}, message, level));
}

void QvlLogger::writeConsole(unsigned level, const std::string& text) {
    std::shared_ptr<const LogSink> sink;
    {
        std::lock_guard<std::mutex> lock(consoleSinkMutex());
        sink = consoleSinkSlot();
    }
    if (sink) {
        try {
            (*sink)(level, text);
        } catch (...) {
            // A failing sink may not stop the log queue.
        }
        return;
    }
    std::fprintf(stderr, "%s\n", text.c_str());
}

// --- entry points ---------------------------------------------------------------------

bool QvlLogger::logsLevel(unsigned level) const {
    const unsigned current = logLevel();
    return level >= 1 && level <= 5 && level <= current;
}

void QvlLogger::logWithLevelMessage(unsigned level, const std::string& rawMessage) {
    if (!logsLevel(level)) return;
    // Bounded and escaped before it is queued: a line holds what it was given on one line, and
    // a huge text (a whole body at DEBUG) is neither copied through the queue nor written whole.
    const std::string message = logtext::bounded(rawMessage, logtext::kMaxMessageBytes);
    if (auto self = weak_from_this().lock()) {
        dispatch_async_safe(nullptr, errorLogQueue_, [self, level, message] { self->writeLine(level, message); });
    } else {
        // Not owned by a shared pointer (a bare subclass): nothing may outlive this call.
        dispatch_sync_safe(nullptr, errorLogQueue_, [this, level, &message] { writeLine(level, message); });
    }
}

void QvlLogger::logWithLevelFormat(unsigned level, const char* format, ...) {
    if (!logsLevel(level)) return;
    std::string message;
    bool built = false;
    if (format) {
        va_list args;
        va_start(args, format);
        message = text::vformat(format, args, &built);
        va_end(args);
    }
    if (!built) {
        const std::string reason = format ? "invalid format" : "no format";
        writeConsoleLine(4, formatLine(snapshot(), "Could not create log message from format: " + reason, 4));
        return;
    }
    logWithLevelMessage(level, message);
}

void QvlLogger::writeLine(unsigned level, const std::string& message) {
    const Snapshot snap = snapshot();
    if (level == 0 || level > 5 || level > snap.level) return;
    // The message is bounded already; the whole line is bounded once more so that nothing on the
    // way (a subclass, a long prefix) can pass the line limit.
    const std::string line = logtext::bounded(formatLine(snap, message, level), logtext::kMaxLineBytes);
    const double now = Clock::shared()->nowSeconds();
    writeConsole(level, consoleText(now, line));
    if (snap.level == 1) return;
    appendToLogFileWithSnapshot(snap, "[" + std::to_string(wholeSeconds(now)) + "] [" + QvlUtil::formattedDate(now) + "] " + line + "\n");
}

void QvlLogger::handleLogMessageNotification(const Notification& note) {
    const Value& info = note.userInfo;
    if (!info.is_object()) return;
    int64_t level = 0;
    if (auto it = info.find(kLogLevelKey); it != info.end()) {
        if (it->is_number_integer()) {
            level = it->get<int64_t>();
        } else if (it->is_number()) {
            level = static_cast<int64_t>(it->get<double>());
        } else if (it->is_string()) {
            level = text::integerValue(it->get_ref<const std::string&>());
        } else if (it->is_boolean()) {
            level = it->get<bool>() ? 1 : 0;
        }
    }
    auto it = info.find(kLogMessageKey);
    if (it == info.end() || it->is_null()) return;
    const std::string message = it->is_string() ? it->get<std::string>() : text::describe(*it);
    // Out-of-range levels are never written; keep them out of the unsigned range too.
    logWithLevelMessage(level < 0 || level > 5 ? 6u : static_cast<unsigned>(level), message);
}

void QvlLogger::postLogLevelMessage(unsigned level, const std::string& message) {
    NotificationCenter::shared().post(kLogMessageNotification, &kLoggerClassTag,
                                      Value{{kLogLevelKey, level}, {kLogMessageKey, logtext::bounded(message, logtext::kMaxMessageBytes)}});
}

void QvlLogger::cleanup() {
    dispatch_sync_safe(nullptr, errorLogQueue_, [this] {
        const Snapshot snap = snapshot();
        if (snap.level == 5) writeConsoleLine(5, formatLine(snap, "Error logger is destroyed", 5));
    });
}

bool QvlLogger::waitForQueuedLines(double seconds) {
    if (!errorLogQueue_ || errorLogQueue_->isCurrent()) return true;
    auto written = std::make_shared<Semaphore>(0);
    errorLogQueue_->async([written] { written->signal(); });
    return written->waitFor(seconds);
}

// --- files ----------------------------------------------------------------------------

namespace {

/// Opens (creating when needed) today's weekday file; restarts it when it was begun on
/// another day. An empty handle when there is no place for it; throws on I/O errors.
FileHandle openErrorLogFile(const std::string& appId, int64_t instanceId) {
    std::string directory = PlatformSettings::shared().documentsDirectory();
    if (directory.empty() || !fs::createDirectories(directory)) return {};
    if (!appId.empty()) {
        directory += "/" + appId;
        if (!fs::createDirectories(directory)) return {};
    }
    const std::string weekDay = QvlUtil::weekDay();
    const std::string name = instanceId >= 0 ? "ErrorLogReport-" + std::to_string(instanceId) + "-" + weekDay + ".txt"
                                             : "ErrorLogReport-" + weekDay + ".txt";
    const std::string path = directory + "/" + name;

    FileHandle file(openReadWrite(path, 0));
    if (!file) {
        // Exclusion from backup has no meaning on Linux, so a new file needs nothing more.
        FileHandle created(openReadWrite(path, O_CREAT));
        if (!created) return {};
        file = std::move(created);
    }

    char head[kCreationProbeBytes];
    ssize_t got;
    do {
        got = ::pread(file.get(), head, sizeof head, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) throwErrno("read");
    const std::string start(head, static_cast<size_t>(got));
    const std::string creationLine = "Created on " + QvlUtil::createdDate() + ".";
    if (start.find(creationLine) == std::string::npos) {
        if (::ftruncate(file.get(), 0) != 0) throwErrno("truncate");
        writeAll(file.get(), "[" + QvlUtil::formattedDate(Clock::shared()->nowSeconds()) + "] " + creationLine + "\n");
    }
    return file;
}

} // namespace

bool QvlLogger::appendToLogFile(const std::string& text) {
    // File access stays on the log queue (inline when already there).
    bool written = false;
    dispatch_sync_safe(nullptr, errorLogQueue_, [&] { written = appendToLogFileWithSnapshot(snapshot(), text); });
    return written;
}

namespace {

enum class AppendOutcome { Written, NoFile, TooBig, Failed };

// Loggers without an instance number share one file: the check-and-restart of a new day and
// the append must not interleave, or one logger truncates lines another has just written.
std::mutex& logFilesMutex() {
    static auto* m = new std::mutex();
    return *m;
}

AppendOutcome appendUnderLock(const std::string& appId, int64_t instanceId, uint64_t cap, const std::string& text,
                              std::string& error) {
    std::lock_guard<std::mutex> lock(logFilesMutex());
    try {
        FileHandle file = openErrorLogFile(appId, instanceId);
        if (!file) return AppendOutcome::NoFile;
        const off_t end = ::lseek(file.get(), 0, SEEK_END);
        if (end < 0) throwErrno("seek");
        if (static_cast<uint64_t>(end) > cap) return AppendOutcome::TooBig;
        writeAll(file.get(), text);
        return AppendOutcome::Written;
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "unknown error";
    }
    return AppendOutcome::Failed;
}

} // namespace

bool QvlLogger::appendToLogFileWithSnapshot(const Snapshot& snap, const std::string& text) {
    if (text.empty() || !snap.fileLoggingEnabled) return false;
    std::string error;
    // The console lines are written after the file lock is released.
    switch (appendUnderLock(snap.appId, snap.instanceId, maxFileSizeForLevel(snap.level), text, error)) {
    case AppendOutcome::Written:
        return true;
    case AppendOutcome::NoFile:
        writeConsoleLine(4, formatLine(snap, "Failed to create error log file.", 4));
        return false;
    case AppendOutcome::TooBig:
        writeConsoleLine(4, formatLine(snap, "Error log file size is more than 2 MB", 4));
        return false;
    case AppendOutcome::Failed:
        break;
    }
    writeConsoleLine(4, formatLine(snap, "Could not write the entry into QvlLogger: " + error, 4));
    try {
        if (!QvlUtil::isFreeDiskspaceAvailableWithErrorLogger(weak_from_this().lock())) scheduleLowDiskSpaceNotification();
    } catch (...) {
        // Already failing; the console line above is all that can be said.
    }
    return false;
}

void QvlLogger::scheduleLowDiskSpaceNotification() {
    // On the main queue, without waiting for it; stamped now, when the disk was found full.
    const void* sender = this;   // identity only, never dereferenced
    dispatch_async_safe_main_queue_with_check(nullptr, [sender, info = lowDiskSpaceNoticeInfo()] {
        NotificationCenter::shared().post(kLowDiskSpaceNotification, sender, info);
    });
}

void QvlLogger::postLowDiskSpaceNotification() {
    NotificationCenter::shared().post(kLowDiskSpaceNotification, this, lowDiskSpaceNoticeInfo());
}

namespace {
constexpr const char* kLowDiskDetectedAtKey = "kLowDiskDetectedAt";
}

int64_t lowDiskSpaceStampNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

Value lowDiskSpaceNoticeInfo() { return Value{{kLowDiskDetectedAtKey, lowDiskSpaceStampNow()}}; }

std::optional<int64_t> lowDiskSpaceDetectedAt(const Value& userInfo) {
    if (!userInfo.is_object()) return std::nullopt;
    const auto found = userInfo.find(kLowDiskDetectedAtKey);
    if (found == userInfo.end() || !found->is_number_integer()) return std::nullopt;
    return found->get<int64_t>();
}

} // namespace quorvel
