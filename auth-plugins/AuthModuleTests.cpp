/*
 * Drives the PAM authentication call end to end and checks its return code, its log lines and what
 * reached the agent. The fixture lays out account files under a temporary system root and installs
 * a recording logger; each call then builds a new module with a made-up host process but the real
 * account directory and link. Across the link sits a test peer with a scripted answer, or a
 * hand-built listener whose user can be chosen. The last test loads the built shared object and
 * checks its exports. Tests that depend on the agent's answer skip themselves unless run as root.
 */
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "auth-plugins/AuthModule.h"
#include "auth-plugins/testing/TestAgentPeer.h"
#include "platform/dispatch/Clock.h"
#include "platform/identity/SystemAccountDirectory.h"
#include "platform/proc/Subprocess.h"
#include "platform/root/SystemPath.h"
#include "platform/xpc/XPCListener.h"
#include "platform/xpc/XPCWire.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm::pam {
namespace {

namespace fs = std::filesystem;
using testing::TestAgentPeer;

// Whole lines must match, so a test can demand that a line was logged exactly once, or not at all.
int count(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

class AuthModuleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(root.path() / "etc");
        // Carol's full name differs from her login name, so a mix-up of the two would show in the
        // request. The temporary stream closes at the end of the statement, so the file is
        // complete before a module reads it.
        std::ofstream(root.path() / "etc/passwd") << "root:x:0:0:root:/root:/bin/sh\n"
                                                     "alice:x:1001:1001::/home/alice:/bin/sh\n"
                                                     "bob:x:1002:1002::/home/bob:/bin/sh\n"
                                                     "carol:x:1003:1003:Carol Jones:/home/carol:/bin/sh\n";
        // Membership of sudo is what makes alice an administrator; her passwd entry has the same
        // shape as bob's.
        std::ofstream(root.path() / "etc/group") << "root:x:0:\nsudo:x:27:alice\ncarol:x:1003:\n";
    }

    // The host is captured by value because the module asks for it after this function has
    // returned. Each call of makeLink creates a new link, so no connection carries over from one
    // module to the next.
    AuthModule module(HostProcess host) {
        AuthModule::Collaborators collaborators;
        collaborators.hostProcess = [host] { return host; };
        collaborators.accounts = std::make_shared<SystemAccountDirectory>();
        collaborators.makeLink = [] { return std::make_shared<AuthModuleCommunication>(); };
        return AuthModule(std::move(collaborators));
    }

    int authenticate(const HostProcess& host, const std::string& user) {
        return module(host).authenticate([user] { return user; });
    }

    // Declaration order matters: the root exists before the other members and is removed after
    // them, and scopedLogger is initialised from logger, so it has to follow it.
    test::TemporarySystemRoot root;
    std::shared_ptr<test::RecordingLogger> logger = std::make_shared<test::RecordingLogger>();
    Logger::Scoped scopedLogger{logger};
};

const HostProcess sudoHost{"sudo", {"/usr/bin/sudo", "ls"}};

