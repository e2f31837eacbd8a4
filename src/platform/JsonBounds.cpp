#include "platform/JsonBounds.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace quorvel::bounds {

bool jsonTextWithinDepth(std::string_view text, size_t maxDepth) {
    size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
            continue;
        }
        switch (c) {
        case '"': inString = true; break;
        case '[':
        case '{':
            if (++depth > maxDepth) return false;
            break;
        case ']':
        case '}':
            // More closing than opening brackets is the parser's to refuse.
            if (depth > 0) --depth;
            break;
        default: break;
        }
    }
    return true;
}

namespace {

/// The walk of `check` and `footprint`: depth-first over an explicit stack, a scalar at the
/// top 0 levels deep. Every value is counted when it is put on the stack (`perValueBytes`, and
/// its key's bytes in an object), so a huge flat array stops the walk early; a text's bytes
/// when it is taken off. `bytes` stops growing just past `maxBytes`.
Verdict walk(const nlohmann::json& value, size_t maxDepth, size_t maxBytes, size_t perValueBytes, size_t& bytes) {
    bytes = 0;
    const auto add = [&](size_t n) {
        bytes = (n > maxBytes - std::min(bytes, maxBytes)) ? maxBytes + 1 : bytes + n;
        return bytes <= maxBytes;
    };
    std::vector<std::pair<const nlohmann::json*, size_t>> pending;
    pending.emplace_back(&value, 0);
    if (!add(perValueBytes)) return Verdict::TooLarge;
    while (!pending.empty()) {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        if (node->is_string()) {
            if (!add(node->get_ref<const std::string&>().size())) return Verdict::TooLarge;
            continue;
        }
        if (!node->is_structured()) continue;
        if (depth + 1 > maxDepth) return Verdict::TooDeep;
        const bool isObject = node->is_object();
        for (auto it = node->begin(); it != node->end(); ++it) {
            if (!add(perValueBytes + (isObject ? it.key().size() : 0))) return Verdict::TooLarge;
            pending.emplace_back(&it.value(), depth + 1);
        }
    }
    return Verdict::Within;
}

} // namespace

Verdict check(const nlohmann::json& value, size_t maxDepth, size_t maxBytes) {
    size_t bytes = 0;
    return walk(value, maxDepth, maxBytes, 1, bytes);
}

size_t footprint(const nlohmann::json& value, size_t perValueBytes) {
    constexpr size_t kNoLimit = static_cast<size_t>(-1);
    size_t bytes = 0;
    walk(value, kNoLimit, kNoLimit - 1, perValueBytes, bytes);
    return bytes;
}

std::string describe(Verdict verdict) {
    switch (verdict) {
    case Verdict::TooDeep: return "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    case Verdict::TooLarge: return "larger than " + std::to_string(kMaxInputBytes) + " bytes";
    case Verdict::Within: break;
    }
    return "";
}

} // namespace quorvel::bounds
