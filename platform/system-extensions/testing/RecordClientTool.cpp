// Asks the record service of the system extensions, as a process of the user
// who runs it would, and prints "ok" or the error:
//
//   qm-system-extensions-client replace|deactivate IDENTIFIER
#include <cstdio>
#include <optional>
#include <string>

#include "platform/system-extensions/SystemExtensionRecordService.h"

int main(int argc, char** argv) {
    const std::string verb = argc == 3 ? argv[1] : "";
    if (verb != "replace" && verb != "deactivate") {
        std::fprintf(stderr, "usage: qm-system-extensions-client replace|deactivate IDENTIFIER\n");
        return 64;
    }
    const auto error = verb == "replace" ? qm::sysext::RecordClient::replace(argv[2])
                                         : qm::sysext::RecordClient::deactivate(argv[2]);
    if (error) {
        std::printf("%s\n", error->localizedDescription.c_str());
        return 1;
    }
    std::printf("ok\n");
    return 0;
}
