#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/models/QMApplicationFile.h"
#include "shared/models/QMApplicationPackage.h"
#include "shared/models/QMApplicationPolicy.h"
#include "shared/models/QMApplicationVersion.h"
#include "shared/models/QMApproveResponse.h"
#include "shared/models/QMApprovedFile.h"
#include "shared/models/QMAuthorizationHosts.h"
#include "shared/models/QMCheckin.h"
#include "shared/models/QMConfiguration.h"
#include "shared/models/QMElevationConfigurationJSON.h"
#include "shared/models/QMEvent.h"
#include "shared/models/QMNetworkAccessPolicy.h"
#include "shared/models/QMPermissionRequest.h"
#include "shared/models/QMRegisterComputer.h"
#include "shared/models/QMServiceTagItem.h"
#include "shared/models/QMStoragePolicy.h"
#include "shared/server/QMCancellationToken.h"
#include "shared/server/QMHttpTransport.h"

namespace qm {

class QMRequestHelper;

// The client of the management server's API: one blocking call per endpoint,
// numbered 1 to 23 in declaration order. Each builds one request, sends it,
// checks the answer's status and turns the answer into a value. Nothing is
// kept between calls, cached, retried or logged: every failure reaches the
// caller (QMRequestError, QMTransportError, JSONDecoderError, or the JSON
// library's error when a body cannot be encoded, before anything is sent).
// Cancelling the token aborts the transfer with the transport's "cancelled"
// error. One instance may serve concurrent calls.
class QMNetworkRequest {
  public:
    // Sends through libcurl.
    QMNetworkRequest();
    // Sends through the given transport.
    explicit QMNetworkRequest(std::shared_ptr<QMHttpTransport> transport);
    virtual ~QMNetworkRequest();
    QMNetworkRequest(const QMNetworkRequest&) = delete;
    QMNetworkRequest& operator=(const QMNetworkRequest&) = delete;

    // GET "/registercomputer.ashx": registers the computer with the organisation's group key; returns its
    // identity.
    virtual QMRegisterComputer sendRegisterComputerRequest(const std::string& apiServer,
                                                           const std::string& key,
                                                           const std::string& hostname, const std::string& os,
                                                           std::int64_t osTypeId,
                                                           const QMCancellationToken& cancel = {});
    // POST "/api/MacServiceQuillmarkItems/Upload": uploads a batch of events.
    virtual void sendQMEventInfoRequest(const std::string& apiServer, const std::string& computerId,
                                        const std::string& hostname, const std::string& authKey,
                                        const std::vector<QMEvent>& qmEvents,
                                        const QMCancellationToken& cancel = {});
    // POST "/api/MacCheckin": checks the computer in and returns the server's instructions.
    virtual QMCheckin sendCheckinRequest(const std::string& apiServer, const std::string& computerId,
                                         const std::string& hostname, const std::string& os,
                                         const std::string& cpu, const std::string& qmVersion,
                                         const std::string& authKey, const std::vector<std::string>& localIps,
                                         const std::string& modelIdentifier,
                                         const QMCancellationToken& cancel = {});
    // GET "/api/networkaccesspolicy/getauthorizationhosts": the network access control authorization hosts.
    virtual std::vector<QMAuthorizationHosts> sendAuthorizationHostsRequest(
        const std::string& apiServer, const std::string& computerId, const std::string& authKey,
        const QMCancellationToken& cancel = {});
    // POST to an authorization host's own URL: posts `data` to the complete URL of an authorization host and
    // returns its answer unread.
    virtual QMBytes sendNACPreAuthorizationRequest(const std::string& host, const QMBytes& data,
                                                   const QMCancellationToken& cancel = {});
    // GET "/API/NetworkAccessPolicy": the network access policies.
    virtual std::vector<QMNetworkAccessPolicy> sendNetworkAccessPolicyRequest(
        const std::string& apiServer, const std::string& computerId, const std::string& authKey,
        const QMCancellationToken& cancel = {});
    // GET "/getstoragepolicyjson.ashx": the storage control policies, converted to the form the agent keeps.
    virtual std::vector<QMStoragePolicy> sendStoragePolicyRequest(const std::string& apiServer,
                                                                  const std::string& computerId,
                                                                  const std::string& authKey,
                                                                  const QMCancellationToken& cancel = {});

