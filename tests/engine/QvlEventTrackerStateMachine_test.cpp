// The event tracker's checks and state machine, driven through a recording target in place of
// the wrapped measurement instance: for each row a start state (reached by real events), one
// event, the calls it makes in order, the state it leaves and the line it logs.
#include "engine/QvlEventTrackerStateMachine.h"
#include "engine/QvlEventTrackerTarget.h"
#include "platform/Text.h"

#include "HostileInput.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvel {
namespace {

using SM = QvlEventTrackerStateMachine;

// Takes the place of the measurement instance. Each command becomes a text line in calls and
// sequence, records go to records and sequence, and log lines are kept with their levels, so a row
// can compare exact strings.
class RecordingTarget : public QvlEventTrackerTarget {
public:
    // Dictionaries are written as dumped JSON, so an expected string must match the dump exactly;
    // an empty play dictionary gives "play {}".
    void play(const Value& playInfo) override { add("play " + text::dumpJson(playInfo)); }
    void loadMetadata(const Value& metadata) override { add("loadMetadata " + text::dumpJson(metadata)); }
    void playheadPosition(int64_t position) override { add("playheadPosition " + std::to_string(position)); }
    void sendID3(const std::string& tag) override { add("sendID3 " + tag); }
    void updateOTT(const Value& ottInfo) override { add("updateOTT " + text::dumpJson(ottInfo)); }
    void stop() override { add("stop"); }
    void end() override { add("end"); }
    // Always returns true, so the machine treats every opt-out as taken.
    bool userOptOut(const std::string& optOut) override {
        add("userOptOut " + optOut);
        return true;
    }
    // Records join sequence but not calls, so the call lists in the rows stay free of them.
    void recordEvent(const Value& data, const std::string& eventType) override {
        std::lock_guard<std::mutex> lock(mutex_);
        records.emplace_back(eventType, data);
        sequence.push_back("record " + eventType);
    }
    void log(unsigned level, const std::string& message) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines.emplace_back(level, message);
    }

    // Matches only a line at the given level that equals kLogPrefix followed by the message; e.g.
    // logged("x", 5) needs a level-5 line kLogPrefix + "x".
    bool logged(const std::string& message, unsigned level) const {
        for (const auto& [l, m] : lines)
            if (l == level && m == SM::kLogPrefix + message) return true;
        return false;
    }
    // Not locked; used only between events on one thread.
    void clear() {
        calls.clear();
        lines.clear();
        records.clear();
        sequence.clear();
    }

    // Commands only, in the order they were made.
    std::vector<std::string> calls;
    /// The calls and the records together, in the order they were made.
    std::vector<std::string> sequence;
    std::vector<std::pair<unsigned, std::string>> lines;
    std::vector<std::pair<std::string, Value>> records;

private:
    // Locked because CallsFromSeveralThreadsAreTakenOneAtATime adds from two threads.
    void add(std::string call) {
        std::lock_guard<std::mutex> lock(mutex_);
        sequence.push_back(call);
        calls.push_back(std::move(call));
    }
    std::mutex mutex_;
};

// --- fixtures -------------------------------------------------------------------------------

const Value C1 = {{"assetid", "vid-1"}, {"type", "content"}, {"program", "alpha"}};
const Value C1plus = {{"assetid", "vid-1"}, {"episode", "2"}};   // same asset, an added entry
// C1 with C1plus merged in: the stored keys stay and episode is added.
const Value C1merged = {{"assetid", "vid-1"}, {"type", "content"}, {"program", "alpha"}, {"episode", "2"}};
const Value C2 = {{"assetid", "vid-2"}, {"type", "content"}, {"program", "gamma"}};
// PRE, MID and POST cover one ad of each accepted ad type, each with its own asset id.
const Value PRE = {{"assetid", "ad-1"}, {"type", "preroll"}};
const Value MID = {{"assetid", "ad-2"}, {"type", "midroll"}};
const Value POST = {{"assetid", "ad-3"}, {"type", "postroll"}};

// metadata.content carries the dictionary the machine compares with the content it stored.
Value contentPlayhead(const Value& content, int position) {
    return {{"event", "playhead"}, {"type", "content"}, {"playheadPosition", position}, {"metadata", {{"content", content}}}};
}
Value adPlayhead(const Value& content, const Value& ad, int position) {
    return {{"event", "playhead"},
            {"type", "ad"},
            {"playheadPosition", position},
            {"metadata", {{"content", content}, {"ad", ad}}}};
}
// A content playhead that has an id3Data tag but neither a position nor metadata.
Value id3Only(const std::string& tag = "tag-1") { return {{"event", "playhead"}, {"type", "content"}, {"id3Data", tag}}; }
// Only the event key, as used for pause, complete and adStop.
Value named(const char* event) { return {{"event", event}}; }

std::string load(const Value& metadata) { return "loadMetadata " + text::dumpJson(metadata); }
// Ad metadata is loaded with a zub_adstop entry holding the adStop count as a string; e.g. after
// one adStop, loadAd(PRE, 1) is PRE with zub_adstop "1".
std::string loadAd(const Value& ad, int adStops = 0) {
    Value withCounter = ad;
    withCounter["zub_adstop"] = std::to_string(adStops);
    return load(withCounter);
}
std::string ph(int position) { return "playheadPosition " + std::to_string(position); }
// play is expected with an empty dictionary in every row.
const std::string kPlay = "play {}";

