/*
 * Feeds simulated Endpoint Security messages to the storage control monitor through its events
 * client and checks both the answer each message gets and what reaches the monitor's delegate. A
 * typical test downloads policies, sends an access through answer(), then drains the recorded
 * delegate calls, so that each batch belongs to one step. Clock, caches, policy database and
 * mounted stick live in the fixture and carry over between the steps of a test, so the order of
 * accesses matters: a first access is decided, a repeat may come from a cache. Policy downloads,
 * volume changes and expiries reach those caches through the stale-decisions handler installed in
 * SetUp.
 */
#include "agent/storage-control/StorageControlEventMonitor.h"

#include <gtest/gtest.h>
#include <sys/fcntl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/application-control/testing/ApplicationControlTestbed.h"
#include "agent/endpoint-security/EndpointSecurityEventsClient.h"
#include "agent/endpoint-security/testing/ESHarness.h"
#include "agent/storage-control/StoragePolicyHandler.h"
#include "platform/disk/DiskFacility.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/endpoint-security/QMESFacility.h"
#include "platform/endpoint-security/QMESMessageBuilder.h"
#include "platform/proc/ProcessInfoSource.h"
#include "shared/disk/DisksManager.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using es::file;
using es::MessageBuilder;
using es::process;

// Default process of the messages built below. It is also part of the key under which permits are
// cached, so the cache lookups in the tests must name the same path.
constexpr const char* kCat = "/usr/bin/cat";

// What the monitor hands its delegate, with the file events themselves.
class FileEventsDelegate final : public EventsMonitorDelegate {
  public:
    // One value for each delegate callback that is recorded. The two callbacks with empty bodies
    // have none, so a call to them would not show up in any comparison of sinks.
    enum class Sink { audit, report, blockedFile, request };
    struct Call {
        Sink sink;
        QMFileEvent event;
    };

    void addRealtimeAuditEvent(const QMEventInfo& event) override { add(Sink::audit, event); }
    void reportEvent(const QMEventInfo& event) override { add(Sink::report, event); }
    void addBlockedItem(NotificationFileInfo) override {}
    void showBlockedProcessNotification(const QMProcessEvent&, QMPolicyActionId) override {}
    void appendBlockedFile(const QMFileEvent& event) override { add(Sink::blockedFile, event); }
    void requestFileAccess(const QMFileEvent& event) override { add(Sink::request, event); }

    // Hands over the calls and leaves the list empty under one lock, so the next take() returns
    // only what arrived since. Tests also call it just to drop the calls of a preparatory step.
    std::vector<Call> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(calls_, {});
    }
    // Keeps the order of arrival, so comparing the result checks the sequence of the calls and not
    // just which ones were made.
    static std::vector<Sink> sinks(const std::vector<Call>& calls) {
        std::vector<Sink> result;
        for (const auto& call : calls) result.push_back(call.sink);
        return result;
    }

  private:
    // The cast to a reference throws std::bad_cast for an event that is not a file event. The
    // event is stored as a copy, because the reference need not outlive the callback.
    void add(Sink sink, const QMEventInfo& event) {
        std::lock_guard lock(mutex_);
        calls_.push_back({sink, dynamic_cast<const QMFileEvent&>(event)});
    }
    // Guards calls_, since callbacks may arrive on another thread than the one that calls take().
    std::mutex mutex_;
    std::vector<Call> calls_;
};
using Sink = FileEventsDelegate::Sink;

// Resolves process ids from a table that the test fills. An id without an entry has no path, and
// the other queries report nothing.
class ProcessTable final : public ProcessInfoSource {
  public:
    // Not locked, so a test must fill it before it delivers a message that leads to a lookup.
    std::map<pid_t, std::string> paths;
    int listAllPids(pid_t*, int) const override { return 0; }
    std::optional<std::string> pidPath(pid_t pid) const override {
        const auto found = paths.find(pid);
        return found == paths.end() ? std::nullopt : std::optional(found->second);
    }
    std::optional<std::string> name(pid_t) const override { return std::nullopt; }
    std::optional<uid_t> effectiveUid(pid_t) const override { return std::nullopt; }
    std::optional<ExecutableRegion> executableRegion(pid_t) const override { return std::nullopt; }
};

// Gives the events client a way to empty the very cache manager that the monitor fills and the
// tests inspect.
class CachesOfTheMonitor final : public EventsCachesClearing {
  public:
    explicit CachesOfTheMonitor(std::shared_ptr<EventsCacheManager> caches) : caches_(std::move(caches)) {}
    void clearStorageControlCaches() override { caches_->clearStorageControlCaches(); }
    void clearAll() override { caches_->clearAll(); }

  private:
    std::shared_ptr<EventsCacheManager> caches_;
};

