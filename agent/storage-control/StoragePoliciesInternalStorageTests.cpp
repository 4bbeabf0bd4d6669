/*
 * Drives the policy storage through a fixture that swaps in a recording logger, a manual clock and
 * a fake disk tracker, then checks decisions, caching, expiry and concurrent replacement. The
 * tracker counts its questions, which is how the tests tell a fresh evaluation from a cached
 * answer. It can also hold a decision halfway through, so that a replacement can be started
 * against it. Time moves only when a test advances the clock, but the expiry handler runs on
 * another thread, so tests wait for its effect in real time.
 */
#include "agent/storage-control/StoragePoliciesInternalStorage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/disk/DiskTracker.h"

namespace qm::storage_policies_internal_storage_tests {
namespace {

using namespace std::chrono_literals;

// Volumes under /Volumes that count as tracked; counts the questions and can
// hold one until the test lets it go.
class TrackedVolumes final : public DiskTracker {
  public:
    explicit TrackedVolumes(std::vector<std::string> volumes) : volumes_(std::move(volumes)) {}
    void start() override {}
    std::optional<DiskInfo> getDiskInfo(const std::string&) const override { return std::nullopt; }
    // Asked from inside a decision block of the policies queue, so holding a question here also
    // keeps every barrier waiting.
    bool isPathOnMountedVolume(const std::string& filePath) const override {
        // Counted before the hold, so a question that is still held is already in the number.
        ++questions;
        {
            std::unique_lock lock(mutex_);
            if (holding_) {
                held_ = true;
                changed_.notify_all();
                // The wait gives up the mutex while it sleeps; otherwise waitUntilHeld and release
                // could never take it.
                changed_.wait(lock, [&] { return !holding_; });
            }
        }
        // The volumes never change, so they are read without the mutex. The added slash keeps a
        // path under "/Volumes/USB2" from matching "/Volumes/USB".
        for (const auto& volume : volumes_)
            if (filePath.starts_with(volume + "/")) return true;
        return false;
    }

    void hold() {
        std::lock_guard lock(mutex_);
        holding_ = true;
    }
    // Returns once a question is stuck in the tracker, or false after thirty seconds, so a
    // decision that never asks fails the test instead of hanging it.
    bool waitUntilHeld() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 30s, [&] { return held_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        holding_ = false;
        changed_.notify_all();
    }

    // Atomic because decisions on several threads ask at once, and mutable because the question is
    // a const call.
    mutable std::atomic<int> questions{0};

  private:
    const std::vector<std::string> volumes_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool holding_ = false;
    // Not reset by release, so waitUntilHeld can vouch for only the first hold of an instance.
    mutable bool held_ = false;
};

// A policy with defaults that a test overrides by name. Left alone, it denies reads and writes on
// mounted volumes and shares for every user and process. Designated initialisers must follow the
// order of these fields, so moving one breaks the cases that name it.
struct Policy {
    std::string id = "s1";
    QMPolicyActionIdStr action = QMPolicyActionIdStr::deny;
    QMStoragePolicyType type = QMStoragePolicyType::read;
    // None: removable storage only.
    std::vector<std::string> paths = {};
    std::vector<std::string> deviceTypes = {};
    std::vector<std::string> users = {};
    std::vector<std::string> processes = {};
    std::vector<std::string> serialNumbers = {};
    QMEncryptionStatus encryption = QMEncryptionStatus::all;
    std::optional<QMStoragePolicy::Date> expiration = std::nullopt;
    bool logAction = true;

