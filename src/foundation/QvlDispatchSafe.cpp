#include "foundation/QvlDispatchSafe.h"

#include "foundation/QvlErrorReporter.h"
#include "foundation/QvlLogger.h"
#include "platform/MainQueue.h"

#include <exception>
#include <utility>

namespace quorvel {

namespace {

constexpr const char* kNilLine = "GCD queue, block cannot be nil";

void logThroughReporter(const std::shared_ptr<QvlErrorReporter>& reporter, unsigned level, const std::string& message) {
    if (!reporter) return;
    try {
        if (auto logger = reporter->logger()) logger->logWithLevelMessage(level, message);
    } catch (...) {
        // Logging is best effort; it may not turn a hand-off into a failure.
    }
}

void report(const std::shared_ptr<QvlErrorReporter>& reporter, const std::exception* exception, const char* method) {
    if (!reporter) return;
    try {
        reporter->reportExceptionInMethod(exception, method ? method : "");
    } catch (...) {
        // The reporter itself failed: nothing more can be done without reaching the caller.
    }
}

/// Runs the block; anything it throws is reported under `method`. False when it threw.
bool runCatching(const std::shared_ptr<QvlErrorReporter>& reporter, const char* method, const DispatchBlock& block) {
    if (!block) return true;
    try {
        block();
        return true;
    } catch (const std::exception& e) {
        report(reporter, &e, method);
    } catch (...) {
        report(reporter, nullptr, method);
    }
    return false;
}

} // namespace

DispatchQueue dispatch_queue_create_safe(const char* label) {
    return SerialQueue::create(label ? label : "", true);
}

DispatchQueue dispatch_queue_create_untagged(const char* label) {
    return SerialQueue::create(label ? label : "", false);
}

void dispatch_async_safe_finally(const std::shared_ptr<QvlErrorReporter>& reporter, const DispatchQueue& queue,
                                 DispatchBlock block, DispatchBlock finallyBlock) {
    if (!queue || !block) {
        logThroughReporter(reporter, 3, kNilLine);
        // A throwing finally block is caught here too: it may not reach the caller.
        if (finallyBlock) runCatching(reporter, "dispatch_async_safe", finallyBlock);
        return;
    }
    queue->async([reporter, block = std::move(block), finallyBlock = std::move(finallyBlock)] {
        runCatching(reporter, "dispatch_async_safe", block);
        // Runs whether or not the block threw; its own exceptions are reported as well
        // instead of escaping into the queue's thread.
        if (finallyBlock) runCatching(reporter, "dispatch_async_safe", finallyBlock);
    });
}

void dispatch_async_safe(const std::shared_ptr<QvlErrorReporter>& reporter, const DispatchQueue& queue, DispatchBlock block) {
    dispatch_async_safe_finally(reporter, queue, std::move(block), nullptr);
}

void dispatch_async_safe_handoff(const std::shared_ptr<QvlErrorReporter>& reporter, const DispatchQueue& queue,
                                 DispatchBlock block) {
    if (!queue || !block) {
        logThroughReporter(reporter, 3, kNilLine);
        return;
    }
    queue->asyncHandOff([reporter, block = std::move(block)] { runCatching(reporter, "dispatch_async_safe", block); });
}

void dispatch_sync_safe(const std::shared_ptr<QvlErrorReporter>& reporter, const DispatchQueue& queue, const DispatchBlock& block) {
    if (!queue || !block) {
        logThroughReporter(reporter, 3, kNilLine);
        return;
    }
    SerialQueue* current = SerialQueue::currentTagged();
    if (current != nullptr && current == queue.get()) {
        // Already on this queue: waiting for it would wait for ourselves.
        logThroughReporter(reporter, 2, "dispatch_sync_safe direct for queue: " + queue->label());
        runCatching(reporter, "dispatch_sync_safe direct", block);
        return;
    }
    queue->sync([&reporter, &block] { runCatching(reporter, "dispatch_sync_safe", block); });
}

void dispatch_sync_safe_main_queue_with_check(const std::shared_ptr<QvlErrorReporter>& reporter, const DispatchBlock& block) {
    if (!block) {
        logThroughReporter(reporter, 3, kNilLine);
        return;
    }
    if (MainQueue::isMainThread()) {
        block();
        return;
    }
    dispatch_sync_safe(reporter, MainQueue::queue(), [&block] { block(); });
}

void dispatch_async_safe_main_queue_with_check(const std::shared_ptr<QvlErrorReporter>& reporter, DispatchBlock block) {
    if (!block) {
        logThroughReporter(reporter, 3, kNilLine);
        return;
    }
    // Always queued, also from the main queue: the block never runs before this returns.
    dispatch_async_safe(reporter, MainQueue::queue(), std::move(block));
}

void qvl_log_missing_queue(const std::shared_ptr<QvlErrorReporter>& reporter) {
    logThroughReporter(reporter, 3, kNilLine);
}

bool qvl_run_catching(const std::shared_ptr<QvlErrorReporter>& reporter, const char* method, const DispatchBlock& block) {
    return runCatching(reporter, method, block);
}

} // namespace quorvel