// Both sticks mount at the same path and differ only in serial number and UUID. The id becomes the
// last UUID byte: stick(2, "S2") has the UUID 00000000-0000-0000-0000-000000000002. A swap
// therefore leaves file paths, and with them cache keys, unchanged.
DiskVolume stick(uint8_t id, std::string serial) {
    DiskVolume volume;
    volume.path = "/Volumes/USB";
    DiskUUID uuid{};
    uuid[15] = id;
    volume.description[std::string(kDADiskDescriptionVolumeUUIDKey)] = {uuid};
    volume.description[std::string(kDADiskDescriptionDeviceProtocolKey)] = {std::string("USB")};
    volume.registry = {{{"USB Serial Number", {std::move(serial)}}}};
    return volume;
}

// Describes files on /Volumes/USB as on the first stick once, then as on
// the second: the swap completes while that first file is being described,
// as a volume change on the main run loop can.
class SwappingTracker final : public DiskTracker {
  public:
    SwappingTracker(DiskInfo before, DiskInfo after, std::function<void()> swap)
        : before_(std::move(before)), after_(std::move(after)), swap_(std::move(swap)) {}
    void start() override {}
    std::optional<DiskInfo> getDiskInfo(const std::string& filePath) const override {
        if (!filePath.starts_with("/Volumes/USB/")) return std::nullopt;
        // exchange returns the previous value, so just one caller sees false and gets the first
        // stick. The flag is set before swap_ runs, so a lookup made during the swap already finds
        // the second stick and does not start another swap.
        if (swapped_.exchange(true)) return after_;
        // Runs before the old description is returned, so the caller goes on to decide with data
        // that was outdated while it was still waiting for it.
        swap_();
        return before_;
    }
    bool isPathOnMountedVolume(const std::string& filePath) const override {
        return filePath.starts_with("/Volumes/USB/");
    }

  private:
    const DiskInfo before_;
    const DiskInfo after_;
    const std::function<void()> swap_;
    // Mutable because the lookup is const, atomic because lookups may come from several threads.
    mutable std::atomic<bool> swapped_{false};
};

// The defaults describe a logged read denial with no path or serial number given. Tests name just
// the fields they change; designated initializers must follow the order of declaration here, so
// reordering the fields breaks them.
struct Policy {
    std::string id = "p";
    QMPolicyActionIdStr action = QMPolicyActionIdStr::deny;
    QMStoragePolicyType type = QMStoragePolicyType::read;
    std::vector<std::string> paths = {};
    std::vector<std::string> serialNumbers = {};
    std::optional<QMStoragePolicy::Date> expiration = std::nullopt;
    bool logAction = true;

    // The display name is derived from the id: "p" becomes "policy p", which is what the events
    // and the log line are compared with.
    QMStoragePolicy make() const {
        return QMStoragePolicy(id, {}, paths, {}, serialNumbers, action, expiration, logAction, {}, type,
                               QMEncryptionStatus::all, "policy " + id, false);
    }
};

// The monitor behind the main events client, on a disk tracker over the
// facility stand-in with one stick, wired as the agent wires it: a policy
// download, a volume change and an expiry empty the caches.
class StorageMonitorTest : public ::testing::Test {
  public:
    test::ApplicationControlTestbed bed;
    // Members are built from top to bottom and destroyed in reverse. The scoped replacements for
    // facility, disks and processes have to stay above the monitor and the client, so that they
    // are in place before either is built.
    es::ScopedFacility facility{std::make_shared<es::Facility>(bed.clock)};
    std::shared_ptr<DiskFacility> disks = DiskFacility::startupVolumeOnly();
    ScopedDiskFacility scopedDisks{disks};
    std::shared_ptr<DisksManager> tracker = std::make_shared<DisksManager>();
    ScopedDiskTracker scopedTracker{tracker};
    std::shared_ptr<ProcessTable> processes = std::make_shared<ProcessTable>();
    ScopedProcessInfoSource scopedProcesses{processes};
    std::shared_ptr<StoragePoliciesInternalStorage> storage =
        std::make_shared<StoragePoliciesInternalStorage>(bed.clock);
    StoragePolicyHandler handler{storage, bed.database};
    std::shared_ptr<NetworkEventsCacheManager> network = std::make_shared<NetworkEventsCacheManager>();
    // Runs on the same clock as the monitor, so advancing the bed's clock also moves the time by
    // which deferred writes fall due.
    std::shared_ptr<DeferredWriteManager> deferred = std::make_shared<DeferredWriteManager>(bed.clock, "UTC");
    std::shared_ptr<FileEventsDelegate> delegate = std::make_shared<FileEventsDelegate>();
    std::shared_ptr<StorageControlEventMonitor> monitor = std::make_shared<StorageControlEventMonitor>(
        bed.database, storage, bed.caches, network, deferred, bed.clock);
    DispatchQueue guardQueue{"com.quillmark.test.es-guards", DispatchQueue::Kind::concurrent};
    std::shared_ptr<EndpointSecurityEventsClient> client;
    // Atomic because the handler can raise it on the expiry timer's queue while the test thread
    // polls it.
    std::atomic<int> staleAnnouncements{0};

