#pragma once

#include <string_view>

namespace qm {

// An error line for the system log from code below the agent's logger, in
// that logger's line format ("Quillmark [ERROR] " and the message). It goes
// through the process-wide system log, which tests replace with a capture.
void systemLogError(std::string_view message);

}  // namespace qm
