#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shared/base/ComputerRegisterInfo.h"
#include "shared/foundation/ManagedAtomicValue.h"
#include "shared/server/QMNetworkRequest.h"

namespace qm::app {

// The registration values of this run: the identity, the register API server
// and whether a group key was verified (kept in the user defaults).
class RegistrationSession {
  public:
    virtual ~RegistrationSession() = default;
    virtual ComputerRegisterInfo computerRegisterInfo() const = 0;
    virtual void setComputerRegisterInfo(const ComputerRegisterInfo& info) = 0;
    virtual std::optional<std::string> registerApiServer() const = 0;
    virtual bool groupKeyVerified() const = 0;
    virtual void setGroupKeyVerified(bool verified) = 0;
};

// The application, told that a key typed in the window was registered.
class GroupKeyVerifierDelegate {
  public:
    virtual ~GroupKeyVerifierDelegate() = default;
    virtual void groupKeyVerified(bool uiRequestedByAgent) = 0;
};

// The window's request to register a typed key: blocks its (non-main)
// thread until the server answered.
class GroupKeyWindowDelegate {
  public:
    virtual ~GroupKeyWindowDelegate() = default;
    virtual bool groupKeyEntered(const std::string& groupKey) = 0;
};

// The group key window as the verifier shows it (main thread): centred,
// visible, in front of every application, the application active.
class GroupKeyWindowPresenter {
  public:
    virtual ~GroupKeyWindowPresenter() = default;
    virtual void showWindow() = 0;
};

// Finds the group key (the "-groupKey" option, else the file the
// installation leaves), registers the computer with it and keeps the
// identity for this run; without a key it shows the group key window.
//
// The key is a secret: no line carries it. The key file is deleted only once
// the server has answered it (a registration, or a status that refuses it):
// after a transport failure it stays for the next try.
class GroupKeyVerifier : public GroupKeyWindowDelegate,
                         public std::enable_shared_from_this<GroupKeyVerifier> {
  public:
    static constexpr const char* groupKeyOption = "-groupKey";

    struct Collaborators {
        std::shared_ptr<QMNetworkRequest> network;  // none: a new client
        std::vector<std::string> arguments;         // the process's, program path first
        std::function<std::string()> hostname;      // none: OSHelper's
        std::function<std::string()> osVersion;     // none: OSHelper's
    };

    GroupKeyVerifier(std::shared_ptr<RegistrationSession> session, Collaborators collaborators);

    void setDelegate(std::weak_ptr<GroupKeyVerifierDelegate> delegate);
    // The window made with the verifier.
    void setWindow(std::shared_ptr<GroupKeyWindowPresenter> window);

    // Off the main thread. True when the session holds an identity or a key
    // found was registered.
    bool verify();
    // Off the main thread: one registration request with the key as given.
    bool registerGroupKey(const std::string& groupKey);
    // Main thread.
    void showGroupKeyWindow(bool uiRequestedByAgent);
    bool groupKeyEntered(const std::string& groupKey) override;

    bool isRegisteringInProgress() const { return isRegisteringInProgress_.wrappedValue(); }
    bool isUIRequestedByAgent() const { return isUIRequestedByAgent_.wrappedValue(); }

  private:
    enum class Outcome { registered, refused, failed };
    Outcome attemptRegistration(const std::string& groupKey);
    std::optional<std::string> readPostInstallGroupKey() const;
    static void deletePostInstallGroupKey();

    const std::shared_ptr<RegistrationSession> session_;
    const std::shared_ptr<QMNetworkRequest> qmNetworkRequest_;
    const std::vector<std::string> arguments_;
    const std::function<std::string()> hostname_;
    const std::function<std::string()> osVersion_;
    ManagedAtomicValue<bool> isRegisteringInProgress_{false};
    ManagedAtomicValue<bool> isUIRequestedByAgent_{false};
    mutable std::mutex mutex_;
    std::weak_ptr<GroupKeyVerifierDelegate> delegate_;
    std::shared_ptr<GroupKeyWindowPresenter> groupKeyWindow_;
};

}  // namespace qm::app
