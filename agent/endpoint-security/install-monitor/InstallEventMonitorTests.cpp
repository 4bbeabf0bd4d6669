/*
 * Feeds the install monitor messages built by an in-process Endpoint Security facility and checks
 * what reaches the install store, the events delegate and the debug log. Most tests go through
 * handle(), which lets a recording client capture a message and then passes it to the monitor on
 * the calling thread; two tests put the monitor behind a real events client instead, to check its
 * queueing. The programs are real files in a fresh folder, because records are looked up by the
 * hash of what is on disk. Policies, stores, logger and clock come from one testbed, and tests
 * advance that clock by hand where a wait has to end.
 */
#include "agent/endpoint-security/install-monitor/InstallEventMonitor.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "agent/application-control/testing/ApplicationControlTestbed.h"
#include "agent/endpoint-security/EndpointSecurityEventsClient.h"
#include "agent/endpoint-security/QMEndpointSecurityClient.h"
#include "agent/endpoint-security/testing/ESHarness.h"
#include "platform/defaults/QMPropertyListParser.h"
#include "platform/endpoint-security/QMESFacility.h"
#include "platform/endpoint-security/QMESMessageBuilder.h"
#include "shared/base/GlobalConfig.h"
#include "shared/disk/DiskTracker.h"
#include "shared/disk/testing/FakeDiskTracker.h"
#include "shared/files/HashUtils.h"
#include "tests/support/QMPropertyListFixtures.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using es::MessageBuilder;
using Sink = test::RecordingEventsMonitorDelegate::Sink;
using Rule = test::ApplicationControlTestbed::Rule;

// The writing process in nearly every message, and the installer the records are compared with. It
// must differ from the written files' paths, because a program that rewrites itself is not
// recorded.
constexpr const char* kInstaller = "/usr/local/bin/installer-tool";

// The start of a 64-bit Mach-O program, enough for the type test.
std::string machO(char filler = 'x') {
    // The length is given because the bytes contain zeros: without it the string would end after
    // the fifth byte.
    std::string content("\xCF\xFA\xED\xFE\x07\x00\x00\x01", 8);
    // 8 + 120 makes 128 bytes, the size spec() states by default. Another filler changes the hash
    // and leaves the length alone.
    content.append(120, filler);
    return content;
}

// The file's SHA-256, empty when it cannot be read.
SHA256Hash sha256Of(const std::string& path) {
    try {
        return SHA256Hash::fromHexStrWithoutSizeCheck(HashUtils::sha256(path).value_or(""));
    } catch (const std::exception&) {
        // Some cases look up paths the tests never write, such as "/tmp/program"; they must get an
        // empty hash here, not an exception that ends the test.
        return SHA256Hash();
    }
}

// Installs are never recorded in the temporary folders, so the files live in
// a fresh folder below the working folder (or "/var/tmp" when the checkout
// itself lies in a temporary folder).
class WatchedFolder {
  public:
    WatchedFolder() {
        std::string parent = std::filesystem::current_path().string();
        // The added slash lets a parent that is itself a temporary folder match an entry written
        // with a trailing slash.
        for (const auto& temporary : GlobalConfig::temporaryFolders())
            if ((parent + "/").starts_with(temporary)) parent = "/var/tmp";
        // mkdtemp overwrites the six X characters in place, so it needs this writable buffer. It
        // returns a pointer into the same buffer, which path_ copies before the buffer goes away.
        std::string pattern = parent + "/install-monitor-test-XXXXXX";
        path_ = ::mkdtemp(pattern.data());
    }
    ~WatchedFolder() { std::filesystem::remove_all(path_); }
    std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

  private:
    std::string path_;
};

