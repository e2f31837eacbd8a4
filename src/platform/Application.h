#pragma once
// The application object of the host: life-cycle notifications, application state,
// background tasks and the process-wide creation lock.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>

namespace quorvel {

inline constexpr const char* kApplicationDidFinishLaunchingNotification = "UIApplicationDidFinishLaunchingNotification";
inline constexpr const char* kApplicationDidEnterBackgroundNotification = "UIApplicationDidEnterBackgroundNotification";
inline constexpr const char* kApplicationWillEnterForegroundNotification = "UIApplicationWillEnterForegroundNotification";
inline constexpr const char* kApplicationWillTerminateNotification = "UIApplicationWillTerminateNotification";

enum class ApplicationState { Active = 0, Inactive = 1, Background = 2 };

class Application {
public:
    /// Re-entrant lock held for the whole creation (and destruction) of a public instance.
    static std::recursive_mutex& creationLock();

    static ApplicationState state();
    static void setState(ApplicationState state);

    /// Background tasks have no meaning on Linux beyond book-keeping: the process keeps
    /// running. The expiration handler is never called.
    static long beginBackgroundTask(std::function<void()> expirationHandler);
    static void endBackgroundTask(long identifier);

    /// Posts the life-cycle notifications (and updates the state) on the caller's thread.
    /// The launch leaves the application active, or in the background for a host started
    /// without being shown.
    static void postDidFinishLaunching(bool inBackground = false);
    static void postDidEnterBackground();
    static void postWillEnterForeground();
    static void postWillTerminate();

    /// The sender used for application notifications.
    static const void* object();
};

} // namespace quorvel
