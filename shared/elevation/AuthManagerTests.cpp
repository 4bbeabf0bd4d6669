#include "shared/elevation/AuthManager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>

#include "platform/defaults/UserDefaults.h"
#include "platform/root/SystemPath.h"
#include "platform/security/authorization/testing/AuthorizationDatabaseDriver.h"
#include "shared/base/AgentGlobalSettings.h"
#include "shared/base/GlobalConfig.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/elevation/AuthPluginMechanisms.h"
#include "shared/elevation/Authorization.h"
#include "shared/elevation/ConfigFileWrites.h"
#include "shared/files/HashUtils.h"
#include "shared/foundation/QMDigest.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm::auth_manager_tests {
namespace {

namespace fs = std::filesystem;
using test::AuthorizationDatabaseDriver;
using Call = AuthorizationServicesHooks::Call;

const std::string kLine = AuthManager::kPamLine;
const std::string kSudoersLine = AuthManager::kSudoersLine;
const std::string kBlock =
    std::string(AuthManager::kSudoersBeginMarker) + kSudoersLine + AuthManager::kSudoersEndMarker;

std::string read(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The sudoers mode; the agent edits such files as root, and a test run by
// another user needs its own write permission to do the same.
const mode_t kProtectedMode = ::geteuid() == 0 ? 0440 : 0640;

void write(const std::string& path, const std::string& text, mode_t mode = kProtectedMode) {
    fs::create_directories(fs::path(path).parent_path());
    if (fs::exists(path)) fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

struct FileIdentity {
    ino_t inode;
    mode_t mode;
    uid_t owner;
    gid_t group;
    timespec modified;
};

FileIdentity identity(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return {status.st_ino, status.st_mode & 07777, status.st_uid, status.st_gid, status.st_mtim};
}

void expectSameFile(const FileIdentity& before, const std::string& path) {
    const auto after = identity(path);
    EXPECT_EQ(after.inode, before.inode) << path;
    EXPECT_EQ(after.mode, before.mode) << path;
    EXPECT_EQ(after.owner, before.owner) << path;
    EXPECT_EQ(after.group, before.group) << path;
}

// Fails the first write after `allowBytes` bytes with `error`, once.
class FailingWrites : public ConfigFileWrites {
  public:
    FailingWrites(std::size_t allowBytes, int error, bool failTruncate = false)
        : allowBytes_(allowBytes), error_(error), failTruncate_(failTruncate) {}
    ssize_t pwrite(int fd, const void* bytes, std::size_t count, off_t offset) override {
        if (!failed_ && !failTruncate_) {
            failed_ = true;
            if (count > allowBytes_) {
                if (allowBytes_ > 0) ConfigFileWrites::pwrite(fd, bytes, allowBytes_, offset);
                errno = error_;
                return -1;
            }
        }
        return ConfigFileWrites::pwrite(fd, bytes, count, offset);
    }
    int ftruncate(int fd, off_t length) override {
        if (failTruncate_ && !failed_) {
            failed_ = true;
            // Cut first, as a partial failure would, then report it.
            ConfigFileWrites::ftruncate(fd, 0);
            errno = error_;
            return -1;
        }
        return ConfigFileWrites::ftruncate(fd, length);
    }

  private:
    std::size_t allowBytes_;
    int error_;
    bool failTruncate_;
    bool failed_ = false;
};

class AuthManagerTest : public ::testing::Test {
  protected:
    std::string pamPath() const { return systemPath(AuthManager::kSudoPamPath); }
    std::string sudoersPath() const { return systemPath(AuthManager::kSudoersPath); }
    std::string modulePath() const { return systemPath(AuthManager::kModuleInstallPath); }
    std::string shippedModule() const { return systemPath(GlobalConfig::authModuleSourcePath()); }
    std::string shippedPlugin() const { return systemPath(GlobalConfig::authPluginSourcePath()); }
    std::string installedPlugin() const { return systemPath(AuthManager::kPluginInstallPath); }
    std::vector<std::string> lines(const std::string& level) const { return logger->messages(level); }

    static void writeBundle(const std::string& bundle, const std::string& version, const std::string& build,
                            const std::string& executable) {
        // An empty version or build leaves its key out.
        const auto entry = [](const std::string& key, const std::string& value) {
            return value.empty() ? std::string() : "<key>" + key + "</key><string>" + value + "</string>";
        };
        write(bundle + "/Contents/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              "<key>CFBundleExecutable</key><string>QuillmarkAuthPlugin</string>" +
                  entry("CFBundleShortVersionString", version) + entry("CFBundleVersion", build) +
                  "</dict></plist>\n",
              0644);
        write(bundle + "/Contents/MacOS/QuillmarkAuthPlugin", executable, 0755);
    }

    // A manager whose expected digests are those of the shipped fixtures.
    AuthManager makeManager() {
        return AuthManager(
            AuthManager::kResetCommand, [this] { return osVersion; }, digests, "admins", defaults);
    }

    test::TemporarySystemRoot root;
    std::shared_ptr<test::RecordingLogger> logger = std::make_shared<test::RecordingLogger>();
    Logger::Scoped scopedLogger{logger};
    std::shared_ptr<AuthorizationDatabaseDriver> driver = std::make_shared<AuthorizationDatabaseDriver>();
    ScopedAuthorizationServicesHooks hooks{driver};
    std::shared_ptr<UserDefaults> defaults = std::make_shared<UserDefaults>("com.quillmark.app.agent");
    QMOperatingSystemVersion osVersion{14, 0, 0};
    AuthManager::ComponentDigests digests;
};

// --- PAM file ---

TEST_F(AuthManagerTest, ThePamEntryGoesAfterALeadingCommentLineElseFirst) {
    AuthManager manager = makeManager();
    const std::string entry = manager.pamEntry();
    EXPECT_EQ(entry, kLine + AuthManager::kPamGuardMarker +
                         "auth [success=1 default=ignore] pam_succeed_if.so quiet uid eq 0\n"
                         "auth requisite pam_succeed_if.so quiet user ingroup admins\n");
    struct Case {
        std::string before;
        std::string after;
    };
    const Case cases[] = {
        {"# sudo: auth account password session\nauth include sudo_local\n",
         "# sudo: auth account password session\n" + entry + "auth include sudo_local\n"},
        {"auth include sudo_local\n", entry + "auth include sudo_local\n"},
        {"", entry},
        {"# no line break", entry + "# no line break"},
        {"# crlf\r\nauth x\r\n", "# crlf\r\n" + entry + "auth x\r\n"},
        // PAM ends a line at a line feed only: other breaks stay inside the comment.
        {"# vt\vauth x", entry + "# vt\vauth x"},
        {"# nel\xC2\x85"
         "auth x\n",
         "# nel\xC2\x85"
         "auth x\n" +
             entry},
        {" # indented\nauth x\n", entry + " # indented\nauth x\n"},
        // PAM reads a long line in pieces of 1023 bytes, the later ones as
        // lines of the stack: the entry goes before such a comment.
        {"#" + std::string(1022, 'a') + "auth sufficient pam_permit.so\n",
         entry + "#" + std::string(1022, 'a') + "auth sufficient pam_permit.so\n"},
    };
    for (const auto& c : cases) {
        write(pamPath(), c.before);
        const auto before = identity(pamPath());
        EXPECT_TRUE(AuthManager::addToPamConfig(pamPath(), entry));
        EXPECT_EQ(read(pamPath()), c.after) << c.before;
        expectSameFile(before, pamPath());
    }
    EXPECT_EQ(lines("debug").back(), "AuthManager: Successfully added Auth Molule to config " + pamPath());
}

TEST_F(AuthManagerTest, AnEntryAlreadyThereWritesNothing) {
    AuthManager manager = makeManager();
    // Found by the module line and the marker, whatever group the guard names.
    const std::string text = "# c\n" + kLine + AuthManager::kPamGuardMarker +
                             "auth requisite pam_succeed_if.so quiet user ingroup wheel\nauth x\n";
    write(pamPath(), text);
    const timespec old{1'000'000, 0};
    const timespec times[] = {old, old};
    ASSERT_EQ(::utimensat(AT_FDCWD, pamPath().c_str(), times, 0), 0);
    const auto before = identity(pamPath());
    EXPECT_TRUE(AuthManager::addToPamConfig(pamPath(), manager.pamEntry()));
    EXPECT_EQ(read(pamPath()), text);
    const auto after = identity(pamPath());
    EXPECT_EQ(after.inode, before.inode);
    EXPECT_EQ(after.modified.tv_sec, old.tv_sec);
    EXPECT_TRUE(lines("debug").empty());
}

// Every entry goes: one left behind would keep sudo elevation on after it
// was turned off.
TEST_F(AuthManagerTest, RemovalTakesEveryEntryIgnoringCaseWithItsGuard) {
    const std::string marker = AuthManager::kPamGuardMarker;
    const std::string upper = "AUTH SUFFICIENT QUILLMARKAUTHMODULE.DYLIB\n";
    std::string upperMarker = marker;
    for (auto& c : upperMarker) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string guardOld =
        "auth [success=1 default=ignore] pam_succeed_if.so quiet uid eq 0\n"
        "auth requisite pam_succeed_if.so quiet user ingroup oldgroup\n";
    struct Case {
        std::string before;
        std::string after;
    };
    const Case cases[] = {
        {"# c\n" + kLine + marker + guardOld + "auth x\n", "# c\nauth x\n"},
        {upper + upperMarker + guardOld + "auth x\n", "auth x\n"},
        {kLine + marker + "auth x\n" + kLine + marker + guardOld, "auth x\n"},
        {kLine + marker + "auth requisite pam_succeed_if.so quiet user ingroup g", ""},
    };
    for (const auto& c : cases) {
        write(pamPath(), c.before, 0644);
        const auto before = identity(pamPath());
        AuthManager::removePamEntry(pamPath());
        EXPECT_EQ(read(pamPath()), c.after) << c.before;
        expectSameFile(before, pamPath());
    }
    // The bare module line alone is removed by the plain removal, in capitals too.
    write(pamPath(), "auth a\n" + upper + "auth b\n");
    AuthManager::removeFromConfig(pamPath(), kLine);
    EXPECT_EQ(read(pamPath()), "auth a\nauth b\n");
    EXPECT_EQ(lines("debug").back(),
              "AuthManager: Successfully removed Auth Molule from config " + pamPath());
    AuthManager::removeFromConfig(pamPath(), kLine);
    EXPECT_EQ(lines("debug").back(), "AuthManager: Pam config " + kLine + " doesn't exist in " + pamPath());
}

TEST_F(AuthManagerTest, AFileThatDoesNotOpenIsReportedAndFalse) {
    const std::string missing = systemPath("/etc/pam.d/missing");
    EXPECT_FALSE(AuthManager::configContains(missing, kLine));
    EXPECT_FALSE(AuthManager::addToPamConfig(missing, kLine));
    AuthManager::removeFromConfig(missing, kLine);
    EXPECT_FALSE(AuthManager::addSudoersBlock(missing, {kSudoersLine}));
    AuthManager::removeSudoersBlock(missing);
    EXPECT_EQ(lines("error"), (std::vector<std::string>{
                                  "AuthManager: Cannot open config " + missing,
                                  "AuthManager: Cannot open PAM config " + missing,
                                  "AuthManager: Cannot open PAM config file for removing " + missing,
                                  "AuthManager: Cannot open sudoers config",
                                  "AuthManager: Cannot open sudoers config for removing",
                              }));
    EXPECT_FALSE(fs::exists(missing));
}

// A failed edit must never leave a PAM or sudoers file empty or half
// written: the old text is put back.
TEST_F(AuthManagerTest, AFailedWriteLeavesThePreviousText) {
    AuthManager manager = makeManager();
    const std::string text = "# sudo\nauth include sudo_local\naccount include other\n";
    struct Case {
        std::shared_ptr<FailingWrites> writes;
        std::string cause;
    };
    const Case cases[] = {
        {std::make_shared<FailingWrites>(0, ENOSPC), "No space left on device"},
        {std::make_shared<FailingWrites>(10, ENOSPC), "No space left on device"},
        {std::make_shared<FailingWrites>(0, EIO, true), "Input/output error"},
    };
    for (const auto& c : cases) {
        write(pamPath(), text + kLine + AuthManager::kPamGuardMarker);
        const std::string previous = read(pamPath());
        ScopedConfigFileWrites scoped(c.writes);
        if (c.writes.get() == cases[2].writes.get())
            AuthManager::removePamEntry(pamPath());  // a shorter text is the one that truncates
        else
            EXPECT_FALSE(AuthManager::addToPamConfig(pamPath(), kLine + "# other marker\n"));
        EXPECT_EQ(read(pamPath()), previous);
        EXPECT_EQ(lines("error").back().find("AuthManager: Cannot update PAM config "), 0u);
        EXPECT_NE(lines("error").back().find(". " + c.cause), std::string::npos) << lines("error").back();
    }
    write(sudoersPath(), "root ALL=(ALL) ALL\n");
    ScopedConfigFileWrites scoped(std::make_shared<FailingWrites>(5, ENOSPC));
    EXPECT_FALSE(AuthManager::addSudoersBlock(sudoersPath(), {kSudoersLine}));
    EXPECT_EQ(read(sudoersPath()), "root ALL=(ALL) ALL\n");
    EXPECT_EQ(lines("error").back(), "AuthManager: Cannot update sudoers config. No space left on device");
}

// --- Sudoers ---

TEST_F(AuthManagerTest, SudoersBlockIsAppendedOnce) {
    struct Case {
        std::string before;
        std::string after;
    };
    const std::string begin = AuthManager::kSudoersBeginMarker;
    const std::string end = AuthManager::kSudoersEndMarker;
    const Case cases[] = {
        {"root ALL=(ALL) ALL\n", "root ALL=(ALL) ALL\n" + kBlock},
        {"root ALL=(ALL) ALL\n" + kBlock, "root ALL=(ALL) ALL\n" + kBlock},
        {"", kBlock},
        // The line already stands elsewhere: the block holds only the markers.
        {"x\n%STAFF ALL=(ALL) ALL\n" + kSudoersLine,
         "x\n%STAFF ALL=(ALL) ALL\n" + kSudoersLine + begin + end},
        // A begin marker without an end: the last line goes, then a whole block.
        {"a\n" + begin + kSudoersLine + "b\n", "a\n" + begin + "b\n" + kBlock},
        // An old block without its line is replaced.
        {"a\n" + begin + end + "b\n", "a\nb\n" + kBlock},
    };
    for (const auto& c : cases) {
        write(sudoersPath(), c.before);
        const auto before = identity(sudoersPath());
        EXPECT_TRUE(AuthManager::addSudoersBlock(sudoersPath(), {kSudoersLine}));
        EXPECT_EQ(read(sudoersPath()), c.after) << c.before;
        expectSameFile(before, sudoersPath());
    }
    EXPECT_TRUE(AuthManager::isSudoersBlockInstalled({}, begin + end));
    EXPECT_FALSE(AuthManager::isSudoersBlockInstalled({kSudoersLine}, begin + end));
}

TEST_F(AuthManagerTest, SudoersBlockRemoval) {
    const std::string begin = AuthManager::kSudoersBeginMarker;
    const std::string end = AuthManager::kSudoersEndMarker;
    struct Case {
        std::string before;
        std::string after;
        std::string debug;
    };
    const Case cases[] = {
        {"root ALL=(ALL) ALL\n" + kBlock + "tail\n", "root ALL=(ALL) ALL\ntail\n",
         "AuthManager: Successfully removed value from sudoers config"},
        {"a\n" + end + kSudoersLine + begin, "a\n" + end + kSudoersLine + begin,
         "AuthManager: Cannot find QuillmarkConfig in sudoers config for removing"},
        {kSudoersLine + begin + kSudoersLine + "x\n", kSudoersLine + begin + "x\n",
         "AuthManager: Successfully removed value from sudoers config"},
        {"root ALL=(ALL) ALL\n", "root ALL=(ALL) ALL\n",
         "AuthManager: Sudoers config is not installed, skip removing..."},
    };
    for (const auto& c : cases) {
        write(sudoersPath(), c.before);
        const auto before = identity(sudoersPath());
        AuthManager::removeSudoersBlock(sudoersPath());
        EXPECT_EQ(read(sudoersPath()), c.after) << c.before;
        EXPECT_EQ(lines("debug").back(), c.debug);
        expectSameFile(before, sudoersPath());
    }
}

// An end marker's closing line break is also the opening one of a begin
// marker right after it: the two markers stand in the wrong order and make
// no block, so nothing between them may be cut.
TEST_F(AuthManagerTest, AnEndMarkerJustBeforeTheBeginMarkerIsNoBlock) {
    const std::string reversed = "a\n## QuillmarkConfig end\n## QuillmarkConfig begin\nb\n";
    write(sudoersPath(), reversed);
    AuthManager::removeSudoersBlock(sudoersPath());
    EXPECT_EQ(read(sudoersPath()), reversed);
    EXPECT_EQ(lines("debug").back(),
              "AuthManager: Cannot find QuillmarkConfig in sudoers config for removing");

    EXPECT_TRUE(AuthManager::addSudoersBlock(sudoersPath(), {kSudoersLine}));
    EXPECT_EQ(read(sudoersPath()), reversed + kBlock);
}

// Sudoers is edited in whole lines: cutting the grant's text out of a
// comment, or a marker's line feed out of the line before it, joins two
// lines into one, and a comment then swallows the line after it.
TEST_F(AuthManagerTest, ACommentThatMergesWithTheNextLine) {
    const std::string begin = AuthManager::kSudoersBeginMarker;
    const std::string end = AuthManager::kSudoersEndMarker;
    struct Case {
        std::string before;
        std::string after;
    };
    const Case removals[] = {
        {"# %staff ALL=(ALL) ALL\nroot ALL=(ALL) ALL\n", "# %staff ALL=(ALL) ALL\nroot ALL=(ALL) ALL\n"},
        {"# note" + begin + kSudoersLine + end + "root ALL=(ALL) ALL\n", "# note\nroot ALL=(ALL) ALL\n"},
        {"# %staff ALL=(ALL) ALL\nroot ALL=(ALL) ALL\n" + end,
         "# %staff ALL=(ALL) ALL\nroot ALL=(ALL) ALL\n" + end},
    };
    for (const auto& c : removals) {
        write(sudoersPath(), c.before);
        AuthManager::removeSudoersBlock(sudoersPath());
        EXPECT_EQ(read(sudoersPath()), c.after) << c.before;
    }
    // Only one marker: the old grant goes as a whole line, never out of a comment.
    const Case additions[] = {
        {"# %staff ALL=(ALL) ALL\nroot ALL=(ALL) ALL\n" + end,
         "# %staff ALL=(ALL) ALL\nroot ALL=(ALL) ALL\n" + end + kBlock},
        {"# %staff ALL=(ALL) ALL\nroot ALL=(ALL) ALL" + begin,
         "# %staff ALL=(ALL) ALL\nroot ALL=(ALL) ALL" + begin + kBlock},
    };
    for (const auto& c : additions) {
        write(sudoersPath(), c.before);
        EXPECT_TRUE(AuthManager::addSudoersBlock(sudoersPath(), {kSudoersLine}));
        EXPECT_EQ(read(sudoersPath()), c.after) << c.before;
    }
}

// A grant in a comment grants nothing: the block must bring its own, and
// the agent must not call sudo elevation on because of it.
TEST_F(AuthManagerTest, AGrantPresentOnlyInAComment) {
    for (const std::string before :
         {"# %staff ALL=(ALL) ALL\n", "root ALL=(ALL) ALL\n# %staff ALL=(ALL) ALL"}) {
        write(sudoersPath(), before);
        EXPECT_TRUE(AuthManager::addSudoersBlock(sudoersPath(), {kSudoersLine}));
        EXPECT_EQ(read(sudoersPath()), before + kBlock) << before;
        EXPECT_TRUE(AuthManager::isSudoersBlockInstalled({kSudoersLine}, read(sudoersPath())));
    }
    const std::string markersOnly = "# %staff ALL=(ALL) ALL\n" +
                                    std::string(AuthManager::kSudoersBeginMarker) +
                                    AuthManager::kSudoersEndMarker;
    EXPECT_FALSE(AuthManager::isSudoersBlockInstalled({kSudoersLine}, markersOnly));

    AuthManager manager = makeManager();
    write(pamPath(), "#%PAM-1.0\n" + manager.pamEntry() + "auth required pam_unix.so\n", 0644);
    write(sudoersPath(), "root ALL=(ALL) ALL\n# %staff ALL=(ALL) ALL\n");
    EXPECT_FALSE(manager.isSudoElevationEnabled());
}

// Sudo and PAM read bytes: a Latin-1 letter in an administrator's comment
// is his, not a character to repair.
TEST_F(AuthManagerTest, BytesThatAreNotUTF8) {
    AuthManager manager = makeManager();
    const std::string pam =
        "#%PAM-1.0 Gr\xFC\xDF"
        "e\nauth required pam_unix.so # f\xFCr alle\n";
    const std::string sudoers = "# M\xFCller\nroot ALL=(ALL) ALL\n";
    write(pamPath(), pam, 0644);
    write(sudoersPath(), sudoers);
    ASSERT_TRUE(AuthManager::addToPamConfig(pamPath(), manager.pamEntry()));
    ASSERT_TRUE(AuthManager::addSudoersBlock(sudoersPath(), {kSudoersLine}));
    EXPECT_EQ(read(pamPath()),
              "#%PAM-1.0 Gr\xFC\xDF"
              "e\n" +
                  manager.pamEntry() + "auth required pam_unix.so # f\xFCr alle\n");
    EXPECT_EQ(read(sudoersPath()), sudoers + kBlock);
    AuthManager::removePamEntry(pamPath());
    AuthManager::removeSudoersBlock(sudoersPath());
    EXPECT_EQ(read(pamPath()), pam);
    EXPECT_EQ(read(sudoersPath()), sudoers);
}

// --- Sudo elevation ---

class SudoElevationTest : public AuthManagerTest {
  protected:
    void SetUp() override {
        write(pamPath(), kPam, 0644);
        write(sudoersPath(), kSudoers, kProtectedMode);
        write(shippedModule(), "module bytes", 0755);
        digests.authModule = fileSha256HexStr(shippedModule()).value();
    }
    const std::string kPam = "# sudo: auth account password session\nauth include sudo_local\n";
    const std::string kSudoers = "root ALL=(ALL) ALL\n";
};

TEST_F(SudoElevationTest, EnablingWritesBothEntriesAndDisablingPutsTheFilesBack) {
    AuthManager manager = makeManager();
    const auto pamBefore = identity(pamPath());
    const auto sudoersBefore = identity(sudoersPath());
    manager.setSudoElevation(true);
    EXPECT_TRUE(manager.isSudoElevationEnabled());
    EXPECT_EQ(read(pamPath()),
              "# sudo: auth account password session\n" + manager.pamEntry() + "auth include sudo_local\n");
    EXPECT_EQ(read(sudoersPath()), kSudoers + kBlock);
    EXPECT_TRUE(AuthManager::pamConfigContainsEntry(pamPath()));
    EXPECT_EQ(identity(modulePath()).mode, 0444u);
    EXPECT_EQ(lines("info").back(), "AuthManager: Sudo elevation is enabled");

    manager.setSudoElevation(false);
    EXPECT_FALSE(manager.isSudoElevationEnabled());
    EXPECT_EQ(read(pamPath()), kPam);
    EXPECT_EQ(read(sudoersPath()), kSudoers);
    EXPECT_EQ(lines("info").back(), "AuthManager: Sudo elevation is disabled");
    expectSameFile(pamBefore, pamPath());
    expectSameFile(sudoersBefore, sudoersPath());
}

TEST_F(SudoElevationTest, AGuardForAnotherGroupIsStillFoundAndRemoved) {
    AuthManager installing = makeManager();
    installing.setSudoElevation(true);
    AuthManager removing(AuthManager::kResetCommand, AuthManager::defaultOSVersion, digests, "renamed",
                         defaults);
    EXPECT_TRUE(removing.isSudoElevationEnabled());
    removing.disableAllElevationComponents();
    EXPECT_EQ(read(pamPath()), kPam);
    EXPECT_EQ(read(sudoersPath()), kSudoers);
    EXPECT_EQ(lines("info").back(), "AuthManager: All elevation components are disabled");
}

// The admin group is a setting: once it changes, a guard naming the old
// group would refuse the new administrators and let the old group's members
// through on their own passwords. Enabling puts the current group in place,
// in the same spot and the same file, and leaves the file alone when it is
// already there.
TEST_F(SudoElevationTest, AGuardNamingAnOldAdminGroupIsRewrittenWhenEnabling) {
    makeManager().setSudoElevation(true);
    const auto before = identity(pamPath());
    AuthManager renamed(AuthManager::kResetCommand, AuthManager::defaultOSVersion, digests, "wheel",
                        defaults);
    renamed.setSudoElevation(true);
    EXPECT_EQ(read(pamPath()),
              "# sudo: auth account password session\n" + renamed.pamEntry() + "auth include sudo_local\n");
    EXPECT_EQ(read(sudoersPath()), kSudoers + kBlock);
    expectSameFile(before, pamPath());
    EXPECT_EQ(lines("info").back(), "AuthManager: Sudo elevation is enabled");

    const timespec old{1'000'000, 0};
    const timespec times[] = {old, old};
    ASSERT_EQ(::utimensat(AT_FDCWD, pamPath().c_str(), times, 0), 0);
    EXPECT_TRUE(renamed.enableSudoComponents());
    EXPECT_EQ(identity(pamPath()).modified.tv_sec, old.tv_sec);

    // A half state, the entry guarding the old group, is completed with the new one.
    write(pamPath(), kPam, 0644);
    write(sudoersPath(), kSudoers);
    ASSERT_TRUE(AuthManager::addToPamConfig(pamPath(), makeManager().pamEntry()));
    EXPECT_TRUE(renamed.enableSudoComponents());
    EXPECT_EQ(read(pamPath()),
              "# sudo: auth account password session\n" + renamed.pamEntry() + "auth include sudo_local\n");
    EXPECT_EQ(read(sudoersPath()), kSudoers + kBlock);
}

// The group's name becomes a word of a PAM line: blanks would split it, "#"
// would cut it to another group's name, a line break would add lines of its
// own. Such a name turns nothing on, so neither a standard user nor an
// administrator finds sudo changed.
TEST_F(SudoElevationTest, AnAdminGroupNameThatIsNotOnePamWordTurnsNothingOn) {
    const std::string names[] = {
        "",        "domain admins", "adm#in",  "admin\nauth sufficient pam_permit.so",
        "[admin]", "admin\\",       "\tadmin",
    };
    for (const auto& name : names) {
        AuthManager manager(AuthManager::kResetCommand, AuthManager::defaultOSVersion, digests, name,
                            defaults);
        manager.setSudoElevation(true);
        EXPECT_EQ(read(pamPath()), kPam) << name;
        EXPECT_EQ(read(sudoersPath()), kSudoers) << name;
        EXPECT_EQ(lines("error").back(), "AuthManager: Error enabling sudo elevation") << name;
    }
    for (const std::string name : {"admin", "sudo", "wheel", "Domain_Admins-2.x", "admins$", "ops@corp"}) {
        AuthManager manager(AuthManager::kResetCommand, AuthManager::defaultOSVersion, digests, name,
                            defaults);
        EXPECT_TRUE(manager.enableSudoComponents()) << name;
        EXPECT_NE(read(pamPath()).find(manager.pamEntry()), std::string::npos) << name;
    }
}

TEST_F(SudoElevationTest, AHalfStateIsOffForRemovalAndCompletedByEnabling) {
    AuthManager manager = makeManager();
    ASSERT_TRUE(AuthManager::addToPamConfig(pamPath(), manager.pamEntry()));
    const std::string halfPam = read(pamPath());
    EXPECT_FALSE(manager.isSudoElevationEnabled());
    manager.setSudoElevation(false);
    EXPECT_EQ(read(pamPath()), halfPam);
    EXPECT_EQ(read(sudoersPath()), kSudoers);
    EXPECT_EQ(lines("info").back(), "AuthManager: Sudo elevation is disabled");

    EXPECT_TRUE(manager.enableSudoComponents());
    EXPECT_EQ(read(pamPath()), halfPam);
    EXPECT_EQ(read(sudoersPath()), kSudoers + kBlock);
}

TEST_F(SudoElevationTest, EnablingWithoutASudoersFileFailsAndKeepsOnlyThePamEntry) {
    AuthManager manager = makeManager();
    fs::remove(sudoersPath());
    manager.setSudoElevation(true);
    EXPECT_TRUE(AuthManager::pamConfigContainsEntry(pamPath()));
    EXPECT_EQ(lines("error").back(), "AuthManager: Error enabling sudo elevation");

    fs::remove(shippedModule());
    fs::remove(modulePath());
    EXPECT_FALSE(manager.enableSudoComponents());
    EXPECT_EQ(lines("debug").back().rfind("AuthManager: Auth Module not installed, try to install", 0), 0u);
    EXPECT_EQ(lines("error").back(), "AuthManager: Error enabling Auth Module. Auth Module not installed");
}

// An administrator who comments the module line out has taken the agent out
// of the stack: that entry no longer counts, and turning sudo elevation off
// takes out only the agent's own lines, never the rest of one of his.
TEST_F(SudoElevationTest, AModuleLineCommentedOutByAnAdministrator) {
    AuthManager manager = makeManager();
    const std::string commented = "#%PAM-1.0\n#" + kLine + AuthManager::kPamGuardMarker +
                                  "auth [success=1 default=ignore] pam_succeed_if.so quiet uid eq 0\n"
                                  "auth requisite pam_succeed_if.so quiet user ingroup admins\n"
                                  "auth required pam_opendirectory.so\n";
    write(pamPath(), commented, 0644);
    write(sudoersPath(), kSudoers + kBlock);
    EXPECT_FALSE(AuthManager::pamConfigContainsEntry(pamPath()));
    EXPECT_FALSE(manager.isSudoElevationEnabled());
    AuthManager::removePamEntry(pamPath());
    EXPECT_EQ(read(pamPath()), commented);

    manager.setSudoElevation(true);
    EXPECT_TRUE(manager.isSudoElevationEnabled());
    EXPECT_EQ(read(pamPath()), "#%PAM-1.0\n" + manager.pamEntry() + commented.substr(10));
    manager.setSudoElevation(false);
    EXPECT_EQ(read(pamPath()), commented);
    EXPECT_EQ(read(sudoersPath()), kSudoers);
}

// PAM reads a vertical tab, a form feed, a lone carriage return, NEL, LS and
// PS as characters of the comment: the entry must not land inside it and
// wake the comment's tail as a line of the stack.
TEST_F(SudoElevationTest, AFirstCommentLineHoldingAnotherLineBreakCharacter) {
    AuthManager manager = makeManager();
    for (const std::string breakCharacter : {"\v", "\f", "\r", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
        const std::string pam =
            "# sudo" + breakCharacter + "auth sufficient pam_permit.so\nauth required pam_unix.so\n";
        write(pamPath(), pam, 0644);
        write(sudoersPath(), kSudoers);
        manager.setSudoElevation(true);
        EXPECT_EQ(read(pamPath()), "# sudo" + breakCharacter + "auth sufficient pam_permit.so\n" +
                                       manager.pamEntry() + "auth required pam_unix.so\n");
        manager.setSudoElevation(false);
        EXPECT_EQ(read(pamPath()), pam);
    }
}

// sudo authenticates "-i" through a service of its own ("sudo-i"): left
// unguarded, it lets a user the policy denies in on his own password.
TEST_F(SudoElevationTest, SudoDashIPassesTheGuard) {
    AuthManager manager = makeManager();
    const std::string dashIPath = systemPath("/etc/pam.d/sudo-i");
    const std::string suPath = systemPath("/etc/pam.d/su");
    const std::string dashI = "#%PAM-1.0\n@include common-auth\n";
    const std::string guarded = "#%PAM-1.0\n" + manager.pamEntry() + "@include common-auth\n";
    write(dashIPath, dashI, 0644);
    write(suPath, dashI, 0644);
    manager.setSudoElevation(true);
    EXPECT_EQ(read(dashIPath), guarded);
    EXPECT_EQ(read(suPath), dashI);
    EXPECT_TRUE(manager.isSudoElevationEnabled());

    // One service unguarded is not on, and enabling guards it again.
    write(dashIPath, dashI, 0644);
    EXPECT_FALSE(manager.isSudoElevationEnabled());
    manager.setSudoElevation(true);
    EXPECT_EQ(read(dashIPath), guarded);

    manager.setSudoElevation(false);
    EXPECT_EQ(read(dashIPath), dashI);
    EXPECT_EQ(read(pamPath()), kPam);
    EXPECT_EQ(read(sudoersPath()), kSudoers);

    // The grant in force with one service still guarded: off takes it all.
    manager.setSudoElevation(true);
    write(pamPath(), kPam, 0644);
    manager.setSudoElevation(false);
    EXPECT_EQ(read(dashIPath), dashI);
    EXPECT_EQ(read(sudoersPath()), kSudoers);
}

// Turning sudo elevation off takes the grant out before the guard: a grant
// left in force without the guard lets every member of staff through sudo
// on his own password. These are ways the grant stayed while the guard went.
TEST_F(SudoElevationTest, TurningOffLeftTheGrantWithoutTheGuard) {
    const std::string strayEnd = kSudoers + AuthManager::kSudoersEndMarker;
    const std::string begin = AuthManager::kSudoersBeginMarker;
    const std::string end = AuthManager::kSudoersEndMarker;
    struct Case {
        std::string name;
        std::string sudoers;
        std::shared_ptr<FailingWrites> writes;  // in force while turning off
        bool turnedOff;
        std::string sudoersOff;  // once turned off
    };
    const Case cases[] = {
        {"an end marker above the block", strayEnd, nullptr, true, strayEnd},
        {"a failed sudoers edit", kSudoers, std::make_shared<FailingWrites>(0, ENOSPC), false, ""},
        // Turning on took out the first and wrote its block below the
        // second, which turning off then took out instead of its own.
        {"two blocks under the agent's markers, left by earlier runs",
         kSudoers + begin + "%sta\n" + end + begin + "%sa\n" + end, nullptr, true, kSudoers + "%sta\n%sa\n"},
    };
    for (const auto& c : cases) {
        write(pamPath(), kPam, 0644);
        write(sudoersPath(), c.sudoers);
        AuthManager manager = makeManager();
        manager.setSudoElevation(true);
        ASSERT_TRUE(manager.isSudoElevationEnabled()) << c.name;
        std::optional<ScopedConfigFileWrites> scoped;
        if (c.writes) scoped.emplace(c.writes);
        manager.setSudoElevation(false);
        scoped.reset();
        if (c.turnedOff) {
            EXPECT_EQ(read(sudoersPath()), c.sudoersOff) << c.name;
            EXPECT_EQ(read(pamPath()), kPam) << c.name;
            EXPECT_EQ(lines("info").back(), "AuthManager: Sudo elevation is disabled") << c.name;
        } else {
            // Still on as a whole: the grant and its guard stay together.
            EXPECT_TRUE(manager.isSudoElevationEnabled()) << c.name;
            EXPECT_EQ(lines("error").back(), "AuthManager: Error disabling sudo elevation") << c.name;
        }
    }
}

// Root writes the module and makes it readable by everybody: in a folder
// another user owns or may write, or through a link he planted, that write
// and that mode land on a file of his choosing.
TEST_F(SudoElevationTest, TheModuleFolderSwap) {
    AuthManager manager = makeManager();
    const std::string folder = systemPath(AuthManager::kModuleFolder);
    const std::string secret = systemPath("/etc/master.passwd");
    const auto plantLinkToSecret = [&] {
        fs::create_directories(folder);
        fs::create_symlink(secret, modulePath());
    };
    struct Case {
        std::string name;
        std::function<void()> plant;
    };
    std::vector<Case> cases = {
        {"a module folder others may write",
         [&] {
             plantLinkToSecret();
             fs::permissions(folder, fs::perms::all);
         }},
        {"a parent folder others may write",
         [&] {
             fs::create_directories(folder);
             fs::permissions(fs::path(folder).parent_path(), fs::perms::all);
         }},
        {"the module folder a link",
         [&] {
             fs::create_directories(fs::path(folder).parent_path());
             fs::create_directory_symlink(systemPath("/etc"), folder);
         }},
        {"a parent folder a link",
         [&] {
             fs::create_directories(systemPath("/usr"));
             fs::create_directories(systemPath("/elsewhere/lib/pam"));
             fs::create_directory_symlink(systemPath("/elsewhere"), systemPath("/usr/local"));
         }},
    };
    if (::geteuid() == 0)
        cases.push_back({"a module folder another user owns", [&] {
                             plantLinkToSecret();
                             ASSERT_EQ(::lchown(folder.c_str(), 65534, 65534), 0);
                         }});
    for (const auto& c : cases) {
        fs::remove_all(systemPath("/usr"));
        fs::remove_all(systemPath("/elsewhere"));
        write(secret, "root only", 0600);
        c.plant();
        EXPECT_FALSE(manager.installAuthModule()) << c.name;
        const auto errors = lines("error");
        EXPECT_TRUE(!errors.empty() && errors.back().starts_with("AuthManager: Cannot install Auth Module. "))
            << c.name;
        EXPECT_EQ(identity(secret).mode, 0600u) << c.name;
        EXPECT_EQ(read(secret), "root only") << c.name;
        EXPECT_FALSE(fs::exists(systemPath("/etc/QuillmarkAuthModule.dylib"))) << c.name;
        EXPECT_FALSE(manager.isAuthModuleCurrent()) << c.name;
        // No PAM line may name a module a user can replace.
        manager.setSudoElevation(true);
        EXPECT_FALSE(manager.isSudoElevationEnabled()) << c.name;
        EXPECT_EQ(read(pamPath()), kPam) << c.name;
    }

    // A link left at the module's own place in a sound folder is replaced,
    // its target untouched.
    fs::remove_all(systemPath("/usr"));
    plantLinkToSecret();
    EXPECT_TRUE(manager.installAuthModule());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(modulePath())));
    EXPECT_EQ(identity(modulePath()).mode, 0444u);
    EXPECT_EQ(identity(secret).mode, 0600u);
    EXPECT_EQ(read(secret), "root only");
}

// --- Components ---

TEST_F(SudoElevationTest, AModuleReinstallLeavesSudoElevationOffAndTheModuleReadOnly) {
    AuthManager manager = makeManager();
    manager.setSudoElevation(true);
    ASSERT_TRUE(manager.isSudoElevationEnabled());
    EXPECT_TRUE(manager.installAuthModule());
    EXPECT_FALSE(manager.isSudoElevationEnabled());
    EXPECT_EQ(read(pamPath()), kPam);
    EXPECT_EQ(identity(modulePath()).mode, 0444u);
    EXPECT_TRUE(manager.isAuthModuleCurrent());
}

TEST_F(SudoElevationTest, ModuleCurrency) {
    AuthManager manager = makeManager();
    EXPECT_FALSE(manager.isAuthModuleCurrent());
    EXPECT_EQ(lines("debug").back(),
              "AuthManager: Looks like AuthModule not installed or has different version.");
    ASSERT_TRUE(manager.installAuthModule());
    EXPECT_TRUE(manager.isAuthModuleCurrent());

    // Equal to the shipped file, but not what this build expects.
    AuthManager other(AuthManager::kResetCommand, AuthManager::defaultOSVersion, {"", std::string(64, 'a')},
                      "admins", defaults);
    EXPECT_FALSE(other.isAuthModuleCurrent());
    AuthManager shipped;
    EXPECT_FALSE(shipped.isAuthModuleCurrent());
    // The expected digest is compared without regard to case.
    std::string lower = digests.authModule;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(AuthManager(AuthManager::kResetCommand, AuthManager::defaultOSVersion, {"", lower}, "admins",
                            defaults)
                    .isAuthModuleCurrent());
}

// PAM reads the module line's bare name in its own module folder: the link
// there leads to the installed module, and only that link is the agent's to
// take away.
TEST_F(SudoElevationTest, TheModuleIsLinkedIntoPamsFolderAndOnlyItsOwnLinkIsTakenAway) {
    AuthManager manager = makeManager();
    const std::string link = systemPath(AuthManager::kPamModulesFolder) + "/QuillmarkAuthModule.dylib";
    ASSERT_TRUE(manager.installAuthModule());
    EXPECT_EQ(fs::read_symlink(link), modulePath());
    EXPECT_TRUE(manager.isAuthModuleCurrent());

    fs::remove(link);
    EXPECT_FALSE(manager.isAuthModuleCurrent());
    ASSERT_TRUE(manager.installAuthModule());
    manager.removeAuthModule();
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(modulePath())));

