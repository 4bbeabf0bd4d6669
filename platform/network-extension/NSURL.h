#pragma once

#include <optional>
#include <string>

namespace qm {

// A URL as the system hands it with a flow: its text and the host part of its
// authority ("example.com" in "https://user@example.com:8443/a"; an IPv6
// literal without its brackets). A URL without an authority, or with an empty
// host, has no host.
class NSURL {
  public:
    explicit NSURL(std::string absoluteString);

    const std::string& absoluteString() const { return absoluteString_; }
    const std::optional<std::string>& host() const { return host_; }

    bool operator==(const NSURL& other) const { return absoluteString_ == other.absoluteString_; }

  private:
    std::string absoluteString_;
    std::optional<std::string> host_;
};

}  // namespace qm
