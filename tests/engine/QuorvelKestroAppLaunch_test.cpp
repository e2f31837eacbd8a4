// Application launches measured through a public instance: a local configuration server
// answers with one "kjmstatic"/"appstart" tag and a local collector takes the launch pings.
// A configuration may be answered while the instance is still being created (a cached or a
// fast answer): the launch registry must know the instance by the time its app-launch
// processor registers, or the process measures no launch at all. Creation is held at a given
// point until the processor has registered (or has been refused), which forces that order.
#include "engine/QuorvelKestroInternal.h"
#include "engine/QvlApiWorker.h"
#include "foundation/QvlKeychainStorage.h"
#include "foundation/QvlLogger.h"
#include "platform/Application.h"
#include "platform/FileSystem.h"
#include "platform/JsonBounds.h"
#include "platform/Keychain.h"
#include "platform/MainQueue.h"
#include "platform/PlatformSettings.h"
#include "platform/Text.h"
#include "platform/UserDefaults.h"
#include "processing/QvlAppLaunchDataProcess.h"
#include "processing/QvlAppLaunchDataProcessManager.h"
#include "quorvel/QuorvelKestro.h"
#include "quorvel/QuorvelPlatform.h"
#include "upload/QvlDataTransfer.h"

#include "LocalHttpServer.h"
#include "LoopbackInstanceTest.h"
#include "RecordingDoubles.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace quorvel::testing {
namespace {

constexpr const char* kAppId = "PA7700000-A1B2-4C3D-8E9F-0123456789AB";
constexpr const char* kRefused = "setLProcessObject: object not found";

std::string launchConfiguration(const std::string& collectionHost) {
    const Value document = {
        {"zub_globals",
         {{"zub_prefprotocol", "http"},
          {"zub_requestmethod", "GET"},
          {"zub_tagmap",
           {{"zub_product", {"kjmstatic"}},
            {"zub_cadence", {"appstart"}},
            {"zub_url",
             {"|!zub_prefprotocol!|://" + collectionHost +
              "/cgi-bin/gn?prd=launch&crash=|![zub_appcrash]!|&sts=|![zub_segmenttimespent]!|"}},
            {"zub_defaults", Value::object()}}}}},
        {"zub_tags", Value::array({{{"zub_product", "0"}, {"zub_cadence", "0"}, {"zub_url", "0"}}})},
    };
    return text::dumpJson(document);
}

/// Where creation is held until the app-launch processor has tried to register.
enum class HeldAt {
    Nowhere,
    InsideEngineCreation,   // the engine's configuration manager runs, its owner is not yet known
    AfterEngineCreation,    // the engine is whole, the instance is not yet in the class list
};

class KestroAppLaunchTest : public LoopbackInstanceTest, public ::testing::WithParamInterface<HeldAt> {
protected:
    void SetUp() override {
        collectorServer_.setDefaultHandler([this](const RecordedRequest& request) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (request.queryParameter("prd") == "launch")
                launches_.insert(request.queryParameter("sts") + "/" + request.queryParameter("crash"));
            return ServerResponse::ok("", "image/gif");
        });
        serveConfiguration(kAppId, launchConfiguration(collectorServer_.hostAndPort()), "AppLaunch");
        QvlAppLaunchDataProcess::setSharedAppLaunch(nullptr);
        // The registry's settings follow this test's data root.
        QvlAppLaunchDataProcessManager::sharedInstance()->keychainStorage()->initializeCachedVariables();
    }
    void TearDown() override {
        QuorvelKestroInternal::setCreationHookForTesting(nullptr);
        QvlApiWorker::setPartFactories(std::nullopt);
        kestro_.reset();
        MainQueue::drain();
        QvlAppLaunchDataProcess::setSharedAppLaunch(nullptr);
        stopServers();
    }

    static std::string master() {
        return QvlAppLaunchDataProcessManager::sharedInstance()->keychainStorage()->launchProcessorMasterAppId();
    }
    std::multiset<std::string> launches() {
        std::lock_guard<std::mutex> lock(mutex_);
        return launches_;
    }

    /// Holds the calling creation step until the app-launch processor was registered (a
    /// master is chosen) or refused; records whether that happened within the bound.
    void holdUntilTheProcessorRegistered() {
        held_ = waitUntil([&] { return !master().empty() || broadcasts_.contains(kRefused, 3); }, 20.0);
    }

    void holdCreation(HeldAt where) {
        if (where == HeldAt::AfterEngineCreation) {
            QuorvelKestroInternal::setCreationHookForTesting([this](const std::string& step) {
                if (step == "engine") holdUntilTheProcessorRegistered();
            });
        } else if (where == HeldAt::InsideEngineCreation) {
            // The uploader is made after the configuration manager has started its fetch.
            QvlApiWorkerPartFactories factories;
            factories.dataTransfer = [this](const std::shared_ptr<QvlWorkerContext>& worker) {
                holdUntilTheProcessorRegistered();
                return QvlDataTransfer::create(worker);
            };
            QvlApiWorker::setPartFactories(factories);
        } else {
            held_ = true;
        }
    }

    ManualClockScope clock_{1700000000.0};
    BroadcastLog broadcasts_;
    std::shared_ptr<QuorvelKestro> kestro_;
    bool held_ = false;
    std::mutex mutex_;
    std::multiset<std::string> launches_;
};

