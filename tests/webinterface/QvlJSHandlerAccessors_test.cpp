// The typed readers of page-message members: what each accepts, and the text it throws for a
// missing member or a member of the wrong kind.
#include "webinterface/QvlJSHandlerAccessors.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace quorvel {
namespace {

// An app id in upper case, which jsIosId returns unchanged; the same id in lower case is refused.
constexpr const char* kAppId = "PA1B2C3D4-E5F6-0718-293A-4B5C6D7E8F90";

using Read = std::function<std::string(const Value&)>;

// One row of the table: a reader applied to a dictionary, and what it must return or throw.
struct Case {
    const char* name;
    Read read;
    Value dictionary;
    std::string expected;   // the value read, or the thrown text
    // True when the reader must throw a QvlJSHandlerError whose text() equals expected.
    bool throws;
};

// Compact JSON text of a read value, so object results compare as strings with the expected texts.
std::string text(const Value& value) { return value.dump(); }

TEST(QvlJSHandlerAccessors, ReadsOrThrowsTheirTexts) {
    using A = QvlJSHandlerAccessors;
    const Case cases[] = {
        {"getString", [](const Value& d) { return A::getString(d, "Name"); }, {{"name", "x"}}, "x", false},
        {"getString missing", [](const Value& d) { return A::getString(d, "name"); }, Value::object(), "(null)", true},
        {"getString number", [](const Value& d) { return A::getString(d, "name"); }, {{"name", 5}}, "5", true},
        {"getDictionary", [](const Value& d) { return text(A::getDictionary(d, "d")); }, {{"d", {{"a", "1"}}}}, R"({"a":"1"})", false},
        {"getDictionary text", [](const Value& d) { return text(A::getDictionary(d, "d")); }, {{"d", "t"}}, "t", true},
        {"owner", [](const Value& d) { return A::jsOwner(d); }, {{"owner", "o"}}, "o", false},
        {"owner missing", [](const Value& d) { return A::jsOwner(d); }, Value::object(),
         "QuorvelAppSDKJSHandler: Unknown owner: (null)", true},
        {"action number", [](const Value& d) { return A::jsAction(d); }, {{"action", 2}},
         "QuorvelAppSDKJSHandler: Unknown action: 2", true},
        {"payload text", [](const Value& d) { return text(A::jsPayload(d)); }, {{"payload", "p"}},
         "QuorvelAppSDKJSHandler: Invalid payload: p", true},
        {"player id", [](const Value& d) { return A::jsPlayerId(d); }, {{"id", "player1"}}, "player1", false},
        {"player id missing", [](const Value& d) { return A::jsPlayerId(d); }, Value::object(),
         "QuorvelAppSDKJSHandler: Invalid id: (null)", true},
        {"app id", [](const Value& d) { return A::jsIosId(d); }, {{"iosid", kAppId}}, kAppId, false},
        {"app id lower case", [](const Value& d) { return A::jsIosId(d); }, {{"iosid", "pa1b2c3d4-e5f6-0718-293a-4b5c6d7e8f90"}},
         "QuorvelAppSDKJSHandler: Invalid appid: pa1b2c3d4-e5f6-0718-293a-4b5c6d7e8f90", true},
        {"app id number", [](const Value& d) { return A::jsIosId(d); }, {{"iosid", 7}},
         "QuorvelAppSDKJSHandler: Invalid appid: 7", true},
        {"data missing", [](const Value& d) { return text(A::jsData(d)); }, Value::object(),
         "QuorvelAppSDKJSHandler: Invalid data: (null)", true},
        {"event", [](const Value& d) { return A::jsEvent(d); }, {{"event", "Stop"}}, "Stop", false},
        {"event missing", [](const Value& d) { return A::jsEvent(d); }, Value::object(), "unknown event: (null)", true},
        {"ggParams object", [](const Value& d) { return text(A::jsGgParams(d)); }, {{"ggparams", {{" AppId ", " a "}, {"n", 3}}}},
         R"({"appid":"a","n":"3"})", false},
        {"ggParams JSON text", [](const Value& d) { return text(A::jsGgParams(d)); }, {{"ggparams", R"({"Sfcode":"lab"})"}},
         R"({"sfcode":"lab"})", false},
        {"ggParams number", [](const Value& d) { return text(A::jsGgParams(d)); }, {{"ggparams", 12}},
         "QuorvelAppSDKJSHandler: Type of parameter 'ggParams' should be a dictionary or string but it's: 12", true},
        {"ggParams bad text", [](const Value& d) { return text(A::jsGgParams(d)); }, {{"ggparams", "{nope"}},
         "QuorvelAppSDKJSHandler: Type of parameter 'ggParams' should be a dictionary or string but it's: {nope", true},
        {"ggParams missing", [](const Value& d) { return text(A::jsGgParams(d)); }, Value::object(),
         "QuorvelAppSDKJSHandler: Type of parameter 'ggParams' should be a dictionary or string but it's: (null)", true},
        {"optout absent", [](const Value& d) { return A::jsOptout(d).value_or("<none>"); }, Value::object(), "<none>", false},
        {"optout TRUE", [](const Value& d) { return *A::jsOptout(d); }, {{"optout", "TRUE"}}, "quorvelappsdk://1", false},
        {"optout yes", [](const Value& d) { return *A::jsOptout(d); }, {{"optout", "Yes"}}, "quorvelappsdk://1", false},
        {"optout 0", [](const Value& d) { return *A::jsOptout(d); }, {{"optout", "0"}}, "quorvelappsdk://0", false},
        {"optout no", [](const Value& d) { return *A::jsOptout(d); }, {{"optout", "no"}}, "quorvelappsdk://0", false},
        {"optout number", [](const Value& d) { return *A::jsOptout(d); }, {{"optout", 1}},
         "QuorvelAppSDKJSHandler: Invalid optout: 1", true},
        {"optout maybe", [](const Value& d) { return *A::jsOptout(d); }, {{"optout", "maybe"}},
         "QuorvelAppSDKJSHandler: Invalid optout: maybe", true},
    };
    for (const auto& c : cases) {
        // Tags each failure below with the row's name.
        SCOPED_TRACE(c.name);
        try {
            // A row that should throw but reads a value fails here, with that value in the
            // message.
            const std::string got = c.read(c.dictionary);
            EXPECT_FALSE(c.throws) << "read " << got;
            EXPECT_EQ(got, c.expected);
        } catch (const QvlJSHandlerError& error) {
            // A row that should read a value but throws fails here, with the thrown text.
            EXPECT_TRUE(c.throws) << "threw " << error.text();
            EXPECT_EQ(error.text(), c.expected);
        }
    }
}

TEST(QvlJSHandlerAccessors, NonObjectsHaveNoMembers) {
    // Null, a string and an array are each read as having no members.
    for (const Value& notADictionary : {Value(nullptr), Value("owner"), Value::array({"owner"})}) {
        try {
            QvlJSHandlerAccessors::jsOwner(notADictionary);
            // Reached only if jsOwner returns instead of throwing.
            ADD_FAILURE() << "read an owner from " << notADictionary.dump();
        } catch (const QvlJSHandlerError& error) {
            // The same text as for an object without an owner member.
            EXPECT_EQ(error.text(), "QuorvelAppSDKJSHandler: Unknown owner: (null)");
        }
    }
}

} // namespace
} // namespace quorvel
