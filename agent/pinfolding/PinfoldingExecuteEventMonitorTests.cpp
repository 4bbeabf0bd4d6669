/*
 * Checks how a confined application's launches, executable mappings and opens are decided,
 * recorded and remembered. Many tests build a message, and `run` delivers it through the facility
 * to the event client; the recording decider notes the monitor's answer, which is then compared
 * with the facility's reply, the caches, the log and the delegate's calls. Others call the
 * monitor's `handle` directly to control timing and threads. Caches, policies, log and delegate
 * live in one testbed and outlast a single launch, so cases meant to be independent call `reset`
 * first. Reports arrive after the answer, so they are waited for before being compared.
 */
#include "agent/pinfolding/PinfoldingExecuteEventMonitor.h"

#include <gtest/gtest.h>
#include <sys/fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/application-control/testing/ApplicationControlTestbed.h"
#include "agent/endpoint-security/EndpointSecurityEventsClient.h"
#include "agent/endpoint-security/ProcessInfoUtils.h"
#include "agent/endpoint-security/QMUserWorkLanes.h"
#include "platform/endpoint-security/QMESFacility.h"
#include "platform/endpoint-security/QMESMessageBuilder.h"
#include "shared/base/testing/ResponsibleProcessTable.h"
#include "shared/disk/DiskTracker.h"
#include "shared/disk/testing/FakeDiskTracker.h"
#include "shared/files/HashUtils.h"
#include "shared/foundation/QMPasswordDatabase.h"
#include "shared/foundation/QMUsernameCache.h"
#include "shared/stores/BaselineInternalStorage.h"

namespace qm::pinfolding_execute_event_monitor_tests {
namespace {

using namespace std::chrono_literals;
using es::MessageBuilder;
using Sink = test::RecordingEventsMonitorDelegate::Sink;
using Process = test::ResponsibleProcessTable::Process;

constexpr const char* kLogin = "/usr/bin/login";
constexpr const char* kXPCProxy = "/usr/libexec/xpcproxy";
constexpr const char* kInstaller = "/usr/sbin/installer";
constexpr const char* kStaging = "/private/var/db/KernelExtensionManagement/Staging/ext/tool";
// Shared by the default launcher of the messages and by the responsible-process tables, so an
// entry a test puts under this pid is the one looked up for the launcher.
constexpr pid_t kLauncherPid = 300;

// Passes every call on to the monitor and keeps its answers, so a test sees
// what the monitor answered and what the routing made of it.
class RecordingPinfoldingDecider final : public PinfoldingExecuteDecider {
  public:
    explicit RecordingPinfoldingDecider(std::shared_ptr<PinfoldingExecuteEventMonitor> monitor)
        : monitor_(std::move(monitor)) {
        // Nothing starts the recorder later on, so it marks itself as running when it is built.
        setRunning(true);
    }
    std::optional<QMESAuthResult> handleMmapEvent(
        const QMESExecuteProcessEventMessage<QMESAuthEventType>& message, const QMProcessEvent& launching,
        const std::string& timeStarted, ESDecisionAnswer* answer) override {
        return keep(monitor_->handleMmapEvent(message, launching, timeStarted, answer));
    }
    std::optional<QMESAuthResult> handleExecuteEvent(
        const QMESExecuteProcessEventMessage<QMESAuthEventType>& message, const QMProcessEvent& launching,
        const std::string& timeStarted, ESDecisionAnswer* answer) override {
        return keep(monitor_->handleExecuteEvent(message, launching, timeStarted, answer));
    }
    std::optional<QMESAuthResult> handleExecuteOpenEvent(
        const QMESExecuteOpenEventMessage<QMESAuthEventType>& message, const QMProcessEvent& launching,
        const std::string& timeStarted, ESDecisionAnswer* answer) override {
        return keep(monitor_->handleExecuteOpenEvent(message, launching, timeStarted, answer));
    }
    // Returns a copy taken under the lock, so the caller can inspect it while further answers are
    // still being recorded.
    std::vector<std::optional<QMESAuthResult>> answers() const {
        std::lock_guard lock(mutex_);
        return answers_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        answers_.clear();
    }

  private:
    // Records an empty answer as well, so that `run` can tell a monitor that was asked and had
    // nothing to say from one that was not asked. The answer is passed back unchanged, which keeps
    // the routing behind it the same as with the bare monitor.
    std::optional<QMESAuthResult> keep(std::optional<QMESAuthResult> answer) {
        std::lock_guard lock(mutex_);
        answers_.push_back(answer);
        return answer;
    }
    const std::shared_ptr<PinfoldingExecuteEventMonitor> monitor_;
    mutable std::mutex mutex_;
    std::vector<std::optional<QMESAuthResult>> answers_;
};

// Two users: the launching processes run as root, some launched images as bob.
class RootAndBob final : public QMPasswordDatabase {
  public:
    std::vector<QMPasswordEntry> allEntries() const override {
        return {{0, "root", "/var/root"}, {501, "bob", "/Users/bob"}};
    }
    std::optional<QMPasswordEntry> entryForUid(std::uint32_t uid) const override {
        for (const auto& entry : allEntries())
            if (entry.uid == uid) return entry;
        // A uid outside the table has no entry; only 0 and 501 resolve to a name.
        return std::nullopt;
    }
};

// Hands everything on to `inner`, but holds the first live-audit call while
// closed, so a test can decide launches while a report is under way.
class GatedDelegate final : public EventsMonitorDelegate {
  public:
    explicit GatedDelegate(std::shared_ptr<EventsMonitorDelegate> inner) : inner_(std::move(inner)) {}

    // Waits (bounded) until a report is held at the gate.
    bool waitUntilHeld() {
        // `held_` is not taken back once set, so after the first held report this returns true at
        // once. It returns false if no report has come within 20 seconds, and the tests assert on
        // that rather than hang.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] { return held_; });
    }
    // Opening is final: the flag stays set, and later audit calls find their condition met and
    // pass without waiting.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

    void addRealtimeAuditEvent(const QMEventInfo& event) override {
        {
            // The lock is confined to this block so that the inner delegate is called without it.
            // `held_` is set before the wait because `waitUntilHeld` is waiting for exactly that.
            // One condition variable serves both directions, hence `notify_all`. If the gate is
            // not opened, the call goes on after 20 seconds, so a failed test still finishes.
            std::unique_lock lock(mutex_);
            held_ = true;
            changed_.notify_all();
            changed_.wait_for(lock, 20s, [&] { return open_; });
        }
        inner_->addRealtimeAuditEvent(event);
    }
    void reportEvent(const QMEventInfo& event) override { inner_->reportEvent(event); }
    void addBlockedItem(NotificationFileInfo info) override { inner_->addBlockedItem(std::move(info)); }
    void showBlockedProcessNotification(const QMProcessEvent& event, QMPolicyActionId action) override {
        inner_->showBlockedProcessNotification(event, action);
    }
    void appendBlockedFile(const QMFileEvent& event) override { inner_->appendBlockedFile(event); }
    void requestFileAccess(const QMFileEvent& event) override { inner_->requestFileAccess(event); }

  private:
    const std::shared_ptr<EventsMonitorDelegate> inner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool open_ = false;
};

// The monitor behind the agent's event client, on the facility stand-in,
// over a policy store where the application "Confined" may not start the
// files of "Forbidden".
class PinfoldingExecuteEventMonitorTest : public ::testing::Test {
  protected:
    // The policies go in before the client starts, so the first message already meets the
    // confinement. Ten seconds of allowance leave ordinary decisions well clear of the deadline
    // guard; tests about lateness shorten it or give the message its own deadline.
    void SetUp() override {
        bed.loadDatabase();
        facility->setAuthAllowance(10s);
        setPolicies(QMMonitorOnly::secure);
        start(false);
    }

    void TearDown() override { stop(); }

    // Builds a new monitor, recorder and client over the same testbed, so caches and policies
    // survive a restart. A client that is still running has to be stopped first, as `stop` knows
    // only the current one.
    void start(bool isSIPEnabled) {
        monitor = std::make_shared<PinfoldingExecuteEventMonitor>(
            bed.hashes, bed.database, bed.policies, bed.caches, fcntl, bed.fileInstalls, bed.clock,
            isSIPEnabled, [this](const std::string& path, int descriptor, int64_t size, uint64_t limit) {
                {
                    // Counts the call even when a marker replaces the real digest, so the call
                    // counts show how often the monitor asked for a file's MD5. Decisions may run
                    // on several threads, hence the lock.
                    std::lock_guard lock(md5Lock);
                    ++md5Calls[path];
                }
                // The markers are read without the lock, so a test has to fill them before it lets
                // anything be decided. A file with no marker gets its real MD5 from the open
                // descriptor.
                const auto marker = md5Markers.find(path);
                return marker != md5Markers.end() ? std::optional(marker->second)
                                                  : pinfoldingMD5OfDescriptor(path, descriptor, size, limit);
            });
        monitor->setEventsMonitorDelegate(bed.delegate);
        recorder = std::make_shared<RecordingPinfoldingDecider>(monitor);
        // The journal is emptied before the client starts, so that the first subscription found in
        // it below belongs to this client and not to one from before a restart.
        facility->clearJournal();
        ESEventDeciders deciders;
        deciders.pinfoldingExecute = recorder;
        client = EndpointSecurityEventsClient::create(deciders, ElevationEventsClient::defaultOSMajorVersion,
                                                      guardQueue, bed.clock, bed.usernames);
        client->start();
        // The first client to subscribe is the one whose replies `run` looks at. Replies given
        // through any other client are left out there.
        mainClient = facility->calls(es::CallKind::subscribe).front().client;
    }

