#pragma once
// Calls a method chosen by name at run time, through the class registry: the page message
// handler reaches a cross-platform host's event emitter this way without linking against it.
// An invocation is made for one target and method; arguments are set by position (0 is the
// first argument after the receiver), then it is invoked and its return value read.
//
// `QvlInvocation` itself is abstract (its constructor is protected): only the three kinds
// below can be made, and each `create` yields nothing when the class or method is unknown.
#include "quorvel/QuorvelAppSDKJSHandler.h"

#include <any>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace quorvel {

class QvlInvocation {
public:
    virtual ~QvlInvocation();
    QvlInvocation(const QvlInvocation&) = delete;
    QvlInvocation& operator=(const QvlInvocation&) = delete;

    /// Sets the argument at `index`; false (and nothing set) beyond the method's arguments.
    bool setArgument(std::any value, size_t index);
    /// Calls the method; whatever it throws reaches the caller.
    void invoke();
    /// Copies the last call's return value (empty before a call or for a method without one).
    void writeReturnValueTo(std::any& storage) const;
    void invokeAndWriteReturnValueTo(std::any& storage);

    const std::string& methodName() const { return methodName_; }
    /// One argument per colon of the method name.
    size_t numberOfArguments() const { return arguments_.size(); }
    static size_t argumentCountForMethodName(const std::string& methodName);

protected:
    using Call = std::function<std::any(const QuorvelClassRegistry::Arguments&)>;
    QvlInvocation(std::string methodName, Call call);
    /// Takes over another invocation's target, method and arguments.
    void adopt(QvlInvocation&& other);

private:
    std::string methodName_;
    Call call_;
    QuorvelClassRegistry::Arguments arguments_;
    std::any returnValue_;
};

class QvlClassMethodInvocation : public QvlInvocation {
public:
    /// initWithClassname:andMethodname: — the target is the class itself.
    static std::unique_ptr<QvlClassMethodInvocation> create(const std::string& className, const std::string& methodName);

private:
    using QvlInvocation::QvlInvocation;
};

class QvlInstanceMethodInvocation : public QvlInvocation {
public:
    /// initWithInstance:andMethodname: — the invocation holds the instance until it is destroyed.
    static std::unique_ptr<QvlInstanceMethodInvocation> create(const std::shared_ptr<QuorvelObject>& instance,
                                                               const std::string& methodName);

private:
    using QvlInvocation::QvlInvocation;
};

class QvlObjectInitInvocation : public QvlInvocation {
public:
    /// initWithClassname:andInitMethodName: — makes an object with the class's "alloc" and
    /// prepares the call of the initialiser on it; nothing when either step fails.
    static std::unique_ptr<QvlObjectInitInvocation> create(const std::string& className, const std::string& initMethodName);

private:
    using QvlInvocation::QvlInvocation;
};

} // namespace quorvel
