#pragma once
// Waits until what a public instance was told so far has gone through its engine: the
// commands queue, then (twice, since each may hand work to the other) the engine's processing
// queue and every processor's queue.
#include "engine/QuorvelKestroInternal.h"
#include "engine/QvlApiWorker.h"
#include "platform/SerialQueue.h"
#include "processing/QvlDataProcessor.h"
#include "quorvel/QuorvelKestro.h"

namespace quorvel {

inline void settleInstance(QuorvelKestro& kestro) {
    QuorvelKestroInternal::drainCommandsQueue(kestro);
    auto engine = QuorvelKestroInternal::storedWorker(kestro);
    if (!engine) return;
    for (int round = 0; round < 2; ++round) {
        if (auto queue = engine->dataProcessingQueue()) queue->sync([] {});
        for (auto& processor : engine->processors())
            if (auto queue = processor->dataProcessQueue()) queue->sync([] {});
    }
}

} // namespace quorvel
