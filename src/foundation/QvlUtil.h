#pragma once
// Stateless helpers used by every part of the library: emptiness and type tests, JSON and
// text conversions, cleaning of host and configuration input, identifiers, clock readings,
// device and application facts, the per-app directory, the free-disk test, digests and the
// distribution mode with its server-environment code.
#include "platform/JsonBounds.h"
#include "quorvel/QuorvelPlatform.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quorvel {

class QvlLogger;
class QvlUrlParser;
class QvlWorkerContext;

class QvlUtil {
public:
    QvlUtil() = delete;

    // --- predicates ---------------------------------------------------------------
    /// Empty: missing (discarded), null, not a text, or a text of length 0.
    static bool isNullOrEmpty(const Value& value);
    static bool isNullOrEmpty(const std::optional<std::string>& value);
    static bool isNumeric(const std::string& text);
    static bool isStringCaseInsensitiveEqualTo(const Value& a, const Value& b);
    static bool isAppIdValid(const Value& appId);
    static bool isArrayNullOrEmpty(const Value& value);
    /// `type` is "string", "object", "array", "number" (booleans count as numbers) or "boolean".
    static bool isArrayConsistsOfObjectsOnlyOfTheClass(const Value& array, const std::string& type);
    static bool caseInsensitiveExistsObjectInArray(const Value& text, const Value& array);
    /// The word is matched literally (escaped), as a whole word, ignoring case.
    static bool matchesWordInString(const std::string& word, const std::string& text);
    /// First match of a regular expression; nullopt when empty, invalid or no match.
    static std::optional<std::string> firstMatchForPatternInString(const std::string& pattern, const std::string& text);
    static bool isObjectTypeValidWithErrorLogger(const Value& value, const std::shared_ptr<QvlLogger>& logger);

    // --- numbers and text -----------------------------------------------------------
    static std::optional<int64_t> numberFromString(const std::string& text);
    static std::string randomDigitStringWithLength(long count);
    static std::string quidUserAgentFormatted(const std::string& text);
    static std::string uriEncodedString(const std::string& text);
    static std::string md5EncodedString(const std::string& text);
    /// XOR of each UTF-16 unit with the key's unit at the same position (modulo the key length);
    /// units of surrogate pairs and units whose result would be 0 or a surrogate stay unchanged,
    /// so the result is valid UTF-8 of the text's UTF-16 length. Empty key: the text itself.
    static std::string xorEncodedStringWithKey(const std::string& text, const std::string& key);

    // --- JSON and dictionaries ------------------------------------------------------
    static Value JSONObjectFromString(const std::string& text);            // null on failure
    /// Why a text is not JSON, as the parse error describes it.
    static std::string JSONParseErrorText(const std::string& text);
    static Value stringforDictionary(const Value& value);
    static std::optional<std::string> stringFromJSONObject(const Value& value);
    static Value clearItemLowercaseDictValues(const Value& value, bool lowercase);
    static Value clearItem(const Value& value);
    static Value dictionaryWithStringForNumbersForDict(const Value& dict);
    static Value JSONRepresantableDictionaryForDictionary(const Value& dict);
    static Value dictionaryWithStringValuesOnly(const Value& dict);
    static Value dictionaryFromJSONStringWithErrorLogger(const std::string& text, const std::shared_ptr<QvlLogger>& logger);
    /// Input beyond the bounds (bounds::check: nesting depth, size) is refused, with the log line
    /// of isInputWithinBoundsWithErrorLogger.
    static Value dictionaryFromInputObjectWithErrorLogger(const Value& input, const std::shared_ptr<QvlLogger>& logger);
    /// True when a host's input is within the nesting and size bounds (platform/JsonBounds.h);
    /// otherwise logs at level 1 "Input is refused: it is <reason>" and gives false.
    static bool isInputWithinBoundsWithErrorLogger(const Value& input, const std::shared_ptr<QvlLogger>& logger);
    static void logRefusedInputWithErrorLogger(bounds::Verdict verdict, const std::shared_ptr<QvlLogger>& logger);

    // --- identifiers ----------------------------------------------------------------
    static std::string sessionUAID();
    static std::string generatePlayerIdUID();

    // --- clock (the shared Clock) -----------------------------------------------------
    static double timeNowInSecondsFloor();
    static double timeNowInMillisecondsFloor();
    static double timeNowInSecondsAccurate();
    static double timeNowInMillisecondsAccurate();
    /// Seconds truncated toward zero to whole seconds, held inside the 64-bit range (NaN: 0).
    static int64_t wholeSeconds(double seconds);
    static std::string timeZone();
    static double uptime();

