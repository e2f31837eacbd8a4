// kestro-demo: a host application in miniature. It starts a configuration server and a
// collector on 127.0.0.1, points the library at them, plays one measured session (a pre-roll
// ad, then the content with a pause) and waits until every stored ping has been uploaded.
// The terminal shows the playback and each ping as the collector receives it; the exit
// status tells whether every ping arrived once and the ping store was left empty.
#include "BundledConfig.h"
#include "DemoReport.h"
#include "DemoServers.h"
#include "TrackerSession.h"

#include "quorvel/QuorvelKestro.h"
#include "quorvel/QuorvelPlatform.h"

// Only what the public API cannot tell: the rows left in the ping store, and the collection
// host that the ping templates of the served configuration must name.
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace kestro_demo;
using nlohmann::json;
using quorvel::QuorvelKestro;
using quorvel::QuorvelPlatform;

namespace {

namespace stdfs = std::filesystem;

// Passed to the library as "appid" in appInfo, and also names the directory under "<data
// directory>/Library" where storeRows looks for the ping store files.
constexpr const char* kAppId = "P5E0C7D1A-2B3F-4C8D-9E6A-0F1B2C3D4E5F";
// Placeholder in the configuration text; main replaces every occurrence with
// collectionHostTemplate(collector authority) before the text is parsed as JSON.
constexpr const char* kCollectionHostToken = "@COLLECTION_HOST@";
constexpr const char* kDeviceUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) KestroDemo/1.0";

// The session: a 30 s pre-roll, then 10 minutes of content with a pause half way. Positions
// are sent faster than real time; the pre-roll slowly enough that the content's metadata
// before and after it get arrival times more than a second apart (their pings would
// otherwise be identical, and the collector could not tell them from a ping sent twice).
constexpr int kAdSeconds = 30;
// Also sent as the content's "length" metadata; the pause falls at kContentSeconds / 2, that is
// position 300.
constexpr int kContentSeconds = 600;
// At 25 positions a second, the 31 pre-roll positions (0 to 30) take about 1.24 s. That is what
// keeps the two content loadMetadata calls more than a second apart.
constexpr double kAdPositionsPerSecond = 25;
// At 200 a second, each half of the content (301 positions) takes about 1.5 s of wall time.
constexpr double kContentPositionsPerSecond = 200;
// Time between the stop at the pause and the resumed positions; the offline-first network comes
// back only after it.
constexpr auto kPauseLength = std::chrono::milliseconds(300);

// Limits in seconds, used with waitFor and waitForConfiguration. They are also handed on to
// runTrackerSession.
constexpr double kConfigurationWait = 10.0;
constexpr double kUploadWait = 20.0;
constexpr double kShutdownWait = 5.0;

/// Products whose tags in the sample configuration must each deliver pings in this session
/// (for "kjmvideo": the content tag and the ad tag).
const char* const kMeasuredProducts[] = {"tqz", "ypx", "kwd", "kjmvideo"};

// An empty string field means the option was not given; the three bools are flags without values.
struct Options {
    std::string configFile;
    std::string configUrl;
    std::string collectorUrl;
    bool offlineFirst = false;
    bool json = false;
    bool verbose = false;
};

void printUsage(FILE* out) {
    std::fputs("usage: kestro-demo [--config FILE] [--config-url URL] [--collector-url URL]\n"
               "                   [--offline-first] [--json] [--verbose]\n"
               "  --config FILE        serve this configuration document instead of the sample\n"
               "  --config-url URL     take the configuration from this server (scheme://host[:port])\n"
               "  --collector-url URL  send the pings to this collector instead of the embedded one\n"
               "  --offline-first      the network is down for the first half of the playback\n"
               "  --json               print a machine-readable report instead of the live display\n"
               "  --verbose            let the library log (DEBUG level) on stderr\n",
               out);
}

