// launchctl under a system root: hands "load" and "unload" of job files and
// "list" to the launch runner and ends with its status. It says why a request
// failed and nothing when one succeeded: an unload of a job that is not
// loaded is done, which is all the caller asked. A user's requests reach his
// own instances of the per-user jobs alone.
//
//   launchctl load|unload FILE...
//   launchctl list
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/launchd/LaunchControl.h"

int main(int argc, char** argv) {
    using namespace qm::launchd;
    if (argc == 2 && std::strcmp(argv[1], "list") == 0) {
        const ControlReply reply = sendControlRequest({"list", {}});
        if (reply.status != 0) {
            std::fprintf(stderr, "launchctl: %s\n", reply.message.c_str());
            return reply.status;
        }
        std::printf("PID\tLabel\n");
        for (const auto& [pid, label] : parseListing(reply.message))
            std::printf("%s\t%s\n", pid.c_str(), label.c_str());
        return 0;
    }
    if (argc < 3 || (std::strcmp(argv[1], "load") != 0 && std::strcmp(argv[1], "unload") != 0)) {
        std::fprintf(stderr, "usage: launchctl load|unload FILE...\n       launchctl list\n");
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