// One table row: prelude events reach the start state, and then only the event's calls, state and
// log line are checked.
struct Row {
    const char* name;
    std::vector<Value> prelude;   // events that lead to the start state
    Value event;
    std::vector<std::string> calls;
    unsigned state;
    std::string log;   // level 5 for the state machine's own lines
};

// Each row gets a fresh target and machine; the prelude's calls and lines are cleared, so the
// checks cover only the row's own event.
void runRows(const std::vector<Row>& rows) {
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingTarget target;
        SM machine(target);
        for (const auto& event : row.prelude) machine.trackEvent(event);
        target.clear();
        machine.trackEvent(row.event);
        EXPECT_EQ(target.calls, row.calls);
        EXPECT_EQ(machine.currentState(), row.state);
        EXPECT_TRUE(target.logged(row.log, 5)) << row.log;
    }
}

// --- content playhead -------------------------------------------------------------------------

TEST(QvlEventTrackerStateMachine, ContentPlayheadTable) {
    // Has a position, a tag and content metadata without an asset id; from the ad state this loads
    // the merge and sends only the tag, with no playhead.
    const Value pureId3InAd = {{"event", "playhead"},
                               {"type", "content"},
                               {"playheadPosition", 10},
                               {"id3Data", "tag-1"},
                               {"metadata", {{"content", {{"program", "omega"}}}}}};
    // The stored C1 merged with program omega, which is what that row expects loaded.
    Value mergedOmega = C1;
    mergedOmega["program"] = "omega";
    // From idle or completed, new content starts with play, load and playhead. In content, another
    // asset id starts again, and a merge equal to the stored metadata loads nothing. From an ad, a
    // new asset adds end before play, but after a postroll end is left out and play is sent even
    // for the same content. From paused the same metadata is loaded again.
    const std::vector<Row> rows = {
        {"idle", {}, contentPlayhead(C1, 10), {kPlay, load(C1), ph(10)}, SM::kContent,
         "(playhead,type=content,state=idle -> newState=content) started new content"},
        {"completed", {contentPlayhead(C1, 5), named("complete")}, contentPlayhead(C2, 10), {kPlay, load(C2), ph(10)},
         SM::kContent, "(playhead,type=content,state=completed -> newState=content) started new content"},
        {"content, no metadata at all", {id3Only()}, id3Only("tag-2"), {"sendID3 tag-2"}, SM::kContent,
         "(playhead,type=content,state=content) no new and previous content metadata, keep sending playheads and id3 "
         "tags for content"},
        {"content, same metadata", {contentPlayhead(C1, 5)}, contentPlayhead(C1, 10), {ph(10)}, SM::kContent,
         "(playhead,type=content,state=content) same content metadata, keep sending playheads and id3 tags for content"},
        {"content, other asset", {contentPlayhead(C1, 5)}, contentPlayhead(C2, 10), {kPlay, load(C2), ph(10)},
         SM::kContent, "(playhead,type=content,state=content) different content assetId, started new content"},
        {"content, merged differs", {contentPlayhead(C1, 5)}, contentPlayhead(C1plus, 10), {load(C1merged), ph(10)},
         SM::kContent,
         "(playhead,type=content,state=content) new metadata is different, merge dictionaries and update metadata if "
         "needed"},
        {"content, merged is the stored", {contentPlayhead(C1, 5)}, contentPlayhead(Value{{"assetid", "vid-1"}}, 10),
         {ph(10)}, SM::kContent,
         "(playhead,type=content,state=content) new metadata is different, merge dictionaries and update metadata if "
         "needed"},
        {"ad, no content asset id", {adPlayhead(C1, PRE, 1)}, pureId3InAd, {load(mergedOmega), "sendID3 tag-1"},
         SM::kContent,
         "(playhead,type=content,state=ad) previous state ad, no content assetId, process pure KXBM call and change "
         "state to content"},
        {"ad, same content", {adPlayhead(C1, PRE, 1)}, contentPlayhead(C1, 10), {load(C1), ph(10)}, SM::kContent,
         "(playhead,type=content,state=ad -> newState=content) same content metadata, ad started for content"},
        {"ad postroll, same content", {adPlayhead(C1, POST, 1)}, contentPlayhead(C1, 10), {kPlay, load(C1), ph(10)},
         SM::kContent, "(playhead,type=content,state=ad -> newState=content) same content metadata, ad started for content"},
        {"ad, new asset", {adPlayhead(C1, MID, 1)}, contentPlayhead(C2, 10), {"end", kPlay, load(C2), ph(10)},
         SM::kContent,
         "(playhead,type=content,state=ad -> newState=content) new content metadata, new content assetId, started new "
         "content after ad"},
        {"ad postroll, new asset", {adPlayhead(C1, POST, 1)}, contentPlayhead(C2, 10), {kPlay, load(C2), ph(10)},
         SM::kContent,
         "(playhead,type=content,state=ad -> newState=content) new content metadata, new content assetId, started new "
         "content after ad"},
        {"ad, same asset", {adPlayhead(C1, PRE, 1)}, contentPlayhead(C1plus, 10), {load(C1plus), ph(10)}, SM::kContent,
         "(playhead,type=content,state=ad -> newState=content) new content metadata, same content assetId, updated "
         "content metadata after ad"},
        {"ad postroll, same asset", {adPlayhead(C1, POST, 1)}, contentPlayhead(C1plus, 10), {kPlay, load(C1plus), ph(10)},
         SM::kContent,
         "(playhead,type=content,state=ad -> newState=content) new content metadata, same content assetId, updated "
         "content metadata after ad"},
        {"paused, no metadata at all", {id3Only(), named("pause")}, id3Only("tag-2"), {"sendID3 tag-2"}, SM::kContent,
         "(playhead,type=content,state=content) no new and previous content metadata, resume sending id3 tag for "
         "content"},
        {"paused, same metadata", {contentPlayhead(C1, 5), named("pause")}, contentPlayhead(C1, 10), {load(C1), ph(10)},
         SM::kContent,
         "(playhead,type=content,state=content) same content metadata, resume sending playheads and id3 tags for "
         "content"},
        {"paused, other asset", {contentPlayhead(C1, 5), named("pause")}, contentPlayhead(C2, 10),
         {kPlay, load(C2), ph(10)}, SM::kContent,
         "(playhead,type=content,state=content) different content assetId, started new content"},
        {"paused, merged", {contentPlayhead(C1, 5), named("pause")}, contentPlayhead(C1plus, 10),
         {load(C1merged), ph(10)}, SM::kContent,
         "(playhead,type=content,state=content) new metadata is different, merge dictionaries and update metadata if "
         "needed"},
    };
    runRows(rows);
}

