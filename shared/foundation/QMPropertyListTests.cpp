/*
 * Each test builds a property list as raw bytes or as a dictionary, puts it in a temporary
 * directory of its own and goes through the real file functions. The reading tests take hand-made
 * XML and binary bytes, so they can hold input that a writer would never produce. The writing
 * tests either read their result back and compare it, or expect an error and then look at what is
 * left on disk. Nothing carries over from one test to the next except the process-wide read
 * budget, which one test checks before and after giving its share back.
 */
#include "shared/foundation/QMPropertyList.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>

#include "platform/defaults/QMPropertyListReader.h"
#include "shared/foundation/QMFileError.h"
#include "tests/support/QMPropertyListFixtures.h"
#include "tests/support/TemporaryDirectory.h"

namespace qm {
namespace {

namespace fixture = test::plistfixture;
using std::chrono::sys_days;
using std::chrono::system_clock;
using namespace std::chrono_literals;

// Binary mode keeps the bytes exactly as given. The stream is a temporary that closes at the end
// of its statement, so the file is complete before the caller gets the path. Writing to the same
// name again replaces the earlier content, which the loops below rely on.
std::string writePlistFile(const test::TemporaryDirectory& folder, const std::string& name,
                           const std::string& bytes) {
    const std::string path = folder / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

system_clock::time_point at(std::chrono::year_month_day day, std::chrono::seconds time = 0s) {
    return sys_days(day) + time;
}

TEST(PropertyListRead, TextHoldingNulIsRefusedInsteadOfAborting) {
    const test::TemporaryDirectory folder;
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"binary value", fixture::textHoldingNul()},
        {"binary key", fixture::keyHoldingNul()},
        {"XML value",
         std::string("<plist version=\"1.0\"><dict><key>k</key><string>a\0b</string></dict></plist>", 74)},
        {"XML key",
         std::string("<plist version=\"1.0\"><dict><key>a\0b</key><string>v</string></dict></plist>", 72)},
    };
    // Guards the fixture itself: bytes cut short at the NUL would be refused as a damaged file,
    // and the test would pass for the wrong reason.
    ASSERT_EQ(cases[0].bytes.size(), 51u);
    for (const auto& item : cases) {
        EXPECT_THROW(readFromURL(writePlistFile(folder, "nul.plist", item.bytes)), QMFileError) << item.name;
    }
}

TEST(PropertyListRead, DeepNestingIsRefusedInsteadOfOverflowingTheStack) {
    const test::TemporaryDirectory folder;
    // The number given to the nested fixtures counts the arrays below the root dictionary, so 512
    // makes 513 levels. The last two cases are small files that grow without practical end when
    // their references are followed, so refusal has to come before the expansion is finished.
    const struct {
        const char* name;
        std::string bytes;
    } refused[] = {
        {"XML, 50,000 levels", fixture::nestedXml(50'000)},
        {"binary, 100,000 levels", fixture::nestedBinary(100'000)},
        {"XML, one level too many", fixture::nestedXml(512)},
        {"binary, one level too many", fixture::nestedBinary(512)},
        {"binary, 2^64 arrays from shared references", fixture::sharedReferencesBinary(64)},
        {"binary, an array holding itself", fixture::cyclicBinary()},
    };
    for (const auto& item : refused) {
        EXPECT_THROW(readFromURL(writePlistFile(folder, "deep.plist", item.bytes)), QMFileError) << item.name;
    }

    // The root dictionary is the first of the 512 levels a list may have.
    for (const auto& bytes : {fixture::nestedXml(511), fixture::nestedBinary(511)}) {
        const auto dictionary = readFromURL(writePlistFile(folder, "deep.plist", bytes));
        ASSERT_TRUE(dictionary);
        const QMPropertyListValue* value = &dictionary->at("k");
        size_t levels = 0;
        // Walks down by pointer into the dictionary, without recursion, counting each array it
        // enters. The innermost array may be empty, and front() must not be called on it. 511
        // arrays and the root make the full 512.
        while (const auto* array = std::get_if<QMPropertyListArray>(&value->value)) {
            ++levels;
            if (array->empty()) break;
            value = &array->front();
        }
        EXPECT_EQ(levels, 511u);
    }
}

TEST(PropertyListRead, DatesKeepTheirValueInTheClocksWholeRange) {
    using namespace std::chrono;
    const test::TemporaryDirectory folder;
    // Binary dates are seconds from 2001-01-01 UTC, negative before it. 1900-01-01 lies 36,890
    // days earlier, and 36,890 times 86,400 gives the 3,187,296,000 used below.
    const struct {
        std::string bytes;
        system_clock::time_point expected;
    } cases[] = {
        {fixture::xmlWithDate("1900-01-01T00:00:00Z"), at(1900y / 1 / 1)},
        {fixture::xmlWithDate("2200-06-30T12:00:01Z"), at(2200y / 6 / 30, 12h + 1s)},
        {fixture::binaryWithDate(-3'187'296'000.0), at(1900y / 1 / 1)},
        {fixture::binaryWithDate(6'279'811'201.0), at(2200y / 1 / 1, 1s)},
        // A quarter second before the reference date, not three quarters.
        {fixture::binaryWithDate(-0.25), at(2001y / 1 / 1) - 250ms},
        {fixture::binaryWithDate(100.5), at(2001y / 1 / 1, 100s) + 500ms},
        // Far beyond what the clock holds (the customary distant dates) stand
        // at the clock's ends.
        {fixture::xmlWithDate("4001-01-01T00:00:00Z"), system_clock::time_point::max()},
        {fixture::binaryWithDate(-63'114'076'800.0), system_clock::time_point::min()},
        {fixture::binaryWithDate(std::numeric_limits<double>::infinity()), system_clock::time_point::max()},
        {fixture::binaryWithDate(-std::numeric_limits<double>::infinity()), system_clock::time_point::min()},
    };
    for (const auto& item : cases) {
        const auto dictionary = readFromURL(writePlistFile(folder, "date.plist", item.bytes));
        ASSERT_TRUE(dictionary);
        EXPECT_EQ(dictionary->at("when"), QMPropertyListValue(item.expected))
            << item.expected.time_since_epoch().count();
    }
    // An infinity has a direction and so can stand at one end of the clock. NaN has none, so it is
    // an error and stays out of the table.
    const std::string notADate = writePlistFile(
        folder, "nan.plist", fixture::binaryWithDate(std::numeric_limits<double>::quiet_NaN()));
    EXPECT_THROW(readFromURL(notADate), QMFileError);
}

// A user's list is read on the share of whoever owns the file, as the
// descriptor read through has it: root's own apart from the users'.
TEST(PropertyListRead, AUsersListIsHeldOnTheShareOfTheFilesOwner) {
    const test::TemporaryDirectory folder;
    const std::string path = writePlistFile(folder, "Info.plist", fixture::xmlInfoPlist("Tool"));
    // A new file belongs to the effective user, so this is the owner the budget is charged for.
    const uid_t owner = ::geteuid();
    propertylist::SharedReadBudget& budget = owner == 0 ? propertylist::SharedReadBudget::rootsOwnLists()
                                                        : propertylist::SharedReadBudget::usersLists();
    std::optional<propertylist::SharedReadHold> hold;
    const propertylist::Node list = readUsersList(path, hold);
    EXPECT_EQ(list.find("CFBundleExecutable")->text(), "Tool");
    ASSERT_TRUE(hold);
    // Without this check the next comparison could pass as zero against zero.
    EXPECT_GT(hold->held(), 0u);
    EXPECT_EQ(budget.heldFor(owner), hold->held());
    // Dropping the hold gives the share back. The zero expected afterwards also needs no other
    // hold for this owner to be alive in the process.
    hold.reset();
    EXPECT_EQ(budget.heldFor(owner), 0u);
}

TEST(PropertyListWrite, DatesOutside1933To2068KeepTheirValue) {
    using namespace std::chrono;
    const test::TemporaryDirectory folder;
    const std::string path = folder / "dates.plist";
    // The ends are rounded inwards to whole seconds. With a nanosecond clock the minimum is about
    // -9,223,372,036.85 seconds, so rounding down to ...037 would no longer fit. Among the others,
    // 1901 is -2^31 seconds from 1970, 1969 is -1, which some time functions also return as an
    // error, and 2106 is 2^32.
    const system_clock::time_point dates[] = {
        sys_seconds(ceil<seconds>(system_clock::time_point::min().time_since_epoch())),
        at(1700y / 3 / 1, 1s),
        at(1901y / 12 / 13, 20h + 45min + 52s),
        at(1933y / 12 / 13),
        at(1969y / 12 / 31, 23h + 59min + 59s),
        at(2001y / 1 / 1),
        at(2068y / 1 / 19, 3h + 14min + 8s),
        at(2106y / 2 / 7, 6h + 28min + 16s),
        sys_seconds(floor<seconds>(system_clock::time_point::max().time_since_epoch())),
    };
    for (const auto& date : dates) {
        writeToURL({{"when", date}}, path);
        const auto dictionary = readFromURL(path);
        ASSERT_TRUE(dictionary);
        EXPECT_EQ(dictionary->at("when"), QMPropertyListValue(date)) << date.time_since_epoch().count();
    }
}

TEST(PropertyListWrite, TextHoldingNulIsRefusedInsteadOfCut) {
    const test::TemporaryDirectory folder;
    // The explicit length keeps the NUL and the "b"; without it the string would end after "a".
    const std::string withNul("a\0b", 3);
    // The NUL stands in a value, in a key, and in a dictionary inside an array, so checking the
    // top level alone would not be enough.
    const QMPropertyListDictionary dictionaries[] = {
        {{"name", withNul}},
        {{withNul, "value"}},
        {{"list", QMPropertyListArray{QMPropertyListDictionary{{"inner", withNul}}}}},
    };
    for (const auto& dictionary : dictionaries) {
        const std::string path = folder / "nul.plist";
        EXPECT_THROW(writeToURL(dictionary, path), QMFileError);
        // A refused write must not leave even an empty or partial file under the requested name.
        EXPECT_FALSE(std::filesystem::exists(path));
    }
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));  // no temporary file left behind
}

}  // namespace
}  // namespace qm
