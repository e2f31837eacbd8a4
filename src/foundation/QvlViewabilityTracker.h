#pragma once
// The viewability interface the engine and the processors talk to. Its only implementation
// yields no object, so viewability measurement is off and every call reaches nothing.
#include "quorvel/QuorvelPlatform.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quorvel {

class QvlWorkerContext;

class QvlViewabilityTracker {
public:
    virtual ~QvlViewabilityTracker() = default;
    /// updateTickWithType:playhead:volume:additionalParameters:
    virtual void updateTickWithType(const std::string& type, int64_t playhead, float volume, const Value& additionalParameters) = 0;
    /// The collected time series, or null.
    virtual Value timeSeriesForType(const std::string& type) = 0;
    virtual void resetMeasurementsForType(const std::string& type) = 0;
    virtual std::optional<std::string> viVersion() = 0;
    virtual std::optional<std::string> omidVersion() = 0;
    virtual void cleanup() = 0;
};

class QvlMobileViewabilityTrackerProxy final : public QvlViewabilityTracker {
public:
    /// initWithWorker:viewTag: always yields nothing: viewability measurement is off.
    static std::shared_ptr<QvlViewabilityTracker> create(std::weak_ptr<QvlWorkerContext> worker, int64_t viewTag);

    void updateTickWithType(const std::string&, int64_t, float, const Value&) override {}
    Value timeSeriesForType(const std::string&) override { return nullptr; }
    void resetMeasurementsForType(const std::string&) override {}
    std::optional<std::string> viVersion() override { return std::nullopt; }
    std::optional<std::string> omidVersion() override { return std::nullopt; }
    void cleanup() override {}

private:
    QvlMobileViewabilityTrackerProxy() = default;
};

} // namespace quorvel
