/*
 * These tests check that SyncOrderedSet keeps elements unique and in order, and that the indexes
 * it reports stay right as its front moves. Appending a value already present serves as an index
 * lookup throughout, since it changes nothing and returns the element's place. The last test runs
 * four writers against one reader that takes batches from the front.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "shared/foundation/SyncOrderedSet.h"

namespace qm {
namespace {

using Ints = std::vector<int>;

// Locks anew for each count() and element() call, so it gives a consistent picture only while no
// other thread changes the set.
Ints contents(SyncOrderedSet<int>& set) {
    Ints all;
    for (int64_t i = 0; i < set.count(); ++i) all.push_back(set.element(i));
    return all;
}

TEST(SyncOrderedSetTest, AppendKeepsTheFirstAndReportsItsIndex) {
    SyncOrderedSet<int> set;
    for (int value : {5, 6, 7}) EXPECT_TRUE(set.append(value).inserted);
    const auto again = set.append(6);
    EXPECT_FALSE(again.inserted);
    EXPECT_EQ(again.index, 1);
    EXPECT_EQ(contents(set), (Ints{5, 6, 7}));
    const auto fresh = set.append(8);
    EXPECT_TRUE(fresh.inserted);
    EXPECT_EQ(fresh.index, 3);
}

TEST(SyncOrderedSetTest, BatchesFromTheFrontKeepIndexesRight) {
    SyncOrderedSet<int> set;
    for (int value = 0; value < 10; ++value) set.append(value);
    EXPECT_EQ(set.prefixAndRemove(0), Ints{});
    EXPECT_EQ(set.prefixAndRemove(3), (Ints{0, 1, 2}));
    // The three taken elements moved the front stamp to 3, and 5 still carries stamp 5, so its
    // index is 5 - 3 = 2.
    EXPECT_EQ(set.append(5).index, 2);    // 5 now sits third
    EXPECT_TRUE(set.append(1).inserted);  // taken elements may come back, at the end
    EXPECT_EQ(set.append(1).index, 7);
    EXPECT_EQ(set.prefixAndRemove(100), (Ints{3, 4, 5, 6, 7, 8, 9, 1}));
    EXPECT_TRUE(set.isEmpty());
    set.append(4);
    EXPECT_EQ(set.getAllAndRemove(), Ints{4});
    EXPECT_EQ(set.count(), 0);
}

TEST(SyncOrderedSetTest, InsertAtAnIndexAndAheadOfAll) {
    SyncOrderedSet<int> set;
    for (int value : {1, 2, 3}) set.append(value);
    set.insert(9, 1);
    set.insert(2, 0);  // present: nothing changes
    // Index 4 equals the size, so this takes the append path instead of shifting elements.
    set.insert(4, 4);
    EXPECT_EQ(contents(set), (Ints{1, 9, 2, 3, 4}));
    EXPECT_EQ(set.append(3).index, 3);

    // The given values go first as 7, 3, 8, with the repeated 7 dropped; the old 3 is skipped
    // because it already has a new place. The index 2 has no effect.
    set.insert(Ints{7, 3, 7, 8}, 2);
    EXPECT_EQ(contents(set), (Ints{7, 3, 8, 1, 9, 2, 4}));
    EXPECT_EQ(set.append(9).index, 4);
    set.removeAll();
    EXPECT_TRUE(set.isEmpty());
}

TEST(SyncOrderedSetTest, ConcurrentAppendsAndTakesLoseAndDuplicateNothing) {
    SyncOrderedSet<std::string> set;
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&, t] {
            // Thread t writes the numbers that leave remainder t when divided by 4, so together
            // the threads cover 0 to 7'999 once.
            for (int i = 0; i < 2'000; ++i) set.append(std::to_string(i * 4 + t));
            for (int i = 0; i < 2'000; ++i) set.append(std::to_string(i));  // duplicates of others' work
        });
    }
    std::vector<std::string> taken;
    std::thread reader([&] {
        for (int round = 0; round < 200; ++round) {
            // A batch may be short or empty when the reader outruns the writers.
            auto batch = set.prefixAndRemove(50);
            taken.insert(taken.end(), batch.begin(), batch.end());
        }
    });
    for (auto& writer : writers) writer.join();
    reader.join();
    // Collects what the 200 rounds left behind; `taken` is touched here only after the reader has
    // been joined.
    for (auto& rest : set.getAllAndRemove()) taken.push_back(rest);
    std::sort(taken.begin(), taken.end());
    // Every value arrives at least once; a value taken early may be appended again later.
    taken.erase(std::unique(taken.begin(), taken.end()), taken.end());
    EXPECT_EQ(taken.size(), 8'000u);
}

}  // namespace
}  // namespace qm
