#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "agent/core/SessionStorage.h"
#include "agent/sync/CancellableTask.h"
#include "shared/base/LogSink.h"
#include "shared/models/QMApplicationFile.h"
#include "shared/models/QMApplicationPackage.h"
#include "shared/models/QMApplicationVersion.h"
#include "shared/policy/PolicyUpdateResult.h"
#include "shared/server/QMNetworkRequest.h"
#include "shared/stores/ApplicationFilesPersistentStorage.h"

namespace qm {

// Fetches the application policies, the application files they need and the
// version records that let the next download fetch only what is new. Files
// come from three places: the computer's own organisation (paged after one
// cursor per API source), the parent organisations whose policies name an
// application (per application), and the built-in applications (per
// application, guided by the apps server's catalogue). It only downloads;
// its caller stores the result. One download runs at a time.
class ApplicationPolicyDownloader {
  public:
    static constexpr std::int64_t kPageSize = 20000;
    static constexpr std::int64_t kOSType = 2;
    // The organisation whose policies name built-in applications.
    static constexpr const char* kBuiltInOrganizationId = "6b1d42c8-93e5-4f0a-b7d6-5c2e8a91f403";

    // Key (an API source or an application id) to where its next download continues.
    using VersionMap = std::map<std::string, QMApplicationVersion>;
    using Result = std::pair<PolicyUpdateResult, std::optional<ApplicationPolicies>>;
    using Packages = std::pair<std::vector<QMApplicationPackage>, std::vector<QMApplicationVersion>>;

    explicit ApplicationPolicyDownloader(
        ApiSourceFunction apiSource,
        std::shared_ptr<QMNetworkRequest> network = std::make_shared<QMNetworkRequest>(),
        std::shared_ptr<SessionStorage> session = SessionStorage::shared(), LogSink log = systemLogSink());
    ~ApplicationPolicyDownloader();
    ApplicationPolicyDownloader(const ApplicationPolicyDownloader&) = delete;
    ApplicationPolicyDownloader& operator=(const ApplicationPolicyDownloader&) = delete;

    // Blocks until the download ends; never throws. `known` holds what the
    // caller has (its files are not read). Policies are fetched when none are
    // known or `downloadPolicies` is set; with `useStoredVersions` the files
    // continue from the known versions, else everything comes again.
    // `maxBuiltInVersions` is the newest built-in file identifier held per
    // application. Stopping `caller` cancels the download: (canceled, none).
    Result downloadApplicationPolicies(ApplicationPolicies known, bool downloadPolicies,
                                       bool useStoredVersions,
                                       std::map<std::string, std::int64_t> maxBuiltInVersions,
                                       std::stop_token caller = {});

    bool isPolicyUpdateRunning() const { return isPolicyUpdateRunning_.load(); }

    // A key's version in a version map: "0" when the key is absent; none when
    // the text is not a decimal integer (an optional sign, then digits).
    static std::optional<std::int64_t> versionNumber(const std::string& key, const VersionMap& versions);
    // The largest integer identifier of the records, never below 0.
    static std::int64_t maxApplicationFileVersion(const std::vector<QMApplicationVersion>& versions);
    // The application ids of the built-in organisation's policies and those of
    // other organisations than `ownOrganizationId`, each once, in first-seen order.
    struct ApplicationIds {
        std::vector<std::string> builtIn;
        std::vector<std::string> parentOrganization;
    };
    static ApplicationIds applicationIdsByOrganization(const std::vector<QMApplicationPolicy>& policies,
                                                       const std::string& ownOrganizationId);

    // The request operations of one download, run inside its task.
    std::vector<QMApplicationFile> downloadOrganizationApplicationFiles(const TaskContext& task,
                                                                        const std::string& apiServer,
                                                                        VersionMap& versions) const;
    Packages downloadParentOrganizationApplicationFiles(const TaskContext& task, const std::string& apiServer,
                                                        const std::vector<std::string>& applicationIds,
                                                        VersionMap& versions) const;
    Packages downloadBuiltInApplicationFiles(const TaskContext& task, const std::string& appsServer,
                                             const std::vector<std::string>& applicationIds,
                                             const VersionMap& versions,
                                             const VersionMap& builtInVersions) const;
    Packages downloadApplicationPackages(const TaskContext& task, const std::string& server,
                                         std::vector<QMApplicationVersion> applicationVersions,
                                         bool isBuiltInDownload) const;
    VersionMap downloadBuiltInApplicationVersions(const TaskContext& task, const std::string& appsServer,
                                                  std::int64_t latestVersion) const;

  private:
    using Task = CancellableTask<Result>;

    Result download(const TaskContext& task, ApplicationPolicies known, bool downloadPolicies,
                    bool useStoredVersions,
                    const std::map<std::string, std::int64_t>& maxBuiltInVersions) const;
    ApplicationPolicies downloadApplicationFiles(
        const TaskContext& task, const std::string& apiServer, const std::string& appsServer,
        std::vector<QMApplicationPolicy> policies, const std::vector<QMApplicationVersion>& versions,
        const std::vector<QMApplicationVersion>& builtInVersions, bool useStoredVersions,
        const std::map<std::string, std::int64_t>& maxBuiltInVersions) const;
    // Clears the running flag when `task` is still the held one.
    void finish(const std::shared_ptr<Task>& task);

    const ApiSourceFunction apiSource_;
    const std::shared_ptr<QMNetworkRequest> qmNetworkRequest_;
    const std::shared_ptr<SessionStorage> session_;
    const LogSink log_;
    std::mutex taskMutex_;
    std::shared_ptr<Task> applicationPolicyRequestTask_;  // guarded by taskMutex_
    std::atomic<bool> isPolicyUpdateRunning_{false};
};

}  // namespace qm
