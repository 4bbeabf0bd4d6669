#pragma once

#include <optional>

#include "shared/models/QMBaselineFileEvent.h"
#include "shared/stores/CachedBaselineFile.h"

namespace qm::scanner {

// One file the scan found: the record sent to the server, and the file's
// identity as the hashing open saw it, which the baseline store keeps beside
// the digests so the agent accepts a stored MD5 only for the same file. The
// end marker has no identity.
struct BaselineRecord {
    QMBaselineFileEvent event;
    std::optional<BaselineFileIdentity> identity;

    bool isEndMarker() const { return event.path() == QMBaselineComplete().path(); }
    static BaselineRecord endMarker() { return BaselineRecord{QMBaselineComplete(), std::nullopt}; }
};

}  // namespace qm::scanner
