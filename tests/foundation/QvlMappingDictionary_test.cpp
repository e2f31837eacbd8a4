#include "foundation/QvlGlobalsStorage.h"
#include "foundation/QvlMappingDictionary.h"

#include "foundation/QvlErrorReporter.h"
#include "foundation/QvlLogger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using quorvel::QvlErrorReporter;
using quorvel::QvlGlobalsStorage;
using quorvel::QvlLogger;
using quorvel::QvlMappingDictionary;
using quorvel::Value;

namespace {

/// Records what the stores report; every test expects no caught exception.
class RecordingReporter : public QvlErrorReporter {
public:
    RecordingReporter() : QvlErrorReporter(std::weak_ptr<QvlLogger>()) {}
    void reportErrorWithCodeMessage(int code, const std::string& message) override {
        std::lock_guard<std::mutex> lock(mutex_);
        errors.push_back(message);
    }
    void reportExceptionInMethod(const std::exception* exception, const std::string& method) override {
        std::lock_guard<std::mutex> lock(mutex_);
        exceptions.push_back(method);
    }
    std::vector<std::string> errors;
    std::vector<std::string> exceptions;

private:
    std::mutex mutex_;
};

class MappingDictionaryTest : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_TRUE(reporter_->exceptions.empty()); }

    std::shared_ptr<QvlMappingDictionary> store(const Value& vars = Value::object(), const Value& mapping = Value::object()) {
        auto created = QvlMappingDictionary::create(reporter_, vars, mapping);
        EXPECT_NE(created, nullptr);
        return created;
    }

    std::shared_ptr<RecordingReporter> reporter_ = std::make_shared<RecordingReporter>();
};

std::optional<Value> text(const char* value) { return Value(value); }

TEST_F(MappingDictionaryTest, NeedsAnErrorReporter) {
    EXPECT_EQ(QvlMappingDictionary::create(nullptr), nullptr);
    EXPECT_EQ(QvlMappingDictionary::create(nullptr, Value{{"a", "1"}}, Value{{"b", "a"}}), nullptr);
    EXPECT_NE(QvlMappingDictionary::create(reporter_), nullptr);
}

TEST_F(MappingDictionaryTest, MappedVariableFollowsItsSource) {
    auto s = store(Value::object(), Value{{"zub_appdma", "dma"}});
    // Derived before the source exists: absent, but the source is recorded.
    EXPECT_EQ(s->objectForKey("zub_appdma"), std::nullopt);

    s->setObjectForKey(text("501"), "dma");
    EXPECT_EQ(s->objectForKey("zub_appdma"), text("501"));
    s->setObjectForKey(text(""), "dma");
    EXPECT_EQ(s->objectForKey("zub_appdma"), text(""));
    s->setObjectForKeyedSubscript(text("7"), "dma");
    EXPECT_EQ(s->objectForKeyedSubscript("zub_appdma"), text("7"));
}

TEST_F(MappingDictionaryTest, SettingTheHeldValueAgainStillRederivesItsTargets) {
    auto s = store(Value::object(), Value{{"zub_appdma", "dma"}});
    s->setObjectForKey(text("501"), "dma");
    s->setObjectForKey(text("overwritten"), "zub_appdma");
    // The same value once more: a variable that a mapping reads is derived again.
    s->setObjectForKey(text("501"), "dma");
    EXPECT_EQ(s->objectForKey("zub_appdma"), text("501"));
    // One that no mapping reads keeps its value, and a value of another type is a change.
    s->setObjectForKey(text("0"), "zub_pausetimestamp");
    s->setObjectForKey(text("0"), "zub_pausetimestamp");
    EXPECT_EQ(s->objectForKey("zub_pausetimestamp"), text("0"));
    s->setObjectForKey(Value(0), "zub_pausetimestamp");
    EXPECT_EQ(s->objectForKey("zub_pausetimestamp"), Value(0));
    // Equal numbers of another kind are stored as given.
    s->setObjectForKey(Value(0.0), "zub_pausetimestamp");
    EXPECT_TRUE(s->objectForKey("zub_pausetimestamp")->is_number_float());
}

