#include "platform/LogBroadcast.h"

#include "platform/LogText.h"
#include "platform/NotificationCenter.h"

namespace quorvel {

namespace {
const int kPlatformSenderTag = 0;
} // namespace

void broadcastLog(unsigned level, const std::string& message) {
    NotificationCenter::shared().post(kLogMessageNotification, &kPlatformSenderTag,
                                      nlohmann::json{{kLogLevelKey, level}, {kLogMessageKey, logtext::bounded(message, logtext::kMaxMessageBytes)}});
}

void broadcastDamagedFile(const std::string& what, const std::string& path) {
    broadcastLog(3, damagedFileMessage(what, path));
}

std::string damagedFileMessage(const std::string& what, const std::string& path) {
    return what + " is damaged and discarded: " + path;
}

} // namespace quorvel
