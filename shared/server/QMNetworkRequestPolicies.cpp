/*
 * Fetches the application control data in four blocking calls of one shape: the computer id goes
 * into the query, the other parameters go into headers, requestHelper_ sends the request, and the
 * answer's bytes are decoded. Policies and versions are parsed into API model types and then
 * converted element by element, while files and packages go through decoders of their own whose
 * result is returned without that step. No state passes from one call to the next, so a caller
 * that turns a version list into a package request has to carry the list itself.
 */
#include "shared/foundation/QMJSONEncoding.h"
#include "shared/models/QMApiApplicationFile.h"
#include "shared/models/QMApiApplicationPolicy.h"
#include "shared/models/QMApiApplicationVersion.h"
#include "shared/server/QMNetworkRequest.h"
#include "shared/server/QMNetworkRequestSupport.h"

// The application control policy: policies, files, packages and versions
// (endpoints 8 to 11), all with the long time-out.

namespace qm {

using namespace request_detail;

std::vector<QMApplicationPolicy> QMNetworkRequest::sendApplicationPolicyRequest(
    const std::string& apiServer, const std::string& computerId, const std::string& authKey,
    const std::string& qmVersion, const QMCancellationToken& cancel) {
    const std::string url =
        QMRequestHelper::buildURL(apiServer, "/api/MacPolicy", QMQueryItems{{"ComputerId", computerId}});
    auto request = makeRequest(url, QMNetworkConfig::GetRequestType, QMNetworkConfig::RequestTimeout5Minutes,
                               {{"AuthKey", authKey}, {"QMVersion", qmVersion}});
    // The answer is parsed as a list of QMApiApplicationPolicy, and each element then constructs
    // one QMApplicationPolicy. `[]` therefore gives an empty vector, while a JSON null throws,
    // because the list type is not optional here.
    return converted<QMApplicationPolicy>(decoded<std::vector<QMApiApplicationPolicy>>(
        requestHelper_->sendRequest(std::move(request), cancel)));
}

std::vector<QMApplicationFile> QMNetworkRequest::sendApplicationFilesForOrgRequest(
    const std::string& apiServer, const std::string& computerId, const std::string& authKey,
    const std::string& qmVersion, std::int64_t pageSize, const std::string& appFileVersion,
    const QMCancellationToken& cancel) {
    const std::string url = QMRequestHelper::buildURL(apiServer, "/mac/MacApplicationFiles/GetByOrgId/",
                                                      QMQueryItems{{"ComputerId", computerId}});
    auto request = makeRequest(url, QMNetworkConfig::GetRequestType, QMNetworkConfig::RequestTimeout5Minutes,
                               {{"AuthKey", authKey},
                                {"PageSize", std::to_string(pageSize)},
                                {"QMVersion", qmVersion},
                                {"ApplicationFileVer", appFileVersion}});
    // The view handed to the decoder points into this buffer, so the buffer has to live until
    // decoding has finished.
    const QMBytes answer = requestHelper_->sendRequest(std::move(request), cancel);
    // This path does not use decoded<T>, so the wrapper which that helper applies by itself is
    // written out. Without it, a decoding error could carry the text of a very large answer.
    return withBoundedDecodingError([&] {
        return decodeApplicationFilesAnswer(
            std::string_view(reinterpret_cast<const char*>(answer.data()), answer.size()));
    });
}

std::vector<QMApplicationPackage> QMNetworkRequest::sendApplicationFilesRequest(
    const std::string& apiServer, const std::string& computerId, const std::string& authKey,
    std::int64_t osType, const std::string& qmVersion, std::int64_t pageSize,
    const std::vector<QMApplicationVersion>& applicationVersions, bool isBuiltInDownload,
    const QMCancellationToken& cancel) {
    // The flag picks the path here and the expected key case at the decoder below. The two choices
    // belong together: an answer in the other key case ends in a JSONDecoderError.
    const std::string url =
        QMRequestHelper::buildURL(apiServer,
                                  isBuiltInDownload ? "/api/ServiceApplicationFiles/GetByAppId/"
                                                    : "/mac/MacApplicationFiles/GetByAppId/",
                                  QMQueryItems{{"ComputerId", computerId}});
    // The ordered JSON type keeps keys in the order in which they are written instead of sorting
    // them. An empty list still makes a body, the two bytes `[]`.
    QMBytes body = bytesOf(encodeJSON<nlohmann::ordered_json>(applicationVersions).dump());
    // The size is taken before the call because the body is moved into another argument of
    // makeRequest. The order in which arguments are initialised is not fixed, so reading the size
    // there could see an emptied vector.
    const std::string length = std::to_string(body.size());
    auto request = makeRequest(url, QMNetworkConfig::PostRequestType, QMNetworkConfig::RequestTimeout5Minutes,
                               {{"AuthKey", authKey},
                                {"OSType", std::to_string(osType)},
                                {"PageSize", std::to_string(pageSize)},
                                {"QMVersion", qmVersion},
                                jsonContentType(),
                                {std::string(QMNetworkConfig::ContentLengthKey), length}},
                               std::move(body));
    const QMBytes answer = requestHelper_->sendRequest(std::move(request), cancel);
    // Built-in applications come with Pascal-case keys, the others with camel case.
    return withBoundedDecodingError([&] {
        return decodeApplicationPackagesAnswer(
            std::string_view(reinterpret_cast<const char*>(answer.data()), answer.size()), isBuiltInDownload);
    });
}

// The version is an integer sent as `AppFileVersion`, whereas the call for the organization's
// files takes ready text and sends it as `ApplicationFileVer`. The two header names are not
// interchangeable.
std::vector<QMApplicationVersion> QMNetworkRequest::sendQMApplicationVersionsRequest(
    const std::string& apiServer, const std::string& computerId, std::int64_t osType,
    const std::string& qmVersion, const std::string& authKey, std::int64_t applicationFileVersion,
    const QMCancellationToken& cancel) {
    const std::string url =
        QMRequestHelper::buildURL(apiServer, "/api/ServiceApplicationFiles/ApplicationVersionsGet/",
                                  QMQueryItems{{"ComputerId", computerId}});
    auto request = makeRequest(url, QMNetworkConfig::GetRequestType, QMNetworkConfig::RequestTimeout5Minutes,
                               {{"AuthKey", authKey},
                                {"OSType", std::to_string(osType)},
                                {"QMVersion", qmVersion},
                                {"AppFileVersion", std::to_string(applicationFileVersion)},
                                jsonContentType()});
    // A JSON null is an empty answer here.
    const auto versions = decoded<std::optional<std::vector<QMApiApplicationVersion>>>(
        requestHelper_->sendRequest(std::move(request), cancel));
    // An answer of `[]` passes this line and is converted to an empty vector, so the caller cannot
    // tell it from null.
    if (!versions) return {};
    return converted<QMApplicationVersion>(*versions);
}

}  // namespace qm
