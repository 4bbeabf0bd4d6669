#pragma once

#include <string>

namespace qm {

// An error a system facility reports, as its callers read it.
struct NSError {
    std::string localizedDescription;
};

}  // namespace qm
