/*
 * Tests how the configuration manager parses a configuration document. Each fixture test builds a
 * fake engine with the parts the manager reaches, a recording delegate and a fresh manager. It
 * feeds a document through parseConfigFile and reads the results back from the fake globals
 * storage, keychain, logger and error reporter, and from the manager's own getters. Most tests
 * start from the full sample document in tests/configuration/data and change only what the case
 * needs, so their expectations also depend on that file's other content. The rule tests call
 * static helpers of QvlConfigDocument directly, without a fixture.
 */
#include "configuration/QvlConfigDocument.h"
#include "configuration/QvlConfigManager.h"
#include "platform/PlatformSettings.h"
#include "platform/Text.h"

#include "ConfigTestSupport.h"
#include "TestSupport.h"

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// Each test gets its own engine and manager, so globals and keychain values do not carry over
// between tests. The production-build override lives on the shared platform settings, so it is set
// again in every SetUp.
class QvlConfigDocumentTest : public KestroTest {
protected:
    void SetUp() override {
        // Production mode is the baseline because the server-environment code rules differ outside
        // it: a non-production build resolves to "cert" in ServerEnvironmentCodeAndDebugCheck.
        PlatformSettings::shared().setProductionBuildOverride(true);
        worker_ = FakeEngine::create(configEngineParts());
        delegate_ = std::make_shared<RecordingConfigDelegate>();
        // The manager must exist before the wait below, which polls it for the web view's user
        // agent.
        manager_ = QvlConfigManager::create(worker_, delegate_);
        ASSERT_TRUE(manager_);
        // The web view's user agent arrives on the main queue; let it land before the test starts.
        ASSERT_TRUE(waitUntil([&] { return manager_->devUserAgent().has_value(); }));
    }
    void TearDown() override {
        manager_.reset();
        worker_->stop();
    }

    // The Value overload serializes to JSON text first, so both overloads reach the manager
    // through the same text path.
    bool parse(const std::string& document) { return manager_->parseConfigFile(document, 0); }
    bool parse(const Value& document) { return parse(text::dumpJson(document)); }
    // A missing key becomes the text "<absent>", so EXPECT_EQ against an expected value fails with
    // a readable message instead of dereferencing an empty optional.
    Value global(const std::string& key) const {
        auto value = worker_->globals_->objectForKey(key);
        return value ? *value : Value("<absent>");
    }
    // Unlike global(), this tells an absent key from one stored with any value, the text
    // "<absent>" included.
    bool hasGlobal(const std::string& key) const { return worker_->globals_->objectForKey(key).has_value(); }
    /// A small valid document: the full one's tag map and the given tags.
    static Value documentWithTags(const Value& tags) {
        // The data file is read and parsed again on each call, so every caller gets its own copy
        // to edit.
        Value doc = text::parseJson(readConfigTestData("config_full.json"));
        doc["zub_tags"] = tags;
        return doc;
    }

    // Created fresh in SetUp; tests reach its fake storage, keychain, logger and reporter directly
    // through its members.
    std::shared_ptr<FakeEngine> worker_;
    std::shared_ptr<RecordingConfigDelegate> delegate_;
    std::shared_ptr<QvlConfigManager> manager_;
};

} // namespace

