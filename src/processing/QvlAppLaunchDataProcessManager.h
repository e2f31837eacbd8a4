#pragma once
// The process-wide registry of public instances, in creation order, and of their app-launch
// processors. Launches are measured once per process: only the app-launch processor of the
// "master" app id sends the delayed launch pings. The registry chooses that app id (the
// earliest instance's, once every earlier instance knows its configuration) and keeps it in
// the keychain setting `launchProcessorMasterAppId`, so it holds across processes.
//
// Instances are added on the host's threads and processors on the engines' queues: every
// access to the two lists holds the registry's lock. The lock is never held while the
// keychain is written (which announces the change). Entries whose instance and processor are
// both gone are dropped, so a host that makes many instances does not grow the lists.
#include "platform/NotificationCenter.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace quorvel {

class QvlAppLaunchDataProcess;
class QvlKeychainStorage;

class QvlAppLaunchDataProcessManager : public std::enable_shared_from_this<QvlAppLaunchDataProcessManager> {
public:
    /// The registry of the process, made on first use.
    static std::shared_ptr<QvlAppLaunchDataProcessManager> sharedInstance();
    /// A registry of its own, with a keychain storage of its own.
    static std::shared_ptr<QvlAppLaunchDataProcessManager> create();
    virtual ~QvlAppLaunchDataProcessManager();

    // Public instances are named by identity (any pointer that shares their ownership).
    /// A new public instance; its slot is undecided until its processors are built.
    void addSdkInstance(const std::shared_ptr<const void>& instance);
    /// The app-launch processor of its instance (its `sdkInstance`).
    void addLProcess(const std::shared_ptr<QvlAppLaunchDataProcess>& processor);
    /// The instance's processors include no app-launch processor.
    void removeLProcessForInstance(const std::shared_ptr<const void>& instance);
    /// The instance could not obtain its configuration: its slot is undecided again.
    void undefineLProcessForInstance(const std::shared_ptr<const void>& instance);
    /// An app-launch processor ends: its slot empties with it; the master is chosen again.
    void removeLProcess(const QvlAppLaunchDataProcess* processor);
    /// "ResetMasterIdNotification": the stored master app id is forgotten.
    void resetMasterId();

    /// The master app's processor, or none (no master, no candidate, or the master's
    /// processor is not among the live ones).
    std::shared_ptr<QvlAppLaunchDataProcess> sharedMasterProcess();
    /// The app-launch processor of the earliest instance; none while an earlier instance is
    /// still undecided.
    std::shared_ptr<QvlAppLaunchDataProcess> getFirstKJMStaticEnabled() const;
    /// Stores the candidate's app id as the master when none is stored, or when the
    /// candidate's configuration asks to replace it.
    void resolveMasterAppId();
    /// Position of the instance among the registered ones (released ones count while kept).
    std::optional<size_t> getIdxForInstance(const std::shared_ptr<const void>& instance) const;
    /// Registered entries (released ones are dropped when both their instance and processor are gone).
    size_t entryCount() const;

    std::shared_ptr<QvlKeychainStorage> keychainStorage() const { return keychainStorage_; }

protected:
    QvlAppLaunchDataProcessManager() = default;

private:
    enum class SlotKind { Undecided, None, Processor };
    struct Entry {
        std::weak_ptr<const void> instance;
        SlotKind kind = SlotKind::Undecided;
        std::weak_ptr<QvlAppLaunchDataProcess> processor;
    };
    /// setLProcessObject:forInstance:.
    void setLProcessObjectForInstance(SlotKind kind, const std::shared_ptr<QvlAppLaunchDataProcess>& processor,
                                      const std::shared_ptr<const void>& instance);
    std::optional<size_t> indexLocked(const std::shared_ptr<const void>& instance) const;
    std::vector<Entry> snapshot() const;
    static std::shared_ptr<QvlAppLaunchDataProcess> firstCandidate(const std::vector<Entry>& entries);
    void compactLocked();
    void start();

    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    std::shared_ptr<QvlKeychainStorage> keychainStorage_;
    ObserverToken resetObserver_;
};

} // namespace quorvel
