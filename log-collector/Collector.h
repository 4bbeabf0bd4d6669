#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "log-collector/CollectorAccounts.h"
#include "log-collector/CollectorFiles.h"
#include "platform/dispatch/Clock.h"
#include "platform/root/UniqueFd.h"

namespace qm {
class QMTimeFormatter;
}

namespace qm::logcollector {

// One running process: its id, its executable's last path component and path.
struct RunningProcessInfo {
    int32_t pid = 0;
    std::string name;
    std::string url;  // the executable's path

    bool operator==(const RunningProcessInfo&) const = default;
};

// What a collector reads besides the file system.
struct CollectorCollaborators {
    std::shared_ptr<Clock> clock = currentClock();
    std::function<std::vector<CollectorAccount>()> accounts = passwordFileAccounts;
    // The tool that prints the installed applications (under the system root).
    std::string systemProfilerPath = "/usr/sbin/system_profiler";
    CollectorLimits limits = {};
};

// The work folder of one collection: its path and the folder itself, opened
// once it was found to be the collector's own.
struct WorkFolder {
    std::string path;
    UniqueFd folder;

    // Removes the folder with everything in it, following no link; a failure
    // is ignored. Nothing to remove for a work folder never made.
    void remove();
};

// Fills one work folder with the product's logs and crash reports of every
// account and of the system, the system information files and copies of the
// agent's four stores. A failure of one item never stops the collection: it
// becomes a line of `log`, saved as "LogCollector.log" in the work folder.
// An archive meant for one user (its receiver) holds only what he could read
// himself: every other account's items are read as the receiver, and what he
// could not read is left out with a line of `log`. Single-threaded: an
// account's items are opened under the reading file-system identity, which is
// the calling thread's.
class Collector {
  public:
    // Where an account's logs live: its home folder, and the identity its
    // items are read as (none for the system's own, read as the collector).
    struct AccountHome {
        std::string path;
        std::optional<AccountIdentity> identity;
    };
    // An account's open "Library/Logs" folder, and the identity its items
    // are read as.
    struct LogsFolder {
        std::string path;
        std::optional<AccountIdentity> identity;
        std::shared_ptr<UniqueFd> folder;
        std::string home;
        // Another account's, read as the archive's receiver: what he cannot
        // enter is told in `log`, not passed over.
        bool readAsReceiver = false;
    };
    using LogsFolders = std::map<std::string, LogsFolder>;

    using Collaborators = CollectorCollaborators;

    explicit Collector(std::ostream& output, Collaborators collaborators = {});
    ~Collector();
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;

    // Gathers everything into the folder of that name in the temporary folder
    // and returns it, for the receiver when the archive is meant for one user.
    // Throws QMFileError only when the work folder cannot be made, or
    // something is there that is not a folder of the collector's own user, out
    // of reach of anyone else; whatever else escapes a collection takes the
    // work folder with it.
    WorkFolder collect(const std::string& workFolderName,
                       const std::optional<AccountIdentity>& receiver = std::nullopt);

    void collectUsersLogs(const WorkFolder& workFolder);
    void collectSystemInformation(const WorkFolder& workFolder);
    void collectDatabases(const WorkFolder& workFolder);

    void appendError(const std::string& message);
    const std::string& log() const { return log_; }

    // Account name to home folder (under the system root); the host name
    // stands for the system itself, with the root folder as its home.
    std::map<std::string, AccountHome> usersHomeFolders();
    // Account name to its open "Library/Logs", where there is one.
    LogsFolders usersLogsFolders();
    // Every other account's logs folder opened again as the receiver; an
    // account whose folder he cannot open is left out, with a line.
    void keepWhatTheReceiverCanRead(LogsFolders& logsFolders);
    // Account name to the paths of its product log folders named `name`.
    std::map<std::string, std::vector<std::string>> productLogFolders(const LogsFolders& logsFolders,
                                                                      const std::string& name);
    // Account name to its crash reports: every item under
    // "DiagnosticReports" whose extension is "ips", relative to that folder.
    std::map<std::string, FoundItems> crashReports(const LogsFolders& logsFolders);

    std::string systemInformationText() const;
    std::vector<RunningProcessInfo> runningProcesses() const;
    std::string runningProcessesText() const;

  private:
    void collectAccount(const WorkFolder& workFolder, int usersLogs, const std::string& account,
                        const LogsFolders& logsFolders, const std::vector<std::string>& productFolders,
                        const FoundItems* reports);
    void collectInstalledApps(int systemInfo);
    const std::string& hostName();
    AccountItemReader readerFor(const std::optional<AccountIdentity>& identity);

    std::ostream& output_;
    Collaborators collaborators_;
    CopyBudget budget_;
    std::optional<AccountIdentity> receiver_;
    std::string log_;
    bool logCut_ = false;
    std::unique_ptr<QMTimeFormatter> timeFormatter_;
    std::optional<std::string> hostName_;
};

}  // namespace qm::logcollector
