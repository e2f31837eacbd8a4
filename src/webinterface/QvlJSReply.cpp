#include "webinterface/QvlJSReply.h"

#include "foundation/QvlUtil.h"
#include "platform/Text.h"
#include "quorvel/QuorvelAppSDKJSHandler.h"

#include <cstdio>

namespace quorvel {

std::string QvlJSReply::replyJSONText(const std::string& playerId, const std::optional<Value>& payload) {
    Value reply = {{kJSParamPlayerId, playerId}};
    if (payload) {
        if (payload->is_object())
            for (auto it = payload->begin(); it != payload->end(); ++it) reply[it.key()] = it.value();
        reply["platform"] = "ios";
    }
    const Value text = QvlUtil::stringforDictionary(reply);
    return text.is_string() ? text.get<std::string>() : std::string();
}

std::string QvlJSReply::messageText(const std::string& action, const std::string& replyJSON) {
    // The action is one of the handler's own names; quoting it as JSON keeps the message
    // well-formed even if that ever changes.
    return "{\"action\":" + text::dumpJson(Value(action)) + ", \"payload\": " + replyJSON + "}";
}

std::string QvlJSReply::webViewScript(const std::string& action, const std::string& replyJSON) {
    return "window.postMessage(" + javaScriptStringLiteral(messageText(action, replyJSON)) + ", '*');";
}

std::string QvlJSReply::emitterBody(const std::string& action, const std::string& replyJSON) {
    return "'" + messageText(action, replyJSON) + "'";
}

std::string QvlJSReply::javaScriptStringLiteral(const std::string& raw) {
    // Only valid UTF-8 goes into a script: dumping the text as JSON replaces bad bytes.
    const std::string dumped = text::dumpJson(Value(raw));
    const std::string valid = text::isValidUtf8(raw) ? raw : text::parseJson(dumped).get<std::string>();
    std::string out;
    out.reserve(valid.size() + 8);
    out.push_back('\'');
    for (size_t i = 0; i < valid.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(valid[i]);
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\'': out += "\\'"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '<': out += "\\x3C"; break;   // no "</script>" or "<!--" when a host embeds the script in a page
        default:
            if (c < 0x20 || c == 0x7f) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
                out += escaped;
            } else if (c == 0xE2 && i + 2 < valid.size() && static_cast<unsigned char>(valid[i + 1]) == 0x80 &&
                       (static_cast<unsigned char>(valid[i + 2]) == 0xA8 || static_cast<unsigned char>(valid[i + 2]) == 0xA9)) {
                // U+2028 and U+2029 end a line in older engines' string literals.
                out += static_cast<unsigned char>(valid[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
                i += 2;
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    out.push_back('\'');
    return out;
}

} // namespace quorvel
