#pragma once

#include <cstddef>

// Bounds every reader of property lists holds a list to.
namespace qm::propertylist {

// Deepest nesting of arrays and dictionaries a list may have (the root
// dictionary or array is the first level): deep enough for any list of the
// system, shallow enough that walking a tree recursively is safe.
inline constexpr std::size_t kMaximumDepth = 512;

// Most nodes a parsed binary list may stand for, every reference followed.
inline constexpr std::size_t kMaximumObjects = std::size_t{1} << 20;

// Largest Info.plist any reader of a bundle takes: far beyond any real one,
// and small enough that the worst list of that size parses well within the
// time the system gives a decision.
inline constexpr std::size_t kMaximumInfoPlistBytes = std::size_t{4} << 20;

}  // namespace qm::propertylist
