#pragma once
// What the demo shows: a progress bar and one line per ping while it runs, a summary table at
// the end, or the same facts as one JSON document.
#include "DemoServers.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kestro_demo {

/// Terminal output from several threads: lines scroll above a progress bar that stays at
/// the bottom. When stdout is no terminal the bar becomes a few milestone lines; in quiet
/// mode (the JSON report) nothing is written.
class Terminal {
public:
    explicit Terminal(bool quiet);
    bool quiet() const { return quiet_; }
    void line(const std::string& text);
    /// `fraction` of a phase ("playback", "upload") done, with a label such as
    /// "content 120/600 s".
    void progress(const std::string& phase, const std::string& label, double fraction);
    void endProgress();

private:
    void drawBarLocked();

    std::mutex mutex_;
    bool quiet_;
    bool tty_;
    std::string bar_;   // the bar being shown, empty when none
    int lastMilestone_ = -1;
};

/// Which processor (tag index) and product a ping belongs to, as far as the collector can
/// tell from the ping and the configuration it served.
struct PingOrigin {
    std::string product;   // "tqz", "session", "error", ... or "?"
    std::string pid;       // "0", "100", ... or "-" when unknown
};

class ProductMap {
public:
    /// Reads the tags of a configuration document; an unusable document gives no tags.
    void readConfiguration(const nlohmann::json& document);
    PingOrigin originOf(const ReceivedPing& ping) const;
    /// Products of the configured tags, in tag order, each once.
    std::vector<std::string> configuredProducts() const;
    /// The origin of each configured tag's pings, in tag order, each once.
    std::vector<PingOrigin> configuredOrigins() const;
    bool known() const { return !tagProducts_.empty(); }

private:
    std::vector<std::string> tagProducts_;   // index = pid
    std::vector<std::string> tagCadences_;   // index = pid
};

/// "  +12.345s": a time since the demo started, as every line shows it.
std::string timeStamp(double at);

/// One line for a ping: time, pid, product and its main decoded parameters.
std::string describePing(const ReceivedPing& ping, const PingOrigin& origin);

struct ProductTotals {
    std::string product;
    std::string pid;
    int pings = 0;        // accepted, duplicates included
    uint64_t bytes = 0;   // of every request, refused ones included
    int refused = 0;
    int duplicates = 0;
};

/// Totals per product and tag in the order of the configured tags, then the others.
std::vector<ProductTotals> totalsByProduct(const std::vector<ReceivedPing>& pings, const ProductMap& products);

/// Rows left in one instance's ping store.
struct StoreRows {
    std::string file;
    uint32_t upload = 0;
    uint32_t pending = 0;
    uint32_t session = 0;
    std::vector<std::string> samples;   // "table pid N: message", the first few rows
    uint32_t total() const { return upload + pending + session; }
};

std::string summaryTable(const std::vector<ProductTotals>& totals);

nlohmann::json pingToJson(const ReceivedPing& ping, const PingOrigin& origin);

} // namespace kestro_demo
