/*
 * Runs the monitor against a testbed policy store, real caches, a fake network judge and recording
 * sinks, with a process table that says who is responsible for whom. Most tests send flows through
 * the fixture's check helper, which waits for the queued reports, and then read the result, the
 * judge's questions, the sinks and the cache entries. An empty list of questions after a flow is
 * how they tell a cached answer from a fresh one. Loops over cases clear the caches between cases,
 * because an entry left by one would answer the next. The last two tests leave the helper: one
 * races flows against setUp, the other goes through the filter provider.
 */
#include "agent/pinfolding/NetworkPinfoldingMonitor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/application-control/testing/ApplicationControlTestbed.h"
#include "agent/endpoint-security/QMUserWorkLanes.h"
#include "agent/network-control/NetworkControlFilterProvider.h"
#include "agent/network-control/NetworkPoliciesInternalStorage.h"
#include "agent/network-control/testing/NetworkControlTestbed.h"
#include "platform/network-extension/NEFacility.h"
#include "platform/network-extension/testing/SocketFlowBuilder.h"
#include "shared/base/testing/ResponsibleProcessTable.h"
#include "shared/files/HashUtils.h"

namespace qm {

// Lets GoogleTest print a result by name in failure messages. It is found by argument-dependent
// lookup, so it has to stand in the enum's own namespace and not in the unnamed one below.
static void PrintTo(NetworkPinfoldingResult result, std::ostream* out) {
    *out << caseName(result);
}

namespace {

using namespace std::chrono_literals;
using Process = test::ResponsibleProcessTable::Process;
using Result = NetworkPinfoldingResult;

// Keys of the fixture's process table, so they must differ from each other. Tests pass a pid
// together with the matching path, and the table supplies the responsible process.
constexpr pid_t kAppPid = 300;
constexpr pid_t kBundledPid = 310;
constexpr pid_t kToolPid = 400;
constexpr pid_t kToolUnderTerminalPid = 401;
constexpr pid_t kTerminalPid = 500;
constexpr pid_t kGonePid = 600;
constexpr pid_t kServicePid = 700;

// Network control's verdict as the test sets it: each question is written
// down, and a destination is allowed exactly on the allowed ports.
class FakeJudge final : public NetworkPinfoldingJudge {
  public:
    struct Question {
        std::string policyName;
        std::string hostname;
        std::string flowDomain;
        int64_t port = 0;
        bool operator==(const Question&) const = default;
    };

    bool isPinfoldedConnectionAllowed(const PolicyDecision& policyDecision, const std::string& hostname,
                                      const std::string& flowDomain, int64_t port) override {
        // Flows may ask from several threads at once, as the eight-thread test does, so the list
        // is written under the lock.
        std::lock_guard lock(mutex_);
        questions_.push_back({policyDecision.name, hostname, flowDomain, port});
        // A port text that is no number arrives as -1, which is not in the set, and is therefore
        // refused.
        return allowedPorts.contains(port);
    }
    std::vector<Question> take() {
        std::lock_guard lock(mutex_);
        // Empties the list as it returns it, so each expectation covers only the questions since
        // the last call.
        return std::exchange(questions_, {});
    }

    std::set<int64_t> allowedPorts{443};

  private:
    std::mutex mutex_;
    std::vector<Question> questions_;
};

// The sinks a report reaches, each with the connection event it was given.
class ConnectionSinks final : public EventsMonitorDelegate {
  public:
    enum class Sink { audit, report, blockedList };
    struct Call {
        Sink sink;
        QMNetworkConnectionEvent event;
    };

    // Sinks are noted in the order they are called, so the tests can compare whole sequences and
    // not just counts.
    void addRealtimeAuditEvent(const QMEventInfo& event) override { add(Sink::audit, event); }
    void reportEvent(const QMEventInfo& event) override { add(Sink::report, event); }
    void addBlockedItem(NotificationFileInfo info) override {
        std::lock_guard lock(mutex_);
        blockedItems_.push_back(std::move(info));
        // Adds to the sink list but not to the event list. An enforced new denial therefore shows
        // three sinks and two events.
        sinks_.push_back(Sink::blockedList);
    }
    // This and the next two are required by the interface and record nothing, so a call to them
    // would not show up in any expectation.
    void showBlockedProcessNotification(const QMProcessEvent&, QMPolicyActionId) override {}
    void appendBlockedFile(const QMFileEvent&) override {}
    void requestFileAccess(const QMFileEvent&) override {}

    std::vector<Sink> takeSinks() {
        std::lock_guard lock(mutex_);
        // Each of the three take functions empties its own list only. A test that later reads
        // events must not rely on takeSinks having cleared them.
        return std::exchange(sinks_, {});
    }
    std::vector<QMNetworkConnectionEvent> takeEvents() {
        std::lock_guard lock(mutex_);
        return std::exchange(events_, {});
    }
    std::vector<NotificationFileInfo> takeBlockedItems() {
        std::lock_guard lock(mutex_);
        return std::exchange(blockedItems_, {});
    }

  private:
    void add(Sink sink, const QMEventInfo& event) {
        // The delegate interface passes the base type. The cast both checks that a connection
        // event was sent and gives access to its fields.
        const auto* connection = dynamic_cast<const QMNetworkConnectionEvent*>(&event);
        // A fatal assertion returns from the function it stands in, which GoogleTest allows only
        // in functions returning void.
        ASSERT_NE(connection, nullptr);
        std::lock_guard lock(mutex_);
        sinks_.push_back(sink);
        events_.push_back(*connection);
    }

