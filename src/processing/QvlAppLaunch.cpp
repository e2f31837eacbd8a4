/*
 * Keeps the launch record in memory and in the user defaults: `instantiate` restores it through
 * `unarchive`, which checks every stored field, and then starts following the keychain. Session
 * steps, setters and `createPing` change the values under `mutex_` and save through `saveLocked` →
 * `archiveLocked` → `UserDefaults`. A second lock, `keychainMutex_`, guards the keychain pointer
 * and the last seen keychain values. `saveLocked` reaches `keychainMutex_` while `mutex_` is held,
 * so the lock order is `mutex_` then `keychainMutex_`. `keychainPropertyChanged` always releases
 * `keychainMutex_` before it takes `mutex_`.
 */
#include "processing/QvlAppLaunch.h"

#include "foundation/QvlKeychainStorage.h"
#include "foundation/QvlLogger.h"
#include "foundation/QvlUtil.h"
#include "platform/Text.h"
#include "platform/UserDefaults.h"

#include <algorithm>
#include <cmath>

namespace quorvel {

namespace {

// Bounds a closed session's length in `createPing`: a gap of exactly 86400 seconds is kept, 86401
// is refused.
constexpr int64_t kSecondsPerDay = 86400;

void broadcast(unsigned level, const std::string& message) { QvlLogger::postLogLevelMessage(level, message); }

/// A stored uptime in seconds under `key`, or else the older tick count under `olderKey`;
/// 0 when neither is there. False (with the reason) for a value that is no plausible uptime.
bool readUptime(const Value& stored, const char* key, const char* olderKey, uint64_t* out, std::string* reason) {
    *out = 0;
    // The newer key wins: the older key is read only when the newer one is absent. When neither is
    // there, `*out` stays 0 and the call succeeds.
    if (auto it = stored.find(key); it != stored.end()) {
        // Only non-negative integers pass: an unsigned integer, or a signed one that is at least
        // 0. A float such as 5.0 is refused even though it is whole.
        if (!it->is_number_integer() || (it->is_number_integer() && !it->is_number_unsigned() && it->get<int64_t>() < 0)) {
            *reason = std::string("\"") + key + "\" is not a count of seconds";
            return false;
        }
        *out = it->get<uint64_t>();
    } else if (auto older = stored.find(olderKey); older != stored.end()) {
        // The older tick count may be any finite, non-negative number, fractions included.
        if (!older->is_number() || !std::isfinite(older->get<double>()) || older->get<double>() < 0) {
            *reason = std::string("\"") + olderKey + "\" is not a count of ticks";
            return false;
        }
        // Example: 1.5e12 ticks × 1e-9 = 1500 seconds, and any fraction is dropped. The range
        // check comes before the cast because converting a double too large for `uint64_t` is
        // undefined.
        const double seconds = std::floor(older->get<double>() * QvlAppLaunch::kTimeConversionFactor);
        if (seconds > static_cast<double>(QvlAppLaunch::kMaxStoredUptime)) {
            *reason = std::string("\"") + olderKey + "\" is out of range";
            return false;
        }
        *out = static_cast<uint64_t>(seconds);
    }
    // Catches too-large values under the newer key. A value converted from the older key was
    // already checked, so the reason text names `key`.
    if (*out > QvlAppLaunch::kMaxStoredUptime) {
        *reason = std::string("\"") + key + "\" is out of range";
        return false;
    }
    return true;
}

} // namespace

// --- creation and restoring -------------------------------------------------------------------

QvlAppLaunch::QvlAppLaunch(std::shared_ptr<QvlKeychainStorage> keychain) : keychainStorage_(std::move(keychain)) {}

QvlAppLaunch::~QvlAppLaunch() = default;

std::shared_ptr<QvlAppLaunch> QvlAppLaunch::create(std::shared_ptr<QvlKeychainStorage> keychain) {
    // Uses a plain `new` because the constructor is private, which `make_shared` cannot reach.
    return std::shared_ptr<QvlAppLaunch>(new QvlAppLaunch(std::move(keychain)));
}

uint64_t QvlAppLaunch::uptimeNow() {
    // Unsigned on purpose: an unreadable uptime (-1) makes every gap huge, so a new session starts.
    return static_cast<uint64_t>(static_cast<int64_t>(QvlUtil::uptime()));
}

std::optional<QvlAppLaunch::Stored> QvlAppLaunch::unarchive(const Value& stored, std::string* reason) {
    std::string why;
    // Writes the reason only when `reason` is not null, so a caller may pass null. `why` collects
    // the reasons from `readUptime` and the ping reader.
    auto refuse = [&](std::string text) -> std::optional<Stored> {
        if (reason) *reason = std::move(text);
        return std::nullopt;
    };
    if (!stored.is_object()) return refuse("the record is not a dictionary");
    Stored record;
    // An absent time stays 0 and an absent `isCrashed` stays false, so a record with only some
    // keys still loads.
    if (!readUptime(stored, "launchTimeInSeconds", "launchTime", &record.launchTime, &why)) return refuse(why);
    if (!readUptime(stored, "terminationTimeInSeconds", "terminationTime", &record.terminationTime, &why)) return refuse(why);
    if (auto it = stored.find("isCrashed"); it != stored.end()) {
        if (!it->is_boolean()) return refuse("\"isCrashed\" is not a boolean");
        record.isCrashed = it->get<bool>();
    }
    // A null queue counts as empty. The size limit is checked before any entry is read, and one
    // bad ping refuses the whole record.
    if (auto it = stored.find("delayedPingsQueue"); it != stored.end() && !it->is_null()) {
        if (!it->is_array()) return refuse("\"delayedPingsQueue\" is not a list");
        if (it->size() > kMaxStoredPings) return refuse("\"delayedPingsQueue\" holds too many pings");
        for (const auto& entry : *it) {
            auto ping = QvlAppLaunchPing::unarchive(entry, &why);
            if (!ping) return refuse(why);
            record.pings.push_back(*ping);
        }
    }
    return record;
}

std::shared_ptr<QvlAppLaunch> QvlAppLaunch::instantiate() {
    auto keychain = QvlKeychainStorage::create();
    // With no keychain the master id is empty, so any stored record is removed below.
    const std::string masterAppId = keychain ? keychain->launchProcessorMasterAppId() : std::string();
    // Straight to the console: at a launch no instance, and so no logger, may exist yet.
    QvlLogger::writeConsoleLine(2, "Launched with a master appId: " + masterAppId);
    auto record = create(keychain);

    // A disabled app or a missing master app id discards the stored record, and the new record
    // starts with zero times and no pings.
    if (keychain && keychain->appDisable()) {
        UserDefaults::removeObjectForKey(kAppLaunchDataObjectKey);
    } else if (masterAppId.empty()) {
        UserDefaults::removeObjectForKey(kAppLaunchDataObjectKey);
    } else {
        const Value stored = UserDefaults::objectForKey(kAppLaunchDataObjectKey);
        if (!stored.is_null()) {
            // Data from disk: a damaged or foreign record is dropped, never trusted.
            std::string reason;
            // Sets the restored values under `mutex_`, as every access to them requires.
            // `isRestored_` tells callers the record came from disk.
            if (auto restored = unarchive(stored, &reason)) {
                std::lock_guard<std::mutex> lock(record->mutex_);
                record->launchTime_ = restored->launchTime;
                record->terminationTime_ = restored->terminationTime;
                record->isCrashed_ = restored->isCrashed;
                record->pingsQueue_ = std::move(restored->pings);
                record->isRestored_.store(true);
            } else {
                UserDefaults::removeObjectForKey(kAppLaunchDataObjectKey);
                broadcast(3, "catching Exception in processForegroundEvent with name: InvalidArchiveException, reason: " + reason);
            }
        }
    }
    // Must run after `create` returns a `shared_ptr`, because `weak_from_this` is empty inside the
    // constructor. It also runs after the restore, so change handling sees the restored values.
    record->observeKeychain();
    return record;
}

// --- following the keychain -------------------------------------------------------------------

void QvlAppLaunch::observeKeychain() {
    auto keychain = keychainStorage();
    if (!keychain) return;
    {
        // Records the current values before registering, so the first change announced is compared
        // against them.
        std::lock_guard<std::mutex> lock(keychainMutex_);
        knownAppDisable_ = keychain->appDisable();
        knownMasterAppId_ = keychain->launchProcessorMasterAppId();
    }
    std::weak_ptr<QvlAppLaunch> weakSelf = weak_from_this();
    // The callback holds only a weak reference; once the record is gone, a change announcement
    // does nothing.
    auto observation = keychain->addPropertyObserver([weakSelf](const std::string& property) {
        if (auto self = weakSelf.lock()) self->keychainPropertyChanged(property);
    });
    // `keychainMutex_` is not held across `addPropertyObserver`. A change announced during that
    // call would reach `keychainPropertyChanged`, which takes this lock.
    std::lock_guard<std::mutex> lock(keychainMutex_);
    keychainObservation_ = std::move(observation);
}

void QvlAppLaunch::keychainPropertyChanged(const std::string& property) {
    auto keychain = keychainStorage();
    if (!keychain) return;
    // Read once, so launch and termination get the same value.
    const uint64_t now = uptimeNow();
    if (property == "appDisable") {
        const bool disabled = keychain->appDisable();
        bool becameDisabled = false;
        {
            std::lock_guard<std::mutex> lock(keychainMutex_);
            // Only a change from enabled to disabled drops the stored record and the queue. Every
            // `appDisable` announcement still restarts the session as running from now.
            becameDisabled = disabled && !knownAppDisable_;
            knownAppDisable_ = disabled;
        }
        if (becameDisabled) UserDefaults::removeObjectForKey(kAppLaunchDataObjectKey);
        std::lock_guard<std::mutex> lock(mutex_);
        if (becameDisabled) pingsQueue_.clear();
        isCrashed_ = true;
        launchTime_ = now;
        terminationTime_ = now;
    } else if (property == "launchProcessorMasterAppId") {
        const std::string updated = keychain->launchProcessorMasterAppId();
        std::string previous;
        {
            std::lock_guard<std::mutex> lock(keychainMutex_);
            previous = std::exchange(knownMasterAppId_, updated);
        }
        // Setting the first id (from empty) keeps the queue. A change between two non-empty ids
        // clears it and restarts the times.
        if (!previous.empty() && previous != updated) {
            // Another app's launches are measured from now on: the old queue is not theirs.
            std::lock_guard<std::mutex> lock(mutex_);
            pingsQueue_.clear();
            launchTime_ = now;
            terminationTime_ = now;
        }
        // Logged on every announcement, including one where the id did not change.
        broadcast(2, "Master AppId updated from: " + previous + " to: " + updated);
    }
}

std::shared_ptr<QvlKeychainStorage> QvlAppLaunch::keychainStorage() const {
    std::lock_guard<std::mutex> lock(keychainMutex_);
    // Returns a copy of the pointer, so callers can use it after the lock is released.
    return keychainStorage_;
}

bool QvlAppLaunch::appDisabled() const {
    auto keychain = keychainStorage();
    // False when there is no keychain.
    return keychain && keychain->appDisable();
}

// --- the persisted values ---------------------------------------------------------------------

uint64_t QvlAppLaunch::launchTime() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return launchTime_;
}

