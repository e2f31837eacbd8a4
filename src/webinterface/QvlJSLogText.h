#pragma once
// How the page message handler shows a value from a page in a log line: bounded, so that a
// hostile message can neither flood the log nor exhaust the stack while it is described.
#include "quorvel/QuorvelPlatform.h"

#include <cstddef>
#include <string>

namespace quorvel::js {

/// Longest description of a value in a log line.
inline constexpr size_t kMaxLogDescriptionLength = 64 * 1024;

/// The value as a log line shows it: texts as they are, others as compact JSON, null as
/// "(null)"; cut after `kMaxLogDescriptionLength` bytes, too deep a value only named.
std::string describeForLog(const Value& value);

} // namespace quorvel::js
