/*
 * Decides whether a process is exempt, either by fixed identity or by a stored exclusion. The
 * first is settled from the client flag, the code signature and the executable path, compared with
 * constants. The second asks the storage passed in by the caller, first about the process's own
 * path and then, for programs inside a bundle, about the responsible and parent processes found
 * through the current process information source. The comparisons made here respect letter case.
 */
#include "agent/maintenance/ExclusionsHelper.h"

#include <algorithm>
#include <unordered_set>

#include "agent/endpoint-security/QMESProcess.h"
#include "agent/stores/ExclusionsPersistentStorage.h"
#include "platform/proc/ProcessInfoSource.h"
#include "shared/base/GlobalConfig.h"
#include "shared/base/InstalledPaths.h"
#include "shared/foundation/QMFileHelper.h"

namespace qm {

namespace {

constexpr std::string_view makerTeamId = "K7QW2ZR9XD";
// The final dot is part of the test: "com.quillmark.app" passes, while "com.quillmark" alone does
// not.
constexpr std::string_view productSigningIdPrefix = "com.quillmark.";
constexpr std::string_view pamModulePath = installed::authModule;
constexpr std::string_view authPluginBundlePath = installed::authPluginBundle;
constexpr std::string_view applicationBundlePath = installed::applicationBundle;

// Built on first use, then only read, from any number of event queues at once.
const std::unordered_set<std::string_view>& systemDaemonPaths() {
    // The views point at string literals, which live as long as the program, so the set owns no
    // text and a lookup needs no string copy.
    static const std::unordered_set<std::string_view> paths{
        "/System/Library/CoreServices/backupd.bundle/Contents/Resources/backupd",
        "/System/Library/CoreServices/backupd.bundle/Contents/Resources/backupd-helper",
        "/System/Library/PrivateFrameworks/CloudDocsDaemon.framework/Versions/A/Support/bird",
        "/System/Library/Frameworks/CoreServices.framework/Versions/A/Frameworks/Metadata.framework/Versions/"
        "A/"
        "Support/mdsync",
        "/System/Library/Frameworks/SystemExtensions.framework/Versions/A/Helpers/sysextd",
        "/usr/sbin/securityd",
        "/usr/libexec/securityd_service",
        "/usr/libexec/securityd_system",
    };
    return paths;
}

// The bundle itself or anything inside it; a sibling whose name merely begins the same is outside.
bool isBundleOrInside(std::string_view path, std::string_view bundle) {
    // The order matters: once the prefix matches and the sizes differ, the path must be longer, so
    // the index is in range. For "/Applications/Quillmark.appendix/tool" the character after the
    // bundle's name is 'e', not a slash, so the path is outside.
    return path.starts_with(bundle) && (path.size() == bundle.size() || path[bundle.size()] == '/');
}

}  // namespace

bool ExclusionsHelper::isAlwaysExcluded(const QMESProcess& process) {
    if (process.isEsClient()) return true;
    const auto& executable = process.executable();
    // Without an executable the path is empty, and the process can still be exempted by its client
    // flag or signature.
    const std::string_view path = executable ? std::string_view(executable->path()) : std::string_view();
    if (systemDaemonPaths().contains(path)) return true;
    if (path == pamModulePath) return true;
    // Both halves are required: the team alone would exempt every program signed by that team, and
    // the identifier alone would ignore who signed it.
    if (process.teamId() == makerTeamId && process.signingId().starts_with(productSigningIdPrefix))
        return true;
    return isBundleOrInside(path, authPluginBundlePath) || isBundleOrInside(path, applicationBundlePath);
}

bool ExclusionsHelper::isExcluded(const ExclusionsPersistentStorage* exclusions, const QMESProcess& process,
                                  const std::optional<std::string>& username, QMExclusionType exclusionType) {
    if (!exclusions) return false;
    // An event without a user matches only exclusions for every user, as the empty name does.
    const std::string_view user = username ? std::string_view(*username) : std::string_view();
    const auto& executable = process.executable();
    const std::string_view path = executable ? std::string_view(executable->path()) : std::string_view();
    if (exclusions->isExcluded(path, exclusionType, user)) return true;

    // Process queries only for programs inside a bundle, and only once the direct test failed.
    const auto bundle = QMFileHelper::substringToFirstBundle(path);
    if (!bundle) return false;
    const auto processes = currentProcessInfoSource();
    // The responsible process is asked first. One whose path can't be read is skipped, so the
    // parent still gets its turn.
    for (const audit_token_t token : {process.responsibleAuditToken(), process.parentAuditToken()}) {
        const auto relatedPath = processes->pidPath(audit_token_to_pid(token));
        // The bundle test keeps an excluded parent from elsewhere from lending its exclusion to
        // this process, and it runs before the storage is asked again.
        if (relatedPath && relatedPath->starts_with(*bundle) &&
            exclusions->isExcluded(*relatedPath, exclusionType, user))
            return true;
    }
    return false;
}

bool ExclusionsHelper::isProductExecutable(std::string_view path) {
    const auto& paths = GlobalConfig::productExecutablePaths();
    return std::ranges::find(paths, path) != paths.end();
}

const std::vector<std::string>& ExclusionsHelper::pamAndSudoPaths() {
    // The first two entries end in a slash and so cover what is inside those directories. The
    // third has none, so by prefix it also covers longer names such as "/etc/pam.d/sudo_local".
    static const std::vector<std::string> paths{"/usr/lib/pam/", "/usr/local/lib/pam/", "/etc/pam.d/sudo"};
    return paths;
}

}  // namespace qm
