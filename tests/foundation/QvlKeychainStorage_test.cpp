/*
 * Tests the settings store that keeps its values as one JSON object in a single keychain item,
 * along with the item wrapper and the platform Keychain calls beneath it. Each QvlKeychainStorage
 * caches the values and writes only changed keys back to the item. Each change posts a
 * KeychainValueUpdated notice, which other storages use to refresh their caches and which reaches
 * property observers. The tests cover defaults, parsing of stored text, notices, locking across
 * threads and processes, and changes held in the process when the item cannot be written. main
 * also acts as the child writer process for the two-process test.
 */
#include "foundation/QvlErrorReporter.h"
#include "foundation/QvlKeychainItemWrapper.h"
#include "foundation/QvlKeychainStorage.h"
#include "foundation/QvlLogger.h"
#include "platform/FileSystem.h"
#include "platform/Keychain.h"
#include "platform/NotificationCenter.h"
#include "platform/PlatformSettings.h"
#include "platform/Text.h"
#include "TestSupport.h"

#include <atomic>
#include <filesystem>
#include <fcntl.h>
#include <cstdlib>
#include <future>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The process environment; TwoProcessesLoseNoUpdate copies it into the child's environment so the
// child inherits everything plus the data-root variable.
extern char** environ;

namespace quorvel {
namespace {

using testing::KestroTest;

// With this variable set, the test program is the second process of TwoProcessesLoseNoUpdate
// (see main below) and writes its own keys into the item under that data root.
constexpr const char* kChildRootVariable = "KESTRO_KEYCHAIN_CHILD_ROOT";

// Runs only in the spawned child. It points the platform settings at the parent's data root before
// creating a storage, so both processes use the same item file and lock.
int runSecondProcessWriter(const char* root) {
    PlatformSettings::shared().setDataRoot(root);
    auto storage = QvlKeychainStorage::create();
    // updateStringValue takes the value first and the key second, so round 3 writes key "child_3"
    // with value "3", which the parent checks after the child exits.
    for (int i = 0; i < 30; ++i) storage->updateStringValue(std::to_string(i), "child_" + std::to_string(i));
    return 0;
}

// Keeps every logged (level, message) pair under a mutex, because storages may log from several
// test threads at once.
class RecordingLogger : public QvlLogger {
public:
    void logWithLevelMessage(unsigned level, const std::string& message) override {
        std::lock_guard<std::mutex> lock(mutex);
        lines.emplace_back(level, message);
    }
    // Linear scan that needs both the level and the full text to match exactly.
    bool has(unsigned level, const std::string& message) {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& line : lines) {
            if (line.first == level && line.second == message) return true;
        }
        return false;
    }
    std::mutex mutex;
    std::vector<std::pair<unsigned, std::string>> lines;
};

// Error reporter that records reported errors. It also keeps its own shared_ptr to the logger and
// returns it from logger(), so the logger lives as long as the reporter.
class RecordingReporter : public QvlErrorReporter {
public:
    explicit RecordingReporter(std::shared_ptr<QvlLogger> logger) : QvlErrorReporter(logger), strongLogger(logger) {}
    std::shared_ptr<QvlLogger> logger() const override { return strongLogger; }
    // Each report is kept with its code. The write-failure test expects exactly one entry, with
    // code 13, per change that could not be written.
    void reportErrorWithCodeMessage(int code, const std::string& message) override {
        std::lock_guard<std::mutex> lock(mutex);
        errors.emplace_back(code, message);
    }
    void reportExceptionInMethod(const std::exception*, const std::string& method) override { methods.push_back(method); }
    std::shared_ptr<QvlLogger> strongLogger;
    std::vector<std::string> methods;
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> errors;
};

// Counts "KeychainValueUpdated" notices per key.
class NoticeCounter {
public:
    // Sees only notices posted after it is built, so tests create it after their setup writes. The
    // returned token is kept in token_. Each notice's userInfo is copied under the lock because
    // posts may come from other threads.
    NoticeCounter() {
        token_ = NotificationCenter::shared().addObserver(kKeychainValueUpdatedNotification, nullptr, [this](const Notification& n) {
            std::lock_guard<std::mutex> lock(mutex_);
            notes_.push_back(n.userInfo);
        });
    }
    // A notice without a "key" field reads as "" and so counts only for an empty key.
    size_t countFor(const std::string& key) {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t count = 0;
        for (auto& n : notes_) count += n.value("key", "") == key ? 1 : 0;
        return count;
    }
    // Returns a copy, so callers can inspect the notices without holding the lock.
    std::vector<Value> notes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return notes_;
    }

private:
    std::mutex mutex_;
    std::vector<Value> notes_;
    ObserverToken token_;
};

