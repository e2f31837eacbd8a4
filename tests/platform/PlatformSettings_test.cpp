// Privacy defaults of the identifiers a host has not set.
#include "platform/PlatformSettings.h"

#include "quorvel/QuorvelPlatform.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

namespace quorvel {
namespace {

using testing::KestroTest;

class PlatformSettingsTest : public KestroTest {
protected:
    // Only the bundle id varies between calls; name and version stay fixed, so differing
    // identifiers come from the id alone.
    static std::string vendorIdFor(const std::string& bundleId) {
        QuorvelPlatform::setBundleInfo(bundleId, "Player", "1.0");
        return PlatformSettings::shared().vendorIdentifier();
    }
    static std::string machineIdText() {
        // The first line of /etc/machine-id, or empty text when it cannot be read, in which case
        // the machine-id check below is skipped.
        std::ifstream in("/etc/machine-id");
        std::string id;
        std::getline(in, id);
        return id;
    }
};

TEST_F(PlatformSettingsTest, NoAdvertisingIdentifierAndNoAdTrackingUntilTheHostSetsThem) {
    auto& settings = PlatformSettings::shared();
    EXPECT_FALSE(settings.advertisingTrackingEnabled());
    EXPECT_EQ(settings.advertisingIdentifier(), "00000000-0000-0000-0000-000000000000");

    // An identifier given in lower case reads back in upper case, and only while tracking is
    // enabled.
    QuorvelPlatform::setAdvertisingIdentifier("6d92078a-8246-4ba4-ae5b-76104861e7dc", true);
    EXPECT_TRUE(settings.advertisingTrackingEnabled());
    EXPECT_EQ(settings.advertisingIdentifier(), "6D92078A-8246-4BA4-AE5B-76104861E7DC");
    // Turning tracking off hides the identifier again, even one just given.
    QuorvelPlatform::setAdvertisingIdentifier("6D92078A-8246-4BA4-AE5B-76104861E7DC", false);
    EXPECT_EQ(settings.advertisingIdentifier(), "00000000-0000-0000-0000-000000000000");
}

TEST_F(PlatformSettingsTest, VendorIdentifierBelongsToTheVendorAndHidesTheMachineId) {
    const std::string player = vendorIdFor("com.example.player");
    // This is the version-5 layout with the RFC 4122 variant: the third group starts with 5, the
    // fourth with 8, 9, A or B.
    EXPECT_TRUE(std::regex_match(player, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-5[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
        << player;
    EXPECT_EQ(vendorIdFor("com.example.radio"), player);        // same vendor, same identifier
    EXPECT_NE(vendorIdFor("org.sample.player"), player);        // another vendor, another one
    EXPECT_EQ(vendorIdFor("com.example.player"), player);       // stable
    const std::string machine = machineIdText();
    if (!machine.empty()) {
        std::string compact;
        // With hyphens removed and letters lower-cased, the identifier is searched for the machine
        // id's first 12 characters, which must not appear in it.
        for (char c : player)
            if (c != '-') compact += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(compact.find(machine.substr(0, 12)), std::string::npos);
    }

    // The host's own identifier wins; empty text restores the derived one.
    QuorvelPlatform::setVendorIdentifier("11111111-2222-3333-4444-555555555555");
    EXPECT_EQ(PlatformSettings::shared().vendorIdentifier(), "11111111-2222-3333-4444-555555555555");
    QuorvelPlatform::setVendorIdentifier("");
    EXPECT_EQ(PlatformSettings::shared().vendorIdentifier(), player);
}

TEST_F(PlatformSettingsTest, WithoutBundleInfoEachProgramHasItsOwnVendorIdentifier) {
    // After reset no bundle info is set, so the identifier belongs to the running program, and
    // setting a bundle id then changes it.
    PlatformSettings::shared().reset();
    const std::string own = PlatformSettings::shared().vendorIdentifier();
    QuorvelPlatform::setBundleInfo("net.kestro-measure.other-program", "Other", "1.0");
    EXPECT_NE(PlatformSettings::shared().vendorIdentifier(), own);
}

} // namespace
} // namespace quorvel
