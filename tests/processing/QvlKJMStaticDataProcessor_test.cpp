// The static page processor over a fake engine assembled from real parts (ping store, global
// variables, configuration manager, the instance's key-value storage).
#include "processing/QvlKJMStaticDataProcessor.h"

#include "platform/NotificationCenter.h"
#include "processing/QvlAppLaunchNotifications.h"

#include "ProcessingTestSupport.h"

using namespace quorvel;
using namespace quorvel::testing;
using namespace quorvel::testing::processing;

namespace {

// The template's section and type placeholders are filled from the page metadata, and sections()
// reads the filled "sec" value back.
constexpr const char* kStaticUrl = "https://collect.example.test/static?sec=|![section]!|&ty=|![type]!|";
// A fixed arrival time is used, so a repeated page differs from the stored one only in its
// metadata.
constexpr double kNow = 1700000000.0;

Value page(const std::string& section) { return Value{{"type", "static"}, {"section", section}}; }

class QvlKJMStaticDataProcessorTest : public ProductProcessorTest<QvlKJMStaticDataProcessor> {
protected:
    std::shared_ptr<QvlKJMStaticDataProcessor> make(bool enabled = true) {
        // Enabled builds add an onloadmetadata filter rule enabling kjmstatic. Without it,
        // WithoutEnablingRulesNothingIsSent shows the processor disabled.
        const Value rules = enabled ? Value{{"zub_eventfilter", {{"onloadmetadata", {enableRule("kjmstatic")}}}}} : Value::object();
        if (!load(Value::array({tagEntry(kKjmStatic, kImpression, {{"zub_url", kStaticUrl}})}), rules)) return nullptr;
        processor_ = QvlKJMStaticDataProcessor::create(worker_, 0);
        return processor_;
    }
    void show(const Value& metadata) {
        // Metadata is handed over synchronously on the processor's own queue, so the ping and the
        // stored page are in place when show() returns.
        processor_->dataProcessQueue()->sync([&] { processor_->processMetadataWithKjmGuidAndArrivalTime(metadata, "guid", kNow); });
    }
    std::vector<std::string> sections() {
        std::vector<std::string> out;
        // Each stored row's "msg" is a ping URL, and its "sec" parameter is taken from the parsed
        // query.
        for (const auto& row : worker_->uploadRows()) out.push_back(queryOf(row["msg"].get<std::string>())["sec"]);
        return out;
    }

};

TEST_F(QvlKJMStaticDataProcessorTest, OnePingPerChangedPageUntilANewLaunchSession) {
    ASSERT_TRUE(make());
    // The storage key ends with the pid given to create, here 0.
    EXPECT_EQ(processor_->staticMetadataKey(), "KJM_METADATA0");
    EXPECT_EQ(processor_->requiredMetadataParams(), (std::vector<std::string>{"type", "section"}));
    show(page("home"));
    // The repeated "home" stores no second ping and logs at level 5. The page last pinged is kept
    // in the instance storage.
    show(page("home"));
    EXPECT_EQ(sections(), (std::vector<std::string>{"home"}));
    EXPECT_TRUE(worker_->logger_->contains("Static ping should not be generated", 5));
    show(page("news"));
    EXPECT_EQ(sections(), (std::vector<std::string>{"home", "news"}));
    EXPECT_EQ(worker_->storage_->valueFromStorageForKey("KJM_METADATA0"), page("news"));

    // The launch notification clears the stored page, so the same "news" page is pinged again.
    NotificationCenter::shared().post(kNewLaunchSessionStartedNotification);
    EXPECT_TRUE(worker_->logger_->contains("New launch session is started", 5));
    EXPECT_TRUE(worker_->storage_->valueFromStorageForKey("KJM_METADATA0").is_null());
    show(page("news"));
    EXPECT_EQ(sections(), (std::vector<std::string>{"home", "news", "news"}));
    // Every ping asked for an upload pass.
    worker_->transferQueue_->sync([] {});
    EXPECT_EQ(worker_->transfer_->uploads.load(), 3);
}

TEST_F(QvlKJMStaticDataProcessorTest, TheLastPageOutlivesTheProcessor) {
    ASSERT_TRUE(make());
    show(page("home"));
    // The second processor reads the page left in storage by the first, so "home" is not pinged
    // again.
    ASSERT_TRUE(make());   // an engine rebuild: a new processor over the same instance storage
    show(page("home"));
    EXPECT_EQ(sections(), (std::vector<std::string>{"home"}));
}

TEST_F(QvlKJMStaticDataProcessorTest, RefusedMetadata) {
    struct Case {
        const char* name;
        Value metadata;
        const char* line;   // the level-2 line, or none
    };
    const Case cases[] = {
        {"empty", Value::object(), "Metadata is empty, but mandatory parameters exist. Metadata call is ignored"},
        {"no type", Value{{"section", "home"}}, "Parameter type should not be empty or null"},
        {"content", Value{{"type", "content"}, {"assetid", "A1"}}, nullptr},
        {"ad", Value{{"type", "preroll"}, {"assetid", "A1"}}, nullptr},
    };
    ASSERT_TRUE(make());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        worker_->logger_->clear();
        show(c.metadata);
        EXPECT_TRUE(sections().empty());
        if (c.line) {
            EXPECT_TRUE(worker_->logger_->contains(c.line, 2));
        } else {
            EXPECT_TRUE(worker_->logger_->lines().empty());
        }
    }
}

TEST_F(QvlKJMStaticDataProcessorTest, APageWhosePingWasNotStoredCountsAgain) {
    ASSERT_TRUE(make());
    // Without the ping store the row is not written, so the page is not saved, and the repeated
    // page is not logged as a duplicate.
    worker_->cache_.reset();   // the ping store is gone: no row can be written
    show(page("home"));
    EXPECT_TRUE(worker_->storage_->valueFromStorageForKey("KJM_METADATA0").is_null());
    show(page("home"));
    EXPECT_FALSE(worker_->logger_->contains("Static ping should not be generated", 5));
}

TEST_F(QvlKJMStaticDataProcessorTest, WithoutEnablingRulesNothingIsSent) {
    ASSERT_TRUE(make(false));
    show(page("home"));
    // Without the enabling rule the processor sets its disable flag, stores no ping and saves no
    // page.
    EXPECT_TRUE(processor_->disableFlag());
    EXPECT_TRUE(sections().empty());
    EXPECT_TRUE(worker_->storage_->valueFromStorageForKey("KJM_METADATA0").is_null());
}

} // namespace
