#pragma once

namespace qm::app {

// The direction of one sort comparator; reverse is forward turned round.
enum class SortOrder { forward, reverse };

}  // namespace qm::app