// Parses the full sample document once and checks where each kind of value lands: manager
// settings, globals, keychain settings, log lines, and the absence of error reports.
TEST_F(QvlConfigDocumentTest, FullDocumentSetsGlobalsKeychainAndManager) {
    const std::string document = readConfigTestData("config_full.json");
    // An empty text here means the data file was not read, since readConfigTestData returns
    // whatever the stream yielded.
    ASSERT_FALSE(document.empty());
    ASSERT_TRUE(parse(document));

    // Manager values.
    EXPECT_EQ(manager_->requestMethod(), "POST");
    EXPECT_EQ(manager_->logReportInterval(), 30 * 60);
    EXPECT_EQ(manager_->configRefreshInterval(), 43200);
    EXPECT_EQ(manager_->totalProcessors(), 6u);
    EXPECT_EQ(worker_->logger_->logLevel(), 5u);   // "DEBUG" raised it

    // Globals copied from the document, except the engine's own ids.
    EXPECT_EQ(global("zub_sendtimer"), "60");
    EXPECT_EQ(global("zub_extra"), "X1");
    // hasGlobal is needed here because global() would turn an absent key into the text "<absent>".
    EXPECT_FALSE(hasGlobal("zub_quid"));
    EXPECT_FALSE(hasGlobal("zub_deviceid"));
    EXPECT_TRUE(global("zub_tagmap").is_object());
    // Server-environment code: the document's code wins in a production build.
    EXPECT_EQ(global("zub_sfcode"), "us");
    // The host had set the plain "sfcode" key to "uk" in configEngineParts, so seeing "us" here
    // shows the parse overwrote it.
    EXPECT_EQ(global("sfcode"), "us");
    // EMM URL: "us" is in the list ["US", "lab"] (case ignored).
    EXPECT_EQ(global("zub_emmurl_app"), "|!zub_prefprotocol!|://emm.example.test/emm?d=|!zub_deviceid!|");
    // No session URL configured: the built-in template.
    EXPECT_EQ(global("zub_sessionurl"), QvlConfigDocument::defaultSessionUrlTemplate());
    // The category URL is stored as empty text rather than left absent; global() would otherwise
    // return "<absent>".
    EXPECT_EQ(global("zub_caturl"), "");
    // Event filter rules under their event names.
    EXPECT_EQ(global("onloadmetadata"), (Value{{"zub_disabled", "false"}, {"type", "content"}}));
    EXPECT_EQ(global("onsendid3"), (Value{{"zub_disabled", "true"}}));
    EXPECT_EQ(global("onplay"), "resume");
    EXPECT_EQ(global("onstop"), "pause");
    // Defaults of the globals.
    EXPECT_EQ(global("zub_eventdatadelimiter"), "~");
    EXPECT_EQ(global("zub_eventdataparameterdelimiter"), ":");
    EXPECT_EQ(global("zub_pauseeventtimeoutplayhead"), "15");
    EXPECT_EQ(global("zub_pauseeventtimeoutid3"), "30");
    EXPECT_EQ(global("zub_stationiddefault"), "WXYZ-FM");
    EXPECT_EQ(global("zub_mediaurldefault"), "https://media.example.test/live.m3u8");
    EXPECT_EQ(global("zub_uaidrefreshtime"), "86400");
    EXPECT_EQ(global("zub_viewability"), QvlConfigDocument::kDefaultViewabilityThresholds);
    EXPECT_EQ(global("zub_authreshold"), QvlConfigDocument::kDefaultViewabilityThresholds);
    EXPECT_EQ(global("zub_vitickoffset"), "3");
    EXPECT_EQ(global("zub_vwrefreshinterval"), "1000");
    EXPECT_EQ(global("zub_cidnull"), "X100zdCIGeIlgZnkYj6UvQ==");
    EXPECT_EQ(global("zub_tsvflag"), "99");
    EXPECT_EQ(global("zub_clientid"), "NA");
    EXPECT_EQ(global("zub_kwdid"), "NA");
    EXPECT_EQ(global("zub_nmspc"), "ZUBCMB");
    // The client CMS map, cleaned and lower-cased.
    EXPECT_EQ(worker_->globals_->globalCmsMap().value("zub_program", ""), "program_name");
    // The web view's user agent is the user agent.
    EXPECT_EQ(global("zub_useragent"), *manager_->devUserAgent());

    // Keychain settings.
    auto keychain = worker_->keychain_;
    // The keychain limits are compared as texts, not numbers.
    EXPECT_FALSE(keychain->encryptDevId());
    EXPECT_EQ(keychain->pendingPingsLimit(), "500");
    EXPECT_EQ(keychain->sessionSizeLimit(), "20000");
    EXPECT_EQ(keychain->launchPingLimit(), "150");
    EXPECT_EQ(keychain->userOptOutURL(), "https://optout.example.test/priv/mobile/optout.html?devid=|!zub_deviceid!|");
    EXPECT_EQ(keychain->userOptOutURLPVX(), "https://optout.example.test/priv/mobile/pvx.html");
    // Without "?" the error URL is a template, expanded over the globals known at that time.
    EXPECT_EQ(keychain->errorURL(), std::string("https://err.example.test/cgi-bin/error/") + kTestAppId);
    EXPECT_EQ(keychain->tsvFlag(), "88");
    EXPECT_EQ(keychain->maxMsgLength(), "2000");

    EXPECT_TRUE(worker_->logger_->contains("Products enabled: kjmvideo, id3, kjmstatic, qmovideo, tqz", 2));
    EXPECT_TRUE(worker_->logger_->contains("SDK will send data pings to resolved sfcode: us", 5));
    // A complete document must parse without reporting anything.
    EXPECT_TRUE(worker_->reporter_->reports().empty());
}

