#include "foundation/QvlMappingDictionary.h"

#include "foundation/QvlErrorReporter.h"
#include "foundation/QvlUtil.h"

#include <utility>

namespace quorvel {

namespace {

constexpr const char* kQueueLabel = "com.quorvelkestro.dataGlobalsQueue";

bool isNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

/// True when `name` occurs in `expression` as a whole name (not as part of a longer one).
/// Every occurrence is tried, so "xdma+dma" still reads "dma".
bool readsWholeName(const std::string& expression, const std::string& name) {
    if (name.empty()) return false;
    for (size_t p = expression.find(name); p != std::string::npos; p = expression.find(name, p + 1)) {
        const size_t end = p + name.size();
        const bool before = p == 0 || !isNameCharacter(expression[p - 1]);
        const bool after = end >= expression.size() || !isNameCharacter(expression[end]);
        if (before && after) return true;
    }
    return false;
}

/// Keeps the propagation depth right even if a derivation throws.
class DepthScope {
public:
    explicit DepthScope(int32_t& depth) : depth_(depth) { ++depth_; }
    ~DepthScope() { --depth_; }
    DepthScope(const DepthScope&) = delete;
    DepthScope& operator=(const DepthScope&) = delete;

private:
    int32_t& depth_;
};

} // namespace

QvlMappingDictionary::QvlMappingDictionary(const std::shared_ptr<QvlErrorReporter>& errorReporter)
    : dataGlobalsQueue_(dispatch_queue_create_safe(kQueueLabel)),
      urlParser_(errorReporter ? errorReporter->logger() : nullptr),
      errorReporter_(errorReporter) {}

std::shared_ptr<QvlMappingDictionary> QvlMappingDictionary::create(const std::shared_ptr<QvlErrorReporter>& errorReporter) {
    if (!errorReporter) return nullptr;
    return std::shared_ptr<QvlMappingDictionary>(new QvlMappingDictionary(errorReporter));
}

std::shared_ptr<QvlMappingDictionary> QvlMappingDictionary::create(const std::shared_ptr<QvlErrorReporter>& errorReporter,
                                                                   const Value& dictionary) {
    return create(errorReporter, dictionary, Value());
}

std::shared_ptr<QvlMappingDictionary> QvlMappingDictionary::create(const std::shared_ptr<QvlErrorReporter>& errorReporter,
                                                                   const Value& dictionary, const Value& mapping) {
    auto store = create(errorReporter);
    if (!store) return nullptr;
    store->onQueue([&] {
        if (dictionary.is_object() && !dictionary.empty()) store->vars() = dictionary;
        if (mapping.is_object() && !mapping.empty()) {
            for (auto it = mapping.begin(); it != mapping.end(); ++it) store->mapping_[it.key()] = it.value();
            store->updateVariablesWithMappingLocked();
        }
    });
    return store;
}

void QvlMappingDictionary::onQueue(const DispatchBlock& block) const {
    dispatch_sync_safe(errorReporter_.lock(), dataGlobalsQueue_, block);
}

// --- variables ---------------------------------------------------------------------------

void QvlMappingDictionary::setDictionary(Value dictionary) {
    if (!dictionary.is_object()) return;
    onQueue([&] { setDictionaryLocked(std::move(dictionary)); });
}

void QvlMappingDictionary::setDictionaryLocked(Value dictionary) {
    vars() = std::move(dictionary);
    // Propagation may add mapped variables: walk the keys as they were given.
    std::vector<std::string> keys;
    keys.reserve(vars().size());
    for (auto it = vars().begin(); it != vars().end(); ++it) keys.push_back(it.key());
    for (const auto& key : keys) updateMappingForKeyLocked(key);
}

Value QvlMappingDictionary::getDictionary() const {
    Value copy = Value::object();
    onQueue([&] { copy = vars(); });
    return copy;
}

void QvlMappingDictionary::setObjectForKey(const std::optional<Value>& value, const std::optional<std::string>& key) {
    if (!value || value->is_discarded() || !key) return;
    onQueue([&] {
        // Setting a variable to the text it holds, with no mapping reading it, changes nothing
        // (the engine does so for every playhead). Only text: JSON numbers compare equal
        // across their kinds (0 and 0.0), which a stored value keeps apart.
        if (const auto held = vars().find(*key); held != vars().end() && held->is_string() && value->is_string() &&
                                                *held == *value && targetsMapping_.find(*key) == targetsMapping_.end()) {
            return;
        }
        setValueLocked(*key, *value);
        updateMappingForKeyLocked(*key);
    });
}

std::optional<Value> QvlMappingDictionary::objectForKey(const std::optional<std::string>& key) const {
    if (!key) return std::nullopt;
    std::optional<Value> result;
    onQueue([&] {
        auto it = vars().find(*key);
        if (it != vars().end()) result = *it;
    });
    return result;
}

void QvlMappingDictionary::setValueLocked(const std::string& key, const Value& value) { vars()[key] = value; }

// --- mapping -------------------------------------------------------------------------------

void QvlMappingDictionary::setMappingWithDictionary(const Value& mapping) {
    if (!mapping.is_object()) return;
    onQueue([&] {
        mapping_ = mapping;
        updateVariablesWithMappingLocked();
    });
}

void QvlMappingDictionary::addMappingWithDictionary(const Value& mapping) {
    if (!mapping.is_object()) return;
    const Value cleaned = QvlUtil::clearItemLowercaseDictValues(mapping, true);
    if (!cleaned.is_object()) return;
    onQueue([&] {
        for (auto it = cleaned.begin(); it != cleaned.end(); ++it) mapping_[it.key()] = it.value();
        updateVariablesWithMappingLocked();
    });
}

Value QvlMappingDictionary::getNameMapping() const {
    Value copy = Value::object();
    onQueue([&] { copy = mapping_; });
    return copy;
}

void QvlMappingDictionary::updateVariablesWithMapping() {
    onQueue([&] { updateVariablesWithMappingLocked(); });
}

void QvlMappingDictionary::updateMappingForKey(const std::string& sourceKey) {
    onQueue([&] { updateMappingForKeyLocked(sourceKey); });
}

void QvlMappingDictionary::addKeyMapping(const std::string& sourceKey, const std::string& targetKey) {
    onQueue([&] { addKeyMappingLocked(sourceKey, targetKey); });
}

void QvlMappingDictionary::addKeyMappingLocked(const std::string& sourceKey, const std::string& targetKey) {
    if (sourceKey.empty() || targetKey.empty() || sourceKey == targetKey) return;
    targetsMapping_[sourceKey].push_back(targetKey);
}

void QvlMappingDictionary::updateVariablesWithMappingLocked() {
    targetsMapping_.clear();
    // Targets are derived in ascending order of their names (the mapping object keeps its
    // keys sorted). The order matters when one mapped variable reads another, and it also
    // fixes the order in which later changes reach the targets; a name order is the same
    // however the mapping was assembled (configuration, client map, merges), so the derived
    // values never depend on a hash layout.
    for (auto it = mapping_.begin(); it != mapping_.end(); ++it) {
        if (!it.value().is_string()) continue;
        const std::string& target = it.key();
        bool ok = false;
        std::optional<std::string> source;
        const std::string value =
            urlParser_.parseWithResultWithKey("|!" + it.value().get_ref<const std::string&>() + "!|", &ok, &source);
        // The source is recorded even when it has no value yet, so that setting it later
        // fills the target.
        if (source && !source->empty()) addKeyMappingLocked(*source, target);
        // A missing mandatory source keeps the target's previous value.
        if (ok) setValueLocked(target, value);
    }
}

void QvlMappingDictionary::updateMappingForKeyLocked(const std::string& sourceKey) {
    auto found = targetsMapping_.find(sourceKey);
    if (found == targetsMapping_.end()) return;
    const std::vector<std::string> targets = found->second;
    for (const auto& target : targets) {
        if (target == sourceKey) continue;
        auto expression = mapping_.find(target);
        if (expression == mapping_.end() || !expression->is_string()) continue;
        const std::string& text = expression->get_ref<const std::string&>();
        if (!readsWholeName(text, sourceKey)) continue;
        // Optional as a whole: an emptied source empties the target instead of failing.
        bool ok = false;
        const std::string value = urlParser_.parseWithResult("|![" + text + "]!|", &ok);
        if (ok) setValueLocked(target, value);
        // Ten further levels at most, so a cycle of mappings ends.
        if (nRecursive_ < kMaxPropagationDepth) {
            DepthScope scope(nRecursive_);
            updateMappingForKeyLocked(target);
        }
    }
}

} // namespace quorvel