    void SetUp() override {
        bed.loadDatabase();
        facility->setAuthAllowance(10s);
        // Mounted before the tracker starts, so tests can read from the stick at once without
        // settling volume callbacks first.
        disks->mount(stick(1, "S1"));
        tracker->start();
        monitor->setEventsMonitorDelegate(delegate);
        ESEventDeciders deciders;
        deciders.storageControl = monitor;
        deciders.eventsCaches = std::make_shared<CachesOfTheMonitor>(bed.caches);
        client = EndpointSecurityEventsClient::create(deciders, ElevationEventsClient::defaultOSMajorVersion,
                                                      guardQueue, bed.clock, bed.usernames);
        client->start();
        client->setProduct(EventsMonitorProduct::storageControl, true);
        // The caches are emptied before the count goes up, so a test that sees a higher count
        // knows that clearCache has already returned. The weak pointer keeps the storage from
        // holding the client alive past TearDown.
        storage->setStaleDecisionsHandler([this, weak = std::weak_ptr(client)] {
            if (const auto events = weak.lock()) events->clearCache({EventsMonitorProduct::storageControl});
            ++staleAnnouncements;
        });
        // A volume change does not touch the caches directly: it invalidates the decisions, and
        // the storage then announces that through the handler above.
        tracker->setVolumesChangedHandler([weak = std::weak_ptr(storage)] {
            if (const auto decisions = weak.lock()) decisions->invalidateDecisions();
        });
    }
    // The client must be stopped and dropped before the waits, which fail the test if a message is
    // still retained or a client is still open. A test that creates its own client or keeps
    // messages has to release them before it ends.
    void TearDown() override {
        client->stop();
        client.reset();
        EXPECT_TRUE(facility->waitUntilReleased());
        EXPECT_TRUE(facility->waitUntilNoClients());
    }

    // Takes the same route as a policy download, through the handler, and replaces the previous
    // list. The policies keep the order in which the test lists them.
    void download(const std::vector<Policy>& policies) {
        std::vector<QMStoragePolicy> list;
        for (const auto& policy : policies) list.push_back(policy.make());
        handler.setStoragePolicies(std::move(list), false);
    }

    // "allow", "block" or "none" (no answer came) for one message.
    std::string answer(const MessageBuilder& message) {
        // The count taken beforehand tells a new answer from an old one. Without it, a message
        // that got no answer would be reported with the result of the message before it.
        const size_t before = mainAnswers().size();
        facility->deliver(message);
        facility->waitUntilIdle();
        facility->waitUntilReleased();
        const auto answers = mainAnswers();
        if (answers.size() == before) return "none";
        const auto& last = answers.back();
        // Endpoint Security answers an open with the set of authorized flags and other
        // authorizations with a plain result. A read therefore counts as blocked when no flag is
        // granted, while truncate and rename are judged by the result.
        if (last.flagsAnswer) return last.flags == 0 ? "block" : "allow";
        return last.result == ES_AUTH_RESULT_DENY ? "block" : "allow";
    }
    // Keeps only the answers of the client that subscribed first, which is the main one. Other
    // clients answer some of the same messages and would otherwise upset the count in answer().
    // Needs at least one subscription, which SetUp provides by starting the client.
    std::vector<es::Answer> mainAnswers() const {
        const es_client_t* main = facility->calls(es::CallKind::subscribe).front().client;
        std::vector<es::Answer> result;
        for (const auto& a : facility->answers())
            if (a.client == main) result.push_back(a);
        return result;
    }

