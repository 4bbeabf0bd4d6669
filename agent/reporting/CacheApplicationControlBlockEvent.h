#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/endpoint-security/QMESAuthResult.h"
#include "agent/reporting/CacheEvent.h"
#include "platform/dispatch/Clock.h"
#include "shared/foundation/RWLockValue.h"
#include "shared/models/QMApplicationPolicyCodes.h"
#include "shared/models/QMProcessEvent.h"

namespace qm {

// A blocked execution, under the executable path. Identity: the executable's
// path, its hash text and the user, and for a hash that covers only part of
// the file (the MD5 of a large file's head and tail), the text of the file's
// device, inode, size and times it was taken of: a look-alike with another
// middle is then not answered by this entry.
class CacheApplicationControlBlockEvent final : public CacheBlockEvent {
  public:
    // A lookup value: allowed now, no event, inherit, no report.
    CacheApplicationControlBlockEvent(QMHashBox hash, std::string username, std::string processPath,
                                      Date now = currentClock()->now());
    // The stored value of a decision on `processEvent`; `fileIdentity` is
    // empty when the hash covers the whole file.
    CacheApplicationControlBlockEvent(Date eventDate, QMProcessEvent processEvent, QMESAccessType accessType,
                                      QMMonitorOnly policyMonitorOnlyMode, bool reportUnifiedAudit,
                                      std::string fileIdentity = {});

    std::optional<QMProcessEvent> processInfo() const { return processInfo_; }
    // The stored event's action, read without a copy of the event; none
    // without an event.
    std::optional<QMPolicyActionId> processActionId() const {
        return processInfo_.read([](const std::optional<QMProcessEvent>& event) {
            return event ? std::optional(event->actionId()) : std::nullopt;
        });
    }
    void setProcessInfo(std::optional<QMProcessEvent> value) { processInfo_ = std::move(value); }

    const std::string& processPath() const { return processPath_; }
    const std::string& username() const { return username_; }
    const QMHashBox& cachedHash() const { return cachedHash_; }
    const std::string& fileIdentity() const { return fileIdentity_; }
    QMMonitorOnly policyMonitorOnlyMode() const { return policyMonitorOnlyMode_; }
    bool reportUnifiedAudit() const { return reportUnifiedAudit_; }

    // A lookup's stand-in for an entry: its identity fields, viewed.
    struct Probe {
        std::string_view processPath;
        std::string_view username;
        std::string_view hashText;
        // The path's std::hash, when the caller has it already.
        std::optional<std::size_t> processPathHash{};
        std::string_view fileIdentity{};
    };
    static std::size_t hashOf(const Probe& probe);
    bool matches(const Probe& probe) const;

    bool operator==(const CacheApplicationControlBlockEvent& other) const;
    std::size_t hashValue() const override;
    int64_t valueInMemorySize() const override;
    std::string description() const override;

  private:
    const std::string processPath_;
    const std::string username_;
    const QMHashBox cachedHash_;
    const std::string fileIdentity_;
    RWLockValue<std::optional<QMProcessEvent>> processInfo_;
    const QMMonitorOnly policyMonitorOnlyMode_;
    const bool reportUnifiedAudit_;
};

}  // namespace qm