/// Options, or nullopt after a usage message. `exitCode` says how to leave on nullopt.
std::optional<Options> parseOptions(int argc, char** argv, int& exitCode) {
    // Returns the options on success and leaves exitCode untouched; only the nullopt paths set it.
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Accepts both "--name=value" and "--name value". The '=' form wins even when its value is
        // empty, so "--config=" leaves the field empty, as if the option were absent.
        auto value = [&](std::string& target) {
            const size_t equals = arg.find('=');
            if (equals != std::string::npos) {
                target = arg.substr(equals + 1);
                return true;
            }
            // A value option given last with no value after it is reported as a bad option, exit
            // status 2.
            if (i + 1 >= argc) return false;
            // Takes the next argument as the value and advances i, so the outer loop does not read
            // it as an option.
            target = argv[++i];
            return true;
        };
        // Only the text before '=' is matched for the value options, so "--config=x" and "--config
        // x" reach the same branch.
        const std::string name = arg.substr(0, arg.find('='));
        bool ok = true;
        if (name == "--config") {
            ok = value(options.configFile);
        } else if (name == "--config-url") {
            ok = value(options.configUrl);
        } else if (name == "--collector-url") {
            ok = value(options.collectorUrl);
        } else if (arg == "--offline-first") {
            options.offlineFirst = true;
        } else if (arg == "--json") {
            options.json = true;
        } else if (arg == "--verbose") {
            options.verbose = true;
        } else if (arg == "--help" || arg == "-h") {
            // Help goes to stdout with exit status 0; bad options print the usage on stderr with
            // status 2.
            printUsage(stdout);
            exitCode = 0;
            return std::nullopt;
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "kestro-demo: bad option %s\n", arg.c_str());
            printUsage(stderr);
            exitCode = 2;
            return std::nullopt;
        }
    }
    return options;
}

/// The run's data directory, removed with everything in it when the demo ends.
class TemporaryDirectory {
public:
    // mkdtemp rewrites the XXXXXX in the buffer in place with a unique name and creates the
    // directory. On failure path_ stays empty, and main checks for that.
    TemporaryDirectory() {
        std::string pattern = (stdfs::temp_directory_path() / "kestro-demo-XXXXXX").string();
        if (mkdtemp(pattern.data())) path_ = pattern;
    }
    ~TemporaryDirectory() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing if removal fails.
        if (!path_.empty()) stdfs::remove_all(path_, ec);
    }
    // Copying is deleted so only one object ever removes the directory.
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    /// Empty when none could be made.
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Only the scheme and authority are kept; any path, query or fragment of the URL is dropped.
struct UrlParts {
    std::string scheme;      // "http" or "https"
    std::string authority;   // host[:port]
};

std::optional<UrlParts> splitUrl(const std::string& url) {
    const size_t mark = url.find("://");
    if (mark == std::string::npos) return std::nullopt;
    UrlParts parts{url.substr(0, mark), url.substr(mark + 3)};
    // When none of "/?#" occurs, find_first_of returns npos and substr keeps the whole remainder.
    parts.authority = parts.authority.substr(0, parts.authority.find_first_of("/?#"));
    if ((parts.scheme != "http" && parts.scheme != "https") || parts.authority.empty()) return std::nullopt;
    return parts;
}

// nullopt only when the file cannot be opened; an empty file gives an empty string.
std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Searching resumes after the inserted text, so a replacement that itself contains `from` is not
// replaced again.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// The replace handler writes invalid UTF-8 as U+FFFD instead of throwing. The default indent of -1
// gives compact output.
std::string dump(const json& value, int indent = -1) {
    return value.dump(indent, ' ', false, json::error_handler_t::replace);
}

// Formats with one decimal, for example 2.345 becomes "2.3 s".
std::string seconds(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f s", value);
    return buffer;
}



// --- status reports of the instance ---------------------------------------------------------

class StatusListener : public quorvel::QuorvelKestroDelegate {
public:
    // The terminal is shared: a report may come on the main queue after the demo let go.
    explicit StatusListener(std::shared_ptr<Terminal> terminal) : terminal_(std::move(terminal)) {}

    // Prints the status line before taking the lock, then records the event. Events that are not
    // JSON objects print with code "?" and an empty description.
    void quorvelKestroEventOccurred(QuorvelKestro*, const quorvel::Value& event) override {
        const std::string code = codeText(event.is_object() ? event.value("EventStatus", json()) : json());
        const std::string description = event.is_object() ? event.value("Event Description", std::string()) : "";
        terminal_->line(timeStamp(secondsSinceStart()) + "  status " + code + ": " + description);
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(event);
        // The code is compared as text; codeText turns a numeric 2001 into "2001" too, so either
        // form marks the configuration as ready and wakes waitForConfiguration.
        if (code == "2001") configured_ = true;
        changed_.notify_all();
    }

    // Errors are only recorded and printed; they never wake waitForConfiguration.
    void quorvelKestroErrorOccurred(QuorvelKestro*, const quorvel::Value& error) override {
        terminal_->line(timeStamp(secondsSinceStart()) + "  status error: " + dump(error));
        std::lock_guard<std::mutex> lock(mutex_);
        errors_.push_back(error);
    }

