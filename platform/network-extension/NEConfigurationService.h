#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/network-extension/NEFilterManager.h"
#include "platform/proc/ProcessIdentity.h"
#include "platform/root/NSError.h"
#include "platform/xpc/XPCInterface.h"
#include "platform/xpc/XPCPeer.h"

namespace qm {
class BoundedPeerLog;
class XPCListener;
class XPCListenerDelegate;
}  // namespace qm

namespace qm::ne {

// The root daemon that keeps the content filter's configuration, as the
// system keeps it for every process: the launch runner starts it from its
// daemon job, and every local user may reach its service.
struct ConfigurationNames {
    static constexpr const char* service = "com.quillmark.platform.ne-configuration";
    static constexpr const char* jobFile =
        "/Library/LaunchDaemons/com.quillmark.platform.ne-configuration.plist";
    static constexpr const char* executable = "/usr/libexec/qm-ne-configuration";
    // The grant that lets a process other than root's turn the filter off.
    static constexpr const char* grantRight = "authenticate-admin-30";
    static const XPCInterface& protocol();
};

// A process's side: each call asks the service and waits for its answer.
struct ConfigurationClient {
    struct Loaded {
        std::optional<NSError> error;
        std::optional<NEFilterManager::Record> record;  // none when nothing is saved
    };
    static Loaded load();
    static std::optional<NSError> save(const NEFilterManager::Record& record);
    static std::optional<NSError> remove();
};

// The service's side. Anyone may load the configuration. Turning the
// filter on (a save that leaves it enabled) is taken from root and from the
// console user's processes; turning it off (a save that disables a
// configuration saved enabled, or a stored record that cannot be read, which
// may be an enabled one) and removing it only from root or from a process
// the authorization engine keeps the grant for. A record that cannot be read
// loads as an error, never as no configuration. The peer is the
// kernel's record of the connecting process, never what it says of itself.
class ConfigurationService {
  public:
    struct Checks {
        // Whether `uid` is the console user's; by default the console user
        // named by the seat, looked up in the account directory.
        std::function<bool(uid_t uid)> isConsoleUser;
        // Whether the engine keeps the grant for that very process; asked
        // only of a process whose start time is known.
        std::function<bool(const ProcessIdentity& process)> holdsGrant;
        // One line per refusal and per change; standard error by default.
        std::function<void(const std::string& line)> log;
    };

    explicit ConfigurationService(Checks checks = {});
    ~ConfigurationService();
    ConfigurationService(const ConfigurationService&) = delete;
    ConfigurationService& operator=(const ConfigurationService&) = delete;

    ConfigurationClient::Loaded load(const XPCPeerCredentials& peer);
    std::optional<NSError> save(const XPCPeerCredentials& peer, const NEFilterManager::Record& record);
    std::optional<NSError> remove(const XPCPeerCredentials& peer);

    // Sums up every user's lines left out so far: the daemon is ending.
    void flushPeerLines();

    // Takes requests on the named service until the object goes. Throws
    // XPCListenerError when the service's socket cannot be made.
    void listen();

  private:
    bool holdsGrant(const XPCPeerCredentials& peer) const;
    // The line of a change made (or failed) for the peer.
    void logDone(const XPCPeerCredentials& peer, const std::string& line);
    // Why a change that turns the filter off is refused; none when allowed.
    std::optional<std::string> refusalToTurnOff(const XPCPeerCredentials& peer) const;

    Checks checks_;
    // A user's refusals and the changes made for him, at a bounded rate per
    // user: his requests must not fill root's log. Left-out lines are summed
    // up when the user's window ends, and when the service goes.
    std::shared_ptr<BoundedPeerLog> peerLines_;
    std::mutex mutex_;  // one change at a time, decided against the record it changes
    std::shared_ptr<XPCListenerDelegate> delegate_;
    std::shared_ptr<XPCListener> listener_;
};

// The daemon's program: listens until it is ended.
int configurationServiceMain();

}  // namespace qm::ne
