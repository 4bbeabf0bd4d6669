#pragma once

#include <functional>
#include <string>
#include <vector>

namespace qm::uiagent {

// The state of the request-access form. The window fills it before showing
// the form and resets it when it hides; every change is announced to the
// observers (the form redraws from it). Main thread.
class RequestAccessContentDataModel {
  public:
    const std::string& requestHeader() const { return requestHeader_; }
    void setRequestHeader(std::string value) { set(requestHeader_, std::move(value)); }
    const std::string& applicationPath() const { return applicationPath_; }
    void setApplicationPath(std::string value) { set(applicationPath_, std::move(value)); }
    bool isAttachFileCopyCheckboxHidden() const { return isAttachFileCopyCheckboxHidden_; }
    void setIsAttachFileCopyCheckboxHidden(bool value) { set(isAttachFileCopyCheckboxHidden_, value); }
    bool isLoginAsAdminButtonHidden() const { return isLoginAsAdminButtonHidden_; }
    void setIsLoginAsAdminButtonHidden(bool value) { set(isLoginAsAdminButtonHidden_, value); }
    bool isEmailAddressValidated() const { return isEmailAddressValidated_; }
    void setIsEmailAddressValidated(bool value) { set(isEmailAddressValidated_, value); }
    const std::string& message() const { return message_; }
    void setMessage(std::string value) { set(message_, std::move(value)); }
    const std::string& email() const { return email_; }
    void setEmail(std::string value) { set(email_, std::move(value)); }
    bool attachFileCopy() const { return attachFileCopy_; }
    void setAttachFileCopy(bool value) { set(attachFileCopy_, value); }

    // Every field back to its first value.
    void reset();

    void addObserver(std::function<void()> observer) { observers_.push_back(std::move(observer)); }

  private:
    template <class T>
    void set(T& field, T value) {
        if (field == value) return;
        field = std::move(value);
        for (const auto& observer : observers_) observer();
    }

    std::string requestHeader_;
    std::string applicationPath_;
    bool isAttachFileCopyCheckboxHidden_ = true;
    bool isLoginAsAdminButtonHidden_ = true;
    bool isEmailAddressValidated_ = true;
    std::string message_;
    std::string email_;
    bool attachFileCopy_ = false;
    std::vector<std::function<void()>> observers_;
};

}  // namespace qm::uiagent
