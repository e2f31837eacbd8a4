/*
 * Checks that the composed processor passes each call first to its content members and then to its
 * ad members, in the order they were added. Every call runs on the composition's own queue, and
 * the members adopt that queue. Processors of any other kind, and null, are ignored. A member that
 * throws is reported and does not stop the rest. Two recording members stand in for real
 * processors and write to one shared call log, which the assertions read back. An ad member is
 * matched to its content member by identity, not by pid.
 */
#include "processing/QvlPVXComposedDataProcessor.h"

#include "platform/SerialQueue.h"

#include "ProcessingTestSupport.h"

#include <atomic>
#include <functional>
#include <stdexcept>

using namespace quorvel;
using namespace quorvel::testing;
using namespace quorvel::testing::processing;

namespace {

/// What the members were told, in order: "<operation> <pid> <arguments>".
class CallLog {
public:
    // Both vectors are appended under one lock, so index i of entries and index i of queues always
    // describe the same call. Members may write from the composition's queue while the test thread
    // reads.
    void add(std::string entry, std::string queue) {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back(std::move(entry));
        queues_.push_back(std::move(queue));
    }
    // Returns a copy taken under the lock, so the caller can compare it after the lock is
    // released.
    std::vector<std::string> entries() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }
    std::vector<std::string> queues() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return queues_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.clear();
        queues_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
    std::vector<std::string> queues_;
};

/// A content or ad member that records every call it receives.
class RecordingMember : public QvlBaseDataProcessor {
public:
    // Kind and log are set before finishCreation runs with the worker and pid. Callers check the
    // result for null.
    static std::shared_ptr<RecordingMember> create(const std::shared_ptr<QvlWorkerContext>& worker, int64_t pid,
                                                   QvlComposedMemberKind kind, std::shared_ptr<CallLog> log) {
        auto member = std::shared_ptr<RecordingMember>(new RecordingMember());
        member->kind_ = kind;
        member->log_ = std::move(log);
        return finishCreation(member, worker, pid);
    }
    // The composition sorts a member into its content list or its ad list by this value, so
    // Content, Ad and None decide membership.
    QvlComposedMemberKind composedMemberKind() const override { return kind_; }

    void processStartWithArrivalTime(const Value& playInfo, double t) override { record("start " + playInfo.dump(), t); }
    void processMetadataWithKjmGuidAndArrivalTime(const Value& metadata, const std::string& guid, double t) override {
        record("metadata " + metadata.dump() + " " + guid, t);
    }
    void processPlayheadPositionWithArrivalTime(int64_t position, double t) override {
        record("playhead " + std::to_string(position), t);
    }
    void processID3WithKxbmGuidAndArrivalTime(const std::string& id3, const std::string& guid, double t) override {
        record("id3 " + id3 + " " + guid, t);
    }
    void processOTTWithArrivalTime(const Value& ott, double t) override { record("ott " + ott.dump(), t); }
    void processMuteChangedWithArrivalTime(bool muted, double t) override { record(std::string("mute ") + (muted ? "1" : "0"), t); }
    void processStopForTypeWithArrivalTime(uint32_t type, double t) override { record("stop " + std::to_string(type), t); }
    void processEndWithArrivalTimeInternalCall(double t, bool internal) override {
        record(std::string("end ") + (internal ? "1" : "0"), t);
    }
    void processShutdownWithArrivalTimeForceUpload(double t, bool force) override {
        record(std::string("shutdown ") + (force ? "1" : "0"), t);
    }
    // Records with t=0. The composition test expects this never to be reached.
    void processAppDisable(bool disabled) override { record("appdisable", 0); }

    // Optional hook that runs after the call is logged. A hook that throws still leaves the call's
    // entry in the log.
    std::function<void()> onCall;

private:
    // Builds "<what> t=<seconds truncated to an integer> pid=<processorId>", for example "playhead
    // 42 t=1700000003 pid=1". It stores the label of the tagged serial queue it runs on, or empty
    // text when there is none.
    void record(const std::string& what, double t) {
        auto* queue = SerialQueue::currentTagged();
        log_->add(what + " t=" + std::to_string(static_cast<long long>(t)) + " pid=" + std::to_string(processorId()),
                  queue ? queue->label() : std::string());
        if (onCall) onCall();
    }

    QvlComposedMemberKind kind_ = QvlComposedMemberKind::None;
    std::shared_ptr<CallLog> log_;
};