    // The size 42 is what the tests later expect as the event's file size.
    static MessageBuilder read(const std::string& path, es::ProcessSpec by = process(kCat)) {
        return MessageBuilder::auth(ES_EVENT_TYPE_AUTH_OPEN).from(std::move(by)).open(file(path, 42), FREAD);
    }
    // A truncate is used as the write because it needs no open flags; the monitor is expected to
    // judge it as a write.
    static MessageBuilder write(const std::string& path) {
        return MessageBuilder::auth(ES_EVENT_TYPE_AUTH_TRUNCATE).from(process(kCat)).target(file(path, 42));
    }
    // Only the source is given the size 42, so an event's file size shows which of the two files
    // it was taken from.
    static MessageBuilder rename(const std::string& from, const std::string& to) {
        return MessageBuilder::auth(ES_EVENT_TYPE_AUTH_RENAME)
            .from(process(kCat))
            .renameToExisting(file(from, 42), file(to));
    }
    // Volume callbacks wait on the main queue, which nothing else runs during a test, so the test
    // thread has to drain it. Draining can add further callbacks, hence the loop.
    void settleVolumes() {
        while (disks->pendingCallbacks() != 0) drainMainQueue();
    }
    // The expiry timer runs on its own queue: waits until it has emptied
    // the caches.
    bool waitForStaleAnnouncements(int above) {
        // Measures real time, since the bed's clock moves only when a test advances it. Gives up
        // after 30 seconds and then returns false instead of hanging. The caller must read the
        // count it passes before it triggers the expiry, or it may wait for an announcement that
        // has already happened.
        for (auto until = std::chrono::steady_clock::now() + 30s;
             staleAnnouncements.load() <= above && std::chrono::steady_clock::now() < until;)
            std::this_thread::yield();
        return staleAnnouncements.load() > above;
    }
};

TEST_F(StorageMonitorTest, ADeniedReadIsBlockedListedRequestedAndThenAnsweredFromTheCache) {
    download({Policy{}});
    EXPECT_EQ(answer(read("/Volumes/USB/doc.txt")), "block");
    const auto calls = delegate->take();
    EXPECT_EQ(FileEventsDelegate::sinks(calls),
              (std::vector<Sink>{Sink::audit, Sink::report, Sink::blockedFile, Sink::request}));
    // The first recorded call is the live audit. Its event is checked field by field to show what
    // the monitor gathers from message, process, disk and policy.
    const QMFileEvent& event = calls.front().event;
    EXPECT_EQ(event.path(), "/Volumes/USB/doc.txt");
    EXPECT_EQ(event.actionId(), QMPolicyActionId::deny);
    EXPECT_EQ(event.eventType(), QMEventActionType::read);
    EXPECT_EQ(event.policyName(), "policy p");
    EXPECT_EQ(event.policyAccessId(), "p");
    EXPECT_EQ(event.fileSize(), 42);
    EXPECT_EQ(event.username(), "alice");
    EXPECT_EQ(event.processPath(), kCat);
    EXPECT_EQ(event.driveSerialNumber(), "S1");
    EXPECT_EQ(event.fileDeviceType(), "USB");
    EXPECT_FALSE(event.isEventMonitoredOnly());
    EXPECT_EQ(bed.infoLines().back(),
              "Storage Control: Blocked access to file /Volumes/USB/doc.txt, policy name policy p");

    // A repeat within the minute goes to the live audit only; after it the
    // user is asked again.
    EXPECT_EQ(answer(read("/Volumes/USB/doc.txt")), "block");
    EXPECT_EQ(FileEventsDelegate::sinks(delegate->take()), std::vector<Sink>{Sink::audit});
    // 61 seconds is just past the minute. The cached block now asks and lists again but is not
    // reported again, and the request comes before the listing, the reverse of a fresh decision.
    bed.clock->advance(61s);
    EXPECT_EQ(answer(read("/Volumes/USB/doc.txt")), "block");
    EXPECT_EQ(FileEventsDelegate::sinks(delegate->take()),
              (std::vector<Sink>{Sink::audit, Sink::request, Sink::blockedFile}));
}

TEST_F(StorageMonitorTest, AuditOnlyModeAllowsAndCachesThePermitWithoutListOrRequest) {
    download({Policy{}});
    // Switched on through the client, which has to pass the mode on to the monitor; the log line
    // shows that it arrived.
    client->setAuditOnlyMode(true, EventsMonitorProduct::storageControl);
    EXPECT_EQ(bed.infoLines().back(), "Storage Control: Audit only mode is enabled");
    EXPECT_EQ(answer(read("/Volumes/USB/doc.txt")), "allow");
    const auto calls = delegate->take();
    EXPECT_EQ(FileEventsDelegate::sinks(calls), (std::vector<Sink>{Sink::audit, Sink::report}));
    // The event carries the permit that was answered, not the deny of the matching policy.
    EXPECT_EQ(calls.front().event.actionId(), QMPolicyActionId::permit);
    EXPECT_EQ(answer(read("/Volumes/USB/doc.txt")), "allow");
    // A repeat answered from a cached permit tells the delegate nothing, whereas a repeat of a
    // cached block still reaches the live audit.
    EXPECT_TRUE(delegate->take().empty());
}

