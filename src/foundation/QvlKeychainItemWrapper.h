#pragma once
// The process-wide access to the one keychain item that holds the library's settings.
// The item's attributes are held as a dictionary; its value data is held in it as UTF-8
// text under Keychain::kValueData.
#include "quorvel/QuorvelPlatform.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quorvel {

class QvlKeychainItemWrapper {
public:
    /// The one wrapper of the process, made on the first call with that call's identifier;
    /// later calls get the same wrapper whatever identifier they pass.
    static std::shared_ptr<QvlKeychainItemWrapper> sharedInstance(const std::string& identifier);
    /// A wrapper of its own (initWithIdentifier:); the library uses sharedInstance.
    static std::shared_ptr<QvlKeychainItemWrapper> create(const std::string& identifier);

    /// Stores the value under the attribute key and writes the item. A null value, or one
    /// equal to the stored one, changes nothing. False only when the write failed.
    bool setObjectForKey(const Value& value, const std::string& key);
    /// The attribute's value as the item holds it now; null when absent.
    Value objectForKey(const std::string& key);
    void resetKeychainItem();
    Value dictionaryToSecItemFormat(const Value& dictionary) const;
    Value secItemFormatToDictionary(const Value& attributes) const;
    bool writeToKeychain();

    std::string identifier() const;
    Value keychainData() const;
    Value queryParams() const;

private:
    using LogLines = std::vector<std::pair<unsigned, std::string>>;
    explicit QvlKeychainItemWrapper(const std::string& identifier);

    Value secItemFormatToDictionaryLocked(const Value& attributes, LogLines& logs) const;
    void resetKeychainItemLocked(LogLines& logs);
    void refreshLocked(LogLines& logs);
    bool writeToKeychainLocked(LogLines& logs);
    static void emit(const LogLines& logs);

    mutable std::mutex mutex_;
    std::string identifier_;
    Value keychainData_ = Value::object();
    Value queryParams_ = Value::object();
};

} // namespace quorvel
