/*
 * Builds no tracker: create returns null, so viewability measurement stays off.
 */
#include "foundation/QvlViewabilityTracker.h"

namespace quorvel {

std::shared_ptr<QvlViewabilityTracker> QvlMobileViewabilityTrackerProxy::create(std::weak_ptr<QvlWorkerContext>, int64_t) {
    return nullptr;
}

} // namespace quorvel
