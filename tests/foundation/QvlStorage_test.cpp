/*
 * Exercises a key/value store of JSON-like values that several threads can share. Reads of absent
 * keys give null, writes replace, and both removal and writing null delete the key. The whole map
 * can be read or replaced at once. The last test drives one instance from eight threads and checks
 * that each call keeps its own result consistent.
 */
#include "foundation/QvlStorage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace quorvel;

// Removing an absent key must leave the store an empty object, not null. The case list includes an
// empty-string key, which the store accepts like any other.
TEST(QvlStorageTest, SetReadReplaceAndRemove) {
    QvlStorage storage;
    EXPECT_TRUE(storage.valueFromStorageForKey("missing").is_null());
    storage.removeValueFromStorageForKey("missing");   // nothing to remove: no effect
    EXPECT_EQ(storage.storage(), Value::object());

    struct Case { std::string key; Value value; };
    const std::vector<Case> cases = {
        {"text", "value"}, {"number", 5}, {"dict", {{"type", "static"}, {"section", "news"}}}, {"list", {1, 2}}, {"flag", false}, {"", "empty key"}};
    for (const auto& c : cases) storage.setValueToStorageForKey(c.value, c.key);
    for (const auto& c : cases) EXPECT_EQ(storage.valueFromStorageForKey(c.key), c.value) << c.key;

    storage.setValueToStorageForKey("other", "text");
    EXPECT_EQ(storage.valueFromStorageForKey("text"), "other");

    storage.removeValueFromStorageForKey("number");
    EXPECT_TRUE(storage.valueFromStorageForKey("number").is_null());
    // The size drops by exactly one. Six cases were stored, replacing text added no key, and only
    // number was removed.
    EXPECT_EQ(storage.storage().size(), cases.size() - 1);
}

// Writing null or a discarded value deletes the key instead of storing a null entry, so contains
// reports false afterwards.
TEST(QvlStorageTest, NullValueRemovesTheKey) {
    QvlStorage storage;
    storage.setValueToStorageForKey("v", "k");
    storage.setValueToStorageForKey(nullptr, "k");
    EXPECT_TRUE(storage.valueFromStorageForKey("k").is_null());
    EXPECT_FALSE(storage.storage().contains("k"));
    storage.setValueToStorageForKey(Value(Value::value_t::discarded), "k");
    EXPECT_FALSE(storage.storage().contains("k"));
}

TEST(QvlStorageTest, WholeStoreAccessors) {
    QvlStorage storage;
    // setStorage drops null members from the given object, so b disappears and only a remains; a
    // value that is not an object becomes an empty object.
    storage.setStorage({{"a", 1}, {"b", nullptr}});
    EXPECT_EQ(storage.storage(), Value({{"a", 1}}));
    storage.setStorage("not a dictionary");
    EXPECT_EQ(storage.storage(), Value::object());
}

// Each thread writes its own key and reads it back, and no other thread touches that key, so any
// mismatch is a bad read. The shared key can hold any thread's integer or be absent, so only a
// value that is neither null nor an integer counts as bad.
TEST(QvlStorageTest, ConcurrentUseFromManyThreads) {
    QvlStorage storage;
    constexpr int kThreads = 8;
    constexpr int kRounds = 500;
    std::atomic<int> badReads{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string own = "key" + std::to_string(t);
            for (int i = 0; i < kRounds; ++i) {
                storage.setValueToStorageForKey(Value{{"round", i}}, own);
                if (storage.valueFromStorageForKey(own) != Value{{"round", i}}) ++badReads;
                storage.setValueToStorageForKey(i, "shared");
                const Value shared = storage.valueFromStorageForKey("shared");
                if (!shared.is_null() && !shared.is_number_integer()) ++badReads;   // another thread may have removed it
                if (i % 3 == 0) storage.removeValueFromStorageForKey("shared");
                (void)storage.storage();
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(badReads.load(), 0);
    // After all threads have joined, each own key holds the last round written, kRounds - 1 = 499.
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(storage.valueFromStorageForKey("key" + std::to_string(t)), Value({{"round", kRounds - 1}}));
    }
}