// Reads the raw item through Keychain, bypassing any storage cache. It returns the parsed JSON,
// which may be a non-object such as an array, or null.
Value storedObject() {
    std::string data;
    // Any status other than Success, including ItemNotFound, gives null.
    if (Keychain::copyData(kQvlKeychainIdentifier, data) != Keychain::Status::Success) return nullptr;
    Value parsed = text::parseJson(data);
    // A discarded value marks text that failed to parse; it is turned into null so tests can use
    // is_null.
    return parsed.is_discarded() ? Value(nullptr) : parsed;
}

// Replaces the item with arbitrary value text. It removes the item first because add on an
// existing item returns DuplicateItem, as the platform test below shows.
void storeObjectText(const std::string& valueData) {
    Keychain::remove(kQvlKeychainIdentifier);
    ASSERT_EQ(Keychain::add({{Keychain::kGeneric, kQvlKeychainIdentifier}, {Keychain::kValueData, valueData}}),
              Keychain::Status::Success);
}

using KeychainStorageTest = KestroTest;

TEST_F(KeychainStorageTest, DefaultsWithoutItemAndFirstSetterCreatesOneKeyObject) {
    auto storage = QvlKeychainStorage::create();
    EXPECT_FALSE(storage->appDisable());
    EXPECT_TRUE(storage->appDisableSent());
    EXPECT_FALSE(storage->userOptOut());
    EXPECT_TRUE(storage->encryptDevId());
    EXPECT_EQ(storage->userOptOutURL(), "");
    EXPECT_EQ(storage->userOptOutURLPVX(), "");
    EXPECT_EQ(storage->errorURL(), "");
    // Numeric settings are kept and returned as strings, so these defaults are compared as text.
    EXPECT_EQ(storage->tsvFlag(), "99");
    EXPECT_EQ(storage->maxMsgLength(), "1800");
    EXPECT_EQ(storage->pendingPingsLimit(), "300");
    EXPECT_EQ(storage->sessionSizeLimit(), "30000");
    EXPECT_EQ(storage->launchPingLimit(), "200");
    EXPECT_EQ(storage->launchProcessorMasterAppId(), "");
    EXPECT_EQ(storage->keychainIdentifier(), "QuorvelID3Meter");
    // Reading defaults creates no item; one appears only with the first setter.
    EXPECT_TRUE(storedObject().is_null());

    storage->setUserOptOut(true);
    // A boolean is stored as the text "true", and only the key that changed is written, so the new
    // item holds one key.
    EXPECT_EQ(storedObject(), (Value{{"zub_useroptout", "true"}}));
    EXPECT_TRUE(storage->userOptOut());

    // One pretty-printed object in a private file.
    const std::string path = Keychain::itemPath(kQvlKeychainIdentifier);
    // Item files live under the data root's library directory, in Keychain/<identifier>.json.
    EXPECT_EQ(path, dataRoot_.library() + "/Keychain/QuorvelID3Meter.json");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Only the permission bits are compared: read and write for the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string data;
    ASSERT_EQ(Keychain::copyData(kQvlKeychainIdentifier, data), Keychain::Status::Success);
    // A newline in the stored data shows the object is pretty-printed rather than compact.
    EXPECT_NE(data.find('\n'), std::string::npos);
}

