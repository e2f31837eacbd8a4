/*
 * Tests QvlViewPattern by feeding it play positions against a manual clock and checking the slot
 * and segment state, the ping hand-outs and the delegate callbacks that follow. Each test builds a
 * pattern through the fixture with the recording logger and delegate, usually sets a station, then
 * calls run with timed steps and reads the state or drains hand-outs through pingWithParamsFlag.
 * Sizing and numbering rules, the fast-forward rule and colon joining are checked directly. The
 * later groups push extreme positions, odd sizes, corrupted segment state and a delegate that
 * drops the pattern mid-call.
 */
#include "processing/QvlViewPattern.h"

#include "RecordingDoubles.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::testing {
namespace {

// Extreme positions used to check that lapses saturate instead of overflowing and that segment and
// slot arithmetic stays in range.
constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();

// Turns each delegate callback into a short string in call order, so a sequence test can compare
// the whole run against one expected list; the playhead arrival time is kept apart for an exact
// comparison.
class RecordingDelegate : public QvlViewPatternDelegate {
public:
    void didSessionStartedForViewPattern(QvlViewPattern&) override { events.push_back("session"); }
    // arrivalTime is whatever the caller passed as the third argument of addCurrentPosition, not a
    // time the pattern reads itself.
    void didAddedPlayheadWithValue(int64_t value, QvlViewPattern&, double arrivalTime) override {
        events.push_back("playhead " + std::to_string(value));
        arrivalTimes.push_back(arrivalTime);
    }
    void didDetectRewindWithValue(int64_t value, QvlViewPattern&, double) override {
        events.push_back("rewind " + std::to_string(value));
    }
    void didDetectForwardWithValue(int64_t value, QvlViewPattern&, double) override {
        events.push_back("forward " + std::to_string(value));
    }
    void didDetectZeroDurationSegmentForViewPattern(QvlViewPattern&) override { events.push_back("zero"); }

    std::vector<std::string> events;
    std::vector<double> arrivalTimes;
};

// Defaults describe a 300-second segment of five 60-second slots, session type 2, forward
// thresholds 2 and 90, no ping limit and no short format; the sequence cases count on these when
// they give Settings{}.
struct Settings {
    int segment = 300;
    int slot = 60;
    int win = 30;
    int qualifier = 0;
    unsigned type = 2;
    bool creditPause = false;
    int minThreshold = 2;
    int maxThreshold = 90;
    int maxPings = 0;
    int shortFormat = 0;
    int defaultSegment = 0;
};

// run advances the manual clock by advance before handing the position over, so the wall lapse
// between two steps is exactly advance.
struct Step {
    double advance;   // wall-clock seconds before the position arrives
    int64_t position;
    // A separate real lets a test report far-off real positions while the playhead position stays
    // small; the delegate events then show the real value.
    std::optional<int64_t> real = std::nullopt;   // the position when absent
};

// Shared fixture: one clock, one recording logger and one recording delegate per test, reused by
// every pattern a test makes.
class ViewPatternTest : public KestroTest {
protected:
    // Passes the Settings fields in the constructor's order, so any field a test changes reaches
    // the pattern without repeating the long argument list.
    std::shared_ptr<QvlViewPattern> make(const Settings& s) {
        return std::make_shared<QvlViewPattern>(s.segment, s.slot, s.win, s.qualifier, s.type, s.creditPause,
                                                s.minThreshold, s.maxThreshold, s.maxPings, s.shortFormat,
                                                s.defaultSegment, logger_, delegate_);
    }

    // Every step must be accepted; only the negative-position test calls addCurrentPosition
    // directly, since run would flag a refusal as a failure.
    void run(QvlViewPattern& pattern, const std::vector<Step>& steps) {
        for (const auto& step : steps) {
            clock_.clock().advance(step.advance);
            // The clock's current seconds become the arrival time, so the pattern sees the same
            // lapse the step advanced.
            EXPECT_TRUE(pattern.addCurrentPosition(step.position, step.real.value_or(step.position),
                                                   clock_.clock().nowSeconds()));
        }
    }

    /// One hand-out as "result pattern segment timer (segment seconds,session seconds) station",
    /// or nothing for -1.
    std::optional<std::string> handOut(QvlViewPattern& pattern, bool immediately, bool shortPingState = false) {
        // The sentinels differ from anything pingWithParamsFlag writes, so the -1 branch proves
        // the outputs were cleared to empty and zero rather than left alone; the timer is not
        // checked there.
        std::string text = "untouched";
        std::optional<std::string> station;
        int segment = -7, segmentSeconds = -7, sessionSeconds = -7;
        int64_t timer = -7;
        // u'1' is the character written for a marked slot, as the flag test shows with another
        // character.
        const int result = pattern.pingWithParamsFlag(u'1', shortPingState, immediately, &text, &station, &segment,
                                                      &timer, &segmentSeconds, &sessionSeconds);
        if (result < 0) {
            // Nothing marked; the outputs keep their cleared values.
            EXPECT_EQ(text, "");
            EXPECT_EQ(segment, 0);
            EXPECT_EQ(segmentSeconds, 0);
            EXPECT_EQ(sessionSeconds, 0);
            return std::nullopt;
        }
        // For example "5 11111 1 299 (300,300) S": result 5, five marked slots, segment 1, timer
        // 299, 300 segment and 300 session seconds, station S.
        return std::to_string(result) + " " + text + " " + std::to_string(segment) + " " + std::to_string(timer) +
               " (" + std::to_string(segmentSeconds) + "," + std::to_string(sessionSeconds) + ") " +
               station.value_or("(null)");
    }