TEST_F(StorageMonitorTest, AMaintenanceBlockIsMonitoredThenEnforcedFromTheCacheOnceTheModeEnds) {
    download({Policy{}});
    bed.setMaintenanceMode(QMMaintenanceType::storageMonitorOnly, "m-1");
    // The access is allowed, yet it is the block that gets cached, with the monitored-only state
    // it was decided under. That is why the path can be blocked later without a new decision.
    EXPECT_EQ(answer(read("/Volumes/USB/doc.txt")), "allow");
    auto calls = delegate->take();
    EXPECT_EQ(FileEventsDelegate::sinks(calls), (std::vector<Sink>{Sink::audit, Sink::report}));
    EXPECT_TRUE(calls.front().event.isEventMonitoredOnly());
    EXPECT_EQ(calls.front().event.maintenanceId(), "m-1");

    // Ends the maintenance mode without a policy download, so the cached block is still there and
    // is now enforced. The changed state makes the monitor report it again although the minute has
    // not passed.
    bed.database->maintenanceModeStorage()->replaceMaintenanceModes({});
    EXPECT_EQ(answer(read("/Volumes/USB/doc.txt")), "block");
    calls = delegate->take();
    EXPECT_EQ(FileEventsDelegate::sinks(calls),
              (std::vector<Sink>{Sink::audit, Sink::request, Sink::blockedFile, Sink::report}));
    EXPECT_FALSE(calls.front().event.isEventMonitoredOnly());
}

// The stored event keeps the state it was decided under; a repeat told of
// a change must not count it as changed again on every later repeat.
TEST_F(StorageMonitorTest, ACachedBlockWhoseMonitorOnlyStateChangedIsToldOnceNotOnEveryRepeat) {
    const std::string path = "/Volumes/USB/doc.txt";
    download({Policy{}});
    bed.setMaintenanceMode(QMMaintenanceType::storageMonitorOnly, "m-1");
    EXPECT_EQ(answer(read(path)), "allow");
    delegate->take();

    bed.database->maintenanceModeStorage()->replaceMaintenanceModes({});
    EXPECT_EQ(answer(read(path)), "block");
    EXPECT_EQ(FileEventsDelegate::sinks(delegate->take()),
              (std::vector<Sink>{Sink::audit, Sink::request, Sink::blockedFile, Sink::report}));
    EXPECT_EQ(answer(read(path)), "block");
    EXPECT_EQ(FileEventsDelegate::sinks(delegate->take()), std::vector<Sink>{Sink::audit});

    // Entering a mode again is a change as well: the cached block is allowed and reported once,
    // with no listing or request because nothing is blocked. The next repeat is back to the audit
    // alone.
    bed.setMaintenanceMode(QMMaintenanceType::storageMonitorOnly, "m-2");
    EXPECT_EQ(answer(read(path)), "allow");
    EXPECT_EQ(FileEventsDelegate::sinks(delegate->take()), (std::vector<Sink>{Sink::audit, Sink::report}));
    EXPECT_EQ(answer(read(path)), "allow");
    EXPECT_EQ(FileEventsDelegate::sinks(delegate->take()), std::vector<Sink>{Sink::audit});
}

TEST_F(StorageMonitorTest, ACachedWritePermitAnswersAtOnceAndCountsTheWriteAReadPermitDoesNot) {
    download({{.action = QMPolicyActionIdStr::permit, .type = QMStoragePolicyType::write}});
    EXPECT_EQ(answer(read("/Volumes/USB/log.txt")), "allow");
    EXPECT_EQ(answer(write("/Volumes/USB/log.txt")), "allow");
    // The recording delegate does not pass events on, so the test registers the write itself.
    // back() picks the later of the two accesses, the write and not the read before it.
    deferred->addEvent(delegate->take().back().event);
    EXPECT_EQ(answer(write("/Volumes/USB/log.txt")), "allow");
    EXPECT_TRUE(delegate->take().empty());
    // Moves the clock a full day on so that the deferred events fall due. The single entry
    // expected below shows that the repeated write was merged into the known one.
    bed.clock->advance(24h);
    const auto reported = deferred->getEventsToReport();
    ASSERT_TRUE(reported);
    ASSERT_EQ(reported->size(), 1u);
    EXPECT_EQ(reported->front().path(), "/Volumes/USB/log.txt");
}

