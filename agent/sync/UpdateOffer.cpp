/*
 * Turns the update server's answer into either a digest that names one archive or an
 * UpdateVerificationError. The path is judged first, so a computer without a usable update path
 * costs no request. Failures of the request are rethrown as the same error type, with their text
 * kept as the reason.
 */
#include "agent/sync/UpdateOffer.h"

#include <exception>

#include "agent/sync/UpdateManifest.h"
#include "shared/foundation/QMDigest.h"
#include "shared/server/QMNetworkConfig.h"

namespace qm {

UpdateOffer::UpdateOffer(std::shared_ptr<QMNetworkRequest> network) : network_(std::move(network)) {}

std::string UpdateOffer::offeredArchiveHash(const std::string& computerId,
                                            const std::string& updatePath) const {
    if (updatePath.empty()) throw UpdateVerificationError("the server has named no update path yet");
    if (updatePath == QMNetworkConfig::Values::TurnOffUpdatePath)
        throw UpdateVerificationError("updates are turned off for this computer");
    std::string answer;
    try {
        answer = network_->isUpdateAvailable(computerId, std::string(QMNetworkConfig::UpdateFilename),
                                             std::string(QMNetworkConfig::UpdateCPUValue), updatePath);
    } catch (const std::exception& error) {
        throw UpdateVerificationError(std::string("the server's update offer cannot be read: ") +
                                      error.what());
    }
    // Only a digest names an archive; an empty or other answer offers none.
    if (!isSha256Hex(answer)) throw UpdateVerificationError("the server offers no update archive");
    // The digest keeps the server's spelling, upper or lower case, so whoever compares it must
    // ignore case.
    return answer;
}

}  // namespace qm
