// Hostile input at every way in: the public calls, the configuration server and the files an
// earlier run left behind. Nothing nested deeper than the library reads, and nothing larger
// than a call accepts, is copied or walked; each is refused like other malformed input, and
// the instance goes on working.
#include "QuorvelKestroTestSupport.h"

#include "foundation/QvlKeychainStorage.h"
#include "platform/FileSystem.h"
#include "platform/JsonBounds.h"
#include "platform/Keychain.h"

#include "HostileInput.h"

namespace quorvel::kestrotest {
namespace {

constexpr const char* kTooDeep = "Input is refused: it is nested deeper than 128 levels";
constexpr const char* kTooDeepText = "Failed to parse JSON with error: The data is nested deeper than 128 levels.";
constexpr const char* kTooLarge = "Input is refused: it is larger than 1048576 bytes";

class QuorvelKestroHostileInputTest : public KestroInstanceTest {
protected:
    std::shared_ptr<QuorvelKestro> readyInstance() {
        auto kestro = make(appInfo(kAppA, Value{{"zub_devdebug", "DEBUG"}}));
        if (!kestro || !ready(kestro)) return nullptr;
        return kestro;
    }
    /// A metadata dictionary that reaches the processors, to show the instance still works.
    bool metadataStillArrives(const std::shared_ptr<QuorvelKestro>& kestro, const std::string& assetId) {
        kestro->loadMetadata(Value{{"type", "content"}, {"assetid", assetId}});
        return waitUntil([&] {
            for (const auto& m : calls_->arguments("metadata"))
                if (m.value("assetid", "") == assetId) return true;
            return false;
        }, 20.0);
    }
    static Value withDeepEntry(Value dictionary) {
        dictionary["deep"] = deeplyNestedArray();
        return dictionary;
    }

