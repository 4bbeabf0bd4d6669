#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/server/QMCancellationToken.h"
#include "shared/server/QMHttpTransport.h"

namespace qm {

class QMRequestHelper;

// The client of the management server's API: one blocking call per endpoint.
// Each builds one request, sends it, checks the answer's status and turns the
// answer into a value. Nothing is kept between calls, cached, retried or
// logged: every failure reaches the caller (QMRequestError, QMTransportError,
// JSONDecoderError, or the JSON library's error when a body cannot be
// encoded). Cancelling the token aborts the transfer with the transport's
// "cancelled" error. One instance may serve concurrent calls.
class QMNetworkRequest {
public:
    // Sends through libcurl.
    QMNetworkRequest();
    // Sends through the given transport.
    explicit QMNetworkRequest(std::shared_ptr<QMHttpTransport> transport);
    virtual ~QMNetworkRequest();
    QMNetworkRequest(const QMNetworkRequest&) = delete;
    QMNetworkRequest& operator=(const QMNetworkRequest&) = delete;

    // 5: posts `data` to the complete URL of an authorization host and returns its answer unread.
    virtual QMBytes sendNACPreAuthorizationRequest(const std::string& host, const QMBytes& data,
                                                   const QMCancellationToken& cancel = {});

    // 12: saves the update archive in a fresh private folder and returns the file's path.
    virtual std::string downloadUpdateFile(const std::string& downloadUrl, const QMCancellationToken& cancel = {});
    // 13: posts the file's contents to the upload server.
    virtual void uploadFile(const std::string& requestId, const std::string& sha256HexStr,
                            const std::filesystem::path& fileUrl, const QMCancellationToken& cancel = {});
    // 14: the update server's answer text (the current archive's hash).
    virtual std::string isUpdateAvailable(const std::string& computerId, const std::string& filename,
                                          const std::string& cpu, const std::string& updatePath,
                                          const QMCancellationToken& cancel = {});

    // 17: tells the server that tray queue entry `queueId` arrived.
    virtual void sendUpdateApproveDatabase(const std::string& apiServer, const std::string& queueId,
                                           const std::string& computerId, const std::string& authKey,
                                           const QMCancellationToken& cancel = {});
    // 18: asks the server to end a maintenance mode; returns the answer unread.
    virtual QMBytes sendEndMaintenanceMode(const std::string& apiServer, const std::string& computerId,
                                           const std::string& authKey, const std::string& maintenanceId,
                                           const QMCancellationToken& cancel = {});

    // 19: the paths that the baseline scan leaves out.
    virtual std::vector<std::string> sendGetBaselineScanExcludedPaths(const std::string& apiServer,
                                                                      const std::string& computerId,
                                                                      const std::string& authKey,
                                                                      const QMCancellationToken& cancel = {});
    // 22: reports a service error; succeeds only on an empty answer.
    virtual void sendReportServiceError(const std::string& apiServer, const std::string& computerId,
                                        const std::string& authKey, const std::string& qmVersion,
                                        const std::string& errorMessage, const QMCancellationToken& cancel = {});

private:
    std::unique_ptr<QMRequestHelper> requestHelper_;
};

}  // namespace qm
