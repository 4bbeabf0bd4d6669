#pragma once

#include <functional>
#include <memory>
#include <string>

namespace qm {

// The program of a root daemon that serves a named service every local user
// may reach: it runs only as root, makes its service with `start` (which
// throws when the service's socket cannot be made; what it returns is kept
// alive) and serves until it is ended. `program` names it in its lines, and
// `keeps` says what it keeps, for the line that refuses any other user.
int runServiceDaemon(const std::string& program, const std::string& keeps,
                     const std::function<std::shared_ptr<void>()>& start);

// One line of a daemon's, on standard error, where its launch job sends it.
void logDaemonLine(const std::string& line);

}  // namespace qm
