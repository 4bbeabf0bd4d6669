/*
 * Checks how SessionStorage and AppGlobalSettings share values through a real preferences file
 * below a temporary root, and how CommandLineArgs finds options. The storage tests build their own
 * SessionStorage over the fixture's settings, write on one side and read on the other. The last
 * test needs no fixture, but it changes the process-wide argument list and empties it again.
 */
#include "app/SessionStorage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/CommandLineArgs.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm::app {
namespace sessionstorage_tests {

class SessionStorageTest : public ::testing::Test {
  protected:
    // Members are built in this order and destroyed in reverse: the root and the recording logger
    // are in place before the settings exist and outlast them.
    qm::test::TemporarySystemRoot root;
    std::shared_ptr<qm::test::RecordingLogger> logger = std::make_shared<qm::test::RecordingLogger>();
    Logger::Scoped scopedLogger{logger};
    std::shared_ptr<AppGlobalSettings> settings = std::make_shared<AppGlobalSettings>("/Users/ann");
};

TEST_F(SessionStorageTest, TheDefaultsLiveInTheUsersLibraryUnderTheSystemRoot) {
    // The write comes first because the test then expects the file to exist on disk.
    settings->setGroupKeyVerified(true);
    EXPECT_EQ(settings->defaults().filePath(),
              (root.path() / "Users/ann/Library/Preferences/com.quillmark.app.plist").string());
    EXPECT_TRUE(std::filesystem::exists(settings->defaults().filePath()));
}

TEST_F(SessionStorageTest, StartsFromTheDefaultsWithAbsentValuesAsEmptyAndFalse) {
    {
        SessionStorage fresh(settings);
        EXPECT_EQ(fresh.applicationSettings(), (ApplicationSettings{"", ""}));
        EXPECT_FALSE(fresh.groupKeyVerified());
        EXPECT_EQ(fresh.customApiServer(), std::nullopt);
        EXPECT_EQ(fresh.registerApiServer(), std::nullopt);
        EXPECT_TRUE(fresh.computerRegisterInfo().isBroken());
    }
    // Written only after the first storage is gone. The constructor reads the defaults once, so a
    // second storage is needed to see them.
    settings->setLastKnownUIAgentVersion("2.1");
    settings->setLastKnownUIAgentBuild("21");
    settings->setGroupKeyVerified(true);
    SessionStorage stored(settings);
    EXPECT_EQ(stored.applicationSettings(), (ApplicationSettings{"2.1", "21"}));
    EXPECT_TRUE(stored.groupKeyVerified());
}

TEST_F(SessionStorageTest, WritesReachTheDefaultsAndRemoveAllMakesEveryKeyAbsent) {
    SessionStorage session(settings);
    session.setGroupKeyVerified(true);
    EXPECT_EQ(settings->groupKeyVerified(), std::optional<bool>(true));
    session.setGroupKeyVerified(false);
    EXPECT_EQ(settings->groupKeyVerified(), std::optional<bool>(false));
    session.setApplicationSettings({"3.0", "30"});
    // Still absent: setApplicationSettings changes memory alone, unlike setGroupKeyVerified above,
    // whose value was in the defaults at once.
    EXPECT_EQ(settings->lastKnownUIAgentVersion(), std::nullopt);
    session.saveApplicationSettings();
    EXPECT_EQ(settings->lastKnownUIAgentVersion(), std::optional<std::string>("3.0"));
    EXPECT_EQ(settings->lastKnownUIAgentBuild(), std::optional<std::string>("30"));

    settings->removeAll();
    // After removeAll the flag is absent, not false; a stored false would read as optional(false),
    // as it did above.
    EXPECT_EQ(settings->groupKeyVerified(), std::nullopt);
    EXPECT_EQ(settings->lastKnownUIAgentVersion(), std::nullopt);
    EXPECT_EQ(settings->lastKnownUIAgentBuild(), std::nullopt);
    // The whole list is compared, so a second info line from any step of this test would fail it.
    EXPECT_EQ(logger->messages("info"),
              std::vector<std::string>{"App Global Settings: Removing settings..."});
}

TEST_F(SessionStorageTest, ALinkPlantedAtTheDefaultsFileIsReplacedNotWrittenThrough) {
    const std::filesystem::path file = settings->defaults().filePath();
    std::filesystem::create_directories(file.parent_path());
    const auto victim = root.path() / "victim";
    std::ofstream(victim) << "kept\n";
    // The link stands where the preferences file belongs. A write that followed it would change
    // the victim and leave the link in place; the checks below look at both.
    std::filesystem::create_symlink(victim, file);

    SessionStorage session(settings);
    session.setGroupKeyVerified(true);
    session.setApplicationSettings({"3.0", "30"});
    session.saveApplicationSettings();

    std::ifstream read(victim);
    const std::string kept((std::istreambuf_iterator<char>(read)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "kept\n");
    EXPECT_FALSE(std::filesystem::is_symlink(file));
    // Read back through the settings, so the values did arrive in the file that took the link's
    // place.
    EXPECT_EQ(settings->groupKeyVerified(), std::optional<bool>(true));
    EXPECT_EQ(settings->lastKnownUIAgentVersion(), std::optional<std::string>("3.0"));
}

// The arguments hold -groupKey twice, at 1 and 4: the index must be 1 and the value K1, not K2. A
// value is just the next argument, even one that looks like an option, so -uninstall at 3 yields
// -groupKey. -customApi at 6 is last and has an index but no value. Case counts, so -GROUPKEY is
// not found.
TEST(CommandLineArgs, IndexAndValueOfTheFirstOccurrence) {
    const std::vector<std::string> arguments = {"/Applications/Quillmark.app/Contents/MacOS/Quillmark",
                                                "-groupKey",
                                                "K1",
                                                "-uninstall",
                                                "-groupKey",
                                                "K2",
                                                "-customApi"};
    struct Case {
        const char* option;
        std::optional<std::size_t> index;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {"-groupKey", 1, "K1"},
        {"-uninstall", 3, "-groupKey"},
        {"-customApi", 6, std::nullopt},
        {"-missing", std::nullopt, std::nullopt},
        {"-GROUPKEY", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        EXPECT_EQ(CommandLineArgs::index(arguments, c.option), c.index);
        EXPECT_EQ(CommandLineArgs::value(arguments, c.option), c.value);
    }
    // The overload without a list reads what setArguments stored for the process; emptying it
    // afterwards keeps these arguments from later tests.
    CommandLineArgs::setArguments(arguments);
    EXPECT_EQ(CommandLineArgs::value("-groupKey"), std::optional<std::string>("K1"));
    CommandLineArgs::setArguments({});
}

}  // namespace sessionstorage_tests
}  // namespace qm::app
