#pragma once
// Error counts of one engine since the last error-ping pass, per code 0 to 18, with the
// last message and the last three report times of each code. Used only on the error
// reporter's queue.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

struct QvlErrorCollectionItem {
    double timestamp = 0;    // latest report, seconds since 1970
    double timestamp2 = 0;   // the one before
    double timestamp3 = 0;   // the one before that
    std::optional<std::string> message;
};

class QvlErrorCollection {
public:
    static constexpr int kCodeCount = 19;

    QvlErrorCollection() { resetCollection(); }

    void resetCollection();
    void addErrorWithCodeMessage(int code, const std::string& message, double now);
    /// One line per code with reports, in code order:
    /// "code=%d,count=%ld,t1=%i,t2=%i,t3=%i,msg=%@".
    std::vector<std::string> stringsForCollection() const;
    /// Sum of all counts (saturated to 32 bits).
    int32_t numberOfErrorsCollected() const;

    long countForCode(int code) const;
    const QvlErrorCollectionItem& itemForCode(int code) const { return items_.at(code); }

private:
    std::array<long, kCodeCount> counts_{};
    std::array<QvlErrorCollectionItem, kCodeCount> items_{};
};

} // namespace quorvel
