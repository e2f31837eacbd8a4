#include "upload/QvlDataTransfer.h"

#include "engine/QvlWorkerContext.h"

namespace quorvel {

std::shared_ptr<QvlDataTransfer> QvlDataTransfer::create(const std::shared_ptr<QvlWorkerContext>& worker) {
    if (!worker) return nullptr;
    return std::shared_ptr<QvlDataTransfer>(new QvlDataTransfer(worker));
}

} // namespace quorvel
