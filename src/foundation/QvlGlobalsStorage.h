#pragma once
// The engine's global template variables (the "zub_" keys and the app-info keys) and its
// global name mapping (the CMS map), over one variable store.
#include "foundation/QvlMappingDictionary.h"
#include "quorvel/QuorvelPlatform.h"

#include <memory>
#include <optional>
#include <string>

namespace quorvel {

class QvlErrorReporter;

class QvlGlobalsStorage {
public:
    /// Without a reporter the storage holds no store: writes do nothing, reads are empty.
    static std::shared_ptr<QvlGlobalsStorage> create(const std::shared_ptr<QvlErrorReporter>& errorReporter);
    explicit QvlGlobalsStorage(const std::shared_ptr<QvlErrorReporter>& errorReporter);

    /// Copy of the global variables.
    Value globalsDict() const;
    /// Adds the entries (trimmed and lower-cased) to the name mapping; never removes any.
    void setGlobalCmsMap(const Value& map);
    /// Copy of the name mapping.
    Value globalCmsMap() const;

    void setObjectForKey(const std::optional<Value>& value, const std::optional<std::string>& key);
    void setObjectForKeyedSubscript(const std::optional<Value>& value, const std::optional<std::string>& key) {
        setObjectForKey(value, key);
    }
    std::optional<Value> objectForKey(const std::optional<std::string>& key) const;
    std::optional<Value> objectForKeyedSubscript(const std::optional<std::string>& key) const { return objectForKey(key); }

    std::shared_ptr<QvlMappingDictionary> globalsInternal() const { return globalsInternal_; }

private:
    const std::shared_ptr<QvlMappingDictionary> globalsInternal_;
};

} // namespace quorvel
