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

// Whether `uid` (its own group, no supplementary groups) may use `path` as
// access(2)'s `mode` asks (X_OK, R_OK...): every folder above it must let
// him pass, which a tree cloned into a home only its owner enters does not.
bool userMayAccess(uid_t uid, const std::string& path, int mode);

}  // namespace qm::test