TEST_F(StorageMonitorTest, APermittedMoveForgetsThePathInEveryCacheThatKeysByIt) {
    // The policy names a path that the files here do not match, so the read and the move are both
    // allowed.
    download({{.action = QMPolicyActionIdStr::denyWithRequest,
               .type = QMStoragePolicyType::read,
               .paths = {"/secret.txt"}}});
    const std::string path = "/Volumes/USB/doc.txt";
    auto& caches = *bed.caches;
    EXPECT_EQ(answer(read(path)), "allow");
    // These entries are planted by hand, because a plain read does not fill the caches in
    // question. The application entry is the control that must survive the move.
    caches.permittedPinfoldedProcessEventsCache.insert(path, CachePermitEvent("pinfolded"));
    caches.permittedPinfoldedStorageEventsCache.insert(path, CachePermitEvent("pinfolded"));
    caches.permittedApplicationEventsCache.insert(path, CachePermitEvent("kept"));
    network->permittedPinfoldedNetworkEventsCache.insert(path, CachePermitEvent("x"));
    // Makes sure that the read left a permit. Without this, its absence after the move would prove
    // nothing.
    ASSERT_TRUE(caches.permittedStorageEventsCache.contains(
        path, CachePermitEvent::storageControl(QMEventActionType::read, "alice", kCat, path)));

    EXPECT_EQ(answer(rename(path, "/Volumes/USB/other.txt")), "allow");
    EXPECT_FALSE(caches.permittedStorageEventsCache.contains(
        path, CachePermitEvent::storageControl(QMEventActionType::read, "alice", kCat, path)));
    EXPECT_FALSE(caches.permittedPinfoldedProcessEventsCache.contains(path, CachePermitEvent("pinfolded")));
    EXPECT_FALSE(caches.permittedPinfoldedStorageEventsCache.contains(path, CachePermitEvent("pinfolded")));
    EXPECT_FALSE(network->permittedPinfoldedNetworkEventsCache.contains(path, CachePermitEvent("x")));
    // The permitted application cache is not one of them.
    EXPECT_TRUE(caches.permittedApplicationEventsCache.contains(path, CachePermitEvent("kept")));
}

TEST_F(StorageMonitorTest, FilesNoPolicyCoversInLibraryOrTemporaryFoldersGetNoAnswerOthersAreAllowed) {
    // "none" and "allow" state what the monitor itself answers. The client allows the access in
    // either case, so the difference shows only in the monitor's permit cache.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/Users/alice/Library/Prefs/x.plist", "none"},
        {"/private/tmp/x", "none"},
        {"/var/folders/ab/x", "none"},
        {"/Users/alice/Documents/x", "allow"},
    };
    for (const auto& [path, expected] : cases) {
        SCOPED_TRACE(path);
        // The client's own default for no answer is an allow it caches; only
        // the monitor's own answer leaves a permit in its cache.
        EXPECT_EQ(answer(read(path)), "allow");
        EXPECT_EQ(bed.caches->permittedStorageEventsCache.contains(
                      path, CachePermitEvent::storageControl(QMEventActionType::read, "alice", kCat, path)),
                  expected == "allow");
    }
    EXPECT_TRUE(delegate->take().empty());

    // Only an implicit permit is left unanswered in these folders. A policy that names the Library
    // still applies, even to a path that was read just before.
    download({{.action = QMPolicyActionIdStr::deny, .paths = {"/Users/*/Library/*"}}});
    EXPECT_EQ(answer(read("/Users/alice/Library/Prefs/x.plist")), "block");
}

TEST_F(StorageMonitorTest, ABlockedDSStoreIsAuditedAndReportedButNeitherListedNorRequested) {
    download({Policy{}});
    EXPECT_EQ(answer(read("/Volumes/USB/.DS_Store")), "block");
    // The same policy on an ordinary file also leads to a listing and a request; for this name
    // those last two steps are skipped.
    EXPECT_EQ(FileEventsDelegate::sinks(delegate->take()), (std::vector<Sink>{Sink::audit, Sink::report}));
    EXPECT_EQ(bed.logger->messages("debug").back(),
              "Storage Control: Skipping requesting access and reporting file /Volumes/USB/.DS_Store");
}

TEST_F(StorageMonitorTest, APreviewServiceReadIsJudgedForTheApplicationThatAskedAndNotCached) {
    // Built directly because the Policy helper has no field for limiting a policy to certain
    // processes.
    std::vector<QMStoragePolicy> list{
        QMStoragePolicy("p", {}, {}, {"Preview.app"}, {}, QMPolicyActionIdStr::deny, std::nullopt, true, {},
                        QMStoragePolicyType::read, QMEncryptionStatus::all, "policy p", false)};
    handler.setStoragePolicies(std::move(list), false);
    processes->paths[200] = "/Applications/Preview.app/Contents/MacOS/Preview";
    auto service = process(StorageControlEventMonitor::responsibleProcessServices()[1]);
    // The sixth word of an audit token holds the process id. 200 leads through the process table
    // to Preview, so the read is charged to Preview and matches the policy, although the service
    // made it.
    service.responsibleToken.val[5] = 200;
    EXPECT_EQ(answer(read("/Volumes/USB/photo.jpg", service)), "block");
    const auto calls = delegate->take();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front().event.processPath(), "/Applications/Preview.app/Contents/MacOS/Preview");
    // Looks for a block under the responsible application's path, the one the event named, and
    // expects none: a decision made on behalf of another process must not be cached.
    EXPECT_FALSE(bed.caches->blockedStorageEventsCache.getCachedValue(
        "/Volumes/USB/photo.jpg",
        SharedCacheValue<CacheStorageControlBlockEvent>::make(
            QMEventActionType::read, "alice", "/Applications/Preview.app/Contents/MacOS/Preview",
            "/Volumes/USB/photo.jpg")));
    // Another program's read of the same file is its own.
    EXPECT_EQ(answer(read("/Volumes/USB/photo.jpg")), "allow");
}

