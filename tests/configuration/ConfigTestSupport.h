#pragma once
// The engine as the configuration manager sees it (the shared fake engine with the parts the
// manager reaches), a viewability tracker and a delegate that remember, and the test data.
#include "configuration/QvlConfigManager.h"
#include "foundation/QvlApiStatusManager.h"
#include "foundation/QvlViewabilityTracker.h"
#include "foundation/QvlGlobalsStorage.h"
#include "foundation/QvlKeychainStorage.h"
#include "platform/RunLoopThread.h"
#include "platform/SerialQueue.h"

#include "FakeEngine.h"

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

/// Says which viewability versions it supports (the real proxy yields no tracker at all).
class FakeViewabilityTracker : public QvlViewabilityTracker {
public:
    void updateTickWithType(const std::string&, int64_t, float, const Value&) override {}
    Value timeSeriesForType(const std::string&) override { return nullptr; }
    void resetMeasurementsForType(const std::string&) override {}
    std::optional<std::string> viVersion() override { return std::string("2.1"); }
    std::optional<std::string> omidVersion() override { return std::string("1.3.4"); }
    void cleanup() override {}
};

/// The engine as the configuration manager sees it.
inline FakeEngineParts configEngineParts() {
    FakeEngineParts parts;
    parts.workerThread = true;
    parts.configQueue = true;
    parts.statusManager = true;
    parts.keychain = true;
    parts.globals = {
        {"zub_appid", kTestAppId},         {"zub_bldv", kTestBuildVersion}, {"zub_devtypeid", "iPhone14,2"},
        {"zub_devname", "Test Phone"},     {"zub_osversion", "17.1"},       {"zub_sysname", "iOS"},
        {"zub_bundleid", "com.example.player"}, {"zub_sdkver", "ai.7.2.0"},  {"zub_appver", "3.4"},
        {"zub_prefprotocol", "https"},     {"sfcode", "uk"},
    };
    parts.appInfo = Value{{"appid", kTestAppId}, {"sfcode", "uk"}};
    parts.refreshedDeviceId = kTestDeviceId;
    return parts;
}

/// Remembers every result the manager reports.
class RecordingConfigDelegate : public QvlConfigManagerDelegate {
public:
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
    const auto path = std::filesystem::path(__FILE__).parent_path() / "data" / name;
    std::ifstream in(path);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

} // namespace quorvel::testing
