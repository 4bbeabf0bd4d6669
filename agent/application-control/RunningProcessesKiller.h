#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent/application-control/CertificateAndHashCache.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/proc/ProcessInfoSource.h"
#include "shared/foundation/QMTimeFormatter.h"
#include "shared/foundation/QMUsernameCache.h"
#include "shared/models/QMProcessEvent.h"
#include "shared/policy/ApplicationPolicyInternalStorage.h"
#include "shared/stores/FileInstallStorage.h"

namespace qm {

// Stops programs that were already running when a policy arrived that denies
// them and asks for running copies to be killed: each pass judges every
// running process as if it were starting now.
class RunningProcessesKiller {
  public:
    static constexpr const char* queueLabel = "com.quillmark.utils.running-process-killer";

    RunningProcessesKiller(std::shared_ptr<CertificateAndHashCache> certificateAndHashCache,
                           std::shared_ptr<ApplicationPolicyInternalStorage> policyStorage,
                           std::shared_ptr<ProcessInfoSource> processes = currentProcessInfoSource(),
                           std::shared_ptr<QMUsernameCache> usernames = QMUsernameCache::current(),
                           std::shared_ptr<FileInstallStorage> fileInstalls = FileInstallStorage::shared());
    // Waits for the passes already queued: they use this object.
    virtual ~RunningProcessesKiller();
    RunningProcessesKiller(const RunningProcessesKiller&) = delete;
    RunningProcessesKiller& operator=(const RunningProcessesKiller&) = delete;

    // Queues one pass and returns at once; passes run one after another.
    virtual void killRunningProcesses();

    // One running process as an execution, with its identity and installers.
    virtual QMProcessEvent makeProcessEvent(const std::string& filePath, pid_t pid, std::string timeStarted,
                                            const std::string& username);

    // The queue the passes run on; a block queued after a call runs after
    // that call's pass.
    const DispatchQueue& killerQueue() const { return killerQueue_; }

  private:
    void pass();
    void judge(pid_t pid);

    QMTimeFormatter timeFormatter_;
    DispatchQueue killerQueue_;
    const std::shared_ptr<CertificateAndHashCache> certificateAndHashCache_;
    const std::shared_ptr<ApplicationPolicyInternalStorage> policyStorage_;
    const std::shared_ptr<ProcessInfoSource> processes_;
    const std::shared_ptr<QMUsernameCache> usernames_;
    const std::shared_ptr<FileInstallStorage> fileInstalls_;
};

}  // namespace qm
