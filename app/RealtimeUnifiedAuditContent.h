#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/DeferredUpdate.h"
#include "app/NavigationBarToggleButton.h"
#include "app/Published.h"
#include "app/RealtimeUnifiedAuditModel.h"
#include "shared/models/RealtimeUnifiedAuditEventInfo.h"

namespace qm::app {

// The realtime audit window's behaviour, apart from drawing it: the state of
// its content (the selection, the selected row, the start-error alert), its
// toolbar's Start/Stop, Now and Clear, how it follows the model's changes, and
// what opening a batch and closing the window do. The widgets bind to it.
class RealtimeUnifiedAuditContent {
  public:
    static constexpr const char* title = "Realtime Unified Audit";
    static constexpr const char* startErrorTitle = "Error Staring Realtime Unified Audit";
    static constexpr const char* startErrorMessage =
        "Cannot communicate with Quillmark Agent. Realtime Unified Audit unavailable.";

    explicit RealtimeUnifiedAuditContent(RealtimeUnifiedAuditModel& model);
    RealtimeUnifiedAuditContent(const RealtimeUnifiedAuditContent&) = delete;
    RealtimeUnifiedAuditContent& operator=(const RealtimeUnifiedAuditContent&) = delete;

    RealtimeUnifiedAuditModel& model() { return model_; }

    const Signal<>& objectWillChange() const { return objectWillChange_; }
    const Published<std::optional<UUID>>& tableSelection() const { return tableSelection_; }
    void setTableSelection(std::optional<UUID> id) { tableSelection_.set(id); }
    const Published<std::optional<RealtimeAuditData>>& selectedItem() const { return selectedItem_; }
    const Published<bool>& isCommunicationErrorPresented() const { return isCommunicationErrorPresented_; }
    void setIsCommunicationErrorPresented(bool presented) { isCommunicationErrorPresented_.set(presented); }

    // The count of shown rows followed by " events captured", whatever the count.
    std::string subtitle() const;

    NavigationBarToggleButton& startStopButton() { return startStopButton_; }
    NavigationBarToggleButton& nowButton() { return nowButton_; }
    // The toggles' actions, given the new state; they answer whether it stands.
    bool startStopAction(NavigationBarToggleButtonState state);
    bool nowAction(NavigationBarToggleButtonState state);
    // Empties the table and the detail pane; the feed runs on.
    void clearAction();

    // One batch of the agent's feed, in its order.
    void addEvents(std::vector<RealtimeUnifiedAuditEventInfo> events);
    // Empties the model, resets the search, the toggles and following, and
    // asks the feed to stop whatever the Start/Stop button shows.
    void windowWillClose();

  private:
    void followChanges();

    RealtimeUnifiedAuditModel& model_;
    Signal<> objectWillChange_;
    Published<std::optional<UUID>> tableSelection_{objectWillChange_, std::nullopt};
    Published<std::optional<RealtimeAuditData>> selectedItem_{objectWillChange_, std::nullopt};
    Published<bool> isCommunicationErrorPresented_{objectWillChange_, false};
    NavigationBarToggleButton startStopButton_;
    NavigationBarToggleButton nowButton_;

    // What the reactions last saw, to tell a change from a repeat.
    std::optional<UUID> seenSelection_;
    std::string seenDebouncedFilter_;
    bool seenLastRowVisible_;
    DeferredUpdate update_;
    Subscription modelSubscription_;
    Subscription contentSubscription_;
};

}  // namespace qm::app
