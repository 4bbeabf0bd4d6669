#pragma once

#include <functional>
#include <memory>

#include "agent/stores/PolicyDatabase.h"
#include "shared/base/LogSink.h"
#include "shared/policy/ApplicationPolicyInternalStorage.h"
#include "shared/stores/ApplicationFilesPersistentStorage.h"

namespace qm {

// Puts downloaded application policies into the in-memory application
// policy store at once, and queues the matching writes of the policy store's
// application records, which run later one at a time in the order queued.
class ApplicationPolicyHandler {
  public:
    // The policy database's application-files storage is read at each
    // write: none while the store is not loaded, and then only the in-memory
    // store changes.
    ApplicationPolicyHandler(std::shared_ptr<ApplicationPolicyInternalStorage> storage,
                             std::shared_ptr<PolicyDatabase> policyDatabase, LogSink log = systemLogSink());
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
    const std::shared_ptr<ApplicationPolicyInternalStorage> applicationPolicyInternalStorage_;
    const std::shared_ptr<PolicyDatabase> policyDatabase_;
    const LogSink log_;
};

}  // namespace qm
