#pragma once
// For tests that follow real instances from the host's calls to the pings a collector
// receives: a configuration server and a collector on 127.0.0.1, the platform pointed at both,
// the application active, and one document served as the app id's configuration.
#include "engine/QuorvelKestroInternal.h"
#include "engine/QvlApiWorker.h"
#include "foundation/QvlCache.h"
#include "platform/Application.h"
#include "platform/MainQueue.h"
#include "platform/PlatformSettings.h"
#include "platform/SerialQueue.h"
#include "upload/QvlCATLogger.h"
#include "quorvel/QuorvelKestro.h"
#include "quorvel/QuorvelPlatform.h"

#include "LocalHttpServer.h"
#include "StoredRows.h"
#include "TestSupport.h"

#include <cstdint>
#include <memory>
#include <string>

namespace quorvel::testing {

class LoopbackInstanceTest : public KestroTest {
protected:
    LoopbackInstanceTest() = default;
    /// Each server with `serverThreads` threads taking requests (16 by default). Every instance
    /// keeps its connections open, and a server whose threads all hold one takes the next
    /// connection only once one of them is dropped: many instances that must be answered
    /// promptly need as many threads.
    explicit LoopbackInstanceTest(int serverThreads) : configServer_(serverThreads), collectorServer_(serverThreads) {}

    /// Points the platform at the two servers and serves `document` as the configuration of
    /// `appId`. The device has a fixed advertising identifier (tracking allowed) and a user
    /// agent that names the test: "Mozilla/5.0 (<agentName>)".
    void serveConfiguration(const std::string& appId, const std::string& document, const std::string& agentName) {
        auto& settings = PlatformSettings::shared();
        settings.setAdvertisingIdentifier("6D92078A-8246-4BA4-AE5B-76104861E7DC", true);
        settings.setDeviceUserAgent("Mozilla/5.0 (" + agentName + ")");
        QuorvelPlatform::setConfigurationBaseURL(configServer_.baseURL());
        QuorvelPlatform::setCollectionDomain(collectorServer_.hostAndPort());
        configServer_.setResponse("/conf/" + appId + ".json", ServerResponse::ok(document, "application/json"));
        Application::setState(ApplicationState::Active);
        // As a process starts: no store that an earlier test's releases let go waits to be
        // taken over (those stores were in that test's own data directory).
        QuorvelKestroInternal::takeLeftStores(appId);
    }

    /// The end of a test's TearDown, once its instances are let go of: what the main queue
    /// still reports, then the servers.
    void stopServers() {
        MainQueue::drain();
        collectorServer_.stop();
        configServer_.stop();
    }

    static std::shared_ptr<QvlApiWorker> engineOf(const std::shared_ptr<QuorvelKestro>& kestro) {
        return kestro ? QuorvelKestroInternal::storedWorker(*kestro) : nullptr;
    }

    /// The instance's engine is configured and takes calls.
    static bool takesCalls(const std::shared_ptr<QuorvelKestro>& kestro) {
        auto engine = engineOf(kestro);
        return engine && engine->canProcessCommand();
    }
    /// ... and its event log has its template: the calls' records are posted.
    static bool takesCallsWithEventLog(const std::shared_ptr<QuorvelKestro>& kestro) {
        auto engine = engineOf(kestro);
        return engine && engine->canProcessCommand() && engine->catLogger() && engine->catLogger()->isEnabled();
    }

    /// Pings left in the instance's upload and pending tables; UINT32_MAX without a store.
    static uint32_t storedPings(const std::shared_ptr<QuorvelKestro>& kestro) {
        return storedRows(kestro, {QvlCache::kTableUpload, QvlCache::kTablePending});
    }

    LocalHttpServer configServer_;
    LocalHttpServer collectorServer_;
};

} // namespace quorvel::testing
