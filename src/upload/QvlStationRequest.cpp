/*
 * Implements the station lookup's hooks around one asset id, which fieldMutex_ guards. The manager
 * answers both checks for that id: done once it holds a station dictionary for it, in progress or
 * failed once it is marked requested, a mark saveRequestData sets. prepareURL fills the
 * "zub_stationurl" template from the global variables, the asked id and the content metadata.
 */
#include "upload/QvlStationRequest.h"

#include "foundation/QvlUtil.h"
#include "upload/QvlDataProcessRequestManager.h"

namespace quorvel {

std::optional<std::string> QvlStationRequest::assetId() const {
    std::lock_guard<std::mutex> lock(fieldMutex_);
    return assetId_;
}

void QvlStationRequest::setAssetId(std::optional<std::string> assetId) {
    std::lock_guard<std::mutex> lock(fieldMutex_);
    assetId_ = std::move(assetId);
}

bool QvlStationRequest::isRequestDone() {
    auto holder = manager();
    // Without a manager the lookup never counts as done.
    return holder && holder->hasStnDictForStationId(assetId());
}

bool QvlStationRequest::isRequestInProgressOrFailed() {
    auto holder = manager();
    return holder && holder->isStationIdRequested(assetId());
}

bool QvlStationRequest::prepareURL() {
    Value variables = globalVariables();
    if (auto id = assetId()) variables["zub_assetid"] = *id;
    // The metadata's own "zub_assetid" wins over the asked value.
    const Value metadata = contentMetadata();
    for (auto it = metadata.begin(); it != metadata.end(); ++it) variables[it.key()] = it.value();
    // The creation time is whole seconds, cut off by the cast: 12.9 becomes "12".
    variables["zub_createtime"] = std::to_string(static_cast<long long>(QvlUtil::timeNowInSecondsAccurate()));
    return prepareURLWithTemplate("zub_stationurl", variables);
}

void QvlStationRequest::saveRequestData() {
    if (auto holder = manager()) holder->setStationIdRequested(assetId());
}

// Station lookup errors are reported under code 12.
void QvlStationRequest::reportRequestErrorWithMessage(const std::string& message) { reportError(12, message); }

} // namespace quorvel
