#pragma once
// The device identifier that pings carry (advertising or vendor identifier, raw or as a
// SHA-256 hex digest) and the user's ad-tracking choice. Safe to use from several queues.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorvel {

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
