// The uninstall command's authorization test as a process of its own, for
// the runs that ask the authorization engine as a standard user:
//
//   qm-app-uninstall-authorization-probe <gui|nogui> [hold]
//
// prints each error line it logs as "error <line>", then "authorized true"
// or "authorized false"; told to hold, it then stays until its standard
// input ends, so that what the engine keeps for it can be seen while it runs.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "app/Uninstaller.h"
#include "shared/base/Logger.h"

namespace {

class PrintingLogger : public qm::LoggerProtocol {
  public:
    using LoggerProtocol::debug;
    using LoggerProtocol::error;
    using LoggerProtocol::info;
    using LoggerProtocol::warning;
    void debug(const std::string&, bool) override {}
    void error(const std::string& message, bool) override { std::printf("error %s\n", message.c_str()); }
    void warning(const std::string&, bool) override {}
    void info(const std::string&, bool) override {}
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && !(argc == 3 && std::string(argv[2]) == "hold")) return 2;
    qm::Logger::setShared(std::make_shared<PrintingLogger>());
    const qm::app::Uninstaller::Environment environment;
    const bool authorized =
        qm::app::Uninstaller::isUserAuthorized(std::string(argv[1]) == "gui", environment);
    std::printf("authorized %s\n", authorized ? "true" : "false");
    std::fflush(stdout);
    if (argc == 3) {
        char chunk[64];
        while (::read(STDIN_FILENO, chunk, sizeof chunk) > 0) {
        }
    }
    return 0;
}