// Each case names the stored key, a setter whose value differs from the default (so every setter
// really writes) and a getter rendered as text.
TEST_F(KeychainStorageTest, EverySetterWritesItsKeyAndPersistsAcrossStorages) {
    struct Case {
        const char* key;
        std::function<void(QvlKeychainStorage&)> set;
        std::function<std::string(QvlKeychainStorage&)> get;
        const char* expected;
    };
    // Renders boolean getters as YES/NO so that boolean and string settings share one comparison.
    auto b = [](bool v) { return std::string(v ? "YES" : "NO"); };
    const std::vector<Case> cases = {
        {"zub_appdisable", [](auto& s) { s.setAppDisable(true); }, [&](auto& s) { return b(s.appDisable()); }, "YES"},
        {"sdk_appdisablesent", [](auto& s) { s.setAppDisableSent(false); }, [&](auto& s) { return b(s.appDisableSent()); }, "NO"},
        {"zub_useroptout", [](auto& s) { s.setUserOptOut(true); }, [&](auto& s) { return b(s.userOptOut()); }, "YES"},
        {"zub_encryptDevId", [](auto& s) { s.setEncryptDevId(false); }, [&](auto& s) { return b(s.encryptDevId()); }, "NO"},
        {"zub_useroptUrl", [](auto& s) { s.setUserOptOutURL("https://o/u"); }, [](auto& s) { return s.userOptOutURL(); }, "https://o/u"},
        {"zub_useroptUrl_pvx", [](auto& s) { s.setUserOptOutURLPVX("https://o/p"); }, [](auto& s) { return s.userOptOutURLPVX(); }, "https://o/p"},
        {"zub_errorURL", [](auto& s) { s.setErrorURL("https://e"); }, [](auto& s) { return s.errorURL(); }, "https://e"},
        {"zub_tsvFlag", [](auto& s) { s.setTsvFlag("7"); }, [](auto& s) { return s.tsvFlag(); }, "7"},
        {"zub_maxLength", [](auto& s) { s.setMaxMsgLength("900"); }, [](auto& s) { return s.maxMsgLength(); }, "900"},
        {"zub_offlinePingsLimit", [](auto& s) { s.setPendingPingsLimit("12"); }, [](auto& s) { return s.pendingPingsLimit(); }, "12"},
        {"zub_sessionSizeLimit", [](auto& s) { s.setSessionSizeLimit("77"); }, [](auto& s) { return s.sessionSizeLimit(); }, "77"},
        {"zub_launchPingLimit", [](auto& s) { s.setLaunchPingLimit("5"); }, [](auto& s) { return s.launchPingLimit(); }, "5"},
        {"sdk_launchProcessorMasterAppId", [](auto& s) { s.setLaunchProcessorMasterAppId("P1"); },
         [](auto& s) { return s.launchProcessorMasterAppId(); }, "P1"},
    };
    {
        // The writer goes out of scope before the item is read, so the checks below do not depend
        // on that object staying alive.
        auto writer = QvlKeychainStorage::create();
        for (const auto& c : cases) {
            c.set(*writer);
            EXPECT_EQ(c.get(*writer), c.expected) << c.key;
        }
    }
    const Value stored = storedObject();
    ASSERT_TRUE(stored.is_object());
    // The object size must equal the 13 cases, so no setter writes any key beyond its own.
    EXPECT_EQ(stored.size(), cases.size());
    for (const auto& c : cases) EXPECT_TRUE(stored.contains(c.key)) << c.key;
    // In the item, booleans are the JSON strings "true" and "false", not the YES/NO used for
    // comparison.
    EXPECT_EQ(stored["zub_appdisable"], "true");
    EXPECT_EQ(stored["sdk_appdisablesent"], "false");

    // A new storage must read every value back from the item alone.
    auto reader = QvlKeychainStorage::create();
    for (const auto& c : cases) EXPECT_EQ(c.get(*reader), c.expected) << c.key;
}

// Cases for how stored text is read at creation. "-5" falls back to "1800" but "0" is kept. An
// empty string or a number for tsvFlag gives "99". "YES" reads true and "no" reads false.
// "garbage" makes encryptDevId false although its default is true. A JSON true counts as true.
TEST_F(KeychainStorageTest, StoredValuesAtCreation) {
    struct Case {
        Value stored;
        std::function<std::string(QvlKeychainStorage&)> get;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{{"zub_maxLength", "-5"}}, [](auto& s) { return s.maxMsgLength(); }, "1800"},
        {{{"zub_maxLength", "0"}}, [](auto& s) { return s.maxMsgLength(); }, "0"},
        {{{"zub_tsvFlag", ""}}, [](auto& s) { return s.tsvFlag(); }, "99"},
        {{{"zub_tsvFlag", 5}}, [](auto& s) { return s.tsvFlag(); }, "99"},
        {{{"zub_appdisable", "YES"}}, [](auto& s) { return std::string(s.appDisable() ? "1" : "0"); }, "1"},
        {{{"sdk_appdisablesent", "no"}}, [](auto& s) { return std::string(s.appDisableSent() ? "1" : "0"); }, "0"},
        {{{"zub_encryptDevId", "garbage"}}, [](auto& s) { return std::string(s.encryptDevId() ? "1" : "0"); }, "0"},
        {{{"zub_useroptout", true}}, [](auto& s) { return std::string(s.userOptOut() ? "1" : "0"); }, "1"},
    };
    // Each case rewrites the whole item, so one case's key cannot affect the next.
    for (const auto& c : cases) {
        storeObjectText(text::dumpJson(c.stored));
        auto storage = QvlKeychainStorage::create();
        EXPECT_EQ(c.get(*storage), c.expected) << text::dumpJson(c.stored);
    }
}

// The test expects zub_quid to be dropped from the item when a storage is created, while other
// keys stay and are read as usual.
TEST_F(KeychainStorageTest, QuidIsRemovedAtCreation) {
    storeObjectText(R"({"zub_quid":"abc","zub_tsvFlag":"3"})");
    auto storage = QvlKeychainStorage::create();
    EXPECT_EQ(storedObject(), (Value{{"zub_tsvFlag", "3"}}));
    EXPECT_EQ(storage->tsvFlag(), "3");
}

// A second set of the same value must neither write nor post again.
TEST_F(KeychainStorageTest, SameValueTwiceWritesAndNotifiesOnce) {
    auto storage = QvlKeychainStorage::create();
    NoticeCounter notices;
    storage->setUserOptOut(true);
    storage->setUserOptOut(true);
    EXPECT_EQ(notices.countFor("zub_useroptout"), 1u);
    auto notes = notices.notes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0]["key"], "zub_useroptout");
    // A notice's userInfo carries the stored key and the stored text value, here "true".
    EXPECT_EQ(notes[0]["value"], "true");
}

