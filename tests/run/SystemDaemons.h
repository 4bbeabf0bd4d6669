#pragma once

#include <chrono>
#include <filesystem>
#include <string>

// The system's root daemons that a run installs beside the product for the
// launch runner to start from their jobs. Needs root.
namespace qm::test {

// The daemon's program and launch job (`program` and `jobFile` as the system
// names them) installed under `root` from `built` and `job`, root's, each
// folder from them up to the root open to all and written by root alone.
void installSystemDaemon(const std::filesystem::path& root, const std::filesystem::path& built,
                         const std::string& program, const std::filesystem::path& job,
                         const std::string& jobFile);

// Waits until the named service, under the system root in force, takes
// connections; false once `bound` has passed.
bool waitForSystemService(const std::string& service, std::chrono::seconds bound = std::chrono::seconds(60));

}  // namespace qm::test
