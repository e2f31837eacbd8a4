#pragma once
// The last TSV and station lookup answers of one engine, with the values they belong to and
// the values last asked for, so that one value is not looked up twice. Processors on several
// queues read and write it: every field is guarded by one lock, and the pairs that belong
// together can be read and written at once.
//
// The lookups themselves only read the answers and write `id3Requested` / `stationIdRequested`;
// the answers are stored by the callers' callbacks.
#include "quorvel/QuorvelPlatform.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorvel {

class QvlWorkerContext;

class QvlDataProcessRequestManager {
public:
    /// initWithWorker:. Null without a worker.
    static std::shared_ptr<QvlDataProcessRequestManager> create(const std::shared_ptr<QvlWorkerContext>& worker);
    virtual ~QvlDataProcessRequestManager() = default;
    QvlDataProcessRequestManager(const QvlDataProcessRequestManager&) = delete;
    QvlDataProcessRequestManager& operator=(const QvlDataProcessRequestManager&) = delete;

    /// Clears `tsvDict`, `tsvDictId3`, `id3Requested` and `rtvod`.
    virtual void resetTsvData();
    /// Clears `stnDict`, `stnDictStationId` and `stationIdRequested`.
    virtual void resetStationData();

    // --- fields (absent: std::nullopt) ------------------------------------------------------
    std::optional<Value> tsvDict() const;
    void setTsvDict(std::optional<Value> dict);
    std::optional<std::string> tsvDictId3() const;
    void setTsvDictId3(std::optional<std::string> id3);
    std::optional<Value> stnDict() const;
    void setStnDict(std::optional<Value> dict);
    std::optional<std::string> stnDictStationId() const;
    void setStnDictStationId(std::optional<std::string> stationId);
    std::optional<std::string> id3Requested() const;
    void setId3Requested(std::optional<std::string> id3);
    std::optional<std::string> rtvod() const;
    void setRtvod(std::optional<std::string> rtvod);
    std::optional<std::string> stationIdRequested() const;
    void setStationIdRequested(std::optional<std::string> stationId);
    std::shared_ptr<QvlWorkerContext> worker() const { return worker_.lock(); }

    // --- pairs, read or written together --------------------------------------------------
    /// `tsvDict` and the raw ID3 it belongs to.
    void setTsvDictWithId3(std::optional<Value> dict, std::optional<std::string> id3);
    /// `stnDict` and the asset id it belongs to.
    void setStnDictWithStationId(std::optional<Value> dict, std::optional<std::string> stationId);
    /// True when a TSV answer is stored and belongs to `id3` (a missing value equals nothing).
    bool hasTsvDictForId3(const std::optional<std::string>& id3) const;
    /// True when a station answer is stored and belongs to `stationId`.
    bool hasStnDictForStationId(const std::optional<std::string>& stationId) const;
    /// True when `id3` was the raw ID3 last asked for.
    bool isId3Requested(const std::optional<std::string>& id3) const;
    /// True when `stationId` was the asset id last asked for.
    bool isStationIdRequested(const std::optional<std::string>& stationId) const;

protected:
    explicit QvlDataProcessRequestManager(std::weak_ptr<QvlWorkerContext> worker) : worker_(std::move(worker)) {}

private:
    mutable std::mutex mutex_;
    std::optional<Value> tsvDict_;
    std::optional<std::string> tsvDictId3_;
    std::optional<Value> stnDict_;
    std::optional<std::string> stnDictStationId_;
    std::optional<std::string> id3Requested_;
    std::optional<std::string> rtvod_;
    std::optional<std::string> stationIdRequested_;
    const std::weak_ptr<QvlWorkerContext> worker_;
};

} // namespace quorvel