// The client here serves only to turn built messages into the typed ones the monitor takes: it
// delivers to the recorder, and handle() carries them on.
class InstallEventMonitorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Comes before start(), which hands bed.database to the monitor.
        bed.loadDatabase();
        start(false);
        esClient = std::make_unique<QMEndpointSecurityClient>(guardQueue);
        esClient->setDelegate(recorder);
        // Close is the only notify event subscribed to; a test that needs another one has to add
        // it here, or handle() finds nothing to pass on.
        esClient->start({QMESNotifyEventType::close}, InstallEventMonitor::handledAuthEvents());
    }

    // The order matters: without a client no new message arrives, then the recorder lets go of
    // those it kept, and only then can the wait for their release end.
    void TearDown() override {
        esClient.reset();
        recorder->clear();
        facility->waitUntilReleased();
    }

    // Replaces the monitor, so a test can call it again to choose the SIP setting. Both monitors
    // share the testbed's stores, and the delegate is set each time because a monitor without one
    // reports nothing.
    void start(bool isSIPEnabled) {
        monitor = std::make_shared<InstallEventMonitor>(
            bed.database, bed.policies, bed.hashes, bed.fileInstalls, bed.clock, isSIPEnabled, bed.usernames);
        monitor->setEventsMonitorDelegate(bed.delegate);
    }

    std::string writeFile(const std::string& name, const std::string& content, mode_t mode = 0755) {
        const std::string path = folder / name;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        // The stream is a temporary that closes at the end of this statement, so the content is on
        // disk before the mode is set and a message names the file. Truncating lets a test put new
        // content at a known path.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        ::chmod(path.c_str(), mode);
        return path;
    }

    // The mode and size are only what the message claims; nothing compares them with the disk
    // here. That lets a case present a regular file as a symbolic link or describe a folder that
    // does not exist.
    static es::FileSpec spec(const std::string& path, mode_t mode = S_IFREG | 0755, int64_t size = 128) {
        return {path, static_cast<uint16_t>(mode), size, false};
    }
    static MessageBuilder closeOf(const es::FileSpec& file, bool modified = true,
                                  const std::string& installer = kInstaller) {
        return MessageBuilder::notify(ES_EVENT_TYPE_NOTIFY_CLOSE)
            .from(es::process(installer, 300))
            .close(file, modified);
    }
    // A rename's destination takes the mode and size of its source.
    static MessageBuilder renameTo(const es::FileSpec& destination) {
        const es::FileSpec staged{"/Users/alice/Downloads/staged", destination.mode, destination.size, false};
        return MessageBuilder::auth(ES_EVENT_TYPE_AUTH_RENAME)
            .from(es::process(kInstaller, 300))
            .renameToExisting(staged, destination);
    }

    // Hands the message the facility builds straight to the monitor, on this
    // thread, so that "nothing was recorded" holds when it returns.
    void handle(const MessageBuilder& message) {
        // Drops what earlier calls left in the recorder; otherwise a test that calls this in a
        // loop would replay old messages to the monitor.
        recorder->clear();
        facility->deliver(message);
        // Waits until the client's handler has returned, so the recorder's lists are complete
        // before they are read.
        facility->waitUntilIdle();
        for (const auto& notify : recorder->notifyFilesystem()) monitor->handleEvent(notify);
        for (const auto& auth : recorder->authFilesystem()) {
            monitor->handleEvent(auth);
            // The monitor leaves AUTH messages unanswered, so the answer is given here in place of
            // a decider, once the monitor is done with the message.
            auth->respond(QMESAuthResult::allowWithCaching);
        }
    }

    // Hashes the file as it is now, so after a rewrite this asks about the new content and not
    // about the one recorded before.
    std::vector<std::string> installersOf(const std::string& path) const {
        return bed.fileInstalls->getInstalledBy(path, sha256Of(path));
    }
    // Reads the database instead of the store in memory, after the operations queued on it have
    // finished. There is one entry per record, so a path recorded with two hashes appears twice.
    std::vector<std::string> storedPaths() const {
        bed.database->persistentContainerQueue()->waitUntilAllOperationsAreFinished();
        std::vector<std::string> paths;
        for (const auto& record : bed.database->fileInstallStorage()->fetchFileInstalls())
            paths.push_back(record.fullPath());
        return paths;
    }

    // Declared first because the facility below is built on its clock; it is also destroyed last,
    // after everything that uses its stores.
    test::ApplicationControlTestbed bed;
    es::ScopedFacility facility{std::make_shared<es::Facility>(bed.clock)};
    // The empty list keeps the machine's own disks out of the results.
    ScopedDiskTracker disks{std::make_shared<test::FakeDiskTracker>(std::vector<DiskInfo>{})};
    DispatchQueue guardQueue{"com.quillmark.test.es-guards", DispatchQueue::Kind::concurrent};
    std::shared_ptr<test::RecordingESDelegate> recorder = std::make_shared<test::RecordingESDelegate>();
    std::unique_ptr<QMEndpointSecurityClient> esClient;
    WatchedFolder folder;
    std::shared_ptr<InstallEventMonitor> monitor;
};