// Checks the per-tag merge. Index texts in a tag are replaced by entries of the tag map's tables,
// and URLs get the map's extensions and the opt-out parameter. Values layer as tag defaults, then
// the tag, then the globals for keys the globals hold.
TEST_F(QvlConfigDocumentTest, EachTagGetsItsMergedSettings) {
    ASSERT_TRUE(parse(readConfigTestData("config_full.json")));
    const Value tags = manager_->tagsArray();
    // The full document declares six tags.
    ASSERT_EQ(tags.size(), 6u);
    const std::string collect = "https://secure-|!zub_sfcode!|.collect.example.test/cgi-bin/gn";
    (void)collect;

    // Tag 0: content of the composed video product.
    const Value& content = tags[0];
    EXPECT_EQ(content["zub_product"], "kjmvideo");
    EXPECT_EQ(content["zub_cadence"], "interval");
    EXPECT_EQ(content["zub_url"],
              "|!zub_prefprotocol!|://secure-|!zub_sfcode!|.collect.example.test/cgi-bin/gn?prd=tqz&ci=|!zub_clientid!|"
              "&ext=X1&uoo=|![zub_useroptout]!|&rnd=|!zub_sendtime!|");
    EXPECT_EQ(content["zub_segmentlength"], "90");    // the tag over the tag defaults
    EXPECT_EQ(content["zub_sendtimer"], "60");        // the globals over the tag
    EXPECT_EQ(content["zub_minplayhead"], "5");       // the tag's own defaults
    EXPECT_EQ(content["zub_tagpresence"], "0");       // added to the tag defaults
    EXPECT_EQ(content["zub_tsvflag"], "88");
    EXPECT_EQ(content["zub_sfcode"], "us");           // resolved, not the defaults' "lab"
    EXPECT_EQ(content["zub_adloadtype"], "2");
    EXPECT_EQ(content["zub_linearadloadflag"], "0");
    EXPECT_EQ(content["zub_tagid"], "content");

    // Tag 1: ad tag; its own ad load type stays.
    EXPECT_EQ(tags[1]["zub_cadence"], "streamduration");
    EXPECT_EQ(tags[1]["zub_adloadtype"], "1");

    // Tag 2: ID3.
    EXPECT_EQ(tags[2]["zub_product"], "id3");
    EXPECT_EQ(tags[2]["zub_cadence"], "episode");
    EXPECT_EQ(tags[2]["zub_linearadloadflag"], "1");
    EXPECT_EQ(tags[2]["zub_url"],
              "|!zub_prefprotocol!|://secure-|!zub_sfcode!|.collect.example.test/cgi-bin/gn?prd=id3&tag=|!zub_id3!|"
              "&uoo=|![zub_useroptout]!|");

    // Tag 3: static; the custom extension of URL 2, matched whatever its letter case.
    EXPECT_EQ(tags[3]["zub_product"], "kjmstatic");
    EXPECT_EQ(tags[3]["zub_url"],
              "|!zub_prefprotocol!|://secure-|!zub_sfcode!|.collect.example.test/cgi-bin/gn?prd=static&reg=EAST"
              "&uoo=|![zub_useroptout]!|");

    // Tag 4: qmovideo keeps its URL as it is.
    EXPECT_EQ(tags[4]["zub_product"], "qmovideo");
    EXPECT_EQ(tags[4]["zub_url"], "|!zub_prefprotocol!|://qmo.example.test/v?x=1");

    // Tag 5: a literal URL; the extension object does not apply to literal URLs.
    EXPECT_EQ(tags[5]["zub_product"], "tqz");
    EXPECT_EQ(tags[5]["zub_cadence"], "daypart");
    // Tag 0's table URL had its extra placeholder expanded to ext=X1. Here the same
    // |![zub_extra]!| stays, because the extension object is applied to table URLs only.
    EXPECT_EQ(tags[5]["zub_url"], "https://literal.example.test/p?a=|![zub_extra]!|&uoo=|![zub_useroptout]!|&b=2");
}

// The tag info merges the globals with one tag, with tag values winning, and keeps only scalar
// values. An index past the last tag gives null instead of failing.
TEST_F(QvlConfigDocumentTest, TagInfoIsGlobalsWithTagAndScalarsOnly) {
    ASSERT_TRUE(parse(readConfigTestData("config_full.json")));
    const Value info = manager_->tagInfoForProcessorWithIndex(0);
    ASSERT_TRUE(info.is_object());
    EXPECT_EQ(info["zub_appid"], kTestAppId);        // from the globals
    EXPECT_EQ(info["zub_cadence"], "interval");      // the tag wins
    EXPECT_FALSE(info.contains("zub_flags"));         // arrays are left out
    EXPECT_FALSE(info.contains("zub_defaults"));      // objects too
    EXPECT_FALSE(info.contains("zub_tagmap"));
    EXPECT_FALSE(info.contains("onloadmetadata"));
    EXPECT_TRUE(manager_->tagInfoForProcessorWithIndex(5).is_object());
    // 6 is one past the last of the six tags, so it is already out of range.
    EXPECT_TRUE(manager_->tagInfoForProcessorWithIndex(6).is_null());
    EXPECT_TRUE(manager_->tagInfoForProcessorWithIndex(1000).is_null());
}

