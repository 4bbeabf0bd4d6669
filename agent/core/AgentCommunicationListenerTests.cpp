#include "agent/core/AgentCommunicationListener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>

#include "agent/core/AgentCommunication.h"
#include "agent/core/testing/RecordingAgentDelegates.h"
#include "platform/identity/InMemoryAccountDirectory.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

const std::string appPath = "/Applications/Quillmark.app/Contents/MacOS/Quillmark";
const std::string healthPath = "/Applications/Quillmark.app/Contents/Resources/Quillmark Health Service";
const std::string uiAgentPath =
    "/Applications/Quillmark.app/Contents/Resources/Quillmark UIAgent.app/Contents/MacOS/Quillmark UIAgent";
const std::string scannerPath =
    "/Applications/Quillmark.app/Contents/Resources/Quillmark Baseline Scanner.app/Contents/MacOS/Quillmark "
    "Baseline Scanner";
const std::string securityAgentPath =
    "/System/Library/Frameworks/Security.framework/Versions/A/MachServices/SecurityAgent.bundle/Contents/"
    "MacOS/"
    "SecurityAgent";
const std::string authorizationHostPath =
    "/System/Library/Frameworks/Security.framework/Versions/A/MachServices/authorizationhost.bundle/Contents/"
    "MacOS/"
    "authorizationhost";

TEST(AgentCommunicationListener, PeerKindFromTheKernelsRecordAndRootOwnedFiles) {
    using K = AgentPeerKind;
    struct Case {
        const char* name;
        uid_t uid;
        std::optional<std::string> path;
        std::optional<std::string> identifier;
        bool rootOnly;
        std::optional<AgentPeerKind> kind;
        bool pluginHostAccount = false;
    };
    const std::string elsewhere = "/Users/someone/Quillmark.app/Contents/MacOS/Quillmark";
    const Case cases[] = {
        {"sudo as root", 0, "/usr/bin/sudo", std::nullopt, true, K::authModule},
        {"sudo without its privilege", 501, "/usr/bin/sudo", std::nullopt, true, std::nullopt},
        {"authorization host as root", 0, authorizationHostPath, "com.apple.authorizationhost", true,
         K::authModule},
        {"authorization host as a user", 501, authorizationHostPath, "com.apple.authorizationhost", true,
         std::nullopt},
        {"health service", 0, healthPath, "com.quillmark.app", true, K::healthService},
        {"health service without identifier", 0, healthPath, std::nullopt, true, K::healthService},
        {"main application", 501, appPath, "com.quillmark.app", true, K::app},
        {"UI agent", 501, uiAgentPath, "com.quillmark.app.UIAgent", true, K::uiAgent},
        {"baseline scanner", 0, scannerPath, "com.quillmark.app.baseline-scanner", true, K::baselineScanner},
        // A user may run root's services' files: the process is only his.
        {"health service run by a user", 4242, healthPath, "com.quillmark.app", true, std::nullopt},
        {"baseline scanner run by a user", 501, scannerPath, "com.quillmark.app.baseline-scanner", true,
         std::nullopt},
        {"security agent as its own user", 92, securityAgentPath, "com.apple.SecurityAgent", true,
         K::authPlugin, true},
        {"security agent as root", 0, securityAgentPath, "com.apple.SecurityAgent", true, K::authPlugin},
        // Anyone may run the host's file: as a user it is only that user.
        {"security agent run by a user", 501, securityAgentPath, "com.apple.SecurityAgent", true,
         std::nullopt},
        {"plug-in identifier run by a user", 501, securityAgentPath, "com.quillmark.app.AuthPlugin", true,
         std::nullopt},
        {"security agent identifier elsewhere", 0, "/usr/local/bin/agent", "com.apple.SecurityAgent", true,
         std::nullopt},
        {"plug-in identifier outside a host", 0, appPath, "com.quillmark.app.AuthPlugin", true, std::nullopt},
        {"health identifier elsewhere", 0, elsewhere, "com.quillmark.app.HealthService", true, std::nullopt},
        {"health identifier in the application", 0, appPath, "com.quillmark.app.HealthService", true,
         std::nullopt},
        {"letter case differs", 501, appPath, "com.Quillmark.app", true, std::nullopt},
        {"letter case of the path differs", 0, "/usr/bin/Sudo", std::nullopt, true, std::nullopt},
        {"application identifier outside the installed location", 501, elsewhere, "com.quillmark.app", true,
         std::nullopt},
        {"application writable by someone else", 501, appPath, "com.quillmark.app", false, std::nullopt},
        {"sudo writable by someone else", 0, "/usr/bin/sudo", std::nullopt, false, std::nullopt},
        {"any other program without identifier", 0, "/usr/local/bin/tool", std::nullopt, true, std::nullopt},
        {"path unknown", 0, std::nullopt, std::nullopt, true, std::nullopt},
    };
    const auto refusals = QMPeerRefusalLog::make("Communication: ");
    for (const auto& c : cases) {
        PeerIdentity identity;
        identity.pid = 77;
        identity.uid = c.uid;
        identity.executablePath = c.path;
        identity.bundleRoot = c.path.value_or("");
        identity.bundleIdentifier = c.identifier;
        identity.executableIsRootOnly = c.rootOnly;
        identity.isPluginHostAccount = c.pluginHostAccount;
        EXPECT_EQ(AgentCommunicationListener::peerKind(identity, *refusals), c.kind) << c.name;
    }
}