// Every way through the authentication, against a peer that speaks the
// agent's side of the link.
TEST_F(AuthModuleTest, AnswersSuccessOnlyForAnAllowedElevationOfAUserTheAgentIsAskedAbout) {
    if (::geteuid() != 0) GTEST_SKIP() << "the module takes the agent's answer only from root: needs root";
    struct Case {
        const char* what;
        HostProcess host;
        std::string user;
        std::optional<std::int64_t> agentAnswer;  // none: no agent running
        int result;
        // None means that a running agent must have received no request at all.
        std::optional<TestAgentPeer::Request> asked;
        std::string line;  // a line of the call, at info or error level
    };
    // Answer 0 is the one that yields kPamSuccess; 1, 2 and the unknown 7 all end in kPamIgnore.
    // The administrator, root and -A rows offer answer 0 on purpose: the result is still
    // kPamIgnore, so the module must have stepped aside before asking. The sudo flag follows the
    // process name, not the first argument, which is why "sudoedit-helper" started as "sudo" is
    // reported as false. The askpass options count as whole arguments and for sudo alone, so "-Ab"
    // still reaches the agent.
    const Case cases[] = {
        {"allowed", sudoHost, "carol", 0, kPamSuccess, {{"carol", true}}, "Elevation result is 0"},
        {"denied", sudoHost, "bob", 1, kPamIgnore, {{"bob", true}}, "Elevation result is 25"},
        {"ignored", sudoHost, "bob", 2, kPamIgnore, {{"bob", true}}, "Elevation result is 25"},
        {"unknown status", sudoHost, "bob", 7, kPamIgnore, {{"bob", true}}, "Elevation result is 25"},
        {"administrator", sudoHost, "alice", 0, kPamIgnore, std::nullopt, "User alice is an admin. Ignored"},
        {"root", sudoHost, "root", 0, kPamIgnore, std::nullopt, "User root is an admin. Ignored"},
        {"another host",
         {"authorizationhost", {"authorizationhost"}},
         "carol",
         0,
         kPamSuccess,
         {{"carol", false}},
         "Elevation result is 0"},
        {"sudo's name cut by the kernel is not sudo",
         {"sudoedit-helper", {"sudo"}},
         "carol",
         0,
         kPamSuccess,
         {{"carol", false}},
         "Elevation result is 0"},
        {"-A",
         {"sudo", {"sudo", "-A", "ls"}},
         "carol",
         0,
         kPamIgnore,
         std::nullopt,
         "Elevation for sudo ignored because of arguments"},
        {"--askpass",
         {"sudo", {"sudo", "--askpass", "ls"}},
         "carol",
         0,
         kPamIgnore,
         std::nullopt,
         "Elevation for sudo ignored because of arguments"},
        {"-Ab is not -A",
         {"sudo", {"sudo", "-Ab", "ls"}},
         "carol",
         0,
         kPamSuccess,
         {{"carol", true}},
         "Elevation result is 0"},
        {"-A of another host",
         {"authorizationhost", {"authorizationhost", "-A"}},
         "carol",
         0,
         kPamSuccess,
         {{"carol", false}},
         "Elevation result is 0"},
        {"no agent", sudoHost, "carol", std::nullopt, kPamIgnore, std::nullopt,
         "Communication: Quillmark Agent connection lost."},
        {"no user name", sudoHost, "", 0, kPamSuccess, {{"", true}}, "Elevation result is 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without an answer nothing listens on the socket, which is how the lost connection is
        // produced.
        auto agent = c.agentAnswer ? TestAgentPeer::start(c.agentAnswer) : nullptr;
        // The logger keeps the lines of all cases so far; this mark lets the checks below cut off
        // those of earlier cases.
        const auto before = logger->lines().size();
        EXPECT_EQ(authenticate(c.host, c.user), c.result);
        if (agent) agent->stop();

        std::vector<std::string> lines;
        for (auto line : logger->lines()) lines.push_back(line.message);
        lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
        // Asserted rather than expected, because the next checks index the first three lines.
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[0], "------------------------------");
        EXPECT_EQ(lines[1], "Starting Quillmark AuthModule.");
        EXPECT_EQ(lines[2], "Started with process name '" + c.host.name + "' and args '" +
                                argumentsDescription(c.host.arguments) + "' for username " + c.user);
        EXPECT_EQ(count(lines, c.line), 1);
        if (agent) {
            const auto requests = agent->requests();
            // Stops the test on a wrong count, since requests[0] is read next and does not exist
            // in an empty list.
            ASSERT_EQ(requests.size(), c.asked ? 1u : 0u);
            if (c.asked) {
                EXPECT_EQ(requests[0].username, c.asked->username);
                EXPECT_EQ(requests[0].isSudoProcess, c.asked->isSudoProcess);
            }
        }
    }
    // The logger is new for this test, so one start line per case is the exact total, and all of
    // them must be at info level.
    EXPECT_EQ(count(logger->messages("info"), "Starting Quillmark AuthModule."),
              static_cast<int>(std::size(cases)));
}

TEST_F(AuthModuleTest, AnAdministratorCheckThatFailsCountsTheUserAsNoAdministrator) {
    if (::geteuid() != 0) GTEST_SKIP() << "the module takes the agent's answer only from root: needs root";
    // Alice is still in the sudo group, but without the password file the administrator check
    // fails instead of answering yes.
    fs::remove(root.path() / "etc/passwd");
    const auto agent = TestAgentPeer::start(1);
    EXPECT_EQ(authenticate(sudoHost, "alice"), kPamIgnore);
    // The return code alone proves nothing here, as an administrator gets kPamIgnore too. The one
    // request shows that she was treated as an ordinary user.
    EXPECT_EQ(agent->requests().size(), 1u);
    const auto errors = logger->messages("error");
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0], "Cannot check if alice is admin. The password database cannot be read");
}

