#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <utility>
#include <vector>

#include "shared/elevation/ElevationConfiguration.h"
#include "shared/elevation/ElevationUtilsError.h"

namespace qm {

// The built-in elevation configuration: what the agent applies and stores
// until the management server sends one of its own.

// A system right and the rules it delegates to, in order.
struct AuthRight {
    std::string name;
    std::vector<std::string> ruleNames;
};

// The rights the built-in configuration routes, in order; rights and rules
// are numbered by first appearance in it.
const std::vector<AuthRight>& builtInAuthRights();
// Rights whose delegates are written straight into the system's rights file.
const std::vector<std::string>& systemPrivateRightNames();
const std::vector<std::string>& defaultRightsThatRequireUI();
const std::vector<std::string>& defaultSkippedApplications();
const std::vector<std::string>& defaultAllowedApplications();

// A rule's name and its definition.
using RuleDefinition = std::pair<std::string, nlohmann::json>;

// A rule of class "evaluate-mechanisms" running the plug-in's mechanisms.
RuleDefinition makeMechanismsRule(const std::string& name, bool shared);
// "lpadmin-quillmark": the plug-in's mechanisms for members of "_lpadmin".
RuleDefinition makeLpadminRule();
// "quillmark-auth-nonshared-password": the plug-in's mechanisms, password only,
// for members of "admin".
RuleDefinition makePasswordOnlyRule();

// The definition as compact JSON text with its keys sorted. Throws
// ElevationUtilsError::generationError when it cannot be written.
std::string jsonText(const nlohmann::json& definition);

// Version 2, built from the lists above. Throws
// ElevationUtilsError::generationError; no configuration is made then.
ElevationConfiguration makeDefaultElevationConfiguration();

}  // namespace qm
