/*
 * Keeps one process-wide table of class descriptions keyed by name and guarded by a single mutex.
 * The host fills it through registerClass and unregisterClass, and the library queries it through
 * QvlClassRegistry. Every query goes through walkClassChain, which holds the lock for the whole
 * walk, so one lookup sees one consistent parent chain. The walk ends at an empty parent name, at
 * an unknown name, or after kMaxClassDepth steps. The host-side entry points are noexcept and turn
 * any exception into false or into doing nothing. A replaced or removed description is moved out
 * under the lock and destroyed only after the lock is released.
 */
#include "webinterface/QvlClassRegistry.h"

#include <mutex>
#include <unordered_map>
#include <utility>

namespace quorvel {

namespace {

// Longest parent chain walked; a registry that loops through its parents stops here.
constexpr int kMaxClassDepth = 64;

// The mutex guards every read and write of `classes`, and each description is stored under its own
// name.
struct Registry {
    std::mutex mutex;
    std::unordered_map<std::string, QuorvelClassRegistry::ClassDescription> classes;
};

Registry& registry() {
    static auto* shared = new Registry();   // never destroyed: lookups may run while the process exits
    return *shared;
}

/// Calls `visit` for the class and each ancestor (nearest first) until it returns true;
/// returns whether it did. Runs under the registry's lock: `visit` only reads.
template <typename Visit>
bool walkClassChain(const std::string& className, Visit&& visit) {
    auto& shared = registry();
    std::lock_guard<std::mutex> lock(shared.mutex);
    std::string name = className;
    // Each step moves to the parent, so a loop such as A -> B -> A runs 64 steps and then returns
    // false. An empty name, whether passed in or the root's parent, ends the walk with false.
    for (int depth = 0; depth < kMaxClassDepth && !name.empty(); ++depth) {
        auto it = shared.classes.find(name);
        // An unknown name ends the walk with false, so no ancestor beyond a missing link is ever
        // seen.
        if (it == shared.classes.end()) return false;
        if (visit(it->second)) return true;
        name = it->second.superclassName;
    }
    return false;
}

} // namespace

bool QvlClassRegistry::classExists(const std::string& className) {
    // The visitor accepts the first description, so this is true exactly when `className` itself
    // is registered; its parents are never read.
    return walkClassChain(className, [](const QuorvelClassRegistry::ClassDescription&) { return true; });
}

bool QvlClassRegistry::isSubclassOfClass(const std::string& className, const std::string& ancestorName) {
    // registerClass refuses empty names, so an empty ancestor could never match; this skips the
    // walk.
    if (ancestorName.empty()) return false;
    return walkClassChain(className, [&](const QuorvelClassRegistry::ClassDescription& description) {
        // The class itself is visited first, so a class counts as a subclass of itself.
        return description.name == ancestorName;
    });
}

bool QvlClassRegistry::isKindOfClass(const QuorvelObject& object, const std::string& className) {
    return isSubclassOfClass(object.className(), className);
}

std::optional<QuorvelClassRegistry::InstanceMethod> QvlClassRegistry::instanceMethod(const std::string& className,
                                                                                    const std::string& methodName) {
    std::optional<QuorvelClassRegistry::InstanceMethod> found;
    walkClassChain(className, [&](const QuorvelClassRegistry::ClassDescription& description) {
        auto it = description.instanceMethods.find(methodName);
        // An entry that tests false is passed over, so the search goes on to an ancestor's
        // definition instead of returning an empty method.
        if (it == description.instanceMethods.end() || !it->second) return false;
        found = it->second;
        return true;
    });
    return found;
}

std::optional<QuorvelClassRegistry::ClassMethod> QvlClassRegistry::classMethod(const std::string& className,
                                                                              const std::string& methodName) {
    std::optional<QuorvelClassRegistry::ClassMethod> found;
    walkClassChain(className, [&](const QuorvelClassRegistry::ClassDescription& description) {
        auto it = description.classMethods.find(methodName);
        // Same nearest-first search as instanceMethod, over the class methods.
        if (it == description.classMethods.end() || !it->second) return false;
        found = it->second;
        return true;
    });
    return found;
}

// --- the host's side ------------------------------------------------------------------------

bool QuorvelClassRegistry::registerClass(ClassDescription description) noexcept {
    try {
        // A class named as its own parent is refused here; longer loops are only cut by
        // kMaxClassDepth.
        if (description.name.empty() || description.name == description.superclassName) return false;
        // A replaced description is destroyed after the lock is released (see unregisterClass).
        QuorvelClassRegistry::ClassDescription previous;
        {
            auto& shared = registry();
            std::lock_guard<std::mutex> lock(shared.mutex);
            auto it = shared.classes.find(description.name);
            if (it != shared.classes.end()) {
                // The old description moves to `previous`, which outlives the lock scope and is
                // destroyed on return.
                previous = std::move(it->second);
                it->second = std::move(description);
            } else {
                // The key is copied out first so that it does not rely on `description` once that
                // has been moved.
                std::string name = description.name;
                shared.classes.emplace(std::move(name), std::move(description));
            }
        }
        return true;
    } catch (...) {
        // Any exception, such as a failed allocation, is reported as false instead of leaving the
        // noexcept function.
        return false;
    }
}

void QuorvelClassRegistry::unregisterClass(const std::string& name) noexcept {
    try {
        // The removed description's methods are destroyed after the lock is released: they may
        // own host objects whose destructors call back into the registry.
        QuorvelClassRegistry::ClassDescription removed;
        {
            auto& shared = registry();
            std::lock_guard<std::mutex> lock(shared.mutex);
            auto it = shared.classes.find(name);
            // Unregistering an unknown name does nothing.
            if (it == shared.classes.end()) return;
            removed = std::move(it->second);
            shared.classes.erase(it);
        }
    } catch (...) {
    }
}

bool QuorvelClassRegistry::classExists(const std::string& name) noexcept {
    try {
        return QvlClassRegistry::classExists(name);
    } catch (...) {
        return false;
    }
}

// The object's class comes from className(); an exception from it or from the walk becomes false.
bool QuorvelClassRegistry::isKindOfClass(const QuorvelObject& object, const std::string& className) noexcept {
    try {
        return QvlClassRegistry::isKindOfClass(object, className);
    } catch (...) {
        return false;
    }
}

} // namespace quorvel