TEST_F(MappingDictionaryTest, CreationDerivesFromTheGivenVariables) {
    auto s = store(Value{{"dma", "501"}, {"name", "Ann Lee"}},
                   Value{{"zub_appdma", "dma"}, {"zub_hash", "{dma}"}, {"zub_enc", "(name)"}, {"zub_part", "<dma.1,2>"}});
    const Value vars = s->getDictionary();
    EXPECT_EQ(vars.at("zub_appdma"), "501");
    EXPECT_EQ(vars.at("zub_hash"), "5b69b9cb83065d403869739ae7f0995e");   // MD5 of "501"
    EXPECT_EQ(vars.at("zub_enc"), "Ann%20Lee");
    EXPECT_EQ(vars.at("zub_part"), "01");
    // The given mapping is taken as it is (no cleaning).
    auto raw = store(Value{{"DMA", "1"}}, Value{{"Target", "DMA"}});
    EXPECT_EQ(raw->getNameMapping(), (Value{{"Target", "DMA"}}));
}

TEST_F(MappingDictionaryTest, WholeNamesOnly) {
    auto s = store(Value::object(), Value{{"t", "xdma"}, {"u", "dma"}});
    s->setObjectForKey(text("1"), "xdma");
    EXPECT_EQ(s->objectForKey("t"), text("1"));
    s->setObjectForKey(text("2"), "dma");   // part of a longer name in t's expression
    EXPECT_EQ(s->objectForKey("t"), text("1"));
    EXPECT_EQ(s->objectForKey("u"), text("2"));
}

TEST_F(MappingDictionaryTest, SourceFoundAfterALongerNameContainingIt) {
    // The expression reads "xdma" first and "dma" last; "dma" is the recorded source and must
    // still be recognised although its first occurrence is inside "xdma".
    auto s = store(Value{{"xdma", "X"}}, Value{{"t", "xdma+dma"}});
    EXPECT_EQ(s->objectForKey("t"), std::nullopt);
    s->setObjectForKey(text("5"), "dma");
    EXPECT_EQ(s->objectForKey("t"), text("X5"));
}

TEST_F(MappingDictionaryTest, FailedDerivationKeepsThePreviousValue) {
    auto s = store(Value{{"t", "keep"}}, Value{{"t", "missing"}});
    EXPECT_EQ(s->objectForKey("t"), text("keep"));
    // A later change goes through the optional form and may empty it.
    s->setObjectForKey(text("now"), "missing");
    EXPECT_EQ(s->objectForKey("t"), text("now"));
}

TEST_F(MappingDictionaryTest, ChainStopsAfterTenFurtherLevels) {
    // m01 reads s, m02 reads m01, ... m12 reads m11.
    Value mapping = Value::object();
    for (int i = 1; i <= 12; ++i) {
        char target[8], source[8];
        std::snprintf(target, sizeof target, "m%02d", i);
        std::snprintf(source, sizeof source, "m%02d", i - 1);
        mapping[target] = i == 1 ? "s" : source;
    }
    auto s = store(Value{{"s", "old"}}, mapping);
    for (int i = 1; i <= 12; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "m%02d", i);
        EXPECT_EQ(s->objectForKey(name), text("old")) << name;
    }
    s->setObjectForKey(text("new"), "s");
    for (int i = 1; i <= 12; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "m%02d", i);
        EXPECT_EQ(s->objectForKey(name), text(i <= 11 ? "new" : "old")) << name;
    }
}

TEST_F(MappingDictionaryTest, CycleOfMappingsEnds) {
    auto s = store(Value::object(), Value{{"a", "b"}, {"b", "a"}, {"c", "c"}});
    s->setObjectForKey(text("1"), "a");
    EXPECT_EQ(s->objectForKey("b"), text("1"));
    EXPECT_EQ(s->objectForKey("a"), text("1"));
    s->setObjectForKey(text("2"), "c");   // maps itself: never recorded, never re-derived
    EXPECT_EQ(s->objectForKey("c"), text("2"));
}

TEST_F(MappingDictionaryTest, FullDerivationRunsInNameOrder) {
    // "b" is derived before "c", so c sees the b of this derivation.
    auto forward = store(Value{{"a", "1"}}, Value{{"c", "b"}, {"b", "a"}});
    EXPECT_EQ(forward->objectForKey("c"), text("1"));
    // "b" is derived before "z", so b does not yet see the z of the same derivation.
    auto together = store(Value{{"a", "1"}}, Value{{"b", "z"}, {"z", "a"}});
    EXPECT_EQ(together->objectForKey("z"), text("1"));
    EXPECT_EQ(together->objectForKey("b"), std::nullopt);
    // A later derivation (here caused by adding to the mapping) then sees it.
    together->addMappingWithDictionary(Value{{"unrelated", "a"}});
    EXPECT_EQ(together->objectForKey("b"), text("1"));
}

