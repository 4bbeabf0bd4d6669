// Storage control's hot paths: the monitor's answer to a file access from the
// permit cache with 1 and 8 callers side by side, as the authorization queue
// runs them; a storage decision from the decision cache and, for 10, 100 and
// 1,000 policies mixing wildcard, "regex:" and serial-number conditions, a
// decision evaluated afresh (each access a path not seen before); and the
// disk tracker's volume lookup with 50 volumes and 8 readers while another
// thread keeps changing the volume list.

#include <benchmark/benchmark.h>
#include <sys/fcntl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/endpoint-security/testing/ESHarness.h"
#include "agent/storage-control/StorageControlEventMonitor.h"
#include "bench/BenchDoubles.h"
#include "bench/BenchLatencies.h"
#include "platform/disk/DiskFacility.h"
#include "platform/endpoint-security/QMESFacility.h"
#include "platform/endpoint-security/QMESMessageBuilder.h"
#include "shared/base/Logger.h"
#include "shared/disk/DisksManager.h"
#include "shared/foundation/QMPasswordDatabase.h"
#include "shared/foundation/QMUsernameCache.h"

namespace {

using namespace qm;
using FileMessage = std::shared_ptr<QMESFilesystemEventMessage<QMESAuthEventType>>;

// Must be at least the largest thread count given to BM_HandleAuthEventPermitHit, because each
// thread's index picks its own entry of permittedMessage, and that array has this many entries.
constexpr int kMaxCallers = 8;
// The volumes are Stick0 to Stick49. Other code counts on this range: messages and file records
// name Stick7, the readers go up to Stick42 and the writer renames Stick49. The number is also
// cast to one byte of the UUID, so it must stay at 256 or less for the UUIDs to differ.
constexpr int kVolumes = 50;

using qm::benchmarks::DiscardingLogger;
using qm::benchmarks::IdleDelegate;

// Echoes whatever uid is asked for and names it alice, so a lookup by uid finds a user without the
// machine's real accounts.
class OneUser final : public QMPasswordDatabase {
  public:
    std::vector<QMPasswordEntry> allEntries() const override { return {{0, "alice", "/Users/alice"}}; }
    std::optional<QMPasswordEntry> entryForUid(std::uint32_t uid) const override {
        return QMPasswordEntry{uid, "alice", "/Users/alice"};
    }
};

// The name gives the mount path and the id gives the UUID and serial number: stick("Stick7", 7) is
// mounted at /Volumes/Stick7 with serial SER-7, the values fileOnStick repeats.
DiskVolume stick(const std::string& name, uint8_t id) {
    DiskVolume volume;
    volume.path = "/Volumes/" + name;
    DiskUUID uuid{};
    // Keeps the UUID of Stick0, whose id byte is 0, from being all zeros.
    uuid[14] = 1;
    uuid[15] = id;
    volume.description[std::string(kDADiskDescriptionVolumeUUIDKey)] = {uuid};
    volume.description[std::string(kDADiskDescriptionDeviceProtocolKey)] = {std::string("USB")};
    volume.registry = {{{"USB Serial Number", {"SER-" + std::to_string(id)}}}};
    return volume;
}

// Policies that mostly do not apply, so an evaluation runs through the list:
// wildcard paths, expressions and serial numbers of other devices, and at
// the end one that permits everything on removable storage.
std::vector<QMStoragePolicy> mixedPolicies(int count) {
    std::vector<QMStoragePolicy> policies;
    // Stops one short to leave room for the permitting policy added after the loop: a count of 10
    // gives nine denials, three of each kind, and then "last". A count of 0 or 1 gives "last"
    // alone.
    for (int i = 0; i + 1 < count; ++i) {
        const std::string n = std::to_string(i);
        std::vector<std::string> paths;
        std::vector<std::string> serials;
        switch (i % 3) {
            case 0:
                paths = {"/Volumes/*/dept-" + n + "/*"};
                break;
            case 1:
                // The benchmarks' files may share the .docx ending, but their paths begin with
                // /Volumes/, so the expression fails at its start anchor.
                paths = {"regex:^/projects-" + n + "/.*\\.docx?$"};
                break;
            default:
                serials = {"OTHER-" + n};
                break;
        }
        policies.emplace_back("s" + n, std::vector<std::string>{}, paths, std::vector<std::string>{}, serials,
                              QMPolicyActionIdStr::deny, std::nullopt, true, std::vector<std::string>{"USB"},
                              QMStoragePolicyType::write, QMEncryptionStatus::all, "policy " + n, false);
    }
    policies.emplace_back("last", std::vector<std::string>{}, std::vector<std::string>{},
                          std::vector<std::string>{}, std::vector<std::string>{}, QMPolicyActionIdStr::permit,
                          std::nullopt, false, std::vector<std::string>{}, QMStoragePolicyType::read,
                          QMEncryptionStatus::all, "everything", false);
    return policies;
}

// Kept for the program's life, like the messages it retains.
struct Bench {
    Logger::Scoped scopedLogger{std::make_shared<DiscardingLogger>()};
    // Members are initialised in the order they are declared, and later ones read earlier ones:
    // the username cache, the facility, the storage and the monitor take the clock, the monitor
    // also takes the storage and caches, and the scoped objects take what they install. Moving a
    // member above one it reads would hand it an object not yet constructed.
    std::shared_ptr<SystemClock> clock = std::make_shared<SystemClock>();
    ScopedUsernameCache usernames{std::make_shared<QMUsernameCache>(std::make_shared<OneUser>(), clock)};
    es::ScopedFacility facility{std::make_shared<es::Facility>(clock)};
    std::shared_ptr<DiskFacility> disks = DiskFacility::startupVolumeOnly();
    ScopedDiskFacility scopedDisks{disks};
    std::shared_ptr<DisksManager> tracker = std::make_shared<DisksManager>();
    ScopedDiskTracker scopedTracker{tracker};
    std::shared_ptr<test::RecordingESDelegate> recorder = std::make_shared<test::RecordingESDelegate>();
    DispatchQueue guardQueue{"com.quillmark.bench.es-guards", DispatchQueue::Kind::concurrent};
    std::unique_ptr<QMEndpointSecurityClient> messageSource;