TEST_F(InstallEventMonitorTest, AWrittenProgramIsRecordedWithItsInstallerAndReportedOnlyWhenThePolicyAsks) {
    const struct {
        const char* name;
        std::optional<bool> logAction;  // none: no policy names the file
        bool reported;
    } cases[] = {
        {"no policy: the built-in decision asks for a report", std::nullopt, true},
        {"a policy that asks for audit", true, true},
        {"a policy that does not", false, false},
    };
    // Gives each case its own path ("bin/tool1", "bin/tool2", "bin/tool3"), so a record from an
    // earlier case cannot satisfy a later one.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = writeFile("bin/tool" + std::to_string(++n), machO());
        if (c.logAction)
            bed.setPolicies({{path, QMPolicyActionIdStr::deny, QMMonitorOnly::secure, *c.logAction}});
        else
            bed.setPolicies({});
        // The first case leaves two calls behind, which would otherwise be counted in the next.
        bed.delegate->clear();
        handle(closeOf(spec(path)));
        // Recording does not depend on the policy: the installer is stored in all three cases,
        // also where nothing is reported.
        EXPECT_EQ(installersOf(path), std::vector<std::string>{kInstaller});
        EXPECT_EQ(storedPaths().back(), path);
        if (!c.reported) {
            EXPECT_TRUE(bed.delegate->calls().empty());
            continue;
        }
        // Stops the test on a mismatch because calls[1], the report, is read next.
        ASSERT_EQ(bed.delegate->sinks(), (std::vector<Sink>{Sink::audit, Sink::report}));
        const auto calls = bed.delegate->calls();
        const QMProcessEvent& reported = *calls[1].processEvent;
        EXPECT_EQ(reported.path(), path);
        EXPECT_EQ(reported.eventType(), QMEventActionType::install);
        // The second case's policy denies the file, yet the event carries no action: an install is
        // reported, never decided.
        EXPECT_EQ(reported.actionId(), QMPolicyActionId::none);
        EXPECT_EQ(reported.installedBy(), std::vector<std::string>{kInstaller});
        EXPECT_EQ(reported.launchingProcessPath(), kInstaller);
        EXPECT_TRUE(reported.executableHashInfo().sha256Hash.has_value());
    }
}

// Three closes with two different contents give two records: the repeat of 'a' adds nothing, and
// 'b' adds a second record with the same path and size but another hash.
TEST_F(InstallEventMonitorTest, TheSameHashAgainLeavesTheStoreAndAChangedHashAppends) {
    const std::string path = writeFile("bin/tool", machO('a'));
    handle(closeOf(spec(path)));
    handle(closeOf(spec(path)));
    EXPECT_EQ(storedPaths(), std::vector<std::string>{path});
    writeFile("bin/tool", machO('b'));
    handle(closeOf(spec(path)));
    EXPECT_EQ(storedPaths(), (std::vector<std::string>{path, path}));
    // This lookup uses the hash of the 'b' content, so it shows that the appended record has its
    // installer too.
    EXPECT_EQ(installersOf(path), std::vector<std::string>{kInstaller});
}

