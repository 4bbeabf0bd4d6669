#include <stdlib.h>

#include <cerrno>
#include <system_error>

#include "platform/root/EnvironmentSetting.h"
#include "shared/server/QMNetworkRequest.h"
#include "shared/server/QMNetworkRequestSupport.h"

// The update download, the file upload and the update check (endpoints 12 to
// 14), which talk to the update and upload servers, not the API server.

namespace qm {

using namespace request_detail;

namespace {

// Downloads and uploads of files get a minute without progress.
constexpr double TransferTimeout = 60;

// A folder made for one download, removed again unless the download is kept.
class PrivateFolder {
  public:
    PrivateFolder() {
        std::string pattern = (temporaryDirectory() / "quillmark-update-XXXXXX").string();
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

}  // namespace

std::string QMNetworkRequest::downloadUpdateFile(const std::string& downloadUrl,
                                                 const QMCancellationToken& cancel) {
    auto request = makeRequest(QMRequestHelper::checkedURL(downloadUrl), QMNetworkConfig::GetRequestType,
                               TransferTimeout, {});
    PrivateFolder folder;
    const std::filesystem::path download = folder.path() / "download";
    request.saveBodyTo = download;
    const QMHttpResponse response = requestHelper_->transport().send(request, cancel);
    if (response.statusCode && *response.statusCode != 200)
        throw QMRequestError(QMRequestError::Case::badRequestResponse);

    // The folder is new and private: nothing can stand at the destination.
    const std::filesystem::path destination = folder.path() / QMNetworkConfig::UpdateFilename;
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
    const std::string url = QMRequestHelper::buildURL(
        QMNetworkConfig::Urls::CheckUpdate(), "/api/GetFileSha256", QMQueryItems{{"ComputerId", computerId}});
    auto request = makeRequest(url, QMNetworkConfig::GetRequestType, QMNetworkConfig::RequestTimeout3Minutes,
                               {{"Filename", filename}, {"CPU", cpu}, {"UpdatePath", updatePath}});
    return answerText(requestHelper_->sendRequest(std::move(request), cancel));
}

}  // namespace qm
