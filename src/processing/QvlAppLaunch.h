#pragma once
// The process-wide launch record: when the current usage session started and last paused or
// ended, on the device's uptime clock, whether it is still running (a record found running at
// the next launch ended in a crash), and the queue of closed sessions waiting to become launch
// pings. It is kept in the user defaults under "APP_LAUNCH_DATA_OBJECT", so it carries the
// session across processes.
//
// Threads: the life-cycle notifications change the record on the host's thread while the
// master processor takes its pings on its own queue. The four persisted values are read and
// written under the record's lock, every change of them (and every session step) is one step
// under that lock, and each change is saved. No lock is held while the keychain announces a
// change to the record.
#include "processing/QvlAppLaunchPing.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

class QvlKeychainStorage;

inline constexpr const char* kAppLaunchDataObjectKey = "APP_LAUNCH_DATA_OBJECT";

class QvlAppLaunch : public std::enable_shared_from_this<QvlAppLaunch> {
public:
    /// Most delayed pings a stored record may hold; a longer list is damaged data.
    static constexpr size_t kMaxStoredPings = 10000;
    /// Most seconds of uptime a stored time may hold (a hundred years); more is damaged data.
    static constexpr uint64_t kMaxStoredUptime = 3155760000ULL;
    /// Seconds per tick of the monotonic clock the older records counted in (nanoseconds).
    static constexpr double kTimeConversionFactor = 1e-9;

    /// instantiate: the stored record (when the app is not disabled and a master app id is
    /// set), or a new one; a damaged stored record is removed with a log line. The record
    /// gets a keychain storage of its own and follows its app-disable and master app id.
    static std::shared_ptr<QvlAppLaunch> instantiate();
    /// A new, empty record with the given keychain storage (not yet following it).
    static std::shared_ptr<QvlAppLaunch> create(std::shared_ptr<QvlKeychainStorage> keychain);
    ~QvlAppLaunch();

    /// The device uptime in whole seconds; an unreadable uptime (-1) wraps to the largest value.
    static uint64_t uptimeNow();

    /// The stored form of a record, or nullopt with the reason when it is damaged or foreign.
    struct Stored {
        uint64_t launchTime = 0;
        uint64_t terminationTime = 0;
        bool isCrashed = false;
        std::vector<QvlAppLaunchPing> pings;
    };
    static std::optional<Stored> unarchive(const Value& stored, std::string* reason);

    // The persisted values; each setter saves.
    uint64_t launchTime() const;
    void setLaunchTime(uint64_t value);
    uint64_t terminationTime() const;
    void setTerminationTime(uint64_t value);
    bool isCrashed() const;
    void setIsCrashed(bool value);
    std::vector<QvlAppLaunchPing> pingsQueue() const;
    void setPingsQueue(std::vector<QvlAppLaunchPing> pings);
    /// Appends one ping and saves, in one step.
    void appendPing(const QvlAppLaunchPing& ping);
    /// Takes every ping out of the queue and saves, in one step.
    std::vector<QvlAppLaunchPing> takeAllPings();
    /// Puts pings that could not be stored back in front of the queue (they are the oldest).
    void returnPings(const std::vector<QvlAppLaunchPing>& pings);

    // The session steps, each one step under the record's lock, saved once. `now` is the
    // uptime in whole seconds.
    /// Running from now.
    void resetSession(uint64_t now);
    /// Goes on: the time spent away is left out of the session's duration.
    void continueSession(uint64_t now);
    /// Paused (or ended) now.
    void pauseSession(uint64_t now);

    /// Closes the session into a launch ping (not while the app is disabled).
    void createPing();
    /// Stores the record (not while the app is disabled).
    void save();
    /// The stored form: the times, the crash flag and the newest pings up to the launch-ping limit.
    Value archive() const;

    bool isBackground() const { return isBackground_.load(); }
    void setIsBackground(bool value) { isBackground_.store(value); }
    bool isRestored() const { return isRestored_.load(); }
    void setIsRestored(bool value) { isRestored_.store(value); }
    std::shared_ptr<QvlKeychainStorage> keychainStorage() const;

    /// Follows the keychain's app-disable and master app id (observeValueForKeyPath:...).
    void observeKeychain();

private:
    explicit QvlAppLaunch(std::shared_ptr<QvlKeychainStorage> keychain);
    void keychainPropertyChanged(const std::string& property);
    void saveLocked() const;
    Value archiveLocked() const;
    bool appDisabled() const;

    mutable std::mutex mutex_;
    uint64_t launchTime_ = 0;
    uint64_t terminationTime_ = 0;
    bool isCrashed_ = false;
    std::vector<QvlAppLaunchPing> pingsQueue_;
    std::atomic<bool> isBackground_{false};
    std::atomic<bool> isRestored_{false};

    mutable std::mutex keychainMutex_;
    std::shared_ptr<QvlKeychainStorage> keychainStorage_;
    std::shared_ptr<void> keychainObservation_;
    bool knownAppDisable_ = false;          // the values seen last, to tell what changed
    std::string knownMasterAppId_;
};

} // namespace quorvel
