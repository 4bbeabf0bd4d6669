#include "log-collector/LogCollectorProgram.h"

#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <filesystem>

#include "platform/root/SystemPath.h"
#include "shared/base/InstalledPaths.h"
#include "shared/foundation/QMArchiver.h"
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
    struct stat info {};
    const bool isFolder = ::stat(destination->c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    if (!isFolder)
        return failing(output,
                       "This is not a directory or does not exist " + fileURLText(*destination, false));

    const std::string archiveName =
        "Quillmark-" + QMTimeFormatter(context.collector.clock).getCurrentTimestampForFile();
    WorkFolder workFolder;
    {
        Collector collector(output, context.collector);
        try {
            workFolder = collector.collect(archiveName);
        } catch (const std::exception& error) {
            return failing(output, std::string("Unable to collect and save logs. Reason: ") + error.what());
        }
    }
    if (workFolder.path.empty()) return failing(output, "Invalid temp directory for logs");
    workFolder.folder.reset();

    output << "Creating archive" << std::endl;
    try {
        QMArchiver::createArchive(workFolder.path, *destination, archiveName);
    } catch (const std::exception& error) {
        return failing(output, error.what());
    }
    std::error_code ignored;
    fs::remove_all(workFolder.path, ignored);
    return 0;
}

}  // namespace qm::logcollector
