/*
 * Runs the feed driver end to end: a client in the same process connects to the socket, and a
 * provider whose verdict depends on the remote port judges the flows. That provider also records
 * what reached it, so the tests can compare the reply lines with the flows delivered and show that
 * malformed requests deliver none. The filter runs only after startFilter(), which tests call
 * themselves. The last test covers the environment setting and the folder's permissions.
 */
#include "platform/network-extension/NEFlowFeedDriver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/endpoint-security/QMEndpointSecurity.h"
#include "platform/network-extension/NWEndpoint.h"
#include "platform/root/testing/FeedSocketClient.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm::ne {
namespace {

namespace fs = std::filesystem;
using Verdict = NEFilterNewFlowVerdict;

// Judges a flow by its remote port: at once, or paused and resumed later
// from another thread, or paused for good. Keeps what it was handed.
class PortJudge final : public NEFilterDataProvider {
  public:
    struct Seen {
        NETrafficDirection direction;
        std::string address;
        std::string port;
        pid_t pid;
        uid_t realUid;
    };

    void startFilterWithCompletionHandler(ErrorCompletion completion) override { completion(std::nullopt); }
    void stopFilterWithReason(NEProviderStopReason, std::function<void()> completion) override {
        completion();
    }
    // Ports 80 and 22 get their verdict at once, and port 9 is paused for good. Any other port is
    // paused and resumed from a thread: 443 ends in allow, and the rest, such as 8443, in drop.
    // The casts are used unchecked because the driver builds socket flows with host endpoints.
    Verdict handleNewFlow(const std::shared_ptr<NEFilterFlow>& flow) override {
        const auto socketFlow = std::dynamic_pointer_cast<NEFilterSocketFlow>(flow);
        const auto remote = std::dynamic_pointer_cast<const NWHostEndpoint>(socketFlow->remoteEndpoint());
        audit_token_t token{};
        std::memcpy(&token, flow->sourceAppAuditToken()->data(), sizeof token);
        {
            // Guards the list against seen(), which the test calls from its own thread; the block
            // ends the lock before any verdict is chosen.
            std::lock_guard lock(mutex_);
            seen_.push_back({socketFlow->direction(), remote->hostname(), remote->port(),
                             audit_token_to_pid(token), audit_token_to_ruid(token)});
        }
        const std::string& port = remote->port();
        if (port == "80") return Verdict::allowVerdict();
        if (port == "22") return Verdict::dropVerdict();
        if (port == "9") return Verdict::pauseVerdict();
        const Verdict later = port == "443" ? Verdict::allowVerdict() : Verdict::dropVerdict();
        // The thread holds its own reference to the flow, and its resume may come before or after
        // this method returns the pause.
        resumers_.emplace_back([this, flow, later] { resumeFlow(flow, later); });
        return Verdict::pauseVerdict();
    }
    ~PortJudge() override {
        // The threads use this object, and destroying a std::thread that is still joinable ends
        // the program, so they are joined first.
        for (auto& resumer : resumers_) resumer.join();
    }
    std::vector<Seen> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
    std::vector<std::thread> resumers_;
};

class FlowFeedDriverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The factory hands out the fixture's own judge rather than a new one, so a test can read
        // afterwards what the filter saw.
        NEProvider::startSystemExtensionMode([this] { return judge; });
    }
    qm::test::TemporarySystemRoot root;
    std::shared_ptr<Facility> facility = std::make_shared<Facility>();
    ScopedFacility scoped{facility};
    std::shared_ptr<PortJudge> judge = std::make_shared<PortJudge>();
};

