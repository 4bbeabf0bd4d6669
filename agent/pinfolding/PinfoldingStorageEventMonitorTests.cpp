#include "agent/pinfolding/PinfoldingStorageEventMonitor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/application-control/testing/ApplicationControlTestbed.h"
#include "agent/endpoint-security/PinfoldingStorageEventsClient.h"
#include "platform/endpoint-security/QMESFacility.h"
#include "platform/endpoint-security/QMESMessageBuilder.h"
#include "shared/base/testing/ResponsibleProcessTable.h"
#include "shared/disk/DiskTracker.h"
#include "shared/disk/testing/FakeDiskTracker.h"
#include "shared/files/HashUtils.h"

namespace qm::pinfolding_storage_event_monitor_tests {
namespace {

using namespace std::chrono_literals;
using es::MessageBuilder;
using Sink = test::RecordingEventsMonitorDelegate::Sink;
using Process = test::ResponsibleProcessTable::Process;

// The gaps leave room for offsets. The concurrent test goes up to 300 + 40 + 39 = 379, which still
// lies below the tool's 400, so no two roles share a process.
constexpr pid_t kAppPid = 300;
constexpr pid_t kToolPid = 400;
constexpr pid_t kTerminalPid = 500;
// These three paths only appear in messages and rules; no test creates the files. One lies under
// the denied folder, one under the permitted folder, and one matches no rule of the fixture's
// policy.
constexpr const char* kSecret = "/Secret/plans.txt";
constexpr const char* kWork = "/Work/notes.txt";
constexpr const char* kOther = "/Other/letter.txt";

// Opens are answered with the flags they may keep, none for a denial.
bool isDenial(const es::Answer& answer) {
    // An open carries its verdict in the flags and leaves the result unused, while other kinds,
    // such as the rename, are answered with a plain result. Reading the wrong one of the two would
    // misjudge the answer.
    return answer.flagsAnswer ? answer.flags == 0 : answer.result == ES_AUTH_RESULT_DENY;
}

// Passes every call on to the monitor and keeps its answers, so a test sees
// what the monitor answered and what the client made of it.
class RecordingStorageDecider final : public PinfoldingStorageDecider {
  public:
    explicit RecordingStorageDecider(std::shared_ptr<PinfoldingStorageEventMonitor> monitor)
        : monitor_(std::move(monitor)) {
        // The client is given this object and not the monitor, so the running state has to be set
        // here; nothing else in the fixture sets it.
        setRunning(true);
    }
    std::optional<QMESAuthResult> handleFileAccessEvent(QMESAuthEventType eventType,
                                                        const QMProcessEvent& processEvent,
                                                        const QMESProcess& process, const QMESFile& file,
                                                        QMEventActionType action) override {
        // The monitor is called before the lock is taken, so accesses delivered side by side are
        // still decided side by side. The price is that the answers are kept in the order they
        // were finished, which need not be the order of delivery.
        auto answer = monitor_->handleFileAccessEvent(eventType, processEvent, process, file, action);
        std::lock_guard lock(mutex_);
        answers_.push_back(answer);
        return answer;
    }
    void addFcntlEvent(const QMESFcntlEventMessage<QMESNotifyEventType>& message,
                       QMProcessEvent processEvent) override {
        monitor_->addFcntlEvent(message, std::move(processEvent));
    }
    // Hands over the answers and leaves the list empty, so calling it before a delivery throws
    // away older answers and calling it afterwards yields those of that delivery alone.
    std::vector<std::optional<QMESAuthResult>> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(answers_, {});
    }

  private:
    const std::shared_ptr<PinfoldingStorageEventMonitor> monitor_;
    std::mutex mutex_;
    std::vector<std::optional<QMESAuthResult>> answers_;
};

// Hands everything on to `inner`, but holds the first live-audit call while
// closed, so a test can decide accesses while a report is under way.
class GatedDelegate final : public EventsMonitorDelegate {
  public:
    explicit GatedDelegate(std::shared_ptr<EventsMonitorDelegate> inner) : inner_(std::move(inner)) {}

    // Waits (bounded) until a report is held at the gate.
    bool waitUntilHeld() {
        // The flag is never lowered again, so a report that reached the gate before this call
        // counts as well. After 20 seconds without one the result is false, and the caller's
        // assertion fails instead of hanging.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] { return held_; });
    }
    // Opening is final: the gate stays open for each later audit call, which then passes without
    // waiting.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

