#pragma once
// Typed readers of one member of a page message (after cleaning, so member names are lower
// case). Each returns the member or throws a `QvlJSHandlerError` whose text describes the
// problem; the page message handler logs that text and drops or answers the message.
// Nothing else in the library throws a text.
#include "quorvel/QuorvelPlatform.h"

#include <exception>
#include <optional>
#include <string>

namespace quorvel {

/// A text describing a missing or malformed member of a page message.
class QvlJSHandlerError : public std::exception {
public:
    explicit QvlJSHandlerError(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

class QvlJSHandlerAccessors {
public:
    QvlJSHandlerAccessors() = delete;

    static constexpr const char* kOptOutValue = "quorvelappsdk://1";
    static constexpr const char* kOptInValue = "quorvelappsdk://0";

    /// The member as text; otherwise throws its description ("(null)" when missing).
    static std::string getString(const Value& dictionary, const std::string& name);
    /// The member as a dictionary; otherwise throws its description.
    static Value getDictionary(const Value& dictionary, const std::string& name);

    static std::string jsOwner(const Value& message);
    static std::string jsAction(const Value& message);
    static Value jsPayload(const Value& message);
    static std::string jsPlayerId(const Value& payload);
    /// The app id, which must be valid.
    static std::string jsIosId(const Value& payload);
    static Value jsData(const Value& payload);
    static std::string jsEvent(const Value& data);
    /// The app info: a dictionary, or JSON text of one, cleaned with numbers made text.
    static Value jsGgParams(const Value& data);
    /// The opt-out choice as the instances take it; nullopt when the member is absent.
    static std::optional<std::string> jsOptout(const Value& appInfo);
};

} // namespace quorvel
