/*
 * Holds the audit rows, the filtered and sorted list the table shows, and an index from row id to
 * stored position. New batches are queued on the main queue, stored whole, and merged into the
 * shown list if they match the filter. Typed filter text passes through a debounce timer before it
 * is published, and applyFilter then rebuilds the shown list from the stored rows.
 * displayedInSortOrder_ records whether that list is sorted, which decides between a cheap merge
 * and a full sort. Queued work reaches the model through a weak pointer, so it does nothing once
 * the model is gone.
 */
#include "app/RealtimeUnifiedAuditModel.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <utility>

#include "app/RowSorting.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/DispatchTime.h"
#include "shared/foundation/QMCaseFolding.h"

namespace qm::app {

namespace {

bool realtimeTextIsASCII(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

char realtimeASCIILower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

// Whether the folded needle occurs in the text folded. Most texts are ASCII,
// whose folding is lower-casing, so the text is searched in place in one pass
// and folded into the thread's scratch buffer only once a non-ASCII byte shows
// up before a match. A match found in place stands whatever follows: it is
// made of ASCII bytes, which folding the rest leaves where they are.
bool realtimeContainsFolded(std::string_view text, std::string_view foldedNeedle, bool needleIsASCII) {
    const std::size_t length = text.size();
    const std::size_t needleLength = foldedNeedle.size();
    if (needleIsASCII) {
        // Needs a needle of at least one byte; isMatchingFilter returns before coming here when
        // the folded filter is empty.
        const char first = foldedNeedle.front();
        std::size_t i = 0;
        // The second bound keeps text[i + j] inside the text. For "/Special" and the needle
        // "special", i = 0 fails on the slash; at i = 1, 1 + 7 <= 8 holds, the capital is lowered,
        // and j reaches 7: a match.
        for (; i < length && i + needleLength <= length; ++i) {
            const char c = text[i];
            if (static_cast<unsigned char>(c) >= 0x80) break;
            if (realtimeASCIILower(c) != first) continue;
            std::size_t j = 1;
            while (j < needleLength && realtimeASCIILower(text[i + j]) == foldedNeedle[j]) ++j;
            if (j == needleLength) return true;
        }
        // Too short for the needle as it stands: only folding could lengthen it.
        if (realtimeTextIsASCII(text.substr(i))) return false;
    } else if (realtimeTextIsASCII(text)) {
        // Folding never turns ASCII into anything else, so an ASCII text
        // cannot hold a folded needle with other bytes.
        return false;
    }
    return caseFoldedScratch(text).find(foldedNeedle) != std::string_view::npos;
}

}  // namespace

// life_ carries a plain pointer back to the model, and queued blocks hold it weakly. Locking it
// keeps the Life alive but not the model, so the model should be destroyed on the main queue,
// where no such block can be halfway through.
RealtimeUnifiedAuditModel::RealtimeUnifiedAuditModel(std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)),
      debounceTimer_(DispatchQueue::main(), clock_),
      life_(std::make_shared<Life>(Life{this})) {
    debounceTimer_.setEventHandler([weakLife = std::weak_ptr<Life>(life_)] {
        if (const auto life = weakLife.lock()) life->model->applyDebouncedFilter();
    });
}

RealtimeUnifiedAuditModel::~RealtimeUnifiedAuditModel() {
    // Expires the weak pointers first, so a block or timer event already queued finds nothing to
    // call.
    life_.reset();
    debounceTimer_.cancel();
}

void RealtimeUnifiedAuditModel::setFilterByText(std::string text) {
    filterByText_.set(std::move(text));
    // Moves the deadline on with each change of text, so only a pause in typing lets the timer
    // fire. With a delay of 500 ms, keys at 0 and 300 ms filter once, at 800 ms.
    debounceTimer_.schedule(DispatchTime::now(*clock_) + filterDebounce);
    // Resumed just once, and only after a first deadline is set; later calls merely move the
    // deadline.
    if (!debounceTimerResumed_) {
        debounceTimerResumed_ = true;
        debounceTimer_.resume();
    }
}

void RealtimeUnifiedAuditModel::applyDebouncedFilter() {
    // The folded needle must be ready before the text is published, because observers react to the
    // published text by filtering with the needle.
    foldedFilter_ = caseFolded(filterByText_.value());
    foldedFilterIsASCII_ = realtimeTextIsASCII(foldedFilter_);
    debouncedFilterByText_.set(filterByText_.value());
}

// Batches are handled one after another on the main queue, in the order they were added, so the
// stored rows keep arrival order.
void RealtimeUnifiedAuditModel::add(std::vector<RealtimeAuditData> items) {
    DispatchQueue::main().async([weakLife = std::weak_ptr<Life>(life_), items = std::move(items)]() mutable {
        if (const auto life = weakLife.lock()) life->model->addNow(std::move(items));
    });
}

void RealtimeUnifiedAuditModel::addNow(std::vector<RealtimeAuditData> items) {
    std::vector<RealtimeAuditData> shown;
    for (auto& row : items) {
        if (isMatchingFilter(row)) shown.push_back(row);
        // The size before the push is the slot the row is about to take. The row's id is read
        // here, ahead of the move below.
        uuidItemIndexDict_[row.id] = allItems_.size();
        allItems_.push_back(std::move(row));
    }
    // Rows that are all filtered out are stored without touching the shown list, so its observers
    // are not woken.
    if (shown.empty()) return;
    displayedItems_.modify([&](std::vector<RealtimeAuditData>& displayed) {
        if (displayedInSortOrder_) {
            // Sorting the batch and merging it behind the rows of equal rank
            // gives what a stable sort of the whole list gives, for a few
            // comparisons per new row wherever the rows land.
            sortDisplayed(shown);
            // The merge must rank rows exactly as sortDisplayed does, or the list would lose its
            // order. By size, a shown 1, 3, 3 and a batch of 3, 2 give 1, 2, 3, 3, 3, with the new
            // 3 last.
            mergeSortedBatch(displayed, std::move(shown),
                             [this](const RealtimeAuditData& a, const RealtimeAuditData& b) {
                                 for (const auto& comparator : sortComparator_) {
                                     const int order = comparator.compare(a, b);
                                     if (order != 0) return order < 0;
                                 }
                                 return false;
                             });
        } else {
            // applyFilter leaves the list in arrival order, and a merge needs sorted input, so the
            // batch is appended and the whole list sorted once. Later batches can then merge.
            displayed.insert(displayed.end(), std::make_move_iterator(shown.begin()),
                             std::make_move_iterator(shown.end()));
            sortDisplayed(displayed);
            displayedInSortOrder_ = true;
        }
    });
}

// Looks in the stored rows, not the shown ones, so a row hidden by the filter is still found.
std::optional<RealtimeAuditData> RealtimeUnifiedAuditModel::item(const UUID& id) const {
    const auto entry = uuidItemIndexDict_.find(id);
    if (entry == uuidItemIndexDict_.end() || entry->second >= allItems_.size()) return std::nullopt;
    return allItems_[entry->second];
}

void RealtimeUnifiedAuditModel::applyFilter() {
    if (debouncedFilterByText_.value().empty()) {
        displayedInSortOrder_ = false;
        displayedItems_.set(allItems_);
        return;
    }
    // The block filters the rows and uses the filter text as they are when it runs. If the text
    // has been emptied meanwhile, isMatchingFilter accepts each row and the result is the full
    // list.
    DispatchQueue::main().async([weakLife = std::weak_ptr<Life>(life_)] {
        const auto life = weakLife.lock();
        if (!life) return;
        RealtimeUnifiedAuditModel& model = *life->model;
        std::vector<RealtimeAuditData> matching;
        for (const auto& row : model.allItems_) {
            if (model.isMatchingFilter(row)) matching.push_back(row);
        }
        model.displayedInSortOrder_ = false;
        model.displayedItems_.set(std::move(matching));
    });
}

bool RealtimeUnifiedAuditModel::isMatchingFilter(const RealtimeAuditData& row) const {
    if (debouncedFilterByText_.value().empty()) return true;
    // A text whose folding is empty (nothing but default-ignorable marks)
    // occurs everywhere.
    if (foldedFilter_.empty()) return true;
    const auto contains = [this](std::string_view text) {
        return realtimeContainsFolded(text, foldedFilter_, foldedFilterIsASCII_);
    };
    const auto& info = row.info();
    if (contains(info.fullPath) || contains(info.processPath) || contains(info.username) ||
        contains(info.policyName) || contains(info.createdBy) || contains(row.effectiveActionIdStr) ||
        contains(row.actionIdStr) || contains(row.actionTypeStr) || contains(info.applicationName) ||
        contains(info.sha256.hexStr()) || contains(info.certs) || contains(info.dateTime)) {
        return true;
    }
    // A 64-bit number takes at most 20 characters, sign included. std::to_chars adds no
    // terminator, so the length comes from the returned pointer. The digits are searched as text:
    // "204" finds a size of 12048.
    char digits[24];
    const auto written = std::to_chars(std::begin(digits), std::end(digits), info.size);
    return contains(std::string_view(digits, static_cast<std::size_t>(written.ptr - digits)));
}

void RealtimeUnifiedAuditModel::setSortComparator(std::vector<RealtimeAuditComparator> comparators) {
    sortComparator_ = std::move(comparators);
    displayedItems_.modify([this](std::vector<RealtimeAuditData>& displayed) { sortDisplayed(displayed); });
    displayedInSortOrder_ = true;
    renewFirstDisplayedItemId();
}

// Gives the top shown row a new id and moves its index entry to match, so that item() finds the
// stored position under the id now shown. An empty list has no such row and is left alone.
void RealtimeUnifiedAuditModel::renewFirstDisplayedItemId() {
    if (displayedItems_.value().empty()) return;
    const UUID oldId = displayedItems_.value().front().id;
    const UUID newId = UUID::random();
    displayedItems_.modify([&](std::vector<RealtimeAuditData>& displayed) { displayed.front().id = newId; });
    const auto entry = uuidItemIndexDict_.find(oldId);
    if (entry == uuidItemIndexDict_.end()) return;
    // Read before the erase, which invalidates the iterator.
    const std::size_t position = entry->second;
    uuidItemIndexDict_.erase(entry);
    uuidItemIndexDict_[newId] = position;
}

// The index holds positions in allItems_, so the two are cleared together. An empty list counts as
// sorted, which lets the next batch take the merge path; the sort comparators stay.
void RealtimeUnifiedAuditModel::removeAllItems() {
    uuidItemIndexDict_.clear();
    allItems_.clear();
    displayedItems_.set({});
    displayedInSortOrder_ = true;
}

// The first comparator that tells two rows apart decides. Rows that tie on all of them, or an
// empty comparator list, give false both ways, and the stable sort then keeps their present order.
void RealtimeUnifiedAuditModel::sortDisplayed(std::vector<RealtimeAuditData>& rows) const {
    stableSortRows(rows, [this](const RealtimeAuditData& a, const RealtimeAuditData& b) {
        for (const auto& comparator : sortComparator_) {
            const int order = comparator.compare(a, b);
            if (order != 0) return order < 0;
        }
        return false;
    });
}

}  // namespace qm::app
