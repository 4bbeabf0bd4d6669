#include "agent/application-control/ApplicationControlEventMonitor.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agent/application-control/testing/ApplicationControlTestbed.h"
#include "agent/endpoint-security/EndpointSecurityEventsClient.h"
#include "agent/endpoint-security/ProcessInfoUtils.h"
#include "platform/endpoint-security/QMESFacility.h"
#include "platform/endpoint-security/QMESMessageBuilder.h"
#include "platform/root/UniqueFd.h"
#include "shared/disk/DiskTracker.h"
#include "shared/disk/testing/FakeDiskTracker.h"
#include "shared/files/HashUtils.h"
#include "shared/stores/BaselineInternalStorage.h"
#include "shared/stores/CachedBaselineFile.h"

extern char** environ;

namespace qm {
namespace {

using namespace std::chrono_literals;
using es::MessageBuilder;
using Sink = test::RecordingEventsMonitorDelegate::Sink;
using Rule = test::ApplicationControlTestbed::Rule;

constexpr const char* kShell = "/bin/zsh";
constexpr const char* kStaging = "/private/var/db/KernelExtensionManagement/Staging/ext/tool";

// The monitor behind the agent's event client, on the facility stand-in:
// every message travels the routing the agent uses.
class ApplicationControlEventMonitorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        bed.loadDatabase();
        facility->setAuthAllowance(10s);
        start(false);
    }

    void TearDown() override { stop(); }

    void start(bool isSIPEnabled) {
        monitor = std::make_shared<ApplicationControlEventMonitor>(
            bed.hashes, bed.database, bed.policies, bed.caches, bed.fileInstalls, bed.clock, isSIPEnabled);
        monitor->setEventsMonitorDelegate(bed.delegate);
        facility->clearJournal();
        ESEventDeciders deciders;
        deciders.applicationControl = monitor;
        client = EndpointSecurityEventsClient::create(deciders, ElevationEventsClient::defaultOSMajorVersion,
                                                      guardQueue, bed.clock, bed.usernames);
        client->start();
        mainClient = facility->calls(es::CallKind::subscribe).front().client;
    }

    void stop() {
        if (!client) return;
        client->stop();
        // The routing's work items hold the client a moment after answering:
        // once they let go, it ends here, before the facility does.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (client.use_count() > 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        EXPECT_EQ(client.use_count(), 1);
        client.reset();
        EXPECT_TRUE(facility->waitUntilReleased());
    }

    ~ApplicationControlEventMonitorTest() override {
        for (pid_t pid : children) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    std::string writeFile(const std::string& name, const std::string& content = std::string(64, 'x')) {
        const std::string path = folder / name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    static es::ProcessSpec program(const std::string& path, int64_t size,
                                   std::array<uint8_t, 20> cdhash = {}) {
        es::ProcessSpec spec = es::process(path, 200);
        spec.executable.size = size;
        spec.cdhash = cdhash;
        return spec;
    }

    static MessageBuilder execOf(const std::string& path, int64_t size = 64) {
        return MessageBuilder::auth(ES_EVENT_TYPE_AUTH_EXEC)
            .from(es::process(kShell, 200))
            .exec(program(path, size));
    }

    struct Verdict {
        bool denied = false;
        bool cache = false;
    };

    // Delivers and returns the main client's answer.
    Verdict run(const MessageBuilder& message) {
        facility->clearJournal();
        facility->deliver(message);
        facility->waitUntilIdle();
        facility->waitUntilReleased();
        std::vector<es::Answer> answers;
        for (const auto& answer : facility->answers())
            if (answer.client == mainClient) answers.push_back(answer);
        EXPECT_EQ(answers.size(), 1u);
        if (answers.empty()) return {};
        const es::Answer& last = answers.back();
        // Opens are answered with the flags they may keep: none is a denial.
        return {last.flagsAnswer ? last.flags == 0 : last.result == true, last.cache};
    }

    bool hasPermitEntry(const std::string& path, std::string_view hashText) const {
        return bed.caches->permittedApplicationEventsCache.contains(
            path, CachePermitEvent::applicationControl(path, "alice", hashText));
    }
    bool hasAnyEntry(const std::string& path) const {
        return bed.caches->permittedApplicationEventsCache[path].has_value() ||
               bed.caches->blockedApplicationEventsCache[path].has_value();
    }
    std::vector<std::string> blockLines() const {
        std::vector<std::string> lines;
        for (auto& line : bed.infoLines())
            if (line.find(" has been blocked from execution") != std::string::npos) lines.push_back(line);
        return lines;
    }
    size_t count(Sink sink) const {
        const auto sinks = bed.delegate->sinks();
        return static_cast<size_t>(std::ranges::count(sinks, sink));
    }

    pid_t startSleeper() {
        char* argv[] = {const_cast<char*>(QM_RUNNING_PROCESS_SLEEPER), nullptr};
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, QM_RUNNING_PROCESS_SLEEPER, nullptr, nullptr, argv, environ), 0);
        children.push_back(pid);
        return pid;
    }
    bool wasKilled(pid_t pid) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) != pid) return false;
        std::erase(children, pid);
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }

    test::ApplicationControlTestbed bed;
    es::ScopedFacility facility{std::make_shared<es::Facility>(bed.clock)};
    ScopedDiskTracker disks{std::make_shared<test::FakeDiskTracker>(std::vector<DiskInfo>{})};
    DispatchQueue guardQueue{"com.quillmark.test.es-guards", DispatchQueue::Kind::concurrent};
    test::TemporaryDirectory folder;
    std::shared_ptr<ApplicationControlEventMonitor> monitor;
    std::shared_ptr<EndpointSecurityEventsClient> client;
    const es_client_t* mainClient = nullptr;
    std::vector<pid_t> children;
};

// An unsigned program's entries are keyed by its content's MD5: the CD hash
// of zeros its messages carry names no file.
std::string contentMD5Text(const std::string& path) {
    return HashUtils::md5(path, static_cast<int64_t>(std::filesystem::file_size(path))).value_or("");
}

// Calls `onAudit` as each realtime audit event arrives, after noting whether
// it was marked monitor only.
class AuditHookDelegate final : public EventsMonitorDelegate {
  public:
    explicit AuditHookDelegate(std::function<void()> onAudit) : onAudit_(std::move(onAudit)) {}

    void addRealtimeAuditEvent(const QMEventInfo& event) override {
        {
            std::lock_guard lock(mutex_);
            monitored_.push_back(dynamic_cast<const QMProcessEvent&>(event).isProcessMonitoredOnly());
        }
        onAudit_();
    }
    void reportEvent(const QMEventInfo&) override {}
    void addBlockedItem(NotificationFileInfo) override {}
    void showBlockedProcessNotification(const QMProcessEvent&, QMPolicyActionId) override {}
    void appendBlockedFile(const QMFileEvent&) override {}
    void requestFileAccess(const QMFileEvent&) override {}

    std::vector<bool> monitored() const {
        std::lock_guard lock(mutex_);
        return monitored_;
    }

  private:
    const std::function<void()> onAudit_;
    mutable std::mutex mutex_;
    std::vector<bool> monitored_;
};

// Counts the calls it gets, and those still under way or begun once it was
// told to expect no more: each call gives its time slice away before it
// looks, so that a replacement has every chance to come in meanwhile.
class RetiringDelegate final : public EventsMonitorDelegate {
  public:
    explicit RetiringDelegate(std::atomic<int>& lateCalls) : lateCalls_(lateCalls) {}

    void addRealtimeAuditEvent(const QMEventInfo&) override { called(); }
    void reportEvent(const QMEventInfo&) override { called(); }
    void addBlockedItem(NotificationFileInfo) override { called(); }
    void showBlockedProcessNotification(const QMProcessEvent&, QMPolicyActionId) override { called(); }
    void appendBlockedFile(const QMFileEvent&) override { called(); }
    void requestFileAccess(const QMFileEvent&) override { called(); }

    void retire() { retired_.store(true); }
    int calls() const { return calls_.load(); }

  private:
    void called() {
        calls_.fetch_add(1);
        std::this_thread::yield();
        if (retired_.load()) lateCalls_.fetch_add(1);
    }

    std::atomic<int>& lateCalls_;
    std::atomic<bool> retired_{false};
    std::atomic<int> calls_{0};
};

