/*
 * Unit tests for QvlID3Tag, which checks raw ID3 text, loads its '/'-separated fields into session
 * state, applies the new-session and CID-change rules, maps stations onto view patterns and hands
 * out timer pings. Every test builds its object through the fixture's make(), which turns a
 * Settings value into the long constructor call and wires in a recording logger and a recording
 * delegate. Tags come from makeTag, which pads the watermark field so the whole tag reaches a
 * chosen UTF-16 length. Time moves only when a test advances the manual clock, so seconds credited
 * between addOffset calls are exact.
 */
#include "processing/QvlID3Tag.h"

#include "platform/Text.h"
#include "RecordingDoubles.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::testing {
namespace {

class RecordingDelegate : public QvlViewPatternDelegate {
public:
    // The station is read when the callback fires, so the first load records "(null)" and a later
    // PC change records the station being left (kA), not the new one.
    void didSessionStartedForViewPattern(QvlViewPattern& pattern) override {
        sessions.push_back(pattern.stationId().value_or("(null)"));
    }
    void didAddedPlayheadWithValue(int64_t value, QvlViewPattern&, double) override { playheads.push_back(value); }
    std::vector<std::string> sessions;   // the pattern's station before the change
    std::vector<int64_t> playheads;
};

// Gives a 24-character CID made of one repeated letter, so CIDs differ only by their letter and
// failure messages can print just the first character.
std::string cid(char c) { return std::string(22, c) + "=="; }
const std::string kA = cid('A');
const std::string kB = cid('B');
const std::string kF = cid('F');
const std::string kG = cid('G');
// The library's null CID; by default a tag whose PC and FD CIDs both equal it is an information
// tag, and a null CID is never taken as a session CID.
const std::string kNull = kQvlNullCID;

/// A tag of the default layout whose watermark is padded so the tag has `units` UTF-16 units.
std::string makeTag(const std::string& pc, const std::string& fd, const std::string& breakout = "05",
                    size_t units = 249, const std::string& tagId = kQvlID3TagId,
                    const std::string& pcOffset = "1000", const std::string& fdOffset = "2000") {
    // Default layout, indexes 0 to 6: tag id, PC CID, FD CID, watermark, PC offset, FD offset,
    // breakout. With kA, kF and the default offsets and breakout, head and tail take 79 units, so
    // 249 units leave 170 'W's.
    const std::string head = tagId + "/" + pc + "/" + fd + "/";
    const std::string tail = "/" + pcOffset + "/" + fdOffset + "/" + breakout;
    const size_t fixed = text::utf16Length(head) + text::utf16Length(tail);
    // When the fixed parts already reach the requested length the watermark is one 'W', so the tag
    // keeps seven fields but ends up longer than asked.
    return head + std::string(units > fixed ? units - fixed : 1, 'W') + tail;
}

// Unset optionals mean the creation defaults apply; type becomes the view pattern's session type
// and win its window slot size.
struct Settings {
    unsigned type = 2;
    std::optional<std::string> timer = std::string("zub_pcoffset");
    std::optional<std::string> nullCID;
    std::optional<std::string> breakout;
    int win = 30;
    int qualifier = 0;
    int maxThreshold = 90;
};

class ID3TagTest : public KestroTest {
protected:
    // The 5 * 60 and 60 become the pattern's segment size (300) and slot size (60), as the
    // creation test checks.
    std::shared_ptr<QvlID3Tag> make(const Settings& s = Settings{}) {
        return std::make_shared<QvlID3Tag>(5 * 60, 60, s.win, s.nullCID, s.breakout, s.qualifier, s.type, false, 2,
                                           s.maxThreshold, s.timer, 0, 0, 0, logger_, delegate_);
    }

