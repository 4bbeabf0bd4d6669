#pragma once

#include <string>
#include <utility>

namespace qm {

// One end of a network connection as the system describes it.
class NWEndpoint {
  public:
    virtual ~NWEndpoint() = default;
};

// An address (or host name) and a port, both as texts ("10.0.0.1", "443").
class NWHostEndpoint final : public NWEndpoint {
  public:
    NWHostEndpoint(std::string hostname, std::string port)
        : hostname_(std::move(hostname)), port_(std::move(port)) {}

    const std::string& hostname() const { return hostname_; }
    const std::string& port() const { return port_; }

    bool operator==(const NWHostEndpoint& other) const {
        return hostname_ == other.hostname_ && port_ == other.port_;
    }

  private:
    std::string hostname_;
    std::string port_;
};

// A service advertised on the local network, named rather than addressed.
class NWBonjourServiceEndpoint final : public NWEndpoint {
  public:
    NWBonjourServiceEndpoint(std::string name, std::string type, std::string domain)
        : name_(std::move(name)), type_(std::move(type)), domain_(std::move(domain)) {}

    const std::string& name() const { return name_; }
    const std::string& type() const { return type_; }
    const std::string& domain() const { return domain_; }

  private:
    std::string name_;
    std::string type_;
    std::string domain_;
};

}  // namespace qm