    // GET "/api/MacPolicy": the application control policies, in the server's order.
    virtual std::vector<QMApplicationPolicy> sendApplicationPolicyRequest(
        const std::string& apiServer, const std::string& computerId, const std::string& authKey,
        const std::string& qmVersion, const QMCancellationToken& cancel = {});
    // GET "/mac/MacApplicationFiles/GetByOrgId/": the application files of the computer's own organization.
    virtual std::vector<QMApplicationFile> sendApplicationFilesForOrgRequest(
        const std::string& apiServer, const std::string& computerId, const std::string& authKey,
        const std::string& qmVersion, std::int64_t pageSize, const std::string& appFileVersion,
        const QMCancellationToken& cancel = {});
    // POST "/mac/MacApplicationFiles/GetByAppId/" (built-in: "/api/ServiceApplicationFiles/GetByAppId/"): the
    // application packages of the given versions, built-in ones or those of other organizations.
    virtual std::vector<QMApplicationPackage> sendApplicationFilesRequest(
        const std::string& apiServer, const std::string& computerId, const std::string& authKey,
        std::int64_t osType, const std::string& qmVersion, std::int64_t pageSize,
        const std::vector<QMApplicationVersion>& applicationVersions, bool isBuiltInDownload,
        const QMCancellationToken& cancel = {});
    // GET "/api/ServiceApplicationFiles/ApplicationVersionsGet/": the application versions the computer
    // needs.
    virtual std::vector<QMApplicationVersion> sendQMApplicationVersionsRequest(
        const std::string& apiServer, const std::string& computerId, std::int64_t osType,
        const std::string& qmVersion, const std::string& authKey, std::int64_t applicationFileVersion,
        const QMCancellationToken& cancel = {});

    // GET the update archive's URL: saves the update archive in a fresh private folder and returns the file's
    // path.
    virtual std::string downloadUpdateFile(const std::string& downloadUrl,
                                           const QMCancellationToken& cancel = {});
    // POST to the upload server: posts the file's contents to the upload server.
    virtual void uploadFile(const std::string& requestId, const std::string& sha256HexStr,
                            const std::filesystem::path& fileUrl, const QMCancellationToken& cancel = {});
    // GET "/api/GetFileSha256" on the update server: the update server's answer text (the current archive's
    // hash).
    virtual std::string isUpdateAvailable(const std::string& computerId, const std::string& filename,
                                          const std::string& cpu, const std::string& updatePath,
                                          const QMCancellationToken& cancel = {});

    // POST "/api/Request/Approval": sends an access request for a blocked item.
    virtual QMApproveResponse sendPermissionRequest(const std::string& apiServer,
                                                    const std::string& computerId, const std::string& authKey,
                                                    const QMPermissionRequest& permissionRequest,
                                                    const QMCancellationToken& cancel = {});
    // GET "/api/TrayPushNotification/GetTrayQueue/<computer>": the tray notifications waiting for this
    // computer.
    virtual std::vector<QMApprovedFile> sendApproveNotifications(const std::string& apiServer,
                                                                 const std::string& computerId,
                                                                 const std::string& authKey,
                                                                 const QMCancellationToken& cancel = {});
    // PATCH "/api/TrayPushNotification/UpdateLastTrayReceived/<queue entry>": tells the server that tray
    // queue entry `queueId` arrived.
    virtual void sendUpdateApproveDatabase(const std::string& apiServer, const std::string& queueId,
                                           const std::string& computerId, const std::string& authKey,
                                           const QMCancellationToken& cancel = {});
    // GET "/api/maintenancemode": asks the server to end a maintenance mode; returns the answer unread.
    virtual QMBytes sendEndMaintenanceMode(const std::string& apiServer, const std::string& computerId,
                                           const std::string& authKey, const std::string& maintenanceId,
                                           const QMCancellationToken& cancel = {});
    // GET "/api/Mac/BaselineScanList": the paths that the baseline scan leaves out.
    virtual std::vector<std::string> sendGetBaselineScanExcludedPaths(const std::string& apiServer,
                                                                      const std::string& computerId,
                                                                      const std::string& authKey,
                                                                      const QMCancellationToken& cancel = {});
    // GET "/api/ServiceTag": the service tag items after `tagItemId`, in the server's order.
    virtual std::vector<QMServiceTagItem> sendGetServiceTag(const std::string& apiServer,
                                                            const std::string& computerId,
                                                            const std::string& authKey,
                                                            std::int64_t tagItemId,
                                                            const QMCancellationToken& cancel = {});
    // GET "/api/Configuration": the server configurations for this kind of system.
    virtual std::vector<QMConfiguration> sendGetConfiguration(const std::string& apiServer,
                                                              const std::string& computerId,
                                                              const std::string& authKey, std::int64_t osType,
                                                              const QMCancellationToken& cancel = {});
    // POST "/reporterrorjson.ashx": reports a service error; succeeds only on an empty answer.
    virtual void sendReportServiceError(const std::string& apiServer, const std::string& computerId,
                                        const std::string& authKey, const std::string& qmVersion,
                                        const std::string& errorMessage,
                                        const QMCancellationToken& cancel = {});
    // GET "/api/ElevationRules": the elevation rules document, none when the server has no newer one.
    virtual std::optional<QMElevationConfigurationJSON> sendGetElevationConfigurationJSON(
        const std::string& apiServer, const std::string& computerId, const std::string& authKey,
        std::int64_t version, const QMCancellationToken& cancel = {});

  private:
    std::unique_ptr<QMRequestHelper> requestHelper_;
};

}  // namespace qm
