/*
 * Checks how records become entries and how the list model answers updates, removals and a
 * vanished window. The list tests share a fixture with a hand-moved clock and a window that only
 * records its calls, so time passes only when a test advances it. Window calls are queued on the
 * main queue and appear only after a drain, while the entries can be read at once. Reading the
 * calls also empties the record, so each expectation covers what came since the last reading.
 */
#include "ui-agent/MaintenanceModesListModel.h"

#include <gtest/gtest.h>

#include "platform/dispatch/RunLoop.h"

namespace qm::uiagent {
namespace maintenance_list_tests {

using namespace std::chrono_literals;

// The record is held by a shared pointer so that a test can keep it and read it after the window
// itself is destroyed.
class RecordingPopUpWindow : public MaintenanceModesListModelDelegate {
  public:
    void showMaintenanceWindow() override { calls->push_back("show"); }
    void hideMaintenanceWindow() override { calls->push_back("hide"); }
    std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();
};

// The clock is declared before the model because the model is built from it. The model holds the
// window weakly, so the fixture's pointer is what keeps it alive.
struct ListFixture {
    ListFixture()
        : clock(std::make_shared<ManualClock>()),
          model(clock),
          window(std::make_shared<RecordingPopUpWindow>()) {
        model.setDelegate(window);
    }

    // By default the mode began a minute ago and ends in ten, so it is active. Both dates count
    // from the clock's time at the call: a mode made after an advance gets later dates than one
    // made before.
    MaintenanceMode mode(const std::string& id, QMMaintenanceType type, bool permitEnd = true,
                         std::chrono::seconds startsIn = -1min, std::chrono::seconds endsIn = 10min) const {
        MaintenanceMode m;
        m.maintenanceId = id;
        m.type = type;
        m.permitEnd = permitEnd;
        m.startDate = clock->now() + startsIn;
        m.endDate = clock->now() + endsIn;
        return m;
    }
    std::vector<std::string> ids() const {
        std::vector<std::string> result;
        for (const auto& entry : model.modes())
            result.push_back(entry.id + (entry.endedByUser ? " (ended)" : ""));
        return result;
    }
    // The show and hide blocks queued so far, in the order they ran.
    std::vector<std::string> windowCalls() {
        drainMainQueue();
        // Hands over the calls and leaves an empty record behind, so a test can also call this
        // just to discard what its setup caused.
        return std::exchange(*window->calls, {});
    }
    // The main queue outlives the fixture; running what is left here keeps it from running during
    // a later test.
    ~ListFixture() { drainMainQueue(); }

