#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/FolderWait.h"

// What the life-cycle runs share: the installation of the sealed bundle, the
// logs as messages, the programs of a run found by where they live, what an
// uninstall leaves under the root, and the search for seeded secrets.
namespace qm::test::lifecycle_run {

// Installs the bundle as built under `root` with the tree's script; a fatal
// failure of the calling test when it refuses.
void installSealedBundle(const std::filesystem::path& root);

// Copies a program or a folder to `systemTermsPath` under `root` as root lays
// out the system's own: owned by root, folders and programs 0755, other files
// 0644, every folder above it root's 0755. Returns every path it laid out or
// made root's, relative to the root as leftoverListing() names them.
std::set<std::string> installAsSystems(const std::filesystem::path& from, const std::filesystem::path& root,
                                       const std::string& systemTermsPath);

std::string readText(const std::filesystem::path& path);
// The log's lines without their time and level.
std::vector<std::string> messagesOf(const std::filesystem::path& log);
// The uninstaller's own lines of its log, in order.
std::vector<std::string> flowOf(const std::vector<std::string>& messages);
// The application's log of a user whose home is /<user> or /home/<user>.
std::filesystem::path appLogUnder(const std::filesystem::path& root, const std::string& home);

struct RunProcess {
    pid_t pid = 0;
    std::string executable;
    std::string commandLine;  // arguments joined by spaces
};
// Every process but this one whose executable lies under `root` or whose
// command line names it.
std::vector<RunProcess> processesOfRun(const std::filesystem::path& root);
// Waits for every process of the run to end; false when one is left after `bound`.
bool waitForRunProcessesToEnd(const std::filesystem::path& root,
                              std::chrono::milliseconds bound = std::chrono::seconds(30));

// Waits for the process to end (without reaping it); false after `bound`.
bool waitForEnd(pid_t pid, std::chrono::milliseconds bound = std::chrono::seconds(30));

// Every path under `root`, relative to it, links not followed; folders end with "/".
std::set<std::string> leftoverListing(const std::filesystem::path& root);
// What `left` holds beyond `expected` and what it lacks of it, for a failure's message.
std::string listingDifference(const std::set<std::string>& left, const std::set<std::string>& expected);

// Every text of `texts` that holds one of `secrets`, as "where: secret".
std::vector<std::string> secretsIn(const std::vector<std::pair<std::string, std::string>>& texts,
                                   const std::vector<std::string>& secrets);
// Every regular file under `folder` with its contents, links not followed.
std::vector<std::pair<std::string, std::string>> filesUnder(const std::filesystem::path& folder);

// Reads the command line of every process on the machine until stopped, so
// that a secret passed as an argument for a moment is seen.
class CommandLineSampler {
  public:
    explicit CommandLineSampler(std::vector<std::string> secrets);
    ~CommandLineSampler();
    CommandLineSampler(const CommandLineSampler&) = delete;
    CommandLineSampler& operator=(const CommandLineSampler&) = delete;

    // Every command line seen holding a secret, and how many rounds ran.
    std::vector<std::string> findings() const;
    size_t rounds() const;

  private:
    void sampleOnce();

    const std::vector<std::string> secrets_;
    mutable std::mutex mutex_;
    std::condition_variable stopping_;
    bool stopped_ = false;
    std::set<std::string> findings_;
    size_t rounds_ = 0;
    std::thread thread_;
};

}  // namespace qm::test::lifecycle_run
