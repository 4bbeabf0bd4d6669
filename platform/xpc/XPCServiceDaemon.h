#pragma once

#include <functional>
#include <string>

namespace qm {

// The program of a root daemon that serves a named service every local user
// may reach: it runs only as root, makes its service with `start` (which
// throws when the service's socket cannot be made) and serves until SIGTERM
// or SIGINT ends it. The function `start` returns keeps the service alive
// and is called at that end, for what the service still owes (its summed-up
// lines), before the process ends with status 0. `program` names it in its
// lines, and `keeps` says what it keeps, for the line that refuses any other
// user.
int runServiceDaemon(const std::string& program, const std::string& keeps,
                     const std::function<std::function<void()>()>& start);

// One line of a daemon's, on standard error, where its launch job sends it.
void logDaemonLine(const std::string& line);

}  // namespace qm
