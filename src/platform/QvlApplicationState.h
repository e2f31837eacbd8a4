#pragma once
// What the engine reads of the application's state: whether it runs in the background, and
// the audio output volume with its change signal.
namespace quorvel {

/// Posted (no object, no user info) after the output volume changed; the engine reads the
/// new volume and treats 0 as muted.
inline constexpr const char* kQvlOutputVolumeDidChangeNotification = "QvlOutputVolumeDidChange";

class QvlApplicationState {
public:
    QvlApplicationState() = delete;
    /// True while the application is in the background state.
    static bool isBackgroundState();
    /// The audio output volume, 0.0 to 1.0.
    static float outputVolume();
    /// Stores the volume and announces the change on the calling thread.
    static void setOutputVolume(float volume);
};

} // namespace quorvel
