/*
 * Runs real BaselineScan walks over small executables written beneath a temporary root and checks
 * which paths become records and what those records hold. A test writes files and fills the fake
 * collaborators, then calls the fixture's scan(), which waits for the walk's thread; the recording
 * delegate then holds the result. Paths come in two forms that must not be mixed: the system's
 * name, used in records and expectations, and the path on disk, which keys the fake attributes and
 * file system types.
 */
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "baseline-scanner/BaselineScan.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/disk/testing/FakeDiskTracker.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm::scanner {
namespace scan_tests {

namespace fs = std::filesystem;

// Keeps every group the scan hands over, and whether it said it finished.
class RecordingScanDelegate : public BaselineScanDelegate {
  public:
    // Called from the scan's thread, so the lock guards the groups against readers on the test's
    // thread. Each call is kept as a group of its own, since the sizes are tested too.
    void baselineFilesFound(std::vector<BaselineRecord> records) override {
        std::lock_guard lock(mutex);
        groups.push_back(std::move(records));
    }
    void baselineScanFinished() override {
        std::lock_guard lock(mutex);
        // Remembers how many groups had arrived at this moment: if the end came before the last of
        // three groups, this would stay 2 while groups.size() grew to 3.
        finishedAfterGroups = groups.size();
        finished = true;
    }
    std::vector<BaselineRecord> all() const {
        std::lock_guard lock(mutex);
        std::vector<BaselineRecord> records;
        for (const auto& group : groups) records.insert(records.end(), group.begin(), group.end());
        return records;
    }
    // Leaves locking to all(): taking the non-recursive mutex here as well would lock it twice on
    // one thread. Being a set, the result hides order and duplicates, so tests of counts use all()
    // or groups.
    std::set<std::string> paths() const {
        std::set<std::string> found;
        for (const auto& record : all()) found.insert(record.event.path());
        return found;
    }

    mutable std::mutex mutex;
    std::vector<std::vector<BaselineRecord>> groups;
    bool finished = false;
    std::size_t finishedAfterGroups = 0;
};

// The policy and application names are built from the ids, so a record showing "policy P-1" and
// "application A-1" proves which policy it was matched to.
QMApplicationPolicy denyingPolicy(const std::string& policyId, const std::string& applicationId) {
    return QMApplicationPolicy(policyId, std::nullopt, "policy " + policyId, applicationId,
                               "application " + applicationId, QMPolicyActionIdStr::deny, {}, {}, "app",
                               QMMonitorOnly::secure, true, 1, std::nullopt, std::nullopt, std::nullopt,
                               std::nullopt, std::nullopt, true, std::nullopt, std::nullopt, true);
}

QMApplicationFile fileByPath(const std::string& applicationId, const std::string& fullPath) {
    return QMApplicationFile(1, "apps", fullPath, "", QMCertificateData(SHA256Hash(), "", true), "",
                             applicationId, "", -1, -1, QMTransactionType::add, 0);
}

class BaselineScanTest : public ::testing::Test {
  protected:
    BaselineScanTest() {
        collaborators.diskTracker = std::make_shared<test::FakeDiskTracker>(
            std::vector<DiskInfo>{DiskInfo{"/", "VOL", true, "SERIAL-1", "USB", false, std::nullopt}});
        collaborators.fileInstalls = std::make_shared<FileInstallStorage>();
        // The map is read when the lambda is called, so a test may fill it after construction. A
        // folder without an entry counts as ext4, whatever really lies beneath the temporary root.
        collaborators.fileSystemType = [this](const std::string& diskPath) -> std::optional<int64_t> {
            const auto found = fileSystems.find(diskPath);
            return found == fileSystems.end() ? std::optional<int64_t>(EXT4_SUPER_MAGIC) : found->second;
        };
        collaborators.extendedAttributes = [this](const std::string& diskPath) {
            const auto found = attributes.find(diskPath);
            return found == attributes.end() ? std::vector<std::string>{} : found->second;
        };
        collaborators.utcNow = [] { return std::string("2026-12-15 07:00:00"); };
        collaborators.volumeRoots = [] { return std::vector<std::string>{}; };
    }

