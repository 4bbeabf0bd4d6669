/*
 * Checks the endpoints of QMNetworkRequest in three ways. The wire tests run a call against a
 * plain socket through checkWire and compare the whole request, along with the time-out that the
 * transport was handed. The fixture tests talk to a test server process whose answers are set by
 * loadState or scriptAnswer before the call, and then check the decoded values, the errors and the
 * recorded requests. The error text tests need no network at all, since a fixed transport supplies
 * the answer. The fixtures rely on the declaration order of their members, because the later ones
 * use the server that was started first.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "shared/foundation/QMJSONDecoding.h"
#include "shared/models/QMBaselineFileEvent.h"
#include "shared/models/testing/QMModelFixtures.h"
#include "shared/server/QMCurlTransport.h"
#include "shared/server/QMNetworkConfig.h"
#include "shared/server/QMNetworkRequest.h"
#include "shared/server/QMRequestError.h"
#include "shared/server/QMRequestHelper.h"
#include "shared/server/QMServerSettings.h"
#include "tests/server/RawHttpCapture.h"
#include "tests/server/TestServerProcess.h"
#include "tests/support/TemporaryDirectory.h"

namespace qm {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
using test::RawHttpCapture;
using test::TestServerProcess;

// Copies by length and not up to a terminator, so zero bytes inside the text survive.
QMBytes bytes(std::string_view text) {
    return QMBytes(text.begin(), text.end());
}

// Sends through libcurl and keeps every request it was handed.
class RecordingTransport : public QMHttpTransport {
  public:
    QMHttpResponse send(const QMHttpRequest& request, const QMCancellationToken& cancel) override {
        {
            // The lock covers only the copy into the list. The transfer runs outside it, so sends
            // from several threads would not wait for each other.
            std::lock_guard lock(mutex);
            requests.push_back(request);
        }
        return inner.send(request, cancel);
    }
    std::mutex mutex;
    // The tests read this without the lock, which works because their calls block and have
    // returned by then.
    std::vector<QMHttpRequest> requests;
    QMCurlTransport inner;
};

// Gives back the text of the expected error so that a test can compare it whole. An exception of
// another type is not caught here and fails the test by itself.
template <class Call>
std::string requestErrorText(Call&& call) {
    try {
        call();
    } catch (const QMRequestError& error) {
        return error.what();
    }
    // Reached only when the call returned normally. ADD_FAILURE does not leave the function, so an
    // empty text still has to be returned.
    ADD_FAILURE() << "no QMRequestError";
    return {};
}

// One endpoint as it must appear on the wire, read from a plain socket.
struct WireCase {
    const char* name;
    std::string answer;
    // The address is passed in at call time because the capture's port is known only once it is
    // running.
    std::function<void(QMNetworkRequest&, const std::string& base)> call;
    std::string method;
    std::string target;
    Headers headers;  // after Host, in order, every one of them
    std::string body;
    // In seconds. It never appears on the wire, so it is compared with the request that
    // RecordingTransport kept.
    double timeout;
};

// The length is computed from the body, so the client knows where the answer ends: `true` gives
// `Content-Length: 4`. `Connection: close` says that the connection serves this one exchange.
std::string okAnswer(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// Runs one case from start to end: the capture listens first, the call goes to its address, and
// what arrived is compared field by field. SCOPED_TRACE adds the case's name to each failure,
// since all cases share these lines.
void checkWire(const WireCase& wire) {
    SCOPED_TRACE(wire.name);
    RawHttpCapture capture(okAnswer(wire.answer));
    auto transport = std::make_shared<RecordingTransport>();
    QMNetworkRequest network(transport);
    // A throw is recorded but does not stop the function, so the comparisons below still show what
    // was sent.
    EXPECT_NO_THROW(wire.call(network, capture.baseUrl()));
    const auto request = capture.request();
    EXPECT_EQ(request.method, wire.method);
    EXPECT_EQ(request.target, wire.target);
    // Host contains the capture's port and so cannot be part of the table; it is put in front of
    // the headers of the case.
    Headers expected{{"Host", "127.0.0.1:" + std::to_string(capture.port())}};
    expected.insert(expected.end(), wire.headers.begin(), wire.headers.end());
    // The lists have to match in full, order included. A header that libcurl added on its own
    // would fail here just as a missing one would.
    EXPECT_EQ(request.headers, expected);
    EXPECT_EQ(request.body, wire.body);
    // Exactly one send is expected, so a silent second attempt would fail. This has to be an
    // ASSERT, because the next line reads the first element.
    ASSERT_EQ(transport->requests.size(), 1u);
    EXPECT_EQ(transport->requests[0].timeoutSeconds, wire.timeout);
}

// Covers endpoints whose answers are raw bytes, one exact word or a plain list of texts.
TEST(NetworkRequestWireTest, PlainValueEndpoints) {
    const std::string json = "application/json";
    const WireCase cases[] = {
        {"pre-authorization",
         "any bytes",
         [](QMNetworkRequest& n, const std::string& base) {
             // This endpoint takes a complete URL, so the path and the query `x=1` have to arrive
             // unchanged. The base address already ends with a slash.
             EXPECT_EQ(n.sendNACPreAuthorizationRequest(base + "nac/receive?x=1", bytes("auth")),
                       bytes("any bytes"));
         },
         "POST",
         "/nac/receive?x=1",
         {{"Content-Type", json}, {"Content-Length", "4"}},
         "auth",
         50},
        {"tray entry received",
         "true",
         [](QMNetworkRequest& n, const std::string& base) {
             // The slashes inside the queue id have to arrive as `%2F`. The computer id `c 1`
             // keeps its space, because it travels as a header and not in the URL.
             n.sendUpdateApproveDatabase(base, "q/../1", "c 1", "k");
         },
         "PATCH",
         "/api/TrayPushNotification/UpdateLastTrayReceived/q%2F..%2F1",
         {{"AuthKey", "k"}, {"ComputerId", "c 1"}, {"Content-Type", json}, {"Content-Length", "0"}},
         "",
         180},
        {"end maintenance mode",
         "",
         [](QMNetworkRequest& n, const std::string& base) {
             // The plus sign is sent as `%2B`, since servers commonly read a bare plus in a query
             // as a space. The empty answer has to come back as empty bytes and not as an error.
             EXPECT_TRUE(n.sendEndMaintenanceMode(base, "c+1", "k", "m-1").empty());
         },
         "GET",
         "/api/maintenancemode?ComputerId=c%2B1",
         {{"AuthKey", "k"}, {"MaintenanceId", "m-1"}},
         "",
         180},
        {"with an empty maintenance id: the header goes out empty, not left out",
         "",
         [](QMNetworkRequest& n, const std::string& base) { n.sendEndMaintenanceMode(base, "c", "k", ""); },
         "GET",
         "/api/maintenancemode?ComputerId=c",
         {{"AuthKey", "k"}, {"MaintenanceId", ""}},
         "",
         180},
        {"baseline scan exclusions",
         R"(["/a"])",
         [](QMNetworkRequest& n, const std::string& base) {
             EXPECT_EQ(n.sendGetBaselineScanExcludedPaths(base, "c", "k"), std::vector<std::string>{"/a"});
         },
         "GET",
         "/api/Mac/BaselineScanList?ComputerId=c",
         {{"AuthKey", "k"}},
         "",
         180},
    };
    for (const auto& wire : cases) checkWire(wire);
}

// An answer that is enough for a check-in to decode. The wire test sends it as it stands, while
// the check-in test places it inside the server's state.
const char* const minimalCheckin =
    R"({"shouldRestart": false, "policyRefreshIntervalSeconds": 30, "policyVersion": 4, "storagePolicyVersion": 5,)"
    R"( "nacPolicyVersion": 6, "organizationId": "org"})";

TEST(NetworkRequestWireTest, IdentityAndSettingsEndpoints) {
    const std::string json = "application/json";
    const WireCase cases[] = {
        {"registration",
         "ComputerId:abc\r\nAuthKey:xyz",
         [](QMNetworkRequest& n, const std::string& base) {
             // The answer is lines of text and not JSON. Every parameter goes into the query with
             // escaping, `group+key` as `group%2Bkey` and `mac 1` as `mac%201`, and the request
             // has no header besides Host.
             const auto identity = n.sendRegisterComputerRequest(base, "group+key", "mac 1", "14.1", 2);
             EXPECT_EQ(identity.computerId, "abc");
             EXPECT_EQ(identity.authKey, "xyz");
         },
         "GET",
         "/registercomputer.ashx?key=group%2Bkey&hostname=mac%201&os=14.1&osTypeId=2",
         {},
         "",
         180},
        {"check-in",
         minimalCheckin,
         [](QMNetworkRequest& n, const std::string& base) {
             // All values travel in headers and the POST body stays empty. The two addresses share
             // one header as a compact JSON array, without a space after the comma.
             const auto checkin = n.sendCheckinRequest(base, "c", "mac", "14.1", "Apple M2", "4.2", "k",
                                                       {"10.0.0.1", "192.168.1.2"}, "Mac14,2");
             EXPECT_EQ(checkin.policyVersion, 4);
             EXPECT_EQ(checkin.organizationId, "org");
         },
         "POST",
         "/api/MacCheckin?ComputerId=c",
         {{"Hostname", "mac"},
          {"QMVersion", "4.2"},
          {"OS", "14.1"},
          {"CPU", "Apple M2"},
          {"AuthKey", "k"},
          {"ModelIdentifier", "Mac14,2"},
          {"LocalIPAddresses", R"(["10.0.0.1","192.168.1.2"])"},
          {"Content-Length", "0"}},
         "",
         180},
        {"authorization hosts",
         "[]",
         [](QMNetworkRequest& n, const std::string& base) {
             // The key belongs in the query for this endpoint, so the list of expected headers is
             // empty.
             EXPECT_TRUE(n.sendAuthorizationHostsRequest(base, "c", "k").empty());
         },
         "GET",
         "/api/networkaccesspolicy/getauthorizationhosts?ComputerId=c&AuthKey=k",
         {},
         "",
         180},
        {"tray queue",
         "[]",
         [](QMNetworkRequest& n, const std::string& base) {
             // The computer id is a path segment here, so its slashes have to be escaped for the
             // request to reach the right path.
             EXPECT_TRUE(n.sendApproveNotifications(base, "c/../x", "k").empty());
         },
         "GET",
         "/api/TrayPushNotification/GetTrayQueue/c%2F..%2Fx",
         {{"AuthKey", "k"}},
         "",
         180},
        {"configurations",
         "[]",
         [](QMNetworkRequest& n, const std::string& base) {
             EXPECT_TRUE(n.sendGetConfiguration(base, "c", "k", 2).empty());
         },
         "GET",
         "/api/Configuration?ComputerId=c",
         {{"AuthKey", "k"}, {"OSType", "2"}},
         "",
         180},
        {"elevation rules",
         "",
         [](QMNetworkRequest& n, const std::string& base) {
             // An empty answer means that there are no newer rules and has to give an empty
             // optional. Version 7 goes out as a header.
             EXPECT_FALSE(n.sendGetElevationConfigurationJSON(base, "c", "k", 7).has_value());
         },
         "GET",
         "/api/ElevationRules",
         {{"ComputerId", "c"}, {"AuthKey", "k"}, {"Version", "7"}},
         "",
         180},
    };
    for (const auto& wire : cases) checkWire(wire);
}

// Written out and not run through checkWire, because the expected QMAPIURL header depends on an
// address that exists only once the capture runs.
TEST(NetworkRequestWireTest, ServiceErrorReportWholeRequest) {
    RawHttpCapture capture(okAnswer(""));
    auto transport = std::make_shared<RecordingTransport>();
    QMNetworkRequest network(transport);
    // The query added here has to vanish from the request's target but stay in the QMAPIURL
    // header, which repeats the address as given.
    const std::string base = capture.baseUrl() + "?ignored=1";
    // The message has to arrive byte for byte, quotation marks included: two letters, a space and
    // the quoted word make the 11 bytes of Content-Length. The key holds `&` and `=` to show that
    // both are escaped in the query.
    network.sendReportServiceError(base, "c", "k&x=1", "4.2", "it \"failed\"");
    const auto request = capture.request();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/reporterrorjson.ashx?ComputerId=c&AuthKey=k%26x%3D1");
    EXPECT_EQ(request.headers, (Headers{{"Host", "127.0.0.1:" + std::to_string(capture.port())},
                                        {"QMVersion", "4.2"},
                                        {"QMAPIURL", base},
                                        {"Content-Type", "application/json"},
                                        {"Content-Length", "11"}}));
    EXPECT_EQ(request.body, "it \"failed\"");
    EXPECT_EQ(transport->requests.at(0).timeoutSeconds, 180);
}

class NetworkRequestTest : public ::testing::Test {
  protected:
    // Declared first because base asks it for its address during initialisation. GoogleTest builds
    // a new fixture for each test, so state and recorded requests do not carry over.
    TestServerProcess server;
    QMNetworkRequest network;
    std::string base = server.httpBaseUrl();
};

TEST_F(NetworkRequestTest, TrayEntryReceivedAcceptsExactlyTrue) {
    server.scriptAnswer("trayReceived", 200, "true");
    EXPECT_NO_THROW(network.sendUpdateApproveDatabase(base, "7", "c", "k"));
    // Each of these is close to the right word: another letter case, a line break after it,
    // nothing at all, a space before it. A comparison that trimmed or ignored case would accept
    // some of them.
    for (const std::string answer : {"True", "true\n", "", " true"}) {
        server.scriptAnswer("trayReceived", 200, answer);
        EXPECT_EQ(requestErrorText([&] { network.sendUpdateApproveDatabase(base, "7", "c", "k"); }),
                  "Bad response received. " + answer);
    }
    EXPECT_EQ(server.requests().back().path, "/api/TrayPushNotification/UpdateLastTrayReceived/7");
}

TEST_F(NetworkRequestTest, ServiceErrorReportSucceedsOnlyOnAnEmptyAnswer) {
    server.scriptAnswer("reportServiceError", 200, "");
    EXPECT_NO_THROW(network.sendReportServiceError(base, "c", "k", "1", "message"));
    server.scriptAnswer("reportServiceError", 200, " ");
    // The text ends in two spaces: the first belongs to the message, the second is the quoted
    // answer.
    EXPECT_EQ(requestErrorText([&] { network.sendReportServiceError(base, "c", "k", "1", "message"); }),
              "Bad response received.  ");
    // A bad status gives a different error, one that names the host and the status, and not the
    // complaint about an unexpected answer.
    server.scriptAnswer("reportServiceError", 500, "oops");
    EXPECT_EQ(requestErrorText([&] { network.sendReportServiceError(base, "c", "k", "1", "message"); }),
              "'127.0.0.1' Bad status code received from server 500. With data: oops");
}

TEST_F(NetworkRequestTest, JSONAnswersDecodeStrictlyAndWhole) {
    server.loadState(R"({"baselineScanExcludedPaths": []})");
    EXPECT_TRUE(network.sendGetBaselineScanExcludedPaths(base, "c", "k").empty());
    server.loadState(R"({"baselineScanExcludedPaths": ["/a", "/b"]})");
    EXPECT_EQ(network.sendGetBaselineScanExcludedPaths(base, "c", "k"),
              (std::vector<std::string>{"/a", "/b"}));

    // Each answer reaches another kind of decoder failure: a wrong element inside a good list,
    // text that is no JSON, and a null where a list is required.
    const std::pair<const char*, const char*> failures[] = {
        {R"(["/a", 3])", "Type mismatch: "}, {"not json", "Data corrupted: "}, {"null", "Value not found: "}};
    for (const auto& [answer, start] : failures) {
        server.scriptAnswer("baselineScanExcludedPaths", 200, answer);
        // requestErrorText cannot be used here, because it catches only QMRequestError and these
        // failures are JSONDecoderError.
        try {
            network.sendGetBaselineScanExcludedPaths(base, "c", "k");
            ADD_FAILURE() << answer;
        } catch (const JSONDecoderError& error) {
            // Only the start is compared, since the rest of the text describes the details of the
            // failure.
            EXPECT_TRUE(std::string(error.what()).starts_with(start)) << error.what();
        }
    }
}

// Answers every request with one fixed answer, without a server.
class AnsweringTransport : public QMHttpTransport {
  public:
    explicit AnsweringTransport(QMHttpResponse answer) : answer_(std::move(answer)) {}
    // Returns a copy, so the same answer can be given any number of times. The request and the
    // token are ignored, and the made-up host `h` is never looked up.
    QMHttpResponse send(const QMHttpRequest&, const QMCancellationToken&) override { return answer_; }

  private:
    QMHttpResponse answer_;
};

// An answer that is not what was asked for is quoted in part only: its error
// text goes into logs and reports, and the answer may be as large as the
// transport takes (64 MiB; one MiB shows it here).
TEST(NetworkRequestErrorTextTest, AnAnswerTooLargeOrInvalidIsQuotedOnlyInPartInItsError) {
    // 1 shifted by 20 is 1,048,576 bytes, far above the length to which a quote is cut.
    const std::size_t large = std::size_t{1} << 20;
    // The head counts towards the size, because resize fills only up to the total. A head of `["`
    // filled with `a` gives a list whose text is never closed.
    const auto answer = [](std::string_view head, std::size_t size, char fill) {
        std::string text(head);
        text.resize(size, fill);
        return bytes(text);
    };
    struct Case {
        const char* what;
        int status;
        QMBytes body;
        std::function<void(QMNetworkRequest&)> call;
        std::string start;
    };
    const auto endMaintenance = [](QMNetworkRequest& n) {
        n.sendEndMaintenanceMode("http://h/", "c", "k", "m");
    };
    const auto trayReceived = [](QMNetworkRequest& n) {
        n.sendUpdateApproveDatabase("http://h/", "7", "c", "k");
    };
    // Expects a list of texts, so it serves the cases in which decoding has to fail.
    const auto excludedPaths = [](QMNetworkRequest& n) {
        n.sendGetBaselineScanExcludedPaths("http://h/", "c", "k");
    };
    // The cases cover the places where an answer can enter an error text: the status check, the
    // comparison with an expected word, and the decoder. The `large - 2` leaves room for the two
    // quotation marks, so that those bodies also have the full size.
    const std::vector<Case> cases{
        {"a failure status", 500, answer("", large, 'x'), endMaintenance,
         "'h' Bad status code received from server 500. With data: xxx"},
        {"not the answer expected", 200, answer("", large, 't'), trayReceived, "Bad response received. ttt"},
        {"an unended text", 200, answer("[\"", large, 'a'), excludedPaths, "Data corrupted: "},
        {"a number for a text", 200, answer("[1", large, '1'), excludedPaths, "Data corrupted: "},
        {"a text for a list", 200, bytes("\"" + std::string(large - 2, 'a') + "\""), excludedPaths,
         "Type mismatch: "},
        {"a text for the application files", 200, bytes("\"" + std::string(large - 2, 'a') + "\""),
         [](QMNetworkRequest& n) {
             // This endpoint calls withBoundedDecodingError itself instead of going through
             // decoded, so its bound needs a case of its own.
             n.sendApplicationFilesForOrgRequest("http://h/", "c", "k", "4.2", 10, "1");
         },
         "Type mismatch: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QMNetworkRequest network(std::make_shared<AnsweringTransport>(QMHttpResponse{c.status, c.body}));
        std::string text;
        try {
            c.call(network);
            // Non-fatal, so text stays empty, the checks below fail as well, and the remaining
            // cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const std::exception& error) {
            // The cases throw different types, so the common base is caught and only the text is
            // judged.
            text = error.what();
        }
        // On a failure only the first 200 bytes are printed; otherwise the test's own output could
        // be a megabyte long.
        EXPECT_TRUE(text.starts_with(c.start)) << text.substr(0, 200);
        // Twice the quote's bound leaves room for the words around the quote, such as the host,
        // the status and the note of the size. An unbounded quote of one MiB is far beyond it.
        EXPECT_LE(text.size(), 2 * kQuotedAnswerBytes) << text.substr(0, 200);
    }
}

// Pins where a quote is cut. An answer up to the bound is quoted whole; a longer one ends at a
// whole character, followed by the size of the original answer in bytes.
TEST(NetworkRequestErrorTextTest, QuotesKeepTheStartOfAnAnswerWholeCharactersAndItsSize) {
    // The bound is 1024 bytes, as the case with one more byte shows: its note says 1025.
    const std::string x(kQuotedAnswerBytes, 'x');
    const std::string u = "\xC3\xBC";  // two bytes
    const std::string bad = "\xBC";    // alone, repaired as three
    const std::string replacement = "\xEF\xBF\xBD";
    struct Case {
        const char* what;
        std::string answer;
        std::string quote;
    };
    // In the case of a character across the bound, 1023 letters and a two-byte character make 1025
    // bytes. A cut at 1024 would split that character, so the quote stops after 1023.
    const std::vector<Case> cases{
        {"short", "oops", "oops"},
        {"at the bound", x, x},
        {"past the bound", x + "y", x + "... (1025 bytes)"},
        {"a character across the bound", x.substr(1) + u, x.substr(1) + "... (1025 bytes)"},
        {"repairs past the bound", std::string(400, bad[0]),
         [&] {
             std::string quote;
             // Each stray byte becomes three bytes when repaired, so 341 of them take 1023 bytes
             // and one more would pass 1024. The note still gives 400, the size before the repair.
             for (int i = 0; i < 341; ++i) quote += replacement;
             return quote + "... (400 bytes)";
         }()},
    };
    // Both functions have to agree on every case, although one takes the answer's bytes and the
    // other takes text.
    for (const Case& c : cases) {
        EXPECT_EQ(answerQuote(bytes(c.answer)), c.quote) << c.what;
        EXPECT_EQ(quotedPrefix(c.answer), c.quote) << c.what;
    }
}

// Only the system type varies. The wire test builds this request twice, once for the expected body
// and once for the call, and relies on both giving the same JSON.
QMPermissionRequest permissionRequest(std::int64_t osType) {
    QMPermissionAction action("/Applications/Tool.app", "p1", "ann", 2, QMHashBox(SHA256Hash()), "Tool", {},
                              "app-1", "2024-01-01T00:00:00", true, "", "", "execute", "Tool", SHA256Hash(),
                              osType);
    return QMPermissionRequest(true, "need it", "ann@example.com", false, std::move(action));
}

// Covers the uploads, the policy downloads, the access request and the service tags, including the
// calls with the time-out of 300 seconds.
TEST(NetworkRequestWireTest, EventAndPolicyEndpoints) {
    const std::string json = "application/json";
    // The expected body comes from the model's own encoder, so this test checks how the body is
    // carried, not what an event looks like. It relies on two equal events giving the same text.
    const std::string event = QMEvent::encodeList({QMEvent(QMBaselineComplete(), "M", "H")});
    // Written by hand and not encoded, so it pins the key names, their order and the file id being
    // text.
    const std::string versionsBody = R"([{"applicationId":"a1","applicationFileId":"7"}])";
    const std::string permissionBody = permissionRequest(2).toJSON().dump();
    const WireCase cases[] = {
        {"event upload",
         "whatever",
         [](QMNetworkRequest& n, const std::string& base) {
             // The answer `whatever` is no JSON, and the upload still has to succeed because the
             // content is not read.
             n.sendQMEventInfoRequest(base, "c", "mac", "k", {QMEvent(QMBaselineComplete(), "M", "H")});
         },
         "POST",
         "/api/MacServiceQuillmarkItems/Upload?ComputerId=c",
         {{"Hostname", "mac"},
          {"AuthKey", "k"},
          {"Content-Type", json},
          {"Content-Length", std::to_string(event.size())}},
         event,
         180},
        {"empty event upload",
         "",
         [](QMNetworkRequest& n, const std::string& base) {
             // An empty batch is not skipped: the request goes out with the two bytes `[]`.
             n.sendQMEventInfoRequest(base, "c", "mac", "k", {});
         },
         "POST",
         "/api/MacServiceQuillmarkItems/Upload?ComputerId=c",
         {{"Hostname", "mac"}, {"AuthKey", "k"}, {"Content-Type", json}, {"Content-Length", "2"}},
         "[]",
         180},
        {"network access policies",
         "[]",
         [](QMNetworkRequest& n, const std::string& base) {
             // The path begins with a capital `/API` here, and the comparison is exact, so the
             // letter case matters.
             EXPECT_TRUE(n.sendNetworkAccessPolicyRequest(base, "c", "k").empty());
         },
         "GET",
         "/API/NetworkAccessPolicy?ComputerId=c&AuthKey=k",
         {},
         "",
         180},
        {"storage policies",
         "[]",
         [](QMNetworkRequest& n, const std::string& base) {
             EXPECT_TRUE(n.sendStoragePolicyRequest(base, "c", "k").empty());
         },
         "GET",
         "/getstoragepolicyjson.ashx?ComputerId=c&AuthKey=k",
         {},
         "",
         180},
        {"application policies",
         "[]",
         [](QMNetworkRequest& n, const std::string& base) {
             EXPECT_TRUE(n.sendApplicationPolicyRequest(base, "c", "k", "4.2").empty());
         },
         "GET",
         "/api/MacPolicy?ComputerId=c",
         {{"AuthKey", "k"}, {"QMVersion", "4.2"}},
         "",
         300},
        {"organization files",
         "[]",
         [](QMNetworkRequest& n, const std::string& base) {
             // The page size and the file version travel as headers; only the computer id is in
             // the query.
             EXPECT_TRUE(n.sendApplicationFilesForOrgRequest(base, "c", "k", "4.2", 20000, "0").empty());
         },
         "GET",
         "/mac/MacApplicationFiles/GetByOrgId/?ComputerId=c",
         {{"AuthKey", "k"}, {"PageSize", "20000"}, {"QMVersion", "4.2"}, {"ApplicationFileVer", "0"}},
         "",
         300},
        {"packages of other organizations",
         "[]",
         [](QMNetworkRequest& n, const std::string& base) {
             // The inner braces build a single version with application id `a1` and file id `7`,
             // which has to give exactly versionsBody.
             EXPECT_TRUE(n.sendApplicationFilesRequest(base, "c", "k", 2, "4.2", 20000, {{"a1", "7"}}, false)
                             .empty());
         },
         "POST",
         "/mac/MacApplicationFiles/GetByAppId/?ComputerId=c",
         {{"AuthKey", "k"},
          {"OSType", "2"},
          {"PageSize", "20000"},
          {"QMVersion", "4.2"},
          {"Content-Type", json},
          {"Content-Length", std::to_string(versionsBody.size())}},
         versionsBody,
         300},
        {"built-in packages",
         "[]",
         [](QMNetworkRequest& n, const std::string& base) {
             // The flag set to true selects the service path. The empty list of versions is posted
             // as `[]`.
             EXPECT_TRUE(n.sendApplicationFilesRequest(base, "c", "k", 2, "4.2", 20000, {}, true).empty());
         },
         "POST",
         "/api/ServiceApplicationFiles/GetByAppId/?ComputerId=c",
         {{"AuthKey", "k"},
          {"OSType", "2"},
          {"PageSize", "20000"},
          {"QMVersion", "4.2"},
          {"Content-Type", json},
          {"Content-Length", "2"}},
         "[]",
         300},
        {"application versions",
         "null",
         [](QMNetworkRequest& n, const std::string& base) {
             // A null answer has to give an empty list here. The request carries a Content-Type
             // although it is a GET, but no Content-Length.
             EXPECT_TRUE(n.sendQMApplicationVersionsRequest(base, "c", 2, "4.2", "k", 31).empty());
         },
         "GET",
         "/api/ServiceApplicationFiles/ApplicationVersionsGet/?ComputerId=c",
         {{"AuthKey", "k"},
          {"OSType", "2"},
          {"QMVersion", "4.2"},
          {"AppFileVersion", "31"},
          {"Content-Type", json}},
         "",
         300},
        {"access request",
         R"({"approvalRequestId": "r1", "isBuiltIn": true})",
         [](QMNetworkRequest& n, const std::string& base) {
             const auto response = n.sendPermissionRequest(base, "c", "k", permissionRequest(2));
             EXPECT_EQ(response.approvalRequestId(), "r1");
             EXPECT_TRUE(response.isBuiltIn());
         },
         "POST",
         "/api/Request/Approval?ComputerId=c",
         {{"AuthKey", "k"},
          {"OSType", "2"},
          {"Content-Type", json},
          {"Content-Length", std::to_string(permissionBody.size())}},
         permissionBody,
         180},
        {"service tags",
         "[]",
         [](QMNetworkRequest& n, const std::string& base) {
             EXPECT_TRUE(n.sendGetServiceTag(base, "c", "k", 42).empty());
         },
         "GET",
         "/api/ServiceTag?ComputerId=c",
         {{"AuthKey", "k"}, {"TagItemId", "42"}},
         "",
         180},
    };
    for (const auto& wire : cases) checkWire(wire);
}

// Runs the four application endpoints against one loaded state, then against answers in the wrong
// key case and against null.
TEST_F(NetworkRequestTest, ApplicationPolicyAnswersAreConvertedInOrder) {
    nlohmann::json state;
    state["applicationPolicies"] = test::applicationPoliciesFixture(3);
    state["applicationFilesForOrg"] = test::applicationFilesFixture(4, false);
    // Six files spread over two packages, so the first package is expected to hold three. The
    // state below uses three packages for the other download, so a mix-up of the two would show in
    // the counts.
    state["builtInApplicationPackages"] = test::applicationPackagesFixture(6, true, 2);
    state["applicationPackages"] = test::applicationPackagesFixture(6, false, 3);
    // The JSON library reads a braced list of pairs that start with a text as an object, so this
    // becomes an array of two objects.
    state["applicationVersions"] = {{{"ApplicationId", "a1"}, {"ApplicationFileId", "7"}},
                                    {{"ApplicationId", "a2"}, {"ApplicationFileId", "9"}}};
    server.loadState(state.dump());

    const auto policies = network.sendApplicationPolicyRequest(base, "c", "k", "1");
    ASSERT_EQ(policies.size(), 3u);
    // The fixture's third policy is `policy-2`, so finding it at index 2 shows that the order was
    // kept.
    EXPECT_EQ(policies[2].policyId(), "policy-2");
    EXPECT_EQ(network.sendApplicationFilesForOrgRequest(base, "c", "k", "1", 20000, "0").size(), 4u);
    const auto builtIn = network.sendApplicationFilesRequest(base, "c", "k", 2, "1", 20000, {}, true);
    ASSERT_EQ(builtIn.size(), 2u);
    EXPECT_EQ(builtIn[0].applicationFiles().size(), 3u);
    EXPECT_EQ(network.sendApplicationFilesRequest(base, "c", "k", 2, "1", 20000, {}, false).size(), 3u);
    // Each download reads its own key case: camel case fails where Pascal case is expected.
    server.scriptAnswer("builtInApplicationPackages", 200,
                        test::applicationPackagesFixture(2, false, 1).dump());
    // The answer is well formed and only its keys have the other case, so the error comes from
    // strict key matching.
    EXPECT_THROW(network.sendApplicationFilesRequest(base, "c", "k", 2, "1", 20000, {}, true),
                 JSONDecoderError);
    const auto versions = network.sendQMApplicationVersionsRequest(base, "c", 2, "1", "k", 0);
    ASSERT_EQ(versions.size(), 2u);
    EXPECT_EQ(versions[1].applicationId(), "a2");
    EXPECT_EQ(versions[1].applicationFileId(), "9");

    // A JSON null is no list for files and packages, an empty one for versions.
    server.loadState(
        R"({"applicationFilesForOrg": null, "applicationPackages": null, "applicationVersions": null})");
    EXPECT_THROW(network.sendApplicationFilesForOrgRequest(base, "c", "k", "1", 20000, "0"),
                 JSONDecoderError);
    EXPECT_THROW(network.sendApplicationFilesRequest(base, "c", "k", 2, "1", 20000, {}, false),
                 JSONDecoderError);
    EXPECT_TRUE(network.sendQMApplicationVersionsRequest(base, "c", 2, "1", "k", 0).empty());
}

TEST_F(NetworkRequestTest, StorageAndNetworkPoliciesAndServiceTags) {
    nlohmann::json storage = nlohmann::json::array();
    // The ids run backwards on purpose for the check below: a list that was sorted along the way
    // would begin with `s1`.
    for (const char* id : {"s2", "s1"})
        storage.push_back({{"StoragePolicyId", id},
                           {"Users", "ann\r\n\r\nbob"},
                           {"Paths", "/Volumes/*"},
                           {"Processes", ""},
                           {"SerialNumber", ""},
                           {"ActionId", "2"},
                           {"LogAction", true},
                           {"DeviceType", "USB"},
                           {"PolicyType", "write"},
                           {"EncryptionOption", 1},
                           {"PolicyName", "P"},
                           {"RemotePresence", false}});
    nlohmann::json state;
    state["storagePolicies"] = storage;
    state["networkAccessPolicies"] = nlohmann::json::parse(R"([{"networkAccessPolicyId": "n1", "name": "N",
        "policyActionId": 2, "protocol": 1, "rules": []}])");
    state["serviceTags"] =
        nlohmann::json::parse(R"([{"tagItemId": 1, "tagId": "t", "value": "IPv4:10.0.0.0/8",
        "transactionTypeId": 1, "relatedTagItemId": 0}])");
    server.loadState(state.dump());

    const auto policies = network.sendStoragePolicyRequest(base, "c", "k");
    ASSERT_EQ(policies.size(), 2u);
    EXPECT_EQ(policies[0].storagePolicyId(), "s2");
    // Users arrives as one text with line breaks. The blank line between the two names has to
    // disappear and not become an empty user.
    EXPECT_EQ(policies[0].users(), (std::vector<std::string>{"ann", "bob"}));
    // at(0) throws on an empty list, so a missing element fails the test instead of reading past
    // the end.
    EXPECT_EQ(network.sendNetworkAccessPolicyRequest(base, "c", "k").at(0).networkAccessPolicyId(), "n1");
    EXPECT_EQ(network.sendGetServiceTag(base, "c", "k", 0).at(0).tagId(), "t");
}

TEST_F(NetworkRequestTest, EventUploadSucceedsOnAny2xx) {
    // Status 201 with a body that is no JSON: only the status decides whether an upload succeeded.
    server.scriptAnswer("eventUpload", 201, "not even json");
    EXPECT_NO_THROW(network.sendQMEventInfoRequest(base, "c", "h", "k", {}));
    EXPECT_EQ(server.requests().at(0).body, "[]");
}

TEST_F(NetworkRequestTest, AccessRequestCarriesTheActionsSystemType) {
    // 7 differs from the 2 used elsewhere, so a fixed system type in the request would be noticed.
    network.sendPermissionRequest(base, "c", "k", permissionRequest(7));
    EXPECT_EQ(server.requests().at(0).header("OSType"), "7");
    // The id is a number where text is required. The decoder has to refuse it and not convert it.
    server.scriptAnswer("permissionRequest", 200, R"({"approvalRequestId": 5, "isBuiltIn": true})");
    EXPECT_THROW(network.sendPermissionRequest(base, "c", "k", permissionRequest(2)), JSONDecoderError);
}

TEST_F(NetworkRequestTest, RegistrationAnswers) {
    struct Case {
        std::string answer;
        // Empty means that the call has to throw; otherwise it holds the expected computer id and
        // key.
        std::optional<std::pair<std::string, std::string>> identity;
    };
    // The table pins the line rules. A name has to stand at the very start of its line in exact
    // case, and a second colon spoils the line. The last of two equal names wins, and an empty
    // value is accepted. Vertical tab, form feed and the Unicode separators U+2028 and U+0085 end
    // a line, while spaces inside a value are kept. One literal is split before `AuthKey` because
    // its `A` would otherwise be read as part of the hexadecimal escape.
    const Case cases[] = {
        {"ComputerId:abc\r\nAuthKey:xyz", {{"abc", "xyz"}}},
        {"AuthKey:x:y\nComputerId:abc", std::nullopt},
        {"ComputerId:abc\nAuthKey:x:y", std::nullopt},
        {" ComputerId:abc\nAuthKey:k", std::nullopt},
        {"computerid:abc\nAuthKey:k", std::nullopt},
        {"ComputerId:a\nComputerId:b\nAuthKey:k", {{"b", "k"}}},
        {"ComputerId:\nAuthKey:", {{"", ""}}},
        {"ComputerId: a \vAuthKey:k\f", {{" a ", "k"}}},
        {"ComputerId:a\xE2\x80\xA8"
         "AuthKey:k\xC2\x85Other:1",
         {{"a", "k"}}},
        {"Other:1\nComputerId:a", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        // The answer is wrapped in JSON only to load it into the test server; the client gets the
        // bare text.
        server.loadState(nlohmann::json{{"registerComputer", c.answer}}.dump());
        if (c.identity) {
            const auto identity = network.sendRegisterComputerRequest(base, "key", "host", "os", 2);
            EXPECT_EQ(identity.computerId, c.identity->first) << c.answer;
            EXPECT_EQ(identity.authKey, c.identity->second) << c.answer;
        } else {
            EXPECT_EQ(
                requestErrorText([&] { network.sendRegisterComputerRequest(base, "key", "host", "os", 2); }),
                "Server returned unknown reponse")
                << c.answer;
        }
    }
    // A bad status has to be reported as such, with the body quoted, before the text is searched
    // for an identity.
    server.scriptAnswer("registerComputer", 500, "oops");
    EXPECT_EQ(requestErrorText([&] { network.sendRegisterComputerRequest(base, "key", "host", "os", 2); }),
              "'127.0.0.1' Bad status code received from server 500. With data: oops");
}

TEST_F(NetworkRequestTest, CheckinDecodesTheAnswerAndSendsAnEmptyAddressList) {
    // minimalCheckin is itself JSON text, so it is joined in as the value and not quoted.
    server.loadState(std::string(R"({"checkin": )") + minimalCheckin + "}");
    const auto checkin = network.sendCheckinRequest(base, "c", "h", "os", "cpu", "1", "k", {}, "model");
    EXPECT_EQ(checkin.policyRefreshIntervalSeconds, 30);
    // An empty address list is sent as `[]`; the header is not left out.
    EXPECT_EQ(server.requests().at(0).header("LocalIPAddresses"), "[]");

    // Fields that a check-in requires are absent, so the answer is refused and not filled with
    // defaults.
    server.scriptAnswer("checkin", 200, R"({"shouldRestart": false})");
    EXPECT_THROW(network.sendCheckinRequest(base, "c", "h", "os", "cpu", "1", "k", {}, "model"),
                 JSONDecoderError);
    // An address that cannot be written as JSON text fails before anything is sent.
    server.reset();
    // The byte 0xFF never occurs in valid UTF-8, so the JSON library cannot write it. The
    // exception is that library's own, so its type is left open here.
    EXPECT_ANY_THROW(network.sendCheckinRequest(base, "c", "h", "os", "cpu", "1", "k", {"\xFF"}, "model"));
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(NetworkRequestTest, ElevationRulesAreOptional) {
    // The value of `JSON` is a text that itself holds JSON. It is unescaped once and handed on as
    // text, not parsed any further.
    server.loadState(R"({"elevationRules": {"ElevationRuleId": 4, "JSON": "{\"rules\": []}"}})");
    const auto rules = network.sendGetElevationConfigurationJSON(base, "c", "k", 3);
    ASSERT_TRUE(rules.has_value());
    EXPECT_EQ(rules->version, 4);
    EXPECT_EQ(rules->json, R"({"rules": []})");
    // An empty text in the state makes the server answer with an empty body, which stands for no
    // newer rules.
    server.loadState(R"({"elevationRules": ""})");
    EXPECT_FALSE(network.sendGetElevationConfigurationJSON(base, "c", "k", 3).has_value());
    // One space is not an empty answer, so it reaches the decoder and fails there.
    server.scriptAnswer("elevationRules", 200, " ");
    EXPECT_THROW(network.sendGetElevationConfigurationJSON(base, "c", "k", 3), JSONDecoderError);
}

TEST_F(NetworkRequestTest, ListAnswersKeepTheServersOrder) {
    // The first host has no appliesToDisplayName and still has to decode, so that key may be
    // absent. The second host is marked deleted and stays in the list: dropping such entries is
    // left to the caller.
    server.loadState(R"({
        "authorizationHosts": [
            {"authorizationHostId": "h1", "host": "http://a", "keyword": "k", "appliesToId": "x",
             "appliesToType": 1, "deleted": false, "createdDate": "2024-01-01T00:00:00"},
            {"authorizationHostId": "h2", "host": "http://b", "keyword": "k", "appliesToId": "x",
             "appliesToType": 2, "appliesToDisplayName": "Group", "deleted": true, "createdDate": ""}],
        "configurations": [{"configurationType": 2, "configurationSettings": null}]})");
    const auto hosts = network.sendAuthorizationHostsRequest(base, "c", "k");
    ASSERT_EQ(hosts.size(), 2u);
    EXPECT_EQ(hosts[0].authorizationHostId, "h1");
    EXPECT_EQ(hosts[1].appliesToDisplayName, "Group");
    const auto configurations = network.sendGetConfiguration(base, "c", "k", 2);
    ASSERT_EQ(configurations.size(), 1u);
    // A null setting has to arrive as an unset optional and not as an error.
    EXPECT_FALSE(configurations[0].configurationSettings.has_value());
}

TEST_F(NetworkRequestTest, RawAnswersAreReturnedAsReceived) {
    // The length is given because the text starts with a zero byte, at which a plain conversion
    // would stop. The two raw bytes and the nine characters after them make 11.
    const std::string binary("\x00\xFF{not json", 11);
    server.scriptAnswer("nacPreAuthorization", 200, binary);
    EXPECT_EQ(network.sendNACPreAuthorizationRequest(base + "nac", bytes("auth")), bytes(binary));
    server.scriptAnswer("endMaintenanceMode", 200, binary);
    EXPECT_EQ(network.sendEndMaintenanceMode(base, "c", "k", "m"), bytes(binary));
    // The text gives no usable URL, so the failure is a QMRequestError and not an error of the
    // transfer.
    EXPECT_THROW(network.sendNACPreAuthorizationRequest("not a host", bytes("auth")), QMRequestError);
}

class UpdateServerTest : public ::testing::Test {
  protected:
    // Points the update host and the upload host at the same local server and names its CA file,
    // so that libcurl can verify the server's certificate.
    static std::shared_ptr<const QMServerSettings> settingsFor(const TestServerProcess& server) {
        QMServerSettings settings;
        settings.updateHost = "127.0.0.1:" + std::to_string(server.httpsPort());
        settings.uploadHost = settings.updateHost;
        settings.caFile = server.caFile().string();
        return std::make_shared<const QMServerSettings>(settings);
    }
    // Has to come first: the settings below read its HTTPS port and CA file, and members are
    // destroyed in reverse, so it outlives both users.
    TestServerProcess server{TestServerProcess::Options::withHttps()};
    // Installed before the request is made: its transport takes the CA file then.
    ScopedServerSettings scoped{settingsFor(server)};
    QMNetworkRequest network;
};

TEST_F(UpdateServerTest, UpdateCheckAsksTheUpdateServer) {
    server.loadState(R"({"updateCheck": "ABCDEF"})");
    EXPECT_EQ(network.isUpdateAvailable("c 1", "quillmark.app.zip", "arm64", "beta"), "ABCDEF");
    server.loadState(R"({"updateCheck": ""})");
    // An empty answer is passed on as an empty text and does not count as a failure.
    EXPECT_EQ(network.isUpdateAvailable("c", "f", "x", "p"), "");

    // The first of the two recorded calls, the one with the id `c 1`, whose space has to be sent
    // as `%20`.
    const auto request = server.requests().at(0);
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, "/api/GetFileSha256");
    EXPECT_EQ(request.query, "ComputerId=c%201");
    EXPECT_EQ(request.header("Filename"), "quillmark.app.zip");
    EXPECT_EQ(request.header("CPU"), "arm64");
    EXPECT_EQ(request.header("UpdatePath"), "beta");
}

TEST_F(UpdateServerTest, UploadSendsTheFileWithItsHashAndRequest) {
    test::TemporaryDirectory folder;
    const auto file = folder.path() / "blocked.bin";
    // Two control bytes and seven letters make 9. The stream is a temporary that closes at the end
    // of this statement, so the file is complete before the upload reads it.
    std::ofstream(file, std::ios::binary) << std::string("\x01\x02payload", 9);
    server.scriptAnswer("upload", 200, "ignored answer");
    network.uploadFile("request-9", "AB12", file);

    const auto request = server.requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/upload.ashx");
    EXPECT_EQ(request.query, "");
    EXPECT_EQ(request.body, std::string("\x01\x02payload", 9));
    Headers names;
    // Host and Content-Length are left out of the comparison, and sorting makes the order
    // irrelevant, so this checks that exactly the two named headers remain.
    for (const auto& [name, value] : request.headers)
        if (name != "Host" && name != "Content-Length") names.emplace_back(name, value);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (Headers{{"RequestId", "request-9"}, {"Sha256", "AB12"}}));

    EXPECT_THROW(network.uploadFile("r", "h", folder.path() / "missing"), QMTransportError);
    // A pipe in the file's place is refused at once instead of waiting for a writer.
    const auto pipe = folder.path() / "pipe";
    // Has to succeed before the next check means anything: without the pipe, that check would
    // merely repeat the case of the missing file.
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    EXPECT_THROW(network.uploadFile("r", "h", pipe), QMTransportError);
    // Still only the first upload: neither the missing file nor the pipe led to a request.
    EXPECT_EQ(server.requests().size(), 1u);
}

class DownloadTest : public NetworkRequestTest {
  protected:
    // Redirects the temporary folder for the whole process. The base class is built first, so its
    // server was already started with the old value.
    DownloadTest() {
        // The value is copied because the pointer from getenv may no longer be valid after setenv.
        if (const char* old = std::getenv("TMPDIR")) previous = old;
        setenv("TMPDIR", temporary.path().c_str(), 1);
    }
    ~DownloadTest() override {
        // A variable that was not set before has to be removed again; setting it to an empty text
        // would be a different state. This runs before the members are destroyed, so TMPDIR no
        // longer names the folder when that is deleted.
        if (previous)
            setenv("TMPDIR", previous->c_str(), 1);
        else
            unsetenv("TMPDIR");
    }
    // Counts every direct entry, files as well as folders. The empty braces stand for the end
    // iterator.
    size_t foldersLeft() const {
        return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(temporary.path()), {}));
    }
    test::TemporaryDirectory temporary;
    std::optional<std::string> previous;
};

TEST_F(DownloadTest, TheArchiveIsSavedInAFreshPrivateFolder) {
    server.loadState(R"({"updateDownload": "zip bytes"})");
    // The same URL is fetched twice so that the two results can be shown not to share a folder.
    const std::string first = network.downloadUpdateFile(base + "repository/mac/latest.zip");
    const std::string second = network.downloadUpdateFile(base + "repository/mac/latest.zip");
    for (const auto& path : {first, second}) {
        const std::filesystem::path saved(path);
        // The name is fixed: the URL ends in `latest.zip`, which does not appear in the saved
        // path.
        EXPECT_EQ(saved.filename(), "quillmark.app.zip");
        EXPECT_EQ(saved.parent_path().parent_path(), temporary.path());
        std::ifstream in(saved);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "zip bytes");
        struct stat status {};
        ASSERT_EQ(stat(saved.parent_path().c_str(), &status), 0);
        // The mask removes the file type bits from the mode. 0700 lets only the owner list, enter
        // or change the folder.
        EXPECT_EQ(status.st_mode & 0777, 0700u);
    }
    EXPECT_NE(std::filesystem::path(first).parent_path(), std::filesystem::path(second).parent_path());
    const auto request = server.requests().at(0);
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, "/repository/mac/latest.zip");
}

TEST_F(DownloadTest, OnlyStatus200IsADownload) {
    // 204 and 206 are success codes that other calls accept, but neither stands for a complete
    // archive, so both have to fail just as 404 does.
    for (int status : {204, 206, 404}) {
        server.scriptAnswer("updateDownload", status, "partial");
        EXPECT_EQ(requestErrorText([&] { network.downloadUpdateFile(base + "repository/mac/x.zip"); }),
                  "Server is unreachable")
            << status;
    }
    // A failed download must not leave its folder behind; after three failures the temporary
    // folder is still empty.
    EXPECT_EQ(foldersLeft(), 0u);
    EXPECT_THROW(network.downloadUpdateFile("::"), QMRequestError);
}

}  // namespace
}  // namespace qm