TEST(QvlEventTrackerStateMachine, ContentPlayheadStoresWhatTheRowSaysAndClearsTheAd) {
    RecordingTarget target;
    SM machine(target);
    machine.trackEvent(adPlayhead(C1, PRE, 1));
    // Coming from an ad, the new metadata replaces the stored content as given, not merged: C1plus
    // lacks C1's type and program.
    machine.trackEvent(contentPlayhead(C1plus, 10));
    EXPECT_EQ(machine.contentMetadata(), C1plus);
    // Returning to content clears the stored ad.
    EXPECT_TRUE(machine.adMetadata().is_null());
    // In the content state the new dictionary is merged in: season is added and episode is kept.
    machine.trackEvent(contentPlayhead(Value{{"assetid", "vid-1"}, {"season", "3"}}, 11));
    EXPECT_EQ(machine.contentMetadata(), (Value{{"assetid", "vid-1"}, {"episode", "2"}, {"season", "3"}}));
    machine.trackEvent(id3Only());   // no new content: the merge keeps the stored one
    EXPECT_EQ(machine.contentMetadata(), (Value{{"assetid", "vid-1"}, {"episode", "2"}, {"season", "3"}}));
}

TEST(QvlEventTrackerStateMachine, ContentPlayheadWithoutPositionOrTagChangesNothing) {
    RecordingTarget target;
    SM machine(target);
    // Content metadata alone, with neither a position nor an id3 tag.
    machine.trackEvent(Value{{"event", "playhead"}, {"type", "content"}, {"metadata", {{"content", C1}}}});
    EXPECT_TRUE(target.calls.empty());
    EXPECT_EQ(machine.currentState(), SM::kIdle);
    // A level-2 warning, unlike the level-5 transition lines.
    EXPECT_TRUE(target.logged("PlayheadPosition and id3Data are missing", 2));
}

// --- ad playhead ------------------------------------------------------------------------------