TEST_F(InstallEventMonitorTest, OnlyProgramsWrittenToWatchedPlacesAreRecorded) {
    const std::string program = writeFile("bin/program", machO());
    // The library and the document have the same bytes and the same mode without execute bits, so
    // the different outcomes expected below come from their paths alone.
    const std::string library = writeFile("lib/libthing.so", machO(), 0644);
    const std::string document = writeFile("doc/readme.txt", machO(), 0644);
    // The first line is 10 bytes and the second 11, which gives the 21 stated in the script's
    // message.
    const std::string script = writeFile("bin/run.sh", "#!/bin/sh\necho hello\n", 0755);
    const struct {
        const char* name;
        MessageBuilder message;
        std::string path;
        bool recorded;
    } cases[] = {
        {"a program", closeOf(spec(program)), program, true},
        {"a script", closeOf(spec(script, S_IFREG | 0755, 21)), script, true},
        {"a library without execute bits", closeOf(spec(library, S_IFREG | 0644)), library, true},
        {"a document without execute bits", closeOf(spec(document, S_IFREG | 0644)), document, false},
        {"a close without modification", closeOf(spec(program), false), program, false},
        {"a program rewriting itself", closeOf(spec(program), true, program), program, false},
        {"a temporary folder", closeOf(spec("/tmp/program")), "/tmp/program", false},
        {"a system temporary folder", closeOf(spec("/private/var/folders/ab/T/program")),
         "/private/var/folders/ab/T/program", false},
        {"a user's cloud storage", closeOf(spec("/Users/alice/Library/CloudStorage/Drive/program")),
         "/Users/alice/Library/CloudStorage/Drive/program", false},
        {"the product", closeOf(spec("/Applications/Quillmark.app/Contents/MacOS/agent")),
         "/Applications/Quillmark.app/Contents/MacOS/agent", false},
        {"a symbolic link", closeOf(spec(program, S_IFLNK | 0755)), program, false},
        {"a shared writable mapping",
         MessageBuilder::auth(ES_EVENT_TYPE_AUTH_MMAP)
             .from(es::process(kInstaller, 300))
             .mmap(spec(program), PROT_READ | PROT_WRITE, MAP_SHARED),
         program, true},
        {"a read-only mapping",
         MessageBuilder::auth(ES_EVENT_TYPE_AUTH_MMAP)
             .from(es::process(kInstaller, 300))
             .mmap(spec(program), PROT_READ, MAP_SHARED),
         program, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Several cases share the same program file, so a record left by "a program" would make
        // the later cases that expect none fail.
        bed.fileInstalls->load({});
        handle(c.message);
        EXPECT_EQ(installersOf(c.path).empty(), !c.recorded);
    }

    // With the storage control product off, nothing is handled.
    bed.fileInstalls->load({});
    monitor->setRunning(false);
    handle(closeOf(spec(program)));
    EXPECT_TRUE(installersOf(program).empty());
}

// A bundle is recorded under its folder's path with the hash of its main executable. The two
// programs get different fillers, and so different hashes, which keeps a record of one from
// passing for the other.
TEST_F(InstallEventMonitorTest,
       ABundleIsRecordedByItsMainExecutableAndWalkedOnlyWhenItsDecisionAsksForAudit) {
    for (const bool logAction : {false, true}) {
        SCOPED_TRACE(logAction ? "audit" : "no audit");
        const std::string bundle = folder / (logAction ? "Audited.app" : "Quiet.app");
        // writeFile takes names relative to the test folder, so only the bundle's last path
        // component is put in front.
        const std::string main =
            writeFile(std::filesystem::path(bundle).filename().string() + "/Contents/MacOS/Main", machO('m'));
        const std::string helper = writeFile(
            std::filesystem::path(bundle).filename().string() + "/Contents/Helpers/helper", machO('h'));
        // The stream does not create folders; Contents exists because the two programs were
        // written first. CFBundleExecutable names Main, which leads to Contents/MacOS/Main.
        std::ofstream(bundle + "/Contents/Info.plist") << R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict><key>CFBundleExecutable</key><string>Main</string></dict></plist>
)";
        ::chmod(bundle.c_str(), 0755);
        // The policy names the main executable and not the bundle folder, because the decision for
        // a bundle is made on that file.
        bed.setPolicies({{main, QMPolicyActionIdStr::permit, QMMonitorOnly::secure, logAction}});
        handle(renameTo(spec(bundle, S_IFDIR | 0755, 96)));

        EXPECT_EQ(bed.fileInstalls->getInstalledBy(bundle, sha256Of(main)),
                  std::vector<std::string>{kInstaller});
        // The walk through the other executables follows the audit flag: the helper is recorded in
        // "Audited.app" and not in "Quiet.app".
        EXPECT_EQ(installersOf(helper).empty(), !logAction);
        // Even when the bundle is walked, its main executable gets no second record under its own
        // path.
        EXPECT_TRUE(installersOf(main).empty());
    }
}

