#pragma once
// The station lookup: the station the station service gives for one asset id (template
// "zub_stationurl").
#include "upload/QvlDataProcessRequest.h"

#include <optional>
#include <string>

namespace quorvel {

class QvlStationRequest : public QvlDataProcessRequest {
public:
    static std::shared_ptr<QvlStationRequest> create() { return make<QvlStationRequest>(); }

    /// The asset id (station id) to look up.
    std::optional<std::string> assetId() const;
    void setAssetId(std::optional<std::string> assetId);

protected:
    QvlStationRequest() = default;
    friend class QvlDataProcessRequest;

    bool isRequestDone() override;
    bool isRequestInProgressOrFailed() override;
    bool prepareURL() override;
    void saveRequestData() override;
    void reportRequestErrorWithMessage(const std::string& message) override;
    const char* className() const override { return "QvlStationRequest"; }

private:
    mutable std::mutex fieldMutex_;
    std::optional<std::string> assetId_;
};

} // namespace quorvel