TEST(QvlEventTrackerStateMachine, AdPlayheadTable) {
    // From idle an ad starts the content first: play, content load, ad load with its adStop count,
    // playhead; a postroll from idle ends the content before the ad loads. Leaving a postroll for
    // another type plays the content again, and a postroll after a preroll ends it first. From
    // completed only a postroll of the same content goes on without play; the midroll row gets
    // play but logs the same postroll line.
    const std::vector<Row> rows = {
        {"idle", {}, adPlayhead(C1, PRE, 3), {kPlay, load(C1), loadAd(PRE), ph(3)}, SM::kAd,
         "(playhead,type=ad,state=idle -> newState=ad) started preroll for new content"},
        {"idle, postroll", {}, adPlayhead(C1, POST, 3), {kPlay, load(C1), "end", loadAd(POST), ph(3)}, SM::kAd,
         "(playhead,type=ad,state=idle -> newState=ad) started preroll for new content"},
        {"content, same content", {contentPlayhead(C1, 5)}, adPlayhead(C1, MID, 3), {loadAd(MID), ph(3)}, SM::kAd,
         "(playhead,type=ad,state=content -> newState=ad) same content metadata, ad interrupted content"},
        {"content, same asset", {contentPlayhead(C1, 5)}, adPlayhead(C1plus, MID, 3),
         {load(C1plus), loadAd(MID), ph(3)}, SM::kAd,
         "(playhead,type=ad,state=content -> newState=ad) new content metadata, same content assetId, ad started for "
         "updated content"},
        {"content, other asset", {contentPlayhead(C1, 5)}, adPlayhead(C2, PRE, 3),
         {kPlay, load(C2), loadAd(PRE), ph(3)}, SM::kAd,
         "(playhead,type=ad,state=content -> newState=ad) new content metadata, new content assetId, new content "
         "started with preroll"},
        {"ad, same content and ad", {adPlayhead(C1, PRE, 1)}, adPlayhead(C1, PRE, 2), {ph(2)}, SM::kAd,
         "(playhead,type=ad,state=ad) same content metadata, same ad metadata, keep sending playheads"},
        {"ad, new ad", {adPlayhead(C1, PRE, 1)}, adPlayhead(C1, MID, 2), {loadAd(MID), ph(2)}, SM::kAd,
         "(playhead,type=ad,state=ad) same content metadata, new ad metadata, new ad started for the same content"},
        {"ad, postroll after postroll", {adPlayhead(C1, POST, 1)}, adPlayhead(C1, Value{{"assetid", "ad-4"}, {"type", "postroll"}}, 2),
         {loadAd(Value{{"assetid", "ad-4"}, {"type", "postroll"}}), ph(2)}, SM::kAd,
         "(playhead,type=ad,state=ad) same content metadata, new ad metadata, new ad started for the same content"},
        {"ad, preroll after postroll", {adPlayhead(C1, POST, 1)}, adPlayhead(C1, PRE, 2),
         {kPlay, load(C1), loadAd(PRE), ph(2)}, SM::kAd,
         "(playhead,type=ad,state=ad) same content metadata, new ad metadata, new ad started for the same content"},
        {"ad, postroll after preroll", {adPlayhead(C1, PRE, 1)}, adPlayhead(C1, POST, 2), {"end", loadAd(POST), ph(2)},
         SM::kAd,
         "(playhead,type=ad,state=ad) same content metadata, new ad metadata, new ad started for the same content"},
        {"ad, same asset", {adPlayhead(C1, PRE, 1)}, adPlayhead(C1plus, MID, 2), {load(C1plus), loadAd(MID), ph(2)},
         SM::kAd,
         "(playhead,type=ad,state=ad) new content metadata, same content assetId, new ad started for updated content"},
        {"ad postroll, same asset", {adPlayhead(C1, POST, 1)}, adPlayhead(C1plus, MID, 2),
         {kPlay, load(C1plus), loadAd(MID), ph(2)}, SM::kAd,
         "(playhead,type=ad,state=ad) new content metadata, same content assetId, new ad started for updated content"},
        {"ad, other asset", {adPlayhead(C1, PRE, 1)}, adPlayhead(C2, PRE, 2), {"end", kPlay, load(C2), loadAd(PRE), ph(2)},
         SM::kAd, "(playhead,type=ad,state=ad) new content metadata, new content assetId, new content started with preroll"},
        {"ad postroll, other asset", {adPlayhead(C1, POST, 1)}, adPlayhead(C2, PRE, 2), {kPlay, load(C2), loadAd(PRE), ph(2)},
         SM::kAd, "(playhead,type=ad,state=ad) new content metadata, new content assetId, new content started with preroll"},
        {"paused, same content", {adPlayhead(C1, PRE, 1), named("pause")}, adPlayhead(C1, PRE, 2), {loadAd(PRE), ph(2)},
         SM::kAd, "(playhead,type=ad,state=paused -> newState=ad) same content metadata, resumed ad from pause "},
        {"paused, same asset", {adPlayhead(C1, PRE, 1), named("pause")}, adPlayhead(C1plus, PRE, 2),
         {load(C1plus), loadAd(PRE), ph(2)}, SM::kAd,
         "(playhead,type=ad,state=paused -> newState=ad) new content metadata, same content assetId, resumed ad for "
         "updated content"},
        {"paused, other asset", {adPlayhead(C1, PRE, 1), named("pause")}, adPlayhead(C2, PRE, 2),
         {kPlay, load(C2), loadAd(PRE), ph(2)}, SM::kAd,
         "(playhead,type=ad,state=paused -> newState=ad) new content metadata, new content assetId, new content is "
         "started with preroll"},
        {"completed, other content", {contentPlayhead(C1, 5), named("complete")}, adPlayhead(C2, PRE, 1),
         {kPlay, load(C2), loadAd(PRE), ph(1)}, SM::kAd,
         "(playhead,type=ad,state=completed -> newState=ad) new content metadata preroll is started for new content"},
        {"completed, same content, postroll", {contentPlayhead(C1, 5), named("complete")}, adPlayhead(C1, POST, 1),
         {loadAd(POST), ph(1)}, SM::kAd,
         "(playhead,type=ad,state=completed -> newState=postrollAd) same content metadata, postroll is started for the "
         "same content"},
        {"completed, same content, midroll", {contentPlayhead(C1, 5), named("complete")}, adPlayhead(C1, MID, 1),
         {kPlay, load(C1), loadAd(MID), ph(1)}, SM::kAd,
         "(playhead,type=ad,state=completed -> newState=postrollAd) same content metadata, postroll is started for the "
         "same content"},
    };
    runRows(rows);
}

