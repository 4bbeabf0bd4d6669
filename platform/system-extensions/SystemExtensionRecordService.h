#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/proc/ProcessIdentity.h"
#include "platform/root/NSError.h"
#include "platform/system-extensions/OSSystemExtensionRequest.h"
#include "platform/xpc/XPCInterface.h"
#include "platform/xpc/XPCPeer.h"

namespace qm {
class BoundedPeerLog;
class XPCListener;
class XPCListenerDelegate;
}  // namespace qm

namespace qm::sysext {

// The root daemon that keeps the record of the active extensions, as the
// system keeps it for every process: the launch runner starts it from its
// daemon job, and every local user may reach its service. It is the
// record's one writer.
struct RecordServiceNames {
    static constexpr const char* service = "com.quillmark.platform.system-extensions";
    static constexpr const char* jobFile =
        "/Library/LaunchDaemons/com.quillmark.platform.system-extensions.plist";
    static constexpr const char* executable = "/usr/libexec/qm-system-extensions";
    // Where an application that may carry extensions is installed.
    static constexpr const char* applicationsFolder = "/Applications";
    // The grant that lets a process other than root's deactivate an extension.
    static constexpr const char* grantRight = "authenticate-admin-30";
    static const XPCInterface& protocol();
};

// A process's side: each call asks the service for the calling process and
// waits for its answer; none when done.
struct RecordClient {
    // The extension the calling application carries takes the place of the
    // active one of that identifier.
    static std::optional<NSError> replace(const std::string& identifier);
    // The extension's record is removed.
    static std::optional<NSError> deactivate(const std::string& identifier);
};

// Whether `identifier` names an extension: a reverse-domain name of letters,
// digits, "-" and "_" between single dots, never a path.
bool isExtensionIdentifier(const std::string& identifier);

// The service's side. Replacing the active extension by the one an
// application carries is taken from root and from the console user's
// processes, and only when the asking process runs the main executable of an
// application installed under "/Applications" that root alone controls (the
// executable, its bundle and every folder up to the system root root's and
// writable by nobody else), which carries the extension the same way: the
// extension recorded is the one in that very bundle, never one the caller
// names. A first activation waits for the user's approval and is not the
// service's. Deactivating is taken only from root or from a process the
// authorization engine keeps the grant for. The peer is the kernel's record
// of the connecting process, never what it says of itself.
class RecordService {
  public:
    // The asking process, as the kernel recorded it at accept.
    struct Peer {
        XPCPeerCredentials credentials;
        std::optional<XPCPeerExecutable> executable;
    };
    struct Checks {
        // Whether `uid` is the console user's; by default the console user
        // named by the seat, looked up in the account directory.
        std::function<bool(uid_t uid)> isConsoleUser;
        // Whether the engine keeps the grant for that very process; asked
        // only of a process whose start time is known.
        std::function<bool(const ProcessIdentity& process)> holdsGrant;
        // The bundle (as the kernel names it) of the installed application
        // whose main executable the peer runs; none when it runs no such
        // executable. By default installedApplicationOf.
        std::function<std::optional<std::string>(const Peer& peer)> installedApplication;
        // The extension that application carries; none when it carries none
        // that root alone controls. By default installedExtensionOf.
        std::function<std::optional<OSSystemExtensionProperties>(const std::string& application,
                                                                 const std::string& identifier)>
            carriedExtension;
        // One line per change and per refusal, a user's refusals at a
        // bounded rate; standard error by default.
        std::function<void(const std::string& line)> log;
    };

    explicit RecordService(Checks checks = {});
    ~RecordService();
    RecordService(const RecordService&) = delete;
    RecordService& operator=(const RecordService&) = delete;

    std::optional<NSError> replace(const Peer& peer, const std::string& identifier);
    std::optional<NSError> deactivate(const Peer& peer, const std::string& identifier);

    // Sums up every user's lines left out so far: the daemon is ending.
    void flushPeerLines();

    // Takes requests on the named service until the object goes. Throws
    // XPCListenerError when the service's socket cannot be made.
    void listen();

  private:
    bool holdsGrant(const Peer& peer) const;
    // The line of a change made for the peer.
    void logDone(const Peer& peer, const std::string& line);

    Checks checks_;
    // A user's refusals and the changes made for him, at a bounded rate per
    // user: his requests must not fill root's log. Left-out lines are summed
    // up when the user's window ends, and when the service goes.
    std::shared_ptr<BoundedPeerLog> peerLines_;
    std::mutex mutex_;  // one change at a time, decided against the record it changes
    std::shared_ptr<XPCListenerDelegate> delegate_;
    std::shared_ptr<XPCListener> listener_;
};

// The bundle of the installed application whose main executable `executable`
// is ("<system root>/Applications/<name>.app/Contents/MacOS/<program>"), when
// root alone controls the file and every folder from it up to the system
// root, and the executable file is the one the process runs; none otherwise.
std::optional<std::string> installedApplicationOf(const XPCPeerExecutable& executable);

// The extension `application` carries (RecordBackend::bundledExtension), when
// its Info.plist and program and every folder from them up to the
// application's bundle are root's alone; none otherwise.
std::optional<OSSystemExtensionProperties> installedExtensionOf(const std::string& application,
                                                                const std::string& identifier);

// Whether root alone controls `path` and every folder above it up to and with
// `top`: each root's, written by nobody else, and none a link.
bool rootAloneUpTo(const std::string& path, const std::string& top);

// The daemon's program: listens until it is ended.
int recordServiceMain();

}  // namespace qm::sysext
