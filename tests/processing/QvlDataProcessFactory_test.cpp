/*
 * Tests check that the factory turns each tag of a loaded configuration into a processor, chosen
 * by product key and cadence, with a queue named after its pid. All kjmvideo tags are folded into
 * one composition made at the first kjmvideo pid. The later kjmvideo pids return null, and their
 * processors are registered with the composition's forwarder and run on its queue. Each build
 * after a load starts a new composition, while an old one still held elsewhere keeps its own
 * members. Bad pids report error 6, and a factory whose weakly held worker is gone returns null
 * and logs a level-4 message.
 */
#include "processing/QvlDataProcessFactory.h"

#include "foundation/QvlLogger.h"
#include "platform/NotificationCenter.h"
#include "processing/QvlAppLaunchDataProcess.h"
#include "processing/QvlBaseDataProcessor.h"
#include "processing/QvlDataProcess.h"
#include "processing/QvlHbqDataProcessor.h"
#include "processing/QvlID3DataProcessor.h"
#include "processing/QvlKJMAdDataProcess.h"
#include "processing/QvlKJMStaticDataProcessor.h"
#include "processing/QvlKJMVideoDataProcess.h"
#include "processing/QvlQmoDataProcessor.h"
#include "processing/QvlPVXComposedDataProcessor.h"

#include "ProcessingTestSupport.h"

#include <atomic>
#include <future>
#include <mutex>
#include <typeindex>
#include <typeinfo>

using namespace quorvel;
using namespace quorvel::testing;
using namespace quorvel::testing::processing;

namespace {

// Never instantiated; its type_index only marks rows for which the factory must return null.
struct NoProcessor {};

// One row per tag, and a row's index in kFactoryCases is the pid the factory is asked for.
struct FactoryCase {
    // The last row's -1 matches no listed product, and the test expects the default processor with
    // type 10 for it, the same as kWuf.
    int product;
    int cadence;
    std::type_index expectedClass;   // NoProcessor: null for the engine
    int64_t expectedType;            // processorType of the returned processor
};

// Product processors that do not exist yet are made as base processors.
const std::type_index kBase = typeid(QvlBaseDataProcessor);
// Compared against typeid of the dereferenced processor, so it matches only when the dynamic type
// is exactly QvlDataProcess and not a subclass.
const std::type_index kDefault = typeid(QvlDataProcess);
const std::type_index kID3Processor = typeid(QvlID3DataProcessor);
const std::type_index kComposition = typeid(QvlPVXComposedDataProcessor);
// Rows holding kNone expect null from createDataProcessWithPid, with -1 as the unused expected
// type.
const std::type_index kNone = typeid(NoProcessor);

// One tag per row; the pid is the row's index.
const FactoryCase kFactoryCases[] = {
    {kID3, kEpisode, kID3Processor, 0},               // QvlID3DataProcessor
    {kTqz, kInterval, kDefault, 1},                   // QvlDataProcess
    {kTqzID3, kEpisode, kID3Processor, 2},            // QvlID3DataProcessor
    {kLxbm, kEpisode, kID3Processor, 3},              // QvlID3DataProcessor
    {kYpx, kImpression, kDefault, 4},                 // QvlDataProcess
    {kKwd, kDaypart, kDefault, 5},                    // QvlDataProcess
    {kHbq, kInterval, typeid(QvlHbqDataProcessor), 6},
    {kKjmVideo, kInterval, kComposition, 7},          // the composition, holding the content processor
    {kKjmVideo, kStreamDuration, kNone, -1},          // the ad processor, inside the composition
    {kKjmStatic, kAppStart, typeid(QvlAppLaunchDataProcess), 8},
    {kKjmStatic, kImpression, typeid(QvlKJMStaticDataProcessor), 8},
    {kKjmStatic, kDaypart, kDefault, 8},              // QvlDataProcess
    {kQmoVideo, kInterval, typeid(QvlQmoDataProcessor), 9},
    {kWuf, kInterval, kDefault, 10},                  // QvlDataProcess
    {kKjmVideoMixedCase, kEpisode, kNone, -1},        // a second content processor in the composition
    {kKjmStatic, kAppStartUpper, typeid(QvlAppLaunchDataProcess), 8},   // the cadence is lower-cased
    {-1, kInterval, kDefault, 10},                    // QvlDataProcess
};
// Row indexes into kFactoryCases: 7 is the first kKjmVideo interval row, 8 the stream-duration row
// and 14 the mixed-case row.
constexpr int64_t kContentPid = 7;
constexpr int64_t kAdPid = 8;
constexpr int64_t kMixedCasePid = 14;

// Pushes the tags in row order, so the configuration's pid for each tag equals its row index.
Value allTags() {
    Value tags = Value::array();
    for (const auto& c : kFactoryCases) tags.push_back(tagEntry(c.product, c.cadence));
    return tags;
}

class QvlDataProcessFactoryTest : public ProcessingTest {
protected:
    // The worker must be set before any build, because buildAll reads the configuration through
    // worker_.
    void SetUp() override {
        ProcessingTest::SetUp();
        factory_ = QvlDataProcessFactory::create();
        factory_->setWorker(worker_);
    }
    /// One pass over the configuration's tag list, as the engine makes it.
    std::vector<std::shared_ptr<QvlDataProcessor>> buildAll() {
        std::vector<std::shared_ptr<QvlDataProcessor>> processors;
        // Pids are walked upward from 0; the order matters because the first kjmvideo pid creates
        // the composition and the later ones join it.
        const auto total = static_cast<int64_t>(worker_->config_->totalProcessors());
        // Null results are pushed too, so the vector stays indexable by pid.
        for (int64_t pid = 0; pid < total; ++pid) processors.push_back(factory_->createDataProcessWithPid(pid));
        return processors;
    }
    // Keeps the forwarder's order, so the comparisons below check both which members were
    // registered and in what order.
    static std::vector<int32_t> pidsOf(const std::vector<std::shared_ptr<QvlBaseDataProcessor>>& processors) {
        std::vector<int32_t> pids;
        for (const auto& p : processors) pids.push_back(p->processorId());
        return pids;
    }

