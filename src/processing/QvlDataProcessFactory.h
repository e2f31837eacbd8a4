#pragma once
// Turns one entry of the configuration's tag list into the processor that measures it. The
// tag's product key chooses the class, its cadence refines the choice for "kjmvideo" and
// "kjmstatic", and all kjmvideo tags of one tag list share one composed processor: the
// engine receives the composition for the first of them and null for the others.
//
// The engine asks for pids 0, 1, ... of a tag list in order after every configuration; a pid
// that is not above the previous one begins a new tag list, and with it a new composition.
#include <cstdint>
#include <memory>
#include <mutex>

namespace quorvel {

class QvlWorkerContext;
class QvlDataProcessor;
class QvlPVXComposedDataProcessor;

class QvlDataProcessFactory {
public:
    static std::shared_ptr<QvlDataProcessFactory> create();
    virtual ~QvlDataProcessFactory() = default;

    /// createDataProcessWithPid: the processor for tag `pid`, or null (a later kjmvideo tag,
    /// whose processor lives in the composition; no engine; a tag that could not be made,
    /// reported as error 6).
    virtual std::shared_ptr<QvlDataProcessor> createDataProcessWithPid(int64_t pid);

    std::shared_ptr<QvlWorkerContext> worker() const;
    void setWorker(std::weak_ptr<QvlWorkerContext> worker);
    /// The composition made for the current tag list, while the engine holds it.
    std::shared_ptr<QvlPVXComposedDataProcessor> composedDataProcessor() const;

protected:
    QvlDataProcessFactory() = default;

private:
    mutable std::mutex mutex_;
    std::weak_ptr<QvlWorkerContext> worker_;
    std::weak_ptr<QvlPVXComposedDataProcessor> composedDataProcessor_;
    int64_t lastPid_ = -1;
};

} // namespace quorvel
