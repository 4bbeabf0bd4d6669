/*
 * These tests cover SyncDictionary's rules for storing, removing and draining entries, and the
 * atomicity of modifyValue. Each works on its own dictionary with string keys. The threaded test
 * builds one counter from nothing, then reuses it to check that a reset changes nothing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "shared/foundation/SyncDictionary.h"

namespace qm {
namespace {

TEST(SyncDictionaryTest, WritingNothingKeepsTheEntryAndRemoveValueRemoves) {
    SyncDictionary<std::string, int> dict;
    dict.setValue("a", 1);
    dict.setValue("a", std::nullopt);
    EXPECT_EQ(dict.value("a"), 1);
    EXPECT_TRUE(dict.contains("a"));
    EXPECT_EQ(dict.removeValue("a"), 1);
    // The first removal handed back the value, so a second finds no entry and reports nothing.
    EXPECT_EQ(dict.removeValue("a"), std::nullopt);
    EXPECT_FALSE(dict.contains("a"));
    EXPECT_TRUE(dict.isEmpty());
}

TEST(SyncDictionaryTest, GetKeysAndCleanup) {
    SyncDictionary<std::string, int> dict;
    EXPECT_TRUE(dict.getKeysAndCleanup().empty());
    dict.insert("a", 1);
    dict.insert("b", 2);
    // The second insert under "b" replaces the value, so the count stays 2.
    dict.insert("b", 3);
    EXPECT_EQ(dict.count(), 2);
    auto keys = dict.getKeysAndCleanup();
    // The keys come from a hash map in no set order, so they are sorted before comparing.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(dict.count(), 0);
}

TEST(SyncDictionaryTest, ModifyValueIsAtomicAndCanCreateTheEntry) {
    SyncDictionary<std::string, int> dict;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2'000; ++i) {
                // Whichever thread comes first sees no value and stores 0 + 1; the lookup and the
                // store share one exclusive lock, so no increment is lost.
                dict.modifyValue("launches",
                                 [](std::optional<int>& value) { value = value.value_or(0) + 1; });
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(dict.value("launches"), 16'000);
    // Emptying the optional does not delete the entry; removeValue does that.
    dict.modifyValue("launches", [](std::optional<int>& value) { value.reset(); });
    EXPECT_EQ(dict.value("launches"), 16'000);
}

}  // namespace
}  // namespace qm
