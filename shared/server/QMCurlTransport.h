#pragma once

#include <optional>
#include <string>

#include "shared/server/QMHttpTransport.h"

namespace qm {

// The transport over libcurl. HTTP/1.1 only, no redirects followed, no cache,
// no cookies, no proxy of its own choosing beyond the environment's, TLS peer
// and host verification always on. It adds no header of its own beyond the
// ones HTTP needs (Host, and Content-Length for a body).
class QMCurlTransport final : public QMHttpTransport {
  public:
    // Trusts the system's authorities plus the CA file of the settings in
    // force at each request.
    QMCurlTransport() = default;
    // Trusts the system's authorities plus `caFile` (none when empty).
    explicit QMCurlTransport(std::string caFile) : caFile_(std::move(caFile)) {}

    QMHttpResponse send(const QMHttpRequest& request, const QMCancellationToken& cancel) override;

  private:
    std::optional<std::string> caFile_;
};

}  // namespace qm