// The second storage exists before the first writes, so it learns "abc" from the notice. "ABC"
// then counts as no change, so comparison ignores case.
TEST_F(KeychainStorageTest, CaseOnlyChangeIsNeitherStoredNorAnnounced) {
    auto first = QvlKeychainStorage::create();
    auto second = QvlKeychainStorage::create();
    first->setTsvFlag("abc");
    // Created after the first write, so it counts only what the second setter posts.
    NoticeCounter notices;
    second->setTsvFlag("ABC");
    EXPECT_EQ(notices.countFor("zub_tsvFlag"), 0u);
    EXPECT_EQ(storedObject()["zub_tsvFlag"], "abc");
    EXPECT_EQ(first->tsvFlag(), "abc");
    EXPECT_EQ(second->tsvFlag(), "abc");
}

TEST_F(KeychainStorageTest, NullTextAndEmptyKeyChangeNothing) {
    auto storage = QvlKeychainStorage::create();
    NoticeCounter notices;
    storage->setErrorURL(std::nullopt);
    // An empty key, with value "x", is ignored just like the null text above.
    storage->updateStringValue(std::string("x"), "");
    EXPECT_TRUE(notices.notes().empty());
    // Neither call created the item.
    EXPECT_TRUE(storedObject().is_null());
}

// Two storages in one process: a's writes reach b's cache. b's observer is told property names
// such as "appDisable", not stored keys, in the order the writes happened.
TEST_F(KeychainStorageTest, StoragesHearEachOthersChangesAndObserversAreTold) {
    auto a = QvlKeychainStorage::create();
    auto b = QvlKeychainStorage::create();
    std::vector<std::string> told;
    auto registration = b->addPropertyObserver([&](const std::string& property) { told.push_back(property); });

    a->setAppDisable(true);
    a->setErrorURL("https://errors.example/|!zub_appid!|");
    EXPECT_TRUE(b->appDisable());
    EXPECT_EQ(b->errorURL(), "https://errors.example/|!zub_appid!|");
    EXPECT_EQ(told, (std::vector<std::string>{"appDisable", "errorURL"}));

    // A notice that changes nothing tells nobody; unknown keys are ignored.
    a->updateStringValue(std::string("1"), "zub_unknown");
    EXPECT_EQ(told.size(), 2u);
    // Resetting the registration ends callbacks, but b still updates its cache from a's notices.
    registration.reset();
    a->setAppDisable(false);
    EXPECT_FALSE(b->appDisable());
    EXPECT_EQ(told.size(), 2u);
}

// An observer may call a setter from inside its callback. Both keys must end up in the item.
TEST_F(KeychainStorageTest, ObserverMaySetAnotherSettingFromItsCallback) {
    auto a = QvlKeychainStorage::create();
    auto registration = a->addPropertyObserver([&](const std::string& property) {
        if (property == "appDisable") a->setAppDisableSent(false);
    });
    a->setAppDisable(true);
    EXPECT_FALSE(a->appDisableSent());
    EXPECT_EQ(storedObject(), (Value{{"zub_appdisable", "true"}, {"sdk_appdisablesent", "false"}}));
}

// Two storages on two threads each write their own keys, one setting only they write, and
// launchPingLimit, which both write. The test expects no key to be lost in the item.
TEST_F(KeychainStorageTest, ConcurrentWritersFromTwoStoragesLoseNothing) {
    auto a = QvlKeychainStorage::create();
    auto b = QvlKeychainStorage::create();
    constexpr int kRounds = 40;
    // The lambda captures nothing; kRounds is a constexpr constant and can be used without a
    // capture.
    auto writer = [](std::shared_ptr<QvlKeychainStorage> s, const std::string& prefix, bool first) {
        for (int i = 0; i < kRounds; ++i) {
            // Own keys, plus one key that both write.
            s->updateStringValue(prefix + std::to_string(i), "own_" + prefix + std::to_string(i));
            // a writes tsvFlag and b writes errorURL, so their final values are "a39" and "b39".
            if (first) s->setTsvFlag(prefix + std::to_string(i)); else s->setErrorURL(prefix + std::to_string(i));
            s->setLaunchPingLimit(prefix + std::to_string(i));
        }
    };
    std::thread t1(writer, a, "a", true);
    std::thread t2(writer, b, "b", false);
    t1.join();
    t2.join();

    const Value stored = storedObject();
    ASSERT_TRUE(stored.is_object());
    for (int i = 0; i < kRounds; ++i) {
        EXPECT_EQ(stored.value("own_a" + std::to_string(i), ""), "a" + std::to_string(i));
        EXPECT_EQ(stored.value("own_b" + std::to_string(i), ""), "b" + std::to_string(i));
    }
    // kRounds - 1 is 39, the last round, so the expected value is "a39".
    EXPECT_EQ(stored["zub_tsvFlag"], "a" + std::to_string(kRounds - 1));
    EXPECT_EQ(stored["zub_errorURL"], "b" + std::to_string(kRounds - 1));
    // Whoever wrote the shared key last, every storage caches what the item holds.
    const std::string last = stored["zub_launchPingLimit"];
    for (auto& s : {a, b}) {
        EXPECT_EQ(s->launchPingLimit(), last);
        EXPECT_EQ(s->tsvFlag(), stored["zub_tsvFlag"]);
        EXPECT_EQ(s->errorURL(), stored["zub_errorURL"]);
    }
    EXPECT_EQ(QvlKeychainStorage::create()->launchPingLimit(), last);
}