TEST_F(QvlConfigDocumentTest, ProductOfAProcessorIsTheProductOfItsTagInfo) {
    ASSERT_TRUE(parse(readConfigTestData("config_full.json")));
    // Reduces the tag info to its product text, or empty text when the info is null or the product
    // is missing or not a string.
    const auto productInTagInfo = [&](size_t index) {
        const Value info = manager_->tagInfoForProcessorWithIndex(index);
        const Value* product = info.is_object() && info.contains("zub_product") ? &info["zub_product"] : nullptr;
        return product && product->is_string() ? product->get<std::string>() : std::string();
    };
    const auto expectSame = [&] {
        // 6, 7 and 1000 lie past the six tags, so the agreement is also checked where both sides
        // must give empty text.
        for (size_t index : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 1000u}) {
            EXPECT_EQ(manager_->productOfProcessorWithIndex(index), productInTagInfo(index)) << "tag " << index;
        }
    };
    expectSame();
    EXPECT_EQ(manager_->productOfProcessorWithIndex(4), "qmovideo");
    // A global product shows only where the tag has none of its own; one that is no text, nowhere.
    for (const Value& global : {Value("ypx"), Value(7), Value::array({"kwd"})}) {
        // The value is set straight in the fake storage without reparsing, so both lookups must
        // read the globals at call time.
        worker_->globals_->setObjectForKey(global, std::string("zub_product"));
        expectSame();
    }
}