void QvlAppLaunch::setLaunchTime(uint64_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    launchTime_ = value;
    saveLocked();
}

uint64_t QvlAppLaunch::terminationTime() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return terminationTime_;
}

void QvlAppLaunch::setTerminationTime(uint64_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    terminationTime_ = value;
    saveLocked();
}

bool QvlAppLaunch::isCrashed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return isCrashed_;
}

void QvlAppLaunch::setIsCrashed(bool value) {
    std::lock_guard<std::mutex> lock(mutex_);
    isCrashed_ = value;
    saveLocked();
}

std::vector<QvlAppLaunchPing> QvlAppLaunch::pingsQueue() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pingsQueue_;
}

void QvlAppLaunch::setPingsQueue(std::vector<QvlAppLaunchPing> pings) {
    std::lock_guard<std::mutex> lock(mutex_);
    pingsQueue_ = std::move(pings);
    saveLocked();
}

void QvlAppLaunch::appendPing(const QvlAppLaunchPing& ping) {
    std::lock_guard<std::mutex> lock(mutex_);
    pingsQueue_.push_back(ping);
    saveLocked();
}

std::vector<QvlAppLaunchPing> QvlAppLaunch::takeAllPings() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Takes the pings out and saves, so the stored record no longer holds them.
    std::vector<QvlAppLaunchPing> taken = std::exchange(pingsQueue_, {});
    saveLocked();
    return taken;
}

