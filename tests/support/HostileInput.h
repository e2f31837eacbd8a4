#pragma once
// Inputs an adversary would send: values and JSON texts nested far deeper than the library
// reads, built and taken apart without recursion. Never compare or print such a value in a
// test (both recurse): check what the library did with it instead.
#include "quorvel/QuorvelPlatform.h"

#include <cstddef>
#include <string>

namespace quorvel::testing {

/// Deep enough to exhaust any thread's stack in a recursive walk.
inline constexpr size_t kHostileDepth = 50000;

/// [[[...]]] nested `levels` deep.
inline Value deeplyNestedArray(size_t levels = kHostileDepth) {
    Value root = Value::array();
    Value* current = &root;
    for (size_t i = 1; i < levels; ++i) {
        current->push_back(Value::array());
        current = &current->back();
    }
    return root;
}

/// {"a":{"a":...}} nested `levels` deep.
inline Value deeplyNestedObject(size_t levels = kHostileDepth) {
    Value root = Value::object();
    Value* current = &root;
    for (size_t i = 1; i < levels; ++i) current = &((*current)["a"] = Value::object());
    return root;
}

/// The JSON text of an array nested `levels` deep.
inline std::string deeplyNestedArrayText(size_t levels = kHostileDepth) {
    return std::string(levels, '[') + std::string(levels, ']');
}

/// A JSON object text whose given entry holds an array nested `levels` deep.
inline std::string objectTextWithDeepEntry(const std::string& prefix, size_t levels = kHostileDepth) {
    return "{" + prefix + "\"deep\":" + deeplyNestedArrayText(levels) + "}";
}

} // namespace quorvel::testing
