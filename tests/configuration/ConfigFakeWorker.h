/*
 * Test support for the configuration manager: ConfigFakeWorker assembles a worker context from
 * real status, storage, thread and queue parts, plus a logger and error reporter that record what
 * they are told, and seeds the globals with fixed app values. A test calls build() before handing
 * the worker to the manager, and stop() to end its run-loop thread. RecordingConfigDelegate
 * collects the manager's completion results, and readConfigTestData loads fixture files kept
 * beside this header. Each recorder guards its list with its own mutex, so the test thread can
 * check it while calls from the worker thread are still being recorded.
 */
#pragma once
// The engine as the configuration manager sees it, assembled from real parts, with a
// logger and an error reporter that remember what they were told.
#include "configuration/QvlConfigManager.h"
#include "engine/QvlApiStatusManager.h"
#include "engine/QvlViewabilityTracker.h"
#include "engine/QvlWorkerContext.h"
#include "foundation/QvlDispatchSafe.h"
#include "foundation/QvlErrorReporter.h"
#include "foundation/QvlGlobalsStorage.h"
#include "foundation/QvlKeychainStorage.h"
#include "foundation/QvlLogger.h"
#include "platform/RunLoopThread.h"
#include "platform/SerialQueue.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::testing {

inline constexpr const char* kTestAppId = "PB1C2D3E4-F5A6-0718-293A-4B5C6D7E8F90";
inline constexpr const char* kTestBuildVersion = "7.2.0";
// Starts with a letter that is no hex digit: the recording server percent-decodes header
// values, and "%%%3f..." would arrive as "%%?...".
inline constexpr const char* kTestDeviceId = "QA-3f1e2d4c5b6a79880f1e2d3c4b5a6978";

class RecordingLogger : public QvlLogger {
public:
    RecordingLogger() = default;
    void logWithLevelMessage(unsigned level, const std::string& message) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.emplace_back(level, message);
    }
    // Matches the whole message exactly; level 0 means any level, so contains("x") finds a line
    // ("x", 3) while contains("x", 2) does not.
    bool contains(const std::string& message, unsigned level = 0) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [l, m] : lines_) {
            if (m == message && (level == 0 || l == level)) return true;
        }
        return false;
    }
    // Returns a copy made under the lock, so the caller can go through it while other threads keep
    // logging.
    std::vector<std::pair<unsigned, std::string>> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<unsigned, std::string>> lines_;
};

