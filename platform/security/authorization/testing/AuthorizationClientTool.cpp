// A client of the authorization engine as a process of its own:
//
//   qm-authorization-client [--hold] <right> <flags> [<username> <password>]
//
// prints "status <status>"; with --hold it then stays until its standard
// input ends, so that what the engine keeps for it can be seen while it runs.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/security/authorization/AuthorizationClient.h"

int main(int argc, char** argv) {
    const bool hold = argc > 1 && std::string(argv[1]) == "--hold";
    if (hold) {
        --argc;
        ++argv;
    }
    if (argc != 3 && argc != 5) return 2;
    const auto authorization = qm::SFAuthorization::authorization();
    qm::AuthorizationItemSet environment;
    if (argc == 5) environment = {{"username", argv[3]}, {"password", argv[4]}};
    qm::AuthorizationItemSet granted;
    const qm::OSStatus status = qm::AuthorizationCopyRights(
        authorization->authorizationRef(), {{argv[1], {}}}, &environment,
        static_cast<qm::AuthorizationFlags>(std::strtoul(argv[2], nullptr, 10)), &granted);
    std::printf("status %d\n", status);
    std::fflush(stdout);
    if (hold) {
        char chunk[64];
        while (::read(STDIN_FILENO, chunk, sizeof chunk) > 0) {
        }
    }
    return 0;
}