    std::mutex mutex_;
    std::vector<Sink> sinks_;
    std::vector<QMNetworkConnectionEvent> events_;  // audit and report, in order
    std::vector<NotificationFileInfo> blockedItems_;
};

using Sink = ConnectionSinks::Sink;

// The monitor over a policy store where the application "Confined" (a
// bundled program, a bare tool and a program no longer on disk) is confined
// with restricted network access, a fake verdict that allows port 443 only,
// and a process table: the confined application and the terminal answer for
// themselves, the tool runs for the confined application, another tool for
// the terminal.
class NetworkPinfoldingMonitorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        bed.loadDatabase();
        setPolicies(QMMonitorOnly::secure, true);
        monitor->setUp(collaborators());
    }

    // Queued reports use the sinks, the clock and the cache entries, so they must have run before
    // the fixture's members are destroyed.
    void TearDown() override { monitor->waitForReports(); }

    // The complete set. Tests that need something absent clear that member in the returned copy
    // and call setUp again, since the monitor takes the set as a whole. The delegate is held
    // weakly, so the sinks live only as long as the fixture keeps them.
    NetworkPinfoldingMonitor::Collaborators collaborators() {
        NetworkPinfoldingMonitor::Collaborators with;
        with.delegate = sinks;
        with.certificateAndHashCache = bed.hashes;
        with.policyDatabase = bed.database;
        with.networkEventsCacheManager = caches;
        with.applicationPolicies = bed.policies;
        with.networkPolicies = judge;
        with.fileInstalls = bed.fileInstalls;
        return with;
    }

    std::string writeFile(const std::string& relative, const std::string& content) {
        const std::filesystem::path path = folder / relative;
        std::filesystem::create_directories(path.parent_path());
        // Replaces what the file held before. The stream is a temporary that closes at the end of
        // this statement, so the content is written when the path is returned.
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }

    // Replaces the stored policies with one confinement covering the three confined paths; the
    // caller chooses whether it watches or enforces and whether it asks for the audit. The caches
    // are left alone, so a connection answered earlier keeps its old answer unless the test clears
    // them.
    void setPolicies(QMMonitorOnly monitorOnly, bool reportAudit) {
        const QMPinfoldingPolicy confinement(false, false, true, {}, {}, {});
        std::vector<QMApplicationFile> files;
        // Gives the files the ids 1, 2 and 3.
        int64_t n = 0;
        for (const auto& path : {confined, bareConfined, goneConfined})
            files.emplace_back(++n, "apps", path, "", QMCertificateData(), "", "confined", "", -1, -1,
                               QMTransactionType::add, 0);
        bed.policies->setPolicies(
            {QMApplicationPolicy("1", std::nullopt, "Confinement", "confined", "application confined",
                                 QMPolicyActionIdStr::permit, {}, {}, "app", monitorOnly, reportAudit, 1,
                                 std::nullopt, std::nullopt, std::nullopt, true, false, true, std::nullopt,
                                 confinement, true)},
            std::move(files), {}, {});
    }

    // One flow as network control hands it over, its reports run.
    Result check(const std::string& path, pid_t pid, const std::string& address = "10.0.0.1",
                 const std::string& port = "443", const std::string& hostname = "",
                 NETrafficDirection direction = NETrafficDirection::outbound) {
        const auto flow = ne::test::SocketFlowBuilder().remote(address, port).direction(direction).build();
        const std::string networkPath =
            hostname.empty() ? address : hostname + "(" + address + ":" + port + ")";
        const Result result =
            monitor->checkOutboundConnection({"alice", pid, path}, networkPath, *flow, "2026-12-14 10:00:00",
                                             hostname, NWHostEndpoint(address, port));
        // Reports run on the monitor's queue. Waiting here lets a test read the sinks directly
        // after the call.
        monitor->waitForReports();
        return result;
    }

    bool hasPermit(const std::string& processPath) const {
        // Asks only whether the path has any permit, whatever its connection, direction or file
        // hash, so a test using it should have made no other permit for that path.
        return caches->permittedPinfoldedNetworkEventsCache[processPath].has_value();
    }
    bool hasPinfolded(const std::string& processPath) const {
        return caches->pinfoldedNetworkCache[processPath].has_value();
    }
    std::optional<SharedCacheValue<CacheNetworkPinfoldedEvent>> onlyPinfolded(
        const std::string& processPath) {
        const auto values = caches->pinfoldedNetworkCache[processPath];
        // Gives nothing when there is no entry or more than one, so a test that continues knows
        // exactly which entry it holds. The handle shares the cached entry, and later changes to
        // it can be read through it.
        if (!values || values->size() != 1) return std::nullopt;
        return *values->begin();
    }
    std::optional<std::string> sha256Of(const std::string& path) const {
        const auto info = bed.hashes->getExecutableHashInfo(path, 64, std::nullopt, std::nullopt);
        // Empty for a file without a SHA-256. The tests dereference the result only for files
        // written by the fixture.
        return info.sha256Hash ? std::optional(std::string(info.sha256Hash->container())) : std::nullopt;
    }

