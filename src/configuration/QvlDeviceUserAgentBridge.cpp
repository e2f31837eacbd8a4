/*
 * Supplies the device's web user agent by asking a page object named DeviceUserAgentBridge through
 * the web view holder. htmlPage() builds that page once and keeps it for the life of the process.
 * fetchDeviceUserAgentWithCompletion sends the call script that the base class builds from name()
 * and turns the script's result into optional text. The call script names the page object, so it
 * can reach that object only in a web view where this page was loaded through
 * prepareEnvironmentWithHTMLPage.
 */
#include "configuration/QvlDeviceUserAgentBridge.h"

#include "configuration/QvlWebViewHolder.h"
#include "foundation/QvlLogger.h"

namespace quorvel {

namespace {
constexpr unsigned kLevelDebug = 5;
}

std::shared_ptr<QvlDeviceUserAgentBridge> QvlDeviceUserAgentBridge::create(std::shared_ptr<QvlWebViewHolder> webViewHolder,
                                                                           std::weak_ptr<QvlLogger> logger,
                                                                           std::weak_ptr<QvlErrorReporter> errorReporter) {
    // The constructor is protected, so bridges come only from create() and are always owned by a
    // shared_ptr, which the weak_from_this() call in the fetch needs.
    return std::shared_ptr<QvlDeviceUserAgentBridge>(
        new QvlDeviceUserAgentBridge(std::move(webViewHolder), std::move(logger), std::move(errorReporter)));
}

// The page object's name is spliced into the call script, giving "if (DeviceUserAgentBridge !==
// undefined) {DeviceUserAgentBridge.getDeviceUserAgent();}".
std::string QvlDeviceUserAgentBridge::name() const { return "DeviceUserAgentBridge"; }

const std::string& QvlDeviceUserAgentBridge::htmlPage() {
    // Never destroyed: the main queue may still load the page while the process exits.
    static const std::string& page = *new std::string([] {
        const char* lines[] = {
            "<!DOCTYPE html>",
            "<html>",
            "<head>",
            "<script type=\"text/javascript\">",
            "var DeviceUserAgentBridge = {",
            "    getDeviceUserAgent: function() {",
            "        var userAgent = navigator.userAgent;",
            "        if (userAgent === undefined || userAgent === null || userAgent.length === 0) {",
            "            return null;",
            "        }",
            "        return JSON.stringify({\"zub_useragent\": userAgent});",
            "    }",
            "};",
            "</script>",
            "</head>",
            "<body></body>",
            "</html>",
        };
        std::string text;
        for (const char* line : lines) {
            // The lines are joined with " \n", and the first line gets no separator in front of
            // it.
            if (!text.empty()) text += " \n";
            text += line;
        }
        return text;
    }());
    return page;
}

void QvlDeviceUserAgentBridge::fetchDeviceUserAgentWithCompletion(Completion completion) {
    // Without a completion nothing is sent to the page.
    if (!completion) return;
    auto holder = webViewHolder_;
    const auto command = commandWithArgument(std::nullopt, "getDeviceUserAgent");
    // Both failures still call the completion with nullopt, so a caller waiting on it is never
    // left hanging.
    if (!holder || !command) {
        completion(std::nullopt);
        return;
    }
    // The callback holds the bridge only weakly. If the bridge is gone when the script returns,
    // the completion still runs and only the log line is skipped.
    std::weak_ptr<QvlDeviceUserAgentBridge> weakSelf =
        std::static_pointer_cast<QvlDeviceUserAgentBridge>(weak_from_this().lock());
    holder->executeJavaScript(*command, [weakSelf, completion](const Value& result, const std::optional<std::string>&) {
        std::optional<std::string> userAgent;
        if (result.is_object()) {
            auto member = result.find("zub_useragent");
            // Only a non-empty text is a user agent; the page decides nothing else.
            if (member != result.end() && member->is_string() && !member->get<std::string>().empty()) {
                userAgent = member->get<std::string>();
            }
        }
        // The completion runs before the log line, so its result does not wait on logging.
        completion(userAgent);
        if (auto self = weakSelf.lock()) {
            self->log(kLevelDebug, self->name() + ": getDeviceUserAgent() -> " + userAgent.value_or("(null)"));
        }
    });
}

} // namespace quorvel