// The notice is posted by hand with sequence 1, older than a's own write, and must not replace
// "new".
TEST_F(KeychainStorageTest, StaleNoticeDoesNotOverrideNewerValue) {
    auto a = QvlKeychainStorage::create();
    a->setTsvFlag("new");
    // A notice of an older write, delivered late.
    NotificationCenter::shared().post(kKeychainValueUpdatedNotification, nullptr,
                                      Value{{"key", "zub_tsvFlag"}, {"value", "old"}, {"sequence", 1}});
    EXPECT_EQ(a->tsvFlag(), "new");
}

TEST_F(KeychainStorageTest, OtherProcessHoldingTheFileLockIsWaitedFor) {
    auto storage = QvlKeychainStorage::create();
    storage->setTsvFlag("1");
    // A second open file description behaves like another process's lock.
    int fd = ::open(Keychain::lockFilePath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    auto done = std::async(std::launch::async, [&] { storage->setTsvFlag("2"); });
    // The setter must still be blocked after 150 ms while the lock is held.
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(150)), std::future_status::timeout);
    // Read the file directly: the keychain itself waits for the lock like the writer.
    auto file = fs::readFile(Keychain::itemPath(kQvlKeychainIdentifier));
    ASSERT_TRUE(file.has_value());
    // The item file is JSON whose value-data field holds the settings JSON as text, so it is
    // parsed twice. The value must still be the old "1".
    EXPECT_EQ(text::parseJson(text::parseJson(*file)[Keychain::kValueData].get<std::string>())["zub_tsvFlag"], "1");
    ::flock(fd, LOCK_UN);
    ::close(fd);
    // Once the lock is released, the blocked setter finishes and its value reaches both the item
    // and the cache.
    done.get();
    EXPECT_EQ(storedObject()["zub_tsvFlag"], "2");
    EXPECT_EQ(storage->tsvFlag(), "2");
}

TEST_F(KeychainStorageTest, TwoProcessesLoseNoUpdate) {
    auto storage = QvlKeychainStorage::create();
    storage->setTsvFlag("start");
    // The child finds the fixture's data root in this variable and writes into the same item.
    const std::string rootEnv = std::string(kChildRootVariable) + "=" + dataRoot_.path();
    // /proc/self/exe runs this same test binary again; main sees the variable and runs the writer
    // instead of the tests.
    std::vector<char*> argv = {const_cast<char*>("/proc/self/exe"), nullptr};
    std::vector<std::string> envStrings = {rootEnv};
    // The root variable comes first, followed by the whole current environment.
    for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
    std::vector<char*> envp;
    // envp points into envStrings, which must not change size after this loop or the pointers
    // would dangle.
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    // The child's standard output goes to /dev/null so its output does not mix with the parent's.
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int spawned = ::posix_spawn(&child, "/proc/self/exe", &quiet, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&quiet);
    ASSERT_EQ(spawned, 0);
    // The parent writes its own 30 keys while the child writes its 30.
    for (int i = 0; i < 30; ++i) storage->updateStringValue(std::to_string(i), "parent_" + std::to_string(i));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    const Value stored = storedObject();
    ASSERT_TRUE(stored.is_object());
    for (int i = 0; i < 30; ++i) {
        // Both processes' keys must survive, for example parent_5 = "5" and child_5 = "5".
        EXPECT_EQ(stored.value("parent_" + std::to_string(i), ""), std::to_string(i));
        EXPECT_EQ(stored.value("child_" + std::to_string(i), ""), std::to_string(i));
    }
    // Neither process touched tsvFlag, so the value written before the spawn remains.
    EXPECT_EQ(stored["zub_tsvFlag"], "start");
}

