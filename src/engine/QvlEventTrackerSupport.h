#pragma once
// Small readers of cleaned event dictionaries, shared by the tracker's checks and handlers.
#include "platform/Text.h"
#include "quorvel/QuorvelPlatform.h"

#include <string>

namespace quorvel::eventtracker {

/// The text of a key ("" when missing, null or not text: what the tracker calls empty).
inline std::string textOf(const Value& dict, const char* key) {
    const Value value = text::member(dict, key);
    return value.is_string() ? value.get<std::string>() : std::string();
}

/// The text of a key as a log line shows it: "(null)" when missing.
inline std::string describeText(const Value& dict, const char* key) {
    if (!dict.is_object() || !dict.contains(key)) return text::describeMissing();
    return text::describe(dict[key]);
}

/// The dictionary under a key; null when missing or not a dictionary.
inline Value dictOf(const Value& dict, const char* key) {
    Value value = text::member(dict, key);
    return value.is_object() ? value : Value();
}

inline bool hasEntries(const Value& dict) { return dict.is_object() && !dict.empty(); }

/// Entry-by-entry equality; a missing dictionary equals nothing.
inline bool sameDictionary(const Value& a, const Value& b) { return a.is_object() && b.is_object() && a == b; }

inline std::string assetId(const Value& metadata) { return textOf(metadata, "assetid"); }

inline bool isPostroll(const Value& adMetadata) { return text::equalsIgnoreCase(textOf(adMetadata, "type"), "postroll"); }

} // namespace quorvel::eventtracker
