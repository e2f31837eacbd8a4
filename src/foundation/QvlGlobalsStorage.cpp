/*
 * Forwards the engine's global variables and name mapping to one mapping dictionary made from the
 * error reporter. Each method first checks that the dictionary exists: without one, writes are
 * ignored and reads give an empty object or no value.
 */
#include "foundation/QvlGlobalsStorage.h"

namespace quorvel {

std::shared_ptr<QvlGlobalsStorage> QvlGlobalsStorage::create(const std::shared_ptr<QvlErrorReporter>& errorReporter) {
    return std::make_shared<QvlGlobalsStorage>(errorReporter);
}

QvlGlobalsStorage::QvlGlobalsStorage(const std::shared_ptr<QvlErrorReporter>& errorReporter)
    : globalsInternal_(QvlMappingDictionary::create(errorReporter)) {}

Value QvlGlobalsStorage::globalsDict() const {
    return globalsInternal_ ? globalsInternal_->getDictionary() : Value::object();
}

void QvlGlobalsStorage::setGlobalCmsMap(const Value& map) {
    if (globalsInternal_) globalsInternal_->addMappingWithDictionary(map);
}

Value QvlGlobalsStorage::globalCmsMap() const {
    return globalsInternal_ ? globalsInternal_->getNameMapping() : Value::object();
}

// A write needs both a value and a key; if either is absent, it returns before reaching the
// dictionary.
void QvlGlobalsStorage::setObjectForKey(const std::optional<Value>& value, const std::optional<std::string>& key) {
    if (!value || !key || !globalsInternal_) return;
    globalsInternal_->setObjectForKey(value, key);
}

// The key is passed on even when absent, so the dictionary's own rules decide that case.
std::optional<Value> QvlGlobalsStorage::objectForKey(const std::optional<std::string>& key) const {
    if (!globalsInternal_) return std::nullopt;
    return globalsInternal_->objectForKey(key);
}

} // namespace quorvel
