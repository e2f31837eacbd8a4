// The hand-out of every command to all processors: one block on `dataProcessingQueue` that
// gives the call to each processor, in turn, on the processor's own queue.
#include "engine/QvlApiWorker.h"

#include "foundation/QvlDispatchSafe.h"
#include "foundation/QvlErrorReporter.h"
#include "platform/SerialQueue.h"

#include <atomic>

namespace quorvel {

namespace {

// The engine whose processing-queue block the calling thread runs. The processing queue
// carries no queue tag, so the engine keeps its own mark to recognise a synchronous hand-off
// made from inside one of its blocks, which would otherwise wait for itself.
thread_local const QvlApiWorker* tProcessingEngine = nullptr;

class ProcessingScope {
public:
    explicit ProcessingScope(const QvlApiWorker* engine) : previous_(tProcessingEngine) { tProcessingEngine = engine; }
    ~ProcessingScope() { tProcessingEngine = previous_; }
    ProcessingScope(const ProcessingScope&) = delete;
    ProcessingScope& operator=(const ProcessingScope&) = delete;

private:
    const QvlApiWorker* previous_;
};

} // namespace

bool QvlApiWorker::isOnDataProcessingQueue() const { return tProcessingEngine == this; }

void QvlApiWorker::syncOnDataProcessingQueue(const std::function<void()>& block) {
    auto reporter = errorReporter();
    auto queue = dataProcessingQueue();
    if (!queue || isOnDataProcessingQueue()) {
        // No queue yet (creation failed early) or already inside one of our blocks.
        qvl_run_catching(reporter, "dispatch_sync_safe direct", block);
        return;
    }
    dispatch_sync_safe(reporter, queue, [this, &block] {
        ProcessingScope scope(this);
        block();
    });
}

namespace {

using Call = std::function<void(QvlDataProcessor&)>;

/// The calls of one hand-out queued for the processors that may wait for a lookup: once the
/// last of them has run, `afterwards` runs again (on that processor's queue).
class QueuedCalls {
public:
    QueuedCalls(std::shared_ptr<QvlErrorReporter> reporter, Call call, std::function<void()> afterwards)
        : reporter_(std::move(reporter)), call_(std::move(call)), afterwards_(std::move(afterwards)) {}

    /// Queues the call for `processor` behind what its queue holds.
    static void queue(const std::shared_ptr<QueuedCalls>& calls, const std::shared_ptr<QvlDataProcessor>& processor,
                      const DispatchQueue& queue) {
        calls->queuedAny_.store(true);
        calls->pending_.fetch_add(1);
        queue->async([calls, processor] {
            {
                ProcessingScope outside(nullptr);
                qvl_run_catching(calls->reporter_, "dispatch_async_safe", [&] { calls->call_(*processor); });
            }
            calls->handedBack();
        });
    }
    /// The hand-out itself is over: the queued calls alone are left.
    void handedOut() { handedBack(); }

private:
    void handedBack() {
        if (pending_.fetch_sub(1) == 1 && queuedAny_.load() && afterwards_)
            qvl_run_catching(reporter_, "fanOut afterwards", afterwards_);
    }

    const std::shared_ptr<QvlErrorReporter> reporter_;
    const Call call_;
    const std::function<void()> afterwards_;
    std::atomic<int> pending_{1};   // the hand-out's own share, and one per queued call
    std::atomic<bool> queuedAny_{false};
};

/// Gives each processor the call on the processor's queue, in turn; with `queued`, the
/// processors that may wait for a lookup get it queued instead.
void handOut(const std::shared_ptr<QvlErrorReporter>& reporter,
             const std::vector<std::shared_ptr<QvlDataProcessor>>& processors, const Call& call,
             const std::shared_ptr<QueuedCalls>& queued = nullptr) {
    // This thread waits for every processor anyway, so it gives each processor the call on the
    // processor's queue itself: after the tasks queued there before, on this thread when no
    // other thread drains that queue. Handing the calls to pool threads and waiting for them
    // cost a wake-up and a sleep per processor on every command, and no wait here needs a free
    // thread. A processor that may wait for a lookup's answer (up to 30 s) would hold every
    // later processor and command that long, though: when the caller does not wait, its call
    // is queued on its own queue instead, which keeps its order there.
    for (const auto& processor : processors) {
        if (!processor) continue;
        DispatchQueue queue = processor->dataProcessQueue();
        if (!queue) {
            qvl_log_missing_queue(reporter);
            continue;
        }
        if (queued && processor->waitsForLookups()) {
            QueuedCalls::queue(queued, processor, queue);
            continue;
        }
        queue->sync([&reporter, &processor, &call] {
            // The processor's call is not a block of the processing queue, wherever it runs.
            ProcessingScope outside(nullptr);
            qvl_run_catching(reporter, "dispatch_async_safe", [&] { call(*processor); });
        });
    }
}

} // namespace

void QvlApiWorker::fanOut(ProcessorCall call, bool wait, std::function<void()> afterwards) {
    auto reporter = errorReporter();
    if (wait) {
        // The caller holds the engine: the list is read and handed out in one block.
        syncOnDataProcessingQueue([this, &reporter, &call] {
            const auto list = processors_;
            handOut(reporter, list, call);
        });
        if (afterwards) qvl_run_catching(reporter, "fanOut afterwards", afterwards);
        return;
    }
    auto queue = dataProcessingQueue();
    std::weak_ptr<QvlApiWorker> weak = weak_from_this();
    // The hand-out is the last step of the command: the thread that ran it goes on with the
    // processors, instead of waking another thread for them.
    dispatch_async_safe_handoff(reporter, queue,
                                [weak, reporter, call = std::move(call), afterwards = std::move(afterwards)] {
        std::vector<std::shared_ptr<QvlDataProcessor>> list;
        {
            auto engine = weak.lock();
            if (!engine) return;
            ProcessingScope scope(engine.get());
            list = engine->processors_;
        }
        auto queued = std::make_shared<QueuedCalls>(reporter, call, afterwards);
        // The engine is not held while the processors run: no lock and no reference is kept
        // across the wait.
        handOut(reporter, list, call, queued);
        // Every command queued before this one has gone through the processors given it in
        // turn as well, and what they stored is in the store: the processors store
        // synchronously. Once the queued calls have all run, `afterwards` runs again for
        // what those processors stored (a pass request may run twice).
        if (afterwards) qvl_run_catching(reporter, "fanOut afterwards", afterwards);
        queued->handedOut();
    });
}

std::vector<std::shared_ptr<QvlDataProcessor>> QvlApiWorker::processors() {
    std::vector<std::shared_ptr<QvlDataProcessor>> copy;
    syncOnDataProcessingQueue([this, &copy] { copy = processors_; });
    return copy;
}

} // namespace quorvel
