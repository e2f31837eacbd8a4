#include "upload/QvlCATLogger.h"

#include "configuration/QvlConfigManager.h"
#include "foundation/QvlWorkerContext.h"
#include "foundation/QvlDeviceIdAccess.h"
#include "foundation/QvlDispatchSafe.h"
#include "foundation/QvlErrorReporter.h"
#include "foundation/QvlGlobalsStorage.h"
#include "foundation/QvlHttpClient.h"
#include "foundation/QvlKeychainStorage.h"
#include "foundation/QvlLogger.h"
#include "foundation/QvlUrlParser.h"
#include "foundation/QvlUtil.h"
#include "platform/JsonBounds.h"
#include "platform/SerialQueue.h"
#include "platform/Text.h"

#include <algorithm>
#include <cinttypes>
#include <deque>

namespace quorvel {
namespace {

/// What an accepted event holds in memory, about: the bytes of its texts and keys, and this
/// share for the bookkeeping of each value (its node, its text's header).
constexpr size_t kHeldBytesPerValue = 64;

/// The fewest characters of a device id that a record's data is cleared of.
constexpr size_t kShortestHiddenId = 8;

/// Removes every occurrence of `needle` from `text`, letters of either case matching.
void removeIgnoringCase(std::string& text, const std::string& needle) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    auto equal = [&lower](char a, char b) { return lower(a) == lower(b); };
    std::string out;
    size_t from = 0;
    for (;;) {
        const auto found =
            std::search(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), needle.begin(), needle.end(), equal);
        if (found == text.end()) break;
        const size_t at = static_cast<size_t>(found - text.begin());
        out.append(text, from, at - from);
        from = at + needle.size();
    }
    if (from == 0) return;
    out.append(text, from, std::string::npos);
    text = std::move(out);
}

} // namespace

std::shared_ptr<QvlCATLogger> QvlCATLogger::create(const std::shared_ptr<QvlWorkerContext>& worker,
                                                   const std::weak_ptr<QvlCATLoggerEventOwner>& eventOwner,
                                                   size_t maxWaitingEvents) {
    if (!worker || eventOwner.expired()) return nullptr;
    return std::shared_ptr<QvlCATLogger>(new QvlCATLogger(worker, eventOwner, maxWaitingEvents));
}

QvlCATLogger::QvlCATLogger(const std::shared_ptr<QvlWorkerContext>& worker, std::weak_ptr<QvlCATLoggerEventOwner> eventOwner,
                           size_t maxWaitingEvents)
    : maxWaitingEvents_(std::max<size_t>(maxWaitingEvents, 1)), worker_(worker), eventOwner_(std::move(eventOwner)),
      httpClient_(QvlHttpClient::create(worker)), catLoggerQueue_(dispatch_queue_create_safe(kQueueLabel)) {
    eventsQueue_.reserve(kMaxQueuedEvents);
    // The collector's answer is never looked at: none of its body is kept.
    if (httpClient_) httpClient_->setResponseBodyLimit(0, QvlHttpClient::OversizedBody::KeepStart);
}

QvlCATLogger::~QvlCATLogger() = default;

std::shared_ptr<QvlCATLoggerEventOwner> QvlCATLogger::eventOwner() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return eventOwner_.lock();
}

std::shared_ptr<QvlWorkerContext> QvlCATLogger::worker() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return worker_.lock();
}

std::string QvlCATLogger::catURLPattern() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return catURLPattern_;
}

bool QvlCATLogger::isEnabled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !catURLPattern_.empty();
}

bool QvlCATLogger::isDestroyed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return destroyed_;
}

size_t QvlCATLogger::pendingEventCount() const {
    std::shared_ptr<SerialQueue> queue;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue = catLoggerQueue_;
    }
    if (!queue) return 0;
    size_t count = 0;
    queue->sync([&] { count = eventsQueue_.size(); });
    return count;
}

size_t QvlCATLogger::waitingEventCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_.size();
}

size_t QvlCATLogger::waitingBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waitingBytes_;
}

uint64_t QvlCATLogger::droppedEventCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return droppedEvents_;
}

void QvlCATLogger::drain() const {
    std::shared_ptr<SerialQueue> queue;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue = catLoggerQueue_;
    }
    if (queue) queue->sync([] {});
}

void QvlCATLogger::log(unsigned level, const std::string& message) const {
    auto worker = this->worker();
    if (auto logger = worker ? worker->logger() : nullptr) logger->logWithLevelMessage(level, message);
}

// --- accepting -------------------------------------------------------------------------------

