#include "upload/QvlUAIDTracker.h"

#include "engine/QvlWorkerContext.h"

namespace quorvel {

std::shared_ptr<QvlUAIDTracker> QvlUAIDTracker::create(const std::shared_ptr<QvlWorkerContext>& worker) {
    if (!worker) return nullptr;
    return std::shared_ptr<QvlUAIDTracker>(new QvlUAIDTracker(worker));
}

} // namespace quorvel