TEST_F(KeychainStorageTest, DamagedItemsCountAsAbsent) {
    // Valid JSON that is not an object, and text that is not JSON, must both read as no item:
    // defaults, then the first setter replaces it with a one-key object.
    const std::vector<std::string> valueData = {"[1,2,3]", "42", "\"text\"", "{not json", "null"};
    for (const auto& data : valueData) {
        storeObjectText(data);
        auto storage = QvlKeychainStorage::create();
        EXPECT_EQ(storage->tsvFlag(), "99") << data;
        storage->setTsvFlag("5");
        EXPECT_EQ(storedObject(), (Value{{"zub_tsvFlag", "5"}})) << data;
        EXPECT_EQ(storage->tsvFlag(), "5");
    }
    // A file that is no item at all.
    for (const std::string content : {"garbage", "[]", R"({"generic":"other","valueData":"{}"})"}) {
        ASSERT_TRUE(fs::writeFileAtomically(Keychain::itemPath(kQvlKeychainIdentifier), content, 0600));
        auto storage = QvlKeychainStorage::create();
        EXPECT_EQ(storage->tsvFlag(), "99") << content;
        storage->setTsvFlag("6");
        EXPECT_EQ(storedObject(), (Value{{"zub_tsvFlag", "6"}})) << content;
    }
}

// With a reporter, messages go to its logger. A non-object write is refused at level 3, reading an
// absent item logs at level 5 and returns null, and destroying the storage logs "Exiting
// Keychain".
TEST_F(KeychainStorageTest, LogsAndInvalidObjectThroughTheReporter) {
    auto logger = std::make_shared<RecordingLogger>();
    auto reporter = std::make_shared<RecordingReporter>(logger);
    {
        auto storage = QvlKeychainStorage::create(reporter);
        EXPECT_FALSE(storage->writeKeychainWithDiction(Value::array({1})));
        EXPECT_TRUE(logger->has(3, "dict is not valid JSON object"));
        EXPECT_TRUE(storage->readKeychain().is_null());
        EXPECT_TRUE(logger->has(5, "There is no data present in keychain"));
    }
    EXPECT_TRUE(logger->has(5, "Exiting Keychain"));
    // The refused write created no item.
    EXPECT_TRUE(storedObject().is_null());
}

// The shared wrapper keeps the identifier it was first created with, and a later identifier is
// ignored.
TEST_F(KeychainStorageTest, SharedWrapperKeepsItsFirstIdentifier) {
    auto first = QvlKeychainItemWrapper::sharedInstance(kQvlKeychainIdentifier);
    auto second = QvlKeychainItemWrapper::sharedInstance("SomethingElse");
    EXPECT_EQ(first, second);
    EXPECT_EQ(second->identifier(), "QuorvelID3Meter");
}

TEST_F(KeychainStorageTest, WrapperWritesAttributesAndIgnoresNullAndEqualValues) {
    auto wrapper = QvlKeychainItemWrapper::create("WrapperTestItem");
    // A missing item reads as an empty string.
    EXPECT_EQ(wrapper->objectForKey(Keychain::kValueData), "");
    EXPECT_EQ(wrapper->queryParams()[Keychain::kGeneric], "WrapperTestItem");
    // Setting null reports success but writes nothing, so no file is created.
    EXPECT_TRUE(wrapper->setObjectForKey(nullptr, Keychain::kValueData));
    EXPECT_FALSE(fs::exists(Keychain::itemPath("WrapperTestItem")));

    EXPECT_TRUE(wrapper->setObjectForKey("payload", Keychain::kValueData));
    std::string data;
    ASSERT_EQ(Keychain::copyData("WrapperTestItem", data), Keychain::Status::Success);
    EXPECT_EQ(data, "payload");
    Value attributes;
    ASSERT_EQ(Keychain::copyAttributes("WrapperTestItem", attributes), Keychain::Status::Success);
    // The stored attributes carry the generic-password class and an empty label, while the value
    // data is kept apart from the attributes.
    EXPECT_EQ(attributes[Keychain::kClass], Keychain::kClassGenericPassword);
    EXPECT_EQ(attributes[Keychain::kLabel], "");
    EXPECT_FALSE(attributes.contains(Keychain::kValueData));

    EXPECT_TRUE(wrapper->setObjectForKey("payload 2", Keychain::kValueData));
    // Another wrapper on the same item reads what is stored now.
    auto other = QvlKeychainItemWrapper::create("WrapperTestItem");
    EXPECT_EQ(other->objectForKey(Keychain::kValueData), "payload 2");

    // Resetting removes the item, and the other wrapper then reads "".
    wrapper->resetKeychainItem();
    EXPECT_EQ(Keychain::copyData("WrapperTestItem", data), Keychain::Status::ItemNotFound);
    EXPECT_EQ(other->objectForKey(Keychain::kValueData), "");
}

