#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

namespace qm::test {

// Waits until `done` holds, asking again at every change in `folder` (which
// must exist: a file made, renamed in, written or removed there); false once
// `bound` passed first. Tests wait on what a program writes this way instead
// of sleeping.
bool waitInFolder(const std::filesystem::path& folder, const std::function<bool()>& done,
                  std::chrono::milliseconds bound = std::chrono::seconds(60));

}  // namespace qm::test
