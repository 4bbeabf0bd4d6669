#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/proc/ProcessIdentity.h"
#include "platform/proc/ProcessInfoSource.h"
#include "platform/security/authorization/AuthorizationGrants.h"
#include "platform/security/authorization/AuthorizationPlugin.h"
#include "platform/security/authorization/AuthorizationServices.h"
#include "platform/xpc/XPCInterface.h"

// The authorization engine: a root daemon that evaluates rights of the
// rights database for the processes that ask (AuthorizationCopyRights). It
// runs a right's mechanisms in order, the privileged ones itself and the
// others in the security agent host, a process it starts for each user it
// serves, running as the host's service account from its fixed root-owned
// place. The host loads plug-ins and shows dialogs; its callbacks reach the
// evaluation's context over the engine's connection with it.
namespace qm {

using AuthorizationFlags = std::uint32_t;
inline constexpr AuthorizationFlags kAuthorizationFlagDefaults = 0;
inline constexpr AuthorizationFlags kAuthorizationFlagInteractionAllowed = 1;
inline constexpr AuthorizationFlags kAuthorizationFlagExtendRights = 2;
inline constexpr AuthorizationFlags kAuthorizationFlagPartialRights = 4;
inline constexpr AuthorizationFlags kAuthorizationFlagDestroyRights = 8;

// The engine's message service, its protocol, its daemon's launch job and
// program, and the host's fixed place.
struct AuthorizationEngineNames {
    static constexpr const char* service = "com.quillmark.platform.authorization-engine";
    // The launch runner starts the daemon from its job file as root, at load
    // and again whenever it ends.
    static constexpr const char* jobFile =
        "/Library/LaunchDaemons/com.quillmark.platform.authorization-engine.plist";
    static constexpr const char* executable = "/usr/libexec/qm-authorization-engine";
    static constexpr const char* hostExecutable =
        "/System/Library/Frameworks/Security.framework/Versions/A/MachServices/SecurityAgent.bundle/Contents/"
        "MacOS/"
        "SecurityAgent";
    static constexpr const char* hostAccount = "_securityagent";
    static constexpr const char* pluginsFolder = authapi::kAuthorizationPluginsFolder;
    static const XPCInterface& protocol();
};

// One right asked for, or granted, with its value.
struct AuthorizationItem {
    std::string name;
    std::string value;
    bool operator==(const AuthorizationItem&) const = default;
};
using AuthorizationItemSet = std::vector<AuthorizationItem>;

// The client as the kernel recorded it on the connection.
struct AuthorizationClient {
    pid_t pid = -1;
    uid_t uid = static_cast<uid_t>(-1);
    // As the system names it (without the system root); empty when unknown.
    std::string path;
    // When the client process started; 0 when unknown.
    std::uint64_t startTime = 0;

    ProcessIdentity process() const { return {pid, uid, startTime}; }
};

// What a host reports of a dialog it shows, for the engine's driver.
struct AuthorizationDialog {
    std::uint64_t id = 0;
    uid_t servedUid = 0;
    std::string kind;  // "credentials" (name and password) or "plugin-view"
    std::vector<std::string> controls;
};

class AuthorizationEngine {
  public:
    struct Options {
        std::shared_ptr<Clock> clock = currentClock();
        // Where the host program lies, as the system names it.
        std::string hostExecutable = AuthorizationEngineNames::hostExecutable;
        std::string hostAccount = AuthorizationEngineNames::hostAccount;
        // Variables the host inherits (the system root, the display platform).
        std::vector<std::string> hostEnvironment = {"QUILLMARK_ROOT", "QT_QPA_PLATFORM"};
        // Tells whether a process that was granted a right still runs.
        std::shared_ptr<const ProcessInfoSource> processes = currentProcessInfoSource();
    };

    explicit AuthorizationEngine(Options options);
    ~AuthorizationEngine();
    AuthorizationEngine(const AuthorizationEngine&) = delete;
    AuthorizationEngine& operator=(const AuthorizationEngine&) = delete;

    // Evaluates each right for the client; blocks while a dialog waits.
    OSStatus copyRights(const AuthorizationClient& client, const AuthorizationItemSet& rights,
                        const AuthorizationItemSet& environment, AuthorizationFlags flags,
                        AuthorizationItemSet* authorizedRights);
    // How long a grant kept for that client process still holds; none when
    // there is none for that very process. Only a root caller is told.
    std::optional<std::chrono::milliseconds> keptGrant(const AuthorizationClient& caller,
                                                       const std::string& right,
                                                       const ProcessIdentity& client);

    // The driver's face: the dialogs the hosts show now, and a button
    // pressed in one of them with the texts of its fields. Root only.
    std::vector<AuthorizationDialog> dialogs(const AuthorizationClient& caller);
    bool pressButton(const AuthorizationClient& caller, std::uint64_t dialog, int button,
                     const std::vector<std::string>& fields);

    // Ends every host.
    void stop();

  private:
    class Host;
    struct Evaluation;
    OSStatus evaluateRight(const std::string& right, Evaluation& evaluation, int depth);
    OSStatus runMechanisms(const std::vector<std::string>& mechanisms, Evaluation& evaluation);
    OSStatus userRule(const std::string& right, const std::string& group, std::optional<std::int64_t> timeout,
                      Evaluation& evaluation);
    std::shared_ptr<Host> hostFor(uid_t uid);

    const Options options_;
    std::mutex mutex_;
    // The dialogs shown now, with the host showing each.
    std::mutex dialogMutex_;
    std::condition_variable dialogChanged_;
    std::uint64_t nextDialog_ = 0;
    std::map<std::uint64_t, std::pair<AuthorizationDialog, Host*>> dialogs_;
    std::map<uid_t, std::shared_ptr<Host>> hosts_;
    // Grants kept by a "user" rule with a timeout, under mutex_.
    AuthorizationGrants grants_;
};

// The engine's daemon: its service, answering with the engine. Runs until
// the process ends.
int authorizationEngineMain();

}  // namespace qm
