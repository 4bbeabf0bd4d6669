#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

namespace qm::app {

// A stable sort of large rows: the sort moves 32-bit positions, and each row
// is then moved once into its place, instead of many times by the sort.
template <class Row, class Less>
void stableSortRows(std::vector<Row>& rows, Less less) {
    if (rows.size() < 2) return;
    std::vector<uint32_t> order(rows.size());
    std::iota(order.begin(), order.end(), uint32_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return less(rows[a], rows[b]); });
    std::vector<Row> sorted;
    sorted.reserve(rows.size());
    for (const uint32_t position : order) sorted.push_back(std::move(rows[position]));
    rows = std::move(sorted);
}

}  // namespace qm::app
