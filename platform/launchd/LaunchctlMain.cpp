// launchctl under a system root: hands "load" and "unload" of job files to
// the launch runner and ends with its status. It says why a request failed
// and nothing when one succeeded: an unload of a job that is not loaded is
// done, which is all the caller asked.
//
//   launchctl load|unload FILE...
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/launchd/LaunchControl.h"

int main(int argc, char** argv) {
    using namespace qm::launchd;
    if (argc < 3 || (std::strcmp(argv[1], "load") != 0 && std::strcmp(argv[1], "unload") != 0)) {
        std::fprintf(stderr, "usage: launchctl load|unload FILE...\n");
        return 64;
    }
    int status = 0;
    for (int i = 2; i < argc; ++i) {
        std::error_code error;
        const auto path = std::filesystem::absolute(argv[i], error);
        const ControlReply reply =
            sendControlRequest({argv[1], error ? std::string(argv[i]) : path.string()});
        if (reply.status != 0) std::fprintf(stderr, "launchctl: %s\n", reply.message.c_str());
        if (status == 0) status = reply.status;
    }
    return status;
}
