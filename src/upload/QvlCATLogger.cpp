#include "upload/QvlCATLogger.h"

#include "engine/QvlWorkerContext.h"

namespace quorvel {

std::shared_ptr<QvlCATLogger> QvlCATLogger::create(const std::shared_ptr<QvlWorkerContext>& worker,
                                                   const std::weak_ptr<QvlCATLoggerEventOwner>& eventOwner) {
    if (!worker || eventOwner.expired()) return nullptr;
    return std::shared_ptr<QvlCATLogger>(new QvlCATLogger(worker, eventOwner));
}

std::shared_ptr<QvlCATLoggerEventOwner> QvlCATLogger::eventOwner() const { return eventOwner_.lock(); }

void QvlCATLogger::setCatURLPattern(const std::string& pattern) {
    std::lock_guard<std::mutex> lock(mutex_);
    catURLPattern_ = pattern;
}

std::string QvlCATLogger::catURLPattern() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return catURLPattern_;
}

} // namespace quorvel