TEST_P(KestroAppLaunchTest, LaunchPingsAndAMasterAlsoWhenTheConfigurationArrivesDuringCreation) {
    // The application was used 600 s, left, and shown again 350 s later: a new session, and a
    // launch ping of 600 s waits behind the first launch's.
    clock_.clock().setUptime(1000);
    QuorvelPlatform::postApplicationDidFinishLaunching();
    clock_.clock().setUptime(1600);
    QuorvelPlatform::postApplicationDidEnterBackground();
    clock_.clock().setUptime(1950);
    QuorvelPlatform::postApplicationWillEnterForeground();

    holdCreation(GetParam());
    kestro_ = QuorvelKestro::create(Value{{"appid", kAppId}, {"sfcode", "lab"}});
    ASSERT_TRUE(kestro_);
    EXPECT_TRUE(held_) << "the processor neither registered nor was refused while creation was held";

    const std::multiset<std::string> expected{"0/0", "600/0"};
    // The uploader takes the stored launch pings at once or at its next send tick.
    for (int tick = 0; tick < 20 && launches() != expected; ++tick) {
        if (!waitUntil([&] { return launches() == expected; }, 0.5)) clock_.clock().advance(90);
    }
    EXPECT_EQ(launches(), expected);
    EXPECT_EQ(master(), kAppId);
    EXPECT_FALSE(broadcasts_.contains(kRefused));
}

INSTANTIATE_TEST_SUITE_P(Creation, KestroAppLaunchTest,
                         ::testing::Values(HeldAt::Nowhere, HeldAt::InsideEngineCreation, HeldAt::AfterEngineCreation),
                         [](const ::testing::TestParamInfo<HeldAt>& info) {
                             switch (info.param) {
                             case HeldAt::Nowhere: return std::string("NotHeld");
                             case HeldAt::InsideEngineCreation: return std::string("HeldInsideEngineCreation");
                             case HeldAt::AfterEngineCreation: return std::string("HeldAfterEngineCreation");
                             }
                             return std::string("Unknown");
                         });

// The settings are first read when the application launches, before any instance, and so
// before any logger, exists. A settings file too large to be read is removed then, and the
// line that says so reaches the console all the same: once, whether a logger hears it or not.
class LaunchWithDamagedSettingsTest : public KestroTest {
protected:
    void SetUp() override {
        // The lines live as long as the sink: a logger's queue may write one after the test.
        QvlLogger::setLogSink([state = state_](unsigned level, const std::string& line) {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->lines.emplace_back(level, line);
        });
        Application::setState(ApplicationState::Active);
        QvlAppLaunchDataProcess::setSharedAppLaunch(nullptr);
    }
    void TearDown() override {
        MainQueue::drain();
        QvlAppLaunchDataProcess::setSharedAppLaunch(nullptr);
        QvlLogger::setLogSink(nullptr);
    }
    /// Console lines of level 3 that end with the ERROR line of `message`.
    size_t errorLines(const std::string& message) {
        const std::string tail = "] [ERROR] [QuorvelAPPSDK] " + message;
        std::lock_guard<std::mutex> lock(state_->mutex);
        size_t n = 0;
        for (const auto& [level, line] : state_->lines) {
            n += level == 3 && line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
        }
        return n;
    }

    struct Lines {
        std::mutex mutex;
        std::vector<std::pair<unsigned, std::string>> lines;
    };
    std::shared_ptr<Lines> state_ = std::make_shared<Lines>();
};

TEST_F(LaunchWithDamagedSettingsTest, AFileTooLargeToReadIsReportedOnTheConsoleWithOrWithoutALogger) {
    const std::string keychainItem = Keychain::itemPath(kQvlKeychainIdentifier);
    const std::string defaults = UserDefaults::filePath();
    const std::vector<std::pair<std::string, std::string>> files = {
        {keychainItem, "Keychain item file is damaged and discarded: " + keychainItem},
        {defaults, "User defaults file is damaged and discarded: " + defaults},
    };
    for (const bool withLogger : {false, true}) {
        SCOPED_TRACE(withLogger ? "a logger at DEBUG lives" : "no logger yet");
        for (const auto& [path, line] : files) {
            ASSERT_TRUE(fs::createDirectories(std::filesystem::path(path).parent_path().string()));
            ASSERT_TRUE(fs::writeFileAtomically(path, "{}"));
            std::filesystem::resize_file(path, bounds::kMaxSettingsFileBytes + 1024 * 1024);   // sparse
        }
        std::shared_ptr<QvlLogger> logger;
        if (withLogger) {
            logger = QvlLogger::create();
            logger->setLogLevel(5);
        }
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->lines.clear();
        }
        QuorvelPlatform::postApplicationDidFinishLaunching();
        for (const auto& [path, line] : files) {
            EXPECT_TRUE(waitUntil([&, &line = line] { return errorLines(line) > 0; }, 20.0)) << line;
            // Gone, or sound settings written in its place.
            if (fs::exists(path)) {
                EXPECT_LT(std::filesystem::file_size(path), bounds::kMaxSettingsFileBytes);
            }
        }
        if (logger) logger->cleanup();   // the lines it was given are written by now
        for (const auto& [path, line] : files) EXPECT_EQ(errorLines(line), 1u) << line;
        MainQueue::drain();
        QvlAppLaunchDataProcess::setSharedAppLaunch(nullptr);
    }
}

} // namespace
} // namespace quorvel::testing
