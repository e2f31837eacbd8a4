#include "foundation/QvlErrorReporter.h"

#include "foundation/QvlLogger.h"

namespace quorvel {

// filled in with the error pings
QvlErrorReporter::QvlErrorReporter(std::weak_ptr<QvlLogger> logger) : logger_(std::move(logger)) {}

// filled in with the error pings
QvlErrorReporter::QvlErrorReporter(const std::shared_ptr<QvlWorkerContext>& worker, int) : worker_(worker) {}

// filled in with the error pings
QvlErrorReporter::~QvlErrorReporter() = default;

// filled in with the error pings
std::shared_ptr<QvlLogger> QvlErrorReporter::logger() const { return logger_.lock(); }

// filled in with the error pings
void QvlErrorReporter::reportErrorWithCodeMessage(int, const std::string&) {}

// filled in with the error pings
void QvlErrorReporter::reportExceptionInMethod(const std::exception*, const std::string&) {}

} // namespace quorvel
