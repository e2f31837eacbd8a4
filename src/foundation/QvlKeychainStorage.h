#pragma once
// The persisted settings shared by every measurement instance of the process: one JSON
// object of texts in the keychain item "QuorvelID3Meter". Each storage caches the values,
// writes a change through to the item, and learns of every change (its own included)
// from the "KeychainValueUpdated" notification, so all storages of the process agree.
#include "platform/NotificationCenter.h"
#include "quorvel/QuorvelPlatform.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

class QvlErrorReporter;

inline constexpr const char* kKeychainValueUpdatedNotification = "KeychainValueUpdated";
inline constexpr const char* kQvlKeychainIdentifier = "QuorvelID3Meter";

class QvlKeychainStorage : public std::enable_shared_from_this<QvlKeychainStorage> {
public:
    static std::shared_ptr<QvlKeychainStorage> create();
    /// initWithErrorReporter:
    static std::shared_ptr<QvlKeychainStorage> create(std::weak_ptr<QvlErrorReporter> errorReporter);
    ~QvlKeychainStorage();

    void initializeCachedVariables();
    void removeQuidFromKeychain();

    // The thirteen settings. A setter writes the item and announces the change; the cached
    // value (also of this storage) follows the announcement. A null text changes nothing.
    // A change that cannot be written is announced all the same and holds for every storage
    // of the process until it ends or a later write succeeds (see updateStringValue); the
    // setters that answer say false then.
    bool appDisable() const;
    /// The setting as the item holds it now (read afresh, with the changes held in the
    /// process over it): for a caller that may run before this storage heard of a write.
    bool appDisableAsStored();
    bool setAppDisable(bool value);
    bool appDisableSent() const;
    void setAppDisableSent(bool value);
    bool userOptOut() const;
    bool setUserOptOut(bool value);
    std::string userOptOutURL() const;
    void setUserOptOutURL(const std::optional<std::string>& value);
    std::string userOptOutURLPVX() const;
    void setUserOptOutURLPVX(const std::optional<std::string>& value);
    std::string errorURL() const;
    void setErrorURL(const std::optional<std::string>& value);
    bool encryptDevId() const;
    void setEncryptDevId(bool value);
    std::string tsvFlag() const;
    void setTsvFlag(const std::optional<std::string>& value);
    std::string maxMsgLength() const;
    void setMaxMsgLength(const std::optional<std::string>& value);
    std::string pendingPingsLimit() const;
    void setPendingPingsLimit(const std::optional<std::string>& value);
    std::string sessionSizeLimit() const;
    void setSessionSizeLimit(const std::optional<std::string>& value);
    std::string launchPingLimit() const;
    void setLaunchPingLimit(const std::optional<std::string>& value);
    std::string launchProcessorMasterAppId() const;
    void setLaunchProcessorMasterAppId(const std::optional<std::string>& value);

    /// Stores "true"/"false" under the JSON key unless the item already holds it (ignoring
    /// case), then announces it. An empty key does nothing.
    bool updateBoolValue(bool flag, const std::string& key);
    /// The same for a text; a change of letter case alone is neither stored nor announced.
    /// When the item cannot be written (a directory where its file belongs, a full disk) the
    /// change is held in the process, read by every storage over the stored object, and
    /// announced as if stored: an ERROR line and error code 13 say it lasts only until the
    /// process ends, and the answer is false. The next successful write, which starts from
    /// that reading, stores it too. True when the change was stored or there was none.
    bool updateStringValue(const std::optional<std::string>& value, const std::string& key);
    /// Posts "KeychainValueUpdated" with {"key", "value"} (and the write's sequence number).
    void notifyValueUpdateForKey(const std::string& key, const std::string& value, uint64_t sequence = 0);
    /// The stored object, with the changes held in the process over it; null when there is
    /// neither or the item holds no JSON object.
    Value readKeychain();
    /// Writes a JSON object pretty-printed into the item; false when nothing was written.
    /// The keys written are no longer held in the process.
    bool writeKeychainWithDiction(const Value& dictionary);
    void keychainValueUpdated(const Notification& notification);

    /// Told synchronously, on the writer's thread and outside every lock, after a setting
    /// of this storage changed; the argument is the property name ("appDisable", ...).
    /// The registration lasts as long as the returned handle.
    using PropertyObserver = std::function<void(const std::string& property)>;
    [[nodiscard]] std::shared_ptr<void> addPropertyObserver(PropertyObserver observer);

    std::shared_ptr<QvlErrorReporter> errorReporter() const;
    void setErrorReporter(std::weak_ptr<QvlErrorReporter> errorReporter);
    std::string keychainIdentifier() const { return keychainIdentifier_; }

private:
    QvlKeychainStorage();
    void start();
    void log(unsigned level, const std::string& message) const;
    void reportException(const std::exception* exception, const char* method) const;

    struct Cache {
        bool appDisable = false;
        bool appDisableSent = true;
        bool userOptOut = false;
        bool encryptDevId = true;
        std::string userOptOutURL;
        std::string userOptOutURLPVX;
        std::string errorURL;
        std::string tsvFlag = "99";
        std::string maxMsgLength = "1800";
        std::string pendingPingsLimit = "300";
        std::string sessionSizeLimit = "30000";
        std::string launchPingLimit = "200";
        std::string launchProcessorMasterAppId;
    };
    struct BoolField {
        const char* key;
        const char* property;
        bool Cache::*member;
    };
    struct TextField {
        const char* key;
        const char* property;
        std::string Cache::*member;
    };
    static const std::vector<BoolField>& boolFields();
    static const std::vector<TextField>& textFields();
    bool boolValue(bool Cache::*member) const;
    std::string textValue(std::string Cache::*member) const;

    const std::string keychainIdentifier_ = kQvlKeychainIdentifier;
    mutable std::mutex mutex_;   // the cached values and the bookkeeping below
    Cache cache_;
    uint64_t sequenceAtRead_ = 0;                   // writes already seen by the initial read
    std::map<std::string, uint64_t> lastSequence_;  // newest write applied, per key
    std::vector<std::weak_ptr<PropertyObserver>> observers_;
    std::weak_ptr<QvlErrorReporter> errorReporter_;
    ObserverToken updateObserver_;
};

} // namespace quorvel
