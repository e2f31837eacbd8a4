#pragma once
// The host-facing status of one public instance: the last event (2001, 2002) and the last
// error (1001 to 1008), kept for the getters and handed to the instance's delegate on the
// main queue, each record as it was when it was set, in the order they were set.
#include "quorvel/QuorvelPlatform.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorvel {

inline constexpr const char* kQvlEventStatusKey = "EventStatus";
inline constexpr const char* kQvlEventDescriptionKey = "Event Description";
inline constexpr const char* kQvlTimeStampKey = "TimeStamp";
inline constexpr const char* kQvlErrorStatusKey = "ErrorStatus";
inline constexpr const char* kQvlApplicationErrorDomain = "KestroApplicationErrors";
inline constexpr const char* kQvlExceptionErrorDomain = "KestroExceptions";

/// What the public instance (QuorvelKestro) offers its status manager: the host's two
/// optional callbacks and the version suffixes of the meter version. Called on the main
/// queue (callbacks) or on the reporting thread (suffixes); held weakly.
class QvlApiStatusManagerDelegate {
public:
    virtual ~QvlApiStatusManagerDelegate() = default;
    /// Whether the host implements the event callback (quorvelKestro:eventOccurred:).
    virtual bool apiStatusManagerHandlesEvents() const { return true; }
    /// Whether the host implements the error callback (quorvelKestro:errorOccurred:).
    virtual bool apiStatusManagerHandlesErrors() const { return true; }
    virtual void apiStatusManagerEventOccurred(const Value& event) {}
    virtual void apiStatusManagerErrorOccurred(const Value& error) {}
    /// The instance's apiTypeSuffix and integrationTypeSuffix.
    virtual std::string apiStatusManagerApiTypeSuffix() const { return ""; }
    virtual std::string apiStatusManagerIntegrationTypeSuffix() const { return ""; }
};

/// A caught exception as the host sees it; each part only when known.
struct QvlCaughtException {
    std::optional<std::string> name;
    std::optional<std::string> reason;
    std::optional<Value> callStackReturnAddresses;
    std::optional<Value> callStackSymbols;
    std::optional<Value> userInfo;

    /// Name = the exception's type, reason = what() when not empty.
    static QvlCaughtException fromException(const std::exception& exception);
};

class QvlApiStatusManager {
public:
    /// initWithKestro:delegate:
    static std::shared_ptr<QvlApiStatusManager> create(std::weak_ptr<QvlApiStatusManagerDelegate> delegate);

    /// Builds, stores and returns the event record {"EventStatus", "Event Description", "TimeStamp"}.
    Value setLastEventForCode(uint32_t code);
    /// Builds and stores the error record {"ErrorStatus": error, "TimeStamp"}; returns the
    /// error value {"domain", "code", "userInfo"}. With an exception: domain
    /// "KestroExceptions" and code 1008 whatever the code.
    Value setLastErrorForCodeWithException(int32_t code, const std::optional<QvlCaughtException>& exception);
    /// The same for a caught standard exception (null: none).
    Value setLastErrorForCodeWithException(int32_t code, const std::exception* exception);
    Value setLastErrorForCode(int32_t code);

    static std::string descriptionForEventCode(uint32_t code);
    /// The meter version in event 2001: build version and the instance's suffixes.
    std::string meterVersion() const;

    Value lastEvent() const;
    void setLastEvent(const Value& event);
    Value lastError() const;
    void setLastError(const Value& error);
    std::shared_ptr<QvlApiStatusManagerDelegate> delegate() const;
    void setDelegate(std::weak_ptr<QvlApiStatusManagerDelegate> delegate);

private:
    explicit QvlApiStatusManager(std::weak_ptr<QvlApiStatusManagerDelegate> delegate);
    static Value timeStamp();

    mutable std::mutex mutex_;
    Value lastError_;
    Value lastEvent_;
    std::weak_ptr<QvlApiStatusManagerDelegate> delegate_;
};

} // namespace quorvel
