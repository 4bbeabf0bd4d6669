/*
 * Carries out the removal of the product from the command line, by one of two paths. With an agent
 * running, control goes from the main queue, where the console user is read, to the work queue,
 * where the agent is asked, and back to the main queue, where the outcome either ends the process
 * or starts the extension's removal with a time limit. Without an agent, root removes the bundle
 * directly before the call returns. A shared, constant Command carries the link and the
 * collaborators through these steps. A separate function builds the recovery for a removal that
 * fails later.
 */
#include "app/UninstallCommand.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <iostream>
#include <utility>

#include "platform/dispatch/DispatchTime.h"
#include "platform/identity/ConsoleUserProvider.h"
#include "platform/root/SystemPath.h"
#include "shared/base/InstalledPaths.h"
#include "shared/base/Logger.h"
#include "shared/base/UnfinishedStopBound.h"
#include "shared/foundation/QMTreeRemoval.h"
#include "shared/ui/AlertDialogs.h"

namespace qm::app {

namespace {

// The agent's link, noting when the agent was asked to start the
// uninstaller: the uninstaller's wait for the agent begins after that.
class PreparationTimedLink final : public UninstallAgentLink {
  public:
    explicit PreparationTimedLink(std::shared_ptr<UninstallAgentLink> link) : link_(std::move(link)) {}

    void isUninstallAllowed(std::function<void(bool, bool)> done) override {
        link_->isUninstallAllowed(std::move(done));
    }
    void stopForUninstall(bool removeData, std::function<void(bool)> done) override {
        link_->stopForUninstall(removeData, std::move(done));
    }
    void prepareUninstallProcess(bool enableElevationForSilentUninstall,
                                 std::function<void()> done) override {
        // Taken before the request is forwarded, so the uninstaller's own wait cannot have begun
        // earlier than this moment.
        preparedAt_ = DispatchTime::now().uptimeNanoseconds;
        link_->prepareUninstallProcess(enableElevationForSilentUninstall, std::move(done));
    }
    void uninstallFailed(std::function<void()> done) override { link_->uninstallFailed(std::move(done)); }

    // Zero until prepareUninstallProcess was called; the command reads it only after a successful
    // uninstall.
    DispatchTime preparedAt() const { return {preparedAt_.load()}; }

  private:
    const std::shared_ptr<UninstallAgentLink> link_;
    // Written during the conversation on the work queue and read from the main queue.
    std::atomic<std::uint64_t> preparedAt_{0};
};

// The blocks on both queues share one constant Command, which keeps the link and the collaborators
// alive until the last block is gone.
struct Command {
    std::shared_ptr<UninstallAgentLink> communication;
    UninstallCommandCollaborators collaborators;

    // Judged by the user name in the environment, not by the process's effective user id.
    bool isRoot() const { return collaborators.uninstaller.userName == Uninstaller::superuser; }

    void print(const std::string& line) const {
        if (collaborators.print) {
            collaborators.print(line);
        } else {
            std::cout << line << std::endl;
        }
    }
    // A supplied exit function may return, so callers must not run on into other steps after
    // calling this.
    void exit(int status) const {
        if (collaborators.exit) {
            collaborators.exit(status);
        } else {
            std::exit(status);
        }
    }

    // One message covers a missing authorization and an agent that refused. For example, bob at a
    // desktop gets the alert, while root at a desktop gets the printed line.
    void failed(bool guiSessionPresent) const {
        if (!uninstallMessagesAreAlerts(collaborators.uninstaller.userName, guiSessionPresent)) {
            print(
                "Quillmark Uninstall failed: User is not root or not authorized, or Quillmark Agent refused "
                "to "
                "stop.");
        } else {
            AlertDialogs::show("Quillmark Uninstall failed",
                               "There was an error uninstalling Quillmark. Cannot obtain admin rights.",
                               AlertStyle::critical);
        }
        Logger::shared()->error(
            "Application: There was an error uninstalling Quillmark. Cannot obtain admin rights. User: " +
            collaborators.uninstaller.userName);
        // Comes last, because std::exit would end the process before the message and the log line.
        exit(1);
    }

    // Past the uninstaller's wait nothing removes the rest of the product
    // any more: a deactivation completing later would end the agent and
    // leave the product without it, and one still pending may complete at
    // any time. Counted from before the uninstaller started: no completion
    // taken for the removal comes after the uninstaller stopped waiting.
    void withdrawAfterTheUninstallersWait(DispatchTime preparedAt) const {
        if (!collaborators.withdrawDeactivation) return;
        // With a wait of 105 seconds, a preparation at 10 s gives a deadline of 115 s, however
        // late this block is queued. The timer is not cancelled when the removal completes first,
        // so the callback has to tell that case apart itself. It holds its own copy of the
        // function and does not need the Command.
        collaborators.mainQueue.asyncAfter(
            preparedAt + kUninstallerAgentWait, [withdraw = collaborators.withdrawDeactivation] {
                withdraw("The extension was not removed within " +
                         std::to_string(kUninstallerAgentWait.count()) + " seconds");
            });
    }

