/*
 * Mirrors one generic-password keychain item, named by an identifier, in a dictionary held in
 * memory. Every read or write first reloads the stored attributes and data; a write then adds the
 * item when it is absent or updates it when present. Methods that reach the keychain take the
 * keychain lock and then the wrapper's mutex, in that order, and collect log lines that are posted
 * only after both locks are released. The Locked helpers expect both locks to be held already.
 */
#include "foundation/QvlKeychainItemWrapper.h"

#include "foundation/QvlLogger.h"
#include "platform/Keychain.h"

namespace quorvel {

namespace {

constexpr const char* kSeriousError = "KeychainItemWrapper: Serious error.";

// Copies the dictionary (a non-object starts empty), stamps the identifier and class, and drops a
// value-data entry that is not text: a number 5 stored there leaves the item with no data.
Value toSecItem(const Value& dictionary, const std::string& identifier) {
    Value item = dictionary.is_object() ? dictionary : Value::object();
    item[Keychain::kGeneric] = identifier;
    item[Keychain::kClass] = Keychain::kClassGenericPassword;
    // The value data leaves as UTF-8 bytes; on this platform the text already is.
    auto data = item.find(Keychain::kValueData);
    if (data != item.end() && !data->is_string()) item.erase(data);
    return item;
}

} // namespace

// Only the first call's identifier counts; later calls get the same wrapper whatever they pass.
// The heap pointer is never freed, so the instance survives static destruction.
std::shared_ptr<QvlKeychainItemWrapper> QvlKeychainItemWrapper::sharedInstance(const std::string& identifier) {
    static std::mutex mutex;
    static std::shared_ptr<QvlKeychainItemWrapper>* shared = nullptr;   // never destroyed
    std::lock_guard<std::mutex> lock(mutex);
    if (!shared) shared = new std::shared_ptr<QvlKeychainItemWrapper>(create(identifier));
    return *shared;
}

std::shared_ptr<QvlKeychainItemWrapper> QvlKeychainItemWrapper::create(const std::string& identifier) {
    return std::shared_ptr<QvlKeychainItemWrapper>(new QvlKeychainItemWrapper(identifier));
}

QvlKeychainItemWrapper::QvlKeychainItemWrapper(const std::string& identifier) {
    LogLines logs;
    {
        Keychain::ScopedLock keychainLock;
        std::lock_guard<std::mutex> lock(mutex_);
        identifier_ = identifier;
        queryParams_ = Value{{Keychain::kClass, Keychain::kClassGenericPassword},
                             {Keychain::kGeneric, identifier_},
                             {"matchLimit", "one"},
                             {"returnAttributes", true}};
        Value attributes;
        switch (Keychain::copyAttributes(identifier_, attributes)) {
        case Keychain::Status::Success:
            keychainData_ = secItemFormatToDictionaryLocked(attributes, logs);
            break;
        // No stored item: the reset only fills the empty fields in memory; nothing reaches the
        // keychain until a later write.
        case Keychain::Status::ItemNotFound:
            resetKeychainItemLocked(logs);
            break;
        // On any other failure the dictionary keeps whatever it held before.
        default:
            logs.emplace_back(3, kSeriousError);
            break;
        }
    }
    emit(logs);
}

void QvlKeychainItemWrapper::emit(const LogLines& logs) {
    // Broadcast only after every lock is released: the loggers observe it synchronously.
    for (const auto& [level, message] : logs) QvlLogger::postLogLevelMessage(level, message);
}

// The item may have been changed by another process (or the data root moved), so every
// read and every read-before-write starts from the item as stored now.
void QvlKeychainItemWrapper::refreshLocked(LogLines& logs) {
    Value attributes;
    switch (Keychain::copyAttributes(identifier_, attributes)) {
    case Keychain::Status::Success:
        keychainData_ = secItemFormatToDictionaryLocked(attributes, logs);
        break;
    case Keychain::Status::ItemNotFound:
        // Nothing stored: start from the empty item, with nothing to delete.
        keychainData_ = Value::object();
        resetKeychainItemLocked(logs);
        break;
    // The last copy read stays in memory, so reads return the last known values.
    default:
        logs.emplace_back(3, kSeriousError);
        break;
    }
}

bool QvlKeychainItemWrapper::setObjectForKey(const Value& value, const std::string& key) {
    // A null or discarded value stores nothing and still reports success.
    if (value.is_null() || value.is_discarded()) return true;
    LogLines logs;
    bool ok = true;
    {
        Keychain::ScopedLock keychainLock;
        std::lock_guard<std::mutex> lock(mutex_);
        refreshLocked(logs);
        auto it = keychainData_.find(key);
        // A write happens only for a new key or a changed value, so setting the same value again
        // costs one reload and no keychain write.
        if (it == keychainData_.end() || *it != value) {
            keychainData_[key] = value;
            ok = writeToKeychainLocked(logs);
        }
    }
    emit(logs);
    return ok;
}

Value QvlKeychainItemWrapper::objectForKey(const std::string& key) {
    LogLines logs;
    Value result;
    {
        Keychain::ScopedLock keychainLock;
        std::lock_guard<std::mutex> lock(mutex_);
        refreshLocked(logs);
        auto it = keychainData_.find(key);
        // An absent key yields a default Value.
        if (it != keychainData_.end()) result = *it;
    }
    emit(logs);
    return result;
}

void QvlKeychainItemWrapper::resetKeychainItem() {
    LogLines logs;
    {
        Keychain::ScopedLock keychainLock;
        std::lock_guard<std::mutex> lock(mutex_);
        resetKeychainItemLocked(logs);
    }
    emit(logs);
}

void QvlKeychainItemWrapper::resetKeychainItemLocked(LogLines& logs) {
    // An empty or non-object dictionary means nothing is stored, so it is only replaced in memory.
    // Otherwise the stored item is deleted first, with not found counting as success. Other keys
    // survive: {x: 1, label: "a"} becomes {x: 1, label: ""} plus the other five empty fields.
    if (!keychainData_.is_object() || keychainData_.empty()) {
        keychainData_ = Value::object();
    } else {
        const auto status = Keychain::remove(identifier_);
        if (status != Keychain::Status::Success && status != Keychain::Status::ItemNotFound) {
            logs.emplace_back(3, "KeychainItemWrapper: Problem deleting current dictionary.");
        }
    }
    for (const char* key : {Keychain::kLabel, Keychain::kDescription, Keychain::kAccount, Keychain::kService,
                            Keychain::kComment, Keychain::kValueData}) {
        keychainData_[key] = "";
    }
}

// Takes only the mutex and touches no keychain.
Value QvlKeychainItemWrapper::dictionaryToSecItemFormat(const Value& dictionary) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return toSecItem(dictionary, identifier_);
}

