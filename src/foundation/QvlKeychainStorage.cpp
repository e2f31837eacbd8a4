/*
 * Keeps a cached copy of the thirteen settings, which are held as one JSON object in the shared
 * keychain item, and sends every change through a read, compare and write under
 * Keychain::ScopedLock followed by a KeychainValueUpdated notice. Each write takes a number from a
 * process-wide counter. Every storage, the writer included, updates its cache only from notices
 * newer than both its initial read and the last notice it applied for that key. Writes that fail
 * are kept in a process-wide overlay that readKeychain lays over the stored object, until a later
 * write to the same item file succeeds. Storages come only from create, because start needs
 * weak_from_this.
 */
#include "foundation/QvlKeychainStorage.h"

#include "foundation/QvlErrorReporter.h"
#include "foundation/QvlKeychainItemWrapper.h"
#include "foundation/QvlLogger.h"
#include "platform/Keychain.h"
#include "platform/Text.h"

#include <atomic>

namespace quorvel {

namespace {

// The error code of a failed write (the ping store's and the settings' alike).
constexpr int kErrorCodeWriteFailed = 13;

// Numbers every write of the item in this process. A notice carries the number of its
// write, so a storage that hears two notices of one key out of order keeps the newer.
std::atomic<uint64_t> gWriteSequence{0};

// The changes of this process that could not be written (a directory where the item file
// belongs, a full disk): JSON key -> value. Every storage of the process reads the item
// through them, so the host's choice holds for every instance (and for the storages made
// later) until the process ends, or until a write succeeds: writes start from what is read,
// so that write stores them, and the file agrees again. They belong to the item file they
// failed to reach: with the data directory moved elsewhere they no longer apply.
struct Unstored {
    // Guards itemPath and values for overlayUnstored, holdUnstored and forgetUnstored alike.
    std::mutex mutex;
    // The item file the held values belong to; a failure for another path drops them.
    std::string itemPath;
    Value values = Value::object();
};

Unstored& unstored() {
    static auto* held = new Unstored();   // never destroyed: read from late destructors
    return *held;
}

// Copies every held value over stored, replacing a stored key of the same name. With
// {"zub_useroptout":"true"} held and nothing stored, the result is exactly that object. Nothing is
// done when nothing is held or the values belong to another item file.
void overlayUnstored(const std::string& itemPath, Value& stored) {
    auto& held = unstored();
    std::lock_guard<std::mutex> lock(held.mutex);
    if (held.values.empty() || held.itemPath != itemPath) return;
    if (!stored.is_object()) stored = Value::object();
    for (auto it = held.values.begin(); it != held.values.end(); ++it) stored[it.key()] = it.value();
}

// A first failure for a new item path discards what was held for the old path, so only one path's
// values are held at a time. A key held twice keeps the later value.
void holdUnstored(const std::string& itemPath, const std::string& key, const std::string& value) {
    auto& held = unstored();
    std::lock_guard<std::mutex> lock(held.mutex);
    if (held.itemPath != itemPath) {
        held.itemPath = itemPath;
        held.values = Value::object();
    }
    held.values[key] = value;
}

// The item now holds the written object: its keys are no longer held for it.
void forgetUnstored(const std::string& itemPath, const Value& written) {
    auto& held = unstored();
    std::lock_guard<std::mutex> lock(held.mutex);
    if (held.itemPath != itemPath) return;
    // Erases every key of the written object, not only the changed one. A write that began from an
    // overlaid read under the keychain lock therefore clears each key held at that read.
    for (auto it = written.begin(); it != written.end(); ++it) held.values.erase(it.key());
}

// Booleans as they are; numbers are true when non-zero (0.0 false, 2 true); strings go through
// text::boolValue; null, arrays and objects are false.
bool truthValue(const Value& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0;
    if (value.is_string()) return text::boolValue(value.get_ref<const std::string&>());
    return false;
}

} // namespace

const std::vector<QvlKeychainStorage::BoolField>& QvlKeychainStorage::boolFields() {
    // Each entry ties a JSON key of the item to the property name told to observers and to the
    // Cache member it fills. initializeCachedVariables and keychainValueUpdated both walk these
    // tables, so a new setting needs an entry here as well as its accessors.
    static const auto& fields = *new std::vector<BoolField>{
        {"zub_appdisable", "appDisable", &Cache::appDisable},
        {"sdk_appdisablesent", "appDisableSent", &Cache::appDisableSent},
        {"zub_useroptout", "userOptOut", &Cache::userOptOut},
        {"zub_encryptDevId", "encryptDevId", &Cache::encryptDevId},
    };
    return fields;
}

const std::vector<QvlKeychainStorage::TextField>& QvlKeychainStorage::textFields() {
    // Each key appears once across both tables, so one notice changes at most one member.
    static const auto& fields = *new std::vector<TextField>{
        {"zub_useroptUrl", "userOptOutURL", &Cache::userOptOutURL},
        {"zub_useroptUrl_pvx", "userOptOutURLPVX", &Cache::userOptOutURLPVX},
        {"zub_errorURL", "errorURL", &Cache::errorURL},
        {"zub_tsvFlag", "tsvFlag", &Cache::tsvFlag},
        {"zub_maxLength", "maxMsgLength", &Cache::maxMsgLength},
        {"zub_offlinePingsLimit", "pendingPingsLimit", &Cache::pendingPingsLimit},
        {"zub_sessionSizeLimit", "sessionSizeLimit", &Cache::sessionSizeLimit},
        {"zub_launchPingLimit", "launchPingLimit", &Cache::launchPingLimit},
        {"sdk_launchProcessorMasterAppId", "launchProcessorMasterAppId", &Cache::launchProcessorMasterAppId},
    };
    return fields;
}

// start runs only once the shared pointer owns the storage; weak_from_this would be empty before
// that.
std::shared_ptr<QvlKeychainStorage> QvlKeychainStorage::create() {
    auto storage = std::shared_ptr<QvlKeychainStorage>(new QvlKeychainStorage());
    storage->start();
    return storage;
}

// The reporter is set after start. Any log line or exception of the quid removal and the initial
// read therefore finds no reporter and goes nowhere.
std::shared_ptr<QvlKeychainStorage> QvlKeychainStorage::create(std::weak_ptr<QvlErrorReporter> errorReporter) {
    auto storage = create();
    storage->setErrorReporter(std::move(errorReporter));
    return storage;
}

QvlKeychainStorage::QvlKeychainStorage() = default;

void QvlKeychainStorage::start() {
    // Observing before the first read: a change made meanwhile is either in the read or
    // announced afterwards (the sequence numbers tell which).
    std::weak_ptr<QvlKeychainStorage> weak = weak_from_this();
    // The callback holds only a weak pointer, so the notification center never keeps the storage
    // alive. A notice arriving during destruction finds lock() empty.
    updateObserver_ = NotificationCenter::shared().addObserver(
        kKeychainValueUpdatedNotification, nullptr, [weak](const Notification& note) {
            if (auto self = weak.lock()) self->keychainValueUpdated(note);
        });
    removeQuidFromKeychain();
    initializeCachedVariables();
}

QvlKeychainStorage::~QvlKeychainStorage() {
    updateObserver_.reset();
    log(5, "Exiting Keychain");
}

// Rewrites the rest of the object without "zub_quid". It takes no sequence number and posts no
// notice. Because the object came from the overlaid read, this write also stores any held changes.
// A null read, or one without the key, writes nothing.
void QvlKeychainStorage::removeQuidFromKeychain() {
    Keychain::ScopedLock keychainLock;
    Value stored = readKeychain();
    if (stored.is_object() && stored.contains("zub_quid")) {
        stored.erase("zub_quid");
        writeKeychainWithDiction(stored);
    }
}

void QvlKeychainStorage::initializeCachedVariables() {
    // The read, the sequence number it reflects and the cache are taken together.
    Keychain::ScopedLock keychainLock;
    const Value stored = readKeychain();
    Cache fresh;
    if (stored.is_object()) {
        for (const auto& field : boolFields()) {
            auto it = stored.find(field.key);
            // A present key always sets the member. A value truthValue does not read as true gives
            // false rather than keeping the default, which matters for appDisableSent and
            // encryptDevId (default true).
            if (it != stored.end()) fresh.*field.member = truthValue(*it);
        }
        for (const auto& field : textFields()) {
            auto it = stored.find(field.key);
            // Absent, non-string or empty texts keep their Cache defaults; for example, a stored
            // "" for zub_tsvFlag leaves "99".
            if (it == stored.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) continue;
            const std::string& value = it->get_ref<const std::string&>();
            // maxMsgLength also keeps "1800" when the stored text reads as a negative integer,
            // e.g. "-5".
            if (field.member == &Cache::maxMsgLength && text::integerValue(value) < 0) continue;
            fresh.*field.member = value;
        }
    }
    // Taken while the keychain lock is still held, so the lock order is keychain first, then
    // mutex_.
    std::lock_guard<std::mutex> lock(mutex_);
    cache_ = std::move(fresh);
    // Every write numbered up to this value reached the item before this read, under the same
    // keychain lock, so its notice is dropped later. Clearing lastSequence_ restarts the per-key
    // ordering from this read.
    sequenceAtRead_ = gWriteSequence.load();
    lastSequence_.clear();
}

// The member pointer selects the Cache field; the copy is taken under mutex_ so a notice cannot
// change it halfway.
bool QvlKeychainStorage::boolValue(bool Cache::*member) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cache_.*member;
}

