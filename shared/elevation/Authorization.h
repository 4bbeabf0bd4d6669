#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/root/Error.h"
#include "platform/security/authorization/AuthorizationServices.h"
#include "shared/elevation/ElevationConfiguration.h"

namespace qm {

// No authorization could be obtained from the platform.
class AuthorizationError : public Error {
  public:
    enum class Kind { initializationFailed };
    explicit AuthorizationError(Kind kind = Kind::initializationFailed)
        : Error("Authorization Initialization Failed"), kind_(kind) {}
    Kind kind() const { return kind_; }
    std::string errorDescription() const { return what(); }
    bool operator==(const AuthorizationError&) const { return true; }

  private:
    Kind kind_;
};

// The agent's one door to the system's rights database, made for one
// configuration and kept only for the operation that made it. Rights the
// configuration marks as system private get their rule delegates by a direct
// edit of the database, which the services refuse to do for them.
class Authorization {
  public:
    using Definition = AuthorizationDictionary;

    // Throws AuthorizationError when the platform gives no authorization.
    explicit Authorization(ElevationConfiguration elevationConfiguration);

    bool setRight(const std::string& name, const Definition& definition);
    void removeRight(const std::string& name);
    // An empty definition for a right that does not exist; none when the
    // right cannot be read.
    static std::optional<Definition> getRightDefinition(const std::string& name);
    // Makes the right a rule-class right delegating to the rules in order.
    bool setRuleDelegates(const std::string& rightName, const std::vector<std::string>& ruleNames);

    const ElevationConfiguration& elevationConfiguration() const { return elevationConfiguration_; }

  private:
    std::shared_ptr<SFAuthorization> authorization_;
    ElevationConfiguration elevationConfiguration_;
};

}  // namespace qm