    // A program (a thin 64-bit Mach-O header, then `body`) at the path as the
    // system names it.
    std::string executable(const std::string& path, const std::string& body = "tool") {
        // Joined as text because the path starts with "/": the fs::path operator / would drop the
        // temporary root and yield a path on the real system.
        const fs::path onDisk = root.path().string() + path;
        fs::create_directories(onDisk.parent_path());
        // The four bytes and 60 zeros put 64 bytes ahead of the body, so the default "tool" and
        // its newline give 69. The unnamed stream closes when the statement ends, before the scan
        // can open the file.
        std::ofstream(onDisk, std::ios::binary)
            << std::string("\xCF\xFA\xED\xFE", 4) << std::string(60, '\0') << body << "\n";
        fs::permissions(onDisk, fs::perms(0755));
        return onDisk.string();
    }
    std::string onDisk(const std::string& path) const { return root.path().string() + path; }

    // Policies, installs, attributes and volumes have to be set up before this call, since the
    // walk is over when it returns. The wait also lets tests read the delegate's fields without
    // its lock.
    void scan(const std::vector<std::string>& excluded = {}) {
        BaselineScan baselineScan(policyManager, collaborators);
        baselineScan.setDelegate(delegate);
        baselineScan.setExcludedPaths(excluded);
        baselineScan.startScan();
        baselineScan.waitUntilFinished();
    }

