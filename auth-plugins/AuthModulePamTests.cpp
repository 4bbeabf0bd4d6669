#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <sstream>

#include "auth-plugins/AuthModule.h"
#include "auth-plugins/testing/TestAgentPeer.h"
#include "platform/proc/Subprocess.h"
#include "shared/foundation/QMTimeZoneRules.h"
#include "shared/foundation/testing/ZoneFiles.h"
#include "tests/support/SystemLibrary.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TemporarySystemRoot.h"
#include "tests/support/TestAgentProcess.h"

namespace qm::pam {
namespace pam_stack_tests {

namespace fs = std::filesystem;
using testing::TestAgentPeer;

constexpr const char* kPamtester = "/usr/bin/pamtester";

std::string readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

struct Outcome {
    int status = -1;
    std::string output;
};

// The sudo PAM stack as the agent writes it, the module line naming the built
// module, run by the real PAM library under the PAM and NSS wrappers over the
// root's account files; pam_matrix stands for the users' own passwords. The
// agent's side of the link is a test peer in this process, on the agent's
// socket under the temporary root, which the hosts reach through
// QUILLMARK_ROOT.
class AuthModulePamTest : public ::testing::Test {
  protected:
    void SetUp() override {
        pamWrapper = test::findSystemLibrary("libpam_wrapper.so");
        nssWrapper = test::findSystemLibrary("libnss_wrapper.so");
        matrix = test::findSystemLibrary("pam_wrapper/pam_matrix.so");
        if (!fs::exists(kPamtester) || !pamWrapper || !nssWrapper || !matrix)
            GTEST_SKIP()
                << "needs pamtester, libpam-wrapper and libnss-wrapper (scripts/install-deps installs them)";
        if (!test::pamWrapperLoads())
            GTEST_SKIP()
                << "the PAM wrapper cannot load PAM under the thread sanitizer; the module's own tests "
                   "run under it";

        fs::create_directories(root.path() / "etc");
        std::ofstream(root.path() / "etc/passwd") << "root:x:0:0:root:/root:/bin/sh\n"
                                                     "alice:x:1001:1001::/home/alice:/bin/sh\n"
                                                     "bob:x:1002:1002::/home/bob:/bin/sh\n"
                                                     "carol:x:1003:1003::/home/carol:/bin/sh\n";
        std::ofstream(root.path() / "etc/group")
            << "root:x:0:\nsudo:x:27:alice\nalice:x:1001:\nbob:x:1002:\ncarol:x:1003:\n";
        std::ofstream(work / "passdb")
            << "root:rootpw:sudo\nalice:alicepw:sudo\nbob:bobpw:sudo\ncarol:carolpw:sudo\n";

        fs::create_directories(work / "services");
        std::ofstream(work / "services/other") << "auth required pam_deny.so\n";
        const std::string module = QM_AUTH_MODULE_PATH;
        std::ofstream(work / "services/sudo")
            << "#%PAM-1.0\n"
               "auth sufficient " +
                   module +
                   "\n"
                   "# QuillmarkAuthModule: only root and administrators past here\n"
                   "auth [success=1 default=ignore] pam_succeed_if.so quiet uid eq 0\n"
                   "auth requisite pam_succeed_if.so quiet user ingroup sudo\n"
                   "auth required " +
                   *matrix + " passdb=" + (work / "passdb") +
                   "\n"
                   // Only a module that steps aside lets these through.
                   "account [ignore=ignore default=bad] " +
                   module +
                   "\n"
                   "account required pam_permit.so\n"
                   "password [ignore=ignore default=bad] " +
                   module +
                   "\n"
                   "password required pam_permit.so\n";

        fs::create_directories(work / "bin");
        fs::copy_file(kPamtester, work / "bin/sudo");
        fs::create_directories(work / "host");
        fs::copy_file(QM_PAM_TEST_HOST, work / "host/sudo");
    }

    std::vector<std::string> environment() const {
        return {
            "PAM_WRAPPER=1",
            "PAM_WRAPPER_SERVICE_DIR=" + (work / "services"),
            "NSS_WRAPPER_PASSWD=" + (root.path() / "etc/passwd").string(),
            "NSS_WRAPPER_GROUP=" + (root.path() / "etc/group").string(),
            "LD_PRELOAD=" + test::preloadList({*pamWrapper, *nssWrapper}),
        };
    }

