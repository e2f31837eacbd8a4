/*
 * Turns a Google Benchmark JSON run into the Markdown results page. readJson loads the file, Run
 * looks up each figure's entry by benchmark name, and Entry reads that entry's numeric counters,
 * giving NaN for any counter that is absent. writeResults builds one Row per figure in table
 * order, filling the measured, baseline, ratio and met cells through format, grouped, withSpread,
 * ratio and met. It then writes a header about the machine and libraries, the table, and a fixed
 * section on how each figure is measured. failedBenchmarks and loadAverage serve the caller around
 * the run: the failures in the same JSON file, and the machine load at the start.
 */
#include "BenchResults.h"
#include "BenchSupport.h"

#include "foundation/QvlCacheSql.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::bench {
namespace {

using Json = nlohmann::json;
// Bytes per mebibyte; every size shown in MiB and every MiB limit (2, 4 and 8) is scaled by it.
constexpr double kMiB = 1024.0 * 1024.0;

/// One benchmark's entry in the run.
struct Entry {
    // Points into the JSON held by the Run that produced this entry, so the Run must outlive the
    // entry. It stays null only when no benchmark of that name was found.
    const Json* json = nullptr;
    // Empty when the benchmark ran cleanly. Otherwise it holds "not run", or Google Benchmark's
    // error message ("failed" if none). The json pointer is still set for a benchmark that ran
    // with an error, so its counters can be read.
    std::string error;
    // True only for an entry that was found and had no error. Every row tests this before it reads
    // the counters it judges.
    explicit operator bool() const { return json && error.empty(); }
    double counter(const char* name) const {
        // NaN covers an absent entry, an absent counter and a non-numeric value alike. The
        // formatters print NaN as "n/a", and any comparison with NaN is false, so a missing ratio
        // makes met() show "**no**".
        if (!json || !json->contains(name) || !(*json)[name].is_number()) return NAN;
        return (*json)[name].get<double>();
    }
};

// Owns the parsed run. Entries returned by find() point into json_, and the Run is neither copied
// nor moved after construction in writeResults, so those pointers stay valid.
class Run {
public:
    explicit Run(Json json) : json_(std::move(json)) {}

    /// The entry whose name is `name` or begins with `name` + "/" (iteration and timing
    /// suffixes follow the arguments).
    Entry find(const std::string& name) const {
        // An empty Entry has a null json and no error. It is returned as-is when the document has
        // no "benchmarks" array, and it then converts to false only because json is null.
        Entry entry;
        if (!json_.contains("benchmarks") || !json_["benchmarks"].is_array()) return entry;
        for (const auto& b : json_["benchmarks"]) {
            // Entries without a name compare as the empty string, so they never match a non-empty
            // name.
            const std::string n = b.value("name", "");
            // Matches the exact name, or the name followed by "/" as a prefix. For example,
            // "Pipeline/Playheads/1" matches "Pipeline/Playheads/1/iterations:3" but not
            // "Pipeline/Playheads/10".
            if (n != name && n.rfind(name + "/", 0) != 0) continue;
            // Aggregate rows (mean, median, deviation over repetitions) are skipped, so the first
            // plain run of the benchmark is the one used.
            if (b.contains("run_type") && b["run_type"] == "aggregate") continue;
            // Only the first matching entry is returned; later repetitions of the same benchmark
            // are ignored.
            entry.json = &b;
            // A benchmark that called SkipWithError still returns its JSON, so the row titles that
            // read counters (backlog sizes, window lengths) can show them even though the row
            // itself reports the failure.
            if (b.value("error_occurred", false)) entry.error = b.value("error_message", "failed");
            return entry;
        }
        // Reached when no plain entry matched; json stays null, so every counter reads as NaN.
        entry.error = "not run";
        return entry;
    }
    // Returns a reference to empty_ when the run has no context, so callers can test keys without
    // a null check.
    const Json& context() const { return json_.contains("context") ? json_["context"] : empty_; }

private:
    Json json_;
    // An empty JSON object kept for the lifetime of the Run, so context() never returns a
    // reference to a temporary.
    Json empty_ = Json::object();
};

// printf-style formatting of one double into a std::string of whatever length the format produces.
std::string format(const char* fmt, double value) {
    // NaN short-circuits to "n/a" before any formatting. This is how absent counters show up in
    // the table without a special case at each call site.
    if (std::isnan(value)) return "n/a";
    // Sized by a first pass: some formats carry whole sentences.
    const int size = std::snprintf(nullptr, 0, fmt, value);
    // A negative size means an encoding error, and zero means the format produces nothing; both
    // yield an empty string.
    if (size <= 0) return "";
    // One extra byte for the terminating NUL that snprintf writes. The resize afterwards drops it,
    // so the string holds exactly size characters.
    std::string out(static_cast<size_t>(size) + 1, '\0');
    std::snprintf(out.data(), out.size(), fmt, value);
    out.resize(static_cast<size_t>(size));
    return out;
}

/// 12345.6 -> "12,346"
std::string grouped(double value) {
    // Thousands grouping for whole counts and rates; it rounds to the nearest integer first.
    if (std::isnan(value)) return "n/a";
    // llround rounds halves away from zero: 12345.5 becomes 12346 and -2.5 becomes -3.
    const long long whole = std::llround(value);
    std::string digits = std::to_string(whole < 0 ? -whole : whole);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before each digit whose distance from the end is a multiple of three. For
        // "12346" (size 5), i=2 gives 3 left, so the comma precedes '3' and the result is
        // "12,346"; a three-digit number gets none.
        if (i && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    // The sign was stripped before grouping and is put back in front, so -1234 reads "-1,234".
    return whole < 0 ? "-" + out : out;
}

/// "median (min–max)" of a figure's rounds, recorded with setSpreadCounters under `name`, each
/// value written by `show`; the plain value when the rounds did not differ or were not recorded.
std::string withSpread(const Entry& e, const std::string& name, const std::function<std::string(double)>& show) {
    // setSpreadCounters is expected to store the counters "<name>_median", "<name>_min" and
    // "<name>_max". A name that was set with setCounter only has none of them.
    const double median = e.counter((name + "_median").c_str());
    const double low = e.counter((name + "_min").c_str()), high = e.counter((name + "_max").c_str());
    // Without a median the plain counter named name is shown; if that is absent too, show gets NaN
    // and the formatters print "n/a".
    if (std::isnan(median)) return show(e.counter(name.c_str()));
    // Identical rounds, or a missing bound, collapse to the median alone. For example, median 2.1,
    // min 1.9 and max 2.4 through ratio gives "2.10x (1.90x–2.40x)".
    if (std::isnan(low) || std::isnan(high) || low == high) return show(median);
    return show(median) + " (" + show(low) + "–" + show(high) + ")";
}

std::string ratio(double value) { return format(std::fabs(value) < 0.1 ? "%.3fx" : "%.2fx", value); }
// No verdict (a figure with no target, or one that was not measured) shows a dash; otherwise a
// bold yes or no.
std::string met(std::optional<bool> ok) { return !ok ? "—" : (*ok ? "**yes**" : "**no**"); }

// One table line. The six strings map in order to the header columns Figure, Measured, Baseline,
// Ratio, Target and Met. An empty baseline or ratio is printed as a dash when the table is
// written.
struct Row {
    std::string figure, measured, baseline, ratio, target, met;
};

// Text for the Measured cell of a figure whose entry was not found or reported an error.
std::string failed(const Entry& e) { return "not measured (" + e.error + ")"; }

/// Items per second of an entry (Google Benchmark's own rate for item counts).
double itemsPerSecond(const Entry& e) { return e.counter("items_per_second"); }

// Returns the text after "model name: " on the first matching line of /proc/cpuinfo, or "unknown
// CPU" when there is no such line or the file cannot be read.
std::string cpuModel() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        // rfind with position 0 acts as a prefix test, so only lines that begin with "model name"
        // qualify.
        if (line.rfind("model name", 0) == 0) {
            const auto colon = line.find(':');
            // colon + 2 skips the colon and the single space that follows it in this file's lines.
            if (colon != std::string::npos) return line.substr(colon + 2);
        }
    }
    return "unknown CPU";
}

