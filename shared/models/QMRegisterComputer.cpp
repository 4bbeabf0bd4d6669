/*
 * Decodes a computer's registration through a field list that ties each JSON key to its member,
 * filling in a default-constructed value.
 */
#include "shared/models/QMRegisterComputer.h"

#include "shared/foundation/QMJSONDecoding.h"
#include "shared/models/QMRecord.h"

namespace qm {

template <>
struct QMRecordFields<QMRegisterComputer> {
    using R = QMRegisterComputer;
    static constexpr auto list = std::tuple{
        field("ComputerId", &R::computerId),
        field("AuthKey", &R::authKey),
    };
};

QMRegisterComputer QMRegisterComputer::fromJSON(const QMJSONObject& json) {
    return recordFromJSON(json, QMRegisterComputer());
}

}  // namespace qm
