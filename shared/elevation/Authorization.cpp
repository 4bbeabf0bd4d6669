#include "shared/elevation/Authorization.h"

#include <algorithm>
#include <utility>

#include "shared/base/Logger.h"
#include "shared/elevation/AuthorizationDangerous.h"

namespace qm {

namespace {

// A right name reaches the platform as a C string: one holding a NUL would
// name a different right there.
bool convertsToCString(const std::string& name) {
    if (name.find('\0') == std::string::npos) return true;
    Logger::shared()->error("Authorization: Error converting Auth Right to string. Name: " + name);
    return false;
}

}  // namespace

Authorization::Authorization(ElevationConfiguration elevationConfiguration)
    : authorization_(SFAuthorization::authorization()),
      elevationConfiguration_(std::move(elevationConfiguration)) {
    if (!authorization_ || authorization_->authorizationRef() == nullptr) throw AuthorizationError();
}

bool Authorization::setRight(const std::string& name, const Definition& definition) {
    if (!convertsToCString(name)) return false;
    const OSStatus status = AuthorizationRightSet(authorization_->authorizationRef(), name.c_str(),
                                                  definition, "", nullptr, nullptr);
    if (status == errAuthorizationSuccess) {
        Logger::shared()->debug("Authorization: Successfully updated Auth Plugin right named " + name);
        return true;
    }
    Logger::shared()->error("Authorization: Cannot set authorization rights for " + name + ". Error " +
                            std::to_string(status));
    return false;
}

void Authorization::removeRight(const std::string& name) {
    if (!convertsToCString(name)) return;
    const OSStatus status = AuthorizationRightRemove(authorization_->authorizationRef(), name.c_str());
    if (status == errAuthorizationSuccess)
        Logger::shared()->debug("Authorization: Successfully removed Auth Plugin right " + name);
    else
        Logger::shared()->error("Authorization: Cannot remove authorization right for " + name + ". Error " +
                                std::to_string(status));
}

std::optional<Authorization::Definition> Authorization::getRightDefinition(const std::string& name) {
    if (!convertsToCString(name)) return std::nullopt;
    std::optional<Definition> definition;
    const OSStatus status = AuthorizationRightGet(name.c_str(), &definition);
    if (status == errAuthorizationDenied) {
        Logger::shared()->debug("Authorization: No Right Definition found for " + name);
        return Definition{};
    }
    if (status == errAuthorizationSuccess && definition) return definition;
    Logger::shared()->error("Authorization: Error converting Right Definition to dictionary. Name: " + name);
    return std::nullopt;
}

bool Authorization::setRuleDelegates(const std::string& rightName,
                                     const std::vector<std::string>& ruleNames) {
    if (!getRightDefinition(rightName)) return false;

    const auto& rights = elevationConfiguration_.rights;
    const auto index = std::find_if(rights.begin(), rights.end(),
                                    [&](const auto& entry) { return entry.second == rightName; });
    if (index != rights.end() && elevationConfiguration_.systemPrivateRights.contains(index->first)) {
        AuthorizationDangerous database;
        if (!database.open()) return false;
        return database.replaceDelegates(rightName, ruleNames);
    }

    AuthorizationArray rules(ruleNames.begin(), ruleNames.end());
    const Definition definition{{"class", "rule"}, {"k-of-n", 1}, {"rule", std::move(rules)}};
    return setRight(rightName, definition);
}

}  // namespace qm
