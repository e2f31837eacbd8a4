#pragma once
// Turns one entry of the configuration's tag list into the processor that measures it. The
// product processors come later; until then the factory makes none. Tests subclass it.
#include <cstdint>
#include <memory>
#include <mutex>

namespace quorvel {

class QvlApiWorker;
class QvlDataProcessor;

class QvlDataProcessFactory {
public:
    static std::shared_ptr<QvlDataProcessFactory> create();
    virtual ~QvlDataProcessFactory() = default;

    /// The processor for tag `pid`, or null (no processor for that tag).
    virtual std::shared_ptr<QvlDataProcessor> createDataProcessWithPid(int64_t pid);

    std::shared_ptr<QvlApiWorker> worker() const;
    void setWorker(std::weak_ptr<QvlApiWorker> worker);

protected:
    QvlDataProcessFactory() = default;

private:
    mutable std::mutex mutex_;
    std::weak_ptr<QvlApiWorker> worker_;
};

} // namespace quorvel