TEST(QvlEventTrackerStateMachine, AdPlayheadRefusalsAndWarnings) {
    RecordingTarget target;
    SM machine(target);
    // Missing content metadata, missing playhead and tag: nothing changes.
    machine.trackEvent(Value{{"event", "playhead"}, {"type", "ad"}, {"playheadPosition", 1}, {"metadata", {{"ad", PRE}}}});
    // Refused at level 2: the ad playhead carries no content metadata.
    EXPECT_TRUE(target.logged("Content metadata is missing", 2));
    // Both metadata parts, but no position and no tag.
    machine.trackEvent(Value{{"event", "playhead"}, {"type", "ad"}, {"metadata", {{"content", C1}, {"ad", PRE}}}});
    EXPECT_TRUE(target.logged("PlayheadPosition and id3Data are missing", 2));
    // Neither refusal reached the target or left idle.
    EXPECT_TRUE(target.calls.empty());
    EXPECT_EQ(machine.currentState(), SM::kIdle);
    // Missing asset ids are only noted.
    machine.trackEvent(adPlayhead(Value{{"program", "alpha"}}, Value{{"type", "preroll"}}, 1));
    EXPECT_TRUE(target.logged("Content assetId is missing in metadata", 2));
    EXPECT_TRUE(target.logged("Ad assetId is missing in metadata", 2));
    // Missing asset ids only produce warnings; the ad still starts.
    EXPECT_EQ(machine.currentState(), SM::kAd);
}

// --- static, pause, complete, adStop ------------------------------------------------------------

TEST(QvlEventTrackerStateMachine, StaticPauseCompleteAndAdStopTable) {
    const Value page = {{"type", "static"}, {"section", "news"}};
    // The page dictionary has type static, which the static check requires.
    const Value staticView = {{"event", "playhead"}, {"type", "static"}, {"metadata", {{"static", page}}}};
    // Static views load the page metadata and keep the state. Pause and adStop in a postroll lead
    // to completed, in other ads to paused, and both call stop. Complete calls end from content,
    // ad or paused and is ignored in idle and completed. Event names match in any case, as the
    // PAUSE row shows.
    const std::vector<Row> rows = {
        {"static in content", {contentPlayhead(C1, 5)}, staticView, {load(page)}, SM::kContent,
         "(playhead,type=static,state=content) static view"},
        {"static in idle", {}, staticView, {load(page)}, SM::kIdle, "(playhead,type=static,state=idle) static view"},
        {"pause content", {contentPlayhead(C1, 5)}, named("pause"), {"stop"}, SM::kPaused,
         "(pause,state=content -> newState=paused) content is paused"},
        {"pause postroll", {adPlayhead(C1, POST, 1)}, named("pause"), {"stop"}, SM::kCompleted,
         "(pause,state=ad -> newState=completed) postroll is paused"},
        {"pause ad", {adPlayhead(C1, MID, 1)}, named("pause"), {"stop"}, SM::kPaused,
         "(pause,state=ad -> newState=paused) ad is paused"},
        {"pause idle", {}, named("pause"), {}, SM::kIdle, "(pause,state=idle) ignoring pause event"},
        {"pause paused", {contentPlayhead(C1, 5), named("pause")}, named("pause"), {}, SM::kPaused,
         "(pause,state=paused) ignoring pause event"},
        {"pause completed", {contentPlayhead(C1, 5), named("complete")}, named("pause"), {}, SM::kCompleted,
         "(pause,state=completed) ignoring pause event"},
        {"pause in capitals", {contentPlayhead(C1, 5)}, named("PAUSE"), {"stop"}, SM::kPaused,
         "(pause,state=content -> newState=paused) content is paused"},
        {"complete content", {contentPlayhead(C1, 5)}, named("complete"), {"end"}, SM::kCompleted,
         "(complete,state=content -> newState=completed) completed the current content"},
        {"complete ad", {adPlayhead(C1, PRE, 1)}, named("complete"), {"end"}, SM::kCompleted,
         "(complete,state=ad -> newState=completed) completed the current content"},
        {"complete paused", {contentPlayhead(C1, 5), named("pause")}, named("complete"), {"end"}, SM::kCompleted,
         "(complete,state=paused -> newState=completed) completed the current content"},
        {"complete idle", {}, named("complete"), {}, SM::kIdle, "(complete,state=idle) ignoring complete event"},
        {"complete completed", {contentPlayhead(C1, 5), named("complete")}, named("complete"), {}, SM::kCompleted,
         "(complete,state=completed) ignoring complete event"},
        {"adStop postroll", {adPlayhead(C1, POST, 1)}, named("adStop"), {"stop"}, SM::kCompleted,
         "(adStop,state=ad -> newState=completed) postroll is completed"},
        {"adStop ad", {adPlayhead(C1, PRE, 1)}, named("adStop"), {"stop"}, SM::kPaused,
         "(adStop,state=ad -> newState=paused) ad is completed"},
        {"adStop content", {contentPlayhead(C1, 5)}, named("adStop"), {}, SM::kContent,
         "(adStop,state=content) ignoring adStop event"},
    };
    runRows(rows);
}