    // Only the first call may be immediate; the rest drain what is already pending until a call
    // returns -1.
    std::vector<std::string> handOutAll(QvlViewPattern& pattern, bool immediately) {
        std::vector<std::string> out;
        bool first = true;
        while (auto line = handOut(pattern, first && immediately)) {
            out.push_back(*line);
            first = false;
            // A cap of 51 hand-outs ends the loop if the pattern kept producing pings, turning a
            // hang into a failed comparison.
            if (out.size() > 50) break;
        }
        return out;
    }

    // Time moves only through run and explicit advance calls, so every wall lapse in the tests is
    // exact.
    ManualClockScope clock_;
    std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>(5);
    std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
};

// ---- sizes and numbering -------------------------------------------------------------------

TEST_F(ViewPatternTest, SizesFollowTheCreationRules) {
    // Rules shown by the cases: a segment or slot size of zero or less falls back to 300 or 60, a
    // segment is capped at 86400, a slot larger than its segment shrinks to it, and the slot count
    // rounds up, so 300/70 gives four slots of 70 and a fifth of 20.
    struct Case {
        int segment, slot;
        int expectSegment, expectSlot, expectSlots;
    };
    const Case cases[] = {
        {0, 0, 300, 60, 5},            // defaults
        {-5, 30, 300, 30, 10},
        {600, -1, 600, 60, 10},
        {100000, 60, 86400, 60, 1440}, // longer than a day: one segment a day
        {300, 500, 300, 300, 1},       // slot larger than its segment
        {300, 70, 300, 70, 5},         // no multiple: a last, shorter slot
        {200000, 0, 86400, 60, 1440},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.segment) + "/" + std::to_string(c.slot));
        Settings s;
        s.segment = c.segment;
        s.slot = c.slot;
        auto pattern = make(s);
        EXPECT_EQ(pattern->segmentSize(), c.expectSegment);
        EXPECT_EQ(pattern->slotSize(), c.expectSlot);
        EXPECT_EQ(pattern->slotsInSegment(), c.expectSlots);
        // A fresh pattern has no open segment (number -1), no pings and no station.
        EXPECT_EQ(pattern->currentViewSegment().segmentNumber, -1);
        EXPECT_TRUE(pattern->pingList().empty());
        EXPECT_FALSE(pattern->stationId().has_value());
    }
}

TEST_F(ViewPatternTest, SegmentAndSlotNumbers) {
    struct Case {
        int segment, slot;
        int64_t position;
        int expectSegment, expectSlot;
    };
    // Segment numbers count from 1 within the day and slots from 0 within the segment: 86400*3+61
    // is second 61 of the day, so segment 1 slot 1; with the segment capped at 86400, 200000 mod
    // 86400 is 27200 and 27200/60 is slot 453; with 70-second slots 279 is slot 3 and 280 is slot
    // 4.
    const Case cases[] = {
        {300, 60, 0, 1, 0},         {300, 60, 299, 1, 4},     {300, 60, 300, 2, 0},
        {300, 60, 86399, 288, 4},   {300, 60, 86400, 1, 0},   {300, 60, 86400 * 3 + 61, 1, 1},
        {100000, 60, 200000, 1, 453},                          // clamped to a day
        {300, 70, 299, 1, 4},       {300, 70, 280, 1, 4},     {300, 70, 279, 1, 3}, {300, 70, 209, 1, 2},
        {300, 500, 299, 1, 0},      {300, 60, kMax64, static_cast<int>((kMax64 / 300) % 288) + 1,
                                     static_cast<int>((kMax64 % 300) / 60)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.segment) + "/" + std::to_string(c.slot) + " @" + std::to_string(c.position));
        Settings s;
        s.segment = c.segment;
        s.slot = c.slot;
        auto pattern = make(s);
        EXPECT_EQ(pattern->segmentNumberForPosition(c.position), c.expectSegment);
        EXPECT_EQ(pattern->slotNumberForPosition(c.position), c.expectSlot);
    }
}

TEST_F(ViewPatternTest, FastForwardTest) {
    struct Case {
        int minThreshold, maxThreshold;
        int64_t contentLapse, timeLapse;
        bool forward;
    };
    // The cases fit this rule: a lapse is a forward when it is above the minimum and above
    // ceil(1.5 x wall lapse), or above a nonzero maximum; 62 after 41 is not above ceil(61.5) =
    // 62, while 63 is, and 3 after 0 passes where 2 is within the minimum.
    const Case cases[] = {
        {2, 90, 40, 20, true},     // above 1.5 x the wall time
        {2, 90, 30, 20, false},    // exactly 1.5 x
        {2, 90, 100, 100, true},   // above the maximum
        {2, 0, 100, 100, false},   // no maximum rule
        {50, 90, 40, 1, false},    // within the minimum
        {2, 90, 2, 0, false},
        {2, 90, 3, 0, true},
        {2, 90, 62, 41, false},    // ceil(61.5) = 62
        {2, 90, 63, 41, true},
    };
    for (const auto& c : cases) {
        Settings s;
        s.minThreshold = c.minThreshold;
        s.maxThreshold = c.maxThreshold;
        auto pattern = make(s);
        EXPECT_EQ(pattern->isFastForwardForContentLapse(c.contentLapse, c.timeLapse), c.forward)
            << c.contentLapse << " after " << c.timeLapse;
    }
}