Value QvlKeychainItemWrapper::secItemFormatToDictionary(const Value& attributes) const {
    LogLines logs;
    Value result;
    {
        Keychain::ScopedLock keychainLock;
        std::lock_guard<std::mutex> lock(mutex_);
        result = secItemFormatToDictionaryLocked(attributes, logs);
    }
    emit(logs);
    return result;
}

Value QvlKeychainItemWrapper::secItemFormatToDictionaryLocked(const Value& attributes, LogLines& logs) const {
    Value dictionary = attributes.is_object() ? attributes : Value::object();
    std::string generic = identifier_;
    // The generic attribute in the input chooses whose data is read; when it is missing or not
    // text, this wrapper's identifier is used.
    if (auto it = dictionary.find(Keychain::kGeneric); it != dictionary.end() && it->is_string()) generic = it->get<std::string>();
    std::string data;
    switch (Keychain::copyData(generic, data)) {
    case Keychain::Status::Success:
        dictionary[Keychain::kValueData] = data;
        break;
    // With no data found, the dictionary comes back without a value-data entry.
    case Keychain::Status::ItemNotFound:
        logs.emplace_back(4, "Nothing was found in the keychain.");
        break;
    default:
        logs.emplace_back(3, kSeriousError);
        break;
    }
    return dictionary;
}

bool QvlKeychainItemWrapper::writeToKeychain() {
    LogLines logs;
    bool ok;
    {
        Keychain::ScopedLock keychainLock;
        std::lock_guard<std::mutex> lock(mutex_);
        ok = writeToKeychainLocked(logs);
    }
    emit(logs);
    return ok;
}

bool QvlKeychainItemWrapper::writeToKeychainLocked(LogLines& logs) {
    Value found;
    // Asks the keychain again instead of trusting memory, to choose between add and update.
    switch (Keychain::copyAttributes(identifier_, found)) {
    case Keychain::Status::ItemNotFound:
        if (Keychain::add(toSecItem(keychainData_, identifier_)) != Keychain::Status::Success) {
            logs.emplace_back(3, "Couldn't add the Keychain Item.");
            return false;
        }
        return true;
    case Keychain::Status::Success: {
        Value changes = toSecItem(keychainData_, identifier_);
        // The update leaves the class attribute out; only the remaining attributes and data are
        // changed.
        changes.erase(Keychain::kClass);
        if (Keychain::update(identifier_, changes) != Keychain::Status::Success) {
            logs.emplace_back(3, "Couldn't update the Keychain Item.");
            return false;
        }
        return true;
    }
    default:
        logs.emplace_back(3, kSeriousError);
        return false;
    }
}

std::string QvlKeychainItemWrapper::identifier() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return identifier_;
}

// Returns the in-memory copy without a reload, so it can lag behind changes made by another
// process.
Value QvlKeychainItemWrapper::keychainData() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return keychainData_;
}

Value QvlKeychainItemWrapper::queryParams() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queryParams_;
}

} // namespace quorvel
