#pragma once
// A logger and an error reporter that remember what they were told instead of writing it
// out. Safe to call from any thread.
#include "foundation/QvlErrorReporter.h"
#include "foundation/QvlLogger.h"
#include "platform/NotificationCenter.h"

#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::testing {

/// Log lines (level, message) kept in order, safe to add to and read from any thread.
class RecordedLines {
public:
    void add(unsigned level, const std::string& message) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.emplace_back(level, message);
    }
    /// True when exactly this message was logged, at `level` (or at any level when 0).
    bool contains(const std::string& message, unsigned level = 0) const { return count(message, level) > 0; }
    /// True when a message starting with `prefix` was logged, at `level` (or at any level when 0).
    bool containsPrefix(const std::string& prefix, unsigned level = 0) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [l, m] : lines_) {
            if (m.rfind(prefix, 0) == 0 && (level == 0 || l == level)) return true;
        }
        return false;
    }
    /// How often exactly this message was logged, at `level` (or at any level when 0).
    size_t count(const std::string& message, unsigned level = 0) const {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (const auto& [l, m] : lines_) n += (m == message && (level == 0 || l == level)) ? 1 : 0;
        return n;
    }
    std::vector<std::pair<unsigned, std::string>> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<unsigned, std::string>> lines_;
};

class RecordingLogger : public QvlLogger, public RecordedLines {
public:
    RecordingLogger() = default;
    /// Starts at `logLevel`, for tests that check the chattier messages.
    explicit RecordingLogger(unsigned logLevel) { setLogLevel(logLevel); }

    void logWithLevelMessage(unsigned level, const std::string& message) override { add(level, message); }
};

/// Keeps (code, message) pairs; a caught exception is kept as the library reports it, code 14
/// with "Catched exception in <method>".
class RecordingReporter : public QvlErrorReporter {
public:
    explicit RecordingReporter(std::weak_ptr<QvlLogger> logger) : QvlErrorReporter(std::move(logger)) {}

    void reportErrorWithCodeMessage(int code, const std::string& message) override {
        std::lock_guard<std::mutex> lock(mutex_);
        reports_.emplace_back(code, message);
    }
    void reportExceptionInMethod(const std::exception*, const std::string& method) override {
        std::lock_guard<std::mutex> lock(mutex_);
        reports_.emplace_back(14, "Catched exception in " + method);
    }

    std::vector<std::pair<int, std::string>> reports() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return reports_;
    }
    bool has(int code, const std::string& message) const { return count(code, message) > 0; }
    /// How often this code was reported, with any message.
    size_t countOf(int code) const {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (const auto& report : reports_) n += report.first == code ? 1 : 0;
        return n;
    }
    /// How often exactly this code and message were reported.
    size_t count(int code, const std::string& message) const {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (const auto& [c, m] : reports_) n += (c == code && m == message) ? 1 : 0;
        return n;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        reports_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<int, std::string>> reports_;
};

/// The lines parts without a logger broadcast ("LogMessageNotification"), while it lives.
class BroadcastLog : public RecordedLines {
public:
    BroadcastLog()
        : token_(NotificationCenter::shared().addObserver(kLogMessageNotification, nullptr, [this](const Notification& note) {
              add(note.userInfo.value(kLogLevelKey, 0u), note.userInfo.value(kLogMessageKey, std::string()));
          })) {}

private:
    ObserverToken token_;   // released before the lines, so no callback sees them half destroyed
};

} // namespace quorvel::testing
