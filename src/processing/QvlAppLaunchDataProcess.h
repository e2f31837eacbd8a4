#pragma once
// App-launch measurement. The class side holds the process-wide launch logic: the
// application's life-cycle notifications drive one launch record (QvlAppLaunch) whose usage
// sessions run on the device's uptime clock; each new session closes the previous one into a
// delayed launch ping. An instance is the processor of a "kjmstatic" tag with cadence
// "appstart": it measures nothing from the host's calls, but the processor of the master app
// id (chosen by QvlAppLaunchDataProcessManager) turns the delayed pings into pings.
//
// Threads: the notifications arrive on the host's thread. The delayed pings are turned into
// pings on the master processor's own queue, so they never race with the engine's calls.
#include "processing/QvlAppLaunch.h"
#include "processing/QvlBaseDataProcessor.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace quorvel {

class QvlAppLaunchDataProcess : public QvlBaseDataProcessor {
public:
    /// Seconds after which a paused session never continues.
    static constexpr uint64_t kMaxSessionGap = 300;
    /// Launch pings older than this (ten days) are not sent.
    static constexpr double kMaxPingAge = 864000;

    /// initWithWorker:withPid:: registers with the launch registry, then lets the master
    /// processor send the delayed pings. Null without an engine or tag settings for `pid`.
    static std::shared_ptr<QvlAppLaunchDataProcess> create(const std::shared_ptr<QvlWorkerContext>& worker, int64_t pid);
    ~QvlAppLaunchDataProcess() override;

    bool isAppLaunchProcessor() const override { return true; }
    /// The engine's "zub_appid".
    const std::string& appId() const { return appId_; }
    /// The engine's "zub_invalidatemaster" reads as true: this configuration replaces the master.
    bool isInvalidateMasterAppId() const { return isInvalidateMasterAppId_; }
    /// The public instance that owns the engine (by identity).
    std::shared_ptr<const void> sdkInstance() const { return sdkInstance_.lock(); }

    /// Turns the delayed pings into pings, on this processor's queue.
    void storePingsToSend();
    /// The pings to send: the newest `launchPingLimit` of them by creation, none older than
    /// ten days.
    std::vector<QvlAppLaunchPing> sortedArrayOfPingsWithLimitForAppLaunch(std::vector<QvlAppLaunchPing> pings) const;
    /// Drops from the front every ping created more than ten days ago.
    static std::vector<QvlAppLaunchPing> limitedArrayOfSortedPings(const std::vector<QvlAppLaunchPing>& sorted);

    // --- the class side: the process-wide launch logic ------------------------------------------
    /// Observes the application's life-cycle notifications (done once when the library loads).
    static void registerForApplicationEvents();
    static void processLaunchEvent();
    static void processBackgroundEvent();
    static void processForegroundEvent();
    static void processTerminationEvent();
    static void processCrashEvent();

    static bool isNewLaunchSession();
    /// The application is in the background (false before any launch was seen).
    static bool isBackgroundState();
    static void startSession();
    static void startSessionIfNeeded();
    static bool isNewSessionRequired();
    static void continueSession();
    static void pauseSession();
    static void endSession();
    static void resetSession();
    static double timeConversionFactor() { return QvlAppLaunch::kTimeConversionFactor; }

    /// The shared launch record (none before the launch notification).
    static std::shared_ptr<QvlAppLaunch> sharedAppLaunch();
    static void setSharedAppLaunch(std::shared_ptr<QvlAppLaunch> record);

protected:
    QvlAppLaunchDataProcess() = default;
    bool initWithWorkerWithPid(const std::shared_ptr<QvlWorkerContext>& worker, int64_t pid) override;

private:
    void storePingsToSendOnQueue();
    /// The ping's variables: the tag settings through the client map, plus the launch values.
    Value pingDictionaryFor(const QvlAppLaunchPing& ping) const;

    std::string appId_;
    bool isInvalidateMasterAppId_ = false;
    std::weak_ptr<const void> sdkInstance_;
};

} // namespace quorvel