// The agent's reply comes after the wait gave up: the call has returned and
// its link is stopped, and the late reply writes nothing the call freed.
TEST_F(AuthModuleTest, TimesOutAfterTenSecondsOnTheClockAndALateReplyChangesNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "the module takes the agent's answer only from root: needs root";
    const auto clock = std::make_shared<ManualClock>();
    const ScopedClock scopedClock(clock);
    // With no scripted answer the peer holds the request until answerHeld() is called.
    const auto agent = TestAgentPeer::start(std::nullopt);
    // The call blocks until the manual clock moves, so it needs a thread of its own while this one
    // advances the time.
    auto result = std::async(std::launch::async, [&] { return authenticate(sudoHost, "carol"); });
    // The clock must stand still until the request has arrived; moved earlier, it could shift the
    // start of the ten seconds.
    ASSERT_TRUE(agent->waitForRequests(1));
    clock->advance(std::chrono::milliseconds(9999));
    // A zero wait just looks: at 9999 ms the call must still be blocked. One more millisecond
    // makes the full 10000.
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    clock->advance(std::chrono::milliseconds(1));
    // Real time, not the manual clock: a generous bound so that a broken time-out fails here
    // instead of passing for slow.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(result.get(), kPamIgnore);
    EXPECT_EQ(count(logger->messages("error"), "Communication with Quillmark Agent timed out"), 1);
    EXPECT_EQ(count(logger->messages("info"), "Elevation result is 0"), 0);
    agent->answerHeld(0);
    agent->stop();
}

// A late reply racing the time-out, on the reply handler's own: the box and
// the semaphore outlive whichever side lets them go first.
TEST_F(AuthModuleTest, AReplyHandlerCalledAfterTheWaiterWentWritesIntoABoxItStillHolds) {
    // Declared outside the block so that it survives the box and semaphore, whose local references
    // end with the block. After that the handler's own references are all that can keep them
    // alive.
    AuthModuleCommunication::ReplyHandler handler;
    {
        auto box = std::make_shared<ResultBox>(kPamIgnore);
        auto semaphore = std::make_shared<QMSemaphore>();
        handler = elevationReplyHandler(box, semaphore);
    }
    handler(AuthorizationStatus::allowed);
    EXPECT_EQ(count(logger->messages("debug"), "Message recieved from ES with authStatus allowed"), 1);
}