TEST_F(ViewPatternTest, ListViewPatternJoinsWithColons) {
    // An empty list joins to an empty string, a single value has no colon.
    EXPECT_EQ(QvlViewPattern::listViewPattern({}), "");
    EXPECT_EQ(QvlViewPattern::listViewPattern({7}), "7");
    EXPECT_EQ(QvlViewPattern::listViewPattern({60, 0, 12}), "60:0:12");
}

// ---- position sequences ----------------------------------------------------------------------

struct SequenceCase {
    const char* name;
    Settings settings;
    std::vector<Step> steps;
    // State after the steps.
    int segment;
    int slot;
    // Seconds per slot in the segment that is still open, as listViewPattern prints them.
    std::string slotSeconds;
    int sessionSeconds;
    // Hand-outs until none is left (the first one immediate when `flush`).
    bool flush;
    // Each entry uses handOut's format; an empty list means the first call already returned -1.
    std::vector<std::string> handouts;
    // Delegate calls, after the station "S" was set.
    std::vector<std::string> events;
};

// Only the named keys change; the rest keep the defaults. An unknown key fails the test, so a
// misspelt setting cannot quietly leave a default in place. Segment and slot sizes are not keys
// and are set directly where needed.
Settings with(std::initializer_list<std::pair<const char*, int>> values) {
    Settings s;
    for (const auto& [key, v] : values) {
        const std::string k = key;
        if (k == "type") s.type = static_cast<unsigned>(v);
        else if (k == "qualifier") s.qualifier = v;
        else if (k == "win") s.win = v;
        else if (k == "min") s.minThreshold = v;
        else if (k == "max") s.maxThreshold = v;
        else if (k == "maxPings") s.maxPings = v;
        else if (k == "creditPause") s.creditPause = v != 0;
        else ADD_FAILURE() << "unknown setting " << k;
    }
    return s;
}

