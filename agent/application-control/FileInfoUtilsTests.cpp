/*
 * Checks how a file-system message becomes a BasicFileInfo, working outwards from the URL form of
 * a network path to the volume fields and then to whole messages. The fixture puts fixed volumes,
 * accounts and process paths behind the disk tracker, the user-name cache and the process
 * information source, because the functions under test are static and take none of these as
 * arguments. Expected records are compared whole, so a field that takes its value from the wrong
 * process or volume shows up.
 */
#include "agent/application-control/FileInfoUtils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "agent/endpoint-security/QMESFile.h"
#include "agent/endpoint-security/QMESProcess.h"
#include "platform/dispatch/Clock.h"
#include "platform/proc/ProcessInfoSource.h"
#include "shared/disk/DiskTracker.h"
#include "shared/disk/testing/FakeDiskTracker.h"
#include "shared/foundation/QMPasswordDatabase.h"
#include "shared/foundation/QMUsernameCache.h"

namespace qm {
namespace {

TEST(FileInfoUtilsTest, NetworkFilePathKeepsTheHostAndItsDomainAndTwoSlashesBeforeTheShare) {
    struct Case {
        const char* kind;
        const char* host;
        const char* path;
        const char* expected;
    };
    // In the first row the host has the labels server, _smb, _tcp and local. The first stays with
    // its dot, the two that begin with an underscore go, and local follows, which gives
    // server.local. Cutting /Volumes leaves /share/dir/f.txt, whose own slash comes after the one
    // that ends the host.
    const Case cases[] = {
        {"smb", "server._smb._tcp.local", "/Volumes/share/dir/f.txt", "smb://server.local//share/dir/f.txt"},
        {"smb", "nas", "/Volumes/share/dir/f.txt", "smb://nas.//share/dir/f.txt"},
        {"afp", "192.168.1.20", "/Volumes/share/f", "afp://192.168.1.20//share/f"},
        {"nfs", "files.example.com", "/mnt/share/f", "nfs://files.example.com//mnt/share/f"},
        // A character prefix: the rest still begins after the eighth character.
        {"smb", "a._b", "/VolumesX/f", "smb://a./X/f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(FileInfoUtils::getNetworkFilePath(c.kind, c.host, c.path), c.expected);
    }
}

// Only uid 501 has an account. Any other uid, root's 0 included, takes the path of an unknown
// user.
class Accounts final : public QMPasswordDatabase {
  public:
    std::vector<QMPasswordEntry> allEntries() const override { return {{501, "alice", "/Users/alice"}}; }
    std::optional<QMPasswordEntry> entryForUid(std::uint32_t uid) const override {
        if (uid == 501) return allEntries().front();
        return std::nullopt;
    }
};

// Only pidPath can give an answer, and only for a pid in the map. A missing pid gives nullopt,
// which is how a test plays a process that has exited.
class Paths final : public ProcessInfoSource {
  public:
    std::map<pid_t, std::string> paths;
    int listAllPids(pid_t*, int) const override { return -1; }
    std::optional<std::string> pidPath(pid_t pid) const override {
        const auto found = paths.find(pid);
        // The second branch is wrapped in std::optional because nullopt and a plain string have no
        // common type for the conditional.
        return found == paths.end() ? std::nullopt : std::optional(found->second);
    }
    std::optional<std::string> name(pid_t) const override { return std::nullopt; }
    std::optional<uid_t> effectiveUid(pid_t) const override { return std::nullopt; }
    std::optional<ExecutableRegion> executableRegion(pid_t) const override { return std::nullopt; }
};

audit_token_t token(pid_t pid, uid_t ruid) {
    audit_token_t value{};
    // An audit token holds the real user in slot 3 and the pid in slot 5. The effective user in
    // slot 1 stays 0, so code that read it instead would not find alice.
    value.val[3] = ruid;
    value.val[5] = static_cast<uint32_t>(pid);
    return value;
}

// Mounted at the root, this volume takes the paths that lie under no other mount, such as
// /etc/hosts below.
const DiskInfo startup{"/", "U-1", false, std::nullopt, "PCI", false, std::nullopt};
const DiskInfo usb{"/Volumes/USB", "U-2", true, "SN-9", "USB", false, std::nullopt};
const DiskInfo share{"/Volumes/share",
                     std::nullopt,
                     false,
                     std::nullopt,
                     "SMB",
                     true,
                     NetworkDiskInfo{"smb", "server._smb._tcp.local"}};
const DiskInfo bareShare{"/Volumes/bare", std::nullopt, false, std::nullopt, "SMB", true, std::nullopt};

class FileInfoFromMessages : public ::testing::Test {
  protected:
    ScopedDiskTracker disks{
        std::make_shared<test::FakeDiskTracker>(std::vector{startup, usb, share, bareShare})};
    ScopedUsernameCache users{
        std::make_shared<QMUsernameCache>(std::make_shared<Accounts>(), std::make_shared<ManualClock>())};
    // Declared before scopedPaths, which is initialized from it. The fixture keeps its own pointer
    // so that a test can add paths after the source is in place.
    std::shared_ptr<Paths> paths = std::make_shared<Paths>();
    ScopedProcessInfoSource scopedPaths{paths};
};

TEST_F(FileInfoFromMessages, VolumeFieldsFollowTheFilesVolume) {
    struct Case {
        const char* path;
        BasicFileInfo expected;
    };
    const Case cases[] = {
        {"/Volumes/USB/a",
         {"/Volumes/USB/a", 1, 2, "u", "/p", "t", "/Volumes/USB", "USB", "SN-9", true, false, false}},
        {"/Volumes/share/dir/f.txt",
         {"smb://server.local//share/dir/f.txt", 1, 2, "u", "/p", "t", "/Volumes/share", "UNC", std::nullopt,
          false, true, false}},
        // Without server data the file keeps its local path and the volume's kind.
        {"/Volumes/bare/f",
         {"/Volumes/bare/f", 1, 2, "u", "/p", "t", "/Volumes/bare", "SMB", std::nullopt, false, true, false}},
        {"/etc/hosts", {"/etc/hosts", 1, 2, "u", "/p", "t", "/", "PCI", std::nullopt, false, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(FileInfoUtils::makeBasicFileInfo(c.path, false, 1, 2, "/p", "u", "t"), c.expected);
    }
    // Takes the place of the fixture's tracker for the rest of this test. Without a volume the
    // three volume texts are nullopt and the two volume flags false, while isDir still comes
    // through as the last field.
    const ScopedDiskTracker noVolumes(std::make_shared<NoVolumeDiskTracker>());
    EXPECT_EQ(FileInfoUtils::makeBasicFileInfo("/Volumes/USB/a", true, 1, 2, "/p", "u", "t"),
              (BasicFileInfo{"/Volumes/USB/a", 1, 2, "u", "/p", "t", std::nullopt, std::nullopt, std::nullopt,
                             false, false, true}));
}

TEST_F(FileInfoFromMessages, AuthorizationsNameTheActorAndNotificationsTheResponsibleProcess) {
    es_file_t executable{};
    executable.path = {12, "/bin/actor"};
    executable.stat.st_mode = S_IFREG | 0755;
    executable.stat.st_size = 10;
    es_process_t raw{};
    // The two tokens differ in both pid and user, so each expected record shows which process a
    // field came from: 40 and 501 are the actor's, 41 and 0 the responsible process's.
    raw.audit_token = token(40, 501);
    raw.responsible_audit_token = token(41, 0);
    raw.executable = &executable;
    const QMESProcess actor(&raw);
    const QMESFile folder("/Volumes/USB/dir", false, S_IFDIR | 0755, 0);
    const QMESFile file("/Volumes/USB/f", false, S_IFREG | 0644, 3);

    EXPECT_EQ(FileInfoUtils::getBasicFileInfo(actor, folder, "t", std::nullopt),
              (BasicFileInfo{"/Volumes/USB/dir", 40, 41, "alice", "/bin/actor", "t", "/Volumes/USB", "USB",
                             "SN-9", true, false, true}));
    EXPECT_EQ(FileInfoUtils::getBasicFileInfo(actor, file, "t", "/given").processPath, "/given");

    // The responsible process has exited: no record.
    EXPECT_EQ(FileInfoUtils::getBasicFileInfo(actor, file, "t"), std::nullopt);
    // Once pid 41 has a path the same call gives a record. Its pid is then 41 and its responsible
    // pid 0, unlike the 40 and 41 of the authorization above.
    paths->paths[41] = "/Applications/Owner.app/Contents/MacOS/Owner";
    // Its user is unknown to the cache: the empty text.
    EXPECT_EQ(FileInfoUtils::getBasicFileInfo(actor, file, "t"),
              (BasicFileInfo{"/Volumes/USB/f", 41, 0, "", "/Applications/Owner.app/Contents/MacOS/Owner", "t",
                             "/Volumes/USB", "USB", "SN-9", true, false, false}));
}

}  // namespace
}  // namespace qm
