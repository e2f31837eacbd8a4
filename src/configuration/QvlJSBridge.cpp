/*
 * Builds script text that calls one named page object, and loads pages into the holder's web view.
 * commandWithArgument wraps a call on name() in an existence check. prepareArguments and
 * prepareArgument turn values into script arguments and escape strings so that they stay inside
 * single-quoted literals. prepareEnvironmentWithHTMLPage passes the page to the holder and reports
 * the result through a weak reference. Bridges are created only through create() and held by
 * shared_ptr, so weak_from_this() works.
 */
#include "configuration/QvlJSBridge.h"

#include "configuration/QvlWebViewHolder.h"
#include "foundation/QvlLogger.h"
#include "platform/Text.h"

namespace quorvel {

namespace {

constexpr unsigned kLevelDebug = 5;

// The text inside a single-quoted script literal: quotes, backslashes and line ends escaped,
// so a value can never end the literal and run as script.
std::string escapeForSingleQuotedLiteral(const std::string& text) {
    std::string out;
    // The two spare bytes cover a couple of escapes. Each escape grows the text, e.g. "it's"
    // becomes "it\'s".
    out.reserve(text.size() + 2);
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\'': out += "\\'"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '<': out += "\\x3C"; break;   // keeps "</script>" out of inline pages
        default:
            // Any other control byte becomes a two-digit hex escape. For example, byte 0x07 gives
            // the high nibble 0 and the low nibble 7, so it is written as "\x07".
            if (static_cast<unsigned char>(c) < 0x20) {
                static const char* hex = "0123456789ABCDEF";
                out += "\\x";
                out.push_back(hex[(c >> 4) & 0xF]);
                out.push_back(hex[c & 0xF]);
            } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
                       (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
                // U+2028 and U+2029 end a line in older script engines.
                out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
                i += 2;
            } else {
                // Bytes of 0x80 and above, apart from the two line-separator sequences, pass
                // through unchanged, so other multi-byte UTF-8 characters stay intact.
                out.push_back(c);
            }
        }
    }
    return out;
}

} // namespace

std::shared_ptr<QvlJSBridge> QvlJSBridge::create(std::shared_ptr<QvlWebViewHolder> webViewHolder,
                                                 std::weak_ptr<QvlLogger> logger,
                                                 std::weak_ptr<QvlErrorReporter> errorReporter) {
    return std::shared_ptr<QvlJSBridge>(
        new QvlJSBridge(std::move(webViewHolder), std::move(logger), std::move(errorReporter)));
}

QvlJSBridge::QvlJSBridge(std::shared_ptr<QvlWebViewHolder> webViewHolder, std::weak_ptr<QvlLogger> logger,
                         std::weak_ptr<QvlErrorReporter> errorReporter)
    : logger_(std::move(logger)), errorReporter_(std::move(errorReporter)), webViewHolder_(std::move(webViewHolder)) {}

QvlJSBridge::~QvlJSBridge() = default;

void QvlJSBridge::log(unsigned level, const std::string& message) const {
    if (auto logger = logger_.lock()) logger->logWithLevelMessage(level, message);
}

std::string QvlJSBridge::name() const {
    // Subclasses override this. The base only logs and returns empty text.
    log(kLevelDebug, "ERROR! The method name is abstract. Should be implemented by the subclass.");
    return "";
}

void QvlJSBridge::prepareEnvironmentWithHTMLPage(const std::string& html, LoadCompletion completion) {
    auto holder = webViewHolder_;
    // A failure found here is reported at once through the completion, which may be absent.
    if (html.empty() || !holder) {
        log(kLevelDebug, name() + ": prepareWebViewWith(HTMLPage) -> NO");
        if (completion) completion(false);
        return;
    }
    std::weak_ptr<QvlJSBridge> weakSelf = weak_from_this();
    holder->prepareWebViewWithHTMLPage(html, [weakSelf, completion](bool success) {
        auto self = weakSelf.lock();
        // A success that arrives after the bridge is gone is reported as a failure.
        const bool result = self ? success : false;
        if (self) self->log(kLevelDebug, self->name() + ": prepareWebViewWith(HTMLPage) -> " + std::to_string(result ? 1 : 0));
        if (completion) completion(result);
    });
}

std::optional<std::string> QvlJSBridge::commandWithArgument(const std::optional<std::string>& argument,
                                                            const std::string& functionName) const {
    // Without a function name there is no command, and callers such as the user agent fetch then
    // complete with nullopt.
    if (functionName.empty()) return std::nullopt;
    const std::string bridge = name();
    // The argument is inserted verbatim, so it must already be script text, as prepareArguments
    // produces. For example, name "X", function "f" and argument "'a',1" give "if (X !==
    // undefined) {X.f('a',1);}".
    return "if (" + bridge + " !== undefined) {" + bridge + "." + functionName + "(" + argument.value_or("") + ");}";
}

std::string QvlJSBridge::prepareArguments(const Value& arguments) const {
    // A value that is not an array yields empty text, which means a call with no arguments.
    if (!arguments.is_array()) return "";
    std::string out;
    bool first = true;
    for (const auto& argument : arguments) {
        // For example, ["a", 2, null] becomes "'a',2,null".
        if (!first) out += ",";
        out += prepareArgument(argument);
        first = false;
    }
    return out;
}

std::string QvlJSBridge::prepareArgument(const Value& argument) const {
    if (argument.is_string()) return "'" + escapeForSingleQuotedLiteral(argument.get<std::string>()) + "'";
    // A script has no "<null>": null is null there.
    if (argument.is_null() || argument.is_discarded()) return "null";
    // Numbers, booleans, arrays and objects use text::describe unquoted.
    return text::describe(argument);
}

} // namespace quorvel