    // Members are built in the order they are declared. The folder must precede the paths written
    // into it, the paths must precede the process table that names them, and the testbed must
    // precede the monitor, which takes its clock.
    test::ApplicationControlTestbed bed;
    test::TemporaryDirectory folder;
    const std::string confined = writeFile("Confined.app/Contents/MacOS/Confined", std::string(64, 'c'));
    const std::string bareConfined = writeFile("confined-tool", std::string(64, 'b'));
    // Not on disk: it has no SHA-256.
    const std::string goneConfined = folder / "gone-confined-tool";
    const std::string bundledTool = writeFile("Confined.app/Contents/Helpers/helper", std::string(64, 'h'));
    const std::string terminal = writeFile("Terminal.app/Contents/MacOS/Terminal", std::string(64, 'r'));
    const std::string tool = writeFile("tool", std::string(64, 't'));
    // This system path is not written by the fixture, and the tests expect no SHA-256 for it.
    const std::string service = NetworkPinfoldingMonitor::browserServicePaths()[0];
    // Each pid maps to the pid responsible for it and to its own path. A process that names
    // itself, such as the terminal, has no responsible process to ask.
    test::ScopedResponsibleProcessTable processes{std::map<pid_t, Process>{
        {kAppPid, {kAppPid, confined}},
        {kBundledPid, {kAppPid, bundledTool}},
        {kToolPid, {kAppPid, tool}},
        {kToolUnderTerminalPid, {kTerminalPid, tool}},
        {kTerminalPid, {kTerminalPid, terminal}},
        {kGonePid, {kGonePid, goneConfined}},
        {kServicePid, {kTerminalPid, service}},
    }};
    std::shared_ptr<NetworkEventsCacheManager> caches = std::make_shared<NetworkEventsCacheManager>();
    std::shared_ptr<FakeJudge> judge = std::make_shared<FakeJudge>();
    std::shared_ptr<ConnectionSinks> sinks = std::make_shared<ConnectionSinks>();
    // Shares the testbed's clock, so advancing that clock moves the monitor's report dates without
    // any waiting.
    std::shared_ptr<NetworkPinfoldingMonitor> monitor = std::make_shared<NetworkPinfoldingMonitor>(bed.clock);
};

TEST_F(NetworkPinfoldingMonitorTest, BeforeSetUpEveryFlowIsNoPolicyAndNothingIsCachedOrReported) {
    // Replaces the fixture's monitor, which SetUp has already given its collaborators, with one
    // that has none.
    monitor = std::make_shared<NetworkPinfoldingMonitor>(bed.clock);
    EXPECT_EQ(check(confined, kAppPid, "10.0.0.1", "22"), Result::noPolicy);
    EXPECT_EQ(check(tool, kToolPid, "10.0.0.1", "22"), Result::noPolicy);
    // No questions, although port 22 would be refused: without the application policies no
    // confinement is found, so the judge is not reached.
    EXPECT_TRUE(judge->take().empty());
    EXPECT_TRUE(sinks->takeSinks().empty());
    EXPECT_FALSE(hasPermit(confined));
    EXPECT_FALSE(hasPermit(tool));

    // Once set up, the same flow is judged.
    monitor->setUp(collaborators());
    EXPECT_EQ(check(confined, kAppPid, "10.0.0.1", "22"), Result::denied);
}

TEST_F(NetworkPinfoldingMonitorTest, AConnectionNoConfinementConcernsIsNoPolicyThenAllowedFromItsPermit) {
    EXPECT_EQ(check(terminal, kTerminalPid, "10.0.0.1", "22"), Result::noPolicy);
    EXPECT_TRUE(hasPermit(terminal));
    bed.policies->setPolicies({}, {}, {}, {});
    // The change from noPolicy to allowed shows that the permit answered. With the policies
    // emptied, a fresh decision would have been noPolicy again.
    EXPECT_EQ(check(terminal, kTerminalPid, "10.0.0.1", "22"), Result::allowed);
    EXPECT_TRUE(judge->take().empty());
    EXPECT_TRUE(sinks->takeSinks().empty());
}

TEST_F(NetworkPinfoldingMonitorTest, AnExecutableWithoutAnyHashIsNeverCachedAndDecidedEachTime) {
    auto with = collaborators();
    // Takes away the source of the file hashes. With no code hash either, the record's cache text
    // is empty, and both looking up and storing are skipped.
    with.certificateAndHashCache = nullptr;
    monitor->setUp(with);
    EXPECT_EQ(check(terminal, kTerminalPid), Result::noPolicy);
    // A remembered permit would have answered allowed here.
    EXPECT_EQ(check(terminal, kTerminalPid), Result::noPolicy);
    EXPECT_FALSE(hasPermit(terminal));
}

TEST_F(NetworkPinfoldingMonitorTest, ADenialWithoutSHA256IsDeniedAndReportedEachTimeWithoutAnEntry) {
    // The second round must look just like the first, with one question to the judge and a report
    // to the server, because no entry exists to shorten it.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(check(goneConfined, kGonePid, "10.0.0.1", "22"), Result::denied) << round;
        EXPECT_EQ(sinks->takeSinks(), (std::vector{Sink::audit, Sink::blockedList, Sink::report})) << round;
        EXPECT_EQ(judge->take().size(), 1u) << round;
    }
    EXPECT_FALSE(hasPinfolded(goneConfined));
    // The log names the network path as reported, so the port that belongs to the cache key does
    // not appear in it.
    EXPECT_EQ(bed.infoLines().back(), "Network Control Manager: Pinfolding blocked process " + goneConfined +
                                          " connecting to 10.0.0.1. Policy name Confinement");
}

