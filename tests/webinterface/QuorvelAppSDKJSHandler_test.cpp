// The page message handler in measurement mode, over real instances (with recording
// processors) configured from a local server: init and its refusals, events, value replies
// as the page receives them, timeouts, event emitters and malformed messages.
#include "quorvel/QuorvelAppSDKJSHandler.h"
#include "quorvel/QuorvelEventTracker.h"

#include "../engine/QuorvelKestroTestSupport.h"
#include "JSHandlerTestSupport.h"

#include "foundation/QvlCache.h"
#include "foundation/QvlDeviceIdAccess.h"

#include <gtest/gtest.h>

#include <limits>

namespace quorvel::kestrotest {
namespace {

using namespace quorvel::jstest;

// Tests the page message handler over real instances configured from a local server, in the
// default "ggPM" mode and, through the tracker subclass, in the "trackEvent" mode. Each test sends
// page messages through userContentControllerDidReceiveScriptMessage with a RecordingWebView as
// the page. It then checks four things: the replies the handler posts back, decoded by
// RecordingWebView::replies; the live instances from QuorvelKestroInternal; the console lines in
// console_; and the calls the instances' processors record in calls_. The fixture registers the
// fake emitter classes before it creates the handler and releases the handler before it
// unregisters them, so every instance is gone before the base fixture tears down.
constexpr const char* kPrefix = "QuorvelAppSDKJSHandler: ";

class JSHandlerTest : public KestroInstanceTest {
protected:
    // The tracker fixture passes "TRACKEVENT"; sendEvent compares only against the exact text
    // "ggPM", so any other value sends "trackEvent" messages.
    explicit JSHandlerTest(Value apiType = "ggPM") : apiType_(std::move(apiType)) {}

    // The emitter classes are registered before the handler exists, so the handler can resolve
    // FakeEmitter objects by class name from its first message on.
    void SetUp() override {
        KestroInstanceTest::SetUp();
        FakeEmitter::registerClasses();
        handler_ = QuorvelAppSDKJSHandler::create(apiType_);
        ASSERT_TRUE(handler_);
    }
    // The handler goes first so its instances are released while the emitter classes and the base
    // fixture's servers still exist; unregistering before that could leave an instance calling
    // into a class that is gone.
    void TearDown() override {
        handler_.reset();   // releases the instances it made
        FakeEmitter::unregisterClasses();
        KestroInstanceTest::TearDown();
    }

    // ggParams and appId are plain Values, so tests can pass a number, JSON text or a malformed id
    // to reach the handler's refusals; "HybridWebview" is the integration type the handler maps to
    // "h".
    static Value initPayload(const std::string& playerId, const Value& ggParams = Value{{"sfcode", "lab"}},
                             const Value& appId = kAppA) {
        return {{"id", playerId}, {"iosid", appId}, {"inttype", "HybridWebview"}, {"data", {{"ggParams", ggParams}}}};
    }
    // param1 is added only when given, so "no position" (the key absent) stays distinct from an
    // explicit null, which the playhead tests treat as separate cases.
    static Value eventPayload(const std::string& playerId, const Value& event, const std::optional<Value>& param1 = {}) {
        Value data = {{"event", event}};
        if (param1) data["param1"] = *param1;
        return {{"id", playerId}, {"data", data}};
    }

    void send(const std::string& message) { handler_->userContentControllerDidReceiveScriptMessage("QuorvelSDKMsg", message, page_); }
    // Example: apiType_ "ggPM" sends action "ggPM"; "TRACKEVENT" sends "trackEvent", the action
    // the tracker mode accepts.
    void sendEvent(const std::string& playerId, const Value& event, const std::optional<Value>& param1 = {}) {
        send(pageMessage(apiType_ == "ggPM" ? "ggPM" : "trackEvent", eventPayload(playerId, event, param1)));
    }

    /// Creates an instance for the player and waits until its processors run.
    std::shared_ptr<QuorvelKestro> start(const std::string& playerId, const Value& ggParams = Value{{"sfcode", "lab"}}) {
        // The newest instance is taken as live.back(), which holds only when no other instance is
        // created concurrently; nullptr means either no instance or processors that never became
        // ready.
        send(pageMessage("init", initPayload(playerId, ggParams)));
        auto live = QuorvelKestroInternal::instances();
        if (live.empty()) return nullptr;
        auto kestro = live.back();
        if (!ready(kestro)) return nullptr;
        // The init reply is dropped so that later checks of replies() see only what the test's own
        // events produced.
        page_->clear();
        return kestro;
    }