TEST_F(ViewPatternTest, PositionSequences) {
    // Worked trace: in "slot crossings" the first position only anchors, each 60-second step fills
    // one slot, and reaching 300 closes segment 1 with all five slots marked, handed out as timer
    // 299 and (300,300); the last 30 seconds open segment 2, won at the 30-second win size. In
    // "qualifier 2", 90 content seconds after 60 wall seconds is not above ceil(90) or 90, so it
    // is viewed as 60 in slot 0 and 30 in slot 1; winning the second slot makes the early ping,
    // and the final hand-out marks only the newly won slot 2.
    const std::vector<SequenceCase> cases = {
        {"normal play: the first position anchors, then one second per step",
         Settings{}, {{0, 10}, {1, 11}, {1, 12}},
         1, 0, "2:0:0:0:0", 2, false, {},
         {"session", "playhead 10", "playhead 11", "playhead 12"}},

        {"slot crossings and a segment end, then an immediate hand-out",
         Settings{}, {{0, 0}, {60, 60}, {60, 120}, {60, 180}, {60, 240}, {60, 300}, {30, 330}},
         2, 0, "30:0:0:0:0", 330, true,
         {"5 11111 1 299 (300,300) S", "1 10000 2 330 (30,330) S"},
         {"session", "playhead 0", "playhead 60", "playhead 120", "playhead 180", "playhead 240", "playhead 300",
          "playhead 330"}},

        {"fast-forward: 40 content seconds after 20 wall seconds add nothing",
         Settings{}, {{0, 0}, {20, 40}, {1, 41}},
         1, 0, "1:0:0:0:0", 1, false, {},
         {"session", "playhead 0", "playhead 40", "forward 40", "playhead 41"}},

        {"30 content seconds after 20 wall seconds are normal play",
         Settings{}, {{0, 0}, {20, 30}},
         1, 0, "30:0:0:0:0", 30, false, {},
         {"session", "playhead 0", "playhead 30"}},

        {"above the maximum threshold is a forward",
         Settings{}, {{0, 0}, {100, 100}},
         1, 1, "0:0:0:0:0", 0, false, {},
         {"session", "playhead 0", "playhead 100", "forward 100"}},

        {"without a maximum threshold the same jump is viewed",
         with({{"max", 0}}), {{0, 0}, {100, 100}},
         1, 1, "60:40:0:0:0", 100, false, {},
         {"session", "playhead 0", "playhead 100"}},

        {"within the minimum threshold a jump is never a forward",
         with({{"min", 50}}), {{0, 0}, {1, 40}},
         1, 0, "40:0:0:0:0", 40, false, {},
         {"session", "playhead 0", "playhead 40"}},

        {"rewind: playhead first, then the rewind; nothing added",
         Settings{}, {{0, 100}, {10, 110}, {1, 100}},
         1, 1, "0:10:0:0:0", 10, false, {},
         {"session", "playhead 100", "playhead 110", "playhead 100", "rewind 10"}},

        {"a credited slot is reset on re-entry and credited again only by new viewing",
         with({{"type", 1}, {"qualifier", 1}}), {{0, 0}, {30, 30}, {30, 60}, {1, 10}, {30, 40}},
         1, 0, "30:0:0:0:0", 90, true,
         {"1 10000 1 30 (30,30) S", "1 10000 1 40 (60,90) S"},
         {"session", "playhead 0", "playhead 30", "playhead 60", "playhead 10", "rewind 50", "playhead 40"}},

        {"qualifier 2: the early ping comes when a second slot is won",
         with({{"type", 1}, {"qualifier", 2}}), {{0, 0}, {60, 90}, {60, 150}},
         1, 2, "60:60:30:0:0", 150, true,
         {"2 11000 1 90 (90,90) S", "1 00100 1 150 (60,150) S"},
         {"session", "playhead 0", "playhead 90", "playhead 150"}},

        {"session type 0 makes a ping at every position",
         with({{"type", 0}}), {{0, 5}, {1, 6}},
         1, 0, "0:0:0:0:0", 0, false,
         {"1 00000 1 5 (0,0) S", "1 00000 1 6 (0,0) S"},
         {"session", "playhead 5"}},

        {"ping limit 3: no fourth ping",
         with({{"type", 0}, {"maxPings", 3}}), {{0, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}},
         1, 0, "0:0:0:0:0", 0, false,
         {"1 00000 1 1 (0,0) S", "1 00000 1 2 (0,0) S", "1 00000 1 3 (0,0) S"},
         {"session", "playhead 1"}},

        {"a forward into another segment ends the segment",
         Settings{}, {{0, 0}, {10, 10}, {1, 400}},
         2, 1, "0:0:0:0:0", 10, false,
         {"0 00000 1 10 (10,10) S"},
         {"session", "playhead 0", "playhead 10", "playhead 400", "forward 390"}},

        {"session type 4: a new segment empties the list; the qualifier is re-armed",
         with({{"type", 4}, {"max", 0}}), {{0, 0}, {30, 30}, {300, 330}},
         2, 0, "30:0:0:0:0", 330, true,
         {"1 10000 2 330 (30,330) S"},
         {"session", "playhead 0", "playhead 30", "playhead 330"}},

        {"an immediate hand-out without viewing tells of a zero-duration segment",
         Settings{}, {{0, 0}},
         1, 0, "0:0:0:0:0", 0, true, {},
         {"session", "playhead 0", "zero"}},

        {"with credit pause a zero-duration segment is not told",
         with({{"creditPause", 1}}), {{0, 0}},
         1, 0, "0:0:0:0:0", 0, true, {},
         {"session", "playhead 0"}},

        {"viewing below the win size still reports at an immediate segment end",
         Settings{}, {{0, 0}, {10, 10}},
         1, 0, "10:0:0:0:0", 10, true,
         {"0 00000 1 10 (10,10) S"},
         {"session", "playhead 0", "playhead 10"}},
    };

    // The delegate is shared across cases, so its events are cleared before each one; setting
    // station "S" on the fresh pattern records the leading "session" event.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        delegate_->events.clear();
        auto pattern = make(c.settings);
        pattern->setStationId(std::string("S"));
        run(*pattern, c.steps);

        // State is read before the hand-outs, which then drain every pending ping.
        const auto& seg = pattern->currentViewSegment();
        EXPECT_EQ(seg.segmentNumber, c.segment);
        EXPECT_EQ(seg.slotNumber, c.slot);
        EXPECT_EQ(QvlViewPattern::listViewPattern(seg.numberOfSecondsViewedPerSlot), c.slotSeconds);
        EXPECT_EQ(pattern->sessionTotalViewedSeconds(), c.sessionSeconds);

        EXPECT_EQ(handOutAll(*pattern, c.flush), c.handouts);
        // Events are compared after the hand-outs because the zero-duration notice is raised only
        // by an immediate hand-out.
        EXPECT_EQ(delegate_->events, c.events);
    }
}

TEST_F(ViewPatternTest, ArrivalTimeReachesTheDelegate) {
    auto pattern = make(Settings{});
    // The arrival time is passed through as given, even though it has nothing to do with the
    // manual clock.
    EXPECT_TRUE(pattern->addCurrentPosition(5, 5, 1234.5));
    ASSERT_EQ(delegate_->arrivalTimes.size(), 1u);
    EXPECT_EQ(delegate_->arrivalTimes[0], 1234.5);
}

TEST_F(ViewPatternTest, NegativePositionIsRefusedWithoutChange) {
    auto pattern = make(Settings{});
    // A negative position is refused, opens no segment and makes no delegate call.
    EXPECT_FALSE(pattern->addCurrentPosition(-1, 5, 0));
    EXPECT_EQ(pattern->currentViewSegment().segmentNumber, -1);
    EXPECT_TRUE(delegate_->events.empty());
}

TEST_F(ViewPatternTest, QualifierIsDisarmedUntilTheNextSegment) {
    auto pattern = make(with({{"type", 1}, {"qualifier", 2}, {"max", 0}}));
    pattern->setStationId(std::string("S"));
    // The qualifier flag is armed before any viewing.
    EXPECT_TRUE(pattern->createQualifierFlag());
    // Winning the second slot makes the early ping and disarms the flag for the rest of segment 1.
    run(*pattern, {{0, 0}, {60, 90}});
    EXPECT_EQ(pattern->pingList().size(), 1u);
    EXPECT_FALSE(pattern->createQualifierFlag());
    // More won slots in the same segment make no early ping.
    run(*pattern, {{60, 150}, {60, 240}});
    EXPECT_EQ(pattern->pingList().size(), 1u);
    // The next segment re-arms it (episode with a qualifier).
    run(*pattern, {{70, 305}});
    EXPECT_EQ(pattern->currentViewSegment().segmentNumber, 2);
    EXPECT_TRUE(pattern->createQualifierFlag());
}