std::string QvlKeychainStorage::textValue(std::string Cache::*member) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cache_.*member;
}

bool QvlKeychainStorage::appDisable() const { return boolValue(&Cache::appDisable); }
// Only the true direction is checked afresh: a cached true answers at once, while a cached false
// is rechecked against the item and its overlay.
bool QvlKeychainStorage::appDisableAsStored() {
    if (appDisable()) return true;
    const Value stored = readKeychain();
    return stored.is_object() && stored.contains("zub_appdisable") && truthValue(stored["zub_appdisable"]);
}
// Setters declared void drop the answer of updateBoolValue or updateStringValue.
bool QvlKeychainStorage::setAppDisable(bool value) { return updateBoolValue(value, "zub_appdisable"); }
bool QvlKeychainStorage::appDisableSent() const { return boolValue(&Cache::appDisableSent); }
void QvlKeychainStorage::setAppDisableSent(bool value) { updateBoolValue(value, "sdk_appdisablesent"); }
bool QvlKeychainStorage::userOptOut() const { return boolValue(&Cache::userOptOut); }
bool QvlKeychainStorage::setUserOptOut(bool value) { return updateBoolValue(value, "zub_useroptout"); }
std::string QvlKeychainStorage::userOptOutURL() const { return textValue(&Cache::userOptOutURL); }
void QvlKeychainStorage::setUserOptOutURL(const std::optional<std::string>& value) { updateStringValue(value, "zub_useroptUrl"); }
std::string QvlKeychainStorage::userOptOutURLPVX() const { return textValue(&Cache::userOptOutURLPVX); }
void QvlKeychainStorage::setUserOptOutURLPVX(const std::optional<std::string>& value) {
    updateStringValue(value, "zub_useroptUrl_pvx");
}
std::string QvlKeychainStorage::errorURL() const { return textValue(&Cache::errorURL); }
void QvlKeychainStorage::setErrorURL(const std::optional<std::string>& value) { updateStringValue(value, "zub_errorURL"); }
bool QvlKeychainStorage::encryptDevId() const { return boolValue(&Cache::encryptDevId); }
void QvlKeychainStorage::setEncryptDevId(bool value) { updateBoolValue(value, "zub_encryptDevId"); }
std::string QvlKeychainStorage::tsvFlag() const { return textValue(&Cache::tsvFlag); }
void QvlKeychainStorage::setTsvFlag(const std::optional<std::string>& value) { updateStringValue(value, "zub_tsvFlag"); }
std::string QvlKeychainStorage::maxMsgLength() const { return textValue(&Cache::maxMsgLength); }
void QvlKeychainStorage::setMaxMsgLength(const std::optional<std::string>& value) { updateStringValue(value, "zub_maxLength"); }
std::string QvlKeychainStorage::pendingPingsLimit() const { return textValue(&Cache::pendingPingsLimit); }
void QvlKeychainStorage::setPendingPingsLimit(const std::optional<std::string>& value) {
    updateStringValue(value, "zub_offlinePingsLimit");
}
std::string QvlKeychainStorage::sessionSizeLimit() const { return textValue(&Cache::sessionSizeLimit); }
void QvlKeychainStorage::setSessionSizeLimit(const std::optional<std::string>& value) {
    updateStringValue(value, "zub_sessionSizeLimit");
}
std::string QvlKeychainStorage::launchPingLimit() const { return textValue(&Cache::launchPingLimit); }
void QvlKeychainStorage::setLaunchPingLimit(const std::optional<std::string>& value) {
    updateStringValue(value, "zub_launchPingLimit");
}
std::string QvlKeychainStorage::launchProcessorMasterAppId() const { return textValue(&Cache::launchProcessorMasterAppId); }
void QvlKeychainStorage::setLaunchProcessorMasterAppId(const std::optional<std::string>& value) {
    updateStringValue(value, "sdk_launchProcessorMasterAppId");
}