// Reads a whole file and parses it as JSON, returning nullopt for an unreadable file or malformed
// JSON.
std::optional<Json> readJson(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::stringstream buffer;
    buffer << in.rdbuf();
    // Parsing with exceptions disabled turns malformed input into a discarded value, which the
    // next line maps to nullopt, instead of throwing.
    Json json = Json::parse(buffer.str(), nullptr, false);
    if (json.is_discarded()) return std::nullopt;
    return json;
}

} // namespace

// The first field of /proc/loadavg is the one-minute load average. The caller stores it at the
// start of the run and passes it to writeResults as loadAtStart.
double loadAverage() {
    std::ifstream in("/proc/loadavg");
    double load = NAN;
    // NaN when the file is missing or its first field is not a number; format then prints it as
    // "n/a".
    if (!(in >> load)) return NAN;
    return load;
}

// Lists "name: message" for each benchmark that reported an error, in file order.
std::optional<std::vector<std::string>> failedBenchmarks(const std::string& jsonPath) {
    const auto json = readJson(jsonPath);
    // nullopt means the file could not be read or parsed. An empty vector means it was read and
    // nothing failed, so the caller can tell the two apart.
    if (!json) return std::nullopt;
    std::vector<std::string> failed;
    // A document without a "benchmarks" array gives an empty list rather than nullopt.
    if (json->contains("benchmarks") && (*json)["benchmarks"].is_array()) {
        for (const auto& b : (*json)["benchmarks"]) {
            // Aggregate rows are not skipped here, so a failing benchmark with repetitions can
            // appear more than once.
            if (b.value("error_occurred", false))
                failed.push_back(b.value("name", std::string("?")) + ": " + b.value("error_message", std::string("failed")));
        }
    }
    return failed;
}