// A listener on the agent's socket that answers "allowed" to everything,
// listening as the given user: the kernel records the listener's user when
// it starts to listen, so only that step runs as him, on a thread of its own
// (credentials are a thread's own to the kernel).
class RawAgent {
  public:
    explicit RawAgent(uid_t listeningUser) {
        const std::string folder = xpcServicesFolder();
        fs::create_directories(folder);
        ::chmod(folder.c_str(), 0755);
        const auto path = *xpcServiceSocketPath(AuthModuleCommunication::kServiceName);
        ::unlink(path.c_str());
        socket_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The extra byte copies the terminating zero of the path.
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        // Bound while still root, so the socket file belongs to root in each case and the
        // listening user is the difference under test.
        EXPECT_EQ(::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::chmod(path.c_str(), 0666);
        std::thread([&] {
            // The raw system call changes this thread alone, whereas the C library's wrapper would
            // change the whole process. The -1 arguments leave the real and saved ids as they are,
            // and the saved root id is what permits the switch back after listen().
            EXPECT_EQ(syscall(SYS_setresuid, -1, listeningUser, -1), 0);
            EXPECT_EQ(::listen(socket_.get(), 4), 0);
            EXPECT_EQ(syscall(SYS_setresuid, -1, 0, -1), 0);
        }).join();
        // Started once the socket is listening, as accept would fail before that.
        server_ = std::thread([this] { serve(); });
    }
    // The shutdown wakes an accept that no client ever reached. A connection already accepted is
    // not affected by it, so the join then waits for the client to close its end.
    ~RawAgent() {
        ::shutdown(socket_.get(), SHUT_RDWR);
        server_.join();
    }
    int requests() const { return requests_.load(); }

  private:
    // Serves a single connection until it ends. A reply carries the request's "m" value back under
    // "r", which pairs the two; frames without "m" expect no reply and are not counted.
    void serve() {
        UniqueFd connection(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) return;
        xpc_wire::FrameReader reader(connection.get());
        while (auto frame = reader.next()) {
            if (!frame->body.contains("m")) continue;
            // Counted before the reply goes out, so the total is already right when the caller
            // sees its answer.
            ++requests_;
            std::vector<int> descriptors;
            const nlohmann::json reply{
                {"r", frame->body["m"]},
                {"a", xpc_wire::encodeValues({XPCValue(std::int64_t{0})}, descriptors)}};
            const auto bytes = xpc_wire::frameBytes(reply, 0);
            xpc_wire::sendBytes(connection.get(), *bytes, {});
        }
    }

    UniqueFd socket_;
    std::thread server_;
    // Written by the server thread and read by the test's thread, hence atomic.
    std::atomic<int> requests_{0};
};

TEST_F(AuthModuleTest, TakesAnAnswerOnlyFromRootListeningInAFolderRootAloneCanWrite) {
    if (::geteuid() != 0) GTEST_SKIP() << "listens as another user, which takes root";
    struct Case {
        const char* what;
        uid_t listener;
        uid_t folderOwner;
        int result;
        int requests;
    };
    // Both refused rows expect zero requests: the module must turn away before it sends anything,
    // not merely ignore the answer.
    const Case cases[] = {
        {"root's listener", 0, 0, kPamSuccess, 1},
        {"a user's listener", 65534, 0, kPamIgnore, 0},
        {"a folder a user owns", 0, 65534, kPamIgnore, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawAgent agent(c.listener);
        std::string folder = xpcServicesFolder();
        ASSERT_EQ(::chown(folder.c_str(), c.folderOwner, 0), 0);
        EXPECT_EQ(authenticate(sudoHost, "carol"), c.result);
        EXPECT_EQ(agent.requests(), c.requests);
        // The folder outlives the iteration, so the next case needs it back in root's hands.
        ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
    }
    const auto errors = logger->messages("error");
    // Exactly one, because the row with the foreign folder has root as its listener and must be
    // refused for another reason.
    EXPECT_EQ(count(errors,
                    "Communication: The listener of com.quillmark.app.agent.xpc is not Quillmark Agent "
                    "(user 65534). Not asked."),
              1);
}

TEST(AuthModuleEntryPoints, TheModuleExportsTheFourEntryPointsAndTheOtherThreeStepAside) {
    auto nm = Subprocess::spawn("/usr/bin/nm",
                                {"-D", "--defined-only", "--format=just-symbols", QM_AUTH_MODULE_PATH},
                                Subprocess::Output::captured);
    // Read to the end before waiting, so that nm cannot block on a full pipe while this side waits
    // for its exit.
    const std::string symbols = nm.readOutputToEnd();
    ASSERT_EQ(nm.waitUntilExit(), 0);
    // The whole text is compared, so one extra exported symbol fails the test as surely as a
    // missing one.
    EXPECT_EQ(symbols, "pam_sm_acct_mgmt\npam_sm_authenticate\npam_sm_chauthtok\npam_sm_setcred\n");

    // RTLD_NOW resolves the module's functions at load time, so an unresolved one fails here and
    // not in the middle of a login.
    void* module = dlopen(QM_AUTH_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    using EntryPoint = int (*)(void*, int, int, const char**);
    const char* arguments[] = {"debug"};
    for (const char* name : {"pam_sm_setcred", "pam_sm_acct_mgmt", "pam_sm_chauthtok"}) {
        const auto entry = reinterpret_cast<EntryPoint>(dlsym(module, name));
        ASSERT_NE(entry, nullptr) << name;
        // Null handle and arguments will do, as these three entry points read none of their
        // parameters.
        EXPECT_EQ(entry(nullptr, 0, 0, nullptr), kPamIgnore) << name;
        EXPECT_EQ(entry(nullptr, 0x8000, 1, arguments), kPamIgnore) << name;
    }
    dlclose(module);
}

}  // namespace
}  // namespace qm::pam