    // Returns true at once if status 2001 already came. The predicate guards against spurious
    // wakeups, and the result is false only when the limit passes without it.
    bool waitForConfiguration(double limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::duration<double>(limit), [this] { return configured_; });
    }

    // Returns a copy taken under the lock, so the report can read it while callbacks still arrive.
    json events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    json errors() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return errors_;
    }

private:
    // A string code is kept as is, any other value is dumped (2001 becomes "2001"), and a missing
    // code shows as "?".
    static std::string codeText(const json& code) {
        if (code.is_string()) return code.get<std::string>();
        return code.is_null() ? std::string("?") : dump(code);
    }

    std::shared_ptr<Terminal> terminal_;
    // Mutable so that the const getters can lock it.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool configured_ = false;
    // Starts as an empty array so the report shows [] when nothing came.
    json events_ = json::array();
    json errors_ = json::array();
};

// --- the ping store -----------------------------------------------------------------------------

/// The data directory the demo gives the library (set once in main).
std::string gDataDirectory;

/// Runs one query on an open store file; `row` sees each result row's columns as text.
void queryStore(sqlite3* db, const char* sql, const std::function<void(sqlite3_stmt*)>& row) {
    // If preparing fails, for example because a table is missing, `row` is never called and the
    // caller's values stay as they were.
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) return;
    while (sqlite3_step(statement) == SQLITE_ROW) row(statement);
    // Stepping stops at the first result that is not a row, errors included; the statement is
    // finalized in every prepared case.
    sqlite3_finalize(statement);
}

// A NULL column yields an empty string rather than a null pointer.
std::string columnText(sqlite3_stmt* statement, int column) {
    const unsigned char* text = sqlite3_column_text(statement, column);
    return text ? reinterpret_cast<const char*>(text) : "";
}

/// Rows of every ping store file of the app id (one per instance number, in
/// "<data directory>/Library/<app id>/QvlKestro-<n>.sql"), with the first rows of each table
/// when `samples` is set. The demo reads the files itself, read-only, as any host could.
std::vector<StoreRows> storeRows(const std::string& appId, bool samples = false) {
    // The error_code overload of directory_iterator turns a missing or unreadable directory into
    // an empty result instead of an exception.
    std::vector<StoreRows> stores;
    std::error_code ec;
    for (const auto& entry : stdfs::directory_iterator(stdfs::path(gDataDirectory) / "Library" / appId, ec)) {
        const std::string name = entry.path().filename().string();
        const std::string prefix = "QvlKestro-", suffix = ".sql";
        // The name must be strictly longer than prefix plus suffix, so a bare "QvlKestro-.sql" is
        // skipped, as is any other file in the directory.
        if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
            continue;
        }
        sqlite3* db = nullptr;
        // The handle is closed even when opening fails, because sqlite3_open_v2 can return a
        // handle together with an error.
        if (sqlite3_open_v2(entry.path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            sqlite3_close(db);
            continue;
        }
        // Waits up to 1000 ms on a locked database while the library writes, rather than failing
        // the count at once.
        sqlite3_busy_timeout(db, 1000);
        StoreRows rows;
        rows.file = entry.path().string();
        // Each pair binds a table name to the StoreRows field its count goes into, so one loop
        // serves all three tables.
        for (auto [table, count] : {std::pair<const char*, uint32_t*>{"upload", &rows.upload},
                                    {"pending", &rows.pending},
                                    {"session", &rows.session}}) {
            const std::string countSql = std::string("SELECT COUNT(*) FROM ") + table;
            queryStore(db, countSql.c_str(), [&](sqlite3_stmt* st) { *count = static_cast<uint32_t>(sqlite3_column_int64(st, 0)); });
            if (!samples) continue;
            // Up to three oldest rows per table. Messages longer than 160 characters are cut to
            // 157 plus "...", so no sample message exceeds 160 characters.
            const std::string sampleSql = std::string("SELECT processor, msg FROM ") + table + " ORDER BY timestamp LIMIT 3";
            queryStore(db, sampleSql.c_str(), [&](sqlite3_stmt* st) {
                const std::string message = columnText(st, 1);
                rows.samples.push_back(std::string(table) + " pid " + columnText(st, 0) + ": " +
                                       (message.size() > 160 ? message.substr(0, 157) + "..." : message));
            });
        }
        sqlite3_close(db);
        stores.push_back(std::move(rows));
    }
    return stores;
}

/// The host that the library puts into ping URLs for the collection domain: the domain
/// itself when it is a loopback address, else "secure-<server-environment code>.<domain>".
std::string collectionHostTemplate(const std::string& domain) {
    const std::string host = domain.substr(0, domain.find(':'));
    const bool loopback = host == "localhost" ||
                          (!host.empty() && host.find_first_not_of("0123456789.") == std::string::npos);
    return loopback ? domain : "secure-|!zub_sfcode!|." + domain;
}

