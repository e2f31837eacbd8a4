/*
 * Collects error reports by code and turns them into error pings, which are stored in the upload
 * table of the ping store. A report is time-stamped on the caller's thread and then added to the
 * collection on errorReporterQueue_. A one-shot timer on the worker's run-loop thread starts pass
 * after pass. Each pass builds the pings on that queue and then posts back to restart the timer.
 * createErrorPings packs the collection's lines into messages that fit zub_maxlength minus the
 * template length. createErrorPingForUploadWithMessage expands the error URL template against the
 * globals on the cache queue and inserts the result. The worker is held weakly, so every step
 * stops quietly once it is gone.
 */
#include "foundation/QvlErrorReporter.h"

#include "foundation/QvlApiStatusManager.h"
#include "foundation/QvlWorkerContext.h"
#include "foundation/QvlCache.h"
#include "foundation/QvlDeviceIdAccess.h"
#include "foundation/QvlDispatchSafe.h"
#include "foundation/QvlErrorCollection.h"
#include "foundation/QvlGlobalsStorage.h"
#include "foundation/QvlKeychainStorage.h"
#include "foundation/QvlLogger.h"
#include "foundation/QvlMappingDictionary.h"
#include "foundation/QvlUrlParser.h"
#include "foundation/QvlUtil.h"
#include "platform/Clock.h"
#include "platform/PlatformSettings.h"
#include "platform/RunLoopThread.h"
#include "platform/Text.h"

#include <cmath>
#include <cstdarg>
#include <stdexcept>
#include <vector>