    // The audit is the first sink a report reaches, so holding this call also holds back the rest
    // of that report. Waiting gives up the mutex, which lets open() get in. The inner delegate is
    // called after the lock's scope has ended, and a gate nobody opens lets the call through after
    // 20 seconds, so the reports queue can't stay stuck.
    void addRealtimeAuditEvent(const QMEventInfo& event) override {
        {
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

// The monitor behind the pinfolding events client, on the facility
// stand-in, over a policy store where the application "Confined" (a bundled
// and a bare program) may not read "/Secret", may write "/Work", and has no
// rule for anything else.
class PinfoldingStorageEventMonitorTest : public ::testing::Test {
  protected:
    // The order matters: the policies are in place before the monitor exists, the monitor has its
    // delegate before the client can send it anything, and the journal is cleared last. Without
    // that last step, calls recorded while the client started would be counted among a test's own.
    void SetUp() override {
        bed.loadDatabase();
        facility->setAuthAllowance(10s);
        setPolicies(QMMonitorOnly::secure);
        monitor = std::make_shared<PinfoldingStorageEventMonitor>(bed.hashes, bed.database, bed.policies,
                                                                  storagePolicies, bed.caches, fcntl,
                                                                  bed.fileInstalls, bed.clock);
        monitor->setEventsMonitorDelegate(bed.delegate);
        recorder = std::make_shared<RecordingStorageDecider>(monitor);
        client = PinfoldingStorageEventsClient::create(recorder, std::make_shared<ESExclusionRules>(),
                                                       guardQueue, bed.clock, bed.usernames);
        client->start();
        facility->clearJournal();
    }

    // The client goes first so that no new event can reach the monitor, and the reports are waited
    // for last, when nothing can queue another. Otherwise a late report could still be running
    // while the test bed it writes to is destroyed.
    void TearDown() override {
        client->stop();
        client.reset();
        EXPECT_TRUE(facility->waitUntilReleased());
        EXPECT_TRUE(facility->waitUntilNoClients());
        monitor->waitForReports();
    }

    // Writing to a path that exists truncates and refills the same file, so it keeps its inode;
    // the look-alike test relies on this to tell overwriting from renaming. The member
    // initializers below call this too, which is why the folder must be declared ahead of them.
    std::string writeFile(const std::string& relative, const std::string& content) {
        const std::filesystem::path path = folder / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }

    // Replaces the whole table, nothing is merged. Each entry maps a process to its responsible
    // process and its own path: {400, {300, tool}} says that process 300 answers for the tool, and
    // {300, {300, confined}} that the application answers for itself.
    void setResponsibleProcesses(std::map<pid_t, Process> table) {
        processes.reset();
        processes.emplace(std::move(table));
    }

    // The application id ties the policy to the files listed with the same id, and it also gives
    // the application name seen in reports, for example "confined" becomes "application confined".
    // Testing and moving the confinement in one argument list is fine in either order, because an
    // optional that was moved from still holds a value.
    static QMApplicationPolicy policy(std::string id, std::string name, std::string applicationId,
                                      QMMonitorOnly monitorOnly,
                                      std::optional<QMPinfoldingPolicy> confinement) {
        return QMApplicationPolicy(
            std::move(id), std::nullopt, std::move(name), applicationId, "application " + applicationId,
            QMPolicyActionIdStr::permit, {}, {}, "app", monitorOnly, true, 1, std::nullopt, std::nullopt,
            std::nullopt, confinement.has_value(), false, true, std::nullopt, std::move(confinement), true);
    }

    // Replaces all policies and files, so calling it again restores the confinement after a test
    // has emptied the store. A denied read rules out writing as well, and a permitted write also
    // covers reading: opening "/Secret" for writing is blocked, while a plain read of "/Work"
    // passes.
    void setPolicies(QMMonitorOnly monitorOnly) {
        const QMPinfoldingPolicy confinement(
            false, true, false,
            {QMPinfoldingFilePolicy("/Secret/*", QMPinfoldingAction::deny, QMPinfoldingFilePermission::read),
             QMPinfoldingFilePolicy("/Work/*", QMPinfoldingAction::permit,
                                    QMPinfoldingFilePermission::write)},
            {}, {});
        std::vector<QMApplicationFile> files;
        int64_t n = 0;
        // The three programs get the ids 1 to 3 and share one application id, so the same
        // confinement holds for each. The plain program, the terminal and the tool are left out on
        // purpose, which makes them unconfined.
        for (const auto& path : {confined, bareConfined, goneConfined})
            files.emplace_back(++n, "apps", path, "", QMCertificateData(), "", "confined", "", -1, -1,
                               QMTransactionType::add, 0);
        bed.policies->setPolicies({policy("1", "Confinement", "confined", monitorOnly, confinement)},
                                  std::move(files), {}, {});
    }

    // A storage policy naming `path`, of the given action.
    void setStoragePolicy(const std::string& path, QMPolicyActionIdStr action) {
        // The list is replaced, so at most this one storage policy is in force afterwards. Its
        // name is what the monitor's log line quotes when the policy decides.
        storagePolicies->setStoragePolicies(
            {QMStoragePolicy("s", {}, {path}, {}, {}, action, std::nullopt, true, {},
                             QMStoragePolicyType::read, QMEncryptionStatus::all, "Shared files", false)});
    }

    // The byte fills the whole CD hash, so two specs with the same path and byte stand for the
    // same code even when their process ids differ. The size of 64 matches the length of the
    // program files the fixture writes.
    static es::ProcessSpec program(const std::string& path, pid_t pid = kAppPid, uint8_t cdhashByte = 0) {
        es::ProcessSpec spec = es::process(path, pid);
        spec.executable.size = 64;
        spec.cdhash.fill(cdhashByte);
        return spec;
    }
    // The file size of 120 travels with the message, and the reports are expected to repeat it.
    // Adding FWRITE to the flags turns the access from a read into a write.
    static MessageBuilder openOf(const es::ProcessSpec& opener, const std::string& file,
                                 int32_t flags = FREAD) {
        return MessageBuilder::auth(ES_EVENT_TYPE_AUTH_OPEN).from(opener).open(es::file(file, 120), flags);
    }

    struct Outcome {
        // One message can lead to several answers here, as a rename is judged for its source and
        // for its destination. An empty element means that the monitor made no decision.
        std::vector<std::optional<QMESAuthResult>> monitorAnswers;
        bool denied = false;
        bool cache = false;
        bool muted = false;  // the process was muted for the kind
    };
    // Clears what earlier deliveries left, sends one message and returns once everything it caused
    // is over. The reports must be waited for after the facility is idle: that wait covers reports
    // already queued, and handling the event is what queues them. The delegate can therefore be
    // checked as soon as this returns.
    Outcome run(const MessageBuilder& message) {
        facility->clearJournal();
        recorder->take();
        EXPECT_EQ(facility->deliver(message), 1u);
        facility->waitUntilIdle();
        facility->waitUntilReleased();
        monitor->waitForReports();
        Outcome outcome;
        outcome.monitorAnswers = recorder->take();
        const auto answers = facility->answers();
        EXPECT_EQ(answers.size(), 1u);
        if (!answers.empty()) {
            outcome.denied = isDenial(answers.back());
            outcome.cache = answers.back().cache;
        }
        outcome.muted = !facility->calls(es::CallKind::muteProcessEvents).empty();
        return outcome;
    }

    // Looks for one exact permit, the one whose permission is unknown and which is thus not tied
    // to reading or writing. The user name and the CD hash belong to its key, so they must equal
    // those of the access that left it.
    bool hasProcessWidePermit(const es::ProcessSpec& spec) const {
        const auto cdhash = CDHash::fromByteArray(spec.cdhash);
        return bed.caches->permittedPinfoldedStorageEventsCache.contains(
            *spec.executable.path,
            CachePermitEvent::filePinfolding(QMPinfoldingFilePermission::unknown, "alice",
                                             *spec.executable.path, cdhash->container(), ""));
    }
    // A looser check than the one above: it tells whether anything is stored under the path,
    // whatever the hash, user or file. The path has to be that of the process that decided, which
    // for a tool is its application.
    bool hasPermitEntries(const std::string& processPath) const {
        return bed.caches->permittedPinfoldedStorageEventsCache[processPath].has_value();
    }
    bool hasPinfoldedEntries(const std::string& processPath) const {
        return bed.caches->pinfoldedStorageCache[processPath].has_value();
    }
    // The test bed's log keeps growing and can't be emptied from here, so lines counted at the
    // last reset are skipped. The copy is held in a local because both iterators must point into
    // the same vector.
    std::vector<std::string> storageLines() const {
        std::vector<std::string> lines;
        const auto all = bed.infoLines();
        for (auto line = all.begin() + static_cast<std::ptrdiff_t>(seenInfoLines); line != all.end(); ++line)
            if (line->starts_with("Pinfolding Storage Event Monitor: Process ")) lines.push_back(*line);
        return lines;
    }
    // Gives each case of a table-driven test empty caches, so that an entry left by the case
    // before can't answer for it. Policies, storage policies and responsible processes stay as
    // they are; a case that depends on them sets them itself.
    void reset() {
        bed.caches->clearAll();
        bed.delegate->clear();
        seenInfoLines = bed.infoLines().size();
    }

    // Stays the first member: the facility and the storage policies take its clock while they are
    // built, and being destroyed last it outlives everything that uses it.
    test::ApplicationControlTestbed bed;
    es::ScopedFacility facility{std::make_shared<es::Facility>(bed.clock)};
    ScopedDiskTracker disks{std::make_shared<test::FakeDiskTracker>(std::vector<DiskInfo>{})};
    // No test reads the machine's processes.
    std::optional<test::ScopedResponsibleProcessTable> processes{std::in_place, std::map<pid_t, Process>{}};
    DispatchQueue guardQueue{"com.quillmark.test.es-guards", DispatchQueue::Kind::concurrent};
    test::TemporaryDirectory folder;
    // Each program is 64 bytes long but filled with a letter of its own, so no two have the same
    // content. Whether a program lies inside an ".app" bundle matters too, since that decides the
    // cache flag of its answers.
    const std::string confined = writeFile("Confined.app/Contents/MacOS/Confined", std::string(64, 'c'));
    const std::string bareConfined = writeFile("confined-tool", std::string(64, 'b'));
    // Not on disk: it has no SHA-256.
    const std::string goneConfined = folder / "Gone.app/Contents/MacOS/Gone";
    const std::string plain = writeFile("Plain.app/Contents/MacOS/Plain", std::string(64, 'p'));
    const std::string terminal = writeFile("Terminal.app/Contents/MacOS/Terminal", std::string(64, 'r'));
    const std::string tool = writeFile("tool", std::string(64, 't'));
    std::shared_ptr<StoragePoliciesInternalStorage> storagePolicies =
        std::make_shared<StoragePoliciesInternalStorage>(bed.clock);
    std::shared_ptr<FcntlEventsStorage> fcntl = std::make_shared<FcntlEventsStorage>();
    std::shared_ptr<PinfoldingStorageEventMonitor> monitor;
    std::shared_ptr<RecordingStorageDecider> recorder;
    std::shared_ptr<PinfoldingStorageEventsClient> client;
    size_t seenInfoLines = 0;
};

// Nobody confines the program and no responsible process was asked, so the answer holds for the
// executable as a whole and is kept as such. The client turns the missing decision into an allowed
// open and a mute.
TEST_F(PinfoldingStorageEventMonitorTest,
       AnUnconfinedProcessGetsNoDecisionAndItsSignedExecutableIsThenAllowedFromTheProcessWidePermit) {
    const auto first = program(plain, kAppPid, 0xAB);
    Outcome outcome = run(openOf(first, kSecret));
    EXPECT_EQ(outcome.monitorAnswers, (std::vector<std::optional<QMESAuthResult>>{std::nullopt}));
    EXPECT_FALSE(outcome.denied);
    EXPECT_TRUE(outcome.muted);
    EXPECT_TRUE(hasProcessWidePermit(first));

    // Another process of the same executable, another file, another
    // permission: no policy is asked any more.
    bed.policies->setPolicies({}, {}, {}, {});
    // A new process is needed because the first one was muted for opens. With the policies gone, a
    // fresh decision would again yield no answer, so the allowing answer shows that the permit was
    // used.
    const auto second = program(plain, kAppPid + 1, 0xAB);
    outcome = run(openOf(second, kWork, FREAD | FWRITE));
    EXPECT_EQ(outcome.monitorAnswers,
              (std::vector<std::optional<QMESAuthResult>>{QMESAuthResult::allowWithCaching}));
    EXPECT_FALSE(outcome.denied);
    EXPECT_FALSE(outcome.muted);
    EXPECT_TRUE(bed.delegate->calls().empty());
}

TEST_F(PinfoldingStorageEventMonitorTest, AForbiddenAccessIsBlockedWithTheCacheFlagOfItsBundle) {
    const struct {
        const char* name;
        std::string program;
        int32_t flags;
        QMEventActionType eventType;
        // Expected in both the monitor's answer and the client's: a decision about a bundled
        // program may be cached by the system, one about a bare program may not.
        bool cache;
    } cases[] = {
        {"bundled program reads", confined, FREAD, QMEventActionType::read, true},
        {"bare program reads", bareConfined, FREAD, QMEventActionType::read, false},
        {"bundled program opens for writing", confined, FREAD | FWRITE, QMEventActionType::write, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        const Outcome outcome = run(openOf(program(c.program), kSecret, c.flags));
        EXPECT_EQ(
            outcome.monitorAnswers,
            (std::vector<std::optional<QMESAuthResult>>{QMESAuthResult{c.cache, QMESAccessType::block}}));
        EXPECT_TRUE(outcome.denied);
        EXPECT_EQ(outcome.cache, c.cache);
        EXPECT_FALSE(outcome.muted);
        EXPECT_TRUE(hasPinfoldedEntries(c.program));
        EXPECT_FALSE(hasPermitEntries(c.program));
        EXPECT_TRUE(storageLines().empty());
        EXPECT_EQ(bed.delegate->sinks(), (std::vector<Sink>{Sink::audit, Sink::blockedList, Sink::report}));
        // The report sink comes last in the order checked above, so the last call is the full
        // report and not the audit entry.
        const auto report = bed.delegate->calls().back().processEvent;
        ASSERT_TRUE(report);
        EXPECT_EQ(report->path(), kSecret);
        EXPECT_EQ(report->launchingProcessPath(), c.program);
        EXPECT_EQ(report->fileSize(), 120);
        EXPECT_EQ(report->eventType(), c.eventType);
        EXPECT_EQ(report->policyName(), "Confinement");
        EXPECT_EQ(report->applicationAccessId(), "1");
        EXPECT_EQ(report->applicationName(), "application confined");
        EXPECT_EQ(report->actionId(), QMPolicyActionId::pinFolded);
        EXPECT_FALSE(report->isProcessMonitoredOnly());
    }
}

// The same rule still applies, but its outcome changes: the open is allowed, the event is marked
// as monitored only, and the blocked list is skipped because nothing was blocked.
TEST_F(PinfoldingStorageEventMonitorTest,
       UnderTheMonitorSettingAForbiddenAccessIsAllowedAuditedAndNotListed) {
    setPolicies(QMMonitorOnly::monitor);
    const Outcome outcome = run(openOf(program(confined), kSecret));
    EXPECT_EQ(outcome.monitorAnswers,
              (std::vector<std::optional<QMESAuthResult>>{QMESAuthResult::allowWithCaching}));
    EXPECT_FALSE(outcome.denied);
    EXPECT_EQ(bed.delegate->sinks(), (std::vector<Sink>{Sink::audit, Sink::report}));
    ASSERT_TRUE(bed.delegate->calls().back().processEvent);
    EXPECT_TRUE(bed.delegate->calls().back().processEvent->isProcessMonitoredOnly());
}

// The first access is reported in full and leaves an entry. Both repeats are answered from that
// entry, and with the state unchanged they go no further than the audit.
TEST_F(PinfoldingStorageEventMonitorTest, UnderTheMonitorSettingTheFirstCachedRepeatReachesTheServerAgain) {
    setPolicies(QMMonitorOnly::monitor);
    ASSERT_FALSE(run(openOf(program(confined), kSecret)).denied);
    ASSERT_EQ(bed.delegate->sinks(), (std::vector<Sink>{Sink::audit, Sink::report}));
    ASSERT_TRUE(hasPinfoldedEntries(confined));

    // The state is unchanged: the repeats reach the realtime audit only.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        bed.delegate->clear();
        const Outcome outcome = run(openOf(program(confined), kSecret));
        EXPECT_EQ(outcome.monitorAnswers,
                  (std::vector<std::optional<QMESAuthResult>>{QMESAuthResult::allowWithCaching}));
        EXPECT_EQ(bed.delegate->sinks(), (std::vector<Sink>{Sink::audit}));
    }
}

// Starting learning turns the stored block into an allowed access, and such a change is reported
// once. Two repeats are answered before either report has finished, yet one of them alone reaches
// the reporter: the expected order audit, report, audit shows the second report running after the
// first is complete.
TEST_F(PinfoldingStorageEventMonitorTest, RepeatsDecidedSideBySideAfterOneChangeEachReachedTheServer) {
    setPolicies(QMMonitorOnly::inherit);
    ASSERT_TRUE(run(openOf(program(confined), kSecret)).denied);
    ASSERT_TRUE(hasPinfoldedEntries(confined));
    bed.setMaintenanceMode(QMMaintenanceType::learning, "learning-1");
    bed.delegate->clear();
    const auto gate = std::make_shared<GatedDelegate>(bed.delegate);
    // The monitor keeps the delegate weakly, so the local variable is what keeps the gate alive.
    // It must live until the reports have run.
    monitor->setEventsMonitorDelegate(gate);

    // The first repeat's report is held while the second repeat is answered.
    facility->clearJournal();
    // The usual helper can't be used here, because it waits for the reports and would sit at the
    // closed gate. Waiting for the hold first makes sure that this repeat's report is the one
    // under way, and getting both answers before the gate opens shows that answers don't wait for
    // reports.
    ASSERT_EQ(facility->deliver(openOf(program(confined), kSecret)), 1u);
    ASSERT_TRUE(gate->waitUntilHeld());
    ASSERT_EQ(facility->deliver(openOf(program(confined, kAppPid + 1), kSecret)), 1u);
    ASSERT_TRUE(facility->waitForAnswers(2));
    gate->open();
    ASSERT_TRUE(facility->waitUntilIdle());
    monitor->waitForReports();

    EXPECT_EQ(bed.delegate->sinks(), (std::vector<Sink>{Sink::audit, Sink::report, Sink::audit}));
    for (const auto& answer : facility->answers()) EXPECT_FALSE(isDenial(answer));
}

// The action of the storage policy makes no difference: with no pinfolding rule for the path, even
// a permitting one leads to a block. It counts that the path is governed, not how.
TEST_F(PinfoldingStorageEventMonitorTest, APathNoRuleCoversIsOffLimitsOnlyWhereAStoragePolicyGovernsIt) {
    const struct {
        const char* name;
        std::optional<QMPolicyActionIdStr> storagePolicy;
        bool denied;
    } cases[] = {
        {"no storage policy", std::nullopt, false},
        {"a permitting storage policy", QMPolicyActionIdStr::permit, true},
        {"a denying storage policy", QMPolicyActionIdStr::deny, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        if (c.storagePolicy)
            setStoragePolicy(kOther, *c.storagePolicy);
        else
            storagePolicies->setStoragePolicies({});
        const Outcome outcome = run(openOf(program(confined), kOther));
        EXPECT_EQ(outcome.monitorAnswers,
                  (std::vector<std::optional<QMESAuthResult>>{
                      QMESAuthResult{true, c.denied ? QMESAccessType::block : QMESAccessType::allow}}));
        EXPECT_EQ(outcome.denied, c.denied);
        EXPECT_FALSE(outcome.muted);
        if (!c.denied) {
            EXPECT_TRUE(storageLines().empty());
            EXPECT_TRUE(bed.delegate->calls().empty());
            // Nothing is kept for an access that neither a rule nor a storage policy decided, so
            // the next one to reach the monitor is judged by the policies of that moment.
            EXPECT_FALSE(hasPermitEntries(confined));
            EXPECT_FALSE(hasPinfoldedEntries(confined));
            continue;
        }
        EXPECT_EQ(storageLines(), std::vector<std::string>{"Pinfolding Storage Event Monitor: Process " +
                                                           confined + " file access is pinfolded " + kOther +
                                                           " by Storage Policy. Policy name: Shared files"});
        EXPECT_EQ(bed.delegate->sinks(), (std::vector<Sink>{Sink::audit, Sink::blockedList, Sink::report}));
        EXPECT_TRUE(hasPinfoldedEntries(confined));
    }
}

// Only a CD hash that names the program's code keys a permit: the zeros of
// an unsigned program would let every unsigned program put at its path
// touch what it may.
TEST_F(PinfoldingStorageEventMonitorTest, APermittedPathIsAllowedAndItsRepeatAnsweredFromTheFilesPermit) {
    const struct {
        const char* name;
        uint8_t cdhashByte;
        bool kept;
    } cases[] = {
        {"signed", 0xAB, true},
        {"unsigned, with the zeros of no signature", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        setPolicies(QMMonitorOnly::secure);
        Outcome outcome = run(openOf(program(confined, kAppPid, c.cdhashByte), kWork, FREAD | FWRITE));
        EXPECT_EQ(outcome.monitorAnswers,
                  (std::vector<std::optional<QMESAuthResult>>{QMESAuthResult::allowWithCaching}));
        EXPECT_EQ(hasPermitEntries(confined), c.kept);
        EXPECT_FALSE(hasPinfoldedEntries(confined));

        // With no policy left, an allowing answer can come from a permit alone. The signed program
        // still gets one, whereas the unsigned program is judged again, found unconfined and given
        // no decision.
        bed.policies->setPolicies({}, {}, {}, {});
        outcome = run(openOf(program(confined, kAppPid + 1, c.cdhashByte), kWork, FREAD | FWRITE));
        EXPECT_EQ(outcome.monitorAnswers,
                  (std::vector<std::optional<QMESAuthResult>>{
                      c.kept ? std::optional(QMESAuthResult::allowWithCaching) : std::nullopt}));
        EXPECT_TRUE(bed.delegate->calls().empty());
    }
}

// The confinement is stored under the application's path, but the lookup goes by the tool's own
// path and finds nothing. Round two is therefore decided from the rules again, and the answer
// forbids caching because it depends on who started the tool.
TEST_F(PinfoldingStorageEventMonitorTest, AToolIsJudgedByItsConfinedResponsibleApplicationEachTime) {
    setResponsibleProcesses({{kToolPid, {kAppPid, tool}}, {kAppPid, {kAppPid, confined}}});
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        bed.delegate->clear();
        const Outcome outcome = run(openOf(program(tool, kToolPid), kSecret));
        EXPECT_EQ(outcome.monitorAnswers,
                  (std::vector<std::optional<QMESAuthResult>>{QMESAuthResult::blockNoCaching}));
        EXPECT_TRUE(outcome.denied);
        // Decided again: a new confinement is reported, a cached one would
        // not reach the event reporter under an unchanged state.
        EXPECT_EQ(bed.delegate->sinks(), (std::vector<Sink>{Sink::audit, Sink::blockedList, Sink::report}));
        const auto report = bed.delegate->calls().back().processEvent;
        ASSERT_TRUE(report);
        EXPECT_EQ(report->path(), kSecret);
        EXPECT_EQ(report->launchingProcessPath(), confined);
        EXPECT_TRUE(hasPinfoldedEntries(confined));
        EXPECT_FALSE(hasPinfoldedEntries(tool));
        EXPECT_FALSE(hasPermitEntries(tool));
    }
}

// The two policies contradict each other on "/Work", so the answer reveals whose rules were used.
// A read is allowed by the application's rule and leaves a permit under the application; a write
// is blocked by the service's rule and reported under "Panel".
TEST_F(PinfoldingStorageEventMonitorTest,
       AServiceReadIsJudgedForItsApplicationAndAServiceWriteForTheService) {
    const std::string service = PinfoldingStorageEventMonitor::responsibleProcessServices()[0];
    setResponsibleProcesses({{kToolPid, {kAppPid, service}}, {kAppPid, {kAppPid, confined}}});
    // The service is confined too, and kept out of "/Work", which the
    // application may write.
    const QMPinfoldingPolicy application(
        false, true, false,
        {QMPinfoldingFilePolicy("/Work/*", QMPinfoldingAction::permit, QMPinfoldingFilePermission::write)},
        {}, {});
    const QMPinfoldingPolicy panel(
        false, true, false,
        {QMPinfoldingFilePolicy("/Work/*", QMPinfoldingAction::deny, QMPinfoldingFilePermission::read)}, {},
        {});
    bed.policies->setPolicies({policy("1", "Confinement", "confined", QMMonitorOnly::secure, application),
                               policy("2", "Panel", "panel", QMMonitorOnly::secure, panel)},
                              {QMApplicationFile(1, "apps", confined, "", QMCertificateData(), "", "confined",
                                                 "", -1, -1, QMTransactionType::add, 0),
                               QMApplicationFile(2, "apps", service, "", QMCertificateData(), "", "panel", "",
                                                 -1, -1, QMTransactionType::add, 0)},
                              {}, {});
    const struct {
        const char* name;
        int32_t flags;
        QMESAccessType answer;
        bool permitsForTheApplication;  // the access left a permit under its path
    } cases[] = {
        {"read", FREAD, QMESAccessType::allow, true},
        {"write", FREAD | FWRITE, QMESAccessType::block, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        const Outcome outcome = run(openOf(program(service, kToolPid), kWork, c.flags));
        EXPECT_EQ(outcome.monitorAnswers,
                  (std::vector<std::optional<QMESAuthResult>>{QMESAuthResult{true, c.answer}}));
        EXPECT_EQ(outcome.denied, c.answer == QMESAccessType::block);
        EXPECT_EQ(hasPermitEntries(confined), c.permitsForTheApplication);
        EXPECT_FALSE(hasPermitEntries(service));
        if (c.answer != QMESAccessType::block) continue;
        const auto report = bed.delegate->calls().back().processEvent;
        ASSERT_TRUE(report);
        EXPECT_EQ(report->launchingProcessPath(), service);
        EXPECT_EQ(report->policyName(), "Panel");
    }
}

// A service's read for its application is kept under the application by
// the MD5 of the application's file bound to that file: a look-alike of it
// (same size, head and tail) put at its path is judged afresh.
TEST_F(PinfoldingStorageEventMonitorTest, AServicesApplicationReplacedByALookAlikeMissesItsPermit) {
    const std::string service = PinfoldingStorageEventMonitor::responsibleProcessServices()[0];
    // Both versions have the same length, twice the limit plus 4096 bytes, and differ solely in
    // those 4096 bytes between an equal head and tail.
    const auto large = [](char middle) {
        const auto block = static_cast<std::size_t>(HashUtils::largeFileLimit);
        return std::string(block, 'h') + std::string(4096, middle) + std::string(block, 't');
    };
    const std::string relative = "Confined.app/Contents/MacOS/Confined";
    const struct {
        const char* name;
        // The two ways change different things: writing over keeps the inode and moves the times,
        // while renaming puts another file with its own inode at the path.
        std::function<void()> putInPlace;
    } cases[] = {
        {"written over", [&] { writeFile(relative, large('b')); }},
        {"renamed over",
         [&] { std::filesystem::rename(writeFile("elsewhere/renamed", large('b')), confined); }},
    };
    pid_t servicePid = kToolPid;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        setPolicies(QMMonitorOnly::secure);
        // A service process of its own: the last answer of a case mutes the
        // one before.
        ++servicePid;
        setResponsibleProcesses({{servicePid, {kAppPid, service}}, {kAppPid, {kAppPid, confined}}});
        // Puts the first version back, since the case before left the look-alike at this path. It
        // has to come before the times are set, as writing would move them again.
        writeFile(relative, large('a'));
        // Times of its own, so that writing it over moves them within one
        // tick of the file system's clock too.
        const struct timespec past[2] = {{1'000'000, 0}, {1'000'000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, confined.c_str(), past, 0), 0);
        const MessageBuilder read = openOf(program(service, servicePid), kWork);
        EXPECT_EQ(run(read).monitorAnswers,
                  (std::vector<std::optional<QMESAuthResult>>{QMESAuthResult::allowWithCaching}));
        ASSERT_TRUE(hasPermitEntries(confined));
        // With no policy left, only the permit still answers.
        bed.policies->setPolicies({}, {}, {}, {});
        EXPECT_EQ(run(read).monitorAnswers,
                  (std::vector<std::optional<QMESAuthResult>>{QMESAuthResult::allowWithCaching}));

        c.putInPlace();
        // The permit no longer matches the file, and no policy is left to confine the application,
        // so the missing decision proves that the permit was passed over.
        EXPECT_EQ(run(read).monitorAnswers, (std::vector<std::optional<QMESAuthResult>>{std::nullopt}));
    }
}

// The client asks about the source first and then about the destination, which it joins from the
// folder and the new name: "/Secret" and "moved.txt" give "/Secret/moved.txt". One refusal is
// enough to deny the whole rename. The allowed source leaves no report, so the first call already
// concerns the destination.
TEST_F(PinfoldingStorageEventMonitorTest, ARenameToAForbiddenDestinationIsBlocked) {
    const Outcome outcome =
        run(MessageBuilder::auth(ES_EVENT_TYPE_AUTH_RENAME)
                .from(program(confined))
                .renameToNewPath(es::file(kWork, 10), es::directory("/Secret"), "moved.txt"));
    EXPECT_EQ(outcome.monitorAnswers,
              (std::vector<std::optional<QMESAuthResult>>{QMESAuthResult::allowWithCaching,
                                                          QMESAuthResult::blockWithCaching}));
    EXPECT_TRUE(outcome.denied);
    ASSERT_FALSE(bed.delegate->calls().empty());
    ASSERT_TRUE(bed.delegate->calls().front().processEvent);
    EXPECT_EQ(bed.delegate->calls().front().processEvent->path(), "/Secret/moved.txt");
    EXPECT_EQ(bed.delegate->calls().front().processEvent->eventType(), QMEventActionType::write);
}

TEST_F(PinfoldingStorageEventMonitorTest,
       ACachedConfinementIsListedEachTimeAndReportedOnceAfterLearningStarts) {
    setPolicies(QMMonitorOnly::inherit);
    ASSERT_TRUE(run(openOf(program(confined), kSecret)).denied);
    ASSERT_TRUE(hasPinfoldedEntries(confined));

    bed.delegate->clear();
    // Without policies nothing but the stored entry can still block, so the next answer must come
    // from the cache. It is listed as blocked again but not reported, since the state has not
    // changed.
    bed.policies->setPolicies({}, {}, {}, {});
    Outcome outcome = run(openOf(program(confined), kSecret));
    EXPECT_EQ(outcome.monitorAnswers,
              (std::vector<std::optional<QMESAuthResult>>{QMESAuthResult::blockWithCaching}));
    EXPECT_EQ(bed.delegate->sinks(), (std::vector<Sink>{Sink::audit, Sink::blockedList}));

    // The entry itself stays; the mode is applied when it is hit. The same stored confinement thus
    // blocks before this line and allows after it, with one report for the change and audit
    // entries from then on.
    bed.setMaintenanceMode(QMMaintenanceType::learning, "learning-1");
    for (const auto& expected :
         {std::vector<Sink>{Sink::audit, Sink::report}, std::vector<Sink>{Sink::audit}}) {
        bed.delegate->clear();
        outcome = run(openOf(program(confined), kSecret));
        EXPECT_EQ(outcome.monitorAnswers,
                  (std::vector<std::optional<QMESAuthResult>>{QMESAuthResult::allowWithCaching}));
        EXPECT_FALSE(outcome.denied);
        EXPECT_EQ(bed.delegate->sinks(), expected);
    }
    // This is the audit entry of the second repeat. For a cached confinement the event's path is
    // the program's, whereas a new confinement is reported with the path of the file it touched.
    const auto report = bed.delegate->calls().back().processEvent;
    ASSERT_TRUE(report);
    EXPECT_EQ(report->path(), confined);
    EXPECT_TRUE(report->isProcessMonitoredOnly());
}

// The entry is inserted by hand with no event attached. Its permission, file, program, hash and
// user must match the open exactly; on a mismatch the rules would decide and block, so the allowed
// answer shows that the entry was hit.
TEST_F(PinfoldingStorageEventMonitorTest, AConfinementEntryWithoutItsEventIsAnErrorAndAllowed) {
    const auto opener = program(confined);
    const auto cdhash = CDHash::fromByteArray(opener.cdhash);
    ASSERT_TRUE(cdhash);
    bed.caches->pinfoldedStorageCache.insert(confined, SharedCacheValue<CacheStoragePinfoldedEvent>::make(
                                                           QMPinfoldingFilePermission::read, kSecret,
                                                           confined, *cdhash, "alice", bed.clock->now()));
    const Outcome outcome = run(openOf(opener, kSecret));
    EXPECT_EQ(outcome.monitorAnswers,
              (std::vector<std::optional<QMESAuthResult>>{QMESAuthResult::allowWithCaching}));
    EXPECT_FALSE(outcome.denied);
    EXPECT_TRUE(bed.delegate->calls().empty());
    const auto errors = bed.logger->messages("error");
    EXPECT_EQ(std::ranges::count(errors, "Pinfolding Storage Event Monitor: Wrong type of cached process"),
              1);
}

// The program's file never exists, so no SHA-256 can be taken and no entry is stored. Both rounds
// are decided anew, and each is reported in full.
TEST_F(PinfoldingStorageEventMonitorTest, AConfinementWithoutSHA256IsAnsweredAndReportedButNotCached) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        bed.delegate->clear();
        const Outcome outcome = run(openOf(program(goneConfined), kSecret));
        EXPECT_TRUE(outcome.denied);
        EXPECT_EQ(bed.delegate->sinks(), (std::vector<Sink>{Sink::audit, Sink::blockedList, Sink::report}));
        EXPECT_FALSE(hasPinfoldedEntries(goneConfined));
    }
}

// A permit kept under the tool's path during the first use would answer the second one and open
// the forbidden file. The second use has a process id of its own because the missing decision
// muted the first process.
TEST_F(PinfoldingStorageEventMonitorTest,
       ToolUsedUnderAnUnconfinedApplicationKeepsNoPermitForUseUnderAConfinedOne) {
    setResponsibleProcesses({{kToolPid, {kTerminalPid, tool}}, {kTerminalPid, {kTerminalPid, terminal}}});
    Outcome outcome = run(openOf(program(tool, kToolPid), kSecret));
    EXPECT_EQ(outcome.monitorAnswers, (std::vector<std::optional<QMESAuthResult>>{std::nullopt}));
    EXPECT_FALSE(hasPermitEntries(tool));

    setResponsibleProcesses({{kToolPid + 1, {kAppPid, tool}}, {kAppPid, {kAppPid, confined}}});
    outcome = run(openOf(program(tool, kToolPid + 1), kSecret));
    EXPECT_EQ(outcome.monitorAnswers,
              (std::vector<std::optional<QMESAuthResult>>{QMESAuthResult::blockNoCaching}));
    EXPECT_TRUE(outcome.denied);
}

// A notification gets no answer, so the helper that expects one can't be used. The event is stored
// under the path of the file the call was made on, and its value is the process that made it.
TEST_F(PinfoldingStorageEventMonitorTest, FcntlNotificationsAreRecordedForTheExecuteMonitor) {
    facility->deliver(MessageBuilder::notify(ES_EVENT_TYPE_NOTIFY_FCNTL)
                          .from(program(confined))
                          .fcntl(es::file("/Applications/Helper.xpc/Contents/MacOS/Helper"), 101));
    facility->waitUntilIdle();
    facility->waitUntilReleased();
    const auto recorded =
        fcntl->fcntLaunchingProcessEventStorage.value("/Applications/Helper.xpc/Contents/MacOS/Helper");
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->path(), confined);
}

// Process ids 300 to 339 are confined and 340 to 379 are not, so each message comes from a
// different process and no mute can swallow a later one. Permits and confinements are stored and
// looked up while other accesses are being decided.
TEST_F(PinfoldingStorageEventMonitorTest, ConcurrentAccessesAreEachAnsweredByTheirOwnRules) {
    constexpr int kRounds = 40;
    for (int i = 0; i < kRounds; ++i) {
        facility->deliver(openOf(program(confined, kAppPid + i), i % 2 ? kSecret : kWork));
        facility->deliver(openOf(program(plain, kAppPid + kRounds + i, 0xCD), kSecret));
    }
    ASSERT_TRUE(facility->waitUntilIdle());
    ASSERT_TRUE(facility->waitUntilReleased());
    monitor->waitForReports();
    const auto answers = facility->answers();
    ASSERT_EQ(answers.size(), 2u * kRounds);
    const auto denied =
        std::ranges::count_if(answers, [](const es::Answer& answer) { return isDenial(answer); });
    // 80 messages give 80 answers. Of the 40 confined opens, those with an odd index read
    // "/Secret", which makes 20 denials; the even ones read "/Work", and the unconfined program
    // may read "/Secret".
    EXPECT_EQ(denied, kRounds / 2);
}

}  // namespace
}  // namespace qm::pinfolding_storage_event_monitor_tests
