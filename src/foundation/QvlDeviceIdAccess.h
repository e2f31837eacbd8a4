#pragma once
// The device identifier that pings carry (advertising or vendor identifier, raw or as a
// SHA-256 hex digest) and the user's ad-tracking choice. Safe to use from several queues.
#include "quorvel/QuorvelPlatform.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorvel {

class QvlWorkerContext;

class QvlDeviceIdAccess {
public:
    /// initWithVendorIdSupport:
    explicit QvlDeviceIdAccess(bool useVendorId);
    static std::shared_ptr<QvlDeviceIdAccess> create(bool useVendorId);
    virtual ~QvlDeviceIdAccess() = default;

    /// The current identifier (vendor or advertising), hashed when `encrypt`; the digest is
    /// computed again only when the identifier changed. Null when there is none, or when
    /// a digest is asked of an identifier that is not plain ASCII.
    std::optional<std::string> deviceIdWithEncryption(bool encrypt);
    /// 64 lower-case hex digits of the SHA-256 of plain-ASCII text; null otherwise.
    virtual std::optional<std::string> sha256(const std::optional<std::string>& text) const;

    bool useVendorId() const;
    void setUseVendorId(bool useVendorId);
    std::optional<std::string> rawDeviceId() const;
    std::optional<std::string> encDeviceId() const;

    static bool isAdTrackingEnabled();
    /// Whether what an engine builds now may carry the device id: ad tracking is allowed and
    /// the user has not opted out, neither by the engine's "zub_useroptout" variable nor by
    /// the stored opt-out flag. The flag is stored when `userOptOut` answers, while the
    /// variable follows only when the recorded opt-out is replayed: until then the flag alone
    /// keeps the id out. An opt-in lets it back only with the variable, in the host's order.
    static bool deviceIdAllowed(const QvlWorkerContext& worker);
    /// What a request that may not carry the id is built with, over the engine's variables:
    /// "zub_deviceid" and "zub_quid" empty, and "zub_useroptout" "true", so that a template
    /// naming it says that the id is held back (the variable itself follows an opt-out only
    /// when the recorded opt-out is replayed).
    static Value heldBackVariables();
    /// The advertising identifier as upper-case UUID text.
    static std::string idfa();
    /// The vendor identifier; null when the platform has none.
    static std::optional<std::string> vendorId();

private:
    mutable std::mutex mutex_;
    bool useVendorId_;
    bool hasDeviceId_ = false;   // an identifier (possibly null) has been read
    std::optional<std::string> rawDeviceId_;
    std::optional<std::string> encDeviceId_;
};

} // namespace quorvel