void QvlCATLogger::logEventFromEventOwner(const Value& event, const std::shared_ptr<QvlCATLoggerEventOwner>& owner) {
    if (!owner || owner != eventOwner()) return;
    if (!event.is_object() || event.empty()) return;
    const auto worker = this->worker();
    if (!worker) return;
    Value record = event;
    // The three keys are the logger's own: an id the owner's event named would pass no check.
    record.erase("zub_deviceid");
    record.erase("zub_quid");
    record.update(capturedGlobalParameters(*worker));
    enqueue(std::move(record));
}

Value QvlCATLogger::capturedGlobalParameters(const QvlWorkerContext& worker) const {
    // Decided now, as the call is made: a record of a call made while the user was opted out
    // never carries the id, even when it is posted after an opt-in (it may wait behind a slow
    // endpoint or for the configuration). Posting checks again (see addUserFields).
    if (!QvlDeviceIdAccess::deviceIdAllowed(worker)) return QvlDeviceIdAccess::heldBackVariables();
    Value fields = {{"zub_useroptout", ""}};
    const auto globals = worker.globals();
    const auto deviceId = globals ? globals->objectForKey(std::string("zub_deviceid")) : std::nullopt;
    if (deviceId && !deviceId->is_null() && !deviceId->is_discarded()) {
        fields["zub_deviceid"] = *deviceId;
        fields["zub_quid"] = *deviceId;
    }
    return fields;
}

void QvlCATLogger::dropOldestWaiting() {
    waitingBytes_ -= waiting_.front().bytes;
    waiting_.pop_front();
    if (batchRemaining_ > 0) --batchRemaining_;   // it was the running task's
    ++droppedEvents_;
}

void QvlCATLogger::enqueue(Value event) {
    // Counted before the lock: walking a call's megabyte of text is no reason to hold it.
    const size_t bytes = bounds::footprint(event, kHeldBytesPerValue);
    bool postTask = false;
    bool firstDrop = false;
    size_t waitingCount = 0;
    size_t waitingBytes = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!destroyed_) {
            const uint64_t droppedBefore = droppedEvents_;
            // The newest event always stays, even one larger than the byte bound on its own.
            while (!waiting_.empty() &&
                   (waiting_.size() + 1 > maxWaitingEvents_ || waitingBytes_ + bytes > kMaxWaitingBytes))
                dropOldestWaiting();
            waiting_.push_back(WaitingEvent{std::move(event), bytes});
            waitingBytes_ += bytes;
            if (droppedEvents_ != droppedBefore) {
                firstDrop = !overflowLogged_;
                overflowLogged_ = true;
                waitingCount = waiting_.size();
                waitingBytes = waitingBytes_;
            }
            postTask = !takePosted_;
            takePosted_ = true;
        } else {
            postTask = true;   // switched off: the queue wrapper refuses it with its log line
        }
    }
    if (firstDrop) {
        log(3, text::format("Event log endpoint does not keep up: %zu events (%zu bytes) wait, at most %zu events or "
                            "%zu bytes are kept; the oldest are dropped until it catches up",
                            waitingCount, waitingBytes, maxWaitingEvents_, kMaxWaitingBytes));
    }
    // One task takes every event that waits when it starts, so the logger's queue holds
    // one task per batch, not one per event.
    if (postTask) post("registerEvent:", &QvlCATLogger::registerWaitingEvents, Value());
}

void QvlCATLogger::registerWaitingEvents(const Value&) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        batchRemaining_ = waiting_.size();
        takePosted_ = false;   // later events need a task of their own, queued behind this one
    }
    for (;;) {
        Value event;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (batchRemaining_ == 0 || waiting_.empty()) break;
            event = std::move(waiting_.front().event);
            waitingBytes_ -= waiting_.front().bytes;
            waiting_.pop_front();
            --batchRemaining_;
        }
        registerEvent(std::move(event));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (waiting_.empty()) overflowLogged_ = false;   // caught up: the outage, if any, is over
}

void QvlCATLogger::post(const char* method, void (QvlCATLogger::*step)(const Value&), Value argument) {
    std::shared_ptr<SerialQueue> queue;
    std::shared_ptr<QvlWorkerContext> worker;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue = catLoggerQueue_;
        worker = worker_.lock();
    }
    // Asked outside the lock: the engine's getters take the engine's own locks.
    const auto reporter = worker ? worker->errorReporter() : nullptr;
    // A switched-off logger has no queue: the wrapper refuses the work with its log line.
    std::weak_ptr<QvlCATLogger> weak = weak_from_this();
    dispatch_async_safe(reporter, queue, [weak, step, method, reporter, argument = std::move(argument)] {
        auto self = weak.lock();
        if (!self) return;
        qvl_run_catching(reporter, method, [&] { ((*self).*step)(argument); });
    });
}

