#pragma once

#include <functional>
#include <memory>

#include "agent/application-control/ApplicationPolicyInternalStorage.h"
#include "agent/core/AgentGlobalSettings.h"
#include "agent/core/LogSink.h"
#include "agent/stores/ApplicationFilesPersistentStorage.h"

namespace qm {

// Puts downloaded application policies into the in-memory application
// policy store at once, and queues the matching writes of the policy store's
// application records, which run later one at a time in the order queued.
class ApplicationPolicyHandler {
  public:
    // The policy store's application-files storage; none while the store is not loaded.
    using FilesStorageSource = std::function<std::shared_ptr<ApplicationFilesPersistentStorage>()>;

    ApplicationPolicyHandler(std::shared_ptr<ApplicationPolicyInternalStorage> storage,
                             FilesStorageSource filesStorage, std::shared_ptr<AgentGlobalSettings> settings,
                             LogSink log = systemLogSink());
    virtual ~ApplicationPolicyHandler() = default;
    ApplicationPolicyHandler(const ApplicationPolicyHandler&) = delete;
    ApplicationPolicyHandler& operator=(const ApplicationPolicyHandler&) = delete;

    // Full replace. From the database: the in-memory store only.
    virtual void savePolicies(ApplicationPolicies policies, bool isFromDatabase);
    // Incremental update of an answer whose files carry add or remove.
    virtual void updatePolicies(ApplicationPolicies policies);
    // Blocks until every queued write of application records has run. Never
    // from the store's own operation queue.
    virtual void waitUntilPoliciesSaved();

    const std::shared_ptr<ApplicationPolicyInternalStorage>& applicationPolicyInternalStorage() const {
        return applicationPolicyInternalStorage_;
    }

  private:
    // Marks the save incomplete, then queues the files' insertion, after which it is complete.
    void saveApplicationFiles(std::vector<QMApplicationFile> files,
                              const std::shared_ptr<ApplicationFilesPersistentStorage>& storage) const;

    const std::shared_ptr<ApplicationPolicyInternalStorage> applicationPolicyInternalStorage_;
    const FilesStorageSource filesStorage_;
    const std::shared_ptr<AgentGlobalSettings> settings_;
    const LogSink log_;
};

}  // namespace qm
