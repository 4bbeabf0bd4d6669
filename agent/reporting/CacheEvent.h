#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "agent/endpoint-security/QMESAuthResult.h"
#include "shared/foundation/QMCacheMemoryValue.h"
#include "shared/foundation/RWLockValue.h"
#include "shared/models/QMExecutableHashInfo.h"
#include "shared/models/QMHashBox.h"
#include "shared/models/QMNetworkConnectionEvent.h"
#include "shared/models/QMProcessEvent.h"

namespace qm {

// What a monitor's record of an event answered from a cache carries as the
// cached value it was answered from.
class CacheEvent {
  public:
    using Date = std::chrono::system_clock::time_point;

    virtual ~CacheEvent() = default;

  protected:
    CacheEvent() = default;
};

// A remembered block or confinement decision. One instance is stored in a
// cache and shared with every monitor that hits it, so it is never copied:
// its identity fields are immutable and each field a monitor may change sits
// behind its own lock. Equality and hashing look at the identity fields only,
// so a lookup value built from the current event finds the stored one
// whatever answer, date or event either carries.
class CacheBlockEvent : public CacheEvent, public QMCacheMemoryValue {
  public:
    CacheBlockEvent(const CacheBlockEvent&) = delete;
    CacheBlockEvent& operator=(const CacheBlockEvent&) = delete;

    virtual std::string description() const = 0;
    virtual std::size_t hashValue() const = 0;

    // When the decision was made or, for a repeat, last reported.
    Date eventDate() const { return eventDate_; }
    void setEventDate(Date value) { eventDate_ = value; }
    QMESAccessType accessType() const { return accessType_; }
    void setAccessType(QMESAccessType value) { accessType_ = value; }

  protected:
    CacheBlockEvent(Date eventDate, QMESAccessType accessType)
        : eventDate_(eventDate), accessType_(accessType) {}

  private:
    RWLockValue<Date> eventDate_;
    RWLockValue<QMESAccessType> accessType_;
};

// The hash that identifies an event's executable in the caches: its CD hash,
// else its MD5 hash, else the empty MD5 hash.
QMHashBox cacheHashOf(const QMExecutableHashInfo& hashInfo);

// The textual forms of an optional event inside a description ("none" when
// absent).
std::string describeEvent(const std::optional<QMProcessEvent>& event);
std::string describeEvent(const std::optional<QMNetworkConnectionEvent>& event);

}  // namespace qm