TEST_F(ApplicationControlEventMonitorTest, ExecutionsThatNeedNoPolicyAreAllowedWithoutLookupCacheOrReport) {
    const struct {
        const char* name;
        std::string path;
        int64_t size;
        bool isSIPEnabled;
        bool denied;
    } cases[] = {
        {"an empty file", writeFile("empty", ""), 0, false, false},
        {"the staging folder while SIP is on", kStaging, 64, true, false},
        // The contrast: the same denial reaches a file that needs a policy.
        {"a readable file", writeFile("tool"), 64, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stop();
        start(c.isSIPEnabled);
        bed.delegate->clear();
        bed.setPolicies({{c.path, QMPolicyActionIdStr::deny}});
        const auto answer = run(execOf(c.path, c.size));
        EXPECT_EQ(answer.denied, c.denied);
        const bool decided = c.denied;
        EXPECT_EQ(answer.cache, decided);
        EXPECT_EQ(hasAnyEntry(c.path), decided);
        EXPECT_EQ(bed.delegate->calls().empty(), !decided);
    }
}

TEST_F(ApplicationControlEventMonitorTest,
       AProgramNoPolicyMatchesIsPermittedAndTheNextRunAnsweredFromItsEntry) {
    const std::string path = writeFile("tool");
    auto answer = run(execOf(path));
    EXPECT_FALSE(answer.denied);
    EXPECT_FALSE(answer.cache);
    EXPECT_TRUE(hasPermitEntry(path, contentMD5Text(path)));
    // The built-in permit asks for the server's report, never for the live audit.
    EXPECT_EQ(bed.delegate->sinks(), std::vector<Sink>{Sink::report});

    // A policy that would now deny is not asked: the entry answers.
    bed.setPolicies({{path, QMPolicyActionIdStr::deny}});
    answer = run(execOf(path));
    EXPECT_FALSE(answer.denied);
    EXPECT_EQ(bed.delegate->sinks(), std::vector<Sink>{Sink::report});
    EXPECT_TRUE(blockLines().empty());
}

// Counts what the making of records asks of the disk tracker: one question
// for every record of an execution.
class CountingDiskTracker final : public DiskTracker {
  public:
    void start() override {}
    std::optional<DiskInfo> getDiskInfo(const std::string&) const override {
        lookups.fetch_add(1);
        return std::nullopt;
    }
    mutable std::atomic<int> lookups{0};
};

TEST_F(ApplicationControlEventMonitorTest, ARepeatAnsweredFromTheEventCachesBuildsNoRecord) {
    const auto disks = std::make_shared<CountingDiskTracker>();
    const ScopedDiskTracker counting(disks);
    const struct {
        const char* name;
        std::string path;
        QMPolicyActionIdStr action;
        bool denied;
        size_t audits;  // a repeated block still reaches the audit
    } cases[] = {
        {"from the permit entry", writeFile("permitted"), QMPolicyActionIdStr::permit, false, 1},
        {"from the block entry", writeFile("blocked"), QMPolicyActionIdStr::deny, true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bed.setPolicies({{c.path, c.action}});
        bed.delegate->clear();
        disks->lookups = 0;
        EXPECT_EQ(run(execOf(c.path)).denied, c.denied);
        EXPECT_EQ(disks->lookups.load(), 1);
        EXPECT_EQ(run(execOf(c.path)).denied, c.denied);
        EXPECT_EQ(disks->lookups.load(), 1);
        EXPECT_EQ(count(Sink::audit), c.audits);
    }
}

// A file the agent cannot open or read (gone since its message, a FIFO, a
// socket, a folder) is judged by what is known without its content: its path
// rules still decide, a rule by its content permits nothing, and one that
// denies by content could have matched it, so it is denied. Never allowed for
// the failure itself, and kept by no cache.
TEST_F(ApplicationControlEventMonitorTest, AFileThatCannotBeReadIsJudgedWithoutItsContentAndKeptByNoCache) {
    enum class Kind { removed, fifo, socket, folder };
    const struct {
        const char* name;
        Kind kind;
    } kinds[] = {
        {"a file removed since it was named", Kind::removed},
        {"a FIFO", Kind::fifo},
        {"a socket", Kind::socket},
        {"a folder", Kind::folder},
    };
    enum class Rules { pathDeny, pathPermit, contentDeny, contentPermitThenPathDeny };
    const struct {
        const char* name;
        Rules rules;
        bool denied;
    } ruleCases[] = {
        {"denied by its path", Rules::pathDeny, true},
        {"permitted by its path", Rules::pathPermit, false},
        {"a deny by the content it had", Rules::contentDeny, true},
        {"a permit by the content it had before a deny by its path", Rules::contentPermitThenPathDeny, true},
    };
    int made = 0;
    for (const auto& kind : kinds) {
        for (const auto& rules : ruleCases) {
            SCOPED_TRACE(std::string(kind.name) + ", " + rules.name);
            const std::string path = writeFile("tool-" + std::to_string(++made));
            const std::string sha256(
                SHA256Hash::fromHexStrWithoutSizeCheck(*HashUtils::sha256(path)).hexStr());
            ASSERT_TRUE(std::filesystem::remove(path));
            std::vector<UniqueFd> held;
            switch (kind.kind) {
                case Kind::removed:
                    break;
                case Kind::fifo:
                    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
                    break;
                case Kind::socket: {
                    held.emplace_back(::socket(AF_UNIX, SOCK_STREAM, 0));
                    sockaddr_un address{};
                    address.sun_family = AF_UNIX;
                    ASSERT_LT(path.size(), sizeof(address.sun_path));
                    std::copy(path.begin(), path.end(), address.sun_path);
                    ASSERT_EQ(::bind(held.back().get(), reinterpret_cast<const sockaddr*>(&address),
                                     sizeof(address)),
                              0);
                    break;
                }
                case Kind::folder:
                    ASSERT_TRUE(std::filesystem::create_directory(path));
                    break;
            }
            switch (rules.rules) {
                case Rules::pathDeny:
                    bed.setPolicies({{path, QMPolicyActionIdStr::deny}});
                    break;
                case Rules::pathPermit:
                    bed.setPolicies({{path, QMPolicyActionIdStr::permit}});
                    break;
                case Rules::contentDeny:
                    bed.setPolicies({{"", QMPolicyActionIdStr::deny, QMMonitorOnly::secure, true, sha256}});
                    break;
                case Rules::contentPermitThenPathDeny:
                    bed.setPolicies({{"", QMPolicyActionIdStr::permit, QMMonitorOnly::secure, true, sha256},
                                     {path, QMPolicyActionIdStr::deny}});
                    break;
            }
            const auto answer = run(execOf(path));
            EXPECT_EQ(answer.denied, rules.denied);
            EXPECT_FALSE(answer.cache);
            EXPECT_FALSE(hasAnyEntry(path));
            EXPECT_EQ(run(execOf(path)).denied, rules.denied);
            bed.clock->advance(2min);
        }
    }
}

// The file at the path is not the one the message names: exchanged, renamed
// or written over since the message was sent. Whatever the policy says of
// either file, the request is denied, kept by no cache, and logged once a
// window however often it comes.
TEST_F(ApplicationControlEventMonitorTest, AFileOtherThanTheMessageNamesIsDeniedAndKeptByNoCache) {
    // The message names the file first written at the path; another is
    // renamed over it before the decision opens it.
    const auto swappedAt = [&](const std::string& name) {
        const std::string path = writeFile(name, std::string(64, 'p'));
        struct stat status {};
        EXPECT_EQ(::stat(path.c_str(), &status), 0);
        const std::string other = writeFile(name + "-other", std::string(64, 'd'));
        EXPECT_EQ(std::rename(other.c_str(), path.c_str()), 0);
        return std::pair(path, es::statusOf(status));
    };
    const auto [tool, toolNamed] = swappedAt("tool");
    const auto [signedTool, signedNamed] = swappedAt("signed");
    const auto [library, libraryNamed] = swappedAt("libswapped.dylib");
    bed.setPolicies({{tool, QMPolicyActionIdStr::permit},
                     {signedTool, QMPolicyActionIdStr::permit},
                     {library, QMPolicyActionIdStr::permit}});

    es::ProcessSpec byMD5 = program(tool, 64);
    byMD5.executable.status = toolNamed;
    std::array<uint8_t, 20> cdhash{};
    cdhash.fill(0x5A);
    es::ProcessSpec byCDHash = program(signedTool, 64, cdhash);
    byCDHash.executable.status = signedNamed;
    es::FileSpec mapped = es::file(library, 64);
    mapped.status = libraryNamed;
    const struct {
        const char* name;
        std::string path;
        MessageBuilder message;
    } cases[] = {
        {"an execution judged by its MD5", tool,
         MessageBuilder::auth(ES_EVENT_TYPE_AUTH_EXEC).from(es::process(kShell, 200)).exec(byMD5)},
        {"an execution with a CD hash", signedTool,
         MessageBuilder::auth(ES_EVENT_TYPE_AUTH_EXEC).from(es::process(kShell, 200)).exec(byCDHash)},
        {"a library mapped", library,
         MessageBuilder::auth(ES_EVENT_TYPE_AUTH_MMAP)
             .from(program("/usr/local/bin/app", 4096))
             .mmap(mapped, PROT_READ | PROT_EXEC, MAP_PRIVATE)},
    };
    const auto lineOf = [](const std::string& path) {
        return "Application Control: Process " + path +
               " has been blocked from execution: the file changed while it was judged";
    };
    bed.logger->clear();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = run(c.message);
        EXPECT_TRUE(answer.denied);
        EXPECT_FALSE(answer.cache);
        EXPECT_FALSE(hasAnyEntry(c.path));
    }
    EXPECT_EQ(bed.infoLines(), std::vector<std::string>{lineOf(tool)});

    // The next window tells how many came in the last.
    bed.clock->advance(61s);
    EXPECT_TRUE(run(cases[0].message).denied);
    EXPECT_EQ(bed.infoLines(), (std::vector<std::string>{
                                   lineOf(tool), lineOf(tool) + " (and 2 more since the last such line)"}));

    // A message that names the file now at the path is judged as usual.
    EXPECT_FALSE(run(execOf(tool)).denied);
}

// The file keeps its inode but its owner writes another content into it
// between two reads of one decision: the MD5 the caches are asked with is the
// named file's, the SHA-256 the policy is asked with the other's. What was
// read then is no one file, and an answer kept under the first MD5 would
// allow the named content at every later start.
TEST_F(ApplicationControlEventMonitorTest, AFileWrittenInPlaceWhileItIsReadIsDeniedAndKeptByNoCache) {
    const auto lookAlike = [](int64_t size, char middle) {
        std::string content(static_cast<std::size_t>(size), middle);
        if (size > HashUtils::largeFileLimit) {
            std::fill_n(content.begin(), HashUtils::largeFileLimit, 'h');
            std::fill_n(content.end() - HashUtils::largeFileLimit, HashUtils::largeFileLimit, 't');
        }
        return content;
    };
    const struct {
        const char* name;
        int64_t size;
    } cases[] = {
        {"a small file judged by its whole MD5", 64},
        {"a large file judged by its head and tail", 2 * HashUtils::largeFileLimit + 64},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string denied = lookAlike(c.size, 'd');
        const std::string permitted = lookAlike(c.size, 'p');
        const std::string path = writeFile("rewritten" + std::to_string(++n), denied);
        bed.setPolicies(
            {{"", QMPolicyActionIdStr::permit, QMMonitorOnly::secure, true,
              *HashUtils::sha256String(permitted)},
             {"", QMPolicyActionIdStr::deny, QMMonitorOnly::secure, true, *HashUtils::sha256String(denied)}});
        // Times set well back, so that the write below moves them however
        // coarse the file system's clock.
        const auto setTimesBack = [&] {
            const timespec past[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), past, 0), 0);
        };
        setTimesBack();
        std::atomic<bool> written{false};
        {
            const ScopedHashReadHook hook(std::make_shared<const HashReadHook>([&] {
                if (written.exchange(true)) return;
                const UniqueFd writer(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
                ASSERT_TRUE(writer);
                ASSERT_EQ(::pwrite(writer.get(), permitted.data(), permitted.size(), 0),
                          static_cast<ssize_t>(permitted.size()));
            }));
            const auto answer = run(execOf(path, c.size));
            EXPECT_TRUE(answer.denied);
            EXPECT_FALSE(answer.cache);
        }
        ASSERT_TRUE(written.load());
        EXPECT_FALSE(hasAnyEntry(path));
        // The named content back at the path is judged by what it is.
        writeFile("rewritten" + std::to_string(n), denied);
        setTimesBack();
        EXPECT_TRUE(run(execOf(path, c.size)).denied);
        bed.clock->advance(2min);
    }
}

