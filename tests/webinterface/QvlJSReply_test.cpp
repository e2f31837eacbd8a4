// Reply texts: the message a page receives, and the script that carries it as a JavaScript
// string literal in which nothing can end the literal or the line.
#include "webinterface/QvlJSReply.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel {
namespace {

TEST(QvlJSReply, MessageAndEmitterBodyKeepTheirForm) {
    const std::string reply = QvlJSReply::replyJSONText("p1", Value{{"value", "0"}});
    EXPECT_EQ(reply, R"({"id":"p1","platform":"ios","value":"0"})");
    EXPECT_EQ(QvlJSReply::emitterBody("optoutstatus", reply),
              R"('{"action":"optoutstatus", "payload": {"id":"p1","platform":"ios","value":"0"}}')");
    EXPECT_EQ(QvlJSReply::webViewScript("optoutstatus", reply),
              R"(window.postMessage('{"action":"optoutstatus", "payload": {"id":"p1","platform":"ios","value":"0"}}', '*');)");
}

TEST(QvlJSReply, StringLiteralsEscapeEverythingThatEndsThem) {
    const struct {
        std::string text;
        std::string literal;
    } cases[] = {
        {"plain", "'plain'"},
        {"it's", R"('it\'s')"},
        {R"(back\slash)", R"('back\\slash')"},
        {R"(json "\"" escape)", R"('json "\\"" escape')"},
        {"line\nbreak\r", R"('line\nbreak\r')"},
        {"tab\tnul" + std::string(1, '\0'), R"('tab\x09nul\x00')"},
        {"\xE2\x80\xA8sep\xE2\x80\xA9", R"('\u2028sep\u2029')"},
        {"</script><!--", R"('\x3C/script>\x3C!--')"},
        {"caf\xC3\xA9 \xE2\x82\xAC", "'caf\xC3\xA9 \xE2\x82\xAC'"},
        {"bad\xFF", "'bad\xEF\xBF\xBD'"},
    };
    for (const auto& c : cases) EXPECT_EQ(QvlJSReply::javaScriptStringLiteral(c.text), c.literal) << c.text;
}

} // namespace
} // namespace quorvel
