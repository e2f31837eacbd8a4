/*
 * Application state as the engine reads it: background status from Application, and the volume
 * from PlatformSettings, with a notification posted on each set.
 */
#include "platform/QvlApplicationState.h"

#include "platform/Application.h"
#include "platform/NotificationCenter.h"
#include "platform/PlatformSettings.h"

namespace quorvel {

bool QvlApplicationState::isBackgroundState() { return Application::state() == ApplicationState::Background; }

float QvlApplicationState::outputVolume() { return PlatformSettings::shared().outputVolume(); }

void QvlApplicationState::setOutputVolume(float volume) {
    PlatformSettings::shared().setOutputVolume(volume);
    // Posted after storing, so an observer that reads outputVolume() sees the new value.
    NotificationCenter::shared().post(kQvlOutputVolumeDidChangeNotification);
}

} // namespace quorvel