    // Tests move time with clock_.clock().advance(); the viewed-seconds and last-view-time checks
    // depend on it.
    ManualClockScope clock_;
    // Built with 5 so that level-5 (DEBUG) lines are recorded; several tests check messages at
    // that level.
    std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>(5);
    std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
};

// ---- creation --------------------------------------------------------------------------------

TEST_F(ID3TagTest, CreationDefaultsAndGivenValues) {
    Settings plain;
    // With no target timer the tag reports an empty target timer.
    plain.timer.reset();
    auto tag = make(plain);
    EXPECT_EQ(tag->breakout(), "77");
    EXPECT_EQ(tag->nullCID(), "X100zdCIGeIlgZnkYj6UvQ==");
    EXPECT_EQ(tag->targetTimer(), "");
    EXPECT_EQ(tag->tagId(), kQvlID3TagId);
    // The station table size defaults to 10 even for a session type that builds no table.
    EXPECT_EQ(tag->maxDaypartsNumber(), 10);
    EXPECT_EQ(tag->idxFieldTagId(), 0);
    // The breakout sits at index 6 and the least field count is that index plus one.
    EXPECT_EQ(tag->idxFieldBreakout(), 6);
    EXPECT_EQ(tag->idxFieldMax(), 7);
    EXPECT_FALSE(tag->isInfoTag());
    EXPECT_FALSE(tag->isSessionCidChanged());
    ASSERT_TRUE(tag->viewPattern());
    EXPECT_TRUE(tag->dayParts().empty());
    EXPECT_EQ(tag->viewPattern()->segmentSize(), 300);
    EXPECT_EQ(tag->viewPattern()->slotSize(), 60);
    EXPECT_EQ(tag->viewPattern()->winSlotSize(), 30);
    EXPECT_EQ(tag->viewPattern()->sessionType(), 2u);

    Settings given;
    given.nullCID = "NULLCID";
    given.breakout = "12";
    given.timer = "zub_fdoffset";
    tag = make(given);
    EXPECT_EQ(tag->nullCID(), "NULLCID");
    EXPECT_EQ(tag->breakout(), "12");
    EXPECT_EQ(tag->targetTimer(), "zub_fdoffset");
}

// Session type 4 builds the station table: ten patterns of the same type, the first being the
// current pattern.
TEST_F(ID3TagTest, DaypartSessionsGetAStationTable) {
    Settings s;
    s.type = 4;
    auto tag = make(s);
    ASSERT_EQ(tag->dayParts().size(), 10u);
    EXPECT_EQ(tag->viewPattern(), tag->dayParts().front());
    for (const auto& p : tag->dayParts()) EXPECT_EQ(p->sessionType(), 4u);
}

// Accepted sizes are 1 to 100; below that the size falls back to 10, above it to 100, each with a
// level-4 warning. Every call logs the size it kept at level 5 and rebuilds the table with its
// first entry current.
TEST_F(ID3TagTest, StationTableSizeIsRangeChecked) {
    struct Case {
        int requested;
        size_t expected;
        bool warned;
    };
    // For example -2 becomes 10 with a warning, and 1000000 becomes 100 with a warning.
    const Case cases[] = {{3, 3, false}, {100, 100, false}, {1, 1, false},
                          {0, 10, true}, {-2, 10, true},    {1000000, 100, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        logger_->clear();
        Settings s;
        s.type = 4;
        auto tag = make(s);
        tag->setMaxDaypartsNumber(c.requested);
        EXPECT_EQ(tag->dayParts().size(), c.expected);
        EXPECT_EQ(tag->maxDaypartsNumber(), static_cast<int>(c.expected));
        EXPECT_EQ(tag->viewPattern(), tag->dayParts().front());
        EXPECT_TRUE(logger_->contains("ID3: max station: " + std::to_string(c.expected), 5));
        EXPECT_EQ(logger_->containsPrefix("ID3: max station " + std::to_string(c.requested) + " out of range", 4),
                  c.warned);
    }
    // Other session types have no table.
    auto plain = make();
    const auto pattern = plain->viewPattern();
    // Without a table the call changes nothing, not even the stored number.
    plain->setMaxDaypartsNumber(3);
    EXPECT_TRUE(plain->dayParts().empty());
    EXPECT_EQ(plain->viewPattern(), pattern);
    EXPECT_EQ(plain->maxDaypartsNumber(), 10);
}

// ---- validation ------------------------------------------------------------------------------

TEST_F(ID3TagTest, Validation) {
    const std::string valid = makeTag(kA, kF);
    // Plain ASCII, so bytes and UTF-16 units agree here.
    ASSERT_EQ(valid.size(), 249u);
    const std::string short248 = makeTag(kA, kF, "05", 248);
    // The 51 extra units all lie after the breakout, so cutting at 249 gives back exactly the
    // valid tag.
    const std::string long300 = valid + std::string(51, 'X');
    // Head 66 units plus 221 'W's already pass 249, so the cut falls inside the watermark and
    // leaves four fields: trimmed, then rejected as incomplete.
    const std::string longCutIntoFields = makeTag(kA, kF, "05", 300);
    // The same length and field count, but the first field is not the tag id.
    const std::string otherHost = makeTag(kA, kF, "05", 249, "www.other.com");
    // Padded to 249 units but without a breakout, so only six fields.
    const std::string sixFields = [] {
        std::string t = std::string(kQvlID3TagId) + "/" + kA + "/" + kF + "/";
        const std::string tail = "/1000/2000";
        return t + std::string(249 - t.size() - tail.size(), 'W') + tail;
    }();
    // The PC CID field is empty: the field count is met, yet the tag is rejected with its own
    // message.
    const std::string emptyField = makeTag("", kF);
    // 249 UTF-16 units in 250 bytes: the length is counted in UTF-16 units.
    const std::string accented = makeTag(kA, kF, "\xc3\xa9" "5");
    const std::string accentedShort = makeTag(kA, kF, "\xc3\xa9" "5", 248);
    // A surrogate pair straddling unit 249: the cut keeps the pair out rather than split it.
    const std::string base248 = makeTag(kA, kF, "05", 248);
    // The 4-byte character takes units 249 and 250; dropping it whole leaves base248, which the
    // test expects back as the result.
    const std::string straddling = base248 + "\xf0\x9f\x98\x80" "zz";

    struct Case {
        const char* name;
        std::string tag;
        std::optional<std::string> expected;
        std::vector<std::pair<unsigned, std::string>> logs;
    };
    const std::string invalidTail = ". Should have (www.quorvel.com) and have at least (249) characters";
    const std::string trimming = "ID3 tag character should not exceeded 249. Trimming characters to 249";
    // A null expected value means rejection; each log entry is a level and the exact line that
    // must appear.
    const std::vector<Case> cases = {
        {"249 units with seven fields", valid, valid, {}},
        {"248 units", short248, std::nullopt, {{2, "Invalid Quorvel ID3 Tag: " + short248 + invalidTail}}},
        {"300 units are cut to 249", long300, valid, {{2, trimming}}},
        {"cut into too few fields", longCutIntoFields, std::nullopt,
         {{2, trimming},
          {2, "Incomplete Quorvel ID3 Tag [" + longCutIntoFields + "]. It should have (7) fields separated by (/)"}}},
        {"without the tag id", otherHost, std::nullopt, {{2, "Invalid Quorvel ID3 Tag: " + otherHost + invalidTail}}},
        {"six fields", sixFields, std::nullopt,
         {{2, "Incomplete Quorvel ID3 Tag [" + sixFields + "]. It should have (7) fields separated by (/)"}}},
        {"an empty field", emptyField, std::nullopt, {{2, "Incomplete Quorvel ID3 Tag: " + emptyField}}},
        {"units, not bytes", accented, accented, {}},
        {"248 units in 249 bytes", accentedShort, std::nullopt,
         {{2, "Invalid Quorvel ID3 Tag: " + accentedShort + invalidTail}}},
        {"no character is split", straddling, base248, {{2, trimming}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logger_->clear();
        // A fresh tag per case keeps each case's logs apart.
        auto tag = make();
        const auto result = tag->validateId3Tag(c.tag);
        EXPECT_EQ(result, c.expected);
        // Any accepted result, trimmed or not, must still be valid UTF-8 and at most 249 units.
        if (result) {
            EXPECT_TRUE(text::isValidUtf8(*result));
            EXPECT_LE(text::utf16Length(*result), 249u);
        }
        for (const auto& [level, line] : c.logs) EXPECT_TRUE(logger_->contains(line, level)) << line;
        // Cases that expect no log must produce no line at all, at any level.
        if (c.logs.empty()) {
            EXPECT_EQ(logger_->lines().size(), 0u);
        }
    }
    // An empty field also lists the fields at DEBUG.
    logger_->clear();
    make()->validateId3Tag(emptyField);
    // The DEBUG token list shows the tag id followed by the empty PC CID field.
    EXPECT_TRUE(logger_->containsPrefix("Tokens: [\"www.quorvel.com\",\"\",", 5));
}

TEST_F(ID3TagTest, RemappedFieldIndexes) {
    auto tag = make();
    // Moving the breakout to index 9 raises the least field count to 10, so the seven-field tag is
    // now rejected.
    tag->setIdxFieldBreakout(9);
    EXPECT_EQ(tag->idxFieldMax(), 10);
    const std::string seven = makeTag(kA, kF);
    EXPECT_FALSE(tag->validateId3Tag(seven));
    EXPECT_TRUE(logger_->contains("Incomplete Quorvel ID3 Tag [" + seven + "]. It should have (10) fields separated by (/)", 2));

    // Ten fields, breakout at index 9.
    const std::string head = std::string(kQvlID3TagId) + "/" + kA + "/" + kF + "/";
    // Indexes 6 to 9 hold "old", "x", "y" and "33", so the breakout is read from index 9.
    const std::string tail = "/1000/2000/old/x/y/33";
    const std::string ten = head + std::string(249 - head.size() - tail.size(), 'W') + tail;
    ASSERT_EQ(tag->validateId3Tag(ten), ten);
    tag->loadID3Tag(ten, false);
    EXPECT_EQ(tag->breakout(), "33");
    // A lower index leaves the least field count as it is.
    tag->setIdxFieldPcCid(2);
    EXPECT_EQ(tag->idxFieldMax(), 10);
}

TEST_F(ID3TagTest, Id3MapSetsIndexesWithinRange) {
    auto tag = make();
    // Values are field indexes as text: " 1" with a leading space is read as 1, "-1" is refused,
    // and the huge value saturates to 2147483647 before it is refused.
    tag->applyId3Map(Value{{"zub_pccid", "3"},
                           {"zub_fdcid", "4"},
                           {"zub_watermark", " 1"},
                           {"zub_breakout", "-1"},          // negative: refused
                           {"zub_pcoffset", "99999999999"}, // far beyond any tag: refused
                           {"zub_fdoffset", 5},             // not text: ignored
                           {"zub_nwebaddress", ""}});       // empty: ignored
    EXPECT_EQ(tag->idxFieldPcCid(), 3);
    EXPECT_EQ(tag->idxFieldFdCid(), 4);
    EXPECT_EQ(tag->idxFieldPdu(), 1);
    EXPECT_EQ(tag->idxFieldBreakout(), 6);
    // Refused and ignored entries keep their previous indexes, so the PC and FD offsets stay at 4
    // and 5 and the least field count stays 7.
    EXPECT_EQ(tag->idxFieldPcOffset(), 4);
    EXPECT_EQ(tag->idxFieldFdOffset(), 5);
    EXPECT_EQ(tag->idxFieldTagId(), 0);
    EXPECT_EQ(tag->idxFieldMax(), 7);
    EXPECT_TRUE(logger_->containsPrefix("ID3: field index -1 for breakout out of range", 4));
    EXPECT_TRUE(logger_->containsPrefix("ID3: field index 2147483647 for PC offset out of range", 4));

    // The swapped layout reads the fields where the map says.
    const std::string head = std::string(kQvlID3TagId) + "/";
    // Watermark at index 1, "x" at 2, PC CID kB at 3 and FD CID kG at 4, matching the map above.
    const std::string tail = "/x/" + kB + "/" + kG + "/2000/05";
    const std::string swapped = head + std::string(249 - head.size() - tail.size(), 'W') + tail;
    ASSERT_TRUE(tag->validateId3Tag(swapped));
    tag->loadID3Tag(swapped, false);
    EXPECT_EQ(tag->sessionPcCid(), kB);
    EXPECT_EQ(tag->sessionFdCid(), kG);

    // The largest index a 249-unit tag can hold is accepted, the next one is not.
    tag->setIdxFieldFdOffset(124);
    EXPECT_EQ(tag->idxFieldFdOffset(), 124);
    EXPECT_EQ(tag->idxFieldMax(), 125);
    tag->setIdxFieldTagId(125);
    EXPECT_EQ(tag->idxFieldTagId(), 0);
    // A value that is not a map leaves every index as it was.
    tag->applyId3Map(Value("not a map"));
    EXPECT_EQ(tag->idxFieldPcCid(), 3);
}

// ---- loading ---------------------------------------------------------------------------------

TEST_F(ID3TagTest, LoadingTakesTheFieldsAndTracksCidChanges) {
    Settings s;
    s.timer = "zub_cmsoffset";
    auto tag = make(s);
    const std::string first = makeTag(kA, kF, "05");
    // The first load counts as a change for both CIDs, since the session had none.
    tag->loadID3Tag(first, true);
    EXPECT_EQ(tag->fullID3Tag(), first);
    EXPECT_EQ(tag->quorvelUrl(), kQvlID3TagId);
    // 249 minus the 79 fixed units, as traced in makeTag.
    EXPECT_EQ(tag->watermarkTag(), std::string(249 - 79, 'W'));
    EXPECT_EQ(tag->pcTimeOffset(), "1000");
    EXPECT_EQ(tag->fdTimeOffset(), "2000");
    EXPECT_EQ(tag->sessionPcCid(), kA);
    EXPECT_EQ(tag->sessionFdCid(), kF);
    EXPECT_EQ(tag->newestPcCid(), kA);
    EXPECT_EQ(tag->newestFdCid(), kF);
    EXPECT_EQ(tag->breakout(), "05");
    EXPECT_TRUE(tag->isSessionPcCidChanged());
    EXPECT_TRUE(tag->isSessionFdCidChanged());
    EXPECT_TRUE(tag->isSessionCidChanged());
    EXPECT_FALSE(tag->isInfoTag());
    // The cms timer follows no CID.
    EXPECT_EQ(tag->sessionTimerCid(), "");

    // Loading the same tag again reports no CID change.
    tag->loadID3Tag(first, true);
    EXPECT_FALSE(tag->isSessionCidChanged());

    // A null FD CID keeps the session's FD CID.
    tag->loadID3Tag(makeTag(kB, kNull, "06"), true);
    EXPECT_TRUE(tag->isSessionPcCidChanged());
    EXPECT_FALSE(tag->isSessionFdCidChanged());
    EXPECT_EQ(tag->sessionPcCid(), kB);
    EXPECT_EQ(tag->sessionFdCid(), kF);
    EXPECT_EQ(tag->newestFdCid(), kNull);
    EXPECT_EQ(tag->breakout(), "06");
}

TEST_F(ID3TagTest, InformationTagChangesNoSessionState) {
    auto tag = make();
    tag->loadID3Tag(makeTag(kA, kF, "05"), true);
    // Both CIDs null makes this an information tag; its offsets and breakout differ so the checks
    // below show which fields are taken.
    const std::string info = makeTag(kNull, kNull, "99", 249, kQvlID3TagId, "7000", "8000");
    for (bool logWatermark : {true, false}) {
        logger_->clear();
        // Session CIDs, newest PC CID and breakout stay from the earlier tag, while the full tag
        // and both offsets are updated; the watermark is logged at level 5 only when asked.
        tag->loadID3Tag(info, logWatermark);
        EXPECT_TRUE(tag->isInfoTag());
        EXPECT_EQ(tag->sessionPcCid(), kA);
        EXPECT_EQ(tag->sessionFdCid(), kF);
        EXPECT_EQ(tag->newestPcCid(), kA);
        EXPECT_EQ(tag->breakout(), "05");
        EXPECT_EQ(tag->fullID3Tag(), info);
        EXPECT_EQ(tag->pcTimeOffset(), "7000");
        EXPECT_EQ(tag->fdTimeOffset(), "8000");
        EXPECT_EQ(logger_->contains("Info Tag: " + tag->watermarkTag(), 5), logWatermark);
    }
    tag->loadID3Tag(makeTag(kA, kF, "05"), false);
    EXPECT_FALSE(tag->isInfoTag());

    // With a null CID given at creation, that one marks information tags.
    Settings s;
    s.nullCID = "NULLCID";
    auto custom = make(s);
    // A null CID given at creation replaces the library one: tags with it are information tags,
    // while tags with the library null CID load as ordinary ones.
    custom->loadID3Tag(makeTag("NULLCID", "NULLCID"), false);
    EXPECT_TRUE(custom->isInfoTag());
    custom->loadID3Tag(makeTag(kNull, kNull), false);
    EXPECT_FALSE(custom->isInfoTag());
    EXPECT_EQ(custom->sessionPcCid(), kNull);
}

TEST_F(ID3TagTest, LoadingATagWithTooFewFieldsChangesNothing) {
    auto tag = make();
    tag->loadID3Tag(makeTag(kA, kF, "05"), false);
    // With the breakout at index 20 a seven-field tag has too few fields, so the load below is
    // dropped.
    tag->setIdxFieldBreakout(20);
    tag->loadID3Tag(makeTag(kB, kG, "06"), false);
    EXPECT_EQ(tag->sessionPcCid(), kA);
    EXPECT_EQ(tag->breakout(), "05");
    // Empty and two-field texts are dropped the same way.
    tag->loadID3Tag("", false);
    tag->loadID3Tag("a/b", false);
    EXPECT_EQ(tag->sessionFdCid(), kF);
}

// ---- session rules ---------------------------------------------------------------------------

TEST_F(ID3TagTest, NewSessionRule) {
    struct Case {
        const char* name;
        std::string pc, fd;
        bool rtvodIsFd;
        bool expected;
    };
    // Against a session of PC A and FD F: a new non-null FD CID starts a session; a new PC CID
    // does so when the FD CID is null, or when rtvodIsFd is set; a null PC with the same or null
    // FD does not.
    const Case cases[] = {
        {"PC B, FD null", kB, kNull, false, true},
        {"PC B, FD F", kB, kF, false, false},
        {"PC B, FD F, rtvod is FD", kB, kF, true, true},
        {"PC null, FD G", kNull, kG, false, true},
        {"PC A, FD F", kA, kF, false, false},
        {"PC A, FD F, rtvod is FD", kA, kF, true, false},
        {"PC A, FD G", kA, kG, false, true},
        {"PC B, FD G", kB, kG, false, true},
        {"PC null, FD null", kNull, kNull, false, false},
        {"PC null, FD F", kNull, kF, false, false},
    };
    auto tag = make();
    tag->loadID3Tag(makeTag(kA, kF), false);
    for (const auto& c : cases) {
        EXPECT_EQ(tag->isNewSessionNeededForID3Tag(makeTag(c.pc, c.fd), c.rtvodIsFd), c.expected) << c.name;
    }
    // Texts with too few fields never ask for a new session.
    EXPECT_FALSE(tag->isNewSessionNeededForID3Tag("www.quorvel.com/" + kB, false));
    EXPECT_FALSE(tag->isNewSessionNeededForID3Tag("", true));

    // A PC change while the FD CID equals an empty session FD CID: always a new session.
    auto fresh = make();
    // A null FD CID is not stored, so the session FD CID stays empty.
    fresh->loadID3Tag(makeTag(kA, kNull), false);
    EXPECT_EQ(fresh->sessionFdCid(), "");
    // The FD field here is empty and equals the empty session FD CID, and the PC CID changed, so a
    // new session is needed.
    EXPECT_TRUE(fresh->isNewSessionNeededForID3Tag("x/" + kB + "//w/1/2/3", false));
    // Nothing known yet: any CID is new.
    EXPECT_TRUE(make()->isNewSessionNeededForID3Tag(makeTag(kA, kF), false));
}

TEST_F(ID3TagTest, CidChangeRule) {
    struct Case {
        const char* timer;
        std::string pc, fd;
        bool expected;
    };
    // Each timer follows its own CID: zub_pcoffset reacts only to a new non-null PC CID,
    // zub_fdoffset only to a new non-null FD CID; zub_cmsoffset and an empty timer never report a
    // change.
    const Case cases[] = {
        {"zub_pcoffset", kB, kF, true},    {"zub_pcoffset", kNull, kG, false}, {"zub_pcoffset", kA, kG, false},
        {"zub_fdoffset", kA, kG, true},    {"zub_fdoffset", kB, kNull, false}, {"zub_fdoffset", kB, kF, false},
        {"zub_cmsoffset", kB, kG, false},  {"", kB, kG, false},
    };
    auto tag = make();
    tag->loadID3Tag(makeTag(kA, kF), false);
    for (const auto& c : cases) {
        EXPECT_EQ(tag->isSessionCidChangedForTimer(c.timer, makeTag(c.pc, c.fd)), c.expected)
            << c.timer << " " << c.pc.substr(0, 1) << c.fd.substr(0, 1);
    }
    // Too few fields: no change is reported.
    EXPECT_FALSE(tag->isSessionCidChangedForTimer("zub_pcoffset", "only/two"));
}

// ---- stations --------------------------------------------------------------------------------

TEST_F(ID3TagTest, StationFollowsTheTargetTimerCid) {
    struct Case {
        const char* timer;
        std::string expectedStation;
    };
    // The pattern's station is the session CID chosen by the target timer; zub_cmsoffset follows
    // no CID, so the station stays empty.
    const Case cases[] = {{"zub_pcoffset", kA}, {"zub_fdoffset", kF}, {"zub_cmsoffset", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timer);
        Settings s;
        s.timer = c.timer;
        auto tag = make(s);
        tag->loadID3Tag(makeTag(kA, kF), false);
        EXPECT_EQ(tag->sessionTimerCid(), c.expectedStation);
        EXPECT_EQ(tag->viewPattern()->stationId().value_or(""), c.expectedStation);
        // A change is reported only for the tag's own timer, and only when a station was set.
        EXPECT_EQ(tag->isTimerCidChanged(c.timer), !c.expectedStation.empty());
        EXPECT_FALSE(tag->isTimerCidChanged("zub_other"));
    }
}

TEST_F(ID3TagTest, StationChangeResetsThePatternAndStartsASession) {
    auto tag = make();
    tag->loadID3Tag(makeTag(kA, kF), false);
    EXPECT_TRUE(tag->isNewTimerCid());
    // Loading the first tag starts a session, reported while the pattern still has no station.
    EXPECT_EQ(delegate_->sessions, std::vector<std::string>{"(null)"});

    // Viewing on station A.
    EXPECT_TRUE(tag->addOffset(0, 0, 1.0));
    clock_.clock().advance(20);
    // 20 s pass between the two offsets, so 20 viewed seconds are credited.
    EXPECT_TRUE(tag->addOffset(20, 20, 2.0));
    EXPECT_EQ(tag->sessionTotalViewedSeconds(), 20);

    // Same PC CID: no station change.
    tag->loadID3Tag(makeTag(kA, kG), false);
    EXPECT_FALSE(tag->isNewTimerCid());
    EXPECT_FALSE(tag->isTimerCidChanged("zub_pcoffset"));
    EXPECT_EQ(tag->sessionTotalViewedSeconds(), 20);

    // New PC CID: the pattern closes its segment, empties its list and starts a session.
    tag->loadID3Tag(makeTag(kB, kG), false);
    EXPECT_TRUE(tag->isTimerCidChanged("zub_pcoffset"));
    EXPECT_EQ(tag->sessionTimerCid(), kB);
    // Segment number -1 means no open segment after the reset.
    EXPECT_EQ(tag->viewPattern()->currentViewSegment().segmentNumber, -1);
    EXPECT_TRUE(tag->viewPattern()->pingList().empty());
    EXPECT_EQ(tag->sessionTotalViewedSeconds(), 0);
    EXPECT_EQ(delegate_->sessions, (std::vector<std::string>{"(null)", kA}));

    // An empty target timer never reports a timer CID change.
    Settings none;
    none.timer.reset();
    auto plain = make(none);
    // Setting a station directly still counts as a new timer CID, though an empty timer reports no
    // change.
    plain->setStationId("S1");
    EXPECT_TRUE(plain->isNewTimerCid());
    EXPECT_FALSE(plain->isTimerCidChanged(""));
}

TEST_F(ID3TagTest, DaypartEvictsThePatternViewedLongestAgo) {
    Settings s;
    s.type = 4;
    auto tag = make(s);
    const auto table = tag->dayParts();
    // Each station takes the next table entry in order and is viewed 10 s after the previous one,
    // so last view times grow from S1 to S10.
    for (int i = 1; i <= 10; ++i) {
        tag->setStationId("S" + std::to_string(i));
        EXPECT_EQ(tag->viewPattern(), table[i - 1]);
        clock_.clock().advance(10);
        EXPECT_TRUE(tag->addOffset(i * 1000, i * 1000, 0));
    }
    // Back to S4: its timing restarts, so until it is viewed again it counts as the oldest.
    tag->setStationId("S4");
    EXPECT_EQ(tag->viewPattern(), table[3]);
    EXPECT_EQ(table[3]->lastViewTime(), 0.0);
    EXPECT_EQ(table[3]->stationId().value_or(""), "S4");
    clock_.clock().advance(10);
    EXPECT_TRUE(tag->addOffset(4500, 4500, 0));

    // S1 was viewed longest ago.
    tag->setStationId("S11");
    EXPECT_EQ(tag->viewPattern(), table[0]);
    EXPECT_EQ(table[0]->stationId().value_or(""), "S11");
    EXPECT_EQ(table[0]->currentViewSegment().segmentNumber, -1);
    clock_.clock().advance(10);
    EXPECT_TRUE(tag->addOffset(11000, 11000, 0));
    // S2 is now oldest, so S12 takes entry 1 while S11 stays in entry 0.
    tag->setStationId("S12");
    EXPECT_EQ(tag->viewPattern(), table[1]);
    EXPECT_EQ(table[1]->stationId().value_or(""), "S12");
    // S11 kept its place.
    EXPECT_EQ(table[0]->stationId().value_or(""), "S11");

    // Equal times: the lower position is taken.
    for (size_t i = 0; i < table.size(); ++i) table[i]->setLastViewTime(100.0 + static_cast<double>(i));
    table[5]->setLastViewTime(50.0);
    table[7]->setLastViewTime(50.0);
    // Entries 5 and 7 tie at 50; the lower position wins, and once entry 5 is newer the next
    // station takes entry 7.
    tag->setStationId("S13");
    EXPECT_EQ(tag->viewPattern(), table[5]);
    table[5]->setLastViewTime(500.0);
    tag->setStationId("S14");
    EXPECT_EQ(tag->viewPattern(), table[7]);
}

TEST_F(ID3TagTest, DaypartTimesAllUnsetTakeTheFirstPosition) {
    Settings s;
    s.type = 4;
    auto tag = make(s);
    // No offset is ever added, so every entry keeps last view time 0 and the tie rule gives S11
    // the first entry.
    for (int i = 1; i <= 10; ++i) tag->setStationId("S" + std::to_string(i));
    tag->setStationId("S11");
    EXPECT_EQ(tag->viewPattern(), tag->dayParts()[0]);
    EXPECT_EQ(tag->dayParts()[0]->stationId().value_or(""), "S11");
}

TEST_F(ID3TagTest, ReturningToAStationKeepsItsPendingPings) {
    Settings s;
    s.type = 4;
    // With a max threshold of 0, 30 s of viewing on S3 leaves one ping in its list.
    s.maxThreshold = 0;
    auto tag = make(s);
    for (int i = 1; i <= 5; ++i) tag->setStationId("S" + std::to_string(i));
    tag->setStationId("S3");
    const auto s3 = tag->viewPattern();
    EXPECT_EQ(s3, tag->dayParts()[2]);
    ASSERT_TRUE(tag->addOffset(0, 0, 0));
    clock_.clock().advance(30);
    ASSERT_TRUE(tag->addOffset(30, 30, 0));
    ASSERT_EQ(s3->pingList().size(), 1u);   // the daypart qualifier ping

    tag->setStationId("S5");
    EXPECT_EQ(tag->viewPattern(), tag->dayParts()[4]);
    // Coming back gives the same pattern object with its station and pending ping intact, and its
    // last view time reset to 0.
    tag->setStationId("S3");
    EXPECT_EQ(tag->viewPattern(), s3);
    EXPECT_EQ(s3->lastViewTime(), 0.0);
    EXPECT_EQ(s3->pingList().size(), 1u);
    EXPECT_EQ(s3->stationId().value_or(""), "S3");

    // The time spent away is not credited: the next offset only re-anchors.
    clock_.clock().advance(600);
    // 600 s pass while away; the offset 630 only re-anchors, so the total stays at the 30 s viewed
    // before.
    ASSERT_TRUE(tag->addOffset(630, 630, 0));
    EXPECT_EQ(s3->sessionTotalViewedSeconds(), 30);
}

// ---- timer pings -----------------------------------------------------------------------------

TEST_F(ID3TagTest, TimerPing) {
    auto tag = make();
    std::string pc = "x", fd = "x", breakout = "x", pattern = "x";
    std::optional<std::string> station;
    int segment = 0, segmentSeconds = 0, sessionSeconds = 0;
    int64_t timer = 0;
    // Wraps the call with all out-parameters; -1 means no ping was handed out, 1 that one was and
    // the outputs were filled.
    auto ping = [&](const std::optional<std::string>& zubTimer, bool immediately, std::string* pcOut = nullptr) {
        return tag->timerPingWithParamsFlag(u'1', false, immediately, zubTimer, pcOut ? pcOut : &pc, &fd, &breakout,
                                            &pattern, &station, &segment, &timer, &segmentSeconds, &sessionSeconds);
    };

    // A timer other than the configured zub_pcoffset is refused and both names are logged at level
    // 5; a missing timer logs "(null)".
    EXPECT_EQ(ping(std::string("zub_fdoffset"), true), -1);
    EXPECT_TRUE(logger_->contains("Str Target Timer issue zub_pcoffset  zub_fdoffset", 5));
    EXPECT_EQ(ping(std::nullopt, true), -1);
    EXPECT_TRUE(logger_->contains("Str Target Timer issue zub_pcoffset  (null)", 5));
    // Refused calls leave the outputs untouched.
    EXPECT_EQ(pc, "x");

    tag->loadID3Tag(makeTag(kA, kF, "05"), false);
    EXPECT_TRUE(tag->addOffset(0, 0, 0));
    clock_.clock().advance(40);
    // 40 s of viewing on station A with the PC timer.
    EXPECT_TRUE(tag->addOffset(40, 40, 0));

    logger_->clear();
    // A null PC output pointer makes the call return -1 without logging anything.
    EXPECT_EQ(tag->timerPingWithParamsFlag(u'1', false, true, std::string("zub_pcoffset"), nullptr, &fd, &breakout,
                                           &pattern, &station, &segment, &timer, &segmentSeconds, &sessionSeconds),
              -1);
    EXPECT_EQ(logger_->lines().size(), 0u);

    // After 40 s the ping carries the session CIDs, breakout and station A, segment 1, timer 40,
    // and 40 s for both segment and session.
    EXPECT_EQ(ping(std::string("zub_pcoffset"), true), 1);
    EXPECT_EQ(pc, kA);
    EXPECT_EQ(fd, kF);
    EXPECT_EQ(breakout, "05");
    EXPECT_EQ(pattern, "10000");
    EXPECT_EQ(station.value_or(""), kA);
    EXPECT_EQ(segment, 1);
    EXPECT_EQ(timer, 40);
    EXPECT_EQ(segmentSeconds, 40);
    EXPECT_EQ(sessionSeconds, 40);
    // Right after that, asking without the immediate flag hands out no ping.
    EXPECT_EQ(ping(std::string("zub_pcoffset"), false), -1);

    // Without a target timer no ping is handed out.
    Settings none;
    none.timer.reset();
    tag = make(none);
    // An empty target timer matches an empty timer name yet still hands out nothing.
    EXPECT_EQ(ping(std::string(""), true), -1);
}

TEST_F(ID3TagTest, ForceModeAndViewedSecondsPassThrough) {
    auto tag = make();
    EXPECT_FALSE(tag->enableForcePingMode());
    // The flag is passed on to the current view pattern.
    tag->setEnableForcePingMode(true);
    EXPECT_TRUE(tag->enableForcePingMode());
    EXPECT_TRUE(tag->viewPattern()->enableForcePingMode());
    // A negative offset is refused and credits no viewing time.
    EXPECT_FALSE(tag->addOffset(-1, 0, 0));
    EXPECT_EQ(tag->sessionTotalViewedSeconds(), 0);
}

} // namespace
} // namespace quorvel::testing