// Sums StoreRows::total() over all files; no files gives 0.
uint32_t totalRows(const std::vector<StoreRows>& stores) {
    uint32_t total = 0;
    for (const auto& store : stores) total += store.total();
    return total;
}

// Counts only the session table, which the demo treats as the calls recorded before configuration
// and still waiting to be replayed.
uint32_t recordedCommands(const std::vector<StoreRows>& stores) {
    uint32_t total = 0;
    for (const auto& store : stores) total += store.session;
    return total;
}

// --- the session ----------------------------------------------------------------------------------

struct SessionFacts {
    // Number of playheadPosition calls made; after a full run it equals the 633 computed in
    // playSession.
    int playheads = 0;
    double wallSeconds = 0;
};

/// Plays the session. `networkBack` runs at the pause half way through the content.
SessionFacts playSession(QuorvelKestro& kestro, Terminal& terminal, const std::function<void()>& networkBack) {
    // Passed to play() once; the metadata objects below carry their lengths as strings.
    const json playInfo = {{"channelName", "Kestro Demo Channel"},
                           {"mediaURL", "https://media.example.test/kestro-demo/episode-1.m3u8"}};
    const json content = {{"type", "content"},
                          {"assetid", "KD-EP-0001"},
                          {"program", "Kestro Demo"},
                          {"title", "Episode 1: The Upload"},
                          {"length", std::to_string(kContentSeconds)},
                          {"category", "Documentary"},
                          {"ypxtag", "https://tags.example.test/ypx?asset=KD-EP-0001"},
                          {"isfullepisode", "y"},
                          {"adloadtype", "2"}};
    const json preroll = {{"type", "preroll"},
                          {"assetid", "KD-AD-0042"},
                          {"title", "Demo pre-roll"},
                          {"length", std::to_string(kAdSeconds)}};

    SessionFacts facts;
    const double start = secondsSinceStart();
    // 31 pre-roll positions (0 to 30) + 301 content positions (0 to 300) + 301 more (300 to 600) =
    // 633, because position 300 is sent on both sides of the pause. This total is the denominator
    // of the progress bar.
    const int total = kAdSeconds + 1 + kContentSeconds + 2;   // the pause's position is given twice
    auto line = [&terminal](const std::string& text) {
        terminal.line(timeStamp(secondsSinceStart()) + "  host: " + text);
    };
    // Positions go out at a steady pace, however long each call takes.
    auto pacedPositions = [&](int from, int to, double perSecond, const std::string& label) {
        // Each position sleeps until a deadline measured from `begin`, not for a fixed interval,
        // so slow calls do not add up. Example: at 200 a second, position 10 of a run starting at
        // 0 is due (10 - 0 + 1) / 200 = 55 ms after begin.
        const auto begin = std::chrono::steady_clock::now();
        for (int position = from; position <= to; ++position) {
            kestro.playheadPosition(position);
            ++facts.playheads;
            // The fraction is measured over the whole session, so the bar runs on across the ad
            // and both content halves.
            terminal.progress("playback", label + " " + std::to_string(position) + "/" + std::to_string(to) + " s",
                              static_cast<double>(facts.playheads) / total);
            std::this_thread::sleep_until(begin + std::chrono::duration<double>((position - from + 1) / perSecond));
        }
    };

    line("play, content metadata " + content["assetid"].get<std::string>());
    // play and the first content metadata come before the pre-roll, so the content is loaded on
    // both sides of the ad.
    kestro.play(playInfo);
    kestro.loadMetadata(content);
    // Calls that wait for the commands queue: the arrival times are stamped there, so these
    // keep the two content metadata calls at least the pre-roll's length apart.
    (void)kestro.lastEventDict();

    line("pre-roll ad " + preroll["assetid"].get<std::string>());
    // The ad's positions count from 0 independently of the content positions.
    kestro.loadMetadata(preroll);
    pacedPositions(0, kAdSeconds, kAdPositionsPerSecond, "pre-roll");

    line("content resumes after the ad");
    (void)kestro.lastEventDict();
    // The second content metadata comes after the pre-roll's paced positions, so it is stamped at
    // least about 1.24 s after the first.
    kestro.loadMetadata(content);
    // A position counts the seconds since the one before it, and the first after a stop counts
    // nothing: playback resumes at the position where it paused, as a player does, so the
    // pause loses no second of the content.
    constexpr int kPauseAt = kContentSeconds / 2;
    // First half of the content: positions 0 to 300.
    pacedPositions(0, kPauseAt, kContentPositionsPerSecond, "content");
    line("pause at " + std::to_string(kPauseAt) + " s (stop)");
    // stop marks the pause; the next position after it counts no elapsed seconds.
    kestro.stop();
    std::this_thread::sleep_for(kPauseLength);
    // With --offline-first this restores the network only after the pause, so every ping of the
    // first half was queued while offline.
    if (networkBack) networkBack();
    line("playback resumes at " + std::to_string(kPauseAt) + " s");
    // Resumes at 300, the same position where playback stopped.
    pacedPositions(kPauseAt, kContentSeconds, kContentPositionsPerSecond, "content");
    terminal.endProgress();

    line("stop, end");
    // stop then end close the content view before the upload wait begins.
    kestro.stop();
    kestro.end();
    facts.wallSeconds = secondsSinceStart() - start;
    return facts;
}

} // namespace

