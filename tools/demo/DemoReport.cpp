/*
 * Formats what the demo shows: a Terminal that serialises output from several threads behind one
 * mutex, a ProductMap that turns a configuration document into per-tag product and cadence lists,
 * and helpers that describe, total and serialise received pings. Terminal::line erases any bar on
 * screen, prints its text, then redraws the bar, so lines scroll above it; progress replaces the
 * bar, and endProgress must close a phase before the next one. ProductMap::readConfiguration must
 * run before originOf, configuredOrigins or totalsByProduct give more than "?" and "-".
 * totalsByProduct feeds summaryTable, while pingToJson and describePing each take the origin that
 * originOf returns.
 */
#include "DemoReport.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <unistd.h>

namespace kestro_demo {

namespace {

// The bar is 32 characters of '#' and '.', whatever the fraction.
constexpr int kBarWidth = 32;

/// Parameters worth a glance, in the order shown; the others are in the JSON report.
const char* const kShownParameters[] = {"asset", "ac", "seg", "pfx", "du", "tsv", "pat", "ads", "adsec", "events", "c3", "tag",
                                        "title", "message"};

// Example with the default limit of 48: a 60-character value becomes its first 45 characters plus
// "...", 48 in all.
std::string shortened(const std::string& value, size_t limit = 48) {
    if (value.size() <= limit) return value;
    return value.substr(0, limit - 3) + "...";
}

// Neither padder truncates: text at or over the width comes back unchanged, so a long product name
// shifts the later columns of its row.
std::string padded(const std::string& text, size_t width) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

std::string rightAligned(const std::string& text, size_t width) {
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

} // namespace

// --- terminal -------------------------------------------------------------------------------------

Terminal::Terminal(bool quiet) : quiet_(quiet), tty_(isatty(STDOUT_FILENO) == 1) {}

void Terminal::line(const std::string& text) {
    if (quiet_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // "\r\033[K" returns to column 0 and clears the line, so the text overwrites the bar instead
    // of following it; the bar is then redrawn on the new last line.
    if (tty_ && !bar_.empty()) std::fputs("\r\033[K", stdout);
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    if (tty_ && !bar_.empty()) drawBarLocked();
    std::fflush(stdout);
}

void Terminal::progress(const std::string& phase, const std::string& label, double fraction) {
    if (quiet_) return;
    fraction = std::clamp(fraction, 0.0, 1.0);
    // Rounded to the nearest cell: a fraction of 0.3 gives 9.6 + 0.5, so 10 '#' and 22 '.'.
    const int filled = static_cast<int>(fraction * kBarWidth + 0.5);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!tty_) {
        // A log file gets a line per quarter instead of a moving bar.
        const int milestone = static_cast<int>(fraction * 4);
        // lastMilestone_ starts at -1, so the first call always prints its 0% line; a fraction of
        // 1.0 gives milestone 4, a separate 100% line.
        if (milestone == lastMilestone_) return;
        lastMilestone_ = milestone;
        std::printf("  %s %3d%%  %s\n", phase.c_str(), static_cast<int>(fraction * 100 + 0.5), label.c_str());
        std::fflush(stdout);
        return;
    }
    // Kept in bar_ so line() can redraw it after each scrolled line.
    bar_ = "  " + padded(phase, 9) + "[" + std::string(filled, '#') + std::string(kBarWidth - filled, '.') + "] " +
           rightAligned(std::to_string(static_cast<int>(fraction * 100 + 0.5)), 3) + "%  " + label;
    std::fputs("\r\033[K", stdout);
    drawBarLocked();
    std::fflush(stdout);
}

void Terminal::endProgress() {
    if (quiet_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // The newline leaves the finished bar on screen and moves later lines below it.
    if (tty_ && !bar_.empty()) {
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    bar_.clear();
    // Reset so the next phase prints its own milestones again from 0%.
    lastMilestone_ = -1;
}

// Caller must hold mutex_; no newline is written, so the bar stays on the current line to be
// erased by "\r\033[K".
void Terminal::drawBarLocked() { std::fputs(bar_.c_str(), stdout); }

// --- origins --------------------------------------------------------------------------------------

void ProductMap::readConfiguration(const nlohmann::json& document) {
    // Cleared first, so an unusable document leaves no tags and known() false.
    tagProducts_.clear();
    tagCadences_.clear();
    if (!document.is_object()) return;
    auto globals = document.find("zub_globals");
    auto tags = document.find("zub_tags");
    if (globals == document.end() || !globals->is_object() || tags == document.end() || !tags->is_array()) return;
    nlohmann::json tagMap = nlohmann::json::object();
    // Without a tag map every tag is read by name only, because every index is then out of range.
    if (auto map = globals->find("zub_tagmap"); map != globals->end() && map->is_object()) tagMap = *map;
    // A tag names its product and cadence by their index in the tag map, or by name.
    auto resolved = [&tagMap](const nlohmann::json& tag, const char* key) {
        // "?" stays when the tag is no object or its key is missing or not a string.
        std::string value = "?";
        auto entry = tag.is_object() ? tag.find(key) : tag.end();
        if (tag.is_object() && entry != tag.end() && entry->is_string()) {
            const std::string& text = entry->get_ref<const std::string&>();
            const bool isIndex = !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
            const auto table = tagMap.find(key);
            const size_t size = table != tagMap.end() && table->is_array() ? table->size() : 0;
            // The length limit keeps stoul in range; a longer digit string gets index = size,
            // fails the check and, being an index, leaves "?".
            const size_t index = isIndex && text.size() < 6 ? std::stoul(text) : size;
            // Example: "2" with a table of three strings gives the third; "7" gives "?"; a
            // non-numeric "Tqz" gives "tqz" after lowercasing.
            if (index < size && (*table)[index].is_string()) {
                value = (*table)[index].get<std::string>();
            } else if (!isIndex) {
                value = text;
            }
        }
        std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return value;
    };
    // Both vectors get one entry per tag, so they stay the same length and the vector index is the
    // pid.
    for (const auto& tag : *tags) {
        tagProducts_.push_back(resolved(tag, "zub_product"));
        tagCadences_.push_back(resolved(tag, "zub_cadence"));
    }
}

std::vector<std::string> ProductMap::configuredProducts() const {
    std::vector<std::string> products;
    for (const auto& product : tagProducts_) {
        // Linear search keeps the order of first appearance.
        if (std::find(products.begin(), products.end(), product) == products.end()) products.push_back(product);
    }
    return products;
}

std::vector<PingOrigin> ProductMap::configuredOrigins() const {
    std::vector<PingOrigin> origins;
    for (size_t pid = 0; pid < tagProducts_.size(); ++pid) {
        // A probe with only prd and cad runs through originOf, so the configured origins group
        // tags exactly as real pings will; tags sharing product and cadence give one "i,j" origin.
        ReceivedPing probe;
        probe.params.emplace("prd", tagProducts_[pid]);
        probe.params.emplace("cad", tagCadences_[pid]);
        const PingOrigin origin = originOf(probe);
        const bool seen = std::any_of(origins.begin(), origins.end(), [&](const PingOrigin& o) {
            return o.product == origin.product && o.pid == origin.pid;
        });
        if (!seen) origins.push_back(origin);
    }
    return origins;
}

PingOrigin ProductMap::originOf(const ReceivedPing& ping) const {
    PingOrigin origin;
    // Error and session pings get fixed origins regardless of the configured tags.
    if (ping.path.find("/cgi-bin/error") != std::string::npos) return {"error", "100"};
    origin.product = ping.param("prd");
    if (origin.product == "session") return {"session", "102"};
    if (origin.product.empty()) origin.product = "?";
    // Tags of one product (the kjmvideo content and ad tags) are told apart by their cadence.
    const std::string cadence = ping.param("cad");
    std::string pids, byCadence;
    for (size_t pid = 0; pid < tagProducts_.size(); ++pid) {
        if (tagProducts_[pid] != origin.product) continue;
        pids += (pids.empty() ? "" : ",") + std::to_string(pid);
        if (tagCadences_[pid] == cadence) byCadence += (byCadence.empty() ? "" : ",") + std::to_string(pid);
    }
    // Example: products [tqz, kjmvideo, kjmvideo] with cadences [?, x, y]; a kjmvideo ping with
    // cad y gets pid "2", one with an unmatched cadence gets "1,2", and an unconfigured product
    // gets "-".
    origin.pid = !byCadence.empty() ? byCadence : pids.empty() ? "-" : pids;
    return origin;
}

// --- lines and tables -----------------------------------------------------------------------------

std::string timeStamp(double at) {
    char buffer[64];
    // The sign is always shown and the number padded to 10: 12.3456 becomes "   +12.346s".
    std::snprintf(buffer, sizeof buffer, "%+10.3fs", at);
    return buffer;
}

std::string describePing(const ReceivedPing& ping, const PingOrigin& origin) {
    std::string text = timeStamp(ping.at) + "  pid " + padded(origin.pid, 4) + " " +
                       padded(origin.product, 8);
    for (const char* name : kShownParameters) {
        auto it = ping.params.find(name);
        // Parameters appear in kShownParameters order; absent and empty ones are left out.
        if (it == ping.params.end() || it->second.empty()) continue;
        text += std::string(" ") + name + "=" + shortened(it->second);
    }
    if (auto vtoff = ping.params.find("vtoff"); vtoff != ping.params.end()) text += "  (made " + vtoff->second + " s before)";
    if (!ping.refusal.empty()) text += "  REFUSED " + std::to_string(ping.status) + ": " + ping.refusal;
    if (ping.duplicate) text += "  DUPLICATE";
    if (ping.whileOffline) text += "  (while offline)";
    return text;
}

std::vector<ProductTotals> totalsByProduct(const std::vector<ReceivedPing>& pings, const ProductMap& products) {
    std::vector<ProductTotals> totals;
    // Found by product and pid together; the returned reference is used before the next call,
    // since a push_back can move the entries.
    auto entryFor = [&totals](const PingOrigin& origin) -> ProductTotals& {
        for (auto& entry : totals) {
            if (entry.product == origin.product && entry.pid == origin.pid) return entry;
        }
        totals.push_back(ProductTotals{origin.product, origin.pid});
        return totals.back();
    };
    // Seeding gives every configured origin a row, zero if no ping came, and puts those rows first
    // in tag order.
    for (const auto& origin : products.configuredOrigins()) entryFor(origin);
    for (const auto& ping : pings) {
        ProductTotals& entry = entryFor(products.originOf(ping));
        // Bytes count every request, but a refused one counts in refused and never in pings or
        // duplicates.
        entry.bytes += ping.bytes;
        if (!ping.refusal.empty()) {
            ++entry.refused;
            continue;
        }
        ++entry.pings;
        if (ping.duplicate) ++entry.duplicates;
    }
    return totals;
}

std::string summaryTable(const std::vector<ProductTotals>& totals) {
    std::string table = "  " + padded("product", 10) + padded("pid", 6) + rightAligned("pings", 6) +
                        rightAligned("bytes", 9) + rightAligned("refused", 9) + rightAligned("duplicates", 12) + "\n";
    // Summed across the rows as they are printed, then written as the last row.
    ProductTotals sum{"total", ""};
    for (const auto& entry : totals) {
        table += "  " + padded(entry.product, 10) + padded(entry.pid, 6) + rightAligned(std::to_string(entry.pings), 6) +
                 rightAligned(std::to_string(entry.bytes), 9) + rightAligned(std::to_string(entry.refused), 9) +
                 rightAligned(std::to_string(entry.duplicates), 12) + "\n";
        sum.pings += entry.pings;
        sum.bytes += entry.bytes;
        sum.refused += entry.refused;
        sum.duplicates += entry.duplicates;
    }
    // Width 16 spans the product (10) and pid (6) columns, as the row has no pid.
    table += "  " + padded(sum.product, 16) + rightAligned(std::to_string(sum.pings), 6) +
             rightAligned(std::to_string(sum.bytes), 9) + rightAligned(std::to_string(sum.refused), 9) +
             rightAligned(std::to_string(sum.duplicates), 12);
    return table;
}

nlohmann::json pingToJson(const ReceivedPing& ping, const PingOrigin& origin) {
    nlohmann::json params = nlohmann::json::object();
    for (const auto& [name, value] : ping.params) {
        // A name repeated in the multimap keeps only the first value met in iteration order, since
        // a JSON object holds one value per key.
        if (!params.contains(name)) params[name] = value;
    }
    return {{"t", ping.at},
            {"pid", origin.pid},
            {"product", origin.product},
            {"method", ping.method},
            {"path", ping.path},
            {"params", params},
            {"bytes", ping.bytes},
            {"status", ping.status},
            {"refusal", ping.refusal},
            {"duplicate", ping.duplicate},
            {"while_offline", ping.whileOffline}};
}

} // namespace kestro_demo