class QvlPVXComposedDataProcessorTest : public ProcessingTest {
protected:
    // Loads five tag entries. Members with pids 0 to 3 are built as ad, content, content, ad, and
    // pid 4 is later used by the plain processor in MembershipByKind.
    void SetUp() override {
        ProcessingTest::SetUp();
        // Tag order: an ad first, then content of two cadences, then another ad.
        ASSERT_TRUE(load(Value::array({tagEntry(kKjmVideo, kStreamDuration), tagEntry(kKjmVideo, kEpisode),
                                       tagEntry(kKjmVideo, kInterval), tagEntry(kKjmVideo, kStreamDuration),
                                       tagEntry(kKjmVideo, kInterval)})));
        log_ = std::make_shared<CallLog>();
        composition_ = QvlPVXComposedDataProcessor::create(worker_, 0);
        ASSERT_TRUE(composition_);
        ad0_ = RecordingMember::create(worker_, 0, QvlComposedMemberKind::Ad, log_);
        content1_ = RecordingMember::create(worker_, 1, QvlComposedMemberKind::Content, log_);
        content2_ = RecordingMember::create(worker_, 2, QvlComposedMemberKind::Content, log_);
        ad3_ = RecordingMember::create(worker_, 3, QvlComposedMemberKind::Ad, log_);
        // Members are added in pid order 0, 1, 2, 3. The expected order content 1, content 2, ad
        // 0, ad 3 shows that forwarding groups by kind and keeps insertion order within each kind.
        for (const auto& member : {ad0_, content1_, content2_, ad3_}) {
            ASSERT_TRUE(member);
            composition_->addDataProcessor(member);
        }
    }

    /// The entries of one operation, expected in member order content 1, content 2, ad 0, ad 3.
    static std::vector<std::string> inMemberOrder(const std::string& call) {
        // For example, "stop 3 t=1700000000" yields the same text four times with pid=1, pid=2,
        // pid=0 and pid=3 appended.
        return {call + " pid=1", call + " pid=2", call + " pid=0", call + " pid=3"};
    }

    std::shared_ptr<CallLog> log_;
    std::shared_ptr<QvlPVXComposedDataProcessor> composition_;
    std::shared_ptr<RecordingMember> ad0_, content1_, content2_, ad3_;
};

TEST_F(QvlPVXComposedDataProcessorTest, ContentMembersFirstThenAdMembers) {
    struct Case {
        std::function<void(QvlPVXComposedDataProcessor&)> call;
        std::string recorded;
    };
    const Case cases[] = {
        {[](auto& c) { c.processStartWithArrivalTime(Value{{"channelname", "c1"}}, 1700000001); },
         R"(start {"channelname":"c1"} t=1700000001)"},
        {[](auto& c) { c.processMetadataWithKjmGuidAndArrivalTime(Value{{"type", "content"}}, "g-1", 1700000002); },
         R"(metadata {"type":"content"} g-1 t=1700000002)"},
        {[](auto& c) { c.processPlayheadPositionWithArrivalTime(42, 1700000003); }, "playhead 42 t=1700000003"},
        {[](auto& c) { c.processID3WithKxbmGuidAndArrivalTime("www.example.com/id3", "k-1", 1700000004); },
         "id3 www.example.com/id3 k-1 t=1700000004"},
        {[](auto& c) { c.processOTTWithArrivalTime(Value{{"ottstatus", "1"}}, 1700000005); }, R"(ott {"ottstatus":"1"} t=1700000005)"},
        {[](auto& c) { c.processMuteChangedWithArrivalTime(true, 1700000006); }, "mute 1 t=1700000006"},
        {[](auto& c) { c.processStopForTypeWithArrivalTime(2, 1700000007); }, "stop 2 t=1700000007"},
        {[](auto& c) { c.processEndWithArrivalTimeInternalCall(1700000008, true); }, "end 1 t=1700000008"},
        {[](auto& c) { c.processShutdownWithArrivalTimeForceUpload(1700000009, false); }, "shutdown 0 t=1700000009"},
    };
    // The log is cleared first, so each comparison sees only the entries written by this one call.
    for (const auto& c : cases) {
        log_->clear();
        c.call(*composition_);
        EXPECT_EQ(log_->entries(), inMemberOrder(c.recorded)) << c.recorded;
    }

    // The app-disable switch is not passed on.
    log_->clear();
    // Neither a member entry nor any report may follow from this call.
    composition_->processAppDisable(true);
    EXPECT_TRUE(log_->entries().empty());
    EXPECT_TRUE(worker_->reporter_->reports().empty());
}

TEST_F(QvlPVXComposedDataProcessorTest, MembersRunOnTheCompositionQueue) {
    // As the engine hands a call out: on the composition's queue.
    auto queue = composition_->dataProcessQueue();
    ASSERT_TRUE(queue);
    std::atomic<bool> done{false};
    // The call runs asynchronously on the composition's queue, as the engine does. The flag is
    // atomic because the queue thread sets it while waitUntil polls it on the test thread.
    queue->async([&] {
        composition_->processPlayheadPositionWithArrivalTime(7, 1700000000);
        done = true;
    });
    ASSERT_TRUE(waitUntil([&] { return done.load(); }));
    EXPECT_EQ(log_->entries(), inMemberOrder("playhead 7 t=1700000000"));
    // All four members record the composition's pid-0 queue label, so they run inside the
    // composition's call rather than on queues of their own.
    EXPECT_EQ(log_->queues(), std::vector<std::string>(4, "com.quorvelkestro.dataProcessQueuePid0"));
    // Work a member posts for itself lands on the queue its calls arrive on.
    for (const auto& member : {ad0_, content1_, content2_, ad3_}) EXPECT_EQ(member->dataProcessQueue(), queue);
}

