#pragma once

#include <cstdint>

namespace qm {

// An elevation answer; it crosses the message layer as its 64-bit code.
enum class AuthorizationStatus : std::int64_t { allowed = 0, denied = 1, ignored = 2 };

}  // namespace qm
