#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/NavigationBarToggleButtonState.h"
#include "app/Published.h"
#include "app/RealtimeAuditData.h"
#include "app/RealtimeUnifiedAuditModelDelegate.h"
#include "app/UUID.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchSourceTimer.h"

namespace qm::app {

// What the realtime audit window keeps of the agent's live feed: every row
// received since the window was last cleared or closed, the filtered and
// sorted rows the table shows, and the state of the toolbar's toggles and of
// following the newest row. Main thread only; batches and non-empty filters
// are applied in main-queue blocks, after the work that asked for them.
//
// Invariant: every identifier in uuidItemIndexDict leads to a position inside
// allItems. displayedItems holds copies of stored rows; after a change of sort
// order its first row carries a new identifier, which the map then holds in
// place of the old one.
class RealtimeUnifiedAuditModel {
  public:
    // The search text reaches the filter once it has stayed unchanged this long.
    static constexpr std::chrono::milliseconds filterDebounce{500};

    explicit RealtimeUnifiedAuditModel(std::shared_ptr<Clock> clock = currentClock());
    ~RealtimeUnifiedAuditModel();
    RealtimeUnifiedAuditModel(const RealtimeUnifiedAuditModel&) = delete;
    RealtimeUnifiedAuditModel& operator=(const RealtimeUnifiedAuditModel&) = delete;

    // Published: announced before each change.
    const Signal<>& objectWillChange() const { return objectWillChange_; }
    const Published<bool>& autoScrollActive() const { return autoScrollActive_; }
    const Published<std::vector<RealtimeAuditData>>& displayedItems() const { return displayedItems_; }
    const Published<bool>& lastRowVisible() const { return lastRowVisible_; }
    const Published<NavigationBarToggleButtonState>& startButtonState() const { return startButtonState_; }
    const Published<NavigationBarToggleButtonState>& nowButtonState() const { return nowButtonState_; }
    const Published<bool>& resetWindowState() const { return resetWindowState_; }
    const Published<std::string>& filterByText() const { return filterByText_; }
    const Published<std::string>& debouncedFilterByText() const { return debouncedFilterByText_; }

    // The views' two-way bindings write through these.
    void setAutoScrollActive(bool value) { autoScrollActive_.set(value); }
    void setLastRowVisible(bool value) { lastRowVisible_.set(value); }
    void setStartButtonState(NavigationBarToggleButtonState value) { startButtonState_.set(value); }
    void setNowButtonState(NavigationBarToggleButtonState value) { nowButtonState_.set(value); }
    void setResetWindowState(bool value) { resetWindowState_.set(value); }
    // Restarts the debounce: debouncedFilterByText takes the text once it has
    // stayed unchanged for filterDebounce on the model's clock.
    void setFilterByText(std::string text);

    const std::vector<RealtimeAuditData>& allItems() const { return allItems_; }
    const std::unordered_map<UUID, std::size_t>& uuidItemIndexDict() const { return uuidItemIndexDict_; }

    std::shared_ptr<RealtimeUnifiedAuditModelDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<RealtimeUnifiedAuditModelDelegate> delegate) {
        delegate_ = std::move(delegate);
    }

    // Stores a batch in a main-queue block: every row is kept and mapped,
    // the matching ones are shown, and the shown rows are sorted once when the
    // batch added any.
    void add(std::vector<RealtimeAuditData> items);
    // The stored row the identifier leads to; none without an entry.
    std::optional<RealtimeAuditData> item(const UUID& id) const;
    // Shows the stored rows that match, in arrival order: at once for an
    // empty filter, else in a main-queue block that reads the rows then.
    void applyFilter();
    // Whether the filter text occurs, without regard to case, in one of the
    // row's searched texts (every row matches an empty filter).
    bool isMatchingFilter(const RealtimeAuditData& item) const;

    // The first comparator decides, each later one only breaks ties. Setting
    // it sorts the shown rows (never the stored ones) and renews the first
    // shown row's identifier.
    const std::vector<RealtimeAuditComparator>& sortComparator() const { return sortComparator_; }
    void setSortComparator(std::vector<RealtimeAuditComparator> comparators);
    void renewFirstDisplayedItemId();

    // Clear and closing the window: the map, the stored and the shown rows go.
    void removeAllItems();

  private:
    struct Life {
        RealtimeUnifiedAuditModel* model;
    };

    void addNow(std::vector<RealtimeAuditData> items);
    void applyDebouncedFilter();
    void sortDisplayed(std::vector<RealtimeAuditData>& rows) const;

    Signal<> objectWillChange_;
    std::vector<RealtimeAuditData> allItems_;
    std::unordered_map<UUID, std::size_t> uuidItemIndexDict_;
    std::weak_ptr<RealtimeUnifiedAuditModelDelegate> delegate_;
    Published<bool> autoScrollActive_{objectWillChange_, true};
    Published<std::vector<RealtimeAuditData>> displayedItems_{objectWillChange_, {}};
    Published<bool> lastRowVisible_{objectWillChange_, false};
    Published<NavigationBarToggleButtonState> startButtonState_{objectWillChange_,
                                                                NavigationBarToggleButtonState::off};
    Published<NavigationBarToggleButtonState> nowButtonState_{objectWillChange_,
                                                              NavigationBarToggleButtonState::on};
    Published<bool> resetWindowState_{objectWillChange_, false};
    Published<std::string> filterByText_{objectWillChange_, {}};
    Published<std::string> debouncedFilterByText_{objectWillChange_, {}};
    std::vector<RealtimeAuditComparator> sortComparator_{
        {RealtimeAuditSortKey::dateTime, SortOrder::forward}};

    // The debounced filter, folded once for every row it is tried on.
    std::string foldedFilter_;
    bool foldedFilterIsASCII_ = true;
    // Whether displayedItems is in the order of sortComparator: a batch then
    // merges its sorted rows in instead of sorting everything again.
    bool displayedInSortOrder_ = true;

    std::shared_ptr<Clock> clock_;
    DispatchSourceTimer debounceTimer_;
    bool debounceTimerResumed_ = false;
    std::shared_ptr<Life> life_;
};

}  // namespace qm::app
