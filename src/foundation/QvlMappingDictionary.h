#pragma once
// A variable store that any thread may read and write: every operation runs synchronously on
// the store's own serial queue ("com.quorvelkestro.dataGlobalsQueue"), so a call made from
// inside a store operation runs inline. Some variables are mapped: derived from others
// through template expressions (without the "|!" "!|" markers) and derived again whenever
// their source changes, at most ten levels deep. Readers always receive copies.
#include "foundation/QvlDispatchSafe.h"
#include "foundation/QvlUrlParser.h"
#include "quorvel/QuorvelPlatform.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

class QvlErrorReporter;

class QvlMappingDictionary {
public:
    /// Null when there is no reporter.
    static std::shared_ptr<QvlMappingDictionary> create(const std::shared_ptr<QvlErrorReporter>& errorReporter);
    static std::shared_ptr<QvlMappingDictionary> create(const std::shared_ptr<QvlErrorReporter>& errorReporter,
                                                        const Value& dictionary);
    /// A non-empty dictionary becomes the variables; a non-empty mapping is added as given
    /// (not cleaned) and every mapped variable is derived.
    static std::shared_ptr<QvlMappingDictionary> create(const std::shared_ptr<QvlErrorReporter>& errorReporter,
                                                        const Value& dictionary, const Value& mapping);

    QvlMappingDictionary(const QvlMappingDictionary&) = delete;
    QvlMappingDictionary& operator=(const QvlMappingDictionary&) = delete;

    /// Replaces the variables (a non-object is ignored), then propagates every variable.
    /// Taken by value: a temporary is moved in, not copied.
    void setDictionary(Value dictionary);
    /// Copy of the variables.
    Value getDictionary() const;
    /// Stores one variable and updates the variables mapped from it. A missing value or key
    /// (nullopt, or a discarded value) changes nothing.
    void setObjectForKey(const std::optional<Value>& value, const std::optional<std::string>& key);
    void setObjectForKeyedSubscript(const std::optional<Value>& value, const std::optional<std::string>& key) {
        setObjectForKey(value, key);
    }
    /// The stored value; nullopt when absent or when no key is given.
    std::optional<Value> objectForKey(const std::optional<std::string>& key) const;
    std::optional<Value> objectForKeyedSubscript(const std::optional<std::string>& key) const { return objectForKey(key); }

    /// The mapping (target name to expression) becomes a copy of the argument; every mapped
    /// variable is derived. A non-object is ignored.
    void setMappingWithDictionary(const Value& mapping);
    /// The argument, trimmed and lower-cased, is added to the mapping (a target already
    /// there is overwritten); every mapped variable is derived. A non-object is ignored.
    void addMappingWithDictionary(const Value& mapping);
    /// Copy of the mapping.
    Value getNameMapping() const;

    /// Full derivation of every mapped variable.
    void updateVariablesWithMapping();
    /// Derives again the variables mapped from `sourceKey`, and theirs, ten levels at most.
    void updateMappingForKey(const std::string& sourceKey);
    /// Records that `targetKey` reads `sourceKey` (ignored when either is empty or both are equal).
    void addKeyMapping(const std::string& sourceKey, const std::string& targetKey);

    /// Propagation below a changed variable stops after this many further levels.
    static constexpr int32_t kMaxPropagationDepth = 10;

private:
    explicit QvlMappingDictionary(const std::shared_ptr<QvlErrorReporter>& errorReporter);

    /// Runs `block` on the store's queue, waiting for it (inline when already there).
    void onQueue(const DispatchBlock& block) const;

    // Called on the queue only.
    void setDictionaryLocked(Value dictionary);
    void setValueLocked(const std::string& key, const Value& value);
    void updateVariablesWithMappingLocked();
    void updateMappingForKeyLocked(const std::string& sourceKey);
    void addKeyMappingLocked(const std::string& sourceKey, const std::string& targetKey);

    /// The variables, kept once: in the parser that derives the mapped ones from them.
    Value& vars() { return urlParser_.dictionary(); }
    const Value& vars() const { return urlParser_.dictionary(); }

    int32_t nRecursive_ = 0;
    Value mapping_ = Value::object();
    /// Source name to the targets whose expression reads it, in derivation order.
    std::map<std::string, std::vector<std::string>> targetsMapping_;
    DispatchQueue dataGlobalsQueue_;
    QvlUrlParser urlParser_;
    std::weak_ptr<QvlErrorReporter> errorReporter_;
};

} // namespace quorvel
