/*
 * Joins the key verifier to the application. create() builds the verifier over session values that
 * go to SessionStorage::shared() on each call, then sets the registration as its delegate and
 * gives it a window. Checks and window requests pass down to the verifier, and a registered typed
 * key comes back up to the application. The registration owns the verifier, while the links back
 * are weak.
 */
#include "app/GroupKeyRegistration.h"

#include <utility>

#include "app/AppDelegate.h"
#include "app/SessionStorage.h"

namespace qm::app {

namespace {

// The registration values of the application's session storage.
class SessionRegistrationValues final : public RegistrationSession {
  public:
    ComputerRegisterInfo computerRegisterInfo() const override {
        return SessionStorage::shared()->computerRegisterInfo();
    }
    void setComputerRegisterInfo(const ComputerRegisterInfo& info) override {
        SessionStorage::shared()->setComputerRegisterInfo(info);
    }
    std::optional<std::string> registerApiServer() const override {
        return SessionStorage::shared()->registerApiServer();
    }
    bool groupKeyVerified() const override { return SessionStorage::shared()->groupKeyVerified(); }
    void setGroupKeyVerified(bool verified) override {
        SessionStorage::shared()->setGroupKeyVerified(verified);
    }
};

}  // namespace

std::shared_ptr<GroupKeyRegistration> GroupKeyRegistration::create(
    std::weak_ptr<AppDelegate> application, GroupKeyVerifier::Collaborators collaborators,
    const MakeWindow& makeWindow) {
    auto verifier = std::make_shared<GroupKeyVerifier>(std::make_shared<SessionRegistrationValues>(),
                                                       std::move(collaborators));
    // The constructor is private, which std::make_shared cannot reach, hence the plain new.
    std::shared_ptr<GroupKeyRegistration> registration(
        new GroupKeyRegistration(std::move(application), verifier));
    // The verifier holds its delegate weakly, so the caller must keep the returned pointer;
    // otherwise a typed key still registers but the application is not told.
    verifier->setDelegate(registration);
    if (makeWindow) verifier->setWindow(makeWindow(verifier));
    return registration;
}

GroupKeyRegistration::GroupKeyRegistration(std::weak_ptr<AppDelegate> application,
                                           std::shared_ptr<GroupKeyVerifier> verifier)
    : application_(std::move(application)), verifier_(std::move(verifier)) {}

void GroupKeyRegistration::verify(std::function<void(bool)> done) {
    // Blocks the calling thread while a request runs, and calls done on that same thread before
    // returning.
    const bool verified = verifier_->verify();
    if (done) done(verified);
}

void GroupKeyRegistration::showGroupKeyWindow(bool uiRequestedByAgent) {
    verifier_->showGroupKeyWindow(uiRequestedByAgent);
}

void GroupKeyRegistration::groupKeyVerified(bool uiRequestedByAgent) {
    if (const auto application = application_.lock()) application->groupKeyVerified(uiRequestedByAgent);
}

}  // namespace qm::app
