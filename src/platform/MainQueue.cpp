#include "platform/MainQueue.h"

#include <atomic>
#include <thread>

namespace quorvel {

namespace {
// The thread of the host's main loop, while a host executor is set.
std::atomic<std::thread::id>& hostMainThread() {
    static auto* id = new std::atomic<std::thread::id>(std::thread::id());
    return *id;
}
} // namespace

std::shared_ptr<SerialQueue> MainQueue::queue() {
    // Never destroyed: work may be posted to it while static destructors run.
    static auto* main = new std::shared_ptr<SerialQueue>(SerialQueue::create("com.quorvelkestro.main", true));
    return *main;
}

bool MainQueue::isMainThread() {
    if (queue()->isCurrent()) return true;
    const std::thread::id host = hostMainThread().load();
    return host != std::thread::id() && host == std::this_thread::get_id();
}

void MainQueue::drain() {
    if (isMainThread()) return;
    queue()->sync([] {});
}

void MainQueue::setExecutor(SerialQueue::Runner executor) {
    hostMainThread().store(executor ? std::this_thread::get_id() : std::thread::id());
    queue()->setRunner(std::move(executor));
}

} // namespace quorvel
