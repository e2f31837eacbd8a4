#pragma once
// Bounds on what a page hands the handler: how deep a message may nest, and how much of a
// value a log line shows. Both are checked without recursion, so a hostile value cannot
// exhaust the stack.
#include "quorvel/QuorvelPlatform.h"

#include <cstddef>
#include <string>

namespace quorvel::js {

/// Deepest nesting of objects and arrays a page message may have.
inline constexpr size_t kMaxNestingDepth = 64;
/// Longest description of a value in a log line.
inline constexpr size_t kMaxLogDescriptionLength = 64 * 1024;

/// True when no object or array in the value lies deeper than `maxDepth` levels.
bool isNestingWithin(const Value& value, size_t maxDepth);
/// The value as a log line shows it: texts as they are, others as compact JSON, null as
/// "(null)"; cut after `kMaxLogDescriptionLength` bytes, too deep a value only named.
std::string describeForLog(const Value& value);

} // namespace quorvel::js
