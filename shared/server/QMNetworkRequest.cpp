#include "shared/server/QMNetworkRequest.h"

#include <stdlib.h>

#include <map>

#include <system_error>
#include <utility>

#include "shared/foundation/QMJSONDecoding.h"
#include "shared/foundation/QMJSONEncoding.h"
#include "shared/server/QMCurlTransport.h"
#include "shared/server/QMNetworkConfig.h"
#include "shared/server/QMRequestError.h"
#include "shared/server/QMRequestHelper.h"

namespace qm {

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Downloads and uploads of files get a minute without progress.
constexpr double TransferTimeout = 60;

QMHttpRequest makeRequest(std::string url, std::string_view method, double timeout, Headers headers,
                          std::optional<QMBytes> body = std::nullopt) {
    QMHttpRequest request;
    request.url = std::move(url);
    request.method = std::string(method);
    request.timeoutSeconds = timeout;
    request.headers = std::move(headers);
    request.body = std::move(body);
    return request;
}

QMBytes bytesOf(std::string_view text) { return QMBytes(text.begin(), text.end()); }

std::string header(std::string_view value) { return std::string(value); }

// A folder made for one download, removed again unless the download is kept.
class PrivateFolder {
public:
    PrivateFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quillmark-update-XXXXXX").string();
        // mkdtemp makes the folder 0700 under a name nobody else can hold.
        if (!mkdtemp(pattern.data()))
            throw std::filesystem::filesystem_error("cannot make a download folder", pattern,
                                                    std::error_code(errno, std::generic_category()));
        path_ = pattern;
    }
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    ~PrivateFolder() {
        if (keep_) return;
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }
    void keep() { keep_ = true; }

private:
    std::filesystem::path path_;
    bool keep_ = false;
};

void expectAnswer(const QMBytes& answer, std::string_view expected) {
    const std::string text = answerText(answer);
    if (text != expected) throw QMRequestError::custom("Bad response received. " + text);
}

// Every JSON answer goes through the one strict decoder, so that a failure
// carries its full description.
template <class T>
T decoded(const QMBytes& answer) {
    return decodeWithFullErrorDescription<T>(std::string_view(reinterpret_cast<const char*>(answer.data()), answer.size()));
}

// The width of the line break that starts at `position`, 0 when none does:
// line feed, carriage return, vertical tab, form feed, next line, line and
// paragraph separator. A carriage return and line feed are two breaks.
size_t lineBreakWidth(std::string_view text, size_t position) {
    const char c = text[position];
    if (c == '\n' || c == '\r' || c == '\v' || c == '\f') return 1;
    const std::string_view rest = text.substr(position);
    if (rest.starts_with("\xC2\x85")) return 2;
    if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) return 3;
    return 0;
}

// The "name:value" lines of a registration answer; a line with no colon or
// with more than one is skipped, nothing is trimmed, a later name wins.
std::map<std::string, std::string, std::less<>> registrationPairs(std::string_view text) {
    std::map<std::string, std::string, std::less<>> pairs;
    const auto take = [&pairs](std::string_view line) {
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || line.find(':', colon + 1) != std::string_view::npos) return;
        pairs.insert_or_assign(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
    };
    size_t lineStart = 0;
    for (size_t position = 0; position < text.size();) {
        if (const size_t width = lineBreakWidth(text, position)) {
            take(text.substr(lineStart, position - lineStart));
            position += width;
            lineStart = position;
        } else {
            ++position;
        }
    }
    take(text.substr(lineStart));
    return pairs;
}

}  // namespace

QMNetworkRequest::QMNetworkRequest() : QMNetworkRequest(std::make_shared<QMCurlTransport>()) {}

QMNetworkRequest::QMNetworkRequest(std::shared_ptr<QMHttpTransport> transport)
    : requestHelper_(std::make_unique<QMRequestHelper>(std::move(transport))) {}

QMNetworkRequest::~QMNetworkRequest() = default;

QMBytes QMNetworkRequest::sendNACPreAuthorizationRequest(const std::string& host, const QMBytes& data,
                                                         const QMCancellationToken& cancel) {
    auto request = makeRequest(QMRequestHelper::checkedURL(host), QMNetworkConfig::PostRequestType,
                               QMNetworkConfig::NACRequestTimeout,
                               {{header(QMNetworkConfig::ContentTypeKey), header(QMNetworkConfig::ContentTypeJson)},
                                {header(QMNetworkConfig::ContentLengthKey), std::to_string(data.size())}},
                               data);
    return requestHelper_->sendRequest(std::move(request), cancel);
}

