// The hand-out of every command to all processors: one block on `dataProcessingQueue` that
// gives the call to each processor, in turn, on the processor's own queue.
#include "engine/QvlApiWorker.h"

#include "foundation/QvlDispatchSafe.h"
#include "foundation/QvlErrorReporter.h"
#include "platform/SerialQueue.h"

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

void QvlApiWorker::handOutAndWait(const std::shared_ptr<QvlErrorReporter>& reporter,
                                  const std::vector<std::shared_ptr<QvlDataProcessor>>& processors,
                                  const ProcessorCall& call) {
    // This thread waits for every processor anyway, so it gives each processor the call on the
    // processor's queue itself: after the tasks queued there before, on this thread when no
    // other thread drains that queue. Handing the calls to pool threads and waiting for them
    // cost a wake-up and a sleep per processor on every command, and no wait here needs a free
    // thread.
    for (const auto& processor : processors) {
        if (!processor) continue;
        DispatchQueue queue = processor->dataProcessQueue();
        if (!queue) {
            qvl_log_missing_queue(reporter);
            continue;
        }
        queue->sync([&reporter, &processor, &call] {
            // The processor's call is not a block of the processing queue, wherever it runs.
            ProcessingScope outside(nullptr);
            qvl_run_catching(reporter, "dispatch_async_safe", [&] { call(*processor); });
        });
    }
}

void QvlApiWorker::fanOut(ProcessorCall call, bool wait, std::function<void()> afterwards) {
    auto reporter = errorReporter();
    if (wait) {
        // The caller holds the engine: the list is read and handed out in one block.
        syncOnDataProcessingQueue([this, &reporter, &call] {
            const auto list = processors_;
            handOutAndWait(reporter, list, call);
        });
        if (afterwards) qvl_run_catching(reporter, "fanOut afterwards", afterwards);
        return;
    }
    auto queue = dataProcessingQueue();
    std::weak_ptr<QvlApiWorker> weak = weak_from_this();
    // The hand-off is the last step of the command: the thread that ran it goes on with the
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
        // The engine is not held while the processors run: no lock and no reference is kept
        // across the wait.
        handOutAndWait(reporter, list, call);
        // Every command queued before this one has gone through the processors as well, and
        // what they stored is in the store: the processors store synchronously.
        if (afterwards) qvl_run_catching(reporter, "fanOut afterwards", afterwards);
    });
}

std::vector<std::shared_ptr<QvlDataProcessor>> QvlApiWorker::processors() {
    std::vector<std::shared_ptr<QvlDataProcessor>> copy;
    syncOnDataProcessingQueue([this, &copy] { copy = processors_; });
    return copy;
}

} // namespace quorvel
