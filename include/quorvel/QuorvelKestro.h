#pragma once
// The measurement object a host creates for one player (or for the application itself).
// Every call returns at once or after a short wait on the instance's own serial queue; no
// call throws. Status events and errors reach the host's delegate on the main queue.
#include "quorvel/QuorvelPlatform.h"
#include "quorvel/QuorvelVersion.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quorvel {

class QuorvelKestro;

/// The host's optional callbacks, called on the main queue (see QuorvelPlatform for running
/// it on the host's own main loop). The instance is null when the report belongs to a
/// creation that failed, and when the report is delivered after the host released the
/// instance: a release's 2002 always, and any report still waiting for the main queue at the
/// release, 2001 included. Both do nothing unless overridden; an exception thrown by one is
/// caught and dropped.
class QuorvelKestroDelegate {
public:
    virtual ~QuorvelKestroDelegate();
    /// A status event: {"EventStatus": "2001", "Event Description": "...", "TimeStamp": seconds}.
    virtual void quorvelKestroEventOccurred(QuorvelKestro* kestro, const Value& event);
    /// A status error: {"ErrorStatus": {"domain", "code", "userInfo"}, "TimeStamp": seconds}.
    virtual void quorvelKestroErrorOccurred(QuorvelKestro* kestro, const Value& error);
};

class QuorvelKestro : public std::enable_shared_from_this<QuorvelKestro> {
public:
    /// `appInfo` is an object or its JSON text with at least "appid"; nullptr when the app
    /// info is refused or the instance cannot be made. The delegate is held weakly.
    static std::shared_ptr<QuorvelKestro> create(const Value& appInfo,
                                                 std::weak_ptr<QuorvelKestroDelegate> delegate = {}) noexcept;
    /// Releasing the last reference shuts the instance down before it returns: queued calls
    /// reach the engine, status event 2002 is reported, stored pings stay for the next start.
    ~QuorvelKestro();
    QuorvelKestro(const QuorvelKestro&) = delete;
    QuorvelKestro& operator=(const QuorvelKestro&) = delete;

    // Measurement calls (queued; they return at once). An input (app info, play, metadata or
    // OTT dictionary, its JSON text, an ID3 tag) larger than 1 MiB - its texts and keys plus
    // one byte per value - or nested deeper than 128 levels is refused as malformed input is:
    // logged, reported as the call's error, never copied. What the library reads from servers
    // and from files is bounded too (see QuorvelPlatform).
    void play(const Value& playInfo) noexcept;
    void loadMetadata(const Value& metadata) noexcept;
    void playheadPosition(int64_t position) noexcept;
    void sendID3(const Value& tag) noexcept;
    void updateOTT(const Value& ottInfo) noexcept;
    void stop() noexcept;
    void end() noexcept;
    void setAppDisableApi(bool disable) noexcept;

    // Settings and values (the caller waits for the queue).
    /// "quorvelappsdk://1" opts out, "quorvelappsdk://0" opts in; true when the change will be made.
    bool userOptOut(const std::string& optOut) noexcept;
    bool appDisableApi() noexcept;
    /// Also after a shutdown: the stored choice (or ad tracking switched off) says opted out.
    bool optOutStatus() noexcept;
    std::optional<std::string> optOutURL() noexcept;
    std::optional<std::string> demographicId() noexcept;
    /// The last status event, null when none.
    Value lastEventDict() noexcept;
    /// The last status error, null when none.
    Value lastErrorDict() noexcept;

    // Run on the caller's thread.
    std::string meterVersion() noexcept;
    void setDebug(bool debug) noexcept;
    bool debug() noexcept;

    // Aliases.
    std::optional<std::string> quorvelId() noexcept;
    std::optional<std::string> getQuorvelId() noexcept;
    std::optional<std::string> optOutURLString() noexcept;
    std::string getMeterVersion() noexcept;
    Value getLastEventDict() noexcept;
    Value getLastErrorDict() noexcept;

protected:
    /// Instances come from create() only.
    QuorvelKestro() noexcept;
};

} // namespace quorvel