    std::shared_ptr<StoragePoliciesInternalStorage> storage =
        std::make_shared<StoragePoliciesInternalStorage>(clock);
    std::shared_ptr<EventsCacheManager> caches = std::make_shared<EventsCacheManager>();
    std::shared_ptr<StorageControlEventMonitor> monitor =
        std::make_shared<StorageControlEventMonitor>(nullptr, storage, caches, nullptr, nullptr, clock);
    std::shared_ptr<IdleDelegate> delegate = std::make_shared<IdleDelegate>();
    std::array<FileMessage, kMaxCallers> permittedMessage;

    Bench() {
        // The messages delivered below are kept and judged again for as long as the benchmark
        // runs, so the allowance is raised to an hour before the first delivery.
        facility->setAuthAllowance(std::chrono::hours(1));
        for (int i = 0; i < kVolumes; ++i)
            disks->mount(stick("Stick" + std::to_string(i), static_cast<uint8_t>(i)));
        // Started after the mounts, so all fifty volumes are present when tracking begins.
        tracker->start();
        messageSource = std::make_unique<QMEndpointSecurityClient>(guardQueue);
        messageSource->setDelegate(recorder);
        messageSource->start({}, {QMESAuthEventType::open});
        monitor->setEventsMonitorDelegate(delegate);
        storage->setStoragePolicies(mixedPolicies(100));
        for (int caller = 0; caller < kMaxCallers; ++caller) {
            recorder->clear();
            // Each caller gets a process number and a file of its own, for example 403 and file-3
            // for caller 3, so parallel callers do not share one message.
            facility->deliver(
                es::MessageBuilder::auth(ES_EVENT_TYPE_AUTH_OPEN)
                    .from(es::process("/usr/bin/cat", 400 + caller))
                    .open(es::file("/Volumes/Stick7/docs/file-" + std::to_string(caller), 10), FREAD));
            // The recorder is filled through a queue, so its list is read only after the facility
            // is idle; back() on an empty list is undefined. The clear() at the top of the pass
            // keeps an earlier caller's message from being taken for this one.
            facility->waitUntilIdle();
            permittedMessage[caller] = recorder->authFilesystem().back();
            // Makes the first decision for this message outside the timed loop, so the timed calls
            // repeat a decision already made and can be answered from the permit cache.
            decide(permittedMessage[caller]);
        }
    }