void QvlCATLogger::registerEvent(Value event) {
    if (eventsQueue_.size() >= kMaxQueuedEvents) eventsQueue_.clear();
    // The event waits until the configuration's answer about the template has arrived: the
    // ready flag alone says nothing yet (it is set before the template is handed over), so
    // only setCatURLPattern may switch the logger off.
    eventsQueue_.push_back(std::move(event));   // moved: a call's megabyte is not copied here
    if (isEnabled()) handlePendingEvents();
}

// --- the template ------------------------------------------------------------------------------

void QvlCATLogger::setCatURLPattern(const std::string& pattern) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (destroyed_) return;   // off for good
        catURLPattern_ = pattern;
    }
    post("setCatURLPattern:", &QvlCATLogger::applyCatURLPattern, pattern);
}

void QvlCATLogger::applyCatURLPattern(const Value&) {
    if (isEnabled()) {
        handlePendingEvents();
        return;
    }
    eventsQueue_.clear();
    destroy();
}

// --- sending -----------------------------------------------------------------------------------

void QvlCATLogger::handlePendingEvents() {
    std::shared_ptr<QvlWorkerContext> worker;
    std::shared_ptr<QvlHttpClient> client;
    std::string pattern;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        worker = worker_.lock();
        client = httpClient_;
        pattern = catURLPattern_;
    }
    std::vector<Value> events;
    events.swap(eventsQueue_);   // whatever happens below, the list is empty afterwards
    if (!worker || !client) return;

    const auto globals = worker->globals();
    const Value globalVariables = globals ? globals->globalsDict() : Value::object();
    const auto config = worker->config();
    const std::string userAgent = config ? config->deviceUserAgent() : std::string();

    for (const auto& event : events) {
        Value message = QvlUtil::JSONRepresantableDictionaryForDictionary(event);
        if (!message.is_object()) continue;
        addUserFields(message, *worker, globalVariables);
        message["zub_sendtime"] =
            text::format("%" PRId64, static_cast<int64_t>(QvlUtil::timeNowInMillisecondsAccurate()));
        for (auto it = message.begin(); it != message.end(); ++it) it.value() = QvlUtil::stringforDictionary(it.value());

        QvlUrlParser parser(worker->logger());
        parser.setDictionary(globalVariables);
        parser.addDictionary(message);
        bool complete = true;
        const std::string url = parser.parseWithResult(pattern, &complete);
        if (url.empty() || !complete) return;   // the rest of the list is dropped with it

        const size_t query = url.find('?');
        if (query == std::string::npos) continue;
        client->syncRequestWithHttpMethod("POST", url.substr(0, query), url.substr(query + 1),
                                          Value{{"User-Agent", userAgent}}, kSendTimeout);
    }
}

void QvlCATLogger::addUserFields(Value& message, const QvlWorkerContext& worker, const Value& globalVariables) const {
    // The keys captured when the record was made stay only when the id is still allowed now:
    // a record made before an opt-out and posted after it does not carry it either.
    const bool allowedWhenMade = text::member(message, "zub_useroptout") == Value("");
    if (allowedWhenMade && QvlDeviceIdAccess::deviceIdAllowed(worker)) return;
    const Value capturedId = text::member(message, "zub_deviceid");
    message.update(QvlDeviceIdAccess::heldBackVariables());
    // The value calls return the id itself ("demographicId", "quorvelId", "getQuorvelId" give
    // its digest), and a host's data may hold it: the record's data is posted without it.
    std::vector<std::string> forms;
    auto keep = [&forms](const std::optional<std::string>& form) {
        // A text this short is no identifier, and cutting it would cut unrelated data.
        if (form && form->size() >= kShortestHiddenId) forms.push_back(*form);
    };
    if (auto access = worker.deviceIdAccess()) {
        keep(access->deviceIdWithEncryption(false));
        keep(access->deviceIdWithEncryption(true));
    }
    keep(text::scalarText(text::member(globalVariables, "zub_deviceid")));
    keep(text::scalarText(capturedId));
    for (const char* key : {"zub_param1", "zub_param2"}) {
        auto it = message.find(key);
        if (it == message.end() || !it->is_string()) continue;
        std::string data = it->get<std::string>();
        for (const auto& form : forms) removeIgnoringCase(data, form);
        *it = std::move(data);
    }
}

void QvlCATLogger::destroy() {
    std::shared_ptr<QvlHttpClient> client;
    std::shared_ptr<SerialQueue> queue;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        destroyed_ = true;
        catURLPattern_.clear();
        eventOwner_.reset();
        worker_.reset();
        client = std::move(httpClient_);
        queue = std::move(catLoggerQueue_);   // the running task keeps the queue alive
        waiting_.clear();
        waitingBytes_ = 0;
        batchRemaining_ = 0;
    }
    eventsQueue_.clear();
    eventsQueue_.shrink_to_fit();
}

} // namespace quorvel
