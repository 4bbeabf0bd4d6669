// The uninstaller: started as root by the agent when the main application
// asks for the product's removal. It takes no options; the first argument is
// only compared with the installed path.
#include <memory>
#include <string>
#include <vector>

#include "shared/base/BaseLogger.h"
#include "shared/base/Logger.h"
#include "uninstaller/Uninstaller.h"

int main(int argc, char** argv) {
    qm::Logger::setShared(std::make_shared<qm::BaseLogger>("Quillmark-Uninstaller.log", false, false));
    const std::vector<std::string> arguments(argv, argv + argc);
    return qm::uninstaller::runUninstaller(arguments);
}
