#pragma once
// The hbq product: the default processor's segment pings, plus one rule. When the content
// changes, the pending ping of the previous content is forced out (with its own variables)
// before the new content's metadata is taken; at the end of content the last ping is forced
// in interval sessions. The weekend filter rules are applied by the base processor.
//
// Threads: as the default processor, everything runs on the processor's queue.
#include "processing/QvlDataProcess.h"

namespace quorvel {

class QvlHbqDataProcessor : public QvlDataProcess {
public:
    /// initWithWorker:withPid:. Null without an engine or without tag settings for `pid`.
    static std::shared_ptr<QvlHbqDataProcessor> create(const std::shared_ptr<QvlWorkerContext>& worker, int64_t pid);

    void processMetadataWithKjmGuidAndArrivalTime(const Value& metadata, const std::string& kjmGuid,
                                                  double arrivalTime) override;
    void processEndWithArrivalTimeInternalCall(double arrivalTime, bool internalCall) override;
    /// Ad metadata passes (it pauses the pattern); other types as the default processor decides.
    bool validateInputMetadata(const Value& metadata, uint32_t contentType) override;
    /// The default ping creation; a duration ping made in force mode ends force mode.
    bool createPingForDictionary(const Value& dictionary, double arrivalTime) override;

protected:
    QvlHbqDataProcessor() = default;
    bool initWithWorkerWithPid(const std::shared_ptr<QvlWorkerContext>& worker, int64_t pid) override;

private:
    /// Some of the previous content was seen: viewed seconds, or a content playhead.
    bool wasPreviousContentSeen() const;
    void setForcePingMode(bool enabled);
};

} // namespace quorvel
