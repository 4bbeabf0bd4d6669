#pragma once

// Whether this build runs under AddressSanitizer. Memory a program keeps and
// hands out again is never freed, so the sanitizer could not tell a use
// after its release: pools that recycle memory take it from the heap in
// these builds instead.
#if defined(__SANITIZE_ADDRESS__)
#define QM_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QM_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef QM_ADDRESS_SANITIZER
#define QM_ADDRESS_SANITIZER 0
#endif

namespace qm {

inline constexpr bool kAddressSanitizer = QM_ADDRESS_SANITIZER != 0;

}  // namespace qm
