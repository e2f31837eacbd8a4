// The settings files (the user defaults and the keychain item) are held to one size limit on
// both sides: a file past it is damaged and is not read, and a change that would make it pass
// the limit is not written, so that what is stored can always be read back.
#include "platform/FileSystem.h"
#include "platform/JsonBounds.h"
#include "platform/Keychain.h"
#include "platform/LogBroadcast.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

#include "PeakMemory.h"
#include "TestSupport.h"

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace quorvel {
namespace {

using testing::KestroTest;
using testing::PeakGrowth;

constexpr size_t kLimit = bounds::kMaxSettingsFileBytes;

/// The lines the platform stand-ins broadcast during the scope.
class BroadcastLog {
public:
    BroadcastLog()
        : token_(NotificationCenter::shared().addObserver(kLogMessageNotification, nullptr, [this](const Notification& note) {
              std::lock_guard<std::mutex> lock(mutex_);
              lines_.push_back(note.userInfo.value(kLogMessageKey, std::string()));
          })) {}
    bool has(const std::string& part) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& line : lines_)
            if (line.find(part) != std::string::npos) return true;
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    ObserverToken token_;
};

class SettingsFileLimitsTest : public KestroTest {
protected:
    BroadcastLog log_;
};

TEST_F(SettingsFileLimitsTest, UserDefaultsKeepWhatTheyHoldWhenAChangeWouldPassTheLimit) {
    UserDefaults::setObjectForKey("kept", "yes");
    UserDefaults::setObjectForKey("huge", std::string(kLimit, 'h'));
    EXPECT_TRUE(log_.has("User defaults file would be larger than " + std::to_string(kLimit) +
                         " bytes: the change is not stored"));
    EXPECT_TRUE(UserDefaults::objectForKey("huge").is_null());
    EXPECT_EQ(UserDefaults::objectForKey("kept"), "yes");
    // Just below the limit a change is stored and reads back.
    const std::string large(kLimit - 1024, 'l');
    UserDefaults::setObjectForKey("large", large);
    EXPECT_EQ(UserDefaults::objectForKey("large"), large);
    EXPECT_FALSE(log_.has("is damaged"));
}

TEST_F(SettingsFileLimitsTest, KeychainItemsThatWouldPassTheLimitAreNotWritten) {
    const std::string generic = "limits";
    EXPECT_EQ(Keychain::add({{Keychain::kGeneric, generic}, {Keychain::kValueData, std::string(kLimit, 'k')}}),
              Keychain::Status::Failure);
    EXPECT_FALSE(fs::exists(Keychain::itemPath(generic)));
    ASSERT_EQ(Keychain::add({{Keychain::kGeneric, generic}, {Keychain::kValueData, "small"}}), Keychain::Status::Success);
    EXPECT_EQ(Keychain::update(generic, {{Keychain::kValueData, std::string(kLimit, 'k')}}), Keychain::Status::Failure);
    std::string data;
    EXPECT_EQ(Keychain::copyData(generic, data), Keychain::Status::Success);
    EXPECT_EQ(data, "small");
}

// At the limit a file is read as usual; one byte past it (a sound document padded with blanks)
// it is damaged: not read, removed, logged. A file of 200 MiB costs no memory.
TEST_F(SettingsFileLimitsTest, FilesPastTheLimitAreDamagedAndNotRead) {
    struct File {
        const char* name;
        std::string path;
        std::string content;
        const char* line;
        std::function<std::string()> read;   // the value the file holds, "" when none
    };
    const std::string generic = "limits";
    const std::vector<File> files = {
        {"user defaults", UserDefaults::filePath(), R"({"kept":"old"})", "User defaults file is damaged and discarded",
         [] {
             const auto kept = UserDefaults::objectForKey("kept");
             return kept.is_string() ? kept.get<std::string>() : std::string();
         }},
        {"keychain item", Keychain::itemPath(generic), R"({"generic":"limits","valueData":"old"})",
         "Keychain item file is damaged and discarded",
         [&] {
             std::string data;
             return Keychain::copyData(generic, data) == Keychain::Status::Success ? data : std::string();
         }},
    };
    for (const size_t size : {kLimit, kLimit + 1, 200 * PeakGrowth::kMiB}) {
        for (const auto& f : files) {
            SCOPED_TRACE(std::string(f.name) + " of " + std::to_string(size) + " bytes");
            ASSERT_TRUE(fs::createDirectories(std::filesystem::path(f.path).parent_path().string()));
            if (size <= 8 * PeakGrowth::kMiB) {
                ASSERT_TRUE(fs::writeFileAtomically(f.path, f.content + std::string(size - f.content.size(), ' ')));
            } else {
                ASSERT_TRUE(fs::writeFileAtomically(f.path, f.content));
                std::filesystem::resize_file(f.path, size);   // sparse: no disk, no memory
            }
            PeakGrowth peak;
            const std::string value = f.read();
            if (size <= kLimit) {
                EXPECT_EQ(value, "old");
                EXPECT_TRUE(fs::exists(f.path));
                continue;
            }
            EXPECT_EQ(value, "");
            EXPECT_LT(peak.bytes(), 32 * PeakGrowth::kMiB) << peak.bytes();
            EXPECT_FALSE(fs::exists(f.path));
            EXPECT_TRUE(log_.has(std::string(f.line) + ": " + f.path));
        }
    }
}

} // namespace
} // namespace quorvel
