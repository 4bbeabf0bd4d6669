#pragma once

namespace qm {

// The direction of a network flow, with the facility's raw values.
enum class NETrafficDirection : int { any = 0, inbound = 1, outbound = 2 };

}  // namespace qm
