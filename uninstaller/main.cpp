// The uninstaller: started as root by the agent when the main application
// asks for the product's removal. It takes no options; the first argument is
// only compared with the installed path.
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "shared/base/BaseLogger.h"
#include "shared/base/Logger.h"
#include "uninstaller/Uninstaller.h"

int main(int argc, char** argv) {
    // Run by root, the program takes the umask a service manager gives its
    // jobs, not whatever its starter had: the folders it makes must not be
    // writable by other users.
    if (::geteuid() == 0) ::umask(022);
    qm::Logger::setShared(std::make_shared<qm::BaseLogger>("Quillmark-Uninstaller.log", false, false));
    const std::vector<std::string> arguments(argv, argv + argc);
    return qm::uninstaller::runUninstaller(arguments);
}
