#pragma once
// The library's side of the class registry: look a class up by name, ask whether an object
// or a class answers a method, and find the method to call. A class inherits its parent's
// methods; a parent chain that loops or runs deeper than a sane bound ends the walk.
#include "quorvel/QuorvelAppSDKJSHandler.h"

#include <optional>
#include <string>

namespace quorvel {

class QvlClassRegistry {
public:
    QvlClassRegistry() = delete;

    static bool classExists(const std::string& className);
    static bool isSubclassOfClass(const std::string& className, const std::string& ancestorName);
    static bool isKindOfClass(const QuorvelObject& object, const std::string& className);
    /// The method as the class or its nearest ancestor defines it; nullopt when none does.
    static std::optional<QuorvelClassRegistry::InstanceMethod> instanceMethod(const std::string& className,
                                                                              const std::string& methodName);
    static std::optional<QuorvelClassRegistry::ClassMethod> classMethod(const std::string& className,
                                                                        const std::string& methodName);
    static bool respondsToSelector(const QuorvelObject& object, const std::string& methodName) {
        return instanceMethod(object.className(), methodName).has_value();
    }
};

} // namespace quorvel