// The main client does not subscribe to these kinds; should one come, the
// routing judges it like any other.
TEST_F(StorageMonitorTest, UnlinksAndDirectoryReadsFedToTheRoutingAreJudgedAsDeleteAndRead) {
    struct Case {
        MessageBuilder message;
        QMEventActionType eventType;
    };
    const std::vector<Case> cases{
        {MessageBuilder::auth(ES_EVENT_TYPE_AUTH_UNLINK).from(process(kCat)).target(file("/Volumes/USB/a")),
         QMEventActionType::delete_},
        {MessageBuilder::auth(ES_EVENT_TYPE_AUTH_READDIR)
             .from(process(kCat))
             .target(es::directory("/Volumes/USB/d")),
         QMEventActionType::read},
    };
    download({Policy{}});
    // The main client never receives these kinds, so a second client subscribes to them. The
    // recorder keeps its messages, which the test then passes to the main client's routing by
    // hand.
    auto recorder = std::make_shared<test::RecordingESDelegate>();
    auto feeder = std::make_unique<QMEndpointSecurityClient>(guardQueue);
    feeder->setDelegate(recorder);
    feeder->start({}, {QMESAuthEventType::unlink, QMESAuthEventType::readdir});
    // The pinfolding storage client answers these kinds too, in its own time:
    // only the feeder's answers come from the routing under test.
    const es_client_t* fed = facility->calls(es::CallKind::subscribe).back().client;
    for (const auto& c : cases) {
        SCOPED_TRACE(caseName(c.eventType));
        facility->deliver(c.message);
        facility->waitUntilIdle();
        const auto messages = recorder->authFilesystem();
        ASSERT_FALSE(messages.empty());
        // The newest recorded message belongs to the case just delivered. Earlier ones stay in the
        // recorder, so taking the first would judge the wrong case.
        client->routeMessage(messages.back());
        std::vector<es::Answer> answers;
        for (const auto& a : facility->answers())
            if (a.client == fed) answers.push_back(a);
        ASSERT_FALSE(answers.empty());
        EXPECT_EQ(answers.back().result, ES_AUTH_RESULT_DENY);
        const auto calls = delegate->take();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.front().event.eventType(), c.eventType);
    }
    // Both have to go before TearDown, which expects that no client is open and no message is
    // still held.
    feeder.reset();
    recorder->clear();
}

TEST_F(StorageMonitorTest, AnAllowedSourceWithADeniedDestinationBlocks) {
    // The policy covers writes, and the source lies outside the stick. The block must therefore
    // come from judging the destination as a write of its own.
    download({{.type = QMStoragePolicyType::write}});
    EXPECT_EQ(answer(rename("/Users/alice/doc.txt", "/Volumes/USB/doc.txt")), "block");
    const auto calls = delegate->take();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front().event.path(), "/Volumes/USB/doc.txt");
    EXPECT_EQ(calls.front().event.eventType(), QMEventActionType::write);
    // Size and kind come from the source file.
    EXPECT_EQ(calls.front().event.fileSize(), 42);
}

TEST_F(StorageMonitorTest, AModifiedCloseReportsAWriteAndAnUnmodifiedOneNothing) {
    download({{.action = QMPolicyActionIdStr::permit, .type = QMStoragePolicyType::write}});
    // Notifications have no answer to wait for, so answer() cannot be used and the test waits on
    // the facility directly. Of the two closes only the second is marked as modified, so one audit
    // and one report show that the first was ignored.
    facility->deliver(MessageBuilder::notify(ES_EVENT_TYPE_NOTIFY_CLOSE)
                          .from(process(kCat))
                          .close(file("/Volumes/USB/a"), false));
    facility->deliver(MessageBuilder::notify(ES_EVENT_TYPE_NOTIFY_CLOSE)
                          .from(process(kCat))
                          .close(file("/Volumes/USB/b"), true));
    facility->waitUntilIdle();
    ASSERT_TRUE(facility->waitUntilReleased());
    const auto calls = delegate->take();
    EXPECT_EQ(FileEventsDelegate::sinks(calls), (std::vector<Sink>{Sink::audit, Sink::report}));
    EXPECT_EQ(calls.front().event.path(), "/Volumes/USB/b");
    EXPECT_EQ(calls.front().event.eventType(), QMEventActionType::write);
    EXPECT_EQ(calls.front().event.actionId(), QMPolicyActionId::permit);
}

