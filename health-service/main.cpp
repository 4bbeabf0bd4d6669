// The health service: started by launchd from the job the agent installs, it
// answers the agent's start-up handshake for as long as it runs. It takes no
// arguments and has no orderly exit of its own; a signal ends it.
#include <sys/stat.h>

#include <memory>

#include "health-service/Application.h"
#include "platform/dispatch/RunLoop.h"
#include "shared/base/BaseLogger.h"
#include "shared/base/Logger.h"

namespace {

// Everything that calls the application back holds it weakly.
std::shared_ptr<qm::healthservice::Application> application;

}  // namespace

int main() {
    // Started by the system, the program takes the umask a service manager
    // gives its jobs, not whatever its starter had: the folders it makes
    // must not be writable by other users.
    ::umask(022);
    qm::Logger::setShared(std::make_shared<qm::BaseLogger>("Quillmark-HealthService.log", false, false));
    const auto logger = qm::Logger::shared();
    logger->info("-------------------------------------------");
    logger->info("Starting Quillmark Health Service.");
    application = qm::healthservice::Application::create();
    qm::runMainLoop();
}