TEST(QvlEventTrackerStateMachine, EveryAdStopRaisesTheCounterCarriedByLaterAds) {
    RecordingTarget target;
    SM machine(target);
    machine.trackEvent(named("adStop"));   // ignored in idle, still counted
    machine.trackEvent(adPlayhead(C1, PRE, 1));
    // calls[2] is the ad load after play and the content load; it carries 1 from the adStop that
    // was ignored in idle.
    EXPECT_EQ(target.calls[2], loadAd(PRE, 1));
    machine.trackEvent(named("adStop"));
    // Two adStops so far, whatever state each one met.
    EXPECT_EQ(machine.adStopCounter(), 2);
    target.clear();
    // Same content with a new ad: only the ad load, carrying the count 2, and the playhead.
    machine.trackEvent(adPlayhead(C1, MID, 1));
    EXPECT_EQ(target.calls, (std::vector<std::string>{loadAd(MID, 2), ph(1)}));
    // The count is kept in the stored ad metadata as a string.
    EXPECT_EQ(machine.adMetadata()["zub_adstop"], "2");
}

// --- checks -----------------------------------------------------------------------------------

TEST(QvlEventTrackerStateMachine, ValidationMasksAndMessages) {
    struct Case {
        Value event;
        unsigned mask;
        std::string message;   // level 2; empty: none expected
    };
    // OTT data with lower-case keys, used by several cases.
    const Value ott = {{"ottstatus", "1"}, {"otttype", "cast"}};
    // validateEventData only returns a mask of handling bits, or kRejected, and logs; no call
    // reaches the target. Opt-out or OTT alone are handled without an event, but together, or with
    // an unknown key, they need one. A missing or unknown type falls back to content with a
    // warning. A content playhead that has a position but no metadata needs a non-blank id3Data.
    // An ad without a type is reported as (null).
    const std::vector<Case> cases = {
        {Value::object(), SM::kRejected, "TrackEvent ignored. Event data cannot be empty"},
        {{{"optout", "quorvelappsdk://1"}}, SM::kHandleOptOut, ""},
        {{{"optout", "quorvelappsdk://1"}, {"volume", "3"}}, SM::kRejected, "TrackEvent ignored. Missing parameter event"},
        {{{"optout", "quorvelappsdk://1"}, {"volume", "3"}}, SM::kRejected, "Unknown parameter in eventData: volume"},
        {{{"ottdata", ott}}, SM::kHandleOtt, ""},
        {{{"ottdata", Value::object()}}, SM::kRejected, "TrackEvent ignored. Missing parameter event"},
        {{{"optout", "quorvelappsdk://1"}, {"ottdata", ott}}, SM::kRejected, "TrackEvent ignored. Missing parameter event"},
        {{{"event", "seek"}}, SM::kRejected, "TrackEvent ignored. Parameter event has incorrect value"},
        {{{"event", "PAUSE"}}, SM::kHandleEvent, ""},
        {{{"event", "complete"}, {"type", "Static"}}, SM::kRejected,
         "TrackEvent ignored. Complete event with type static is not accepted"},
        {{{"event", "playhead"}, {"playheadposition", "1"}, {"metadata", {{"content", C1}}}}, SM::kHandleEvent,
         "Parameter type does not exist. Using default type content"},
        {{{"event", "playhead"}, {"type", "video"}, {"playheadposition", "1"}, {"metadata", {{"content", C1}}}},
         SM::kHandleEvent, "Parameter type has incorrect value. Using default type content"},
        {{{"event", "playhead"}, {"type", "content"}, {"playheadposition", "1"}}, SM::kRejected,
         "For pure KXBM stream id3Data should be non-blank"},
        {{{"event", "playhead"}, {"type", "content"}, {"id3data", "tag"}}, SM::kHandleEvent, ""},
        {{{"event", "playhead"}, {"type", "content"}, {"metadata", {{"content", {{"assetid", "v"}, {"type", "Preroll"}}}}}},
         SM::kRejected, "TrackEvent ignored. Parameter type for content metadata has incorrect value: Preroll"},
        {{{"event", "playhead"}, {"type", "ad"}, {"metadata", {{"content", C1}}}}, SM::kRejected,
         "TrackEvent ignored. Parameter ad metadata does not exist"},
        {{{"event", "playhead"}, {"type", "ad"}, {"metadata", {{"content", C1}, {"ad", {{"type", "bumper"}}}}}},
         SM::kRejected, "TrackEvent ignored. Parameter type for ad metadata has incorrect value: bumper"},
        {{{"event", "playhead"}, {"type", "ad"}, {"metadata", {{"content", C1}, {"ad", {{"assetid", "a"}}}}}},
         SM::kRejected, "TrackEvent ignored. Parameter type for ad metadata has incorrect value: (null)"},
        {{{"event", "playhead"}, {"type", "static"}}, SM::kRejected,
         "TrackEvent ignored. Parameter static metadata does not exist"},
        {{{"event", "playhead"}, {"type", "static"}, {"metadata", {{"static", {{"type", "page"}}}}}}, SM::kRejected,
         "TrackEvent ignored. Parameter type for static metadata has incorrect value: page"},
        {{{"event", "playhead"}, {"type", "static"}, {"metadata", {{"static", {{"type", "static"}}}}}}, SM::kHandleEvent,
         ""},
        {{{"event", "pause"}, {"optout", "quorvelappsdk://0"}, {"ottdata", ott}, {"buffering", "1"}, {"buttonevent", "x"}},
         SM::kHandleEvent | SM::kHandleOptOut | SM::kHandleOtt, ""},
    };
    // A fresh machine per case, so no state carries over from one mask to the next.
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        RecordingTarget target;
        SM machine(target);
        EXPECT_EQ(machine.validateEventData(cases[i].event), cases[i].mask);
        // An empty message means only the mask is checked.
        if (!cases[i].message.empty()) {
            EXPECT_TRUE(target.logged(cases[i].message, 2)) << cases[i].message;
        }
        EXPECT_TRUE(target.calls.empty());
    }
}