// Cached answers stand only as long as what they were decided from.
TEST_F(StorageMonitorTest, ADownloadedDenyStopsACachedPermit) {
    EXPECT_EQ(answer(read("/Volumes/USB/doc.txt")), "allow");
    // The repeat gives the cached permit a chance to answer before the download makes it outdated.
    EXPECT_EQ(answer(read("/Volumes/USB/doc.txt")), "allow");
    download({Policy{}});
    EXPECT_EQ(answer(read("/Volumes/USB/doc.txt")), "block");
}

TEST_F(StorageMonitorTest, AnApprovingPolicyFreesABlockedPath) {
    download({Policy{}});
    EXPECT_EQ(answer(read("/Volumes/USB/doc.txt")), "block");
    EXPECT_EQ(answer(read("/Volumes/USB/doc.txt")), "block");
    // Both policies match the read. The permit is expected to win while the deny is still in the
    // list, and the block cached before must no longer answer.
    download({{.action = QMPolicyActionIdStr::permit}, Policy{}});
    EXPECT_EQ(answer(read("/Volumes/USB/doc.txt")), "allow");
}

TEST_F(StorageMonitorTest, ANewStickAtAnOldPathIsJudgedForItself) {
    // Only the second stick's serial number is denied, so the same path is allowed for S1 and
    // blocked for S2.
    download({{.serialNumbers = {"S2"}}});
    EXPECT_EQ(answer(read("/Volumes/USB/doc.txt")), "allow");
    disks->unmount("/Volumes/USB");
    disks->mount(stick(2, "S2"));
    // Until the main queue is drained, the volume change has not reached the storage and the
    // permit cached for the first stick could still answer.
    settleVolumes();
    EXPECT_EQ(answer(read("/Volumes/USB/doc.txt")), "block");
}

// The stick is swapped after the monitor began but before the file was
// described: the permit decided for the old stick must not stay cached for
// the path once the caches were emptied for the new one.
TEST_F(StorageMonitorTest, APermitForAStickSwappedWhileItsFileWasDescribedIsNotCached) {
    const std::string path = "/Volumes/USB/doc.txt";
    download({{.serialNumbers = {"S2"}}});
    // Taken from the regular tracker before it is replaced below. The copy then gets the
    // identifier and serial number that stick(2, "S2") would have.
    const std::optional<DiskInfo> first = tracker->getDiskInfo(path);
    ASSERT_TRUE(first);
    DiskInfo second = *first;
    second.volumeIdentifier = "00000000-0000-0000-0000-000000000002";
    second.serialNumber = "S2";
    // Replaces the fixture's tracker for the rest of the test. Its swap invalidates the decisions
    // from within the lookup, while the monitor is still handling the first read.
    ScopedDiskTracker swapping(
        std::make_shared<SwappingTracker>(*first, second, [this] { storage->invalidateDecisions(); }));

    // Decided for the stick the file was described on.
    EXPECT_EQ(answer(read(path)), "allow");
    EXPECT_FALSE(bed.caches->permittedStorageEventsCache.contains(
        path, CachePermitEvent::storageControl(QMEventActionType::read, "alice", kCat, path)));
    // The second lookup describes the S2 stick, which the policy denies. A permit left in the
    // cache would have allowed this read.
    EXPECT_EQ(answer(read(path)), "block");
}

TEST_F(StorageMonitorTest, APermitExpiringAtNoonAnswersUntilThenAlsoFromTheCachesNotAfter) {
    // The expiry lies exactly one hour ahead. Advancing by one hour lands on that instant, where
    // the permit still holds; one second more ends it and the plain deny takes over.
    const auto noon = bed.clock->now() + 1h;
    download({{.id = "until noon", .action = QMPolicyActionIdStr::permit, .expiration = noon}, Policy{}});
    EXPECT_EQ(answer(read("/Volumes/USB/doc.txt")), "allow");
    bed.clock->advance(1h);
    EXPECT_EQ(answer(read("/Volumes/USB/doc.txt")), "allow");
    // Read before the clock moves, because the timer may fire as soon as it does.
    const int announced = staleAnnouncements.load();
    bed.clock->advance(1s);
    ASSERT_TRUE(waitForStaleAnnouncements(announced));
    EXPECT_EQ(answer(read("/Volumes/USB/doc.txt")), "block");
}

}  // namespace
}  // namespace qm
