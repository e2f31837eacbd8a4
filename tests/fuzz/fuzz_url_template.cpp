// The URL template language: a template, and after the first line feed a value that the
// template's variables may carry (so encodings and operators see hostile values too).
#include "foundation/QvlUrlParser.h"

#include "FuzzSupport.h"
#include "MapParserDelegate.h"

#include <memory>

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::prepareProcess();
    const std::string input = fuzzing::inputText(data, size);
    const size_t split = input.find('\n');
    const std::string templ = input.substr(0, split);
    const std::string value = split == std::string::npos ? std::string() : input.substr(split + 1);

    static auto delegate = std::make_shared<testing::MapParserDelegate>(
        Value{{"zub_missed", "from the delegate"}, {"zub_fuzz_missed", "x"}});
    QvlUrlParser parser{std::weak_ptr<QvlLogger>{}, std::weak_ptr<QvlUrlParserDelegate>(delegate)};
    parser.setDictionary(Value{{"zub_appid", "PA1B2C3D4-E5F6-0718-293A-4B5C6D7E8F90"},
                               {"zub_prefprotocol", "https"},
                               {"zub_value", value},
                               {"zub_empty", ""},
                               {"zub_number", "42"},
                               {"zub_xorseed", value.substr(0, 16)}});
    bool complete = false;
    parser.parseWithResult(templ, &complete);
    parser.parseWithResult(value, &complete);
    return 0;
}