class RecordingReporter : public QvlErrorReporter {
public:
    explicit RecordingReporter(std::weak_ptr<QvlLogger> logger) : QvlErrorReporter(std::move(logger)) {}
    void reportErrorWithCodeMessage(int code, const std::string& message) override {
        std::lock_guard<std::mutex> lock(mutex_);
        reports_.emplace_back(code, message);
    }
    // The exception object is ignored: only the method name is recorded, under code 14, in the
    // same list that has() and countOf() search.
    void reportExceptionInMethod(const std::exception*, const std::string& method) override {
        std::lock_guard<std::mutex> lock(mutex_);
        reports_.emplace_back(14, "Catched exception in " + method);
    }
    std::vector<std::pair<int, std::string>> reports() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return reports_;
    }
    bool has(int code, const std::string& message) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [c, m] : reports_) {
            if (c == code && m == message) return true;
        }
        return false;
    }
    // Counts by code alone, whatever the messages are.
    size_t countOf(int code) const {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (const auto& report : reports_) n += report.first == code ? 1 : 0;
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

/// Says which viewability versions it supports (the real proxy yields no tracker at all).
class FakeViewabilityTracker : public QvlViewabilityTracker {
public:
    // Only the two version methods answer, with fixed strings; the others do nothing, and
    // timeSeriesForType returns null.
    void updateTickWithType(const std::string&, int64_t, float, const Value&) override {}
    Value timeSeriesForType(const std::string&) override { return nullptr; }
    void resetMeasurementsForType(const std::string&) override {}
    std::optional<std::string> viVersion() override { return std::string("2.1"); }
    std::optional<std::string> omidVersion() override { return std::string("1.3.4"); }
    void cleanup() override {}
};

class ConfigFakeWorker : public QvlWorkerContext, public std::enable_shared_from_this<ConfigFakeWorker> {
public:
    // Every accessor returns an empty pointer until this has run. The order matters: the reporter
    // takes the logger, and the keychain and globals take the reporter.
    void build() {
        logger_ = std::make_shared<RecordingLogger>();
        reporter_ = std::make_shared<RecordingReporter>(logger_);
        thread_ = RunLoopThread::create("com.quorvelkestro.workerThread");
        configQueue_ = dispatch_queue_create_safe("com.quorvelkestro.dataConfigQueue");
        status_ = QvlApiStatusManager::create({});
        keychain_ = QvlKeychainStorage::create(reporter_);
        globals_ = QvlGlobalsStorage::create(reporter_);
        // Written one key at a time through setObjectForKey, so the manager finds them in the
        // globals storage like any stored value.
        const Value initial = {
            {"zub_appid", kTestAppId},         {"zub_bldv", kTestBuildVersion}, {"zub_devtypeid", "iPhone14,2"},
            {"zub_devname", "Test Phone"},     {"zub_osversion", "17.1"},       {"zub_sysname", "iOS"},
            {"zub_bundleid", "com.example.player"}, {"zub_sdkver", "ai.7.2.0"},  {"zub_appver", "3.4"},
            {"zub_prefprotocol", "https"},     {"sfcode", "uk"},
        };
        for (auto it = initial.begin(); it != initial.end(); ++it) globals_->setObjectForKey(it.value(), it.key());
    }
    // Does nothing before build(), when there is no thread yet.
    void stop() {
        if (thread_) thread_->stop();
    }

    std::shared_ptr<QvlLogger> logger() const override { return logger_; }
    std::shared_ptr<QvlErrorReporter> errorReporter() const override { return reporter_; }
    std::shared_ptr<QvlApiStatusManager> apiStatusManager() const override { return status_; }
    std::shared_ptr<QvlKeychainStorage> keychainStorage() const override { return keychain_; }
    std::shared_ptr<QvlGlobalsStorage> globals() const override { return globals_; }
    std::shared_ptr<RunLoopThread> workerThread() const override { return thread_; }
    std::shared_ptr<SerialQueue> dataConfigQueue() const override { return configQueue_; }
    Value appInfoDict() const override { return Value{{"appid", kTestAppId}, {"sfcode", "uk"}}; }
    // Atomic, so a test can switch it while the worker thread reads it.
    bool isOnline() const override { return online.load(); }
    // Null until a test sets it, for example to a FakeViewabilityTracker.
    std::shared_ptr<QvlViewabilityTracker> viewabilityTracker() const override { return tracker; }
    // Counts the call and stores kTestDeviceId under "zub_deviceid", whatever `fire` is, so a test
    // can check both the count and the stored value.
    void refreshDeviceIdAndFireUAIDPings(bool fire) override {
        ++deviceIdRefreshes;
        globals_->setObjectForKey(Value(kTestDeviceId), std::string("zub_deviceid"));
    }
    // Only counted: no timer is started.
    void restartConfigRetryTimer() override { ++retryTimerRestarts; }

    // Public, so that tests set the state and read the counters directly.
    std::atomic<bool> online{true};
    std::atomic<int> deviceIdRefreshes{0};
    std::atomic<int> retryTimerRestarts{0};
    std::shared_ptr<QvlViewabilityTracker> tracker;

    // The concrete types are kept here, so tests reach the recording methods without casting what
    // the overrides return.
    std::shared_ptr<RecordingLogger> logger_;
    std::shared_ptr<RecordingReporter> reporter_;
    std::shared_ptr<RunLoopThread> thread_;
    std::shared_ptr<SerialQueue> configQueue_;
    std::shared_ptr<QvlApiStatusManager> status_;
    std::shared_ptr<QvlKeychainStorage> keychain_;
    std::shared_ptr<QvlGlobalsStorage> globals_;
};

/// Remembers every result the manager reports.
class RecordingConfigDelegate : public QvlConfigManagerDelegate {
public:
    // Results are kept in call order, duplicates included.
    void obtainConfigCompletedWithResult(bool result) override {
        std::lock_guard<std::mutex> lock(mutex_);
        results_.push_back(result);
    }
    std::vector<bool> results() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return results_;
    }
    size_t count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return results_.size();
    }

private:
    mutable std::mutex mutex_;
    std::vector<bool> results_;
};

/// A file of tests/configuration/data.
inline std::string readConfigTestData(const std::string& name) {
    // The directory comes from this header's own path as __FILE__ gives it; a file that cannot be
    // opened gives an empty string, since the stream then reads nothing.
    const auto path = std::filesystem::path(__FILE__).parent_path() / "data" / name;
    std::ifstream in(path);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

} // namespace quorvel::testing