TEST_F(QvlPVXComposedDataProcessorTest, MembershipByKind) {
    // The forwarder holds the two member lists, content and ad, that every forwarded call walks.
    auto forwarder = composition_->methodsForwarder();
    ASSERT_EQ(forwarder->videoContentDataProcessors().size(), 2u);
    ASSERT_EQ(forwarder->adDataProcessors().size(), 2u);
    EXPECT_EQ(forwarder->videoContentDataProcessors()[0], content1_);
    EXPECT_EQ(forwarder->adDataProcessors()[1], ad3_);

    // Any other processor is ignored, and keeps its own queue.
    auto plain = QvlBaseDataProcessor::create(worker_, 4);
    ASSERT_TRUE(plain);
    auto ownQueue = plain->dataProcessQueue();
    composition_->addDataProcessor(plain);
    // A null processor is ignored and leaves both lists unchanged.
    composition_->addDataProcessor(nullptr);
    EXPECT_EQ(forwarder->videoContentDataProcessors().size(), 2u);
    EXPECT_EQ(forwarder->adDataProcessors().size(), 2u);
    // A processor that is not a member keeps its own queue, because the composition only moves its
    // members onto the composition queue.
    EXPECT_EQ(plain->dataProcessQueue(), ownQueue);
}

TEST_F(QvlPVXComposedDataProcessorTest, ContentProcessorForAnAdProcessor) {
    // The first content member of session type 2: pid 2 (interval), not pid 1 (episode).
    EXPECT_EQ(composition_->contentDataProcessForAdDataProcess(ad0_.get()), content2_);
    EXPECT_EQ(composition_->contentDataProcessForAdDataProcess(ad3_.get()), content2_);
    // Only members are answered.
    auto stranger = RecordingMember::create(worker_, 3, QvlComposedMemberKind::Ad, log_);
    EXPECT_FALSE(composition_->contentDataProcessForAdDataProcess(stranger.get()));
    EXPECT_FALSE(composition_->contentDataProcessForAdDataProcess(content1_.get()));
    EXPECT_FALSE(composition_->contentDataProcessForAdDataProcess(nullptr));

    // No content member of session type 2.
    auto other = QvlPVXComposedDataProcessor::create(worker_, 0);
    auto ad = RecordingMember::create(worker_, 0, QvlComposedMemberKind::Ad, log_);
    other->addDataProcessor(ad);
    other->addDataProcessor(RecordingMember::create(worker_, 1, QvlComposedMemberKind::Content, log_));
    EXPECT_FALSE(other->contentDataProcessForAdDataProcess(ad.get()));
}

TEST_F(QvlPVXComposedDataProcessorTest, AThrowingMemberDoesNotStopTheOthers) {
    // The hook throws after content 2 has logged its call, so all four entries are still expected.
    content2_->onCall = [] { throw std::runtime_error("member failed"); };
    composition_->processStopForTypeWithArrivalTime(3, 1700000000);
    EXPECT_EQ(log_->entries(), inMemberOrder("stop 3 t=1700000000"));
    const auto reports = worker_->reporter_->reports();
    ASSERT_EQ(reports.size(), 1u);
    // There is exactly one report, code 14, naming the failing operation.
    EXPECT_EQ(reports[0], (std::pair<int, std::string>{14, "Catched exception in processStopForType:withArrivalTime:"}));
}

// With no members, each call returns without reporting or logging anything.
TEST_F(QvlPVXComposedDataProcessorTest, AnEmptyCompositionDoesNothing) {
    auto empty = QvlPVXComposedDataProcessor::create(worker_, 0);
    ASSERT_TRUE(empty);
    empty->processStartWithArrivalTime(Value::object(), 1700000000);
    empty->processPlayheadPositionWithArrivalTime(1, 1700000000);
    empty->processEndWithArrivalTimeInternalCall(1700000000, false);
    EXPECT_TRUE(worker_->reporter_->reports().empty());
    EXPECT_TRUE(log_->entries().empty());
}

TEST_F(QvlPVXComposedDataProcessorTest, NoCompositionWithoutEngine) {
    // Creation fails and returns null when there is no worker.
    EXPECT_FALSE(QvlPVXComposedDataProcessor::create(nullptr, 0));
}

} // namespace
