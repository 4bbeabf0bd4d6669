#pragma once

#include <sys/types.h>

#include <memory>

#include "platform/root/ProcessWide.h"

namespace qm {

// Which process is responsible for another (the one that launched it on the
// user's behalf). This system keeps no such record, so every process is
// responsible for itself unless a test installs a chain.
class ResponsibleProcessProvider {
  public:
    virtual ~ResponsibleProcessProvider() = default;
    // The responsible pid; -1 when the system cannot tell.
    virtual pid_t responsiblePid(pid_t pid) const = 0;
};

class SelfResponsibleProcessProvider final : public ResponsibleProcessProvider {
  public:
    pid_t responsiblePid(pid_t pid) const override { return pid; }
};

std::shared_ptr<ResponsibleProcessProvider> currentResponsibleProcessProvider();

class ScopedResponsibleProcessProvider : public ProcessWide<ResponsibleProcessProvider>::Scoped {
  public:
    explicit ScopedResponsibleProcessProvider(std::shared_ptr<ResponsibleProcessProvider> provider);
};

}  // namespace qm