// A copy of the test peer program placed as one of the system's executables,
// and run as any user, reporting what the agent's service answered.
class PeerAcceptanceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "placing root-owned executables and running peers as other users needs root";
        // Other users must reach the programs and the service's socket.
        fs::permissions(root.path(), fs::perms(0755));
        service->setCommunicationDelegate(application);
        service->startListening();
    }
    void TearDown() override {
        if (service) service->stop();
    }

    std::string place(const std::string& systemPath, fs::perms mode = fs::perms(0755)) {
        const fs::path target = root.path().string() + systemPath;
        fs::create_directories(target.parent_path());
        for (auto folder = target.parent_path(); folder != root.path(); folder = folder.parent_path())
            fs::permissions(folder, fs::perms(0755));
        fs::copy_file(QM_AGENT_TEST_PEER, target, fs::copy_options::overwrite_existing);
        fs::permissions(target, mode);
        return target;
    }
    void bundle(const std::string& bundlePath, const std::string& identifier, const std::string& executable) {
        const std::string contents = root.path().string() + bundlePath + "/Contents";
        std::ofstream(contents + "/Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            << "<key>CFBundleIdentifier</key><string>" << identifier << "</string>"
            << "<key>CFBundleExecutable</key><string>" << executable << "</string></dict></plist>\n";
    }

    // Runs the peer as the user and returns its one line of output. With
    // `mountedOver`, the peer runs in a mount namespace of its own where that
    // file is mounted over the executable's path.
    static std::string probe(const std::string& executable, const std::string& protocol, uid_t uid,
                             const std::string& mountedOver = {}) {
        return run(executable, {"probe", protocol}, uid, mountedOver);
    }
    static std::string run(const std::string& executable, const std::vector<std::string>& words, uid_t uid,
                           const std::string& mountedOver = {}) {
        // Made before the fork: the tests run this from several threads at
        // once, and a child that allocates can wait for ever on an allocator
        // lock another thread held when it forked.
        std::vector<const char*> arguments{executable.c_str()};
        for (const auto& word : words) arguments.push_back(word.c_str());
        arguments.push_back(nullptr);
        int output[2];
        if (pipe2(output, O_CLOEXEC) != 0) return "pipe failed";
        const pid_t child = fork();
        if (child == 0) {
            dup2(output[1], STDOUT_FILENO);
            if (!mountedOver.empty() &&
                (unshare(CLONE_NEWNS) != 0 ||
                 mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                 mount(mountedOver.c_str(), executable.c_str(), nullptr, MS_BIND, nullptr) != 0))
                _exit(5);
            if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(3);
            execv(executable.c_str(), const_cast<char* const*>(arguments.data()));
            _exit(4);
        }
        close(output[1]);
        std::string text;
        char buffer[256];
        for (ssize_t n; (n = read(output[0], buffer, sizeof buffer)) > 0;)
            text.append(buffer, std::size_t(n));
        close(output[0]);
        int status = 0;
        waitpid(child, &status, 0);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

    test::TemporarySystemRoot root;
    std::shared_ptr<test::RecordingCommunicationDelegate> application =
        std::make_shared<test::RecordingCommunicationDelegate>();
    std::shared_ptr<AgentCommunication> service = AgentCommunication::create();
};

TEST_F(PeerAcceptanceTest, SudoGetsThePamProtocolOnlyAsRoot) {
    const auto sudo = place("/usr/bin/sudo");
    EXPECT_EQ(probe(sudo, "authModule", 0), "accepted");
    EXPECT_EQ(probe(sudo, "authModule", 4242), "refused");
    EXPECT_EQ(application->events(), (std::vector<std::string>{"checkModulePolicy someone true"}));
}

TEST_F(PeerAcceptanceTest, EachInstalledProgramGetsItsOwnProtocol) {
    const auto app = place(appPath);
    const auto health = place(healthPath);
    bundle("/Applications/Quillmark.app", "com.quillmark.app", "Quillmark");
    EXPECT_EQ(probe(health, "healthService", 0), "accepted");
    EXPECT_EQ(probe(app, "app", 4242), "accepted");
    // Each gets only its own protocol: the rest is not part of it.
    EXPECT_EQ(probe(app, "authModule", 0), "error 3");
    EXPECT_EQ(probe(health, "app", 0), "error 3");
}

// A user's process running the health service's file connected first and
// was taken for the health service: its handshake could stop the agent's
// start. Root's services' protocols go to root's processes alone.
TEST_F(PeerAcceptanceTest, AUsersProcessRunningARootServicesFileIsRefusedItsProtocol) {
    const auto health = place(healthPath);
    const std::string scannerBundle =
        "/Applications/Quillmark.app/Contents/Resources/Quillmark Baseline Scanner.app";
    const auto scanner = place(scannerPath);
    bundle("/Applications/Quillmark.app", "com.quillmark.app", "Quillmark");
    bundle(scannerBundle, "com.quillmark.app.baseline-scanner", "Quillmark Baseline Scanner");
    EXPECT_EQ(probe(health, "healthService", 4242), "refused");
    EXPECT_EQ(probe(scanner, "baselineScanner", 4242), "refused");
    EXPECT_EQ(probe(health, "healthService", 0), "accepted");
    EXPECT_EQ(probe(scanner, "baselineScanner", 0), "accepted");
    EXPECT_EQ(application->events(), std::vector<std::string>{"scanCompleted"});
}

TEST_F(PeerAcceptanceTest, ProductIdentifierCountsOnlyInTheInstalledRootOwnedLocation) {
    // A bundle of the user's own that claims to be the application.
    const std::string userBundle = "/Users/someone/Quillmark.app";
    const auto impostor = place(userBundle + "/Contents/MacOS/Quillmark");
    bundle(userBundle, "com.quillmark.app", "Quillmark");
    EXPECT_EQ(probe(impostor, "app", 4242), "refused");

    // The installed application, but its folder is the user's to change.
    const auto app = place(appPath);
    bundle("/Applications/Quillmark.app", "com.quillmark.app", "Quillmark");
    ASSERT_EQ(probe(app, "app", 4242), "accepted");
    ASSERT_EQ(chown(fs::path(app).parent_path().c_str(), 4242, 4242), 0);
    EXPECT_EQ(probe(app, "app", 4242), "refused");
    ASSERT_EQ(chown(fs::path(app).parent_path().c_str(), 0, 0), 0);
    fs::permissions(app, fs::perms(0775));
    EXPECT_EQ(probe(app, "app", 4242), "refused");
}

// The kernel names a file by the path it was started from in the peer's own
// mount namespace; a file mounted over an installed path there is not the
// installed program.
TEST_F(PeerAcceptanceTest, ExecutableMountedOverAnInstalledPathIsRefused) {
    const auto app = place(appPath);
    bundle("/Applications/Quillmark.app", "com.quillmark.app", "Quillmark");
    const auto impostor = place("/usr/local/bin/impostor");
    ASSERT_EQ(probe(app, "app", 4242), "accepted");
    EXPECT_EQ(probe(app, "app", 4242, impostor), "refused");
}

const std::string securityAgentBundle =
    "/System/Library/Frameworks/Security.framework/Versions/A/MachServices/SecurityAgent.bundle";

// Anyone may run the security agent host's file, and a user may run his own
// copy of it: either way the process is only that user's. The plug-in's
// protocol (the product account's credentials) goes to root and to the
// host's own service account alone.
TEST_F(PeerAcceptanceTest, PluginProtocolGoesOnlyToRootOrTheHostsServiceAccount) {
    const auto host = place(securityAgentPath);
    bundle(securityAgentBundle, "com.apple.SecurityAgent", "SecurityAgent");
    const std::string usersCopy = "/Users/someone/SecurityAgent.bundle";
    const auto copy = place(usersCopy + "/Contents/MacOS/SecurityAgent");
    bundle(usersCopy, "com.apple.SecurityAgent", "SecurityAgent");

    service->stop();
    const auto accounts = std::make_shared<InMemoryAccountDirectory>();
    UserAttributes hostAccount;
    hostAccount.uniqueID = "4343";
    accounts->addUser("_securityagent", hostAccount);
    service = AgentCommunication::create(std::make_shared<ProcessPeerIdentityResolver>(accounts));
    service->setCommunicationDelegate(application);
    service->startListening();

    EXPECT_EQ(probe(host, "authPlugin", 0), "accepted");
    EXPECT_EQ(probe(host, "authPlugin", 4343), "accepted");
    EXPECT_EQ(probe(host, "authPlugin", 4242), "refused");
    EXPECT_EQ(probe(copy, "authPlugin", 4242), "refused");
    EXPECT_EQ(probe(copy, "authPlugin", 0), "refused");
    EXPECT_EQ(application->events(),
              (std::vector<std::string>{"getAdminCredentials", "getAdminCredentials"}));
}

// A process connected, gave the socket to a child and ran an installed
// program in its own place: the agent may read the program at accept, but
// the child's requests are never those of the program. Each round the child
// asks for what the user himself would be refused.
TEST_F(PeerAcceptanceTest, ExecAfterConnectLendsNoProtocolToTheProcessThatKeptTheSocket) {
    const auto host = place(securityAgentPath);
    bundle(securityAgentBundle, "com.apple.SecurityAgent", "SecurityAgent");
    const auto app = place(appPath);
    bundle("/Applications/Quillmark.app", "com.quillmark.app", "Quillmark");
    const auto racer = place("/usr/local/bin/racer");
    // Several rounds at once, as an attacker would run them.
    std::map<std::string, int> outcomes;
    for (int batch = 0; batch < 20; ++batch) {
        std::vector<std::future<std::string>> rounds;
        for (int i = 0; i < 5; ++i) {
            rounds.push_back(std::async(std::launch::async, [&] {
                return "authPlugin " + run(racer, {"race", "authPlugin", host}, 4242);
            }));
            rounds.push_back(std::async(std::launch::async, [&] {
                return "app " + run(racer, {"race", "app", app}, 4242);
            }));
        }
        for (auto& round : rounds) ++outcomes[round.get()];
    }
    EXPECT_EQ(outcomes["authPlugin accepted"], 0);
    EXPECT_EQ(outcomes["app accepted"], 0);
    for (const auto& event : application->events()) {
        EXPECT_NE(event, "getAdminCredentials");
        EXPECT_FALSE(event.starts_with("stopAgent"));
    }
}

}  // namespace
}  // namespace qm
