/*
 * Checks the records that ProcessInfoUtils builds from security messages, plain paths and install
 * data. The fixture replaces the disks, accounts and process table with fixed ones, then starts a
 * client in a harness. Message tests deliver built messages, pick the typed messages out of the
 * delegate and pass them to the builders; path and install tests call the builders directly. Most
 * results are flattened into one comparable struct, while the values common to all sources go
 * through a shared check. The replacements have to be in place before a record is built, because
 * names, volumes and running programs are looked up through them.
 */
#include "agent/endpoint-security/ProcessInfoUtils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "agent/endpoint-security/testing/ESHarness.h"
#include "platform/proc/ProcessInfoSource.h"
#include "shared/disk/testing/FakeDiskTracker.h"
#include "shared/foundation/QMFileHelper.h"
#include "shared/foundation/QMPasswordDatabase.h"
#include "shared/foundation/QMUsernameCache.h"
#include "tests/support/TemporaryDirectory.h"

namespace qm {
namespace {

using es::file;
using es::MessageBuilder;
using es::process;
using A = QMESAuthEventType;
using N = QMESNotifyEventType;

// Uid 0 is root, 501 is alice and 502 is bob. The expected user names in the tests follow from
// these three rows, so a changed uid here changes them too.
class Accounts final : public QMPasswordDatabase {
  public:
    std::vector<QMPasswordEntry> allEntries() const override {
        return {{0, "root", "/var/root"}, {501, "alice", "/Users/alice"}, {502, "bob", "/Users/bob"}};
    }
    // The loop runs over a temporary vector, so the match is returned by value; a reference or
    // pointer to it would dangle after the return. An unlisted uid gives nullopt.
    std::optional<QMPasswordEntry> entryForUid(std::uint32_t uid) const override {
        for (auto& entry : allEntries())
            if (entry.uid == uid) return entry;
        return std::nullopt;
    }
};

// A process table given by the test: pid → (executable path, effective uid,
// size of the executable's first mapped region).
class Processes final : public ProcessInfoSource {
  public:
    // An entry without a path stands for a process that exists but whose path can't be read. That
    // differs from a pid missing from the table, for which effectiveUid gives nullopt instead of a
    // uid.
    struct Process {
        std::optional<std::string> path;
        uid_t euid = 0;
        std::optional<ExecutableRegion> region;
    };
    // The map keeps pids sorted, so they are listed in ascending order whatever order a test
    // writes them in.
    std::map<pid_t, Process> table;

