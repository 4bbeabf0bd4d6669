/*
 * Pins down how a maintenance mode is built from a server record, a stored item or JSON, and how
 * it then behaves. The two fixtures describe the same mode in its server and stored forms, so a
 * test can convert one and compare it with the other, or change a single field and watch the
 * effect. Equality ignores the parsed dates, which is why the tests check those separately.
 * Instants are fixed numbers, so the system clock plays no part.
 */
#include "shared/models/MaintenanceMode.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shared/foundation/QMJSONDecoding.h"

namespace qm::maintenance_mode_tests {
namespace {

using Date = MaintenanceMode::Date;
using std::chrono::seconds;
using json = nlohmann::json;

Date utc(std::int64_t secondsSince1970) {
    return Date(seconds(secondsSince1970));
}

// 2024-01-01T00:00:00 and 2024-01-02T00:00:00 UTC.
constexpr std::int64_t jan1 = 1'704'067'200;
// One day of 24 × 3,600 seconds, so the fixture's window spans exactly a day.
constexpr std::int64_t jan2 = jan1 + 86'400;

// Baseline record: tests take a fresh one and change only the fields they are about.
QMMaintenanceMode serverMode() {
    QMMaintenanceMode mode;
    mode.maintenanceId = "m-1";
    mode.type = QMMaintenanceType::learningHashOnly;
    mode.startDate = "2024-01-01T00:00:00";
    mode.endDate = "2024-01-02T00:00:00";
    mode.users = {"alice", "bob"};
    mode.computerId = "c-9";
    mode.application = "app";
    mode.permitEnd = true;
    mode.appliesToType = QMAppliesToType::automaticGroup;
    mode.maintenanceTypeId = 7;
    mode.addedBy = "admin";
    mode.computerInstallDate = "2023-05-01T00:00:00";
    return mode;
}

// The same mode as serverMode in its stored form: the type is a lowercase code and the applies-to
// type the number 2. A change to one fixture needs the matching change in the other, since their
// conversions are compared.
MaintenanceModeItem storedItem() {
    MaintenanceModeItem item;
    item.maintenanceId = "m-1";
    item.type = "learninghashonly";
    item.startDate = "2024-01-01T00:00:00";
    item.endDate = "2024-01-02T00:00:00";
    item.computerId = "c-9";
    item.application = "app";
    item.addedBy = "admin";
    item.computerInstallDate = "2023-05-01T00:00:00";
    item.permitEnd = true;
    item.appliesToType = 2;
    item.maintenanceTypeId = 7;
    // The null entry is dropped on conversion, which leaves alice and bob in their order.
    item.users = {"alice", std::nullopt, "bob"};
    return item;
}

TEST(MaintenanceMode, FromServerModeCopiesFieldsAndParsesDates) {
    const MaintenanceMode mode(serverMode());
    EXPECT_EQ(mode.maintenanceId, "m-1");
    EXPECT_EQ(mode.type, QMMaintenanceType::learningHashOnly);
    EXPECT_EQ(mode.startDateString, "2024-01-01T00:00:00");
    EXPECT_EQ(mode.endDateString, "2024-01-02T00:00:00");
    EXPECT_EQ(mode.users, (std::vector<std::string>{"alice", "bob"}));
    EXPECT_EQ(mode.computerId, "c-9");
    EXPECT_EQ(mode.application, "app");
    EXPECT_TRUE(mode.permitEnd);
    EXPECT_EQ(mode.appliesToType, QMAppliesToType::automaticGroup);
    EXPECT_EQ(mode.maintenanceTypeId, 7);
    EXPECT_EQ(mode.addedBy, "admin");
    EXPECT_EQ(mode.computerInstallDate, "2023-05-01T00:00:00");
    // The texts carry no time zone and are read as UTC.
    EXPECT_EQ(mode.startDate, utc(jan1));
    EXPECT_EQ(mode.endDate, utc(jan2));

    // A missing addedBy turns into empty text, and the JSON then still has the key instead of
    // leaving it out.
    QMMaintenanceMode withoutAddedBy = serverMode();
    withoutAddedBy.addedBy.reset();
    EXPECT_EQ(MaintenanceMode(withoutAddedBy).addedBy, "");
    EXPECT_EQ(MaintenanceMode(withoutAddedBy).toJSON()["addedBy"], "");
}

TEST(MaintenanceMode, FromStoredItemMatchesTheServerMode) {
    const auto mode = MaintenanceMode::fromItem(storedItem());
    ASSERT_TRUE(mode);
    EXPECT_EQ(*mode, MaintenanceMode(serverMode()));
    EXPECT_EQ(mode->users, (std::vector<std::string>{"alice", "bob"}));
    // The comparison above does not cover the parsed dates, so they are checked on their own.
    EXPECT_EQ(mode->startDate, utc(jan1));
    EXPECT_EQ(mode->endDate, utc(jan2));
}

TEST(MaintenanceMode, StoredItemThatGivesNoMode) {
    // Each row spoils one field of an otherwise valid item, so a failure points at that field.
    // Type codes match by exact case, which is why "LEARNING" is refused.
    const std::vector<std::pair<std::string, void (*)(MaintenanceModeItem&)>> cases = {
        {"no id", [](MaintenanceModeItem& item) { item.maintenanceId.reset(); }},
        {"no type", [](MaintenanceModeItem& item) { item.type.reset(); }},
        {"no start", [](MaintenanceModeItem& item) { item.startDate.reset(); }},
        {"no end", [](MaintenanceModeItem& item) { item.endDate.reset(); }},
        {"no computer", [](MaintenanceModeItem& item) { item.computerId.reset(); }},
        {"no application", [](MaintenanceModeItem& item) { item.application.reset(); }},
        {"no addedBy", [](MaintenanceModeItem& item) { item.addedBy.reset(); }},
        {"no install date", [](MaintenanceModeItem& item) { item.computerInstallDate.reset(); }},
        {"type outside the codes", [](MaintenanceModeItem& item) { item.type = "LEARNING"; }},
        {"appliesToType 4", [](MaintenanceModeItem& item) { item.appliesToType = 4; }},
        {"appliesToType -2", [](MaintenanceModeItem& item) { item.appliesToType = -2; }},
    };
    for (const auto& [name, change] : cases) {
        // A fresh item for each row keeps one row's damage out of the next.
        MaintenanceModeItem item = storedItem();
        change(item);
        EXPECT_FALSE(MaintenanceMode::fromItem(item)) << name;
    }
    // "unknown" and -1 are codes in their own right, so this item converts, while a value outside
    // the codes gives no mode at all.
    MaintenanceModeItem unknown = storedItem();
    unknown.type = "unknown";
    unknown.appliesToType = -1;
    ASSERT_TRUE(MaintenanceMode::fromItem(unknown));
    EXPECT_EQ(MaintenanceMode::fromItem(unknown)->type, QMMaintenanceType::unknown);
}

TEST(MaintenanceMode, ActiveAndNotExpiredWindows) {
    const auto withTexts = [](std::string start, std::string end) {
        QMMaintenanceMode server = serverMode();
        server.startDate = std::move(start);
        server.endDate = std::move(end);
        return MaintenanceMode(server);
    };
    const MaintenanceMode window = withTexts("2024-01-01T00:00:00", "2024-01-02T00:00:00");
    // Slashed dates do not parse, so this mode has an end but no start.
    const MaintenanceMode noStart = withTexts("01/01/2024", "2024-01-02T00:00:00");
    const MaintenanceMode noEnd = withTexts("2024-01-01T00:00:00", "");
    // The mode is held by reference, so the modes in the rows must outlive the table, as the three
    // locals above do.
    struct Case {
        const char* name;
        const MaintenanceMode& mode;
        std::int64_t at;
        bool active;
        bool notExpired;
    };
    // Both bounds are inclusive: the window is active at jan1 and at jan2 but not at jan2 + 1. A
    // start that does not parse counts as already begun. Without an end the mode is active at any
    // of the tested instants, even one second before its start, and it does not expire.
    const Case cases[] = {
        {"before the start", window, jan1 - 1, false, true},
        {"at the start", window, jan1, true, true},
        {"inside", window, jan1 + 3600, true, true},
        {"at the end", window, jan2, true, true},
        {"after the end", window, jan2 + 1, false, false},
        {"start does not parse, long before", noStart, 0, true, true},
        {"start does not parse, after the end", noStart, jan2 + 1, true, false},
        {"end does not parse, before the start", noEnd, jan1 - 1, true, true},
        {"end does not parse, years later", noEnd, jan2 + 400'000'000, true, true},
    };
    // The rows without a start or an end only mean something if these texts really failed to
    // parse.
    EXPECT_FALSE(noStart.startDate);
    EXPECT_FALSE(noEnd.endDate);
    for (const auto& c : cases) {
        EXPECT_EQ(c.mode.isActive(utc(c.at)), c.active) << c.name;
        EXPECT_EQ(c.mode.isNotExpired(utc(c.at)), c.notExpired) << c.name;
    }
}

TEST(MaintenanceMode, EqualityOverTheTwelveFieldsOnly) {
    const MaintenanceMode base(serverMode());
    MaintenanceMode otherDates = base;
    // The date texts stay the same while the parsed dates change, and the modes still compare
    // equal.
    otherDates.startDate.reset();
    otherDates.endDate = utc(0);
    EXPECT_EQ(base, otherDates);

    // One row for each field that equality compares; a field added to the comparison needs a row
    // here. Texts compare exactly, so a trailing space in the start is enough to differ, and so is
    // the order of the users.
    const std::vector<std::pair<std::string, void (*)(MaintenanceMode&)>> differences = {
        {"user order",
         [](MaintenanceMode& m) {
             m.users = {"bob", "alice"};
         }},
        {"maintenanceId", [](MaintenanceMode& m) { m.maintenanceId = "m-2"; }},
        {"type", [](MaintenanceMode& m) { m.type = QMMaintenanceType::learning; }},
        {"startDateString", [](MaintenanceMode& m) { m.startDateString += " "; }},
        {"endDateString", [](MaintenanceMode& m) { m.endDateString = ""; }},
        {"computerId", [](MaintenanceMode& m) { m.computerId = "c-8"; }},
        {"application", [](MaintenanceMode& m) { m.application = "other"; }},
        {"permitEnd", [](MaintenanceMode& m) { m.permitEnd = false; }},
        {"appliesToType", [](MaintenanceMode& m) { m.appliesToType = QMAppliesToType::application; }},
        {"maintenanceTypeId", [](MaintenanceMode& m) { m.maintenanceTypeId = 8; }},
        {"addedBy", [](MaintenanceMode& m) { m.addedBy = ""; }},
        {"computerInstallDate", [](MaintenanceMode& m) { m.computerInstallDate = ""; }},
    };
    for (const auto& [name, change] : differences) {
        MaintenanceMode other = base;
        change(other);
        EXPECT_NE(base, other) << name;
    }
}

TEST(MaintenanceMode, Description) {
    // The type appears under its case name, learningHashOnly, and not as the lowercase code used
    // in JSON.
    EXPECT_EQ(MaintenanceMode(serverMode()).description(),
              "Maintenance Mode: ID m-1, type learningHashOnly, end date 2024-01-02T00:00:00, users "
              "[\"alice\", \"bob\"]");
    QMMaintenanceMode nobody = serverMode();
    nobody.users.clear();
    nobody.type = QMMaintenanceType::isolation;
    EXPECT_EQ(MaintenanceMode(nobody).description(),
              "Maintenance Mode: ID m-1, type isolation, end date 2024-01-02T00:00:00, users []");
}

TEST(MaintenanceMode, JSONFormCarriesTheDatesAsSecondsSince2001) {
    const json encoded = MaintenanceMode(serverMode()).toJSON();
    // The dates count from 2001-01-01 UTC, which is 978,307,200 seconds after 1970: 1,704,067,200
    // - 978,307,200 = 725,760,000 for the start.
    EXPECT_EQ(encoded, json::parse(R"({
        "maintenanceId": "m-1", "computerId": "c-9", "application": "app", "addedBy": "admin",
        "startDateString": "2024-01-01T00:00:00", "endDateString": "2024-01-02T00:00:00",
        "computerInstallDate": "2023-05-01T00:00:00", "users": ["alice", "bob"], "maintenanceTypeId": 7,
        "startDate": 725760000.0, "endDate": 725846400.0, "permitEnd": true, "appliesToType": 2,
        "type": "learninghashonly"})"));
    // The JSON library treats an integer and a float of equal value as equal, so the comparison
    // above would not notice an integer here.
    EXPECT_TRUE(encoded["startDate"].is_number_float());

    QMMaintenanceMode unparsable = serverMode();
    unparsable.startDate = "soon";
    unparsable.endDate = "";
    const json withoutDates = MaintenanceMode(unparsable).toJSON();
    EXPECT_FALSE(withoutDates.contains("startDate"));
    EXPECT_FALSE(withoutDates.contains("endDate"));
    // Fourteen keys less the two dates; the unparsable texts are still written under their own
    // string keys.
    EXPECT_EQ(withoutDates.size(), 12u);
}

TEST(MaintenanceMode, JSONArrayDecoding) {
    const json full = MaintenanceMode(serverMode()).toJSON();
    // Dumping to text first sends the value through the parser as well as the field decoding.
    const auto decodeArray = [](const json& array) {
        return decodeWithFullErrorDescription<std::vector<MaintenanceMode>>(array.dump());
    };

    const auto decoded = decodeArray(json::array({full}));
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0], MaintenanceMode(serverMode()));
    EXPECT_EQ(decoded[0].startDate, utc(jan1));
    EXPECT_EQ(decoded[0].endDate, utc(jan2));

