/*
 * Tests how the utility reads the embedded provisioning profile and derives the release mode, the
 * production flag and the server environment code from it. Each test writes a profile file, points
 * platform settings at it and resets the per-process cache, because the profile is read once and
 * then kept. The property list is cut out of the binary bytes that surround it. The release mode
 * depends on the device list, the all-devices flag, get-task-allow and a simulator environment
 * variable. Environment codes are cert outside production; in production they fall back through
 * config, client and default values to sdk.
 */
#include "foundation/QvlUtil.h"

#include "foundation/QvlLogger.h"
#include "platform/NotificationCenter.h"
#include "platform/PlatformSettings.h"
#include "platform/Text.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <vector>

using namespace quorvel;
using quorvel::testing::KestroTest;

namespace {

// Literal bytes, embedded zeros included.
template <size_t N>
std::string bytes(const char (&literal)[N]) {
    // N - 1 drops the literal's terminator but keeps embedded zero bytes, where constructing from
    // a plain char pointer would stop at the first zero.
    return std::string(literal, N - 1);
}

// A signed container as the bundle ships it: binary bytes around an XML property list.
std::string signedProfile(const std::string& dictBody) {
    // Binary bytes before and after the XML force the reader to locate the property list by its
    // marks instead of parsing the whole file.
    std::string out = bytes("\x30\x82\x1f\x4a\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02\xa0");
    out += bytes("\x00\xff\xe9 binary signer data ");
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n"
           "<key>AppIDName</key><string>Kestro Host</string>\n"
           "<key>CreationDate</key><date>2023-01-02T03:04:05Z</date>\n"
           "<key>Version</key><integer>1</integer>\n" +
           dictBody + "</dict>\n</plist>";
    out += bytes("\xa0\x82\x0d\x00 more signature \xff\x01");
    return out;
}

const std::string kDevices = "<key>ProvisionedDevices</key><array><string>00008030-001A2B3C4D5E6F70</string></array>\n";
const std::string kNoDevices = "<key>ProvisionedDevices</key><array></array>\n";
// Builds the Entitlements dictionary. An empty argument omits get-task-allow; otherwise the
// argument becomes an empty element such as <true/>.
std::string entitlements(const std::string& getTaskAllow) {
    std::string body = "<key>Entitlements</key><dict><key>application-identifier</key><string>ABC.host</string>";
    if (!getTaskAllow.empty()) body += "<key>get-task-allow</key><" + getTaskAllow + "/>";
    return body + "</dict>\n";
}

class QvlUtilDistributionTest : public KestroTest {
protected:
    // Both SetUp and TearDown clear the cached profile and the simulator variable, so no test sees
    // state left by another.
    void SetUp() override {
        QvlUtil::resetMobileProvisionCacheForTesting();
        unsetenv("SIMULATOR_DEVICE_NAME");
    }
    void TearDown() override {
        QvlUtil::resetMobileProvisionCacheForTesting();
        unsetenv("SIMULATOR_DEVICE_NAME");
    }

    // Writes a profile file and makes it the bundle's embedded profile.
    std::string useProfile(const std::string& contents, const std::string& name = "embedded.mobileprovision") {
        // Resetting after setting the path makes the next call read this file instead of a
        // previously cached profile.
        const std::string path = dataRoot_.path() + "/" + name;
        std::ofstream(path, std::ios::binary) << contents;
        PlatformSettings::shared().setProvisioningProfilePath(path);
        QvlUtil::resetMobileProvisionCacheForTesting();
        return path;
    }
};

} // namespace

TEST_F(QvlUtilDistributionTest, ProfileIsReadFromTheSignedContainer) {
    useProfile(signedProfile(kDevices + entitlements("true")));
    const Value profile = QvlUtil::getEmbeddedMobileProvision();
    ASSERT_TRUE(profile.is_object()) << profile.dump();
    EXPECT_EQ(profile["AppIDName"], "Kestro Host");
    EXPECT_EQ(profile["Version"], 1);
    EXPECT_EQ(profile["ProvisionedDevices"], Value::array({"00008030-001A2B3C4D5E6F70"}));
    EXPECT_EQ(profile["Entitlements"]["get-task-allow"], true);
    EXPECT_DOUBLE_EQ(profile["CreationDate"].get<double>(), 1672628645.0);   // seconds since 1970
}

