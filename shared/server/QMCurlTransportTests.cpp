#include "shared/server/QMCurlTransport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/root/EnvironmentSetting.h"
#include "shared/server/QMServerSettings.h"
#include "tests/server/RawHttpCapture.h"
#include "tests/support/ScopedEnvironmentVariable.h"

namespace qm {
namespace {

constexpr size_t bound = 4096;

std::shared_ptr<const QMServerSettings> boundedSettings() {
    auto settings = std::make_shared<QMServerSettings>(*QMServerSettings::current());
    settings->maximumAnswerBytes = bound;
    return settings;
}

std::string answerWithBody(size_t announced, size_t sent) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(announced) +
           "\r\nConnection: close\r\n\r\n" + std::string(sent, 'x');
}

QMHttpRequest getOf(const test::RawHttpCapture& server) {
    QMHttpRequest request;
    request.url = server.baseUrl();
    request.timeoutSeconds = 30;
    return request;
}

TEST(CurlTransport, AnswerUpToTheBoundIsRead) {
    const ScopedServerSettings settings(boundedSettings());
    test::RawHttpCapture server(answerWithBody(bound, bound));
    QMCurlTransport transport;
    const QMHttpResponse response = transport.send(getOf(server), {});
    EXPECT_EQ(response.statusCode, 200);
    EXPECT_EQ(response.body.size(), bound);
}

// Answers were read into memory whatever their size.
TEST(CurlTransport, AnswerBeyondTheBoundFailsTheTransfer) {
    const ScopedServerSettings settings(boundedSettings());
    const struct {
        const char* name;
        size_t announced, sent;
    } cases[] = {
        {"one byte over", bound + 1, bound + 1},
        // The server closes after twice the bound of a longer announced body:
        // only a transfer ended as the bound is passed fails for its size
        // rather than for the lost connection.
        {"aborted as soon as passed", 100 * bound, 2 * bound},
    };
    for (const auto& c : cases) {
        test::RawHttpCapture server(answerWithBody(c.announced, c.sent));
        QMCurlTransport transport;
        try {
            (void)transport.send(getOf(server), {});
            ADD_FAILURE() << c.name << ": the answer was accepted";
        } catch (const QMTransportError& error) {
            EXPECT_EQ(error.kind(), QMTransportError::Kind::dataLengthExceedsMaximum)
                << c.name << ": " << error.what();
            EXPECT_STREQ(error.what(), "resource exceeds maximum size") << c.name;
        }
    }
}

// libcurl reads the proxy variables itself, past environmentSetting: a
// process that gained privileges at start must not send its requests, and
// their keys, wherever its caller's environment points.
TEST(CurlTransport, AProxyFromTheEnvironmentIsUsedOnlyByAProcessThatGainedNoPrivileges) {
    test::RawHttpCapture server(answerWithBody(6, 6));
    test::RawHttpCapture proxy(answerWithBody(5, 5));
    const std::vector<std::string> variables{"http_proxy", "all_proxy", "ALL_PROXY"};
    std::vector<std::unique_ptr<test::ScopedEnvironmentVariable>> unset;
    for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
        unset.push_back(std::make_unique<test::ScopedEnvironmentVariable>(name, std::nullopt));
    for (const std::string& variable : variables) {
        const test::ScopedEnvironmentVariable pointed(variable, proxy.baseUrl());
        for (const bool gained : {false, true}) {
            SCOPED_TRACE(variable + (gained ? ", privileges gained" : ""));
            const ScopedStartPrivileges privileges(
                std::make_shared<const StartPrivileges>(StartPrivileges{gained}));
            const QMHttpResponse response = QMCurlTransport().send(getOf(server), {});
            EXPECT_EQ(response.body.size(), gained ? 6u : 5u) << "6 from the server, 5 through the proxy";
        }
    }
}

}  // namespace
}  // namespace qm