    // The number is taken as it comes; the text is not parsed again.
    json fraction = full;
    // Half a second after the 2001 reference, so the fraction must survive as 500 milliseconds.
    fraction["startDate"] = 0.5;
    fraction.erase("endDate");
    fraction["startDateString"] = "not a date";
    // JSON is more lenient than a stored item: a type or applies-to code it does not recognise
    // becomes unknown instead of refusing the mode.
    fraction["type"] = "holiday";
    fraction["appliesToType"] = 9;
    fraction["extra"] = true;
    const auto lenient = decodeArray(json::array({fraction}));
    EXPECT_EQ(lenient[0].startDate, utc(978'307'200) + std::chrono::milliseconds(500));
    EXPECT_FALSE(lenient[0].endDate);
    EXPECT_EQ(lenient[0].type, QMMaintenanceType::unknown);
    EXPECT_EQ(lenient[0].appliesToType, QMAppliesToType::unknown);

    // Each entry comes from a lambda called on the spot, which copies the valid object and spoils
    // one key.
    const std::vector<std::pair<std::string, json>> failing = {
        {"no users",
         [&] {
             json m = full;
             m.erase("users");
             return m;
         }()},
        {"no permitEnd",
         [&] {
             json m = full;
             m.erase("permitEnd");
             return m;
         }()},
        {"date as text",
         [&] {
             // A date has to be a JSON number; digits inside a string are refused.
             json m = full;
             m["endDate"] = "725846400";
             return m;
         }()},
        {"date beyond the clock",
         [&] {
             json m = full;
             // Far more seconds than the clock can represent, so decoding has to refuse it before
             // any conversion overflows.
             m["endDate"] = 1e300;
             return m;
         }()},
        {"type as number",
         [&] {
             json m = full;
             // An unrecognised text is tolerated, but a value of the wrong JSON kind is an error.
             m["type"] = 3;
             return m;
         }()},
    };
    // A valid element stands before the bad one: a single bad element fails the whole array, and
    // no partial list comes back.
    for (const auto& [name, bad] : failing)
        EXPECT_THROW(decodeArray(json::array({full, bad})), JSONDecoderError) << name;
}

}  // namespace
}  // namespace qm::maintenance_mode_tests
