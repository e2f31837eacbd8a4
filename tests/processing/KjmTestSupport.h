#pragma once
// The kjmvideo product as the engine holds it: the factory's composition of a content tag
// and an ad tag over a fake engine of real parts (ping store, globals, configuration), with a
// manual clock for the wall time the view patterns measure viewing with. Calls go to the
// composition on its queue, as the engine hands them out.
#include "engine/QvlApiWorker.h"
#include "foundation/QvlUtil.h"
#include "processing/QvlDataProcessFactory.h"
#include "processing/QvlKJMAdDataProcess.h"
#include "processing/QvlKJMVideoDataProcess.h"
#include "processing/QvlPVXComposedDataProcessor.h"

#include "ProcessingTestSupport.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace quorvel::testing::processing {

/// Every variable the KJM processors add, each in its own query parameter.
inline constexpr const char* kKjmUrl =
    "https://collect.example.test/cgi-bin/gn?prd=|![zub_product]!|&aid=|![zub_assetid]!|&sp=|![zub_segmentprefix]!|"
    "&seg=|![zub_currseg]!|&sts=|![zub_segmenttimespent]!|&du=|![zub_duration]!|&cad=|![zub_count_ad]!|"
    "&sad=|![zub_segmenttimespent_ad]!|&live=|![zub_islive]!|&ev=|![zub_eventdata_content]!|&aa=|![zub_assetid_ad]!|"
    "&ct=|![(zub_title_content)]!|&cs=|![zub_sessionid_content]!|&cl=|![zub_islive_content]!|&t=|![(zub_title)]!|"
    "&nest=|![genres]!|&st=|!zub_sendtime!|";

class KjmTest : public ProcessingTest {
protected:
    void SetUp() override {
        ProcessingTest::SetUp();
        // As the engine's name map and a configuration's client map give it: the video type
        // follows the metadata type.
        Value cmsMap = QvlApiWorker::globalNameMap();
        cmsMap["zub_vidtype"] = "type";
        worker_->globals_->setGlobalCmsMap(QvlUtil::clearItemLowercaseDictValues(cmsMap, true));
        factory_ = QvlDataProcessFactory::create();
        factory_->setWorker(worker_);
    }
    void TearDown() override {
        content_.reset();
        ad_.reset();
        composition_.reset();
        ProcessingTest::TearDown();
    }

    /// 20-second segments of two 10-second slots, credited after 5 seconds, measured by playheads.
    static Value segmentTag(const Value& extra = Value::object()) {
        Value tag = {{"zub_timer", "zub_cmsoffset"}, {"zub_segmentlength", "2"}, {"zub_segmentvalue", "10"},
                     {"zub_creditvalue", "5"},        {"zub_creditflag", "1"},      {"zub_segmentprefix", "D"},
                     {"zub_url", kKjmUrl},            {"zub_eventdataenabled", "true"},
                     {"zub_eventdataevents", "play, pause,resume ,stop,mute,rewind,forward"}};
        for (auto it = extra.begin(); it != extra.end(); ++it) tag[it.key()] = it.value();
        return tag;
    }

    /// The composition of a content tag (pid 0) and an ad tag (pid 1).
    bool build(const Value& contentExtra = Value::object(), const Value& adExtra = Value::object(),
               int contentCadence = kInterval) {
        const Value tags = Value::array(
            {tagEntry(kKjmVideo, contentCadence, segmentTag(contentExtra)), tagEntry(kKjmVideo, kStreamDuration, segmentTag(adExtra))});
        const Value globals = {{"zub_eventfilter", {{"onloadmetadata", Value::array({enableRule("kjmvideo")})}}},
                               {"zub_pauseeventtimeoutplayhead", "15"}};
        if (!worker_->loadConfiguration(configurationDocument(tags, globals))) return false;
        worker_->config_->setConfigReady(true);
        composition_ = std::dynamic_pointer_cast<QvlPVXComposedDataProcessor>(factory_->createDataProcessWithPid(0));
        if (!composition_ || factory_->createDataProcessWithPid(1)) return false;
        const auto contents = composition_->methodsForwarder()->videoContentDataProcessors();
        const auto ads = composition_->methodsForwarder()->adDataProcessors();
        if (contents.size() != 1 || ads.size() != 1) return false;
        content_ = std::dynamic_pointer_cast<QvlKJMVideoDataProcess>(contents[0]);
        ad_ = std::dynamic_pointer_cast<QvlKJMAdDataProcess>(ads[0]);
        return content_ && ad_;
    }

    double now() { return clock_.clock().nowSeconds(); }
    /// Runs `block` on the composition's queue.
    void on(const std::function<void()>& block) { composition_->dataProcessQueue()->sync(block); }

    void play() { on([&] { composition_->processStartWithArrivalTime(Value{{"channelname", "kjm"}}, now()); }); }
    void metadata(const Value& dictionary, const std::string& guid) {
        on([&] { composition_->processMetadataWithKjmGuidAndArrivalTime(dictionary, guid, now()); });
    }
    void content(const std::string& assetId, const std::string& guid = "content-guid") {
        metadata(Value{{"type", "content"}, {"assetid", assetId}, {"title", "Title " + assetId}, {"length", "600"}}, guid);
    }
    void ad(const std::string& assetId, const Value& extra = Value::object(), const std::string& guid = "ad-guid") {
        Value dictionary = {{"type", "midroll"}, {"assetid", assetId}, {"title", "Ad " + assetId}};
        for (auto it = extra.begin(); it != extra.end(); ++it) dictionary[it.key()] = it.value();
        metadata(dictionary, guid);
    }
    /// Positions from..to, one wall-clock second apart.
    void heads(int64_t from, int64_t to) {
        for (int64_t position = from; position <= to; ++position) {
            clock_.clock().advance(1);
            on([&] { composition_->processPlayheadPositionWithArrivalTime(position, now()); });
        }
    }
    /// As the engine does at a switch between ad and content, and as the host's stop.
    void stop(uint32_t type = 1) { on([&] { composition_->processStopForTypeWithArrivalTime(type, now()); }); }
    void end() { on([&] { composition_->processEndWithArrivalTimeInternalCall(now(), false); }); }

    /// The query parameters of the stored pings of processor `pid`, oldest first.
    std::vector<std::map<std::string, std::string>> pings(int pid) {
        std::vector<std::map<std::string, std::string>> out;
        for (const auto& row : worker_->uploadRows()) {
            if (row.value("processor", "") == std::to_string(pid)) out.push_back(queryOf(row["msg"].get<std::string>()));
        }
        return out;
    }

    ManualClockScope clock_{1700000000.0};
    std::shared_ptr<QvlDataProcessFactory> factory_;
    std::shared_ptr<QvlPVXComposedDataProcessor> composition_;
    std::shared_ptr<QvlKJMVideoDataProcess> content_;
    std::shared_ptr<QvlKJMAdDataProcess> ad_;
};

} // namespace quorvel::testing::processing
