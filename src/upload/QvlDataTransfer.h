#pragma once
// The uploader of one engine: sends the stored pings to the collection hosts from the
// engine's transfer queue. Its passes come later; until then every operation does nothing.
// Virtual, so tests can watch what the engine asks of it.
#include <memory>

namespace quorvel {

class QvlWorkerContext;

class QvlDataTransfer {
public:
    /// initWithWorker:. Null without a worker.
    static std::shared_ptr<QvlDataTransfer> create(const std::shared_ptr<QvlWorkerContext>& worker);
    virtual ~QvlDataTransfer() = default;

    /// One upload pass (called on the transfer queue).
    virtual void uploadData() {}
    /// One pass over the stored error pings (called on the transfer queue).
    virtual void uploadErrors() {}
    /// No further row is sent for the life of the uploader.
    virtual void stopUploading() {}
    /// Drops the send timer (called on the worker thread).
    virtual void stopUploadTimer() {}
    /// A configuration fetch completed: the send timer is started again.
    virtual void handleConfigRetryCompleted() {}

    std::shared_ptr<QvlWorkerContext> worker() const { return worker_.lock(); }

protected:
    explicit QvlDataTransfer(std::weak_ptr<QvlWorkerContext> worker) : worker_(std::move(worker)) {}

private:
    const std::weak_ptr<QvlWorkerContext> worker_;
};

} // namespace quorvel
