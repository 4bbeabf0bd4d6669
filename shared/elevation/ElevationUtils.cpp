/*
 * Builds the default elevation configuration from fixed tables of names.
 * makeDefaultElevationConfiguration() walks the rights table, gives rights and rules their own
 * indexes by first appearance, and records each right's rules as a list of indexes. The later
 * steps turn names into those indexes, so they must run after the walk; a name that the table does
 * not mention ends the build with ElevationUtilsError. The rule makers supply JSON definitions,
 * which jsonText() turns into the strings that are stored.
 */
#include "shared/elevation/ElevationUtils.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>

#include "shared/base/InstalledPaths.h"
#include "shared/elevation/AuthPluginMechanisms.h"
#include "shared/elevation/AuthorizationRightLists.h"

namespace qm {
namespace {

// Searches by value, since the map is keyed by index. It is a linear scan in ascending index
// order, so if a name were present twice the lowest index would be returned.
std::optional<std::int64_t> indexOf(const std::map<std::int64_t, std::string>& names,
                                    const std::string& name) {
    for (const auto& [index, entry] : names)
        if (entry == name) return index;
    return std::nullopt;
}

// Adds the name under the next index unless an entry already has it.
void addOnce(std::map<std::int64_t, std::string>& names, std::int64_t& next, const std::string& name) {
    // The counter moves on only when a name is inserted, which keeps the indexes free of gaps. The
    // first row numbers is-root 0, is-admin 1 and quillmark-auth 2; the second row repeats two of
    // them and adds just quillmark-auth-nonshared, as 3.
    if (!indexOf(names, name)) names.emplace(next++, name);
}

// messageStart must end with the opening quote, because the name and the closing quote are
// appended to it: "The right named '" becomes "The right named 'x' was not found in the
// dictionary".
std::int64_t requiredIndex(const std::map<std::int64_t, std::string>& names, const std::string& name,
                           const std::string& messageStart) {
    const auto index = indexOf(names, name);
    if (!index)
        throw ElevationUtilsError::generationError(messageStart + name + "' was not found in the dictionary");
    return *index;
}

// Repeated names collapse into one index, and the order of the names is lost. The first unknown
// name throws, so no partial set is returned.
std::set<std::int64_t> indexesOf(const std::map<std::int64_t, std::string>& rights,
                                 const std::vector<std::string>& names, const std::string& messageStart) {
    std::set<std::int64_t> indexes;
    for (const auto& name : names) indexes.insert(requiredIndex(rights, name, messageStart));
    return indexes;
}

}  // namespace

// The order of rows and of rule names is significant: it decides the indexes in the finished
// configuration. Inserting a row in the middle shifts the indexes of the rights after it and may
// renumber rules, so new rows disturb least at the end. The table is built on first use and lives
// until the program ends, so the returned reference stays valid.
const std::vector<AuthRight>& builtInAuthRights() {
    static const std::vector<AuthRight> rights{
        {"system.preferences", {"is-root", "is-admin", "quillmark-auth"}},
        {"system.preferences.accounts", {"is-root", "is-admin", "quillmark-auth-nonshared"}},
        {"system.preferences.datetime", {"is-root", "is-admin", "quillmark-auth-nonshared"}},
        {"system.preferences.sharing", {"is-root", "is-admin", "quillmark-auth"}},
        {"system.sharepoints.", {"is-root", "is-admin", "quillmark-auth"}},
        {"system.preferences.security", {"is-root", "is-admin", "quillmark-auth"}},
        {"system.preferences.softwareupdate", {"is-root", "is-admin", "quillmark-auth"}},
        {"system.preferences.network", {"is-root", "is-admin", "quillmark-auth"}},
        {"system.print.admin", {"is-root", "is-lpadmin", "lpadmin-quillmark"}},
        {"system.preferences.startupdisk", {"is-admin", "quillmark-auth-nonshared"}},
        {"com.apple.wifi", {"is-root", "is-admin", "quillmark-auth-nonshared"}},
        {"system.keychain.modify", {"is-root", "is-admin", "quillmark-auth"}},
        {"com.apple.trust-settings.admin", {"entitled", "quillmark-auth"}},
        {"com.apple.DiskManagement.internal.", {"is-root", "is-admin", "entitled", "quillmark-auth"}},
        {"com.apple.activitymonitor.sample", {"entitled-admin", "quillmark-auth"}},
        {"com.apple.activitymonitor.kill", {"entitled-admin", "quillmark-auth"}},
        {"com.apple.lldb.RootDebuggingXPCService", {"is-root", "is-admin", "quillmark-auth"}},
        {"com.apple.lldb.LaunchUsingXPC", {"is-root", "is-admin", "quillmark-auth"}},
        {"com.apple.system-migration.launch-password", {"quillmark-auth-nonshared-password"}},
        {"com.cloudflare.1dot1dot1dot1.macos.sparkle2-auth", {"quillmark-auth"}},
        {"com.apple.backgroundtaskmanagement.manage-daemons", {"quillmark-auth-nonshared"}},
        {"com.apple.ServiceManagement.daemons.modify",
         {"is-root", "entitled-admin-nonshared", "quillmark-auth-nonshared"}},
        {"com.apple.system-extensions.admin", {"is-admin", "quillmark-auth-nonshared"}},
        {"system.sharing.admin", {"quillmark-auth-nonshared"}},
        {"system.install.apple-software", {"is-root", "entitled-admin", "quillmark-auth-nonshared"}},
        {"com.apple.dt.Xcode.LicenseAgreementXPCServiceRights", {"is-admin", "quillmark-auth-nonshared"}},
        {"com.apple.AOSNotification.FindMyMac.modify", {"is-root", "is-admin", "quillmark-auth"}},
    };
    return rights;
}

// Each name here must also be a row of builtInAuthRights(), or building the configuration throws.
// With the present table they become the indexes 4 and 13.
const std::vector<std::string>& systemPrivateRightNames() {
    static const std::vector<std::string> names{"system.sharepoints.", "com.apple.DiskManagement.internal."};
    return names;
}

// Hands on a list kept elsewhere. Its names are looked up among the built-in rights, so a name
// added there without a row in the table makes the build fail.
const std::vector<std::string>& defaultRightsThatRequireUI() {
    return rightsRequiringUI();
}

const std::vector<std::string>& defaultSkippedApplications() {
    static const std::vector<std::string> paths{
        "/System/Applications/System Settings.app",
        "/System/Library/CoreServices/AddPrinter.app",
        "/System/Library/PrivateFrameworks/AOSKit.framework/Versions/A/XPCServices/"
        "com.apple.iCloudHelper.xpc",
    };
    return paths;
}

// The order does not matter here, as the paths end up in a set. The application's own bundle path
// comes from the installed-paths constants, so it follows a change made there.
const std::vector<std::string>& defaultAllowedApplications() {
    static const std::vector<std::string> paths{
        "/System/Library/CoreServices/Setup Assistant.app",
        "/System/Library/PrivateFrameworks/SystemAdministration.framework",
        "/usr/libexec/mdmclient",
        std::string(installed::applicationBundle),
        "/System/Library/CoreServices/Software Update.app/Contents/Resources/SoftwareUpdateConfigData",
    };
    return paths;
}

// The name is not part of the JSON; it travels beside it and serves to find the rule's index. The
// shared flag is the sole difference between the definitions of quillmark-auth and
// quillmark-auth-nonshared.
RuleDefinition makeMechanismsRule(const std::string& name, bool shared) {
    return {name,
            {{"class", "evaluate-mechanisms"}, {"mechanisms", authPluginMechanisms()}, {"shared", shared}}};
}

RuleDefinition makeLpadminRule() {
    return {"lpadmin-quillmark",
            {{"allow-root", false},
             {"class", "user"},
             {"group", "_lpadmin"},
             {"mechanisms", authPluginMechanisms()},
             {"shared", false}}};
}

// Like the lpadmin rule but for the group "admin", and with two further keys, password-only and
// session-owner. The name must match the one in the rights table exactly, or its index cannot be
// found.
RuleDefinition makePasswordOnlyRule() {
    return {"quillmark-auth-nonshared-password",
            {{"allow-root", false},
             {"class", "user"},
             {"group", "admin"},
             {"mechanisms", authPluginMechanisms()},
             {"password-only", true},
             {"session-owner", false},
             {"shared", false}}};
}

std::string jsonText(const nlohmann::json& definition) {
    // The library's objects keep their keys sorted, and its compact form is
    // the one the definitions are compared in.
    try {
        // dump() throws when a string is not valid UTF-8. Catching the library's base exception
        // turns that into the one error type that callers of the build have to handle.
        return definition.dump();
    } catch (const nlohmann::json::exception& error) {
        throw ElevationUtilsError::generationError(std::string("The rule definition could not be written. ") +
                                                   error.what());
    }
}

ElevationConfiguration makeDefaultElevationConfiguration() {
    ElevationConfiguration configuration;
    // Rights and rules are numbered independently, so index 2 means one thing in rights and
    // another in rules.
    std::int64_t nextRight = 0;
    std::int64_t nextRule = 0;
    for (const auto& row : builtInAuthRights()) {
        // Adding first means the lookup on the next line finds the name. If a right appeared in
        // two rows, both would resolve to the same index and the later row's rules would replace
        // the earlier ones.
        addOnce(configuration.rights, nextRight, row.name);
        const std::int64_t right = requiredIndex(configuration.rights, row.name, "The right named '");
        std::vector<std::int64_t> rules;
        for (const auto& ruleName : row.ruleNames) {
            addOnce(configuration.rules, nextRule, ruleName);
            // Keeps the row's order. For system.print.admin the rules is-root, is-lpadmin and
            // lpadmin-quillmark give 0, 4, 5.
            rules.push_back(requiredIndex(configuration.rules, ruleName, "The rule named '"));
        }
        configuration.delegatesMap[right] = std::move(rules);
    }
    configuration.systemPrivateRights =
        indexesOf(configuration.rights, systemPrivateRightNames(), "Private right named '");
    configuration.rightsThatRequireUI = indexesOf(configuration.rights, defaultRightsThatRequireUI(),
                                                  "The right that requires the UI named '");
    // Only the application's own four rules get a definition; others, such as is-root, are
    // referred to by name alone. Each of the four must be used by some row, since a rule gets its
    // index there. They land at 3, 2, 5 and 8 in the order made here.
    for (const auto& [name, definition] :
         {makeMechanismsRule("quillmark-auth-nonshared", false), makeMechanismsRule("quillmark-auth", true),
          makeLpadminRule(), makePasswordOnlyRule()}) {
        const std::int64_t rule = requiredIndex(configuration.rules, name, "The rule definition named '");
        configuration.quillMarkRuleDefinitions[rule] = jsonText(definition);
    }
    configuration.skippedApplications = {defaultSkippedApplications().begin(),
                                         defaultSkippedApplications().end()};
    configuration.allowedApplications = {defaultAllowedApplications().begin(),
                                         defaultAllowedApplications().end()};
    configuration.version = 2;
    return configuration;
}

}  // namespace qm
