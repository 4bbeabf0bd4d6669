#pragma once

#include <memory>
#include <string>

#include "shared/server/QMNetworkRequest.h"

namespace qm {

// The application update the device's server offers now: the SHA-256 of the
// archive it serves this computer on the update path of its last check-in,
// asked as the UI agent asks it before it downloads. Whoever hands the agent
// an update, the agent installs only the one this names.
class UpdateOffer {
  public:
    explicit UpdateOffer(std::shared_ptr<QMNetworkRequest> network = std::make_shared<QMNetworkRequest>());

    // The offered archive's SHA-256 in hex. Throws UpdateVerificationError
    // with the reason when no update is offered: no update path from a
    // check-in yet, or updates turned off for the device, both known without
    // a request; the server not answering; an answer that is no SHA-256.
    std::string offeredArchiveHash(const std::string& computerId, const std::string& updatePath) const;

  private:
    std::shared_ptr<QMNetworkRequest> network_;
};

}  // namespace qm
