/*
 * Builds invocations that call a registry method through a stored callable with positional
 * arguments. Each `create` looks the method up once through QvlClassRegistry and keeps the
 * returned copy, so later registry changes do not affect an invocation that already exists. The
 * argument vector is sized from the method name at construction. invoke passes that vector to the
 * callable and keeps the result for writeReturnValueTo. An init invocation first runs the class's
 * "alloc" and then takes over an instance invocation of the initialiser on the new object.
 */
#include "webinterface/QvlInvocation.h"

#include "webinterface/QvlClassRegistry.h"

#include <algorithm>
#include <utility>

namespace quorvel {

QvlInvocation::QvlInvocation(std::string methodName, Call call)
    : methodName_(std::move(methodName)), call_(std::move(call)),
      arguments_(argumentCountForMethodName(methodName_)) {}

QvlInvocation::~QvlInvocation() = default;

size_t QvlInvocation::argumentCountForMethodName(const std::string& methodName) {
    // For example, "emit:withData:" has two colons and so takes two arguments; a name without a
    // colon takes none.
    return static_cast<size_t>(std::count(methodName.begin(), methodName.end(), ':'));
}

bool QvlInvocation::setArgument(std::any value, size_t index) {
    if (index >= arguments_.size()) return false;
    arguments_[index] = std::move(value);
    return true;
}

void QvlInvocation::invoke() {
    // The previous result is cleared first, so without a callable the return value stays empty
    // instead of showing an earlier call's.
    returnValue_.reset();
    if (call_) returnValue_ = call_(arguments_);
}

void QvlInvocation::writeReturnValueTo(std::any& storage) const { storage = returnValue_; }

void QvlInvocation::invokeAndWriteReturnValueTo(std::any& storage) {
    invoke();
    writeReturnValueTo(storage);
}

void QvlInvocation::adopt(QvlInvocation&& other) {
    methodName_ = std::move(other.methodName_);
    call_ = std::move(other.call_);
    arguments_ = std::move(other.arguments_);
    // The return value is not taken over: the adopting invocation starts as not yet called.
    returnValue_.reset();
}

std::unique_ptr<QvlClassMethodInvocation> QvlClassMethodInvocation::create(const std::string& className,
                                                                           const std::string& methodName) {
    auto method = QvlClassRegistry::classMethod(className, methodName);
    if (!method) return nullptr;
    return std::unique_ptr<QvlClassMethodInvocation>(new QvlClassMethodInvocation(methodName, std::move(*method)));
}

std::unique_ptr<QvlInstanceMethodInvocation> QvlInstanceMethodInvocation::create(const std::shared_ptr<QuorvelObject>& instance,
                                                                                 const std::string& methodName) {
    if (!instance) return nullptr;
    auto method = QvlClassRegistry::instanceMethod(instance->className(), methodName);
    if (!method) return nullptr;
    // The lambda holds its own shared_ptr to the instance, which keeps the instance alive as long
    // as the invocation.
    Call call = [instance, method = std::move(*method)](const QuorvelClassRegistry::Arguments& arguments) {
        return method(*instance, arguments);
    };
    return std::unique_ptr<QvlInstanceMethodInvocation>(new QvlInstanceMethodInvocation(methodName, std::move(call)));
}

std::unique_ptr<QvlObjectInitInvocation> QvlObjectInitInvocation::create(const std::string& className,
                                                                         const std::string& initMethodName) {
    auto alloc = QvlClassMethodInvocation::create(className, "alloc");
    if (!alloc) return nullptr;
    std::any allocated;
    // alloc runs at once, during create, and not when the returned invocation is invoked.
    alloc->invokeAndWriteReturnValueTo(allocated);
    const auto* object = std::any_cast<std::shared_ptr<QuorvelObject>>(&allocated);
    // alloc must return a non-null std::shared_ptr<QuorvelObject> inside the std::any; any other
    // type or a null pointer yields nothing.
    if (!object || !*object) return nullptr;
    auto initializer = QvlInstanceMethodInvocation::create(*object, initMethodName);
    if (!initializer) return nullptr;
    // Built with no callable and then filled by adopt, because the instance invocation is of a
    // different type and cannot be returned as this one.
    std::unique_ptr<QvlObjectInitInvocation> invocation(new QvlObjectInitInvocation(initMethodName, nullptr));
    invocation->adopt(std::move(*initializer));
    return invocation;
}

} // namespace quorvel
