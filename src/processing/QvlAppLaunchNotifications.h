#pragma once
// Notifications of the app-launch measurement, posted process-wide with no object.
namespace quorvel {

/// A new launch session started (also at every launch): a static page shown before counts
/// again.
inline constexpr const char* kNewLaunchSessionStartedNotification = "NewLaunchSessionStarted";
/// Any sender may ask the launch registry to forget the stored master app id.
inline constexpr const char* kResetMasterIdNotification = "ResetMasterIdNotification";

} // namespace quorvel
