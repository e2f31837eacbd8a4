/*
 * Tests QvlDeviceIdAccess against identifiers set through the shared PlatformSettings. SHA-256
 * digests exist only for ASCII text. The advertising identifier comes back upper-cased and is
 * hidden when tracking is off. The constructor flag picks the vendor identifier (true) or the
 * advertising identifier (false). The digest of the current identifier is cached and is recomputed
 * only when the identifier changes. A counting subclass shows how often hashing runs, including
 * under use from several threads.
 */
#include "foundation/QvlDeviceIdAccess.h"
#include "platform/PlatformSettings.h"
#include "TestSupport.h"

#include <atomic>
#include <thread>
#include <vector>

namespace quorvel {
namespace {

using testing::KestroTest;

// Counts every sha256 call, including direct calls made by a test, and leaves the hashing itself
// to the base class.
class CountingDeviceIdAccess : public QvlDeviceIdAccess {
public:
    using QvlDeviceIdAccess::QvlDeviceIdAccess;
    std::optional<std::string> sha256(const std::optional<std::string>& text) const override {
        ++digests;
        return QvlDeviceIdAccess::sha256(text);
    }
    // Mutable and atomic because sha256 is const and the thread test reaches it from four threads
    // at once.
    mutable std::atomic<int> digests{0};
};

using DeviceIdAccessTest = KestroTest;

TEST_F(DeviceIdAccessTest, Sha256OfAsciiOnly) {
    QvlDeviceIdAccess access(false);
    struct Case {
        std::optional<std::string> text;
        std::optional<std::string> digest;
    };
    const std::vector<Case> cases = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"caf\xc3\xa9", std::nullopt},        // non-ASCII
        {std::string("\xff"), std::nullopt},  // not even UTF-8
        {std::nullopt, std::nullopt},
    };
    // The input text is streamed into the failure message so a failing case can be told apart;
    // value_or labels the nullopt case.
    for (const auto& c : cases) EXPECT_EQ(access.sha256(c.text), c.digest) << c.text.value_or("(null)");
}

TEST_F(DeviceIdAccessTest, IdentifiersComeFromThePlatform) {
    // The identifier is stored in lower case, and idfa hands it back upper-cased.
    PlatformSettings::shared().setAdvertisingIdentifier("6d92078a-8246-4ba4-ae5b-76104861e7dc", true);
    PlatformSettings::shared().setVendorIdentifier("A1B2C3D4-0000-4000-8000-000000000001");
    EXPECT_EQ(QvlDeviceIdAccess::idfa(), "6D92078A-8246-4BA4-AE5B-76104861E7DC");
    EXPECT_TRUE(QvlDeviceIdAccess::isAdTrackingEnabled());
    EXPECT_EQ(QvlDeviceIdAccess::vendorId(), "A1B2C3D4-0000-4000-8000-000000000001");

    // Here false selects the advertising identifier and true the vendor one, as the expectations
    // below show.
    QvlDeviceIdAccess advertising(false);
    EXPECT_EQ(advertising.deviceIdWithEncryption(false), "6D92078A-8246-4BA4-AE5B-76104861E7DC");
    EXPECT_EQ(advertising.deviceIdWithEncryption(true), advertising.sha256("6D92078A-8246-4BA4-AE5B-76104861E7DC"));
    QvlDeviceIdAccess vendor(true);
    EXPECT_EQ(vendor.deviceIdWithEncryption(false), "A1B2C3D4-0000-4000-8000-000000000001");
    EXPECT_EQ(vendor.encDeviceId(), vendor.sha256("A1B2C3D4-0000-4000-8000-000000000001"));

    // With tracking turned off, idfa no longer returns the stored identifier even though it is
    // unchanged.
    PlatformSettings::shared().setAdvertisingIdentifier("6d92078a-8246-4ba4-ae5b-76104861e7dc", false);
    EXPECT_FALSE(QvlDeviceIdAccess::isAdTrackingEnabled());
    EXPECT_EQ(QvlDeviceIdAccess::idfa(), "00000000-0000-0000-0000-000000000000");
}

TEST_F(DeviceIdAccessTest, DigestIsComputedOnceUntilTheIdentifierChanges) {
    PlatformSettings::shared().setAdvertisingIdentifier("11111111-1111-4111-8111-111111111111", true);
    CountingDeviceIdAccess access(false);
    const auto first = access.deviceIdWithEncryption(true);
    EXPECT_EQ(access.deviceIdWithEncryption(true), first);
    EXPECT_EQ(access.deviceIdWithEncryption(false), "11111111-1111-4111-8111-111111111111");
    // Only one digest was made: the second encrypted call reused the cached value, and the raw
    // request never hashes.
    EXPECT_EQ(access.digests.load(), 1);

    PlatformSettings::shared().setAdvertisingIdentifier("22222222-2222-4222-8222-222222222222", true);
    EXPECT_NE(access.deviceIdWithEncryption(true), first);
    EXPECT_EQ(access.rawDeviceId(), "22222222-2222-4222-8222-222222222222");
    // Changing the identifier cost exactly one more digest, made by the first encrypted call after
    // the change.
    EXPECT_EQ(access.digests.load(), 2);
}

TEST_F(DeviceIdAccessTest, NonAsciiIdentifierHasNoDigest) {
    PlatformSettings::shared().setVendorIdentifier("vendor-\xc3\xa9");
    QvlDeviceIdAccess access(true);
    EXPECT_EQ(access.deviceIdWithEncryption(false), "vendor-\xc3\xa9");
    EXPECT_EQ(access.deviceIdWithEncryption(true), std::nullopt);
}

TEST_F(DeviceIdAccessTest, SafeFromSeveralThreads) {
    CountingDeviceIdAccess access(false);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                if (t == 0 && i % 50 == 0) {
                    // Only thread 0 switches the identifier, at i = 0, 50, 100 and 150. i % 100 is
                    // zero at 0 and 100, giving BBBB, and non-zero at 50 and 150, giving AAAA, so
                    // the other threads read while it changes.
                    PlatformSettings::shared().setAdvertisingIdentifier(i % 100 ? "AAAA" : "BBBB", true);
                }
                // Even iterations ask for the digest and odd ones for the raw identifier, so both
                // paths race with the switch; both identifiers are ASCII, so neither result may
                // come back empty.
                auto id = access.deviceIdWithEncryption(i % 2 == 0);
                EXPECT_TRUE(id.has_value());
            }
        });
    }
    for (auto& t : threads) t.join();
    // The pair held is always consistent.
    EXPECT_EQ(access.encDeviceId(), access.sha256(access.rawDeviceId()));
}

} // namespace
} // namespace quorvel
