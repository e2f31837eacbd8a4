#pragma once
// Static pages of the kjmstatic product with cadence "impression": one ping for each static
// page metadata that differs from the last one measured. The last page is remembered per pid
// in the public instance's key-value storage, so it outlives an engine rebuild, and is
// forgotten when a new launch session starts.
//
// Threads: every operation runs on the processor's queue, except the launch-session handler,
// which runs on the posting thread and only removes one key of the (locked) storage.
#include "platform/NotificationCenter.h"
#include "processing/QvlBaseDataProcessor.h"

#include <string>

namespace quorvel {

class QvlKJMStaticDataProcessor : public QvlBaseDataProcessor {
public:
    /// initWithWorker:withPid:. Null without an engine or without tag settings for `pid`.
    static std::shared_ptr<QvlKJMStaticDataProcessor> create(const std::shared_ptr<QvlWorkerContext>& worker, int64_t pid);

    void processMetadataWithKjmGuidAndArrivalTime(const Value& metadata, const std::string& kjmGuid,
                                                  double arrivalTime) override;
    /// Static metadata with a type; anything else is refused.
    bool validateInputMetadata(const Value& metadata, uint32_t contentType) override;
    /// Stores the CMS dictionary's scalar entries as a ping, then asks for an upload pass.
    QvlPingStoreResult storePingsToSendWithArrivalTime(double arrivalTime);
    /// "KJM_METADATA" and the pid.
    std::string staticMetadataKey() const;
    /// Forgets the last measured page (a new launch session started).
    void removeStoredMetadata();

protected:
    QvlKJMStaticDataProcessor() = default;
    bool initWithWorkerWithPid(const std::shared_ptr<QvlWorkerContext>& worker, int64_t pid) override;

private:
    ObserverToken launchSessionObserver_;
};

} // namespace quorvel
