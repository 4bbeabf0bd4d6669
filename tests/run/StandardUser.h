#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/proc/Subprocess.h"
#include "tests/run/AgentRun.h"

namespace qm::test {

// A standard user of a run's root, as the console user of a real machine
// is: an account of the root's own account files (not root, in no
// administrator group), a home under the root as a login leaves it, and the
// per-user programs started as him the way the launch runner starts a
// user's job (his uid, gid and groups, his environment, the product's and
// the display's settings of this process, a runtime folder of his own).
// Several may share a root. Needs root.
class StandardUser {
  public:
    static constexpr const char* kName = "alex";
    static constexpr uid_t kUid = 4242;

    // Why a user cannot be had here; none when he can.
    static std::optional<std::string> unavailableBecause();

    // Adds the account to the root's "/etc/passwd" and "/etc/group" (lines
    // already there are kept) and lays out his home ("/home/<name>", with his
    // "Desktop"); the root and the folders up to it become reachable to him.
    explicit StandardUser(AgentRun& run, std::string name = kName, uid_t uid = kUid);

    const std::string& name() const { return name_; }
    uid_t uid() const { return uid_; }
    // His home as the system names it, and where it is under the root.
    std::string homeInSystemTerms() const { return "/home/" + name_; }
    const std::filesystem::path& home() const { return home_; }
    // The test server's authority, where he can read it: his programs call
    // the server themselves. Programs he starts are given it.
    const std::filesystem::path& authorityFile() const { return authorityFile_; }
    // His log of the program whose log file is `file` ("Quillmark-App.log").
    std::filesystem::path logFile(const std::string& file) const;

    // Makes `folder` (anywhere) and the folders missing on its way his, so
    // that his programs can write there.
    void own(const std::filesystem::path& folder) const;

    // Starts `program` (as the system names it, under the root) as him.
    // `environment` (NAME=value) comes on top of what a job of his gets; his
    // standard output and error are captured with `captureOutput`.
    Subprocess start(const std::string& program, const std::vector<std::string>& arguments = {},
                     const std::vector<std::string>& environment = {}, bool captureOutput = false) const;

  private:
    std::filesystem::path root_;
    std::string name_;
    uid_t uid_;
    std::filesystem::path home_;
    std::filesystem::path authorityFile_;
};

}  // namespace qm::test
