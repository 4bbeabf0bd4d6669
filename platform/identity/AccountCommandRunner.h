#pragma once

#include <string>
#include <vector>

namespace qm {

// Runs the account tools of the system. Values travel only as elements of the
// argument vector or on standard input, never through a shell; secrets go on
// standard input only, since any user can read a process's command line.
class AccountCommandRunner {
  public:
    virtual ~AccountCommandRunner() = default;
    // The program's exit status. Throws AccountError when it cannot be started.
    virtual int run(const std::string& program, const std::vector<std::string>& arguments,
                    const std::string& standardInput) = 0;
};

// Starts the program with posix_spawn, its standard input fed from
// `standardInput`, its output discarded.
class SpawnAccountCommandRunner final : public AccountCommandRunner {
  public:
    int run(const std::string& program, const std::vector<std::string>& arguments,
            const std::string& standardInput) override;
};

}  // namespace qm