    // --- date texts (en_US, device time zone) ---------------------------------------
    static std::string formattedDate(double secondsSince1970);   // "dd/MM/yyyy HH:mm:ss:SSS"
    static std::string createdDate();                            // today, "yyyy-MM-dd"
    static std::string weekDay();                                // "Mon" .. "Sun"

    // --- device and application facts ----------------------------------------------
    static std::string deviceName();
    static std::string deviceModel();
    static std::string deviceManufacturer();
    static std::string systemName();
    static std::string systemVersion();
    static std::string systemNameVersion();
    static std::string deviceType();
    static std::string applicationName();
    static std::string buildVersion();
    static std::string clientApplicationVersion();
    static bool isOSAtLeastVersion(int major, int minor, int patch);
    static double systemVolume();
    static std::pair<double, double> screenSize();

    // --- files ----------------------------------------------------------------------
    /// Creates <Library>/<appId>; an app id that is empty or holds a path separator is refused.
    static std::optional<std::string> appIdDirectoryPathWithErrorLogger(const std::optional<std::string>& appId,
                                                                        const std::shared_ptr<QvlLogger>& logger);
    static bool isFreeDiskspaceAvailableWithErrorLogger(const std::shared_ptr<QvlLogger>& logger);
    /// Whether writes to the app-id directory succeed now: free space above the low-disk
    /// limit, and a small file that can be written there and removed again.
    static bool isAppIdDirectoryWritableWithErrorLogger(const std::optional<std::string>& appId,
                                                        const std::shared_ptr<QvlLogger>& logger);

    // --- HTTP method, unsafe characters ----------------------------------------------
    static std::string httpMethodWithRequestMethodPrefMethod(const std::string& requestMethod, const std::string& prefMethod);
    static void validateSpecialCharsForValuesInDictWithCmsMapErrorLogger(const Value& values, const Value& cmsMap,
                                                                         const std::shared_ptr<QvlLogger>& logger);
    static Value keyValuesWithoutEncodingInDictWithCmsMap(const Value& values, const Value& cmsMap);   // null when none
    static Value keysAndPositionsWithUnsafeCharsInDict(const Value& values);                           // null when none

    // --- distribution mode and server-environment code -------------------------------
    /// The profile at PlatformSettings::provisioningProfilePath(): {} when none, null when unreadable.
    static Value getEmbeddedMobileProvision();
    static Value getMobileProvisionPropertyList();  // read once per process
    static unsigned applicationReleaseMode();
    static bool isSimulator();
    /// PlatformSettings::productionBuildOverride() when set, else decided by the release mode.
    static bool isProductionBuild();
    static std::string sfcodeWithClientSuppliedConfigSfcodeDefaultSfcode(const Value& clientSupplied, const Value& configSfcode,
                                                                         const Value& defaultSfcode);
    static std::string defaultSfcodeWithConfigDefault(const Value& configDefault);
    static std::string integrationTypeSuffixFromAppInfoDict(const Value& appInfo);
    /// Forgets the cached profile (tests change the profile path between cases).
    static void resetMobileProvisionCacheForTesting();

    // --- filter rules and ping URL preparation (QvlUtilFilters.cpp) --------------------
    /// Stands in a stored ping's query for the send time; the uploader replaces every exact
    /// occurrence after the URL's first "?" with the whole seconds at sending. Preparation
    /// writes it only where the "zub_sendtime" slot is (an occurrence from any other value
    /// is stored as "%44EFAULTSENDTIME", which a server decodes to the same text), and only
    /// when the uploader can replace it; otherwise the slot receives the preparation time.
    static constexpr const char* kDefaultSendTime = "DEFAULTSENDTIME";

    /// Applies a list of filter rules to a parameter dictionary and returns the result.
    /// `cidNull` stands in for an empty "zub_fdcid" or "zub_pccid"; with `useImmed` every
    /// rule sees what the rules before it set. Never throws; malformed rules are skipped.
    static Value checkFilters(const Value& filters, Value dict, const std::optional<std::string>& cidNull,
                              bool useImmed);
    /// Turns a ping dictionary into its URL with `parser` (borrowed for the call; its
    /// variables receive the filtered dictionary and the time stamps). `result` receives
    /// whether the URL may be stored; without `result` nothing happens. A ping disabled by
    /// the filter rules gives nullopt with `result` true. The URL is returned even when
    /// `result` is false.
    static std::optional<std::string> preparePingUrlWithUrlParser(QvlUrlParser* parser, const Value& dict,
                                                                  long processorId,
                                                                  const std::shared_ptr<QvlWorkerContext>& worker,
                                                                  double arrivalTime, bool* result);
};

} // namespace quorvel
