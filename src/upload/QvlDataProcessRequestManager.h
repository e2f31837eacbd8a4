#pragma once
// The last TSV and station lookup answers of one engine, with the values they belong to.
// The lookups come later; until then the holder keeps nothing.
#include <memory>

namespace quorvel {

class QvlWorkerContext;

class QvlDataProcessRequestManager {
public:
    /// initWithWorker:. Null without a worker.
    static std::shared_ptr<QvlDataProcessRequestManager> create(const std::shared_ptr<QvlWorkerContext>& worker);
    virtual ~QvlDataProcessRequestManager() = default;

    virtual void resetTsvData() {}
    virtual void resetStationData() {}

protected:
    explicit QvlDataProcessRequestManager(std::weak_ptr<QvlWorkerContext> worker) : worker_(std::move(worker)) {}

private:
    const std::weak_ptr<QvlWorkerContext> worker_;
};

} // namespace quorvel
