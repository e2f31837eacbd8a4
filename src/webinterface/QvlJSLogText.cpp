/*
 * Formats page values for log lines: a null or discarded value reads as missing, a value nested
 * too deep is only named, and any other value is described and then cut by logtext::bounded to its
 * limit.
 */
#include "webinterface/QvlJSLogText.h"

#include "platform/JsonBounds.h"
#include "platform/LogText.h"
#include "platform/Text.h"

namespace quorvel::js {

std::string describeForLog(const Value& value) {
    if (value.is_null() || value.is_discarded()) return text::describeMissing();
    if (!bounds::withinDepth(value)) return "(a value " + bounds::describe(bounds::Verdict::TooDeep) + ")";
    return logtext::bounded(text::describe(value), kMaxLogDescriptionLength);
}

std::string textForLog(const std::string& text) { return logtext::bounded(text, logtext::kMaxValueBytes); }

} // namespace quorvel::js