    void stop() {
        // Lets `TearDown` follow a test that has already stopped the client. Such a test has to
        // wait for the reports of its own monitor, because this early return skips the wait below.
        if (!client) return;
        client->stop();
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        // Work still in flight may hold a reference to the client. Dropping ours at once would
        // leave its destruction to whichever thread finishes last, so this polls for up to 30
        // seconds until ours is the only one and then expects a count of 1.
        while (client.use_count() > 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        EXPECT_EQ(client.use_count(), 1);
        client.reset();
        EXPECT_TRUE(facility->waitUntilReleased());
        // Reports are written to the testbed's delegate, so they have to be finished before the
        // testbed is taken down or the next case looks at it.
        monitor->waitForReports();
    }

    // Creates missing folders and replaces a file that already exists, which tests use to change a
    // file in place.
    std::string writeFile(const std::string& relative, const std::string& content) {
        const std::filesystem::path path = folder / relative;
        std::filesystem::create_directories(path.parent_path());
        // The stream is a temporary that is destroyed at the end of this statement, so the content
        // is flushed and the file closed before its path is handed out.
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }

    // The flag that switches pinfolding on is taken from whether a confinement was given, so flag
    // and rules cannot disagree. `has_value()` may be evaluated before or after the move in the
    // same call; both give the same result, since a moved-from optional still counts as holding a
    // value.
    static QMApplicationPolicy policy(std::string id, std::string name, std::string applicationId,
                                      QMMonitorOnly monitorOnly, bool logAction,
                                      std::optional<QMPinfoldingPolicy> confinement) {
        return QMApplicationPolicy(
            std::move(id), std::nullopt, std::move(name), applicationId, "application " + applicationId,
            QMPolicyActionIdStr::permit, {}, {}, "app", monitorOnly, logAction, 1, std::nullopt, std::nullopt,
            std::nullopt, confinement.has_value(), false, true, std::nullopt, std::move(confinement), true);
    }

    // "Confined" (its program, the browser, the installer and a program no
    // longer on disk) is pinfolded and may not start the files of "Forbidden".
    // `forbiddenSHA256`: files of "Forbidden" found by that digest alone.
    void setPolicies(QMMonitorOnly monitorOnly, bool logAction = true,
                     const std::vector<std::string>& forbiddenSHA256 = {}) {
        // The confinement names the application "forbidden" by its id, and the file entries below
        // tie paths and digests to that id. The second policy puts no confinement on its own
        // files; it is there for the first one to refer to.
        const QMPinfoldingPolicy confinement(false, false, false, {}, {}, {{"Forbidden", "forbidden"}});
        std::vector<QMApplicationFile> files;
        // Raised before each use, so the file entries are numbered from 1 without a gap across
        // both kinds of entry.
        int64_t n = 0;
        const auto add = [&](const std::string& path, const std::string& applicationId) {
            files.emplace_back(++n, "apps", path, "", QMCertificateData(), "", applicationId, "", -1, -1,
                               QMTransactionType::add, 0);
        };
        for (const auto& path : {confined, browser, goneConfined, std::string(kInstaller)})
            add(path, "confined");
        for (const auto& path : {tool, library, extension, package}) add(path, "forbidden");
        for (const auto& sha256 : forbiddenSHA256)
            files.emplace_back(++n, "apps", "", sha256, QMCertificateData(), "", "forbidden", "", -1, -1,
                               QMTransactionType::add, 0);
        bed.policies->setPolicies(
            {policy("1", "Confinement", "confined", monitorOnly, logAction, confinement),
             policy("2", "Forbidden tools", "forbidden", QMMonitorOnly::secure, false, std::nullopt)},
            std::move(files), {}, {});
    }

    // The same program as another user (bob, uid 501) launches it, and as
    // signed with a code-directory hash.
    static es::ProcessSpec bobs(es::ProcessSpec spec) {
        spec.euid = 501;
        return spec;
    }
    static es::ProcessSpec signedWith(es::ProcessSpec spec, uint8_t cdhashByte) {
        spec.cdhash.fill(cdhashByte);
        return spec;
    }
    // The default size of 64 equals the content the fixture writes. Size and file have to agree: a
    // file that is another size than its message says is not read, and no entry is kept for it.
    static es::ProcessSpec program(const std::string& path, pid_t pid = kLauncherPid, int64_t size = 64) {
        es::ProcessSpec spec = es::process(path, pid);
        spec.executable.size = size;
        return spec;
    }
    // Both images carry the same pid, because an exec replaces the program inside one process.
    // `size` belongs to the launched file alone, while the launcher keeps the default 64. Note
    // that size comes before pid here and after it in `program`.
    static MessageBuilder execOf(const std::string& launcher, const std::string& launched, int64_t size = 64,
                                 pid_t pid = kLauncherPid) {
        return MessageBuilder::auth(ES_EVENT_TYPE_AUTH_EXEC)
            .from(program(launcher, pid))
            .exec(program(launched, pid, size));
    }
    // A mode of 0 keeps the mode `es::file` chose. Any other value replaces it whole, so it has to
    // include the file type, as in `S_IFREG | 0644`.
    static MessageBuilder mmapOf(const std::string& launcher, const std::string& mapped, uint16_t mode = 0) {
        es::FileSpec file = es::file(mapped, 64);
        if (mode) file.mode = mode;
        return MessageBuilder::auth(ES_EVENT_TYPE_AUTH_MMAP)
            .from(program(launcher))
            .mmap(file, PROT_READ | PROT_EXEC, MAP_PRIVATE);
    }
    static MessageBuilder openOf(const std::string& opener, const std::string& opened) {
        // Opens are answered with the flags granted rather than with allow or deny, which is why
        // `run` reads two kinds of reply.
        return MessageBuilder::auth(ES_EVENT_TYPE_AUTH_OPEN)
            .from(program(opener))
            .open(es::file(opened, 64), FREAD);
    }

    // The two answers are kept apart because they can differ: when the deadline guard replies
    // first, the monitor still answers block while `denied` stays false. An empty `monitorAnswer`
    // means the monitor left the launch to others.
    struct Outcome {
        std::optional<QMESAuthResult> monitorAnswer;  // what the monitor answered
        bool denied = false;                          // what the facility was told
        bool cache = false;
    };
    // Delivers one message and returns once its answer has been given and its reports are done.
    // The recorder and the facility's journal are emptied first, so exactly one answer is expected
    // in each. Caches, delegate calls and log lines are left alone and add up over several runs,
    // which the tests of repeats depend on.
    Outcome run(const MessageBuilder& message) {
        recorder->clear();
        facility->clearJournal();
        facility->deliver(message);
        // The order matters: the reply has to be out, then the message released, and only then are
        // the reports waited for, since deciding the message is what queues them.
        facility->waitUntilIdle();
        facility->waitUntilReleased();
        monitor->waitForReports();
        Outcome outcome;
        const auto answers = recorder->answers();
        EXPECT_EQ(answers.size(), 1u);
        if (!answers.empty()) outcome.monitorAnswer = answers.back();
        std::vector<es::Answer> given;
        for (const auto& answer : facility->answers())
            if (answer.client == mainClient) given.push_back(answer);
        EXPECT_EQ(given.size(), 1u);
        if (!given.empty()) {
            const es::Answer& last = given.back();
            // For an open, no flags granted means denied. For the other events the result itself
            // tells, deny being 1 and allow 0 in Endpoint Security.
            outcome.denied = last.flagsAnswer ? last.flags == 0 : last.result == true;
            outcome.cache = last.cache;
        }
        return outcome;
    }

    // Entries are filed under the launcher's path, so this says that the launcher has some permit,
    // not that it has one for a particular launched file.
    bool hasPermitEntry(const std::string& launcher) const {
        return bed.caches->permittedPinfoldedProcessEventsCache[launcher].has_value();
    }
    bool hasPinfoldedEntry(const std::string& launcher) const {
        return bed.caches->pinfoldedProcessCache[launcher].has_value();
    }
    size_t count(Sink sink) const {
        const auto sinks = bed.delegate->sinks();
        return static_cast<size_t>(std::ranges::count(sinks, sink));
    }
    std::vector<std::string> pinfoldedLines() const {
        std::vector<std::string> lines;
        const auto all = bed.infoLines();
        // Skips what was logged before the last `reset`. The offset has to stay within the log, so
        // a test that empties the logger must also set `seenInfoLines` back to 0.
        for (auto line = all.begin() + static_cast<std::ptrdiff_t>(seenInfoLines); line != all.end(); ++line)
            if (line->starts_with("Pinfolding Execute Event Monitor: Process execution "))
                lines.push_back(*line);
        return lines;
    }
    // The key a confinement entry knows an unsigned file by: the MD5 given
    // for it, bound to the file as it is now.
    std::string boundKey(const std::string& path, char marker) {
        const std::string md5(32, marker);
        QMESOpenedFile file;
        const PinfoldingFileRead read = pinfoldingReadFile(
            file, *bed.hashes, path, nullptr, 64,
            [&](const std::string&, int, int64_t, uint64_t) { return std::optional(md5); });
        return md5 + read.binding();
    }
    std::map<std::string, int> md5CallCounts() {
        std::lock_guard lock(md5Lock);
        return md5Calls;
    }
    // Clears the caches, the delegate's calls and the view of the log. Policies, maintenance
    // modes, recorded launchers, MD5 counts and markers stay, so a case that changes one of those
    // has to put it back itself.
    void reset() {
        bed.caches->clearAll();
        bed.delegate->clear();
        seenInfoLines = bed.infoLines().size();
    }

    // Declared first because the facility is built on its clock, and members are initialized in
    // the order they are declared. They are destroyed in reverse, so the monitor and client
    // further down are gone before the testbed is.
    test::ApplicationControlTestbed bed;
    es::ScopedFacility facility{std::make_shared<es::Facility>(bed.clock)};
    ScopedDiskTracker disks{std::make_shared<test::FakeDiskTracker>(std::vector<DiskInfo>{})};
    // No test reads the machine's processes.
    test::ScopedResponsibleProcessTable processes{{}};
    DispatchQueue guardQueue{"com.quillmark.test.es-guards", DispatchQueue::Kind::concurrent};
    // Has to stand above the paths below, whose initializers call `writeFile` and so already use
    // this folder.
    test::TemporaryDirectory folder;
    const std::string confined = writeFile("Confined.app/Contents/MacOS/Confined", std::string(64, 'c'));
    const std::string browser = writeFile("Browser.app/Contents/MacOS/Google Chrome", std::string(64, 'b'));
    // This path is formed but no file is written there, so the confined program is known to the
    // policy while its content cannot be hashed.
    const std::string goneConfined = folder / "Gone.app/Contents/MacOS/Gone";
    const std::string plain = writeFile("Plain.app/Contents/MacOS/Plain", std::string(64, 'p'));
    const std::string shell = writeFile("zsh", std::string(64, 's'));
    const std::string tool = writeFile("tool", std::string(64, 't'));
    const std::string library = writeFile("libthing.dylib", std::string(64, 'l'));
    const std::string extension = writeFile("Default/Extensions/abc/1.0/background.js", std::string(64, 'e'));
    const std::string package = writeFile("Setup.pkg", std::string(64, 'k'));
    // Shared with the monitor: a test inserts a launcher under the path of the file to be
    // launched, and the monitor takes it out when it decides that launch.
    std::shared_ptr<FcntlEventsStorage> fcntl = std::make_shared<FcntlEventsStorage>();
    size_t seenInfoLines = 0;
    // Lock, counts and markers are used by the hook given to the monitor, so they are declared
    // above it and outlive it.
    std::mutex md5Lock;
    std::map<std::string, int> md5Calls;
    // Maps a path to the MD5 the hook should return for it, 32 hex digits long.
    std::map<std::string, std::string> md5Markers;
    std::shared_ptr<PinfoldingExecuteEventMonitor> monitor;
    std::shared_ptr<RecordingPinfoldingDecider> recorder;
    std::shared_ptr<EndpointSecurityEventsClient> client;
    // Replaced on every `start`. It only identifies a client when compared with the one in a
    // reply.
    const es_client_t* mainClient = nullptr;
};

TEST_F(PinfoldingExecuteEventMonitorTest,
       AnUnconfinedLaunchIsLeftToApplicationControlAndItsRepeatAllowedFromItsEntry) {
    auto outcome = run(execOf(plain, tool));
    EXPECT_FALSE(outcome.monitorAnswer);
    EXPECT_FALSE(outcome.denied);
    // The monitor gives no opinion on the first launch but remembers that it found nothing against
    // it. That permit is what turns the repeat's empty answer into an allow.
    EXPECT_TRUE(hasPermitEntry(plain));
    EXPECT_FALSE(hasPinfoldedEntry(plain));

    // The repeat is allowed from the entry, which still passes it on.
    bed.policies->setPolicies({}, {}, {}, {});
    outcome = run(execOf(plain, tool));
    // With no policies left a fresh decision would be empty again, as on the first launch, so an
    // allow shows that the entry answered. Neither launch reaches the delegate: a permit is not
    // audited.
    EXPECT_EQ(outcome.monitorAnswer, QMESAuthResult::allowNoCaching);
    EXPECT_FALSE(outcome.denied);
    EXPECT_TRUE(bed.delegate->calls().empty());
}

// An answer from an entry reads the launched program's path, user and hashes
// from the message, while the entry is made from its whole event: both must
// name the same program.
TEST_F(PinfoldingExecuteEventMonitorTest, ARepeatIsAnsweredFromTheEntryItsLaunchMade) {
    // An entry is keyed by user name, so uids have to resolve the same way on any machine: 0 to
    // root and 501 to bob.
    const ScopedUsernameCache users(
        std::make_shared<QMUsernameCache>(std::make_shared<RootAndBob>(), bed.clock));
    const es::ProcessSpec bobsTool = bobs(program(tool));
    const es::ProcessSpec signedTool = signedWith(program(tool), 0xAB);
    // The first launch makes the entry from the full event and the second looks it up from the
    // message. The cases vary what the two could read differently: the user, the CD hash and which
    // path counts as the launched program.
    const struct {
        const char* name;
        MessageBuilder message;
        std::string username;
    } cases[] = {
        {"the launcher's user", execOf(plain, tool), "root"},
        {"a new image of another user",
         MessageBuilder::auth(ES_EVENT_TYPE_AUTH_EXEC).from(program(plain)).exec(bobsTool), "bob"},
        {"with a CD hash",
         MessageBuilder::auth(ES_EVENT_TYPE_AUTH_EXEC).from(program(plain)).exec(signedTool), "root"},
        {"the program the XPC launcher becomes",
         MessageBuilder::auth(ES_EVENT_TYPE_AUTH_EXEC).from(program(plain)).exec(program(kXPCProxy), {tool}),
         "root"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        // The previous round left the policy store empty, so the confinement has to be put back
        // before a new first launch.
        setPolicies(QMMonitorOnly::secure);
        EXPECT_FALSE(run(c.message).monitorAnswer);
        const auto entries = bed.caches->permittedPinfoldedProcessEventsCache[plain];
        ASSERT_TRUE(entries);
        ASSERT_EQ(entries->size(), 1u);
        // The key starts with user and path joined, so bob's launch gives "bob" followed by the
        // path of the tool. In the XPC case the path is still that of the tool, not of the XPC
        // launcher that the message names as the new image.
        EXPECT_TRUE(entries->begin()->uniqueStr().starts_with(c.username + tool));

        bed.policies->setPolicies({}, {}, {}, {});
        EXPECT_EQ(run(c.message).monitorAnswer, QMESAuthResult::allowNoCaching);
    }
}

// The confinement entry is made from the whole launched event and met by a
// repeat read from the message alone; with the policies gone, only a hit on
// that entry still blocks, and it is audited and listed like any repeat.
TEST_F(PinfoldingExecuteEventMonitorTest, AConfinedRepeatIsBlockedFromTheEntryItsLaunchMade) {
    const ScopedUsernameCache users(
        std::make_shared<QMUsernameCache>(std::make_shared<RootAndBob>(), bed.clock));
    const es::ProcessSpec bobsTool = bobs(program(tool));
    const es::ProcessSpec signedTool = signedWith(program(tool), 0xCD);
    // Stands for a launcher that was noted earlier for this tool. The record is filed under the
    // launched path, not under the launcher's.
    const auto recordConfinedLauncher = [&] {
        fcntl->fcntLaunchingProcessEventStorage.insert(
            tool, ProcessInfoUtils::getProcessEvent(confined, "t", 500, "alice", QMEventActionType::execute));
    };
    const struct {
        const char* name;
        MessageBuilder message;
        bool recordsLauncher;
    } cases[] = {
        {"without CD hash, the launcher's user", execOf(confined, tool), false},
        {"a new image of another user",
         MessageBuilder::auth(ES_EVENT_TYPE_AUTH_EXEC).from(program(confined)).exec(bobsTool), false},
        {"with a CD hash",
         MessageBuilder::auth(ES_EVENT_TYPE_AUTH_EXEC).from(program(confined)).exec(signedTool), false},
        {"the program the XPC launcher becomes",
         MessageBuilder::auth(ES_EVENT_TYPE_AUTH_EXEC)
             .from(program(confined))
             .exec(program(kXPCProxy), {tool}),
         false},
        {"an XPC launch of the recorded launcher", execOf(kXPCProxy, tool), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        setPolicies(QMMonitorOnly::secure);
        if (c.recordsLauncher) recordConfinedLauncher();
        EXPECT_TRUE(run(c.message).denied);
        // In the XPC case, too, the entry is filed under the confined launcher taken from the
        // record, although the message names the XPC launcher.
        ASSERT_TRUE(hasPinfoldedEntry(confined));
        EXPECT_EQ(pinfoldedLines().size(), 1u);

        bed.policies->setPolicies({}, {}, {}, {});
        bed.delegate->clear();
        // The first launch used the record up. Without a second one the repeat would be judged
        // against the XPC launcher and would miss the entry.
        if (c.recordsLauncher) recordConfinedLauncher();
        const Outcome repeat = run(c.message);
        EXPECT_EQ(repeat.monitorAnswer, QMESAuthResult::blockNoCaching);
        EXPECT_TRUE(repeat.denied);
        // No report follows, because the server already knows this confinement in this state. The
        // line count below stays at 1 for a like reason: only the launch that made the entry was
        // logged.
        EXPECT_EQ(bed.delegate->sinks(), (std::vector<Sink>{Sink::audit, Sink::blockedList}));
        EXPECT_EQ(pinfoldedLines().size(), 1u);
        EXPECT_EQ(fcntl->fcntLaunchingProcessEventStorage.count(), 0);
    }
}

// Compares the three kinds of event a confinement can block. A blocked execution may not be cached
// by the system, so the monitor is asked about each repeat, while a blocked mapping or extension
// open may be.
TEST_F(PinfoldingExecuteEventMonitorTest, ConfinedLaunchesAreBlockedWithTheCacheFlagOfTheirKind) {
    const struct {
        const char* name;
        MessageBuilder message;
        std::string launcher;
        std::string launched;
        QMESAuthResult answer;
    } cases[] = {
        {"execution", execOf(confined, tool), confined, tool, QMESAuthResult::blockNoCaching},
        {"mapping", mmapOf(confined, library), confined, library, QMESAuthResult::blockWithCaching},
        {"extension open", openOf(browser, extension), browser, extension, QMESAuthResult::blockWithCaching},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        const Outcome outcome = run(c.message);
        EXPECT_EQ(outcome.monitorAnswer, c.answer);
        EXPECT_TRUE(outcome.denied);
        EXPECT_EQ(outcome.cache, c.answer.cache);
        // A launch leaves either a confinement entry or a permit, not both. A permit here would
        // let the repeat through.
        EXPECT_TRUE(hasPinfoldedEntry(c.launcher));
        EXPECT_FALSE(hasPermitEntry(c.launcher));
        EXPECT_EQ(pinfoldedLines(),
                  std::vector<std::string>{"Pinfolding Execute Event Monitor: Process execution " +
                                           c.launcher + " has been pinfolded when launching file " +
                                           c.launched + ". Policy name: Confinement"});
        // The order is part of the check: live audit, blocked list, then server. The report is
        // therefore the last call, which is the one examined next.
        EXPECT_EQ(bed.delegate->sinks(), (std::vector<Sink>{Sink::audit, Sink::blockedList, Sink::report}));
        const auto report = bed.delegate->calls().back().processEvent;
        ASSERT_TRUE(report);
        EXPECT_EQ(report->path(), c.launched);
        EXPECT_EQ(report->launchingProcessPath(), c.launcher);
        EXPECT_EQ(report->policyName(), "Confinement");
        // The "1" is the id `setPolicies` gives the confinement policy, and the application name
        // is put together by `policy` from the application's id. Both show that the report names
        // the launcher's policy and not that of the forbidden file.
        EXPECT_EQ(report->applicationAccessId(), "1");
        EXPECT_EQ(report->applicationName(), "application confined");
        EXPECT_EQ(report->actionId(), QMPolicyActionId::pinFolded);
        EXPECT_FALSE(report->isProcessMonitoredOnly());
    }
}

// A confinement the deadline guard overtook did not take effect: the file
// was launched. It is logged as allowed at the deadline, the live audit and
// the server get a permit, and the blocked list hears of nothing; the entry
// stays, so a repeat in time is blocked. A repeat the guard overtook is
// audited as a permit alone and leaves the next one blocked and listed.
TEST_F(PinfoldingExecuteEventMonitorTest, AConfinementTheDeadlineGuardOvertookIsRecordedAsAllowed) {
    const struct {
        const char* name;
        std::string kind;
        MessageBuilder message;
        std::string launcher;
        std::string launched;
        bool late;
    } cases[] = {
        {"execution in time", "exec", execOf(confined, tool), confined, tool, false},
        {"execution overtaken", "exec", execOf(confined, tool), confined, tool, true},
        {"mapping overtaken", "mmap", mmapOf(confined, library), confined, library, true},
        {"extension open overtaken", "open", openOf(browser, extension), browser, extension, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        bed.logger->clear();
        // The logger has just been emptied, so an offset kept from before would point past its
        // end.
        seenInfoLines = 0;
        MessageBuilder message = c.message;
        // Builds the message anew at each use, as the deadline counts from the present clock. Half
        // a second is less than the guard's one-second margin, so the guard's time has already
        // passed when the message arrives: 0.5 s minus 1 s is half a second ago.
        const auto dueOnArrival = [&] {
            MessageBuilder late = c.message;
            late.deadline(bed.clock->uptimeNanoseconds() + 500'000'000);
            return late;
        };
        if (c.late) message = dueOnArrival();
        const Outcome outcome = run(message);
        // Lateness does not change the monitor's verdict, which is still block. Only the reply to
        // the system differs, as the guard has already allowed the launch.
        EXPECT_EQ(outcome.monitorAnswer->accessType, QMESAccessType::block);
        EXPECT_EQ(outcome.denied, !c.late);
        if (c.late) {
            // If the system remembered the guard's allow, the next launch would not be asked about
            // and the confinement would stay ineffective.
            EXPECT_FALSE(outcome.cache);
        }
        const std::string pinfolded = "Pinfolding Execute Event Monitor: Process execution " + c.launcher +
                                      " has been pinfolded when launching file " + c.launched +
                                      ". Policy name: Confinement";
        const std::string allowedAtDeadline =
            "Pinfolding Execute Event Monitor: Process execution " + c.launcher +
            " has been allowed at the deadline when launching file " + c.launched +
            ", the decision to pinfold it came too late. Policy name: Confinement";
        EXPECT_EQ(pinfoldedLines(), std::vector<std::string>{c.late ? allowedAtDeadline : pinfolded});
        EXPECT_EQ(std::ranges::count(bed.logger->messages("warning"),
                                     "Endpoint Security Events Client: Event " + c.kind +
                                         " wasn't responded before deadline. Default response was Allow."),
                  c.late ? 1 : 0);
        const std::vector<Sink> sinks = c.late
                                            ? std::vector<Sink>{Sink::audit, Sink::report}
                                            : std::vector<Sink>{Sink::audit, Sink::blockedList, Sink::report};
        EXPECT_EQ(bed.delegate->sinks(), sinks);
        for (const auto& call : bed.delegate->calls()) {
            if (call.sink != Sink::audit && call.sink != Sink::report) continue;
            EXPECT_EQ(call.processEvent->path(), c.launched);
            EXPECT_EQ(call.processEvent->actionId(),
                      c.late ? QMPolicyActionId::permit : QMPolicyActionId::pinFolded);
        }
        // The entry holds the verdict and not what became of it, so being late once does not turn
        // into a lasting permit.
        EXPECT_TRUE(hasPinfoldedEntry(c.launcher));
        if (!c.late) continue;

        // A repeat the guard overtakes too: audited as the permit it became.
        bed.delegate->clear();
        // Only the presence of an answer is checked: the entry was hit, and the guard replied
        // first again.
        EXPECT_TRUE(run(dueOnArrival()).monitorAnswer);
        EXPECT_EQ(bed.delegate->sinks(), std::vector<Sink>{Sink::audit});
        EXPECT_EQ(bed.delegate->calls()[0].processEvent->actionId(), QMPolicyActionId::permit);
        // An overtaken repeat is logged once more, unlike one blocked in time, so two lines stand
        // here: one for the first launch and one for this repeat.
        EXPECT_EQ(pinfoldedLines(), (std::vector<std::string>{allowedAtDeadline, allowedAtDeadline}));
        // A repeat in time is blocked and listed.
        bed.delegate->clear();
        EXPECT_TRUE(run(c.message).denied);
        EXPECT_EQ(bed.delegate->sinks(), (std::vector<Sink>{Sink::audit, Sink::blockedList}));
        EXPECT_EQ(bed.delegate->calls()[0].processEvent->actionId(), QMPolicyActionId::pinFolded);
    }
}

// A policy set to monitor or secure decides by itself, and only inherit looks at the maintenance
// mode. The maintenance id follows its own rule: an installation mode makes the launch
// monitor-only but leaves the id empty, while learning puts "m-1" on the report even where a
// secure policy goes on blocking.
TEST_F(PinfoldingExecuteEventMonitorTest, TheMonitorOnlyRuleFollowsThePolicyAndTheMaintenanceModesInForce) {
    const struct {
        const char* name;
        QMMonitorOnly setting;
        std::optional<QMMaintenanceType> mode;
        bool monitorOnly;
        std::string maintenanceId;
    } cases[] = {
        {"monitor", QMMonitorOnly::monitor, std::nullopt, true, ""},
        {"inherit under learning", QMMonitorOnly::inherit, QMMaintenanceType::learning, true, "m-1"},
        {"inherit under learning hash only", QMMonitorOnly::inherit, QMMaintenanceType::learningHashOnly,
         true, "m-1"},
        {"inherit under application monitor only", QMMonitorOnly::inherit,
         QMMaintenanceType::applicationMonitorOnly, true, "m-1"},
        {"inherit under installation", QMMonitorOnly::inherit, QMMaintenanceType::installation, true, ""},
        {"inherit under storage monitor only", QMMonitorOnly::inherit, QMMaintenanceType::storageMonitorOnly,
         false, ""},
        {"inherit without a mode", QMMonitorOnly::inherit, std::nullopt, false, ""},
        {"secure under learning", QMMonitorOnly::secure, QMMaintenanceType::learning, false, "m-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        setPolicies(c.setting);
        // `reset` does not touch the maintenance modes, so a case without one has to remove what
        // the case before it set.
        if (c.mode)
            bed.setMaintenanceMode(*c.mode, "m-1");
        else
            bed.database->maintenanceModeStorage()->replaceMaintenanceModes({});
        const Outcome outcome = run(execOf(confined, tool));
        EXPECT_EQ(outcome.denied, !c.monitorOnly);
        // Monitor-only gives an explicit allow rather than an empty answer: the confinement was
        // found and recorded and is merely not enforced.
        EXPECT_EQ(outcome.monitorAnswer,
                  c.monitorOnly ? QMESAuthResult::allowNoCaching : QMESAuthResult::blockNoCaching);
        EXPECT_EQ(count(Sink::audit), 1u);
        EXPECT_EQ(count(Sink::blockedList), c.monitorOnly ? 0u : 1u);
        const auto report = bed.delegate->calls().front().processEvent;
        ASSERT_TRUE(report);
        EXPECT_EQ(report->isProcessMonitoredOnly(), c.monitorOnly);
        EXPECT_EQ(report->maintenanceId(), c.maintenanceId);
    }
}

// For a login or a shell, the application responsible for it decides. For an ordinary application,
// its own confinement does, whatever is responsible for it: the plain application goes free under
// a confined one, and the confined one is blocked under a plain one.
TEST_F(PinfoldingExecuteEventMonitorTest, LoginsAndBareLaunchersAreDecidedByTheirConfinedResponsibleProcess) {
    constexpr pid_t kResponsible = 400;
    const struct {
        const char* name;
        std::string launcher;
        // When absent, the table stays empty.
        std::optional<std::string> responsible;  // none: the launcher is responsible for itself
        bool blocked;
        std::string matched;  // the launcher reported
        bool cached;
    } cases[] = {
        {"a login under a confined application", kLogin, confined, true, confined, false},
        {"a login under another application", kLogin, plain, false, "", false},
        // The machine's login, if any, is not the 64 bytes the message names:
        // judged without its content, it is kept by no entry.
        {"a login of its own", kLogin, std::nullopt, false, "", false},
        {"a shell under a confined application", shell, confined, true, confined, false},
        {"a shell under another application", shell, plain, false, "", false},
        {"an application under a confined one", plain, confined, false, "", true},
        {"a confined application under another", confined, plain, true, confined, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        std::map<pid_t, Process> table;
        if (c.responsible) {
            // Two entries are needed: one leads from the launcher's pid 300 to the responsible pid
            // 400, the other gives the path of 400, which is responsible for itself.
            table[kLauncherPid] = {kResponsible, c.launcher};
            table[kResponsible] = {kResponsible, *c.responsible};
        }
        test::ScopedResponsibleProcessTable scoped(table);
        const Outcome outcome = run(execOf(c.launcher, tool));
        EXPECT_EQ(outcome.denied, c.blocked);
        EXPECT_EQ(outcome.monitorAnswer,
                  c.blocked ? std::optional(QMESAuthResult::blockNoCaching) : std::nullopt);
        // An entry is found by the launcher's path. Had a shell's verdict been kept, it would be
        // given again under another responsible application, so the login and shell cases here
        // leave none, while the two ordinary applications do.
        EXPECT_EQ(hasPermitEntry(c.launcher) || hasPinfoldedEntry(c.launcher), c.cached);
        if (!c.blocked) continue;
        const auto report = bed.delegate->calls().front().processEvent;
        ASSERT_TRUE(report);
        // The report and the log line name the application whose confinement matched. For a login
        // or a shell that is the responsible one and not the launcher in the message.
        EXPECT_EQ(report->launchingProcessPath(), c.matched);
        EXPECT_EQ(report->path(), tool);
        EXPECT_EQ(pinfoldedLines(),
                  std::vector<std::string>{"Pinfolding Execute Event Monitor: Process execution " +
                                           c.matched + " has been pinfolded when launching file " + tool +
                                           ". Policy name: Confinement"});
    }
}

// The XPC launcher starts programs for others, so the real launcher has to come from the earlier
// record. A record serves one launch only; otherwise a later, unrelated launch of the same tool
// would be blamed on the confined application.
TEST_F(PinfoldingExecuteEventMonitorTest, AnXPCLaunchIsJudgedAgainstTheRecordedLauncherWhichIsUsedUp) {
    const auto record = [&] {
        fcntl->fcntLaunchingProcessEventStorage.insert(
            tool, ProcessInfoUtils::getProcessEvent(confined, "t", 500, "alice", QMEventActionType::execute));
    };
    record();
    auto outcome = run(execOf(kXPCProxy, tool));
    EXPECT_TRUE(outcome.denied);
    EXPECT_EQ(bed.delegate->calls().front().processEvent->launchingProcessPath(), confined);
    EXPECT_EQ(fcntl->fcntLaunchingProcessEventStorage.count(), 0);

    // Used up: the next launch is judged against the XPC launcher itself.
    outcome = run(execOf(kXPCProxy, tool));
    EXPECT_FALSE(outcome.denied);
    EXPECT_FALSE(outcome.monitorAnswer);

    // Another launcher's execution takes the record out and is judged alone.
    record();
    outcome = run(execOf(shell, tool));
    EXPECT_FALSE(outcome.monitorAnswer);
    EXPECT_EQ(fcntl->fcntLaunchingProcessEventStorage.count(), 0);
}

// The steps build on each other, so the caches are not cleared between them. The entry remembers
// the state last reported, and only a change is sent on: enforced, enforced, monitored, monitored,
// enforced gives reports at steps one, three and five.
TEST_F(PinfoldingExecuteEventMonitorTest,
       ARepeatFromTheEntryIsAuditedAndListedAndReachesTheServerOncePerState) {
    setPolicies(QMMonitorOnly::inherit);
    const struct {
        const char* name;
        std::optional<QMMaintenanceType> mode;
        bool denied;
        std::vector<Sink> sinks;
    } steps[] = {
        {"new", std::nullopt, true, {Sink::audit, Sink::blockedList, Sink::report}},
        {"repeat", std::nullopt, true, {Sink::audit, Sink::blockedList}},
        {"repeat under learning", QMMaintenanceType::learning, false, {Sink::audit, Sink::report}},
        {"again under learning", QMMaintenanceType::learning, false, {Sink::audit}},
        {"enforced again", std::nullopt, true, {Sink::audit, Sink::blockedList, Sink::report}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        bed.delegate->clear();
        if (step.mode)
            bed.setMaintenanceMode(*step.mode, "m-1");
        else
            bed.database->maintenanceModeStorage()->replaceMaintenanceModes({});
        const Outcome outcome = run(execOf(confined, tool));
        EXPECT_EQ(outcome.denied, step.denied);
        EXPECT_EQ(bed.delegate->sinks(), step.sinks);
        for (const auto& call : bed.delegate->calls()) {
            if (call.sink == Sink::report) {
                // The report carries the maintenance mode in force at its own launch, not the one
                // stored when the entry was made.
                EXPECT_EQ(call.processEvent->maintenanceId(), step.mode ? "m-1" : "");
            }
        }
    }
    // Of the five launches only the first one is logged; hits on the entry add no line, even when
    // the state changes.
    EXPECT_EQ(pinfoldedLines().size(), 1u);
}

// Two repeats after one change of state, the second decided while the first
// one's report is still under way: the server hears of the change once.
TEST_F(PinfoldingExecuteEventMonitorTest, RepeatsRacingAfterAStateChangeReachTheServerTwice) {
    setPolicies(QMMonitorOnly::inherit);
    const QMProcessEvent launching =
        ProcessInfoUtils::getProcessEvent(confined, "t", 700, "alice", QMEventActionType::execute);
    const QMProcessEvent launched =
        ProcessInfoUtils::getProcessEvent(tool, "t", 700, "alice", QMEventActionType::execute);
    ASSERT_EQ(monitor->handle(launching, launched), QMESAccessType::block);
    // The entry's reported state is set by the report, not by the decision. Without this wait the
    // state change below could overtake it and the outcome would depend on timing.
    monitor->waitForReports();
    ASSERT_TRUE(hasPinfoldedEntry(confined));

    bed.setMaintenanceMode(QMMaintenanceType::learning, "m-1");
    bed.delegate->clear();
    const auto gate = std::make_shared<GatedDelegate>(bed.delegate);
    // The monitor has no report under way at this point, so everything from here on passes the
    // gate.
    monitor->setEventsMonitorDelegate(gate);
    EXPECT_EQ(monitor->handle(launching, launched), QMESAccessType::allow);
    ASSERT_TRUE(gate->waitUntilHeld());
    // This returns while the first repeat's report is still held, which shows that deciding does
    // not wait for reporting. Both repeats are decided under learning before the entry has been
    // updated.
    EXPECT_EQ(monitor->handle(launching, launched), QMESAccessType::allow);
    gate->open();
    monitor->waitForReports();
    // The first repeat is audited and brings the change to the server. The second finds the change
    // already reported and is only audited.
    EXPECT_EQ(bed.delegate->sinks(), (std::vector<Sink>{Sink::audit, Sink::report, Sink::audit}));
}

// Repeats that arrive while a report is under way are queued, and each keeps the time and state of
// its own decision. Only t1 is held at the gate; t2 to t5 are reported together after it opens,
// when the maintenance mode has already changed back.
TEST_F(PinfoldingExecuteEventMonitorTest, RepeatsReportedInOnePassAreEachAuditedWithTheirOwnTimeAndState) {
    setPolicies(QMMonitorOnly::inherit);
    const auto event = [](const std::string& path, const std::string& time) {
        return ProcessInfoUtils::getProcessEvent(path, time, 700, "alice", QMEventActionType::execute);
    };
    const QMProcessEvent launching = event(confined, "t0");
    ASSERT_EQ(monitor->handle(launching, event(tool, "t0")), QMESAccessType::block);
    monitor->waitForReports();
    ASSERT_TRUE(hasPinfoldedEntry(confined));
    bed.delegate->clear();

    // The first repeat's report is held; the repeats decided meanwhile are
    // reported together once it is let go, across changes of state.
    const auto gate = std::make_shared<GatedDelegate>(bed.delegate);
    monitor->setEventsMonitorDelegate(gate);
    EXPECT_EQ(monitor->handle(launching, event(tool, "t1")), QMESAccessType::block);
    // The mode may change only once t1 is known to be at the gate; before that, t1 might still be
    // waiting to be taken up together with the later repeats.
    ASSERT_TRUE(gate->waitUntilHeld());
    bed.setMaintenanceMode(QMMaintenanceType::learning, "m-1");
    EXPECT_EQ(monitor->handle(launching, event(tool, "t2")), QMESAccessType::allow);
    EXPECT_EQ(monitor->handle(launching, event(tool, "t3")), QMESAccessType::allow);
    bed.database->maintenanceModeStorage()->replaceMaintenanceModes({});
    EXPECT_EQ(monitor->handle(launching, event(tool, "t4")), QMESAccessType::block);
    EXPECT_EQ(monitor->handle(launching, event(tool, "t5")), QMESAccessType::block);
    gate->open();
    monitor->waitForReports();

    // Each call as "sink time state"; a listing as "list".
    std::vector<std::string> seen;
    for (const auto& call : bed.delegate->calls()) {
        if (call.sink == Sink::blockedList) {
            seen.push_back("list");
            continue;
        }
        ASSERT_TRUE(call.processEvent);
        EXPECT_EQ(call.path, tool);
        const QMProcessEvent& reported = *call.processEvent;
        seen.push_back(std::string(call.sink == Sink::audit ? "audit " : "report ") + reported.timeStarted() +
                       (reported.isProcessMonitoredOnly() ? " monitored" : " enforced"));
    }
    // The entry begins as enforced from t0. t1 agrees with it, t2 turns it to monitored and is
    // reported, t3 agrees, t4 turns it back and is reported, and t5 agrees. A listing follows the
    // audit of the enforced repeats only.
    EXPECT_EQ(seen,
              (std::vector<std::string>{"audit t1 enforced", "list", "audit t2 monitored",
                                        "report t2 monitored", "audit t3 monitored", "audit t4 enforced",
                                        "list", "report t4 enforced", "audit t5 enforced", "list"}));
    // The entry keeps the last change, stored back from the pass's copy.
    const auto entry = bed.caches->pinfoldedProcessCache[confined];
    ASSERT_TRUE(entry && entry->size() == 1);
    const auto stored = entry->begin()->pointer()->launchingProcessInfo();
    ASSERT_TRUE(stored);
    // t5 brought no change and therefore did not replace the stored event, which is still the one
    // from t4.
    EXPECT_EQ(stored->timeStarted(), "t4");
    EXPECT_FALSE(stored->isProcessMonitoredOnly());
}

// The first round finds no entry and makes one under the policy's real name. The second finds it,
// renames the policy in the stored event, and expects the next repeat to be audited under the new
// name. Both rounds then compare a repeat, not the launch that made the entry.
TEST_F(PinfoldingExecuteEventMonitorTest, ARepeatReportsWhatItsEntryHoldsWhenItsPassBegins) {
    const auto event = [](const std::string& path) {
        return ProcessInfoUtils::getProcessEvent(path, "t", 700, "alice", QMEventActionType::execute);
    };
    const QMProcessEvent launching = event(confined), launched = event(tool);
    for (const char* policyName : {"Confinement", "Renamed"}) {
        SCOPED_TRACE(policyName);
        const auto entry = bed.caches->pinfoldedProcessCache[confined];
        if (!entry) {
            ASSERT_EQ(monitor->handle(launching, launched), QMESAccessType::block);
        } else {
            // Changed between passes, as no report of this monitor would.
            auto stored = entry->begin()->pointer()->launchingProcessInfo();
            ASSERT_TRUE(stored);
            stored->setPolicyName(policyName);
            // Changing the event read from the entry is not enough; it has to be stored back to
            // take effect.
            entry->begin()->pointer()->setLaunchingProcessInfo(std::move(stored));
        }
        monitor->waitForReports();
        bed.delegate->clear();
        ASSERT_EQ(monitor->handle(launching, launched), QMESAccessType::block);
        monitor->waitForReports();
        const auto calls = bed.delegate->calls();
        ASSERT_FALSE(calls.empty());
        ASSERT_TRUE(calls.front().processEvent);
        EXPECT_EQ(calls.front().processEvent->policyName(), policyName);
    }
}

// These launches are sorted out before any policy is looked at: although the launchers are
// confined, there is no answer, no entry and no record. The size in the message decides the empty
// case, as the tool itself has 64 bytes on disk.
TEST_F(PinfoldingExecuteEventMonitorTest, LaunchesThatNeedNoDecisionGetNoAnswer) {
    const struct {
        const char* name;
        MessageBuilder message;
        bool isSIPEnabled;
    } cases[] = {
        {"an empty file", execOf(confined, tool, 0), false},
        {"the staging folder while SIP is on", execOf(confined, kStaging), true},
        {"a file the agent cannot open while SIP is off", execOf(confined, folder / "missing"), false},
        {"a mapping of a file that is not executable", mmapOf(confined, tool, S_IFREG | 0644), false},
        {"a package opened by the installer", openOf(kInstaller, package), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The SIP setting is fixed when the monitor is built, so each case takes down the old
        // client and monitor and starts anew.
        stop();
        start(c.isSIPEnabled);
        reset();
        const Outcome outcome = run(c.message);
        EXPECT_FALSE(outcome.monitorAnswer);
        EXPECT_FALSE(outcome.denied);
        // The confined program and the installer are the launchers in the five cases, so these two
        // cover every place where an entry could have been left.
        for (const auto& launcher : {confined, std::string(kInstaller)})
            EXPECT_FALSE(hasPermitEntry(launcher) || hasPinfoldedEntry(launcher));
        EXPECT_TRUE(bed.delegate->calls().empty());
    }
}

// A child whose digest its user's lane had no time for was judged without
// it and allowed, and the permit that gave was kept: the same child, once the
// flood was over, started again from that entry, however its digest was
// confined. It is now confined where its digest could confine it, and no
// entry keeps that verdict.
TEST_F(PinfoldingExecuteEventMonitorTest, AChildJudgedShortOfTimeIsConfinedWhereItsDigestCouldBeAndNotKept) {
    // 32 shifted left by 20 is 33,554,432 bytes. Extending an empty file to that length takes up
    // hardly any disk space, yet hashing it still has to go through the whole length.
    constexpr int64_t kSize = int64_t{32} << 20;
    const std::string large = writeFile("large-forbidden", "");
    ASSERT_EQ(::truncate(large.c_str(), kSize), 0);
    // Hashed by the utility directly and not through the monitor's own hash storage, so the
    // monitor still has to read the file when it decides.
    const auto sha256 = HashUtils::sha256(large, HashUtils::decisionHashLimit);
    ASSERT_TRUE(sha256.has_value());
    setPolicies(QMMonitorOnly::secure, true,
                {std::string(SHA256Hash::fromHexStrWithoutSizeCheck(*sha256).hexStr())});

    // Guarded 20 ms from now on a clock that stands still: reading 32 MiB
    // takes longer than half of that at any rate the lanes assume.
    facility->setAuthAllowance(1s + 20ms);
    // Denied although the digest was not known: the policy has a rule by content that this file
    // might match. The verdict rests on a lack of time, and so neither kind of entry is kept.
    EXPECT_TRUE(run(execOf(confined, large, kSize)).denied);
    EXPECT_FALSE(hasPermitEntry(confined));
    EXPECT_FALSE(hasPinfoldedEntry(confined));

    facility->setAuthAllowance(10s);
    // With ten seconds there is time to hash the file, and the digest now matches the rule. Had
    // the first launch left a permit, this one would be allowed.
    EXPECT_TRUE(run(execOf(confined, large, kSize)).denied);
}

// The launcher has no file on disk, so it has no SHA-256 for an entry to hold. Each launch is
// decided from the start and logged anew: one line after the first, two after the second, where a
// hit on an entry would have left it at one.
TEST_F(PinfoldingExecuteEventMonitorTest, AConfinementWithoutTheLaunchersSHA256IsAnsweredButNotCached) {
    for (int launch = 1; launch <= 2; ++launch) {
        SCOPED_TRACE(launch);
        const Outcome outcome = run(execOf(goneConfined, tool));
        EXPECT_TRUE(outcome.denied);
        EXPECT_FALSE(hasPinfoldedEntry(goneConfined));
        EXPECT_EQ(pinfoldedLines().size(), static_cast<size_t>(launch));
    }
}

// Probing the caches and completing the events both need the MD5 of the two files. It is taken
// once and passed along, as a second read would cost time and might see a changed file.
TEST_F(PinfoldingExecuteEventMonitorTest, EachFilesMD5IsTakenOnceInADecisionAndHandedOn) {
    // Unsigned files: the events carry no CD hash.
    md5Markers = {{confined, std::string(32, 'A')}, {tool, std::string(32, 'B')}};
    const QMProcessEvent launching =
        ProcessInfoUtils::getProcessEvent(confined, "t", 700, "alice", QMEventActionType::execute);
    const QMProcessEvent launched =
        ProcessInfoUtils::getProcessEvent(tool, "t", 700, "alice", QMEventActionType::execute);
    ASSERT_FALSE(launching.executableHashInfo().cdhash);
    EXPECT_EQ(monitor->handle(launching, launched), QMESAccessType::block);
    monitor->waitForReports();
    // Counted after the reports are done, so a read made while reporting would show up here as
    // well.
    EXPECT_EQ(md5CallCounts(), (std::map<std::string, int>{{confined, 1}, {tool, 1}}));
    // Handed on: the completed events carry the MD5s taken for the probe.
    const auto report = bed.delegate->calls().front().processEvent;
    ASSERT_TRUE(report && report->executableHashInfo().md5Hash);
    EXPECT_EQ(report->executableHashInfo().md5Hash->hexStr(), std::string(32, 'A'));
    const auto entries = bed.caches->pinfoldedProcessCache[confined];
    ASSERT_TRUE(entries && entries->size() == 1);
    // The entry knows the launched file by its marker MD5 together with its binding, not by the
    // MD5 alone. A file with the same MD5 but another state on disk would not match.
    EXPECT_EQ(entries->begin()->operator->()->processHash().container(), boundKey(tool, 'B'));
}

TEST_F(PinfoldingExecuteEventMonitorTest, AConfinementEntryWithoutItsEventIsAnErrorAndNoAnswer) {
    md5Markers = {{confined, std::string(32, 'A')}, {tool, std::string(32, 'B')}};
    // Both keys, the user and the paths are chosen to match the launch below, so the entry is
    // really found. Only the stored event is left out, which the monitor needs to answer from it.
    bed.caches->pinfoldedProcessCache.insert(
        confined, SharedCacheValue<CacheApplicationPinfoldedEvent>::make(
                      MD5Hash::fromHexStrWithoutSizeCheck(boundKey(confined, 'A')),
                      MD5Hash::fromHexStrWithoutSizeCheck(boundKey(tool, 'B')), "alice", tool, confined,
                      bed.clock->now()));
    const QMProcessEvent launching =
        ProcessInfoUtils::getProcessEvent(confined, "t", 700, "alice", QMEventActionType::execute);
    const QMProcessEvent launched =
        ProcessInfoUtils::getProcessEvent(tool, "t", 700, "alice", QMEventActionType::execute);
    // A found entry that cannot be used gives no answer. The launch is not quietly decided anew,
    // and nothing is audited.
    EXPECT_EQ(monitor->handle(launching, launched), std::nullopt);
    monitor->waitForReports();
    const auto errors = bed.logger->messages("error");
    EXPECT_EQ(std::ranges::count(errors, "Pinfolding Execute Event Monitor: Wrong type of cached process"),
              1);
    EXPECT_TRUE(bed.delegate->calls().empty());
}

// A program that starts itself (a script re-running its interpreter, a tool
// re-executing) is one file on both sides of the decision.
TEST_F(PinfoldingExecuteEventMonitorTest, AProgramStartingItselfHashesItsFileTwice) {
    md5Markers = {{shell, std::string(32, 'S')}};
    const QMProcessEvent self =
        ProcessInfoUtils::getProcessEvent(shell, "t", 700, "alice", QMEventActionType::execute);
    ASSERT_FALSE(self.executableHashInfo().cdhash);
    EXPECT_EQ(monitor->handle(self, self), std::nullopt);
    // One read serves both sides: launcher and launched are the same file, and the count is 1
    // rather than 2.
    EXPECT_EQ(md5CallCounts(), (std::map<std::string, int>{{shell, 1}}));
    const auto entries = bed.caches->permittedPinfoldedProcessEventsCache[shell];
    ASSERT_TRUE(entries && entries->size() == 1);
    // The permit made just before is found under the shell's own path, with the shell as the
    // launched file too.
    EXPECT_EQ(monitor->handle(self, self), QMESAccessType::allow);
}

// An MD5 once taken is kept for as long as the file's state on disk is the same. Rewriting the
// tool therefore costs one new read, while the untouched launcher is not read again.
TEST_F(PinfoldingExecuteEventMonitorTest, AnUnchangedUnsignedFileIsNotHashedAgainButAChangedOneIs) {
    const QMProcessEvent launching =
        ProcessInfoUtils::getProcessEvent(plain, "t", 700, "alice", QMEventActionType::execute);
    // Builds a new event at each use, so it describes the tool as it is at that moment and not as
    // it was before it was rewritten.
    const auto launchedNow = [&] {
        return ProcessInfoUtils::getProcessEvent(tool, "t", 700, "alice", QMEventActionType::execute);
    };
    EXPECT_FALSE(monitor->handle(launching, launchedNow()));
    // Changes to the storage are written through a queue. Without this wait the repeat could come
    // before they are in place and read the files again.
    bed.hashes->baselineInternalStorage().waitForQueuedChanges();
    EXPECT_EQ(md5CallCounts(), (std::map<std::string, int>{{plain, 1}, {tool, 1}}));

    EXPECT_EQ(monitor->handle(launching, launchedNow()), QMESAccessType::allow);
    EXPECT_EQ(md5CallCounts(), (std::map<std::string, int>{{plain, 1}, {tool, 1}}));

    // Same size, new content: its change time moves on.
    writeFile("tool", std::string(64, 'T'));
    // An empty answer means a fresh decision: the permit belonged to the old content and did not
    // match. The tool's count goes from 1 to 2, and the launcher's stays at 1.
    EXPECT_FALSE(monitor->handle(launching, launchedNow()));
    EXPECT_EQ(md5CallCounts(), (std::map<std::string, int>{{plain, 1}, {tool, 2}}));
}

// A shell's entries are found by the shell alone, whichever application is
// responsible for it: an answer its responsible process gave must not be
// kept there.
TEST_F(PinfoldingExecuteEventMonitorTest, AShellCarriesNoAnswerFromOneResponsibleApplicationToAnother) {
    constexpr pid_t kUnconfinedTerminal = 400;
    constexpr pid_t kConfinedApplication = 500;
    const std::map<pid_t, Process> processes = {{kUnconfinedTerminal, {kUnconfinedTerminal, plain}},
                                                {kConfinedApplication, {kConfinedApplication, confined}}};
    const struct {
        const char* name;
        std::vector<std::pair<pid_t, bool>> launches;  // responsible process, blocked
    } orders[] = {
        {"unconfined first", {{kUnconfinedTerminal, false}, {kConfinedApplication, true}}},
        {"confined first", {{kConfinedApplication, true}, {kUnconfinedTerminal, false}}},
    };
    for (const auto& order : orders) {
        SCOPED_TRACE(order.name);
        reset();
        // There is no `reset` between the two launches of an order, since an entry left by the
        // first is just what could spoil the second. Both orders are tried because a kept permit
        // and a kept confinement would do opposite harm.
        for (const auto& [responsible, blocked] : order.launches) {
            auto table = processes;
            table[kLauncherPid] = {responsible, shell};
            test::ScopedResponsibleProcessTable scoped(table);
            EXPECT_EQ(run(execOf(shell, tool)).denied, blocked);
        }
    }
}

// A repeat answered from the confinement entry is the same confinement as the
// first launch: the launched file, blocked by its policy, in the monitor-only
// state it was reported in, so that a monitor-only repeat is no change of
// state to report to the server again.
TEST_F(PinfoldingExecuteEventMonitorTest, ARepeatIsReportedAsTheLaunchedFileUnderItsPolicyNotAsTheLauncher) {
    const struct {
        const char* name;
        QMMonitorOnly setting;
        bool monitorOnly;
        std::vector<Sink> repeatSinks;
    } cases[] = {
        {"enforced", QMMonitorOnly::secure, false, {Sink::audit, Sink::blockedList}},
        {"monitor only", QMMonitorOnly::monitor, true, {Sink::audit}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        setPolicies(c.setting);
        run(execOf(confined, tool));
        const auto first = bed.delegate->calls().front().processEvent;
        ASSERT_TRUE(first);
        // Only the delegate is cleared. The entry has to stay, or the second launch would be a
        // first one again.
        bed.delegate->clear();
        ASSERT_EQ(run(execOf(confined, tool)).denied, !c.monitorOnly);
        const auto calls = bed.delegate->calls();
        ASSERT_EQ(bed.delegate->sinks(), c.repeatSinks);
        const auto& repeat = calls[0].processEvent;
        ASSERT_TRUE(repeat);
        EXPECT_EQ(repeat->path(), tool);
        EXPECT_EQ(repeat->launchingProcessPath(), confined);
        EXPECT_EQ(repeat->policyName(), "Confinement");
        EXPECT_EQ(repeat->applicationAccessId(), "1");
        // The action reads pinfolded even when the launch was let through; whether it was enforced
        // is told by the monitor-only flag alone.
        EXPECT_EQ(repeat->actionId(), QMPolicyActionId::pinFolded);
        EXPECT_EQ(repeat->isProcessMonitoredOnly(), c.monitorOnly);
        EXPECT_EQ(repeat->timeStarted(), first->timeStarted());
        if (!c.monitorOnly) {
            EXPECT_EQ(calls[1].path, tool);
            EXPECT_EQ(calls[1].actionId, QMPolicyActionId::pinFolded);
        }
    }
}

// Eight threads decide the same two launches while the maintenance mode switches. The answers may
// change with the mode, so only what holds in both states is checked.
TEST_F(PinfoldingExecuteEventMonitorTest, LaunchesDecidedSideBySideShareTheirEntries) {
    setPolicies(QMMonitorOnly::inherit);
    const auto event = [](const std::string& path) {
        return ProcessInfoUtils::getProcessEvent(path, "t", 700, "alice", QMEventActionType::execute);
    };
    const QMProcessEvent confinedLauncher = event(confined), plainLauncher = event(plain),
                         launched = event(tool);
    std::atomic<int> unexpected{0};
    std::vector<std::thread> callers;
    for (int caller = 0; caller < 8; ++caller) {
        callers.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                const auto confinedAnswer = monitor->handle(confinedLauncher, launched);
                const auto plainAnswer = monitor->handle(plainLauncher, launched);
                // The confined launcher gets block or allow depending on the mode, but always some
                // answer. The plain one gets an empty answer at first and an allow from its entry
                // later, but no block.
                if (!confinedAnswer || plainAnswer == QMESAccessType::block) ++unexpected;
            }
        });
    }
    // Monitor-only comes and goes while they run.
    for (int i = 0; i < 20; ++i) {
        if (i % 2 == 0)
            bed.setMaintenanceMode(QMMaintenanceType::learning, "m-1");
        else
            bed.database->maintenanceModeStorage()->replaceMaintenanceModes({});
    }
    for (auto& caller : callers) caller.join();
    // The callers are joined first, so no further report can be queued while this waits.
    monitor->waitForReports();
    EXPECT_EQ(unexpected.load(), 0);
    // Several threads may find no entry at the same moment and each make one; they still have to
    // end up as a single entry per launcher.
    EXPECT_EQ(bed.caches->pinfoldedProcessCache[confined]->size(), 1u);
    EXPECT_EQ(bed.caches->permittedPinfoldedProcessEventsCache[plain]->size(), 1u);
    // 8 threads times 50 rounds make 400 confined launches, each audited once whatever the state.
    // The 400 plain launches add nothing.
    EXPECT_EQ(count(Sink::audit), 400u);
}

// A look-alike of a large program: the same size, head and tail, and so the
// same sampled MD5, with another middle.
std::string largeProgram(char middle) {
    constexpr std::size_t kBlock = static_cast<std::size_t>(HashUtils::largeFileLimit);
    // The two outer blocks are each as long as the large-file limit, so the 4096 bytes between
    // them lie outside what is sampled from head and tail.
    return std::string(kBlock, 'h') + std::string(4096, middle) + std::string(kBlock, 't');
}

// A permit keeps the status of the file it was read from: a look-alike put
// where the permitted program ran is decided afresh, not answered by it.
TEST_F(PinfoldingExecuteEventMonitorTest, ALookAlikeWhereAPermittedProgramRanMissesItsPermit) {
    const std::string permitted = largeProgram('a');
    const std::string lookAlike = largeProgram('b');
    // Writing over keeps the same file and changes its content and times. The other two put a
    // different file under the same path, so an entry bound to the path or to the times alone
    // would not catch all of them.
    const struct {
        const char* name;
        std::function<void(const std::string& path)> putInPlace;
    } cases[] = {
        {"written over",
         [&](const std::string& path) { std::ofstream(path, std::ios::binary) << lookAlike; }},
        {"renamed over",
         [&](const std::string& path) {
             std::filesystem::rename(writeFile("elsewhere/renamed", lookAlike), path);
         }},
        {"hard-linked in",
         [&](const std::string& path) {
             const std::string other = writeFile("elsewhere/linked", lookAlike);
             // A hard link cannot be created over an existing file, so the old one has to go
             // first.
             std::filesystem::remove(path);
             std::filesystem::create_hard_link(other, path);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        const std::string child = writeFile(std::string("large/") + c.name, permitted);
        // Times of its own, so that writing it over moves them within one
        // tick of the file system's clock too.
        const struct timespec past[2] = {{1'000'000, 0}, {1'000'000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, child.c_str(), past, 0), 0);
        // Both versions have the same size, so this one message stays true after the swap and
        // nothing in it gives the change away.
        const MessageBuilder launch = execOf(confined, child, std::ssize(permitted));
        EXPECT_EQ(run(launch).monitorAnswer, std::nullopt);
        ASSERT_TRUE(hasPermitEntry(confined));
        EXPECT_TRUE(run(launch).monitorAnswer.has_value()) << "the repeat, from the permit";

        c.putInPlace(child);
        // Makes sure the case tests what it means to: if the two MD5s differed, the permit would
        // miss for that reason alone.
        ASSERT_EQ(HashUtils::md5(child, std::ssize(lookAlike)),
                  HashUtils::md5(writeFile("elsewhere/original", permitted), std::ssize(permitted)));
        // Decided afresh. The messages carry what the platform gives an
        // unsigned program, the CD hash of zeros, which names no file either.
        EXPECT_EQ(run(launch).monitorAnswer, std::nullopt);
    }
}

// The message names the file's size: a file that is another size when
// opened is not read at all (its MD5 would otherwise read what its owner
// made it, hundreds of gigabytes at no cost to him), is judged by the rules
// that need no content, and is kept by no entry.
TEST_F(PinfoldingExecuteEventMonitorTest, AFileLargerWhenOpenedThanItsMessageSaysIsNotReadNorCached) {
    const struct {
        const char* name;
        std::string child;
        bool denied;
    } cases[] = {
        {"a forbidden program", tool, true},
        {"a program the confinement lets start", plain, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        // 200 shifted left by 30 is 214,748,364,800 bytes, made without writing any content. The
        // message below speaks of 100,000 bytes, so the mismatch shows as soon as the file is
        // opened.
        std::filesystem::resize_file(c.child, uintmax_t{200} << 30);
        // The second launch shows that the first left nothing behind: its verdict is the same, and
        // there is still no entry.
        for (int launch = 1; launch <= 2; ++launch) {
            SCOPED_TRACE(launch);
            EXPECT_EQ(run(execOf(confined, c.child, 100'000)).denied, c.denied);
            EXPECT_FALSE(hasPermitEntry(confined) || hasPinfoldedEntry(confined));
        }
        // The tool is still denied, since its path is enough for that rule. The MD5 hook was not
        // called for the file in either launch.
        EXPECT_EQ(md5CallCounts().count(c.child), 0u);
        std::filesystem::resize_file(c.child, 64);
    }
}

// A file that cannot be read is judged without its content: before, it got
// no answer and so left its confinement.
TEST_F(PinfoldingExecuteEventMonitorTest, AForbiddenProgramThatCannotBeReadIsStillBlockedAndNotCached) {
    md5Markers.clear();
    const std::string unreadable = tool;
    // A read error stands for every reason a read fails.
    stop();
    monitor = std::make_shared<PinfoldingExecuteEventMonitor>(
        bed.hashes, bed.database, bed.policies, bed.caches, fcntl, bed.fileInstalls, bed.clock, false,
        [&](const std::string& path, int descriptor, int64_t size,
            uint64_t limit) -> std::optional<std::string> {
            // Only the launched file fails. The launcher is still read as usual, so the missing
            // entry is due to the launched file alone.
            if (path == unreadable) return std::nullopt;
            return pinfoldingMD5OfDescriptor(path, descriptor, size, limit);
        });
    monitor->setEventsMonitorDelegate(bed.delegate);
    const auto event = [](const std::string& path) {
        return ProcessInfoUtils::getProcessEvent(path, "t", 700, "alice", QMEventActionType::execute);
    };
    for (int launch = 1; launch <= 2; ++launch) {
        SCOPED_TRACE(launch);
        EXPECT_EQ(monitor->handle(event(confined), event(unreadable)), QMESAccessType::block);
        EXPECT_FALSE(hasPermitEntry(confined) || hasPinfoldedEntry(confined));
    }
    // The client is already gone, so `TearDown` will not wait for this monitor. Its hook refers to
    // a local variable of this test, so its work has to be finished before the test returns.
    monitor->waitForReports();
}

// A verdict given while its user's lane had no room for a read holds for
// that launch alone: the next launch, with room, is decided and kept.
TEST_F(PinfoldingExecuteEventMonitorTest, ALaunchJudgedOnAShortageOfItsUsersLaneIsKeptByNoEntry) {
    const auto lanes = QMUserWorkLanes::create(bed.clock);
    const auto event = [](const std::string& path) {
        return ProcessInfoUtils::getProcessEvent(path, "t", 700, "alice", QMEventActionType::execute);
    };
    // Larger than a lane reads at once: its SHA-256 needs a place on it.
    const auto heavy = static_cast<uintmax_t>(QMUserWorkLanes::kHeavyBytes) + 1;
    const struct {
        const char* name;
        std::string child;
        std::optional<QMESAccessType> answer;
    } cases[] = {
        {"a forbidden program", tool, QMESAccessType::block},
        {"a program the confinement lets start", plain, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        std::filesystem::resize_file(c.child, heavy);
        {
            // No time left: no heavy read of this decision may start.
            const QMUserWorkLanes::Decision full(*lanes, 501, bed.clock->uptimeNanoseconds());
            EXPECT_EQ(monitor->handle(event(confined), event(c.child)), c.answer);
            // Makes sure the lack of time really was met; otherwise the missing entry below would
            // prove nothing.
            ASSERT_TRUE(full.isJudgedOnAShortage());
            EXPECT_FALSE(hasPermitEntry(confined) || hasPinfoldedEntry(confined));
        }
        {
            // 3,600,000,000,000 nanoseconds are one hour, so time is no reason to put off the
            // read. The answer is the same as before, but now it is kept.
            const QMUserWorkLanes::Decision roomy(*lanes, 501,
                                                  bed.clock->uptimeNanoseconds() + 3'600'000'000'000);
            EXPECT_EQ(monitor->handle(event(confined), event(c.child)), c.answer);
            EXPECT_TRUE(hasPermitEntry(confined) || hasPinfoldedEntry(confined));
        }
        // Back to the 64 bytes the fixture wrote.
        std::filesystem::resize_file(c.child, 64);
    }
    monitor->waitForReports();
}

// A child its confinement forbids by content, judged while its user's lane
// has no time to read that content, is blocked, kept by no entry and counted
// on the lane; one forbidden by what needs no content is judged as ever.
TEST_F(PinfoldingExecuteEventMonitorTest, AChildForbiddenByContentIsBlockedWhenThereIsNoTimeToReadIt) {
    // One file a case: the hash cache keeps a file's digests once read.
    const auto heavyFile = [&](const std::string& name) {
        // The name is also the content, so the three files differ in their digests and a rule for
        // one cannot match another.
        const std::string path = writeFile("content/" + name, name);
        std::filesystem::resize_file(path, static_cast<uintmax_t>(QMUserWorkLanes::kHeavyBytes) + 1);
        return path;
    };
    const std::string byHash = heavyFile("by-hash");
    const std::string byPath = heavyFile("by-path");
    const std::string notForbidden = heavyFile("not-forbidden");
    const auto event = [](const std::string& path) {
        return ProcessInfoUtils::getProcessEvent(path, "t", 700, "alice", QMEventActionType::execute);
    };
    const struct {
        const char* name;
        std::string child;
        std::string forbiddenPath;
        std::string forbiddenHash;
        std::optional<QMESAccessType> answer;
    } cases[] = {
        {"forbidden by its SHA-256", byHash, "", *HashUtils::sha256(byHash), QMESAccessType::block},
        {"forbidden by its path", byPath, byPath, "", QMESAccessType::block},
        {"another path forbidden", notForbidden, folder / "elsewhere", "", std::nullopt},
    };
    const std::string denials =
        "decisions of uid 501 denied: a rule by content could deny what there was no "
        "time to read";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        const QMPinfoldingPolicy confinement(false, false, false, {}, {}, {{"Forbidden", "forbidden"}});
        // Set up per case instead of through `setPolicies`, so that the forbidden application has
        // exactly one file entry, by path or by digest. Otherwise a case could be blocked by an
        // entry that is not its own.
        bed.policies->setPolicies(
            {policy("1", "Confinement", "confined", QMMonitorOnly::secure, true, confinement),
             policy("2", "Forbidden tools", "forbidden", QMMonitorOnly::secure, false, std::nullopt)},
            {QMApplicationFile(1, "apps", confined, "", QMCertificateData(), "", "confined", "", -1, -1,
                               QMTransactionType::add, 0),
             QMApplicationFile(2, "apps", c.forbiddenPath, c.forbiddenHash, QMCertificateData(), "",
                               "forbidden", "", -1, -1, QMTransactionType::add, 0)},
            {}, {});
        // Marks where this case's log begins, so a line left by an earlier case is not counted for
        // this one.
        const std::size_t before = bed.infoLines().size();
        auto lanes = QMUserWorkLanes::create(bed.clock);
        {
            // No time left: no heavy read of this decision may start.
            const QMUserWorkLanes::Decision full(*lanes, 501, bed.clock->uptimeNanoseconds());
            EXPECT_EQ(monitor->handle(event(confined), event(c.child)), c.answer);
            EXPECT_TRUE(full.isJudgedOnAShortage());
            EXPECT_FALSE(hasPermitEntry(confined) || hasPinfoldedEntry(confined));
        }
        {
            const QMUserWorkLanes::Decision roomy(*lanes, 501,
                                                  bed.clock->uptimeNanoseconds() + 3'600'000'000'000);
            // With an hour to spare the file is read and the answer stays the same: having no time
            // neither blocked something harmless by a path rule nor let a forbidden file through.
            EXPECT_EQ(monitor->handle(event(confined), event(c.child)), c.answer);
        }
        monitor->waitForReports();
        // What the lane had not written yet, it writes as it goes.
        lanes.reset();
        const auto lines = bed.infoLines();
        const bool counted =
            std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end(),
                        [&](const std::string& line) { return line.find(denials) != line.npos; });
        EXPECT_EQ(counted, c.answer.has_value());
    }
}

}  // namespace
}  // namespace qm::pinfolding_execute_event_monitor_tests
