// Template variables that no caller supplies directly: the day and quarter-hour slots of a
// position, and the parameter string of the wuf product.
#include "foundation/QvlLogger.h"
#include "foundation/QvlUrlParser.h"
#include "foundation/QvlUtil.h"
#include "platform/Text.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace quorvel {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kSecondsPerQuarterHour = 900;
constexpr int64_t kQuarterHoursPerWeek = 672;

/// a - b without overflow: a hostile week start must not make the arithmetic undefined.
int64_t saturatingSub(int64_t a, int64_t b) {
    int64_t out = 0;
    if (!__builtin_sub_overflow(a, b, &out)) return out;
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

bool containsIgnoreCase(const std::string& haystack, std::string_view needle) {
    return text::toLowerAscii(haystack).find(text::toLowerAscii(needle)) != std::string::npos;
}

/// The words of a comma-separated list with every blank removed.
std::vector<std::string> wordsWithoutBlanks(const std::string& list) {
    std::string compact;
    compact.reserve(list.size());
    for (char c : list) {
        if (c != ' ') compact += c;
    }
    std::vector<std::string> words;
    size_t start = 0;
    for (;;) {
        const size_t comma = compact.find(',', start);
        words.push_back(compact.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) return words;
        start = comma + 1;
    }
}

std::string pair(const std::string& key, const std::string& value) { return "&pr=wuf." + key + "," + value; }

} // namespace

bool QvlUrlParser::calculateVariableOffsetName(int64_t t, const Value& offsetName) {
    if (QvlUtil::isNullOrEmpty(offsetName)) return false;
    const auto logger = logger_.lock();
    auto log = [&](const std::string& message) {
        if (logger) logger->logWithLevelMessage(5, message);
    };
    // Reads a variable as a number. An empty variable has no number; a non-empty one that
    // reads as 0 is logged and counts as 0.
    auto numberOf = [&](const char* name, const char* label) -> std::optional<int64_t> {
        const std::string current = valueForKey(name);
        if (current.empty()) return std::nullopt;
        const int64_t number = text::integerValue(current);
        if (number == 0) log(std::string("calculateVariable[") + label + "]: Conversion error: " + current);
        return number;
    };
    auto set = [&](const char* name, int64_t value) { setValueForKey(Value(std::to_string(value)), Value(name)); };
    // Written only on change; an empty variable always receives its value (a slot of 0
    // must not leave it empty).
    auto setIfChanged = [&](const char* name, const char* label, int64_t value) {
        const auto current = numberOf(name, label);
        if (!current || *current != value) set(name, value);
    };

    const int64_t day = t / kSecondsPerDay;
    const int64_t secondsIntoDay = t - day * kSecondsPerDay;
    set("zub_wmday", day + 1);
    set("zub_wmdayqhr", secondsIntoDay / kSecondsPerQuarterHour + 1);

    const int64_t weekStart = numberOf("zub_weekstartutc", "weekStartUTC").value_or(0);
    const int64_t d = saturatingSub(t, weekStart);
    int64_t q = d / kSecondsPerQuarterHour + (d > 0 ? 1 : 0);
    // 673 is the first slot of the next week and 0 the last slot of the week before. A
    // whole number of weeks past the start wraps to 0, as collectors have always received it.
    if (q >= kQuarterHoursPerWeek + 1) {
        q = q % kQuarterHoursPerWeek;
    } else if (q <= 0) {
        q = q % kQuarterHoursPerWeek + kQuarterHoursPerWeek;
    }
    setIfChanged("zub_weekqhr", "weekQhr", q);

    setIfChanged("zub_localday", "localDay", day + 1);

    const bool cmsOffset = offsetName.is_string() && offsetName.get_ref<const std::string&>() == "zub_cmsoffset";
    const int64_t x = cmsOffset ? secondsIntoDay : t;
    setIfChanged("zub_dayqhr", "dayQhr", x / kSecondsPerQuarterHour + 1);
    return true;
}

