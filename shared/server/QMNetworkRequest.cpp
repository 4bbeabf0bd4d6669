/*
 * Carries out the server calls of the agent's registration, reporting and policy fetching. Each
 * one builds a URL, fills a request, moves it into the shared request helper and, where an answer
 * is wanted, turns its bytes into a model or hands them back raw. Registration comes first in
 * practice: it yields the computer id and key that the later calls, apart from pre-authorization,
 * take as arguments. Nothing here stores them, so the caller must. The calls share only the
 * helper, and failures leave as exceptions.
 */
#include "shared/server/QMNetworkRequest.h"

#include <map>
#include <utility>

#include "shared/foundation/QMJSONEncoding.h"
#include "shared/models/QMApiStoragePolicy.h"
#include "shared/server/QMCurlTransport.h"
#include "shared/server/QMNetworkRequestSupport.h"

// Registration, check-in, event upload, network access control and storage
// policies (endpoints 1 to 7).

namespace qm {

using namespace request_detail;

namespace {

// The width of the line break that starts at `position`, 0 when none does:
// line feed, carriage return, vertical tab, form feed, next line, line and
// paragraph separator. A carriage return and line feed are two breaks.
size_t lineBreakWidth(std::string_view text, size_t position) {
    // The position must lie inside the text, which the caller's loop condition ensures.
    const char c = text[position];
    if (c == '\n' || c == '\r' || c == '\v' || c == '\f') return 1;
    // The remaining breaks are matched by their UTF-8 bytes. A sequence cut off at the end of the
    // text does not match, and so counts as ordinary text.
    const std::string_view rest = text.substr(position);
    if (rest.starts_with("\xC2\x85")) return 2;
    if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) return 3;
    return 0;
}

// The "name:value" lines of a registration answer; a line with no colon or
// with more than one is skipped, nothing is trimmed, a later name wins.
std::map<std::string, std::string, std::less<>> registrationPairs(std::string_view text) {
    // The transparent comparison lets find take a literal without building a string for it.
    std::map<std::string, std::string, std::less<>> pairs;
    const auto take = [&pairs](std::string_view line) {
        // "AuthKey:k" is kept and "AuthKey:" gives an empty value, but "AuthKey:a:b" is dropped
        // whole, so a value can never hold a colon.
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || line.find(':', colon + 1) != std::string_view::npos) return;
        // The strings are copied because the map is still used after the temporary holding the
        // answer is gone.
        pairs.insert_or_assign(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
    };
    // With "ComputerId:7\r\nAuthKey:k", the break at 12 yields the first pair, the one at 13
    // yields an empty line that is skipped, and the next line starts at 14.
    size_t lineStart = 0;
    for (size_t position = 0; position < text.size();) {
        if (const size_t width = lineBreakWidth(text, position)) {
            take(text.substr(lineStart, position - lineStart));
            position += width;
            lineStart = position;
        } else {
            // Going byte by byte cannot find a break inside another character, since C2 and E2
            // only ever begin a UTF-8 sequence.
            ++position;
        }
    }
    // The last line needs no break after it. When the text is empty or ends in a break, this takes
    // an empty line, which has no colon and is skipped.
    take(text.substr(lineStart));
    return pairs;
}

}  // namespace

// The curl transport takes its CA file from the settings when it is made here, so a later change
// of that setting does not reach an existing object.
QMNetworkRequest::QMNetworkRequest() : QMNetworkRequest(std::make_shared<QMCurlTransport>()) {}

QMNetworkRequest::QMNetworkRequest(std::shared_ptr<QMHttpTransport> transport)
    : requestHelper_(std::make_unique<QMRequestHelper>(std::move(transport))) {}

// Destroying the unique_ptr needs the complete QMRequestHelper type, which is available here.
QMNetworkRequest::~QMNetworkRequest() = default;

QMRegisterComputer QMNetworkRequest::sendRegisterComputerRequest(const std::string& apiServer,
                                                                 const std::string& key,
                                                                 const std::string& hostname,
                                                                 const std::string& os, std::int64_t osTypeId,
                                                                 const QMCancellationToken& cancel) {
    const std::string url = QMRequestHelper::buildURL(
        apiServer, "/registercomputer.ashx",
        QMQueryItems{
            {"key", key}, {"hostname", hostname}, {"os", os}, {"osTypeId", std::to_string(osTypeId)}});
    auto request =
        makeRequest(url, QMNetworkConfig::GetRequestType, QMNetworkConfig::RequestTimeout3Minutes, {});
    const auto pairs = registrationPairs(answerText(requestHelper_->sendRequest(std::move(request), cancel)));
    const auto computerId = pairs.find("ComputerId");
    const auto authKey = pairs.find("AuthKey");
    // Names match exactly, case and spaces included, so " AuthKey:k" counts as missing. Only
    // presence is checked: an empty id or key passes. Other pairs in the answer are ignored.
    if (computerId == pairs.end() || authKey == pairs.end())
        throw QMRequestError(QMRequestError::Case::badResponseData);
    return QMRegisterComputer(computerId->second, authKey->second);
}

