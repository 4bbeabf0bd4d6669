/*
 * Checks how zone file bytes become local times and days, which bytes are refused, and where the
 * system's zone comes from. test::zoneFile builds the files in memory from a first offset, a list
 * of changes and a rule text. Two tests hand those bytes straight to parse; the last writes them
 * under a temporary system root and goes through system(), so the name lookup and the reading run
 * too.
 */
#include "shared/foundation/QMTimeZoneRules.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shared/foundation/testing/ZoneFiles.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// The std::chrono:: prefixes are needed: the parameters year, month and day hide the calendar
// types of the same names.
QMTimeZoneRules::TimePoint zoneTestUTC(int year, unsigned month, unsigned day, int hour, int minute,
                                       int second) {
    return sys_days(std::chrono::year(year) / std::chrono::month(month) / std::chrono::day(day)) +
           hours(hour) + minutes(minute) + seconds(second);
}

std::int64_t zoneTestSeconds(QMTimeZoneRules::TimePoint time) {
    return floor<seconds>(time.time_since_epoch()).count();
}

// The sign counts westward, so CET-1 is UTC+1, and CEST, given no offset, is one hour more. The
// changes come on the last Sunday of March at 02:00 and of October at 03:00 local time, both 01:00
// UTC: 29 March and 25 October in 2026.
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

