#pragma once

#include <string_view>

namespace qm {

struct QMTextValidation {
    // True when the whole text is shaped like an e-mail address; no trimming.
    static bool validateEmail(std::string_view candidate);
};

}  // namespace qm
