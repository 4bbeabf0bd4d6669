#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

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
    PeerIdentity resolve(const XPCConnection& connection) const override;
};

}  // namespace qm
