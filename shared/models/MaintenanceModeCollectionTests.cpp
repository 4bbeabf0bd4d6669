/*
 * Checks how a list of modes turns into flags, and how the collection that owns both looks up,
 * filters and compares its modes. The tests build their records with the mode helper and pass the
 * instant themselves, so no result depends on the system clock. The helper's default window is the
 * day that begins at jan1, so a test chooses open or closed through the instant it passes or
 * through dates of its own.
 */
#include "shared/models/MaintenanceModeCollection.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using Date = MaintenanceMode::Date;

Date utc(std::int64_t secondsSince1970) {
    return Date(std::chrono::seconds(secondsSince1970));
}

constexpr std::int64_t jan1 = 1'704'067'200;  // 2024-01-01T00:00:00 UTC

// Goes through the server record so that the date texts are parsed by the same constructor that
// real modes use.
MaintenanceMode mode(std::string id, QMMaintenanceType type, std::string start = "2024-01-01T00:00:00",
                     std::string end = "2024-01-02T00:00:00") {
    QMMaintenanceMode server;
    server.maintenanceId = std::move(id);
    server.type = type;
    server.startDate = std::move(start);
    server.endDate = std::move(end);
    return MaintenanceMode(server);
}

TEST(MaintenanceModeFlags, EachTypeSetsItsOwnFlag) {
    using T = QMMaintenanceType;
    // Pointers to members let each row name the flag it expects, so one loop covers the whole
    // table.
    const std::vector<std::pair<T, bool MaintenanceModeFlags::*>> table = {
        {T::applicationMonitorOnly, &MaintenanceModeFlags::applicationMonitorOnly},
        {T::installation, &MaintenanceModeFlags::installation},
        {T::learning, &MaintenanceModeFlags::learning},
        {T::elevation, &MaintenanceModeFlags::elevation},
        {T::learningHashOnly, &MaintenanceModeFlags::learningHashOnly},
        {T::isolation, &MaintenanceModeFlags::isolation},
        {T::lockdown, &MaintenanceModeFlags::lockdown},
        {T::networkMonitorOnly, &MaintenanceModeFlags::networkMonitorOnly},
        {T::storageMonitorOnly, &MaintenanceModeFlags::storageMonitorOnly},
    };
    for (const auto& [type, flag] : table) {
        MaintenanceModeFlags expected;
        expected.*flag = true;
        // Comparing the whole struct also catches a type that sets a second flag. The instant
        // equals the start of the window, which already counts as active.
        EXPECT_EQ(MaintenanceModeFlags::of({mode("m", type)}, utc(jan1)), expected) << caseName(type);
    }
    EXPECT_EQ(MaintenanceModeFlags::of({mode("m", T::unknown)}, utc(jan1)), MaintenanceModeFlags());
}

TEST(MaintenanceModeFlags, OnlyActiveModesSetFlags) {
    // At jan1 + 60 seconds "future" has not begun and "past" ended a year earlier, which leaves
    // the two elevation modes. The second one sets a flag that is already true and changes
    // nothing.
    const std::vector<MaintenanceMode> modes = {
        mode("future", QMMaintenanceType::lockdown, "2024-01-05T00:00:00", "2024-01-06T00:00:00"),
        mode("now", QMMaintenanceType::elevation),
        mode("past", QMMaintenanceType::isolation, "2023-01-01T00:00:00", "2023-01-02T00:00:00"),
        mode("again", QMMaintenanceType::elevation),
    };
    MaintenanceModeFlags expected;
    expected.elevation = true;
    const MaintenanceModeCollection collection(modes, utc(jan1 + 60));
    EXPECT_EQ(collection.flags, expected);
    EXPECT_EQ(collection.maintenanceModes, modes);
}

TEST(MaintenanceModeFlags, Description) {
    MaintenanceModeFlags flags;
    flags.applicationMonitorOnly = true;
    flags.storageMonitorOnly = true;
    // The full text pins the labels and their order; the first and last flags are true, so a swap
    // at either end shows.
    EXPECT_EQ(flags.description(),
              "Application Monitor Only: true, Installation: false, Learning: false, Elevation: false, "
              "Learning Hash Only: false, Isolation: false, Lockdown: false, Network Monitor Only: false, "
              "Storage Monitor Only: true");
}

TEST(MaintenanceModeCollection, FirstModeOfTheTypeActiveOrNot) {
    const MaintenanceModeCollection collection(
        {mode("later", QMMaintenanceType::learning, "2030-01-01T00:00:00", "2030-01-02T00:00:00"),
         mode("active", QMMaintenanceType::learning), mode("iso", QMMaintenanceType::isolation)},
        utc(jan1));
    // "later" opens in 2030 and is closed at jan1, yet it wins over "active" because it stands
    // first.
    EXPECT_EQ(collection.maintenanceMode(QMMaintenanceType::learning)->maintenanceId, "later");
    EXPECT_EQ(collection.maintenanceMode(QMMaintenanceType::isolation)->maintenanceId, "iso");
    EXPECT_FALSE(collection.maintenanceMode(QMMaintenanceType::lockdown));
    EXPECT_FALSE(MaintenanceModeCollection().maintenanceMode(QMMaintenanceType::unknown));
}

TEST(MaintenanceModeCollection, EqualityIncludesTheFlags) {
    const std::vector<MaintenanceMode> modes = {mode("a", QMMaintenanceType::learning),
                                                mode("b", QMMaintenanceType::lockdown)};
    // Both early instants lie before the windows open, so neither collection has a flag set and
    // they compare equal. At jan1 both windows open, and the learning and lockdown flags make the
    // difference.
    const MaintenanceModeCollection before(modes, utc(jan1 - 1));
    const MaintenanceModeCollection beforeAgain(modes, utc(jan1 - 60));
    const MaintenanceModeCollection opened(modes, utc(jan1));
    EXPECT_EQ(before, beforeAgain);
    EXPECT_NE(before, opened);
    EXPECT_NE(opened, MaintenanceModeCollection({modes[1], modes[0]}, utc(jan1)));
    // Passing the flags in directly keeps them equal, so only the shorter list can cause the
    // inequality.
    EXPECT_NE(opened, MaintenanceModeCollection({modes[0]}, opened.flags));
}

TEST(MaintenanceModeCollection, FilterKeepsOrder) {
    const MaintenanceModeCollection collection(
        {mode("a", QMMaintenanceType::learning),
         mode("ended", QMMaintenanceType::learning, "2023-01-01T00:00:00", "2023-01-02T00:00:00"),
         mode("b", QMMaintenanceType::lockdown, "bad", "bad")},
        utc(jan1));
    // "ended" expired in 2023. "b" has an end that does not parse, which counts as no end, so it
    // is kept.
    const auto kept = collection.filter([](const MaintenanceMode& m) { return m.isNotExpired(utc(jan1)); });
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].maintenanceId, "a");
    EXPECT_EQ(kept[1].maintenanceId, "b");
}

}  // namespace
}  // namespace qm
