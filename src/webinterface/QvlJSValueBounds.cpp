/*
 * Checks nesting depth with an explicit stack instead of recursion, and describes values for logs
 * within a length bound.
 */
#include "webinterface/QvlJSValueBounds.h"

#include "platform/Text.h"

#include <utility>
#include <vector>

namespace quorvel::js {

bool isNestingWithin(const Value& value, size_t maxDepth) {
    std::vector<std::pair<const Value*, size_t>> pending{{&value, 0}};
    while (!pending.empty()) {
        auto [current, depth] = pending.back();
        pending.pop_back();
        if (!current->is_structured()) continue;
        // A structured value at depth maxDepth fails and scalars never count. With maxDepth 1, an
        // array of numbers passes, but an array holding an array fails at depth 1.
        if (depth >= maxDepth) return false;
        for (const auto& element : *current) pending.emplace_back(&element, depth + 1);
    }
    return true;
}

std::string describeForLog(const Value& value) {
    if (value.is_null() || value.is_discarded()) return text::describeMissing();
    if (!isNestingWithin(value, kMaxNestingDepth)) return "(a value nested deeper than " + std::to_string(kMaxNestingDepth) + " levels)";
    std::string description = text::describe(value);
    if (description.size() > kMaxLogDescriptionLength) {
        // The description keeps the first kMaxLogDescriptionLength / 2 units as
        // text::utf16Substring counts them, followed by "...".
        description = text::utf16Substring(description, 0, kMaxLogDescriptionLength / 2) + "...";
    }
    return description;
}

} // namespace quorvel::js