    // The name is built from the id, so "first" becomes "policy first", which the tests compare
    // against.
    QMStoragePolicy make() const {
        return QMStoragePolicy(id, users, paths, processes, serialNumbers, action, expiration, logAction,
                               deviceTypes, type, encryption, "policy " + id, false);
    }
};

// A plain local file on the one tracked volume, carrying a value for each condition a policy can
// set. The tests change one property at a time from here.
BasicFileInfo onStick(std::string path = "/Volumes/USB/doc.txt") {
    BasicFileInfo info;
    info.filePath = std::move(path);
    info.username = "alice";
    info.processPath = "/Applications/Editor.app/Contents/MacOS/editor";
    info.volumePath = "/Volumes/USB";
    info.driveType = "USB";
    info.driveSerialNumber = "S1";
    return info;
}

// The storage is declared last and so destroyed first, while the logger, clock and tracker it uses
// are still in place.
class StorageDecisionsTest : public ::testing::Test {
  public:
    std::shared_ptr<test::RecordingLogger> logger = std::make_shared<test::RecordingLogger>();
    Logger::Scoped scopedLogger{logger};
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<TrackedVolumes> volumes =
        std::make_shared<TrackedVolumes>(std::vector<std::string>{"/Volumes/USB"});
    ScopedDiskTracker scopedTracker{volumes};
    std::shared_ptr<StoragePoliciesInternalStorage> storage =
        std::make_shared<StoragePoliciesInternalStorage>(clock);