TEST_F(KeychainStorageTest, PlatformItemsAreFoundByTheirGenericAttribute) {
    EXPECT_EQ(Keychain::add({{Keychain::kGeneric, "../escape"}, {Keychain::kValueData, "x"}}), Keychain::Status::Success);
    // The identifier is percent-encoded in the file name, so "../escape" stays inside the Keychain
    // directory as %2E%2E%2Fescape.json.
    EXPECT_EQ(Keychain::itemPath("../escape"), dataRoot_.library() + "/Keychain/%2E%2E%2Fescape.json");
    // Adding a second item with the same generic attribute is refused.
    EXPECT_EQ(Keychain::add({{Keychain::kGeneric, "../escape"}, {Keychain::kValueData, "y"}}), Keychain::Status::DuplicateItem);
    // update replaces the data and accepts other attributes too; update on a missing item returns
    // ItemNotFound.
    EXPECT_EQ(Keychain::update("../escape", {{Keychain::kValueData, "z"}, {Keychain::kComment, "c"}}), Keychain::Status::Success);
    std::string data;
    EXPECT_EQ(Keychain::copyData("../escape", data), Keychain::Status::Success);
    EXPECT_EQ(data, "z");
    EXPECT_EQ(Keychain::update("missing", {{Keychain::kValueData, "z"}}), Keychain::Status::ItemNotFound);
    // add needs a generic attribute and fails without one; it also fails for this data value.
    EXPECT_EQ(Keychain::add({{Keychain::kValueData, "no generic"}}), Keychain::Status::Failure);
    EXPECT_EQ(Keychain::add({{Keychain::kGeneric, "bad"}, {Keychain::kValueData, std::string("\xff\xfe")}}), Keychain::Status::Failure);
    EXPECT_EQ(Keychain::remove("../escape"), Keychain::Status::Success);
    // Removing an item that is already gone returns ItemNotFound.
    EXPECT_EQ(Keychain::remove("../escape"), Keychain::Status::ItemNotFound);
}

// A directory where the item file belongs: it can be neither read nor written, as root too.
void blockTheItemFile() {
    std::error_code ec;
    // Whatever is at the path goes first. ec collects errors instead of throwing, and
    // create_directories clears it on success, so the check reflects that call.
    std::filesystem::remove_all(Keychain::itemPath(kQvlKeychainIdentifier), ec);
    std::filesystem::create_directories(Keychain::itemPath(kQvlKeychainIdentifier), ec);
    ASSERT_FALSE(ec) << ec.message();
}

void unblockTheItemFile() {
    std::error_code ec;
    // Removing the directory leaves the path free, so the next write can create the file.
    std::filesystem::remove_all(Keychain::itemPath(kQvlKeychainIdentifier), ec);
    ASSERT_FALSE(ec) << ec.message();
}