std::string QMNetworkRequest::downloadUpdateFile(const std::string& downloadUrl, const QMCancellationToken& cancel) {
    auto request = makeRequest(QMRequestHelper::checkedURL(downloadUrl), QMNetworkConfig::GetRequestType,
                               TransferTimeout, {});
    PrivateFolder folder;
    const std::filesystem::path download = folder.path() / "download";
    request.saveBodyTo = download;
    const QMHttpResponse response = requestHelper_->transport().send(request, cancel);
    if (response.statusCode && *response.statusCode != 200)
        throw QMRequestError(QMRequestError::Case::badRequestResponse);

    const std::filesystem::path destination = folder.path() / QMNetworkConfig::UpdateFilename;
    if (std::filesystem::exists(std::filesystem::symlink_status(destination))) std::filesystem::remove(destination);
    std::filesystem::rename(download, destination);
    folder.keep();
    return destination.string();
}

void QMNetworkRequest::uploadFile(const std::string& requestId, const std::string& sha256HexStr,
                                  const std::filesystem::path& fileUrl, const QMCancellationToken& cancel) {
    auto request = makeRequest(QMRequestHelper::checkedURL(QMNetworkConfig::Urls::UploadFile()),
                               QMNetworkConfig::PostRequestType, TransferTimeout,
                               {{"Sha256", sha256HexStr}, {"RequestId", requestId}});
    requestHelper_->uploadRequest(std::move(request), fileUrl, cancel);
}

std::string QMNetworkRequest::isUpdateAvailable(const std::string& computerId, const std::string& filename,
                                                const std::string& cpu, const std::string& updatePath,
                                                const QMCancellationToken& cancel) {
    const std::string url = QMRequestHelper::buildURL(QMNetworkConfig::Urls::CheckUpdate(), "/api/GetFileSha256",
                                                      QMQueryItems{{"ComputerId", computerId}});
    auto request = makeRequest(url, QMNetworkConfig::GetRequestType, QMNetworkConfig::RequestTimeout3Minutes,
                               {{"Filename", filename}, {"CPU", cpu}, {"UpdatePath", updatePath}});
    return answerText(requestHelper_->sendRequest(std::move(request), cancel));
}

void QMNetworkRequest::sendUpdateApproveDatabase(const std::string& apiServer, const std::string& queueId,
                                                 const std::string& computerId, const std::string& authKey,
                                                 const QMCancellationToken& cancel) {
    const std::string url = QMRequestHelper::buildURL(
        apiServer, "/api/TrayPushNotification/UpdateLastTrayReceived/" + QMRequestHelper::pathSegment(queueId));
    auto request = makeRequest(
        url, QMNetworkConfig::PatchRequestType, QMNetworkConfig::RequestTimeout3Minutes,
        {{"AuthKey", authKey},
         {"ComputerId", computerId},
         {header(QMNetworkConfig::ContentTypeKey), header(QMNetworkConfig::ContentTypeJson)}});
    expectAnswer(requestHelper_->sendRequest(std::move(request), cancel), "true");
}

QMBytes QMNetworkRequest::sendEndMaintenanceMode(const std::string& apiServer, const std::string& computerId,
                                                 const std::string& authKey, const std::string& maintenanceId,
                                                 const QMCancellationToken& cancel) {
    const std::string url =
        QMRequestHelper::buildURL(apiServer, "/api/maintenancemode", QMQueryItems{{"ComputerId", computerId}});
    auto request = makeRequest(url, QMNetworkConfig::GetRequestType, QMNetworkConfig::RequestTimeout3Minutes,
                               {{"AuthKey", authKey}, {"MaintenanceId", maintenanceId}});
    return requestHelper_->sendRequest(std::move(request), cancel);
}

std::vector<std::string> QMNetworkRequest::sendGetBaselineScanExcludedPaths(const std::string& apiServer,
                                                                            const std::string& computerId,
                                                                            const std::string& authKey,
                                                                            const QMCancellationToken& cancel) {
    const std::string url =
        QMRequestHelper::buildURL(apiServer, "/api/Mac/BaselineScanList", QMQueryItems{{"ComputerId", computerId}});
    auto request = makeRequest(url, QMNetworkConfig::GetRequestType, QMNetworkConfig::RequestTimeout3Minutes,
                               {{"AuthKey", authKey}});
    return decoded<std::vector<std::string>>(requestHelper_->sendRequest(std::move(request), cancel));
}

void QMNetworkRequest::sendReportServiceError(const std::string& apiServer, const std::string& computerId,
                                              const std::string& authKey, const std::string& qmVersion,
                                              const std::string& errorMessage, const QMCancellationToken& cancel) {
    const std::string url = QMRequestHelper::buildURL(apiServer, "/reporterrorjson.ashx",
                                                      QMQueryItems{{"ComputerId", computerId}, {"AuthKey", authKey}});
    auto request = makeRequest(
        url, QMNetworkConfig::PostRequestType, QMNetworkConfig::RequestTimeout3Minutes,
        {{"QMVersion", qmVersion},
         {"QMAPIURL", apiServer},
         {header(QMNetworkConfig::ContentTypeKey), header(QMNetworkConfig::ContentTypeJson)}},
        bytesOf(errorMessage));
    expectAnswer(requestHelper_->sendRequest(std::move(request), cancel), "");
}