std::string QvlUrlParser::wufParamForKeyWithDefaultValue(const std::string& key, const std::string& defaultValue) {
    const std::string value = valueForKey("wuf_" + key);
    if (!value.empty()) return pair(key, QvlUtil::uriEncodedString(value));
    if (defaultValue.empty()) return pair(key, "");
    if (!containsIgnoreCase(defaultValue, "&pr=wuf")) return pair(key, defaultValue);
    return defaultValue;
}

std::string QvlUrlParser::processWufData() {
    if (valueForKey("zub_prod").find("wuf") == std::string::npos) return {};

    // Host values go into the query percent-encoded: raw, a blank would break the URL and
    // an "&" or a text holding "&pr=wuf" would add or replace pairs.
    auto encoded = [&](const char* name) { return QvlUtil::uriEncodedString(valueForKey(name)); };

    const std::string sid = wufParamForKey("sid", encoded("zub_sid"));
    const std::string tfid = wufParamForKey("tfid", encoded("zub_tfid"));
    const std::string bcr = wufParamForKey("bcr", encoded("zub_clientid"));
    const std::string epi = wufParamForKey("epi", encoded("zub_title"));
    std::string category;
    for (const char* name : {"zub_censuscategory", "zub_category", "zub_wufcategory"}) {
        category = valueForKey(name);
        if (!category.empty()) break;
    }
    const std::string pgm = wufParamForKey("pgm", QvlUtil::uriEncodedString(category));

    std::string segDefault = pair("seg", "1");
    const std::string chapter = valueForKey("zub_chapter");
    if (!chapter.empty()) {
        const int64_t n = text::integerValue(chapter);
        if (n == 0) {
            if (auto logger = logger_.lock()) {
                logger->logWithLevelMessage(5, "processWufData[numberChapter]: Conversion error: " + chapter);
            }
        } else if (n >= 2) {
            std::string seg = valueForKey("wuf_seg");
            if (seg.empty()) seg = chapter;
            segDefault = pair("seg", QvlUtil::uriEncodedString(seg));
        }
    }
    const std::string seg = wufParamForKey("seg", segDefault);
    const std::string pd = wufParamForKey("pd", "");
    const std::string oad = wufParamForKey("oad", "");
    const std::string fp = wufParamForKey("fp", "");
    const std::string cust1 = wufParamForKey("cust1", "");

    const std::string vidType = valueForKey("zub_vidtype");
    bool contentForm = false;
    if (!vidType.empty()) {
        for (const auto& word : wordsWithoutBlanks(valueForKey("zub_contenttype"))) {
            if (word == vidType) {
                contentForm = true;
                break;
            }
        }
    }

    std::string out;
    if (contentForm) {
        out = sid + tfid + bcr + pgm + epi + seg + pd + oad + fp + cust1;
    } else {
        const std::string brn = wufParamForKey("brn", pair("brn", encoded("zub_clientid")));
        const std::string adUrl = valueForKey("zub_adurl");
        const std::string cte = wufParamForKey("cte", pair("cte", QvlUtil::uriEncodedString(adUrl)));
        std::string ap;
        if (vidType == "midroll") {
            ap = pair("ap", "mid");
        } else if (vidType == "postroll") {
            ap = pair("ap", "post");
        } else if (!vidType.empty()) {
            ap = pair("ap", "pre");
        }
        // A complete pair passes through, so these stay as computed.
        const std::string adSid = wufParamForKey("sid", sid);
        const std::string adBcr = wufParamForKey("bcr", bcr);
        const std::string adPgm = wufParamForKey("pgm", pgm);
        const std::string adEpi = wufParamForKey("epi", epi);
        const std::string adPd = wufParamForKey("pd", pd);
        const std::string adOad = wufParamForKey("oad", oad);
        const std::string pod = wufParamForKey("pod", "");
        const std::string apt = wufParamForKey("apt", "");
        out = adSid + tfid + adBcr + adPgm + adEpi + seg + adPd + brn + ap + cte + adOad + fp + pod + apt + cust1;
    }
    return out + pair("cp", "soc");
}

} // namespace quorvel