    // The action is fixed as a read, in line with the FREAD flag the messages were opened with.
    // The message is dereferenced without a check, so it must not be null.
    std::optional<QMESAccessType> decide(const FileMessage& message) const {
        return monitor->handleAuthEvent(*message, *message->sourceFile(), QMEventActionType::read);
    }
};

// The first benchmark thread to arrive builds the instance, and the language makes the others wait
// until its constructor has finished.
Bench& bench() {
    static Bench* instance = new Bench();  // kept: see the struct
    return *instance;
}

using qm::benchmarks::Latencies;

BasicFileInfo fileOnStick(std::string path) {
    BasicFileInfo info;
    info.filePath = std::move(path);
    info.username = "alice";
    info.processPath = "/Applications/Editor.app/Contents/MacOS/editor";
    info.volumePath = "/Volumes/Stick7";
    info.driveType = "USB";
    info.driveSerialNumber = "SER-7";
    return info;
}

void BM_HandleAuthEventPermitHit(benchmark::State& state) {
    Bench& b = bench();
    const FileMessage& message = b.permittedMessage[state.thread_index()];
    Latencies latencies(state);
    for (auto _ : state) latencies.time([&] { return b.decide(message); });
}

void BM_PolicyDecisionCached(benchmark::State& state) {
    Bench& b = bench();
    const BasicFileInfo info = fileOnStick("/Volumes/Stick7/docs/cached.txt");
    // An untimed first call with the same file and action, so the loop measures repeats of a
    // decision already made.
    b.storage->getPolicyDecision(info, QMEventActionType::read);
    Latencies latencies(state);
    for (auto _ : state)
        latencies.time([&] { return b.storage->getPolicyDecision(info, QMEventActionType::read); });
}

// A fresh storage per policy count; every access names a path not seen
// before, so the whole list is evaluated.
void BM_PolicyDecisionUncached(benchmark::State& state) {
    // Called for its effect alone: it puts the shared logger, username cache and disk facilities
    // in place before this run builds its own storage.
    bench();
    const auto storage = std::make_shared<StoragePoliciesInternalStorage>();
    storage->setStoragePolicies(mixedPolicies(static_cast<int>(state.range(0))));
    std::vector<BasicFileInfo> files;
    files.reserve(1 << 16);
    // All 65,536 records are built ahead, so the cost of making path strings stays out of the
    // measurements.
    for (int i = 0; i < (1 << 16); ++i)
        files.push_back(fileOnStick("/Volumes/Stick7/projects/file-" + std::to_string(i) + ".docx"));
    std::size_t next = 0;
    Latencies latencies(state);
    for (auto _ : state) {
        // Every path has been used once. The same policies are set again before starting over, and
        // the second round counts as uncached only as long as setting policies discards the
        // decisions kept so far.
        if (next == files.size()) {
            state.PauseTiming();
            storage->setStoragePolicies(storage->storagePolicies());
            next = 0;
            state.ResumeTiming();
        }
        latencies.time([&] { return storage->getPolicyDecision(files[next++], QMEventActionType::write); });
    }
}

// Readers look paths up on the volumes while one writer re-reads the
// volume list, renaming a volume back and forth.
void BM_GetDiskInfoWhileVolumesChange(benchmark::State& state) {
    Bench& b = bench();
    // The benchmark library calls this function once in each thread. The flag and the writer are
    // static so that all those calls share one pair, which thread 0 alone starts and stops.
    static std::atomic<bool> writing{false};
    static std::thread writer;
    // The library holds all threads at the start of the timed loop until the last one arrives, so
    // no reader is timed before the writer has been launched.
    if (state.thread_index() == 0) {
        writing = true;
        writer = std::thread([&b] {
            bool renamed = false;
            while (writing.load()) {
                b.disks->rename(renamed ? "/Volumes/Renamed" : "/Volumes/Stick49",
                                renamed ? "Stick49" : "Renamed");
                renamed = !renamed;
                b.tracker->updateDisks();
            }
        });
    }
    // Thread 0 reads on Stick0, thread 1 on Stick6 and thread 7 on Stick42, so no reader asks for
    // the volume being renamed.
    const std::string path = "/Volumes/Stick" + std::to_string(state.thread_index() * 6) + "/docs/report.txt";
    Latencies latencies(state);
    for (auto _ : state) latencies.time([&] { return b.tracker->getDiskInfo(path); });
    // Threads leave the timed loop together, so the writer stays active until the last reader is
    // done. The join is required: assigning a new thread to a writer still joinable in a later run
    // would end the program.
    if (state.thread_index() == 0) {
        writing = false;
        writer.join();
    }
}

BENCHMARK(BM_HandleAuthEventPermitHit)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_PolicyDecisionCached)->Threads(1)->UseRealTime();
BENCHMARK(BM_PolicyDecisionUncached)->Arg(10)->Arg(100)->Arg(1000)->UseRealTime();
BENCHMARK(BM_GetDiskInfoWhileVolumesChange)->Threads(8)->UseRealTime();

}  // namespace