QMRegisterComputer QMNetworkRequest::sendRegisterComputerRequest(const std::string& apiServer, const std::string& key,
                                                                 const std::string& hostname, const std::string& os,
                                                                 std::int64_t osTypeId,
                                                                 const QMCancellationToken& cancel) {
    const std::string url = QMRequestHelper::buildURL(
        apiServer, "/registercomputer.ashx",
        QMQueryItems{{"key", key}, {"hostname", hostname}, {"os", os}, {"osTypeId", std::to_string(osTypeId)}});
    auto request = makeRequest(url, QMNetworkConfig::GetRequestType, QMNetworkConfig::RequestTimeout3Minutes, {});
    const auto pairs = registrationPairs(answerText(requestHelper_->sendRequest(std::move(request), cancel)));
    const auto computerId = pairs.find("ComputerId");
    const auto authKey = pairs.find("AuthKey");
    if (computerId == pairs.end() || authKey == pairs.end())
        throw QMRequestError(QMRequestError::Case::badResponseData);
    return QMRegisterComputer(computerId->second, authKey->second);
}

QMCheckin QMNetworkRequest::sendCheckinRequest(const std::string& apiServer, const std::string& computerId,
                                               const std::string& hostname, const std::string& os,
                                               const std::string& cpu, const std::string& qmVersion,
                                               const std::string& authKey, const std::vector<std::string>& localIps,
                                               const std::string& modelIdentifier,
                                               const QMCancellationToken& cancel) {
    const std::string url =
        QMRequestHelper::buildURL(apiServer, "/api/MacCheckin", QMQueryItems{{"ComputerId", computerId}});
    const std::string addresses = encodeJSON(localIps).dump();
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

std::vector<QMAuthorizationHosts> QMNetworkRequest::sendAuthorizationHostsRequest(const std::string& apiServer,
                                                                                  const std::string& computerId,
                                                                                  const std::string& authKey,
                                                                                  const QMCancellationToken& cancel) {
    const std::string url =
        QMRequestHelper::buildURL(apiServer, "/api/networkaccesspolicy/getauthorizationhosts",
                                  QMQueryItems{{"ComputerId", computerId}, {"AuthKey", authKey}});
    auto request = makeRequest(url, QMNetworkConfig::GetRequestType, QMNetworkConfig::RequestTimeout3Minutes, {});
    return decoded<std::vector<QMAuthorizationHosts>>(requestHelper_->sendRequest(std::move(request), cancel));
}

std::vector<QMApprovedFile> QMNetworkRequest::sendApproveNotifications(const std::string& apiServer,
                                                                       const std::string& computerId,
                                                                       const std::string& authKey,
                                                                       const QMCancellationToken& cancel) {
    const std::string url = QMRequestHelper::buildURL(
        apiServer, "/api/TrayPushNotification/GetTrayQueue/" + QMRequestHelper::pathSegment(computerId));
    auto request = makeRequest(url, QMNetworkConfig::GetRequestType, QMNetworkConfig::RequestTimeout3Minutes,
                               {{"AuthKey", authKey}});
    return decoded<std::vector<QMApprovedFile>>(requestHelper_->sendRequest(std::move(request), cancel));
}

std::vector<QMConfiguration> QMNetworkRequest::sendGetConfiguration(const std::string& apiServer,
                                                                    const std::string& computerId,
                                                                    const std::string& authKey, std::int64_t osType,
                                                                    const QMCancellationToken& cancel) {
    const std::string url =
        QMRequestHelper::buildURL(apiServer, "/api/Configuration", QMQueryItems{{"ComputerId", computerId}});
    auto request = makeRequest(url, QMNetworkConfig::GetRequestType, QMNetworkConfig::RequestTimeout3Minutes,
                               {{"AuthKey", authKey}, {"OSType", std::to_string(osType)}});
    return decoded<std::vector<QMConfiguration>>(requestHelper_->sendRequest(std::move(request), cancel));
}

std::optional<QMElevationConfigurationJSON> QMNetworkRequest::sendGetElevationConfigurationJSON(
    const std::string& apiServer, const std::string& computerId, const std::string& authKey, std::int64_t version,
    const QMCancellationToken& cancel) {
    const std::string url = QMRequestHelper::buildURL(apiServer, "/api/ElevationRules");
    auto request = makeRequest(url, QMNetworkConfig::GetRequestType, QMNetworkConfig::RequestTimeout3Minutes,
                               {{"ComputerId", computerId}, {"AuthKey", authKey}, {"Version", std::to_string(version)}});
    const QMBytes answer = requestHelper_->sendRequest(std::move(request), cancel);
    if (answer.empty()) return std::nullopt;
    return decoded<QMElevationConfigurationJSON>(answer);
}

}  // namespace qm
