#include "webinterface/QvlJSLogText.h"

#include "platform/JsonBounds.h"
#include "platform/Text.h"

namespace quorvel::js {

std::string describeForLog(const Value& value) {
    if (value.is_null() || value.is_discarded()) return text::describeMissing();
    if (!bounds::withinDepth(value)) return "(a value " + bounds::describe(bounds::Verdict::TooDeep) + ")";
    std::string description = text::describe(value);
    if (description.size() > kMaxLogDescriptionLength) {
        description = text::utf16Substring(description, 0, kMaxLogDescriptionLength / 2) + "...";
    }
    return description;
}

} // namespace quorvel::js
