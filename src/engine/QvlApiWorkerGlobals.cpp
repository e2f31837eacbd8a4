// The global variables the engine sets once at its creation, and the device-id encryption
// switch that it follows afterwards.
#include "engine/QvlApiWorker.h"

#include "foundation/QvlGlobalsStorage.h"
#include "foundation/QvlKeychainStorage.h"
#include "foundation/QvlUtil.h"
#include "platform/Clock.h"
#include "platform/PlatformSettings.h"
#include "platform/Text.h"

#include <ctime>

namespace quorvel {

namespace {

/// Offset of the system time zone from GMT, in seconds, at the current time.
long timeZoneOffsetSeconds() {
    const std::time_t now = static_cast<std::time_t>(Clock::shared()->nowSeconds());
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr) return 0;
    return static_cast<long>(local.tm_gmtoff);
}

/// An app-info value as text; null, objects and arrays have none.
std::optional<std::string> scalarText(const Value& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number() || value.is_boolean()) return text::describe(value);
    return std::nullopt;
}

} // namespace

Value QvlApiWorker::globalNameMap() {
    return Value{
        {"zub_appid", "appid"},
        {"zub_appver_client", "appversion"},
        {"zub_appname", "appname"},
        {"zub_appdma", "dma"},
        {"zub_appcountrycode", "ccode"},
        {"zub_sfcode", "sfcode"},
        {"zub_tqz", "tv"},
        {"zub_hbq", "stationtype"},
        {"zub_channelname", "channelname"},
        {"zub_mediaurl", "mediaurl"},
        {"zub_assetid", "assetid"},
        {"zub_adidx", "adIdx"},
        {"zub_ypxtag", "ypxtag"},
        {"zub_title", "title"},
        {"zub_category", "category"},
        {"zub_censuscategory", "censuscategory"},
        {"zub_length", "length"},
        {"zub_clientid", "clientid"},
        {"zub_kwdid", "subbrand"},
        {"zub_sid", "sid"},
        {"zub_tfid", "tfid"},
        {"zub_pd", "pd"},
        {"zub_prod", "prod"},
        {"zub_metro", "metro"},
        {"zub_provider", "provider"},
    };
}

void QvlApiWorker::updateGlobalsWithAppInfo(const Value& appInfo) {
    auto store = globals();
    if (!store) return;
    auto set = [&store](const std::string& key, const std::string& value) { store->setObjectForKey(Value(value), key); };

    // 1. The name map, keys and values trimmed and lower-cased.
    store->setGlobalCmsMap(QvlUtil::clearItemLowercaseDictValues(globalNameMap(), true));

    // 2.-4.
    set("zub_hbq", "3");
    set("zub_contenttype", "radio,content");
    set("zub_devtimezoneoffset", std::to_string(timeZoneOffsetSeconds()));
    set("zub_bldv", QvlUtil::buildVersion() + (apiType_ != 0 ? "o" : "t") +
                        QvlUtil::integrationTypeSuffixFromAppInfoDict(appInfo));

    // 5. Every app-info entry, URI-encoded (the name map sets the mapped globals too).
    Value clientCode;   // null: the host gave none
    const Value cleaned = filterParametersInDict(appInfo.is_object() ? appInfo : Value::object());
    for (auto it = cleaned.begin(); it != cleaned.end(); ++it) {
        const auto valueText = scalarText(it.value());
        if (!valueText) continue;
        const std::string encoded = QvlUtil::uriEncodedString(*valueText);
        if (text::equalsIgnoreCase(it.key(), "sfcode")) clientCode = encoded;
        set(it.key(), encoded);
    }

    // 6. Server-environment code from the host's choice alone (the configuration decides later).
    set("zub_sfcode", QvlUtil::sfcodeWithClientSuppliedConfigSfcodeDefaultSfcode(clientCode, Value(), Value()));

    // 7., 8.
    std::string appVersion = QvlUtil::clientApplicationVersion();
    if (appVersion.empty()) {
        if (auto it = cleaned.find("appversion"); it != cleaned.end()) appVersion = scalarText(*it).value_or("");
    }
    if (appVersion.empty()) appVersion = "unknown";
    set("zub_appver", QvlUtil::uriEncodedString(appVersion));
    set("zub_bundleid", PlatformSettings::shared().bundleInfo().bundleId);
    set("zub_sdkver", kSdkVersion);

    // 9.
    encryptDevIDUpdated();

    // 10. Device facts.
    set("zub_osversion", QvlUtil::systemNameVersion());
    set("zub_devtypeid", QvlUtil::deviceModel());
    set("zub_devname", QvlUtil::deviceName());
    set("zub_devmodel", QvlUtil::deviceModel());
    set("zub_sysname", QvlUtil::systemName());
    set("zub_sysversion", QvlUtil::systemVersion());
    set("zub_manuf", QvlUtil::deviceManufacturer());

    // 11.-13.
    set("zub_cidnull", kCidNull);
    set("zub_panelflag", "false");
    set("zub_backgroundmode", "1");
    auto keychain = keychainStorage();
    set("zub_appdisable", keychain && keychain->appDisable() ? "true" : "false");
    set("zub_useroptout", keychain && keychain->userOptOut() ? "true" : "");

    // 14. The channel name comes with each play, never from the app info.
    set("zub_channelname", "defaultChannelName");
    set("zub_prefprotocol", "https");
}

void QvlApiWorker::encryptDevIDUpdated() {
    auto keychain = keychainStorage();
    setGlobal("zub_encryptdevid", keychain && keychain->encryptDevId() ? "true" : "false");
}

} // namespace quorvel
