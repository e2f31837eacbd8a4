#pragma once
// Numbered, expected failures (codes 1 to 18) and caught exceptions of one engine. Counts
// are turned periodically (and at shutdown) into error pings in the ping store.
#include "quorvel/QuorvelPlatform.h"

#include <exception>
#include <memory>
#include <string>

namespace quorvel {

class QvlLogger;
class QvlErrorCollection;
class QvlWorkerContext;
class SerialQueue;
class Timer;

class QvlErrorReporter : public std::enable_shared_from_this<QvlErrorReporter> {
public:
    /// Null (with the broadcast line "Worker is required") when there is no engine.
    static std::shared_ptr<QvlErrorReporter> create(const std::shared_ptr<QvlWorkerContext>& worker);
    virtual ~QvlErrorReporter();

    virtual std::shared_ptr<QvlLogger> logger() const;
    void startReporting();
    std::string errorURLString() const;
    void reportErrorWithCodeFormat(int code, const char* format, ...) __attribute__((format(printf, 3, 4)));
    virtual void reportErrorWithCodeMessage(int code, const std::string& message);
    /// `exception` is null for a thrown value that is not a std::exception.
    virtual void reportExceptionInMethod(const std::exception* exception, const std::string& method);
    void createErrorPings();
    void createErrorPingForUploadWithMessage(const std::string& message);
    void startErrorReportingTimer();
    void stopErrorReportingTimer();
    void performErrorsPingCreation();
    void processShutdown();
    void cleanup();

    std::shared_ptr<QvlErrorCollection> errorCollection() const { return errorCollection_; }
    std::shared_ptr<SerialQueue> errorReporterQueue() const { return errorReporterQueue_; }

protected:
    /// For test doubles that only record reports.
    explicit QvlErrorReporter(std::weak_ptr<QvlLogger> logger);
    QvlErrorReporter(const std::shared_ptr<QvlWorkerContext>& worker, int);

    std::weak_ptr<QvlLogger> logger_;
    std::weak_ptr<QvlWorkerContext> worker_;
    std::shared_ptr<QvlErrorCollection> errorCollection_;
    std::shared_ptr<SerialQueue> errorReporterQueue_;
    std::shared_ptr<Timer> errorReportingTimer_;   // touched only on the worker thread
};

} // namespace quorvel