// ProvisionsAllDevices true gives 5, even with devices listed. A non-empty device list gives 2
// with get-task-allow true and 3 otherwise. No profile, no list or an empty list give 4. A file
// that cannot be read as a profile gives 0, including one whose plist mark sits at offset 0.
// Within this table, modes 2 and 3 are the only non-production ones, and those rows expect cert.
TEST_F(QvlUtilDistributionTest, ReleaseModeTable) {
    struct Case {
        const char* name;
        std::optional<std::string> contents;   // nullopt: no profile path at all
        unsigned mode;
        bool production;
    };
    const std::vector<Case> cases = {
        {"none", std::nullopt, 4, true},
        {"development", signedProfile(kDevices + entitlements("true")), 2, false},
        {"ad hoc", signedProfile(kDevices + entitlements("false")), 3, false},
        {"ad hoc without get-task-allow", signedProfile(kDevices + entitlements("")), 3, false},
        {"ad hoc without entitlements", signedProfile(kDevices), 3, false},
        {"enterprise", signedProfile("<key>ProvisionsAllDevices</key><true/>\n" + entitlements("false")), 5, true},
        {"enterprise beats devices", signedProfile("<key>ProvisionsAllDevices</key><true/>\n" + kDevices + entitlements("true")), 5, true},
        {"store", signedProfile(entitlements("false")), 4, true},
        {"store with empty device list", signedProfile(kNoDevices + entitlements("true")), 4, true},
        {"all devices false", signedProfile("<key>ProvisionsAllDevices</key><false/>\n" + kDevices + entitlements("true")), 2, false},
        {"empty dictionary", signedProfile(""), 4, true},
        {"unreadable: no plist mark", std::string("just some signed bytes"), 0, true},
        {"unreadable: no end mark", std::string("xx<plist version=\"1.0\"><dict></dict>"), 0, true},
        {"unreadable: nothing before the mark", std::string("<plist version=\"1.0\"><dict></dict></plist>"), 0, true},
        {"unreadable: broken property list", std::string("xx<plist version=\"1.0\"><dict><key>a</key><wrong></dict></plist>"), 0, true},
        {"empty file", std::string(), 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.contents) {
            useProfile(*c.contents);
        } else {
            PlatformSettings::shared().setProvisioningProfilePath("");
            // Clearing the path means no profile, and the cache must be reset so it forgets the
            // previous one.
            QvlUtil::resetMobileProvisionCacheForTesting();
        }
        EXPECT_EQ(QvlUtil::applicationReleaseMode(), c.mode);
        EXPECT_EQ(QvlUtil::isProductionBuild(), c.production);
        EXPECT_EQ(QvlUtil::sfcodeWithClientSuppliedConfigSfcodeDefaultSfcode("lab", "cfg", "def"),
                  c.production ? "cfg" : "cert");
    }
}

// A missing file reads as an empty object and gives mode 4. An unreadable path gives null and mode
// 0, and still counts as production.
TEST_F(QvlUtilDistributionTest, MissingOrUnreadableProfileFiles) {
    // A path without a file: the bundle has no profile.
    PlatformSettings::shared().setProvisioningProfilePath(dataRoot_.path() + "/missing.mobileprovision");
    EXPECT_EQ(QvlUtil::getEmbeddedMobileProvision(), Value::object());
    QvlUtil::resetMobileProvisionCacheForTesting();
    EXPECT_EQ(QvlUtil::applicationReleaseMode(), 4u);

    // A directory in its place cannot be read.
    const std::string dir = dataRoot_.path() + "/dir.mobileprovision";
    std::filesystem::create_directories(dir);
    PlatformSettings::shared().setProvisioningProfilePath(dir);
    QvlUtil::resetMobileProvisionCacheForTesting();
    EXPECT_TRUE(QvlUtil::getEmbeddedMobileProvision().is_null());
    EXPECT_EQ(QvlUtil::applicationReleaseMode(), 0u);
    EXPECT_TRUE(QvlUtil::isProductionBuild());
}

TEST_F(QvlUtilDistributionTest, ProfileIsReadOncePerProcess) {
    const std::string path = useProfile(signedProfile(kDevices + entitlements("true")));
    EXPECT_EQ(QvlUtil::applicationReleaseMode(), 2u);
    // The file is rewritten without devices, but until the cache is reset the cached profile still
    // reports mode 2 and one device.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << signedProfile(entitlements("false"));
    EXPECT_EQ(QvlUtil::applicationReleaseMode(), 2u);    // cached
    EXPECT_EQ(QvlUtil::getMobileProvisionPropertyList()["ProvisionedDevices"].size(), 1u);
    QvlUtil::resetMobileProvisionCacheForTesting();
    EXPECT_EQ(QvlUtil::applicationReleaseMode(), 4u);
}

