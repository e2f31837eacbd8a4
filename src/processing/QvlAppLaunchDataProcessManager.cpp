#include "processing/QvlAppLaunchDataProcessManager.h"

namespace quorvel {

std::shared_ptr<QvlAppLaunchDataProcessManager> QvlAppLaunchDataProcessManager::sharedInstance() {
    // Made once and never destroyed: engines may reach it while static destructors run.
    static auto* shared = new std::shared_ptr<QvlAppLaunchDataProcessManager>(new QvlAppLaunchDataProcessManager());
    return *shared;
}

} // namespace quorvel
