/*
 * Builds the complete line first, so label and message reach the log in one write.
 */
#include "shared/foundation/QMSystemLog.h"

#include <syslog.h>

#include <string>

#include "platform/root/SystemLog.h"

namespace qm {

void systemLogError(std::string_view message) {
    std::string entry = "Quillmark [ERROR] ";
    entry.append(message);
    currentSystemLog()->write(LOG_ERR, entry);
}

}  // namespace qm
