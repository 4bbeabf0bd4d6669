#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shared/models/QMApplicationFile.h"
#include "shared/models/QMApplicationPolicy.h"
#include "shared/models/QMApplicationVersion.h"
#include "shared/stores/CoreDataBaseStorage.h"

namespace qm {

// One application policy set, as downloaded or as read back at start.
struct ApplicationPolicies {
    std::vector<QMApplicationPolicy> policies;  // in server order
    std::vector<QMApplicationFile> files;
    std::vector<QMApplicationVersion> versions;
    std::vector<QMApplicationVersion> builtInVersions;
};

// The rows of an application policy and its parts, as read from the store.
// Texts are absent where the row holds none.
struct PinfoldingFilePolicyItem {
    std::int64_t actionId = 0;
    std::optional<std::string> path;
    std::int64_t permission = 0;
};
struct PinfoldingNetworkPolicyItem {
    std::int64_t actionId = 0;
    std::int64_t port = 0;
    std::optional<std::string> server;
};
struct PinfoldingAssociatedApplicationPolicyItem {
    std::optional<std::string> applicationId;
    std::optional<std::string> name;
};
struct PinfoldingPolicyItem {
    bool restrictApplicationSpawning = false;
    bool restrictFileAccess = false;
    bool restrictNetworkAccess = false;
    std::vector<PinfoldingAssociatedApplicationPolicyItem> applicationPolicy;
    std::vector<PinfoldingFilePolicyItem> filePolicy;
    std::vector<PinfoldingNetworkPolicyItem> networkPolicy;
};
struct ApplicationPolicyItem {
    std::int64_t index = 0;
    std::optional<std::string> policyId;
    std::optional<std::string> organizationId;
    std::optional<std::string> policyName;
    std::optional<std::string> applicationId;
    std::optional<std::string> applicationName;
    std::optional<std::string> actionId;
    std::optional<std::string> policyType;
    std::int64_t monitorOnly = 0;
    bool logAction = false;
    std::int64_t appVer = 0;
    std::optional<double> endDate;  // seconds since 1970
    std::int64_t elevationStatus = 0;
    bool pinfold = false;
    bool canSelfApprove = false;
    bool killRunningProcess = false;
    std::vector<QMApplicationPolicySchedule> schedule;
    std::vector<std::optional<std::string>> type;  // the device types
    std::optional<PinfoldingPolicyItem> pinfoldingPolicy;

    // The row's own attributes, for log lines.
    std::string description() const;
};
struct ApplicationFileItem {
    std::int64_t applicationFileId = 0;
    std::optional<std::string> apiSource;
    std::optional<std::string> fullPath;
    std::optional<std::string> fileHash;
    std::optional<std::string> cert;
    std::optional<std::string> processPath;
    std::optional<std::string> applicationId;
    std::optional<std::string> installedBy;
    std::int64_t minSize = 0;
    std::int64_t maxSize = 0;

    std::string description() const;
};

// Keeps the application policy set in the policy store, so that the agent
// enforces the last downloaded policies from the moment it starts.
//
// The context operations work in the write context of an operation their
// caller queued (enqueueWrite) and end with its one save; they log their
// failures and never throw, and after a failure the context must be dropped.
// The replacements queue one operation that removes a whole kind of record and
// appends its new content in one transaction: when any step fails, the store
// keeps what it held before. The reads run on the calling thread and throw
// QMStoreError when the store cannot be read.
class ApplicationFilesPersistentStorage : public CoreDataBaseStorage {
  public:
    using CoreDataBaseStorage::CoreDataBaseStorage;

    // The application files that removeApplicationFiles deletes: every row of
    // the three values.
    struct FileKey {
        std::string applicationId;
        std::string apiSource;
        std::int64_t applicationFileId = 0;
    };

    static void removeAllPolicies(QMStoreContext& context);
    static void removeAllFiles(QMStoreContext& context);
    static void removeAllVersions(QMStoreContext& context);
    // Policies keep their place in the list as their index.
    static void appendPolicies(const std::vector<QMApplicationPolicy>& policies, QMStoreContext& context);
    // completion runs after a successful save only, on the calling thread.
    static void appendFiles(const std::vector<QMApplicationFile>& files, QMStoreContext& context,
                            const std::function<void()>& completion);
    static void removeApplicationFiles(const std::vector<FileKey>& files, QMStoreContext& context);

    // Queued: inserts or updates one version row per application, of the
    // built-in kind when isBuiltIn is set. A version text that is not a
    // decimal 64-bit integer gives 0.
    void saveVersions(std::vector<QMApplicationVersion> versions, bool isBuiltIn) const;

    // Queued replacements, each one transaction. replaceAll replaces the four
    // lists; completion runs once everything is saved.
    void replaceAll(ApplicationPolicies policies, std::function<void()> completion) const;
    void replaceAllPolicies(std::vector<QMApplicationPolicy> policies) const;
    void replaceAllFiles(std::vector<QMApplicationFile> files, std::function<void()> completion) const;

    // The policies in index order; rows that do not convert are logged and left out.
    std::vector<QMApplicationPolicy> fetchPolicies() const;
    std::vector<QMApplicationFile> fetchFiles() const;
    std::vector<QMApplicationVersion> fetchVersions() const;
    std::vector<QMApplicationVersion> fetchBuiltInVersions() const;

    // The models of the rows: none when a required value is missing or the
    // action is not an action code.
    static std::optional<QMApplicationPolicy> applicationPolicy(const ApplicationPolicyItem& item);
    static std::optional<QMApplicationFile> applicationFile(const ApplicationFileItem& item);
};

}  // namespace qm