// A new decision on a program with a CD hash whose hash record was taken of
// the very file the message names (the same status, the same CD hash) is
// judged by that record: what lies at the path by then does not change it.
// A message naming any other file has it opened and read as ever.
TEST_F(ApplicationControlEventMonitorTest, ARecordTakenOfTheNamedFileJudgesItWhateverIsAtThePathNow) {
    const std::string path = writeFile("bound", std::string(64, 'p'));
    const std::string other = writeFile("bound-other", std::string(64, 'd'));
    const auto sha256Of = [](const std::string& file) {
        return std::string(SHA256Hash::fromHexStrWithoutSizeCheck(*HashUtils::sha256(file)).hexStr());
    };
    bed.setPolicies({{"", QMPolicyActionIdStr::permit, QMMonitorOnly::secure, true, sha256Of(path)},
                     {"", QMPolicyActionIdStr::deny, QMMonitorOnly::secure, true, sha256Of(other)}});
    const auto namedNow = [&] {
        struct stat status {};
        EXPECT_EQ(::stat(path.c_str(), &status), 0);
        return es::statusOf(status);
    };
    const auto execNaming = [&](const es_stat_t& named, uint8_t cdHashByte) {
        std::array<uint8_t, 20> cdhash{};
        cdhash.fill(cdHashByte);
        es::ProcessSpec spec = program(path, 64, cdhash);
        spec.executable.status = named;
        return MessageBuilder::auth(ES_EVENT_TYPE_AUTH_EXEC).from(es::process(kShell, 200)).exec(spec);
    };
    const std::string cdHashText(40, 'C');
    const es_stat_t recorded = namedNow();
    EXPECT_FALSE(run(execNaming(recorded, 0xCC)).denied);
    EXPECT_TRUE(hasPermitEntry(path, cdHashText));
    bed.hashes->baselineInternalStorage().waitForQueuedChanges();

    // The denied file renamed over it after the message named the first.
    ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
    bed.caches->permittedApplicationEventsCache.remove(path);
    const auto answer = run(execNaming(recorded, 0xCC));
    EXPECT_FALSE(answer.denied);
    EXPECT_TRUE(hasPermitEntry(path, cdHashText));

    // A message naming the file now at the path, which no record was taken of.
    bed.caches->permittedApplicationEventsCache.remove(path);
    EXPECT_TRUE(run(execNaming(namedNow(), 0xDD)).denied);
}

TEST_F(ApplicationControlEventMonitorTest, ADenyInMonitorModeIsAllowedWithItsBlockEntryStored) {
    const std::string path = writeFile("tool");
    bed.setPolicies({{path, QMPolicyActionIdStr::deny, QMMonitorOnly::monitor}});
    const auto answer = run(execOf(path));
    EXPECT_FALSE(answer.denied);
    EXPECT_FALSE(answer.cache);
    EXPECT_TRUE(bed.caches->blockedApplicationEventsCache[path].has_value());
    EXPECT_EQ(blockLines(),
              std::vector<std::string>{"Application Control: Process " + path +
                                       " has been blocked from execution. Policy name: policy 1. "
                                       "Is monitor mode enabled: true"});
    EXPECT_EQ(bed.delegate->sinks(), (std::vector<Sink>{Sink::audit, Sink::report}));
}

TEST_F(ApplicationControlEventMonitorTest, AnInheritedDenyFollowsTheLearningModeAlsoFromTheBlockEntry) {
    const std::string path = writeFile("tool");
    bed.setPolicies({{path, QMPolicyActionIdStr::deny, QMMonitorOnly::inherit}});
    bed.setMaintenanceMode(QMMaintenanceType::learning, "learning-1", bed.clock->now() + 1h);

    EXPECT_FALSE(run(execOf(path)).denied);
    // From here on only the block entry can answer.
    bed.setPolicies({});
    EXPECT_FALSE(run(execOf(path)).denied);

    bed.clock->advance(2h);
    bed.database->maintenanceModeStorage()->removeExpiredMaintenanceModes();
    const auto answer = run(execOf(path));
    EXPECT_TRUE(answer.denied);
    EXPECT_TRUE(answer.cache);
    std::vector<bool> monitored;
    for (const auto& call : bed.delegate->calls())
        if (call.sink == Sink::audit) monitored.push_back(call.processEvent->isProcessMonitoredOnly());
    EXPECT_EQ(monitored, (std::vector<bool>{true, true, false}));
    EXPECT_EQ(count(Sink::report), 1u);
}

// A maintenance mode that ends while a new decision is being reported: the
// answer is the one its record was given, so the audit shows what happened.
TEST_F(ApplicationControlEventMonitorTest, AModeEndingWhileADecisionIsReportedLeavesTheAnswerAsRecorded) {
    const std::string path = writeFile("tool");
    bed.setPolicies({{path, QMPolicyActionIdStr::deny, QMMonitorOnly::inherit}});
    bed.setMaintenanceMode(QMMaintenanceType::learning, "learning-1");
    const auto ending = std::make_shared<AuditHookDelegate>(
        [&] { bed.database->maintenanceModeStorage()->replaceMaintenanceModes({}); });
    monitor->setEventsMonitorDelegate(ending);

    EXPECT_FALSE(run(execOf(path)).denied);
    EXPECT_EQ(ending->monitored(), std::vector<bool>{true});
    EXPECT_EQ(blockLines(),
              std::vector<std::string>{"Application Control: Process " + path +
                                       " has been blocked from execution. Policy name: policy 1. "
                                       "Is monitor mode enabled: true"});
    // The next execution, answered from the block entry, finds the mode over.
    EXPECT_TRUE(run(execOf(path)).denied);
    EXPECT_EQ(ending->monitored(), (std::vector<bool>{true, false}));
}

// The digests a decision computes are the ones its lookup matches and the
// ones its record, and the block entry made of it, carry.
TEST_F(ApplicationControlEventMonitorTest, TheComputedDigestsReachTheLookupAndTheRecord) {
    const std::string path = writeFile("tool");
    const std::string sha256(SHA256Hash::fromHexStrWithoutSizeCheck(*HashUtils::sha256(path)).hexStr());
    const std::string md5(MD5Hash::fromHexStrWithoutSizeCheck(*HashUtils::md5(path, 64)).hexStr());
    bed.setPolicies({{"", QMPolicyActionIdStr::deny, QMMonitorOnly::secure, true, sha256}});

    EXPECT_TRUE(run(execOf(path)).denied);
    EXPECT_TRUE(run(execOf(path)).denied);  // from the block entry
    std::vector<std::pair<std::string, std::string>> audited;
    for (const auto& call : bed.delegate->calls()) {
        if (call.sink != Sink::audit) continue;
        const QMExecutableHashInfo& hashes = call.processEvent->executableHashInfo();
        ASSERT_TRUE(hashes.sha256Hash && hashes.md5Hash);
        audited.emplace_back(hashes.sha256Hash->hexStr(), hashes.md5Hash->hexStr());
    }
    EXPECT_EQ(audited, (std::vector<std::pair<std::string, std::string>>(2, {sha256, md5})));
}