    // A null buffer asks only for the number of pids. Otherwise the result is how many were
    // written, never more than the capacity: with six entries and room for four, the loop counts
    // to six, stores four and returns 4.
    int listAllPids(pid_t* buffer, int capacity) const override {
        int filled = 0;
        for (const auto& entry : table) {
            if (buffer && filled < capacity) buffer[filled] = entry.first;
            ++filled;
        }
        return buffer ? std::min(filled, capacity) : filled;
    }
    std::optional<std::string> pidPath(pid_t pid) const override {
        const auto found = table.find(pid);
        return found == table.end() ? std::nullopt : found->second.path;
    }
    std::optional<std::string> name(pid_t) const override { return std::nullopt; }
    std::optional<uid_t> effectiveUid(pid_t pid) const override {
        const auto found = table.find(pid);
        if (found == table.end()) return std::nullopt;
        return found->second.euid;
    }
    std::optional<ExecutableRegion> executableRegion(pid_t pid) const override {
        const auto found = table.find(pid);
        return found == table.end() ? std::nullopt : found->second.region;
    }
};

// The two disks differ in device type, serial number and encryption, the three properties volumeOf
// reads to tell which one a record was filled from.
const DiskInfo startupDisk{"/", "UUID-ROOT", false, std::nullopt, "PCI-Express", false, std::nullopt};
const DiskInfo usbStick{"/Volumes/USB", "UUID-USB", true, "SN-42", "USB", false, std::nullopt};

// The fields the builders fill, side by side for one comparison.
struct Fields {
    // The tests fill this struct by position, and the first five members are all strings.
    // Reordering them would still compile but would silently compare the wrong fields, so keep the
    // order in step with fieldsOf and every expected value.
    std::string path;
    std::string bundlePath;
    std::string launchingProcessPath;
    std::string launchingProcessBundlePath;
    std::string username;
    int32_t pid = 0;
    int64_t fileSize = 0;
    std::vector<std::string> args;
    std::optional<std::string> cdhash;
    // The volume whose fields the record carries: "" for none.
    std::string volume;
    bool operator==(const Fields&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print a failed comparison.
// Only the number of arguments is printed, so two records that differ just in an argument's text
// look identical in the output.
void PrintTo(const Fields& f, std::ostream* out) {
    *out << "{path " << f.path << ", bundle " << f.bundlePath << ", launching " << f.launchingProcessPath
         << ", launching bundle " << f.launchingProcessBundlePath << ", user " << f.username << ", pid "
         << f.pid << ", size " << f.fileSize << ", args " << f.args.size() << ", cdhash "
         << f.cdhash.value_or("none") << ", volume " << f.volume << "}";
}

// Folds three volume properties into one label, which is returned only if all three match the same
// disk. A record with device type USB but no serial number matches none of the branches and comes
// out as "mixed", so a partly filled record can't pass for a complete one.
std::string volumeOf(const QMProcessEvent& event) {
    if (event.fileDeviceType() == std::optional<std::string>("USB") && event.driveSerialNumber() == "SN-42" &&
        event.encryptionStatus() == QMEncryptionStatus::encrypted)
        return "USB";
    if (event.fileDeviceType() == std::optional<std::string>("PCI-Express") && !event.driveSerialNumber() &&
        event.encryptionStatus() == QMEncryptionStatus::notEncrypted)
        return "/";
    // A record without a volume still reports an encryption status, and notEncrypted is the one
    // that goes with "no volume".
    if (!event.fileDeviceType() && !event.driveSerialNumber() &&
        event.encryptionStatus() == QMEncryptionStatus::notEncrypted)
        return "";
    return "mixed";
}

// The hash is turned into hex text so that it can be compared and printed, and a missing hash
// stays nullopt instead of becoming an empty string.
Fields fieldsOf(const QMProcessEvent& event) {
    const auto& cdhash = event.executableHashInfo().cdhash;
    return {event.path(),
            event.bundlePath(),
            event.launchingProcessPath(),
            event.launchingProcessBundlePath(),
            event.username(),
            event.pid(),
            event.fileSize(),
            event.args(),
            cdhash ? std::optional(std::string(cdhash->hexStr())) : std::nullopt,
            volumeOf(event)};
}

// What every record shares whatever its source.
void expectDefaults(const QMProcessEvent& event, QMEventActionType eventType, const std::string& time) {
    // The maintenance id and the installer list are not checked here because install records fill
    // them; each caller that cares checks those itself.
    EXPECT_EQ(event.applicationAccessId(), "");
    EXPECT_EQ(event.applicationName(), "");
    EXPECT_EQ(event.policyName(), "");
    EXPECT_FALSE(event.isSelfApprovalAllowed());
    EXPECT_EQ(event.actionId(), QMPolicyActionId::permit);
    EXPECT_EQ(event.eventType(), eventType);
    EXPECT_EQ(event.elevationStatus(), QMElevationStatus::doNotElevate);
    EXPECT_FALSE(event.isProcessMonitoredOnly());
    EXPECT_FALSE(event.isNetwork());
    EXPECT_EQ(event.timeStarted(), time);
    const auto& hashes = event.executableHashInfo();
    // One check covers four hashes: it fails as soon as any of them is set. The cdhash is left out
    // because it depends on the source and is compared through fieldsOf.
    EXPECT_FALSE(hashes.md5Hash || hashes.sha256Hash || hashes.qmHash || hashes.certificatesData);
}

// Members are built in the order declared and destroyed in reverse. The harness comes last, so it
// starts after the replaced sources are in place and is gone before they are.
class ProcessInfoUtilsTest : public ::testing::Test {
  protected:
    // Messages delivered by the fixture's tests are all of these four types. A test that delivers
    // another type has to subscribe to it here as well.
    void SetUp() override { h.startClient({N::fcntl}, {A::exec, A::mmap, A::open}); }

    ScopedDiskTracker disks{std::make_shared<test::FakeDiskTracker>(std::vector{startupDisk, usbStick})};
    ScopedUsernameCache users{
        std::make_shared<QMUsernameCache>(std::make_shared<Accounts>(), std::make_shared<ManualClock>())};
    // Kept under its concrete type so that a test can still fill the table after the scope below
    // has taken the pointer. It must be declared before that scope, which is initialised from it.
    std::shared_ptr<Processes> processes = std::make_shared<Processes>();
    ScopedProcessInfoSource scopedProcesses{processes};
    test::ESHarness h;
};

// The spec is taken by value, so the caller's copy stays as it was. Every byte of the cdhash gets
// the same value, which lets cdhashText spell the expected text.
es::ProcessSpec withIdentity(es::ProcessSpec spec, uid_t uid, uint8_t cdhashByte, int64_t size) {
    spec.euid = uid;
    spec.cdhash.fill(cdhashByte);
    spec.executable.size = size;
    return spec;
}

// A cdhash has 20 bytes, so the text has 40 digits. Only 0xAB and 0xCD are spelled correctly,
// since every value other than 0xAB yields "CD"; pass no other byte.
std::string cdhashText(uint8_t byte) {
    std::string text;
    for (int i = 0; i < 20; ++i) text += byte == 0xAB ? "AB" : "CD";
    return text;
}

// Launcher, proxy and tool each have their own pid and size, and the launcher's user and hash
// differ from those of the other two. A field taken from the wrong process therefore shows up as a
// wrong value, for example size 2000 where 700 is expected.
TEST_F(ProcessInfoUtilsTest, MessageRecordsTakeEachFieldFromItsProcessOrFile) {
    const auto launcher =
        withIdentity(process("/Applications/Launcher.app/Contents/MacOS/Launcher", 10), 501, 0xCD, 2000);
    const auto proxy = withIdentity(process("/usr/libexec/xpcproxy", 11), 502, 0xAB, 300);
    const auto tool = withIdentity(process("/Volumes/USB/Tool.app/Contents/MacOS/Tool", 12), 502, 0xAB, 700);
    const std::string spawned = "/Volumes/USB/Spawned.app/Contents/MacOS/Spawned";

    h.deliver(MessageBuilder::auth(ES_EVENT_TYPE_AUTH_EXEC).from(launcher).exec(proxy, {spawned, "--flag"}));
    // The first argument here is a bare name, not a path. The expected path is still the tool's
    // own executable, in contrast to the proxy's exec above, where the first argument supplies the
    // path.
    h.deliver(MessageBuilder::auth(ES_EVENT_TYPE_AUTH_EXEC).from(launcher).exec(tool, {"Tool"}));
    // The execute permission matters: it makes the mapping arrive among the execute events, where
    // the count of four below includes it.
    h.deliver(MessageBuilder::auth(ES_EVENT_TYPE_AUTH_MMAP)
                  .from(tool)
                  .mmap(file("/Volumes/USB/Lib.framework/Lib", 4096), ES_PROT_EXEC, ES_MAP_SHARED));
    // With this process and this .pkg file the open arrives as an execute event of its own class,
    // and not among the filesystem events. The count and the fourth cast below rely on that.
    h.deliver(MessageBuilder::auth(ES_EVENT_TYPE_AUTH_OPEN)
                  .from(withIdentity(process("/usr/sbin/installer", 20), 0, 0xCD, 900))
                  .open(file("/Volumes/USB/a.pkg", 1234), FREAD));
    h.deliver(MessageBuilder::notify(ES_EVENT_TYPE_NOTIFY_FCNTL)
                  .from(tool)
                  .fcntl(file("/Users/alice/Doc.bundle/data", 55), 101));

    const auto executions = h.delegate->authExecute();
    // Stops the test before the indexing below could run past the end. The indexes follow the
    // order of delivery.
    ASSERT_EQ(executions.size(), 4u);
    // A cast to a reference throws if the message has another class, so these lines also check
    // which class each event became. The references stay valid because the vector holds the
    // messages until the test ends.
    const auto& proxyExec = dynamic_cast<QMESExecuteProcessEventMessage<A>&>(*executions[0]);
    const auto& toolExec = dynamic_cast<QMESExecuteProcessEventMessage<A>&>(*executions[1]);
    const auto& mapping = dynamic_cast<QMESExecuteProcessEventMessage<A>&>(*executions[2]);
    const auto& open = dynamic_cast<QMESExecuteOpenEventMessage<A>&>(*executions[3]);
    const auto notified = h.delegate->notifyFilesystem();
    ASSERT_EQ(notified.size(), 1u);
    const auto& fcntl = dynamic_cast<QMESFcntlEventMessage<N>&>(*notified[0]);

    const std::string launcherPath = "/Applications/Launcher.app/Contents/MacOS/Launcher";
    struct Case {
        const char* name;
        std::optional<QMProcessEvent> event;
        Fields expected;
    };
    // In the exec records user, size and hash belong to the new program, but the pid is the
    // launcher's 10. A mapping takes path and size from the mapped file, user and pid from the
    // mapping process, and has no cdhash. The open uses the given bundle for both the file and the
    // launching process, and carries the installer's hash. The last case describes the launcher
    // alone, so its launching fields stay empty.
    const Case cases[] = {
        // The proxy's exec names the spawned program, but keeps the proxy's own
        // bundle, size, volume and hash; the pid is the launching process's.
        {"launcher proxy exec",
         ProcessInfoUtils::getProcessEvent(proxyExec, "t"),
         {spawned,
          "",
          launcherPath,
          "/Applications/Launcher.app",
          "bob",
          10,
          300,
          {spawned, "--flag"},
          cdhashText(0xAB),
          "/"}},
        {"exec",
         ProcessInfoUtils::getProcessEvent(toolExec, "t"),
         {tool.executable.path.value(),
          "/Volumes/USB/Tool.app",
          launcherPath,
          "/Applications/Launcher.app",
          "bob",
          10,
          700,
          {"Tool"},
          cdhashText(0xAB),
          "USB"}},
        {"mapping",
         ProcessInfoUtils::getMappingProcessEvent(mapping, "t"),
         {"/Volumes/USB/Lib.framework/Lib",
          "/Volumes/USB/Lib.framework",
          tool.executable.path.value(),
          "/Volumes/USB/Tool.app",
          "bob",
          12,
          4096,
          {},
          std::nullopt,
          "USB"}},
        {"open",
         ProcessInfoUtils::getProcessEvent(open, "t", "/given/Bundle.app"),
         {"/Volumes/USB/a.pkg",
          "/given/Bundle.app",
          "/usr/sbin/installer",
          "/given/Bundle.app",
          "root",
          20,
          1234,
          {},
          cdhashText(0xCD),
          "USB"}},
        // The issuing process's size, the file's own path and volume.
        {"fcntl",
         ProcessInfoUtils::getProcessEvent(fcntl, "t"),
         {"/Users/alice/Doc.bundle/data",
          "/Users/alice/Doc.bundle",
          tool.executable.path.value(),
          "/Volumes/USB/Tool.app",
          "bob",
          12,
          700,
          {},
          std::nullopt,
          "/"}},
        {"process",
         ProcessInfoUtils::getProcessEvent(*toolExec.launchingProcess(), "t"),
         {launcherPath, "/Applications/Launcher.app", "", "", "alice", 10, 2000, {}, cdhashText(0xCD), "/"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The record is dereferenced below, so an empty one has to end the test here. The cases
        // after it then don't run.
        ASSERT_TRUE(c.event);
        EXPECT_EQ(fieldsOf(*c.event), c.expected);
        expectDefaults(*c.event, QMEventActionType::execute, "t");
        EXPECT_EQ(c.event->maintenanceId(), "");
        EXPECT_TRUE(c.event->installedBy().empty());
    }
}

// A decider answers repeats from the program alone and builds the record only
// for a new decision: the two must agree on every field the caches key by.
TEST_F(ProcessInfoUtilsTest, AnExecutedProgramAgreesWithTheExecRecordOnItsKeyFields) {
    const auto launcher =
        withIdentity(process("/Applications/Launcher.app/Contents/MacOS/Launcher", 10), 501, 0xCD, 2000);
    const std::string spawned = "/Volumes/USB/Spawned.app/Contents/MacOS/Spawned";
    const auto proxy = withIdentity(process("/usr/libexec/xpcproxy", 11), 502, 0xAB, 300);
    const auto unsigned_ = withIdentity(process("/Users/alice/tool", 12), 501, 0x00, 700);
    // The same proxy is delivered twice, once with a path as its first argument and once with a
    // plain name. Both ways of choosing the program's path are thus compared between the two
    // builders.
    h.deliver(MessageBuilder::auth(ES_EVENT_TYPE_AUTH_EXEC).from(launcher).exec(proxy, {spawned, "--flag"}));
    h.deliver(MessageBuilder::auth(ES_EVENT_TYPE_AUTH_EXEC).from(launcher).exec(proxy, {"xpcproxy"}));
    h.deliver(MessageBuilder::auth(ES_EVENT_TYPE_AUTH_EXEC).from(launcher).exec(unsigned_, {"tool"}));
    const auto executions = h.delegate->authExecute();
    ASSERT_EQ(executions.size(), 3u);
    for (const auto& message : executions) {
        const auto& exec = dynamic_cast<QMESExecuteProcessEventMessage<A>&>(*message);
        SCOPED_TRACE(exec.process()->executable()->path());
        // Works from the executed process alone, without the launching side of the message. That
        // is why only path, user, size and cdhash can be compared with the full record.
        const ProcessInfoUtils::ExecutedProgram program = ProcessInfoUtils::executedProgram(*exec.process());
        const auto record = ProcessInfoUtils::getProcessEvent(exec, "t");
        ASSERT_TRUE(record);
        EXPECT_EQ(program.path, record->path());
        EXPECT_EQ(program.username, record->username());
        EXPECT_EQ(program.fileSize, record->fileSize());
        const auto& cdhash = record->executableHashInfo().cdhash;
        // Presence is compared before the text, so a hash that only one side has fails here and is
        // not skipped by the condition below.
        EXPECT_EQ(program.cdhash.has_value(), cdhash.has_value());
        if (program.cdhash && cdhash) {
            EXPECT_EQ(program.cdhash->hexStr(), cdhash->hexStr());
        }
        // The record made from the program is the record made from the message.
        const QMProcessEvent fromProgram = ProcessInfoUtils::getProcessEvent(exec, "t", program);
        EXPECT_EQ(fieldsOf(fromProgram), fieldsOf(*record));
    }
}

// The messages are delivered whole and only then stripped of their process or source file. Each
// builder must answer this with an empty optional instead of a half-filled record.
TEST_F(ProcessInfoUtilsTest, MessagesWithoutTheirRecordGiveNoEvent) {
    h.deliver(MessageBuilder::auth(ES_EVENT_TYPE_AUTH_EXEC).exec(process("/bin/ls", 5)));
    h.deliver(MessageBuilder::notify(ES_EVENT_TYPE_NOTIFY_FCNTL).fcntl(file("/tmp/f"), 101));
    // The returned list is a temporary, but the delegate keeps the message itself, so the
    // reference remains valid.
    auto& exec = dynamic_cast<QMESExecuteProcessEventMessage<A>&>(*h.delegate->authExecute().at(0));
    auto& fcntl = dynamic_cast<QMESFcntlEventMessage<N>&>(*h.delegate->notifyFilesystem().at(0));
    exec.setProcess(nullptr);
    fcntl.setSourceFile(nullptr);
    EXPECT_FALSE(ProcessInfoUtils::getProcessEvent(exec, "t"));
    // Executions and mappings share one message class, so the stripped exec message can serve for
    // the mapping builder as well.
    EXPECT_FALSE(ProcessInfoUtils::getMappingProcessEvent(exec, "t"));
    EXPECT_FALSE(ProcessInfoUtils::getProcessEvent(fcntl, "t"));
}

// An empty name leaves the key out altogether, which gives a bundle that names no executable, as
// opposed to one that names an empty one.
std::string infoPlist(const std::string& executable) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" +
           (executable.empty() ? std::string()
                               : "<key>CFBundleExecutable</key><string>" + executable + "</string>") +
           "</dict></plist>\n";
}

// Needed for the bundle folder, whose size as a directory depends on the file system and can't be
// written down as a fixed number. Gives -1 if the path can't be read.
int64_t sizeOnDisk(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_size : -1;
}

void writeFile(const std::string& path, std::size_t size) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The stream is a temporary that closes at the end of this statement, so the full size is on
    // disk when the function returns.
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

TEST_F(ProcessInfoUtilsTest, PathRecordsFindTheRunningProgramOnlyWhenAskedTo) {
    test::TemporaryDirectory folder;
    const std::string app = folder / "Named.app";
    const std::string appExecutable = app + "/Contents/MacOS/Named";
    writeFile(appExecutable, 10);
    // An output stream creates no folders. It can write here only because writeFile has already
    // made Contents on the way to the executable.
    std::ofstream(app + "/Contents/Info.plist") << infoPlist("Named");
    // A bundle whose Info.plist names no executable: searched by its stem.
    const std::string bare = folder / "Bare.app";
    writeFile(bare + "/Contents/MacOS/Bare", 20);
    std::ofstream(bare + "/Contents/Info.plist") << infoPlist("");
    const std::string script = folder / "run.sh";
    writeFile(script, 30);
    const std::string tool = folder / "tool";
    writeFile(tool, 40);

    // Pid 72 runs from inside the bare bundle but is not its main program, and it is listed before
    // 73, so a search that accepted any program in the bundle would stop too early. Pid 71 has no
    // path and must be passed over. Pid 74 does run the script, which shows that the script case
    // finds nothing because it isn't searched, not because nothing runs.
    processes->table = {
        {70, {appExecutable, 502, ProcessInfoSource::ExecutableRegion{appExecutable, 9999}}},
        {71, {std::nullopt, 0, std::nullopt}},
        {72, {bare + "/Contents/Helpers/Other", 0, std::nullopt}},
        {73, {bare + "/Contents/MacOS/Bare", 501, std::nullopt}},
        {74, {script, 0, std::nullopt}},
        // Running, but its first mapped region is not its executable.
        {75, {tool, 501, ProcessInfoSource::ExecutableRegion{"/usr/lib/dyld", 5}}},
    };

    // A pid of -1 asks for a search among the running processes, and a missing user name lets the
    // name come from the process found.
    struct Case {
        const char* name;
        std::string path;
        int32_t pid;
        std::optional<std::string> username;
        Fields expected;
    };
    // For the named bundle the path becomes its executable, while the bare bundle keeps its own
    // path even though pid 73 is found for it. With pid 75 given, the user stays empty, as no
    // process is looked up; when the same tool is searched for, uid 501 gives alice. Its size is
    // 40 from disk both times, because the mapped region of 5 bytes belongs to another file. A
    // missing file has size 0.
    const Case cases[] = {
        // The size of the running process's executable mapping wins over the file's.
        {"bundle with an executable, running",
         app,
         -1,
         std::nullopt,
         {appExecutable, app, "", "", "bob", 70, 9999, {""}, std::nullopt, ""}},
        {"the caller's user wins",
         app,
         -1,
         "carol",
         {appExecutable, app, "", "", "carol", 70, 9999, {""}, std::nullopt, ""}},
        {"bundle without an executable name, found by its stem",
         bare,
         -1,
         std::nullopt,
         {bare, bare, "", "", "alice", 73, sizeOnDisk(bare), {""}, std::nullopt, ""}},
        {"an extension that names no bundle is never searched",
         script,
         -1,
         std::nullopt,
         {script, "", "", "", "", -1, 30, {""}, std::nullopt, ""}},
        {"not running keeps pid -1 and the size on disk",
         folder / "absent/prog",
         -1,
         "dave",
         {folder / "absent/prog", "", "", "", "dave", -1, 0, {""}, std::nullopt, ""}},
        {"a given pid is not searched",
         tool,
         75,
         std::nullopt,
         {tool, "", "", "", "", 75, 40, {""}, std::nullopt, ""}},
        {"running, mapping not its executable",
         tool,
         -1,
         std::nullopt,
         {tool, "", "", "", "alice", 75, 40, {""}, std::nullopt, ""}},
    };
    // Hides the fixture's disks for the rest of the test. The temporary folder would otherwise be
    // placed on the startup disk, and the expected records have no volume.
    ScopedDiskTracker noVolumes{std::make_shared<NoVolumeDiskTracker>()};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The event type is passed as elevate, unlike the execute of the message records, so the
        // check below proves that the caller's type is kept.
        const QMProcessEvent event =
            ProcessInfoUtils::getProcessEvent(c.path, "t", c.pid, c.username, QMEventActionType::elevate);
        EXPECT_EQ(fieldsOf(event), c.expected);
        expectDefaults(event, QMEventActionType::elevate, "t");
    }
    // Without the flag neither path is found, although pid 74 runs the script and 73 the bundle's
    // program. With it, the stem "Bare" leads to Contents/MacOS/Bare and so to 73.
    EXPECT_EQ(ProcessInfoUtils::getPid(script, false), std::nullopt);
    EXPECT_EQ(ProcessInfoUtils::getPid(bare, false), std::nullopt);
    EXPECT_EQ(ProcessInfoUtils::getPid(bare, true), 73);
}

// None of these files exist, so size 77 and pid 44 can only be the values passed in. Both bundles
// are derived from the two paths, the volume is that of the installed program and not the
// installer's, and a missing user name becomes an empty one.
TEST_F(ProcessInfoUtilsTest, InstallRecordNamesItsInstaller) {
    const QMProcessEvent event = ProcessInfoUtils::getInstallProcessEvent(
        "/Volumes/USB/New.app/Contents/MacOS/New", "/Applications/Setup.app/Contents/MacOS/Setup", 44, "t",
        77, std::nullopt, "m-1", "/Applications/Setup.app");
    EXPECT_EQ(fieldsOf(event), (Fields{"/Volumes/USB/New.app/Contents/MacOS/New",
                                       "/Volumes/USB/New.app",
                                       "/Applications/Setup.app/Contents/MacOS/Setup",
                                       "/Applications/Setup.app",
                                       "",
                                       44,
                                       77,
                                       {""},
                                       std::nullopt,
                                       "USB"}));
    expectDefaults(event, QMEventActionType::install, "t");
    EXPECT_EQ(event.maintenanceId(), "m-1");
    EXPECT_EQ(event.installedBy(), std::vector<std::string>{"/Applications/Setup.app"});
    // A missing maintenance id is stored as empty text.
    EXPECT_EQ(ProcessInfoUtils::getInstallProcessEvent("/a", "/b", 1, "t", 0, "eve", std::nullopt, "x")
                  .maintenanceId(),
              "");
}

// A record's bundle is the path up to its last component with a bundle
// extension, with empty components dropped: the same text the file helper gives.
TEST_F(ProcessInfoUtilsTest, BundlePathsEndAtTheLastBundleComponent) {
    // With nested bundles the last one wins, so Sub.app is chosen over Tool.app. In
    // "//Applications//Tool.app///Contents/MacOS/Tool" the empty components fall away and the rest
    // is joined up to Tool.app. A relative path gains a leading slash, and ".app" alone has no
    // stem and doesn't count. For the upper-case extension the expected text is taken from the
    // helper, so the case rule is defined there alone.
    const std::pair<std::string, std::string> cases[] = {
        {"/usr/bin/tool", ""},
        {"/Applications/Tool/Contents/MacOS/Tool", ""},
        {"/Applications/Tool/Contents/MacOS/tool.sh", ""},
        {"/Applications/Tool.app/Contents/MacOS/Tool", "/Applications/Tool.app"},
        {"/Applications/Tool.app/Contents/Helpers/Sub.app/Contents/MacOS/Sub",
         "/Applications/Tool.app/Contents/Helpers/Sub.app"},
        {"//Applications//Tool.app///Contents/MacOS/Tool", "/Applications/Tool.app"},
        {"relative/Doc.bundle/data", "/relative/Doc.bundle"},
        {"/a/.app/b", ""},
        {"/a/Tool.APP/b", QMFileHelper::substringToLastBundle("/a/Tool.APP/b").value_or("")},
        {"/a/b.c/d.e/f", ""},
        {"", ""},
    };
    // The same path is passed as program and as installer, so one call checks how both bundle
    // fields are derived.
    for (const auto& [path, expected] : cases) {
        const QMProcessEvent event =
            ProcessInfoUtils::getInstallProcessEvent(path, path, 1, "t", 0, "eve", std::nullopt, "x");
        EXPECT_EQ(event.bundlePath(), expected) << path;
        EXPECT_EQ(event.launchingProcessBundlePath(), expected) << path;
        EXPECT_EQ(event.bundlePath(), QMFileHelper::substringToLastBundle(path).value_or("")) << path;
    }
}

// Uses no fixture, because the fixture would already have replaced the tracker. The first check
// has to run before the scope below for the same reason.
TEST(DiskTrackerTest, TheDefaultTrackerKnowsNoVolume) {
    EXPECT_EQ(DiskTracker::shared()->getDiskInfo("/"), std::nullopt);
    const auto fake = std::make_shared<test::FakeDiskTracker>(std::vector{startupDisk, usbStick});
    const ScopedDiskTracker scoped(fake);
    EXPECT_EQ(DiskTracker::shared()->getDiskInfo("/Volumes/USB/x"), usbStick);
    // "/Volumes/USB2" begins with the text "/Volumes/USB" but is another folder. A mount point
    // must match whole path components, so this path falls back to the disk at "/".
    EXPECT_EQ(DiskTracker::shared()->getDiskInfo("/Volumes/USB2/x"), startupDisk);
}

}  // namespace
}  // namespace qm
