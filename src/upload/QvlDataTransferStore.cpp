// Deleting a delivered row. The store reuses the id of its newest row once that row is
// gone, so a deletion by id alone, retried later, could remove another, unsent ping. The
// row is deleted only where its id still holds the content it was sent with.
// Runs on the engine's cache queue, like every other store access.
#include "upload/QvlDataTransfer.h"

#include "foundation/QvlCache.h"

namespace quorvel {

bool QvlDataTransfer::deleteRowGuarded(const SentRow& row) {
    auto cache = uploadCache();
    return cache && cache->deleteRowOfTableWithContent(row.tableType, row.rowId, row.msg, row.type, row.timestamp,
                                                       row.processor);
}

} // namespace quorvel
