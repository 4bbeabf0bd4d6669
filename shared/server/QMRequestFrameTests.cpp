/*
 * Exercises the request layer from URL building up to whole transfers. The first tests call the
 * error type and the static URL and status helpers directly; the fixture's tests send through a
 * scripted server; the rest use a raw capture, a port that refuses connections or an HTTPS server
 * to look at headers, connection failures and certificate checks. Two helpers turn an expected
 * exception into a value to compare: QMRequestError for what the request layer rejects,
 * QMTransportError for a transfer that failed. One shared flag decides whether the replaced
 * curl_multi_add_handle refuses new transfers.
 */
#include <arpa/inet.h>
#include <curl/curl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/root/UniqueFd.h"
#include "shared/server/QMCurlTransport.h"
#include "shared/server/QMNetworkRequest.h"
#include "shared/server/QMRequestError.h"
#include "shared/server/QMRequestHelper.h"
#include "shared/server/QMServerSettings.h"
#include "tests/server/RawHttpCapture.h"
#include "tests/server/TestCertificateAuthority.h"
#include "tests/server/TestServerProcess.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

// libcurl refuses to take on a transfer only in states that no request can
// bring about (a handle added twice, a call from its own callback, memory
// running out), so the tests stand in for that entry point: while refusing
// is switched on it answers as libcurl would, otherwise it passes the call on.
std::atomic<bool> refuseToStartTransfers{false};

// Ties the refusal to a scope, so a test that ends early through an exception can't leave it on
// for the tests after it. Copying is ruled out because the first copy destroyed would switch the
// refusal off while another still stood.
struct TransferStartsRefused {
    TransferStartsRefused() { refuseToStartTransfers = true; }
    ~TransferStartsRefused() { refuseToStartTransfers = false; }
    TransferStartsRefused(const TransferStartsRefused&) = delete;
    TransferStartsRefused& operator=(const TransferStartsRefused&) = delete;
};

}  // namespace

// Name, C linkage and signature must match libcurl's, so that the dynamic linker binds calls to
// this definition ahead of the library's own.
extern "C" CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
    if (refuseToStartTransfers) return CURLM_OUT_OF_MEMORY;
    using Add = CURLMcode (*)(CURLM*, CURL*);
    // RTLD_NEXT searches the libraries after this program for the real function; a plain call by
    // name would come back here without end. The static keeps the address, so the lookup happens
    // once, and its initialisation is thread-safe.
    static const auto libcurl = reinterpret_cast<Add>(::dlsym(RTLD_NEXT, "curl_multi_add_handle"));
    return libcurl(multi, easy);
}

