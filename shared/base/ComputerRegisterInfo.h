#pragma once

#include <cstddef>
#include <string>

namespace qm {

// The computer's registration identity, which every server call carries.
struct ComputerRegisterInfo {
    std::string computerId;
    std::string authKey;

    // A pair with an empty half is not used; nothing else about the texts is judged.
    bool isBroken() const { return computerId.empty() || authKey.empty(); }

    bool operator==(const ComputerRegisterInfo& other) const;
    std::size_t hashValue() const;
};

}  // namespace qm
