/*
 * Turns a type's runtime information into its readable C++ name, falling back to the raw name when
 * demangling fails.
 */
#include "agent/reporting/QualifiedTypeName.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace qm {

std::string qualifiedTypeName(const std::type_info& type) {
    int status = 0;
    // __cxa_demangle allocates the text with malloc, so it must be released with free, not delete.
    const std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(type.name());
}

}  // namespace qm
