#include "processing/QvlDataProcessFactory.h"

#include "processing/QvlDataProcessor.h"

namespace quorvel {

std::shared_ptr<QvlDataProcessFactory> QvlDataProcessFactory::create() {
    return std::shared_ptr<QvlDataProcessFactory>(new QvlDataProcessFactory());
}

std::shared_ptr<QvlDataProcessor> QvlDataProcessFactory::createDataProcessWithPid(int64_t) { return nullptr; }

std::shared_ptr<QvlApiWorker> QvlDataProcessFactory::worker() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return worker_.lock();
}

void QvlDataProcessFactory::setWorker(std::weak_ptr<QvlApiWorker> worker) {
    std::lock_guard<std::mutex> lock(mutex_);
    worker_ = std::move(worker);
}

} // namespace quorvel