void QMNetworkRequest::sendQMEventInfoRequest(const std::string& apiServer, const std::string& computerId,
                                              const std::string& hostname, const std::string& authKey,
                                              const std::vector<QMEvent>& qmEvents,
                                              const QMCancellationToken& cancel) {
    const std::string url = QMRequestHelper::buildURL(apiServer, "/api/MacServiceQuillmarkItems/Upload",
                                                      QMQueryItems{{"ComputerId", computerId}});
    auto request = makeRequest(url, QMNetworkConfig::PostRequestType, QMNetworkConfig::RequestTimeout3Minutes,
                               {{"Hostname", hostname}, {"AuthKey", authKey}, jsonContentType()},
                               bytesOf(QMEvent::encodeList(qmEvents)));
    // The answer is discarded, so returning without an exception is the sign of success. An empty
    // event list is not singled out and is still posted.
    requestHelper_->sendRequest(std::move(request), cancel);
}

QMCheckin QMNetworkRequest::sendCheckinRequest(const std::string& apiServer, const std::string& computerId,
                                               const std::string& hostname, const std::string& os,
                                               const std::string& cpu, const std::string& qmVersion,
                                               const std::string& authKey,
                                               const std::vector<std::string>& localIps,
                                               const std::string& modelIdentifier,
                                               const QMCancellationToken& cancel) {
    const std::string url =
        QMRequestHelper::buildURL(apiServer, "/api/MacCheckin", QMQueryItems{{"ComputerId", computerId}});
    const std::string addresses = encodeJSON(localIps).dump();
    // Although this is a POST, no body is passed: the id is in the query and everything else goes
    // in headers.
    auto request = makeRequest(url, QMNetworkConfig::PostRequestType, QMNetworkConfig::RequestTimeout3Minutes,
                               {{"Hostname", hostname},
                                {"QMVersion", qmVersion},
                                {"OS", os},
                                {"CPU", cpu},
                                {"AuthKey", authKey},
                                {"ModelIdentifier", modelIdentifier},
                                {"LocalIPAddresses", addresses}});
    return decoded<QMCheckin>(requestHelper_->sendRequest(std::move(request), cancel));
}

std::vector<QMAuthorizationHosts> QMNetworkRequest::sendAuthorizationHostsRequest(
    const std::string& apiServer, const std::string& computerId, const std::string& authKey,
    const QMCancellationToken& cancel) {
    const std::string url =
        QMRequestHelper::buildURL(apiServer, "/api/networkaccesspolicy/getauthorizationhosts",
                                  QMQueryItems{{"ComputerId", computerId}, {"AuthKey", authKey}});
    auto request =
        makeRequest(url, QMNetworkConfig::GetRequestType, QMNetworkConfig::RequestTimeout3Minutes, {});
    return decoded<std::vector<QMAuthorizationHosts>>(
        requestHelper_->sendRequest(std::move(request), cancel));
}

QMBytes QMNetworkRequest::sendNACPreAuthorizationRequest(const std::string& host, const QMBytes& data,
                                                         const QMCancellationToken& cancel) {
    // Here the host is a complete URL of its own, so it is checked rather than joined to a server
    // path, and no computer id or key is added. The length header is counted from the same bytes
    // that form the body; change one only with the other. The time-out is 50 seconds instead of
    // 180.
    auto request = makeRequest(
        QMRequestHelper::checkedURL(host), QMNetworkConfig::PostRequestType,
        QMNetworkConfig::NACRequestTimeout,
        {jsonContentType(), {std::string(QMNetworkConfig::ContentLengthKey), std::to_string(data.size())}},
        data);
    // The bytes are returned undecoded, leaving their meaning to the caller.
    return requestHelper_->sendRequest(std::move(request), cancel);
}

std::vector<QMNetworkAccessPolicy> QMNetworkRequest::sendNetworkAccessPolicyRequest(
    const std::string& apiServer, const std::string& computerId, const std::string& authKey,
    const QMCancellationToken& cancel) {
    const std::string url =
        QMRequestHelper::buildURL(apiServer, "/API/NetworkAccessPolicy",
                                  QMQueryItems{{"ComputerId", computerId}, {"AuthKey", authKey}});
    auto request =
        makeRequest(url, QMNetworkConfig::GetRequestType, QMNetworkConfig::RequestTimeout3Minutes, {});
    return decoded<std::vector<QMNetworkAccessPolicy>>(
        requestHelper_->sendRequest(std::move(request), cancel));
}

std::vector<QMStoragePolicy> QMNetworkRequest::sendStoragePolicyRequest(const std::string& apiServer,
                                                                        const std::string& computerId,
                                                                        const std::string& authKey,
                                                                        const QMCancellationToken& cancel) {
    const std::string url =
        QMRequestHelper::buildURL(apiServer, "/getstoragepolicyjson.ashx",
                                  QMQueryItems{{"ComputerId", computerId}, {"AuthKey", authKey}});
    auto request =
        makeRequest(url, QMNetworkConfig::GetRequestType, QMNetworkConfig::RequestTimeout3Minutes, {});
    // Decoding goes through the API's own type first and is then converted, so callers depend on
    // QMStoragePolicy and not on the form the server sends.
    return converted<QMStoragePolicy>(
        decoded<std::vector<QMApiStoragePolicy>>(requestHelper_->sendRequest(std::move(request), cancel)));
}

}  // namespace qm