bool QvlKeychainStorage::updateBoolValue(bool flag, const std::string& key) {
    // Booleans are stored as the texts "true"/"false", so their notices carry strings, which
    // truthValue reads through text::boolValue.
    return updateStringValue(std::string(flag ? "true" : "false"), key);
}

bool QvlKeychainStorage::updateStringValue(const std::optional<std::string>& value, const std::string& key) {
    // A null value or empty key reads, writes and announces nothing, and still answers true.
    if (!value || key.empty()) return true;
    uint64_t sequence = 0;
    bool written = true;
    {
        // One process-wide (and cross-process) lock around read, compare and write, so
        // that two storages never write over each other's change.
        Keychain::ScopedLock keychainLock;
        Value stored = readKeychain();
        auto it = stored.is_object() ? stored.find(key) : stored.end();
        // Comparison ignores case. Stored "True" against a new "true" returns true with no write
        // and no notice, and the stored letters stay as they were.
        if (stored.is_object() && it != stored.end() && it->is_string() &&
            text::equalsIgnoreCase(it->get_ref<const std::string&>(), *value)) {
            return true;
        }
        // Starts from the whole read object, so the other keys, including held unstored ones, are
        // written along with this one.
        Value updated = stored.is_object() ? stored : Value::object();
        updated[key] = *value;
        written = writeKeychainWithDiction(updated);
        // A change that cannot be written still holds in this process: a user who opted
        // out is opted out for every instance, whatever the disk says, until the process ends.
        if (!written) holdUnstored(Keychain::itemPath(keychainIdentifier_), key, *value);
        // Numbered inside the lock, so numbers rise in the order writes reached the item. A failed
        // write takes a number too, since its change is still announced.
        sequence = ++gWriteSequence;
    }
    if (!written) {
        const std::string message =
            "Settings could not be written: " + key + "=" + *value + " holds only until the application ends";
        log(3, message);
        if (auto reporter = errorReporter()) reporter->reportErrorWithCodeMessage(kErrorCodeWriteFailed, message);
    }
    // Announced after the lock is released: observers run synchronously on this thread.
    notifyValueUpdateForKey(key, *value, sequence);
    return written;
}

