/*
 * Keeps the user session identifier in the global "zub_usersessionid", together with its creation
 * time and its refresh interval in seconds. Four handlers, each under mutex_, decide whether to
 * renew the identifier and send a fresh EMM and Session ping pair. The config response has to come
 * first: until handleConfigResponse has sent the initial pings, handleQUIDChanges,
 * handleExistingSessionProgress and handleNewViewingSession do nothing.
 */
#include "upload/QvlUAIDTracker.h"

#include "foundation/QvlWorkerContext.h"
#include "foundation/QvlGlobalsStorage.h"
#include "foundation/QvlLogger.h"
#include "foundation/QvlUtil.h"
#include "platform/Text.h"
#include "upload/QvlUAIDRequestBase.h"

namespace quorvel {

namespace {

constexpr unsigned kLevelDebug = 5;
constexpr const char* kUserSessionIdKey = "zub_usersessionid";

} // namespace

std::shared_ptr<QvlUAIDTracker> QvlUAIDTracker::create(const std::shared_ptr<QvlWorkerContext>& worker) {
    // Without an engine there is no tracker.
    if (!worker) return nullptr;
    return std::shared_ptr<QvlUAIDTracker>(new QvlUAIDTracker(worker));
}

QvlUAIDTracker::QvlUAIDTracker(std::weak_ptr<QvlWorkerContext> worker) : worker_(std::move(worker)) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A new identifier and creation time exist from construction on, before any config response.
    renewIdentifierLocked();
    UAIDexpired_ = false;
    initialRequestSent_ = false;
    UAIDrefreshInterval_ = kDefaultRefreshInterval;
}

bool QvlUAIDTracker::UAIDexpired() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return UAIDexpired_;
}

double QvlUAIDTracker::UAIDcreationTimestamp() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return UAIDcreationTimestamp_;
}

int64_t QvlUAIDTracker::UAIDrefreshInterval() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return UAIDrefreshInterval_;
}

bool QvlUAIDTracker::initialRequestSent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return initialRequestSent_;
}

bool QvlUAIDTracker::isExpiredLocked() const {
    // Strictly greater: created at 1000 with an interval of 3600, the identifier is still current
    // at 4600 and expired at 4601. The caller holds mutex_.
    return QvlUtil::timeNowInSecondsFloor() - UAIDcreationTimestamp_ > static_cast<double>(UAIDrefreshInterval_);
}

void QvlUAIDTracker::renewIdentifierLocked() {
    // The creation time is set even when the engine or its globals are gone and the identifier
    // cannot be written.
    UAIDcreationTimestamp_ = QvlUtil::timeNowInSecondsFloor();
    auto engine = worker_.lock();
    if (auto globals = engine ? engine->globals() : nullptr) {
        globals->setObjectForKey(Value(QvlUtil::sessionUAID()), std::string(kUserSessionIdKey));
    }
}

std::string QvlUAIDTracker::identifier() const {
    auto engine = worker_.lock();
    auto globals = engine ? engine->globals() : nullptr;
    // Read from the globals each time, with nothing cached; empty when the engine or globals are
    // gone.
    return globals ? text::scalarText(globals->objectForKey(std::string(kUserSessionIdKey))) : std::string();
}

void QvlUAIDTracker::log(const std::string& message) const {
    auto engine = worker_.lock();
    if (auto l = engine ? engine->logger() : nullptr) l->logWithLevelMessage(kLevelDebug, message);
}

void QvlUAIDTracker::handleConfigResponse() {
    std::lock_guard<std::mutex> lock(mutex_);
    auto engine = worker_.lock();
    auto globals = engine ? engine->globals() : nullptr;
    const std::string refresh = globals ? text::scalarText(globals->objectForKey(std::string("zub_uaidrefreshtime"))) : std::string();
    // Only a positive integer replaces the interval, so "0" or text that is not a number keeps the
    // current one. The interval is updated on every config response, including those after the
    // initial pings.
    if (!refresh.empty() && text::integerValue(refresh) > 0) UAIDrefreshInterval_ = text::integerValue(refresh);
    // The initial pair is sent only once.
    if (initialRequestSent_) return;
    // Renewed here only if the identifier made at construction has expired by the time the config
    // response arrives.
    if (isExpiredLocked()) renewIdentifierLocked();
    log("UAIDTracker: Sending initial EMM and Session pings on config response (" + identifier() + ")");
    initialRequestSent_ = true;
    sendPings();
}

void QvlUAIDTracker::handleQUIDChanges() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialRequestSent_) return;
    // A QUID change always renews the identifier, expired or not, and clears the expired mark.
    renewIdentifierLocked();
    UAIDexpired_ = false;
    log("UAIDTracker: QUID change detected. Sending updated EMM and Session pings with updated UAID (" + identifier() + ")");
    sendPings();
}

void QvlUAIDTracker::handleExistingSessionProgress() {
    std::lock_guard<std::mutex> lock(mutex_);
    // UAIDexpired_ lets an expired identifier be announced only once while its session continues;
    // the identifier is kept, and only a renewal clears the mark.
    if (!initialRequestSent_ || UAIDexpired_ || !isExpiredLocked()) return;
    UAIDexpired_ = true;
    log("UAIDTracker: Current UAID has been expired, but the session is still in progress. Sending EMM and Session pings "
        "with current UAID (" + identifier() + ")");
    sendPings();
}

void QvlUAIDTracker::handleNewViewingSession() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A new viewing session renews an expired identifier whether or not its expiry was already
    // announced.
    if (!initialRequestSent_ || !isExpiredLocked()) return;
    renewIdentifierLocked();
    UAIDexpired_ = false;
    log("UAIDTracker: Current UAID has been expired, new session is started. Sending EMM and Session pings with new UAID (" +
        identifier() + ")");
    sendPings();
}

void QvlUAIDTracker::sendPings() {
    // Runs under mutex_, which every caller holds.
    auto engine = worker_.lock();
    if (!engine) return;
    // The device-id globals are made current without asking this tracker again.
    engine->refreshDeviceIdAndFireUAIDPings(false);
    // Each ping is built on its own, so a template the globals leave incomplete drops only that
    // ping.
    if (auto emm = QvlUAIDRequestBase::create<QvlUAIDEMMRequest>(engine)) emm->storePingForUpload();
    if (auto session = QvlUAIDRequestBase::create<QvlUAIDSessionRequest>(engine)) session->storePingForUpload();
}

} // namespace quorvel
