/*
 * These tests pin down how SyncArray treats indexes, empty optionals and batches, and that its
 * read-modify-write holds up under threads. Each test builds its own array, so no state passes
 * between them. Most drive the array through a chain of calls and compare getArray() with the
 * expected contents, so later expectations depend on the earlier steps. The concurrent test shares
 * one array among eight threads and reads the total only after joining them.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "shared/foundation/SyncArray.h"

namespace qm {
namespace {

using Ints = std::vector<int>;

TEST(SyncArrayTest, ElementReadAcceptsAnyIndex) {
    SyncArray<int> array;
    EXPECT_FALSE(array.element(0));
    array.append(Ints{10, 20, 30}, false);
    EXPECT_FALSE(array.element(-1));
    EXPECT_FALSE(array.element(3));
    EXPECT_EQ(array.element(0), 10);
    EXPECT_EQ(array.element(2), 30);
}

TEST(SyncArrayTest, WritingNothingLeavesTheElement) {
    SyncArray<int> array;
    array.append(Ints{1, 2}, false);
    // An empty optional means "no change", not "erase", so 2 stays at index 1.
    array.setElement(1, std::nullopt);
    EXPECT_EQ(array.getArray(), (Ints{1, 2}));
    array.setElement(1, 5);
    EXPECT_EQ(array.getArray(), (Ints{1, 5}));
    // Resetting the optional inside the closure also leaves the element alone, because only a
    // value still present is written back.
    array.modifyElement(0, [](std::optional<int>& element) { element.reset(); });
    array.modifyElement(7, [](std::optional<int>& element) { element = 99; });  // outside: nothing
    EXPECT_EQ(array.getArray(), (Ints{1, 5}));
}

TEST(SyncArrayTest, ConcurrentModificationsKeepEveryUpdate) {
    SyncArray<int> array;
    // The element must exist before the threads start: the closure dereferences the optional,
    // which would be empty at index 0 of an empty array.
    array.append(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2'000; ++i)
                array.modifyElement(0, [](std::optional<int>& element) { ++*element; });
        });
    }
    for (auto& thread : threads) thread.join();
    // 8 threads times 2'000 increments. A read and a write under separate locks could lose some of
    // them.
    EXPECT_EQ(array.element(0), 16'000);
}

TEST(SyncArrayTest, AppendWithCleanupAndPrefixAndRemove) {
    SyncArray<int> array;
    array.append(Ints{1, 2, 3}, false);
    // Appending nothing with cleanup still clears the three elements.
    array.append(Ints{}, true);
    EXPECT_TRUE(array.isEmpty());

    array.append(Ints{1, 2, 3, 4, 5}, true);
    EXPECT_EQ(array.prefixAndRemove(0), Ints{});
    EXPECT_EQ(array.count(), 5);
    EXPECT_EQ(array.prefixAndRemove(2), (Ints{1, 2}));
    EXPECT_EQ(array.getArray(), (Ints{3, 4, 5}));
    // Asking for 10 when 3 are left hands over the whole array instead of throwing.
    EXPECT_EQ(array.prefixAndRemove(10), (Ints{3, 4, 5}));
    EXPECT_TRUE(array.isEmpty());
}

TEST(SyncArrayTest, InsertRemoveAndPredicates) {
    SyncArray<int> array;
    array.append(Ints{1, 5}, false);
    array.insert(Ints{2, 3, 4}, 1);
    // Index 5 equals the size at this point, which insert accepts as the end.
    array.insert(Ints{6}, 5);
    EXPECT_EQ(array.getArray(), (Ints{1, 2, 3, 4, 5, 6}));
    array.removeAt(0);
    // After removeAt(0) the array is 2 to 6; dropping the even values leaves 3 and 5.
    array.removeWhere([](int value) { return value % 2 == 0; });
    EXPECT_EQ(array.getArray(), (Ints{3, 5}));
    EXPECT_TRUE(array.containsWhere([](int value) { return value == 5; }));
    EXPECT_FALSE(array.containsWhere([](int value) { return value == 4; }));
    Ints visited;
    array.forEach([&](int value) { visited.push_back(value); });
    EXPECT_EQ(visited, (Ints{3, 5}));
    array.removeAll();
    EXPECT_EQ(array.count(), 0);
}

TEST(SyncArrayTest, IndexesOutsideTheArrayThrowAndChangeNothing) {
    SyncArray<int> array;
    array.append(Ints{1, 2}, false);
    EXPECT_THROW(array.setElement(2, 9), std::out_of_range);
    EXPECT_THROW(array.removeAt(-1), std::out_of_range);
    // With two elements, 2 is the last valid insert position, so 3 throws.
    EXPECT_THROW(array.insert(Ints{3}, 3), std::out_of_range);
    EXPECT_EQ(array.getArray(), (Ints{1, 2}));
}

}  // namespace
}  // namespace qm
