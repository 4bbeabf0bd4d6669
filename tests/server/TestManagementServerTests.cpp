#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <future>
#include <thread>

#include "tests/server/TestCertificateAuthority.h"
#include "tests/server/TestManagementServer.h"
#include "tests/server/TestServerProcess.h"
#include "tests/support/TemporaryDirectory.h"

namespace qm::test {
namespace {

class TestServerTest : public ::testing::Test {
  protected:
    TestServerProcess server;
    httplib::Client client{"127.0.0.1", server.httpPort()};
};

TEST_F(TestServerTest, AnswersFromItsStateOrTheEndpointsDefault) {
    server.loadState(R"({"checkin": {"policyVersion": 3}, "updateCheck": "HASH"})");
    EXPECT_EQ(client.Post("/api/MacCheckin?ComputerId=c")->body, R"({"policyVersion":3})");
    EXPECT_EQ(client.Get("/api/GetFileSha256")->body, "HASH");
    EXPECT_EQ(client.Get("/api/MacPolicy")->body, "[]");
    EXPECT_EQ(client.Get("/registercomputer.ashx")->body, "ComputerId:test-computer\r\nAuthKey:test-key");
    EXPECT_EQ(client.Get("/no/such/endpoint")->status, 404);
}

TEST_F(TestServerTest, RecordsEveryRequest) {
    client.Post("/api/MacCheckin?ComputerId=c%201&x=2", {{"AuthKey", "k"}}, "body", "text/plain");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/api/MacCheckin");
    EXPECT_EQ(requests[0].query, "ComputerId=c%201&x=2");
    EXPECT_EQ(requests[0].endpoint, "checkin");
    EXPECT_EQ(requests[0].header("authkey"), "k");
    EXPECT_EQ(requests[0].body, "body");
    server.reset();
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(TestServerTest, ScriptedAnswersAreUsedInOrderForTheirCount) {
    server.scriptAnswer("serviceTags", 500, "down", 2);
    server.scriptAnswer("", 202, "any endpoint");
    EXPECT_EQ(client.Get("/api/ServiceTag")->status, 500);
    EXPECT_EQ(client.Get("/api/MacPolicy")->status, 202);
    EXPECT_EQ(client.Get("/api/ServiceTag")->body, "down");
    EXPECT_EQ(client.Get("/api/ServiceTag")->status, 200);
}

// Scripted bodies are decoded once when scripted and then answer every use
// byte for byte, whichever form they came in.
TEST_F(TestServerTest, ScriptedBodiesAnswerEveryUseByteForByte) {
    std::string bytes;
    for (int value = 0; value < 256; ++value) bytes += static_cast<char>(value);
    bytes += bytes;
    server.scriptAnswer("updateDownload", 200, bytes, 3);
    for (int use = 0; use < 3; ++use) {
        const auto answer = client.Get("/repository/mac/quillmark.app.zip");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200) << use;
        EXPECT_EQ(answer->body, bytes) << use;
    }
    EXPECT_EQ(client.Get("/repository/mac/quillmark.app.zip")->body, "");

    // The decoded form wins over a plain body beside it; a plain body alone
    // is sent as it is.
    server.script(R"([{"endpoint": "serviceTags", "body": "plain", "bodyBase64": "AGI=", "times": 2},
                      {"endpoint": "serviceTags", "body": "plain"}])");
    EXPECT_EQ(client.Get("/api/ServiceTag")->body, std::string("\0b", 2));
    EXPECT_EQ(client.Get("/api/ServiceTag")->body, std::string("\0b", 2));
    EXPECT_EQ(client.Get("/api/ServiceTag")->body, "plain");

    // A body that is not base64 fails the request it answers, and only that.
    server.script(R"([{"endpoint": "serviceTags", "status": 202, "bodyBase64": "not base64!"}])");
    EXPECT_EQ(client.Get("/api/ServiceTag")->status, 500);
    EXPECT_EQ(client.Get("/api/ServiceTag")->status, 200);
}

TEST_F(TestServerTest, ListedAuthKeysAreChecked) {
    server.loadState(R"({"authKeys": {"c1": "k1"}})");
    EXPECT_EQ(client.Get("/api/ServiceTag?ComputerId=c1", {{"AuthKey", "k1"}})->status, 200);
    EXPECT_EQ(client.Get("/api/ElevationRules", {{"ComputerId", "c1"}, {"AuthKey", "k1"}})->status, 200);
    EXPECT_EQ(client.Get("/api/TrayPushNotification/GetTrayQueue/c1", {{"AuthKey", "k1"}})->status, 200);
    const auto refused = client.Get("/api/ServiceTag?ComputerId=c1", {{"AuthKey", "wrong"}});
    EXPECT_EQ(refused->status, 401);
    EXPECT_EQ(refused->body, "\"unauthorized\"");
    EXPECT_EQ(client.Get("/registercomputer.ashx")->status, 200);
}

TEST_F(TestServerTest, AReceivedTrayEntryIsNotSentAgain) {
    server.loadState(R"({"trayQueue": [{"trayPushNotificationQueueId": 700, "payload": "/a"},
                                       {"trayPushNotificationQueueId": 701, "payload": "/b"}]})");
    EXPECT_EQ(client.Patch("/api/TrayPushNotification/UpdateLastTrayReceived/700")->status, 200);
    EXPECT_EQ(client.Patch("/api/TrayPushNotification/UpdateLastTrayReceived/999")->status, 200);
    EXPECT_EQ(client.Get("/api/TrayPushNotification/GetTrayQueue/c")->body,
              R"([{"payload":"/b","trayPushNotificationQueueId":701}])");
}

TEST(TestManagementServerLifetime, ServerStoppedRightAfterStartingEnds) {
    // A server whose thread had not begun to serve when it was stopped kept
    // serving, and its destruction waited for that thread for ever. The
    // servers are made and destroyed on a thread of their own, left behind
    // when it hangs, so that the test fails instead of hanging.
    TemporaryDirectory folder;
    const TestCertificateAuthority authority(folder.path(), "lifetime");
    const auto files = authority.issueServerCertificate("lifetime");
    const TestManagementServer::Options options{files.certificateFile.string(), files.keyFile.string()};
    std::promise<void> done;
    auto ended = done.get_future();
    std::thread([options, done = std::move(done)]() mutable {
        for (int round = 0; round < 20; ++round) TestManagementServer server(options);
        done.set_value();
    }).detach();
    EXPECT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "a server stopped at once did not end";
}

}  // namespace
}  // namespace qm::test
