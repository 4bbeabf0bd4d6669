// The module's entry points, the only symbols it exports. No exception
// crosses into the host: whatever goes wrong makes the module step aside.
#include <security/pam_modules.h>

#include <string>

#include "auth-plugins/AuthModule.h"
#include "shared/base/Logger.h"

namespace {

// Copies the name, since the string belongs to PAM. A failure is logged but not passed on: a null
// name becomes an empty string and the authentication goes on with it.
std::string getUsername(pam_handle_t* pamh) {
    const char* user = nullptr;
    const int status = pam_get_user(pamh, &user, nullptr);
    if (status != PAM_SUCCESS) qm::Logger::shared()->error("Cannot get username: " + std::to_string(status));
    return user ? std::string(user) : std::string();
}

}  // namespace

extern "C" {

// The name is looked up when authenticate() asks for it, not before. Building the collaborators
// sits inside the try as well, so a failure there also ends in kPamIgnore.
PAM_EXTERN __attribute__((visibility("default"))) int pam_sm_authenticate(pam_handle_t* pamh, int, int,
                                                                          const char**) {
    try {
        return qm::pam::AuthModule(qm::pam::AuthModule::Collaborators::defaults()).authenticate([pamh] {
            return getUsername(pamh);
        });
    } catch (...) {
        return qm::pam::kPamIgnore;
    }
}

// Ignoring leaves the outcome to the other modules in the host's stack.
PAM_EXTERN __attribute__((visibility("default"))) int pam_sm_setcred(pam_handle_t*, int, int, const char**) {
    return qm::pam::kPamIgnore;
}

// Gives no verdict on the account, whatever the authentication answered.
PAM_EXTERN __attribute__((visibility("default"))) int pam_sm_acct_mgmt(pam_handle_t*, int, int,
                                                                       const char**) {
    return qm::pam::kPamIgnore;
}

// Password changes are left to other modules.
PAM_EXTERN __attribute__((visibility("default"))) int pam_sm_chauthtok(pam_handle_t*, int, int,
                                                                       const char**) {
    return qm::pam::kPamIgnore;
}

}  // extern "C"