TEST_F(InstallEventMonitorTest, ARenameWhoseFileNeverAppearsIsDroppedAfterTwoSeconds) {
    // With SIP on nothing reads the file before the wait.
    start(true);
    const std::string bundle = folder / "Late.app";
    // The monitor blocks until the clock passes its deadline, so it runs on another thread while
    // this one moves the clock.
    auto handled =
        std::async(std::launch::async, [&] { handle(renameTo(spec(bundle, S_IFDIR | 0755, 96))); });
    // Bounded by the wall clock, not by the time moved on: on a loaded
    // machine the handler may read its deadline only after many advances.
    auto advanced = 0ms;
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    // Each round waits up to 10 ms of real time and then moves the test clock by 100 ms, so the
    // two seconds take at least 20 rounds, about 0.2 s of real time.
    while (handled.wait_for(10ms) != std::future_status::ready && std::chrono::steady_clock::now() < giveUp) {
        bed.clock->advance(100ms);
        advanced += 100ms;
    }
    ASSERT_EQ(handled.wait_for(0s), std::future_status::ready);
    // Only a lower bound holds: the deadline is counted from whenever the handler reads the clock,
    // which may be after several advances, but it cannot pass before the clock has moved the full
    // two seconds.
    EXPECT_GE(advanced, 2s);
    EXPECT_EQ(bed.logger->messages("debug").back(),
              "Install Monitor: File for install event " + bundle + " has not been created");
    EXPECT_TRUE(storedPaths().empty());
}

TEST_F(InstallEventMonitorTest, TheEventClientHandsAllowedWritesToTheMonitorOnItsInstallQueue) {
    // The fixture's client would receive the delivery as well; here only the events client made
    // below should.
    esClient.reset();
    const std::string path = writeFile("bin/tool", machO());
    ESEventDeciders deciders;
    // Only the install monitor is plugged in, so what the testbed's delegate receives comes from
    // it.
    deciders.install = monitor;
    auto client = EndpointSecurityEventsClient::create(deciders, ElevationEventsClient::defaultOSMajorVersion,
                                                       guardQueue, bed.clock, bed.usernames);
    client->start();
    facility->deliver(closeOf(spec(path)));
    // With no policy set the built-in decision reports the install, which makes two delegate
    // calls, audit and report. The file is recorded before it is reported, so the lookup below
    // needs no wait of its own.
    ASSERT_TRUE(bed.delegate->waitFor(2));
    EXPECT_EQ(installersOf(path), std::vector<std::string>{kInstaller});
    client->stop();
    // The install queue's work item holds the client a moment after handing
    // the message on: once it lets go, the client ends here, before the
    // facility does.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (client.use_count() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // A count of one means the test holds the last reference, so the reset below destroys the
    // client on this thread.
    EXPECT_EQ(client.use_count(), 1);
    client.reset();
}