TEST_F(ViewPatternTest, ImmediateHandOutRestartsTimingAndTheNextPositionOnlyAnchors) {
    auto pattern = make(Settings{});
    pattern->setStationId(std::string("S"));
    run(*pattern, {{0, 0}, {40, 40}});
    // An immediate hand-out of the 40 viewed seconds resets the last view time to 0.
    EXPECT_EQ(handOut(*pattern, true).value_or(""), "1 10000 1 40 (40,40) S");
    EXPECT_EQ(pattern->lastViewTime(), 0.0);
    // A long pause: the next position re-anchors, it adds no seconds and is no forward.
    run(*pattern, {{500, 100}, {5, 105}});
    EXPECT_EQ(pattern->sessionTotalViewedSeconds(), 45);
    EXPECT_EQ(pattern->lastViewTime(), clock_.clock().nowSeconds());
    EXPECT_EQ(delegate_->events.back(), "playhead 105");
    EXPECT_EQ(std::count(delegate_->events.begin(), delegate_->events.end(), "forward 60"), 0);
}

// With credit pause the immediate hand-out leaves the last view time as it was.
TEST_F(ViewPatternTest, CreditPauseKeepsTimingOnImmediateHandOut) {
    auto pattern = make(with({{"creditPause", 1}}));
    pattern->setStationId(std::string("S"));
    run(*pattern, {{0, 0}, {40, 40}});
    const double last = pattern->lastViewTime();
    EXPECT_TRUE(handOut(*pattern, true).has_value());
    EXPECT_EQ(pattern->lastViewTime(), last);
}

TEST_F(ViewPatternTest, ShortPingValue) {
    struct Case {
        const char* name;
        int win;
        std::vector<Step> steps;
        bool force;
        std::string expected;
    };
    // With shortFormat 30 and the short ping state, the pattern text holds viewed seconds instead
    // of slot marks: 47 becomes 60, 60 stays 60 and 0 stays 0. A win size above the seconds viewed
    // gives result 0, and force mode still hands out a ping when nothing was viewed.
    const Case cases[] = {
        {"47 seconds round up to 60", 60, {{0, 0}, {47, 47}}, false, "0 60 1 47 (47,47) S"},
        {"60 seconds stay 60", 61, {{0, 0}, {60, 60}}, false, "0 60 1 60 (60,60) S"},
        {"0 seconds stay 0", 60, {{0, 0}}, true, "0 0 1 0 (0,0) S"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Settings s;
        s.win = c.win;
        s.shortFormat = 30;
        s.maxThreshold = 0;
        auto pattern = make(s);
        pattern->setStationId(std::string("S"));
        run(*pattern, c.steps);
        // Force mode is set only after the steps, so it affects the hand-out alone.
        if (c.force) pattern->setEnableForcePingMode(true);
        EXPECT_EQ(handOut(*pattern, true, true).value_or("none"), c.expected);
        // Force mode is one-shot.
        EXPECT_FALSE(pattern->enableForcePingMode());
    }
}

TEST_F(ViewPatternTest, ShortPingOnlyWhenAskedAndInSessionType2) {
    // Short text is expected only for session type 2 with the short ping state asked for; type 5,
    // or type 2 without it, gives the ordinary slot marks.
    for (unsigned type : {2u, 5u}) {
        for (bool shortState : {true, false}) {
            Settings s;
            s.type = type;
            s.win = 60;
            s.shortFormat = 30;
            auto pattern = make(s);
            pattern->setStationId(std::string("S"));
            run(*pattern, {{0, 0}, {47, 47}});
            const auto line = handOut(*pattern, true, shortState);
            ASSERT_TRUE(line.has_value());
            const bool expectShort = type == 2 && shortState;
            // Searching for a space from index 2 skips the one after the single-digit result, so
            // the prefix is the result and the pattern text, such as "0 60".
            EXPECT_EQ(line->substr(0, line->find(' ', 2)), expectShort ? "0 60" : "0 00000")
                << "type " << type << " short " << shortState;
        }
    }
}

TEST_F(ViewPatternTest, PingBeforeAnyStationStaysPending) {
    // Session type 0 makes a ping at the first position even though no station was set.
    auto pattern = make(with({{"type", 0}}));
    run(*pattern, {{0, 5}});
    ASSERT_EQ(pattern->pingList().size(), 1u);
    // Without a station the hand-out returns -1 and the ping stays in the list unsent.
    EXPECT_FALSE(handOut(*pattern, false).has_value());
    ASSERT_EQ(pattern->pingList().size(), 1u);
    EXPECT_FALSE(pattern->pingList()[0].sent);
}

TEST_F(ViewPatternTest, MissingOutParametersGiveMinusOneAndConsumeNothing) {
    auto pattern = make(with({{"type", 0}}));
    pattern->setStationId(std::string("S"));
    run(*pattern, {{0, 5}});
    int segment = 0, segmentSeconds = 0, sessionSeconds = 0;
    int64_t timer = 0;
    // A missing segment or timer output is refused with -1 and a log line, and the pending ping is
    // neither marked sent nor removed.
    EXPECT_EQ(pattern->pingWithParamsFlag(u'1', false, false, nullptr, nullptr, &segment, nullptr, &segmentSeconds,
                                          &sessionSeconds),
              -1);
    EXPECT_EQ(pattern->pingWithParamsFlag(u'1', false, false, nullptr, nullptr, nullptr, &timer, &segmentSeconds,
                                          &sessionSeconds),
              -1);
    EXPECT_TRUE(logger_->contains("Segment / PingTimer / segPlayTime / SessPlayTime Empty", 5));
    ASSERT_EQ(pattern->pingList().size(), 1u);
    EXPECT_FALSE(pattern->pingList()[0].sent);
    // Pattern and station may be left out.
    EXPECT_EQ(pattern->pingWithParamsFlag(u'1', false, false, nullptr, nullptr, &segment, &timer, &segmentSeconds,
                                          &sessionSeconds),
              1);
    EXPECT_EQ(segment, 1);
    EXPECT_EQ(timer, 5);
}

TEST_F(ViewPatternTest, FlagCharacterMayBeAnyUtf16Unit) {
    auto pattern = make(Settings{});
    pattern->setStationId(std::string("S"));
    run(*pattern, {{0, 0}, {40, 40}});
    std::string text;
    std::optional<std::string> station;
    int segment = 0, segmentSeconds = 0, sessionSeconds = 0;
    int64_t timer = 0;
    // The flag character is given as a UTF-16 unit and written to the UTF-8 text; U+00E9 becomes
    // the two bytes C3 A9, followed by the four unmarked slots.
    EXPECT_EQ(pattern->pingWithParamsFlag(u'\u00e9', false, true, &text, &station, &segment, &timer, &segmentSeconds,
                                          &sessionSeconds),
              1);
    EXPECT_EQ(text, "\xc3\xa9" "0000");
}

TEST_F(ViewPatternTest, PingLimitHoldsAfterHandOutAndStopsAccumulation) {
    // A limit of one ping: the hand-out marks the ping sent but keeps it in the list, where it
    // still counts toward the limit.
    auto pattern = make(with({{"type", 2}, {"maxPings", 1}, {"max", 0}}));
    pattern->setStationId(std::string("S"));
    run(*pattern, {{0, 0}, {40, 40}});
    EXPECT_TRUE(handOut(*pattern, true).has_value());
    ASSERT_EQ(pattern->pingList().size(), 1u);   // sent, still counted
    EXPECT_TRUE(pattern->pingList()[0].sent);
    const int viewed = pattern->sessionTotalViewedSeconds();
    // Once the limit is reached later positions add neither viewed seconds nor pings, and nothing
    // more is handed out.
    run(*pattern, {{0, 50}, {100, 150}, {300, 450}});
    EXPECT_EQ(pattern->sessionTotalViewedSeconds(), viewed);
    EXPECT_EQ(pattern->pingList().size(), 1u);
    EXPECT_FALSE(handOut(*pattern, true).has_value());
}

TEST_F(ViewPatternTest, HandedOutPingsDoNotAccumulateWithoutALimit) {
    // maxPings 0 means no limit; each type 0 position makes a ping, and the drained pings leave
    // the list, so five are pending per round and none are carried into the next.
    auto pattern = make(with({{"type", 0}}));
    pattern->setStationId(std::string("S"));
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 5; ++i) run(*pattern, {{1, round * 10 + i}});
        EXPECT_EQ(pattern->pingList().size(), 5u);
        EXPECT_EQ(handOutAll(*pattern, false).size(), 5u);
        EXPECT_TRUE(pattern->pingList().empty());
    }
}

