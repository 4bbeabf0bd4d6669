#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "auth-plugins/AuthModuleCommunication.h"
#include "platform/identity/AccountDirectory.h"

namespace qm::pam {

inline constexpr int kPamSuccess = 0;
inline constexpr int kPamIgnore = 25;

// The process the module was loaded into.
struct HostProcess {
    // The base name of the executable's path: the kernel's own name of a
    // process is cut to 15 bytes and is whatever the program set.
    std::string name;
    // The command line, the program name first.
    std::vector<std::string> arguments;
};

// This process, from the kernel's records of it.
HostProcess currentHostProcess();

// The arguments as a list is printed in the logs: ["sudo", "-A"].
std::string argumentsDescription(const std::vector<std::string>& arguments);

// Whether the user is root's equal for sudo: a member of the admin group, by
// account or full name. Throws IdentityQueryError when the directory cannot
// be asked.
bool isAdmin(const AccountDirectory& directory, const std::string& username);

// The authentication question the module answers for PAM: an allowed
// elevation from the agent makes it succeed, every other outcome makes it
// step aside so that the rest of the stack decides.
class AuthModule {
  public:
    static constexpr const char* kLogFileName = "Quillmark-AuthModule.log";
    static constexpr std::chrono::milliseconds kWait{10000};

    struct Collaborators {
        std::function<HostProcess()> hostProcess;
        std::shared_ptr<AccountDirectory> accounts;
        std::function<std::shared_ptr<AuthModuleCommunication>()> makeLink;
        std::chrono::nanoseconds wait = kWait;

        // This process, the accounts of the system root's files and a link
        // to the agent's service.
        static Collaborators defaults();
    };

    explicit AuthModule(Collaborators collaborators);

    // The PAM result: PAM_SUCCESS or PAM_IGNORE. The user name is read after
    // the log's start lines; the waits are on currentClock().
    int authenticate(const std::function<std::string()>& readUsername) const;

  private:
    bool isAdminUser(const std::string& username) const;

    Collaborators collaborators_;
};

}  // namespace qm::pam
