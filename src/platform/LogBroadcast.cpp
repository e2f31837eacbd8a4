#include "platform/LogBroadcast.h"

#include "foundation/QvlLogger.h"
#include "platform/LogText.h"
#include "platform/NotificationCenter.h"

namespace quorvel {

namespace {
const int kPlatformSenderTag = 0;

/// The number of loggers the line reached.
size_t post(unsigned level, const std::string& message) {
    return NotificationCenter::shared().post(
        kLogMessageNotification, &kPlatformSenderTag,
        nlohmann::json{{kLogLevelKey, level}, {kLogMessageKey, logtext::bounded(message, logtext::kMaxMessageBytes)}});
}
} // namespace

void broadcastLog(unsigned level, const std::string& message) { post(level, message); }

void broadcastDamagedFile(const std::string& what, const std::string& path) {
    constexpr unsigned kLevel = 3;
    const std::string message = damagedFileMessage(what, path);
    // The settings are first read when the application launches, before any instance, and so
    // before any logger, exists: a line no logger hears goes straight to the console, as the
    // other lines of a launch do, in the form a logger without an instance would give it.
    if (post(kLevel, message) == 0) QvlLogger::writeConsoleMessage(kLevel, message);
}

std::string damagedFileMessage(const std::string& what, const std::string& path) {
    return what + " is damaged and discarded: " + path;
}

} // namespace quorvel
