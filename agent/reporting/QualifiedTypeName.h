#pragma once

#include <string>
#include <typeinfo>

namespace qm {

// The qualified name of a type as the source writes it ("qm::QMFileEvent"),
// for log lines about values of an unexpected type.
std::string qualifiedTypeName(const std::type_info& type);

}  // namespace qm
