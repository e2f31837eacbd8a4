/*
 * Builds the processor for one entry of the configuration's tag list from the engine, the tag's
 * lower-cased product and cadence, and the product classes' create functions. The product type
 * picks the class. For kjmstatic the cadence chooses between the app-launch, static and default
 * processors, and for kjmvideo it chooses the ad or video member. kjmvideo tags are gathered into
 * one composed processor, which is returned only by the call that created it. The factory holds
 * that composition weakly and drops it when a pid not above the last one starts a new pass; one
 * mutex guards the worker, the composition and the last pid.
 */
#include "processing/QvlDataProcessFactory.h"

#include "configuration/QvlConfigManager.h"
#include "foundation/QvlWorkerContext.h"
#include "foundation/QvlErrorReporter.h"
#include "foundation/QvlLogger.h"
#include "platform/Text.h"
#include "processing/QvlAppLaunchDataProcess.h"
#include "processing/QvlBaseDataProcessor.h"
#include "processing/QvlDataProcess.h"
#include "processing/QvlDataProcessor.h"
#include "processing/QvlHbqDataProcessor.h"
#include "processing/QvlID3DataProcessor.h"
#include "processing/QvlKJMAdDataProcess.h"
#include "processing/QvlKJMStaticDataProcessor.h"
#include "processing/QvlKJMVideoDataProcess.h"
#include "processing/QvlQmoDataProcessor.h"
#include "processing/QvlPVXComposedDataProcessor.h"

#include <string>

namespace quorvel {

namespace {

using WorkerPtr = std::shared_ptr<QvlWorkerContext>;
using ProcessorPtr = std::shared_ptr<QvlBaseDataProcessor>;

// One place per product class. Each product processor is plugged in here when it exists.

/// Types 0 "id3", 2 "tqzid3", 3 "lxbm": QvlID3DataProcessor.
ProcessorPtr makeID3DataProcessor(const WorkerPtr& worker, int64_t pid) { return QvlID3DataProcessor::create(worker, pid); }

/// Types 1 "tqz", 4 "ypx", 5 "kwd", 10 any other, and "kjmstatic" of other cadences: QvlDataProcess.
ProcessorPtr makeDataProcess(const WorkerPtr& worker, int64_t pid) { return QvlDataProcess::create(worker, pid); }

/// Type 6 "hbq": QvlHbqDataProcessor.
ProcessorPtr makeHbqDataProcessor(const WorkerPtr& worker, int64_t pid) { return QvlHbqDataProcessor::create(worker, pid); }

/// Type 7 "kjmvideo", cadence other than "streamduration": QvlKJMVideoDataProcess.
ProcessorPtr makeKJMVideoDataProcess(const WorkerPtr& worker, int64_t pid) { return QvlKJMVideoDataProcess::create(worker, pid); }

/// Type 7 "kjmvideo", cadence "streamduration": QvlKJMAdDataProcess, whose `composerDelegate`
/// is the composition.
ProcessorPtr makeKJMAdDataProcess(const WorkerPtr& worker, int64_t pid,
                                  const std::shared_ptr<QvlPVXComposedDataProcessor>& composition) {
    // A null from create is handed back unchanged, and the caller decides whether that counts as a
    // failure.
    auto ad = QvlKJMAdDataProcess::create(worker, pid);
    // The link is weak, so the member does not keep the composition alive.
    if (ad) ad->setComposerDelegate(std::weak_ptr<QvlComposerDelegate>(composition));
    return ad;
}

/// Type 8 "kjmstatic", cadence "appstart": QvlAppLaunchDataProcess.
ProcessorPtr makeAppLaunchDataProcess(const WorkerPtr& worker, int64_t pid) { return QvlAppLaunchDataProcess::create(worker, pid); }

/// Type 8 "kjmstatic", cadence "impression": QvlKJMStaticDataProcessor.
ProcessorPtr makeKJMStaticDataProcessor(const WorkerPtr& worker, int64_t pid) {
    return QvlKJMStaticDataProcessor::create(worker, pid);
}

/// Type 9 "qmovideo": QvlQmoDataProcessor.
ProcessorPtr makeQmoDataProcessor(const WorkerPtr& worker, int64_t pid) { return QvlQmoDataProcessor::create(worker, pid); }

// Gives an empty string for a tag that is not an object, a missing key or a non-string value, so
// such tags fall to the default branches. Lower-casing is ASCII only; e.g.
// {"zub_cadence":"AppStart"} gives "appstart".
std::string lowercasedText(const Value& tag, const char* key) {
    if (!tag.is_object()) return {};
    auto it = tag.find(key);
    if (it == tag.end() || !it->is_string()) return {};
    return text::toLowerAscii(it->get<std::string>());
}

} // namespace

// The constructor is protected and make_shared cannot reach it, so the shared pointer is built
// from a plain new.
std::shared_ptr<QvlDataProcessFactory> QvlDataProcessFactory::create() {
    return std::shared_ptr<QvlDataProcessFactory>(new QvlDataProcessFactory());
}

// Null once the engine is gone; the factory never keeps the engine alive.
std::shared_ptr<QvlWorkerContext> QvlDataProcessFactory::worker() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return worker_.lock();
}

