// "security authorizationdb reset": the default rights back in the rights
// database of the system root in force.
#include <cstdio>
#include <string_view>

#include "platform/security/authorization/AuthorizationServices.h"

int main(int argc, char** argv) {
    if (argc != 3 || std::string_view(argv[1]) != "authorizationdb" || std::string_view(argv[2]) != "reset") {
        std::fputs("usage: security authorizationdb reset\n", stderr);
        return 2;
    }
    if (!qm::resetAuthorizationDatabase()) {
        std::fputs("NO (-60008)\n", stderr);
        return 1;
    }
    return 0;
}
