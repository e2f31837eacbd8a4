#pragma once
// Which ad item a metadata call describes, as the KJM processors tell items apart: the asset
// id "zub_assetid", the ad index "zub_adidx" and the ad stop counter "zub_adstop". An absent
// value differs from a present one (even an empty one); two absent ones are equal.
#include "foundation/QvlMappingDictionary.h"
#include "platform/Text.h"

#include <optional>
#include <string>

namespace quorvel {

struct QvlAdItemIdentity {
    std::optional<std::string> assetId;
    std::optional<std::string> index;
    std::optional<std::string> stopCounter;

    /// The entry as text; absent when missing or null.
    static std::optional<std::string> presentText(const QvlMappingDictionary& store, const char* key) {
        const auto value = store.objectForKey(std::string(key));
        if (!value || value->is_null()) return std::nullopt;
        return text::scalarText(*value);
    }
    static QvlAdItemIdentity of(const QvlMappingDictionary& store) {
        return {presentText(store, "zub_assetid"), presentText(store, "zub_adidx"), presentText(store, "zub_adstop")};
    }
    bool operator==(const QvlAdItemIdentity&) const = default;
};

} // namespace quorvel