    Outcome run(const std::string& program, const std::vector<std::string>& arguments,
                std::vector<std::string> extraEnvironment = {}, const std::string& input = "") const {
        auto command = environment();
        command.insert(command.end(), extraEnvironment.begin(), extraEnvironment.end());
        command.push_back(program);
        command.insert(command.end(), arguments.begin(), arguments.end());
        Subprocess process = Subprocess::spawn("/usr/bin/env", command, Subprocess::Output::captured, input);
        Outcome outcome;
        outcome.output = process.readOutputToEnd();
        outcome.status = process.waitUntilExit();
        return outcome;
    }

    // pamtester, under the given name, authenticating the user with the
    // password given.
    bool pamtester(const std::string& program, const std::string& user, const std::string& password,
                   const std::string& operation = "authenticate") const {
        return run(program, {"sudo", user, operation}, {}, password.empty() ? "" : password + "\n").status ==
               0;
    }

    // The test host copied as "sudo", with these arguments after its name.
    Outcome host(const std::string& user, const std::vector<std::string>& arguments) const {
        return run((work / "host/sudo"), arguments, {"QM_TEST_PAM_SERVICE=sudo", "QM_TEST_PAM_USER=" + user});
    }

    std::string moduleLog() const {
        return readFile(root.path() / "Library/Logs/Quillmark/Quillmark-AuthModule.log");
    }

