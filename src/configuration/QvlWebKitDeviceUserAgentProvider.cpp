/*
 * Fetches the device user agent through a bridge over a hidden web view, racing the bridge's
 * answer against a main-queue timer. create builds a web view holder and a bridge that share the
 * worker's logger and error reporter. Each fetch wraps its completion in a OnceCompletion shared
 * by the timer and the load path. Whichever of them finishes first delivers the result, and the
 * other is dropped. When there is no bridge, or it is gone before the page answers, the fetch
 * completes with nullopt.
 */
#include "configuration/QvlWebKitDeviceUserAgentProvider.h"

#include "configuration/QvlDeviceUserAgentBridge.h"
#include "configuration/QvlWebViewHolder.h"
#include "foundation/QvlWorkerContext.h"
#include "foundation/QvlErrorReporter.h"
#include "foundation/QvlLogger.h"
#include "platform/MainQueue.h"
#include "platform/Text.h"

#include <algorithm>
#include <mutex>

namespace quorvel {

namespace {

constexpr unsigned kLevelWarn = 4;

// Hands the caller exactly one answer: from the page, or from the time-out.
class OnceCompletion {
public:
    explicit OnceCompletion(QvlDeviceUserAgentProvider::Completion completion) : completion_(std::move(completion)) {}

    // Returns true only for the first call. That call takes the completion out under the lock and
    // runs it after releasing the lock, so a completion that calls back in cannot deadlock. Later
    // calls return false and run nothing.
    bool finish(const std::optional<std::string>& userAgent) {
        QvlDeviceUserAgentProvider::Completion completion;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!completion_) return false;
            completion = std::move(completion_);
            // Clearing it explicitly leaves the member surely empty, since a moved-from
            // std::function has no guaranteed state, and the next finish must see it as taken.
            completion_ = nullptr;
        }
        completion(userAgent);
        return true;
    }

private:
    std::mutex mutex_;
    QvlDeviceUserAgentProvider::Completion completion_;
};

} // namespace

std::shared_ptr<QvlWebKitDeviceUserAgentProvider> QvlWebKitDeviceUserAgentProvider::create(
    const std::shared_ptr<QvlWorkerContext>& worker, double fetchTimeoutSeconds) {
    std::shared_ptr<QvlWebKitDeviceUserAgentProvider> provider(new QvlWebKitDeviceUserAgentProvider());
    std::shared_ptr<QvlLogger> logger = worker ? worker->logger() : nullptr;
    std::shared_ptr<QvlErrorReporter> errorReporter = worker ? worker->errorReporter() : nullptr;
    auto holder = QvlWebViewHolder::create(logger, errorReporter);
    provider->deviceUserAgentBridge_ = QvlDeviceUserAgentBridge::create(holder, logger, errorReporter);
    provider->logger_ = logger;
    // A negative time-out becomes 0, so the timer is never given a negative delay; for example, -5
    // gives 0.
    provider->fetchTimeout_ = std::max(0.0, fetchTimeoutSeconds);
    return provider;
}

void QvlWebKitDeviceUserAgentProvider::fetchDeviceUserAgentWithCompletion(Completion completion) {
    // An empty completion could never be answered, so no timer or load is started.
    if (!completion) return;
    auto once = std::make_shared<OnceCompletion>(std::move(completion));

    // A web view that never finishes loading or never answers the script must not keep
    // the engine waiting for its user agent forever.
    const double timeout = fetchTimeout_;
    std::weak_ptr<QvlLogger> weakLogger = logger_;
    // The timer is armed before the load, so it runs even when the bridge is missing. It logs only
    // when it was the one to finish, so a fetch that was already answered logs nothing.
    MainQueue::queue()->asyncAfter(timeout, [once, timeout, weakLogger] {
        if (!once->finish(std::nullopt)) return;
        if (auto logger = weakLogger.lock()) {
            logger->logWithLevelMessage(kLevelWarn, "QvlWebKitDeviceUserAgentProvider: no device user agent after " +
                                                        text::numberText(timeout) + " seconds");
        }
    });

    auto bridge = deviceUserAgentBridge_;
    if (!bridge) {
        once->finish(std::nullopt);
        return;
    }
    // Weak, so the pending page load does not keep the bridge alive; a bridge that is gone by then
    // ends the fetch with nullopt.
    std::weak_ptr<QvlDeviceUserAgentBridge> weakBridge = bridge;
    // The script runs whether the page loaded or not; without the page it finds no bridge.
    bridge->prepareEnvironmentWithHTMLPage(QvlDeviceUserAgentBridge::htmlPage(), [weakBridge, once](bool) {
        auto bridge = weakBridge.lock();
        if (!bridge) {
            once->finish(std::nullopt);
            return;
        }
        // The bridge's answer goes through the same once-guard, so it is dropped if the time-out
        // already fired.
        bridge->fetchDeviceUserAgentWithCompletion(
            [once](const std::optional<std::string>& userAgent) { once->finish(userAgent); });
    });
}

} // namespace quorvel
