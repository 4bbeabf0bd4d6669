#pragma once

#include <string>

#include "shared/server/QMHttpTransport.h"
#include "shared/server/QMServerSettings.h"

namespace qm {

// The transport over libcurl. HTTP/1.1 only, no redirects followed, no cache,
// no cookies, no proxy of its own choosing beyond the environment's (none in
// a process that gained privileges at start, see environmentSetting), TLS
// peer and host verification always on. It adds no header of its own beyond the
// ones HTTP needs (Host, and Content-Length for a body).
class QMCurlTransport final : public QMHttpTransport {
  public:
    // Trusts the system's authorities plus `caFile` (none when empty): by
    // default the CA file of the server settings in force when it is made.
    explicit QMCurlTransport(std::string caFile = QMServerSettings::current()->caFile)
        : caFile_(std::move(caFile)) {}

    QMHttpResponse send(const QMHttpRequest& request, const QMCancellationToken& cancel) override;

  private:
    const std::string caFile_;
};

}  // namespace qm
