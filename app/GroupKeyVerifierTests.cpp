/*
 * Tests the verifier against a local HTTPS test server and a temporary system root, so requests
 * and the key file can be checked as they really turn out. The fixture supplies an in-memory
 * session, a window that counts its showings, a delegate that records its calls and a recording
 * logger. A test prepares the key file or the server's answer, calls the verifier, then compares
 * the requests, session, file and log lines. Several tests also check that the key itself reaches
 * no log line.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/GroupKeyVerifier.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/server/QMServerSettings.h"
#include "tests/server/TestServerProcess.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm::app {
namespace {

namespace fs = std::filesystem;

// Values are guarded by a mutex or an atomic because a test may register on a second thread while
// the test thread goes on.
class InMemoryRegistrationSession final : public RegistrationSession {
  public:
    ComputerRegisterInfo computerRegisterInfo() const override {
        std::lock_guard lock(mutex_);
        return info_;
    }
    void setComputerRegisterInfo(const ComputerRegisterInfo& info) override {
        std::lock_guard lock(mutex_);
        info_ = info;
    }
    std::optional<std::string> registerApiServer() const override {
        std::lock_guard lock(mutex_);
        return registerApiServer_;
    }
    void setRegisterApiServer(std::optional<std::string> server) {
        std::lock_guard lock(mutex_);
        registerApiServer_ = std::move(server);
    }
    bool groupKeyVerified() const override { return verified_; }
    void setGroupKeyVerified(bool verified) override { verified_ = verified; }

  private:
    mutable std::mutex mutex_;
    ComputerRegisterInfo info_;
    std::optional<std::string> registerApiServer_;
    std::atomic<bool> verified_{false};
};

class CountingWindow final : public GroupKeyWindowPresenter {
  public:
    void showWindow() override { ++shows; }
    std::atomic<int> shows{0};
};

// The lock covers the recording only; the test reads calls directly, after groupKeyEntered has
// returned on the same thread.
class RecordingVerifierDelegate final : public GroupKeyVerifierDelegate {
  public:
    void groupKeyVerified(bool uiRequestedByAgent) override {
        std::lock_guard lock(mutex);
        calls.push_back(uiRequestedByAgent);
    }
    std::mutex mutex;
    std::vector<bool> calls;
};

// A key that must never reach a line.
const std::string secretKey = "Sesame-4711";
// There must be no leading slash: joining a path with an absolute one drops the left side, and the
// tests would then touch the machine's real key file instead of the one under root.
const std::string keyFile = "Users/Shared/Quillmark/GroupKey";

class GroupKeyTest : public ::testing::Test {
  protected:
    // Sends the default API host to the test server's port and names that server's CA file, which
    // the client needs to accept its certificate.
    static std::shared_ptr<const QMServerSettings> settingsFor(const test::TestServerProcess& server) {
        QMServerSettings settings;
        settings.apiHost = "127.0.0.1:" + std::to_string(server.httpsPort());
        settings.caFile = server.caFile().string();
        return std::make_shared<const QMServerSettings>(settings);
    }
    // The fixed host name and system version make the whole query predictable, and the space in
    // "mac 1" shows the percent-encoding as mac%201. The default arguments hold the program path
    // alone, so no option is found.
    std::shared_ptr<GroupKeyVerifier> makeVerifier(
        std::vector<std::string> arguments = {"/Applications/Quillmark.app/Contents/MacOS/Quillmark"}) {
        auto verifier = std::make_shared<GroupKeyVerifier>(
            session, GroupKeyVerifier::Collaborators{
                         std::make_shared<QMNetworkRequest>(), std::move(arguments),
                         [] { return std::string("mac 1"); }, [] { return std::string("14.5"); }});
        verifier->setWindow(window);
        verifier->setDelegate(delegate);
        return verifier;
    }
    void writeKeyFile(const std::string& text) {
        fs::create_directories((root.path() / keyFile).parent_path());
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before the verifier reads it.
        std::ofstream(root.path() / keyFile) << text;
    }
    bool keyFileExists() const { return fs::exists(root.path() / keyFile); }
    // Looks at the fixture's logger only. The table test puts its own recorder in place and
    // repeats this check on it.
    void expectNoLineCarriesTheKey() const {
        for (const auto& line : logger->lines())
            EXPECT_EQ(line.message.find(secretKey), std::string::npos) << line.message;
    }
    // Filters by endpoint, so the counts in the tests stand for registration requests alone.
    std::vector<test::RecordedRequest> registrations() const {
        std::vector<test::RecordedRequest> found;
        for (const auto& request : server.requests())
            if (request.endpoint == "registerComputer") found.push_back(request);
        return found;
    }

    // The order of these members matters. The settings need the running server's port and the
    // logger scope needs the logger, so each is declared after what it uses. Destruction runs
    // backwards, which ends both scopes before the server and the root go away.
    test::TemporarySystemRoot root;
    test::TestServerProcess server{test::TestServerProcess::Options::withHttps()};
    ScopedServerSettings scopedSettings{settingsFor(server)};
    std::shared_ptr<test::RecordingLogger> logger = std::make_shared<test::RecordingLogger>();
    Logger::Scoped scopedLogger{logger};
    std::shared_ptr<InMemoryRegistrationSession> session = std::make_shared<InMemoryRegistrationSession>();
    std::shared_ptr<CountingWindow> window = std::make_shared<CountingWindow>();
    std::shared_ptr<RecordingVerifierDelegate> delegate = std::make_shared<RecordingVerifierDelegate>();
};

TEST_F(GroupKeyTest, TheOptionsKeyRegistersOnceInOrderAndLeavesTheKeyFileAlone) {
    // The file holds a different key to show that the option wins: had the file been used, the
    // query would carry other-key and the file would be gone afterwards.
    writeKeyFile("other-key\n");
    const auto verifier =
        makeVerifier({"/Applications/Quillmark.app/Contents/MacOS/Quillmark", "-groupKey", secretKey});
    EXPECT_TRUE(verifier->verify());
    const auto sent = registrations();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].path, "/registercomputer.ashx");
    EXPECT_EQ(sent[0].query, "key=" + secretKey + "&hostname=mac%201&os=14.5&osTypeId=2");
    EXPECT_EQ(logger->messages("info"),
              std::vector<std::string>{"Group Key Verifier: Group Key successfully verified."});
    EXPECT_EQ(logger->messages("debug"),
              std::vector<std::string>{"Group Key Verifier: Got Group Key from Command Line"});
    EXPECT_TRUE(session->groupKeyVerified());
    EXPECT_EQ(session->computerRegisterInfo(), (ComputerRegisterInfo{"test-computer", "test-key"}));
    EXPECT_TRUE(keyFileExists());
    expectNoLineCarriesTheKey();

    // The first call left a complete identity in the session, so this one returns before it looks
    // for a key, and the request count stays at 1.
    EXPECT_TRUE(verifier->verify()) << "a complete identity needs no key";
    EXPECT_EQ(registrations().size(), 1u);
}

TEST_F(GroupKeyTest, KeyFileOutcomesTable) {
    // No answer leaves the server's own reply, a successful registration. keySent tells no request
    // (none) from a request with an empty key (""). fileKept is also false where no file was
    // written, and errors is not compared when the server is unreachable.
    struct Case {
        const char* name;
        std::optional<std::string> fileText;
        std::vector<std::string> arguments;
        std::optional<std::pair<int, std::string>> answer;  // scripted status and body
        bool unreachable = false;
        bool verified;
        std::optional<std::string> keySent;
        bool fileKept;
        std::vector<std::string> errors;
    };
    // An option with nothing after it gives no key, so the second case falls back to the file. A
    // lone line end trims to an empty key, which is still sent, because verify() stops only when
    // no key was found at all.
    const std::vector<Case> cases = {
        {"file with a line end: trimmed key, file gone",
         secretKey + "\n",
         {},
         std::nullopt,
         false,
         true,
         secretKey,
         false,
         {}},
        {"option as the last argument: the file",
         "  " + secretKey + " \r\n",
         {"-groupKey"},
         std::nullopt,
         false,
         true,
         secretKey,
         false,
         {}},
        {"refused with a status: file gone",
         secretKey,
         {},
         std::pair{500, std::string("no")},
         false,
         false,
         secretKey,
         false,
         {"Group Key Verifier: Error verifying Group Key provided by user. '127.0.0.1' Bad status code "
          "received from server 500. With data: no"}},
        {"server unreachable: file kept",
         secretKey + "\n",
         {},
         std::nullopt,
         true,
         false,
         std::nullopt,
         true,
         {}},
        {"an empty file is a key like any other", "\n", {}, std::nullopt, false, true, "", false, {}},
        {"no key at all", std::nullopt, {}, std::nullopt, false, false, std::nullopt, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.reset();
        fs::remove_all(root.path() / "Users");
        // Without this reset, the identity stored by the first case would make each later verify()
        // return true without sending a request.
        session->setComputerRegisterInfo({});
        session->setGroupKeyVerified(false);
        // The session's server takes precedence over the default host, so this case alone is sent
        // to a port where no server is expected to answer, and the attempt ends as failed rather
        // than refused.
        session->setRegisterApiServer(c.unreachable ? std::optional<std::string>("https://127.0.0.1:1/")
                                                    : std::nullopt);
        auto recording = std::make_shared<test::RecordingLogger>();
        // Replaces the fixture's logger until the end of this pass, so lines written by one case
        // are not counted in the next.
        Logger::Scoped scoped(recording);
        if (c.fileText) writeKeyFile(*c.fileText);
        if (c.answer) server.scriptAnswer("registerComputer", c.answer->first, c.answer->second);
        std::vector<std::string> arguments{"/Applications/Quillmark.app/Contents/MacOS/Quillmark"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());

        EXPECT_EQ(makeVerifier(arguments)->verify(), c.verified);
        const auto sent = registrations();
        if (c.keySent) {
            ASSERT_EQ(sent.size(), 1u);
            // Compares the first query field alone: from "key=abc&hostname=..." it takes
            // "key=abc". For the empty key the expected text is just "key=".
            EXPECT_EQ(sent[0].query.substr(0, sent[0].query.find('&')), "key=" + *c.keySent);
        } else {
            EXPECT_TRUE(sent.empty());
        }
        EXPECT_EQ(keyFileExists(), c.fileKept);
        EXPECT_EQ(session->groupKeyVerified(), c.verified);
        // The wording of a transport error comes from the network layer, so only the number of
        // lines is checked here.
        if (c.unreachable) {
            EXPECT_EQ(recording->messages("error").size(), 1u) << "the transport's reason";
        } else {
            EXPECT_EQ(recording->messages("error"), c.errors);
        }
        // Of all the cases, only the one without a file has no key from either place, and so only
        // it reaches the not-found line.
        if (!c.fileText) {
            EXPECT_EQ(recording->messages("info"),
                      std::vector<std::string>{"Group Key Verifier: Group Key not found."});
        }
        for (const auto& line : recording->lines())
            EXPECT_EQ(line.message.find(secretKey), std::string::npos) << line.message;
    }
}

TEST_F(GroupKeyTest, TheRegisterApiServerIsAskedBeforeTheDefaultHost) {
    session->setRegisterApiServer("https://127.0.0.1:" + std::to_string(server.httpsPort()) + "/");
    // The default host now leads to port 1, where the registration would fail, so a success shows
    // that the session's server was used. The CA file stays the same because the connection still
    // ends at the test server. This scope overrides the fixture's settings until the test ends.
    ScopedServerSettings elsewhere{std::make_shared<const QMServerSettings>([&] {
        QMServerSettings settings;
        settings.apiHost = "127.0.0.1:1";
        settings.caFile = server.caFile().string();
        return settings;
    }())};
    EXPECT_TRUE(makeVerifier()->registerGroupKey(secretKey));
    EXPECT_EQ(registrations().size(), 1u);
}

TEST_F(GroupKeyTest, AFailedTypedKeyKeepsTheAgentsRequestForTheNextSuccess) {
    const auto verifier = makeVerifier();
    verifier->showGroupKeyWindow(true);
    EXPECT_EQ(window->shows, 1);
    // The 403 makes the attempt a refusal, so groupKeyEntered returns false without calling the
    // delegate, and the flag set by showGroupKeyWindow(true) survives for the second key.
    server.scriptAnswer("registerComputer", 403, "denied");
    EXPECT_FALSE(verifier->groupKeyEntered("wrong"));
    EXPECT_TRUE(verifier->isUIRequestedByAgent());
    EXPECT_TRUE(delegate->calls.empty());
    EXPECT_TRUE(verifier->groupKeyEntered(secretKey));
    EXPECT_EQ(delegate->calls, std::vector<bool>{true});
    EXPECT_FALSE(verifier->isUIRequestedByAgent());
    EXPECT_TRUE(logger->messages("info").empty()) << "the window's path writes no success line";
    expectNoLineCarriesTheKey();
}

TEST_F(GroupKeyTest, TheWindowStaysAwayWhileARegistrationRuns) {
    const auto verifier = makeVerifier();
    // The delayed answer keeps the registration open for 1,500 ms, and the checks before the join
    // rely on running within that time.
    server.script(R"({"endpoint": "registerComputer", "delayMs": 1500})");
    std::thread registration([&] { verifier->registerGroupKey(secretKey); });
    // attemptRegistration sets its flag before it sends, so once the server has seen the request
    // the flag is known to be set. Checking right after starting the thread could be too early.
    ASSERT_FALSE(server.waitForRequests(1).empty());
    EXPECT_TRUE(verifier->isRegisteringInProgress());
    verifier->showGroupKeyWindow(true);
    EXPECT_EQ(window->shows, 0);
    EXPECT_FALSE(verifier->isUIRequestedByAgent()) << "the flag is not taken either";
    // The flag is cleared before registerGroupKey returns, so after the join the next call is sure
    // to reach the window.
    registration.join();
    EXPECT_FALSE(verifier->isRegisteringInProgress());
    verifier->showGroupKeyWindow(false);
    EXPECT_EQ(window->shows, 1);
}

}  // namespace
}  // namespace qm::app