TEST_F(ViewPatternTest, StationChangeStartsASession) {
    auto pattern = make(Settings{});
    // An absent station is ignored, and an empty one counts as absent, so neither starts a
    // session.
    pattern->setStationId(std::nullopt);   // absent: ignored
    pattern->setStationId(std::string(""));   // equal to an absent station
    EXPECT_TRUE(delegate_->events.empty());
    EXPECT_FALSE(pattern->stationId().has_value());

    pattern->setStationId(std::string("A"));
    run(*pattern, {{0, 0}, {20, 20}});
    EXPECT_EQ(pattern->sessionTotalViewedSeconds(), 20);
    // Setting the same station again keeps the session total; a different one resets it to 0 and
    // records a second "session" event.
    pattern->setStationId(std::string("A"));
    EXPECT_EQ(pattern->sessionTotalViewedSeconds(), 20);
    pattern->setStationId(std::string("B"));
    EXPECT_EQ(pattern->sessionTotalViewedSeconds(), 0);
    EXPECT_EQ(pattern->stationId().value_or(""), "B");
    EXPECT_EQ(std::count(delegate_->events.begin(), delegate_->events.end(), "session"), 2);
}

TEST_F(ViewPatternTest, ResetOnStationChangeClosesTheSegmentAndEmptiesTheList) {
    auto pattern = make(with({{"qualifier", 2}}));
    pattern->setStationId(std::string("A"));
    run(*pattern, {{0, 0}, {40, 40}});
    // Clearing the qualifier flag first shows that the reset re-arms it.
    pattern->setCreateQualifierFlag(false);
    // The reset closes the open segment, empties the ping list including the segment-end ping, and
    // zeroes the segment total.
    pattern->resetOnStationChange();
    EXPECT_EQ(pattern->currentViewSegment().segmentNumber, -1);
    EXPECT_TRUE(pattern->pingList().empty());
    EXPECT_EQ(pattern->segmentTotalViewedSeconds(), 0);
    EXPECT_TRUE(pattern->createQualifierFlag());
    // The segment-end ping went with the list, its effect on the slots stayed.
    EXPECT_EQ(QvlViewPattern::listViewPattern(pattern->currentViewSegment().numberOfSecondsViewedPerSlot),
              "0:0:0:0:0");
    // The next position opens a new segment.
    run(*pattern, {{5, 700}});
    EXPECT_EQ(pattern->currentViewSegment().segmentNumber, 3);
}

