#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

namespace qm::test {

// How long a wait on a folder goes without asking again when no change came:
// some changes reach no file event (a commit into an open database ends in
// its shared-memory index; a process starting or ending).
inline constexpr std::chrono::milliseconds kFolderWaitReaskInterval{100};

// Waits until `done` holds, asking again at every change in `folder` (which
// must exist: a file made, renamed in, written or removed there) and at least
// every kFolderWaitReaskInterval; false once `bound` passed first. Tests wait
// on what a program writes this way instead of sleeping.
bool waitInFolder(const std::filesystem::path& folder, const std::function<bool()>& done,
                  std::chrono::milliseconds bound = std::chrono::seconds(60));

}  // namespace qm::test