    // Made fresh for each test in SetUp, so no composition carries over between tests.
    std::shared_ptr<QvlDataProcessFactory> factory_;
};

TEST_F(QvlDataProcessFactoryTest, ProductKeyAndCadenceChooseTheProcessor) {
    ASSERT_TRUE(load(allTags()));
    const auto processors = buildAll();
    // Holds because null entries are kept, giving 17 slots for the 17 rows.
    ASSERT_EQ(processors.size(), std::size(kFactoryCases));
    for (size_t pid = 0; pid < processors.size(); ++pid) {
        const auto& c = kFactoryCases[pid];
        const auto& processor = processors[pid];
        if (c.expectedClass == kNone) {
            EXPECT_FALSE(processor) << "pid " << pid;
            continue;
        }
        ASSERT_TRUE(processor) << "pid " << pid;
        EXPECT_EQ(std::type_index(typeid(*processor)), c.expectedClass) << "pid " << pid;
        EXPECT_EQ(processor->processorType(), c.expectedType) << "pid " << pid;
        EXPECT_EQ(processor->processorId(), static_cast<int32_t>(pid));
        ASSERT_TRUE(processor->dataProcessQueue());
        // For pid 7 this expects "com.quorvelkestro.dataProcessQueuePid7"; kjmvideo pids that
        // return null are skipped above, so only standalone processors and the composition are
        // checked.
        EXPECT_EQ(processor->dataProcessQueue()->label(), "com.quorvelkestro.dataProcessQueuePid" + std::to_string(pid));
    }
    // Later kjmvideo tags are no failure.
    EXPECT_TRUE(worker_->reporter_->reports().empty());
}

// Uses the full table: pid 7 holds the composition, and pids 8 and 14 join it as ad and content
// members.
TEST_F(QvlDataProcessFactoryTest, OneCompositionForTheKjmVideoTags) {
    ASSERT_TRUE(load(allTags()));
    const auto processors = buildAll();
    auto composition = std::dynamic_pointer_cast<QvlPVXComposedDataProcessor>(processors[kContentPid]);
    ASSERT_TRUE(composition);
    EXPECT_EQ(factory_->composedDataProcessor(), composition);

    auto forwarder = composition->methodsForwarder();
    ASSERT_TRUE(forwarder);
    const auto contents = forwarder->videoContentDataProcessors();
    const auto ads = forwarder->adDataProcessors();
    // Content members come in pid order, the interval member 7 before the mixed-case member 14.
    EXPECT_EQ(pidsOf(contents), (std::vector<int32_t>{kContentPid, kMixedCasePid}));
    EXPECT_EQ(pidsOf(ads), (std::vector<int32_t>{kAdPid}));
    for (const auto& member : contents) EXPECT_EQ(std::type_index(typeid(*member)), std::type_index(typeid(QvlKJMVideoDataProcess)));
    for (const auto& member : ads) EXPECT_EQ(std::type_index(typeid(*member)), std::type_index(typeid(QvlKJMAdDataProcess)));
    // The ad processor asks the composition for its content processor.
    EXPECT_EQ(std::static_pointer_cast<QvlKJMAdDataProcess>(ads[0])->composerDelegate(),
              std::static_pointer_cast<QvlComposerDelegate>(composition));
    // The mixed-case key makes a member, whose own type compares the key as it stands.
    EXPECT_EQ(contents[1]->processorType(), 10u);
    // The interval member keeps the same type 7 as the composition row at pid 7.
    EXPECT_EQ(contents[0]->processorType(), 7u);
    // The members receive their calls on the composition's queue and have no delegate.
    for (const auto& member : contents) EXPECT_EQ(member->dataProcessQueue(), composition->dataProcessQueue());
    for (const auto& member : ads) EXPECT_EQ(member->dataProcessQueue(), composition->dataProcessQueue());
    // So does the content processors' player-event timer with its pause.
    for (const auto& member : contents) {
        EXPECT_EQ(std::static_pointer_cast<QvlKJMVideoDataProcess>(member)->eventDataProcessor()->dataProcessQueue(),
                  composition->dataProcessQueue());
    }
    for (const auto& member : contents) EXPECT_FALSE(member->delegate());
    // The ad processor finds the interval content processor.
    EXPECT_EQ(composition->contentDataProcessForAdDataProcess(ads[0].get()), contents[0]);
}

// Three tags give the composition at pid 0, a null at pid 1 for the ad tag, and an hbq processor
// at pid 2.
TEST_F(QvlDataProcessFactoryTest, EveryRebuildStartsANewComposition) {
    const Value tags = Value::array({tagEntry(kKjmVideo, kInterval), tagEntry(kKjmVideo, kStreamDuration), tagEntry(kHbq, kInterval)});
    ASSERT_TRUE(load(tags));
    auto first = buildAll();
    auto old = std::dynamic_pointer_cast<QvlPVXComposedDataProcessor>(first[0]);
    ASSERT_TRUE(old);
    EXPECT_FALSE(first[1]);
    ASSERT_TRUE(first[2]);
    // The hbq processor is unaffected by the composition and keeps type 6, as in the main table.
    EXPECT_EQ(first[2]->processorType(), 6u);

    // The engine drops its processors, but a task on the composition's queue still holds
    // the old composition while the next configuration is built.
    std::promise<void> release;
    // A shared future lets the queued lambda wait on it by value, with no reference to a local
    // that could go away.
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> ran{false};
    // Capturing old by value keeps the first composition alive inside its own queue after the
    // engine's vector is cleared.
    old->dataProcessQueue()->async([old, released, &ran] {
        released.wait();
        ran = old->processorId() == 0;
    });
    // Only the engine's references are dropped here; the composition survives through old and the
    // blocked task.
    first.clear();
    ASSERT_TRUE(load(tags));
    auto second = buildAll();
    auto fresh = std::dynamic_pointer_cast<QvlPVXComposedDataProcessor>(second[0]);
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh, old);
    EXPECT_EQ(factory_->composedDataProcessor(), fresh);
    // The fresh composition lists only pids 0 and 1 from the second pass, so members do not pile
    // up across rebuilds.
    EXPECT_EQ(pidsOf(fresh->methodsForwarder()->videoContentDataProcessors()), (std::vector<int32_t>{0}));
    EXPECT_EQ(pidsOf(fresh->methodsForwarder()->adDataProcessors()), (std::vector<int32_t>{1}));
    // The old composition keeps only the members of its own configuration.
    auto oldComposition = old;
    // oldComposition now holds the remaining test-side reference, besides the copy in the waiting
    // task.
    old.reset();
    // One member of each kind shows that the second pass registered nothing with the old
    // composition.
    EXPECT_EQ(oldComposition->methodsForwarder()->videoContentDataProcessors().size(), 1u);
    EXPECT_EQ(oldComposition->methodsForwarder()->adDataProcessors().size(), 1u);
    EXPECT_TRUE(worker_->reporter_->reports().empty());
    oldComposition.reset();
    // Releases the task only after every test-side reference is gone, so the task's own capture is
    // what keeps the old composition usable.
    release.set_value();
    // ran is set only if the captured composition still reports pid 0 when the task finally runs.
    EXPECT_TRUE(waitUntil([&] { return ran.load(); }));
}

