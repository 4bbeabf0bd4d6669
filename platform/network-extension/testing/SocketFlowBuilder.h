#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/endpoint-security/QMEndpointSecurity.h"
#include "platform/network-extension/NEFilterFlow.h"

namespace qm::ne::test {

// The 32 bytes of the audit token of a process, its words where the token's
// accessors read them (real user id, pid, pid version).
inline std::vector<std::uint8_t> auditTokenBytes(pid_t pid, uid_t realUid, std::uint32_t pidVersion = 0) {
    audit_token_t token{};
    token.val[0] = realUid;
    token.val[1] = realUid;
    token.val[3] = realUid;
    token.val[5] = static_cast<std::uint32_t>(pid);
    token.val[7] = pidVersion;
    std::vector<std::uint8_t> bytes(sizeof token);
    std::memcpy(bytes.data(), &token, sizeof token);
    return bytes;
}

// A socket flow as the system would report it: by default outbound to
// 10.0.0.1 port 443, opened by pid 4242 of user 501, with no host name and no
// URL.
class SocketFlowBuilder {
  public:
    SocketFlowBuilder& direction(NETrafficDirection direction) {
        direction_ = direction;
        return *this;
    }
    SocketFlowBuilder& rawDirection(int raw) { return direction(static_cast<NETrafficDirection>(raw)); }
    SocketFlowBuilder& remote(std::string address, std::string port) {
        remote_ = std::make_shared<NWHostEndpoint>(std::move(address), std::move(port));
        return *this;
    }
    // Any endpoint, or none.
    SocketFlowBuilder& remoteEndpoint(std::shared_ptr<const NWEndpoint> endpoint) {
        remote_ = std::move(endpoint);
        return *this;
    }
    SocketFlowBuilder& remoteHostname(std::optional<std::string> name) {
        remoteHostname_ = std::move(name);
        return *this;
    }
    SocketFlowBuilder& url(std::string text) {
        url_ = NSURL(std::move(text));
        return *this;
    }
    // The pid version changes when the process executes another program.
    SocketFlowBuilder& process(pid_t pid, uid_t realUid, std::uint32_t pidVersion = 0) {
        return token(auditTokenBytes(pid, realUid, pidVersion));
    }
    // The token bytes as the system hands them, or none.
    SocketFlowBuilder& token(std::optional<std::vector<std::uint8_t>> bytes) {
        token_ = std::move(bytes);
        return *this;
    }

    std::shared_ptr<NEFilterSocketFlow> build() const {
        return std::make_shared<NEFilterSocketFlow>(remote_, remoteHostname_, direction_, url_, token_);
    }

  private:
    NETrafficDirection direction_ = NETrafficDirection::outbound;
    std::shared_ptr<const NWEndpoint> remote_ = std::make_shared<NWHostEndpoint>("10.0.0.1", "443");
    std::optional<std::string> remoteHostname_;
    std::optional<NSURL> url_;
    std::optional<std::vector<std::uint8_t>> token_ = auditTokenBytes(4242, 501);
};

}  // namespace qm::ne::test
