/*
 * Keeps the application state in a process-wide atomic and posts life-cycle notifications through
 * the shared notification center on the caller's thread; background task ids come from a counter
 * and nothing more.
 */
#include "platform/Application.h"

#include "platform/NotificationCenter.h"

namespace quorvel {

namespace {
std::atomic<int> gState{static_cast<int>(ApplicationState::Active)};
std::atomic<long> gNextTask{1};
const int kApplicationTag = 0;
} // namespace

std::recursive_mutex& Application::creationLock() {
    static auto* lock = new std::recursive_mutex();
    return *lock;
}

ApplicationState Application::state() { return static_cast<ApplicationState>(gState.load()); }
void Application::setState(ApplicationState state) { gState.store(static_cast<int>(state)); }

// Ids start at 1 and only grow; the expiration handler is dropped.
long Application::beginBackgroundTask(std::function<void()>) { return gNextTask.fetch_add(1); }
void Application::endBackgroundTask(long) {}

// The address of a file-local constant gives a stable sender that no other object shares.
const void* Application::object() { return &kApplicationTag; }

void Application::postDidFinishLaunching(bool inBackground) {
    setState(inBackground ? ApplicationState::Background : ApplicationState::Active);
    NotificationCenter::shared().post(kApplicationDidFinishLaunchingNotification, object());
}
void Application::postDidEnterBackground() {
    setState(ApplicationState::Background);
    NotificationCenter::shared().post(kApplicationDidEnterBackgroundNotification, object());
}
void Application::postWillEnterForeground() {
    // Observers still see the background state: the application is not yet in front.
    NotificationCenter::shared().post(kApplicationWillEnterForegroundNotification, object());
    setState(ApplicationState::Active);
}
void Application::postWillTerminate() {
    // Termination only posts and leaves the state as it was.
    NotificationCenter::shared().post(kApplicationWillTerminateNotification, object());
}

} // namespace quorvel
