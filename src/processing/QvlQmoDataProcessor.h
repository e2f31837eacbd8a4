#pragma once
// The qmovideo product, measured without a view pattern: position pings straight from the
// host's playheads, always uploaded at once. Cadence "impression" sends a ping for every
// playhead up to the tag's ping limit; cadence "modcadence" sends a "loop" ping at each whole
// minute of the content and an "ended" ping when the content ends at its length. Ads disable
// the processor; ID3 tags, OTT changes, stops and shutdowns are ignored.
//
// Threads: every operation runs on the processor's queue.
#include "processing/QvlBaseDataProcessor.h"

#include <string>

namespace quorvel {

class QvlQmoDataProcessor : public QvlBaseDataProcessor {
public:
    /// initWithWorker:withPid:. Null without an engine or without tag settings for `pid`.
    static std::shared_ptr<QvlQmoDataProcessor> create(const std::shared_ptr<QvlWorkerContext>& worker, int64_t pid);

    void processStartWithArrivalTime(const Value& playInfo, double arrivalTime) override;
    void processMetadataWithKjmGuidAndArrivalTime(const Value& metadata, const std::string& kjmGuid,
                                                  double arrivalTime) override;
    void processPlayheadPositionWithArrivalTime(int64_t position, double arrivalTime) override;
    void processEndWithArrivalTimeInternalCall(double arrivalTime, bool internalCall) override;
    void processOTTWithArrivalTime(const Value& ottInfo, double arrivalTime) override {}
    /// Refuses static pages; otherwise the base rule, with a note on a length that is no number.
    bool validateInputMetadata(const Value& metadata, uint32_t contentType) override;
    /// Adds the random number, the device identifiers and the device type, then stores.
    bool createPingForDictionary(const Value& dictionary, double arrivalTime) override;
    /// One ping from the CMS dictionary, unless the last attempt already stored one.
    void storePingToSendWithArrivalTime(double arrivalTime);

    bool pingIsSent() const { return pingIsSent_; }
    void setPingIsSent(bool v) { pingIsSent_ = v; }
    bool initialPlayhead() const { return initialPlayhead_; }
    void setInitialPlayhead(bool v) { initialPlayhead_ = v; }
    const std::string& previousContentType() const { return previousContentType_; }
    const std::string& previousAssetId() const { return previousAssetId_; }

protected:
    QvlQmoDataProcessor() = default;
    bool initWithWorkerWithPid(const std::shared_ptr<QvlWorkerContext>& worker, int64_t pid) override;

private:
    /// New (or resumed) content: the ping count restarts and the next playhead is the first.
    void restartContentCounting();
    /// A CMS value read as an integer; -1 when it is empty.
    int64_t cmsIntegerOrMinusOne(const std::string& key) const;

    bool pingIsSent_ = false;
    bool initialPlayhead_ = false;
    std::string previousContentType_;
    std::string previousAssetId_;
};

} // namespace quorvel