namespace quorvel {

namespace {
// Only codes 1 to 18 are accepted, although the collection has a slot 0.
constexpr int kMinCode = 1;
constexpr int kMaxCode = 18;
// Default URL length limit, counted in UTF-16 units as utf16Length measures it.
constexpr long kDefaultMaxLength = 1800;
constexpr int kErrorPingMessageType = 10;
constexpr int kUploadTable = 0;
constexpr int kErrorPingProcessorId = 100;
} // namespace

std::shared_ptr<QvlErrorReporter> QvlErrorReporter::create(const std::shared_ptr<QvlWorkerContext>& worker) {
    // Without a worker, nothing is built; the failure is logged at level 4 and the caller gets
    // null.
    if (!worker) {
        QvlLogger::postLogLevelMessage(4, "Worker is required");
        return nullptr;
    }
    return std::shared_ptr<QvlErrorReporter>(new QvlErrorReporter(worker, 0));
}

// Logger-only reporter: with no worker, startReporting, the keychain URL override and ping storage
// all do nothing.
QvlErrorReporter::QvlErrorReporter(std::weak_ptr<QvlLogger> logger)
    : logger_(std::move(logger)),
      errorCollection_(std::make_shared<QvlErrorCollection>()),
      errorReporterQueue_(dispatch_queue_create_safe("com.quorvelkestro.errorReporterQueue")) {}

QvlErrorReporter::QvlErrorReporter(const std::shared_ptr<QvlWorkerContext>& worker, int)
    : logger_(worker->logger()),
      worker_(worker),
      errorCollection_(std::make_shared<QvlErrorCollection>()),
      errorReporterQueue_(dispatch_queue_create_safe("com.quorvelkestro.errorReporterQueue")) {}

QvlErrorReporter::~QvlErrorReporter() {
    worker_.reset();
    // A timer left behind only holds a weak reference to us; invalidate it anyway.
    if (errorReportingTimer_) errorReportingTimer_->invalidate();
}

std::shared_ptr<QvlLogger> QvlErrorReporter::logger() const { return logger_.lock(); }

void QvlErrorReporter::reportErrorWithCodeMessage(int code, const std::string& message) {
    // Out-of-range codes are dropped without being logged.
    if (code < kMinCode || code > kMaxCode) return;
    if (auto log = logger()) log->logWithLevelMessage(5, "Reporting error (" + std::to_string(code) + "): " + message);
    // The time is taken before the hop, so a queue delay does not shift the report time.
    const double now = Clock::shared()->nowSeconds();
    auto collection = errorCollection_;
    // The collection is captured by shared pointer, so the block still works if the reporter is
    // gone. A null reporter from lock() only means that a throw goes unreported.
    dispatch_async_safe(weak_from_this().lock(), errorReporterQueue_, [collection, code, message, now] {
        collection->addErrorWithCodeMessage(code, message, now);
    });
}

void QvlErrorReporter::reportErrorWithCodeFormat(int code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    bool built = false;
    const std::string message = text::vformat(format ? format : "", args, &built);
    va_end(args);
    if (!built) {
        // A message that cannot be built is reported as a caught failure, not as empty text.
        const std::runtime_error failure("bad format");
        reportExceptionInMethod(&failure, "reportErrorWithCode:format:");
        return;
    }
    reportErrorWithCodeMessage(code, message);
}

void QvlErrorReporter::reportExceptionInMethod(const std::exception* exception, const std::string& method) {
    Value record;
    if (auto worker = worker_.lock()) {
        // The exception is recorded as the API status's last error under 1008, and the returned
        // record is only logged.
        if (auto status = worker->apiStatusManager()) record = status->setLastErrorForCodeWithException(1008, exception);
    }
    const std::string message = "Catched exception in " + method;
    if (auto log = logger()) log->logWithLevelMessage(3, message + " " + text::describe(record));
    // Every caught exception is also counted under code 14.
    reportErrorWithCodeMessage(14, message);
}

void QvlErrorReporter::startReporting() {
    auto worker = worker_.lock();
    if (!worker) return;
    auto thread = worker->workerThread();
    if (!thread) return;
    std::weak_ptr<QvlErrorReporter> weak = weak_from_this();
    // errorReportingTimer_ is handled on the worker thread: here by post, and later from the
    // timer's own callback.
    thread->post([weak] {
        if (auto self = weak.lock()) self->startErrorReportingTimer();
    });
}

void QvlErrorReporter::startErrorReportingTimer() {
    // The timer does not repeat, so once it has fired it is invalid and the next start schedules a
    // fresh one.
    if (errorReportingTimer_ && errorReportingTimer_->isValid()) return;
    auto worker = worker_.lock();
    if (!worker) return;
    const double interval = worker->configLogReportInterval();
    // An interval below one second turns periodic reporting off.
    if (interval < 1) return;
    auto thread = worker->workerThread();
    if (!thread) return;
    std::weak_ptr<QvlErrorReporter> weak = weak_from_this();
    // The weak capture keeps the timer from holding the reporter alive.
    errorReportingTimer_ = thread->scheduleTimer(interval, false, [weak] {
        if (auto self = weak.lock()) self->performErrorsPingCreation();
    });
}

void QvlErrorReporter::stopErrorReportingTimer() {
    if (errorReportingTimer_ && errorReportingTimer_->isValid()) errorReportingTimer_->invalidate();
    errorReportingTimer_.reset();
}

void QvlErrorReporter::performErrorsPingCreation() {
    std::weak_ptr<QvlErrorReporter> weak = weak_from_this();
    // Building the pings before restarting means the next interval counts from the end of this
    // pass.
    dispatch_async_safe(weak_from_this().lock(), errorReporterQueue_, [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->createErrorPings();
        self->startReporting();
    });
}

void QvlErrorReporter::processShutdown() {
    std::weak_ptr<QvlErrorReporter> weak = weak_from_this();
    // Synchronous, so shutdown waits until the reports already queued and their pings are written.
    dispatch_sync_safe(weak_from_this().lock(), errorReporterQueue_, [weak] {
        if (auto self = weak.lock()) self->createErrorPings();
    });
}

void QvlErrorReporter::cleanup() {
    auto worker = worker_.lock();
    auto thread = worker ? worker->workerThread() : nullptr;
    // With no thread to post to, the timer is stopped on the caller's thread.
    if (!thread) {
        stopErrorReportingTimer();
        return;
    }
    std::weak_ptr<QvlErrorReporter> weak = weak_from_this();
    thread->post([weak] {
        if (auto self = weak.lock()) self->stopErrorReportingTimer();
    });
}

std::string QvlErrorReporter::errorURLString() const {
    if (auto worker = worker_.lock()) {
        if (auto keychain = worker->keychainStorage()) {
            const std::string configured = keychain->errorURL();
            if (!configured.empty()) return configured;
        }
    }
    // A non-empty keychain URL replaces this default template. The |!...!| placeholders are filled
    // by QvlUrlParser.
    return "|!zub_prefProtocol!|://" + PlatformSettings::shared().collectionHostTemplate() +
           "/cgi-bin/error?message=|!(zub_errorMessage)!|,c13_|![zub_appid]!|,c16_|![zub_sdkver]!|,"
           "c8_|![zub_devGroup]!|,c7_|![zub_osGroup]!|,c10_|![zub_platform]!|,c14_|![zub_osversion]!|,"
           "ci_|![zub_clientid]!|";
}

void QvlErrorReporter::createErrorPings() {
    auto log = logger();
    const int32_t count = errorCollection_->numberOfErrorsCollected();
    if (count < 1) {
        if (log) log->logWithLevelMessage(5, "No errors found for error ping creation");
        return;
    }
    if (log) log->logWithLevelMessage(5, "Creating error ping for " + std::to_string(count) + " error(s)");
    const std::vector<std::string> lines = errorCollection_->stringsForCollection();

    long maxLength = kDefaultMaxLength;
    auto worker = worker_.lock();
    if (worker) {
        if (auto globals = worker->globals()) {
            auto configured = globals->objectForKey(std::string("zub_maxlength"));
            if (configured && !QvlUtil::isNullOrEmpty(*configured)) {
                const int64_t value = text::integerValue(configured->get<std::string>());
                // Only a positive zub_maxlength counts, capped at 2^30; any other value leaves
                // 1800.
                if (value >= 1) maxLength = static_cast<long>(std::min<int64_t>(value, 1L << 30));
            }
        }
    }
    const long templateLength = static_cast<long>(text::utf16Length(errorURLString()));
    // When the template alone exceeds the limit, no split is made and all lines go into one ping.
    // Example: a limit of 1800 and a 300-unit template give a budget of 1500. Lines of 700, 700
    // and 200 units then fill 1400, the third line would reach 1600, so the first two are sent and
    // the third starts a new message.
    const bool unlimited = templateLength > maxLength;
    const long budget = maxLength - templateLength;

    std::string message;
    size_t messageLength = 0;
    for (const auto& line : lines) {
        if (line.empty()) continue;
        const size_t lineLength = text::utf16Length(line);
        if (!unlimited && static_cast<long>(messageLength + lineLength) > budget) {
            createErrorPingForUploadWithMessage(message);
            message.clear();
            messageLength = 0;
        }
        if (!message.empty()) message += "|";
        message += line;
        messageLength += lineLength;
    }
    if (!message.empty()) createErrorPingForUploadWithMessage(message);
    // The counts are cleared only after every message has been handed on.
    errorCollection_->resetCollection();

    if (worker) {
        if (auto transferQueue = worker->dataTransferQueue()) {
            std::weak_ptr<QvlWorkerContext> weakWorker = worker;
            // The upload runs asynchronously on the transfer queue, after the inserts made
            // synchronously above.
            dispatch_async_safe(shared_from_this(), transferQueue, [weakWorker] {
                if (auto w = weakWorker.lock()) w->uploadErrors();
            });
        }
    }
}

void QvlErrorReporter::createErrorPingForUploadWithMessage(const std::string& message) {
    auto worker = worker_.lock();
    if (!worker) return;
    auto globals = worker->globals();
    auto cacheQueue = worker->dataCacheQueue();
    if (!globals || !cacheQueue) return;

    // If the mapping through the global CMS map fails, the ping is built with no extra variables.
    Value variables = Value::object();
    if (auto mapped = QvlMappingDictionary::create(shared_from_this(), Value{{"zub_errormessage", message}},
                                                   globals->globalCmsMap())) {
        variables = mapped->getDictionary();
    }
    const std::string templ = errorURLString();
    std::weak_ptr<QvlWorkerContext> weakWorker = worker;
    // The wait on the cache queue is what lets the block capture this and globals while the call
    // is still running.
    dispatch_sync_safe(shared_from_this(), cacheQueue, [this, weakWorker, globals, variables, templ] {
        auto w = weakWorker.lock();
        if (!w) return;
        auto log = logger();
        QvlUrlParser parser(log);
        parser.setDictionary(globals->globalsDict());
        // Globals without a preferred protocol default to https.
        if (QvlUtil::isNullOrEmpty(parser.dictionary().value("zub_prefprotocol", Value()))) {
            parser.setValueForKey(Value("https"), Value("zub_prefprotocol"));
        }
        parser.addDictionary(QvlUtil::clearItem(variables));
        // A template naming the device id gets it only while pings may carry it; one naming
        // "zub_useroptout" says so when it is held back, also before the recorded opt-out
        // has reached the variable.
        if (!QvlDeviceIdAccess::deviceIdAllowed(*w)) parser.addDictionary(QvlDeviceIdAccess::heldBackVariables());
        bool complete = false;
        const std::string url = parser.parseWithResult(templ, &complete);
        const bool hasQuery = url.find('?') != std::string::npos;
        // A usable URL needs every placeholder resolved, a query part and more than 10 UTF-16
        // units.
        const bool good = complete && hasQuery && text::utf16Length(url) > 10;
        if (!hasQuery || !complete) {
            if (log) {
                log->logWithLevelMessage(5, "Error URL Format: " + templ);
                log->logWithLevelMessage(3, "Error URL Incomplete:  " + url);
            }
        }
        if (!good) {
            if (log) {
                for (const auto& error : parser.errors()) log->logWithLevelMessage(2, "Failed to create error ping. " + error);
            }
            return;
        }
        auto cache = w->meterDatabase();
        if (!cache) return;
        // The arrival time is stored as whole seconds.
        const double arrival = std::floor(Clock::shared()->nowSeconds());
        // A failed insert is reported by the store itself (code 13); only a stored ping is announced.
        const bool stored = cache->insertRecord(url, kErrorPingMessageType, kUploadTable, arrival, kErrorPingProcessorId,
                                                std::string("GET"), std::string(""));
        if (stored && log) log->logWithLevelMessage(2, "Error Ping is created and saved to Upload");
    });
}

} // namespace quorvel