// Every malformed document makes the parse return false. errorFive says whether report 5, "Config
// parsing failed", is also raised. The cases with both top-level keys present but of the wrong
// type fail without that report.
TEST_F(QvlConfigDocumentTest, BrokenDocumentsFailWithTheirReports) {
    struct Case {
        const char* name;
        std::string document;
        bool errorFive;
    };
    // A document must be a JSON object holding both zub_globals and zub_tags. Plain text, an
    // array, a single key, a non-object tag and invalid UTF-8 all count as parse failures with
    // report 5.
    const Case cases[] = {
        {"not JSON", "{not json", true},
        {"a JSON text", "\"zub_globals\"", true},
        {"an array", R"([{"zub_globals": {}}, {"zub_tags": []}])", true},
        {"one key only", R"({"zub_globals": {"zub_sfcode": "us"}})", true},
        {"globals not an object", R"({"zub_globals": [], "zub_tags": []})", false},
        {"tags not an array", R"({"zub_globals": {}, "zub_tags": {"a": 1}})", false},
        {"a tag that is not an object", R"({"zub_globals": {}, "zub_tags": ["abc"]})", true},
        {"bad UTF-8", std::string("{\"zub_globals\": {\"a\": \"\xff\xfe\"}, \"zub_tags\": []}"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case so has() sees only this case's reports.
        worker_->reporter_->clear();
        EXPECT_FALSE(parse(c.document));
        EXPECT_EQ(worker_->reporter_->has(5, "Config parsing failed"), c.errorFive);
    }
}

// A zub_requesterror text in the globals aborts the parse. The text is logged, and nothing from
// the document reaches the globals, keychain or manager, so the setup values remain: pending limit
// "300" and method GET.
TEST_F(QvlConfigDocumentTest, RequestErrorFailsBeforeAnythingChanges) {
    // Product index "1" makes a document that would otherwise parse, so only the request error can
    // cause the failure.
    Value doc = documentWithTags(Value::array({Value{{"zub_product", "1"}}}));
    doc["zub_globals"]["zub_requesterror"] = "App id is blocked";
    EXPECT_FALSE(parse(doc));
    EXPECT_TRUE(worker_->logger_->contains("App id is blocked", 2));
    EXPECT_FALSE(hasGlobal("zub_requesterror"));
    EXPECT_FALSE(hasGlobal("zub_sendtimer"));
    EXPECT_EQ(worker_->keychain_->pendingPingsLimit(), "300");
    EXPECT_EQ(manager_->requestMethod(), "GET");
    EXPECT_TRUE(worker_->reporter_->reports().empty());
}

// An invalid index in the second tag fails the whole parse, and the tags from the earlier
// successful parse stay. Tag 0 is valid, so a failure must also discard tags that were already
// merged.
TEST_F(QvlConfigDocumentTest, BadTagIndexesFailAndKeepThePreviousTags) {
    ASSERT_TRUE(parse(readConfigTestData("config_full.json")));
    const Value before = manager_->tagsArray();
    Value doc = documentWithTags(Value::array());
    // Two URLs only.
    doc["zub_globals"]["zub_tagmap"]["zub_url"] = Value::array({"https://a.example.test/x", "https://b.example.test/y"});

    struct Case {
        Value tag;
        std::string message;
    };
    // Going by the messages, the full map has seven cadences and ten products. "x1" and "1.5" are
    // rejected as not numbers, so "1.5" is not truncated to 1.
    const Case cases[] = {
        {Value{{"zub_url", "2"}}, "URL index is out of range: 2 of 2"},
        {Value{{"zub_url", "-1"}}, "URL index is out of range: -1 of 2"},
        {Value{{"zub_cadence", "x1"}}, "Cadence index string is not a number: x1"},
        {Value{{"zub_cadence", "7"}}, "Cadence index is out of range: 7 of 7"},
        {Value{{"zub_product", "1.5"}}, "Product index string is not a number: 1.5"},
        {Value{{"zub_product", "12"}}, "Product index is out of range: 12 of 10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        worker_->reporter_->clear();
        // Tag 0 is valid in every case, so each case isolates the second tag.
        doc["zub_tags"] = Value::array({Value{{"zub_product", "1"}}, c.tag});
        EXPECT_FALSE(parse(doc));
        EXPECT_TRUE(worker_->logger_->contains(c.message, 3));
        EXPECT_TRUE(worker_->reporter_->has(5, "Config parsing failed"));
        EXPECT_EQ(manager_->tagsArray(), before);
    }
}

// An empty tag list, or no document text at all, fails the parse and resets the manager to its
// defaults: GET, 3600, 86400, not ready, and no processors.
TEST_F(QvlConfigDocumentTest, NoTagsRestoresTheDefaults) {
    ASSERT_TRUE(parse(readConfigTestData("config_full.json")));
    // Marked ready so the test can see the failed parse clear the flag.
    manager_->setConfigReady(true);
    EXPECT_FALSE(parse(documentWithTags(Value::array())));
    EXPECT_TRUE(worker_->logger_->contains("There are no products enabled", 2));
    EXPECT_EQ(manager_->requestMethod(), "GET");
    EXPECT_EQ(manager_->logReportInterval(), 3600);
    EXPECT_EQ(manager_->configRefreshInterval(), 86400);
    EXPECT_FALSE(manager_->configReady());
    EXPECT_EQ(manager_->totalProcessors(), 0u);
    // No text at all restores them too.
    manager_->setRequestMethod("POST");
    EXPECT_FALSE(manager_->parseConfigFile(std::nullopt, 0));
    EXPECT_EQ(manager_->requestMethod(), "GET");
}

// Numbers given where text is read do not fail the parse. They are ignored, so each setting keeps
// its default or falls through to the next source.
TEST_F(QvlConfigDocumentTest, NumbersWhereTextIsExpectedAreNotUsedAsText) {
    const Value doc = {
        {"zub_globals",
         {{"zub_errloginterval", 5},
          {"zub_configrefreshinterval", 100},
          {"zub_requestmethod", 7},
          {"zub_offlinepingslimit", 900},
          {"zub_sessionsizelimit", 10},
          {"zub_caturl", 3},
          {"zub_useragent", 12},
          {"zub_requesterror", 0},
          {"zub_sfcode", 44},
          {"zub_errorurl", 1},
          {"zub_tagmap", {{"zub_cadence", {"interval"}}, {"zub_product", {"hbq"}}, {"zub_url", {17}},
                          {"zub_defaults", {{"zub_tsvflag", 5}, {"zub_sessionurl", 8}}}}}}},
        {"zub_tags", {{{"zub_product", 0}, {"zub_cadence", 0}, {"zub_url", 0}, {"zub_adloadtype", 1}},
                      {{"zub_product", "0"}, {"zub_url", "0"}}}},
    };
    // With no web view user agent, the user agent falls back to a template. The document's number
    // 12 is not used as that template, so the built-in one shows.
    manager_->setDevUserAgent(std::nullopt);
    ASSERT_TRUE(parse(doc));
    EXPECT_EQ(manager_->logReportInterval(), 3600);
    EXPECT_EQ(manager_->configRefreshInterval(), 86400);
    EXPECT_EQ(manager_->requestMethod(), "GET");
    EXPECT_EQ(worker_->keychain_->pendingPingsLimit(), "300");
    EXPECT_EQ(worker_->keychain_->sessionSizeLimit(), "30000");
    EXPECT_EQ(worker_->keychain_->tsvFlag(), "99");
    EXPECT_EQ(worker_->keychain_->errorURL(), "");
    EXPECT_EQ(global("zub_caturl"), "");
    EXPECT_EQ(global("zub_sfcode"), "uk");   // the host's code: the document's is not a text
    EXPECT_EQ(global("zub_sessionurl"), QvlConfigDocument::defaultSessionUrlTemplate());
    // Built from the host globals: zub_osversion, zub_devtypeid, zub_sdkver, zub_appid and
    // zub_appver.
    EXPECT_EQ(global("zub_useragent"), std::string("QVLDK (17.1,iPhone14,2 Build/ai.7.2.0) ") + kTestAppId + "/3.4");

    const Value tags = manager_->tagsArray();
    ASSERT_EQ(tags.size(), 2u);
    // Numeric indexes are not index texts: the merged values stay as they are.
    EXPECT_EQ(tags[0]["zub_product"], 0);
    EXPECT_EQ(tags[0]["zub_url"], 0);
    // The numeric adloadtype 1 does not survive the merge; the tag ends up with the text "2".
    EXPECT_EQ(tags[0]["zub_adloadtype"], "2");
    // A URL table entry that is not a text is selected but not rewritten.
    EXPECT_EQ(tags[1]["zub_product"], "hbq");
    EXPECT_EQ(tags[1]["zub_url"], 17);
}

// A zero config refresh interval falls back to 86400, while a zero log report interval leaves the
// manager's previous value in place. The two fields follow different zero rules.
TEST_F(QvlConfigDocumentTest, IntervalsOfZero) {
    Value doc = documentWithTags(Value::array({Value{{"zub_product", "1"}}}));
    doc["zub_globals"]["zub_configrefreshinterval"] = "0";
    doc["zub_globals"]["zub_errloginterval"] = "0";
    // The non-default starting values show which rule each field follows: 99 must be replaced and
    // 1234 must stay.
    manager_->setLogReportInterval(1234);
    manager_->setConfigRefreshInterval(99);
    ASSERT_TRUE(parse(doc));
    EXPECT_EQ(manager_->configRefreshInterval(), 86400);
    EXPECT_EQ(manager_->logReportInterval(), 1234);
}

TEST_F(QvlConfigDocumentTest, ServerEnvironmentCodeAndDebugCheck) {
    struct Case {
        const char* name;
        bool production;
        Value docCode;           // zub_globals.zub_sfcode (null: absent)
        Value defaultsCode;      // zub_defaults.zub_sfcode
        Value defaultCode;       // zub_globals.zub_defaultsfcode
        const char* hostCode;    // global "sfcode" ("" removes it)
        std::string expected;
        bool errorSeventeen;
    };
    // Read the cases in order for the precedence: the document's code, then the tag defaults'
    // code, then the host's sfcode, then zub_defaultsfcode, then the built-in "sdk". A
    // non-production build resolves to "cert" even with every other source set.
    const Case cases[] = {
        {"document code", true, "us", "lab", nullptr, "uk", "us", false},
        {"defaults code when the document has none", true, nullptr, "lab", nullptr, "uk", "lab", false},
        {"host code", true, nullptr, nullptr, "eu", "uk", "uk", false},
        {"default code", true, nullptr, nullptr, "eu", "", "eu", false},
        {"built-in default", true, nullptr, nullptr, nullptr, "", "sdk", false},
        {"debug code in production", true, "CERT", nullptr, nullptr, "uk", "cert", true},
        {"non-production build", false, "us", "lab", "eu", "uk", "cert", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Changed per case; the next test's SetUp sets production again.
        PlatformSettings::shared().setProductionBuildOverride(c.production);
        worker_->reporter_->clear();
        // An empty hostCode stores the empty text, which the resolution treats as no host code, so
        // the zub_defaultsfcode case wins.
        worker_->globals_->setObjectForKey(Value(c.hostCode), std::string("sfcode"));
        Value doc = documentWithTags(Value::array({Value{{"zub_product", "1"}}}));
        auto& globals = doc["zub_globals"];
        // All three sources are removed from the full document first, so only the case's own
        // values take part.
        globals.erase("zub_sfcode");
        globals.erase("zub_defaultsfcode");
        globals["zub_tagmap"]["zub_defaults"].erase("zub_sfcode");
        if (!c.docCode.is_null()) globals["zub_sfcode"] = c.docCode;
        if (!c.defaultsCode.is_null()) globals["zub_tagmap"]["zub_defaults"]["zub_sfcode"] = c.defaultsCode;
        if (!c.defaultCode.is_null()) globals["zub_defaultsfcode"] = c.defaultCode;
        ASSERT_TRUE(parse(doc));
        // Texts are lower-cased only when they begin with "zub_": compare ignoring case.
        EXPECT_TRUE(text::equalsIgnoreCase(global("zub_sfcode").get<std::string>(), c.expected));
        EXPECT_EQ(global("sfcode"), global("zub_sfcode"));
        // The resolved code must reach both global keys and the first tag alike.
        EXPECT_EQ(manager_->tagsArray()[0]["zub_sfcode"], global("zub_sfcode"));
        const std::string message = "Error. SDK sending data pings with debug sfcode for production build: " +
                                    global("zub_sfcode").get<std::string>();
        // Report 17 names the code as it is stored, so the expected message is built from the
        // global.
        EXPECT_EQ(worker_->reporter_->has(17, message), c.errorSeventeen);
    }
}

// The EMM URL is set only when the resolved code is in the EMM code list. A session URL in the tag
// defaults replaces the built-in template.
TEST_F(QvlConfigDocumentTest, EmmAndSessionUrls) {
    Value doc = documentWithTags(Value::array({Value{{"zub_product", "1"}}}));
    auto& defaults = doc["zub_globals"]["zub_tagmap"]["zub_defaults"];
    // A code that is not in the EMM list: no EMM URL.
    doc["zub_globals"]["zub_sfcode"] = "eu";
    defaults["zub_sessionurl"] = "https://session.example.test/s?id=|!zub_usersessionid!|";
    ASSERT_TRUE(parse(doc));
    EXPECT_EQ(global("zub_emmurl_app"), "");
    EXPECT_EQ(global("zub_sessionurl"), "https://session.example.test/s?id=|!zub_usersessionid!|");
    // The list from the globals wins over the defaults' list.
    doc["zub_globals"]["zub_emmsfcodelist"] = Value::array({"EU"});
    ASSERT_TRUE(parse(doc));
    EXPECT_EQ(global("zub_emmurl_app"), "|!zub_prefprotocol!|://emm.example.test/emm?d=|!zub_deviceid!|");
}

TEST_F(QvlConfigDocumentTest, DefaultSessionUrlUsesTheCollectionHost) {
    PlatformSettings::shared().setCollectionDomain("collect.example.test");
    // The built-in template takes its host from the platform's collection domain, set just before
    // the call.
    EXPECT_EQ(QvlConfigDocument::defaultSessionUrlTemplate(),
              "|!zub_prefprotocol!|://secure-|!zub_sfcode!|.collect.example.test/cgi-bin/gn?prd=session"
              "&c9=devid,|![zub_deviceid]!|&c13=asid,|!zub_appid!|&sessionId=|![(zub_usersessionid)]!|"
              "&c16=sdkv,|!zub_sdkver!|&uoo=|![zub_useroptout]!|&retry=|![zub_retry]!|");
}

// The user agent comes from the web view when it is known. Otherwise it is the document's
// zub_useragent template expanded over the globals, and otherwise the built-in template.
TEST_F(QvlConfigDocumentTest, UserAgentFromWebViewDocumentOrDefault) {
    Value doc = documentWithTags(Value::array({Value{{"zub_product", "1"}}}));
    // Known web view user agent.
    manager_->setDevUserAgent(std::string("Mozilla/5.0 (Test)"));
    ASSERT_TRUE(parse(doc));
    EXPECT_EQ(global("zub_useragent"), "Mozilla/5.0 (Test)");
    // Unknown: the document's template...
    manager_->setDevUserAgent(std::nullopt);
    doc["zub_globals"]["zub_useragent"] = "Player/|!zub_appver!| (|!zub_sysname!|)";
    ASSERT_TRUE(parse(doc));
    // The template's |!zub_appver!| and |!zub_sysname!| expand to the host values 3.4 and iOS.
    EXPECT_EQ(global("zub_useragent"), "Player/3.4 (iOS)");
    // ...or the default one; an incomplete expansion is used as it comes out.
    worker_->globals_->setObjectForKey(Value(""), std::string("zub_useragent"));
    doc["zub_globals"].erase("zub_useragent");
    // A null appver makes the built-in template's last part expand to nothing, which leaves the
    // trailing "/" seen below.
    worker_->globals_->setObjectForKey(Value(nullptr), std::string("zub_appver"));
    ASSERT_TRUE(parse(doc));
    EXPECT_EQ(global("zub_useragent"), std::string("QVLDK (17.1,iPhone14,2 Build/ai.7.2.0) ") + kTestAppId + "/");
}

// An array zub_customextension names globals to expand in every URL, literal tag URLs included.
// Names match whatever their case, a listed name with no global expands to empty text, and
// placeholders not on the list stay as written.
TEST_F(QvlConfigDocumentTest, CustomExtensionArrayAppliesToEveryUrlAndLiterals) {
    Value doc = documentWithTags(Value::array({Value{{"zub_product", "1"}, {"zub_url", "0"}},
                                               Value{{"zub_product", "1"}, {"zub_url", "https://l.example.test/?r=|![zub_region]!|"}}}));
    doc["zub_globals"]["zub_customextension"] = Value::array({"zub_region", "zub_missing"});
    doc["zub_globals"]["zub_tagmap"]["zub_url"] =
        Value::array({"https://u.example.test/?r=|![Zub_Region]!|&m=|![zub_missing]!|&x=|![zub_extra]!|"});
    ASSERT_TRUE(parse(doc));
    const Value tags = manager_->tagsArray();
    EXPECT_EQ(tags[0]["zub_url"], "https://u.example.test/?r=EAST&m=&x=|![zub_extra]!|&uoo=|![zub_useroptout]!|");
    EXPECT_EQ(tags[1]["zub_url"], "https://l.example.test/?r=EAST&uoo=|![zub_useroptout]!|");
}

// Pending pings keep the document's text, or "300" when it is empty or absent. Session size keeps
// a text above zero, else "30000". The launch ping limit becomes "200" for -1, while 0 and "abc"
// are kept.
TEST_F(QvlConfigDocumentTest, KeychainLimitRules) {
    struct Case {
        Value offline, session, launch;
        std::string pending, sessionLimit, launchLimit;
    };
    const Case cases[] = {
        {"250", "100", "0", "250", "100", "0"},
        {"", "0", "-1", "300", "30000", "200"},
        {nullptr, "-5", "abc", "300", "30000", "abc"},   // "abc" reads as 0, which is allowed
    };
    for (const auto& c : cases) {
        Value doc = documentWithTags(Value::array({Value{{"zub_product", "1"}}}));
        auto& globals = doc["zub_globals"];
        globals.erase("zub_offlinepingslimit");
        if (!c.offline.is_null()) globals["zub_offlinepingslimit"] = c.offline;
        globals["zub_sessionsizelimit"] = c.session;
        globals["zub_launchpinglimit"] = c.launch;
        // Once zub_useropturl_lat is set, it becomes the keychain's user opt-out URL instead of
        // the full document's.
        globals["zub_useropturl_lat"] = "https://lat.example.test/optout";
        globals["zub_errorurl"] = "https://err.example.test/e?a=|!zub_appid!|";
        ASSERT_TRUE(parse(doc));
        EXPECT_EQ(worker_->keychain_->pendingPingsLimit(), c.pending);
        EXPECT_EQ(worker_->keychain_->sessionSizeLimit(), c.sessionLimit);
        EXPECT_EQ(worker_->keychain_->launchPingLimit(), c.launchLimit);
        EXPECT_EQ(worker_->keychain_->userOptOutURL(), "https://lat.example.test/optout");
        // With "?" the error URL is kept as it is.
        EXPECT_EQ(worker_->keychain_->errorURL(), "https://err.example.test/e?a=|!zub_appid!|");
    }
}

// An existing "&uoo" parameter has its value replaced in place, whether it was empty, lacked "=",
// or already held the placeholder. Without one, the parameter is appended after "&". A uoo
// directly after "?" is not matched, so it gets appended, and empty text stays empty.
TEST(QvlConfigDocumentRules, OptOutParameterRewrite) {
    const std::pair<std::string, std::string> cases[] = {
        {"https://h.test/p?a=1", "https://h.test/p?a=1&uoo=|![zub_useroptout]!|"},
        {"https://h.test/p?a=1&uoo=5&b=2", "https://h.test/p?a=1&uoo=|![zub_useroptout]!|&b=2"},
        {"https://h.test/p?a=1&uoo=5", "https://h.test/p?a=1&uoo=|![zub_useroptout]!|"},
        {"https://h.test/p?a=1&uoo", "https://h.test/p?a=1&uoo=|![zub_useroptout]!|"},
        {"https://h.test/p?a=1&uoo=&c=3&d=4", "https://h.test/p?a=1&uoo=|![zub_useroptout]!|&c=3&d=4"},
        {"https://h.test/p?a=1&uoo=|![zub_useroptout]!|", "https://h.test/p?a=1&uoo=|![zub_useroptout]!|"},
        {"https://h.test/p?uoo=1", "https://h.test/p?uoo=1&uoo=|![zub_useroptout]!|"},
        {"", ""},
    };
    for (const auto& [url, expected] : cases) {
        EXPECT_EQ(QvlConfigDocument::urlWithOptOutParameter(url), expected) << url;
    }
}

// The two detection names map to their event names ignoring case: oncmsdetected to onloadmetadata,
// and onid3detected to onsendid3. Every other key, including partial words and regex-like text,
// comes back unchanged because only whole keys are compared.
TEST(QvlConfigDocumentRules, EventFilterNames) {
    const std::pair<std::string, std::string> cases[] = {
        {"onloadmetadata", "onloadmetadata"},
        {"oncmsdetected", "onloadmetadata"},
        {"ONCMSDETECTED", "onloadmetadata"},
        {"onsendid3", "onsendid3"},
        {"onid3detected", "onsendid3"},
        {"onplay", "onplay"},
        {"onstop", "onstop"},
        {"onload", "onload"},          // not a whole word of the list
        {"metadata", "metadata"},
        {".*", ".*"},                  // a key is never a pattern
        {"on.*", "on.*"},
        {"oncmsdetected|x", "oncmsdetected|x"},
        {"(", "("},
        {"", ""},
    };
    for (const auto& [key, expected] : cases) {
        EXPECT_EQ(QvlConfigDocument::eventFilterNameForKey(key), expected) << key;
    }
}

TEST_F(QvlConfigDocumentTest, EventFilterKeysLandUnderTheirNames) {
    Value doc = documentWithTags(Value::array({Value{{"zub_product", "1"}}}));
    // The three keys cover a mapped name, a regex-like key and a mixed-case mapped name.
    doc["zub_globals"]["zub_eventfilter"] = {{"onid3detected", "a"}, {".*", "b"}, {"OnCmsDetected", "c"}};
    ASSERT_TRUE(parse(doc));
    EXPECT_EQ(global("onsendid3"), "a");
    EXPECT_EQ(global(".*"), "b");
    EXPECT_EQ(global("onloadmetadata"), "c");   // keys are cleaned (lower-cased) first
}
