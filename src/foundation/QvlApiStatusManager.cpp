/*
 * Builds status records for events and errors, keeps the latest of each under one mutex, and posts
 * each new record to a weakly held delegate on the main queue. An event record pairs a code with
 * its description and a timestamp. For 2001, the meter version is spliced into the description. An
 * error record wraps a domain, a code and a userInfo object. Whenever an exception is given, it
 * takes the exception domain and code 1008. The plain setters replace a stored record without
 * notifying the delegate.
 */
#include "foundation/QvlApiStatusManager.h"

#include "foundation/QvlDispatchSafe.h"
#include "foundation/QvlUtil.h"
#include "platform/Clock.h"

#include <cstdlib>
#include <cxxabi.h>
#include <typeinfo>

namespace quorvel {

namespace {

// Key under which a non-exception error's message is placed in userInfo.
constexpr const char* kLocalizedDescriptionKey = "NSLocalizedDescriptionKey";

// Unlisted codes, including 1005 and 1008, yield nullopt, so their userInfo stays an empty object.
std::optional<std::string> messageForErrorCode(int32_t code) {
    switch (code) {
    case 1001: return "SDK Unable to Get Response from Server";
    case 1002: return "SDK Could not write to file";
    case 1003: return "SDK Could not read data from file";
    case 1004: return "Empty value Found.";
    case 1006: return "Cannot initialize API Object without an AppVersion";
    case 1007: return "Cannot initialize API Object without an AppId";
    default: return std::nullopt;
    }
}

// A nonzero status or null result falls back to the mangled name; freeing a null pointer does
// nothing.
std::string demangledTypeName(const std::type_info& type) {
    int status = 0;
    char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string result = (status == 0 && name) ? name : type.name();
    std::free(name);
    return result;
}

// Only the parts that are present become keys, so an exception with no known parts gives an empty
// object.
Value userInfoForException(const QvlCaughtException& exception) {
    Value info = Value::object();
    if (exception.name) info["KestroExceptionName"] = *exception.name;
    if (exception.reason) info["KestroExceptionReason"] = *exception.reason;
    if (exception.callStackReturnAddresses) info["KestroExceptionCallStackReturnAddresses"] = *exception.callStackReturnAddresses;
    if (exception.callStackSymbols) info["KestroExceptionCallStackSymbols"] = *exception.callStackSymbols;
    if (exception.userInfo) info["KestroExceptionUserInfo"] = *exception.userInfo;
    return info;
}

} // namespace

// The call-stack and userInfo parts are left empty. The reason is set only when what() is non-null
// and non-empty.
QvlCaughtException QvlCaughtException::fromException(const std::exception& exception) {
    QvlCaughtException caught;
    caught.name = demangledTypeName(typeid(exception));
    const char* what = exception.what();
    if (what && *what) caught.reason = std::string(what);
    return caught;
}

// The constructor is private, so create builds the object with new rather than make_shared.
std::shared_ptr<QvlApiStatusManager> QvlApiStatusManager::create(std::weak_ptr<QvlApiStatusManagerDelegate> delegate) {
    return std::shared_ptr<QvlApiStatusManager>(new QvlApiStatusManager(std::move(delegate)));
}

QvlApiStatusManager::QvlApiStatusManager(std::weak_ptr<QvlApiStatusManagerDelegate> delegate)
    : delegate_(std::move(delegate)) {}

Value QvlApiStatusManager::timeStamp() {
    // Dates are seconds since 1970, as the shared clock reads them.
    return Clock::shared()->nowSeconds();
}

std::string QvlApiStatusManager::descriptionForEventCode(uint32_t code) {
    switch (code) {
    case 2001: return "Quorvel App SDK Version, %@ is initialized by the Player...";
    case 2002: return "Quorvel App SDK is shutting down ...";
    default: return "";
    }
}

// With build version "X" and suffixes "A" and "B", this gives "XAB". With no live delegate, it
// gives "X" alone.
std::string QvlApiStatusManager::meterVersion() const {
    std::string version = QvlUtil::buildVersion();
    if (auto owner = delegate()) {
        version += owner->apiStatusManagerApiTypeSuffix();
        version += owner->apiStatusManagerIntegrationTypeSuffix();
    }
    return version;
}

Value QvlApiStatusManager::setLastEventForCode(uint32_t code) {
    std::string description = descriptionForEventCode(code);
    if (code == 2001) {
        const std::string placeholder = "%@";
        // The 2001 description contains the "%@" placeholder, so find locates it and it is
        // replaced by the meter version.
        description.replace(description.find(placeholder), placeholder.size(), meterVersion());
    }
    Value record = {{kQvlEventStatusKey, std::to_string(code)},
                    {kQvlEventDescriptionKey, description},
                    {kQvlTimeStampKey, timeStamp()}};

    auto target = delegate();
    // The delegate and its flag are read before the lock, because delegate() takes mutex_ itself
    // and std::mutex is not recursive.
    const bool deliver = target && target->apiStatusManagerHandlesEvents();
    {
        // Stored and queued together, so the host hears the records in the order they
        // were set; the block carries its own record, not the field.
        std::lock_guard<std::mutex> lock(mutex_);
        lastEvent_ = record;
        if (deliver) {
            // The block keeps its delegate: a report set while the owner goes (2002 at a
            // release) is still delivered once the main queue gets to it, which may be after
            // the release has returned (a host's main loop busy with the releasing task).
            dispatch_async_safe_main_queue_with_check(nullptr, [target, record] {
                target->apiStatusManagerEventOccurred(record);
            });
        }
    }
    return record;
}

Value QvlApiStatusManager::setLastErrorForCodeWithException(int32_t code, const std::optional<QvlCaughtException>& exception) {
    Value userInfo = Value::object();
    // Code 1008 takes its userInfo from the exception, or stays empty when none is given. With an
    // exception and another code, such as 1001, userInfo holds 1001's message while the error
    // reports code 1008.
    if (code == 1008) {
        if (exception) userInfo = userInfoForException(*exception);
    } else if (auto message = messageForErrorCode(code)) {
        userInfo[kLocalizedDescriptionKey] = *message;
    }
    Value error = {{"domain", exception ? kQvlExceptionErrorDomain : kQvlApplicationErrorDomain},
                   {"code", exception ? 1008 : code},
                   {"userInfo", userInfo}};
    // The stored and delivered record wraps the error with a timestamp, but the caller gets back
    // only the inner error value.
    Value record = {{kQvlErrorStatusKey, error}, {kQvlTimeStampKey, timeStamp()}};

    auto target = delegate();
    const bool deliver = target && target->apiStatusManagerHandlesErrors();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lastError_ = record;
        if (deliver) {
            dispatch_async_safe_main_queue_with_check(nullptr, [target, record] {
                target->apiStatusManagerErrorOccurred(record);
            });
        }
    }
    return error;
}

