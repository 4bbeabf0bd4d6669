/*
 * Tests three parts of starting a launch job: reading its file, building its process's
 * environment, and handing it a runtime folder. The file tests write property lists under a
 * temporary root and compare the parsed job, or the refusal text, with what the file's folder,
 * owner, mode and content should give. The environment tests are pure string checks, while the
 * folder tests stage a path, call the function and then look at the disk. Tests that change
 * ownership need root and skip themselves otherwise.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/launchd/JobProcess.h"
#include "platform/launchd/LaunchJob.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm::launchd {
namespace job_file_tests {

namespace fs = std::filesystem;

// Wraps ready-made key and value elements in the fixed head and tail of a property list. The
// entries go in unescaped, so a test can leave a key out or give it a value of the wrong type.
std::string plist(const std::string& entries) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + entries +
           "</dict>\n</plist>\n";
}

class LaunchJobFileTest : public ::testing::Test {
  protected:
    // Creates the file with its missing parent folders and returns its full path, so a call can be
    // nested directly in read().
    fs::path write(const std::string& relative, const std::string& text, mode_t mode = 0644) {
        const fs::path path = root.path() / relative;
        fs::create_directories(path.parent_path());
        // The stream is a temporary, closed and flushed at the end of this statement. The mode is
        // then set explicitly, because the process's umask would otherwise strip bits from a mode
        // such as 0666.
        std::ofstream(path, std::ios::trunc) << text;
        ::chmod(path.c_str(), mode);
        return path;
    }
    // Passes the current effective uid as the expected owner, so files the test has just made pass
    // the owner check even when the tests do not run as root.
    JobFileRead read(const fs::path& path) { return readLaunchJobFile(path.string(), ::geteuid()); }

    // GoogleTest builds a new fixture for each test, so files written by one test are not there
    // for the next.
    test::TemporarySystemRoot root;
};

TEST_F(LaunchJobFileTest, ReadsTheKeysOfADaemonAndOfAnAgent) {
    // Program and the first argument differ here on purpose: the program must come from Program
    // while the argument list keeps "d" as its first entry. KeepAlive is an empty dictionary,
    // which has to count as true.
    const auto daemon = read(write("Library/LaunchDaemons/d.plist",
                                   plist("<key>Label</key><string>com.example.d</string>"
                                         "<key>Program</key><string>/usr/bin/d</string>"
                                         "<key>ProgramArguments</key><array><string>d</string>"
                                         "<string>--flag</string></array>"
                                         "<key>RunAtLoad</key><true/><key>KeepAlive</key><dict/>")));
    // This has to be an ASSERT, since the lines below dereference the job.
    ASSERT_TRUE(daemon.job) << daemon.refusal;
    EXPECT_EQ(daemon.job->label, "com.example.d");
    EXPECT_EQ(daemon.job->program, "/usr/bin/d");
    EXPECT_EQ(daemon.job->arguments, (std::vector<std::string>{"d", "--flag"}));
    EXPECT_TRUE(daemon.job->runAtLoad);
    EXPECT_TRUE(daemon.job->keepAlive);
    // No key in the file names the kind; it follows from the folder the file lies in.
    EXPECT_EQ(daemon.job->kind, LaunchJob::Kind::daemon);

    const auto agent =
        read(write("Library/LaunchAgents/a.plist",
                   plist("<key>Label</key><string>a</string>"
                         "<key>ProgramArguments</key><array><string>/opt/a b/c</string></array>"
                         "<key>KeepAlive</key><false/>")));
    ASSERT_TRUE(agent.job) << agent.refusal;
    // Without a Program key the first argument becomes the program, and the space in it must not
    // split it in two.
    EXPECT_EQ(agent.job->program, "/opt/a b/c");
    EXPECT_EQ(agent.job->arguments, (std::vector<std::string>{"/opt/a b/c"}));
    // RunAtLoad is absent from this file, so false is the default being checked.
    EXPECT_FALSE(agent.job->runAtLoad);
    EXPECT_FALSE(agent.job->keepAlive);
    EXPECT_EQ(agent.job->kind, LaunchJob::Kind::agent);

    const auto bare =
        read(write("Library/LaunchAgents/b.plist",
                   plist("<key>Label</key><string>b</string><key>Program</key><string>/b</string>")));
    ASSERT_TRUE(bare.job) << bare.refusal;
    // The reverse case: with Program alone, the argument list becomes that one path.
    EXPECT_EQ(bare.job->arguments, (std::vector<std::string>{"/b"}));
}

TEST_F(LaunchJobFileTest, RefusesFilesThatAnotherUserCouldHaveWrittenOrThatNameNoProgram) {
    const std::string good = plist("<key>Label</key><string>x</string><key>Program</key><string>/x</string>");
    // The link's target is a valid job file under the right folder, so the link itself is the only
    // ground for refusal.
    write("Library/LaunchDaemons/target.plist", good);
    fs::create_symlink(root.path() / "Library/LaunchDaemons/target.plist",
                       root.path() / "Library/LaunchDaemons/link.plist");
    fs::create_directories(root.path() / "Library/LaunchDaemons/folder.plist");
    // Each row breaks one rule. The text is compared with the start of the refusal only, so
    // entries such as "cannot open it: " can stop where the details begin.
    struct Case {
        fs::path path;
        std::string refusal;
    } cases[] = {
        {write("etc/x.plist", good), "not in "},
        {write("Library/LaunchDaemons/open.plist", good, 0666), "writable by others"},
        {root.path() / "Library/LaunchDaemons/link.plist", "a symbolic link"},
        {root.path() / "Library/LaunchDaemons/folder.plist", "not a regular file"},
        {root.path() / "Library/LaunchDaemons/missing.plist", "cannot open it: "},
        {write("Library/LaunchDaemons/text.plist", "Label=x\n"), "not a property list of a job"},
        {write("Library/LaunchDaemons/nolabel.plist", plist("<key>Program</key><string>/x</string>")),
         "no Label"},
        {write("Library/LaunchDaemons/noprogram.plist", plist("<key>Label</key><string>x</string>")),
         "no Program or ProgramArguments"},
        {write("Library/LaunchDaemons/relative.plist",
               plist("<key>Label</key><string>x</string><key>Program</key><string>bin/x</string>")),
         "the program is not an absolute path"},
        {write(
             "Library/LaunchDaemons/numbers.plist",
             plist("<key>Label</key><string>x</string><key>ProgramArguments</key><array><integer>1</integer>"
                   "</array>")),
         "ProgramArguments holds something other than text"},
    };
    // The files already exist here, as the write() calls ran while the table was being
    // initialized.
    for (const auto& [path, refusal] : cases) {
        SCOPED_TRACE(path);
        const auto result = read(path);
        EXPECT_FALSE(result.job);
        EXPECT_TRUE(result.refusal.starts_with(refusal)) << result.refusal;
    }
}

TEST_F(LaunchJobFileTest, RefusesAJobFileOfAnotherOwnerOrWritableByAGroupOtherThanRoots) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user takes root";
    const std::string good = plist("<key>Label</key><string>x</string><key>Program</key><string>/x</string>");
    const auto owned = write("Library/LaunchDaemons/owned.plist", good);
    ASSERT_EQ(::chown(owned.c_str(), 65534, 0), 0);
    // Called without an owner, unlike in read(), so the default of root applies and uid 65534 is
    // refused.
    EXPECT_EQ(readLaunchJobFile(owned.string()).refusal, "owned by uid 65534, not by root");

    const auto group = write("Library/LaunchDaemons/group.plist", good, 0664);
    EXPECT_TRUE(readLaunchJobFile(group.string()).job) << "root's group may write";
    // Only the group changes between the two reads: mode 0664 is accepted while the group is
    // root's and refused once it is 4242.
    ASSERT_EQ(::chown(group.c_str(), 0, 4242), 0);
    EXPECT_EQ(readLaunchJobFile(group.string()).refusal, "writable by others");
}

// A job's process gets its user's own settings and, of the runner's, only
// the product's and the display's: nothing that changes how a program it
// did not choose runs (a library to preload, a search path).
TEST(JobEnvironment, PassesOnTheProductsAndTheDisplaysSettingsAndNothingElseOfTheRunners) {
    JobUser user;
    user.name = "ann";
    user.home = "/home/ann";
    // The last two rows are near misses, one with a letter before an accepted name and one with a
    // letter after it. QT_DEBUG_PLUGINS shows that a QT_ prefix alone is not enough.
    const struct {
        const char* entry;
        bool passed;
    } cases[] = {
        {"QUILLMARK_ROOT=/tmp/root", true},
        {"QUILLMARK_BANNER_FOLDER=/tmp/banners", true},
        {"DISPLAY=:7", true},
        {"WAYLAND_DISPLAY=wayland-1", true},
        {"XAUTHORITY=/tmp/auth", true},
        {"QT_QPA_PLATFORM=offscreen", true},
        {"QT_QPA_GENERIC_PLUGINS=qmuserdriver:/tmp/driver", true},
        {"QT_PLUGIN_PATH=/tmp/plugins", true},
        {"QT_DEBUG_PLUGINS=1", false},
        {"LD_PRELOAD=/tmp/evil.so", false},
        {"LD_LIBRARY_PATH=/tmp", false},
        {"HOME=/root", false},
        {"PATH=/tmp/bin", false},
        {"XQUILLMARK_ROOT=/tmp", false},
        {"DISPLAYX=:1", false},
    };
    std::vector<std::string> inherited;
    for (const auto& one : cases) inherited.push_back(one.entry);
    const auto environment = jobEnvironment(user, inherited);
    // Whole entries are compared, not names. HOME=/root must be missing even though the result
    // holds a HOME of its own, HOME=/home/ann.
    for (const auto& one : cases)
        EXPECT_EQ(std::find(environment.begin(), environment.end(), one.entry) != environment.end(),
                  one.passed)
            << one.entry;
    // The job's own settings come first and in this order, so this check also fixes their
    // positions; it needs a result of at least five entries.
    EXPECT_EQ(std::vector<std::string>(environment.begin(), environment.begin() + 5),
              (std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=/home/ann", "USER=ann",
                                        "LOGNAME=ann", "SHELL=/bin/sh"}));
}

TEST(JobEnvironment, NamesTheRuntimeFolderWhenThereIsOne) {
    JobUser user;
    user.name = "ann";
    const auto without = jobEnvironment(user, {});
    EXPECT_TRUE(std::none_of(without.begin(), without.end(),
                             [](const std::string& entry) { return entry.starts_with("XDG_RUNTIME_DIR="); }));
    // The inherited entry names root's folder and the third argument names the user's. Exactly one
    // entry may remain, the one from the argument, since a duplicate would leave it to the reading
    // program which one counts.
    const auto with = jobEnvironment(user, {"XDG_RUNTIME_DIR=/run/user/0"}, "/root/run/user/4242");
    EXPECT_EQ(std::count_if(with.begin(), with.end(),
                            [](const std::string& entry) { return entry.starts_with("XDG_RUNTIME_DIR="); }),
              1);
    EXPECT_NE(std::find(with.begin(), with.end(), "XDG_RUNTIME_DIR=/root/run/user/4242"), with.end());
}

// The runtime folder is the user's alone: what someone else put at its place
// is never handed to the job.
TEST(RuntimeFolder, IsMadeForTheUserAndRefusedWhenSomeoneElsePreparedIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user takes root";
    // Being constexpr, it can be used in the lambdas below without a capture.
    constexpr uid_t ann = 4242;
    const struct {
        const char* name;
        // Sets up what is found at the user's runtime folder before the call; the second path is
        // an existing folder that a link can point to.
        std::function<void(const fs::path& place, const fs::path& elsewhere)> prepare;
        bool given;
    } cases[] = {
        {"missing", [](const fs::path&, const fs::path&) {}, true},
        {"the user's own",
         [](const fs::path& place, const fs::path&) {
             fs::create_directories(place);
             ::chown(place.c_str(), ann, ann);
             ::chmod(place.c_str(), 0700);
         },
         true},
        {"a link to another folder",
         [](const fs::path& place, const fs::path& elsewhere) {
             // Only the parent is made, because the place itself must be free for the link.
             fs::create_directories(place.parent_path());
             fs::create_directory_symlink(elsewhere, place);
         },
         false},
        {"root's folder",
         [](const fs::path& place, const fs::path&) {
             // The mode is already 0700 here, so the owner alone must cause the refusal.
             fs::create_directories(place);
             ::chmod(place.c_str(), 0700);
         },
         false},
        {"the user's, open to others",
         [](const fs::path& place, const fs::path&) {
             // The counterpart of the case before: the owner is right and the mode alone must
             // cause the refusal.
             fs::create_directories(place);
             ::chown(place.c_str(), ann, ann);
             ::chmod(place.c_str(), 0777);
         },
         false},
        {"a file",
         [](const fs::path& place, const fs::path&) {
             fs::create_directories(place.parent_path());
             std::ofstream(place) << "x";
         },
         false},
    };
    for (const auto& one : cases) {
        SCOPED_TRACE(one.name);
        // Made anew for each case, so nothing staged at the place carries over. It must exist
        // before prepareRuntimeFolder, which is given no path and yet is expected to answer with
        // one under this root.
        test::TemporarySystemRoot root;
        const fs::path place = root.path() / "run/user/4242";
        const fs::path elsewhere = root.path() / "elsewhere";
        fs::create_directories(elsewhere);
        one.prepare(place, elsewhere);
        JobUser user;
        user.name = "ann";
        user.uid = ann;
        user.gid = ann;
        const auto folder = prepareRuntimeFolder(user);
        ASSERT_EQ(folder.has_value(), one.given);
        struct stat status {};
        // Checked in every case, but aimed at the link: changing the owner through it would show
        // up here as uid 4242 on the target.
        ASSERT_EQ(::stat(elsewhere.c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, 0u) << "the link's target was given away";
        if (!folder) continue;
        EXPECT_EQ(fs::path(*folder), place);
        // lstat does not follow links, so a link at the place would fail the folder check below
        // instead of passing for its target.
        ASSERT_EQ(::lstat(place.c_str(), &status), 0);
        EXPECT_TRUE(S_ISDIR(status.st_mode));
        EXPECT_EQ(status.st_uid, ann);
        // The mask takes in the set-id and sticky bits too, so the mode must be exactly 0700.
        EXPECT_EQ(status.st_mode & 07777, 0700u);
    }
}

}  // namespace job_file_tests
}  // namespace qm::launchd
