#include "platform/system-extensions/SystemExtensionRecordService.h"

int main() {
    return qm::sysext::recordServiceMain();
}
