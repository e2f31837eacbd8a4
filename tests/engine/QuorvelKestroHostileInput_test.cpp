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
#include "PeakMemory.h"

#include <chrono>
#include <filesystem>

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

// A configuration document far past its limit: the download stops at the limit and fails (it
// is neither parsed nor kept), the instance waits for a usable one, and its release, right
// when the server has given up sending, returns at once. The document is large enough that
// what the instance itself takes (up to some 80 MiB under ThreadSanitizer, with the 4 MiB read
// up to the limit) stays far below a quarter of it.
TEST_F(QuorvelKestroHostileInputTest, ConfigurationDocumentPastItsLimitIsAFailedDownload) {
    constexpr size_t kDocumentBytes = 1024 * PeakGrowth::kMiB;
    server_.setResponse(std::string("/conf/") + kAppA + ".json",
                        ServerResponse::large(kDocumentBytes, configDocument(), ' ', "", "application/json"));
    PeakGrowth peak;
    auto kestro = make(appInfo(kAppA, Value{{"zub_devdebug", "DEBUG"}}));
    ASSERT_TRUE(kestro);
    ASSERT_TRUE(waitUntil([&] { return server_.generatedBodiesEnded() >= 1; }, 60.0));
    const auto start = std::chrono::steady_clock::now();
    auto e = engine(kestro);
    ASSERT_TRUE(e);
    EXPECT_TRUE(waitUntil([&] { return lines_.has("Failed to get config response"); }, 20.0));
    EXPECT_TRUE(lines_.has("QvlHttpClient syncRequest failed with error: the answer's body is larger than " +
                           std::to_string(bounds::kMaxConfigurationBytes) + " bytes"));
    EXPECT_FALSE(e->canProcessCommand());
    e.reset();
    release(kestro);
    const double released = secondsSince(start);
    RecordProperty("peak_growth_mib", peak.mebibytes());
    RecordProperty("release_seconds", std::to_string(released));
    EXPECT_LT(released, 10.0);
    EXPECT_LT(peak.bytes(), kDocumentBytes / 4) << peak.bytes();
    EXPECT_LT(server_.generatedBytesSent(), kDocumentBytes / 4);
}

// Files written by an earlier run (or by someone else) that nest too deep or are too large:
// the instance starts all the same, without reading them (its memory stays far below their
// size), the damaged file is discarded with a log line, sound settings are written in its
// place, and the instance is released promptly.
TEST_F(QuorvelKestroHostileInputTest, DeepOrLargeStoredFilesAreDiscardedAtStartUp) {
    struct Case {
        const char* name;
        std::string path;
        std::string content;
        const char* line;
        size_t size = 0;   // extended (sparse: no disk, no memory) to this many bytes
        const char* measured = "";   // names the figures recorded for a large file
    };
    // Sparse files of 4 GiB: an eighth of one leaves room for what starting an instance takes
    // under AddressSanitizer (up to some 70 MiB, its quarantine holding what was freed).
    constexpr size_t k4GiB = 4096 * PeakGrowth::kMiB;
    const std::string keychainItem = Keychain::itemPath(kQvlKeychainIdentifier);
    const std::string keychainText = std::string("{\"generic\":\"") + kQvlKeychainIdentifier + "\",\"valueData\":\"{}\"}";
    const Value deepValueData = {{Keychain::kGeneric, kQvlKeychainIdentifier},
                                 {Keychain::kValueData, objectTextWithDeepEntry("\"zub_tsvFlag\":\"1\",")}};
    const std::vector<Case> cases = {
        {"user defaults", UserDefaults::filePath(), objectTextWithDeepEntry(""), "User defaults file is damaged and discarded"},
        {"keychain item", keychainItem, objectTextWithDeepEntry(std::string("\"generic\":\"") + kQvlKeychainIdentifier + "\","),
         "Keychain item file is damaged and discarded"},
        {"keychain value", keychainItem, text::dumpJson(deepValueData), "Keychain data is damaged and discarded"},
        {"4-GiB user defaults", UserDefaults::filePath(), "{}", "User defaults file is damaged and discarded", k4GiB,
         "defaults_4gib"},
        {"4-GiB keychain item", keychainItem, keychainText, "Keychain item file is damaged and discarded", k4GiB,
         "keychain_4gib"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(fs::createDirectories(c.path.substr(0, c.path.find_last_of('/'))));
        ASSERT_TRUE(fs::writeFileAtomically(c.path, c.content));
        if (c.size) std::filesystem::resize_file(c.path, c.size);
        lines_.clear();
        PeakGrowth peak;
        auto kestro = readyInstance();
        ASSERT_TRUE(kestro);
        EXPECT_TRUE(waitUntil([&] { return lines_.has(c.line); }, 20.0));
        EXPECT_FALSE(kestro->optOutStatus());
        EXPECT_TRUE(metadataStillArrives(kestro, c.name));
        if (c.size) {
            RecordProperty(std::string("peak_growth_mib_") + c.measured, peak.mebibytes());
            // Starting an instance takes some memory of its own (more under a sanitizer).
            EXPECT_LT(peak.bytes(), c.size / 8) << peak.bytes();
        }
        // Whatever is stored now reads back within the bounds.
        if (auto stored = fs::readFile(c.path)) {
            EXPECT_LT(stored->size(), bounds::kMaxSettingsFileBytes);
            EXPECT_FALSE(text::parseJson(*stored).is_discarded());
        }
        const auto start = std::chrono::steady_clock::now();
        release(kestro);
        const double released = secondsSince(start);
        if (c.size) RecordProperty(std::string("release_seconds_") + c.measured, std::to_string(released));
        EXPECT_LT(released, 10.0);
    }
}

} // namespace
} // namespace quorvel::kestrotest
