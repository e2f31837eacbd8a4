#pragma once
// A URL parser delegate that answers missed keys from a fixed dictionary of texts.
#include "foundation/QvlUrlParser.h"

#include <optional>
#include <string>
#include <utility>

namespace quorvel::testing {

class MapParserDelegate : public QvlUrlParserDelegate {
public:
    explicit MapParserDelegate(Value values) : values_(std::move(values)) {}
    std::optional<std::string> urlParserValueForMissedKey(QvlUrlParser&, const std::string& key) override {
        auto it = values_.find(key);
        if (it == values_.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    }

private:
    Value values_;
};

} // namespace quorvel::testing
