// Figure 5: URL template expansion. The segment ping template of the measurement tags (thirty
// variables, with optional parts, percent-encoding and one MD5 digest) expanded by
// QvlUrlParser, beside a plain one-pass substitution of the same thirty markers by map
// look-up (no template language: no optional parts, no encoding, no digest).
#include "BenchFigures.h"
#include "BenchSupport.h"

#include "foundation/QvlUrlParser.h"

#include <string>
#include <unordered_map>

namespace quorvel::bench {
namespace {

// The thirty values the template reads, shared by both figures so that each expands the same
// input; some carry spaces, '&', ':', '/' or '=', characters a URL cannot carry raw, so the
// encoding step has real work.
Value templateVariables() {
    return Value{{"zub_clientid", "us-800251"},
                 {"zub_stationid", "WXYZ-FM"},
                 {"zub_assetid", "EP-2024-0412 evening/news"},
                 {"zub_title", "Evening News: Weather & Traffic"},
                 {"zub_program", "Evening News"},
                 {"zub_c3", "st,c"},
                 {"zub_currseg", "12"},
                 {"zub_duration", "11111"},
                 {"zub_segmentprefix", "D"},
                 {"zub_segmenttimespent", "60"},
                 {"zub_timespentviewing", "720"},
                 {"zub_breakout", "00"},
                 {"zub_tagpresence", "0"},
                 {"zub_fdcid", "X100zdCIGeIlgZnkYj6UvQ=="},
                 {"zub_pccid", "X100zdCIGeIlgZnkYj6UvQ=="},
                 {"zub_wmday", "3"},
                 {"zub_wmdayqhr", "77"},
                 {"zub_dayqhr", "77"},
                 {"zub_localday", "3"},
                 {"zub_weekqhr", "365"},
                 {"zub_deviceid", "6D92078A-8246-4BA4-AE5B-76104861E7DC"},
                 {"zub_usersessionid", "a3f1c2d4e5b6978812345678"},
                 {"zub_appid", "PB1E2C3D4-E5F6-0718-293A-4B5C6D000001"},
                 {"zub_sdkversion", "ai.7.2.0"},
                 {"zub_osversion", "Debian 12"},
                 {"zub_createtime", "1700000000"},
                 {"zub_arrivaltime", "1700000000"},
                 {"zub_devtime", "1700000001"},
                 {"zub_devtimezone", "+0100"},
                 {"zub_sendtime", "DEFAULTSENDTIME"}};
}

// The dictionary and the template are set up once, outside the timed loop, so each iteration
// measures only one parseWithResult call.
void parserBenchmark(benchmark::State& state) {
    QvlUrlParser parser;
    parser.setDictionary(templateVariables());
    const std::optional<std::string> templ = segmentPingTemplate("127.0.0.1:8080");
    bool complete = false;
    size_t bytes = 0;
    for (auto _ : state) {
        // `complete` is overwritten on every pass, so the check after the loop sees only the last
        // expansion's flag.
        const std::string url = parser.parseWithResult(templ, &complete);
        // The byte total feeds url_bytes, the mean URL length; DoNotOptimize keeps the string from
        // being discarded as unused.
        bytes += url.size();
        benchmark::DoNotOptimize(url.data());
    }
    if (!complete) state.SkipWithError("the template did not expand completely");
    state.SetItemsProcessed(state.iterations());
    setCounter(state, "variables", 30);
    // The mean is guarded against zero iterations; for example, 3 iterations of 900-byte URLs give
    // bytes = 2700 and url_bytes = 900.
    setCounter(state, "url_bytes", state.iterations() ? static_cast<double>(bytes) / state.iterations() : 0);
}

// Copies the text between markers and replaces each "|!...!|" with the map value of its name after
// stripping brackets, parentheses and braces, so "|![zub_title]!|" looks up zub_title. A name
// missing from the map becomes empty, and an unclosed "|!" ends the scan, leaving the rest copied
// as is.
std::string plainSubstitution(const std::string& templ, const std::unordered_map<std::string, std::string>& values) {
    std::string out;
    // Doubling the template size is only a guess that saves reallocations as values replace the
    // shorter markers.
    out.reserve(templ.size() * 2);
    size_t at = 0;
    for (;;) {
        const size_t open = templ.find("|!", at);
        if (open == std::string::npos) break;
        const size_t close = templ.find("!|", open + 2);
        if (close == std::string::npos) break;
        out.append(templ, at, open - at);
        std::string name;
        for (size_t i = open + 2; i < close; ++i) {
            const char c = templ[i];
            if (c != '[' && c != ']' && c != '(' && c != ')' && c != '{' && c != '}') name.push_back(c);
        }
        if (auto it = values.find(name); it != values.end()) out += it->second;
        // Resumes two characters past `close`, just after the "!|" marker.
        at = close + 2;
    }
    out.append(templ, at, std::string::npos);
    return out;
}

void substitutionBaseline(benchmark::State& state) {
    std::unordered_map<std::string, std::string> values;
    const Value variables = templateVariables();
    // get<std::string> expects every value to be a string, which holds for all thirty above.
    for (auto it = variables.begin(); it != variables.end(); ++it) values[it.key()] = it.value().get<std::string>();
    const std::string templ = segmentPingTemplate("127.0.0.1:8080");
    for (auto _ : state) {
        const std::string url = plainSubstitution(templ, values);
        benchmark::DoNotOptimize(url.data());
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

// Both figures report in microseconds; in the smoke run each is cut to three iterations.
void registerTemplateFigure() {
    auto* parser = benchmark::RegisterBenchmark("Template/QvlUrlParser", parserBenchmark);
    auto* plain = benchmark::RegisterBenchmark("Template/PlainSubstitution", substitutionBaseline);
    for (auto* b : {parser, plain}) {
        b->Unit(benchmark::kMicrosecond);
        if (smoke()) b->Iterations(3);
    }
}

} // namespace quorvel::bench
