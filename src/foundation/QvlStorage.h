#pragma once
// In-memory key-value store of one public instance, shared by that instance's objects across
// queues. Every operation takes the store's lock; nothing is written to disk.
#include "quorvel/QuorvelPlatform.h"

#include <mutex>
#include <string>

namespace quorvel {

class QvlStorage {
public:
    QvlStorage() = default;
    QvlStorage(const QvlStorage&) = delete;
    QvlStorage& operator=(const QvlStorage&) = delete;

    /// Stores the value under the key, replacing an earlier one; null removes the key.
    void setValueToStorageForKey(const Value& value, const std::string& key);
    /// The stored value, or null when the key holds none.
    Value valueFromStorageForKey(const std::string& key) const;
    void removeValueFromStorageForKey(const std::string& key);

    /// A copy of the whole store (a JSON object).
    Value storage() const;
    /// Replaces the whole store; anything but an object empties it. Null values are dropped.
    void setStorage(const Value& storage);

private:
    mutable std::mutex mutex_;
    Value storage_ = Value::object();
};

} // namespace quorvel
