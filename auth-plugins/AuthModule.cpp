/*
 * Answers a PAM authentication by asking the agent whether the user may elevate. authenticate()
 * steps aside at once for root, for admins and for sudo with certain arguments; otherwise it sends
 * the question over the link and waits on a semaphore that the reply signals. The result travels
 * in a shared box that starts as kPamIgnore, so only an allowed elevation changes it. Once the
 * link is made, every return stops it first.
 */
#include "auth-plugins/AuthModule.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include "platform/dispatch/DispatchTime.h"
#include "platform/identity/SystemAccountDirectory.h"
#include "platform/root/UniqueFd.h"
#include "shared/base/Logger.h"

namespace qm::pam {

namespace {

constexpr const char* kRootUsername = "root";
constexpr const char* kSudoProcessName = "sudo";
constexpr std::array<std::string_view, 2> kIgnoredSudoArguments = {"-A", "--askpass"};

std::shared_ptr<LoggerProtocol> logger() {
    return Logger::shared();
}

// Reads until the end instead of asking for a size, because files under /proc report a size of
// zero. An interrupted read is repeated; any other error ends the reading with what has arrived,
// and a file that cannot be opened gives an empty string.
std::string readWhole(const char* path) {
    const UniqueFd file(::open(path, O_RDONLY | O_CLOEXEC));
    std::string bytes;
    if (!file) return bytes;
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
}

}  // namespace

HostProcess currentHostProcess() {
    HostProcess host;
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) host.name = executable.filename().string();
    const std::string commandLine = readWhole("/proc/self/cmdline");
    // Each argument ends with a zero byte: "sudo", 0, "-A", 0 gives the pieces at 0 and 5, then
    // start is 8, the whole length, and no empty third one follows.
    for (std::size_t start = 0; start < commandLine.size();) {
        const auto end = commandLine.find('\0', start);
        host.arguments.push_back(commandLine.substr(start, end - start));
        // Without a closing zero byte the rest is the last argument. Going on would wrap end + 1
        // round to 0 and start over.
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return host;
}

std::string argumentsDescription(const std::vector<std::string>& arguments) {
    std::string text = "[";
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i != 0) text += ", ";
        text += '"';
        for (const char c : arguments[i]) {
            // Quotes and backslashes get a backslash, so an argument a"b prints as "a\"b" and its
            // end stays recognisable.
            if (c == '"' || c == '\\') text += '\\';
            text += c;
        }
        text += '"';
    }
    return text + "]";
}

// Without an admin group nobody is an admin. One user who matches by either name and belongs to
// the group is enough.
bool isAdmin(const AccountDirectory& directory, const std::string& username) {
    const auto users = directory.allUserIdentities();
    const auto group = directory.adminGroupIdentity();
    if (!group) return false;
    return std::any_of(users.begin(), users.end(), [&](const UserIdentity& user) {
        return (user.posixName == username || user.fullName == username) &&
               directory.isMemberOfGroup(user, *group);
    });
}

AuthModule::Collaborators AuthModule::Collaborators::defaults() {
    Collaborators collaborators;
    collaborators.hostProcess = currentHostProcess;
    // Read from the root's own files whatever the root: the module runs in
    // another program, where no account directory of the agent's is set up.
    collaborators.accounts = std::make_shared<SystemAccountDirectory>();
    collaborators.makeLink = [] { return std::make_shared<AuthModuleCommunication>(); };
    return collaborators;
}

AuthModule::AuthModule(Collaborators collaborators) : collaborators_(std::move(collaborators)) {}

// A directory that cannot be asked counts as "not an admin", so authenticate() goes on to the
// agent and no exception reaches the host program.
bool AuthModule::isAdminUser(const std::string& username) const {
    try {
        return isAdmin(*collaborators_.accounts, username);
    } catch (const std::exception& error) {
        logger()->error("Cannot check if " + username + " is admin. " + error.what());
        return false;
    }
}

int AuthModule::authenticate(const std::function<std::string()>& readUsername) const {
    // The log file is chosen before the first line is written, so the start lines land in the
    // module's own file.
    Logger::setLogFileName(kLogFileName);
    Logger::setUseUserLibrary(false);
    logger()->info("------------------------------");
    logger()->info("Starting Quillmark AuthModule.");

    const HostProcess host = collaborators_.hostProcess();
    const std::string username = readUsername();
    logger()->debug("Started with process name '" + host.name + "' and args '" +
                    argumentsDescription(host.arguments) + "' for username " + username);

    // Root is recognised by name first, so the directory is not asked for it.
    if (username == kRootUsername || isAdminUser(username)) {
        logger()->info("User " + username + " is an admin. Ignored");
        return kPamIgnore;
    }

    const auto link = collaborators_.makeLink();
    const auto semaphore = std::make_shared<QMSemaphore>();
    link->connect();

    const bool isSudoProcess = host.name == kSudoProcessName;
    if (isSudoProcess) {
        for (const auto& argument : host.arguments) {
            if (std::find(kIgnoredSudoArguments.begin(), kIgnoredSudoArguments.end(), argument) ==
                kIgnoredSudoArguments.end())
                continue;
            logger()->info("Elevation for sudo ignored because of arguments");
            link->stop();
            return kPamIgnore;
        }
    }

    // The box and the semaphore are shared with the reply handler, which keeps them alive for as
    // long as it exists. A refusal leaves the starting value as it is.
    const auto resultBox = std::make_shared<ResultBox>(kPamIgnore);
    // The deadline is taken before the request goes, so an answer can never
    // find the wait longer than its ten seconds.
    const DispatchTime deadline = DispatchTime::now() + collaborators_.wait;
    link->isElevationAllowed(username, isSudoProcess, resultBox, semaphore);

    logger()->debug("Waiting for message to be received");
    // Success means only that an answer came. A link that failed answers "ignored" and signals
    // too, so the wait then ends early instead of using up its full time.
    if (semaphore->waitMessageForCompletion(deadline) == DispatchTimeoutResult::success) {
        const int result = resultBox->value.load();
        logger()->info("Elevation result is " + std::to_string(result));
        link->stop();
        return result;
    }
    logger()->error("Communication with Quillmark Agent timed out");
    // Stopping answers the request that is still open; its signal then reaches a semaphore nobody
    // waits on any more.
    link->stop();
    return kPamIgnore;
}

}  // namespace qm::pam
