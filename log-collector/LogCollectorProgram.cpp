#include "log-collector/LogCollectorProgram.h"

#include <unistd.h>

#include <exception>
#include <filesystem>

#include "log-collector/ArchiveDestination.h"
#include "log-collector/CollectorLeftovers.h"
#include "platform/root/EnvironmentSetting.h"
#include "platform/root/SystemPath.h"
#include "shared/base/InstalledPaths.h"
#include "shared/foundation/MultiprocessRWLock.h"
#include "shared/foundation/QMArchiver.h"
#include "shared/foundation/QMFileError.h"
#include "shared/foundation/QMFileSystemHelpers.h"
#include "shared/foundation/QMPasswordDatabase.h"
#include "shared/foundation/QMTimeFormatter.h"

namespace qm::logcollector {
namespace {

namespace fs = std::filesystem;

int failing(std::ostream& output, const std::string& line) {
    output << line << std::endl;
    return 1;
}

// The path against the current folder when it is relative.
std::string absolutePath(const std::string& path) {
    if (!path.empty() && path.front() == '/') return path;
    std::error_code error;
    const fs::path current = fs::current_path(error);
    if (error) return path;
    return (current / path).lexically_normal().string();
}

// Whom an archive in a folder of that owner is meant for: none for a folder
// of root's, whose run keeps everything; else the owner, reading with his
// primary group (the folder's when the accounts do not know him).
std::optional<AccountIdentity> receiverOf(const ArchiveDestination& destination,
                                          const CollectorCollaborators& collaborators) {
    if (destination.owner == 0) return std::nullopt;
    for (const auto& account : collaborators.accounts())
        if (account.identity.uid == destination.owner) return account.identity;
    return AccountIdentity{destination.owner, destination.group};
}

// The work folder goes on every way out of a run, a failed one included.
class WorkFolderRemoval {
  public:
    explicit WorkFolderRemoval(WorkFolder& workFolder) : workFolder_(workFolder) {}
    ~WorkFolderRemoval() { workFolder_.remove(); }
    WorkFolderRemoval(const WorkFolderRemoval&) = delete;
    WorkFolderRemoval& operator=(const WorkFolderRemoval&) = delete;

  private:
    WorkFolder& workFolder_;
};

}  // namespace

std::optional<std::string> effectiveUserName() {
    const auto entry = systemPasswordDatabase()->entryForUid(::geteuid());
    if (!entry) return std::nullopt;
    return entry->name;
}

int runLogCollector(const std::vector<std::string>& arguments, const LogCollectorContext& context) {
    std::ostream& output = context.output;
    const std::string executablePath = arguments.empty() ? std::string() : absolutePath(arguments[0]);
    // Exactly the installed path, not resolved: a link or a copy elsewhere is
    // not the installed program.
    if (executablePath != systemPath(installed::logCollector))
        return failing(output, "Log Collector was launched from unexpected path " + executablePath);
    if (context.userName() != std::optional<std::string>("root"))
        return failing(output, "You need to run this as root: 'sudo " + executablePath + "'");

    std::optional<std::string> destination;
    if (arguments.size() > 1) {
        if (!arguments[1].empty()) destination = absolutePath(arguments[1]);
    } else {
        destination = context.consoleUserDesktop();
        if (!destination) return failing(output, "Unable to get user desktop path");
    }
    if (!destination) return failing(output, "Failed to get directory for log archive");
    // Held from here on: the destination may lie in a folder its user can
    // change, and is never looked up by name again.
    ArchiveDestination target;
    try {
        target = openArchiveDestination(*destination);
    } catch (const QMFileError&) {
        return failing(output,
                       "This is not a directory or does not exist " + fileURLText(*destination, false));
    }

    const std::string archiveName = std::string(kCollectionNamePrefix) +
                                    QMTimeFormatter(context.collector.clock).getCurrentTimestampForFile();
    // One collection at a time: two would share a work folder within the
    // same second, and the first to finish would take it from the other.
    const auto running = MultiprocessRWLock::create("QuillmarkLogCollector");
    if (!running)
        return failing(
            output,
            "Unable to collect and save logs. Reason: The lock of the log collection cannot be opened");
    if (!running->tryWriteLock())
        return failing(output, "Unable to collect and save logs. Reason: Another log collection is running");
    // A collection killed on its way (about 60 MB in each place) would
    // otherwise stay for ever: no other collection runs now to own them.
    removeLeftoverWorkFolders(temporaryDirectory().string());
    removeLeftoverPartialArchives(target.folder.get());
    const auto receiver = receiverOf(target, context.collector);
    WorkFolder workFolder;
    const WorkFolderRemoval removal(workFolder);
    {
        Collector collector(output, context.collector);
        try {
            workFolder = collector.collect(archiveName, receiver);
        } catch (const std::exception& error) {
            return failing(output, std::string("Unable to collect and save logs. Reason: ") + error.what());
        }
    }
    if (workFolder.path.empty()) return failing(output, "Invalid temp directory for logs");

    output << "Creating archive" << std::endl;
    try {
        // An archive in a user's folder is his, and his alone.
        std::optional<QMArchiver::Owner> owner;
        if (receiver) owner = QMArchiver::Owner{target.owner, target.group};
        QMArchiver::createArchiveAt(workFolder.folder.get(), target.folder.get(), archiveName, owner);
    } catch (const std::exception& error) {
        return failing(output, error.what());
    }
    return 0;
}

}  // namespace qm::logcollector
