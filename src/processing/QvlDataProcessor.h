#pragma once
// What the engine sees of a measurement processor: the operations it hands every host call
// to, each run on the processor's own serial queue, and the few facts it reads. The base
// processor and the product processors implement it; tests give recording fakes.
#include "quorvel/QuorvelPlatform.h"

#include <cstdint>
#include <memory>
#include <string>

namespace quorvel {

class SerialQueue;

/// The engine as a processor's delegate: told after every ping the processor stores.
class QvlBaseDataProcessorDelegate {
public:
    virtual ~QvlBaseDataProcessorDelegate() = default;
    /// `processorType` is the product type of the processor that stored the ping.
    virtual void pingStoredForUpload(uint32_t processorType) {}
};

class QvlDataProcessor {
public:
    virtual ~QvlDataProcessor() = default;

    /// The serial queue every operation of this processor runs on
    /// ("com.quorvelkestro.dataProcessQueuePid<pid>").
    virtual std::shared_ptr<SerialQueue> dataProcessQueue() const = 0;
    /// Product type of the tag (0 "id3" ... 10 any other product).
    virtual uint32_t processorType() const = 0;
    /// Index of the tag in the configuration's tag list (the pid).
    virtual int32_t processorId() const = 0;
    /// True for the app-launch processor (its presence keeps this instance's launch slot).
    virtual bool isAppLaunchProcessor() const { return false; }
    /// True when a call may hold the processor's queue while it waits for a lookup's answer
    /// (up to the lookup caller's 30 s): the engine then queues its calls instead of giving
    /// them in turn with the other processors' calls, so that the others do not wait too.
    virtual bool waitsForLookups() const { return false; }
    /// The engine sets itself on every processor the factory hands it.
    virtual void setDelegate(std::weak_ptr<QvlBaseDataProcessorDelegate> delegate) {}

    // The processor interface; arrival times are seconds since 1970.
    virtual void processStartWithArrivalTime(const Value& playInfo, double arrivalTime) {}
    virtual void processMetadataWithKjmGuidAndArrivalTime(const Value& metadata, const std::string& kjmGuid,
                                                          double arrivalTime) {}
    virtual void processPlayheadPositionWithArrivalTime(int64_t position, double arrivalTime) {}
    virtual void processID3WithKxbmGuidAndArrivalTime(const std::string& id3, const std::string& kxbmGuid,
                                                      double arrivalTime) {}
    virtual void processOTTWithArrivalTime(const Value& ottInfo, double arrivalTime) {}
    virtual void processMuteChangedWithArrivalTime(bool muted, double arrivalTime) {}
    /// Stop types: 0 new play, 1 ad and content switch, 2 asset id change, 3 stop by the host.
    virtual void processStopForTypeWithArrivalTime(uint32_t stopType, double arrivalTime) {}
    /// `internalCall` is true when the engine ends the content itself.
    virtual void processEndWithArrivalTimeInternalCall(double arrivalTime, bool internalCall) {}
    virtual void processShutdownWithArrivalTimeForceUpload(double arrivalTime, bool forceUpload) {}
    virtual void processAppDisable(bool disabled) {}
};

} // namespace quorvel