    ConsoleLines lines_;
};

TEST_F(QuorvelKestroHostileInputTest, DeepAppInfoFailsTheCreationAsEmptyAppInfoDoes) {
    auto delegate = std::make_shared<HostDelegate>();
    EXPECT_FALSE(make(withDeepEntry(appInfo()), delegate));
    EXPECT_FALSE(make(Value(objectTextWithDeepEntry(std::string("\"appid\":\"") + kAppA + "\",")), delegate));
    MainQueue::drain();
    const auto errors = delegate->errorsSeen();
    ASSERT_EQ(errors.size(), 2u);
    for (const auto& [kestro, error] : errors) {
        EXPECT_EQ(kestro, nullptr);
        EXPECT_EQ(error["ErrorStatus"]["code"], 1004);
    }
    // Nothing was left behind that a later creation would trip over.
    auto kestro = readyInstance();
    ASSERT_TRUE(kestro);
}

TEST_F(QuorvelKestroHostileInputTest, DeepInputAtEachCallIsRefusedWithTheCallsLogLine) {
    auto kestro = readyInstance();
    ASSERT_TRUE(kestro);
    const Value deepMetadata = withDeepEntry(Value{{"type", "content"}, {"assetid", "deep"}});
    const Value deepText = objectTextWithDeepEntry("\"type\":\"content\",\"assetid\":\"deep\",");

    kestro->loadMetadata(deepMetadata);
    kestro->loadMetadata(deepText);
    kestro->play(deepMetadata);
    kestro->play(deepText);
    kestro->updateOTT(withDeepEntry(Value{{"ottstatus", "1"}}));
    kestro->updateOTT(Value(objectTextWithDeepEntry("\"ottstatus\":\"1\",")));
    kestro->sendID3(deeplyNestedArray());
    drain(kestro);
    ASSERT_TRUE(waitUntil([&] { return lines_.count(kTooDeep) >= 4 && lines_.count(kTooDeepText) >= 3; }, 20.0));
    EXPECT_EQ(lines_.count(kTooDeep), 4u);
    EXPECT_EQ(lines_.count(kTooDeepText), 3u);
    EXPECT_TRUE(calls_->arguments("metadata").empty());
    EXPECT_TRUE(calls_->arguments("ott").empty());
    EXPECT_TRUE(calls_->arguments("id3").empty());
    EXPECT_TRUE(metadataStillArrives(kestro, "after"));
}

TEST_F(QuorvelKestroHostileInputTest, InputAboveTheSizeLimitIsRefusedBeforeItIsCopied) {
    auto kestro = readyInstance();
    ASSERT_TRUE(kestro);
    const std::string huge(bounds::kMaxInputBytes + 1, 't');
    kestro->loadMetadata(Value{{"type", "content"}, {"assetid", "huge"}, {"title", huge}});
    kestro->loadMetadata(Value("{\"type\":\"content\",\"assetid\":\"huge\",\"title\":\"" + huge + "\"}"));
    kestro->play(Value{{"title", huge}});
    kestro->updateOTT(Value{{"ottstatus", "1"}, {"otttype", huge}});
    kestro->sendID3(Value(huge));
    ASSERT_TRUE(waitUntil([&] { return lines_.count(kTooLarge) >= 5; }, 20.0));
    drain(kestro);
    EXPECT_EQ(lines_.count(kTooLarge), 5u);
    EXPECT_TRUE(calls_->arguments("metadata").empty());
    EXPECT_TRUE(calls_->arguments("ott").empty());
    EXPECT_TRUE(calls_->arguments("id3").empty());

    // Below the limit, a long title is taken as it is.
    const std::string longTitle(100 * 1024, 'l');
    kestro->loadMetadata(Value{{"type", "content"}, {"assetid", "long"}, {"title", longTitle}});
    ASSERT_TRUE(waitUntil([&] { return !calls_->arguments("metadata").empty(); }, 20.0));
    EXPECT_EQ(calls_->arguments("metadata").back().value("title", ""), longTitle);
}

TEST_F(QuorvelKestroHostileInputTest, OptOutTextAboveTheSizeLimitIsAnInvalidValueNeverCopiedIntoTheLog) {
    auto kestro = readyInstance();
    ASSERT_TRUE(kestro);
    const std::string huge = "quorvelappsdk://1" + std::string(bounds::kMaxInputBytes, '1');
    lines_.clear();
    EXPECT_FALSE(kestro->userOptOut(huge));
    drain(kestro);
    EXPECT_EQ(lines_.count(kTooLarge), 1u);
    EXPECT_EQ(lines_.count("Invalid value provided for userOptOut"), 1u);
    EXPECT_FALSE(lines_.has(std::string(1024, '1')));
    EXPECT_FALSE(kestro->optOutStatus());
    // The call goes on working.
    EXPECT_TRUE(kestro->userOptOut("quorvelappsdk://1"));
}

TEST_F(QuorvelKestroHostileInputTest, DeepConfigurationDocumentIsAParseFailure) {
    server_.setResponse(std::string("/conf/") + kAppA + ".json",
                        ServerResponse::ok(objectTextWithDeepEntry("\"zub_globals\":{},\"zub_tags\":[],"), "application/json"));
    auto kestro = make(appInfo(kAppA, Value{{"zub_devdebug", "DEBUG"}}));
    ASSERT_TRUE(kestro);
    ASSERT_TRUE(waitUntil([&] { return lines_.has("Config parsing failed"); }, 20.0));
    auto e = engine(kestro);
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->canProcessCommand());
    EXPECT_FALSE(kestro->optOutStatus());   // the instance still answers
}

// Files written by an earlier run (or by someone else) that nest too deep: the instance
// starts all the same, the damaged file is discarded with a log line, and sound settings are
// written in its place.
TEST_F(QuorvelKestroHostileInputTest, DeepStoredFilesAreDiscardedAtStartUp) {
    struct Case {
        const char* name;
        std::string path;
        std::string content;
        const char* line;
    };
    const std::string keychainItem = Keychain::itemPath(kQvlKeychainIdentifier);
    const Value deepValueData = {{Keychain::kGeneric, kQvlKeychainIdentifier},
                                 {Keychain::kValueData, objectTextWithDeepEntry("\"zub_tsvFlag\":\"1\",")}};
    const std::vector<Case> cases = {
        {"user defaults", UserDefaults::filePath(), objectTextWithDeepEntry(""), "User defaults file is damaged and discarded"},
        {"keychain item", keychainItem, objectTextWithDeepEntry(std::string("\"generic\":\"") + kQvlKeychainIdentifier + "\","),
         "Keychain item file is damaged and discarded"},
        {"keychain value", keychainItem, text::dumpJson(deepValueData), "Keychain data is damaged and discarded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(fs::createDirectories(c.path.substr(0, c.path.find_last_of('/'))));
        ASSERT_TRUE(fs::writeFileAtomically(c.path, c.content));
        lines_.clear();
        auto kestro = readyInstance();
        ASSERT_TRUE(kestro);
        EXPECT_TRUE(waitUntil([&] { return lines_.has(c.line); }, 20.0));
        EXPECT_FALSE(kestro->optOutStatus());
        EXPECT_TRUE(metadataStillArrives(kestro, c.name));
        // Whatever is stored now reads back within the bounds.
        if (auto stored = fs::readFile(c.path)) {
            EXPECT_FALSE(text::parseJson(*stored).is_discarded());
        }
        release(kestro);
    }
}

} // namespace
} // namespace quorvel::kestrotest