// A sequence of 0 leaves the field out; keychainValueUpdated then applies the notice without any
// ordering check.
void QvlKeychainStorage::notifyValueUpdateForKey(const std::string& key, const std::string& value, uint64_t sequence) {
    Value info = {{"key", key}, {"value", value}};
    if (sequence != 0) info["sequence"] = sequence;
    // start registers with a null sender, so this storage hears its own notice as well and updates
    // its cache from it.
    NotificationCenter::shared().post(kKeychainValueUpdatedNotification, this, std::move(info));
}

Value QvlKeychainStorage::readKeychain() {
    try {
        auto wrapper = QvlKeychainItemWrapper::sharedInstance(keychainIdentifier_);
        Value data = wrapper->objectForKey(Keychain::kValueData);
        // With no data, the held changes are still returned: an object when any are held for this
        // item path, otherwise null.
        if (!data.is_string() || data.get_ref<const std::string&>().empty()) {
            log(5, "There is no data present in keychain");
            Value held;
            overlayUnstored(Keychain::itemPath(keychainIdentifier_), held);
            return held;
        }
        Value parsed = text::parseJson(data.get_ref<const std::string&>());
        // Anything but an object (damaged or foreign data, or nested too deep to be read
        // safely) counts as no settings at all; the next change writes a sound object.
        if (parsed.is_discarded() || !parsed.is_object()) {
            log(3, "Keychain data is damaged and discarded");
            parsed = nullptr;
        }
        // Even after damaged data is discarded, held changes turn the null into an object.
        overlayUnstored(Keychain::itemPath(keychainIdentifier_), parsed);
        return parsed;
    } catch (const std::exception& e) {
        reportException(&e, "readKeychain");
    } catch (...) {
        reportException(nullptr, "readKeychain");
    }
    // On an exception the overlay is not applied, and callers see null, as for an empty item.
    return nullptr;
}