    // Log lines can be written after the call returns, so this polls for up to 10 s instead of
    // checking once.
    bool logged(const std::string& text) {
        return waitUntil([&] { return console_.has(text); }, 10.0);
    }

    // Builds the message as the page receives it: id and "ios" platform overwrite the same keys of
    // payload. Example: reply("init-ggPM", "p1", {{"result", "true"}}) gives
    // {"action":"init-ggPM","payload":{"result":"true","id":"p1","platform":"ios"}}.
    static Value reply(const std::string& action, const std::string& playerId, const Value& payload) {
        Value inner = payload;
        inner["id"] = playerId;
        inner["platform"] = "ios";
        return {{"action", action}, {"payload", inner}};
    }

    const Value apiType_;
    ConsoleLines console_;
    std::shared_ptr<RecordingWebView> page_ = std::make_shared<RecordingWebView>();
    std::shared_ptr<QuorvelAppSDKJSHandler> handler_;
};

TEST_F(JSHandlerTest, InitInCapitalsCreatesOneInstancePerPlayer) {
    // The action is matched regardless of case, "apid" in ggParams must not reach the app info,
    // and zub_sdkdebug is expected to appear as zub_devdebug.
    send(pageMessage("INIT", initPayload("p1", Value{{"sfcode", "lab"}, {"apid", "ignored"}, {"zub_sdkdebug", "DEBUG"}})));
    ASSERT_EQ(page_->replies(), std::vector<Value>{reply("init-ggPM", "p1", {{"result", "true"}})});
    auto live = QuorvelKestroInternal::instances();
    ASSERT_EQ(live.size(), 1u);
    const Value info = QuorvelKestroInternal::meterAppInfo(*live[0]);
    EXPECT_EQ(info.value("appid", ""), kAppA);
    EXPECT_EQ(info.value("zub_playerid", ""), "p1");
    EXPECT_EQ(info.value("inttype", ""), "h");
    EXPECT_EQ(info.value("zub_devdebug", ""), "DEBUG");
    EXPECT_FALSE(info.contains("apid"));
    EXPECT_TRUE(logged(std::string(kPrefix) + "Created instance: p1"));

    // A second init for the same player id answers "false" and leaves the single instance in
    // place.
    send(pageMessage("init", initPayload("p1")));
    EXPECT_TRUE(logged(std::string(kPrefix) + "QuorvelKestro instance already created: p1"));
    EXPECT_EQ(page_->replies().back(), reply("init-ggPM", "p1", {{"result", "false"}}));
    EXPECT_EQ(QuorvelKestroInternal::instances().size(), 1u);
}

// An unknown integration type, ggParams as JSON text, and an invalid opt-out still answer "true",
// because an instance is created anyway; only the bad app id and a numeric ggParams refuse.
TEST_F(JSHandlerTest, InitRefusalsAnswerFalse) {
    const struct {
        const char* name;
        Value payload;
        std::string logLine;
        const char* result;
    } cases[] = {
        {"invalid app id", initPayload("p1", Value{{"sfcode", "lab"}}, "PA1B2C3D4"),
         std::string(kPrefix) + "Invalid appid: PA1B2C3D4", "false"},
        {"ggParams a number", initPayload("p2", 12),
         std::string(kPrefix) + "Type of parameter 'ggParams' should be a dictionary or string but it's: 12", "false"},
        {"integration type unknown", [] {
             Value p = initPayload("p3");
             p["inttype"] = "Other";
             return p;
         }(),
         std::string(kPrefix) + "Invalid integration type passed by BSDK: Other", "true"},
        {"ggParams JSON text", initPayload("p4", R"({"sfcode": "lab"})"), std::string(kPrefix) + "Created instance: p4", "true"},
        {"invalid opt-out after creation", initPayload("p5", Value{{"sfcode", "lab"}, {"optout", "maybe"}}),
         std::string(kPrefix) + "Invalid optout: maybe", "true"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per case so exactly one reply, for this case's player, is expected.
        page_->clear();
        send(pageMessage("init", c.payload));
        EXPECT_TRUE(logged(c.logLine));
        EXPECT_EQ(page_->replies(), std::vector<Value>{reply("init-ggPM", c.payload["id"], {{"result", c.result}})});
    }
    // p3, p4 and p5 got instances; p1 and p2 were refused, so 5 cases minus 2 gives 3.
    EXPECT_EQ(QuorvelKestroInternal::instances().size(), 3u);
}

// Every case here is dropped before any reply is written, so the page must see no script at all
// and no instance may exist afterwards.
TEST_F(JSHandlerTest, DroppedMessagesGetNoReply) {
    const struct {
        const char* name;
        Value message;
        std::string logLine;
    } cases[] = {
        {"owner in lower case", pageMessage("init", initPayload("p1"), "quorvelappsdkjshandler"),
         std::string(kPrefix) + "Unknown owner: quorvelappsdkjshandler"},
        {"not text", Value{{"owner", kHandlerOwner}}, std::string(kPrefix) + "Type of message should be a string but it's: {\"owner\":"},
        {"not JSON", "{owner", std::string(kPrefix) + "JSON serialization message: {owner error: "},
        {"tracker action", pageMessage("trackEvent", eventPayload("p1", "stop")), std::string(kPrefix) + "Unknown action: trackEvent"},
        {"no payload", text::dumpJson(Value{{"owner", kHandlerOwner}, {"action", "init"}}),
         std::string(kPrefix) + "Invalid payload: (null)"},
        {"no player id", pageMessage("timeout", Value::object()), std::string(kPrefix) + "Invalid id: (null)"},
        {"no instance", pageMessage("ggPM", eventPayload("nobody", "optOutStatus")),
         std::string(kPrefix) + "QuorvelKestro instance not created: nobody"},
        {"nested too deeply", std::string(200, '[') + std::string(200, ']'),
         std::string(kPrefix) + "JSON serialization message: " + std::string(200, '[')},
    };
    // Messages are passed as raw Values, so the "not text" case reaches the handler as an object
    // rather than as JSON text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        handler_->userContentControllerDidReceiveScriptMessage("QuorvelSDKMsg", c.message, page_);
        EXPECT_TRUE(logged(c.logLine));
    }
    // A message name other than "QuorvelSDKMsg" is refused even with a well-formed init inside.
    handler_->userContentControllerDidReceiveScriptMessage("OtherMsg", pageMessage("init", initPayload("p1")), page_);
    EXPECT_TRUE(logged(std::string(kPrefix) + "unknown JS message: OtherMsg"));
    EXPECT_TRUE(page_->scripts().empty());
    EXPECT_TRUE(QuorvelKestroInternal::instances().empty());
}

TEST_F(JSHandlerTest, ValueEventsReplyAsThePageReceivesThem) {
    ASSERT_TRUE(start("p1"));
    sendEvent("p1", "optOutStatus");
    ASSERT_EQ(page_->scripts().size(), 1u);
    // The first reply is compared as the exact script text to pin its shape: a single-quoted JSON
    // string posted to origin '*'.
    EXPECT_EQ(page_->scripts()[0],
              R"(window.postMessage('{"action":"optoutstatus", "payload": {"id":"p1","platform":"ios","value":"0"}}', '*');)");
    // Event names are matched regardless of case, and each value event produces one reply, so four
    // events give four replies.
    sendEvent("p1", "DemographicId");
    sendEvent("p1", "meterVersion");
    sendEvent("p1", "optOutURL");
    const auto replies = page_->replies();
    ASSERT_EQ(replies.size(), 4u);
    EXPECT_EQ(replies[1]["action"], "demographicid");
    // The demographic id is expected as 64 characters of text.
    EXPECT_EQ(replies[1]["payload"]["value"].get<std::string>().size(), 64u);
    EXPECT_EQ(replies[2]["action"], "meterversion");
    EXPECT_FALSE(replies[2]["payload"]["value"].get<std::string>().empty());
    EXPECT_EQ(replies[3]["action"], "optouturl");
    EXPECT_EQ(replies[3]["payload"]["value"].get<std::string>().rfind("https://", 0), 0u);
}

TEST_F(JSHandlerTest, AValueTheInstanceDoesNotHaveIsEmptyText) {
    // An identifier that cannot be hashed leaves the instance without a demographic id.
    PlatformSettings::shared().setAdvertisingIdentifier("id-\xC3\xA9", true);
    ASSERT_TRUE(start("p1"));
    sendEvent("p1", "demographicid");
    // A missing value is still answered, with empty text, rather than being left without a reply.
    EXPECT_EQ(page_->replies(), std::vector<Value>{reply("demographicid", "p1", {{"value", ""}})});
}

TEST_F(JSHandlerTest, OptOutAtInitInAnyCase) {
    // The configuration is held until the init has given the opt-out, as a page's init
    // usually comes before it: the opt-out waits for its replay, the stored flag does not.
    ServerResponse held = ServerResponse::ok(configDocument(), "application/json");
    // The hanging response keeps the configuration fetch open until the test releases it.
    held.hang = true;
    server_.setResponse(std::string("/conf/") + kAppA + ".json", held);
    send(pageMessage("init", initPayload("p1", Value{{"sfcode", "lab"}, {"optout", "YES"}})));
    EXPECT_TRUE(logged(std::string(kPrefix) + "Set optout: quorvelappsdk://1"));
    // Waiting for the held request means the init, with its opt-out, has been handled before the
    // configuration arrives.
    ASSERT_TRUE(waitUntil([&] { return server_.hangingCount() == 1; }, 30.0));
    serveConfig(kAppA);
    server_.releaseHanging();
    auto live = QuorvelKestroInternal::instances();
    ASSERT_EQ(live.size(), 1u);
    auto kestro = live[0];
    ASSERT_TRUE(ready(kestro));
    page_->clear();

    sendEvent("p1", "optoutstatus");
    // The opt-out given at init in capitals ("YES") is reported back as "1".
    EXPECT_EQ(page_->replies(), std::vector<Value>{reply("optoutstatus", "p1", {{"value", "1"}})});

    // The user-session ping made when the configuration came carries no device id, neither in
    // its URL nor as the user agent it is sent with.
    auto e = engine(kestro);
    const std::string deviceId = e->deviceIdAccess()->deviceIdWithEncryption(true).value_or("");
    ASSERT_FALSE(deviceId.empty());
    std::vector<Value> rows;
    // The upload table is read on the data cache queue itself, so rows written there are seen in
    // order.
    e->dataCacheQueue()->sync([&] {
        rows = e->meterDatabase()->getRowsSortedByTimeFromTableWithLimit(QvlCache::kTableUpload, 0).value_or(rows);
    });
    size_t sessionPings = 0;
    for (const auto& row : rows) {
        const std::string url = row.value(QvlCache::kMsgKey, "");
        // Rows of type "13" are counted as user-session pings; exactly one is expected.
        sessionPings += row.value("type", "") == "13" ? 1 : 0;
        EXPECT_EQ(url.find(deviceId), std::string::npos) << url;
        EXPECT_EQ(row.value(QvlCache::kUserAgentKey, ""), "") << url;
    }
    EXPECT_EQ(sessionPings, 1u);
}

TEST_F(JSHandlerTest, EventsReachTheInstance) {
    auto kestro = start("p1");
    ASSERT_TRUE(kestro);

    // The first content metadata also starts the session, so one "start" and one "metadata" call
    // are expected.
    sendEvent("p1", "loadMetadata", Value{{"type", "content"}, {"assetid", "A1"}});
    drain(kestro);
    EXPECT_EQ(calls_->arguments("start").size(), 1u);
    ASSERT_EQ(calls_->arguments("metadata").size(), 1u);
    EXPECT_EQ(calls_->arguments("metadata")[0].value("assetid", ""), "A1");

    calls_->clear();
    sendEvent("p1", "loadMetadata", Value{{"type", "ad"}, {"assetid", "AD1"}});
    // Numeric text and a number both become playhead positions, and the lower-case event name is
    // accepted too, giving 10 then 11.
    sendEvent("p1", "setPlayheadPosition", "10");
    sendEvent("p1", "setplayheadposition", 11);
    // A numeric ID3 payload is refused with a log line and makes no "id3" call.
    sendEvent("p1", "sendID3", 5);
    // The flush is expected to show up as a "stop" call.
    sendEvent("p1", "flush");
    drain(kestro);
    EXPECT_TRUE(calls_->arguments("start").empty());
    EXPECT_EQ(calls_->arguments("metadata").size(), 1u);
    EXPECT_EQ(calls_->arguments("playhead"), (std::vector<Value>{10, 11}));
    EXPECT_TRUE(calls_->arguments("id3").empty());
    EXPECT_TRUE(logged(std::string(kPrefix) + "Type of data in call sendid3 should be a string but it's: 5"));
    EXPECT_FALSE(calls_->arguments("stop").empty());

    calls_->clear();
    sendEvent("p1", "sendID3", "www.example.test/id3");
    sendEvent("p1", "setPlayheadPosition");   // no position: nothing, rather than a jump to 0
    sendEvent("p1", "rewind");
    // A data object without "event" is logged as an unknown event with "(null)" as its name.
    send(pageMessage("ggPM", Value{{"id", "p1"}, {"data", {{"param1", "x"}}}}));
    sendEvent("p1", "end");
    drain(kestro);
    EXPECT_EQ(calls_->arguments("id3"), std::vector<Value>{"www.example.test/id3"});
    EXPECT_TRUE(calls_->arguments("playhead").empty());
    EXPECT_EQ(calls_->arguments("end").size(), 1u);
    EXPECT_TRUE(logged(std::string(kPrefix) + "Type of data in call setplayheadposition should be a number but it's: (null)"));
    EXPECT_TRUE(logged(std::string(kPrefix) + "QuorvelKestro unknown event: rewind"));
    EXPECT_TRUE(logged(std::string(kPrefix) + "QuorvelKestro unknown event: (null)"));
    // None of these events answers the page, so no script was evaluated.
    EXPECT_TRUE(page_->scripts().empty());
}

TEST_F(JSHandlerTest, APlayheadWithoutAPositionMakesNoCallAndAnyOtherValueIsTaken) {
    auto kestro = start("p1");
    ASSERT_TRUE(kestro);
    sendEvent("p1", "loadMetadata", Value{{"type", "content"}, {"assetid", "A1"}});
    // Only null or empty text, an object, and an array are refused; every other value is converted
    // into a position.
    const std::string call = std::string(kPrefix) + "Type of data in call setplayheadposition should be a number but it's: ";
    const struct {
        const char* name;
        Value param1;
        std::optional<int64_t> position;   // the call made, if any
        std::string logLine;
    } cases[] = {
        {"null (JSON.stringify of NaN)", nullptr, std::nullopt, call + "(null or empty text)"},
        {"empty text", "", std::nullopt, call + "(null or empty text)"},
        {"an object", Value{{"t", 5}}, std::nullopt, call + R"({"t":5})"},
        {"an array", Value::array({5}), std::nullopt, call + "[5]"},
        {"a number", 12.9, 12, ""},
        {"numeric text", "13", 13, ""},
        // Taken, not refused: what is no number still makes a position.
        {"text that is no number", "abc", 0, ""},
        {"text after digits", "14abc", 14, ""},
        {"true", true, 1, ""},
        {"a negative fraction", -0.5, 0, ""},
        {"beyond the integers", 1e300, std::numeric_limits<int64_t>::max(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        calls_->clear();
        // Clearing the console per case lets the "JSON serialization" check below apply to this
        // case alone.
        console_.clear();
        sendEvent("p1", "setPlayheadPosition", c.param1);
        drain(kestro);
        EXPECT_EQ(calls_->arguments("playhead"), c.position ? std::vector<Value>{*c.position} : std::vector<Value>{});
        if (!c.logLine.empty()) {
            EXPECT_TRUE(logged(c.logLine));
        }
        EXPECT_FALSE(console_.has("JSON serialization"));
    }
}

TEST_F(JSHandlerTest, PageValuesReachLogLinesEscapedAndBounded) {
    ASSERT_TRUE(start("p1"));
    console_.clear();
    // Each text tries to start a line of its own that reads like one of the library's.
    const std::string forged = "x\n[1700000000] [ERROR] [QuorvelAPPSDK] Forged line\r\n";
    // The expected text writes each line break as a backslash escape, so the forged text stays
    // inside one log line.
    const std::string escaped = "x\\n[1700000000] [ERROR] [QuorvelAPPSDK] Forged line\\r\\n";
    const struct {
        const char* name;
        std::string message;
        std::string logLine;
    } cases[] = {
        {"owner", pageMessage("init", initPayload("p1"), forged), "Unknown owner: " + escaped},
        {"action", pageMessage(forged, initPayload("p1")), "Unknown action: " + escaped},
        {"player id", pageMessage("ggPM", eventPayload(forged, "stop")), "QuorvelKestro instance not created: " + escaped},
        {"timeout", pageMessage("timeout", Value{{"id", forged}}), "Destroying instance: " + escaped},
        {"event", pageMessage("ggPM", eventPayload("p1", forged)), "QuorvelKestro unknown event: " + text::toLowerAscii(escaped)},
        {"app id", pageMessage("init", Value{{"id", "p2"}, {"iosid", forged}, {"data", {{"ggParams", Value::object()}}}}),
         "Invalid appid: " + escaped},
        {"not JSON", "{" + forged, "JSON serialization message: {" + escaped},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        send(c.message);
        EXPECT_TRUE(logged(std::string(kPrefix) + c.logLine));
    }
    // However many lines mention it, none is broken in two.
    for (const auto& line : console_.lines()) EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;

    // A huge id, within and beyond the message limit: bounded lines with the size noted.
    console_.clear();
    // 900 KiB stays within the message limit, so the message is parsed and the logged id is cut,
    // with its full byte size noted.
    const std::string big(900 * 1024, 'i');
    send(pageMessage("ggPM", eventPayload(big, "stop")));
    EXPECT_TRUE(logged("instance not created: iiii"));
    EXPECT_TRUE(logged("... (cut from " + std::to_string(big.size()) + " bytes)"));
    // 1 MiB exceeds the limit, so the message is refused as unparsable before any id is read.
    send(pageMessage("ggPM", eventPayload(std::string(1024 * 1024, 'j'), "stop")));
    EXPECT_TRUE(logged("JSON serialization message: {"));
    EXPECT_TRUE(logged("error: The message is longer than"));
    // Every log line, including the cut ones, must stay within 32 KiB.
    for (const auto& line : console_.lines()) EXPECT_LE(line.size(), 32u * 1024) << line.substr(0, 200);
}

TEST_F(JSHandlerTest, TimeoutReleasesTheInstanceAndFreesThePlayerId) {
    ASSERT_TRUE(start("p1"));
    send(pageMessage("timeout", Value{{"id", "p1"}}));
    EXPECT_TRUE(logged(std::string(kPrefix) + "Destroying instance: p1 due to timeout action"));
    EXPECT_TRUE(waitUntil([] { return QuorvelKestroInternal::instances().empty(); }, 10.0));
    // After the timeout the id no longer names an instance, so a second timeout is refused.
    send(pageMessage("timeout", Value{{"id", "p1"}}));
    EXPECT_TRUE(logged(std::string(kPrefix) + "QuorvelKestro instance not created: p1"));
    // The freed id can be initialised again and answers "true".
    send(pageMessage("init", initPayload("p1")));
    EXPECT_EQ(page_->replies(), std::vector<Value>{reply("init-ggPM", "p1", {{"result", "true"}})});
}

TEST_F(JSHandlerTest, AnEmptyOrNullIdIsThePlayerIdOfEmptyText) {
    // The id is read from the cleaned message, where null has become empty text (and blanks
    // are trimmed away): empty text is text, so it names a player like any other id. Only a
    // message with no id, or one that is not text, is refused unanswered.
    Value nullId = initPayload("");
    nullId["id"] = nullptr;
    // The blank id "  " is trimmed to empty text and creates the instance; the null id that
    // follows becomes the same empty id and answers "false".
    send(pageMessage("init", initPayload("  ")));
    send(pageMessage("init", nullId));
    EXPECT_TRUE(logged(std::string(kPrefix) + "QuorvelKestro instance already created: "));
    EXPECT_EQ(page_->replies(), (std::vector<Value>{reply("init-ggPM", "", {{"result", "true"}}),
                                                    reply("init-ggPM", "", {{"result", "false"}})}));
    auto live = QuorvelKestroInternal::instances();
    ASSERT_EQ(live.size(), 1u);
    ASSERT_TRUE(ready(live[0]));
    page_->clear();
    Value ask = eventPayload("", "meterVersion");
    ask["id"] = nullptr;
    // An event with a null id reaches the instance of the empty id, and the reply carries "" as
    // its id.
    send(pageMessage("ggPM", ask));
    ASSERT_EQ(page_->replies().size(), 1u);
    EXPECT_EQ(page_->replies()[0]["action"], "meterversion");
    EXPECT_EQ(page_->replies()[0]["payload"]["id"], "");
    page_->clear();

    send(pageMessage("timeout", Value{{"id", nullptr}}));
    // The empty id leaves two spaces between "instance:" and "due" in the log line.
    EXPECT_TRUE(logged(std::string(kPrefix) + "Destroying instance:  due to timeout action"));
    EXPECT_TRUE(waitUntil([] { return QuorvelKestroInternal::instances().empty(); }, 10.0));
    // Ids that are neither text nor null are logged in their JSON form and get no reply.
    for (const Value& id : {Value(12), Value::array({"p1"})}) {
        SCOPED_TRACE(id.dump());
        Value payload = initPayload("");
        payload["id"] = id;
        send(pageMessage("init", payload));
        EXPECT_TRUE(logged(std::string(kPrefix) + "Invalid id: " + id.dump()));
    }
    EXPECT_TRUE(page_->scripts().empty());
    EXPECT_TRUE(QuorvelKestroInternal::instances().empty());
}

TEST_F(JSHandlerTest, EventEmittersReceiveRepliesByName) {
    auto emitter = std::make_shared<FakeEmitter>("TestAppEventEmitter");   // a subclass of RCTEventEmitter
    handler_->jsEventEmitterDidReceiveScriptMessage(emitter, pageMessage("init", initPayload("p1")));
    ASSERT_EQ(emitter->events().size(), 1u);
    // Emitter replies are sent under the name "QuorvelSDKMsg" with the quoted literal alone as the
    // body, without the postMessage wrapper a web view gets.
    EXPECT_EQ(emitter->events()[0].first, "QuorvelSDKMsg");
    EXPECT_EQ(emitter->events()[0].second,
              R"('{"action":"init-ggPM", "payload": {"id":"p1","platform":"ios","result":"true"}}')");
    EXPECT_TRUE(logged(std::string(kPrefix) + "invoked sendEventWithName:body:(QuorvelSDKMsg, '{\"action\":\"init-ggPM\""));

    // This class was never registered as a subclass of RCTEventEmitter, so it does not qualify and
    // receives nothing.
    auto stranger = std::make_shared<FakeEmitter>("TestNotAnEmitter");
    handler_->jsEventEmitterDidReceiveScriptMessage(stranger, pageMessage("init", initPayload("p2")));
    EXPECT_TRUE(logged(std::string(kPrefix) + "unknown JS emitter: <TestNotAnEmitter: "));
    EXPECT_TRUE(stranger->events().empty());

    // With a null emitter the message is still handled and creates p3, but its reply has nowhere
    // to go; p1 and p3 make two instances.
    handler_->jsEventEmitterDidReceiveScriptMessage(nullptr, pageMessage("init", initPayload("p3")));
    EXPECT_TRUE(logged(std::string(kPrefix) + "Created instance: p3"));
    EXPECT_EQ(QuorvelKestroInternal::instances().size(), 2u);

    // An emitter class without the method: the reply is reported lost, not "invoked".
    FakeEmitter::unregisterClasses();
    // RCTEventEmitter is registered again without sendEventWithName:body:, so the subclass still
    // qualifies but cannot receive the reply.
    QuorvelClassRegistry::ClassDescription mute;
    mute.name = "RCTEventEmitter";
    QuorvelClassRegistry::registerClass(mute);
    QuorvelClassRegistry::registerClass({"TestAppEventEmitter", "RCTEventEmitter", {}, {}});
    console_.clear();
    handler_->jsEventEmitterDidReceiveScriptMessage(emitter, pageMessage("init", initPayload("p5")));
    EXPECT_TRUE(logged(std::string(kPrefix) + "could not invoke sendEventWithName:body: on <TestAppEventEmitter: "));
    EXPECT_FALSE(console_.has("invoked sendEventWithName:body:"));
    // The failed send leaves the emitter with only its first event.
    EXPECT_EQ(emitter->events().size(), 1u);

    // Without the emitter class no emitter qualifies.
    FakeEmitter::unregisterClasses();
    // With both classes unregistered, an emitter whose object still reports the subclass name is
    // refused as unknown.
    handler_->jsEventEmitterDidReceiveScriptMessage(emitter, pageMessage("init", initPayload("p4")));
    EXPECT_TRUE(logged(std::string(kPrefix) + "unknown JS emitter: <TestAppEventEmitter: "));
    EXPECT_EQ(emitter->events().size(), 1u);
}

class JSHandlerTrackerTest : public JSHandlerTest {
protected:
    // The api type is given in capitals to show that the mode is chosen regardless of case.
    JSHandlerTrackerTest() : JSHandlerTest("TRACKEVENT") {}
};

TEST_F(JSHandlerTrackerTest, PageEventsDriveAnEventTracker) {
    auto kestro = start("p1", Value{{"sfcode", "lab"}, {"optout", "no"}});
    ASSERT_TRUE(kestro);
    EXPECT_EQ(QuorvelKestroInternal::apiType(*kestro), 0u);   // the instance a tracker wraps
    EXPECT_TRUE(logged(std::string(kPrefix) + "Set optout: quorvelappsdk://0"));

    const Value content = {{"assetid", "vid-1"}, {"type", "content"}};
    // Each playhead carries its content metadata; the first one starts the session and loads the
    // metadata once, and both positions follow.
    for (int position : {10, 11})
        sendEvent("p1", "playhead",
                  Value{{"event", "playhead"}, {"type", "content"}, {"playheadPosition", position}, {"metadata", {{"content", content}}}});
    sendEvent("p1", "flush");   // a pause
    drain(kestro);
    EXPECT_EQ(calls_->arguments("start").size(), 1u);
    ASSERT_EQ(calls_->arguments("metadata").size(), 1u);
    EXPECT_EQ(calls_->arguments("metadata")[0]["assetid"], "vid-1");
    EXPECT_EQ(calls_->arguments("playhead"), (std::vector<Value>{10, 11}));
    EXPECT_EQ(calls_->arguments("stop"), (std::vector<Value>{3}));

    sendEvent("p1", "optOutStatus");
    EXPECT_EQ(page_->replies(), std::vector<Value>{reply("optoutstatus", "p1", {{"value", "0"}})});
    // Tracker data without an event is logged as an unknown tracker event named "(null)".
    send(pageMessage("trackEvent", Value{{"id", "p1"}, {"data", Value::object()}}));
    EXPECT_TRUE(logged(std::string(kPrefix) + "QuorvelEventTracker unknown event: (null)"));
    // In tracker mode the "ggPM" action is refused outright.
    send(pageMessage("ggPM", eventPayload("p1", "stop")));
    EXPECT_TRUE(logged(std::string(kPrefix) + "Unknown action: ggPM"));
    sendEvent("p2", "stop");
    EXPECT_TRUE(logged(std::string(kPrefix) + "QuorvelEventTracker instance not created: p2"));

    send(pageMessage("init", initPayload("p1")));
    // A repeated init in tracker mode answers under "init-trackEvent" with "false".
    EXPECT_EQ(page_->replies().back(), reply("init-trackEvent", "p1", {{"result", "false"}}));
    EXPECT_TRUE(logged(std::string(kPrefix) + "QuorvelEventTracker instance already created: p1"));
}

TEST_F(JSHandlerTrackerTest, OptOutThroughTheTracker) {
    auto kestro = start("p1", Value{{"sfcode", "lab"}, {"optout", "True"}});
    ASSERT_TRUE(kestro);
    // The opt-out "True" given at init is applied asynchronously, so its status is polled for up
    // to 10 s.
    EXPECT_TRUE(waitUntil([&] { return kestro->optOutStatus(); }, 10.0));
}

} // namespace
} // namespace quorvel::kestrotest