void QvlDataProcessFactory::setWorker(std::weak_ptr<QvlWorkerContext> worker) {
    std::lock_guard<std::mutex> lock(mutex_);
    worker_ = std::move(worker);
}

// Null when no kjmvideo tag of the current pass made a composition, or when the engine has
// released it.
std::shared_ptr<QvlPVXComposedDataProcessor> QvlDataProcessFactory::composedDataProcessor() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return composedDataProcessor_.lock();
}

std::shared_ptr<QvlDataProcessor> QvlDataProcessFactory::createDataProcessWithPid(int64_t pid) {
    auto engine = worker();
    // Without an engine this only logs at level 4; no error 6 is reported.
    if (!engine) {
        QvlLogger::postLogLevelMessage(4, "Worker is required");
        return nullptr;
    }
    auto configManager = engine->config();
    // A negative pid or a missing configuration gives a null tag, which lowercasedText turns into
    // an empty product and cadence.
    const Value tag = configManager && pid >= 0 ? configManager->tagInfoForProcessorWithIndex(static_cast<size_t>(pid)) : Value();
    // The factory compares the keys lower-cased; the processor reads them as they stand.
    const std::string product = lowercasedText(tag, "zub_product");
    const std::string cadence = lowercasedText(tag, "zub_cadence");

    std::shared_ptr<QvlPVXComposedDataProcessor> composition;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A new pass over a tag list must not feed a composition of the previous one that a
        // queued task or a timer still keeps alive.
        if (pid <= lastPid_) composedDataProcessor_.reset();
        // Recorded for the next call; e.g. pids 0, 1, 2 keep one composition, and a following 0 (0
        // <= 2) drops it.
        lastPid_ = pid;
        // Still null when the engine has released the composition, in which case the next kjmvideo
        // tag makes a new one.
        composition = composedDataProcessor_.lock();
    }

    std::shared_ptr<QvlDataProcessor> result;
    bool made = false;
    switch (QvlBaseDataProcessor::processorTypeForProduct(Value(product))) {
    case kProductTypeKjmVideo: {
        // The first kjmvideo tag of a pass makes the composition and returns it. Later tags return
        // null, because their member lives in the composition.
        if (!composition) {
            composition = QvlPVXComposedDataProcessor::create(engine, pid);
            if (composition) {
                std::lock_guard<std::mutex> lock(mutex_);
                composedDataProcessor_ = composition;
            }
            result = composition;
        }
        if (composition) {
            made = true;
            // Cadence "streamduration" gives the ad member, wired to the composition; any other
            // cadence gives the video member.
            ProcessorPtr member = cadence == "streamduration" ? makeKJMAdDataProcess(engine, pid, composition)
                                                              : makeKJMVideoDataProcess(engine, pid);
            if (member) {
                composition->addDataProcessor(member);
            } else if (!result) {
                made = false;
            }
        }
        break;
    }
    // For kjmstatic, "appstart" and "impression" have their own classes; any other cadence gets
    // the default processor.
    case kProductTypeKjmStatic:
        if (cadence == "appstart") {
            result = makeAppLaunchDataProcess(engine, pid);
        } else if (cadence == "impression") {
            result = makeKJMStaticDataProcessor(engine, pid);
        } else {
            result = makeDataProcess(engine, pid);
        }
        break;
    case kProductTypeID3:
    case kProductTypeTqzID3:
    case kProductTypeLxbm:
        result = makeID3DataProcessor(engine, pid);
        break;
    case kProductTypeHbq:
        result = makeHbqDataProcessor(engine, pid);
        break;
    case kProductTypeQmoVideo:
        result = makeQmoDataProcessor(engine, pid);
        break;
    default:
        result = makeDataProcess(engine, pid);
        break;
    }
    // Any non-null processor counts as made, so error 6 is reached only when a branch produced
    // nothing and set no member.
    if (result) made = true;

    // Covers a failed composition, a failed member of an existing composition and a failed plain
    // processor. A later kjmvideo tag whose member joined the composition returns null without an
    // error.
    if (!made) {
        if (auto reporter = engine->errorReporter()) {
            reporter->reportErrorWithCodeFormat(6, "Failed to create processor woth PID %d", static_cast<int>(pid));
        }
        return nullptr;
    }
    return result;
}

} // namespace quorvel
