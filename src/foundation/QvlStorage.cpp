/*
 * Stores one JSON object behind a mutex and never keeps a null or discarded value: setting one
 * erases the key, and setStorage drops such entries. A null result from valueFromStorageForKey
 * therefore always means the key is absent.
 */
#include "foundation/QvlStorage.h"

namespace quorvel {

void QvlStorage::setValueToStorageForKey(const Value& value, const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (value.is_null() || value.is_discarded()) {
        storage_.erase(key);
        return;
    }
    storage_[key] = value;
}

Value QvlStorage::valueFromStorageForKey(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = storage_.find(key);
    if (it == storage_.end()) return nullptr;
    return *it;
}

void QvlStorage::removeValueFromStorageForKey(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    storage_.erase(key);
}

Value QvlStorage::storage() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return storage_;
}

void QvlStorage::setStorage(const Value& storage) {
    // The filtered copy is built before the lock is taken, so the lock is held only for the final
    // move.
    Value fresh = Value::object();
    if (storage.is_object()) {
        for (auto it = storage.begin(); it != storage.end(); ++it) {
            if (!it.value().is_null() && !it.value().is_discarded()) fresh[it.key()] = it.value();
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    storage_ = std::move(fresh);
}

} // namespace quorvel