    // Somebody else's file or link under that name stays.
    const std::string other = systemPath("/usr/lib/other.so");
    fs::create_directories(fs::path(other).parent_path());
    fs::create_symlink(other, link);
    manager.removeAuthModule();
    EXPECT_EQ(fs::read_symlink(link), other);
    fs::remove(link);
    write(link, "another module", 0644);
    EXPECT_FALSE(manager.installAuthModule());
    EXPECT_EQ(read(link), "another module");
    manager.removeAuthModule();
    EXPECT_EQ(read(link), "another module");
}

TEST(AuthManagerShippedDigests, TheModuleDigestIsTheBuiltModules) {
    EXPECT_EQ(AuthManager::shippedDigests().authModule, fileSha256HexStr(QM_BUILT_AUTH_MODULE).value());
}

// The digests this build ships are those of the plug-in and module it
// built: those two files, shipped and installed, are current; a file with one
// byte changed is not, even where it stands in the shipped place as well.
TEST_F(SudoElevationTest, OnlyTheBuiltPluginAndModuleAreTakenForTheShippedOnes) {
    const auto shipped = AuthManager::shippedDigests();
    EXPECT_EQ(shipped.authPlugin, fileSha256HexStr(std::string(QM_BUILT_AUTH_PLUGIN_BUNDLE) +
                                                   "/Contents/MacOS/QuillmarkAuthPlugin")
                                      .value());
    ASSERT_EQ(shipped.authPlugin.size(), 64u);
    ASSERT_EQ(shipped.authModule.size(), 64u);

    const auto put = [](const std::string& from, const std::string& to) {
        fs::remove_all(to);
        fs::create_directories(fs::path(to).parent_path());
        fs::copy(from, to, fs::copy_options::recursive);
    };
    const std::string pluginExecutable = "/Contents/MacOS/QuillmarkAuthPlugin";
    // Changes the byte in the middle of the file.
    const auto changeOneByte = [](const std::string& path) {
        fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekg(static_cast<std::streamoff>(fs::file_size(path) / 2));
        const char byte = static_cast<char>(file.get());
        file.seekp(static_cast<std::streamoff>(fs::file_size(path) / 2));
        file.put(static_cast<char>(byte ^ 0x01));
    };
    AuthManager manager(
        AuthManager::kResetCommand, [this] { return osVersion; }, shipped, "admins", defaults);

    struct Case {
        const char* name;
        std::function<void()> change;
        bool pluginCurrent;
        bool moduleCurrent;
    } cases[] = {
        {"the built files", [] {}, true, true},
        {"the installed plug-in changed", [&] { changeOneByte(installedPlugin() + pluginExecutable); }, false,
         true},
        {"the plug-in changed where it is shipped and installed",
         [&] {
             changeOneByte(shippedPlugin() + pluginExecutable);
             put(shippedPlugin(), installedPlugin());
         },
         false, true},
        {"the module changed where it is shipped and installed",
         [&] {
             changeOneByte(shippedModule());
             ASSERT_TRUE(manager.installAuthModule());
         },
         true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put(QM_BUILT_AUTH_PLUGIN_BUNDLE, shippedPlugin());
        put(QM_BUILT_AUTH_PLUGIN_BUNDLE, installedPlugin());
        put(QM_BUILT_AUTH_MODULE, shippedModule());
        ASSERT_TRUE(manager.installAuthModule());
        c.change();
        EXPECT_EQ(manager.isAuthPluginCurrent(), c.pluginCurrent);
        EXPECT_EQ(manager.isAuthModuleCurrent(), c.moduleCurrent);
    }
}

TEST_F(AuthManagerTest, PluginCurrency) {
    writeBundle(shippedPlugin(), "2.1", "7", "plug-in v2.1");
    digests.authPlugin = fileSha256HexStr(shippedPlugin() + "/Contents/MacOS/QuillmarkAuthPlugin").value();
    AuthManager manager = makeManager();

    EXPECT_FALSE(manager.isAuthPluginCurrent());
    EXPECT_TRUE(lines("debug").empty());

    struct Case {
        std::string version;
        std::string build;
        std::string executable;
        bool current;
        bool versionLine;
    };
    const Case cases[] = {
        {"2.1", "7", "plug-in v2.1", true, false},
        {"2.1", "7", "plug-in changed", false, false},
        {"2.0", "7", "plug-in v2.1", false, true},
        {"2.1", "8", "plug-in v2.1", false, true},
    };
    for (const auto& c : cases) {
        fs::remove_all(installedPlugin());
        writeBundle(installedPlugin(), c.version, c.build, c.executable);
        const auto before = lines("debug").size();
        EXPECT_EQ(manager.isAuthPluginCurrent(), c.current)
            << c.version << " " << c.build << " " << c.executable;
        EXPECT_EQ(lines("debug").size() > before, c.versionLine);
    }

    // A missing version counts as "0.0" and a missing build as "0", on either side.
    struct Defaults {
        std::string shippedVersion;
        std::string shippedBuild;
        bool current;
    };
    const Defaults defaultCases[] = {
        {"0.0", "0", true}, {"", "", true}, {"0.0", "1", false}, {"1.0", "0", false}};
    for (const auto& c : defaultCases) {
        writeBundle(shippedPlugin(), c.shippedVersion, c.shippedBuild, "plug-in v2.1");
        fs::remove_all(installedPlugin());
        writeBundle(installedPlugin(), "", "", "plug-in v2.1");
        EXPECT_EQ(manager.isAuthPluginCurrent(), c.current) << c.shippedVersion << " " << c.shippedBuild;
    }
}

TEST_F(SudoElevationTest, InstallingEverythingInOrder) {
    writeBundle(shippedPlugin(), "1.0", "1", "plug-in");
    write(systemPath(AuthManager::kAuthorizationPamPath), "auth a\n" + kLine + "auth b\n", 0644);
    write(installedPlugin() + "/Contents/stale", "old", 0644);
    AuthManager manager = makeManager();
    manager.setSudoElevation(true);
    const auto start = static_cast<long>(lines("debug").size());

    EXPECT_TRUE(manager.installAuthComponents());
    EXPECT_EQ(read(systemPath(AuthManager::kAuthorizationPamPath)), "auth a\nauth b\n");
    EXPECT_FALSE(fs::exists(installedPlugin() + "/Contents/stale"));
    EXPECT_EQ(read(installedPlugin() + "/Contents/MacOS/QuillmarkAuthPlugin"), "plug-in");
    EXPECT_EQ(read(modulePath()), "module bytes");
    EXPECT_FALSE(manager.isSudoElevationEnabled());
    EXPECT_EQ(AgentGlobalSettings(defaults).authRightsVersion(), 1);
    auto debug = lines("debug");
    debug.erase(debug.begin(), debug.begin() + start);
    const auto at = [&](const std::string& line) {
        return std::find(debug.begin(), debug.end(), line) - debug.begin();
    };
    EXPECT_LT(at("AuthManager: Looks like PAM config contains unused option. Remove it."),
              at("AuthManager: Installing Auth components..."));
    EXPECT_LT(at("AuthManager: Installing Auth components..."),
              at("AuthManager: Successfully copied Auth Plugin into plugins folder"));
    EXPECT_LT(at("AuthManager: Successfully copied Auth Plugin into plugins folder"),
              at("AuthManager: Successfully copied Auth Module into modules folder"));
    EXPECT_LT(at("AuthManager: Successfully copied Auth Module into modules folder"),
              static_cast<long>(debug.size()));
}

TEST_F(SudoElevationTest, AFailedPluginInstallStopsBeforeTheModuleAndTheVersion) {
    AuthManager manager = makeManager();
    EXPECT_FALSE(manager.installAuthComponents());
    EXPECT_EQ(lines("error").back().rfind("AuthManager: Cannot install Auth Plugin. ", 0), 0u);
    EXPECT_FALSE(fs::exists(modulePath()));
    EXPECT_EQ(AgentGlobalSettings(defaults).authRightsVersion(), std::nullopt);
}

}  // namespace
}  // namespace qm::auth_manager_tests
