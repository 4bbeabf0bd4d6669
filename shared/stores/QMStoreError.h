#pragma once

#include <string>

#include "platform/root/Error.h"

namespace qm {

// A failure of a store: it could not be opened, is not a store of its model,
// or a statement or a save failed. what() is the description the storages put
// in their log lines.
class QMStoreError : public Error {
  public:
    explicit QMStoreError(const std::string& description);

    std::string localizedDescription() const { return what(); }
};

}  // namespace qm