    test::TemporarySystemRoot root;
    Logger::Scoped logger{std::make_shared<test::RecordingLogger>()};
    std::shared_ptr<PolicyManager> policyManager = std::make_shared<PolicyManager>();
    std::shared_ptr<RecordingScanDelegate> delegate = std::make_shared<RecordingScanDelegate>();
    // Keyed by the path on disk, as onDisk() gives it; a key in the system's form would not be
    // found.
    std::map<std::string, int64_t> fileSystems;
    std::map<std::string, std::vector<std::string>> attributes;
    BaselineScan::Collaborators collaborators;
};

TEST_F(BaselineScanTest, FixedRulesLeaveOutExactlyTheirEntriesOnTheSystemsNames) {
    // Skipped rows stand beside near misses: "library" in lower case and ".Trash" directly in
    // /Users are scanned, so the rules heed case and depth. "/procedure" is scanned too, since a
    // pseudo file system is told by its type and not by its name.
    const struct {
        const char* path;
        bool skipped;
    } cases[] = {
        {"/Users/ann/Library/CloudStorage/Box/tool", true},
        {"/Users/ann/library/CloudStorage/tool", false},
        {"/Users/ann/.Trash/tool", true},
        {"/Users/ann/.Trash/deeper/tool", true},
        {"/Users/.Trash/tool", false},
        {"/Applications/Quillmark.app/Contents/MacOS/Quillmark", true},
        {"/Applications/quillmark.app/Contents/MacOS/Quillmark", false},
        {"/usr/local/lib/pam/QuillmarkAuthModule.dylib", true},
        {"/usr/local/lib/pam/OtherModule.dylib", false},
        {"/Library/Security/SecurityAgentPlugins/QuillmarkAuthPlugin.bundle/Contents/MacOS/"
         "QuillmarkAuthPlugin",
         true},
        {"/Library/Security/SecurityAgentPlugins/QuillmarkAuthPlugin.bundle/Contents/MacOS/helper", false},
        {"/Shared/provider/tool", true},
        {"/Shared/userprovider/tool", true},
        {"/Shared/providerfile", false},
        {"/Shared/syncfolder/tool", false},
        {"/Shared/syncfile", true},
        {"/Shared/usersyncfile", true},
        {"/proc/1/exe", true},
        {"/sys/kernel/tool", true},
        {"/procedure/tool", false},
    };
    for (const auto& c : cases) executable(c.path);
    // The attribute on a folder skips a file provider's folder; on a file only
    // the sync client's counts. Each as listed and in Linux's user namespace.
    attributes[onDisk("/Shared/provider")] = {"com.apple.file-provider-domain-id"};
    attributes[onDisk("/Shared/userprovider")] = {"user.com.apple.file-provider-domain-id"};
    attributes[onDisk("/Shared/providerfile")] = {"com.apple.file-provider-domain-id"};
    attributes[onDisk("/Shared/syncfolder")] = {"com.dropbox.attrs"};
    attributes[onDisk("/Shared/syncfile")] = {"com.dropbox.attrs"};
    attributes[onDisk("/Shared/usersyncfile")] = {"user.com.dropbox.attrs"};
    // Only the mount folder gets the type, yet /proc/1/exe below it is expected to be missing: the
    // rule has to cut off the whole branch.
    fileSystems[onDisk("/proc")] = PROC_SUPER_MAGIC;
    fileSystems[onDisk("/sys")] = SYSFS_MAGIC;

    scan();

    const auto found = delegate->paths();
    for (const auto& c : cases) EXPECT_EQ(found.count(c.path) == 0, c.skipped) << c.path;
}

TEST_F(BaselineScanTest, ServerPatternsExcludeWholeBranchesByLeadingComponents) {
    const struct {
        const char* path;
        bool excluded;
    } cases[] = {
        {"/Users/ann/Downloads/tool", true},
        {"/Users/ann/Downloads/deep/er/tool", true},
        {"/Users/ann/Documents/tool", false},
        {"/Applications/Tool.app/Contents/MacOS/Tool", true},
        {"/Applications/Toolbox.app/Contents/MacOS/Toolbox", false},
        // A pattern with more components than the path never applies.
        {"/opt/Tool", false},
        // "regex:" is text like any other.
        {"/regex:/Users/.*/tool", true},
        {"/Users/bob/tool", false},
        // Components are compared with full case folding.
        {"/Library/STRASSE/tool", true},
    };
    for (const auto& c : cases) executable(c.path);

    scan({"~/Downloads", "/applications/TOOL.app", "/opt/Tool/Extra", "regex:/Users/.*", "/library/straße"});

    const auto found = delegate->paths();
    for (const auto& c : cases) EXPECT_EQ(found.count(c.path) == 0, c.excluded) << c.path;
}

TEST_F(BaselineScanTest, AnEmptyExclusionListExcludesNothing) {
    executable("/Users/ann/Downloads/tool");
    scan({});
    EXPECT_EQ(delegate->paths(), (std::set<std::string>{"/Users/ann/Downloads/tool"}));
}

// The delegate that owns its scan, as the reporter does: when its last
// other owner let go while the scan told it that it finished, the scan's own
// thread ends it, and with it the scan.
TEST_F(BaselineScanTest, AScanEndedOnItsOwnThreadByItsFinishedWordLetsThatThreadRunOut) {
    struct OwningDelegate : BaselineScanDelegate {
        std::unique_ptr<BaselineScan> scan;
        std::promise<void> finishing;
        std::shared_future<void> letGo;
        std::promise<void>* ended = nullptr;
        void baselineFilesFound(std::vector<BaselineRecord>) override {}
        void baselineScanFinished() override {
            finishing.set_value();
            // Holds the scan's thread inside this call until the test has dropped its own
            // reference.
            letGo.wait();
        }
        ~OwningDelegate() override { ended->set_value(); }
    };
    executable("/Applications/tool");
    std::promise<void> letGo, ended;
    auto owner = std::make_shared<OwningDelegate>();
    owner->scan = std::make_unique<BaselineScan>(policyManager, collaborators);
    owner->letGo = letGo.get_future().share();
    owner->ended = &ended;
    auto finishing = owner->finishing.get_future();
    owner->scan->setDelegate(owner);
    owner->scan->startScan();
    // Only once the scan's thread is inside the finished call is it sure to hold a reference of
    // its own; dropping the test's reference sooner could destroy the delegate on this thread and
    // leave the case untested.
    finishing.wait();
    owner.reset();  // the scan's thread now holds the last reference
    letGo.set_value();
    EXPECT_EQ(ended.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

TEST_F(BaselineScanTest, RecordsReachTheDelegateInGroupsOfAHundredThenTheScanFinishes) {
    // With 250 files the walk fills two groups of 100, and the remaining 50 must still be handed
    // over before the finish is announced.
    for (int i = 0; i < 250; ++i) executable("/Applications/Many/tool" + std::to_string(i));

    scan();

    std::vector<std::size_t> sizes;
    for (const auto& group : delegate->groups) sizes.push_back(group.size());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
    EXPECT_TRUE(delegate->finished);
    EXPECT_EQ(delegate->finishedAfterGroups, 3u);
}

TEST_F(BaselineScanTest, ARecordIsAlwaysAPermittedBaselineEventWithTheGoverningPolicysNames) {
    const std::string denied = executable("/usr/bin/denied", "echo denied");
    executable("/usr/bin/other");
    // The policy denies /usr/bin/denied by path, yet the record must say permit: the baseline
    // states what is present, and the policy only lends its id and names.
    policyManager->applicationPolicyInternalStorage->setPolicies(
        {denyingPolicy("P-1", "A-1")}, {fileByPath("A-1", "/usr/bin/denied")}, {}, {});
    scan();

    const auto records = delegate->all();
    ASSERT_EQ(records.size(), 2u);
    const auto& record = *std::find_if(records.begin(), records.end(),
                                       [](const auto& r) { return r.event.path() == "/usr/bin/denied"; });
    const auto& event = record.event;
    EXPECT_EQ(event.actionId(), QMPolicyActionId::permit);
    EXPECT_EQ(event.eventType(), QMEventActionType::baseline);
    EXPECT_EQ(event.policyAccessId(), "P-1");
    EXPECT_EQ(event.policyName(), "policy P-1");
    EXPECT_EQ(event.applicationName(), "application A-1");
    EXPECT_EQ(event.username(), "Quillmark");
    EXPECT_EQ(event.maintenanceId(), "");
    EXPECT_EQ(event.timeStarted(), "2026-12-15 07:00:00");
    EXPECT_EQ(event.driveSerialNumber(), "SERIAL-1");
    EXPECT_EQ(event.fileDeviceType(), "USB");
    EXPECT_EQ(event.encryptionStatus(), QMEncryptionStatus::encrypted);
    EXPECT_FALSE(event.isNetwork());
    // Here 64 header bytes, the 11 characters of "echo denied" and a newline make 76.
    EXPECT_EQ(event.fileSize(), static_cast<int64_t>(fs::file_size(denied)));
    ASSERT_TRUE(event.executableHashInfo().sha256Hash);
    ASSERT_TRUE(event.executableHashInfo().md5Hash);
    // The identity the hashing open saw, for the store.
    struct stat status {};
    ASSERT_EQ(::stat(denied.c_str(), &status), 0);
    ASSERT_TRUE(record.identity);
    EXPECT_EQ(record.identity->inode, static_cast<int64_t>(status.st_ino));
    EXPECT_EQ(record.identity->device, static_cast<int64_t>(status.st_dev));
    EXPECT_EQ(record.identity->size, static_cast<int64_t>(status.st_size));
}

TEST_F(BaselineScanTest, TheInstallerRecordedForTheFilesHashIsNamed) {
    const std::string tool = executable("/usr/local/bin/tool");
    BaselineScan probe(policyManager, collaborators);
    // Obtains the file's digest without a walk: no hash info is passed, so it has to come from the
    // file at the disk path. The size of 10 is arbitrary, as only the hash is used.
    const auto first = probe.makeBaselineRecord("/usr/local/bin/tool", tool, std::nullopt, 10, std::nullopt);
    // The storage is shared by pointer, so the scan built later in scan() sees this entry and can
    // match it by digest.
    collaborators.fileInstalls->load(
        {QMFileInstall("/usr/local/bin/tool", QMHashBox(*first.event.executableHashInfo().sha256Hash),
                       "/usr/sbin/installer", "2026-12-15 07:00:00")});

    scan();

    const auto records = delegate->all();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].event.installedBy(), (std::vector<std::string>{"/usr/sbin/installer"}));
}

TEST_F(BaselineScanTest, AFileOnNoKnownVolumeHasNoVolumeFactsAndIsNotEncrypted) {
    // Replaced before scan() copies the collaborators. With no volume listed, the serial number
    // and device type must be absent, while the encryption status falls to notEncrypted.
    collaborators.diskTracker = std::make_shared<test::FakeDiskTracker>(std::vector<DiskInfo>{});
    executable("/usr/bin/tool");
    scan();
    const auto records = delegate->all();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_FALSE(records[0].event.driveSerialNumber());
    EXPECT_FALSE(records[0].event.fileDeviceType());
    EXPECT_EQ(records[0].event.encryptionStatus(), QMEncryptionStatus::notEncrypted);
}

}  // namespace scan_tests
}  // namespace qm::scanner