TEST_F(ApplicationControlEventMonitorTest, ADenyWithoutSHA256IsBlockedButNotCached) {
    // A folder opens for reading but yields no digest.
    const std::string path = folder / "unhashable";
    std::filesystem::create_directory(path);
    bed.setPolicies({{path, QMPolicyActionIdStr::deny}});
    auto answer = run(execOf(path));
    EXPECT_TRUE(answer.denied);
    EXPECT_FALSE(hasAnyEntry(path));
    EXPECT_EQ(blockLines(),
              std::vector<std::string>{"Application Control: Process " + path +
                                       " has been blocked from execution with empty SHA256 hash. "
                                       "Policy name: policy 1. Is monitor mode enabled: false"});
    EXPECT_EQ(bed.logger->messages("error"),
              std::vector<std::string>{"Application Control: Process " + path +
                                       " cannot be read; it is judged without its content"});

    bed.setPolicies({});
    answer = run(execOf(path));
    EXPECT_FALSE(answer.denied);
}

TEST_F(ApplicationControlEventMonitorTest,
       PackagesOpenedByTheInstallerAreJudgedAndABlockedOneEndsTheInstaller) {
    const struct {
        const char* name;
        std::string path;
        bool isDirectory;
        QMPolicyActionIdStr action;
        bool denied;
        bool cache;
        bool killed;
        bool judged;
    } cases[] = {
        {"a blocked package", writeFile("blocked.pkg"), false, QMPolicyActionIdStr::deny, true, false, true,
         true},
        {"a permitted package", writeFile("permitted.mpkg"), false, QMPolicyActionIdStr::permit, false, true,
         false, true},
        // Neither is an executable open: the file routing allows them.
        {"a package folder", folder / "folder.pkg", true, QMPolicyActionIdStr::deny, false, true, false,
         false},
        {"a capitalised extension", writeFile("capital.PKG"), false, QMPolicyActionIdStr::deny, false, true,
         false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.isDirectory) std::filesystem::create_directory(c.path);
        bed.setPolicies({{c.path, c.action}});
        const pid_t installer = startSleeper();
        es::FileSpec file = c.isDirectory ? es::directory(c.path) : es::file(c.path, 64);
        const auto answer = run(MessageBuilder::auth(ES_EVENT_TYPE_AUTH_OPEN)
                                    .from(es::process("/usr/sbin/installer", installer))
                                    .open(file, FREAD));
        EXPECT_EQ(answer.denied, c.denied);
        EXPECT_EQ(answer.cache, c.cache);
        EXPECT_EQ(hasAnyEntry(c.path), c.judged);
        if (c.killed) {
            int status = 0;
            ASSERT_EQ(::waitpid(installer, &status, 0), installer);
            std::erase(children, installer);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        } else {
            EXPECT_FALSE(wasKilled(installer));
        }
    }
}

TEST_F(ApplicationControlEventMonitorTest, ALibraryIsJudgedByItsMD5ThoughTheMapperCarriesACDHash) {
    const std::string path = writeFile("libthing.dylib");
    std::array<uint8_t, 20> cdhash{};
    cdhash.fill(0xAB);
    const auto answer = run(MessageBuilder::auth(ES_EVENT_TYPE_AUTH_MMAP)
                                .from(program("/usr/local/bin/app", 4096, cdhash))
                                .mmap(es::file(path, 64), PROT_READ | PROT_EXEC, MAP_PRIVATE));
    EXPECT_FALSE(answer.denied);
    EXPECT_TRUE(answer.cache);
    const std::string md5(MD5Hash::fromHexStrWithoutSizeCheck(*HashUtils::md5(path, 64)).hexStr());
    EXPECT_TRUE(hasPermitEntry(path, md5));
    EXPECT_FALSE(hasPermitEntry(path, "ABABABABABABABABABABABABABABABABABABABAB"));
}