TEST(QvlEventTrackerStateMachine, EdgeCasesOfTrackEvent) {
    {   // idle content playhead: play, metadata, playhead 10; repeated: only the playhead
        RecordingTarget target;
        SM machine(target);
        // Keys are trimmed and lower-cased, also inside the content metadata, as the expected load
        // with assetid and title shows.
        const Value event = {{" Event ", "playhead"}, {"TYPE", "content"}, {"PlayheadPosition", 10},
                             {"metadata", {{"Content", {{"AssetId", "vid-1"}, {"title", "Alpha"}}}}}};
        machine.trackEvent(event);
        const std::string metadata = load(Value{{"assetid", "vid-1"}, {"title", "Alpha"}});
        EXPECT_EQ(target.calls, (std::vector<std::string>{kPlay, metadata, ph(10)}));
        EXPECT_EQ(machine.currentState(), SM::kContent);
        target.clear();
        // Sending the same event again only sends the playhead, because the metadata is unchanged.
        machine.trackEvent(event);
        EXPECT_EQ(target.calls, (std::vector<std::string>{ph(10)}));
    }
    {   // opt-out alone is forwarded and nothing else happens
        RecordingTarget target;
        SM machine(target);
        machine.trackEvent(Value{{"optout", "quorvelappsdk://1"}});
        EXPECT_EQ(target.calls, (std::vector<std::string>{"userOptOut quorvelappsdk://1"}));
        EXPECT_EQ(machine.currentState(), SM::kIdle);
    }
    {   // OTT alone is forwarded, cleaned; with opt-out both are refused
        RecordingTarget target;
        SM machine(target);
        // OTT keys are lower-cased before the dictionary is forwarded.
        machine.trackEvent(Value{{"ottData", {{"OttStatus", "1"}, {"ottType", "cast"}}}});
        EXPECT_EQ(target.calls, (std::vector<std::string>{R"(updateOTT {"ottstatus":"1","otttype":"cast"})"}));
        target.clear();
        // Opt-out with OTT and no event is refused as a whole, so neither is forwarded.
        machine.trackEvent(Value{{"optout", "quorvelappsdk://1"}, {"ottData", {{"ottstatus", "1"}}}});
        EXPECT_TRUE(target.calls.empty());
        EXPECT_TRUE(target.logged("TrackEvent ignored. Missing parameter event", 2));
    }
    {   // opt-out, OTT, then the event, in that order
        RecordingTarget target;
        SM machine(target);
        // A playheadPosition given as the string "7" is forwarded as the number 7.
        machine.trackEvent(Value{{"event", "playhead"}, {"type", "content"}, {"playheadPosition", "7"},
                                 {"optout", "quorvelappsdk://0"}, {"ottData", {{"ottstatus", "0"}}},
                                 {"metadata", {{"content", C1}}}});
        EXPECT_EQ(target.calls, (std::vector<std::string>{"userOptOut quorvelappsdk://0", R"(updateOTT {"ottstatus":"0"})",
                                                          kPlay, load(C1), ph(7)}));
    }
    {   // an ad type outside the vocabulary is refused
        RecordingTarget target;
        SM machine(target);
        // The ad type check runs before any call, so not even play is sent.
        machine.trackEvent(adPlayhead(C1, Value{{"assetid", "ad-1"}, {"type", "interstitial"}}, 1));
        EXPECT_TRUE(target.calls.empty());
        EXPECT_TRUE(target.logged("TrackEvent ignored. Parameter type for ad metadata has incorrect value: interstitial", 2));
    }
}

