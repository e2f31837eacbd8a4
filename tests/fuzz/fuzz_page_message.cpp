// A page's message as the page message handler takes it, in both modes, from a web view and
// from an event emitter: decoded, bounded, cleaned, read member by member, and answered. Every
// reply script must carry its message as a string literal that decodes to exactly that message.
#include "platform/PlatformSettings.h"
#include "platform/Text.h"
#include "quorvel/QuorvelAppSDKJSHandler.h"
#include "webinterface/QvlJSHandlerAccessors.h"
#include "webinterface/QvlJSReply.h"

#include "../webinterface/JSHandlerTestSupport.h"
#include "FuzzSupport.h"

#include <cstdlib>

using namespace quorvel;

namespace {

/// Checks every reply script as it is evaluated: a literal that does not decode to a JSON
/// message would reach the page broken (or run as code).
class CheckingWebView : public QuorvelWebView {
public:
    void evaluateJavaScript(const std::string& script,
                            std::function<void(const Value& result, const std::string& error)> completion) override {
        const auto message = jstest::postedMessageText(script);
        if (!message || text::parseJson(*message).is_discarded()) std::abort();
        if (completion) completion(Value(), "");
    }
};

void prepare() {
    static const bool prepared = [] {
        fuzzing::prepareProcess();
        // An init that passes every check makes a real instance: keep it off the network.
        auto& settings = PlatformSettings::shared();
        settings.setConfigurationBaseURL("http://127.0.0.1:9");
        settings.setCollectionDomain("127.0.0.1:9");
        jstest::FakeEmitter::registerClasses();
        return true;
    }();
    (void)prepared;
}

void readMembers(const Value& message) {
    using A = QvlJSHandlerAccessors;
    const Value payload = text::member(message, "payload");
    const Value data = text::member(payload, "data");
    for (const auto& read : std::initializer_list<std::function<void()>>{
             [&] { A::jsOwner(message); }, [&] { A::jsAction(message); }, [&] { A::jsPayload(message); },
             [&] { A::jsPlayerId(payload); }, [&] { A::jsIosId(payload); }, [&] { A::jsData(payload); },
             [&] { A::jsEvent(data); }, [&] { A::jsGgParams(data); }, [&] { A::jsOptout(A::jsGgParams(data)); }}) {
        try {
            read();
        } catch (const QvlJSHandlerError&) {
            // The texts the handler logs.
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    prepare();
    const std::string input = fuzzing::inputText(data, size);

    // Any text in a reply is carried exactly.
    const auto decoded = jstest::decodeStringLiteral(QvlJSReply::javaScriptStringLiteral(input));
    if (!decoded || (text::isValidUtf8(input) && *decoded != input)) std::abort();

    const Value parsed = text::parseJson(input);
    if (!parsed.is_discarded()) readMembers(parsed);

    auto page = std::make_shared<CheckingWebView>();
    auto emitter = std::make_shared<jstest::FakeEmitter>("RCTEventEmitter");
    for (const char* mode : {"ggPM", "trackEvent"}) {
        auto handler = QuorvelAppSDKJSHandler::create(mode);
        handler->userContentControllerDidReceiveScriptMessage("QuorvelSDKMsg", input, page);
        handler->jsEventEmitterDidReceiveScriptMessage(emitter, input);
        if (!parsed.is_discarded()) handler->userContentControllerDidReceiveScriptMessage("QuorvelSDKMsg", parsed, page);
    }
    return 0;
}
