#pragma once

#include <memory>

namespace qm {

// Calls a C library's release function on a handle; whatever it returns is
// dropped, since a destructor has no one to tell.
template <class T, auto Release>
struct HandleRelease {
    void operator()(T* handle) const noexcept { static_cast<void>(Release(handle)); }
};

// Owns a pointer handle of a C library and releases it with Release once, at
// the end of its life: `UniqueHandle<X509, X509_free>`. A null handle is never
// released. Release must be a function, not a macro or a function pointer
// variable; wrap those in a small function.
template <class T, auto Release>
using UniqueHandle = std::unique_ptr<T, HandleRelease<T, Release>>;

}  // namespace qm