TEST_F(ViewPatternTest, ForceModeMakesPingsWithoutViewing) {
    Settings s;
    // The default segment number is used for a forced ping when no segment is open.
    s.defaultSegment = 42;
    auto pattern = make(s);
    pattern->setStationId(std::string("S"));
    pattern->setEnableForcePingMode(true);
    // No segment open: the forced node carries the default segment number.
    EXPECT_EQ(handOut(*pattern, true).value_or(""), "0 00000 42 0 (0,0) S");
    EXPECT_FALSE(pattern->enableForcePingMode());
    // Force mode: a position makes a ping attempt at once.
    pattern->setEnableForcePingMode(true);
    // With force mode on, each of the two positions makes a ping while the session total stays 0.
    run(*pattern, {{0, 10}, {1, 11}});
    EXPECT_EQ(pattern->pingList().size(), 2u);
    EXPECT_EQ(pattern->sessionTotalViewedSeconds(), 0);
}

TEST_F(ViewPatternTest, LogLines) {
    auto pattern = make(Settings{});
    pattern->setStationId(std::string("S"));
    // Trace: 0 to 1 is one viewed second; 100 after 20 wall seconds is forward 99; 50 is rewind
    // 50; 110 after 60 wall seconds is 60 viewed seconds, so the hand-out reports a total of 61.
    run(*pattern, {{0, 0}, {1, 1}, {20, 100}, {1, 50}, {60, 110}});
    EXPECT_TRUE(logger_->contains("Detected Forward: 99", 2));
    EXPECT_TRUE(logger_->contains("Detected Rewind: 50", 2));
    EXPECT_TRUE(logger_->contains("Seg View pattern: type(2), seg(1) pattern 1:0:0:0:0.", 5));
    EXPECT_TRUE(logger_->containsPrefix("View pattern: offset ("));
    EXPECT_TRUE(handOut(*pattern, true).has_value());
    EXPECT_TRUE(logger_->contains("New Ping (2): asset (S) segment (1) sec(0:0:0:0:0) du (61, 61).", 5));
}

// ---- hostile input ---------------------------------------------------------------------------

TEST_F(ViewPatternTest, FarOffRealPositionsNeitherLoopNorOverflow) {
    // A huge minimum threshold: no jump is a forward by lapse, so only the one-day bound
    // keeps a far-off real position from being counted second by second.
    Settings s;
    // The largest int minimum means no lapse passes the minimum test.
    s.minThreshold = std::numeric_limits<int>::max();
    s.maxThreshold = 0;
    auto pattern = make(s);
    pattern->setStationId(std::string("S"));
    // The events show the real positions; each jump of more than a day counts as a forward or
    // rewind and adds nothing. From kMax64 to kMin64 the true difference does not fit in int64_t
    // and is reported as rewind kMax64, while -5 after kMin64 is exactly kMax64 - 4. Only the last
    // step, real 0 to 1, adds a second.
    run(*pattern, {{0, 0, 0},
                   {10, 10, 1000000000},
                   {1, 20, kMax64},
                   {1, 30, kMin64},
                   {1, 40, -5},
                   {1, 50, 1000000000000000},
                   {1, 60, 0},
                   {1, 61, 1}});
    EXPECT_EQ(pattern->sessionTotalViewedSeconds(), 1);
    const std::vector<std::string> expected = {
        "session",
        "playhead 0",
        "playhead 1000000000", "forward 1000000000",
        "playhead " + std::to_string(kMax64), "forward " + std::to_string(kMax64 - 1000000000),
        "playhead " + std::to_string(kMin64), "rewind " + std::to_string(kMax64),
        "playhead -5", "forward " + std::to_string(kMax64 - 4),
        "playhead 1000000000000000", "forward " + std::to_string(1000000000000000 + 5),
        "playhead 0", "rewind 1000000000000000",
        "playhead 1",
    };
    EXPECT_EQ(delegate_->events, expected);
}

TEST_F(ViewPatternTest, MoreThanADayOfNormalPlayIsAForward) {
    Settings s;
    s.maxThreshold = 0;
    auto pattern = make(s);
    pattern->setStationId(std::string("S"));
    // Wall time and content agree, but more than a day apart: not counted second by second.
    run(*pattern, {{0, 0}, {86401, 86401}});
    EXPECT_EQ(pattern->sessionTotalViewedSeconds(), 0);
    EXPECT_EQ(delegate_->events.back(), "forward 86401");
    // Exactly a day is still viewing.
    run(*pattern, {{86400, 86401 + 86400}});
    EXPECT_EQ(pattern->sessionTotalViewedSeconds(), 86400);
}

TEST_F(ViewPatternTest, PositionsNearTheLimitSaturate) {
    Settings s;
    auto pattern = make(s);
    pattern->setStationId(std::string("S"));
    // Counting follows the real positions, 0 to 10, while the position stays near kMax64 - 5; both
    // totals reach 10.
    run(*pattern, {{0, kMax64 - 5, 0}, {10, kMax64 - 5, 10}});
    EXPECT_EQ(pattern->sessionTotalViewedSeconds(), 10);
    EXPECT_EQ(pattern->currentViewSegment().segRealTimer, 10);
}

