/*
 * Tests the changing of the active-extension record at three depths: the service called directly
 * with made-up peers, the ownership and path checks run on files laid out on disk, and the built
 * daemon asked through its client by processes of different users. A common helper lays out the
 * application bundles, and the record is read back after a request to tell a change from a
 * refusal. Files, record and daemon live beneath a temporary system root that has to exist before
 * anything is laid out or recorded. Tests that need files or processes of several users skip
 * themselves when not run as root.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/root/SystemPath.h"
#include "platform/system-extensions/SystemExtensionRecordBackend.h"
#include "platform/system-extensions/SystemExtensionRecordService.h"
#include "platform/xpc/XPCListener.h"
#include "tests/support/HeldConnections.h"
#include "tests/support/RootServiceDaemon.h"
#include "tests/support/TemporarySystemRoot.h"
#include "tests/support/UserCommand.h"

namespace qm::sysext {
namespace record_service_tests {

namespace fs = std::filesystem;

// The fixture's console-user check answers yes to this uid alone. The tests that run as root also
// hand files to it and start processes under it.
constexpr uid_t kConsoleUid = 4242;
// The daemon log test spells this number out in the text it searches for, so the two have to
// change together.
constexpr uid_t kOtherUid = 4343;
// Serves as the extension's folder name and as its program's name, and appears spelled out in some
// expected messages and paths below.
constexpr const char* kIdentifier = "com.example.ext";

// Differs from the laid-out extension in version and path, 1.2 (7) against 1.3 (8), so comparing
// whole records tells a replacement from a record left alone.
const OSSystemExtensionProperties kOlder{kIdentifier, "7", "1.2", "/old/com.example.ext"};

// An application as an installation lays it out under the root: root's,
// closed to other writers, carrying the extension at 1.3 (8). Its program is
// `program` when given, a placeholder otherwise.
fs::path layOutApplication(const fs::path& applications, const std::string& name,
                           const std::optional<fs::path>& program = std::nullopt) {
    const fs::path bundle = applications / (name + ".app");
    // The lookup is given just the application and the identifier, so the extension has to sit
    // where those two lead: the identifier plus ".systemextension" in this folder.
    const fs::path extension =
        bundle / "Contents/Library/SystemExtensions" / (std::string(kIdentifier) + ".systemextension");
    // Missing parents are made too and existing ones accepted, so several applications can be laid
    // out in one folder.
    fs::create_directories(bundle / "Contents/MacOS");
    fs::create_directories(extension / "Contents/MacOS");
    // The name written here is what makes Contents/MacOS/<name> the main executable; another
    // program in that folder does not count as it. The temporary stream closes at the end of the
    // statement, so the file is complete before anything reads it.
    std::ofstream(bundle / "Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
        << "<key>CFBundleExecutable</key><string>" << name << "</string></dict></plist>";
    std::ofstream(extension / "Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
        << "<key>CFBundleExecutable</key><string>" << kIdentifier << "</string>"
        << "<key>CFBundleVersion</key><string>8</string>"
        << "<key>CFBundleShortVersionString</key><string>1.3</string></dict></plist>";
    std::ofstream(extension / "Contents/MacOS" / kIdentifier) << "extension";
    // copy_file throws when the target already exists, so with a given program a name can be laid
    // out once per applications folder.
    if (program)
        fs::copy_file(*program, bundle / "Contents/MacOS" / name);
    else
        std::ofstream(bundle / "Contents/MacOS" / name) << "program";
    // New folders get their mode from the umask, which may leave them writable by a group, and the
    // check covers every folder up to the system root. The climb therefore sets each one: for
    // <root>/Users/ann/Applications that is Applications, ann, Users and the root. `applications`
    // must lie under systemRoot() and be spelled with the same prefix, since the match below is
    // what ends the loop.
    for (fs::path folder = applications;; folder = folder.parent_path()) {
        fs::permissions(folder, fs::perms(0755));
        // Tested after the mode is set, so the system root itself is covered as well.
        if (folder == fs::path(systemRoot())) break;
    }
    // Folders and the files directly in a MacOS folder get 0755, the property lists 0644: nothing
    // is left writable by group or others.
    for (const auto& entry : fs::recursive_directory_iterator(bundle))
        fs::permissions(
            entry.path(),
            fs::perms(entry.is_directory() || entry.path().parent_path().filename() == "MacOS" ? 0755
                                                                                               : 0644));
    // The iterator yields what is inside the bundle but not the bundle's own folder, which is
    // checked like the rest.
    fs::permissions(bundle, fs::perms(0755));
    return bundle;
}

// Makes the record of a running program from the file now at `path`. stat follows links, so for a
// path through a link the device and inode are the real file's while the path keeps the link.
XPCPeerExecutable executableAt(const fs::path& path) {
    struct stat status {};
    // A fatal assertion cannot be used in a function that returns a value. On failure the zeroed
    // status is carried on and the test is marked failed.
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return {path.string(), status.st_uid, status.st_mode, status.st_dev, status.st_ino};
}

// Who asks, as the kernel records the connection.
struct Asker {
    const char* name;
    // The pid comes first and the start time last; a start time of 0 stands for one that could not
    // be read.
    XPCPeerCredentials credentials;
};
const Asker kRoot{"root", {10, 0, 0, 1000}};
const Asker kConsole{"the console user", {20, kConsoleUid, kConsoleUid, 2000}};
// Same user as kConsole but another process, pid 21 instead of 20: the grant belongs to a process,
// not to a user.
const Asker kConsoleGranted{"the console user with the grant", {21, kConsoleUid, kConsoleUid, 2100}};
const Asker kOther{"another user", {30, kOtherUid, kOtherUid, 3000}};
// The grant's pid, its start time not read: maybe another process.
const Asker kConsoleUnknownStart{"the console user at the grant's pid, its start unknown",
                                 {21, kConsoleUid, kConsoleUid, 0}};

class RecordServiceTest : public ::testing::Test {
  protected:
    // The executable's content does not matter here, since the fixture's application check looks
    // at its presence alone. Passing false makes a peer that runs no installed application.
    RecordService::Peer peer(const Asker& asker, bool installed = true) const {
        return {asker.credentials,
                installed ? std::optional<XPCPeerExecutable>(XPCPeerExecutable{"installed"}) : std::nullopt};
    }

    // Members are destroyed in reverse order. The root comes first because the path below is built
    // from it, and `lines` stands before the service because the service may still log its
    // summaries as it goes.
    test::TemporarySystemRoot root;
    // Just a path until a test lays the bundle out. The tests read the carried extension through
    // this same string, so the recorded path compares equal.
    std::string application = (root.path() / "Applications/Example.app").string();
    std::vector<std::string> lines;
    // The initialisers fill Checks by position, so they must keep the order of its fields: console
    // user, grant, application, carried extension, log.
    RecordService service{{[](uid_t uid) { return uid == kConsoleUid; },
                           [](const ProcessIdentity& process) {
                               // Matches the process and not merely the pid: pid 21 started at
                               // 2100 holds the grant, pid 21 with an unknown start does not.
                               return process.sameProcess(kConsoleGranted.credentials.process());
                           },
                           [this](const RecordService::Peer& asking) -> std::optional<std::string> {
                               if (!asking.executable) return std::nullopt;
                               return application;
                           },
                           RecordBackend::bundledExtension,
                           [this](const std::string& line) { lines.push_back(line); }}};
};

TEST_F(RecordServiceTest, OnlyRootOrAKeptGrantDeactivatesAndTheRecordKeepsOtherwise) {
    const std::string refused =
        "Not permitted: only root, or a process the authorization engine keeps the \"authenticate-admin-30\" "
        "grant for, may deactivate an extension.";
    const struct Case {
        Asker asker;
        bool permitted;
    } cases[] = {{kRoot, true},
                 {kConsole, false},
                 {kConsoleGranted, true},
                 {kConsoleUnknownStart, false},
                 {kOther, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asker.name);
        // Emptied per case so that the count below is this request's alone.
        lines.clear();
        // Set again for each case, because a permitted one removes the record.
        ASSERT_TRUE(RecordBackend::setActiveExtension(kIdentifier, kOlder));
        const auto error = service.deactivate(peer(c.asker), kIdentifier);
        // No error reads as the empty string, so one comparison covers both outcomes and also pins
        // the wording.
        EXPECT_EQ(error ? error->localizedDescription : "", c.permitted ? "" : refused);
        EXPECT_EQ(RecordBackend::activeExtension(kIdentifier).has_value(), !c.permitted);
        // Changes and refusals alike leave one line. The same service takes all five cases, three
        // of them from uid 4242, so these must stay within its bound per user for the count to
        // hold. Fatal, because lines[0] is read next.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("uid " + std::to_string(c.asker.credentials.uid) + " (pid " +
                                std::to_string(c.asker.credentials.pid) + ")"),
                  std::string::npos)
            << lines[0];
    }
}

TEST_F(RecordServiceTest, RootAndTheConsoleUsersInstalledApplicationReplaceByTheExtensionItCarries) {
    layOutApplication(root.path() / "Applications", "Example");
    // Read with the function the service was given, so the record can be compared whole. The
    // assertion matters: without a carried extension, an empty record would pass for a successful
    // replacement.
    const auto carried = RecordBackend::bundledExtension(application, kIdentifier);
    ASSERT_TRUE(carried);
    const struct Case {
        const char* name;
        RecordService::Peer asking;
        // False clears the record first. Root is refused then too, so permission to replace does
        // not extend to a first activation.
        bool recordBefore;
        std::string error;
    } cases[] = {
        {"root", peer(kRoot), true, ""},
        {"the console user", peer(kConsole), true, ""},
        {"another user", peer(kOther), true,
         "Not permitted: only root or the console user's applications may activate an extension."},
        {"the console user's program outside an installed application", peer(kConsole, false), true,
         "Not permitted: only an application installed in /Applications, root's alone, may activate the "
         "extensions it carries."},
        {"no active extension: a first activation waits for approval", peer(kRoot), false,
         "Not permitted: the extension com.example.ext is not active; its activation waits for approval."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty optional removes the record, which also wipes what the case before left behind.
        ASSERT_TRUE(RecordBackend::setActiveExtension(
            kIdentifier,
            c.recordBefore ? std::optional(kOlder) : std::optional<OSSystemExtensionProperties>()));
        const auto error = service.replace(c.asking, kIdentifier);
        EXPECT_EQ(error ? error->localizedDescription : "", c.error);
        const auto after = RecordBackend::activeExtension(kIdentifier);
        // A refusal must leave exactly what was there, including nothing at all where there was no
        // record.
        if (c.error.empty())
            EXPECT_EQ(after, carried);
        else
            EXPECT_EQ(after, c.recordBefore ? std::optional(kOlder) : std::nullopt);
    }
}

// An identifier becomes a path inside the application's bundle: one that
// climbs out of it, or is no name at all, is refused before any file is read.
TEST_F(RecordServiceTest, AnIdentifierThatIsNoNameIsRefusedAndReadsNoFileOutsideTheBundle) {
    // An extension's Info.plist outside the bundle, where "../" would reach it.
    const fs::path outside = root.path() / "Applications/evil.systemextension/Contents";
    fs::create_directories(outside);
    std::ofstream(outside / "Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
        << "<key>CFBundleVersion</key><string>666</string></dict></plist>";
    // The names fail in different ways: path separators, no text, an empty part in the middle, at
    // the front or at the end, a trailing newline, and 300 letters without a dot.
    for (const std::string& identifier :
         {std::string("../../../evil"), std::string(""), std::string("com..example"),
          std::string(".com.example"), std::string("com.example."), std::string("com/example"),
          std::string("com.example\n"), std::string(300, 'a')}) {
        SCOPED_TRACE(identifier);
        ASSERT_TRUE(RecordBackend::setActiveExtension(kIdentifier, kOlder));
        // Root asks both times and would pass the permission checks, so the refusal can come from
        // the identifier alone.
        for (const bool replace : {true, false}) {
            const auto error = replace ? service.replace(peer(kRoot), identifier)
                                       : service.deactivate(peer(kRoot), identifier);
            ASSERT_TRUE(error);
            EXPECT_EQ(error->localizedDescription, "Not permitted: not an extension identifier.");
        }
        EXPECT_EQ(RecordBackend::activeExtension(kIdentifier), kOlder);
    }
    // Valid names must still pass, or a check that turned everything down would satisfy the cases
    // above. The second one covers hyphen, underscore and digit.
    EXPECT_TRUE(isExtensionIdentifier("com.quillmark.app.agent"));
    EXPECT_TRUE(isExtensionIdentifier("a-b_c.d9"));
}

// Which processes run an installed application's main executable: the file
// and everything above it root's alone, at its place in /Applications, named
// by its bundle's Info.plist, and the very file the process ran.
TEST(InstalledApplicationTest, OnlyTheMainExecutableOfARootOwnedApplicationInApplicationsCounts) {
    if (::geteuid() != 0) GTEST_SKIP() << "lays out root-owned and user-owned files, which takes root";
    test::TemporarySystemRoot root;
    fs::permissions(root.path(), fs::perms(0755));
    const fs::path applications = root.path() / "Applications";
    const fs::path bundle = layOutApplication(applications, "Example");
    const fs::path program = bundle / "Contents/MacOS/Example";
    // The accepted case, from which each refused one below departs. The expected path is canonical
    // because the answer is the bundle as the kernel names it, and the temporary root may itself
    // be reached through a link.
    EXPECT_EQ(installedApplicationOf(executableAt(program)), fs::canonical(bundle).string());

    const struct Case {
        const char* name;
        // Called in the loop, so a case's files appear when its turn comes and not while the table
        // is built.
        std::function<fs::path()> make;  // the program a process runs
    } cases[] = {
        {"a program others may write",
         [&] {
             const fs::path other = layOutApplication(applications, "Writable");
             // The owner stays root; group write permission alone must be enough to refuse.
             fs::permissions(other / "Contents/MacOS/Writable", fs::perms(0775));
             return other / "Contents/MacOS/Writable";
         }},
        {"a bundle another user owns",
         [&] {
             // Just the bundle's folder changes hands. The program and Contents stay root's, so
             // the refusal has to come from checking the folders above the file.
             const fs::path other = layOutApplication(applications, "Foreign");
             (void)!::chown(other.c_str(), kConsoleUid, kConsoleUid);
             return other / "Contents/MacOS/Foreign";
         }},
        {"a copy outside /Applications",
         [&] {
             // Owner, modes and even the folder name Applications match the accepted case; the
             // place under the system root is what differs.
             const fs::path other = layOutApplication(root.path() / "Users/ann/Applications", "Example");
             return other / "Contents/MacOS/Example";
         }},
        {"another program of the bundle than its main one",
         [&] {
             // Same folder, owner and mode as the main program, but the bundle's Info.plist names
             // Example.
             std::ofstream(bundle / "Contents/MacOS/helper") << "helper";
             fs::permissions(bundle / "Contents/MacOS/helper", fs::perms(0755));
             return bundle / "Contents/MacOS/helper";
         }},
        {"a bundle reached through a link",
         [&] {
             // The real bundle is complete and root's, and the device and inode are those of the
             // real file. What remains to refuse is the link in the path and the place it leads
             // to.
             const fs::path real = layOutApplication(root.path() / "elsewhere", "Linked");
             fs::create_directory_symlink(real, applications / "Linked.app");
             return applications / "Linked.app/Contents/MacOS/Linked";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path ran = c.make();
        EXPECT_EQ(installedApplicationOf(executableAt(ran)), std::nullopt);
    }

    // The extension it carries counts only while root alone controls it.
    const auto carried = installedExtensionOf(bundle.string(), kIdentifier);
    // Shows that the extension counts as laid out, so the two refusals below come from the changes
    // made to it.
    ASSERT_TRUE(carried);
    EXPECT_EQ(carried, RecordBackend::bundledExtension(bundle.string(), kIdentifier));
    const fs::path extensionProgram =
        bundle /
        "Contents/Library/SystemExtensions/com.example.ext.systemextension/Contents/MacOS/com.example.ext";
    ASSERT_EQ(::chown(extensionProgram.c_str(), kConsoleUid, kConsoleUid), 0);
    EXPECT_EQ(installedExtensionOf(bundle.string(), kIdentifier), std::nullopt);
    // Given back to root so that the next refusal is due to the folder's mode and not to the
    // file's owner.
    ASSERT_EQ(::chown(extensionProgram.c_str(), 0, 0), 0);
    // The file is root's again, but whoever may write to its folder could put another file in its
    // place.
    fs::permissions(extensionProgram.parent_path(), fs::perms(0777));
    EXPECT_EQ(installedExtensionOf(bundle.string(), kIdentifier), std::nullopt);

    // The process ran another file than the one at the path now.
    auto replaced = executableAt(program);
    // A file put in place by renaming keeps the path but has another inode. Path, owner, mode and
    // device still match here, so the inode alone decides.
    replaced.inode += 1;
    EXPECT_EQ(installedApplicationOf(replaced), std::nullopt);
}

// The daemon as built, as root under a temporary root, asked by processes of
// other users through the client, one copy of it installed as an
// application carrying the extension.
class RecordDaemonTest : public ::testing::Test {
  protected:
    // Order matters: the daemon object provides the root, the files go under it, and the daemon
    // starts last. A skip or a fatal failure here keeps the test body from running.
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the daemon runs as root and is asked by other users, which takes root";
        daemon.emplace();
        // The client itself is the application's main executable, so a process that runs it asks
        // as the installed application.
        application = layOutApplication(daemon->root() / "Applications", "Example",
                                        fs::path(QM_SYSTEM_EXTENSIONS_CLIENT));
        installedClient = application / "Contents/MacOS/Example";
        // The same program outside any bundle: in a comparison with the installed copy, its place
        // is the difference.
        looseClient = daemon->install(QM_SYSTEM_EXTENSIONS_CLIENT, "usr/bin/qm-system-extensions-client");
        ASSERT_TRUE(daemon->start(QM_SYSTEM_EXTENSIONS_DAEMON, RecordServiceNames::service));
    }

    // Runs the client as `uid` and returns what it printed. Exit status 0 must go with "ok" and
    // another status with other text, so callers need compare only the output.
    std::string ask(uid_t uid, const fs::path& client, const std::string& verb) {
        const auto ran = test::runAsUser(uid, client.string(), {verb, kIdentifier});
        EXPECT_EQ(ran.failure, "");
        EXPECT_EQ(ran.status == 0, ran.output == "ok\n") << ran.output;
        return ran.output;
    }

    std::optional<test::RootServiceDaemon> daemon;
    fs::path application;
    fs::path installedClient;
    fs::path looseClient;
};

TEST_F(RecordDaemonTest, TheConsoleUsersApplicationReplacesAndAStandardUsersDeactivationIsRefused) {
    ASSERT_TRUE(RecordBackend::setActiveExtension(kIdentifier, kOlder));
    const std::string notInstalled =
        "Not permitted: only an application installed in /Applications, root's alone, may activate the "
        "extensions it carries.\n";
    // The right user with the wrong program, then the right program with the wrong user: neither
    // condition is enough alone.
    EXPECT_EQ(ask(kConsoleUid, looseClient, "replace"), notInstalled);
    EXPECT_EQ(ask(kOtherUid, installedClient, "replace"),
              "Not permitted: only root or the console user's applications may activate an extension.\n");
    EXPECT_EQ(RecordBackend::activeExtension(kIdentifier), kOlder);

    EXPECT_EQ(ask(kConsoleUid, installedClient, "replace"), "ok\n");
    // The daemon records the bundle under the kernel's name for it, so the expected value is read
    // through the canonical path.
    const auto carried = RecordBackend::bundledExtension(fs::canonical(application).string(), kIdentifier);
    ASSERT_TRUE(carried);
    EXPECT_EQ(RecordBackend::activeExtension(kIdentifier), carried);

    // No engine runs here: no user keeps a grant.
    const std::string refused =
        "Not permitted: only root, or a process the authorization engine keeps the \"authenticate-admin-30\" "
        "grant for, may deactivate an extension.\n";
    // The console user is refused as well, from the very application that has just replaced the
    // extension: the right to replace does not include deactivating.
    for (const uid_t uid : {kConsoleUid, kOtherUid}) {
        SCOPED_TRACE(uid);
        EXPECT_EQ(ask(uid, installedClient, "deactivate"), refused);
        EXPECT_EQ(RecordBackend::activeExtension(kIdentifier), carried);
    }
    // Nor may a user write the record past the service.
    const fs::path record = systemPath(RecordBackend::recordPath);
    // The argument after the script becomes $0 in the shell, so the path needs no quoting inside
    // the script. The redirection must fail to open the record, which gives the nonzero status.
    const auto direct =
        test::runAsUser(kConsoleUid, "/bin/sh", {"-c", "printf '<plist/>' > \"$0\"", record.string()});
    EXPECT_NE(direct.status, 0);
    EXPECT_EQ(RecordBackend::activeExtension(kIdentifier), carried);

    // Root needs neither an installed application nor a grant to deactivate.
    EXPECT_EQ(ask(0, looseClient, "deactivate"), "ok\n");
    EXPECT_FALSE(RecordBackend::activeExtension(kIdentifier));
}

// Another user who holds more connections than the service keeps for one
// user, half of them with a frame begun and never finished, keeps neither
// the console user's replacement nor root's deactivation from an answer.
TEST_F(RecordDaemonTest, AUsersHeldConnectionsHoldUpNoOtherUsersRequest) {
    ASSERT_TRUE(RecordBackend::setActiveExtension(kIdentifier, kOlder));
    const auto socket = xpcServiceSocketPath(RecordServiceNames::service);
    ASSERT_TRUE(socket);
    // The length is given because the bytes begin with zeros: without it the view would end at the
    // first one and be empty. The object stays in scope through both requests below.
    const test::HeldConnections held(*socket, kOtherUid, 100, std::string_view("\x00\x00\x10", 3));
    ASSERT_TRUE(held.failure().empty()) << "tess's connections: " << held.failure();
    // Goes first, as the deactivation after it leaves no active extension to replace.
    EXPECT_EQ(ask(kConsoleUid, installedClient, "replace"), "ok\n");
    EXPECT_EQ(ask(0, looseClient, "deactivate"), "ok\n");
    EXPECT_FALSE(RecordBackend::activeExtension(kIdentifier));
}

// A user's refusals left out of the daemon's log are counted when the daemon
// is ended, as its job ends it: once lost with the process at SIGTERM.
TEST(RecordDaemonEndTest, TheCountOfAUsersLeftOutRefusalsIsWrittenWhenTheDaemonIsEnded) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the daemon runs as root and is asked by other users, which takes root";
    // Made here and not by the fixture above, because this test passes a log file to start and has
    // no need of an installed application.
    test::RootServiceDaemon daemon;
    const fs::path client =
        daemon.install(QM_SYSTEM_EXTENSIONS_CLIENT, "usr/bin/qm-system-extensions-client");
    const fs::path log = daemon.root() / "daemon.log";
    ASSERT_TRUE(daemon.start(QM_SYSTEM_EXTENSIONS_DAEMON, RecordServiceNames::service, log));
    // Enough requests to pass the bound per user, so that some refusals are left out and a summary
    // is due.
    for (int i = 0; i < 25; ++i) {
        const auto ran = test::runAsUser(kOtherUid, client.string(), {"deactivate", kIdentifier});
        ASSERT_EQ(ran.failure, "");
        ASSERT_NE(ran.status, 0) << ran.output;
    }
    // The daemon must have ended before the log is read, since the last count is written on the
    // way out. Status 0 shows that it finished in order and was not killed by the signal.
    EXPECT_EQ(daemon.stop(), 0);
    // Each refusal is a line or counted in a summary: on a slow machine the
    // requests may span windows, and the last one's count comes at the end.
    std::ifstream in(log);
    const std::string refusal = "System extensions: Refused the deactivation of uid 4343 ";
    const std::string summary = " more refusals from uid 4343 in the last 10 s";
    // Adds single refusal lines and summed-up ones: 10 lines and a summary of 15, say, make 25,
    // however the requests fall into windows.
    long counted = 0;
    std::string last;
    // `last = line` runs after each pass, so it holds the final line when reading ends.
    for (std::string line; std::getline(in, line); last = line) {
        if (line.starts_with(refusal)) ++counted;
        // What follows the prefix in a summary is its number; stol reads the digits and stops at
        // the space.
        if (line.starts_with("System extensions: ") && line.ends_with(summary))
            counted += std::stol(line.substr(std::string("System extensions: ").size()));
    }
    EXPECT_EQ(counted, 25) << last;
    // The total alone could be reached without a summary at the end; this shows that the count was
    // written as the daemon ended.
    EXPECT_TRUE(last.ends_with(summary)) << last;
}

}  // namespace record_service_tests
}  // namespace qm::sysext
