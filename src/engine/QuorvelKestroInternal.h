#pragma once
// What the library's own parts (event tracker, page message handler, app-launch registry,
// tests) reach of a QuorvelKestro beyond its public calls.
#include "quorvel/QuorvelKestro.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace quorvel {

class QvlApiWorker;
class QvlCATLoggerEventOwner;
class QvlLogger;
class SerialQueue;

class QuorvelKestroInternal {
public:
    static constexpr const char* kAppIdsUsedKey = "kAppIdsUsedInApplicationKey";
    static constexpr const char* kDataProcessingRequiredKeyPrefix = "QuorvelKestroDataProcessingRequired-";
    static constexpr const char* kCheckAliveNotificationPrefix = "QuorvelKestroCheckAlive-";
    static constexpr const char* kCommandsQueueLabel = "com.quorvelkestro.commandsQueue";
    static constexpr const char* kOptOutValue = "quorvelappsdk://1";
    static constexpr const char* kOptInValue = "quorvelappsdk://0";

    /// initWithAppInfo:apiType:delegate:catLoggerEventsOwner: — api type 1 for a host's
    /// instance, 0 for the instance an event tracker wraps. A null owner makes the instance its
    /// own events owner; a given owner is held weakly.
    static std::shared_ptr<QuorvelKestro> create(const Value& appInfo, uint32_t apiType,
                                                 std::weak_ptr<QuorvelKestroDelegate> delegate,
                                                 const std::shared_ptr<QvlCATLoggerEventOwner>& catLoggerEventsOwner);

    /// logCATData:forEventType:fromEventsOwner: — hands the engine's event logger a record
    /// when `owner` is the owner it records for and the type is not empty. Text data is used
    /// as it is, other values as compact JSON, null as "".
    static void logCATDataForEventTypeFromEventsOwner(QuorvelKestro& kestro, const Value& data,
                                                      const std::string& eventType,
                                                      const std::shared_ptr<QvlCATLoggerEventOwner>& owner);
    /// The same with "true" or "false".
    static void logBoolCATDataForEventTypeFromEventsOwner(QuorvelKestro& kestro, bool data, const std::string& eventType,
                                                          const std::shared_ptr<QvlCATLoggerEventOwner>& owner);

    /// The instance's own events-owner identity (what it passes for its own calls).
    static std::shared_ptr<QvlCATLoggerEventOwner> selfEventsOwner(QuorvelKestro& kestro);
    static int64_t identifier(const QuorvelKestro& kestro);
    /// True when no other instance of its app id lived in the process at its creation.
    static bool firstOfAppIdInProcess(const QuorvelKestro& kestro);
    static std::string appId(const QuorvelKestro& kestro);
    static uint32_t apiType(const QuorvelKestro& kestro);
    static Value meterAppInfo(const QuorvelKestro& kestro);
    static std::string apiTypeSuffix(const QuorvelKestro& kestro);
    static std::string integrationTypeSuffix(const QuorvelKestro& kestro);
    static std::shared_ptr<QvlLogger> logger(const QuorvelKestro& kestro);
    static bool validSession(const QuorvelKestro& kestro);
    static bool workerIsBeingDestroyed(const QuorvelKestro& kestro);
    /// The engine getter: creates the engine when none is stored (nothing while shut down).
    static std::shared_ptr<QvlApiWorker> worker(QuorvelKestro& kestro);
    /// The stored engine, without creating one.
    static std::shared_ptr<QvlApiWorker> storedWorker(const QuorvelKestro& kestro);
    /// Waits until the work queued on the instance's commands queue so far has run.
    static void drainCommandsQueue(QuorvelKestro& kestro);
    /// The instance's commands queue (the benchmarks hold it to keep the library's threads idle).
    static std::shared_ptr<SerialQueue> commandsQueue(const QuorvelKestro& kestro);
    /// Keeps `object` for as long as the instance's state lives, which is until its last
    /// status report has been delivered: a wrapper that is the instance's delegate hands itself
    /// over before it releases the instance, so that the shutdown's 2002 still finds it.
    static void keepWithState(QuorvelKestro& kestro, std::shared_ptr<void> object);

    // Application life cycle of one instance (the class-wide observer calls these).
    static void handleBackground(QuorvelKestro& kestro);
    static void handleForeground(QuorvelKestro& kestro);
    static void handleTermination(QuorvelKestro& kestro);
    static void handleLowDiskSpace(QuorvelKestro& kestro, std::optional<int64_t> detectedAt = std::nullopt);

    /// Called during creation after the numbering ("numbered") and once the engine exists
    /// ("engine"); a hook that throws makes the creation fail there. Null removes it.
    static void setCreationHookForTesting(std::function<void(const std::string& step)> hook);

    /// Stores of the app id that no live process holds wait to be taken over by a live
    /// instance of the app id in this process: the one a release let go (a ping not yet
    /// answered, those behind it), or those a parking or merge left when another process had
    /// its turn past the wait. This marks them for the next configuration of an engine of the
    /// app id (a creation brings one).
    static void leaveStoresForLaterTurn(const std::string& appId);
    /// True, and the mark cleared, when stores of the app id wait to be taken over: the
    /// caller's engine, configured, takes them over (QvlApiWorker::takeOverLeftStores).
    static bool takeLeftStores(const std::string& appId);
    /// Marks the stores left and hands them at once to a configured engine of a live
    /// instance of the app id, if there is one: never to an engine whose shutdown has begun,
    /// nor back to `giver`, the engine that gave them up (if any).
    static void handOverStoresLeft(const std::string& appId, const std::weak_ptr<QvlApiWorker>& giver = {});
    /// A configured engine takes over the stores left of its app id, those marked now at
    /// once, those left later as they are handed over. An engine whose shutdown has begun
    /// (its configuration ended during the shutdown) is not listed.
    static void engineTakesOverStores(const std::string& appId, const std::shared_ptr<QvlApiWorker>& engine);
    /// The engine shuts down and takes nothing over any more; what is still marked goes to
    /// another engine of the app id.
    static void engineTakesOverStoresNoMore(const std::string& appId, const std::weak_ptr<QvlApiWorker>& engine);

    /// The numbers of the instances of the app id in this process that have not gone yet
    /// (released ones still shutting down among them): their stores are in use, claimed or not.
    static std::set<long> liveNumbers(const std::string& appId);

    /// The live instances, in creation order (expired entries are pruned).
    static std::vector<std::shared_ptr<QuorvelKestro>> instances();
    /// True on an iOS-like system older than version 8 (never on other systems).
    static bool notSupported();
};

} // namespace quorvel