TEST_F(KeychainStorageTest, AChangeThatCannotBeWrittenHoldsForEveryStorageUntilAWriteSucceeds) {
    struct Case {
        const char* name;
        const char* key;
        bool (QvlKeychainStorage::*set)(bool);
        bool (QvlKeychainStorage::*get)() const;
        bool stored;   // the value in the item before it becomes unwritable
    };
    const std::vector<Case> cases = {
        {"opt-out", "zub_useroptout", &QvlKeychainStorage::setUserOptOut, &QvlKeychainStorage::userOptOut, false},
        {"opt-in", "zub_useroptout", &QvlKeychainStorage::setUserOptOut, &QvlKeychainStorage::userOptOut, true},
        {"app disable", "zub_appdisable", &QvlKeychainStorage::setAppDisable, &QvlKeychainStorage::appDisable, false},
        {"app enable", "zub_appdisable", &QvlKeychainStorage::setAppDisable, &QvlKeychainStorage::appDisable, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case sets the opposite of the stored value, so the failed write is a real change.
        const bool wanted = !c.stored;
        const std::string wantedText = wanted ? "true" : "false";
        auto logger = std::make_shared<RecordingLogger>();
        auto reporter = std::make_shared<RecordingReporter>(logger);
        // Only the writer gets the recording reporter, so errors from other storages are not
        // counted.
        auto writer = QvlKeychainStorage::create(reporter);
        ((*writer).*c.set)(c.stored);
        ASSERT_EQ(storedObject()[c.key], c.stored ? "true" : "false");
        auto other = QvlKeychainStorage::create();
        ASSERT_EQ(((*other).*c.get)(), c.stored);

        blockTheItemFile();
        NoticeCounter notices;
        // The setter returns false when the item cannot be written. The value is still taken in
        // the process: by the writer, by the other storage and by a new one. One notice is posted,
        // and the same message is logged at level 3 and reported with code 13.
        EXPECT_FALSE(((*writer).*c.set)(wanted));
        // Taken by the writer, by the storage beside it and by one made afterwards.
        EXPECT_EQ(((*writer).*c.get)(), wanted);
        EXPECT_EQ(((*other).*c.get)(), wanted);
        EXPECT_EQ(((*QvlKeychainStorage::create()).*c.get)(), wanted);
        EXPECT_EQ(notices.countFor(c.key), 1u);
        // For the opt-out case this reads "Settings could not be written: zub_useroptout=true
        // holds only until the application ends".
        const std::string message =
            std::string("Settings could not be written: ") + c.key + "=" + wantedText + " holds only until the application ends";
        EXPECT_TRUE(logger->has(3, message));
        {
            std::lock_guard<std::mutex> lock(reporter->mutex);
            ASSERT_EQ(reporter->errors.size(), 1u);
            EXPECT_EQ(reporter->errors[0], std::make_pair(13, message));
        }
        // The same choice again is no change.
        EXPECT_TRUE(((*other).*c.set)(wanted));
        EXPECT_EQ(notices.countFor(c.key), 1u);

        // Once a write succeeds again, the held choice is stored with it.
        unblockTheItemFile();
        // An unrelated write after unblocking also stores the held choice, with its own key set to
        // the case name.
        writer->setTsvFlag(std::string(c.name));
        EXPECT_EQ(storedObject()[c.key], wantedText);
        EXPECT_EQ(storedObject()["zub_tsvFlag"], c.name);
        EXPECT_EQ(((*QvlKeychainStorage::create()).*c.get)(), wanted);
        {
            std::lock_guard<std::mutex> lock(reporter->mutex);
            // The successful write adds no error report.
            EXPECT_EQ(reporter->errors.size(), 1u);
        }
    }
}

// Eight storages write while the item is blocked. Every change must be held, the readers must not
// deadlock, and the next successful write must store all of them.
TEST_F(KeychainStorageTest, ChangesHeldByManyThreadsAtOnceAreAllKeptAndStoredByTheNextWrite) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 40;
    std::vector<std::shared_ptr<QvlKeychainStorage>> storages;
    for (int t = 0; t < kThreads; ++t) storages.push_back(QvlKeychainStorage::create());
    blockTheItemFile();
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            auto& storage = *storages[t];
            for (int round = 0; round < kRounds; ++round) {
                // Thread t writes key stress_t with value round, so each key ends at "39".
                storage.updateStringValue(std::to_string(round), "stress_" + std::to_string(t));
                // Two of them flip the switches the engines follow, the others read them. The
                // last round sets them: off is also what an empty settings item reads as.
                if (t == 0) storage.setUserOptOut(round % 2 != 0);
                if (t == 1) storage.setAppDisable(round % 2 != 0);
                (void)storages[(t + 1) % kThreads]->userOptOut();
                (void)QvlKeychainStorage::create()->appDisable();
            }
        });
    }
    go.store(true);
    for (auto& thread : threads) thread.join();

    // (40 - 1) % 2 is 1, so lastSwitch is true. The assert catches a change of kRounds that would
    // make the last value false and match the defaults.
    const bool lastSwitch = (kRounds - 1) % 2 != 0;
    ASSERT_TRUE(lastSwitch);
    auto agree = [&](QvlKeychainStorage& storage) {
        EXPECT_EQ(storage.userOptOut(), lastSwitch);
        EXPECT_EQ(storage.appDisable(), lastSwitch);
    };
    for (auto& storage : storages) agree(*storage);
    agree(*QvlKeychainStorage::create());
    // Reading while the file is blocked returns the held content, with every thread's last value.
    const Value held = storages[0]->readKeychain();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(held["stress_" + std::to_string(t)], std::to_string(kRounds - 1)) << t;

    unblockTheItemFile();
    // The first write after unblocking stores all the held keys along with its own.
    storages[0]->setTsvFlag(std::string("after"));
    const Value stored = storedObject();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(stored["stress_" + std::to_string(t)], std::to_string(kRounds - 1)) << t;
    EXPECT_EQ(stored["zub_useroptout"], lastSwitch ? "true" : "false");
    EXPECT_EQ(stored["zub_appdisable"], lastSwitch ? "true" : "false");
}

// A held change is seen by new storages on the same data root. The test expects a storage created
// while elsewhere exists not to see it.
TEST_F(KeychainStorageTest, AChangeHeldInTheProcessBelongsToItsDataDirectory) {
    auto storage = QvlKeychainStorage::create();
    blockTheItemFile();
    EXPECT_FALSE(storage->setUserOptOut(true));
    EXPECT_TRUE(QvlKeychainStorage::create()->userOptOut());
    {
        testing::TempDataRoot elsewhere;
        EXPECT_FALSE(QvlKeychainStorage::create()->userOptOut());
    }
}

} // namespace
} // namespace quorvel

int main(int argc, char** argv) {
    // Child mode is chosen before gtest starts, so the child runs no tests and exits with the
    // writer's result, which the parent checks is 0.
    if (const char* root = std::getenv(quorvel::kChildRootVariable)) return quorvel::runSecondProcessWriter(root);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