TEST(QvlEventTrackerStateMachine, RecordsEveryCallAndRefusesWhatIsNoDictionary) {
    RecordingTarget target;
    SM machine(target);
    // Null, an array and a string are each refused, yet each is still recorded.
    machine.trackEvent(Value());
    machine.trackEvent(Value::array({1, 2}));
    machine.trackEvent(Value("text"));
    machine.trackEvent(named("pause"));
    // All four calls, refused or accepted, are recorded under the type trackEvent.
    ASSERT_EQ(target.records.size(), 4u);
    for (const auto& [type, data] : target.records) EXPECT_EQ(type, "trackEvent");
    EXPECT_EQ(target.records[3].second, named("pause"));
    EXPECT_TRUE(target.logged("TrackEvent parameter cannot be nil", 2));
    // The array and the string each log the dictionary message once; null logs its own message.
    EXPECT_EQ(std::count(target.lines.begin(), target.lines.end(),
                         std::make_pair(2u, std::string(SM::kLogPrefix) +
                                                "TrackEvent call requires NSDictionary object as a parameter")),
              2);
    // The accepted event is logged as dumped JSON followed by one space.
    EXPECT_TRUE(target.logged(R"(TrackEvent: {"event":"pause"} )", 2));
    // rfind with position 0 checks that every line starts with the prefix.
    for (const auto& [level, line] : target.lines) EXPECT_EQ(line.rfind(SM::kLogPrefix, 0), 0u) << line;
}

TEST(QvlEventTrackerStateMachine, AnEventWithAnOptOutIsRecordedOnceTheOptOutHasBeenForwarded) {
    // The event log decides as it makes the record whether it may carry the device id: the
    // record of an opt-out comes after the call that stores it, as the instance's own does.
    const struct {
        const char* name;
        Value event;
        std::vector<std::string> sequence;
    } cases[] = {
        {"opt-out alone", Value{{"optout", "quorvelappsdk://1"}},
         {"userOptOut quorvelappsdk://1", "record trackEvent"}},
        {"opt-in alone", Value{{"OptOut", "quorvelappsdk://0"}},
         {"userOptOut quorvelappsdk://0", "record trackEvent"}},
        {"opt-out with an event and OTT",
         Value{{"event", "pause"}, {"optout", "quorvelappsdk://1"}, {"ottData", {{"ottstatus", "1"}}}},
         {"userOptOut quorvelappsdk://1", "record trackEvent", R"(updateOTT {"ottstatus":"1"})"}},
        {"no opt-out", named("pause"), {"record trackEvent"}},
        {"refused", Value{{"optout", "quorvelappsdk://1"}, {"volume", "3"}}, {"record trackEvent"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingTarget target;
        SM machine(target);
        machine.trackEvent(c.event);
        // sequence merges calls and records, so it shows the record placed after userOptOut and
        // before updateOTT; with no opt-out, or a refused event, the record is the only entry.
        EXPECT_EQ(target.sequence, c.sequence);
        ASSERT_EQ(target.records.size(), 1u);
        // The record keeps the event as given, including the mixed-case OptOut key.
        EXPECT_EQ(target.records[0].second, c.event);
    }
}

TEST(QvlEventTrackerStateMachine, EventsBeyondTheInputBoundsAreRefusedWithoutBeingWalked) {
    Value deep = {{"event", "playhead"}, {"type", "content"}, {"id3Data", "t"}};
    // Metadata nested beyond the bound; the rest of the event is valid.
    deep["metadata"] = testing::deeplyNestedObject();
    // A 2 * 1024 * 1024 = 2,097,152-byte tag, used for the size bound.
    Value large = {{"event", "playhead"}, {"type", "content"}, {"id3Data", std::string(2 * 1024 * 1024, 'x')}};
    for (const Value* event : {&deep, &large}) {
        RecordingTarget target;
        SM machine(target);
        machine.trackEvent(*event);
        EXPECT_TRUE(target.calls.empty());
        ASSERT_EQ(target.records.size(), 1u);
        // The record is made with null data rather than the refused input.
        EXPECT_TRUE(target.records[0].second.is_null());
        // Exactly one line, at level 1, starting with the refusal text; no validation message
        // follows, so the input was not walked.
        ASSERT_EQ(target.lines.size(), 1u);
        EXPECT_EQ(target.lines[0].first, 1u);
        EXPECT_EQ(target.lines[0].second.rfind(std::string(SM::kLogPrefix) + "Input is refused: it is ", 0), 0u);
    }
}

TEST(QvlEventTrackerStateMachine, CallsFromSeveralThreadsAreTakenOneAtATime) {
    RecordingTarget target;
    SM machine(target);
    constexpr int kRounds = 200;
    // Each round sends ad, adStop, content and pause, and the two threads use different content.
    auto drive = [&](const Value& content) {
        for (int i = 0; i < kRounds; ++i) {
            machine.trackEvent(adPlayhead(content, PRE, i));
            machine.trackEvent(named("adStop"));
            machine.trackEvent(contentPlayhead(content, i));
            machine.trackEvent(named("pause"));
        }
    };
    std::thread first(drive, C1);
    std::thread second(drive, C2);
    first.join();
    second.join();
    // Every adStop is counted whatever state it meets, so two threads give 2 * 200 = 400.
    EXPECT_EQ(machine.adStopCounter(), 2 * kRounds);
    // Each thread ends with pause after content; pause from content or a preroll leads to paused
    // and is ignored in paused, so whichever pause comes last leaves kPaused.
    EXPECT_EQ(machine.currentState(), SM::kPaused);
}

} // namespace
} // namespace quorvel