TEST_F(FlowFeedDriverTest, AnswersEachFlowWithTheFiltersFinalVerdictAfterItsResume) {
    {
        FlowFeedDriver driver(facility);
        qm::test::FeedSocketClient feed(FlowFeedDriver::socketPath());
        ASSERT_TRUE(feed.connected());
        // Before the system started the filter there is nobody to judge.
        EXPECT_EQ(feed.ask("flow outbound 10.0.0.1 443"), "error the filter is not running");
        // The client stays connected across the start, so the same connection first gets the error
        // and then real verdicts.
        facility->startFilter();
        const std::pair<const char*, const char*> cases[] = {
            {"flow outbound 10.0.0.1 80", "allow"},
            {"flow outbound 10.0.0.1 22", "drop"},
            {"flow outbound 10.0.0.1 443", "allow"},
            {"flow inbound fe80::1 8443", "drop"},
        };
        for (const auto& [request, answer] : cases) EXPECT_EQ(feed.ask(request), answer) << request;
    }
    {
        // A flow the filter holds for longer than the driver waits.
        FlowFeedDriver driver(facility, std::chrono::milliseconds(0));
        qm::test::FeedSocketClient feed(FlowFeedDriver::socketPath());
        // Port 9 is never resumed, so the zero bound runs out without racing a late verdict.
        EXPECT_EQ(feed.ask("flow outbound 10.0.0.1 9"), "error no verdict");
    }

    // Each flow is the asking program's own, as the kernel names it.
    const auto seen = judge->seen();
    // Four flows from the table and the one on port 9; the request made before the start never
    // reached the judge. Index 3 is therefore the inbound flow.
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[3].direction, NETrafficDirection::inbound);
    EXPECT_EQ(seen[3].address, "fe80::1");
    EXPECT_EQ(seen[3].port, "8443");
    for (const auto& flow : seen) {
        EXPECT_EQ(flow.direction == NETrafficDirection::inbound, flow.port == "8443");
        // The client runs inside the test process, so the peer credentials are the test's own.
        EXPECT_EQ(flow.pid, ::getpid());
        EXPECT_EQ(flow.realUid, ::getuid());
    }
}

TEST_F(FlowFeedDriverTest, BadRequestsGetAnErrorLineAndNoFlow) {
    // Started first, so that the errors below come from reading the request and not from a filter
    // that is not running.
    facility->startFilter();
    FlowFeedDriver driver(facility);
    qm::test::FeedSocketClient feed(FlowFeedDriver::socketPath());
    ASSERT_TRUE(feed.connected());
    const std::pair<std::string, std::string> cases[] = {
        {"exec 501 /bin/true", "error unknown request"},
        {"flow outbound 10.0.0.1", "error a flow is: flow outbound|inbound <address> <port>"},
        {"flow outbound 10.0.0.1 443 extra", "error a flow is: flow outbound|inbound <address> <port>"},
        {"flow sideways 10.0.0.1 443", "error bad direction"},
        {"flow outbound  443", "error bad address"},
        {"flow outbound 10.0.0.1 https", "error bad port"},
        {"flow outbound 10.0.0.1 65536", "error bad port"},
        {"flow outbound 10.0.0.1 -1", "error bad port"},
    };
    for (const auto& [request, answer] : cases) EXPECT_EQ(feed.ask(request), answer) << request;
    EXPECT_TRUE(judge->seen().empty());
    // 1000 characters exceed the driver's limit of 255 + 64 = 319, so the line is refused for its
    // length before its words are looked at, and the connection is closed.
    EXPECT_EQ(feed.ask(std::string(1000, 'x')), "error request too long");
    EXPECT_EQ(feed.readLine(), "<closed>");
}

TEST_F(FlowFeedDriverTest, OnlyTheSettingOnStartsItInAFolderOfTheUserAlone) {
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, false}, {"off", false}, {"yes", false}, {"on", true}};
    for (const auto& [value, started] : cases) {
        qm::test::ScopedEnvironmentVariable setting(FlowFeedDriver::kSettingName, value);
        // The driver lives for one round, so its socket is checked while it still listens. The
        // "on" case comes last, so the earlier rounds cannot find a socket left by it.
        const auto driver = FlowFeedDriver::startIfEnabled(facility);
        EXPECT_EQ(driver != nullptr, started) << value.value_or("none");
        EXPECT_EQ(fs::is_socket(FlowFeedDriver::socketPath()), started) << value.value_or("none");
    }
    EXPECT_EQ(FlowFeedDriver::socketPath(), (root.path() / "var/run/quillmark-ne-feed/feed").string());
    // The socket went with the last driver, but the folder stays, and the checks below use it.
    EXPECT_FALSE(fs::exists(FlowFeedDriver::socketPath()));
    struct stat folder {};
    ASSERT_EQ(::lstat(FlowFeedDriver::feedFolder().c_str(), &folder), 0);
    // The mask drops the file type and keeps the permission and special bits, so a set-id or
    // sticky bit would fail this too.
    EXPECT_EQ(folder.st_mode & 07777, 0700u);

    // A folder someone made wider open is not used.
    fs::permissions(FlowFeedDriver::feedFolder(), fs::perms(0755));
    // The folder already exists with mode 0755, so the constructor must refuse it and report the
    // socket's failure as the driver's own error type.
    EXPECT_THROW(FlowFeedDriver driver(facility), FlowFeedDriverError);
}

}  // namespace
}  // namespace qm::ne