namespace qm {
namespace {

using test::RawHttpCapture;
using test::TestServerProcess;

// Gives the description of the QMRequestError that the call throws, after checking its case. An
// exception of another type isn't caught and fails the test through gtest; a call that throws
// nothing is recorded as a failure and gives an empty text.
template <class Call>
std::string requestErrorText(Call&& call, QMRequestError::Case expected) {
    try {
        call();
    } catch (const QMRequestError& error) {
        EXPECT_EQ(error.errorCase(), expected) << error.what();
        return error.what();
    }
    ADD_FAILURE() << "no QMRequestError";
    return {};
}

// The same for transport failures, except that comparing the kind is left to the caller. When
// nothing is thrown it returns unknown, and a test that expects unknown still fails, because
// ADD_FAILURE has already been recorded.
template <class Call>
QMTransportError::Kind transportErrorKind(Call&& call) {
    try {
        call();
    } catch (const QMTransportError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "no QMTransportError";
    return QMTransportError::Kind::unknown;
}

// The texts are compared character by character, so a new wording in fixedText has to be made here
// too. customError stands outside the table since its text comes from the caller.
TEST(QMRequestErrorTest, EveryCaseHasItsText) {
    const std::pair<QMRequestError::Case, const char*> cases[] = {
        {QMRequestError::Case::badUrl, "Bad URL provided"},
        {QMRequestError::Case::badRequestResponse, "Server is unreachable"},
        {QMRequestError::Case::badResponseData, "Server returned unknown reponse"},
        {QMRequestError::Case::badSerialization, "Could not deserialize response"},
        {QMRequestError::Case::requestCanceled, "Request canceled"},
    };
    for (const auto& [errorCase, text] : cases) EXPECT_STREQ(QMRequestError(errorCase).what(), text);
    EXPECT_STREQ(QMRequestError::custom("any text").what(), "any text");
    EXPECT_EQ(QMRequestError::custom("x").errorCase(), QMRequestError::Case::customError);
}

TEST(QMRequestHelperTest, EndpointPathReplacesThePathOfTheBase) {
    // The last row covers the query: with no items passed, old=1 stays on the URL although the
    // path /x is replaced. The third shows that a longer path in the base is dropped whole, not
    // extended.
    const std::pair<const char*, const char*> cases[] = {
        {"https://api.example.com/", "https://api.example.com/api/MacCheckin"},
        {"https://api.example.com", "https://api.example.com/api/MacCheckin"},
        {"https://api.example.com/prefix/more/", "https://api.example.com/api/MacCheckin"},
        {"http://127.0.0.1:8080/x?old=1", "http://127.0.0.1:8080/api/MacCheckin?old=1"},
    };
    for (const auto& [base, expected] : cases)
        EXPECT_EQ(QMRequestHelper::buildURL(base, "/api/MacCheckin"), expected) << base;
}

TEST(QMRequestHelperTest, QueryItemsReplaceTheQueryInOrderAndAreEncoded) {
    // B stays ahead of A, so items are not sorted, and old=1 is gone, so they replace the base's
    // query instead of adding to it.
    EXPECT_EQ(QMRequestHelper::buildURL("https://h/?old=1", "/p", QMQueryItems{{"B", "2"}, {"A", "1"}}),
              "https://h/p?B=2&A=1");
    // Encoding works on bytes, not characters: the last two, one character in UTF-8, become
    // %C3%A9. The plus must become %2B, since many servers read a bare plus in a query as a space.
    EXPECT_EQ(QMRequestHelper::buildURL("https://h/", "/p", QMQueryItems{{"key", "a+b c&d=e/f?\xC3\xA9"}}),
              "https://h/p?key=a%2Bb%20c%26d%3De%2Ff%3F%C3%A9");
    // An empty value keeps its name and equals sign, which a server can tell from a missing item.
    EXPECT_EQ(QMRequestHelper::buildURL("https://h/", "/p", QMQueryItems{{"key", ""}}), "https://h/p?key=");
}

TEST(QMRequestHelperTest, TextsThatAreNoURLThrowBadUrl) {
    // A host without a scheme, as in api.example.com/, is refused as well: the parser is not told
    // to guess one.
    for (const char* base :
         {"", "not a url", "api.example.com/", "https://", "https://exa mple.com/", "://x"}) {
        EXPECT_EQ(
            requestErrorText([&] { QMRequestHelper::buildURL(base, "/p"); }, QMRequestError::Case::badUrl),
            "Bad URL provided")
            << base;
    }
}

TEST(QMRequestHelperTest, PathSegmentsCannotLeaveTheirSegment) {
    EXPECT_EQ(QMRequestHelper::pathSegment("abc-123_x.y~z"), "abc-123_x.y~z");
    // Slash, question mark and hash would each end the segment, so they are encoded. The two dots
    // stay, because they mean a step upwards only when they are the whole segment, as in the next
    // check.
    EXPECT_EQ(QMRequestHelper::pathSegment("../admin?x=1#f"), "..%2Fadmin%3Fx%3D1%23f");
    EXPECT_EQ(QMRequestHelper::pathSegment(".."), "%2E%2E");
    EXPECT_EQ(QMRequestHelper::pathSegment("."), "%2E");
    EXPECT_EQ(QMRequestHelper::pathSegment("a b%"), "a%20b%25");
}

TEST(QMRequestHelperTest, HostForErrorTexts) {
    EXPECT_EQ(QMRequestHelper::hostForError("https://api.example.com:8443/x"), "api.example.com");
    // The brackets belong to the URL's way of writing an IPv6 address, not to the address, so the
    // error text goes without them.
    EXPECT_EQ(QMRequestHelper::hostForError("http://[::1]:80/"), "::1");
    // A text that can't be parsed gives a fixed phrase instead of an exception.
    EXPECT_EQ(QMRequestHelper::hostForError("nothing"), "Bad URL");
}

TEST(QMRequestHelperTest, StatusCheck) {
    for (int status : {200, 201, 204, 299})
        EXPECT_NO_THROW(QMRequestHelper::validateResponse("h", {}, QMHttpResponse{status, {}})) << status;
    // 199 and 300 lie directly outside the two ends of the accepted range, and 299 above directly
    // inside it.
    for (int status : {199, 300, 401, 500}) {
        const QMBytes body{'b', 'o', 'd', 'y'};
        EXPECT_EQ(requestErrorText(
                      [&] {
                          QMRequestHelper::validateResponse("h.example", body, {status, body});
                      },
                      QMRequestError::Case::customError),
                  "'h.example' Bad status code received from server " + std::to_string(status) +
                      ". With data: body");
    }
    // A response without any status code is a case of its own, not a bad status, and its error
    // carries neither host nor data.
    EXPECT_EQ(requestErrorText(
                  [] {
                      QMRequestHelper::validateResponse("h", {}, {std::nullopt, {}});
                  },
                  QMRequestError::Case::badResponseData),
              "Server returned unknown reponse");
}

// The alert of a failed request ended on "With data:" and nothing when the
// answer was empty: what it shows leaves the label out then, while the
// description the logs read keeps its text whole.
TEST(QMRequestHelperTest, AnEmptyAnswersLabelIsLeftOutOfWhatAnAlertShowsOnly) {
    // The third body holds only a space and a line break. The description quotes them unchanged,
    // but the shown text treats them like an empty body and stops after the status.
    const struct {
        std::string body;
        std::string description;
        std::string shown;
    } cases[] = {
        {"", "'h' Bad status code received from server 500. With data: ",
         "'h' Bad status code received from server 500."},
        {"oops", "'h' Bad status code received from server 500. With data: oops",
         "'h' Bad status code received from server 500. With data: oops"},
        {" \r\n", "'h' Bad status code received from server 500. With data:  \r\n",
         "'h' Bad status code received from server 500."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        try {
            // Only the data argument holds the body here; the response's own stays empty, so the
            // quote has to come from the argument.
            QMRequestHelper::validateResponse("h", QMBytes(c.body.begin(), c.body.end()), {500, {}});
            ADD_FAILURE() << "no error";
        } catch (const QMRequestError& error) {
            EXPECT_EQ(error.errorCase(), QMRequestError::Case::customError);
            EXPECT_EQ(error.what(), c.description);
            EXPECT_EQ(error.shownText(), c.shown);
        }
    }
    // Errors not made by badStatus show exactly their description.
    EXPECT_EQ(QMRequestError(QMRequestError::Case::badUrl).shownText(), "Bad URL provided");
    EXPECT_EQ(QMRequestError::custom("said").shownText(), "said");
}

// gtest builds a new fixture object for each test, so scripted answers and recorded requests don't
// pass from one test to the next.
class RequestFrameTest : public ::testing::Test {
  protected:
    TestServerProcess server;
    QMNetworkRequest network;
};

TEST_F(RequestFrameTest, StatusOutsideSuccessGivesTheHostStatusAndWholeBody) {
    server.scriptAnswer("endMaintenanceMode", 500, "oops");
    EXPECT_EQ(requestErrorText([&] { network.sendEndMaintenanceMode(server.httpBaseUrl(), "c", "k", "m"); },
                               QMRequestError::Case::customError),
              "'127.0.0.1' Bad status code received from server 500. With data: oops");

    server.scriptAnswer("endMaintenanceMode", 401, "");
    EXPECT_EQ(requestErrorText([&] { network.sendEndMaintenanceMode(server.httpBaseUrl(), "c", "k", "m"); },
                               QMRequestError::Case::customError),
              "'127.0.0.1' Bad status code received from server 401. With data: ");

    // The byte FF can't occur in UTF-8. The quote carries the replacement character in its place,
    // the three bytes EF BF BD, and the text around it survives.
    server.scriptAnswer("endMaintenanceMode", 503, std::string("bad \xFF byte"));
    EXPECT_EQ(requestErrorText([&] { network.sendEndMaintenanceMode(server.httpBaseUrl(), "c", "k", "m"); },
                               QMRequestError::Case::customError),
              "'127.0.0.1' Bad status code received from server 503. With data: bad \xEF\xBF\xBD byte");
}

// Success is the whole range, not 200 alone: an empty 204 gives empty bytes, and the unassigned
// 299 hands its body back unchanged.
TEST_F(RequestFrameTest, AnyTwoHundredIsSuccess) {
    server.scriptAnswer("endMaintenanceMode", 204, "");
    EXPECT_TRUE(network.sendEndMaintenanceMode(server.httpBaseUrl(), "c", "k", "m").empty());
    server.scriptAnswer("endMaintenanceMode", 299, "x");
    EXPECT_EQ(network.sendEndMaintenanceMode(server.httpBaseUrl(), "c", "k", "m"), QMBytes{'x'});
}

TEST_F(RequestFrameTest, BadBaseSendsNothing) {
    EXPECT_THROW(network.sendEndMaintenanceMode("no url here", "c", "k", "m"), QMRequestError);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(RequestFrameTest, CancellingAbortsTheTransfer) {
    // The answer is set to come after a minute, so a prompt end of the call can only be the work
    // of the token.
    server.script(R"({"endpoint": "endMaintenanceMode", "delayMs": 60000})");
    QMCancellationToken cancel;
    // The future is declared after the token, which the lambda holds by reference. If the
    // assertion below leaves the test early, the future is destroyed first, and its destructor
    // waits for the call while the token still exists.
    auto call = std::async(std::launch::async, [&] {
        return transportErrorKind(
            [&] { network.sendEndMaintenanceMode(server.httpBaseUrl(), "c", "k", "m", cancel); });
    });
    // Cancelling has to wait until the server has seen the request. Done sooner, it could reach
    // the call before the transfer began, which is the case of the next test.
    ASSERT_EQ(server.waitForRequests(1).size(), 1u);
    cancel.cancel();
    EXPECT_EQ(call.get(), QMTransportError::Kind::cancelled);
    EXPECT_STREQ(QMTransportError(QMTransportError::Kind::cancelled, "").what(), "cancelled");
}

TEST_F(RequestFrameTest, AnAlreadyCancelledTokenSendsNothing) {
    QMCancellationToken cancel;
    cancel.cancel();
    EXPECT_EQ(transportErrorKind(
                  [&] { network.sendEndMaintenanceMode(server.httpBaseUrl(), "c", "k", "m", cancel); }),
              QMTransportError::Kind::cancelled);
    // The kind alone would also fit a transfer broken off midway; the empty list shows that no
    // request arrived.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(RequestFrameTest, IdleTimeOutIsATransportError) {
    server.script(R"({"delayMs": 60000})");
    QMCurlTransport transport;
    QMHttpRequest request;
    request.url = server.httpBaseUrl() + "api/maintenancemode";
    // The transport is called directly because the test needs its own limit: one second, against
    // an answer held back for sixty.
    request.timeoutSeconds = 1;
    EXPECT_EQ(transportErrorKind([&] { transport.send(request, {}); }), QMTransportError::Kind::timedOut);
}

// A port on 127.0.0.1 held bound without listening: connecting is refused, and
// no other process can take the port while the test runs.
class RefusingPort {
  public:
    RefusingPort() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        // The zeroed sin_port asks the system to pick a free port. getsockname then writes the
        // chosen one into the same structure, so bind must come first.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // socket_ is a finished member by now, so its destructor runs even when the throw leaves
        // the constructor.
        if (!socket_ || ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot bind on 127.0.0.1");
        // The structure holds the port in network byte order, whereas the URL text needs the
        // host's number.
        port_ = ntohs(address.sin_port);
    }
    int port() const { return port_; }

  private:
    UniqueFd socket_;
    int port_ = 0;
};

TEST(RequestTransportTest, RefusedConnectionIsATransportError) {
    const RefusingPort refusing;
    QMNetworkRequest network;
    EXPECT_EQ(transportErrorKind([&] {
                  network.sendEndMaintenanceMode("http://127.0.0.1:" + std::to_string(refusing.port()) + "/",
                                                 "c", "k", "m");
              }),
              QMTransportError::Kind::cannotConnectToHost);
}

TEST(RequestTransportTest, TransferThatLibcurlCannotStartIsATransportError) {
    // Nothing listens there: a transfer that went ahead after all would end
    // as a refused connection, and one never run must not pass for an answer.
    const RefusingPort refusing;
    QMHttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/";
    QMCurlTransport transport;
    // Made after the transport and destroyed before it, so that the refusal covers little more
    // than the send itself.
    const TransferStartsRefused refused;
    EXPECT_EQ(transportErrorKind([&] { transport.send(request, {}); }), QMTransportError::Kind::unknown);
}

TEST(RequestTransportTest, AnAnswerThatIsNotHTTPIsBadResponseData) {
    // sendRequest asks the transport to accept answers that aren't HTTP. Such an answer then
    // counts as a response without a status, which validateResponse reports, and not as a
    // transport failure.
    RawHttpCapture capture("this is not http\n");
    QMNetworkRequest network;
    EXPECT_EQ(requestErrorText([&] { network.sendEndMaintenanceMode(capture.baseUrl(), "c", "k", "m"); },
                               QMRequestError::Case::badResponseData),
              "Server returned unknown reponse");
}

TEST(RequestTransportTest, LibcurlAddsNoHeadersOfItsOwn) {
    RawHttpCapture capture;
    QMNetworkRequest network;
    // A large body would make libcurl ask "Expect: 100-continue" on its own.
    const std::string message(2 * 1024 * 1024, 'x');
    network.sendReportServiceError(capture.baseUrl(), "c", "k", "1.0", message);
    const auto request = capture.request();
    std::vector<std::string> names;
    for (const auto& header : request.headers) names.push_back(header.first);
    // The complete list is compared, order included, so a default such as libcurl's Accept header
    // would show up as an extra name.
    EXPECT_EQ(names,
              (std::vector<std::string>{"Host", "QMVersion", "QMAPIURL", "Content-Type", "Content-Length"}));
    EXPECT_EQ(request.body.size(), message.size());
}

TEST(RequestTransportTest, HeaderValuesWithLineBreaksAreRefused) {
    RawHttpCapture capture;
    QMNetworkRequest network;
    // Sent as it is, the value would end its own header line and start a second header, Injected.
    EXPECT_EQ(transportErrorKind(
                  [&] { network.sendEndMaintenanceMode(capture.baseUrl(), "c", "k", "m\r\nInjected: yes"); }),
              QMTransportError::Kind::badHeader);
    // Nothing went out: the first request the socket sees is the next, valid one.
    network.sendEndMaintenanceMode(capture.baseUrl(), "c", "k", "m");
    EXPECT_EQ(capture.request(0).headers.back(), (std::pair<std::string, std::string>{"MaintenanceId", "m"}));
}

TEST(RequestTlsTest, TheTestAuthorityIsTrustedAndAnotherIsNot) {
    TestServerProcess server(TestServerProcess::Options::withHttps());
    server.scriptAnswer("endMaintenanceMode", 200, "over tls");

    // This CA file belongs to the authority behind the server's certificate, so the transfer goes
    // through and the body comes back.
    QMNetworkRequest trusting(std::make_shared<QMCurlTransport>(server.caFile().string()));
    EXPECT_EQ(trusting.sendEndMaintenanceMode(server.httpsBaseUrl(), "c", "k", "m"),
              (QMBytes{'o', 'v', 'e', 'r', ' ', 't', 'l', 's'}));

    test::TemporaryDirectory folder;
    // The server and the request stay the same and only the authority changes, so the failure
    // below comes from the certificate check.
    test::TestCertificateAuthority other(folder.path(), "other");
    QMNetworkRequest distrusting(std::make_shared<QMCurlTransport>(other.certificateFile().string()));
    EXPECT_EQ(
        transportErrorKind([&] { distrusting.sendEndMaintenanceMode(server.httpsBaseUrl(), "c", "k", "m"); }),
        QMTransportError::Kind::secureConnectionFailed);

    QMNetworkRequest systemOnly(std::make_shared<QMCurlTransport>(""));
    EXPECT_EQ(
        transportErrorKind([&] { systemOnly.sendEndMaintenanceMode(server.httpsBaseUrl(), "c", "k", "m"); }),
        QMTransportError::Kind::secureConnectionFailed);
}

TEST(RequestTlsTest, TheSettingsCAFileIsUsedByDefault) {
    TestServerProcess server(TestServerProcess::Options::withHttps());
    QMServerSettings settings;
    settings.caFile = server.caFile().string();
    // The settings are in place before the network object is made and stay until after its last
    // call. The object gets no transport of its own, so the CA file can reach it only through
    // them.
    const ScopedServerSettings scoped(std::make_shared<const QMServerSettings>(settings));
    QMNetworkRequest network;
    EXPECT_NO_THROW(network.sendEndMaintenanceMode(server.httpsBaseUrl(), "c", "k", "m"));
}

}  // namespace
}  // namespace qm
