#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "log-collector/Collector.h"

namespace qm::logcollector {

// What the program reads from its surroundings besides its command line.
struct LogCollectorContext {
    std::ostream& output;
    // The name of the user the process runs as.
    std::function<std::optional<std::string>()> userName;
    // The console user's desktop folder, or none when nobody owns the console.
    std::function<std::optional<std::string>()> consoleUserDesktop;
    Collector::Collaborators collector = {};
};

// The name of the process's effective user in the password database.
std::optional<std::string> effectiveUserName();

// The program: checks where it was started from and as whom, picks the
// destination folder (argument 1, else the console user's desktop), collects
// into a work folder in the temporary folder and leaves one archive named
// "Quillmark-" + the local time + ".zip" in the destination. Progress and
// failures are lines on the output. Returns the exit status: 0 once the
// archive is written, else 1.
int runLogCollector(const std::vector<std::string>& arguments, const LogCollectorContext& context);

}  // namespace qm::logcollector