// Every record a new decision hands over names the program by its exec's CD
// hash and by the digests of its content, whether it was permitted or blocked,
// and whether the policy matched by path or by digest.
TEST_F(ApplicationControlEventMonitorTest, ADecidedExecutionsRecordCarriesItsCDHashAndDigests) {
    std::array<uint8_t, 20> cdhash{};
    for (std::size_t i = 0; i < cdhash.size(); ++i) cdhash[i] = static_cast<uint8_t>(0xC0 + i);
    const std::string cdHashText = "C0C1C2C3C4C5C6C7C8C9CACBCCCDCECFD0D1D2D3";
    const struct {
        const char* name;
        QMPolicyActionIdStr action;
        bool denied;
        std::vector<Sink> sinks;
    } cases[] = {
        {"a permit by policy", QMPolicyActionIdStr::permit, false, {Sink::audit, Sink::report}},
        {"a block by policy",
         QMPolicyActionIdStr::deny,
         true,
         {Sink::audit, Sink::blockedList, Sink::notification, Sink::report}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = writeFile(std::string("signed-") + (c.denied ? "blocked" : "permitted"));
        bed.delegate->clear();
        bed.setPolicies({{path, c.action}});
        const auto answer = run(MessageBuilder::auth(ES_EVENT_TYPE_AUTH_EXEC)
                                    .from(es::process(kShell, 200))
                                    .exec(program(path, 64, cdhash)));
        EXPECT_EQ(answer.denied, c.denied);
        EXPECT_EQ(bed.delegate->sinks(), c.sinks);
        const std::string md5(MD5Hash::fromHexStrWithoutSizeCheck(*HashUtils::md5(path, 64)).hexStr());
        const std::string sha256(SHA256Hash::fromHexStrWithoutSizeCheck(*HashUtils::sha256(path)).hexStr());
        for (const auto& call : bed.delegate->calls()) {
            if (!call.processEvent) continue;
            const QMExecutableHashInfo& hashes = call.processEvent->executableHashInfo();
            ASSERT_TRUE(hashes.cdhash && hashes.md5Hash && hashes.sha256Hash);
            EXPECT_EQ(hashes.cdhash->hexStr(), cdHashText);
            EXPECT_EQ(hashes.md5Hash->hexStr(), md5);
            EXPECT_EQ(hashes.sha256Hash->hexStr(), sha256);
        }
        EXPECT_EQ(hasPermitEntry(path, cdHashText), !c.denied);
    }
}

TEST_F(ApplicationControlEventMonitorTest, AProcessMappingItsOwnExecutableGetsNoDecision) {
    const std::string path = writeFile("app");
    bed.setPolicies({{path, QMPolicyActionIdStr::deny}});
    const auto answer = run(MessageBuilder::auth(ES_EVENT_TYPE_AUTH_MMAP)
                                .from(program(path, 64))
                                .mmap(es::file(path, 64), PROT_READ | PROT_EXEC, MAP_PRIVATE));
    EXPECT_FALSE(answer.denied);
    EXPECT_FALSE(answer.cache);
    EXPECT_FALSE(hasAnyEntry(path));
}

TEST_F(ApplicationControlEventMonitorTest,
       AChromiumExtensionIsJudgedByItsScriptDigestsNotByHashingItsFolder) {
    const std::string id = "abcdefghijklmnopabcdefghijklmnop";
    const std::string extension = folder / ("Default/Extensions/" + id);
    std::filesystem::create_directories(extension + "/1.0/lib");
    std::ofstream(extension + "/1.0/manifest.json") << R"({"name": "Page Helper", "default_locale": "en"})";
    const std::string background = extension + "/1.0/background.js";
    std::ofstream(background) << "chrome.runtime.onInstalled.addListener(() => {});\n";
    std::ofstream(extension + "/1.0/lib/util.js") << "export const answer = 42;\n";
    const auto openBy = [&](const std::string& opener) {
        return MessageBuilder::auth(ES_EVENT_TYPE_AUTH_OPEN)
            .from(es::process(opener, 300))
            .open(es::file(background, 50), FREAD);
    };

    // Another program opening the same file is no business of this monitor.
    auto answer = run(openBy("/usr/bin/vim"));
    EXPECT_FALSE(answer.denied);
    EXPECT_TRUE(bed.delegate->calls().empty());

    answer = run(openBy("/Applications/Google Chrome.app/Contents/MacOS/Google Chrome"));
    EXPECT_FALSE(answer.denied);
    EXPECT_TRUE(answer.cache);
    const auto calls = bed.delegate->calls();
    ASSERT_EQ(calls.size(), 1u);  // the built-in permit's report
    const QMProcessEvent& event = *calls[0].processEvent;
    EXPECT_EQ(event.path(), extension);
    EXPECT_EQ(event.applicationName(), "Page Helper");
    const QMExecutableHashInfo& hashes = event.executableHashInfo();
    ASSERT_TRUE(hashes.qmHash && hashes.md5Hash && hashes.sha256Hash);
    EXPECT_EQ(hashes.qmHash->hexStr(), "ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP");
    const std::vector<std::string> scripts = QMBrowserUtils::getChromiumExtensionFiles(extension);
    std::vector<std::pair<std::string, int64_t>> sized;
    for (const auto& script : scripts) sized.emplace_back(script, std::filesystem::file_size(script));
    EXPECT_EQ(hashes.md5Hash->hexStr(), MD5Hash::fromHexStrWithoutSizeCheck(*HashUtils::md5(sized)).hexStr());
    EXPECT_EQ(hashes.sha256Hash->hexStr(),
              SHA256Hash::fromHexStrWithoutSizeCheck(*HashUtils::sha256(scripts)).hexStr());
    EXPECT_FALSE(hashes.cdhash.has_value());
    EXPECT_TRUE(hasPermitEntry(extension, hashes.md5Hash->hexStr()));
}

TEST_F(ApplicationControlEventMonitorTest, TheMonitorModeRuleIsAskedAfreshEachTime) {
    const struct {
        const char* name;
        QMMonitorOnly monitorOnly;
        bool auditOnly;
        std::optional<QMMaintenanceType> maintenance;
        bool monitorOnlyAnswer;
    } cases[] = {
        {"monitor", QMMonitorOnly::monitor, false, std::nullopt, true},
        {"secure", QMMonitorOnly::secure, true, QMMaintenanceType::learning, false},
        {"unknown", QMMonitorOnly::unknown, true, std::nullopt, false},
        {"inherit alone", QMMonitorOnly::inherit, false, std::nullopt, false},
        {"inherit in audit-only mode", QMMonitorOnly::inherit, true, std::nullopt, true},
        {"inherit under monitor-only", QMMonitorOnly::inherit, false,
         QMMaintenanceType::applicationMonitorOnly, true},
        {"inherit while installing", QMMonitorOnly::inherit, false, QMMaintenanceType::installation, true},
        {"inherit while learning", QMMonitorOnly::inherit, false, QMMaintenanceType::learning, true},
        {"inherit while learning hashes", QMMonitorOnly::inherit, false, QMMaintenanceType::learningHashOnly,
         true},
        {"inherit under elevation", QMMonitorOnly::inherit, false, QMMaintenanceType::elevation, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        monitor->setAuditOnlyMode(c.auditOnly);
        if (c.maintenance)
            bed.setMaintenanceMode(*c.maintenance, "m");
        else
            bed.database->maintenanceModeStorage()->replaceMaintenanceModes({});
        EXPECT_EQ(monitor->isMonitorOnly(c.monitorOnly), c.monitorOnlyAnswer);
    }
    EXPECT_EQ(bed.logger->messages("info").back(), "Application Control: Audit only mode is disabled");

    // Without a maintenance-mode store, inherit only watches.
    const ApplicationControlEventMonitor unloaded(bed.hashes, std::make_shared<PolicyDatabase>(),
                                                  bed.policies, bed.caches, bed.fileInstalls, bed.clock,
                                                  false);
    EXPECT_TRUE(unloaded.isMonitorOnly(QMMonitorOnly::inherit));
    EXPECT_FALSE(unloaded.isMonitorOnly(QMMonitorOnly::secure));
}

// ---- Reporting ---------------------------------------------------------------

TEST_F(ApplicationControlEventMonitorTest, ANewDecisionReachesTheSinksItsOutcomeAsksFor) {
    const struct {
        const char* name;
        std::optional<Rule> rule;
        std::vector<Sink> sinks;
        QMPolicyActionId notified;
    } cases[] = {
        {"implicit permit", std::nullopt, {Sink::report}, QMPolicyActionId::none},
        {"permit with audit",
         Rule{"", QMPolicyActionIdStr::permit},
         {Sink::audit, Sink::report},
         QMPolicyActionId::none},
        {"permit without audit",
         Rule{"", QMPolicyActionIdStr::permit, QMMonitorOnly::secure, false},
         {Sink::audit},
         QMPolicyActionId::none},
        {"deny in monitor mode",
         Rule{"", QMPolicyActionIdStr::deny, QMMonitorOnly::monitor},
         {Sink::audit, Sink::report},
         QMPolicyActionId::none},
        {"deny",
         Rule{"", QMPolicyActionIdStr::deny},
         {Sink::audit, Sink::blockedList, Sink::notification, Sink::report},
         QMPolicyActionId::deny},
        {"deny with request",
         Rule{"", QMPolicyActionIdStr::denyWithRequest, QMMonitorOnly::secure, false},
         {Sink::audit, Sink::blockedList, Sink::notification},
         QMPolicyActionId::denyWithRequest},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = writeFile("tool" + std::to_string(++n));
        if (c.rule) {
            Rule rule = *c.rule;
            rule.path = path;
            bed.setPolicies({rule});
        } else {
            bed.setPolicies({});
        }
        bed.delegate->clear();
        run(execOf(path));
        EXPECT_EQ(bed.delegate->sinks(), c.sinks);
        for (const auto& call : bed.delegate->calls()) {
            EXPECT_EQ(call.path, path);
            // Whether the user sees it is the delegate's call: only a
            // denyWithRequest is ever shown.
            if (call.sink == Sink::notification) {
                EXPECT_EQ(call.actionId, c.notified);
            }
            if (call.sink == Sink::blockedList) {
                EXPECT_EQ(call.info->actionType(), QMEventActionType::execute);
            }
        }
    }
}

// What the live audit and the events reporter say they keep decides whether
// they are handed a decision's record, a new one or a repeated block's. The
// answer, the event caches, the blocked list and the user's notice stay as
// they are.
TEST_F(ApplicationControlEventMonitorTest, ADecisionsRecordGoesOnlyToTheSinksThatKeepIt) {
    const struct {
        const char* name;
        std::optional<QMPolicyActionIdStr> action;  // none: no policy, the built-in permit
        bool auditKept;
        bool reportsKept;
        std::vector<Sink> sinks;
        std::vector<Sink> repeatSinks;  // of a repeat ten seconds later
    } cases[] = {
        {"a permit, nothing kept", QMPolicyActionIdStr::permit, false, false, {}, {}},
        {"a permit, the audit kept", QMPolicyActionIdStr::permit, true, false, {Sink::audit}, {}},
        {"a permit, reports kept", QMPolicyActionIdStr::permit, false, true, {Sink::report}, {}},
        {"the built-in permit, the audit kept", std::nullopt, true, false, {}, {}},
        {"a deny, nothing kept",
         QMPolicyActionIdStr::deny,
         false,
         false,
         {Sink::blockedList, Sink::notification},
         {Sink::notification, Sink::blockedList}},
        {"a deny, the audit kept",
         QMPolicyActionIdStr::deny,
         true,
         false,
         {Sink::audit, Sink::blockedList, Sink::notification},
         {Sink::audit, Sink::notification, Sink::blockedList}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = writeFile("tool" + std::to_string(++n));
        if (c.action) {
            bed.setPolicies({{path, *c.action}});
        } else {
            bed.setPolicies({});
        }
        bed.delegate->setCollecting(c.auditKept, c.reportsKept);
        bed.delegate->clear();
        const bool denied = c.action == QMPolicyActionIdStr::deny;
        EXPECT_EQ(run(execOf(path)).denied, denied);
        EXPECT_EQ(bed.delegate->sinks(), c.sinks);
        EXPECT_EQ(hasPermitEntry(path, contentMD5Text(path)), !denied);
        EXPECT_EQ(bed.caches->blockedApplicationEventsCache[path].has_value(), denied);
        for (const auto& call : bed.delegate->calls()) {
            if (call.processEvent) {
                EXPECT_EQ(call.processEvent->path(), path);
            }
        }

        bed.delegate->clear();
        bed.clock->advance(10s);
        EXPECT_EQ(run(execOf(path)).denied, denied);
        EXPECT_EQ(bed.delegate->sinks(), c.repeatSinks);
    }
}

// A program decided on its computed hashes, and again (its event cache
// entries gone) on the identity the certificate-and-hash cache answers, is
// one entry of the decision cache: an unsigned program's identity has no
// certificate list the first time and an empty one the second, which the
// lookup reads alike.
TEST_F(ApplicationControlEventMonitorTest,
       AProgramDecidedOnComputedThenOnCachedHashesHasOneDecisionCacheEntry) {
    std::array<uint8_t, 20> cdhash{};
    cdhash[0] = 0xAB;
    const struct {
        const char* name;
        QMPolicyActionIdStr action;
        bool denied;
    } cases[] = {
        {"permitted", QMPolicyActionIdStr::permit, false},
        {"denied", QMPolicyActionIdStr::deny, true},
    };
    const auto entries = [&] {
        return bed.policies->readPolicies([&] { return bed.policies->decisionCacheEntryCount(); });
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = writeFile(c.name);
        bed.setPolicies({{path, c.action}});
        bed.delegate->clear();
        const MessageBuilder exec = MessageBuilder::auth(ES_EVENT_TYPE_AUTH_EXEC)
                                        .from(es::process(kShell, 200))
                                        .exec(program(path, 64, cdhash));
        EXPECT_EQ(run(exec).denied, c.denied);
        EXPECT_EQ(entries(), 1u);
        bed.caches->permittedApplicationEventsCache.remove(path);
        bed.caches->blockedApplicationEventsCache.remove(path);
        EXPECT_EQ(run(exec).denied, c.denied);
        EXPECT_EQ(entries(), 1u);
        // The two decisions took their identities both ways.
        std::vector<std::optional<std::vector<QMCertificateData>>> certificates;
        for (const auto& call : bed.delegate->calls())
            if (call.sink == Sink::audit)
                certificates.push_back(call.processEvent->executableHashInfo().certificatesData);
        ASSERT_EQ(certificates.size(), 2u);
        EXPECT_FALSE(certificates[0].has_value());
        EXPECT_EQ(certificates[1], std::vector<QMCertificateData>{});
    }
}

TEST_F(ApplicationControlEventMonitorTest, RepeatsOfABlockNotifyAtMostOnceAMinuteAndNeverReachTheServer) {
    const std::string path = writeFile("tool");
    bed.setPolicies({{path, QMPolicyActionIdStr::denyWithRequest}});
    EXPECT_TRUE(run(execOf(path)).denied);
    bed.setMaintenanceMode(QMMaintenanceType::applicationMonitorOnly, "maintenance-7");

    bed.clock->advance(10s);
    EXPECT_TRUE(run(execOf(path)).denied);
    bed.clock->advance(10s);
    EXPECT_TRUE(run(execOf(path)).denied);

    EXPECT_EQ(
        bed.delegate->sinks(),
        (std::vector<Sink>{Sink::audit, Sink::blockedList, Sink::notification, Sink::report,  // first run
                           Sink::audit, Sink::notification, Sink::blockedList,                // second
                           Sink::audit}));                                                    // third
    const auto calls = bed.delegate->calls();
    EXPECT_EQ(calls[5].processEvent->maintenanceId(), "maintenance-7");
    EXPECT_EQ(calls[5].actionId, QMPolicyActionId::denyWithRequest);
    EXPECT_EQ(calls[6].info->fullPath(), path);

    // A minute after the last notification, the next repeat notifies again.
    bed.clock->advance(60s);
    run(execOf(path));
    EXPECT_EQ(count(Sink::notification), 3u);
    EXPECT_EQ(count(Sink::report), 1u);
}

// Repeats of a block reported on several threads while the delegate is
// replaced, then cleared: once the call that replaces it returns, the one
// replaced is never called again, and its owner may let it go at once.
TEST_F(ApplicationControlEventMonitorTest, AReplacedOrClearedDelegateIsNotCalledOnceTheReplacingReturns) {
    const std::string path = writeFile("tool");
    bed.setPolicies({{path, QMPolicyActionIdStr::deny}});
    const QMProcessEvent record = ProcessInfoUtils::getProcessEvent(
        path, "2026-01-01 00:00:00", 200, std::string("alice"), QMEventActionType::execute);
    std::atomic<int> lateCalls{0};
    auto first = std::make_shared<RetiringDelegate>(lateCalls);
    const auto second = std::make_shared<RetiringDelegate>(lateCalls);
    monitor->setEventsMonitorDelegate(first);

    std::atomic<bool> done{false};
    std::atomic<int> decisions{0};
    std::vector<std::thread> deciders;
    for (int i = 0; i < 4; ++i)
        deciders.emplace_back([&] {
            while (!done.load()) {
                monitor->handleExecuteEvent(record.timeStarted(), record, false);
                decisions.fetch_add(1);
            }
        });
    const auto until = [](const auto& condition) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!condition() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        return condition();
    };

    EXPECT_TRUE(until([&] { return first->calls() >= 50; }));
    monitor->setEventsMonitorDelegate(second);
    first->retire();
    const std::weak_ptr<RetiringDelegate> letGo = first;
    first.reset();
    EXPECT_TRUE(letGo.expired());
    EXPECT_TRUE(until([&] { return second->calls() >= 50; }));
    monitor->setEventsMonitorDelegate({});
    second->retire();
    const int clearedAt = decisions.load();
    EXPECT_TRUE(until([&] { return decisions.load() >= clearedAt + 50; }));
    done.store(true);
    for (auto& decider : deciders) decider.join();
    EXPECT_EQ(lateCalls.load(), 0);
}

TEST_F(ApplicationControlEventMonitorTest, WithoutADelegateDecisionsStandAndNothingIsReported) {
    const std::string path = writeFile("tool");
    bed.setPolicies({{path, QMPolicyActionIdStr::deny}});
    bed.delegate.reset();
    EXPECT_TRUE(run(execOf(path)).denied);
    bed.clock->advance(10s);
    EXPECT_TRUE(run(execOf(path)).denied);
    EXPECT_EQ(monitor->eventsMonitorDelegate(), nullptr);
}

// Holds every question about a file's volume (asked once for each new
// decision, before its lookup) until it is let go: a decision that takes
// longer than its message's allowance.
class HoldingDiskTracker final : public DiskTracker {
  public:
    void start() override {}
    std::optional<DiskInfo> getDiskInfo(const std::string&) const override {
        std::unique_lock lock(mutex_);
        asked_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
        return std::nullopt;
    }
    bool waitUntilAsked() const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 30s, [&] { return asked_; });
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable bool asked_ = false;
    bool released_ = false;
};

// A block decided after the deadline guard allowed the execution did not
// take effect: the program ran. It is logged as allowed at the deadline,
// the live audit and the server get a permit, and neither the blocked list
// nor the user hear of a block. The block entry stays, so the next start is
// blocked in time, and that one is told as a block. A block decided in time
// is told as before.
TEST_F(ApplicationControlEventMonitorTest, ABlockTheDeadlineGuardOvertookIsRecordedAsAllowedAtTheDeadline) {
    enum class Timing { inTime, dueOnArrival, guardWhileDeciding };
    const struct {
        const char* name;
        QMPolicyActionIdStr action;
        QMPolicyActionId recorded;  // as the record carries it
        Timing timing;
    } cases[] = {
        {"deny in time", QMPolicyActionIdStr::deny, QMPolicyActionId::deny, Timing::inTime},
        {"deny due on arrival", QMPolicyActionIdStr::deny, QMPolicyActionId::deny, Timing::dueOnArrival},
        {"deny with request due on arrival", QMPolicyActionIdStr::denyWithRequest,
         QMPolicyActionId::denyWithRequest, Timing::dueOnArrival},
        {"deny with request overtaken while deciding", QMPolicyActionIdStr::denyWithRequest,
         QMPolicyActionId::denyWithRequest, Timing::guardWhileDeciding},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = writeFile("late" + std::to_string(++n));
        bed.setPolicies({{path, c.action}});
        bed.delegate->clear();
        bed.logger->clear();
        const bool late = c.timing != Timing::inTime;
        Verdict answer;
        if (c.timing == Timing::guardWhileDeciding) {
            const auto holding = std::make_shared<HoldingDiskTracker>();
            const ScopedDiskTracker held(holding);
            facility->clearJournal();
            facility->deliver(execOf(path));
            ASSERT_TRUE(holding->waitUntilAsked());
            bed.clock->advance(9s);  // the guard's time, a second before the deadline
            ASSERT_TRUE(facility->waitForAnswers(1));
            holding->release();
            ASSERT_TRUE(facility->waitUntilReleased());
            const auto answers = facility->answers();
            ASSERT_EQ(answers.size(), 1u);
            answer = {answers[0].result == ES_AUTH_RESULT_DENY, answers[0].cache};
        } else {
            MessageBuilder exec = execOf(path);
            if (late) exec.deadline(bed.clock->uptimeNanoseconds() + 500'000'000);
            answer = run(exec);
        }
        EXPECT_EQ(answer.denied, !late);
        EXPECT_EQ(answer.cache, !late);

        const std::string blocked = "Application Control: Process " + path +
                                    " has been blocked from execution. Policy name: policy 1. "
                                    "Is monitor mode enabled: false";
        const std::string allowedAtDeadline = "Application Control: Process " + path +
                                              " has been allowed at the deadline, the decision to block it "
                                              "came too late. Policy name: policy 1.";
        const auto info = bed.infoLines();
        EXPECT_EQ(std::ranges::count(info, blocked), late ? 0 : 1);
        EXPECT_EQ(std::ranges::count(info, allowedAtDeadline), late ? 1 : 0);
        EXPECT_EQ(
            bed.logger->messages("warning"),
            late ? std::vector<std::string>{"Endpoint Security Events Client: Event exec wasn't responded "
                                            "before deadline. Default response was Allow."}
                 : std::vector<std::string>{});
        const std::vector<Sink> sinks =
            late ? std::vector<Sink>{Sink::audit, Sink::report}
                 : std::vector<Sink>{Sink::audit, Sink::blockedList, Sink::notification, Sink::report};
        EXPECT_EQ(bed.delegate->sinks(), sinks);
        for (const auto& call : bed.delegate->calls()) {
            if (call.sink != Sink::audit && call.sink != Sink::report) continue;
            EXPECT_EQ(call.processEvent->actionId(), late ? QMPolicyActionId::permit : c.recorded);
            EXPECT_EQ(call.processEvent->policyName(), "policy 1");
        }
        EXPECT_TRUE(bed.caches->blockedApplicationEventsCache[path].has_value());
        if (!late) continue;

        // The next start, answered in time from the block entry, is a block
        // and is told as one.
        bed.delegate->clear();
        bed.clock->advance(1s);
        const auto next = run(execOf(path));
        EXPECT_TRUE(next.denied);
        EXPECT_EQ(bed.delegate->sinks(),
                  (std::vector<Sink>{Sink::audit, Sink::notification, Sink::blockedList}));
        EXPECT_EQ(bed.delegate->calls()[1].actionId, c.recorded);
    }
}

// A library load, a package open and a browser extension open take the
// exec's way: a block the deadline guard overtook did not take effect, so it
// is logged as allowed at the deadline, the live audit and the server get a
// permit, and neither the blocked list nor the user hear of a block. An
// installer the guard let open its package is not stopped. A block decided
// in time is told and enforced as before.
TEST_F(ApplicationControlEventMonitorTest, AnOpenOrMappingBlockTheDeadlineGuardOvertookIsRecordedAsAllowed) {
    const std::string extensionFolder = folder / "Default/Extensions/abcdefghijklmnopabcdefghijklmnop";
    std::filesystem::create_directories(extensionFolder + "/1.0");
    std::ofstream(extensionFolder + "/1.0/manifest.json") << R"({"name": "Page Helper"})";
    const std::string background = extensionFolder + "/1.0/background.js";
    std::ofstream(background) << "chrome.runtime.onInstalled.addListener(() => {});\n";
    const std::string library = writeFile("libthing.dylib");
    const std::string package = writeFile("thing.pkg");
    enum class Kind { library, package, extension };
    const struct {
        const char* name;
        Kind kind;
        bool late;
        bool cachedBlock;  // how a block in time is answered
    } cases[] = {
        {"a library load in time", Kind::library, false, true},
        {"a library load overtaken", Kind::library, true, true},
        {"a package open in time", Kind::package, false, false},
        {"a package open overtaken", Kind::package, true, false},
        {"an extension open in time", Kind::extension, false, true},
        {"an extension open overtaken", Kind::extension, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bed.caches->clearAll();
        bed.delegate->clear();
        bed.logger->clear();
        pid_t installer = -1;
        std::string judged;
        MessageBuilder message = MessageBuilder::auth(ES_EVENT_TYPE_AUTH_OPEN);
        switch (c.kind) {
            case Kind::library:
                judged = library;
                message = MessageBuilder::auth(ES_EVENT_TYPE_AUTH_MMAP)
                              .from(program("/usr/local/bin/app", 4096))
                              .mmap(es::file(library, 64), PROT_READ | PROT_EXEC, MAP_PRIVATE);
                break;
            case Kind::package:
                judged = package;
                installer = startSleeper();
                message.from(es::process("/usr/sbin/installer", installer))
                    .open(es::file(package, 64), FREAD);
                break;
            case Kind::extension:
                judged = extensionFolder;
                message.from(es::process("/Applications/Google Chrome.app/Contents/MacOS/Google Chrome", 300))
                    .open(es::file(background, 50), FREAD);
                break;
        }
        bed.setPolicies({{judged, QMPolicyActionIdStr::deny}});
        if (c.late) message.deadline(bed.clock->uptimeNanoseconds() + 500'000'000);
        const auto answer = run(message);
        EXPECT_EQ(answer.denied, !c.late);
        EXPECT_EQ(answer.cache, !c.late && c.cachedBlock);

        const std::string blocked = "Application Control: Process " + judged +
                                    " has been blocked from execution. Policy name: policy 1. "
                                    "Is monitor mode enabled: false";
        const std::string allowedAtDeadline = "Application Control: Process " + judged +
                                              " has been allowed at the deadline, the decision to block it "
                                              "came too late. Policy name: policy 1.";
        const auto info = bed.infoLines();
        EXPECT_EQ(std::ranges::count(info, blocked), c.late ? 0 : 1);
        EXPECT_EQ(std::ranges::count(info, allowedAtDeadline), c.late ? 1 : 0);
        // The storage pinfolding client, which answers these kinds too, may
        // warn of its own late answer beside this one.
        const std::string kind = c.kind == Kind::library ? "mmap" : "open";
        EXPECT_EQ(std::ranges::count(bed.logger->messages("warning"),
                                     "Endpoint Security Events Client: Event " + kind +
                                         " wasn't responded before deadline. Default response was Allow."),
                  c.late ? 1 : 0);
        const std::vector<Sink> sinks =
            c.late ? std::vector<Sink>{Sink::audit, Sink::report}
                   : std::vector<Sink>{Sink::audit, Sink::blockedList, Sink::notification, Sink::report};
        EXPECT_EQ(bed.delegate->sinks(), sinks);
        for (const auto& call : bed.delegate->calls()) {
            if (call.sink != Sink::audit && call.sink != Sink::report) continue;
            EXPECT_EQ(call.processEvent->path(), judged);
            EXPECT_EQ(call.processEvent->actionId(),
                      c.late ? QMPolicyActionId::permit : QMPolicyActionId::deny);
        }
        // The policy still denies: the next one is answered in time from it.
        EXPECT_TRUE(bed.caches->blockedApplicationEventsCache[judged].has_value());
        if (installer < 0) continue;
        if (c.late) {
            EXPECT_FALSE(wasKilled(installer));
        } else {
            int status = 0;
            ASSERT_EQ(::waitpid(installer, &status, 0), installer);
            std::erase(children, installer);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        }
    }
}

// A rule that blocks by path alone waited for the digest of the whole file
// all the same, which its owner can make as long as he likes. Where no rule
// that needs the content comes first, the answer goes out before the file is
// hashed, and the digest then only completes the record.
TEST_F(ApplicationControlEventMonitorTest, ABlockByPathAloneIsAnsweredBeforeTheFileIsHashed) {
    constexpr int64_t kSize = 2 * HashUtils::largeFileLimit;
    const struct {
        const char* name;
        bool hashRuleFirst;
        bool answeredBeforeHashing;
    } cases[] = {
        {"a path rule alone", false, true},
        {"a hash rule before the path rule", true, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = writeFile("large" + std::to_string(++n), std::string(kSize, 'x'));
        std::vector<test::ApplicationControlTestbed::Rule> rules;
        if (c.hashRuleFirst)
            rules.push_back({"", QMPolicyActionIdStr::permit, QMMonitorOnly::secure, true,
                             *HashUtils::sha256String(std::string(kSize, 'y'))});
        rules.push_back({path, QMPolicyActionIdStr::deny});
        bed.setPolicies(rules);
        bed.logger->clear();
        std::atomic<std::size_t> answersAtLastRead{SIZE_MAX};
        {
            const ScopedHashReadHook hook(std::make_shared<const HashReadHook>(
                [&, facility = facility.get()] { answersAtLastRead.store(facility->answers().size()); }));
            EXPECT_TRUE(run(execOf(path, kSize)).denied);
        }
        EXPECT_EQ(answersAtLastRead.load(), c.answeredBeforeHashing ? 1u : 0u);
        // The record still carries the digest.
        const std::string policy = c.hashRuleFirst ? "policy 2" : "policy 1";
        EXPECT_EQ(std::ranges::count(bed.infoLines(), "Application Control: Process " + path +
                                                          " has been blocked from execution. Policy name: " +
                                                          policy + ". Is monitor mode enabled: false"),
                  1);
    }
}

// A launcher that tries again as soon as its launch is denied: the block
// entry is in place before the denial goes out, so the second try is a
// repeat the entry answers, not a second new block told to the user.
TEST_F(ApplicationControlEventMonitorTest, ALaunchRetriedAsSoonAsItsBlockIsAnsweredIsARepeat) {
    const std::string path = writeFile("retried");
    bed.setPolicies({{path, QMPolicyActionIdStr::denyWithRequest}});
    struct RetryOnDenial final : es::Facility::Observer {
        RetryOnDenial(es::Facility& facility, MessageBuilder retry)
            : facility(facility), retry(std::move(retry)) {}
        es::Facility& facility;
        const MessageBuilder retry;
        std::atomic<bool> retried{false};
        void answered(const es::Answer& answer) override {
            if (answer.result != ES_AUTH_RESULT_DENY || retried.exchange(true)) return;
            // The first decision waits here until the retry is answered.
            facility.deliver(retry);
            facility.waitForAnswers(2);
        }
        void cacheCleared(const es_client_t*) override {}
    };
    facility->setObserver(std::make_shared<RetryOnDenial>(*facility, execOf(path)));
    facility->clearJournal();
    facility->deliver(execOf(path));
    ASSERT_TRUE(facility->waitForAnswers(2));
    ASSERT_TRUE(facility->waitUntilIdle());
    ASSERT_TRUE(facility->waitUntilReleased());
    facility->setObserver(nullptr);

    for (const auto& answer : facility->answers()) EXPECT_EQ(answer.result, ES_AUTH_RESULT_DENY);
    EXPECT_EQ(blockLines().size(), 1u);
    EXPECT_EQ(count(Sink::notification), 1u);
    EXPECT_EQ(count(Sink::blockedList), 1u);
    EXPECT_EQ(count(Sink::report), 1u);
}

// A repeat the block entry answers after the guard allowed it: the live
// audit gets the permit, no notice is given, and the next notice stays due.
TEST_F(ApplicationControlEventMonitorTest, ARepeatedBlockTheDeadlineGuardOvertookIsNeitherShownNorListed) {
    const std::string path = writeFile("tool");
    bed.setPolicies({{path, QMPolicyActionIdStr::denyWithRequest}});
    EXPECT_TRUE(run(execOf(path)).denied);
    bed.delegate->clear();
    bed.logger->clear();

    bed.clock->advance(10s);
    MessageBuilder late = execOf(path);
    late.deadline(bed.clock->uptimeNanoseconds() + 500'000'000);
    const auto answer = run(late);
    EXPECT_FALSE(answer.denied);
    EXPECT_FALSE(answer.cache);
    EXPECT_EQ(bed.delegate->sinks(), std::vector<Sink>{Sink::audit});
    EXPECT_EQ(bed.delegate->calls()[0].processEvent->actionId(), QMPolicyActionId::permit);
    EXPECT_EQ(std::ranges::count(bed.infoLines(),
                                 "Application Control: Process " + path +
                                     " has been allowed at the deadline, the decision to block it came too "
                                     "late. Policy name: policy 1."),
              1);

    // The next repeat in time is blocked and shown at once.
    bed.delegate->clear();
    EXPECT_TRUE(run(execOf(path)).denied);
    EXPECT_EQ(bed.delegate->sinks(), (std::vector<Sink>{Sink::audit, Sink::notification, Sink::blockedList}));
    EXPECT_EQ(bed.delegate->calls()[0].processEvent->actionId(), QMPolicyActionId::denyWithRequest);
}

// Two large files without a CD hash alike in their first and last
// HashUtils::largeFileLimit bytes, and so in the MD5 their event cache
// entries were keyed by: the permit or block made for one must not answer
// for the other put at its path, whichever way it comes there. Each is
// judged by its own SHA-256; the file judged, unchanged, is answered from
// its entry.
constexpr int64_t kLookAlikeSize = 2'100'000;

std::string lookAlikeContent(char middle) {
    std::string content(kLookAlikeSize, 'h');
    std::fill(content.begin() + HashUtils::largeFileLimit, content.end() - HashUtils::largeFileLimit, middle);
    return content;
}

void writeLookAlike(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Writes over the file in place, again until the file system gives it times
// of its own: two writes within one tick of its clock leave it the same.
void rewriteLookAlikeInPlace(const std::string& path, const std::string& content) {
    const auto before = BaselineFileIdentity::of(path);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    do {
        writeLookAlike(path, content);
    } while (BaselineFileIdentity::of(path) == before && std::chrono::steady_clock::now() < deadline);
}

TEST_F(ApplicationControlEventMonitorTest, ALargeFilesCachedVerdictIsNotGivenToALookAlikeWithAnotherMiddle) {
    const auto disks = std::make_shared<CountingDiskTracker>();
    const ScopedDiskTracker counting(disks);
    const std::string permitted = lookAlikeContent('p');
    const std::string blocked = lookAlikeContent('b');
    const auto sha256Of = [](const std::string& content) {
        return std::string(
            SHA256Hash::fromHexStrWithoutSizeCheck(*HashUtils::sha256String(content)).hexStr());
    };
    ASSERT_EQ(HashUtils::md5(writeFile("p-probe", permitted), kLookAlikeSize),
              HashUtils::md5(writeFile("b-probe", blocked), kLookAlikeSize));
    bed.setPolicies({{"", QMPolicyActionIdStr::permit, QMMonitorOnly::secure, true, sha256Of(permitted)},
                     {"", QMPolicyActionIdStr::deny, QMMonitorOnly::secure, true, sha256Of(blocked)}});

    enum class Change { rewrittenInPlace, renamedOver, hardLinkedIn };
    const struct {
        const char* name;
        const std::string& first;
        bool firstDenied;
        const std::string& second;
        Change change;
    } cases[] = {
        {"a permitted file written over in place", permitted, false, blocked, Change::rewrittenInPlace},
        {"a permitted file replaced by a rename", permitted, false, blocked, Change::renamedOver},
        {"a permitted file replaced by a hard link", permitted, false, blocked, Change::hardLinkedIn},
        {"a blocked file written over in place", blocked, true, permitted, Change::rewrittenInPlace},
        {"a blocked file replaced by a rename", blocked, true, permitted, Change::renamedOver},
        {"a blocked file replaced by a hard link", blocked, true, permitted, Change::hardLinkedIn},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder / ("tool-" + std::to_string(++n));
        const std::string untouched = folder / ("untouched-" + std::to_string(n));
        writeLookAlike(path, c.first);
        writeLookAlike(untouched, c.first);
        // Judged, then answered from its entry while unchanged.
        for (const std::string& judged : {path, untouched}) {
            const int decided = disks->lookups.load();
            EXPECT_EQ(run(execOf(judged, kLookAlikeSize)).denied, c.firstDenied);
            EXPECT_EQ(disks->lookups.load(), decided + 1);
            EXPECT_EQ(run(execOf(judged, kLookAlikeSize)).denied, c.firstDenied);
            EXPECT_EQ(disks->lookups.load(), decided + 1);
        }

        const std::string other = folder / ("other-" + std::to_string(n));
        switch (c.change) {
            case Change::rewrittenInPlace:
                rewriteLookAlikeInPlace(path, c.second);
                break;
            case Change::renamedOver:
                writeLookAlike(other, c.second);
                ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
                break;
            case Change::hardLinkedIn:
                writeLookAlike(other, c.second);
                ASSERT_EQ(::unlink(path.c_str()), 0);
                ASSERT_EQ(::link(other.c_str(), path.c_str()), 0);
                break;
        }
        ASSERT_EQ(*HashUtils::md5(path, kLookAlikeSize), *HashUtils::md5(untouched, kLookAlikeSize));

        // The look-alike is judged by its own digest, then answered from its
        // own entry; the untouched file still from its.
        const int decided = disks->lookups.load();
        EXPECT_EQ(run(execOf(path, kLookAlikeSize)).denied, !c.firstDenied);
        EXPECT_EQ(disks->lookups.load(), decided + 1);
        EXPECT_EQ(run(execOf(path, kLookAlikeSize)).denied, !c.firstDenied);
        EXPECT_EQ(run(execOf(untouched, kLookAlikeSize)).denied, c.firstDenied);
        EXPECT_EQ(disks->lookups.load(), decided + 1);
    }
}

// A file whose read its user's lane has no time for is never allowed where
// reading it could deny it: a rule by its SHA-256 that might match denies it,
// for every kind of event that reads a file; a rule that cannot match it
// whatever its content leaves it judged as before. No cache keeps either
// verdict, so his next start with time to spare is judged by the hash; the
// denials are logged a line a window, with their count.
TEST_F(ApplicationControlEventMonitorTest, AFileShortOfTimeIsDeniedWhereARuleByItsContentCouldDenyIt) {
    constexpr int64_t kSize = int64_t{32} << 20;
    enum class Kind { exec, library, package, extension };
    const struct {
        const char* name;
        Kind kind;
        std::string file;
        std::string rulePath;
        bool denied;
    } cases[] = {
        {"a program denied by its SHA-256", Kind::exec, "denied-by-hash", "", true},
        {"a library denied by its SHA-256", Kind::library, "libdenied.dylib", "", true},
        {"a package denied by its SHA-256", Kind::package, "denied.pkg", "", true},
        {"an extension denied by its scripts' SHA-256", Kind::extension,
         "Default/Extensions/abcdefghijklmnopabcdefghijklmnop/1.0/background.js", "", true},
        {"a program a hash rule elsewhere cannot match", Kind::exec, "elsewhere", "/elsewhere/*", false},
    };
    const auto messageOf = [&](Kind kind, const std::string& path) {
        switch (kind) {
            case Kind::exec:
                return execOf(path, kSize);
            case Kind::library:
                return MessageBuilder::auth(ES_EVENT_TYPE_AUTH_MMAP)
                    .from(program("/usr/local/bin/app", 4096))
                    .mmap(es::file(path, kSize), PROT_READ | PROT_EXEC, MAP_PRIVATE);
            case Kind::package:
                return MessageBuilder::auth(ES_EVENT_TYPE_AUTH_OPEN)
                    .from(es::process("/usr/sbin/installer", startSleeper()))
                    .open(es::file(path, kSize), FREAD);
            case Kind::extension:
                return MessageBuilder::auth(ES_EVENT_TYPE_AUTH_OPEN)
                    .from(es::process("/Applications/Google Chrome.app/Contents/MacOS/Google Chrome", 300))
                    .open(es::file(path, kSize), FREAD);
        }
        return execOf(path, kSize);
    };
    std::size_t deniedInTime = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder / c.file;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary).close();
        ASSERT_EQ(::truncate(path.c_str(), kSize), 0);
        // An extension is judged by the digest of its scripts, its folder's.
        std::string sha256;
        if (c.kind == Kind::extension) {
            std::ofstream(std::filesystem::path(path).parent_path() / "manifest.json")
                << R"({"name": "Helper"})";
            const auto scripts = QMBrowserUtils::getChromiumExtensionFiles(
                std::filesystem::path(path).parent_path().parent_path());
            sha256 = SHA256Hash::fromHexStrWithoutSizeCheck(
                         *HashUtils::sha256(scripts, HashUtils::decisionHashLimit))
                         .hexStr();
        } else {
            sha256 =
                SHA256Hash::fromHexStrWithoutSizeCheck(*HashUtils::sha256(path, HashUtils::decisionHashLimit))
                    .hexStr();
        }
        bed.setPolicies({{c.rulePath, QMPolicyActionIdStr::deny, QMMonitorOnly::secure, true, sha256}});

        // Guarded 20 ms from now on a clock that stands still: reading 32 MiB
        // takes longer than half of that at any rate the lanes assume.
        facility->setAuthAllowance(1s + 20ms);
        const Verdict shortOfTime = run(messageOf(c.kind, path));
        EXPECT_EQ(shortOfTime.denied, c.denied);
        EXPECT_FALSE(shortOfTime.cache);
        EXPECT_FALSE(hasAnyEntry(path));
        EXPECT_FALSE(hasAnyEntry(std::filesystem::path(path).parent_path().parent_path()));

        facility->setAuthAllowance(10s);
        EXPECT_EQ(run(messageOf(c.kind, path)).denied, c.denied);
        if (c.denied) ++deniedInTime;
    }
    // The first denial for want of time is logged at once, the rest of the
    // window's once it ends; each denial read in time has a line of its own.
    const auto lines = bed.infoLines();
    EXPECT_EQ(std::ranges::count_if(lines,
                                    [](const std::string& line) {
                                        return line.find("1 decisions of uid ") == 0 &&
                                               line.find(
                                                   " denied: a rule by content could deny what there "
                                                   "was no time to read") != std::string::npos;
                                    }),
              1);
    EXPECT_EQ(blockLines().size(), deniedInTime);
}

}  // namespace
}  // namespace qm