    // Each call also drops the cached decisions, so consecutive cases can ask about the same file
    // without seeing the previous answer.
    void set(const std::vector<Policy>& policies) {
        std::vector<QMStoragePolicy> list;
        for (const auto& policy : policies) list.push_back(policy.make());
        storage->setStoragePolicies(std::move(list));
    }
};

TEST_F(StorageDecisionsTest, WithoutPoliciesEveryAccessIsTheCachedImplicitPermitOfItsEventType) {
    // Execute is included because a policy would turn it into a read and log an error; without
    // policies it keeps its type and stays silent.
    for (const auto type : {QMEventActionType::read, QMEventActionType::write, QMEventActionType::execute}) {
        const PolicyDecision decision = storage->getPolicyDecision(onStick(), type);
        EXPECT_TRUE(decision.isImplicitPermit());
        EXPECT_EQ(decision.policyActionId, QMPolicyActionId::permit);
        EXPECT_EQ(decision.policyEventType, type);
        EXPECT_EQ(decision.monitorOnly, QMMonitorOnly::inherit);
        EXPECT_FALSE(decision.reportPolicyAudit || decision.showNotification || decision.pinfold ||
                     decision.killRunningProcess || decision.isSelfApprovalAllowed);
        EXPECT_EQ(decision.elevationStatus, QMElevationStatus::doNotElevate);
    }
    // No policy, so nothing was evaluated that could log.
    EXPECT_TRUE(logger->lines().empty());

    // A repeat is answered from the cache; another event type is not.
    set({Policy{}});
    // The loop above cached an implicit permit for this very key. Had replacing the list not
    // dropped it, the tracker would not be asked at all.
    storage->getPolicyDecision(onStick(), QMEventActionType::read);
    storage->getPolicyDecision(onStick(), QMEventActionType::read);
    EXPECT_EQ(volumes->questions.load(), 1);
    // The event type is part of the key, so the same file is evaluated afresh.
    storage->getPolicyDecision(onStick(), QMEventActionType::write);
    EXPECT_EQ(volumes->questions.load(), 2);
}

// The action rule, for one policy followed by a catch-all that shows when
// the first yields nothing.
TEST_F(StorageDecisionsTest, TheActionFollowsThePolicyTypeAndTheKindOfAccess) {
    using A = QMPolicyActionIdStr;
    using T = QMStoragePolicyType;
    using E = QMEventActionType;
    // One row of the action rule: what the first policy holds, which access arrives, and what must
    // come out.
    struct Case {
        A action;
        T type;
        E event;
        // none: the policy yields nothing and the catch-all decides.
        std::optional<QMPolicyActionId> expected;
        // Differs from the event in just two rows: install is reported as write, and execute as
        // read.
        E usedEvent;
    };
    const std::vector<Case> cases{
        {A::permit, T::read, E::read, QMPolicyActionId::permit, E::read},
        {A::permit, T::read, E::write, std::nullopt, E::write},
        {A::permit, T::write, E::write, QMPolicyActionId::permit, E::write},
        {A::deny, T::write, E::read, QMPolicyActionId::permit, E::read},
        {A::deny, T::write, E::delete_, QMPolicyActionId::deny, E::delete_},
        {A::deny, T::write, E::move, QMPolicyActionId::deny, E::move},
        {A::deny, T::write, E::write, QMPolicyActionId::deny, E::write},
        {A::deny, T::write, E::install, QMPolicyActionId::deny, E::write},
        {A::deny, T::read, E::read, QMPolicyActionId::deny, E::read},
        {A::deny, T::read, E::write, QMPolicyActionId::deny, E::write},
        {A::denyWithRequest, T::read, E::delete_, QMPolicyActionId::denyWithRequest, E::delete_},
        {A::deny, T::unknown, E::write, QMPolicyActionId::permit, E::write},
        {A::deny, T::read, E::execute, QMPolicyActionId::deny, E::read},
        {A::installMode, T::read, E::write, QMPolicyActionId::permit, E::write},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(caseName(c.action)) + " " + std::string(caseName(c.type)) + " " +
                     std::string(caseName(c.event)));
        Policy first{.id = "first", .action = c.action, .type = c.type};
        // A read-type deny applies to any access on the stick, so an access the first policy
        // passes on is sure to end here with the id "last".
        Policy catchAll{.id = "last", .action = A::deny, .type = T::read};
        set({first, catchAll});
        const PolicyDecision decision = storage->getPolicyDecision(onStick(), c.event);
        // The id shows which policy decided. The action alone could not, as both policies can
        // deny.
        EXPECT_EQ(decision.policyId, c.expected ? "first" : "last");
        EXPECT_EQ(decision.name, c.expected ? "policy first" : "policy last");
        EXPECT_EQ(decision.policyActionId, c.expected.value_or(QMPolicyActionId::deny));
        EXPECT_EQ(decision.policyEventType, c.usedEvent);
        EXPECT_EQ(decision.showNotification, decision.policyActionId == QMPolicyActionId::denyWithRequest);
        EXPECT_TRUE(decision.reportPolicyAudit);
        EXPECT_EQ(decision.monitorOnly, QMMonitorOnly::inherit);
    }
    // Just two rows carry an odd event. In both the first policy decides, so each is logged once;
    // had the catch-all been reached as well, the line would appear twice.
    EXPECT_EQ(
        logger->messages("error"),
        (std::vector<std::string>{
            "Storage Policy Manager: Install event shouldn't be reported in Storage Monitor. Report it as "
            "write event",
            "Storage Policy Manager: Unknown filesystem event type execute"}));
}

// The odd event type is told by every policy that reaches the action rule:
// a read-type permit passes an install (a write) on to the next one.
TEST_F(StorageDecisionsTest, AnInstallPassedOnByAReadPermitIsLoggedAgainByTheNextPolicy) {
    set({{.id = "reads", .action = QMPolicyActionIdStr::permit, .type = QMStoragePolicyType::read},
         {.id = "writes", .type = QMStoragePolicyType::write}});
    // The first policy permits reads only, and an install counts as a write, so it yields nothing
    // and the second policy denies.
    const PolicyDecision decision = storage->getPolicyDecision(onStick(), QMEventActionType::install);
    EXPECT_EQ(decision.policyId, "writes");
    EXPECT_EQ(decision.policyActionId, QMPolicyActionId::deny);
    EXPECT_EQ(decision.policyEventType, QMEventActionType::write);
    const std::string line =
        "Storage Policy Manager: Install event shouldn't be reported in Storage Monitor. Report it as write "
        "event";
    EXPECT_EQ(logger->messages("error"), (std::vector<std::string>{line, line}));
}

TEST_F(StorageDecisionsTest, APolicyAppliesOnlyWhenEveryConditionHolds) {
    // Both dates are taken from the manual clock, which does not move during the test, so neither
    // case depends on how long the run takes.
    const auto past = clock->now() - 1s;
    const auto future = clock->now() + 1h;
    struct Case {
        const char* name;
        Policy policy;
        BasicFileInfo file;
        bool applies;
    };
    BasicFileInfo encrypted = onStick();
    encrypted.isEncrypted = true;
    BasicFileInfo noSerial = onStick();
    noSerial.driveSerialNumber.reset();
    // Outside the tracked volume and without a drive type or serial number, so only a policy with
    // a narrower path can reach it.
    BasicFileInfo startupDisk = onStick("/Users/alice/doc.txt");
    startupDisk.volumePath = "/";
    startupDisk.driveType.reset();
    startupDisk.driveSerialNumber.reset();
    // Not under a tracked volume either; the network flag alone lets a policy without paths apply.
    BasicFileInfo share = onStick("smb://server./share/doc.txt");
    share.driveType = "UNC";
    share.isNetwork = true;
    // A tool outside any bundle, leaving the file name and the whole path to match.
    BasicFileInfo bare = onStick();
    bare.processPath = "/usr/local/bin/tool";
    // The path carries no trailing slash, so the regex case below can match only if the directory
    // flag adds one.
    BasicFileInfo folder = onStick("/Volumes/USB/photos");
    folder.isDir = true;
    // Each row sets one condition and leaves the rest at defaults that hold for the stick. Text
    // conditions are tried in another letter case, as matching ignores it.
    const std::vector<Case> cases{
        {"expired", {.expiration = past}, onStick(), false},
        {"not yet expired", {.expiration = future}, onStick(), true},
        {"user in another case", {.users = {"ALICE"}}, onStick(), true},
        {"another user", {.users = {"bob"}}, onStick(), false},
        {"device type in another case", {.deviceTypes = {"usb"}}, onStick(), true},
        {"another device type", {.deviceTypes = {"SDXC"}}, onStick(), false},
        {"UNC names a share", {.paths = {}, .deviceTypes = {"unc"}}, share, true},
        {"encrypted only", {.encryption = QMEncryptionStatus::encrypted}, onStick(), false},
        {"encrypted only, encrypted file", {.encryption = QMEncryptionStatus::encrypted}, encrypted, true},
        {"unencrypted only", {.encryption = QMEncryptionStatus::notEncrypted}, encrypted, false},
        {"unknown encryption imposes nothing", {.encryption = QMEncryptionStatus::unknown}, encrypted, true},
        {"bundle name", {.processes = {"editor.APP"}}, onStick(), true},
        {"executable name", {.processes = {"EDITOR"}}, onStick(), true},
        {"whole path", {.processes = {"/applications/editor.app/contents/macos/editor"}}, onStick(), true},
        {"another process", {.processes = {"Other.app"}}, onStick(), false},
        {"outside a bundle by name", {.processes = {"tool"}}, bare, true},
        {"serial in another case", {.serialNumbers = {"s1"}}, onStick(), true},
        {"device without serial", {.serialNumbers = {"S1"}}, noSerial, false},
        {"no paths, tracked volume", {.paths = {}}, onStick(), true},
        {"no paths, start-up disk", {.paths = {}}, startupDisk, false},
        {"all-match path, start-up disk", {.paths = {"*"}}, startupDisk, false},
        {"no paths, share", {.paths = {}}, share, true},
        {"named path on the start-up disk", {.paths = {"/Users/*"}}, startupDisk, true},
        {"path inside the volume", {.paths = {"/doc.txt"}}, onStick(), true},
        {"another path", {.paths = {"/Volumes/Other/*"}}, onStick(), false},
        {"directory with its slash", {.paths = {"regex:^/photos/$"}}, folder, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set({c.policy});
        // The default policy denies, so any decision other than the implicit permit proves that it
        // applied.
        EXPECT_EQ(!storage->getPolicyDecision(c.file, QMEventActionType::read).isImplicitPermit(), c.applies);
    }
}

TEST_F(StorageDecisionsTest, TheFirstPolicyThatYieldsADecisionWins) {
    set({{.id = "other user", .users = {"bob"}},
         {.id = "unknown type", .type = QMStoragePolicyType::unknown},
         {.id = "later deny"}});
    // The first policy is for another user and yields nothing. The second has a deny action but an
    // unknown type, which comes out as a permit, and that permit still ends the walk before the
    // last policy's deny.
    const PolicyDecision decision = storage->getPolicyDecision(onStick(), QMEventActionType::read);
    EXPECT_EQ(decision.policyId, "unknown type");
    EXPECT_EQ(decision.policyActionId, QMPolicyActionId::permit);
}

// A stick swapped for another at the same path must be judged for itself.
TEST_F(StorageDecisionsTest, AnotherDeviceAtTheSamePathDoesNotInheritTheCachedAnswer) {
    set({{.serialNumbers = {"S1"}}});
    // Puts a deny for serial number S1 into the cache. The next question differs only in the
    // serial number and must not find it.
    EXPECT_EQ(storage->getPolicyDecision(onStick(), QMEventActionType::read).policyActionId,
              QMPolicyActionId::deny);
    BasicFileInfo other = onStick();
    other.driveSerialNumber = "S2";
    EXPECT_TRUE(storage->getPolicyDecision(other, QMEventActionType::read).isImplicitPermit());
    BasicFileInfo otherKind = onStick();
    otherKind.driveType = "SDXC";
    set({{.deviceTypes = {"USB"}}});
    EXPECT_FALSE(storage->getPolicyDecision(onStick(), QMEventActionType::read).isImplicitPermit());
    // Same path and serial number, another drive type: the decision just cached for the USB stick
    // must not answer this one.
    EXPECT_TRUE(storage->getPolicyDecision(otherKind, QMEventActionType::read).isImplicitPermit());
    BasicFileInfo folder = onStick("/Volumes/USB/photos");
    set({{.paths = {"/photos/"}}});
    // Without the directory flag the path does not match "/photos/", and that implicit permit is
    // cached. The flag belongs to the key, so setting it leads to a new evaluation.
    EXPECT_TRUE(storage->getPolicyDecision(folder, QMEventActionType::read).isImplicitPermit());
    folder.isDir = true;
    EXPECT_FALSE(storage->getPolicyDecision(folder, QMEventActionType::read).isImplicitPermit());
}

// A decision taken from the old list while the list is replaced must not be
// served once the new list is in force.
TEST_F(StorageDecisionsTest, ADecisionTakenDuringAReplacementIsNotCachedPastIt) {
    set({Policy{}});
    // Must come before the reader starts, or the decision could finish without being held.
    volumes->hold();
    PolicyDecision during;
    std::thread reader([&] { during = storage->getPolicyDecision(onStick(), QMEventActionType::read); });
    // From here the reader is inside its decision block with the old list, so the writer's barrier
    // cannot run before that block ends.
    ASSERT_TRUE(volumes->waitUntilHeld());
    std::thread writer([&] { storage->setStoragePolicies({}); });
    // The writer may or may not have queued its barrier by now; the outcome is the same, as the
    // barrier has to wait for the reader either way.
    volumes->release();
    reader.join();
    writer.join();
    // The held decision still comes from the old list, which is right for an access that began
    // before the change.
    EXPECT_EQ(during.policyActionId, QMPolicyActionId::deny);
    // The reader may have cached its deny, but the barrier that followed emptied the cache, so the
    // new empty list answers.
    EXPECT_TRUE(storage->getPolicyDecision(onStick(), QMEventActionType::read).isImplicitPermit());
}

TEST_F(StorageDecisionsTest, InvalidatingDropsTheCachedDecisionsAndTellsTheHandler) {
    set({Policy{}});
    int told = 0;
    storage->setStaleDecisionsHandler([&] { ++told; });
    // Fills the cache, so that the last check has something to lose.
    storage->getPolicyDecision(onStick(), QMEventActionType::read);
    const uint64_t before = storage->generation();
    storage->invalidateDecisions();
    EXPECT_EQ(told, 1);
    EXPECT_GT(storage->generation(), before);
    storage->getPolicyDecision(onStick(), QMEventActionType::read);
    // One question before the invalidation and one after it; a surviving cache entry would leave
    // the count at 1.
    EXPECT_EQ(volumes->questions.load(), 2);
}

// Cached answers end with the policy that gave them: the expiry passing
// drops them and tells the handler, then the next expiry is waited for.
TEST_F(StorageDecisionsTest, APassingExpiryDropsTheDecisionsItGaveAndTheNextOneIsAwaited) {
    // Atomic because the handler runs on the timer's queue while this thread reads the count.
    std::atomic<int> told{0};
    storage->setStaleDecisionsHandler([&] { ++told; });
    set({{.id = "soon", .users = {"alice"}, .expiration = clock->now() + 10min},
         {.id = "later", .expiration = clock->now() + 20min},
         {.id = "gone", .expiration = clock->now() - 1min}});
    const auto decide = [&] {
        return storage->getPolicyDecision(onStick(), QMEventActionType::read).policyId;
    };
    // Polls for up to thirty seconds of real time, as the manual clock does not say when the
    // handler has run. The final comparison is for equality, so a count already too high fails as
    // well.
    const auto waitUntilTold = [&](int times) {
        for (auto deadline = std::chrono::steady_clock::now() + 30s;
             told.load() < times && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::yield();
        return told.load() == times;
    };
    EXPECT_EQ(decide(), "soon");
    clock->advance(10min);
    // Exactly at its date the policy still holds.
    EXPECT_EQ(decide(), "soon");
    EXPECT_EQ(told.load(), 0);
    // Ten minutes and one second in, the first policy is past its date and the timer is due.
    clock->advance(1s);
    ASSERT_TRUE(waitUntilTold(1));
    EXPECT_EQ(decide(), "later");
    // The next expiry was scheduled before the handler was told, so this step cannot outrun it.
    // The clock now stands at 20 minutes and 1 second, past the second policy's date.
    clock->advance(10min);
    ASSERT_TRUE(waitUntilTold(2));
    // The policy dated before the start has never applied, so no policy is left.
    EXPECT_TRUE(storage->getPolicyDecision(onStick(), QMEventActionType::read).isImplicitPermit());
}

// Decisions run side by side while the list is replaced: each sees the old
// list or the new one whole.
TEST_F(StorageDecisionsTest, DecisionsDuringReplacementsComeFromOneListOrTheOther) {
    // The two lists differ in both id and action, so a decision mixing them, or one from an empty
    // list, fits neither pattern below.
    const std::vector<Policy> denying{{.id = "deny"}};
    const std::vector<Policy> permitting{{.id = "permit", .action = QMPolicyActionIdStr::permit}};
    set(denying);
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&, i] {
            // The names repeat after 50, so readers hit cached answers as well as evaluating new
            // ones.
            for (int n = 0; !stop.load(); ++n) {
                const auto decision = storage->getPolicyDecision(
                    onStick("/Volumes/USB/" + std::to_string(i) + "-" + std::to_string(n % 50)),
                    QMEventActionType::read);
                const bool denied =
                    decision.policyId == "deny" && decision.policyActionId == QMPolicyActionId::deny;
                const bool permitted =
                    decision.policyId == "permit" && decision.policyActionId == QMPolicyActionId::permit;
                // An implicit permit has neither id and is counted too: at no moment may a reader
                // find the list empty.
                if (!denied && !permitted) ++wrong;
            }
        });
    // Even rounds permit and odd ones deny. The last round is 199, so the denying list is the one
    // left in force.
    for (int round = 0; round < 200; ++round) set(round % 2 == 0 ? permitting : denying);
    stop = true;
    // The readers use locals of this test by reference, so they must end before those go out of
    // scope and before the count is final.
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(wrong.load(), 0);
    // The last list is in force for every path, whatever was cached before.
    for (int n = 0; n < 50; ++n)
        EXPECT_EQ(
            storage
                ->getPolicyDecision(onStick("/Volumes/USB/0-" + std::to_string(n)), QMEventActionType::read)
                .policyId,
            "deny");
}

}  // namespace
}  // namespace qm::storage_policies_internal_storage_tests
