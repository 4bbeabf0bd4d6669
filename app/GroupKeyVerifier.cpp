/*
 * Registers the computer with a group key. verify() returns at once when the session's identity is
 * not broken and otherwise looks for a key itself, while groupKeyEntered() takes one from the
 * window. Both end in attemptRegistration, which sends one request, stores the identity and sorts
 * the result into registered, refused or failed. The delegate and window are guarded by mutex_;
 * two atomic flags carry the progress and the agent's request between threads.
 */
#include "app/GroupKeyVerifier.h"

#include <sys/stat.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "platform/root/SystemPath.h"
#include "shared/base/GlobalConfig.h"
#include "shared/base/Logger.h"
#include "shared/foundation/OSHelper.h"
#include "shared/server/QMNetworkConfig.h"
#include "shared/server/QMRequestError.h"

namespace qm::app {

namespace {

constexpr const char* groupKeyFile = "/Users/Shared/Quillmark/GroupKey";
constexpr const char* keyFileError = "Group Key Verifier: Error getting postInstall Group Key: ";

// The first match decides: for {"app", "-groupKey"} nothing follows the option, so the result is
// none and verify() turns to the key file.
std::optional<std::string> optionValue(const std::vector<std::string>& arguments, const std::string& option) {
    for (std::size_t index = 0; index < arguments.size(); ++index)
        if (arguments[index] == option) {
            if (index + 1 < arguments.size()) return arguments[index + 1];
            return std::nullopt;
        }
    return std::nullopt;
}

// Text of nothing but white space gives an empty string. For " ab\n" the first kept index is 1 and
// the last is 2, so 2 - 1 + 1 = 2 characters are taken.
std::string trimmed(const std::string& text) {
    const char* space = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(space);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

}  // namespace

// Empty network, hostname and osVersion entries get their defaults here, so later code calls them
// without a check.
GroupKeyVerifier::GroupKeyVerifier(std::shared_ptr<RegistrationSession> session, Collaborators collaborators)
    : session_(std::move(session)),
      qmNetworkRequest_(collaborators.network ? std::move(collaborators.network)
                                              : std::make_shared<QMNetworkRequest>()),
      arguments_(std::move(collaborators.arguments)),
      hostname_(collaborators.hostname ? std::move(collaborators.hostname) : &OSHelper::getComputerHostname),
      osVersion_(collaborators.osVersion ? std::move(collaborators.osVersion) : &OSHelper::getOSVersion) {}

void GroupKeyVerifier::setDelegate(std::weak_ptr<GroupKeyVerifierDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

void GroupKeyVerifier::setWindow(std::shared_ptr<GroupKeyWindowPresenter> window) {
    std::lock_guard lock(mutex_);
    groupKeyWindow_ = std::move(window);
}

bool GroupKeyVerifier::verify() {
    if (!session_->computerRegisterInfo().isBroken()) return true;
    const auto logger = Logger::shared();
    // Stays false for a key from the option, so that a key file whose content was not sent is not
    // deleted below.
    bool fromFile = false;
    auto key = optionValue(arguments_, groupKeyOption);
    if (!key) {
        key = readPostInstallGroupKey();
        fromFile = key.has_value();
    }
    if (!key) {
        logger->info("Group Key Verifier: Group Key not found.");
        return false;
    }
    // Where the key came from, never the key itself.
    logger->debug(std::string("Group Key Verifier: Got Group Key from ") +
                  (fromFile ? "postInstall script" : "Command Line"));
    const Outcome outcome = attemptRegistration(*key);
    if (fromFile && outcome != Outcome::failed) deletePostInstallGroupKey();
    if (outcome != Outcome::registered) return false;
    logger->info("Group Key Verifier: Group Key successfully verified.");
    return true;
}

bool GroupKeyVerifier::registerGroupKey(const std::string& groupKey) {
    return attemptRegistration(groupKey) == Outcome::registered;
}

GroupKeyVerifier::Outcome GroupKeyVerifier::attemptRegistration(const std::string& groupKey) {
    // showGroupKeyWindow reads this from another thread to hold the window back, so both the
    // success path and the catch block must clear it.
    isRegisteringInProgress_ = true;
    const auto server = session_->registerApiServer().value_or(QMNetworkConfig::Urls::DefaultApiHostname());
    try {
        const auto registered = qmNetworkRequest_->sendRegisterComputerRequest(
            server, groupKey, hostname_(), osVersion_(), QMNetworkConfig::OsTypeValue);
        // The identity is stored before the flag, so code that sees the key as verified can
        // already read the identity.
        session_->setComputerRegisterInfo({registered.computerId, registered.authKey});
        session_->setGroupKeyVerified(true);
        isRegisteringInProgress_ = false;
        return Outcome::registered;
    } catch (const std::exception& error) {
        Logger::shared()->error(
            std::string("Group Key Verifier: Error verifying Group Key provided by user. ") + error.what());
        isRegisteringInProgress_ = false;
        // customError counts as the server's refusal, and verify() then deletes the key file.
        // Another case, or an exception that is not a QMRequestError, is a failure and keeps the
        // file for the next try.
        const auto* refusal = dynamic_cast<const QMRequestError*>(&error);
        return refusal && refusal->errorCase() == QMRequestError::Case::customError ? Outcome::refused
                                                                                    : Outcome::failed;
    }
}

std::optional<std::string> GroupKeyVerifier::readPostInstallGroupKey() const {
    const std::string path = systemPath(groupKeyFile);
    struct stat info {};
    // A path that cannot be examined means no key was left, so nothing is logged. The error below
    // is for something that exists but cannot be read.
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    std::ifstream file(path, std::ios::binary);
    std::stringstream contents;
    // Streaming an empty file sets the fail bit on contents, not on file, so an empty file passes
    // the check below and yields an empty key.
    contents << file.rdbuf();
    if (!file || S_ISDIR(info.st_mode)) {
        Logger::shared()->error(std::string(keyFileError) + "The file \"GroupKey\" couldn't be opened.");
        return std::nullopt;
    }
    return trimmed(contents.str());
}

void GroupKeyVerifier::deletePostInstallGroupKey() {
    // A file that is already gone is the wanted result, so ENOENT is not logged.
    if (std::remove(systemPath(groupKeyFile).c_str()) != 0 && errno != ENOENT)
        Logger::shared()->error(std::string(keyFileError) + std::strerror(errno));
}

void GroupKeyVerifier::showGroupKeyWindow(bool uiRequestedByAgent) {
    // Returning before the flag is stored means a call during a registration changes neither the
    // flag nor the window.
    if (isRegisteringInProgress_) return;
    isUIRequestedByAgent_ = uiRequestedByAgent;
    std::shared_ptr<GroupKeyWindowPresenter> window;
    {
        // The pointer is copied so that showWindow runs without mutex_ held; the mutex is not
        // recursive, and a call to setWindow from there would deadlock.
        std::lock_guard lock(mutex_);
        window = groupKeyWindow_;
    }
    if (window) window->showWindow();
}

bool GroupKeyVerifier::groupKeyEntered(const std::string& groupKey) {
    const bool registered = registerGroupKey(groupKey);
    // After a failed key the agent's request stays set, so a later success still reports it. It is
    // cleared only once the delegate has been given the value.
    if (registered) {
        std::shared_ptr<GroupKeyVerifierDelegate> delegate;
        {
            std::lock_guard lock(mutex_);
            delegate = delegate_.lock();
        }
        if (delegate) delegate->groupKeyVerified(isUIRequestedByAgent_);
        isUIRequestedByAgent_ = false;
    }
    return registered;
}

}  // namespace qm::app
