#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/AppDelegateCollaborators.h"
#include "app/GroupKeyVerifier.h"

namespace qm::app {

class AppDelegate;

// The application's group key check: the verifier over this run's session
// values, its window, and the application told when a typed key registered.
class GroupKeyRegistration final : public GroupKeyCheck,
                                   public GroupKeyVerifierDelegate,
                                   public std::enable_shared_from_this<GroupKeyRegistration> {
  public:
    // Makes the group key window for the verifier; main thread.
    using MakeWindow =
        std::function<std::shared_ptr<GroupKeyWindowPresenter>(std::weak_ptr<GroupKeyWindowDelegate>)>;

    static std::shared_ptr<GroupKeyRegistration> create(std::weak_ptr<AppDelegate> application,
                                                        GroupKeyVerifier::Collaborators collaborators,
                                                        const MakeWindow& makeWindow);

    void verify(std::function<void(bool)> done) override;
    void showGroupKeyWindow(bool uiRequestedByAgent) override;
    void groupKeyVerified(bool uiRequestedByAgent) override;

    const std::shared_ptr<GroupKeyVerifier>& verifier() const { return verifier_; }

  private:
    GroupKeyRegistration(std::weak_ptr<AppDelegate> application, std::shared_ptr<GroupKeyVerifier> verifier);

    const std::weak_ptr<AppDelegate> application_;
    const std::shared_ptr<GroupKeyVerifier> verifier_;
};

}  // namespace qm::app
