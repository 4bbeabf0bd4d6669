#pragma once

namespace qm {

// The machine architecture of the computer.
enum class ArchType : int {
    unknown = 0,
    arm64 = 1,
    x86_64 = 2,
};

}  // namespace qm
