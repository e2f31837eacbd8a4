#pragma once
// A configuration document for tests that follow pings from the host's calls to a local
// collector: one tqz tag with the interval cadence, measured by playheads in segments of
// 20 s made of two 10-s slots, each credited after 5 s of viewing, enabled by the
// "onloadmetadata" filter rule. Header-only, so that tests linking only the public library
// can use it too.
#include <nlohmann/json.hpp>

#include <string>

namespace quorvel::testing {

inline constexpr const char* kSegmentPingPath = "/cgi-bin/gn";

/// Pings go to "http://<collectionHost>/cgi-bin/gn?prd=tqz&ci=us-800251&aid=<asset id>&seg=...";
/// `extraGlobals` are added to (or replace) the document's globals.
inline std::string segmentConfigurationDocument(const std::string& collectionHost,
                                                const nlohmann::json& extraGlobals = nlohmann::json::object()) {
    using Json = nlohmann::json;
    const std::string url = "|!zub_prefprotocol!|://" + collectionHost + kSegmentPingPath +
                            "?prd=tqz&ci=|!zub_clientid!|&aid=|!zub_assetid!|&seg=|!zub_currseg!|"
                            "&du=|!zub_duration!|&tsv=|!zub_timespentviewing!|&sts=|!zub_segmenttimespent!|"
                            "&sp=|!zub_segmentprefix!|&st=|!zub_sendtime!|";
    const Json enable = {{"tagvar", {{"name", "zub_product"}, {"value", "tqz"}}},
                         {"cond", {"zub_product"}},
                         {"is", {{"type", "+"}, {"value", "tqz"}}},
                         {"then", {{"zub_disabled", "false"}}}};
    Json document = {
        {"zub_globals",
         {{"zub_prefprotocol", "http"},
          {"zub_requestmethod", "GET"},
          {"zub_clientid", "us-800251"},
          {"zub_clientcmsmap", {{"zub_vidtype", "type"}}},
          {"zub_eventfilter", {{"onloadmetadata", Json::array({enable})}}},
          {"zub_tagmap",
           {{"zub_product", {"tqz"}},
            {"zub_cadence", {"interval"}},
            {"zub_url", {url}},
            {"zub_defaults", Json::object()}}}}},
        {"zub_tags",
         Json::array({{{"zub_product", "0"},
                       {"zub_cadence", "0"},
                       {"zub_url", "0"},
                       {"zub_timer", "zub_cmsoffset"},
                       {"zub_segmentlength", "2"},
                       {"zub_segmentvalue", "10"},
                       {"zub_creditvalue", "5"},
                       {"zub_creditflag", "1"},
                       {"zub_segmentprefix", "D"}}})},
    };
    for (auto it = extraGlobals.begin(); it != extraGlobals.end(); ++it) document["zub_globals"][it.key()] = it.value();
    return document.dump(-1, ' ', false, Json::error_handler_t::replace);
}

/// The same document with an hbq tag beside the tqz tag, on the same asset and the same
/// segments: its pings go to "http://<collectionHost>/cgi-bin/gn?prd=hbq&aid=...&seg=...", and
/// a document with "zub_stationurl" makes it ask the station service for each new asset.
inline std::string withHbqTag(const std::string& segmentDocument, const std::string& collectionHost) {
    using Json = nlohmann::json;
    Json document = Json::parse(segmentDocument);
    Json& globals = document["zub_globals"];
    globals["zub_tagmap"]["zub_product"].push_back("hbq");
    globals["zub_tagmap"]["zub_url"].push_back("http://" + collectionHost + kSegmentPingPath +
                                               "?prd=hbq&aid=|!zub_assetid!|&seg=|!zub_currseg!|");
    Json enableHbq = globals["zub_eventfilter"]["onloadmetadata"][0];
    enableHbq["tagvar"]["value"] = "hbq";
    enableHbq["is"]["value"] = "hbq";
    globals["zub_eventfilter"]["onloadmetadata"].push_back(enableHbq);
    Json hbqTag = document["zub_tags"][0];
    hbqTag["zub_product"] = "1";
    hbqTag["zub_url"] = "1";
    document["zub_tags"].push_back(hbqTag);
    return document.dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace quorvel::testing