TEST_F(QvlDataProcessFactoryTest, KjmVideoTagsWithoutAFirstContentTag) {
    // The ad tag comes first: the composition still belongs to the first kjmvideo pid.
    ASSERT_TRUE(load(Value::array({tagEntry(kTqz, kInterval), tagEntry(kKjmVideo, kStreamDuration), tagEntry(kKjmVideo, kEpisode)})));
    const auto processors = buildAll();
    // The composition sits at pid 1 even though that tag is the ad tag, because it is the first
    // kjmvideo pid.
    auto composition = std::dynamic_pointer_cast<QvlPVXComposedDataProcessor>(processors[1]);
    ASSERT_TRUE(composition);
    EXPECT_EQ(composition->processorId(), 1);
    EXPECT_FALSE(processors[2]);
    EXPECT_EQ(pidsOf(composition->methodsForwarder()->adDataProcessors()), (std::vector<int32_t>{1}));
    // The episode content member at pid 2 still joins the composition created at pid 1.
    EXPECT_EQ(pidsOf(composition->methodsForwarder()->videoContentDataProcessors()), (std::vector<int32_t>{2}));
    // No content processor of session type 2 for the ad processor.
    EXPECT_FALSE(composition->contentDataProcessForAdDataProcess(composition->methodsForwarder()->adDataProcessors()[0].get()));
}

