// JSON text (and the value it parses to) as the public calls take app info, metadata, play
// and OTT dictionaries: bounded, parsed, cleaned and turned into texts as the calls do.
#include "foundation/QvlUtil.h"
#include "platform/JsonBounds.h"
#include "platform/Text.h"

#include "FuzzSupport.h"

using namespace quorvel;

namespace {

void convertAsThePublicCallsDo(const Value& input) {
    if (bounds::check(input) != bounds::Verdict::Within) return;   // refused, never copied
    const Value dict = QvlUtil::dictionaryWithStringValuesOnly(QvlUtil::dictionaryFromInputObjectWithErrorLogger(input, nullptr));
    QvlUtil::JSONRepresantableDictionaryForDictionary(input);
    QvlUtil::clearItemLowercaseDictValues(input, true);
    QvlUtil::dictionaryWithStringForNumbersForDict(input);
    QvlUtil::isAppIdValid(input.is_object() && input.contains("appid") ? input["appid"] : Value());
    text::dumpJson(dict);
    text::dumpJson(input, 2);
    text::describe(input);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::prepareProcess();
    const std::string input = fuzzing::inputText(data, size);
    convertAsThePublicCallsDo(Value(input));   // JSON text handed in as text
    QvlUtil::JSONObjectFromString(input);
    const Value parsed = text::parseJson(input);
    if (!parsed.is_discarded()) convertAsThePublicCallsDo(parsed);   // the same, handed in as a value
    return 0;
}
