#include <iostream>
#include <string>
#include <vector>

#include "log-collector/LogCollectorProgram.h"
#include "shared/foundation/QMFileSystemHelpers.h"

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv, argv + argc);
    const qm::logcollector::LogCollectorContext context{std::cout, qm::logcollector::effectiveUserName,
                                                        qm::getConsoleUserDesktopPath};
    return qm::logcollector::runLogCollector(arguments, context);
}
