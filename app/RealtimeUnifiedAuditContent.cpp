/*
 * Links the audit window's controls to the model and to the delegate that runs the feed. Button
 * presses arrive through the bindings and action callbacks set up in the constructor, and event
 * batches become rows handed to the model. Changes in the model or in this object's own published
 * values request a deferred update, which runs followChanges; that compares the values with the
 * ones last seen and reacts to the differences.
 */
#include "app/RealtimeUnifiedAuditContent.h"

#include <utility>

#include "shared/ui/AlertDialogs.h"

namespace qm::app {

namespace {

using State = NavigationBarToggleButtonState;

}  // namespace

// The seen values start from the model's present state, so the first pass takes nothing old for a
// change. The subscriptions are declared last, so they are made once update_ exists and are
// dropped before it is destroyed.
RealtimeUnifiedAuditContent::RealtimeUnifiedAuditContent(RealtimeUnifiedAuditModel& model)
    : model_(model),
      startStopButton_(
          Binding<State>(model.startButtonState(), [&model](State s) { model.setStartButtonState(s); }),
          Binding<bool>(model.resetWindowState(), [&model](bool b) { model.setResetWindowState(b); }),
          "play.circle", "Start", "stop.circle.fill", "Stop", [this](State s) { return startStopAction(s); }),
      nowButton_(Binding<State>(model.nowButtonState(), [&model](State s) { model.setNowButtonState(s); }),
                 Binding<bool>(model.resetWindowState(), [&model](bool b) { model.setResetWindowState(b); }),
                 "arrow.up.backward.circle", "Now", "arrow.up.backward.circle.fill", "Now",
                 [this](State s) { return nowAction(s); }),
      seenDebouncedFilter_(model.debouncedFilterByText().value()),
      seenLastRowVisible_(model.lastRowVisible().value()),
      update_([this] { followChanges(); }),
      modelSubscription_(model.objectWillChange().connect([this] { update_.request(); })),
      contentSubscription_(objectWillChange_.connect([this] { update_.request(); })) {}

std::string RealtimeUnifiedAuditContent::subtitle() const {
    return std::to_string(model_.displayedItems().value().size()) + " events captured";
}

bool RealtimeUnifiedAuditContent::startStopAction(State state) {
    const auto delegate = model_.delegate();
    if (state == State::off) {
        if (delegate) delegate->stopRealtimeUnifiedAudit();
        return true;
    }
    // With no delegate the start stands unasked. Only a refusal by the delegate answers false and
    // raises the alert.
    if (!delegate) return true;
    if (delegate->startRealtimeUnifiedAudit()) return true;
    setIsCommunicationErrorPresented(true);
    return false;
}

bool RealtimeUnifiedAuditContent::nowAction(State state) {
    model_.setAutoScrollActive(state == State::on);
    return true;
}

void RealtimeUnifiedAuditContent::clearAction() {
    model_.removeAllItems();
    // followChanges copies this value into following, so handing it following's own state keeps
    // that state across the clear.
    model_.setLastRowVisible(model_.autoScrollActive().value());
    // The table selection is left alone, so followChanges sees no change there and would not empty
    // the detail pane.
    selectedItem_.set(std::nullopt);
}

void RealtimeUnifiedAuditContent::addEvents(std::vector<RealtimeUnifiedAuditEventInfo> events) {
    std::vector<RealtimeAuditData> rows;
    rows.reserve(events.size());
    for (auto& event : events) rows.emplace_back(std::move(event));
    model_.add(std::move(rows));
}

void RealtimeUnifiedAuditContent::windowWillClose() {
    model_.removeAllItems();
    model_.setFilterByText("");
    // Flipped instead of set, so a second close changes the value just as the first did.
    model_.setResetWindowState(!model_.resetWindowState().value());
    model_.setLastRowVisible(true);
    // Following comes back on with the reopened window even when the newest
    // row was in view already, so that lastRowVisible does not change and the
    // reaction to it does not run: else Now would show pressed while the
    // table stood still.
    model_.setAutoScrollActive(true);
    model_.setNowButtonState(State::on);
    if (const auto delegate = model_.delegate()) delegate->stopRealtimeUnifiedAudit();
}

// Each seen value is stored before its reaction runs, so a further pass caused by that reaction
// finds nothing new to do.
void RealtimeUnifiedAuditContent::followChanges() {
    if (tableSelection_.value() != seenSelection_) {
        seenSelection_ = tableSelection_.value();
        selectedItem_.set(seenSelection_ ? model_.item(*seenSelection_) : std::nullopt);
    }
    if (model_.debouncedFilterByText().value() != seenDebouncedFilter_) {
        seenDebouncedFilter_ = model_.debouncedFilterByText().value();
        model_.applyFilter();
    }
    if (model_.lastRowVisible().value() != seenLastRowVisible_) {
        seenLastRowVisible_ = model_.lastRowVisible().value();
        model_.setAutoScrollActive(seenLastRowVisible_);
        model_.setNowButtonState(seenLastRowVisible_ ? State::on : State::off);
    }
    if (isCommunicationErrorPresented_.value()) {
        // Modal: returns once the user has pressed "OK".
        AlertDialogs::show(startErrorTitle, startErrorMessage, AlertStyle::warning);
        isCommunicationErrorPresented_.set(false);
    }
}

}  // namespace qm::app
