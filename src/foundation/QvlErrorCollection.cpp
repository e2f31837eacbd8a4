#include "foundation/QvlErrorCollection.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace quorvel {

namespace {
// Whole seconds of a report time, written in full as a 64-bit value so that times after
// 2038 are not wrapped; only a time of 0 or less (or one beyond 64 bits) is written as 0.
long long wholeSeconds(double t) {
    if (!(t > 0) || t >= static_cast<double>(std::numeric_limits<int64_t>::max())) return 0;
    return static_cast<long long>(std::floor(t));
}
} // namespace

void QvlErrorCollection::resetCollection() {
    counts_.fill(0);
    items_.fill(QvlErrorCollectionItem{});
}

void QvlErrorCollection::addErrorWithCodeMessage(int code, const std::string& message, double now) {
    if (code < 0 || code >= kCodeCount) return;
    counts_[code] += 1;
    auto& item = items_[code];
    item.timestamp3 = item.timestamp2;
    item.timestamp2 = item.timestamp;
    item.timestamp = now;
    item.message = message;
}

std::vector<std::string> QvlErrorCollection::stringsForCollection() const {
    std::vector<std::string> lines;
    for (int code = 0; code < kCodeCount; ++code) {
        if (counts_[code] <= 0) continue;
        const auto& item = items_[code];
        char head[160];
        std::snprintf(head, sizeof head, "code=%d,count=%ld,t1=%lld,t2=%lld,t3=%lld,msg=", code, counts_[code],
                      wholeSeconds(item.timestamp), wholeSeconds(item.timestamp2), wholeSeconds(item.timestamp3));
        lines.push_back(std::string(head) + item.message.value_or(""));
    }
    return lines;
}

int32_t QvlErrorCollection::numberOfErrorsCollected() const {
    long long sum = 0;
    for (long count : counts_) sum += count;
    if (sum > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(sum);
}

long QvlErrorCollection::countForCode(int code) const {
    return (code >= 0 && code < kCodeCount) ? counts_[code] : 0;
}

} // namespace quorvel
