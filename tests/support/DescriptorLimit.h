#pragma once

#include <sys/resource.h>

#include <string>

namespace qm::test {

// Raises this process's limit of open descriptors to `wanted`, as far as its
// hard limit allows: a standard user's session starts at a soft limit of
// 1,024, which a test or benchmark holding hundreds of connections open
// outgrows. Empty when the limit is now `wanted` or more; otherwise why not,
// for the test or benchmark to skip saying so.
std::string raiseOpenDescriptorLimit(rlim_t wanted);

}  // namespace qm::test