void QvlAppLaunch::returnPings(const std::vector<QvlAppLaunchPing>& pings) {
    if (pings.empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // Put back at the front so the queue stays oldest-first. `archiveLocked` keeps the newest
    // pings, so any over the limit are dropped from the front.
    pingsQueue_.insert(pingsQueue_.begin(), pings.begin(), pings.end());
    saveLocked();
}

// --- session steps ----------------------------------------------------------------------------

void QvlAppLaunch::resetSession(uint64_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    // `true` marks the session as running; only `pauseSession` clears it. A record still found
    // running at the next launch is counted as a crash.
    isCrashed_ = true;
    launchTime_ = now;
    terminationTime_ = now;
    saveLocked();
}

void QvlAppLaunch::continueSession(uint64_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    isCrashed_ = true;
    // Unsigned arithmetic: the session keeps its length, the time away is left out.
    launchTime_ = launchTime_ - terminationTime_ + now;
    terminationTime_ = now;
    saveLocked();
}

void QvlAppLaunch::pauseSession(uint64_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    isCrashed_ = false;
    terminationTime_ = now;
    saveLocked();
}

void QvlAppLaunch::createPing() {
    if (appDisabled()) return;
    QvlAppLaunchPing ping;
    ping.createdTimestamp = QvlUtil::timeNowInSecondsFloor();
    int64_t duration = -1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ping.isCrashed = isCrashed_;
        // A running (crashed) session is queued with duration 0. Otherwise the duration is kept
        // only when termination ≥ launch and the gap is at most one day; -1 means nothing was
        // queued.
        if (isCrashed_) {
            duration = 0;
        } else if (terminationTime_ >= launchTime_ && terminationTime_ - launchTime_ < static_cast<uint64_t>(kSecondsPerDay + 1)) {
            duration = static_cast<int64_t>(terminationTime_ - launchTime_);
        }
        if (duration >= 0) {
            ping.duration = static_cast<int32_t>(duration);
            pingsQueue_.push_back(ping);
            saveLocked();
        }
    }
    // Logging happens after the lock is released.
    if (duration < 0) {
        broadcast(2, "Failed to create Launch Ping, duration is invalid");
        return;
    }
    broadcast(2, text::format("Create Launch Ping: duration %d is crashed %d", ping.duration, ping.isCrashed ? 1 : 0));
}

