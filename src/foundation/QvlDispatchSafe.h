#pragma once
// Every hand-off of work to a queue goes through these: a block that throws is caught and
// reported to the error reporter, a missing queue or block is logged instead of dispatched,
// and a synchronous call onto the tagged queue the caller already runs on runs inline.
#include "platform/SerialQueue.h"

#include <functional>
#include <memory>

namespace quorvel {

class QvlErrorReporter;
using DispatchQueue = std::shared_ptr<SerialQueue>;
using DispatchBlock = std::function<void()>;

/// A serial queue whose tasks carry the queue tag (so sync re-entry runs inline).
DispatchQueue dispatch_queue_create_safe(const char* label);
/// The engine's processing queue is made without the tag.
DispatchQueue dispatch_queue_create_untagged(const char* label);

void dispatch_async_safe_finally(const std::shared_ptr<QvlErrorReporter>& reporter, const DispatchQueue& queue,
                                 DispatchBlock block, DispatchBlock finallyBlock);
void dispatch_async_safe(const std::shared_ptr<QvlErrorReporter>& reporter, const DispatchQueue& queue, DispatchBlock block);
/// As dispatch_async_safe, for a hand-off that is the last step of the caller's task: an idle
/// queue is then drained by the caller's pool thread when that task ends, without waking
/// another thread (SerialQueue::asyncHandOff).
void dispatch_async_safe_handoff(const std::shared_ptr<QvlErrorReporter>& reporter, const DispatchQueue& queue,
                                 DispatchBlock block);
void dispatch_sync_safe(const std::shared_ptr<QvlErrorReporter>& reporter, const DispatchQueue& queue, const DispatchBlock& block);
void dispatch_sync_safe_main_queue_with_check(const std::shared_ptr<QvlErrorReporter>& reporter, const DispatchBlock& block);
void dispatch_async_safe_main_queue_with_check(const std::shared_ptr<QvlErrorReporter>& reporter, DispatchBlock block);

/// Logs that a hand-off found no queue (as the hand-offs above do).
void qvl_log_missing_queue(const std::shared_ptr<QvlErrorReporter>& reporter);

/// Runs `block` catching everything; a caught exception goes to the reporter under
/// `method`. Returns false when the block threw. For public entry points and callbacks.
bool qvl_run_catching(const std::shared_ptr<QvlErrorReporter>& reporter, const char* method, const DispatchBlock& block);

} // namespace quorvel
