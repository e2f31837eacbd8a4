/*
 * Implements the TSV lookup's hooks around one raw ID3 text, which fieldMutex_ guards. The manager
 * answers both checks for that text: done once it holds a TSV dictionary for it, in progress or
 * failed once it is marked requested, a mark saveRequestData sets. prepareURL fills "zub_tsvurl".
 */
#include "upload/QvlTSVRequest.h"

#include "foundation/QvlUtil.h"
#include "upload/QvlDataProcessRequestManager.h"

namespace quorvel {

std::optional<std::string> QvlTSVRequest::rawID3() const {
    std::lock_guard<std::mutex> lock(fieldMutex_);
    return rawID3_;
}

void QvlTSVRequest::setRawID3(std::optional<std::string> rawID3) {
    std::lock_guard<std::mutex> lock(fieldMutex_);
    rawID3_ = std::move(rawID3);
}

bool QvlTSVRequest::isRequestDone() {
    auto holder = manager();
    return holder && holder->hasTsvDictForId3(rawID3());
}

bool QvlTSVRequest::isRequestInProgressOrFailed() {
    auto holder = manager();
    return holder && holder->isId3Requested(rawID3());
}

bool QvlTSVRequest::prepareURL() {
    Value variables = globalVariables();
    const Value metadata = contentMetadata();
    for (auto it = metadata.begin(); it != metadata.end(); ++it) variables[it.key()] = it.value();
    // Set after the metadata, so the asked ID3 text wins over a "zub_id3raw" in the metadata.
    if (auto id3 = rawID3()) variables["zub_id3raw"] = *id3;
    variables["zub_createtime"] = std::to_string(static_cast<long long>(QvlUtil::timeNowInSecondsAccurate()));
    return prepareURLWithTemplate("zub_tsvurl", variables);
}

void QvlTSVRequest::saveRequestData() {
    if (auto holder = manager()) holder->setId3Requested(rawID3());
}

// TSV lookup errors are reported under code 11.
void QvlTSVRequest::reportRequestErrorWithMessage(const std::string& message) { reportError(11, message); }

} // namespace quorvel