    void removeBundle() const {
        // Removed as it lies: a link in its place or inside it goes as a link,
        // and whatever it points to stays.
        if (const auto error = removeTreeWithoutFollowing(systemPath("/"), installed::applicationBundle)) {
            Logger::shared()->error("Application: Uninstall failed: " + error.message());
            exit(1);
            // Without this return, an exit function that comes back would be followed by a second
            // exit with status 0.
            return;
        }
        // Nothing is left to wait for: a command or a script that started
        // this gets its answer.
        exit(0);
    }
};

}  // namespace

std::function<void()> recoverFromFailedRemoval(std::shared_ptr<UninstallAgentLink> communication,
                                               Uninstaller::Environment environment) {
    // The returned function blocks its caller for up to five seconds. It owns the link and the
    // environment, so it can run long after the command was started.
    return [communication = std::move(communication), environment = std::move(environment)] {
        Logger::shared()->info("Application: Telling Quillmark Agent that it was not removed.");
        // Shared with the callback, because an answer may still arrive after the wait was given up
        // and needs a live promise to set.
        auto answered = std::make_shared<std::promise<void>>();
        auto answer = answered->get_future();
        communication->uninstallFailed([answered] { answered->set_value(); });
        if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
            Logger::shared()->error("Application: Quillmark Agent did not answer that it was not removed.");
        // Reached after a timeout too: a silent agent does not keep the user's UI agent from being
        // loaded again.
        if (Uninstaller::unloadsUIAgentOf(environment.userName) && environment.loadUIAgent)
            environment.loadUIAgent();
    };
}

bool uninstallMessagesAreAlerts(const std::string& userName, bool guiSessionPresent) {
    return userName != Uninstaller::superuser && guiSessionPresent;
}

void runUninstallCommand(std::shared_ptr<UninstallAgentLink> communication,
                         UninstallCommandCollaborators collaborators) {
    const auto& arguments = collaborators.arguments;
    if (std::find(arguments.begin(), arguments.end(), uninstallOption) == arguments.end()) return;
    // The arguments are read from the command from here on: they moved.
    const auto logger = Logger::shared();
    logger->info("Application: Uninstall command received. Uninstalling...");

    // Chosen before the collaborators are moved into the command below.
    const auto finder = collaborators.agentProcessFinder ? collaborators.agentProcessFinder
                                                         : std::make_shared<const SystemAgentProcessFinder>();
    auto command =
        std::make_shared<const Command>(Command{std::move(communication), std::move(collaborators)});

    if (finder->runningAgentPid()) {
        command->collaborators.mainQueue.async([command] {
            // A graphical session is one whose user owns the console.
            const bool guiSessionPresent = consoleUserProvider()->consoleUser().has_value();
            // Asking the agent can block, so it leaves the main queue free; the session was looked
            // up before on the main queue.
            command->collaborators.workQueue.async([command, guiSessionPresent] {
                const auto timed = std::make_shared<PreparationTimedLink>(command->communication);
                // The true asks the agent to remove its data as well.
                const bool ok = Uninstaller::uninstall(*timed, true, guiSessionPresent,
                                                       command->collaborators.uninstaller);
                command->collaborators.mainQueue.async([command, guiSessionPresent, ok, timed] {
                    if (!ok) {
                        command->failed(guiSessionPresent);
                        // Keeps a refused uninstall from going on to deactivate the extension when
                        // the exit function returns.
                        return;
                    }
                    if (command->collaborators.deactivateExtension)
                        command->collaborators.deactivateExtension();
                    command->withdrawAfterTheUninstallersWait(timed->preparedAt());
                });
            });
        });
        // The outcome is still to come at this point, so the main queue has to keep running after
        // the call.
        return;
    }

    logger->debug("Application: Uninstall, no Agent found. Removing bundle");
    if (command->isRoot()) {
        command->removeBundle();
        return;
    }
    logger->error("Application: Uninstall failed: Uninstallation was launched as " +
                  command->collaborators.uninstaller.userName);
    // The option was found among the arguments, so there is a first one to print.
    command->print("You need to run this as root: 'sudo " + command->collaborators.arguments.front() + " " +
                   std::string(uninstallOption) + "'");
    command->exit(1);
}

}  // namespace qm::app
