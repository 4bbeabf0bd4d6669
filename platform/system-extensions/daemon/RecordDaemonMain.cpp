#include <sys/stat.h>

#include "platform/system-extensions/SystemExtensionRecordService.h"

int main() {
    // Started by the system, the program takes the umask a service manager
    // gives its jobs, not whatever its starter had: the folders it makes
    // must not be writable by other users.
    ::umask(022);
    return qm::sysext::recordServiceMain();
}
