#pragma once
// The TSV lookup: what the TSV service knows about one raw ID3 text (template "zub_tsvurl").
#include "upload/QvlDataProcessRequest.h"

#include <optional>
#include <string>

namespace quorvel {

class QvlTSVRequest : public QvlDataProcessRequest {
public:
    static std::shared_ptr<QvlTSVRequest> create() { return make<QvlTSVRequest>(); }

    /// The raw ID3 text to look up.
    std::optional<std::string> rawID3() const;
    void setRawID3(std::optional<std::string> rawID3);

protected:
    QvlTSVRequest() = default;
    friend class QvlDataProcessRequest;

    bool isRequestDone() override;
    bool isRequestInProgressOrFailed() override;
    bool prepareURL() override;
    void saveRequestData() override;
    void reportRequestErrorWithMessage(const std::string& message) override;
    const char* className() const override { return "QvlTSVRequest"; }

private:
    mutable std::mutex fieldMutex_;
    std::optional<std::string> rawID3_;
};

} // namespace quorvel
