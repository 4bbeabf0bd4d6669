#pragma once

#include <chrono>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "baseline-scanner/BaselineReporter.h"
#include "baseline-scanner/BaselineReverseMessage.h"
#include "baseline-scanner/BaselineScannerCommunication.h"
#include "baseline-scanner/PolicyDB.h"
#include "baseline-scanner/SessionStorage.h"
#include "shared/disk/DiskTracker.h"
#include "shared/server/QMServerFinder.h"
#include "shared/stores/BaselineDB.h"
#include "shared/stores/BaselineInternalStorage.h"
#include "shared/stores/FileInstallStorage.h"

namespace qm::scanner {

// The scanner's composition root. Its creation reads the command line, starts
// the disk tracker and takes the API servers (any failure throws, and the
// program ends with status 1); then, each step in the completion of the one
// before, it loads the policy store, the baseline store and the policies,
// fetches the server's exclusions, offers its endpoint to the agent and
// starts the scan. Once the end marker was accepted it saves the accepted
// records to the baseline store, tells the agent and ends the process 5
// seconds later.
class Application : public BaselineReporterDelegate,
                    public BaselineScannerCommunicationDelegate,
                    public BaselineReverseMessageDelegate,
                    public std::enable_shared_from_this<Application> {
  public:
    static constexpr std::chrono::seconds exitDelay{5};
    static constexpr std::chrono::seconds reconnectDelay{3};
    // Left out of the baseline store (reported all the same): what lies
    // there is gone by the next start.
    static const std::vector<std::string>& temporaryFolders();

    struct Collaborators {
        std::shared_ptr<SessionStorage> session;
        std::shared_ptr<QMServerFinder> serverFinder;
        std::shared_ptr<PolicyDB> policyDB;
        std::shared_ptr<BaselineDB> baselineDB;
        std::shared_ptr<BaselineInternalStorage> baselineInternalStorage;
        std::shared_ptr<DiskTracker> diskTracker;
        std::shared_ptr<FileInstallStorage> fileInstalls;
        std::function<std::shared_ptr<BaselineScannerCommunication>(std::shared_ptr<BaselineReverseMessage>)>
            makeCommunication;
        BaselineReporter::Collaborators reporter;
        std::function<void(std::chrono::nanoseconds)> sleep;
        // Ends the process with the status.
        std::function<void(int)> exit;

        static Collaborators system();
    };

    // Reads the options (a key of "-" from `standardInput`), starts the disk
    // tracker, takes the API servers and starts loading the policy store.
    // Throws ApplicationError, or the tracker's error.
    static std::shared_ptr<Application> create(const std::vector<std::string>& arguments,
                                               std::istream& standardInput,
                                               Collaborators collaborators = Collaborators::system());

    // Throws ApplicationError::apiJsonMalformed.
    virtual void setApiServers(const std::string& json);

    void filesReported(const std::vector<BaselineRecord>& records) override;
    void baselineScanCompleted() override;
    void apiServerFailed() override;
    void baselineScannerCommunicationFailed() override;
    void agentRestarted() override;
    void applicationPolicyUpdated() override;
    void maintenanceModeUpdated() override;
    void apiServersUpdated(const std::string& apiServersJson) override;

    std::shared_ptr<BaselineReporter> baselineReporter() const;

    const std::shared_ptr<BaselineReverseMessage> baselineMessage;
    const std::shared_ptr<PolicyManager> policyManager;

  private:
    explicit Application(Collaborators collaborators);
    void initialize(const std::vector<std::string>& arguments, std::istream& standardInput);
    void policyStoreLoaded(bool success);
    void baselineStoreLoaded(bool success);
    void run();
    // The stored policies into the index, then the installs; throws.
    void loadPolicies(bool withMaintenanceModes);
    void fail(const std::string& description);

    const Collaborators collaborators_;
    std::shared_ptr<BaselineScannerCommunication> communication_;
    mutable std::mutex reporterMutex_;
    std::shared_ptr<BaselineReporter> baselineReporter_;
};

}  // namespace qm::scanner