TEST_F(MappingDictionaryTest, PropagationReachesTargetsInNameOrder) {
    // c reads b and a (its recorded source is a, the last name); b reads a. Because b is
    // re-derived before c, c combines the new b with the new a.
    auto s = store(Value{{"a", "1"}}, Value{{"b", "a"}, {"c", "b+a"}});
    EXPECT_EQ(s->objectForKey("c"), text("11"));
    s->setObjectForKey(text("2"), "a");
    EXPECT_EQ(s->objectForKey("b"), text("2"));
    EXPECT_EQ(s->objectForKey("c"), text("22"));
}

TEST_F(MappingDictionaryTest, SetDictionaryReplacesAndRederives) {
    auto s = store(Value{{"old", "x"}}, Value{{"zub_appdma", "dma"}});
    s->setDictionary(Value{{"dma", "7"}, {"other", "o"}});
    EXPECT_EQ(s->getDictionary(), (Value{{"dma", "7"}, {"other", "o"}, {"zub_appdma", "7"}}));
    s->setDictionary(nullptr);   // ignored
    EXPECT_EQ(s->getDictionary().size(), 3u);
}

TEST_F(MappingDictionaryTest, MissingValueOrKeyChangesNothing) {
    auto s = store(Value{{"k", "v"}});
    s->setObjectForKey(std::nullopt, "k");
    s->setObjectForKey(text("w"), std::nullopt);
    s->setObjectForKey(Value(Value::value_t::discarded), "k");
    EXPECT_EQ(s->getDictionary(), (Value{{"k", "v"}}));
    EXPECT_EQ(s->objectForKey(std::nullopt), std::nullopt);
    EXPECT_EQ(s->objectForKey("absent"), std::nullopt);
    // Values that are not text are kept as they are.
    s->setObjectForKey(Value{{"rule", Value::array({1, 2})}}, "nested");
    s->setObjectForKey(Value(nullptr), "null");
    EXPECT_EQ(s->objectForKey("nested"), (Value{{"rule", Value::array({1, 2})}}));
    EXPECT_EQ(s->objectForKey("null"), Value(nullptr));
}

TEST_F(MappingDictionaryTest, ReadersReceiveCopies) {
    auto s = store(Value{{"k", "v"}}, Value{{"t", "k"}});
    Value vars = s->getDictionary();
    vars["k"] = "changed";
    vars["extra"] = "1";
    Value mapping = s->getNameMapping();
    mapping["t"] = "other";
    EXPECT_EQ(s->getDictionary(), (Value{{"k", "v"}, {"t", "v"}}));
    EXPECT_EQ(s->getNameMapping(), (Value{{"t", "k"}}));
}

TEST_F(MappingDictionaryTest, MappingOperations) {
    auto s = store(Value{{"dma", "1"}, {"zip", "2"}});
    s->addMappingWithDictionary(Value{{" ZUB_AppDMA ", " DMA "}});   // cleaned: trimmed, lower case
    EXPECT_EQ(s->getNameMapping(), (Value{{"zub_appdma", "dma"}}));
    EXPECT_EQ(s->objectForKey("zub_appdma"), text("1"));
    s->addMappingWithDictionary(Value{{"zub_zip", "zip"}, {"zub_appdma", "zip"}});   // adds, overwrites
    EXPECT_EQ(s->getNameMapping(), (Value{{"zub_appdma", "zip"}, {"zub_zip", "zip"}}));
    EXPECT_EQ(s->objectForKey("zub_appdma"), text("2"));
    s->setMappingWithDictionary(Value{{"only", "dma"}});   // replaces
    EXPECT_EQ(s->getNameMapping(), (Value{{"only", "dma"}}));
    s->setMappingWithDictionary(nullptr);
    s->addMappingWithDictionary(nullptr);
    EXPECT_EQ(s->getNameMapping(), (Value{{"only", "dma"}}));
    s->setObjectForKey(text("3"), "dma");
    EXPECT_EQ(s->objectForKey("only"), text("3"));
    EXPECT_EQ(s->objectForKey("zub_appdma"), text("2"));   // no longer mapped from dma
}

