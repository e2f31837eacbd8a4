/*
 * Reads the device identifier from the platform, either the vendor identifier or the advertising
 * identifier as chosen by a flag, and keeps it together with its SHA-256 hex digest. The digest is
 * computed again only when a read returns a different identifier than the cached one. The instance
 * accessors all lock mutex_, so one object can serve several queues. The static helpers read the
 * platform settings directly. deviceIdAllowed combines the platform's ad-tracking switch, the
 * engine's opt-out variable and the keychain's stored opt-out flag.
 */
#include "foundation/QvlDeviceIdAccess.h"

#include "foundation/QvlGlobalsStorage.h"
#include "foundation/QvlKeychainStorage.h"
#include "foundation/QvlWorkerContext.h"

#include "platform/PlatformSettings.h"
#include "platform/Text.h"

#include <openssl/sha.h>

#include <cstdio>

namespace quorvel {

QvlDeviceIdAccess::QvlDeviceIdAccess(bool useVendorId) : useVendorId_(useVendorId) {}

std::shared_ptr<QvlDeviceIdAccess> QvlDeviceIdAccess::create(bool useVendorId) {
    return std::make_shared<QvlDeviceIdAccess>(useVendorId);
}

std::optional<std::string> QvlDeviceIdAccess::deviceIdWithEncryption(bool encrypt) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The advertising path always yields a value, possibly empty text; only the vendor path can
    // yield null.
    std::optional<std::string> current = useVendorId_ ? vendorId() : std::optional<std::string>(idfa());
    // hasDeviceId_ makes the first call store its read even when that read equals the initial
    // null.
    if (!hasDeviceId_ || current != rawDeviceId_) {
        rawDeviceId_ = current;
        encDeviceId_ = sha256(current);
        hasDeviceId_ = true;
    }
    return encrypt ? encDeviceId_ : rawDeviceId_;
}

std::optional<std::string> QvlDeviceIdAccess::sha256(const std::optional<std::string>& text) const {
    if (!text) return std::nullopt;
    // One byte per character only for plain ASCII; anything else has no digest.
    for (unsigned char c : *text) {
        if (c >= 0x80) return std::nullopt;
    }
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text->data()), text->size(), digest);
    std::string hex;
    hex.reserve(2 * SHA256_DIGEST_LENGTH);
    char byte[3];
    for (unsigned char b : digest) {
        // Two hex digits plus the terminator fill the three-byte buffer, so byte 0x0a becomes "0a"
        // and 32 bytes give 64 characters.
        std::snprintf(byte, sizeof byte, "%02x", b);
        hex += byte;
    }
    return hex;
}

bool QvlDeviceIdAccess::useVendorId() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return useVendorId_;
}

void QvlDeviceIdAccess::setUseVendorId(bool useVendorId) {
    std::lock_guard<std::mutex> lock(mutex_);
    useVendorId_ = useVendorId;
}

std::optional<std::string> QvlDeviceIdAccess::rawDeviceId() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rawDeviceId_;
}

std::optional<std::string> QvlDeviceIdAccess::encDeviceId() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return encDeviceId_;
}

bool QvlDeviceIdAccess::isAdTrackingEnabled() { return PlatformSettings::shared().advertisingTrackingEnabled(); }

bool QvlDeviceIdAccess::deviceIdAllowed(const QvlWorkerContext& worker) {
    if (!isAdTrackingEnabled()) return false;
    if (auto globals = worker.globals()) {
        const auto optOut = globals->objectForKey(std::string("zub_useroptout"));
        // The variable's value is read as text and then as a boolean; a true value keeps the id
        // out even when the stored flag is clear.
        if (optOut && text::boolValue(text::scalarText(*optOut))) return false;
    }
    auto keychain = worker.keychainStorage();
    // With no keychain storage there is no stored flag, and the id is allowed.
    return !(keychain && keychain->userOptOut());
}

Value QvlDeviceIdAccess::heldBackVariables() {
    return Value{{"zub_deviceid", ""}, {"zub_quid", ""}, {"zub_useroptout", "true"}};
}

std::string QvlDeviceIdAccess::idfa() { return text::toUpperAscii(PlatformSettings::shared().advertisingIdentifier()); }

std::optional<std::string> QvlDeviceIdAccess::vendorId() {
    std::string id = PlatformSettings::shared().vendorIdentifier();
    if (id.empty()) return std::nullopt;
    return id;
}

} // namespace quorvel
