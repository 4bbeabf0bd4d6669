#pragma once

#include <algorithm>
#include <cstddef>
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

// Merges a batch into rows, both already in the order of `less`, into the
// order a stable sort of the rows followed by the batch gives: a batch row
// goes behind every row it ties with, batch rows keep their own order. Each
// batch row finds its place by binary search, so the comparisons, which read
// what the rows point to, stay near batch × log(rows) however far apart the
// places are; the rows between them are only moved, each once.
template <class Row, class Less>
void mergeSortedBatch(std::vector<Row>& rows, std::vector<Row> batch, Less less) {
    if (batch.empty()) return;
    const std::size_t stored = rows.size();
    std::vector<std::size_t> places(batch.size());
    auto from = rows.begin();
    for (std::size_t index = 0; index < batch.size(); ++index) {
        from = std::upper_bound(from, rows.end(), batch[index], less);
        places[index] = static_cast<std::size_t>(from - rows.begin());
    }
    // The new slots at the end hold copies until the rows moving past them
    // (or the batch rows themselves) are assigned over them.
    rows.insert(rows.end(), batch.begin(), batch.end());
    std::size_t unplaced = stored;
    std::size_t write = rows.size();
    for (std::size_t index = batch.size(); index-- > 0;) {
        const std::size_t place = places[index];
        std::move_backward(rows.begin() + static_cast<std::ptrdiff_t>(place),
                           rows.begin() + static_cast<std::ptrdiff_t>(unplaced),
                           rows.begin() + static_cast<std::ptrdiff_t>(write));
        write -= unplaced - place;
        unplaced = place;
        rows[--write] = std::move(batch[index]);
    }
}

}  // namespace qm::app
