#include "platform/security/authorization/AuthorizationGrants.h"

namespace qm {

AuthorizationGrants::AuthorizationGrants(std::shared_ptr<const ProcessInfoSource> processes)
    : processes_(std::move(processes)) {}

void AuthorizationGrants::keep(const std::string& right, const ProcessIdentity& holder, std::uint64_t until) {
    if (!holder.known()) return;
    grants_[{right, holder.pid}] = Grant{holder, until};
}

std::optional<std::chrono::nanoseconds> AuthorizationGrants::remaining(const std::string& right,
                                                                       const ProcessIdentity& asker,
                                                                       std::uint64_t now) {
    dropEnded(now);
    const auto kept = grants_.find({right, asker.pid});
    if (kept == grants_.end() || !kept->second.holder.sameProcess(asker)) return std::nullopt;
    return std::chrono::nanoseconds(kept->second.until - now);
}

void AuthorizationGrants::dropEnded(std::uint64_t now) {
    // Looked at on every use: a grant is seen only through a look, so one
    // whose process has gone is never seen again, and the table holds no
    // more than the processes that hold grants now.
    std::erase_if(grants_, [&](const auto& entry) {
        return now >= entry.second.until || !entry.second.holder.stillRuns(*processes_);
    });
}

}  // namespace qm
