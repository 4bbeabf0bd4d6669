#include "tests/support/ScopedEnvironmentVariable.h"

#include <cstdlib>
#include <utility>

namespace qm::test {
namespace {

void put(const std::string& name, const std::optional<std::string>& value) {
    if (value)
        setenv(name.c_str(), value->c_str(), 1);
    else
        unsetenv(name.c_str());
}

}  // namespace

ScopedEnvironmentVariable::ScopedEnvironmentVariable(std::string name,
                                                     const std::optional<std::string>& value)
    : name_(std::move(name)) {
    if (const char* current = std::getenv(name_.c_str())) previous_ = current;
    put(name_, value);
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable() {
    put(name_, previous_);
}

}  // namespace qm::test