    test::TemporarySystemRoot root;
    test::TemporaryDirectory work;
    std::optional<std::string> pamWrapper;
    std::optional<std::string> nssWrapper;
    std::optional<std::string> matrix;
};

TEST_F(AuthModulePamTest, SudoPassesOnTheAgentsAllowAndOtherwiseOnlyAdministratorsReachTheirPassword) {
    if (::geteuid() != 0) GTEST_SKIP() << "the module takes the agent's answer only from root: needs root";
    const std::string sudo = (work / "bin/sudo");
    struct Case {
        const char* what;
        std::string program;
        std::string user;
        std::string password;
        std::optional<std::int64_t> agentAnswer;  // none: no agent running
        bool authenticated;
        std::optional<bool> askedAsSudo;  // none: nothing sent
    };
    const Case cases[] = {
        {"allowed", sudo, "carol", "", 0, true, true},
        {"denied", sudo, "bob", "bobpw", 1, false, true},
        {"ignored", sudo, "bob", "bobpw", 2, false, true},
        {"unknown status", sudo, "bob", "bobpw", 7, false, true},
        {"administrator", sudo, "alice", "alicepw", 0, true, std::nullopt},
        {"administrator, wrong password", sudo, "alice", "bobpw", 0, false, std::nullopt},
        {"root", sudo, "root", "rootpw", 0, true, std::nullopt},
        {"another host", kPamtester, "carol", "", 0, true, false},
        {"no agent running", sudo, "carol", "carolpw", std::nullopt, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto agent = c.agentAnswer ? TestAgentPeer::start(c.agentAnswer) : nullptr;
        EXPECT_EQ(pamtester(c.program, c.user, c.password), c.authenticated);
        if (!agent) continue;
        agent->stop();
        const auto requests = agent->requests();
        ASSERT_EQ(requests.size(), c.askedAsSudo ? 1u : 0u);
        if (c.askedAsSudo) {
            EXPECT_EQ(requests[0].username, c.user);
            EXPECT_EQ(requests[0].isSudoProcess, *c.askedAsSudo);
        }
    }
    const std::string log = moduleLog();
    EXPECT_NE(log.find("[INFO] User alice is an admin. Ignored\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[INFO] User root is an admin. Ignored\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[INFO] Elevation result is 0\n"), std::string::npos) << log;
}

// sudo's own arguments, which pamtester would take as its own: a host that
// leaves them alone, copied as "sudo". It also tells whether a thread of the
// module outlived pam_end, which unloads the module.
TEST_F(AuthModulePamTest, SudoAskingForAPasswordProgramIsLeftToTheRestOfTheStack) {
    if (::geteuid() != 0) GTEST_SKIP() << "the module takes the agent's answer only from root: needs root";
    struct Case {
        std::vector<std::string> arguments;
        bool asked;
    };
    const Case cases[] = {
        {{"-A", "ls"}, false},
        {{"--askpass", "ls"}, false},
        {{"-Ab", "ls"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments[0]);
        const auto agent = TestAgentPeer::start(0);
        const Outcome outcome = host("carol", c.arguments);
        agent->stop();
        EXPECT_EQ(outcome.status == 0, c.asked);
        EXPECT_EQ(agent->requests().size(), c.asked ? 1u : 0u);
        EXPECT_EQ(outcome.output, "threads 1\n");
    }
    EXPECT_NE(moduleLog().find("[INFO] Elevation for sudo ignored because of arguments\n"),
              std::string::npos);
}

TEST_F(AuthModulePamTest, NoThreadOfTheModuleOutlivesTheCallWithOrWithoutAnAgent) {
    for (const bool agentRunning : {true, false}) {
        SCOPED_TRACE(agentRunning);
        const auto agent = agentRunning ? TestAgentPeer::start(1) : nullptr;
        EXPECT_EQ(host("carol", {"ls"}).output, "threads 1\n");
    }
}

// The module logs as root inside the sudo of any user, under that sudo's
// umask: under umask 0 its log's folders once came out writable by everyone.
TEST_F(AuthModulePamTest, UnderTheHostsUmaskZeroTheModulesLogIsMadeClosedToOtherUsers) {
    std::vector<std::string> command{"-c", "umask 0 && exec \"$@\"", "sh", "/usr/bin/env"};
    for (const auto& entry : environment()) command.push_back(entry);
    for (const std::string& argument : {std::string(work / "bin/sudo"), std::string("sudo"),
                                        std::string("alice"), std::string("authenticate")})
        command.push_back(argument);
    Subprocess sudo = Subprocess::spawn("/bin/sh", command, Subprocess::Output::captured, "alicepw\n");
    const std::string output = sudo.readOutputToEnd();
    ASSERT_EQ(sudo.waitUntilExit(), 0) << output;
    ASSERT_NE(moduleLog().find("[INFO] User alice is an admin. Ignored\n"), std::string::npos) << moduleLog();
    const struct {
        const char* path;
        fs::perms mode;
    } made[] = {
        {"Library", fs::perms(0755)},
        {"Library/Logs", fs::perms(0755)},
        {"Library/Logs/Quillmark", fs::perms(0755)},
        {"Library/Logs/Quillmark/Quillmark-AuthModule.log", fs::perms(0644)},
    };
    for (const auto& each : made)
        EXPECT_EQ(fs::status(root.path() / each.path).permissions(), each.mode) << each.path;
}

// Any user may link a file he sees, and an older install left the module's
// log folder open to users: a second name of the log (in his home), or his
// file, a folder or a FIFO left at its name, once left every later sudo
// writing no line at all. The next host now writes into a fresh file.
TEST_F(AuthModulePamTest, WhatIsLeftAtTheModulesLogNameGivesWayToAFreshFileForTheNextSudo) {
    const fs::path folder = root.path() / "Library/Logs/Quillmark";
    const fs::path log = folder / "Quillmark-AuthModule.log";
    const fs::path home = root.path() / "Users/carol";
    const struct {
        const char* what;
        std::function<void()> leave;
        bool needsRoot = false;
    } cases[] = {
        {"a second link in a user's home",
         [&] {
             std::ofstream(log) << "earlier\n";
             fs::create_hard_link(log, home / "module-log");
         }},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(log.c_str(), 0644), 0); }},
        {"an empty folder", [&] { fs::create_directory(log); }},
        {"a user's file",
         [&] {
             std::ofstream(log) << "his\n";
             ASSERT_EQ(::chown(log.c_str(), 5555, 5555), 0);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && ::geteuid() != 0) {
            std::cout << "skipped without root, which alone gives a file to another user: " << c.what << "\n";
            continue;
        }
        fs::remove_all(root.path() / "Library");
        fs::remove_all(home);
        fs::create_directories(folder);
        fs::create_directories(home);
        c.leave();

        ASSERT_TRUE(pamtester(work / "bin/sudo", "alice", "alicepw"));
        struct stat status {};
        ASSERT_EQ(::lstat(log.c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode) && status.st_uid == ::geteuid() && status.st_nlink == 1);
        const std::string text = moduleLog();
        EXPECT_NE(text.find(" [INFO] User alice is an admin. Ignored\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("earlier"), std::string::npos) << "the line went to the older file";
        EXPECT_EQ(text.find("his"), std::string::npos);
    }
}

// The module's log is written by every host it is loaded into, each with
// the zone its starter gave it. Each wrote its stamps, and judged the log's
// day, in a zone of its own; now every host keeps the system's.
TEST_F(AuthModulePamTest, HostsStartedInTwoZonesKeepOneLogStampedInTheSystemsZone) {
    // Nine hours east of UTC, whatever the hosts' TZ says.
    test::installSystemZone(root.path(), "Test/East", test::zoneFile(9 * 3600, {}, "<+09>-9"));
    const auto zone = QMTimeZoneRules::system();
    const std::string before = zone.format(std::chrono::system_clock::now());
    for (const char* usersZone : {"TZ=QMT+10", "TZ=QMT-14", "TZ=UTC"}) {
        SCOPED_TRACE(usersZone);
        const auto outcome = run((work / "host/sudo"), {"ls"},
                                 {"QM_TEST_PAM_SERVICE=sudo", "QM_TEST_PAM_USER=carol", usersZone});
        EXPECT_NE(outcome.status, -1) << outcome.output;
    }
    const std::string after = zone.format(std::chrono::system_clock::now());

    std::istringstream lines(moduleLog());
    std::size_t starts = 0;
    for (std::string line; std::getline(lines, line);) {
        SCOPED_TRACE(line);
        ASSERT_GE(line.size(), before.size());
        const std::string stamp = line.substr(0, before.size());
        EXPECT_GE(stamp, before);
        EXPECT_LE(stamp, after);
        if (line.ends_with(" [INFO] Starting Quillmark AuthModule.")) ++starts;
    }
    EXPECT_EQ(starts, 3u) << "a host's lines are missing:\n" << moduleLog();
}

TEST_F(AuthModulePamTest, TheAccountAndPasswordChangeStepsAreLeftToTheRestOfTheStack) {
    const auto agent = TestAgentPeer::start(0);
    const std::string sudo = (work / "bin/sudo");
    EXPECT_TRUE(pamtester(sudo, "carol", "", "acct_mgmt"));
    EXPECT_TRUE(pamtester(sudo, "carol", "", "chauthtok"));
    EXPECT_TRUE(agent->requests().empty());
}

// The same stack against the agent's own side of the link (the test agent,
// which takes every caller for sudo as installed at "/usr/bin/sudo"): what
// the module sends is what the agent's message object reads, and what the
// agent answers is what PAM gets.
TEST_F(AuthModulePamTest, TheAgentsOwnServiceReadsTheModulesRequestAndItsAnswerDecides) {
    if (::geteuid() != 0) GTEST_SKIP() << "the test agent is installed as root's program: needs root";
    const std::string sudo = (work / "bin/sudo");
    struct Case {
        const char* what;
        std::string program;
        std::string user;
        std::string password;
        std::string agentAnswer;
        bool authenticated;
        std::optional<std::string> agentSaw;  // none: nothing sent
    };
    const Case cases[] = {
        {"allowed", sudo, "carol", "", "allowed", true, "checkModulePolicy carol true"},
        {"denied", sudo, "bob", "bobpw", "denied", false, "checkModulePolicy bob true"},
        {"ignored", sudo, "bob", "bobpw", "ignored", false, "checkModulePolicy bob true"},
        {"a status the module does not know", sudo, "bob", "bobpw", "7", false, "checkModulePolicy bob true"},
        {"administrator", sudo, "alice", "alicepw", "allowed", true, std::nullopt},
        {"root", sudo, "root", "rootpw", "allowed", true, std::nullopt},
        {"another host", kPamtester, "carol", "", "allowed", true, "checkModulePolicy carol false"},
    };
    test::TestAgentProcess agent(test::TestAgentProcess::installedFor("authModule"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(agent.commandAcknowledged("answer moduleStatus " + c.agentAnswer));
        const std::size_t before = agent.lines().size();
        EXPECT_EQ(pamtester(c.program, c.user, c.password), c.authenticated);
        const auto isRequest = [](const std::string& line) {
            return line.starts_with("event checkModulePolicy");
        };
        if (c.agentSaw) {
            EXPECT_EQ(agent.waitForLine(isRequest, before), "event " + *c.agentSaw);
        } else {
            const auto lines = agent.lines();
            EXPECT_TRUE(
                std::none_of(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end(), isRequest));
        }
    }
}

}  // namespace pam_stack_tests
}  // namespace qm::pam
