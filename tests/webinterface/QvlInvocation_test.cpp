// The class registry and calls by name: lookup through parents, unknown classes and methods
// yield nothing (and call nothing), arguments by position, return values, object creation
// through "alloc" and an initialiser.
#include "webinterface/QvlClassRegistry.h"
#include "webinterface/QvlInvocation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel {
namespace {

// A test object whose registry class is the name it was built with, since className() returns
// cls_. One C++ type can stand for a registered, derived or unregistered class.
class Greeter : public QuorvelObject {
public:
    explicit Greeter(std::string cls) : cls_(std::move(cls)) {}
    std::string className() const override { return cls_; }
    // Each call of greet:with: appends "who/how" here, so a test can see whether a method ran and
    // with what arguments.
    std::vector<std::string> heard;
    // Read by greet:with: for its reply, and replaced by initWithGreeting: when that method's
    // argument is a string.
    std::string greeting = "hello";

private:
    std::string cls_;
};

class RegistryTest : public ::testing::Test {
protected:
    // Registers TestGreeter with two instance methods and two class methods. It also registers
    // TestLoudGreeter with none of its own, so its methods are reached only through
    // superclassName.
    void SetUp() override {
        QuorvelClassRegistry::ClassDescription base;
        base.name = "TestGreeter";
        base.instanceMethods["greet:with:"] = [](QuorvelObject& self, const QuorvelClassRegistry::Arguments& args) -> std::any {
            // The cast holds because every object these tests hand to the registry is a Greeter.
            auto& greeter = static_cast<Greeter&>(self);
            // The pointer form of std::any_cast yields null for an argument that is not a
            // std::string, and such an argument is shown as "?".
            const auto* who = std::any_cast<std::string>(&args.at(0));
            const auto* how = std::any_cast<std::string>(&args.at(1));
            greeter.heard.push_back((who ? *who : "?") + "/" + (how ? *how : "?"));
            // With "page" and "warmly" this records "page/warmly" and returns "hello page".
            return greeter.greeting + " " + (who ? *who : "?");
        };
        base.instanceMethods["initWithGreeting:"] = [](QuorvelObject& self, const QuorvelClassRegistry::Arguments& args) -> std::any {
            auto& greeter = static_cast<Greeter&>(self);
            if (const auto* text = std::any_cast<std::string>(&args.at(0))) greeter.greeting = *text;
            return std::string("initialised");
        };
        base.classMethods["alloc"] = [](const QuorvelClassRegistry::Arguments&) -> std::any {
            // The pointer is converted to shared_ptr<QuorvelObject> before it goes into the
            // std::any, so the any holds that exact type rather than shared_ptr<Greeter>; any_cast
            // matches only the exact type.
            return std::shared_ptr<QuorvelObject>(std::make_shared<Greeter>("TestGreeter"));
        };
        base.classMethods["count"] = [](const QuorvelClassRegistry::Arguments&) -> std::any { return 42; };
        // A fatal failure in SetUp makes gtest skip the test body.
        ASSERT_TRUE(QuorvelClassRegistry::registerClass(base));
        QuorvelClassRegistry::ClassDescription derived;
        derived.name = "TestLoudGreeter";
        derived.superclassName = "TestGreeter";
        ASSERT_TRUE(QuorvelClassRegistry::registerClass(derived));
    }
    // The registry is reached through static calls, so its classes outlive each fixture. Every
    // name any test registers is removed here, the loop classes included, though only one test
    // adds them.
    void TearDown() override {
        QuorvelClassRegistry::unregisterClass("TestLoudGreeter");
        QuorvelClassRegistry::unregisterClass("TestGreeter");
        QuorvelClassRegistry::unregisterClass("TestLoopA");
        QuorvelClassRegistry::unregisterClass("TestLoopB");
    }
};

TEST_F(RegistryTest, ClassesAreFoundByNameWithTheirParents) {
    // The object's class comes from the name it was built with, not from its C++ type.
    Greeter loud("TestLoudGreeter");
    EXPECT_TRUE(QuorvelClassRegistry::classExists("TestLoudGreeter"));
    EXPECT_FALSE(QuorvelClassRegistry::classExists("TestNoSuchClass"));
    EXPECT_TRUE(QuorvelClassRegistry::isKindOfClass(loud, "TestGreeter"));
    EXPECT_TRUE(QuorvelClassRegistry::isKindOfClass(loud, "TestLoudGreeter"));
    // A parent is not a kind of its child.
    EXPECT_FALSE(QuorvelClassRegistry::isKindOfClass(Greeter("TestGreeter"), "TestLoudGreeter"));
    // A class name that was never registered makes the check false, even for a Greeter.
    EXPECT_FALSE(QuorvelClassRegistry::isKindOfClass(Greeter("TestUnregistered"), "TestGreeter"));
    EXPECT_TRUE(QvlClassRegistry::respondsToSelector(loud, "greet:with:"));
    EXPECT_FALSE(QvlClassRegistry::respondsToSelector(loud, "greet:"));
    // A description with no name is refused.
    EXPECT_FALSE(QuorvelClassRegistry::registerClass({}));
}

TEST_F(RegistryTest, ParentChainsThatLoopEndTheWalk) {
    QuorvelClassRegistry::ClassDescription a, b;
    a.name = "TestLoopA";
    a.superclassName = "TestLoopB";
    b.name = "TestLoopB";
    // Each class names the other as its parent, so a lookup that followed parents without stopping
    // would never end.
    b.superclassName = "TestLoopA";
    ASSERT_TRUE(QuorvelClassRegistry::registerClass(a));
    ASSERT_TRUE(QuorvelClassRegistry::registerClass(b));
    EXPECT_FALSE(QuorvelClassRegistry::isKindOfClass(Greeter("TestLoopA"), "TestGreeter"));
    // Neither class in the loop has greet:with:, and the lookup ends without finding it.
    EXPECT_FALSE(QvlInstanceMethodInvocation::create(std::make_shared<Greeter>("TestLoopA"), "greet:with:"));
}

TEST_F(RegistryTest, InstanceMethodsAreCalledByNameWithArgumentsByPosition) {
    auto greeter = std::make_shared<Greeter>("TestLoudGreeter");   // inherits the method
    auto invocation = QvlInstanceMethodInvocation::create(greeter, "greet:with:");
    ASSERT_TRUE(invocation);
    // Two arguments: positions 0 and 1 can be set, and position 2 is refused.
    EXPECT_EQ(invocation->numberOfArguments(), 2u);
    EXPECT_TRUE(invocation->setArgument(std::string("page"), 0));
    EXPECT_TRUE(invocation->setArgument(std::string("warmly"), 1));
    EXPECT_FALSE(invocation->setArgument(std::string("extra"), 2));
    std::any result;
    // The method's std::any result, here the std::string "hello page", is written to result.
    invocation->invokeAndWriteReturnValueTo(result);
    EXPECT_EQ(greeter->heard, std::vector<std::string>{"page/warmly"});
    ASSERT_NE(std::any_cast<std::string>(&result), nullptr);
    EXPECT_EQ(std::any_cast<std::string>(result), "hello page");
}

TEST_F(RegistryTest, UnknownClassesAndMethodsYieldNothingAndCallNothing) {
    auto greeter = std::make_shared<Greeter>("TestGreeter");
    EXPECT_FALSE(QvlInstanceMethodInvocation::create(greeter, "sendEventWithName:body:"));
    // A null object gives no invocation either.
    EXPECT_FALSE(QvlInstanceMethodInvocation::create(nullptr, "greet:with:"));
    EXPECT_FALSE(QvlClassMethodInvocation::create("TestNoSuchClass", "alloc"));
    EXPECT_FALSE(QvlClassMethodInvocation::create("TestGreeter", "nope"));
    EXPECT_FALSE(QvlObjectInitInvocation::create("TestNoSuchClass", "initWithGreeting:"));
    EXPECT_FALSE(QvlObjectInitInvocation::create("TestGreeter", "initWithNothing:"));
    // None of the create() calls above ran a method, so nothing was heard.
    EXPECT_TRUE(greeter->heard.empty());
}

TEST_F(RegistryTest, ClassMethodsAndObjectCreation) {
    // count is found on TestGreeter through TestLoudGreeter's parent.
    auto count = QvlClassMethodInvocation::create("TestLoudGreeter", "count");
    ASSERT_TRUE(count);
    std::any result;
    count->invokeAndWriteReturnValueTo(result);
    EXPECT_EQ(std::any_cast<int>(result), 42);

    // The result checked below is what initWithGreeting: returns, not the new object.
    auto init = QvlObjectInitInvocation::create("TestGreeter", "initWithGreeting:");
    ASSERT_TRUE(init);
    init->setArgument(std::string("hi"), 0);
    init->invokeAndWriteReturnValueTo(result);
    EXPECT_EQ(std::any_cast<std::string>(result), "initialised");
}

} // namespace
} // namespace quorvel
