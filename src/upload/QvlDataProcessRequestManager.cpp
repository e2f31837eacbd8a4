/*
 * Keeps one engine's last TSV and station answers, the values they belong to, and the values last
 * asked for, each guarded by the single `mutex_`. Plain getters and setters come from one macro;
 * the paired setters and the `has…For` / `is…Requested` checks take the lock once, so a reader
 * never sees an answer paired with another value's id. Every check goes through `sameValue`, so an
 * absent query or an absent stored id never matches. The reset methods clear one kind's fields
 * together, which lets that kind's value be asked for again.
 */
#include "upload/QvlDataProcessRequestManager.h"

#include "foundation/QvlWorkerContext.h"

namespace quorvel {

namespace {
// Exact comparison where a missing value equals nothing, not even another missing one.
bool sameValue(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    // Example: stored "abc" and query "abc" give true; stored nullopt and query nullopt give
    // false, so a request without a value is never taken as done or already asked for.
    return a.has_value() && b.has_value() && *a == *b;
}
} // namespace

std::shared_ptr<QvlDataProcessRequestManager> QvlDataProcessRequestManager::create(
    const std::shared_ptr<QvlWorkerContext>& worker) {
    // A null worker yields no manager at all rather than one whose `worker()` is always empty.
    if (!worker) return nullptr;
    return std::shared_ptr<QvlDataProcessRequestManager>(new QvlDataProcessRequestManager(worker));
}

// Clearing `id3Requested_` with the answer lets the same raw ID3 be looked up again after a reset.
void QvlDataProcessRequestManager::resetTsvData() {
    std::lock_guard<std::mutex> lock(mutex_);
    tsvDict_.reset();
    tsvDictId3_.reset();
    id3Requested_.reset();
    rtvod_.reset();
}

void QvlDataProcessRequestManager::resetStationData() {
    std::lock_guard<std::mutex> lock(mutex_);
    stnDict_.reset();
    stnDictStationId_.reset();
    stationIdRequested_.reset();
}

// Each getter returns a copy taken under the lock; each setter moves its argument in under the
// same lock.
#define QVL_MANAGER_FIELD(Type, getter, setter, member)                 \
    Type QvlDataProcessRequestManager::getter() const {                 \
        std::lock_guard<std::mutex> lock(mutex_);                       \
        return member;                                                  \
    }                                                                   \
    void QvlDataProcessRequestManager::setter(Type value) {             \
        std::lock_guard<std::mutex> lock(mutex_);                       \
        member = std::move(value);                                      \
    }

QVL_MANAGER_FIELD(std::optional<Value>, tsvDict, setTsvDict, tsvDict_)
QVL_MANAGER_FIELD(std::optional<std::string>, tsvDictId3, setTsvDictId3, tsvDictId3_)
QVL_MANAGER_FIELD(std::optional<Value>, stnDict, setStnDict, stnDict_)
QVL_MANAGER_FIELD(std::optional<std::string>, stnDictStationId, setStnDictStationId, stnDictStationId_)
QVL_MANAGER_FIELD(std::optional<std::string>, id3Requested, setId3Requested, id3Requested_)
QVL_MANAGER_FIELD(std::optional<std::string>, rtvod, setRtvod, rtvod_)
QVL_MANAGER_FIELD(std::optional<std::string>, stationIdRequested, setStationIdRequested, stationIdRequested_)

#undef QVL_MANAGER_FIELD

void QvlDataProcessRequestManager::setTsvDictWithId3(std::optional<Value> dict, std::optional<std::string> id3) {
    // Both fields change under one lock, so `hasTsvDictForId3` never sees the new answer with the
    // old ID3.
    std::lock_guard<std::mutex> lock(mutex_);
    tsvDict_ = std::move(dict);
    tsvDictId3_ = std::move(id3);
}

void QvlDataProcessRequestManager::setStnDictWithStationId(std::optional<Value> dict,
                                                           std::optional<std::string> stationId) {
    std::lock_guard<std::mutex> lock(mutex_);
    stnDict_ = std::move(dict);
    stnDictStationId_ = std::move(stationId);
}

bool QvlDataProcessRequestManager::hasTsvDictForId3(const std::optional<std::string>& id3) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Needs a stored answer as well: an ID3 stored with a nullopt answer still counts as not done.
    return sameValue(tsvDictId3_, id3) && tsvDict_.has_value();
}

bool QvlDataProcessRequestManager::hasStnDictForStationId(const std::optional<std::string>& stationId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sameValue(stnDictStationId_, stationId) && stnDict_.has_value();
}

bool QvlDataProcessRequestManager::isId3Requested(const std::optional<std::string>& id3) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sameValue(id3Requested_, id3);
}

bool QvlDataProcessRequestManager::isStationIdRequested(const std::optional<std::string>& stationId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sameValue(stationIdRequested_, stationId);
}

} // namespace quorvel