TEST_F(MappingDictionaryTest, ExplicitSourceRecordingAndPropagation) {
    auto s = store(Value::object(), Value{{"t", "a"}});
    s->addKeyMapping("", "t");
    s->addKeyMapping("a", "");
    s->addKeyMapping("t", "t");
    // A second record of the same pair only derives t twice.
    s->addKeyMapping("a", "t");
    s->setObjectForKey(text("9"), "a");
    EXPECT_EQ(s->objectForKey("t"), text("9"));
    // updateMappingForKey re-derives from the current source.
    s->updateMappingForKey("a");
    s->updateVariablesWithMapping();
    EXPECT_EQ(s->objectForKey("t"), text("9"));
}

TEST_F(MappingDictionaryTest, UsableFromSeveralThreads) {
    auto s = store(Value::object(), Value{{"mapped", "shared"}, {"hash", "{shared}"}});
    constexpr int kWriters = 4;
    constexpr int kRounds = 300;
    std::atomic<bool> done{false};
    std::atomic<int> inconsistent{0};

    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            while (!done.load()) {
                const Value snapshot = s->getDictionary();
                // A reader never sees a source without its mapped targets.
                if (snapshot.contains("shared") && snapshot.value("mapped", "") != snapshot.at("shared")) ++inconsistent;
                s->objectForKey("mapped");
                s->getNameMapping();
            }
        });
    }
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < kRounds; ++i) {
                const std::string value = std::to_string(w) + "-" + std::to_string(i);
                s->setObjectForKey(Value(value), "shared");
                s->setObjectForKey(Value(value), "own" + std::to_string(w));
                if (i % 50 == 0) s->addMappingWithDictionary(Value{{"mapped" + std::to_string(w), "own" + std::to_string(w)}});
            }
        });
    }
    for (auto& t : writers) t.join();
    done = true;
    for (auto& t : readers) t.join();

    EXPECT_EQ(inconsistent.load(), 0);
    const Value vars = s->getDictionary();
    EXPECT_EQ(vars.at("mapped"), vars.at("shared"));
    for (int w = 0; w < kWriters; ++w) {
        const std::string own = "own" + std::to_string(w);
        EXPECT_EQ(vars.at(own), std::to_string(w) + "-" + std::to_string(kRounds - 1));
        EXPECT_EQ(vars.at("mapped" + std::to_string(w)), vars.at(own));
    }
}

// --- global variables -----------------------------------------------------------------------

TEST_F(MappingDictionaryTest, GlobalsStorage) {
    auto globals = QvlGlobalsStorage::create(reporter_);
    ASSERT_NE(globals->globalsInternal(), nullptr);
    globals->setGlobalCmsMap(Value{{"zub_appid", "AppId"}});
    globals->setGlobalCmsMap(Value{{"zub_appdma", "dma"}});   // adds, never removes
    EXPECT_EQ(globals->globalCmsMap(), (Value{{"zub_appid", "appid"}, {"zub_appdma", "dma"}}));

    globals->setObjectForKey(text("P123"), "appid");
    globals->setObjectForKeyedSubscript(text("501"), "dma");
    globals->setObjectForKey(std::nullopt, "dma");
    globals->setObjectForKey(text("x"), std::nullopt);
    EXPECT_EQ(globals->objectForKey("zub_appid"), text("P123"));
    EXPECT_EQ(globals->objectForKeyedSubscript("zub_appdma"), text("501"));
    EXPECT_EQ(globals->globalsDict(),
              (Value{{"appid", "P123"}, {"dma", "501"}, {"zub_appid", "P123"}, {"zub_appdma", "501"}}));

    Value copy = globals->globalsDict();
    copy["appid"] = "changed";
    EXPECT_EQ(globals->objectForKey("appid"), text("P123"));
}

TEST_F(MappingDictionaryTest, GlobalsStorageWithoutReporterIsInert) {
    QvlGlobalsStorage globals(nullptr);
    EXPECT_EQ(globals.globalsInternal(), nullptr);
    globals.setObjectForKey(text("1"), "k");
    globals.setGlobalCmsMap(Value{{"a", "b"}});
    EXPECT_EQ(globals.objectForKey("k"), std::nullopt);
    EXPECT_TRUE(globals.globalsDict().empty());
    EXPECT_TRUE(globals.globalCmsMap().empty());
}

} // namespace
