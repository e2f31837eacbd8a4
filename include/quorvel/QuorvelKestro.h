#pragma once
// The measurement object a host creates for one player (or for the application itself).
// Every call returns at once or after a short wait on the instance's own serial queue; no
// call throws. Status events and errors reach the host's delegate on the main queue.
#include "quorvel/QuorvelPlatform.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quorvel {

class QuorvelKestro;
class QuorvelKestroInternal;

/// The host's optional callbacks, called on the main queue. The instance is null when the
/// report belongs to a creation that failed.
class QuorvelKestroDelegate {
public:
    virtual ~QuorvelKestroDelegate() = default;
    /// A status event: {"EventStatus": "2001", "Event Description": "...", "TimeStamp": seconds}.
    virtual void quorvelKestroEventOccurred(QuorvelKestro* kestro, const Value& event) {}
    /// A status error: {"ErrorStatus": {"domain", "code", "userInfo"}, "TimeStamp": seconds}.
    virtual void quorvelKestroErrorOccurred(QuorvelKestro* kestro, const Value& error) {}
};

class QuorvelKestro : public std::enable_shared_from_this<QuorvelKestro> {
public:
    /// `appInfo` is an object or its JSON text with at least "appid"; nullptr when the app
    /// info is refused or the instance cannot be made. The delegate is held weakly.
    static std::shared_ptr<QuorvelKestro> create(const Value& appInfo, std::weak_ptr<QuorvelKestroDelegate> delegate = {});
    ~QuorvelKestro();
    QuorvelKestro(const QuorvelKestro&) = delete;
    QuorvelKestro& operator=(const QuorvelKestro&) = delete;

    // Measurement calls (queued; they return at once).
    void play(const Value& playInfo);
    void loadMetadata(const Value& metadata);
    void playheadPosition(int64_t position);
    void sendID3(const Value& tag);
    void updateOTT(const Value& ottInfo);
    void stop();
    void end();
    void setAppDisableApi(bool disable);

    // Settings and values (the caller waits for the queue).
    /// "quorvelappsdk://1" opts out, "quorvelappsdk://0" opts in; true when the change will be made.
    bool userOptOut(const std::string& optOut);
    bool appDisableApi();
    bool optOutStatus();
    std::optional<std::string> optOutURL();
    std::optional<std::string> demographicId();
    /// The last status event, null when none.
    Value lastEventDict();
    /// The last status error, null when none.
    Value lastErrorDict();

    // Run on the caller's thread.
    std::string meterVersion();
    void setDebug(bool debug);
    bool debug();

    // Aliases.
    std::optional<std::string> quorvelId();
    std::optional<std::string> getQuorvelId();
    std::optional<std::string> optOutURLString();
    std::string getMeterVersion();
    Value getLastEventDict();
    Value getLastErrorDict();

private:
    friend class QuorvelKestroInternal;
    class Impl;
    QuorvelKestro();

    std::shared_ptr<Impl> impl_;
};

} // namespace quorvel
