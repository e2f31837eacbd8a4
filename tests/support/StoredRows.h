#pragma once
// Rows in an instance's ping store, read on the store's own queue. Header-only, for the tests
// and the benchmarks alike.
#include "engine/QuorvelKestroInternal.h"
#include "engine/QvlApiWorker.h"
#include "foundation/QvlCache.h"
#include "platform/SerialQueue.h"
#include "quorvel/QuorvelKestro.h"

#include <cstdint>
#include <initializer_list>
#include <memory>

namespace quorvel::testing {

/// The rows of the given tables; UINT32_MAX when the instance has no store.
inline uint32_t storedRows(const std::shared_ptr<QuorvelKestro>& kestro, std::initializer_list<unsigned> tables) {
    auto engine = kestro ? QuorvelKestroInternal::storedWorker(*kestro) : nullptr;
    auto cache = engine ? engine->meterDatabase() : nullptr;
    auto queue = engine ? engine->dataCacheQueue() : nullptr;
    if (!cache || !queue) return UINT32_MAX;
    uint32_t count = 0;
    queue->sync([&] {
        for (unsigned table : tables) count += cache->getRowCountOfTable(table);
    });
    return count;
}

} // namespace quorvel::testing
