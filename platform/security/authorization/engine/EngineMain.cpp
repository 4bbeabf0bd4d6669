#include <sys/stat.h>

#include "platform/security/authorization/AuthorizationEngine.h"

int main() {
    // Started by the system, the program takes the umask a service manager
    // gives its jobs, not whatever its starter had: the folders it makes
    // must not be writable by other users.
    ::umask(022);
    return qm::authorizationEngineMain();
}
