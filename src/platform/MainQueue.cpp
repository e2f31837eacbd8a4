#include "platform/MainQueue.h"

namespace quorvel {

std::shared_ptr<SerialQueue> MainQueue::queue() {
    // Never destroyed: work may be posted to it while static destructors run.
    static auto* main = new std::shared_ptr<SerialQueue>(SerialQueue::create("com.quorvelkestro.main", true));
    return *main;
}

bool MainQueue::isMainThread() { return queue()->isCurrent(); }

void MainQueue::drain() {
    if (isMainThread()) return;
    queue()->sync([] {});
}

} // namespace quorvel
