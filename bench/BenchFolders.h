#pragma once

#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <vector>

#include "tests/support/TemporaryDirectory.h"

namespace qm::benchmarks {

// A fixture kept for the program's life is never destroyed, so that no
// teardown races the work it still has queued, and neither are the folders it
// holds. They go when the program ends, with the one object that lists them:
// a program a script starts thirty times would otherwise leave thirty copies.
inline void removeAtExit(std::initializer_list<std::filesystem::path> folders) {
    struct Folders {
        std::mutex mutex;
        std::vector<std::filesystem::path> paths;
        ~Folders() {
            for (const auto& folder : paths) test::removeTemporaryFolder(folder);
        }
    };
    static Folders kept;
    const std::lock_guard lock(kept.mutex);
    kept.paths.insert(kept.paths.end(), folders);
}

}  // namespace qm::benchmarks
