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
};

// The work folder of one collection: its path and the folder itself, opened
// once it was found to be the collector's own.
struct WorkFolder {
    std::string path;
    UniqueFd folder;
};

// Fills one work folder with the product's logs and crash reports of every
// account and of the system, the system information files and copies of the
// agent's four stores. A failure of one item never stops the collection: it
// becomes a line of `log`, saved as "LogCollector.log" in the work folder.
// Single-threaded: an account's items are opened under the account's
// file-system identity, which is the calling thread's.
class Collector {
  public:
    // Where an account's logs live: its home folder, and the identity its
    // items are read as (none for the system's own, read as the collector).
    struct AccountHome {
        std::string path;
        std::optional<AccountIdentity> identity;
    };
    // An account's open "Library/Logs" folder.
    struct LogsFolder {
        std::string path;
        std::optional<AccountIdentity> identity;
        std::shared_ptr<UniqueFd> folder;
    };
    using LogsFolders = std::map<std::string, LogsFolder>;

    using Collaborators = CollectorCollaborators;

    explicit Collector(std::ostream& output, Collaborators collaborators = {});
    ~Collector();
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;

    // Gathers everything into the folder of that name in the temporary folder
    // and returns it. Throws QMFileError only when the work folder cannot be
    // made, or something is there that is not a folder of the collector's own
    // user, out of reach of anyone else.
    WorkFolder collect(const std::string& workFolderName);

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
    // Account name to the paths of its product log folders named `name`.
    std::map<std::string, std::vector<std::string>> productLogFolders(const LogsFolders& logsFolders,
                                                                      const std::string& name);
    // Account name to its crash reports: paths relative to its logs folder
    // of every item under "DiagnosticReports" whose extension is "ips".
    std::map<std::string, std::vector<std::string>> crashReports(const LogsFolders& logsFolders);

    std::string systemInformationText() const;
    std::vector<RunningProcessInfo> runningProcesses() const;
    std::string runningProcessesText() const;

  private:
    void collectAccount(const WorkFolder& workFolder, int usersLogs, const std::string& account,
                        const LogsFolders& logsFolders, const std::vector<std::string>& productFolders,
                        const std::vector<std::string>& reports);
    void collectInstalledApps(int systemInfo);
    const std::string& hostName();

    std::ostream& output_;
    Collaborators collaborators_;
    std::string log_;
    std::unique_ptr<QMTimeFormatter> timeFormatter_;
    std::optional<std::string> hostName_;
};

}  // namespace qm::logcollector