// Exit status 0 means no problems; 1 means a failed run or a setup failure; 2 means bad options or
// input.
int main(int argc, char** argv) {
    int exitCode = 0;
    const auto parsed = parseOptions(argc, argv, exitCode);
    // --help gives 0 here, a bad option gives 2.
    if (!parsed) return exitCode;
    const Options options = *parsed;

    // --- where things are ---------------------------------------------------------------------
    // Declared first, so it goes last: after the instance and the servers.
    const TemporaryDirectory dataRoot;
    // A reference into dataRoot, valid for all of main because dataRoot is declared before
    // everything that uses it.
    const std::string& dataDirectory = dataRoot.path();
    // Must be set before the first storeRows call, which builds its paths from it.
    gDataDirectory = dataDirectory;
    if (dataDirectory.empty()) {
        std::perror("kestro-demo: temporary data directory");
        return 1;
    }
    // Shared so that the StatusListener can keep the terminal alive if a report comes after main
    // lets go of the instance.
    const auto sharedTerminal = std::make_shared<Terminal>(options.json);
    Terminal& terminal = *sharedTerminal;
    std::vector<std::string> problems;
    std::vector<std::string> notes;

    // All platform settings come before QuorvelKestro::create below.
    QuorvelPlatform::setDataDirectory(dataDirectory);
    QuorvelPlatform::setBundleInfo("com.example.kestrodemo", "Kestro Demo", "1.0");
    QuorvelPlatform::setDeviceUserAgent(kDeviceUserAgent);
    QuorvelPlatform::setAdvertisingIdentifier("6D92078A-8246-4BA4-AE5B-76104861E7DC", true);
    // A store build: the server-environment code comes from the configuration.
    QuorvelPlatform::setProductionBuild(true);

    // Filled in only in the embedded-configuration branch. The observer captures it by reference,
    // so pings see the products read later.
    ProductMap products;
    auto collectorObserver = [&terminal, &products](const ReceivedPing& ping) {
        terminal.line(describePing(ping, products.originOf(ping)));
    };

    std::unique_ptr<Collector> collector;
    UrlParts collectorParts;
    if (options.collectorUrl.empty()) {
        collector = std::make_unique<Collector>(collectorObserver);
        // start() returns the bound port; zero or less means the collector could not listen.
        const int port = collector->start();
        if (port <= 0) {
            std::fputs("kestro-demo: the collector found no port\n", stderr);
            return 1;
        }
        // The embedded collector is always plain http on 127.0.0.1.
        collectorParts = {"http", "127.0.0.1:" + std::to_string(port)};
    } else if (auto parts = splitUrl(options.collectorUrl)) {
        collectorParts = *parts;
    } else {
        std::fprintf(stderr, "kestro-demo: --collector-url needs http(s)://host[:port], not %s\n", options.collectorUrl.c_str());
        return 2;
    }
    // Only host[:port] goes to the library. The scheme reaches it through zub_prefprotocol in the
    // served configuration.
    QuorvelPlatform::setCollectionDomain(collectorParts.authority);

    std::unique_ptr<ConfigServer> configServer;
    std::string configSource;
    json document;
    // Without --config-url the demo serves the configuration itself, either the bundled sample or
    // the --config file.
    if (options.configUrl.empty()) {
        std::optional<std::string> text;
        if (options.configFile.empty()) {
            text = bundledConfiguration();
            configSource = "bundled sample";
        } else {
            text = readFile(options.configFile);
            configSource = options.configFile;
            if (!text) {
                std::fprintf(stderr, "kestro-demo: cannot read %s\n", options.configFile.c_str());
                return 2;
            }
        }
        // The placeholder is replaced in the raw text before parsing, so it may sit inside any
        // JSON string of the document.
        replaceAll(*text, kCollectionHostToken, collectionHostTemplate(collectorParts.authority));
        // The non-throwing parse marks bad input as discarded instead of raising; a valid array or
        // scalar is rejected too.
        document = json::parse(*text, nullptr, false);
        if (document.is_discarded() || !document.is_object()) {
            std::fprintf(stderr, "kestro-demo: %s is no JSON object\n", configSource.c_str());
            return 2;
        }
        // The pings go to the collector with its scheme.
        if (document.contains("zub_globals") && document["zub_globals"].is_object()) {
            // Only set when zub_globals is already an object; otherwise the document is served
            // without it.
            document["zub_globals"]["zub_prefprotocol"] = collectorParts.scheme;
        }
        // Read after the edits so the product map matches exactly what is served.
        products.readConfiguration(document);
        // The server serves the edited document indented by two spaces; every request is logged
        // with its time and path.
        configServer = std::make_unique<ConfigServer>(dump(document, 2), [&terminal](double at, const std::string& path) {
            terminal.line(timeStamp(at) + "  configuration server <- GET " + path);
        });
        const int port = configServer->start();
        if (port <= 0) {
            std::fputs("kestro-demo: the configuration server found no port\n", stderr);
            return 1;
        }
        // The library reaches the embedded server over plain http on loopback, whatever the
        // collector's scheme.
        QuorvelPlatform::setConfigurationBaseURL("http://127.0.0.1:" + std::to_string(port));
    } else if (auto parts = splitUrl(options.configUrl)) {
        // With an external configuration server, --config is only noted, and the product map stays
        // as it was constructed.
        if (!options.configFile.empty()) notes.push_back("--config is ignored with --config-url");
        // Any path in the URL is dropped; only scheme and authority reach the library.
        configSource = parts->scheme + "://" + parts->authority;
        QuorvelPlatform::setConfigurationBaseURL(configSource);
    } else {
        std::fprintf(stderr, "kestro-demo: --config-url needs http(s)://host[:port], not %s\n", options.configUrl.c_str());
        return 2;
    }

    std::string productList;
    // Joins the configured product names with ", "; the banner omits the list when it is empty.
    for (const auto& product : products.configuredProducts()) productList += (productList.empty() ? "" : ", ") + product;
    terminal.line("Kestro demo");
    terminal.line("  data directory   " + dataDirectory);
    terminal.line("  configuration    " + (configServer ? "embedded server, " : std::string()) + configSource +
                  (productList.empty() ? "" : " (products: " + productList + ")"));
    terminal.line("  collector        " + collectorParts.scheme + "://" + collectorParts.authority +
                  (collector ? " (embedded)" : ""));
    terminal.line("  app id           " + std::string(kAppId));
    for (const auto& note : notes) terminal.line("  note: " + note);
    terminal.line("");

    // --- the measured session ---------------------------------------------------------------------
    json appInfo = {{"appid", kAppId}, {"appname", "Kestro Demo"}, {"appversion", "1.0"}, {"sfcode", "lab"}};
    // Sets the library's log level to DEBUG only with --verbose.
    if (options.verbose) appInfo["zub_devdebug"] = "DEBUG";

    // The same listener is also handed to the tracker session later.
    auto listener = std::make_shared<StatusListener>(sharedTerminal);
    // create may return null; the run then goes straight to the shutdown check and the verdict.
    auto kestro = QuorvelKestro::create(appInfo, listener);
    SessionFacts session;
    TrackerSessionFacts trackerSession;
    double uploadWait = 0;
    bool configured = false;
    if (!kestro) {
        problems.push_back("the measurement instance could not be created");
    } else {
        terminal.line("  meter version " + kestro->meterVersion());
        // Blocks for at most kConfigurationWait seconds until status 2001.
        configured = listener->waitForConfiguration(kConfigurationWait);
        if (!configured) {
            problems.push_back("no configuration within " + seconds(kConfigurationWait) + " (status 2001 never came)");
        } else {
            // Calls made before the configuration (the instance's own OTT status among them)
            // are replayed at most 15 a second; new calls queue behind them until they are
            // done, which would slow a fast playback to that pace.
            const uint32_t recorded = recordedCommands(storeRows(kAppId));
            if (recorded > 0) {
                terminal.line("  waiting for " + std::to_string(recorded) + " recorded calls to be replayed");
                // If the recorded calls are not replayed in time, playback starts anyway and only
                // a note is kept.
                if (!waitFor(kConfigurationWait, [] { return recordedCommands(storeRows(kAppId)) == 0; })) {
                    notes.push_back("recorded calls were still waiting when the playback began");
                }
            }
            std::function<void()> networkBack;
            // The embedded collector is told about the offline phase so it can flag pings arriving
            // while the network is down.
            if (options.offlineFirst) {
                terminal.line("  network down: the pings of the first half wait in the store");
                QuorvelPlatform::setNetworkReachable(false);
                if (collector) collector->setOfflinePhase(true);
                // Captures by reference; it runs inside playSession while these locals are still
                // alive.
                networkBack = [&] {
                    QuorvelPlatform::setNetworkReachable(true);
                    if (collector) collector->setOfflinePhase(false);
                    terminal.line("  network back");
                };
            }
            terminal.line("Playback");
            // playSession returns only after end(), so its facts cover the whole playback.
            session = playSession(*kestro, terminal, networkBack);

            // A call that waits for the commands queue: every call above has been handed on.
            (void)kestro->lastEventDict();
            terminal.line("Upload");
            const double waitStart = secondsSinceStart();
            // The highest row count seen so far, used to draw progress against that peak. Example:
            // a peak of 40 with 10 left shows 0.75; if the store was empty from the start, it
            // shows 1.0.
            uint32_t most = 0;
            const bool drained = waitFor(kUploadWait, [&] {
                const uint32_t left = totalRows(storeRows(kAppId));
                most = std::max(most, left);
                terminal.progress("upload", "rows left in the ping store: " + std::to_string(left),
                                  most == 0 ? 1.0 : 1.0 - static_cast<double>(left) / most);
                return left == 0;
            });
            terminal.endProgress();
            // Measures the time spent waiting, whether or not the store emptied.
            uploadWait = secondsSinceStart() - waitStart;
            terminal.line(drained ? "  the ping store is empty after " + seconds(uploadWait)
                                  : "  the ping store still holds rows after " + seconds(uploadWait));

            // A second, shorter session driven through the event tracker, beside the instance.
            terminal.line("Tracker session");
            // The two predicates let the tracker session wait for the replay queue and for the
            // store to empty, using the same store reads as above.
            trackerSession = runTrackerSession(appInfo, listener, terminal, kConfigurationWait, kUploadWait,
                                               [] { return recordedCommands(storeRows(kAppId)) == 0; },
                                               [] { return totalRows(storeRows(kAppId)) == 0; });
            if (!trackerSession.created) problems.push_back("the event tracker could not be created");
            if (trackerSession.created && !trackerSession.configured) problems.push_back("the event tracker got no configuration");
        }
    }

    // The instance goes, as when the host closes its player; its shutdown may store more.
    std::weak_ptr<QuorvelKestro> gone = kestro;
    kestro.reset();
    if (!waitFor(kShutdownWait, [&] { return gone.expired(); })) problems.push_back("the instance did not go away");
    // The final store read, with samples, is taken after shutdown so that any rows stored during
    // shutdown count against the run.
    const std::vector<StoreRows> left = storeRows(kAppId, true);
    // The servers stop only after that read, so late uploads during shutdown could still reach the
    // collector.
    if (collector) collector->stop();
    if (configServer) configServer->stop();

    // --- verdict ----------------------------------------------------------------------------------
    const std::vector<ReceivedPing> pings = collector ? collector->pings() : std::vector<ReceivedPing>{};
    const std::vector<ProductTotals> totals = totalsByProduct(pings, products);
    int duplicates = 0, refused = 0, whileOffline = 0;
    for (const auto& ping : pings) {
        duplicates += ping.duplicate ? 1 : 0;
        refused += ping.refusal.empty() ? 0 : 1;
        // Refused pings are not counted as arriving while offline.
        whileOffline += ping.whileOffline && ping.refusal.empty() ? 1 : 0;
    }
    const uint32_t leftRows = totalRows(left);
    if (leftRows > 0) problems.push_back(std::to_string(leftRows) + " rows left in the ping store");
    if (duplicates > 0) problems.push_back(std::to_string(duplicates) + " pings arrived more than once");
    // Missing products are judged only when the demo saw the pings itself and the configuration
    // arrived.
    if (collector && configured) {
        const auto configuredProducts = products.configuredProducts();
        for (const auto& entry : totals) {
            const bool configuredProduct = std::find(configuredProducts.begin(), configuredProducts.end(),
                                                     entry.product) != configuredProducts.end();
            // Only configured products that received no ping at all go on.
            if (!configuredProduct || entry.pings > 0) continue;
            bool measured = false;
            for (const char* product : kMeasuredProducts) measured = measured || entry.product == product;
            const std::string text = "no " + entry.product + " ping arrived (pid " + entry.pid + ")";
            // Another configuration may hold tags that this session does not exercise.
            if (measured && options.configFile.empty()) {
                problems.push_back(text);
            } else {
                notes.push_back(text);
            }
        }
    }
    if (whileOffline > 0) notes.push_back(std::to_string(whileOffline) + " pings arrived while the network was down");
    if (!collector) notes.push_back("external collector: the demo sees only the ping store");
    // Notes never fail the run; any problem does.
    const bool ok = problems.empty();

    // With --json the whole report goes to stdout as one indented document, in place of the
    // summary.
    if (options.json) {
        json report = {{"ok", ok},
                       {"problems", problems},
                       {"notes", notes},
                       {"app_id", kAppId},
                       {"data_directory", dataDirectory},
                       {"configuration", {{"source", configSource},
                                          {"embedded_server", configServer != nullptr},
                                          {"requests", configServer ? configServer->requests() : 0},
                                          {"ready", configured},
                                          {"products", products.configuredProducts()}}},
                       {"collector", {{"url", collectorParts.scheme + "://" + collectorParts.authority},
                                      {"embedded", collector != nullptr}}},
                       {"offline_first", options.offlineFirst},
                       {"session", {{"ad_seconds", kAdSeconds},
                                    {"content_seconds", kContentSeconds},
                                    {"playheads", session.playheads},
                                    {"wall_seconds", session.wallSeconds},
                                    {"upload_wait_seconds", uploadWait}}},
                       {"tracker_session", {{"events", trackerSession.events},
                                            {"wall_seconds", trackerSession.wallSeconds},
                                            {"store_emptied", trackerSession.uploaded}}},
                       {"events", listener->events()},
                       {"errors", listener->errors()}};
        json pingList = json::array();
        for (const auto& ping : pings) pingList.push_back(pingToJson(ping, products.originOf(ping)));
        report["pings"] = pingList;
        json productList = json::array();
        // acceptedTotal adds up the per-product ping counts; refused and duplicate totals come
        // from the raw ping list above.
        int acceptedTotal = 0;
        uint64_t bytesTotal = 0;
        for (const auto& entry : totals) {
            productList.push_back({{"product", entry.product},
                                   {"pid", entry.pid},
                                   {"pings", entry.pings},
                                   {"bytes", entry.bytes},
                                   {"refused", entry.refused},
                                   {"duplicates", entry.duplicates}});
            acceptedTotal += entry.pings;
            bytesTotal += entry.bytes;
        }
        report["products"] = productList;
        report["totals"] = {{"pings", acceptedTotal}, {"bytes", bytesTotal}, {"refused", refused},
                            {"duplicates", duplicates}, {"while_offline", whileOffline}};
        json stores = json::array();
        for (const auto& store : left) {
            stores.push_back({{"file", store.file}, {"upload", store.upload}, {"pending", store.pending},
                              {"session", store.session}, {"rows", store.samples}});
        }
        report["left_in_store"] = {{"total", leftRows}, {"files", stores}};
        // Written with puts, so it follows whatever the terminal printed during the run.
        std::puts(dump(report, 2).c_str());
    } else {
        terminal.line("");
        terminal.line("Summary");
        // The per-product table needs the embedded collector's pings.
        if (collector) terminal.line(summaryTable(totals));
        terminal.line("  playback: " + std::to_string(session.playheads) + " positions in " + seconds(session.wallSeconds) +
                      "; upload wait " + seconds(uploadWait) +
                      (configServer ? "; configuration requests: " + std::to_string(configServer->requests()) : ""));
        terminal.line("  tracker session: " + std::to_string(trackerSession.events) + " events in " +
                      seconds(trackerSession.wallSeconds));
        terminal.line("  left in the ping store: " + std::to_string(leftRows));
        for (const auto& store : left) {
            if (store.total() == 0) continue;
            terminal.line("    " + store.file + ": upload " + std::to_string(store.upload) + ", pending " +
                          std::to_string(store.pending) + ", session " + std::to_string(store.session));
            for (const auto& sample : store.samples) terminal.line("      " + sample);
        }
        for (const auto& note : notes) terminal.line("  note: " + note);
        for (const auto& problem : problems) terminal.line("  problem: " + problem);
        terminal.line(ok ? "  result: OK, every ping arrived once and the ping store is empty" : "  result: FAILED");
    }

    // Exit status 1 for any problem, including rows left in the store, duplicates or a missing
    // measured product.
    return ok ? 0 : 1;
}
