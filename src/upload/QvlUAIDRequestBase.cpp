/*
 * Holds the steps every identifier ping shares. initWithWorker builds the URL once, from the
 * kind's template, the global variables, the kind's extra parameters and the device id rules.
 * storePingForUpload then queues a write of that URL, with the kind's message type, processor id
 * and method, into the upload table on the engine's cache queue. The base's own template,
 * processor id, message type and description only log that a kind must give them.
 */
#include "upload/QvlUAIDRequestBase.h"

#include "foundation/QvlWorkerContext.h"
#include "foundation/QvlCache.h"
#include "foundation/QvlDeviceIdAccess.h"
#include "foundation/QvlDispatchSafe.h"
#include "foundation/QvlGlobalsStorage.h"
#include "foundation/QvlLogger.h"
#include "foundation/QvlUrlParser.h"
#include "foundation/QvlUtil.h"
#include "platform/Text.h"

namespace quorvel {

namespace {

constexpr unsigned kLevelInfo = 2;
constexpr unsigned kLevelError = 3;
constexpr unsigned kLevelDebug = 5;

} // namespace

// Empty when the engine is gone, it has no globals, or the key is missing.
std::string QvlUAIDRequestBase::globalText(const std::string& key) const {
    auto engine = worker_.lock();
    auto globals = engine ? engine->globals() : nullptr;
    return globals ? text::scalarText(globals->objectForKey(key)) : std::string();
}

void QvlUAIDRequestBase::logAbstract(const char* method) const {
    auto engine = worker_.lock();
    if (auto l = engine ? engine->logger() : nullptr) {
        l->logWithLevelFormat(kLevelDebug, "ERROR! The method %s is abstract. Should be implemented by the subclass.", method);
    }
}

// With no template of its own, the base makes initWithWorker fail, so create returns null for it.
std::optional<std::string> QvlUAIDRequestBase::urlFormat() const {
    logAbstract("urlFormat");
    return std::nullopt;
}

int32_t QvlUAIDRequestBase::processorId() const {
    logAbstract("processorId");
    return 0;
}

int32_t QvlUAIDRequestBase::messageType() const {
    logAbstract("messageType");
    return -1;
}

std::string QvlUAIDRequestBase::desc() const {
    logAbstract("desc");
    return std::string();
}

bool QvlUAIDRequestBase::initWithWorker(const std::shared_ptr<QvlWorkerContext>& worker) {
    if (!worker) return false;
    // Set before urlFormat runs, since a kind's template is read from the globals through worker_.
    worker_ = worker;
    const std::optional<std::string> format = urlFormat();
    if (!format || format->empty()) return false;

    auto globals = worker->globals();
    QvlUrlParser parser(worker->logger());
    parser.setDictionary(globals ? globals->globalsDict() : Value::object());
    // When the globals give no preferred protocol, the URL uses "https".
    if (parser.valueForKey("zub_prefprotocol").empty()) parser.setValueForKey(Value("https"), Value("zub_prefprotocol"));

    // The identifier goes out only while advertising tracking is allowed and the user has
    // not opted out (the stored flag included); otherwise the ping says "opted out".
    const bool mayUseId = QvlDeviceIdAccess::deviceIdAllowed(*worker);
    // While the id may not be used, quid_ stays empty, and that empty value then fills both
    // "zub_deviceid" and "zub_quid".
    quid_ = mayUseId ? globalText("zub_deviceid") : std::string();
    parser.addDictionary(additionalParameters());
    // These keys are set after the kind's parameters are added.
    parser.setValueForKey(Value(mayUseId ? "" : "true"), Value("zub_useroptout"));
    parser.setValueForKey(Value(quid_), Value("zub_deviceid"));
    parser.setValueForKey(Value(quid_), Value("zub_quid"));

    bool complete = false;
    // The URL is kept only when the parse is complete and gives text; otherwise url_ stays empty,
    // both the template and the partial result are logged, and create returns null.
    const std::string result = parser.parseWithResult(format, &complete);
    if (!result.empty() && complete) {
        url_ = result;
        return true;
    }
    if (auto l = worker->logger()) {
        l->logWithLevelFormat(kLevelDebug, "%s URL Format: %s", desc().c_str(), format->c_str());
        l->logWithLevelFormat(kLevelError, "%s URL Incomplete:  %s", desc().c_str(), result.c_str());
    }
    return false;
}

void QvlUAIDRequestBase::storePingForUpload() {
    auto engine = worker_.lock();
    if (!engine) return;
    // The request holds itself until the queued write runs, while the engine is held only weakly.
    // The time is taken now, so the row's time stamp is that of this call, not of the write.
    auto self = shared_from_this();
    std::weak_ptr<QvlWorkerContext> weakEngine = engine;
    const double now = QvlUtil::timeNowInSecondsAccurate();
    dispatch_async_safe(engine->errorReporter(), engine->dataCacheQueue(), [self, weakEngine, now] {
        auto strongEngine = weakEngine.lock();
        auto database = strongEngine ? strongEngine->meterDatabase() : nullptr;
        if (!database) return;
        // A row that could not be written is reported by the store; only a written one is announced.
        if (!database->insertRecord(self->url(), self->messageType(), QvlCache::kTableUpload, now, self->processorId(),
                                    self->requestMethod(), self->quid())) {
            return;
        }
        if (auto l = strongEngine->logger()) {
            l->logWithLevelFormat(kLevelInfo, "%s Ping is created and saved to Upload", self->desc().c_str());
        }
    });
}

} // namespace quorvel
