#pragma once
// How the page message handler shows a value from a page in a log line: escaped and bounded,
// so that a hostile message can neither forge a line of its own, flood the log, nor exhaust
// the stack while it is described.
#include "quorvel/QuorvelPlatform.h"

#include <cstddef>
#include <string>

namespace quorvel::js {

/// Longest description of a value in a log line: a line may hold two of them (a message and
/// its error) within the logger's message limit.
inline constexpr size_t kMaxLogDescriptionLength = 16 * 1024;

/// The value as a log line shows it: texts as they are, others as compact JSON, null as
/// "(null)"; control characters escaped, cut after `kMaxLogDescriptionLength` bytes with the
/// full size noted, too deep a value only named.
std::string describeForLog(const Value& value);
/// A short text from a page (an id, an owner, an action, an event name) as a log line shows
/// it: control characters escaped, cut after a few KiB with the full size noted.
std::string textForLog(const std::string& text);

} // namespace quorvel::js