    std::shared_ptr<ManualClock> clock;
    MaintenanceModesListModel model;
    std::shared_ptr<RecordingPopUpWindow> window;
};

using Ids = std::vector<std::string>;
using Calls = std::vector<std::string>;
const auto learning = QMMaintenanceType::learning;

// The sentences are written out rather than taken from textFor, so a change of wording there has
// to be made here as well.
TEST(MaintenanceModeViewData, GivesEachEndableTypeItsSentenceAndNoneToTheOthers) {
    struct Case {
        QMMaintenanceType type;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {QMMaintenanceType::applicationMonitorOnly,
         "Quillmark Application Control Monitor Only is temporarily enabled"},
        {QMMaintenanceType::installation,
         "Quillmark Application Control Installation Mode is temporarily enabled"},
        {QMMaintenanceType::learning, "Quillmark Application Control Learning Mode is temporarily enabled"},
        {QMMaintenanceType::elevation, "Quillmark Elevation mode is temporarily enabled"},
        {QMMaintenanceType::learningHashOnly,
         "Quillmark Application Control Learning Hash Only mode is temporarily enabled"},
        {QMMaintenanceType::isolation, "Quillmark Isolation is temporarily enabled"},
        {QMMaintenanceType::lockdown, "Quillmark Lockdown is temporarily enabled"},
        {QMMaintenanceType::storageMonitorOnly,
         "Quillmark Storage Control Monitor Only is temporarily enabled"},
        {QMMaintenanceType::networkMonitorOnly, std::nullopt},
        {QMMaintenanceType::unknown, std::nullopt},
    };
    // A fixed moment, so the outcome does not depend on when the test runs.
    const auto now = MaintenanceModeViewData::Date(std::chrono::seconds(1'750'000'000));
    for (const auto& c : cases) {
        MaintenanceMode mode;
        mode.maintenanceId = "m1";
        mode.type = c.type;
        mode.startDate = now - 1min;
        mode.endDate = now + 1h;
        auto data = MaintenanceModeViewData::make(mode, now);
        // Has to be an ASSERT: past it an entry implies an expected sentence, which the
        // dereference of c.text below relies on.
        ASSERT_EQ(data.has_value(), c.text.has_value()) << static_cast<int>(c.type);
        if (!data) continue;
        EXPECT_EQ(data->text, *c.text);
        EXPECT_EQ(data->id, "m1");
        EXPECT_EQ(data->startDate, now - 1min);
        EXPECT_EQ(data->endDate, now + 1h);
        EXPECT_FALSE(data->endedByUser);
    }
}

TEST(MaintenanceModeViewData, ARecordLackingEitherDateStartsAndEndsNow) {
    const auto now = MaintenanceModeViewData::Date(std::chrono::seconds(1'750'000'000));
    for (int missing = 0; missing < 3; ++missing) {
        MaintenanceMode mode;
        // A type with a sentence, so make gets as far as the dates.
        mode.type = QMMaintenanceType::lockdown;
        if (missing != 0) mode.startDate = now - 1h;
        if (missing != 1) mode.endDate = now + 1h;
        if (missing == 2) mode.startDate.reset();
        auto data = MaintenanceModeViewData::make(mode, now);
        ASSERT_TRUE(data);
        EXPECT_EQ(data->startDate, now) << missing;
        EXPECT_EQ(data->endDate, now) << missing;
    }
}

// In the second case make gives no entry for m1, so m2 still finds the list empty and queues the
// one show. In the third, m1 is already visible when m2 arrives, so no second show follows. The
// cases that list nothing expect no hide either, since an update with modes in it hides only after
// dropping an entry.
TEST(MaintenanceModesListModel, ListsOnlyActiveEndableModesWithARowAndShowsTheWindowForTheFirst) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, QMMaintenanceType>> modes;
        bool permitEnd;
        std::chrono::seconds startsIn;
        Ids expectedIds;
        Calls expectedCalls;
    };
    const Case cases[] = {
        {"a mode the user may not end shows nothing and hides nothing",
         {{"m1", learning}},
         false,
         -1min,
         {},
         {}},
        {"a network monitor-only mode beside another lists only the other",
         {{"m1", QMMaintenanceType::networkMonitorOnly}, {"m2", QMMaintenanceType::isolation}},
         true,
         -1min,
         {"m2"},
         {"show"}},
        {"two modes: one show",
         {{"m1", learning}, {"m2", QMMaintenanceType::lockdown}},
         true,
         -1min,
         {"m1", "m2"},
         {"show"}},
        {"a mode that starts later is not listed yet", {{"m1", learning}}, true, 1min, {}, {}},
    };
    for (const auto& c : cases) {
        // A new fixture for each case, so no entry or recorded call carries over.
        ListFixture f;
        std::vector<MaintenanceMode> modes;
        for (auto [id, type] : c.modes) modes.push_back(f.mode(id, type, c.permitEnd, c.startsIn));
        f.model.update(modes);
        EXPECT_EQ(f.ids(), c.expectedIds) << c.name;
        EXPECT_EQ(f.windowCalls(), c.expectedCalls) << c.name;
    }
}

// The first list leaves no trace of the mode in the model, and nothing there waits for its start.
// Two minutes on, the same record has been running for one minute of its ten, and the second list
// brings it in.
TEST(MaintenanceModesListModel, AModeThatStartsLaterIsListedByAListSentAfterItsStart) {
    ListFixture f;
    const auto later = f.mode("m1", learning, true, 1min, 11min);
    f.model.update({later});
    EXPECT_EQ(f.ids(), Ids{});
    f.clock->advance(2min);
    f.model.update({later});
    EXPECT_EQ(f.ids(), Ids{"m1"});
    EXPECT_EQ(f.windowCalls(), Calls{"show"});
}

TEST(MaintenanceModesListModel, AListedModeCarriedAgainKeepsItsRow) {
    ListFixture f;
    const auto m1 = f.mode("m1", learning);
    f.model.update({m1});
    const auto before = f.model.modes();
    // Discards the show from the first listing, so the last check sees only what the second list
    // caused.
    f.windowCalls();
    f.clock->advance(30s);
    // Type and id both match, so the entry is not dropped, and add then turns the record away
    // because its id is listed.
    f.model.update({m1});
    EXPECT_EQ(f.model.modes(), before) << "same entry, same dates: its count-down runs on";
    EXPECT_EQ(f.windowCalls(), Calls{});
}

TEST(MaintenanceModesListModel, AnEndedEntryStaysHiddenUntilTheAgentNoLongerCarriesIt) {
    ListFixture f;
    const auto m1 = f.mode("m1", learning);
    const auto m2 = f.mode("m2", QMMaintenanceType::elevation);
    f.model.update({m1, m2});
    EXPECT_EQ(f.windowCalls(), Calls{"show"});

    f.model.remove("m1", /*endedByUser=*/true);
    EXPECT_EQ(f.ids(), (Ids{"m1 (ended)", "m2"}));
    EXPECT_EQ(f.windowCalls(), Calls{}) << "m2 is still visible";
    f.model.update({m1, m2});
    EXPECT_EQ(f.ids(), (Ids{"m1 (ended)", "m2"})) << "the agent's list does not bring it back";

    f.model.remove("m2", true);
    EXPECT_TRUE(f.model.hasNoVisibleModes());
    EXPECT_EQ(f.windowCalls(), Calls{"hide"});
    // Both are still carried and both ids are still listed, so nothing is dropped or added and no
    // window block is queued.
    f.model.update({m1, m2});
    EXPECT_EQ(f.windowCalls(), Calls{}) << "ended entries never show the window again";

    // m1 loses its entry, and with it the only memory that it was ended. That is why the next
    // list, which carries m1 again, can list it as new.
    f.model.update({m2});
    EXPECT_EQ(f.ids(), Ids{"m2 (ended)"}) << "gone for good once the agent drops it";
    f.model.update({m1});
    EXPECT_EQ(f.ids(), Ids{"m1"}) << "listed afresh";
}

TEST(MaintenanceModesListModel, AnUpdateWithoutAModeOfTheSameTypeAndIdRemovesItsEntry) {
    ListFixture f;
    f.model.update({f.mode("m1", learning), f.mode("m2", QMMaintenanceType::lockdown)});
    f.windowCalls();
    // Same id, another type: not the same mode.
    f.model.update(
        {f.mode("m1", QMMaintenanceType::installation), f.mode("m2", QMMaintenanceType::lockdown)});
    // m1 is dropped and then added at the end, hence the changed order. m2 stays visible
    // throughout, so the drop queues no hide and the addition no show.
    EXPECT_EQ(f.ids(), (Ids{"m2", "m1"}));
    EXPECT_EQ(f.windowCalls(), Calls{});
}

TEST(MaintenanceModesListModel, TheAgentsStopNoticeRemovesTheEntryAndHidesTheWindowAfterTheLast) {
    ListFixture f;
    f.model.update({f.mode("m1", learning), f.mode("m2", QMMaintenanceType::lockdown)});
    f.windowCalls();
    f.model.remove("m1", false);
    EXPECT_EQ(f.ids(), Ids{"m2"});
    EXPECT_EQ(f.windowCalls(), Calls{});
    f.model.remove("m2", false);
    EXPECT_EQ(f.ids(), Ids{});
    EXPECT_EQ(f.windowCalls(), Calls{"hide"});
    // remove checks for visible entries whether or not it found the id, so a second hide is queued
    // here.
    f.model.remove("never-listed", false);
    EXPECT_EQ(f.windowCalls(), Calls{"hide"}) << "found or not, an empty list hides";
}

TEST(MaintenanceModesListModel, AnEmptyListClearsEverythingAndHidesEvenAHiddenWindow) {
    ListFixture f;
    f.model.update({});
    EXPECT_EQ(f.windowCalls(), Calls{"hide"});
    f.model.update({f.mode("m1", learning)});
    f.model.remove("m1", true);
    f.model.update({});
    EXPECT_EQ(f.ids(), Ids{});
    // The show comes from listing m1, the first hide from ending it as the last visible entry, and
    // the second from removeAll, which hides without looking at what was listed.
    EXPECT_EQ(f.windowCalls(), (Calls{"show", "hide", "hide"})) << "each in the order queued";
}

TEST(MaintenanceModesListModel, ARecordWithoutDatesIsListedWithItsStartAndEndNow) {
    ListFixture f;
    auto undated = f.mode("m1", learning);
    undated.startDate.reset();
    undated.endDate.reset();
    f.model.update({undated});
    ASSERT_EQ(f.model.modes().size(), 1u);
    // The clock has not moved since the update, so its present time is the one make was given.
    EXPECT_EQ(f.model.modes()[0].startDate, f.clock->now());
    EXPECT_EQ(f.model.modes()[0].endDate, f.clock->now());
}

TEST(MaintenanceModesListModel, ShowsAndHidesNothingOnceItsWindowIsGone) {
    ListFixture f;
    const auto calls = f.window->calls;
    f.model.update({f.mode("m1", learning)});
    // The show is already queued but has not run. Its block holds only a weak pointer, so once the
    // drain reaches it there is no window to call, and the same goes for the hide queued next.
    f.window.reset();
    f.model.removeAll();
    drainMainQueue();
    EXPECT_TRUE(calls->empty());
}

TEST(MaintenanceModesListModel, TellsItsObserversOfEachChange) {
    ListFixture f;
    int changes = 0;
    f.model.addObserver([&] { ++changes; });
    f.model.update({f.mode("m1", learning)});
    f.model.remove("m1", true);
    f.model.removeAll();
    // One each for the listing, the hiding and the clearing. Observers are called directly and not
    // through the main queue, so the count is complete before the drain.
    EXPECT_EQ(changes, 3);
    drainMainQueue();
}

}  // namespace maintenance_list_tests
}  // namespace qm::uiagent
