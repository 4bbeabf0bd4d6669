#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/identity/AccountDirectory.h"

namespace qm {

class XPCConnection;

// What the agent knows of a process that connected to it. The pid and user
// are the kernel's; the rest is read from files only root can change.
struct PeerIdentity {
    pid_t pid = -1;
    uid_t uid = static_cast<uid_t>(-1);
    // The executable as the system names it (without the system root); none
    // when it could not be read or lies outside the system root.
    std::optional<std::string> executablePath;
    // The innermost bundle on the executable's path, or the path itself.
    std::string bundleRoot;
    // The bundle's identifier, from an Info.plist that only root can change.
    std::optional<std::string> bundleIdentifier;
    // The executable is root's, writable by nobody else, and so is every
    // folder above it up to the system root.
    bool executableIsRootOnly = false;
    // The user is the service account that the system's security agent
    // host runs as, as the account directory names it.
    bool isPluginHostAccount = false;
};

// Tells who is at the other end of an accepted connection.
class PeerIdentityResolver {
  public:
    virtual ~PeerIdentityResolver() = default;
    virtual PeerIdentity resolve(const XPCConnection& connection) const = 0;
};

// From the kernel's record of the connection and the files it names.
class ProcessPeerIdentityResolver final : public PeerIdentityResolver {
  public:
    explicit ProcessPeerIdentityResolver(std::shared_ptr<AccountDirectory> accounts = accountDirectory());
    PeerIdentity resolve(const XPCConnection& connection) const override;

  private:
    std::shared_ptr<AccountDirectory> accounts_;
};

}  // namespace qm