// Returns false when the JSON cannot be read or the Markdown file cannot be opened. Otherwise it
// returns whether every write to the file succeeded. Figures whose benchmark failed or never ran
// still get a row, marked not measured.
bool writeResults(const std::string& jsonPath, const std::string& markdownPath, double loadAtStart) {
    auto json = readJson(jsonPath);
    if (!json) return false;
    // The run is moved in once; every Entry below points into it.
    const Run run(std::move(*json));
    // Rows are pushed in figure order (1 to 9) and written in that order. The methodology text at
    // the end is numbered to match.
    std::vector<Row> rows;

    // 1. Caller-thread cost of playheadPosition.
    {
        // The dispatch benchmark is expected to have computed the per-batch medians, means, ratios
        // and preemption counts itself; this row only formats them.
        const Entry call = run.find("Dispatch/PlayheadPosition");
        Row row{"1. `playheadPosition` on a ready instance, caller-thread time per call", "", "", "",
                "≤ 3x the bare hand-off (median batch, wall and CPU)", ""};
        if (!call) {
            row.measured = failed(call);
            row.met = met(std::nullopt);
        } else {
            // Nanoseconds shown without decimals; NaN becomes "n/a" through format.
            auto ns = [](double value) { return format("%.0f ns", value); };
            const double wallRatio = call.counter("wall_ratio"), cpuRatio = call.counter("cpu_ratio");
            // The CPU clock's own reads fall inside the CPU interval only, so a batch that kept its
            // core can show a little more CPU than wall time: no time off the core.
            const double offCore = std::max(0.0, call.counter("call_wall_mean_ns") - call.counter("call_cpu_mean_ns"));
            const double heldOffCore = std::max(0.0, call.counter("held_wall_mean_ns") - call.counter("held_cpu_mean_ns"));
            // offCore − heldOffCore estimates what the library's own threads took from the caller.
            // Example: 40 ns off the core normally and 10 ns with the threads held gives about 30
            // ns. The difference is shown as computed and can come out negative.
            row.measured = "median batch " + ns(call.counter("call_wall_median_ns")) + " wall, " +
                           ns(call.counter("call_cpu_median_ns")) + " CPU; mean " + ns(call.counter("call_wall_mean_ns")) +
                           " wall, " + ns(call.counter("call_cpu_mean_ns")) + " CPU; per round " +
                           withSpread(call, "round_call_wall_ns", ns) + " wall. Off the core (mean wall − CPU): " +
                           ns(offCore) + ", " + ns(heldOffCore) + " with the library's threads held idle, so about " +
                           ns(offCore - heldOffCore) + " is preemption by the library's own threads (" +
                           format("%.2f", call.counter("call_preemptions_per_batch")) + " preemptions per batch, " +
                           format("%.2f", call.counter("held_preemptions_per_batch")) + " held)";
            // Two baselines are shown, the running queue and the idle queue; only the benchmark's
            // wall_ratio and cpu_ratio, read above, are judged.
            row.baseline = "`SerialQueue::async` of an empty task onto a running queue: median batch " +
                           ns(call.counter("bare_wall_median_ns")) + " wall, " + ns(call.counter("bare_cpu_median_ns")) +
                           " CPU; mean " + ns(call.counter("bare_wall_mean_ns")) + " wall. Onto an idle queue: median " +
                           ns(call.counter("idle_wall_median_ns")) + " wall, " + ns(call.counter("idle_cpu_median_ns")) +
                           " CPU; mean " + ns(call.counter("idle_wall_mean_ns")) + " wall";
            // The per-round ratios come from spread counters, so this cell shows median (min–max)
            // when the rounds differed.
            row.ratio = ratio(wallRatio) + " wall, " + ratio(cpuRatio) + " CPU; per round " +
                        withSpread(call, "round_wall_ratio", ratio) + " wall, " + withSpread(call, "round_cpu_ratio", ratio) +
                        " CPU";
            // Both wall and CPU ratio must be at most 3. A NaN in either fails the comparison, so
            // the row shows "**no**".
            row.met = met(wallRatio <= 3.0 && cpuRatio <= 3.0);
        }
        rows.push_back(row);
    }

    // 2. Pipeline throughput.
    {
        // The 1-processor entry is looked up once and used as the baseline for the 3- and
        // 10-processor rows.
        const Entry one = run.find("Pipeline/Playheads/1");
        // Each processor count gets its own row, even when its entry failed.
        for (int processors : {1, 3, 10}) {
            const Entry e = run.find("Pipeline/Playheads/" + std::to_string(processors));
            Row row{"2. Pipeline, playheads/s from the public call to stored pings, " + std::to_string(processors) +
                        (processors == 1 ? " processor" : " processors"),
                    "", "", "", "reported (no target)", met(std::nullopt)};
            // Figure 2 has no target, so met stays a dash whether or not the benchmark ran.
            if (!e) {
                row.measured = failed(e);
            } else {
                const double rate = e.counter("playheads_per_s");
                row.measured = grouped(rate) + " playheads/s; per round " + withSpread(e, "round_playheads_per_s", grouped) +
                               "; " + grouped(e.counter("processor_calls_per_s")) +
                               " processor calls/s, " + grouped(e.counter("pings")) + " pings stored";
                // A ratio is computed only for the 3- and 10-processor rows, and only when the
                // 1-processor run succeeded. Example: 30,000 playheads/s against 40,000 for 1
                // processor gives "0.75x".
                if (one && processors != 1) {
                    row.baseline = "1 processor: " + grouped(one.counter("playheads_per_s")) + " playheads/s";
                    row.ratio = ratio(rate / one.counter("playheads_per_s"));
                } else {
                    // The 1-processor row, and any row whose baseline failed, shows a dash and
                    // "1.00x".
                    row.baseline = "—";
                    row.ratio = "1.00x";
                }
            }
            rows.push_back(row);
        }
    }

    // 3. Ping store.
    for (const char* op : {"insert", "list", "delete"}) {
        const Entry e = run.find(std::string("Store/") + op);
        // Only the list operation carries a note on its row count.
        const std::string what = std::string(op) == "list" ? " (100 rows per list)" : "";
        Row row{std::string("3. Ping store `") + op + "`" + what + ", operations/s (QvlCache, open and close per operation)",
                "", "", "", "≤ 2x the time of raw open + statement + close", ""};
        if (!e) {
            row.measured = failed(e);
            row.met = met(std::nullopt);
        } else {
            // All three rates come from the same run, with the variants taking turns, so their
            // ratios do not depend on how fast the disk happened to be.
            const double s = e.counter("qvlcache_ops_per_s"), raw = e.counter("raw_openclose_ops_per_s");
            const double one = e.counter("raw_one_connection_ops_per_s");
            row.measured = grouped(s) + " ops/s; per round " + withSpread(e, "qvlcache_round_ops_per_s", grouped);
            row.baseline = "raw SQLite open + statement + close: " + grouped(raw) + " ops/s; raw on one open connection: " +
                           grouped(one) + " ops/s (" + ratio(one / s) + " QvlCache's rate)";
            // Rates are inverted to get a time ratio: time per op is 1/rate, so QvlCache time /
            // raw time = raw/s. Example: 500 ops/s against 1,000 raw gives "2.00x time".
            row.ratio = ratio(raw / s) + " time; per round " + withSpread(e, "round_time_ratio", ratio);
            // Met when QvlCache takes at most twice the raw open + statement + close time; with
            // the example above, 2.00x just passes.
            row.met = met(raw / s <= 2.0);
        }
        rows.push_back(row);
    }

    // 4. Upload.
    {
        const Entry e = run.find("Upload/Throughput");
        // The title reads the backlog counter before the entry is checked; an absent entry shows
        // "n/a" there rather than failing.
        Row row{"4. Upload to a local collector, pings/s, backlog of " + grouped(e.counter("backlog")) + " stored pings", "",
                "", "", "≥ 0.5x the plain loop", ""};
        if (!e) {
            row.measured = failed(e);
            row.met = met(std::nullopt);
        } else {
            // u is the uploader's delivered pings/s and c is the plain libcurl loop's, both from
            // the same run.
            const double u = e.counter("uploader_pings_per_s"), c = e.counter("curl_pings_per_s");
            row.measured = "`QvlDataTransfer`: " + grouped(u) + " pings/s; per round " +
                           withSpread(e, "round_uploader_pings_per_s", grouped) + "; " +
                           format("%.3f", e.counter("flushes_per_ping")) + " flushes (`fdatasync`) per delivered ping, " +
                           format("%.0f µs", e.counter("flush_us_per_ping")) + " of flushing per ping";
            // d is the loop plus one raw delete per ping; d/c is the highest ratio an uploader
            // that deletes each ping can reach.
            const double d = e.counter("curl_delete_pings_per_s");
            row.baseline = "libcurl loop, one reused handle: " + grouped(c) +
                           " pings/s. Ceiling: the same loop plus a raw open + DELETE + close of the store's file "
                           "(the store's settings) per delivered ping: " +
                           grouped(d) + " pings/s, so one delete per ping leaves at most " + ratio(d / c) +
                           " (per round " + withSpread(e, "round_ceiling", ratio) + ")";
            // Percent of ceiling = (u/c)/(d/c) = u/d. Example: c=2,000, d=1,000 and u=800 gives
            // "0.40x", ceiling "0.50x" and "80% of the ceiling".
            row.ratio = ratio(u / c) + "; per round " + withSpread(e, "round_ratio", ratio) + "; " +
                        format("%.0f%%", 100 * (u / c) / (d / c)) + " of the ceiling";
            // Judged on u/c alone, not on the ceiling. With the example above, 0.40 is below 0.5,
            // so the row fails.
            row.met = met(u / c >= 0.5);
        }
        rows.push_back(row);

        const Entry b = run.find("Upload/Backlog");
        // The flatness and heap rows both read the one Upload/Backlog entry and share its backlog
        // counters for their titles.
        Row flat{"4. Upload cost per ping, " + grouped(b.counter("large_backlog")) + " against " +
                     grouped(b.counter("small_backlog")) + " stored pings",
                 "", "", "", "flat: ≤ 1.25x", ""};
        if (!b) {
            flat.measured = failed(b);
            flat.met = met(std::nullopt);
        } else {
            // Microseconds per ping on the large and the small backlogs. The small value is
            // already the mean of the passes before and after the large one.
            const double small = b.counter("small_us_per_ping"), large = b.counter("large_us_per_ping");
            flat.measured = format("%.0f µs/ping", large) + " (backlog " + grouped(b.counter("large_backlog")) + ")";
            flat.baseline = format("%.0f µs/ping", small) + " (backlog " + grouped(b.counter("small_backlog")) +
                            ", mean of a pass before and after)";
            flat.ratio = ratio(large / small);
            // Flat means the large backlog costs at most 1.25x per ping. Example: 120 µs against
            // 100 µs gives 1.20x, which passes.
            flat.met = met(large / small <= 1.25);
        }
        rows.push_back(flat);

        // Limit 8 MiB, measured as peak heap above the level before the pass.
        Row heap{"4. Heap added by an upload pass over " + grouped(b.counter("large_backlog")) + " stored pings", "", "",
                 "", "< 8 MiB", ""};
        if (!b) {
            heap.measured = failed(b);
            heap.met = met(std::nullopt);
        } else {
            // Bytes above the pre-pass level; the limit comparison is strict, so exactly 8 MiB
            // fails.
            const double large = b.counter("large_heap_added_bytes");
            heap.measured = format("%.2f MiB", large / kMiB) + " peak above the level before the pass";
            heap.baseline = "pass over " + grouped(b.counter("small_backlog")) + " stored pings: " +
                            format("%.2f MiB", b.counter("small_heap_added_bytes") / kMiB) + " (the larger of the two)";
            // Share of the limit. Example: 2 MiB added gives "0.25x of the limit".
            heap.ratio = ratio(large / (8 * kMiB)) + " of the limit";
            heap.met = met(large < 8 * kMiB);
        }
        rows.push_back(heap);
    }

    // 5. Template expansion.
    {
        const Entry parser = run.find("Template/QvlUrlParser");
        const Entry plain = run.find("Template/PlainSubstitution");
        Row row{"5. Template expansion, 30-variable ping template, expansions/s", "", "", "", "reported (no target)",
                met(std::nullopt)};
        // Both entries are needed. When both failed, the parser's error is the one shown.
        if (!parser || !plain) {
            row.measured = !parser ? failed(parser) : failed(plain);
        } else {
            row.measured = "`QvlUrlParser`: " + grouped(itemsPerSecond(parser)) + "/s (" +
                           grouped(parser.counter("url_bytes")) + "-byte URL)";
            row.baseline = "plain one-pass marker substitution: " + grouped(itemsPerSecond(plain)) + "/s";
            // The rates are inverted into a time ratio: parser time / plain time = plain rate /
            // parser rate. Example: 100,000/s plain against 25,000/s parsed gives "4.00x time".
            row.ratio = ratio(itemsPerSecond(plain) / itemsPerSecond(parser)) + " time";
        }
        rows.push_back(row);
    }

    // 6. Memory and size.
    for (int count : {1, 10}) {
        // One row each for 1 and 10 instances; the Baseline cell is the fixed text "limit 4 MiB".
        const Entry e = run.find("Footprint/InstanceMemory/" + std::to_string(count));
        Row row{"6. Resident memory added per live, configured, idle instance (" + std::to_string(count) +
                    (count == 1 ? " instance)" : " instances)"),
                "", "limit 4 MiB", "", "< 4 MiB per instance", ""};
        if (!e) {
            row.measured = failed(e);
            row.met = met(std::nullopt);
        } else {
            const double resident = e.counter("bytes_per_instance"), heap = e.counter("heap_bytes_per_instance");
            // A single instance's pages are within the noise of the process's own: the larger
            // of the two readings is judged.
            const double bytes = std::max(resident, heap);
            // Heap in use is shown with a sign, since it can fall between the two readings.
            row.measured = format("%.2f MiB resident", resident / kMiB) + format(" (heap in use %+.2f MiB)", heap / kMiB);
            // The larger reading is judged. Example: 3 MiB resident and 1 MiB heap gives 3 MiB, so
            // "0.75x", and the row passes.
            row.ratio = ratio(bytes / (4 * kMiB));
            row.met = met(bytes < 4 * kMiB);
        }
        rows.push_back(row);
    }
    {
        // This row is reported only. Its Baseline cell carries the breakdown of the first
        // instance's pages by mapping instead of a baseline.
        const Entry e = run.find("Footprint/FirstInstance");
        Row row{"6. Resident memory the first instance of a fresh process adds (shared by all instances)", "", "", "",
                "reported (no target)", met(std::nullopt)};
        if (!e) {
            row.measured = failed(e);
        } else {
            row.measured = format("%.2f MiB resident", e.counter("resident_bytes") / kMiB) +
                           format(" (heap in use %+.2f MiB", e.counter("heap_bytes") / kMiB) +
                           format(", %+.0f threads)", e.counter("threads"));
            // Where the pages are: the largest mappings first, "other" last.
            std::vector<std::pair<double, std::string>> pages;
            // Counters named "pages:<mapping>" hold the bytes of each mapping; "pages:other" is
            // held back so it is appended last.
            for (const auto& [key, value] : e.json->items()) {
                // substr(6) strips the six characters of "pages:", leaving the mapping's name.
                if (key.rfind("pages:", 0) == 0 && key != "pages:other" && value.is_number())
                    pages.emplace_back(value.get<double>(), key.substr(6));
            }
            // Sorting through reverse iterators orders by bytes, largest first. Equal sizes are
            // ordered by mapping name, descending.
            std::sort(pages.rbegin(), pages.rend());
            std::string parts;
            for (const auto& [bytes, mapping] : pages) {
                // The anonymous mapping gets a gloss on what it holds; every other mapping prints
                // its name and its signed size.
                parts += (parts.empty() ? "" : ", ") + mapping +
                         (mapping == "anonymous" ? " (heap, thread stacks, malloc arenas) " : " ") +
                         format("%+.2f MiB", bytes / kMiB);
            }
            // If pages:other is absent, the tail reads "other files n/a".
            row.baseline = "by mapping: " + parts + format(", other files %+.2f MiB", e.counter("pages:other") / kMiB);
        }
        rows.push_back(row);
    }
    {
        const Entry e = run.find("Footprint/LibraryStripped");
        // The Baseline cell is the fixed text "limit 2 MiB"; stripped size is judged, and the
        // unstripped size is only shown.
        Row row{"6. `libkestro.so`, stripped", "", "limit 2 MiB", "", "< 2 MiB", ""};
        if (!e) {
            row.measured = failed(e);
            row.met = met(std::nullopt);
        } else {
            const double bytes = e.counter("stripped_bytes");
            row.measured = format("%.2f MiB", bytes / kMiB) + format(" (%.2f MiB unstripped)", e.counter("file_bytes") / kMiB);
            // Example: a 1.5 MiB stripped file gives "0.75x" and passes; the comparison is strict,
            // so exactly 2 MiB fails.
            row.ratio = ratio(bytes / (2 * kMiB));
            row.met = met(bytes < 2 * kMiB);
        }
        rows.push_back(row);
    }

    // 7. Idle.
    {
        const Entry e = run.find("Idle/ContextSwitches");
        Row row{"7. Idle: context switches/s of a process holding one ready, idle instance", "", "", "",
                "no wake-ups except due timers (none due: < 1 extra switch/s)", ""};
        if (!e) {
            row.measured = failed(e);
            row.met = met(std::nullopt);
        } else {
            // Both rates come from the same process: with the idle ready instance, and without any
            // instance.
            const double with = e.counter("switches_per_s"), without = e.counter("baseline_switches_per_s");
            row.measured = format("%.2f/s", with) + format(" over %.1f s", e.counter("window_s"));
            row.baseline = "same process, no instance: " + format("%.2f/s", without);
            // Signed difference in switches per second rather than a quotient, since the target is
            // an absolute margin.
            row.ratio = format("%+.2f/s", with - without);
            // Extra switches must stay under one per second. Example: 3.40/s against 2.90/s gives
            // +0.50/s, which passes.
            row.met = met(with - without < 1.0);
        }
        rows.push_back(row);
    }

    // 8. CPU per hour of playback: simulated, then in real time (judged).
    {
        // The simulated hour is reported only; its ratio against the 0.5 s limit is shown but met
        // stays a dash.
        const Entry e = run.find("Playback/CpuPerHour");
        Row row{"8. CPU seconds per hour of playback, simulated hour (1 instance, 3 processors, one playhead per "
                "second, pings stored and uploaded; manual clock)",
                "", "", "", "reported (the target is judged on the real-time hour below)", met(std::nullopt)};
        if (!e) {
            row.measured = failed(e);
        } else {
            // The median hour is what the ratio uses; withSpread shows the rounds' spread beside
            // it.
            const double cpu = e.counter("cpu_s_per_hour_median");
            const auto seconds = [](double v) { return format("%.2f s", v); };
            row.measured = withSpread(e, "cpu_s_per_hour", seconds) + format("; %.0f%% of it system time", 100 * e.counter("system_share")) +
                           "; the host's calls " + withSpread(e, "caller_cpu_s_per_hour", seconds) + "; " +
                           grouped(e.counter("pings_per_hour")) + " pings delivered; " +
                           format("%.1f voluntary context switches per playhead", e.counter("switches_per_playhead"));
            row.baseline = "the same hour with the ready instance idle (no playback): " +
                           format("%.2f s", e.counter("idle_cpu_s_per_hour")) +
                           format(" (%.1f voluntary context switches per simulated second, one of them the benchmark's pacing)",
                                  e.counter("idle_switches_per_second"));
            // 0.5 s is the per-hour CPU limit, the same one the real-time row judges. Example:
            // 0.30 s gives "0.60x of the limit".
            row.ratio = ratio(cpu / 0.5) + " of the limit";
        }
        rows.push_back(row);
    }
    {
        const Entry e = run.find("Playback/RealTime");
        // The title reads window_s before the entry is checked, so a missing entry shows "rounds
        // of n/a s".
        Row row{"8. CPU seconds per hour of playback in real time (the same instance and playback on the library's "
                "own clock, one playhead a second; rounds of " +
                    grouped(e.counter("window_s")) + " s scaled to the hour)",
                "", "", "", "≤ 0.5 s", ""};
        if (!e) {
            row.measured = failed(e);
            row.met = met(std::nullopt);
        } else {
            const double cpu = e.counter("cpu_s_per_hour_median");
            const auto seconds = [](double v) { return format("%.2f s", v); };
            row.measured = withSpread(e, "cpu_s_per_hour", seconds) + " over " + grouped(e.counter("rounds")) +
                           " rounds: playback at the measured rate " + withSpread(e, "steady_cpu_s_per_hour", seconds) +
                           " per hour, the session's start and end once " + withSpread(e, "start_end_cpu_s", seconds) +
                           "; the host's calls " + withSpread(e, "caller_cpu_s_per_hour", seconds) + " per hour; " +
                           withSpread(e, "pings_per_round", grouped) + " pings delivered per round; " +
                           format("%.1f voluntary context switches per playhead", e.counter("switches_per_playhead"));
            row.baseline = "the simulated hour above";
            // The simulated entry is looked up again here. Its median is added to the baseline and
            // the ratio only when that benchmark succeeded.
            const Entry simulated = run.find("Playback/CpuPerHour");
            if (simulated) row.baseline += ": " + format("%.2f s", simulated.counter("cpu_s_per_hour_median"));
            row.ratio = ratio(cpu / 0.5) + " of the limit";
            if (simulated) row.ratio += "; " + ratio(cpu / simulated.counter("cpu_s_per_hour_median")) + " the simulated hour";
            // Only the real-time median is judged, against 0.5 s of CPU per hour; NaN fails the
            // comparison.
            row.met = met(cpu <= 0.5);
        }
        rows.push_back(row);
    }

    // 9. Threads.
    for (const int count : {1, smoke() ? 4 : 64}) {
        // In a smoke run the second row covers 4 instances instead of 64, and the entry name
        // follows the same count.
        const Entry e = run.find("Threads/Peak/" + std::to_string(count));
        Row row{"9. Peak threads of a process with " + std::to_string(count) + (count == 1 ? " instance" : " instances") +
                    " playing at once",
                "", "", "", "≤ 1 per instance + 18", ""};
        if (!e) {
            row.measured = failed(e);
            row.met = met(std::nullopt);
        } else {
            // The bound comes from the benchmark's own counter rather than being computed here, so
            // the row follows whatever bound it recorded.
            const double peak = e.counter("peak_threads"), bound = e.counter("bound");
            row.measured = format("%.0f threads", peak) + format(" (pool at most %.0f, ", e.counter("pool_peak_threads")) +
                           format("waits on the network past a second at most %.0f)", e.counter("long_wait_peak"));
            // The bound fills the Baseline cell.
            row.baseline = format("bound %.0f", bound);
            row.ratio = ratio(peak / bound);
            // Equal to the bound passes; this comparison is not strict, unlike the size limits.
            row.met = met(peak <= bound);
        }
        rows.push_back(row);
    }

    // trunc replaces any earlier results file. If it cannot be opened, the rows built above are
    // discarded and false is returned.
    std::ofstream out(markdownPath, std::ios::trunc);
    if (!out) return false;
    const std::time_t now = std::time(nullptr);
    char date[64];
    // The time is converted to UTC with gmtime, which matches the "UTC" in the format.
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    // The Google Benchmark context block; empty when the run has none, so the lookups below stay
    // safe.
    const Json& context = run.context();
    out << "# Kestro benchmark results\n\n";
    out << "Written by `./dev bench` (`build/release/bench/kestro-bench --kestro_results=bench/results.md`). "
           "Each figure is measured beside its baseline in the same run.";
    // Smoke runs use tiny sizes, so their figures carry a warning.
    if (smoke()) out << " **Smoke run: tiny sizes, the figures mean nothing.**";
    out << "\n\n";
    out << "- Run: " << date << ", " << cpuModel() << ", " << std::thread::hardware_concurrency() << " CPUs";
    // Shown only when Google Benchmark recorded its own build type in the context.
    if (context.contains("library_build_type")) out << ", Google Benchmark built " << context["library_build_type"].get<std::string>();
    out << "\n";
    // loadAtStart was read by the caller before the run; the second value is read now. Either
    // prints "n/a" if /proc/loadavg could not be read.
    out << "- Machine load (1-minute load average) at the start and the end of the run: " << format("%.1f", loadAtStart)
        << " / " << format("%.1f", loadAverage()) << " on " << std::thread::hardware_concurrency()
        << " CPUs: other work on the machine takes CPU from the benchmarks' threads and widens the spread of the rounds\n";
    // The library build type comes from the KESTRO_BENCH_BUILD_TYPE macro. The SQLite and libcurl
    // versions are read at run time from the linked libraries.
    out << "- Library build: " << KESTRO_BENCH_BUILD_TYPE << "; SQLite " << sqlite3_libversion() << "; libcurl "
        << curl_version_info(CURLVERSION_NOW)->version << "\n";
    // The checkpoint threshold printed here is the store's own constant, so the text follows it if
    // it changes.
    out << "- Ping store: every operation opens and closes its SQLite connection, with `journal_mode=WAL`, "
           "`synchronous=NORMAL`, no checkpoint when a connection closes (`SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE`) and "
           "its own checkpoint (log copied into the file, flushed and cut to nothing) whenever a commit leaves "
        << cachesql::kCheckpointPages << " pages or more in the log. The raw SQLite baselines of figure 3 open their connections with the same "
           "settings, on the same kind of file, in a temporary data root on the machine's disk\n";
    out << "- Run-to-run spread: where a figure is measured in rounds, \"median (min–max)\" gives the median "
           "round and the smallest and largest one\n";
    out << "- Figures bound by disk flushes (3, 4 and the stored pings of 2) follow the disk's flush latency, which "
           "can change several-fold between runs on a busy machine: compare the ratios, which are taken within "
           "one run, rather than absolute rates of different runs\n\n";
    // Cells are written without escaping, so no row text may contain a "|" or a line break, or the
    // Markdown table splits.
    out << "| Figure | Measured | Baseline (same run) | Ratio | Target | Met |\n";
    out << "|---|---|---|---|---|---|\n";
    for (const auto& row : rows) {
        // Empty baseline and ratio cells become dashes so every column has content; the other
        // cells are printed as they are.
        out << "| " << row.figure << " | " << row.measured << " | " << (row.baseline.empty() ? "—" : row.baseline)
            << " | " << (row.ratio.empty() ? "—" : row.ratio) << " | " << row.target << " | " << row.met << " |\n";
    }
    // One paragraph per figure number, in the order of the rows above. The sizes, bounds and
    // limits in this text are fixed wording, so they must be edited along with the rows and the
    // benchmarks they describe.
    out << "\n## How each figure is measured\n\n"
           "1. A ready instance (configuration fetched from a local server, three tqz processors) after `play` and "
           "`loadMetadata`; `playheadPosition` is called in batches of 256 with increasing positions, and the "
           "queues are drained between batches outside the measured time. The baseline hands the same number of "
           "empty tasks to a bare `SerialQueue` with `async` while that queue runs a task, as the commands queue "
           "does for nearly all of a batch of playheads (it is started once per batch, and that start is counted "
           "on the measured side only). The earlier baseline, the same hand-off onto an idle queue that most calls "
           "must start again, is shown beside it; it is not judged. The sides take turns batch by batch, in five "
           "rounds of 60 batches each. For every batch the calling thread's wall time, its CPU time and its "
           "preemptions are kept; \"median batch\" is the median over all batches of all rounds, \"mean\" their "
           "mean, which keeps the batches in which the caller lost its core. Ratio = measured / baseline of the "
           "median batches, judged on wall time and on CPU time (both must be ≤ 3x); \"per round\" gives the "
           "spread of the per-round ratios. A third series makes the same calls while the instance's commands "
           "queue is held by a waiting task, so no library thread works during the batch: the mean wall time "
           "the caller spends off its core then, set against the normal series, is what the library's own "
           "threads took from the caller. The baseline leaves out the public call's own work: finding the "
           "instance's state, the exception guard, and the task's captured position.\n"
           "2. The same kind of instance with 1, 3 or 10 processors (interval cadence, one-minute segments, "
           "playheads counted by the processors): rounds of playheads, timed from the first call until the "
           "commands, processing, processor and cache queues have drained, so every ping of the round is stored. "
           "Ratio = rate / the 1-processor rate; the processors run on their own queues, so the work per playhead "
           "grows with their number while the rate should fall much less. \"Per round\" gives the spread of the "
           "rounds' rates. The baseline (1 processor) leaves out only the work of the further processors; the "
           "figure has no baseline outside the library, so it does not say how far the pipeline is from a bare "
           "hand-off of the same playheads.\n"
           "3. One store file per variant in a fresh data root. `insert` writes a 700-byte ping row, `list` reads "
           "all 100 rows of the table in time order, `delete` removes one row by row id. The three variants take "
           "turns operation by operation, so that the disk's changing flush latency falls on all alike. "
           "Ratio = QvlCache time per operation / raw open + statement + close time; \"per round\" gives the "
           "spread over rounds of 30 operations. The raw connections have the store's settings (see above). "
           "The raw baselines leave out the store's own work around the statement: finding the file's path, "
           "checking the table type, the damaged-file checks and replacement, the session-row bookkeeping, and "
           "building each listed row as a JSON object (the raw list copies the seven columns into strings).\n"
           "4. The uploader of a small engine assembled from the real parts (store, keychain settings, globals, "
           "ready configuration, queues, worker thread) sends a backlog of stored pings in one pass: list, send, "
           "delete each. The baseline sends the same requests (send time, `vtoff` and `rnd` filled in, same "
           "user agent) from one reused libcurl handle, with no store; the two take turns, round after round. "
           "The collector is cpp-httplib on 127.0.0.1 keeping the connection alive. The baseline leaves out "
           "everything but the HTTP exchange: listing, the per-ping checks (reachability, the store's write state), "
           "building the request and judging the answer, and deleting each delivered row, which opens and closes "
           "the store and commits (one ping at a time, oldest first, as the uploader must). Flushes: for the "
           "uploader's passes only, the benchmark makes a counting layer around SQLite's default VFS the default "
           "(the library runs unchanged) and counts its `xSync` calls (`fdatasync` on Linux) and their time; "
           "divided by the pings delivered. The store commits without a flush, so these are its checkpoints "
           "(two flushes each: the log, then the file). Ceiling: a third pass, taking turns with the other two, "
           "is the plain loop with, after each accepted ping, a raw open + `DELETE` of its row + close on a store "
           "file filled like the uploader's (made by the store, which keeps its own connection open on it as the "
           "uploader's store does; each connection opened with the store's settings, see above); plain loop time "
           "/ that pass's time is the highest ratio an uploader can reach that deletes each ping as it is "
           "delivered and has nothing else around the request. Flatness: time per ping of "
           "a 100,000-ping pass / of the 1,000-ping passes made just before and after it. Before each pass its "
           "store is filled outside the measured time by raw SQLite on the store's own file (made by the store, "
           "so the same schema and journal mode), all rows in one transaction. Heap: a sampler thread reads the "
           "heap in use (`mallinfo2`, small blocks in use + mmapped large blocks) every millisecond during the "
           "pass; the figure is the highest reading above the reading just before the pass (the engine is "
           "built and the store filled by then). It counts every allocation of the process, so also the "
           "collector's while it answers (small, per request); a spike shorter than a millisecond can be "
           "missed, but each listed page is held while its rows are sent. The baselines of flatness and heap "
           "are the same uploader's passes over 1,000 stored pings: they leave out nothing but the size of "
           "the backlog. A real instance never holds such a backlog: the pings waiting in its pending table are "
           "kept to the configuration's limit (\"zub_offlinepingslimit\": 500 in the benchmarks' and the demo's "
           "configuration, 300 when a configuration leaves it out), beside the pings stored since the last upload "
           "pass. The 100,000-ping figures measure the uploader alone on an upload table filled directly, to show "
           "that its cost per ping and its memory do not grow with the table.\n"
           "5. The segment ping template of the benchmarks' configuration: 30 variables with optional parts, "
           "percent-encoding and one MD5 digest. The baseline substitutes the same 30 markers by map look-up "
           "(no template language); ratio = parser time / baseline time. The baseline leaves out the optional "
           "parts, the percent-encoding and the MD5 digest, and looks the values up in a prepared "
           "`unordered_map` of strings where the parser reads them from the JSON dictionary it is given.\n"
           "6. Resident memory (`/proc/self/statm`, after `malloc_trim`) and heap in use (`mallinfo2`) before "
           "and after creating 1 or 10 ready instances of one app and letting them idle, divided by their "
           "number; a first instance of another app, made beforehand and kept alive, starts what all instances "
           "share and is not counted. Both readings wait 6 s for pool threads to leave; the larger of the two "
           "is judged. That first instance is measured on its own in a fresh process (this program started "
           "again): the same readings before and after it, with the local servers and data root already set up, "
           "and the resident pages split by mapping (`/proc/self/smaps`): the code and data pages it touches "
           "in each shared library (the benchmarks run on the internal build of the library, "
           "`libkestro_internal.so`, the same objects as `libkestro.so`) and anonymous memory. The library is "
           "stripped with `objcopy --strip-all`.\n"
           "7. `getrusage` voluntary + involuntary context switches of the whole process over the window, once "
           "without and once with one ready, idle instance, each after a settling time (pool threads leave 5 s "
           "after their last task). No timer of the instance is due in the window (send timer 90 s, error "
           "report 60 min, configuration refresh 24 h). The baseline leaves out only the instance: same "
           "process, same server threads, same settling time.\n"
           "8. One simulated hour of playback in a child process of its own: the library's clock is a manual "
           "clock, installed before any of the library's threads exists and advanced one second per playhead, so "
           "the send timer (90 s), the segment ends and the other timers fire at their simulated times; the "
           "seconds are paced 1 ms apart in real time, so that the library has normally finished one playhead's "
           "work before the next comes (not batched as a burst of playheads would be). One ready instance (three "
           "tqz processors, one-minute segments) gets `play`, `loadMetadata`, 3,600 playheads and `end`, then "
           "the benchmark waits until its ping store is empty (every ping delivered and deleted); the collector "
           "and the configuration server run in the "
           "benchmark's own process and count the delivered pings. Counted: the CPU time (user + system, "
           "`getrusage`) of the child process from `play` until the store is empty: every thread of the library, "
           "those that ended included, and the CPU of the host's calls on the calling thread (thread CPU clock "
           "around each call). Left out: the rest of the calling thread (advancing the clock, pacing, waiting), "
           "the collector and configuration server (another process), process start-up and the instance's "
           "getting ready. As in real time, an advance of the manual clock wakes a run loop of the library only "
           "when it makes one of the loop's timers due (earlier versions woke every loop at every advance: "
           "about 3 wake-ups per simulated second that real time does not have). The baseline, the same hour "
           "with the ready instance left idle (same clock, same pacing, no playback), measures the timers an "
           "idle hour has together with whatever the simulation still adds, so it bounds that; it leaves out "
           "the playback itself (the host's calls, the processors' "
           "work, the pings stored and uploaded). Judged on the median hour. The voluntary context switches "
           "(`getrusage`, a thread going to sleep) are those of the whole child process, the benchmark's "
           "pacing sleep included (one per simulated second). The simulated hour is reported, not judged: "
           "its seconds are a millisecond apart, so the library's threads find their caches and their cores "
           "as the last playhead left them, which a real second does not.\n"
           "8. In real time (judged): the same instance, configuration and playback through the public API, on "
           "the library's own clock, in a child process per round. The host's thread gives `play`, "
           "`loadMetadata`, then one playhead at the start of each real second; after a few warm-up seconds the "
           "measured window is a whole number of seconds (by default 180: two periods of the 90-s send timer and "
           "three one-minute segments, whatever their phase); then `end`, and the round waits until every ping "
           "is delivered and deleted. Counted as for the simulated hour (the whole child process less the "
           "calling thread's own pacing and waiting). The hour = the window's CPU at its rate for the hour's "
           "seconds after the warm-up + the CPU of the session's start (`play`, `loadMetadata` and the warm-up "
           "seconds) and of its end (`end` and the delivery of the pings still stored) once; \"playback at "
           "the measured rate\" is the window alone scaled to 3,600 s. Rounds and their length: "
           "`--kestro_realtime_rounds=N`, `--kestro_realtime_seconds=N` (default 3 of 180 s). Judged on the "
           "median round.\n"
           "9. Threads of the process (`/proc/self/task`, sampled every 2 ms) while 1 or 64 ready instances of "
           "one app, made at once, play at once: eight host threads take the instances in turn through play, "
           "metadata, playheads 0 to 45, stop and end, and the figure ends when every instance's pings have "
           "reached the local collector and the instances are released. Less the threads the process had before "
           "the first instance (the benchmark's, the host threads', the local server's). The bound: one worker "
           "thread per instance, the shared pool (at most 8 threads running tasks plus 8 started in place of "
           "threads blocked in waits) and two shared threads (timer loop, network-change watcher): one per "
           "instance + 18. A wait on the network that lasts past a second (a collector that never answers) "
           "stops counting against the pool and may have a thread started in its place; the figure shows the "
           "most such waits at once, which the bound leaves out (none while the local collector answers). Before "
           "the pool had its bound the same benchmark counted 8 threads for 1 instance and 249 for 64 (debug "
           "build).\n";
    // The stream's state covers every write above. A failed write anywhere makes this false even
    // though the file was opened.
    return static_cast<bool>(out);
}

} // namespace quorvel::bench
