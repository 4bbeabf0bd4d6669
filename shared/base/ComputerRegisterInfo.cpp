/*
 * Compares and hashes the pair through one shared field list, so equal pairs hash alike.
 */
#include "shared/base/ComputerRegisterInfo.h"

#include "shared/models/QMRecord.h"

namespace qm {

template <>
struct QMRecordFields<ComputerRegisterInfo> {
    // A member added to the struct must be added here too, or both functions overlook it.
    static constexpr auto list = std::tuple{
        field(&ComputerRegisterInfo::computerId),
        field(&ComputerRegisterInfo::authKey),
    };
};

bool ComputerRegisterInfo::operator==(const ComputerRegisterInfo& other) const {
    return recordEqual(*this, other);
}

std::size_t ComputerRegisterInfo::hashValue() const {
    return recordHash(*this);
}

}  // namespace qm