Value QvlApiStatusManager::setLastErrorForCodeWithException(int32_t code, const std::exception* exception) {
    // A null pointer is treated the same as having no exception.
    if (!exception) return setLastErrorForCodeWithException(code, std::optional<QvlCaughtException>());
    return setLastErrorForCodeWithException(code, std::optional<QvlCaughtException>(QvlCaughtException::fromException(*exception)));
}

// Same as passing no exception: the application domain with the given code.
Value QvlApiStatusManager::setLastErrorForCode(int32_t code) {
    return setLastErrorForCodeWithException(code, std::optional<QvlCaughtException>());
}

Value QvlApiStatusManager::lastEvent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastEvent_;
}

// Replaces the record without queuing any delegate callback.
void QvlApiStatusManager::setLastEvent(const Value& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    lastEvent_ = event;
}

Value QvlApiStatusManager::lastError() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastError_;
}

// Like setLastEvent, this only stores the record; no delegate callback is queued.
void QvlApiStatusManager::setLastError(const Value& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    lastError_ = error;
}

// The weak pointer is copied under the mutex and locked afterwards. The result is null once the
// owner is gone.
std::shared_ptr<QvlApiStatusManagerDelegate> QvlApiStatusManager::delegate() const {
    std::weak_ptr<QvlApiStatusManagerDelegate> weak;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        weak = delegate_;
    }
    return weak.lock();
}

// Later records go to the new delegate. Blocks already queued keep the delegate they captured.
void QvlApiStatusManager::setDelegate(std::weak_ptr<QvlApiStatusManagerDelegate> delegate) {
    std::lock_guard<std::mutex> lock(mutex_);
    delegate_ = std::move(delegate);
}

} // namespace quorvel
