#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/security/authorization/AuthorizationClient.h"

int main(int argc, char** argv) {
    if (argc != 3 && argc != 5) return 2;
    const auto authorization = qm::SFAuthorization::authorization();
    qm::AuthorizationItemSet environment;
    if (argc == 5) environment = {{"username", argv[3]}, {"password", argv[4]}};
    qm::AuthorizationItemSet granted;
    const qm::OSStatus status = qm::AuthorizationCopyRights(
        authorization->authorizationRef(), {{argv[1], {}}}, &environment,
        static_cast<qm::AuthorizationFlags>(std::strtoul(argv[2], nullptr, 10)), &granted);
    std::printf("status %d\n", status);
    return 0;
}
