#include "shared/models/QMRegisterComputer.h"

#include "shared/foundation/QMJSONDecoding.h"

namespace qm {

QMRegisterComputer QMRegisterComputer::fromJSON(const QMJSONObject& json) {
    auto computerId = json.required<std::string>("ComputerId");
    return {std::move(computerId), json.required<std::string>("AuthKey")};
}

}  // namespace qm
