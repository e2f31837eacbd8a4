#pragma once
// The kjmvideo product as the engine sees it: one processor (the first kjmvideo tag's) that
// hands every call to the content processors and then to the ad processors of the
// configuration, all on its own queue, and that lets an ad processor find its content
// processor.
#include "processing/QvlBaseDataProcessor.h"

#include <memory>
#include <mutex>
#include <vector>

namespace quorvel {

class QvlErrorReporter;

/// What an ad processor asks of the composition it belongs to.
class QvlComposerDelegate {
public:
    virtual ~QvlComposerDelegate() = default;
    /// contentDataProcessForAdDataProcess: the first content member of session type 2 when
    /// `adProcessor` is one of the composition's ad members; null otherwise.
    virtual std::shared_ptr<QvlBaseDataProcessor> contentDataProcessForAdDataProcess(const QvlBaseDataProcessor* adProcessor) = 0;
};

/// Performs each processor call on every content member in list order, then on every ad
/// member in list order, on the calling thread. A member that throws is reported (error 14)
/// and the members after it still receive the call.
class QvlMethodsForwarder {
public:
    explicit QvlMethodsForwarder(std::weak_ptr<QvlErrorReporter> errorReporter = {});

    std::vector<std::shared_ptr<QvlBaseDataProcessor>> videoContentDataProcessors() const;
    std::vector<std::shared_ptr<QvlBaseDataProcessor>> adDataProcessors() const;
    void appendVideoContentDataProcessor(std::shared_ptr<QvlBaseDataProcessor> processor);
    void appendAdDataProcessor(std::shared_ptr<QvlBaseDataProcessor> processor);

    void processStartWithArrivalTime(const Value& playInfo, double arrivalTime);
    void processMetadataWithKjmGuidAndArrivalTime(const Value& metadata, const std::string& kjmGuid, double arrivalTime);
    void processPlayheadPositionWithArrivalTime(int64_t position, double arrivalTime);
    void processID3WithKxbmGuidAndArrivalTime(const std::string& id3, const std::string& kxbmGuid, double arrivalTime);
    void processStopForTypeWithArrivalTime(uint32_t stopType, double arrivalTime);
    void processEndWithArrivalTimeInternalCall(double arrivalTime, bool internalCall);
    void processShutdownWithArrivalTimeForceUpload(double arrivalTime, bool forceUpload);
    void processOTTWithArrivalTime(const Value& ottInfo, double arrivalTime);
    void processMuteChangedWithArrivalTime(bool muted, double arrivalTime);

private:
    template <class Call>
    void forward(const char* method, const Call& call);

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<QvlBaseDataProcessor>> videoContentDataProcessors_;
    std::vector<std::shared_ptr<QvlBaseDataProcessor>> adDataProcessors_;
    std::weak_ptr<QvlErrorReporter> errorReporter_;
};

class QvlPVXComposedDataProcessor : public QvlBaseDataProcessor, public QvlComposerDelegate {
public:
    /// initWithWorker:withPid: (the base creation, then an empty forwarder).
    static std::shared_ptr<QvlPVXComposedDataProcessor> create(const std::shared_ptr<QvlWorkerContext>& worker, int64_t pid);

    std::shared_ptr<QvlMethodsForwarder> methodsForwarder() const { return methodsForwarder_; }

    /// A content member joins the content list, an ad member the ad list, anything else is
    /// ignored. A member receives its calls on this composition's queue, so that is where
    /// it also posts its own later work.
    void addDataProcessor(const std::shared_ptr<QvlBaseDataProcessor>& processor);

    std::shared_ptr<QvlBaseDataProcessor> contentDataProcessForAdDataProcess(const QvlBaseDataProcessor* adProcessor) override;

    // Passed on to the members; the composition itself measures nothing.
    void processStartWithArrivalTime(const Value& playInfo, double arrivalTime) override;
    void processMetadataWithKjmGuidAndArrivalTime(const Value& metadata, const std::string& kjmGuid,
                                                  double arrivalTime) override;
    void processPlayheadPositionWithArrivalTime(int64_t position, double arrivalTime) override;
    void processID3WithKxbmGuidAndArrivalTime(const std::string& id3, const std::string& kxbmGuid,
                                              double arrivalTime) override;
    void processStopForTypeWithArrivalTime(uint32_t stopType, double arrivalTime) override;
    void processEndWithArrivalTimeInternalCall(double arrivalTime, bool internalCall) override;
    void processShutdownWithArrivalTimeForceUpload(double arrivalTime, bool forceUpload) override;
    void processOTTWithArrivalTime(const Value& ottInfo, double arrivalTime) override;
    void processMuteChangedWithArrivalTime(bool muted, double arrivalTime) override;

protected:
    QvlPVXComposedDataProcessor() = default;
    bool initWithWorkerWithPid(const std::shared_ptr<QvlWorkerContext>& worker, int64_t pid) override;

private:
    std::shared_ptr<QvlMethodsForwarder> methodsForwarder_;
};

} // namespace quorvel