// --- storing ------------------------------------------------------------------------------------

void QvlAppLaunch::save() {
    std::lock_guard<std::mutex> lock(mutex_);
    saveLocked();
}

void QvlAppLaunch::saveLocked() const {
    // Nothing is stored while the app is disabled. `appDisabled` takes `keychainMutex_` while the
    // caller holds `mutex_`.
    if (appDisabled()) return;
    UserDefaults::setObjectForKey(kAppLaunchDataObjectKey, archiveLocked());
}

Value QvlAppLaunch::archive() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return archiveLocked();
}

Value QvlAppLaunch::archiveLocked() const {
    auto keychain = keychainStorage();
    // A negative limit, or no keychain at all, means no limit from the keychain.
    const int64_t limit = keychain ? text::integerValue(keychain->launchPingLimit()) : -1;
    // Never more than a stored record may hold, so that it can be read back.
    size_t kept = limit < 0 ? pingsQueue_.size() : std::min(pingsQueue_.size(), static_cast<size_t>(limit));
    kept = std::min(kept, kMaxStoredPings);
    Value pings = Value::array();
    // Keeps the newest `kept` pings: with 12 queued and a limit of 5, indices 7 to 11 are stored.
    // When `kept` is 0 the list is empty.
    for (size_t i = pingsQueue_.size() - kept; i < pingsQueue_.size(); ++i) pings.push_back(pingsQueue_[i].archive());
    return Value{{"launchTimeInSeconds", launchTime_},
                 {"terminationTimeInSeconds", terminationTime_},
                 {"isCrashed", isCrashed_},
                 {"delayedPingsQueue", std::move(pings)}};
}

} // namespace quorvel
