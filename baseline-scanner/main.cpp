// The baseline scanner: started by the agent as
//   "Quillmark Baseline Scanner" -computerId <id> -authKey - -apiServers <JSON>
// with the key on its standard input, it walks the computer's volumes once,
// reports every executable to the management server, saves what the server
// accepted to the baseline store, tells the agent and ends.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "baseline-scanner/Application.h"
#include "platform/dispatch/RunLoop.h"
#include "shared/base/BaseLogger.h"
#include "shared/base/Logger.h"
#include "shared/disk/DisksManager.h"
#include "shared/foundation/QMBundleVersion.h"

namespace {

// Everything that calls the application back holds it weakly.
std::shared_ptr<qm::scanner::Application> application;

}  // namespace

int main(int argc, char** argv) {
    qm::Logger::setShared(std::make_shared<qm::BaseLogger>("Quillmark-BaselineScanner.log", false, false));
    const auto logger = qm::Logger::shared();
    logger->info("-------------------------------------------");
    logger->info("Starting Quillmark Baseline Scanner. Version: " +
                 qm::getCurrentVersion().value_or("error getting Quillmark Baseline Scanner version") +
                 ", build " +
                 qm::getCurrentBuild().value_or("error getting Quillmark Baseline Scanner build number"));
    qm::DiskTracker::setShared(std::make_shared<qm::DisksManager>());
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    try {
        application = qm::scanner::Application::create(arguments, std::cin);
    } catch (const std::exception& error) {
        logger->error(std::string("Error starting Quillmark Baseline Scanner. ") + error.what());
        return 1;
    }
    qm::runMainLoop();
}
