#pragma once
// The texts the page message handler answers with. A reply is the JSON text of
// {"id": player id, <payload entries>, "platform": "ios"} inside the message text
// {"action":"<action>", "payload": <reply>}, which a page receives as `event.data` of a
// window message and an event emitter as the body of "QuorvelSDKMsg" (in single quotes).
//
// The page's script is built with the message as a JavaScript string literal in which every
// character that could end the literal or the line is escaped, so values from the page or
// from stored settings (quotes, backslashes, line breaks, U+2028, U+2029) arrive as they
// are and can never run as code.
#include "quorvel/QuorvelPlatform.h"

#include <optional>
#include <string>

namespace quorvel {

class QvlJSReply {
public:
    QvlJSReply() = delete;

    /// Compact JSON text of the reply dictionary.
    static std::string replyJSONText(const std::string& playerId, const std::optional<Value>& payload);
    /// {"action":"<action>", "payload": <replyJSON>}
    static std::string messageText(const std::string& action, const std::string& replyJSON);
    /// window.postMessage(<message as a string literal>, '*');
    static std::string webViewScript(const std::string& action, const std::string& replyJSON);
    /// '<message>' (single quotes included), as event emitters have always received it.
    static std::string emitterBody(const std::string& action, const std::string& replyJSON);
    /// A single-quoted JavaScript string literal that evaluates to exactly `text` (valid UTF-8;
    /// invalid bytes become U+FFFD).
    static std::string javaScriptStringLiteral(const std::string& text);
};

} // namespace quorvel
