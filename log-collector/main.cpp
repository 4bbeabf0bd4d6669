#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "log-collector/LogCollectorProgram.h"
#include "shared/foundation/QMFileSystemHelpers.h"

int main(int argc, char** argv) {
    // Run by root, the program takes the umask a service manager gives its
    // jobs, not whatever its starter had: the folders it makes must not be
    // writable by other users.
    if (::geteuid() == 0) ::umask(022);
    const std::vector<std::string> arguments(argv, argv + argc);
    const qm::logcollector::LogCollectorContext context{std::cout, qm::logcollector::effectiveUserName,
                                                        qm::getConsoleUserDesktopPath};
    return qm::logcollector::runLogCollector(arguments, context);
}
