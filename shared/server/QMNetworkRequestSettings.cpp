/*
 * Sends the calls that concern users, settings and reports, each through requestHelper_ with the
 * three-minute time-out and without state between them. They differ mainly in how the answer is
 * judged: it is decoded as JSON, compared with one exact text, handed back raw, or, for the
 * elevation rules, taken as absent when empty. They also differ in where the identity travels,
 * which may be the query, a header or a path segment, so the URL and header lines cannot be copied
 * from one call to another unchecked.
 */
#include <nlohmann/json.hpp>

#include "shared/server/QMNetworkRequest.h"
#include "shared/server/QMNetworkRequestSupport.h"

// Access requests, tray notifications, maintenance modes, baseline scan
// exclusions, service tags, configurations, error reports and elevation rules
// (endpoints 15 to 23).

namespace qm {

using namespace request_detail;

QMApproveResponse QMNetworkRequest::sendPermissionRequest(const std::string& apiServer,
                                                          const std::string& computerId,
                                                          const std::string& authKey,
                                                          const QMPermissionRequest& permissionRequest,
                                                          const QMCancellationToken& cancel) {
    const std::string url = QMRequestHelper::buildURL(apiServer, "/api/Request/Approval",
                                                      QMQueryItems{{"ComputerId", computerId}});
    // The body is encoded before the request is built, so text that the JSON library refuses, such
    // as invalid UTF-8, ends the call with nothing sent.
    QMBytes body = bytesOf(permissionRequest.toJSON().dump());
    // OSType is read from the nested action and not from a parameter: an action with osType 7
    // sends `OSType: 7`. Content-Length is not set here, unlike in the application package call,
    // yet it is added before the request reaches the wire.
    auto request = makeRequest(url, QMNetworkConfig::PostRequestType, QMNetworkConfig::RequestTimeout3Minutes,
                               {{"AuthKey", authKey},
                                {"OSType", std::to_string(permissionRequest.action.osType)},
                                jsonContentType()},
                               std::move(body));
    // Decoding is strict about types. An approvalRequestId that arrives as the number 5 and not as
    // text throws JSONDecoderError.
    return decoded<QMApproveResponse>(requestHelper_->sendRequest(std::move(request), cancel));
}

std::vector<QMApprovedFile> QMNetworkRequest::sendApproveNotifications(const std::string& apiServer,
                                                                       const std::string& computerId,
                                                                       const std::string& authKey,
                                                                       const QMCancellationToken& cancel) {
    // The id is part of the path here, so it has to be escaped as one segment. `c/../x` becomes
    // `c%2F..%2Fx`; unescaped, its slashes would select another path.
    const std::string url = QMRequestHelper::buildURL(
        apiServer, "/api/TrayPushNotification/GetTrayQueue/" + QMRequestHelper::pathSegment(computerId));
    auto request = makeRequest(url, QMNetworkConfig::GetRequestType, QMNetworkConfig::RequestTimeout3Minutes,
                               {{"AuthKey", authKey}});
    return decoded<std::vector<QMApprovedFile>>(requestHelper_->sendRequest(std::move(request), cancel));
}

void QMNetworkRequest::sendUpdateApproveDatabase(const std::string& apiServer, const std::string& queueId,
                                                 const std::string& computerId, const std::string& authKey,
                                                 const QMCancellationToken& cancel) {
    // The queue entry takes the path segment, which is why the computer id moves into a header
    // below. `q/../1` is sent as `q%2F..%2F1`.
    const std::string url =
        QMRequestHelper::buildURL(apiServer, "/api/TrayPushNotification/UpdateLastTrayReceived/" +
                                                 QMRequestHelper::pathSegment(queueId));
    // No body is passed, so the PATCH goes out with the JSON content type and a Content-Length of
    // 0.
    auto request =
        makeRequest(url, QMNetworkConfig::PatchRequestType, QMNetworkConfig::RequestTimeout3Minutes,
                    {{"AuthKey", authKey}, {"ComputerId", computerId}, jsonContentType()});
    // A good status is not enough. `True`, `true` with a line break after it, and an empty answer
    // all throw QMRequestError.
    expectAnswer(requestHelper_->sendRequest(std::move(request), cancel), "true");
}

QMBytes QMNetworkRequest::sendEndMaintenanceMode(const std::string& apiServer, const std::string& computerId,
                                                 const std::string& authKey, const std::string& maintenanceId,
                                                 const QMCancellationToken& cancel) {
    const std::string url = QMRequestHelper::buildURL(apiServer, "/api/maintenancemode",
                                                      QMQueryItems{{"ComputerId", computerId}});
    // An empty maintenanceId is still sent, as a header with an empty value; it is not left out.
    auto request = makeRequest(url, QMNetworkConfig::GetRequestType, QMNetworkConfig::RequestTimeout3Minutes,
                               {{"AuthKey", authKey}, {"MaintenanceId", maintenanceId}});
    // The bytes are not interpreted, so an empty or binary answer is a normal result. The caller
    // has to judge the content.
    return requestHelper_->sendRequest(std::move(request), cancel);
}

std::vector<std::string> QMNetworkRequest::sendGetBaselineScanExcludedPaths(
    const std::string& apiServer, const std::string& computerId, const std::string& authKey,
    const QMCancellationToken& cancel) {
    const std::string url = QMRequestHelper::buildURL(apiServer, "/api/Mac/BaselineScanList",
                                                      QMQueryItems{{"ComputerId", computerId}});
    auto request = makeRequest(url, QMNetworkConfig::GetRequestType, QMNetworkConfig::RequestTimeout3Minutes,
                               {{"AuthKey", authKey}});
    // One bad element fails the whole list: `["/a", 3]` throws and does not return `/a` alone, so
    // the caller never works with a shortened exclusion list.
    return decoded<std::vector<std::string>>(requestHelper_->sendRequest(std::move(request), cancel));
}

std::vector<QMServiceTagItem> QMNetworkRequest::sendGetServiceTag(const std::string& apiServer,
                                                                  const std::string& computerId,
                                                                  const std::string& authKey,
                                                                  std::int64_t tagItemId,
                                                                  const QMCancellationToken& cancel) {
    const std::string url =
        QMRequestHelper::buildURL(apiServer, "/api/ServiceTag", QMQueryItems{{"ComputerId", computerId}});
    auto request = makeRequest(url, QMNetworkConfig::GetRequestType, QMNetworkConfig::RequestTimeout3Minutes,
                               {{"AuthKey", authKey}, {"TagItemId", std::to_string(tagItemId)}});
    return decoded<std::vector<QMServiceTagItem>>(requestHelper_->sendRequest(std::move(request), cancel));
}

std::vector<QMConfiguration> QMNetworkRequest::sendGetConfiguration(const std::string& apiServer,
                                                                    const std::string& computerId,
                                                                    const std::string& authKey,
                                                                    std::int64_t osType,
                                                                    const QMCancellationToken& cancel) {
    const std::string url =
        QMRequestHelper::buildURL(apiServer, "/api/Configuration", QMQueryItems{{"ComputerId", computerId}});
    auto request = makeRequest(url, QMNetworkConfig::GetRequestType, QMNetworkConfig::RequestTimeout3Minutes,
                               {{"AuthKey", authKey}, {"OSType", std::to_string(osType)}});
    // A configuration whose configurationSettings is null is accepted and arrives with that field
    // unset, so callers have to test it before use.
    return decoded<std::vector<QMConfiguration>>(requestHelper_->sendRequest(std::move(request), cancel));
}

void QMNetworkRequest::sendReportServiceError(const std::string& apiServer, const std::string& computerId,
                                              const std::string& authKey, const std::string& qmVersion,
                                              const std::string& errorMessage,
                                              const QMCancellationToken& cancel) {
    // This endpoint takes the key in the query and not in a header, so it depends on buildURL's
    // escaping: `k&x=1` becomes `k%26x%3D1` and cannot split into a second parameter.
    const std::string url = QMRequestHelper::buildURL(
        apiServer, "/reporterrorjson.ashx", QMQueryItems{{"ComputerId", computerId}, {"AuthKey", authKey}});
    // QMAPIURL carries apiServer exactly as the caller gave it. A query on that address is dropped
    // from the request's URL by buildURL but stays in this header.
    auto request = makeRequest(url, QMNetworkConfig::PostRequestType, QMNetworkConfig::RequestTimeout3Minutes,
                               {{"QMVersion", qmVersion}, {"QMAPIURL", apiServer}, jsonContentType()},
                               bytesOf(errorMessage));
    // Even a single space in the answer counts as a failure and throws QMRequestError.
    expectAnswer(requestHelper_->sendRequest(std::move(request), cancel), "");
}

std::optional<QMElevationConfigurationJSON> QMNetworkRequest::sendGetElevationConfigurationJSON(
    const std::string& apiServer, const std::string& computerId, const std::string& authKey,
    std::int64_t version, const QMCancellationToken& cancel) {
    // Unlike its neighbours, this URL has no query; the computer id travels as a header beside the
    // key and the version.
    const std::string url = QMRequestHelper::buildURL(apiServer, "/api/ElevationRules");
    auto request =
        makeRequest(url, QMNetworkConfig::GetRequestType, QMNetworkConfig::RequestTimeout3Minutes,
                    {{"ComputerId", computerId}, {"AuthKey", authKey}, {"Version", std::to_string(version)}});
    const QMBytes answer = requestHelper_->sendRequest(std::move(request), cancel);
    // This check has to come before decoding, because empty text is not valid JSON and would
    // throw. Only a zero-length answer counts: a single space goes on to the decoder and fails
    // there.
    if (answer.empty()) return std::nullopt;
    return decoded<QMElevationConfigurationJSON>(answer);
}

}  // namespace qm