bool QvlKeychainStorage::writeKeychainWithDiction(const Value& dictionary) {
    try {
        if (!dictionary.is_object()) {
            log(3, "dict is not valid JSON object");
            return false;
        }
        auto wrapper = QvlKeychainItemWrapper::sharedInstance(keychainIdentifier_);
        // Pretty-printed with an indent of 2. The wrapper also answers true when the text equals
        // what is already stored, so an unchanged object counts as written and still clears held
        // keys.
        if (!wrapper->setObjectForKey(text::dumpJson(dictionary, 2), Keychain::kValueData)) return false;
        forgetUnstored(Keychain::itemPath(keychainIdentifier_), dictionary);
        return true;
    } catch (const std::exception& e) {
        reportException(&e, "writeKeychainWithDiction:");
    } catch (...) {
        reportException(nullptr, "writeKeychainWithDiction:");
    }
    return false;
}

void QvlKeychainStorage::keychainValueUpdated(const Notification& notification) {
    const Value& info = notification.userInfo;
    if (!info.is_object()) return;
    auto keyIt = info.find("key");
    auto valueIt = info.find("value");
    // A notice without a string key, or with a null value, changes nothing.
    if (keyIt == info.end() || valueIt == info.end() || !keyIt->is_string() || valueIt->is_null()) return;
    const std::string& key = keyIt->get_ref<const std::string&>();
    uint64_t sequence = 0;
    // Only a positive integer counts as a sequence; anything else leaves 0 and skips the ordering
    // checks below.
    if (auto seqIt = info.find("sequence"); seqIt != info.end() && seqIt->is_number_integer() && *seqIt > 0) {
        sequence = seqIt->get<uint64_t>();
    }

    const char* changed = nullptr;
    std::vector<std::shared_ptr<PropertyObserver>> observers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (sequence != 0) {
            // Already in the initial read, or older than a change already applied.
            if (sequence <= sequenceAtRead_) return;
            // operator[] starts a new key at 0. With sequenceAtRead_ 4, notices 6 then 5 for one
            // key apply 6 and drop 5.
            uint64_t& last = lastSequence_[key];
            if (sequence <= last) return;
            last = sequence;
        }
        for (const auto& field : boolFields()) {
            if (key != field.key) continue;
            // A value equal to the cached one changes nothing and tells no observer.
            const bool value = truthValue(*valueIt);
            if (value != cache_.*field.member) {
                cache_.*field.member = value;
                changed = field.property;
            }
        }
        for (const auto& field : textFields()) {
            // A text field ignores a notice whose value is not a string.
            if (key != field.key || !valueIt->is_string()) continue;
            const std::string& value = valueIt->get_ref<const std::string&>();
            if (value != cache_.*field.member) {
                cache_.*field.member = value;
                changed = field.property;
            }
        }
        if (!changed) return;
        // Handles already released leave expired entries, which are pruned here, but only when a
        // setting changed.
        auto it = observers_.begin();
        while (it != observers_.end()) {
            if (auto observer = it->lock()) {
                observers.push_back(std::move(observer));
                ++it;
            } else {
                it = observers_.erase(it);
            }
        }
    }
    // Observers are called after mutex_ is released, so they may use this storage's getters and
    // setters without deadlocking.
    const std::string property = changed;
    for (const auto& observer : observers) {
        try {
            (*observer)(property);
        } catch (const std::exception& e) {
            reportException(&e, "keychainValueUpdated:");
        } catch (...) {
            reportException(nullptr, "keychainValueUpdated:");
        }
    }
}

std::shared_ptr<void> QvlKeychainStorage::addPropertyObserver(PropertyObserver observer) {
    // The storage keeps only a weak pointer. The returned handle keeps the callback alive, and
    // releasing it ends the registration.
    auto holder = std::make_shared<PropertyObserver>(std::move(observer));
    std::lock_guard<std::mutex> lock(mutex_);
    observers_.push_back(holder);
    return holder;
}

std::shared_ptr<QvlErrorReporter> QvlKeychainStorage::errorReporter() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Held weakly; null once the reporter is gone.
    return errorReporter_.lock();
}

void QvlKeychainStorage::setErrorReporter(std::weak_ptr<QvlErrorReporter> errorReporter) {
    std::lock_guard<std::mutex> lock(mutex_);
    errorReporter_ = std::move(errorReporter);
}

// Lines are dropped when there is no reporter or the reporter has no logger.
void QvlKeychainStorage::log(unsigned level, const std::string& message) const {
    if (auto reporter = errorReporter()) {
        if (auto logger = reporter->logger()) logger->logWithLevelMessage(level, message);
    }
}

// A null exception pointer stands for an exception not derived from std::exception.
void QvlKeychainStorage::reportException(const std::exception* exception, const char* method) const {
    if (auto reporter = errorReporter()) reporter->reportExceptionInMethod(exception, method);
}

} // namespace quorvel
