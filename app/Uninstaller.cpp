/*
 * Decides whether an uninstall may go ahead and leads the agent through it. uninstall() asks the
 * agent for permission, checks the user unless a silent uninstall is allowed, has the agent stop,
 * unloads the UI agent and finally has the agent prepare the uninstall process. Each agent call
 * reports through a callback, which await() turns into a blocking wait, so a step starts only
 * after the one before it has answered. A refusal at any point returns false and leaves the later
 * steps undone.
 */
#include "app/Uninstaller.h"

#include <pwd.h>
#include <unistd.h>

#include <future>
#include <tuple>
#include <utility>
#include <vector>

#include "app/AppCommunication.h"
#include "platform/identity/ConsoleUserProvider.h"
#include "shared/base/GlobalConfig.h"
#include "shared/base/Logger.h"
#include "shared/base/PlistAgentInstaller.h"
#include "shared/base/UserInfoHelper.h"

namespace qm::app {

namespace {

// Forwards each call unchanged and shares ownership of the AppCommunication, which therefore lives
// at least as long as the link.
class AppCommunicationUninstallLink final : public UninstallAgentLink {
  public:
    explicit AppCommunicationUninstallLink(std::shared_ptr<AppCommunication> communication)
        : communication_(std::move(communication)) {}

    void isUninstallAllowed(std::function<void(bool, bool)> done) override {
        communication_->isUninstallAllowed(std::move(done));
    }
    void stopForUninstall(bool removeData, std::function<void(bool)> done) override {
        communication_->stopForUninstall(removeData, std::move(done));
    }
    void prepareUninstallProcess(bool enableElevationForSilentUninstall,
                                 std::function<void()> done) override {
        communication_->prepareUninstallProcess(enableElevationForSilentUninstall, std::move(done));
    }
    void uninstallFailed(std::function<void()> done) override {
        communication_->uninstallFailed(std::move(done));
    }

  private:
    const std::shared_ptr<AppCommunication> communication_;
};

// Starts a call and waits for its single completion.
template <typename... Results, typename Call>
std::tuple<Results...> await(Call call) {
    // std::function needs a copyable callable and a promise can only be moved, so the callback
    // holds it through a shared pointer. The wait has no time limit: the completion must come
    // during the call or from another thread, and only once, since a second set_value throws.
    auto promise = std::make_shared<std::promise<std::tuple<Results...>>>();
    auto future = promise->get_future();
    call([promise](Results... results) { promise->set_value(std::tuple<Results...>(results...)); });
    return future.get();
}

}  // namespace

std::shared_ptr<UninstallAgentLink> uninstallLinkOver(std::shared_ptr<AppCommunication> communication) {
    return std::make_shared<AppCommunicationUninstallLink>(std::move(communication));
}

// Blocks the calling thread, which therefore must not be the one that delivers the link's
// completions.
bool Uninstaller::uninstall(UninstallAgentLink& communication, bool removeData, bool guiSessionPresent,
                            const Environment& environment) {
    const auto [allowed, silentAllowed] =
        await<bool, bool>([&](auto done) { communication.isUninstallAllowed(std::move(done)); });
    if (!allowed) return false;
    // A silent uninstall the server allows asks nobody.
    if (!silentAllowed && !isUserAuthorized(guiSessionPresent, environment)) return false;

    const auto [stopped] =
        await<bool>([&](auto done) { communication.stopForUninstall(removeData, std::move(done)); });
    if (!stopped) {
        Logger::shared()->info("Uninstaller: Cannot uninstall Quillmark. The agent did not stop.");
        return false;
    }
    // Done only after the agent has stopped, so a refused stop leaves the user's UI agent loaded.
    if (unloadsUIAgentOf(environment.userName) && environment.unloadUIAgent) environment.unloadUIAgent();
    // The session flag doubles as the elevation argument: true with a GUI session, false for root
    // from a shell. The empty result list makes this a plain wait for completion.
    await<>([&](auto done) { communication.prepareUninstallProcess(guiSessionPresent, std::move(done)); });
    return true;
}

// Tries the administrator right first, then the exceptions for root. "bob" with a cancelled
// request passes neither and ends at the error below.
bool Uninstaller::isUserAuthorized(bool guiSessionPresent, const Environment& environment) {
    if (environment.requestAdministratorRight &&
        environment.requestAdministratorRight() == errAuthorizationSuccess)
        return true;
    const bool isRoot = environment.userName == superuser;
    // Nobody could answer a dialog: root from a remote shell or a script.
    if (isRoot && !guiSessionPresent) return true;
    // With a GUI session, root alone isn't enough: the person at the console must be an
    // administrator. No console user, or the nobodyAtConsole name, counts as no administrator.
    if (isRoot) {
        const auto consoleUser = consoleUserProvider()->consoleUser();
        if (consoleUser && *consoleUser != nobodyAtConsole) {
            bool admin = false;
            try {
                admin = UserInfoHelper::isAdmin(*consoleUser);
            } catch (const std::exception&) {
                // A failed lookup counts as "not an administrator", so an error can't grant the
                // uninstall.
                admin = false;
            }
            if (admin) return true;
        }
    }
    Logger::shared()->error("Uninstaller: Cannot uninstall Quillmark. User is not authorized.");
    return false;
}

OSStatus Uninstaller::requestAdministratorRightFromEngine() {
    const auto authorization = SFAuthorization::authorization();
    // Without a reference there is nothing to ask with; the error status makes isUserAuthorized
    // treat the right as not granted.
    if (!authorization) return errAuthorizationInternal;
    const OSStatus status =
        AuthorizationCopyRights(authorization->authorizationRef(), {{std::string(authorizationRight), {}}},
                                nullptr, authorizationFlags, nullptr);
    // The engine keeps what it grants with the process, never with the
    // reference: letting the reference go is all its release takes.
    return status;
}

void Uninstaller::unloadUIAgentJob() {
    PlistLaunchctlLoader::unload(GlobalConfig::uiAgentPlistPath(), "UIAgent");
}

// Uses the same plist path and label as unloadUIAgentJob, so it reverses that call; keep the two
// in step.
void Uninstaller::loadUIAgentJob() {
    PlistLaunchctlLoader::load(GlobalConfig::uiAgentPlistPath(), "UIAgent");
}

bool Uninstaller::unloadsUIAgentOf(const std::string& userName) {
    // Root has no session of its own whose UI agent could be unloaded.
    return userName != superuser;
}

std::string Uninstaller::processUserName() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r returns 0 with a null result when the user has no entry, so both are checked. The
    // effective user counts, not the one who logged in. pw_name points into buffer, and the
    // returned string copies it before the buffer goes away.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !found->pw_name)
        return {};
    return found->pw_name;
}

}  // namespace qm::app