TEST_F(ViewPatternTest, OddSizesNeverIndexOutsideTheSlots) {
    struct Case {
        int segment, slot;
        std::string afterFullSegment;
    };
    // After 299 viewed seconds: 280 in four 70-second slots and 19 in the fifth; the whole 299 in
    // the single 300-second slot; and with the segment capped to 86400, all 299 in the first of
    // two 43200-second slots.
    const Case cases[] = {
        {300, 70, "70:70:70:70:19"},  // a last, shorter slot
        {300, 500, "299"},            // one slot as large as the segment
        {100000, 43200, "299:0"},     // one segment a day, two slots
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.segment) + "/" + std::to_string(c.slot));
        Settings s;
        s.segment = c.segment;
        s.slot = c.slot;
        s.maxThreshold = 0;
        auto pattern = make(s);
        pattern->setStationId(std::string("S"));
        run(*pattern, {{0, 0}, {299, 299}});
        EXPECT_EQ(QvlViewPattern::listViewPattern(pattern->currentViewSegment().numberOfSecondsViewedPerSlot),
                  c.afterFullSegment);
        EXPECT_TRUE(handOut(*pattern, true).has_value());
        // Re-sizing later keeps the rules; a segment still opens within the slots.
        pattern->setSlotSize(0);
        pattern->setSegmentSize(1000000);
        pattern->resetOnStationChange();
        // Position 86399 is the last second of the day, so the new segment opens at the last slot
        // of the re-sized segment.
        run(*pattern, {{1, 86399}, {10, 86409}});
        EXPECT_EQ(pattern->segmentSize(), 86400);
        EXPECT_EQ(pattern->slotsInSegment(), 1440);
    }
}

TEST_F(ViewPatternTest, InconsistentSegmentStateIsNotIndexedPastItsEnd) {
    auto pattern = make(Settings{});
    pattern->setStationId(std::string("S"));
    run(*pattern, {{0, 0}});
    QvlViewSegment broken = pattern->currentViewSegment();
    // The segment handed back has lists shorter than five slots and a slot number past both of
    // them.
    broken.numberOfSecondsViewedPerSlot.resize(2);
    broken.slotsCredited.resize(1);
    broken.slotNumber = 9;
    pattern->setCurrentViewSegment(broken);
    // These positions view, jump and finally reach 400, opening segment 2.
    run(*pattern, {{100, 100}, {1, 250}, {1, 200}, {1, 400}});
    // The next segment starts with whole lists again.
    EXPECT_EQ(pattern->currentViewSegment().segmentNumber, 2);
    EXPECT_EQ(pattern->currentViewSegment().numberOfSecondsViewedPerSlot.size(), 5u);
    EXPECT_EQ(pattern->currentViewSegment().slotsCredited.size(), 5u);
}

// ---- the delegate ----------------------------------------------------------------------------

class DroppingDelegate : public QvlViewPatternDelegate {
public:
    // Drops the last owning pointer to the pattern from inside the pattern's own playhead
    // callback.
    void didAddedPlayheadWithValue(int64_t, QvlViewPattern&, double) override { owned.reset(); }
    std::shared_ptr<QvlViewPattern> owned;
};

TEST_F(ViewPatternTest, DelegateMayDropThePatternWhileCalled) {
    auto dropping = std::make_shared<DroppingDelegate>();
    Settings s;
    dropping->owned = std::make_shared<QvlViewPattern>(s.segment, s.slot, s.win, s.qualifier, s.type, s.creditPause,
                                                       s.minThreshold, s.maxThreshold, s.maxPings, s.shortFormat,
                                                       s.defaultSegment, logger_, dropping);
    std::weak_ptr<QvlViewPattern> weak = dropping->owned;
    // The raw pointer keeps the call going after owned has been reset; the weak pointer shows the
    // pattern was destroyed during the call.
    QvlViewPattern* raw = dropping->owned.get();
    EXPECT_TRUE(raw->addCurrentPosition(0, 0, 0));
    EXPECT_TRUE(weak.expired());
}

TEST_F(ViewPatternTest, MissingDelegateAndLoggerAreNoOps) {
    Settings s;
    // An empty logger and delegate are passed where the other tests pass the recording doubles.
    QvlViewPattern pattern(s.segment, s.slot, s.win, s.qualifier, s.type, s.creditPause, s.minThreshold,
                           s.maxThreshold, s.maxPings, s.shortFormat, s.defaultSegment, {}, {});
    pattern.setStationId(std::string("S"));
    EXPECT_TRUE(pattern.addCurrentPosition(0, 0, 0));
    clock_.clock().advance(20);
    // 40 content seconds after 20 wall seconds is above ceil(30), so nothing is viewed.
    EXPECT_TRUE(pattern.addCurrentPosition(40, 40, 0));
    std::string text;
    int segment = 0, a = 0, b = 0;
    int64_t timer = 0;
    // With nothing viewed, the immediate hand-out returns -1, as in the zero-duration case, even
    // with the delegate left out.
    EXPECT_EQ(pattern.pingWithParamsFlag(u'1', false, true, &text, nullptr, &segment, &timer, &a, &b), -1);
}

} // namespace
} // namespace quorvel::testing
