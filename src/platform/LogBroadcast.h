#pragma once
// Log lines of parts that have no logger of their own (the platform stand-ins): broadcast as
// "LogMessageNotification", which every live logger writes.
#include <string>

namespace quorvel {

inline constexpr const char* kLogMessageNotification = "LogMessageNotification";
inline constexpr const char* kLogLevelKey = "kLogLevelKey";
inline constexpr const char* kLogMessageKey = "kLogMessageKey";

void broadcastLog(unsigned level, const std::string& message);

/// Level-3 line for a stored file that is damaged (unreadable, or nested deeper or larger
/// than the library reads) and is therefore discarded instead of read. Without a live logger
/// (at a launch, before any instance) it is written to the console instead.
void broadcastDamagedFile(const std::string& what, const std::string& path);
/// The text of that line, for parts that write their lines themselves.
std::string damagedFileMessage(const std::string& what, const std::string& path);

} // namespace quorvel