// A permit keeps the status of the file its MD5 was read from: a look-alike
// (same size, head and tail, another middle) put where the permitted program
// ran is judged afresh, so a confined program made to look like an
// unconfined one cannot connect on that one's permit.
TEST_F(NetworkPinfoldingMonitorTest, ALookAlikeWhereAPermittedProgramRanMissesItsPermit) {
    // Both contents have the same size, the same first block and the same last block; only the
    // 4096 bytes between them differ.
    const auto large = [](char middle) {
        const auto block = static_cast<std::size_t>(HashUtils::largeFileLimit);
        return std::string(block, 'h') + std::string(4096, middle) + std::string(block, 't');
    };
    // Three ways for other content to arrive at the same path: in the same file, by a rename from
    // elsewhere, and as a link to a file that already existed.
    const struct {
        const char* name;
        std::function<void(const std::string& path, const std::string& content)> putInPlace;
    } cases[] = {
        {"written over",
         [](const std::string& path, const std::string& content) {
             std::ofstream(path, std::ios::binary) << content;
         }},
        {"renamed over",
         [&](const std::string& path, const std::string& content) {
             std::filesystem::rename(writeFile("elsewhere/renamed", content), path);
         }},
        {"hard-linked in",
         [&](const std::string& path, const std::string& content) {
             const std::string other = writeFile("elsewhere/linked", content);
             // Creating a hard link fails if the name is taken, so the permitted file has to go
             // first.
             std::filesystem::remove(path);
             std::filesystem::create_hard_link(other, path);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with the same path and the same first content, so a permit left from
        // the case before could answer its first flow.
        caches->clearAll();
        writeFile("Terminal.app/Contents/MacOS/Terminal", large('a'));
        // Times of its own, so that writing it over moves them within one
        // tick of the file system's clock too.
        const struct timespec past[2] = {{1'000'000, 0}, {1'000'000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, terminal.c_str(), past, 0), 0);
        EXPECT_EQ(check(terminal, kTerminalPid, "10.0.0.1", "22"), Result::noPolicy);
        ASSERT_TRUE(hasPermit(terminal));
        // Confirms that the permit does answer for the unchanged file. Without this, the miss
        // below could have another cause.
        EXPECT_EQ(check(terminal, kTerminalPid, "10.0.0.1", "22"), Result::allowed);

        c.putInPlace(terminal, large('b'));
        // A noPolicy answer means the flow was decided afresh; a hit on the old permit would have
        // been allowed.
        EXPECT_EQ(check(terminal, kTerminalPid, "10.0.0.1", "22"), Result::noPolicy);
    }
}

// A flow judged while its user's lane had no room for a read is judged for
// itself alone: nothing of it is kept, and the next flow, with room, is.
TEST_F(NetworkPinfoldingMonitorTest, AFlowJudgedOnAShortageOfItsUsersLaneIsKeptByNoEntry) {
    const auto lanes = QMUserWorkLanes::create(bed.clock);
    // Larger than a lane reads at once: its SHA-256 needs a place on it.
    std::filesystem::resize_file(terminal, static_cast<uintmax_t>(QMUserWorkLanes::kHeavyBytes) + 1);
    {
        // While this object is in scope, handleNewEvent finds it as the current decision and sees
        // its shortage. The block ends its life before the second flow.
        const QMUserWorkLanes::Decision full(*lanes, 501, bed.clock->uptimeNanoseconds());
        EXPECT_EQ(check(terminal, kTerminalPid, "10.0.0.1", "22"), Result::noPolicy);
        // Makes sure the shortage really occurred. Otherwise a missing permit would prove nothing
        // about how shortages are handled.
        ASSERT_TRUE(full.isJudgedOnAShortage());
        EXPECT_FALSE(hasPermit(terminal));
    }
    EXPECT_EQ(check(terminal, kTerminalPid, "10.0.0.1", "22"), Result::noPolicy);
    // The same file and connection leave a permit once the shortage is over, so it was the
    // shortage that kept the first flow out of the cache.
    EXPECT_TRUE(hasPermit(terminal));
}

// The direction is part of what a permit is known by, so the second flow does not match the permit
// of the first and is judged itself. The third flow repeats the first direction and raises no
// question.
TEST_F(NetworkPinfoldingMonitorTest, DirectionsAnyAndOutboundOfOneConnectionMakeTwoEntries) {
    EXPECT_EQ(check(confined, kAppPid, "10.0.0.1", "443", "", NETrafficDirection::any), Result::allowed);
    EXPECT_EQ(check(confined, kAppPid, "10.0.0.1", "443", "", NETrafficDirection::outbound), Result::allowed);
    EXPECT_EQ(judge->take().size(), 2u);
    EXPECT_EQ(caches->permittedPinfoldedNetworkEventsCache[confined]->size(), 2u);
    EXPECT_EQ(check(confined, kAppPid, "10.0.0.1", "443", "", NETrafficDirection::any), Result::allowed);
    EXPECT_TRUE(judge->take().empty());
}

TEST_F(NetworkPinfoldingMonitorTest, TheJudgeGetsTheDecisionAddressDomainAndPort) {
    EXPECT_EQ(check(confined, kAppPid, "93.184.216.34", "+443", "example.com"), Result::allowed);
    // The text "http" is no number, so the judge gets -1 and refuses it. The port text is also
    // part of this network path, so the permit made for "+443" does not answer the second flow.
    EXPECT_EQ(check(confined, kAppPid, "93.184.216.34", "http", "example.com"), Result::denied);
    EXPECT_EQ(judge->take(),
              (std::vector<FakeJudge::Question>{{"Confinement", "93.184.216.34", "example.com", 443},
                                                {"Confinement", "93.184.216.34", "example.com", -1}}));
}

// The application's own decision reports the flow's own process; a
// responsible application's decision reports that application, in both
// cases with the connecting executable's hashes.
TEST_F(NetworkPinfoldingMonitorTest, AReportedConnectionNamesTheDecidingProcessWithTheConnectingHashes) {
    // Both cases expect the same reported process and pid, those of the confined application. In
    // the second the connecting executable is the tool, so the hashes are what tell the two apart.
    const struct {
        const char* name;
        std::string path;
        pid_t pid;
    } cases[] = {
        {"own decision", confined, kAppPid},
        {"responsible decision", tool, kToolPid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        caches->clearAll();
        EXPECT_EQ(check(c.path, c.pid, "93.184.216.34", "22", "example.com"), Result::denied);
        const auto events = sinks->takeEvents();
        // One event from the live audit and one from the server report; the blocked list stores
        // its item elsewhere.
        ASSERT_EQ(events.size(), 2u);
        // Whether certificates were looked for depends on the identity
        // cache's path, not on the monitor: the digests tell the executable.
        const QMExecutableHashInfo& hashes = events[0].executableHashInfo();
        ASSERT_TRUE(hashes.sha256Hash);
        // Compared with the file that connected, not with the application that decided.
        EXPECT_EQ(hashes.sha256Hash->container(), *sha256Of(c.path));
        // Built with the hashes taken from the first event, so the comparison below covers the
        // other fields; the digest was checked separately above. The action is pinFolded although
        // the stored policy's own action is permit, because the decision comes from the
        // confinement.
        const QMNetworkConnectionEvent expected("", QMPolicyActionId::pinFolded, QMEventActionType::network,
                                                "example.com(93.184.216.34:22)", "alice",
                                                "2026-12-14 10:00:00", confined, kAppPid, "Confinement", "1",
                                                false, "example.com", "93.184.216.34", "22", "", "", hashes);
        for (const auto& event : events) EXPECT_TRUE(event == expected) << describeEvent(event);
        EXPECT_EQ(sinks->takeSinks(), (std::vector{Sink::audit, Sink::blockedList, Sink::report}));
    }
}

// The function is static and needs no fixture. The table holds both ends of the signed 64-bit
// range and the first value beyond the upper end, and shows that blanks, letters and a second sign
// are refused rather than skipped.
TEST(NetworkPinfoldingMonitorPortTest, APortTextIsASignedDecimalOrNoPort) {
    const struct {
        const char* text;
        int64_t port;
    } cases[] = {
        {"443", 443},
        {"+443", 443},
        {"-7", -7},
        {"0", 0},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"", -1},
        {"4a3", -1},
        {" 443", -1},
        {"443 ", -1},
        {"+", -1},
        {"-", -1},
        {"+-5", -1},
        {"0x1BB", -1},
        {"9223372036854775808", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(NetworkPinfoldingMonitor::portNumber(c.text), c.port) << c.text;
}

// The first and last cases use the same chain, with the terminal first and the confined
// application behind it. The browser service stops at the terminal and gets noPolicy, while the
// bare tool goes on to the confined application and is denied. The bundled helper gets noPolicy
// although the confined application is directly responsible for it.
TEST_F(NetworkPinfoldingMonitorTest, ResponsibleProcessesAreAskedAccordingToWhereTheExecutableLies) {
    const struct {
        const char* name;
        std::map<pid_t, Process> table;
        std::string path;
        pid_t pid;
        Result result;
    } cases[] = {
        {"a browser service: its first responsible process only",
         {{kServicePid, {kTerminalPid, service}},
          {kTerminalPid, {kAppPid, terminal}},
          {kAppPid, {kAppPid, confined}}},
         service,
         kServicePid,
         Result::noPolicy},
        {"a browser service for the confined application",
         {{kServicePid, {kAppPid, service}}, {kAppPid, {kAppPid, confined}}},
         service,
         kServicePid,
         Result::denied},
        {"inside a bundle: never a responsible process",
         {{kBundledPid, {kAppPid, bundledTool}}, {kAppPid, {kAppPid, confined}}},
         bundledTool,
         kBundledPid,
         Result::noPolicy},
        {"bare: the first responsible process with a decision",
         {{kToolPid, {kTerminalPid, tool}},
          {kTerminalPid, {kAppPid, terminal}},
          {kAppPid, {kAppPid, confined}}},
         tool,
         kToolPid,
         Result::denied},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stands in for the fixture's table during this round only; its destructor runs at the end
        // of the loop body.
        test::ScopedResponsibleProcessTable table(c.table);
        caches->clearAll();
        EXPECT_EQ(check(c.path, c.pid, "10.0.0.1", "22"), c.result);
        const auto events = sinks->takeEvents();
        if (c.result == Result::denied) {
            ASSERT_FALSE(events.empty());
            // Reported as the deciding application, with the connecting
            // executable's hashes.
            EXPECT_EQ(events[0].processPath(), confined);
            EXPECT_EQ(events[0].pid(), kAppPid);
            EXPECT_EQ(events[0].username(), "alice");
            EXPECT_EQ(events[0].path(), "10.0.0.1");
            // The service path has no file here, so its event carries no SHA-256. The denial is
            // still reported, though such a denial is not cached.
            EXPECT_EQ(events[0].executableHashInfo().sha256Hash.has_value(), c.path != service);
            if (c.path == tool) {
                EXPECT_EQ(events[0].executableHashInfo().sha256Hash->container(), *sha256Of(tool));
            }
            EXPECT_EQ(events[0].networkPolicyName(), "Confinement");
            EXPECT_EQ(events[0].actionId(), QMPolicyActionId::pinFolded);
        } else {
            EXPECT_TRUE(events.empty());
        }
        // Drops the sink names of this case. The events were already taken above.
        sinks->takeSinks();
    }
}

// An inheriting policy follows the maintenance mode, while monitor and secure decide for
// themselves. The network monitor mode does not count here, and so leaves the denial enforced.
TEST_F(NetworkPinfoldingMonitorTest, OnlyTheApplicationMaintenanceModesTurnAnInheritingDenialIntoMonitoring) {
    const struct {
        const char* name;
        QMMonitorOnly setting;
        std::optional<QMMaintenanceType> mode;
        Result result;
    } cases[] = {
        {"monitor", QMMonitorOnly::monitor, std::nullopt, Result::allowed},
        {"inherit, learning", QMMonitorOnly::inherit, QMMaintenanceType::learning, Result::allowed},
        {"inherit, learning hash only", QMMonitorOnly::inherit, QMMaintenanceType::learningHashOnly,
         Result::allowed},
        {"inherit, installation", QMMonitorOnly::inherit, QMMaintenanceType::installation, Result::allowed},
        {"inherit, application monitor only", QMMonitorOnly::inherit,
         QMMaintenanceType::applicationMonitorOnly, Result::allowed},
        {"inherit, network monitor only", QMMonitorOnly::inherit, QMMaintenanceType::networkMonitorOnly,
         Result::denied},
        {"inherit, no mode", QMMonitorOnly::inherit, std::nullopt, Result::denied},
        {"secure, learning", QMMonitorOnly::secure, QMMaintenanceType::learning, Result::denied},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        caches->clearAll();
        setPolicies(c.setting, true);
        // The database lives through the whole loop, so a case without a mode has to remove the
        // one set by the case before.
        if (c.mode)
            bed.setMaintenanceMode(*c.mode, "mode-1");
        else
            bed.database->maintenanceModeStorage()->replaceMaintenanceModes({});
        EXPECT_EQ(check(confined, kAppPid, "10.0.0.1", "22"), c.result);
        const bool monitored = c.result == Result::allowed;
        // A watched denial reaches the same sinks except the blocked list, since nothing was
        // blocked.
        const std::vector<Sink> expected = monitored
                                               ? std::vector{Sink::audit, Sink::report}
                                               : std::vector{Sink::audit, Sink::blockedList, Sink::report};
        EXPECT_EQ(sinks->takeSinks(), expected);
        const auto events = sinks->takeEvents();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].isEventMonitoredOnly(), monitored);
        // Being monitored and carrying a maintenance id are separate matters: the installation
        // mode turns the denial into monitoring, yet its events have no id.
        EXPECT_EQ(events[0].maintenanceId(), c.mode == QMMaintenanceType::applicationMonitorOnly ||
                                                     c.mode == QMMaintenanceType::learning ||
                                                     c.mode == QMMaintenanceType::learningHashOnly
                                                 ? "mode-1"
                                                 : "");
        // The entry keeps the event as decided.
        const auto entry = onlyPinfolded(confined);
        ASSERT_TRUE(entry);
        // The flag and the id are set on the copy that is reported, after the entry was stored.
        // That is why the first cached hit under monitoring is seen as a change.
        EXPECT_FALSE((*entry)->networkConnectionEvent()->isEventMonitoredOnly());
        EXPECT_EQ((*entry)->networkConnectionEvent()->maintenanceId(), "");
    }
}

TEST_F(NetworkPinfoldingMonitorTest, WithoutAPolicyDatabaseInheritIsEnforced) {
    auto with = collaborators();
    // With no database there is no maintenance mode to inherit, and the denial stands. The second
    // flow checks the same rule on the cached path, which works out the monitoring state for
    // itself.
    with.policyDatabase = nullptr;
    monitor->setUp(with);
    setPolicies(QMMonitorOnly::inherit, true);
    EXPECT_EQ(check(confined, kAppPid, "10.0.0.1", "22"), Result::denied);
    // From the cache, too.
    EXPECT_EQ(check(confined, kAppPid, "10.0.0.1", "22"), Result::denied);
}

// Each step is one flow of the confined application to 10.0.0.1:22 (denied),
// after setting the maintenance mode and moving the clock as the step says.
TEST_F(NetworkPinfoldingMonitorTest, DenialsReachTheSinksTheirPolicyAndStateAskFor) {
    // The sinks are expected in call order, with the server report last. The advance is applied
    // before the flow and defaults to no movement, so consecutive steps happen at the same
    // instant.
    struct Step {
        std::optional<QMMaintenanceType> mode;
        Result result;
        std::vector<Sink> sinks;
        std::chrono::seconds advance{0};
    };
    const auto A = Sink::audit;
    const auto B = Sink::blockedList;
    const auto R = Sink::report;
    // With enforced repeats the third step lies 61 seconds later, past the report date, yet
    // expects no server report: a passed date only renews itself. In the learning case a report
    // comes with the first flow after the mode starts and again with the first after it ends,
    // since each changes the stored state.
    const struct {
        const char* name;
        QMMonitorOnly setting;
        bool reportAudit;
        std::vector<Step> steps;
    } cases[] = {
        {"audit off",
         QMMonitorOnly::secure,
         false,
         {{std::nullopt, Result::denied, {A, B}}, {std::nullopt, Result::denied, {A, B}}}},
        {"monitor-only",
         QMMonitorOnly::monitor,
         true,
         // The entry starts enforced: its first hit is a change.
         {{std::nullopt, Result::allowed, {A, R}},
          {std::nullopt, Result::allowed, {A, R}},
          {std::nullopt, Result::allowed, {A}}}},
        {"enforced repeats",
         QMMonitorOnly::secure,
         true,
         {{std::nullopt, Result::denied, {A, B, R}},
          {std::nullopt, Result::denied, {A, B}},
          {std::nullopt, Result::denied, {A, B}, 61s}}},
        {"a learning mode's start and end",
         QMMonitorOnly::inherit,
         true,
         {{std::nullopt, Result::denied, {A, B, R}},
          {QMMaintenanceType::learning, Result::allowed, {A, R}},
          {QMMaintenanceType::learning, Result::allowed, {A}},
          {std::nullopt, Result::denied, {A, B, R}},
          {std::nullopt, Result::denied, {A, B}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        caches->clearAll();
        // The fixture's sinks last through all cases, so anything left from the case before is
        // dropped first.
        sinks->takeSinks();
        setPolicies(c.setting, c.reportAudit);
        int n = 0;
        for (const auto& step : c.steps) {
            SCOPED_TRACE(++n);
            bed.clock->advance(step.advance);
            if (step.mode)
                bed.setMaintenanceMode(*step.mode, "learning-1");
            else
                bed.database->maintenanceModeStorage()->replaceMaintenanceModes({});
            EXPECT_EQ(check(confined, kAppPid, "10.0.0.1", "22"), step.result);
            EXPECT_EQ(sinks->takeSinks(), step.sinks);
        }
        // One question per case: only the first step was judged, and the later ones were answered
        // from the entry, even where the maintenance mode had changed.
        EXPECT_EQ(judge->take().size(), 1u);
    }
}

TEST_F(NetworkPinfoldingMonitorTest, ACachedDenialKeepsItsReportDateUntilItPassesOrTheStateChanges) {
    const auto start = bed.clock->now();
    EXPECT_EQ(check(confined, kAppPid, "10.0.0.1", "22"), Result::denied);
    // The handle shares the cached entry, so the dates below are read from the same object that
    // later flows update.
    const auto entry = onlyPinfolded(confined);
    ASSERT_TRUE(entry);
    EXPECT_EQ((*entry)->eventDate(), start);

    // The date made with the decision is not earlier than now.
    EXPECT_EQ(check(confined, kAppPid, "10.0.0.1", "22"), Result::denied);
    EXPECT_EQ((*entry)->eventDate(), start);
    bed.clock->advance(1s);
    EXPECT_EQ(check(confined, kAppPid, "10.0.0.1", "22"), Result::denied);
    // The flow comes one second after the start, when the date has passed, and 60 seconds are
    // added to that moment: 1 + 60 = 61.
    EXPECT_EQ((*entry)->eventDate(), start + 61s);
    bed.clock->advance(30s);
    EXPECT_EQ(check(confined, kAppPid, "10.0.0.1", "22"), Result::denied);
    // At 31 seconds the date of 61 still lies ahead, so it is not pushed further by every flow.
    EXPECT_EQ((*entry)->eventDate(), start + 61s);

    // The stored event follows the last flow; the rest stays as decided.
    const auto stored = (*entry)->networkConnectionEvent();
    EXPECT_EQ(stored->timeStarted(), "2026-12-14 10:00:00");
    EXPECT_EQ(stored->path(), "10.0.0.1");
    EXPECT_EQ(stored->networkPolicyName(), "Confinement");
}

// The report of a cached denial still runs without a delegate. It skips the sinks and moves the
// date on, so the flow's answer and the entry's upkeep do not depend on anyone listening.
TEST_F(NetworkPinfoldingMonitorTest, WithTheDelegateGoneReportsOnlyRefreshTheCachedDate) {
    EXPECT_EQ(check(confined, kAppPid, "10.0.0.1", "22"), Result::denied);
    sinks->takeSinks();
    const auto entry = onlyPinfolded(confined);
    ASSERT_TRUE(entry);

    auto with = collaborators();
    with.delegate = std::weak_ptr<EventsMonitorDelegate>();
    monitor->setUp(with);
    setPolicies(QMMonitorOnly::monitor, true);  // a new denial of another connection
    EXPECT_EQ(check(confined, kAppPid, "10.0.0.2", "22"), Result::allowed);
    bed.clock->advance(5s);
    // Still denied although the policy now only watches, because the entry keeps the secure
    // setting it was decided with. The new address just above was judged under the changed policy
    // and is allowed.
    EXPECT_EQ(check(confined, kAppPid, "10.0.0.1", "22"), Result::denied);
    // The old date had passed five seconds earlier, so it is renewed from the present moment.
    EXPECT_EQ((*entry)->eventDate(), bed.clock->now() + 60s);
    EXPECT_TRUE(sinks->takeSinks().empty());
}

TEST_F(NetworkPinfoldingMonitorTest, ACachedValueWithoutItsEventIsAnErrorAndNoPolicy) {
    EXPECT_EQ(check(confined, kAppPid, "10.0.0.1", "22"), Result::denied);
    const auto entry = onlyPinfolded(confined);
    ASSERT_TRUE(entry);
    (*entry)->setNetworkConnectionEvent(std::nullopt);
    // The entry still matches the connection after losing its event, so this is a cache hit with
    // nothing to report. The flow ends as noPolicy and is not judged again.
    EXPECT_EQ(check(confined, kAppPid, "10.0.0.1", "22"), Result::noPolicy);
    EXPECT_EQ(bed.logger->messages("error").back(),
              "Pinfolding Execute Handler: Wrong type of cached process");
}

TEST_F(NetworkPinfoldingMonitorTest, ABareAddressPermitNoLongerAllowsTheAddressesOtherPorts) {
    EXPECT_EQ(check(confined, kAppPid, "10.0.0.1", "443"), Result::allowed);
    EXPECT_EQ(check(confined, kAppPid, "10.0.0.1", "22"), Result::denied);
    EXPECT_EQ(judge->take().size(), 2u);
    const auto events = sinks->takeEvents();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].path(), "10.0.0.1");
    EXPECT_EQ(events[0].remotePort(), "22");
    // For a blocked connection the item's path is the network address, not the path of the
    // program.
    EXPECT_EQ(sinks->takeBlockedItems().at(0).fullPath(), "10.0.0.1");

    // Each port answered from its own entry.
    EXPECT_EQ(check(confined, kAppPid, "10.0.0.1", "443"), Result::allowed);
    EXPECT_EQ(check(confined, kAppPid, "10.0.0.1", "22"), Result::denied);
    EXPECT_TRUE(judge->take().empty());
    // The cached report also uses the bare address, because the stored event was put back after
    // the entry had been built under its cache key.
    EXPECT_EQ(sinks->takeEvents().at(0).path(), "10.0.0.1");
}

TEST_F(NetworkPinfoldingMonitorTest, AToolUsedUnderAnUnconfinedApplicationIsStillJudgedUnderAConfinedOne) {
    EXPECT_EQ(check(tool, kToolUnderTerminalPid, "10.0.0.1", "22"), Result::noPolicy);
    // The terminal was asked and had no decision. A permit for the tool's path would have answered
    // the next flow, where the confined application is responsible for the same file.
    EXPECT_FALSE(hasPermit(tool));
    EXPECT_EQ(check(tool, kToolPid, "10.0.0.1", "22"), Result::denied);

    // Without any responsible process the permit is still made.
    EXPECT_EQ(check(terminal, kTerminalPid, "10.0.0.1", "22"), Result::noPolicy);
    EXPECT_TRUE(hasPermit(terminal));
}

// Even-numbered threads use port 443, which the judge allows, so a denial there is wrong whichever
// set of collaborators the flow started with. Odd-numbered threads use port 22, where both denied
// and noPolicy can be right, so their results are not counted.
TEST_F(NetworkPinfoldingMonitorTest, FlowsOnEightThreadsWhileSetUpReplacesTheCollaborators) {
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> flows;
    for (int t = 0; t < 8; ++t)
        flows.emplace_back([&, t] {
            // Each thread builds its own flow and endpoint. The thread number is captured by value
            // because the loop goes on changing it.
            const auto flow = ne::test::SocketFlowBuilder().remote("10.0.0.1", t % 2 ? "22" : "443").build();
            const NWHostEndpoint endpoint("10.0.0.1", t % 2 ? "22" : "443");
            for (int i = 0; i < 200 && !stop; ++i) {
                // Every third flow comes from the tool, so the path through a responsible process
                // is raced as well as the direct one.
                const bool isTool = i % 3 == 0;
                const Result result = monitor->checkOutboundConnection(
                    {"alice", isTool ? kToolPid : kAppPid, isTool ? tool : confined}, "10.0.0.1", *flow,
                    "2026-12-14 10:00:00", "", endpoint);
                // Before the collaborators come back, noPolicy.
                if (t % 2 == 0 && result == Result::denied) ++bad;
            }
        });
    for (int i = 0; i < 50; ++i) {
        auto with = collaborators();
        // Every second round removes the hashes, the caches and the application policies together,
        // so flows meet both a full and a reduced set while running.
        if (i % 2 == 0) {
            with.certificateAndHashCache = nullptr;
            with.networkEventsCacheManager = nullptr;
            with.applicationPolicies = nullptr;
        }
        monitor->setUp(with);
        std::this_thread::yield();
    }
    monitor->setUp(collaborators());
    stop = true;
    // The threads are joined before the wait, so no further report can be queued once it starts.
    for (auto& flow : flows) flow.join();
    monitor->waitForReports();
    EXPECT_EQ(bad, 0);
}

// The agent's wiring end to end: the provider registered with the facility,
// the manager, this monitor and the network policy store, whose rules deny
// 10.0.0.1 to the confined application.
TEST_F(NetworkPinfoldingMonitorTest, AFlowDeniedByTheNetworkPolicyStoreIsDropped) {
    const auto store = std::make_shared<NetworkPoliciesInternalStorage>();
    store->setPolicies({}, {QMServiceTagItem(1, "T1", QMServiceTagItemValue("IPv4:10.0.0.0/8"),
                                             QMTransactionType::add, 0, "apps")});
    const QMPinfoldingPolicy confinement(
        false, false, true, {},
        {QMPinfoldingNetworkPolicy(
            QMPinfoldingNetworkPolicyServer(QMPinfoldingNetworkPolicyServerType::tag, "T1", "tag:T1"), -1,
            QMPinfoldingAction::deny)},
        {});
    // Replaces the fixture's policies, leaving only the bundled program confined and giving the
    // confinement a network rule.
    bed.policies->setPolicies(
        {QMApplicationPolicy("1", std::nullopt, "Confinement", "confined", "application confined",
                             QMPolicyActionIdStr::permit, {}, {}, "app", QMMonitorOnly::secure, true, 1,
                             std::nullopt, std::nullopt, std::nullopt, true, false, true, std::nullopt,
                             confinement, true)},
        {QMApplicationFile(1, "apps", confined, "", QMCertificateData(), "", "confined", "", -1, -1,
                           QMTransactionType::add, 0)},
        {}, {});
    auto with = collaborators();
    // The real judge takes the place of the fake one. The flow below uses port 443, which the fake
    // would have allowed, so a drop can only come from the stored rule.
    with.networkPolicies = std::make_shared<StoredNetworkPinfoldingJudge>(store);
    monitor->setUp(with);

    test::NetworkControlTestbed network({{kAppPid, {kAppPid, confined}}});
    network.manager->isNetworkPinfoldingEnabled = true;
    // The manager is given the monitor, and pinfolding is switched on, before the filter starts
    // and any flow is delivered.
    network.manager->setNetworkPinfoldingMonitor(monitor);
    const auto facility = std::make_shared<ne::Facility>();
    ne::ScopedFacility scopedFacility(facility);
    NEProvider::startSystemExtensionMode(
        [manager = network.manager] { return std::make_shared<NetworkControlFilterProvider>(manager); });
    facility->startFilter();
    ASSERT_TRUE(facility->waitForStartCompletion());

    const auto flow = ne::test::SocketFlowBuilder().process(kAppPid, 501).remote("10.0.0.1", "443").build();
    // The flow is first paused, and the verdict arrives with a later resume, so the test waits for
    // one resume before reading it.
    EXPECT_EQ(facility->deliver(flow), NEFilterNewFlowVerdict::pauseVerdict());
    ASSERT_TRUE(facility->waitForResumes(1));
    EXPECT_EQ(facility->flow(flow->identifier())->resumes,
              std::vector{NEFilterNewFlowVerdict::dropVerdict()});
    // This flow did not go through the check helper, so the test has to wait for the reports
    // itself.
    monitor->waitForReports();
    EXPECT_EQ(sinks->takeSinks(), (std::vector{Sink::audit, Sink::blockedList, Sink::report}));
    EXPECT_TRUE(hasPinfolded(confined));
}

}  // namespace
}  // namespace qm
