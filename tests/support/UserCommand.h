#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qm::test {

// What became of a program a test ran as a user.
struct UserCommand {
    // Its exit status; -1 when it did not run to an exit (failure says why).
    int status = -1;
    // What it wrote to its standard output and error, in the order written.
    std::string output;
    // Why it could not be started as the user or did not exit; empty when it did.
    std::string failure;
};

// Runs `program` as `uid` (its own group, no supplementary groups; root's
// process when 0), as that user would start it: directly, no shell, with the
// test's environment, and waits for its end.
UserCommand runAsUser(uid_t uid, const std::string& program, const std::vector<std::string>& arguments = {});

}  // namespace qm::test
