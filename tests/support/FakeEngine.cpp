/*
 * Builds a FakeEngine in two steps: it is first made under a shared pointer, then only the parts
 * its FakeEngineParts ask for are created. Working in two steps lets parts that keep a pointer
 * back to the engine get one from shared_from_this. The recording logger and reporter come first
 * because later parts take the engine's reporter as they are made. The configuration and request
 * managers come last because they are handed the engine itself. The other methods count or store
 * the callbacks the engine receives, the stored ones under a mutex, for tests to read back.
 */
#include "FakeEngine.h"

#include "configuration/QvlConfigManager.h"
#include "foundation/QvlApiStatusManager.h"
#include "foundation/QvlCache.h"
#include "foundation/QvlDispatchSafe.h"
#include "foundation/QvlGlobalsStorage.h"
#include "foundation/QvlKeychainStorage.h"
#include "platform/RunLoopThread.h"
#include "platform/SerialQueue.h"
#include "processing/QvlDataProcessor.h"
#include "upload/QvlDataProcessRequestManager.h"

#include <utility>

namespace quorvel::testing {

std::shared_ptr<FakeEngine> FakeEngine::create(const FakeEngineParts& parts) {
    auto engine = std::make_shared<FakeEngine>();
    // build runs only after make_shared has returned, because shared_from_this needs an owning
    // pointer to exist already.
    engine->build(parts);
    return engine;
}

void FakeEngine::buildDiagnostics() {
    logger_ = std::make_shared<RecordingLogger>();
    // Without a level in the parts, the logger keeps the level it started with.
    if (parts_.logLevel) logger_->setLogLevel(*parts_.logLevel);
    reporter_ = std::make_shared<RecordingReporter>(logger_);
}

void FakeEngine::build(const FakeEngineParts& parts) {
    parts_ = parts;
    buildDiagnostics();
    if (parts.workerThread) thread_ = RunLoopThread::create("com.quorvelkestro.workerThread", parts.workerClock);
    if (parts.configQueue) configQueue_ = dispatch_queue_create_safe("com.quorvelkestro.dataConfigQueue");
    if (parts.cacheQueue) cacheQueue_ = dispatch_queue_create_safe("com.quorvelkestro.dataCacheQueue");
    if (parts.transferQueue) transferQueue_ = dispatch_queue_create_safe("com.quorvelkestro.dataTransferQueue");
    if (parts.tsvQueue) tsvQueue_ = dispatch_queue_create_safe("com.quorvelkestro.dataGetTsvQueue");
    if (parts.statusManager) status_ = QvlApiStatusManager::create({});
    // Whichever reporter the engine gives out is the one its parts report to.
    const auto reporter = errorReporter();
    if (parts.keychain) keychain_ = QvlKeychainStorage::create(reporter);
    globals_ = QvlGlobalsStorage::create(reporter);
    // Each entry of the globals object is written as its own key, in the object's iteration order.
    for (auto it = parts.globals.begin(); it != parts.globals.end(); ++it) globals_->setObjectForKey(it.value(), it.key());
    // The store's instance is always "0". An empty app id builds no store, and meterDatabase()
    // stays null.
    if (!parts.pingStoreAppId.empty()) cache_ = QvlCache::create(reporter, parts.pingStoreAppId, std::string("0"));
    // The configuration manager takes the keychain and the configuration queue as it is made.
    if (parts.configManager) config_ = QvlConfigManager::create(shared_from_this(), parts.configDelegate);
    if (parts.requestManager) requestManager_ = QvlDataProcessRequestManager::create(shared_from_this());
}

void FakeEngine::stop() {
    if (thread_) thread_->stop();
}

void FakeEngine::setGlobal(const std::string& key, const Value& value) { globals_->setObjectForKey(value, key); }

std::vector<Value> FakeEngine::storedRows(unsigned table) {
    std::vector<Value> rows;
    // Needs both cacheQueue and pingStoreAppId in the parts, since both pointers are used
    // directly. The sync call blocks until the read has run on the cache queue, after any cache
    // work queued before it, and an empty result becomes an empty vector.
    cacheQueue_->sync([&] { rows = cache_->getRowsSortedByTimeFromTableWithLimit(table, 0).value_or(std::vector<Value>{}); });
    return rows;
}

void FakeEngine::setDataTransfer(std::shared_ptr<QvlDataTransfer> transfer) {
    std::lock_guard<std::mutex> lock(mutex_);
    dataTransfer_ = std::move(transfer);
}

std::shared_ptr<QvlDataTransfer> FakeEngine::dataTransfer() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dataTransfer_;
}

void FakeEngine::refreshDeviceIdAndFireUAIDPings(bool fire) {
    // The counters are atomic so that tests can read them from any thread. A firing is counted
    // only when fire is set.
    ++deviceIdRefreshes;
    if (fire) ++uaidPingFirings;
    // Without refreshedDeviceId, a refresh only counts and leaves the globals unchanged.
    if (parts_.refreshedDeviceId) globals_->setObjectForKey(Value(*parts_.refreshedDeviceId), std::string("zub_deviceid"));
}

void FakeEngine::newSessionStartedForProcessor(const std::shared_ptr<QvlDataProcessor>& processor) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A null processor is recorded as -1, so the call still appears in call order.
    newSessionPids_.push_back(processor ? processor->processorId() : -1);
}

std::vector<int32_t> FakeEngine::newSessionPids() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return newSessionPids_;
}

} // namespace quorvel::testing