TEST(QMTimeZoneRulesTest, LocalTimeFollowsTheChangesAndTheRuleAfterThem) {
    const std::string fixedEast = test::zoneFile(9 * 3600, {}, "<+09>-9");
    const std::string changes = test::zoneFile(3600,
                                               {{zoneTestSeconds(zoneTestUTC(2020, 1, 1, 0, 0, 0)), 7200},
                                                {zoneTestSeconds(zoneTestUTC(2021, 1, 1, 0, 0, 0)), -3600}},
                                               "");
    // The compact form: every change after the oldest comes from the rule.
    const std::string ruleOnly = test::zoneFile(3600, {}, kCentralEurope);
    // In July 2026 the rule must win: with the offset of the change in 2000, 12:00 UTC would read
    // 13:00, not 14:00.
    const std::string changesThenRule =
        test::zoneFile(0, {{zoneTestSeconds(zoneTestUTC(2000, 1, 1, 0, 0, 0)), 3600}}, kCentralEurope);
    // Daylight time starts in October and ends in April, so it spans the turn of the year, and it
    // adds only half an hour: +10:30 becomes +11:00.
    const std::string south = test::zoneFile(37800, {}, "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0");
    // J60 is 1 March even in a leap year. Midnight at UTC+2 is then 22:00 UTC on 29 February 2028,
    // when the local clock jumps to 01:00.
    const std::string julian = test::zoneFile(7200, {}, "AAA-2BBB,J60/0,J300/0");
    const struct {
        const char* name;
        const std::string& file;
        QMTimeZoneRules::TimePoint at;
        const char* local;
    } cases[] = {
        {"a fixed zone east of UTC", fixedEast, zoneTestUTC(2026, 3, 10, 15, 30, 0), "2026-03-11 00:30:00"},
        {"before the first change", changes, zoneTestUTC(2019, 12, 31, 22, 59, 59), "2019-12-31 23:59:59"},
        {"at the first change", changes, zoneTestUTC(2020, 1, 1, 0, 0, 0), "2020-01-01 02:00:00"},
        {"after the last change, no rule", changes, zoneTestUTC(2026, 6, 1, 12, 0, 0), "2026-06-01 11:00:00"},
        {"the rule in winter", ruleOnly, zoneTestUTC(2026, 1, 15, 12, 0, 0), "2026-01-15 13:00:00"},
        {"the rule in summer", ruleOnly, zoneTestUTC(2026, 7, 1, 12, 0, 0), "2026-07-01 14:00:00"},
        {"a second before summer time", ruleOnly, zoneTestUTC(2026, 3, 29, 0, 59, 59), "2026-03-29 01:59:59"},
        {"summer time begins", ruleOnly, zoneTestUTC(2026, 3, 29, 1, 0, 0), "2026-03-29 03:00:00"},
        {"a second before it ends", ruleOnly, zoneTestUTC(2026, 10, 25, 0, 59, 59), "2026-10-25 02:59:59"},
        {"summer time ends", ruleOnly, zoneTestUTC(2026, 10, 25, 1, 0, 0), "2026-10-25 02:00:00"},
        {"the rule after the changes", changesThenRule, zoneTestUTC(2026, 7, 1, 12, 0, 0),
         "2026-07-01 14:00:00"},
        {"the south in its summer", south, zoneTestUTC(2026, 1, 15, 0, 0, 0), "2026-01-15 11:00:00"},
        {"the south in its winter", south, zoneTestUTC(2026, 7, 15, 0, 0, 0), "2026-07-15 10:30:00"},
        {"a Julian day in a leap year, before", julian, zoneTestUTC(2028, 2, 29, 21, 59, 59),
         "2028-02-29 23:59:59"},
        {"a Julian day in a leap year, at", julian, zoneTestUTC(2028, 2, 29, 22, 0, 0),
         "2028-03-01 01:00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rules = QMTimeZoneRules::parse(c.file);
        ASSERT_TRUE(rules);
        EXPECT_EQ(rules->format(c.at), c.local);
        // The expected day is taken from the local text, not from UTC: 15:30 UTC on 10 March 2026
        // is already 11 March at +9, day 20523.
        const std::int64_t day = floor<days>(sys_days(std::chrono::year_month_day(
                                                 std::chrono::year(std::stoi(std::string(c.local, 4))),
                                                 std::chrono::month(std::stoul(std::string(c.local + 5, 2))),
                                                 std::chrono::day(std::stoul(std::string(c.local + 8, 2))))))
                                     .time_since_epoch()
                                     .count();
        EXPECT_EQ(rules->localDay(c.at), day);
    }
}

TEST(QMTimeZoneRulesTest, AMalformedZoneFileIsRefused) {
    const std::string good = test::zoneFile(3600, {{1000, 7200}, {2000, 3600}}, kCentralEurope);
    // The cases below prove something only if the unchanged bytes parse.
    ASSERT_TRUE(QMTimeZoneRules::parse(good));
    // The second header starts after the first block: 44 + 6 + 4 bytes.
    constexpr std::size_t kSecond = 54;
    // Here lie two 8-byte change times, then at kData + 16 the one-byte type index of each change.
    constexpr std::size_t kData = kSecond + 44;
    // Overwrites as many bytes as it is given, so the length and the other fields stay as they
    // were.
    const auto changed = [&](std::size_t at, std::string bytes) {
        std::string file = good;
        file.replace(at, bytes.size(), bytes);
        return file;
    };
    // Bytes containing zeros are given with their length, or the string would end at the first
    // zero. 0x0fa0 is 4000, which puts the first change after the second at 2000; 0x0101 makes the
    // type count 257, one more than a one-byte index can tell apart; 200000 seconds is over 55
    // hours.
    const struct {
        const char* name;
        std::string file;
    } cases[] = {
        {"empty", ""},
        {"another magic", changed(0, "TZig")},
        {"an unknown version", changed(4, "x")},
        {"cut in the first header", good.substr(0, 30)},
        {"cut in the data", good.substr(0, kData + 10)},
        {"no rule line", good.substr(0, good.size() - 1)},
        {"a type index past the types", changed(kData + 16, std::string(1, '\x07'))},
        {"changes out of order", changed(kData, std::string("\x00\x00\x00\x00\x00\x00\x0f\xa0", 8))},
        {"an offset of days", test::zoneFile(200000, {}, "")},
        {"a rule that does not parse", test::zoneFile(0, {}, "CET")},
        {"a rule with a week past five", test::zoneFile(0, {}, "CET-1CEST,M3.6.0,M10.5.0/3")},
        {"so many types no file has", changed(kSecond + 20 + 16, std::string("\x00\x00\x01\x01", 4))},
        {"larger than any zone file", good + std::string(QMTimeZoneRules::kMaximumFileBytes, '\n')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(QMTimeZoneRules::parse(c.file));
    }
}

// The zone of root's logs is the system's, found by its name; a user's TZ,
// which his sudo hands to the authorization module, has no say.
TEST(QMTimeZoneRulesTest, TheSystemsZoneIsReadByItsNameWhateverTheEnvironmentsZone) {
    const std::string east = test::zoneFile(9 * 3600, {}, "<+09>-9");
    const struct {
        const char* name;
        const char* link;          // the target of /etc/localtime; none when null
        const char* timezoneFile;  // /etc/timezone; none when null
        const char* zoneFileName;  // where the zone's file is put
        const std::string* content;
        const char* expected;
    } cases[] = {
        {"a link to the zone's file", "/usr/share/zoneinfo/Test/East", nullptr, "Test/East", &east,
         "2026-03-11 00:30:00"},
        {"a relative link", "../usr/share/zoneinfo/Test/East", nullptr, "Test/East", &east,
         "2026-03-11 00:30:00"},
        {"the zone's name in a file", nullptr, "Test/East\n", "Test/East", &east, "2026-03-11 00:30:00"},
        {"no name anywhere: UTC", nullptr, nullptr, "Test/East", &east, "2026-03-10 15:30:00"},
        {"a name leaving the zone folder: UTC", "/usr/share/zoneinfo/../East", nullptr, "../East", &east,
         "2026-03-10 15:30:00"},
        {"a zone without a file: UTC", "/usr/share/zoneinfo/Test/Missing", nullptr, "Test/East", &east,
         "2026-03-10 15:30:00"},
    };
    // QMT+05 is five hours west, so 15:30 UTC would read 10:30 if TZ were used, a time that no
    // case expects.
    const test::ScopedEnvironmentVariable usersZone("TZ", std::string("QMT+05"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TemporarySystemRoot root;
        fs::create_directories(root.path() / "etc");
        // For "../East" this puts a good file just outside the zone folder, so UTC there shows
        // that the name was refused, not that the file was missing.
        const fs::path file = root.path() / "usr/share/zoneinfo" / c.zoneFileName;
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << *c.content;
        // An absolute target names a path outside the temporary root, so the zone must come from
        // the link's text; following the link would not lead to the file written above.
        if (c.link) fs::create_symlink(c.link, root.path() / "etc/localtime");
        if (c.timezoneFile) std::ofstream(root.path() / "etc/timezone") << c.timezoneFile;
        EXPECT_EQ(QMTimeZoneRules::system().format(zoneTestUTC(2026, 3, 10, 15, 30, 0)), c.expected);
    }
}

}  // namespace
}  // namespace qm
