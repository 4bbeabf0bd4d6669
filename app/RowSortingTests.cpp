#include "app/RowSorting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace qm::app {
namespace {

// A row ranked by its key alone; the tag tells rows of equal rank apart, so
// that any tie put in the wrong order shows.
struct RankedRow {
    int key;
    std::string tag;
    bool operator==(const RankedRow&) const = default;
};

bool rankedRowLess(const RankedRow& a, const RankedRow& b) {
    return a.key < b.key;
}

// What the merge must give: a stable sort of the rows followed by the batch.
std::vector<RankedRow> rankedRowsStablySorted(std::vector<RankedRow> rows,
                                              const std::vector<RankedRow>& batch) {
    rows.insert(rows.end(), batch.begin(), batch.end());
    std::stable_sort(rows.begin(), rows.end(), rankedRowLess);
    return rows;
}

TEST(RowSortingTest, AMergedBatchEqualsAStableSortOfEverythingTiesIncluded) {
    struct Case {
        const char* name;
        std::vector<RankedRow> rows;
        std::vector<RankedRow> batch;
    };
    const std::vector<Case> cases = {
        {"no rows yet", {}, {{1, "n1"}, {1, "n2"}, {2, "n3"}}},
        {"empty batch", {{1, "o1"}, {2, "o2"}}, {}},
        {"batch before every row", {{5, "o1"}, {6, "o2"}}, {{1, "n1"}, {2, "n2"}}},
        {"batch behind every row", {{1, "o1"}, {2, "o2"}}, {{5, "n1"}, {6, "n2"}}},
        {"interleaved", {{1, "o1"}, {3, "o2"}, {5, "o3"}, {7, "o4"}}, {{0, "n1"}, {4, "n2"}, {8, "n3"}}},
        {"every row ties", {{1, "o1"}, {1, "o2"}, {1, "o3"}}, {{1, "n1"}, {1, "n2"}}},
        {"ties at both ends",
         {{1, "o1"}, {1, "o2"}, {4, "o3"}, {9, "o4"}, {9, "o5"}},
         {{1, "n1"}, {4, "n2"}, {4, "n3"}, {9, "n4"}}},
        {"many batch rows in one gap", {{0, "o1"}, {9, "o2"}}, {{3, "n1"}, {3, "n2"}, {4, "n3"}, {5, "n4"}}},
    };
    for (const auto& c : cases) {
        std::vector<RankedRow> merged = c.rows;
        mergeSortedBatch(merged, c.batch, rankedRowLess);
        EXPECT_EQ(merged, rankedRowsStablySorted(c.rows, c.batch)) << c.name;
    }
}

// Batches in arrival order, each sorted and merged in: the list equals a
// stable sort of every row in arrival order. Few keys, so most rows tie.
TEST(RowSortingTest, RandomBatchesMergedOneAfterAnotherEqualAStableSort) {
    std::mt19937 random(41);
    std::vector<RankedRow> merged;
    std::vector<RankedRow> arrived;
    for (int round = 0; round < 200; ++round) {
        std::vector<RankedRow> batch;
        const int count = static_cast<int>(random() % 12);
        for (int i = 0; i < count; ++i)
            batch.push_back(
                {static_cast<int>(random() % 6), std::to_string(round) + "/" + std::to_string(i)});
        arrived.insert(arrived.end(), batch.begin(), batch.end());
        std::stable_sort(batch.begin(), batch.end(), rankedRowLess);
        mergeSortedBatch(merged, batch, rankedRowLess);
        std::vector<RankedRow> expected = arrived;
        std::stable_sort(expected.begin(), expected.end(), rankedRowLess);
        ASSERT_EQ(merged, expected) << "round " << round;
    }
}

}  // namespace
}  // namespace qm::app