// With one tag loaded, pid 5 is past the end and -3 is negative, and both must fail.
TEST_F(QvlDataProcessFactoryTest, BadTagIsErrorSix) {
    ASSERT_TRUE(load(Value::array({tagEntry(kTqz, kInterval)})));
    EXPECT_FALSE(factory_->createDataProcessWithPid(5));
    EXPECT_FALSE(factory_->createDataProcessWithPid(-3));
    const auto reports = worker_->reporter_->reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0], (std::pair<int, std::string>{6, "Failed to create processor woth PID 5"}));
    // Reports are appended in call order, each with code 6 and the pid in the message text.
    EXPECT_EQ(reports[1], (std::pair<int, std::string>{6, "Failed to create processor woth PID -3"}));
    // The earlier failures leave the factory usable for a valid pid.
    EXPECT_TRUE(factory_->createDataProcessWithPid(0));
}

TEST_F(QvlDataProcessFactoryTest, NoEngineNoProcessor) {
    std::mutex mutex;
    std::vector<int64_t> levels;   // of the "Worker is required" broadcasts
    // Counts only the "Worker is required" broadcasts, and count() reads the list under the same
    // mutex the observer writes with.
    auto token = NotificationCenter::shared().addObserver(kLogMessageNotification, nullptr, [&](const Notification& note) {
        if (note.userInfo.value(kLogMessageKey, "") != "Worker is required") return;
        std::lock_guard<std::mutex> lock(mutex);
        levels.push_back(note.userInfo.value(kLogLevelKey, 0));
    });
    auto count = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return levels.size();
    };
    // A factory that was never given a worker returns null and broadcasts once at level 4.
    auto orphan = QvlDataProcessFactory::create();
    EXPECT_FALSE(orphan->createDataProcessWithPid(0));
    ASSERT_EQ(count(), 1u);
    EXPECT_EQ(levels[0], 4);

    // The engine is held weakly.
    ASSERT_TRUE(load(Value::array({tagEntry(kTqz, kInterval)})));
    auto engine = std::make_shared<ProcessingFakeWorker>();
    engine->build();
    orphan->setWorker(engine);
    EXPECT_EQ(orphan->worker(), engine);
    // After stop and the release of the last strong reference, worker() returns null, which shows
    // that setWorker keeps no ownership.
    engine->stop();
    engine.reset();
    EXPECT_FALSE(orphan->worker());
    EXPECT_FALSE(orphan->createDataProcessWithPid(0));
    // The second null result broadcasts again, so each failed call without a worker logs once.
    EXPECT_EQ(count(), 2u);
}

} // namespace