TEST_F(InstallEventMonitorTest, AWriteIsAnsweredWhileTheInstallQueueWaitsForItsFile) {
    esClient.reset();
    // With SIP on nothing reads the file before the wait.
    start(true);
    ESEventDeciders deciders;
    deciders.install = monitor;
    auto client = EndpointSecurityEventsClient::create(deciders, ElevationEventsClient::defaultOSMajorVersion,
                                                       guardQueue, bed.clock, bed.usernames);
    client->start();
    // Makes the answer read below the one to this test's rename.
    facility->clearJournal();
    const std::string bundle = folder / "Later.app";
    // The testbed's logger is shared, so the monitor's lines are picked out by their prefix.
    const auto installLines = [&] {
        std::vector<std::string> lines;
        for (auto& line : bed.logger->messages("debug"))
            if (line.starts_with("Install Monitor: ")) lines.push_back(line);
        return lines;
    };
    facility->deliver(renameTo(spec(bundle, S_IFDIR | 0755, 96)));

    // Answered with the clock standing still and the file still missing: the
    // wait for it holds the install queue, never the answer.
    ASSERT_TRUE(facility->waitForAnswers(1));
    EXPECT_EQ(facility->answers().front().result, ES_AUTH_RESULT_ALLOW);
    // No line yet means the monitor is still waiting: the clock has not moved, so the wait cannot
    // have timed out either.
    EXPECT_TRUE(installLines().empty());

    // The file appears and the waiting install goes on (the clock moves too,
    // in case the folder came between the monitor's look and its watch).
    std::filesystem::create_directory(bundle);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (installLines().empty() && std::chrono::steady_clock::now() < deadline) {
        bed.clock->advance(100ms);
        std::this_thread::yield();
    }
    // The new folder is empty, so the monitor gets past its wait and then finds no executable. A
    // timeout would have logged "has not been created" instead, so this text shows that the folder
    // was noticed.
    EXPECT_EQ(installLines(),
              std::vector<std::string>{"Install Monitor: Cannot get executable for bundle " + bundle});

    client->stop();
    while (client.use_count() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(client.use_count(), 1);
    client.reset();
}

// A bundle a user moved into a watched place had its Info.plist read whole,
// up to 4 GiB, into the agent's memory. The worst list at the bound still
// names the bundle's program; a larger one is refused by its size before a
// byte is read, and the bundle goes unrecorded.
TEST_F(InstallEventMonitorTest, ABundlesInfoPlistIsReadOnlyUpToTheInfoPlistBound) {
    // The sizes are the bound itself, one byte past it, and 4,294,967,295 bytes, one short of 4
    // GiB. The shift starts from off_t because 4 << 30 does not fit in an int.
    const struct {
        const char* name;
        off_t size;
        bool recorded;
    } cases[] = {
        {"Bound.app", static_cast<off_t>(propertylist::kMaximumInfoPlistBytes), true},
        {"Over.app", static_cast<off_t>(propertylist::kMaximumInfoPlistBytes) + 1, false},
        {"Huge.app", (off_t{4} << 30) - 1, false},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        const std::string bundle = folder / item.name;
        const std::string main = writeFile(std::string(item.name) + "/Contents/MacOS/Main", machO('b'));
        const std::string infoPlist = bundle + "/Contents/Info.plist";
        // Each case starts from the same list of exactly the bound's size that names Main. The
        // truncate below leaves "Bound.app" as it is and only lengthens the other two, so the size
        // alone decides the outcome.
        std::ofstream(infoPlist, std::ios::binary)
            << test::plistfixture::xmlInfoPlistOfSize("Main", propertylist::kMaximumInfoPlistBytes, "&lt;");
        // Past the bound the rest is zeros that take no room on the disk.
        ASSERT_EQ(::truncate(infoPlist.c_str(), item.size), 0);
        ::chmod(bundle.c_str(), 0755);
        bed.setPolicies({{main, QMPolicyActionIdStr::permit, QMMonitorOnly::secure, false}});
        handle(renameTo(spec(bundle, S_IFDIR | 0755, 96)));

        EXPECT_EQ(bed.fileInstalls->getInstalledBy(bundle, sha256Of(main)),
                  item.recorded ? std::vector<std::string>{kInstaller} : std::vector<std::string>{});
        if (!item.recorded) {
            // A refused list ends like a bundle without a usable one: the executable stays
            // unknown, and nothing is recorded.
            EXPECT_EQ(bed.logger->messages("debug").back(),
                      "Install Monitor: Cannot get executable for bundle " + bundle);
        }
    }
}

}  // namespace
}  // namespace qm