// With SIMULATOR_DEVICE_NAME set, the mode is 1 and the build counts as production, even with a
// development profile.
TEST_F(QvlUtilDistributionTest, SimulatorAndProductionOverride) {
    useProfile(signedProfile(kDevices + entitlements("true")));
    EXPECT_FALSE(QvlUtil::isSimulator());
    setenv("SIMULATOR_DEVICE_NAME", "iPhone 15", 1);
    EXPECT_TRUE(QvlUtil::isSimulator());
    EXPECT_EQ(QvlUtil::applicationReleaseMode(), 1u);
    EXPECT_TRUE(QvlUtil::isProductionBuild());
    unsetenv("SIMULATOR_DEVICE_NAME");

    EXPECT_FALSE(QvlUtil::isProductionBuild());
    // The production override wins over a development profile. With no config or default code, the
    // client code lab is used.
    PlatformSettings::shared().setProductionBuildOverride(true);
    EXPECT_TRUE(QvlUtil::isProductionBuild());
    EXPECT_EQ(QvlUtil::sfcodeWithClientSuppliedConfigSfcodeDefaultSfcode("lab", nullptr, nullptr), "lab");
    PlatformSettings::shared().setProductionBuildOverride(false);
    PlatformSettings::shared().setProvisioningProfilePath("");
    QvlUtil::resetMobileProvisionCacheForTesting();
    EXPECT_FALSE(QvlUtil::isProductionBuild());
    EXPECT_EQ(QvlUtil::sfcodeWithClientSuppliedConfigSfcodeDefaultSfcode("lab", "cfg", "def"), "cert");
}

// isProductionBuild posts a log notification naming the mode. The observer appends under the
// mutex, and the check takes the same lock before reading the collected infos.
TEST_F(QvlUtilDistributionTest, ProductionTestBroadcastsTheMode) {
    std::mutex mutex;
    std::vector<Value> seen;
    auto token = NotificationCenter::shared().addObserver(kLogMessageNotification, nullptr, [&](const Notification& n) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(n.userInfo);
    });
    useProfile(signedProfile(kDevices + entitlements("false")));
    EXPECT_FALSE(QvlUtil::isProductionBuild());
    std::lock_guard<std::mutex> lock(mutex);
    bool found = false;
    for (const auto& info : seen) {
        if (info.is_object() && info.value(kLogMessageKey, Value()) == "Application distribution mode is 3") {
            found = true;
            EXPECT_EQ(text::describe(info[kLogLevelKey]), "5");
        }
    }
    EXPECT_TRUE(found);
}

// In production, the config code wins when it is non-empty text, then the client code, then the
// fallback, and sdk when none is set. Values that are not text count as empty.
TEST_F(QvlUtilDistributionTest, ServerEnvironmentCodeInProduction) {
    PlatformSettings::shared().setProvisioningProfilePath("");   // no profile: store build
    struct Case { Value client; Value config; Value fallback; std::string code; };
    const std::vector<Case> cases = {
        {"B", "A", "D", "A"},
        {"B", "", "D", "B"},
        {"B", nullptr, nullptr, "B"},
        {"", "", "D", "D"},
        {nullptr, nullptr, "D", "D"},
        {nullptr, nullptr, nullptr, "sdk"},
        {"", "", "", "sdk"},
        {5, 6, 7, "sdk"},   // not texts: empty
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QvlUtil::sfcodeWithClientSuppliedConfigSfcodeDefaultSfcode(c.client, c.config, c.fallback), c.code)
            << c.client.dump() << " " << c.config.dump() << " " << c.fallback.dump();
    }
    // defaultSfcodeWithConfigDefault returns the given default, or sdk when it is empty.
    EXPECT_EQ(QvlUtil::defaultSfcodeWithConfigDefault("D"), "D");
    EXPECT_EQ(QvlUtil::defaultSfcodeWithConfigDefault(""), "sdk");
}

// Outside production, every input, even all null, gives cert.
TEST_F(QvlUtilDistributionTest, DevelopmentBuildAlwaysUsesCert) {
    useProfile(signedProfile(kDevices + entitlements("true")));
    EXPECT_EQ(QvlUtil::sfcodeWithClientSuppliedConfigSfcodeDefaultSfcode("B", "A", "D"), "cert");
    EXPECT_EQ(QvlUtil::sfcodeWithClientSuppliedConfigSfcodeDefaultSfcode(nullptr, nullptr, nullptr), "cert");
    EXPECT_EQ(QvlUtil::defaultSfcodeWithConfigDefault("D"), "cert");
}

// Only an inttype of exactly one letter w, h or r, in either case, maps to that lower-case letter.
// Other text, non-text values, a missing key or a non-object all give n.
TEST_F(QvlUtilDistributionTest, IntegrationTypeSuffix) {
    struct Case { Value appInfo; std::string suffix; };
    const std::vector<Case> cases = {
        {Value::object({{"inttype", "W"}}), "w"},
        {Value::object({{"inttype", "h"}}), "h"},
        {Value::object({{"inttype", "R"}}), "r"},
        {Value::object({{"inttype", "x"}}), "n"},
        {Value::object({{"inttype", "hw"}}), "n"},
        {Value::object({{"inttype", 1}}), "n"},
        {Value::object({{"appid", "P"}}), "n"},
        {"inttype", "n"},
        {nullptr, "n"},
    };
    for (const auto& c : cases) EXPECT_EQ(QvlUtil::integrationTypeSuffixFromAppInfoDict(c.appInfo), c.suffix) << c.appInfo.dump();
}
