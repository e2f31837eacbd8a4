#include "upload/QvlDataProcessRequestManager.h"

#include "engine/QvlWorkerContext.h"

namespace quorvel {

std::shared_ptr<QvlDataProcessRequestManager> QvlDataProcessRequestManager::create(
    const std::shared_ptr<QvlWorkerContext>& worker) {
    if (!worker) return nullptr;
    return std::shared_ptr<QvlDataProcessRequestManager>(new QvlDataProcessRequestManager(worker));
}

} // namespace quorvel
