// Sending one stored row: the fields only the moment of sending knows, the headers, the
// request, the judgement of the answer, and what then becomes of the row.
#include "upload/QvlDataTransfer.h"

#include "configuration/QvlConfigManager.h"
#include "foundation/QvlWorkerContext.h"
#include "foundation/QvlCache.h"
#include "foundation/QvlDispatchSafe.h"
#include "foundation/QvlHttpClient.h"
#include "foundation/QvlUrlParser.h"
#include "foundation/QvlUtil.h"
#include "platform/Text.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

namespace quorvel {

namespace {

constexpr int64_t kProcessorEmm = 101;
constexpr int64_t kProcessorSession = 102;
constexpr const char* kProductId3 = "id3";
constexpr const char* kProductQmoVideo = "qmovideo";
constexpr size_t kQuotedRequestLength = 256;   // of a request too long for the collector

const Value& member(const Value& row, const char* key) {
    static const Value missing;
    if (!row.is_object()) return missing;
    auto it = row.find(key);
    return it == row.end() ? missing : *it;
}

std::string textOf(const Value& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null() || value.is_discarded()) return {};
    return text::describe(value);
}

void replaceAll(std::string& subject, const std::string& what, const std::string& with) {
    if (what.empty()) return;
    for (size_t at = subject.find(what); at != std::string::npos; at = subject.find(what, at + with.size())) {
        subject.replace(at, what.size(), with);
    }
}

/// Truncated toward zero and held inside the 32-bit range (a converted value beyond it is
/// undefined).
int32_t truncatedInt32(double value) {
    if (std::isnan(value)) return 0;
    const double t = std::trunc(value);
    if (t >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    if (t <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(t);
}

/// The collector's answer for the log line: its text, or "<binary>" when it is no UTF-8
/// text. When only its start was kept, the start is shown (a character cut in two at its end
/// left out), followed by "...".
std::string shownAnswer(const std::string& kept, uint64_t wholeBytes) {
    if (kept.size() >= wholeBytes) return text::isValidUtf8(kept) ? kept : std::string("<binary>");
    const std::string_view start(kept);
    for (size_t drop = 0; drop < 4 && drop <= start.size(); ++drop) {
        const std::string_view candidate = start.substr(0, start.size() - drop);
        if (text::isValidUtf8(candidate)) return std::string(candidate) + "...";
    }
    return "<binary>";
}

} // namespace

int32_t QvlDataTransfer::sendCachedRow(const Value& row, uint32_t tableType) {
    if (appDisabled()) return kRowFailed;
    // A row kept in memory since it was read (the rest of a page, the pending pass's next row)
    // may have been made before an app disable whose emptying took it, the app enabled again
    // since. The emptying is queued on the cache queue when the disable is told, so a hop
    // onto that queue comes after it; the row is then gone, and is neither sent nor deleted.
    if (row.is_object() && row.contains(kReadAtEmptyingsKey)) {
        dispatch_sync_safe(errorReporter(), dataCacheQueue(), [] {});
        if (rowEmptiedSinceRead(row)) {
            log(5, "Ping read before the store was emptied for an app disable is not sent");
            return kRowNotSentDeleted;
        }
    }
    auto worker = worker_.lock();
    if (!worker) return kRowFailed;

    for (const char* key : {QvlCache::kMsgKey, QvlCache::kProcessorKey, QvlCache::kTimestampKey, QvlCache::kRowIdKey,
                            QvlCache::kTypeKey, QvlCache::kRequestTypeKey}) {
        if (QvlUtil::isNullOrEmpty(member(row, key))) return kRowFailed;
    }
    const std::string msg = textOf(member(row, QvlCache::kMsgKey));
    const std::string processorText = textOf(member(row, QvlCache::kProcessorKey));
    const std::string rowId = textOf(member(row, QvlCache::kRowIdKey));
    const std::string requestType = textOf(member(row, QvlCache::kRequestTypeKey));
    const std::string userAgent = textOf(member(row, QvlCache::kUserAgentKey));
    const int messageType = text::intValue(textOf(member(row, QvlCache::kTypeKey)));
    int64_t processorId = text::integerValue(processorText);
    const double timestamp = text::doubleValue(textOf(member(row, QvlCache::kTimestampKey)));

    auto config = worker->config();
    auto productOf = [&config](int64_t index) -> std::string {
        if (!config || index < 0) return {};
        return config->productOfProcessorWithIndex(static_cast<size_t>(index));
    };
    std::string product = productOf(processorId);

    std::string url;
    if (messageType == QvlCache::kMessageTypeID3) {
        // An ID3 record becomes its ping only now, with the "id3" processor of the current
        // configuration.
        if (product != kProductId3) {
            bool found = false;
            const size_t total = config ? config->totalProcessors() : 0;
            for (size_t index = 0; index < total; ++index) {
                if (productOf(static_cast<int64_t>(index)) == kProductId3) {
                    processorId = static_cast<int64_t>(index);
                    product = kProductId3;
                    found = true;
                    break;
                }
            }
            if (!found) return kRowFailed;
        }
        QvlUrlParser parser(worker->logger());
        const Value parsed = text::parseJson(msg);
        if (parsed.is_discarded()) return kRowFailed;
        const Value parameters = QvlUtil::clearItem(parsed);
        bool prepared = false;
        const auto prepareUrl = QvlUtil::preparePingUrlWithUrlParser(&parser, parameters, static_cast<long>(processorId),
                                                                     worker, timestamp, &prepared);
        if (prepared && prepareUrl) url = *prepareUrl;
    } else {
        url = msg;
    }

    if (url.empty()) {
        // Nothing to send, nothing to keep.
        const SentRow sent = sentRowFromRow(row, tableType);
        bool deleted = false;
        dispatch_sync_safe(errorReporter(), dataCacheQueue(), [&] { deleted = deleteRowGuarded(sent); });
        if (!deleted) {
            addSentButNotDeletedPing(sent);
            dbWriteError_ = true;
        }
        return kRowNotSentDeleted;
    }

    const double now = QvlUtil::timeNowInSecondsAccurate();
    // The send-time marker never leaves the device as such, wherever it stands and whatever
    // the row's time stamp.
    std::string finished = url;
    replaceAll(finished, QvlUtil::kDefaultSendTime, std::to_string(QvlUtil::wholeSeconds(now)));

    std::string hostPart = finished;
    std::optional<std::string> query;
    if (const size_t mark = finished.find('?'); mark != std::string::npos) {
        hostPart = finished.substr(0, mark);
        query = finished.substr(mark + 1);
    }

    const bool qmoVideo = product == kProductQmoVideo;
    if (timestamp > 0 && processorId != kProcessorEmm && processorId != kProcessorSession && !qmoVideo) {
        const int32_t vtoff = truncatedInt32(now - timestamp);
        if (vtoff >= 0) {
            if (!query || query->empty()) {
                query = "vtoff=" + std::to_string(vtoff);
            } else {
                *query += "&vtoff=" + std::to_string(vtoff);
            }
        }
    }
    if (!qmoVideo && query) {
        *query += "&rnd=" + std::to_string(QvlUtil::wholeSeconds(QvlUtil::timeNowInMillisecondsAccurate()));
    }

    const std::string deviceUserAgent = config ? config->deviceUserAgent() : std::string();
    Value headers = Value::object();
    if (processorId == kProcessorEmm) {
        headers["User-Agent"] = QvlUtil::quidUserAgentFormatted(userAgent);
        headers["X-Device-User-Agent"] = deviceUserAgent;
    } else {
        headers["User-Agent"] = deviceUserAgent;
    }

    int32_t result = kRowFailed;
    int64_t retCode = -1;
    int64_t status = 0;
    std::optional<std::string> body;
    uint64_t bodyBytes = 0;   // the whole answer's length; `body` holds its start only
    if (auto client = httpClient()) {
        body = client->syncRequestWithHttpMethod(requestType, Value(hostPart), query.value_or(std::string()), headers,
                                                 kPingRequestTimeout, &retCode, &status, &bodyBytes);
    }
    const std::string finishedQuery = query.value_or(std::string(text::describeMissing()));
    // A request the collector refuses as too long (414) or too large (413) is refused again at
    // every try: the row is dropped instead of being sent again at every pass, and the report
    // quotes only the start of the request, so that the error ping stays short itself.
    const bool neverAccepted = status == 413 || status == 414;
    if (neverAccepted) {
        logFormat(5, "DT: Pid(%s) - HTTP response: Server responded with %ld code; the ping is too long and is dropped.",
                  processorText.c_str(), static_cast<long>(status));
        reportError(10, "Server responded with " + std::to_string(static_cast<int>(status)) + " code for DT " +
                            processorText + ". Request: " + text::utf16Substring(finishedQuery, 0, kQuotedRequestLength) +
                            "...");
    } else if (status >= 300) {
        // Redirects are followed by the client; a redirect as the final answer is no delivery.
        logFormat(5, "DT: Pid(%s) - HTTP response: Server responded with %ld code; Will retry later.",
                  processorText.c_str(), static_cast<long>(status));
        reportError(10, "Server responded with " + std::to_string(static_cast<int>(status)) + " code for DT " +
                            processorText + ". Request: " + finishedQuery);
    } else if (body && retCode == 0) {
        const std::string shown = shownAnswer(*body, bodyBytes);
        logFormat(5, "DT: Pid(%s) - HTTP response: %s; bytes: %lu", processorText.c_str(), shown.c_str(),
                  static_cast<unsigned long>(bodyBytes));
        result = kRowSent;
    } else {
        logFormat(5, "DT: Pid(%s) - HTTP response: <No Response>; Will retry later.", processorText.c_str());
        reportError(10, "Ping response is empty for DT " + processorText + ". Request: " + finishedQuery);
    }

    if (result == kRowSent || neverAccepted) {
        const SentRow sent = sentRowFromRow(row, tableType);
        bool deleted = false;
        dispatch_sync_safe(errorReporter(), dataCacheQueue(), [&] { deleted = deleteRowGuarded(sent); });
        if (!deleted) {
            // Delivered (or dropped): until its deletion succeeds no pass may list, move or send it again.
            addSentButNotDeletedPing(sent);
            dbWriteError_ = true;
        }
        return neverAccepted ? kRowNotSentDeleted : result;
    }

    logFormat(5, "DT: Pid(%s) - URL: %s", processorText.c_str(), url.c_str());
    if (tableType != QvlCache::kTablePending) moveRowsToPending(tableType, {rowId});
    return result;
}

} // namespace quorvel
